#include "lattix/posix/ThreadControlPosix.h"

#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"
#include "lattix/posix/ThreadId.h"
#include "lattix/posix/ThreadPosix.h"
#include "lattix/posix/NativeCondition.h"
#include "lattix/system/NativeMutex.h"
#include "tests/lattix/posix/OwnProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

using Lattix::Ref;
using Lattix::System::NativeCondition;
using Lattix::System::NativeMutex;
using Lattix::System::PollEntry;
using Lattix::System::Thread;
using Lattix::System::ThreadControlPosix;

// Runs the functor on a thread of the control and waits for it to end its work.
class Started {
public:
   Started() { cond_.Init(); }
   ~Started() { cond_.Destroy(); }

   void Run(ThreadControlPosix& control, int32_t stackSizeKb, const std::function<void()>& work)
   {
      control.StartThread(
         [this, work] {
            work();
            NativeMutex::ScopedLock guard(mutex_);
            done_ = true;
            cond_.Signal();
         },
         stackSizeKb, thread_);
      NativeMutex::ScopedLock guard(mutex_);
      while (!done_) {
         cond_.Wait(mutex_);
      }
   }

   Ref<Thread>& GetThread() { return thread_; }

private:
   NativeMutex mutex_;
   NativeCondition cond_;
   bool done_ = false;
   Ref<Thread> thread_;
};

Ref<ThreadControlPosix> MakeControl()
{
   return Ref<ThreadControlPosix>(new ThreadControlPosix);
}

TEST(ThreadControlPosix, StackIsAtLeast128KiB)
{
#if defined(__SANITIZE_THREAD__)
   GTEST_SKIP() << "the thread sanitizer raises small thread stacks to a minimum of its own";
#endif
   struct Case {
      int32_t stackSizeKb;
      size_t expectedBytes;
   };
   const Case cases[] = {{64, 131072}, {0, 131072}, {256, 262144}};
   Ref<ThreadControlPosix> control = MakeControl();
   for (const Case& c : cases) {
      size_t stackBytes = 0;
      Lattix::System::Thread* current = nullptr;
      Started started;
      started.Run(*control, c.stackSizeKb, [&] {
         pthread_attr_t attributes;
         pthread_getattr_np(pthread_self(), &attributes);
         pthread_attr_getstacksize(&attributes, &stackBytes);
         pthread_attr_destroy(&attributes);
         current = Lattix::System::GetCurrentThread();
      });
      EXPECT_EQ(c.expectedBytes, stackBytes) << c.stackSizeKb;
      // The thread runs with the object the caller received.
      EXPECT_EQ(started.GetThread().Get(), current) << c.stackSizeKb;
   }
}

TEST(ThreadControlPosix, ThreadNameKeepsFirstFifteenBytes)
{
   struct Case {
      std::string name;
      std::string expected;
   };
   const Case cases[] = {
      {"abcdefghijklmnopqrst", "abcdefghijklmno"},
      {"poolIO", "poolIO"},
   };
   Ref<ThreadControlPosix> control = MakeControl();
   for (const Case& c : cases) {
      std::string comm;
      Started started;
      started.Run(*control, 0, [&] {
         control->SetThreadName(c.name);
         std::string path = "/proc/self/task/" + std::to_string(Lattix::System::GetCurrentThreadId()) + "/comm";
         comm = OvoTest::TempDir::Read(path);
      });
      EXPECT_EQ(c.expected + "\n", comm) << c.name;
   }
}

