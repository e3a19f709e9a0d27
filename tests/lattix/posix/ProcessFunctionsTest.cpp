#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "lattix/system/System.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::System::ChangeDirectory;
using Lattix::System::GetCurrentDirectory;
using Lattix::System::IsStdoutDevNull;

// The working directory is the process's: each test puts it back.
class ProcessFunctionsTest : public ::testing::Test {
protected:
   void SetUp() override { saved_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
   void TearDown() override
   {
      EXPECT_EQ(0, fchdir(saved_));
      close(saved_);
   }

private:
   int saved_ = -1;
};

TEST_F(ProcessFunctionsTest, ChangeDirectoryMovesTheProcessAndGetCurrentDirectoryReadsIt)
{
   OvoTest::TempDir directory;
   std::string real = Lattix::System::GetRealPath(directory.Path());
   ChangeDirectory(directory.Path());
   EXPECT_EQ(real, GetCurrentDirectory());
   // A relative path resolves against the new directory.
   ASSERT_EQ(0, mkdir(directory.File("sub").c_str(), 0700));
   ChangeDirectory("sub");
   EXPECT_EQ(real + "/sub", GetCurrentDirectory());
}

TEST_F(ProcessFunctionsTest, FailuresThrowTheSystemError)
{
   OvoTest::TempDir directory;
   std::string file = directory.Write("file", "x");
   struct Case {
      std::string path;
      int error;
   };
   const Case cases[] = {
      {directory.File("missing"), ENOENT},
      {file, ENOTDIR},
   };
   std::string before = GetCurrentDirectory();
   for (const Case& c : cases) {
      try {
         ChangeDirectory(c.path);
         ADD_FAILURE() << c.path;
      } catch (const Lattix::SystemException& error) {
         EXPECT_EQ(c.error, error.GetErrorCode()) << c.path;
         EXPECT_EQ(Lattix::SystemException(c.error).GetMessage(), error.GetMessage()) << c.path;
      }
      EXPECT_EQ(before, GetCurrentDirectory()) << c.path;
   }

   // A working directory that was removed cannot be read.
   std::string gone = directory.File("gone");
   ASSERT_EQ(0, mkdir(gone.c_str(), 0700));
   ChangeDirectory(gone);
   ASSERT_EQ(0, rmdir(gone.c_str()));
   try {
      GetCurrentDirectory();
      ADD_FAILURE() << "read a removed directory";
   } catch (const Lattix::SystemException& error) {
      EXPECT_EQ(ENOENT, error.GetErrorCode());
   }
}

// In a death test's child: standard output becomes the file (or is closed for
// an empty path); exits 1 when it counts as the null device, 0 when not.
void ReportStdoutDevNull(const std::string& path)
{
   if (path.empty()) {
      close(STDOUT_FILENO);
   } else {
      int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
         _exit(2);
      }
   }
   _exit(IsStdoutDevNull() ? 1 : 0);
}

TEST(ProcessFunctions, StdoutIsTheNullDeviceOnlyWhenItIsThatDevice)
{
   OvoTest::TempDir directory;
   struct Case {
      std::string path;
      int status;
   };
   const Case cases[] = {
      {"/dev/null", 1},
      {directory.Write("file", "x"), 0},
      {"/dev/zero", 0},
      {"", 0},
   };
   for (const Case& c : cases) {
      EXPECT_EXIT(ReportStdoutDevNull(c.path), ::testing::ExitedWithCode(c.status), "") << c.path;
   }
}

// In a forked child, in a mount namespace of its own: a fresh memory file
// system hands out inode numbers from 1, so one of its files gets the inode
// number of /dev/null on another device. Exits 3 when that cannot be arranged.
// The paths are made before the fork: the child only calls async-signal-safe
// functions.
[[noreturn]] void ReportStdoutOnSameInodeElsewhere(const std::string& mountPoint, const std::vector<std::string>& paths)
{
   struct stat null;
   if (stat("/dev/null", &null) != 0 || unshare(CLONE_NEWNS) != 0 ||
       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       mount("none", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
      _exit(3);
   }
   for (const std::string& path : paths) {
      int fd = open(path.c_str(), O_RDONLY | O_CREAT, 0600);
      struct stat info;
      if (fd < 0 || fstat(fd, &info) != 0) {
         _exit(3);
      }
      if (info.st_ino == null.st_ino) {
         if (info.st_dev == null.st_dev || dup2(fd, STDOUT_FILENO) < 0) {
            _exit(3);
         }
         _exit(IsStdoutDevNull() ? 1 : 0);
      }
      close(fd);
   }
   _exit(3);
}

TEST(ProcessFunctions, AFileWithTheNullDevicesInodeOnAnotherDeviceIsNotIt)
{
   OvoTest::TempDir directory;
   std::vector<std::string> paths;
   for (int i = 0; i < 1000; ++i) {
      paths.push_back(directory.Path() + "/f" + std::to_string(i));
   }
   // The child's status decides: 3 means this host allows no private mount.
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      ReportStdoutOnSameInodeElsewhere(directory.Path(), paths);
   }
   int status = 0;
   ASSERT_EQ(child, waitpid(child, &status, 0));
   ASSERT_TRUE(WIFEXITED(status)) << status;
   if (WEXITSTATUS(status) == 3) {
      GTEST_SKIP() << "no private memory file system here";
   }
   EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ProcessFunctions, ProcessIdIsTheOneTheKernelShows)
{
   char link[32] = {};
   ASSERT_GT(readlink("/proc/self", link, sizeof link - 1), 0);
   EXPECT_EQ(atoi(link), Lattix::System::GetProcessId());
}

} // namespace
