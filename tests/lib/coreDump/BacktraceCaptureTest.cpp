#include "lib/coreDump/BacktraceCapture.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using CaptureFunction = void (*)(int, int, uintptr_t*, int*);

// One call site for every skip value, so that the outer frames are the same.
__attribute__((noinline)) std::vector<uintptr_t> CaptureFrom(CaptureFunction capture, int skip,
                                                             int maxCount)
{
   std::vector<uintptr_t> addresses(maxCount + 1, 0xDEAD);
   int count = -1;
   capture(skip, maxCount, addresses.data(), &count);
   EXPECT_GE(count, 0);
   EXPECT_LE(count, maxCount);
   if (count < maxCount) {
      EXPECT_EQ(0u, addresses[count]) << "the entry after the last one";
   }
   addresses.resize(count);
   return addresses;
}

struct Method {
   const char* name;
   CaptureFunction capture;
};

const Method METHODS[] = {
   {"backtrace", Backtrace_Capture},
   {"unwind", Backtrace_CaptureUnwind},
};

TEST(BacktraceCaptureTest, SkippedFramesAreTheInnermost)
{
   for (const Method& method : METHODS) {
      std::vector<uintptr_t> full;
      std::vector<uintptr_t> skipped;
      for (int skip : {0, 2}) {
         (skip == 0 ? full : skipped) = CaptureFrom(method.capture, skip, 20);
      }
      ASSERT_GE(full.size(), 6u) << method.name;
      ASSERT_GE(skipped.size(), 4u) << method.name;
      // Both captures come from one call site: only the two innermost frames are missing.
      for (size_t i = 2; i < full.size() && i - 2 < skipped.size(); ++i) {
         EXPECT_EQ(full[i], skipped[i - 2]) << method.name << " frame " << i;
      }
   }
}

TEST(BacktraceCaptureTest, ShortStackEndsWithANullEntry)
{
   for (const Method& method : METHODS) {
      std::vector<uintptr_t> all;
      std::thread([&] { all = CaptureFrom(method.capture, 0, 99); }).join();
      ASSERT_GT(all.size(), 2u) << method.name;
      ASSERT_LT(all.size(), 40u) << method.name;
      // A room larger than the stack: the count is the stack's depth and the next entry null.
      std::vector<uintptr_t> again;
      std::thread([&] { again = CaptureFrom(method.capture, 0, static_cast<int>(all.size()) + 5); })
         .join();
      EXPECT_EQ(all.size(), again.size()) << method.name;
      // A room smaller than the stack is filled exactly.
      std::vector<uintptr_t> cut;
      std::thread([&] { cut = CaptureFrom(method.capture, 0, 2); }).join();
      EXPECT_EQ(2u, cut.size()) << method.name;
   }
}

TEST(BacktraceCaptureTest, UnwinderStartsAtTheCapturesCaller)
{
   // backtrace() reports the capture function's own frame first; the unwinder's capture leaves
   // out every frame at or below its own, so its first frame is its caller's.
   std::vector<uintptr_t> walked = CaptureFrom(Backtrace_Capture, 0, 10);
   std::vector<uintptr_t> unwound = CaptureFrom(Backtrace_CaptureUnwind, 0, 10);
   ASSERT_GE(walked.size(), 4u);
   ASSERT_GE(unwound.size(), 3u);
   // Both return into CaptureFrom; an address checker's interceptor of backtrace() may add a
   // frame of its own in front.
   size_t caller = 1;
   while (caller < 3 && walked[caller] != unwound[0]) {
      ++caller;
   }
   ASSERT_LT(caller, 3u) << "the unwinder's first frame is the capture's caller";
   uintptr_t capture = reinterpret_cast<uintptr_t>(&Backtrace_Capture);
   EXPECT_GE(walked[caller - 1], capture);
   EXPECT_LT(walked[caller - 1], capture + 1024);
}

} // namespace
