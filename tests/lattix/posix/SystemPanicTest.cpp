#include "lattix/posix/CrashHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StaticInit.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/DescriptorWriter.h"
#include "tests/support/PanicCopyWait.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Lattix;
using namespace Lattix::Service;

using OvoTest::DescriptorWriter;

// A writer that panics when the panic record reaches it.
class PanickingWriter : public DescriptorWriter {
public:
   using DescriptorWriter::DescriptorWriter;

   void Write(const void* data, int32_t length) override
   {
      DescriptorWriter::Write("entered\n", 8);
      std::string text(static_cast<const char*>(data), static_cast<size_t>(length));
      if (text.find("Panic: ") != std::string::npos) {
         Lattix::Panic("ASSERT %s:%d\n", "writer.cc", 2);
      }
   }
};

// In the death test's child: the lock on dir/lock is inherited by the forked
// panic copy, so the parent sees the copy end when the lock comes free.
void SendLogToDirectory(const std::string& dir, Ref<Writer> (*makeWriter)(int))
{
   SetStaticInitCompleted();
   int lockDescriptor = ::open((dir + "/lock").c_str(), O_CREAT | O_RDWR, 0600);
   if (lockDescriptor < 0 || flock(lockDescriptor, LOCK_EX) != 0) {
      _exit(3);
   }
   int logDescriptor = ::open((dir + "/panic.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
   GetDefaultLogger()->GetOutput()->AddWriter("file", CreateFileLogWriter(makeWriter(logDescriptor), LOG_TRIVIA));
}

Ref<Writer> MakeFileWriter(int descriptor)
{
   return Ref<Writer>(new DescriptorWriter(descriptor));
}

Ref<Writer> MakePanickingWriter(int descriptor)
{
   return Ref<Writer>(new PanickingWriter(descriptor));
}

using OvoTest::WaitForPanicCopy;

// Threads that keep the one allocator arena busy while the process panics.
[[noreturn]] void PanicWhileThreadsAllocate()
{
   std::atomic<int> started{0};
   for (int i = 0; i < 6; ++i) {
      std::thread([&started] {
         started.fetch_add(1);
         for (size_t round = 0;; ++round) {
            std::vector<std::string> pieces;
            for (size_t size = 16; size < 4096; size *= 2) {
               pieces.emplace_back(size + round % 7, 'a');
            }
         }
      }).detach();
   }
   while (started.load() < 6) {
      std::this_thread::yield();
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let them get into the allocator
   Lattix::Panic("ASSERT %s:%d\n", "busy.cc", 7);
}

class SystemPanicTest : public ::testing::Test {
protected:
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Every run records the panic: the copy gets a usable allocator although other
// threads held its one arena at the fork. (The address sanitizer's allocator does
// not survive a fork: under it the panic logs in place.)
TEST_F(SystemPanicTest, CopyRecordsPanicWhileOtherThreadsAllocate)
{
   setenv("MALLOC_ARENA_MAX", "1", 1);
   for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE(run);
      OvoTest::DeathTestDirectory dir;
      EXPECT_EXIT(
         {
            SendLogToDirectory(dir.Path(), MakeFileWriter);
            PanicWhileThreadsAllocate();
         },
         ::testing::KilledBySignal(SIGABRT), "");
      ASSERT_TRUE(WaitForPanicCopy(dir.Path(), 30));
      std::string log = OvoTest::TempDir::Read(dir.File("panic.log"));
      EXPECT_NE(std::string::npos, log.find("--> Panic: ASSERT busy.cc:7\n")) << log;
   }
   unsetenv("MALLOC_ARENA_MAX");
}

// The writer's own panic ends the copy at once: no second record, no second
// visit of the writer.
TEST_F(SystemPanicTest, PanicInsideLogWriterDoesNotRecurse)
{
   OvoTest::DeathTestDirectory dir;
   EXPECT_EXIT(
      {
         SendLogToDirectory(dir.Path(), MakePanickingWriter);
         Lattix::Panic("ASSERT %s:%d\n", "outer.cc", 1);
      },
      ::testing::KilledBySignal(SIGABRT), "");
   ASSERT_TRUE(WaitForPanicCopy(dir.Path(), 30));
   EXPECT_EQ("entered\n", OvoTest::TempDir::Read(dir.File("panic.log")));
}

} // namespace
