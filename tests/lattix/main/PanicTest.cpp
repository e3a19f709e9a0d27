#include "lattix/main/Panic.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lib/misc/Panic.h"
#include "tests/support/DescriptorWriter.h"
#include "tests/support/PanicCopyWait.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Lattix;
using namespace Lattix::Service;

const char kDirVariable[] = "OVO_PANIC_TEST_DIR";

using OvoTest::DescriptorWriter;

// The death test's child starts the test afresh; both sides find the
// directory through the environment.
std::string SharedDirectory(std::unique_ptr<OvoTest::TempDir>& owner)
{
   const char* inherited = std::getenv(kDirVariable);
   if (inherited != nullptr) {
      return inherited;
   }
   owner.reset(new OvoTest::TempDir());
   setenv(kDirVariable, owner->Path().c_str(), 1);
   return owner->Path();
}

// In the child: holds a lock on dir/lock that the forked panic copy inherits,
// sends the default logger's records to dir/panic.log, then panics.
void PanicWithFileLog(const std::string& dir, const std::function<void()>& panic)
{
   SetStaticInitCompleted();
   int lockDescriptor = ::open((dir + "/lock").c_str(), O_CREAT | O_RDWR, 0600);
   if (lockDescriptor < 0 || flock(lockDescriptor, LOCK_EX) != 0) {
      std::exit(3);
   }
   int logDescriptor = ::open((dir + "/panic.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
   Ref<Writer> file(new DescriptorWriter(logDescriptor));
   GetDefaultLogger()->GetOutput()->AddWriter("file", CreateFileLogWriter(file, LOG_TRIVIA));
   panic();
}

using OvoTest::WaitForPanicCopy;

size_t CountRecords(const std::string& log)
{
   std::istringstream lines(log);
   std::string line;
   size_t records = 0;
   while (std::getline(lines, line)) {
      if (line.compare(0, 4, "--> ") != 0) {
         ++records;
      }
   }
   return records;
}

class PanicPathTest : public testing::Test {
protected:
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
   void TearDown() override { unsetenv(kDirVariable); }

   // Runs the panic in a death-test child; returns the log the panic copy wrote.
   std::string RunPanic(const std::function<void()>& panic, int waitSeconds = 20)
   {
      std::unique_ptr<OvoTest::TempDir> owner;
      std::string dir = SharedDirectory(owner);
      EXPECT_EXIT(PanicWithFileLog(dir, panic), testing::KilledBySignal(SIGABRT), "");
      EXPECT_TRUE(WaitForPanicCopy(dir, waitSeconds));
      return OvoTest::TempDir::Read(dir + "/panic.log");
   }
};

struct PanicCase {
   const char* name;
   std::function<void()> panic;
   std::string text;
};

const PanicCase kPanicCases[] = {
   {"Framework", [] { Lattix::Panic("ASSERT %s:%d\n", "x.cc", 5); }, "--> Panic: ASSERT x.cc:5\n"},
   {"CLibrary", [] { ::Panic("VERIFY %s:%d\n", "lib.c", 9); }, "--> Panic: VERIFY lib.c:9\n"},
   {"AssertMacro", [] { LATTIX_ASSERT(1 + 1 == 3); },
    "--> Panic: ASSERT tests/lattix/main/PanicTest.cpp:"},
   {"NotReachedMacro", [] { LATTIX_NOT_REACHED(); },
    "--> Panic: NOT_REACHED tests/lattix/main/PanicTest.cpp:"},
};

class PanicPathMessageTest : public PanicPathTest, public testing::WithParamInterface<PanicCase> {
};

TEST_P(PanicPathMessageTest, IsLoggedOnceAtPanicLevel)
{
   std::string log = RunPanic(GetParam().panic);
   EXPECT_EQ(1u, CountRecords(log)) << log;
   EXPECT_NE(std::string::npos, log.find(" panic -[")) << log;
   EXPECT_NE(std::string::npos, log.find(GetParam().text)) << log;
   EXPECT_NE(std::string::npos, log.find("\n--> Backtrace:\n")) << log;
}

INSTANTIATE_TEST_SUITE_P(Sources, PanicPathMessageTest, testing::ValuesIn(kPanicCases),
                         [](const testing::TestParamInfo<PanicCase>& info) {
                            return std::string(info.param.name);
                         });

TEST_F(PanicPathTest, LongMessageIsCut)
{
   std::string log = RunPanic([] { Lattix::Panic("%s", std::string(10000, 'x').c_str()); });
   size_t start = log.find("--> Panic: ");
   ASSERT_NE(std::string::npos, start) << log.substr(0, 200);
   start += 11;
   size_t end = log.find_first_not_of('x', start);
   EXPECT_EQ(4095u, end - start);
   EXPECT_EQ(0u, log.compare(end, 15, "\n--> Backtrace:"));
}

// Threads that log all the time, in short records and in records longer than
// a thread's buffer, on the fast path (shared lock) and off it (exclusive
// lock), until enough records went out; then the panic.
void PanicWhileThreadsLog(bool fastPath)
{
   SetUseFastPath(fastPath);
   Logger* logger = GetDefaultLogger();
   const std::string longText(5000, 'y');
   std::mutex mutex;
   std::condition_variable progressed;
   int records = 0;
   for (int thread = 0; thread < 4; ++thread) {
      std::thread([&, logger, thread] {
         for (;;) {
            Logger::Log(logger, LOG_INFO, "short %1", thread);
            Logger::Log(logger, LOG_INFO, "long %1", longText);
            std::lock_guard<std::mutex> lock(mutex);
            ++records;
            progressed.notify_all();
         }
      }).detach();
   }
   {
      std::unique_lock<std::mutex> lock(mutex);
      progressed.wait(lock, [&] { return records >= 200; });
   }
   Lattix::Panic("ASSERT %s:%d\n", "busy.cc", 7);
}

// Each run is a process of its own; a run that loses the record waits out
// the copy's alarm.
class PanicWhileLoggingTest : public PanicPathTest, public testing::WithParamInterface<int> {
};

TEST_P(PanicWhileLoggingTest, NeverLosesTheRecord)
{
   bool fastPath = GetParam() % 2 == 1;
   std::string log = RunPanic([fastPath] { PanicWhileThreadsLog(fastPath); });
   EXPECT_NE(std::string::npos, log.find("--> Panic: ASSERT busy.cc:7\n"))
      << "fast path " << fastPath << ", log of " << log.size() << " bytes ends: "
      << log.substr(log.size() > 300 ? log.size() - 300 : 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, PanicWhileLoggingTest, testing::Range(0, 40));

// Threads that read the local time all the time, as every record's prefix does;
// then the panic. The C library's time-zone lock is then most likely held by
// one of them at the fork.
void PanicWhileThreadsReadTheLocalTime()
{
   std::mutex mutex;
   std::condition_variable started;
   int running = 0;
   for (int thread = 0; thread < 4; ++thread) {
      std::thread([&] {
         for (int reads = 0;; ++reads) {
            time_t now = time(nullptr);
            struct tm local;
            localtime_r(&now, &local);
            if (reads == 100) {
               std::lock_guard<std::mutex> lock(mutex);
               ++running;
               started.notify_all();
            }
         }
      }).detach();
   }
   {
      std::unique_lock<std::mutex> lock(mutex);
      started.wait(lock, [&] { return running == 4; });
   }
   Lattix::Panic("ASSERT %s:%d\n", "clock.cc", 3);
}

class PanicWhileReadingTheTimeTest : public PanicPathTest, public testing::WithParamInterface<int> {
};

TEST_P(PanicWhileReadingTheTimeTest, NeverLosesTheRecord)
{
   std::string log = RunPanic(PanicWhileThreadsReadTheLocalTime);
   EXPECT_NE(std::string::npos, log.find("--> Panic: ASSERT clock.cc:3\n")) << log;
}

INSTANTIATE_TEST_SUITE_P(Runs, PanicWhileReadingTheTimeTest, testing::Range(0, 10));

// Another thread holds the log output when the process panics: the forked
// copy blocks on it and its alarm ends it (after 15 seconds).
TEST_F(PanicPathTest, CopyEndsWhileAnotherThreadHoldsTheLog)
{
#if defined(__SANITIZE_THREAD__)
   GTEST_SKIP() << "the thread sanitizer holds back the signals of a forked copy of a threaded process, so the "
                   "copy's alarm never ends it";
#endif
   std::string log = RunPanic(
      [] {
         Logger* logger = GetDefaultLogger();
         std::mutex mutex;
         std::condition_variable held;
         bool locked = false;
         std::thread([&] {
            logger->GetOutput()->LockExclusive();
            {
               std::lock_guard<std::mutex> lock(mutex);
               locked = true;
            }
            held.notify_all();
            std::condition_variable never;
            std::unique_lock<std::mutex> forever(mutex);
            never.wait(forever, [] { return false; });
         }).detach();
         std::unique_lock<std::mutex> lock(mutex);
         held.wait(lock, [&] { return locked; });
         lock.unlock();
         Lattix::Panic("ASSERT %s:%d\n", "held.cc", 1);
      },
      30);
   EXPECT_EQ(std::string::npos, log.find("Panic: ASSERT held.cc:1"));
}

} // namespace