TEST(ThreadControlPosix, PollAnswersTheReadyEntries)
{
   Ref<ThreadControlPosix> control = MakeControl();
   int busy[2];
   ASSERT_EQ(0, pipe(busy));
   int32_t readFd = -1;
   int32_t writeFd = -1;
   control->CreateWakePipe(readFd, writeFd);
   EXPECT_NE(0, fcntl(readFd, F_GETFL) & O_NONBLOCK);
   EXPECT_NE(0, fcntl(writeFd, F_GETFL) & O_NONBLOCK);
   // Fill the first pipe so that its write end is not writable.
   fcntl(busy[1], F_SETFL, O_NONBLOCK);
   char block[4096] = {};
   while (write(busy[1], block, sizeof block) > 0) {
   }
   control->Wake(writeFd);
   std::vector<int32_t> ready = {7, 7};
   control->Poll({{busy[1], PollEntry::kWritable}, {readFd, 0}}, ready);
   EXPECT_EQ(std::vector<int32_t>({1}), ready);

   control->DrainWake(readFd);
   control->Wake(writeFd);
   control->Poll({{readFd, 0}, {busy[0], 0}}, ready);
   EXPECT_EQ(std::vector<int32_t>({0, 1}), ready);

   close(busy[0]);
   close(busy[1]);
   close(readFd);
   close(writeFd);
}

TEST(ThreadControlPosix, WakeOnFullPipeAndDrainOnEmptyPipeReturn)
{
   Ref<ThreadControlPosix> control = MakeControl();
   int32_t readFd = -1;
   int32_t writeFd = -1;
   control->CreateWakePipe(readFd, writeFd);
   control->DrainWake(readFd);
   char block[4096] = {};
   while (write(writeFd, block, sizeof block) > 0) {
   }
   control->Wake(writeFd);
   control->DrainWake(readFd);
   char byte;
   EXPECT_EQ(-1, read(readFd, &byte, 1));
   EXPECT_EQ(EAGAIN, errno);
   close(readFd);
   close(writeFd);
}

TEST(ThreadControlPosix, WaitReadableReportsInputOrTimeout)
{
   int fds[2];
   ASSERT_EQ(0, pipe(fds));
   Lattix::System::Thread* thread = Lattix::System::GetCurrentThread();
   EXPECT_EQ(0, thread->WaitReadable(fds[0], 1000));
   ASSERT_EQ(1, write(fds[1], "x", 1));
   EXPECT_EQ(1, thread->WaitReadable(fds[0], 1000000));
   EXPECT_EQ(1, thread->WaitReadable(fds[0]));
   close(fds[1]);
   close(fds[0]);
}

// A positive "MaxFdsPerThread" becomes the process's open-file limit.
TEST(ThreadControlPosix, ConfigureSetsTheOpenFileLimit)
{
   struct Case {
      const char* value;
      rlim_t expected;
   };
   const Case cases[] = {{"512", 512}, {"0", 0}, {"-3", 0}, {nullptr, 0}};
   for (const Case& c : cases) {
      std::string failure = OvoTest::RunInOwnProcess([&c]() -> std::string {
         struct rlimit before;
         getrlimit(RLIMIT_NOFILE, &before);
         Lattix::Ref<Lattix::Service::Config> config;
         Lattix::Service::CreateScratchConfig(config);
         Lattix::Ref<Lattix::Service::Config::View> root;
         config->GetRootView(root);
         if (c.value != nullptr) {
            root->Set("threads/MaxFdsPerThread", c.value);
         } else {
            root->Set("threads/Other", "1");
         }
         Lattix::Ref<Lattix::Service::Config::View> view;
         config->GetView("threads", view);
         Lattix::Ref<Lattix::System::ThreadControlPosix> control(new Lattix::System::ThreadControlPosix);
         control->Configure(*view);
         struct rlimit after;
         getrlimit(RLIMIT_NOFILE, &after);
         rlim_t expected = c.expected != 0 ? c.expected : before.rlim_cur;
         rlim_t expectedMax = c.expected != 0 ? c.expected : before.rlim_max;
         if (after.rlim_cur != expected || after.rlim_max != expectedMax) {
            return "limit " + std::to_string(after.rlim_cur) + "/" + std::to_string(after.rlim_max);
         }
         return "";
      });
      EXPECT_EQ("", failure) << (c.value != nullptr ? c.value : "absent");
   }
}

} // namespace
