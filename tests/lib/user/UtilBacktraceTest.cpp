#include "lib/user/UtilBacktrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

void Collect(void* data, const char* format, ...)
{
   char line[1024];
   va_list arguments;
   va_start(arguments, format);
   vsnprintf(line, sizeof line, format, arguments);
   va_end(arguments);
   static_cast<std::vector<std::string>*>(data)->push_back(line);
}

struct Frame {
   int index;
   uintptr_t framePointer;
   uintptr_t returnAddress;
};

// The "Backtrace[n] <fp> eip <ra> " lines; the symbol lines are checked against them.
std::vector<Frame> PlainFrames(const std::vector<std::string>& lines)
{
   std::vector<Frame> frames;
   for (const std::string& line : lines) {
      Frame frame;
      unsigned long framePointer = 0;
      unsigned long returnAddress = 0;
      if (sscanf(line.c_str(), "Backtrace[%d] %lx eip %lx", &frame.index, &framePointer,
                 &returnAddress) == 3) {
         frame.framePointer = framePointer;
         frame.returnAddress = returnAddress;
         frames.push_back(frame);
      }
   }
   return frames;
}

__attribute__((noinline)) std::vector<std::string> WriteBacktrace(int bugNumber,
                                                                  uintptr_t* ownFrame)
{
   std::vector<std::string> lines;
   *ownFrame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
   Util_Backtrace(bugNumber, Collect, &lines);
   return lines;
}

TEST(UtilBacktraceTest, ReadableFormWithWholeAddresses)
{
   uintptr_t ownFrame = 0;
   std::vector<std::string> lines = WriteBacktrace(0, &ownFrame);
   ASSERT_FALSE(lines.empty());
   EXPECT_EQ("Backtrace:\n", lines[0]);

   std::vector<Frame> frames = PlainFrames(lines);
   ASSERT_GE(frames.size(), 2u);
   // The first record is the writer's own: it holds its caller's frame pointer, whole. On a
   // 64-bit host the stack lies above 4 GiB, where a 32-bit conversion would lose it.
   ASSERT_GT(ownFrame, 0xFFFFFFFFu);
   EXPECT_EQ(ownFrame, frames[0].framePointer);
   uintptr_t caller = reinterpret_cast<uintptr_t>(&WriteBacktrace);
   EXPECT_GE(frames[0].returnAddress, caller);
   EXPECT_LT(frames[0].returnAddress, caller + 1024);

   char expected[128];
   snprintf(expected, sizeof expected, "Backtrace[0] %#08lx eip %#08lx \n",
            static_cast<unsigned long>(frames[0].framePointer),
            static_cast<unsigned long>(frames[0].returnAddress));
   EXPECT_EQ(expected, lines[1]);

   // Every plain line has its symbol line, in the same order, with the same addresses.
   size_t symbolLines = 0;
   for (const std::string& line : lines) {
      if (line.rfind("SymBacktrace[", 0) != 0) {
         continue;
      }
      const Frame& frame = frames.at(symbolLines);
      char prefix[128];
      snprintf(prefix, sizeof prefix, "SymBacktrace[%d] %#08lx eip %#08lx ", frame.index,
               static_cast<unsigned long>(frame.framePointer),
               static_cast<unsigned long>(frame.returnAddress));
      EXPECT_EQ(0u, line.find(prefix)) << line;
      ++symbolLines;
   }
   EXPECT_EQ(frames.size(), symbolLines);
   EXPECT_NE(std::string::npos, lines[frames.size() + 1].find(" in object ")) << lines[frames.size() + 1];
   EXPECT_NE(std::string::npos, lines[frames.size() + 1].find(" loaded at 0x"));
   for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(static_cast<int>(i), frames[i].index);
      // The last record's saved frame pointer is where the walk stopped: it may be anything.
      if (i > 0 && i + 1 < frames.size()) {
         EXPECT_GT(frames[i].framePointer, frames[i - 1].framePointer) << "frames go outward";
      }
   }
}

TEST(UtilBacktraceTest, BugNumberHeader)
{
   uintptr_t ownFrame = 0;
   std::vector<std::string> lines = WriteBacktrace(42, &ownFrame);
   ASSERT_FALSE(lines.empty());
   EXPECT_EQ("Backtrace for bugNr=42\n", lines[0]);
}

// Frames of 4 KiB each: the walk stops 32 KiB above where it started.
__attribute__((noinline)) void Recurse(int depth, std::vector<std::string>* lines,
                                       uintptr_t* start)
{
   volatile char padding[4096];
   padding[0] = static_cast<char>(depth);
   if (depth == 0) {
      *start = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
      Util_Backtrace(0, Collect, lines);
   } else {
      Recurse(depth - 1, lines, start);
   }
   padding[1] = padding[0];
}

TEST(UtilBacktraceTest, WalkStaysWithin32KiB)
{
   std::vector<std::string> lines;
   uintptr_t start = 0;
   Recurse(20, &lines, &start);
   std::vector<Frame> frames = PlainFrames(lines);
   ASSERT_GE(frames.size(), 3u);
   EXPECT_LE(frames.size(), 10u);
   // Each line's frame pointer is the next record; the records read stay in the window.
   for (size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_LE(frames[i].framePointer - start, 0x8000u + 0x2000u) << i;
   }
}

} // namespace
