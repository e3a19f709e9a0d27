/*
 * Captures the test's own call stack and checks both the raw frame record and the texts made from
 * it. Capture() picks one of two ways to take the stack; most tests use the unwinding one, then
 * cut ToString() output into lines with Lines() and compare markers, frame numbers and names. The
 * expectations depend on the running program: its name comes from /proc, and frame counts are read
 * from the capture, not fixed.
 */
#include "lattix/system/BacktraceImpl.h"

#include <unistd.h>

#include <boost/regex.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/system/Stacktrace.h"
#include "lattix/system/SystemFactory.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::Backtrace;
using Lattix::System::DescribeAddress;
using Lattix::System::GetSystemFactory;
using Lattix::System::StackFrames;

std::vector<std::string> Lines(const std::string& text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

// The file name of the running program, without its directory.
std::string ProgramName()
{
   // readlink() adds no terminating zero, so the string is built from the returned length. A
   // failed call returns -1 and gives an empty name. Without a slash, npos + 1 wraps to 0 and
   // substr() keeps the whole text.
   char buffer[4096];
   ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
   std::string path(buffer, length > 0 ? length : 0);
   return path.substr(path.find_last_of('/') + 1);
}

// Both factory methods fill the reference passed to them; true selects CreateBacktrace(), false
// the frame-walking variant.
Ref<Backtrace> Capture(bool unwind)
{
   Ref<Backtrace> backtrace;
   if (unwind) {
      GetSystemFactory()->CreateBacktrace(backtrace);
   } else {
      GetSystemFactory()->CreateFrameWalkBacktrace(backtrace);
   }
   return backtrace;
}

TEST(BacktraceTest, BothCaptureMethodsFindTheCaller)
{
   for (bool unwind : {true, false}) {
      Ref<Backtrace> backtrace = Capture(unwind);
      const StackFrames* frames = backtrace->GetFrames();
      // An ASSERT rather than an EXPECT, because the loop below reads frames 0 to 2 without
      // checking the count again.
      ASSERT_GT(frames->count, 3) << unwind;
      ASSERT_LE(frames->count, StackFrames::MAX_FRAMES);
      EXPECT_EQ(0, frames->reserved);
      // A record that isn't full has a zero entry after its last frame. A full one has no such
      // entry, and the index would be MAX_FRAMES, so the check is skipped.
      if (frames->count < StackFrames::MAX_FRAMES) {
         EXPECT_EQ(0u, frames->frames[frames->count]);
      }
      // The innermost frames are the capture's own (or an interceptor's).
      bool inProgram = false;
      for (int32_t i = 0; i < 3; ++i) {
         std::string text;
         DescribeAddress(frames->frames[i], text);
         // A result of 0 from find() means the text starts with the program's name. One match
         // among the three frames is enough, as the capture code may come first.
         inProgram = inProgram || text.find(ProgramName() + "[0x") == 0;
      }
      EXPECT_TRUE(inProgram) << unwind;
   }
}

TEST(BacktraceTest, FrameRanges)
{
   Ref<Backtrace> backtrace = Capture(true);
   int32_t count = backtrace->GetFrames()->count;
   // With at least 7 frames, the case that starts at frame 5 still prints two or more lines.
   ASSERT_GE(count, 7);
   // A range past the end is cut: with 7 frames, {5, 100} prints frames 5 and 6. A negative start
   // counts as 0 without shortening the range, so {-3, 2} prints frames 0 and 1. A start equal to
   // the count prints no frames at all.
   struct Case {
      int32_t first;
      int32_t count;
      int32_t expectedFirst;
      int32_t expectedLines;
   } cases[] = {
      {5, 100, 5, count - 5},
      {-3, 2, 0, 2},
      {0, count, 0, count},
      {count, 5, 0, 0},
   };
   for (const Case& test : cases) {
      std::vector<std::string> lines = Lines(
         backtrace->ToString(Backtrace::RESOLVE_NONE, test.first, test.count, Lattix::System::FORMAT_FULL));
      // The two extra lines are the begin and end markers, present even for an empty range.
      ASSERT_EQ(static_cast<size_t>(test.expectedLines + 2), lines.size()) << test.first;
      EXPECT_EQ(0u, lines.front().find("[backtrace begin] product: "));
      EXPECT_EQ("[backtrace end]", lines.back());
      for (int32_t i = 0; i < test.expectedLines; ++i) {
         char number[16];
         // Frames keep their number in the whole stack: a range starting at 5 begins with
         // "backtrace[05] ", not with 00.
         snprintf(number, sizeof number, "backtrace[%02d] ", test.expectedFirst + i);
         EXPECT_EQ(0u, lines[i + 1].find(number)) << lines[i + 1];
      }
   }
}

TEST(BacktraceTest, HeaderNamesThisMachine)
{
   std::string text = Capture(true)->ToString();
   std::string header = Lines(text).front();
   EXPECT_TRUE(boost::regex_match(
      header, boost::regex("\\[backtrace begin\\] product: [^,]+, version: [^,]+, build: build-[0-9]{5,}, "
                         "tag: [^,]*, cpu: x86_64, os: linux, buildType: beta")))
      << header;
   // Lines() gives the same result with or without a final line break, so the raw text is checked.
   EXPECT_EQ(']', text.back()) << "no line break after the end marker";
}

TEST(BacktraceTest, FrameTexts)
{
   std::string own;
   // Lines() is a function of this program, so its address must be described with the program's
   // name and upper-case hexadecimal digits.
   DescribeAddress(reinterpret_cast<uint64_t>(&Lines), own);
   EXPECT_TRUE(boost::regex_match(own, boost::regex(ProgramName() + "\\[0x[0-9A-F]{8,}\\]"))) << own;

   std::string none;
   DescribeAddress(8, none);
   EXPECT_EQ("(no module)", none);

   // C names (the C library's start-up frames) never get a ": name" suffix;
   // mangled ones that the loader knows do, demangled.
   std::vector<std::string> lines = Lines(Capture(true)->ToString());
   // Without this flag the loop would pass unnoticed on a stack that has no C library frame.
   bool sawLibc = false;
   for (const std::string& line : lines) {
      if (line.find("libc.so.6[0x") != std::string::npos) {
         sawLibc = true;
         EXPECT_EQ(std::string::npos, line.find("]: ")) << line;
      }
      if (line.find("]: ") != std::string::npos) {
         EXPECT_EQ(std::string::npos, line.find(": _Z")) << "not demangled: " << line;
      }
   }
   EXPECT_TRUE(sawLibc);
}

TEST(BacktraceTest, CompactForm)
{
   Ref<Backtrace> backtrace = Capture(true);
   for (auto format : {Lattix::System::FORMAT_COMPACT, Lattix::System::FORMAT_CONTEXT}) {
      std::string text = backtrace->ToString(Backtrace::RESOLVE_SYMBOLS, 0, 100, format);
      ASSERT_TRUE(boost::regex_match(text, boost::regex("\\[context\\][A-Za-z0-9+/=]+\\[/context\\]")))
         << text;
      // The record starts with the magic 0x01BBAACC and the format 673, little-endian.
      EXPECT_EQ(0u, text.find("[context]zKq7AaEC")) << text;
   }
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(StacktraceDeathTest, MoreThanTheRoomIsFatal)
{
   StackFrames record;
   OVO_EXPECT_PANIC(Lattix::System::CaptureStackFrames(record, 63, Lattix::System::CaptureMethod::UNWIND),
                "ASSERT lattix/system/Stacktrace\\.h:");
}

} // namespace
