#include "lib/user/ThreadIdentity.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
      pid_t own = static_cast<pid_t>(syscall(SYS_gettid));
      bool ok = Thread_KernelId() == own && own != parentId &&
                std::string(Thread_Name()) == "host-" + std::to_string(own);
      _exit(ok ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
