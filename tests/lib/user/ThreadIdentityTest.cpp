#include "lib/user/ThreadIdentity.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(ThreadIdentity, NamesEachThreadByItsKernelId)
{
   pid_t mainId = Thread_KernelId();
   EXPECT_EQ(mainId, static_cast<pid_t>(syscall(SYS_gettid)));
   EXPECT_EQ(std::string(Thread_Name()), "host-" + std::to_string(mainId));
   EXPECT_TRUE(pthread_equal(Thread_Self(), pthread_self()));
   EXPECT_FALSE(Thread_InSignal());

   pid_t otherId = 0;
   std::string otherName;
   std::thread other([&] {
      otherId = Thread_KernelId();
      otherName = Thread_Name();
   });
   other.join();
   EXPECT_NE(otherId, mainId);
   EXPECT_EQ(otherName, "host-" + std::to_string(otherId));
}

TEST(ThreadIdentity, ForkedChildReadsItsOwnId)
{
   pid_t parentId = Thread_KernelId();
   Thread_Name();
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      // Async-signal-safe calls only: another thread may have held the allocator's lock.
      pid_t own = static_cast<pid_t>(syscall(SYS_gettid));
      char expected[32] = "host-";
      char digits[16];
      size_t count = 0;
      for (unsigned long rest = static_cast<unsigned long>(own); rest > 0 || count == 0; rest /= 10) {
         digits[count++] = static_cast<char>('0' + rest % 10);
      }
      for (size_t at = 0; at < count; ++at) {
         expected[5 + at] = digits[count - 1 - at];
      }
      bool ok = Thread_KernelId() == own && own != parentId && strcmp(Thread_Name(), expected) == 0;
      _exit(ok ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
