/*
 * Checks the process-level helpers: a sleep lasts at least its milliseconds and is fatal under a
 * held YoxMutex, and a quick exit still flushes open streams and keeps its status.
 */
#include "common/YoxOs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/YoxMutex.h"
#include "common/YoxTls.h"
#include "lattix/main/StaticInit.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"

namespace {

class YoxOsTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }
};

TEST_F(YoxOsTest, SleepTakesMilliseconds)
{
   auto start = std::chrono::steady_clock::now();
   YoxOsSleep(30);
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(YoxOsDeathTest, SleepingWhileHoldingAMutexNamesTheCaller)
{
   // The expected location is this test file, not the one that implements the sleep, so the
   // message must carry the position of the YoxOsSleep call.
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         YoxTls::OnThreadStart();
         Lattix::Ref<YoxMutex> mutex(new YoxMutex("sleeper", 1));
         mutex->Lock();
         YoxOsSleep(1);
      },
      "Sleep while holding lock detected in tests/common/YoxOsTest.cpp:[0-9]+");
}

void WriteThenQuickExit(const std::string& path)
{
   // The stream is left open, so the text sits in its buffer and reaches the disk only if
   // YoxQuickExit flushes it.
   FILE* file = fopen(path.c_str(), "w");
   fputs("buffered text", file);
   Lattix::Service::Logger::Log(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_ERROR,
                                "last words before %1", std::string("the quick exit"));
   YoxQuickExit(7);
}

TEST_F(YoxOsTest, QuickExitFlushesAndEndsWithTheStatus)
{
   OvoTest::DeathTestDirectory directory;
   std::string path = directory.File("streams.txt");
   // The write and the exit happen in a child process; the parent then reads the file the child
   // left behind.
   EXPECT_EXIT(WriteThenQuickExit(path), ::testing::ExitedWithCode(7), "");
   EXPECT_EQ("buffered text", OvoTest::TempDir::Read(path));
}

} // namespace
