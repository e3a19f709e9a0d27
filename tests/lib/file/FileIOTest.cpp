#include "lib/file/FileIO.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lib/file/File.h"
#include "lib/file/FileIOInt.h"
#include "lib/file/FileLock.h"
#include "lib/file/FileLockInt.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

TEST(FileIOOpen, ActionsGiveTheirResultCodes)
{
   OvoTest::TempDir dir;
   std::string existing = dir.Write("existing", "old contents");
   struct Case {
      const char* name;
      std::string path;
      uint32_t access;
      int action;
      int expected;
      std::string contentsAfter;  // "-": the file does not exist
   } cases[] = {
      {"create new on an existing file", existing, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE,
       FILEIO_OPEN_ERROR_EXIST, "old contents"},
      {"open a missing file", dir.File("missing"), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
       FILEIO_FILE_NOT_FOUND, "-"},
      {"create or empty", existing, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY,
       FILEIO_SUCCESS, ""},
      {"create or empty a missing file", dir.File("made"), FILEIO_OPEN_ACCESS_WRITE,
       FILEIO_OPEN_CREATE_EMPTY, FILEIO_SUCCESS, ""},
      {"delete right after opening", dir.File("gone"),
       FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_DELETE_ASAP, FILEIO_OPEN_CREATE, FILEIO_SUCCESS, "-"},
      {"a null path", "", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, FILEIO_ERROR, "-"},
   };
   for (const Case& c : cases) {
      FileIOHandle handle;
      int result = FileIO_Open(&handle, c.path.empty() ? nullptr : c.path.c_str(), c.access,
                               c.action);
      EXPECT_EQ(result, c.expected) << c.name;
      EXPECT_EQ(FileIO_IsValid(&handle), result == FILEIO_SUCCESS) << c.name;
      if (result != FILEIO_SUCCESS) {
         EXPECT_EQ(handle.name, nullptr) << c.name;
      } else {
         EXPECT_STREQ(handle.name, c.path.c_str()) << c.name;
         EXPECT_EQ(FileIO_Close(&handle), FILEIO_SUCCESS) << c.name;
      }
      bool exists = !c.path.empty() && File_Exists(c.path.c_str());
      EXPECT_EQ(exists, c.contentsAfter != "-") << c.name;
      if (exists) {
         EXPECT_EQ(OvoTest::TempDir::Read(c.path), c.contentsAfter) << c.name;
      }
   }
   mode_t mode = 0;
   ASSERT_TRUE(File_Permissions(dir.File("made").c_str(), &mode));
   EXPECT_EQ(mode & 0777, 0600u);
}

TEST(FileIOReadWrite, ReadsWholeBuffersAndReportsTheEnd)
{
   OvoTest::TempDir dir;
   std::string path = dir.File("data");
   FileIOHandle handle;
   ASSERT_EQ(FileIO_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE_SAFE),
             FILEIO_SUCCESS);
   std::string sixty(60, 'x');
   size_t written = 0;
   EXPECT_EQ(FileIO_Write(&handle, sixty.data(), sixty.size(), &written), FILEIO_SUCCESS);
   EXPECT_EQ(written, 60u);
   EXPECT_EQ(FileIO_Size(&handle), 60);
   struct Case {
      size_t size;
      int expected;
      size_t bytesRead;
   } cases[] = {{100, FILEIO_READ_ERROR_EOF, 60}, {60, FILEIO_SUCCESS, 60}, {0, FILEIO_SUCCESS, 0}};
   for (const Case& c : cases) {
      char buffer[100];
      size_t bytesRead = 12345;
      ASSERT_EQ(FileIO_Seek(&handle, 0, FILEIO_SEEK_BEGIN), 0);
      EXPECT_EQ(FileIO_Read(&handle, buffer, c.size, &bytesRead), c.expected) << c.size;
      EXPECT_EQ(bytesRead, c.bytesRead) << c.size;
   }
   EXPECT_TRUE(FileIO_Truncate(&handle, 10));
   uint64_t size = 0;
   EXPECT_EQ(FileIO_SizeAndAllocated(&handle, &size, nullptr), FILEIO_SUCCESS);
   EXPECT_EQ(size, 10u);
   EXPECT_EQ(FileIO_CloseAndRemove(&handle), FILEIO_SUCCESS);
   EXPECT_FALSE(File_Exists(path.c_str()));
   EXPECT_EQ(File_Size(path.c_str()), -1);
}

void IgnoreSignal(int) {}

TEST(FileIOReadWrite, ContinuesAfterASignalInterruptsARead)
{
   int pipeEnds[2];
   ASSERT_EQ(pipe(pipeEnds), 0);
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_handler = IgnoreSignal;  // no SA_RESTART: read returns EINTR
   struct sigaction previous;
   sigaction(SIGUSR1, &action, &previous);

   pthread_t reader = pthread_self();
   std::thread writer([&] {
      // Interrupt the blocked read, then complete it.
      usleep(20000);
      pthread_kill(reader, SIGUSR1);
      usleep(20000);
      EXPECT_EQ(write(pipeEnds[1], "abcd", 4), 4);
   });
   FileIOHandle handle;
   handle.descriptor = pipeEnds[0];
   char buffer[4];
   size_t bytesRead = 0;
   EXPECT_EQ(FileIO_Read(&handle, buffer, sizeof buffer, &bytesRead), FILEIO_SUCCESS);
   EXPECT_EQ(bytesRead, 4u);
   writer.join();
   sigaction(SIGUSR1, &previous, nullptr);
   close(pipeEnds[0]);
   close(pipeEnds[1]);
}

