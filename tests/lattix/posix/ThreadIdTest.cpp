#include "lattix/posix/ThreadId.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

using Lattix::System::GetCurrentThreadId;

TEST(ThreadId, IsTheKernelThreadId)
{
   EXPECT_EQ(static_cast<int64_t>(syscall(SYS_gettid)), GetCurrentThreadId());
   EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
   int64_t other = 0;
   int64_t otherKernel = 0;
   std::thread([&] {
      other = GetCurrentThreadId();
      otherKernel = static_cast<int64_t>(syscall(SYS_gettid));
   }).join();
   EXPECT_EQ(otherKernel, other);
   EXPECT_NE(GetCurrentThreadId(), other);
}

// The cached id must not survive into a forked child, which runs under its own id.
TEST(ThreadId, ForkedChildAnswersItsOwnId)
{
   int64_t parent = GetCurrentThreadId();
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      bool own = GetCurrentThreadId() == static_cast<int64_t>(syscall(SYS_gettid)) &&
                 GetCurrentThreadId() != parent;
      _exit(own ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(child, waitpid(child, &status, 0));
   EXPECT_TRUE(WIFEXITED(status));
   EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