TEST(FileIOOpenFlags, HypervisorKernelFlagsNeverReachLinuxOpen)
{
   uint32_t kernelBits = FILEIO_OPEN_LOCK_KERNEL_RESOLVED;
   struct Case {
      uint32_t access;
      bool hypervisor;
      int expected;
   } cases[] = {
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_SHARE_MULTIWRITER, false, O_RDONLY},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_SHARE_READ_ONLY, false, O_RDONLY},
      {FILEIO_OPEN_ACCESS_WRITE | kernelBits, false, O_WRONLY},
      {FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_KERNEL_FLAG, false, O_WRONLY},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_SHARE_MULTIWRITER | kernelBits, true, O_RDONLY | 0x200000},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_SHARE_READ_ONLY | kernelBits, true, O_RDONLY | 0x8000000},
      {FILEIO_OPEN_ACCESS_WRITE | kernelBits | FILEIO_OPEN_KERNEL_FLAG, true, O_WRONLY | 0x10000000},
      {FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_KERNEL_FLAG, true, O_WRONLY | 0x400000},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_EXCLUSIVE_READ |
          FILEIO_OPEN_EXCLUSIVE_WRITE | FILEIO_OPEN_APPEND | FILEIO_OPEN_ACCESS_NOFOLLOW |
          FILEIO_OPEN_CLOSE_ON_EXEC,
       false, O_RDWR | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC},
      {FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_EXCLUSIVE_WRITE, false, O_WRONLY},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(FileIOOpenFlags(c.access, FILEIO_OPEN, c.hypervisor), c.expected) << std::hex
                                                                                  << c.access;
   }
   EXPECT_EQ(FileIOOpenFlags(FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE, false),
             O_WRONLY | O_CREAT | O_EXCL);
   EXPECT_EQ(FileIOResolveLockFlags(FILEIO_OPEN_LOCK_BEST), FILEIO_OPEN_LOCK_FILE);
   EXPECT_EQ(FileIOResolveLockFlags(FILEIO_OPEN_LOCK_KERNEL), FILEIO_OPEN_LOCK_KERNEL_RESOLVED);
}

TEST(FileIOMsgError, EveryCodeHasItsText)
{
   EXPECT_STREQ(FileIO_MsgError(FILEIO_READ_ERROR_EOF),
                "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file");
   std::string noSpace = FileIO_MsgError(FILEIO_WRITE_ERROR_NOSPC);
   std::string quota = FileIO_MsgError(FILEIO_WRITE_ERROR_DQUOT);
   EXPECT_EQ(noSpace.substr(noSpace.find(')')), quota.substr(quota.find(')')));
   EXPECT_EQ(FileIOErrnoToResult(EDQUOT), FILEIO_WRITE_ERROR_DQUOT);
   EXPECT_EQ(FileIOErrnoToResult(EIO), FILEIO_ERROR);
}

TEST(FileIOMsgErrorDeathTest, UnknownCodeIsFatal)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(FileIO_MsgError(12), "FileIO_MsgError: bad code 12");
}

// A clock that moves only when the lock code sleeps.
uint64_t fakeNow = 0;
uint64_t FakeNow()
{
   return fakeNow;
}
void FakeSleep(uint32_t ms)
{
   fakeNow += ms;
}

TEST(FileIOLock, ALockHeldLongerThanTheWaitFailsTheOpen)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   OvoTest::TempDir dir;
   std::string path = dir.Write("locked", "x");
   int error = 0;
   FileLockHandle* holder = FileLock_Acquire(path.c_str(), false, FILELOCK_NO_WAIT, &error, nullptr);
   ASSERT_NE(holder, nullptr);

   FileLockHooks hooks = {FakeNow, FakeSleep, nullptr};
   FileLockSetHooks(&hooks);
   fakeNow = 1000000;
   log.Clear();
   FileIOHandle handle;
   EXPECT_EQ(FileIO_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCK_BEST,
                         FILEIO_OPEN),
             FILEIO_ERROR);
   EXPECT_GE(fakeNow - 1000000, 3500u);
   EXPECT_FALSE(FileIO_IsValid(&handle));
   EXPECT_TRUE(log.Contains("FILE: FileIO_Lock on '" + path + "' failed: " +
                            strerror(EAGAIN) + "\n"));
   FileLockSetHooks(nullptr);

   EXPECT_TRUE(FileLock_Release(holder, &error, nullptr));
   ASSERT_EQ(FileIO_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCK_BEST,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   EXPECT_NE(handle.lock, nullptr);
   EXPECT_TRUE(File_IsDirectory((path + ".lck").c_str()));
   EXPECT_EQ(FileIO_Close(&handle), FILEIO_SUCCESS);
   EXPECT_FALSE(File_Exists((path + ".lck").c_str())) << "released with the close";
}

} // namespace
