#include "lattix/posix/ReaperMgr.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/posix/SysCommandPosix.h"
#include "tests/lattix/posix/ReaperPool.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::ReaperMgr;
using Lattix::System::SC_STREAM_IN;
using Lattix::System::SC_STREAM_OUT;
using Lattix::System::SysCommandPosix;
using OvoTest::MakeCommand;
using OvoTest::ReaperPool;

TEST(ReaperMgr, StartsOnceAndReportsNoError)
{
   ReaperPool::Get();
   EXPECT_FALSE(ReaperMgr::IsReaperShutDown());
   EXPECT_EQ("ReaperMgr: no such error", ReaperMgr::GetReaperError());
   EXPECT_EQ(0u, ReaperMgr::ToString().find("CLASS: ReaperMgr {_runReaper(true), waits("));
   EXPECT_NE(std::string::npos, ReaperMgr::ToString().find(", writeFailures(0), badValues(0), readFailures(0)}"));
}

TEST(ReaperMgr, KillOfAGoneGroupIsFalseWithoutALogLine)
{
   OvoTest::CapturedLog log;
   pid_t child = fork();
   if (child == 0) {
      _exit(0);
   }
   int status;
   ASSERT_EQ(child, waitpid(child, &status, 0));
   EXPECT_FALSE(ReaperMgr::KillProcessGroup(child));
   EXPECT_EQ(std::string::npos, log.Text().find("killpg")) << log.Text();
}

TEST(ReaperMgr, IdleReaperMakesNoCallsAndWakesForAChild)
{
   ReaperPool& pool = ReaperPool::Get();
   ASSERT_TRUE(OvoTest::WaitUntil([]() { return ReaperMgr::GetPendingCount() == 0; }));
   uint32_t waits = ReaperMgr::GetWaits();
   // Nothing to wait for here: the absence of calls needs a stretch of time.
   usleep(200000);
   EXPECT_EQ(waits, ReaperMgr::GetWaits());

   Ref<SysCommandPosix> command = MakeCommand("/bin/true");
   uint32_t reaps = ReaperMgr::GetReaps();
   bool ended = false;
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(false));
      // The registration wakes the idle reaper, which alone collects the child: a
      // reaper left waiting would never end this wait.
      ended = command->WaitForExit(60 * 1000000LL);
   });
   ASSERT_TRUE(ended);
   EXPECT_GT(ReaperMgr::GetWaits(), waits);
   EXPECT_EQ(reaps + 1, ReaperMgr::GetReaps());
}

TEST(ReaperMgr, StoppedChildIsKilledAndReaped)
{
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> command = MakeCommand("/bin/sh", {"-c", "kill -STOP $$; exit 0"});
   int32_t code = -1;
   pool.Run([&]() {
      ASSERT_TRUE(command->Invoke(false));
      ASSERT_TRUE(command->WaitForExit(-1));
      ASSERT_TRUE(command->GetExitCode(code));
   });
   EXPECT_EQ(1, code);
   int32_t signalNumber = command->GetTermSignal();
   EXPECT_TRUE(signalNumber == SIGTERM || signalNumber == SIGKILL) << signalNumber;
}

// A status collected by someone else is unknown, not an exit code of 0.
TEST(ReaperMgr, StatusCollectedElsewhereIsUnknown)
{
   ReaperPool& pool = ReaperPool::Get();
   bool lost = false;
   // The reaper polls every 50 ms: the test's own waitpid nearly always comes first.
   for (int attempt = 0; attempt < 10 && !lost; ++attempt) {
      Ref<SysCommandPosix> command = MakeCommand("/bin/cat");
      pool.Run([&]() { ASSERT_TRUE(command->Invoke(false)); });
      int status;
      ASSERT_EQ(0, kill(command->GetPid(), SIGKILL));
      pid_t reaped = waitpid(command->GetPid(), &status, 0);
      int32_t code = -1;
      bool known = true;
      pool.Run([&]() {
         ASSERT_TRUE(command->WaitForExit(-1));
         known = command->GetExitCode(code);
      });
      if (reaped == command->GetPid()) {
         lost = true;
         EXPECT_FALSE(known);
         EXPECT_EQ(0u, command->GetLastError().find("Exit status of pid " + std::to_string(command->GetPid()) +
                                                   " is unknown: waitpid failed "))
            << command->GetLastError();
      }
   }
   EXPECT_TRUE(lost);
}

// Stands for a command whose pid the kernel gave out again.
class ReusedPidCommand : public SysCommandPosix {
public:
   explicit ReusedPidCommand(int32_t pid) { _pid = pid; }
};

TEST(ReaperMgr, ReusedPidGivesTheOldCommandALostStatus)
{
   OvoTest::CapturedLog log;
   ReaperPool& pool = ReaperPool::Get();
   Ref<SysCommandPosix> old = MakeCommand("/bin/cat");
   pool.Run([&]() { ASSERT_TRUE(old->Invoke(false)); });
   Ref<SysCommandPosix> replacement(new ReusedPidCommand(old->GetPid()));
   ReaperMgr::AddCmdObject(replacement.Get());
   EXPECT_NE(std::string::npos, log.Text().find("Reaper had to discard pid " + std::to_string(old->GetPid()) +
                                                ", process exit code may be wrong/missing"));
   int32_t code = -1;
   pool.Run([&]() {
      ASSERT_TRUE(old->WaitForExit(0));
      EXPECT_FALSE(old->GetExitCode(code));
   });
   EXPECT_NE(std::string::npos, old->GetLastError().find("is unknown: pid reused")) << old->GetLastError();
   // The old command can go; the child's status now goes to the replacement.
   old.Release();
   ASSERT_TRUE(OvoTest::WaitUntil([&]() { return replacement->GetRefCount() == 2; }));
   ASSERT_EQ(0, kill(replacement->GetPid(), SIGKILL));
   ASSERT_TRUE(OvoTest::WaitUntil([&]() { return replacement->GetRefCount() == 1; }));
}

// Hundreds of short children, started and ended every way at once.
TEST(ReaperMgr, StressLeavesNoZombiesAndCallsBackOnce)
{
   ReaperPool& pool = ReaperPool::Get();
   constexpr int kChildren = 240;
   struct Run {
      Ref<SysCommandPosix> command;
      std::atomic<int> calls{0};
   };
   std::vector<std::unique_ptr<Run>> runs;
   OvoTest::Counter finished;
   for (int i = 0; i < kChildren; ++i) {
      runs.emplace_back(new Run);
      Run* run = runs.back().get();
      run->command = MakeCommand("/bin/sh", {"-c", i % 2 == 0 ? "exit 0" : "read x"});
      pool.Pool()->Post([run, i, &finished]() {
         SysCommandPosix* command = run->command.Get();
         auto callback = [run, &finished](Lattix::System::SysCommand*, Lattix::Exception*) {
            run->calls += 1;
            finished.Add();
         };
         switch (i % 4) {
         case 0:  // exits at once, waited for
            EXPECT_TRUE(command->Invoke(false));
            EXPECT_TRUE(command->WaitForExit(-1));
            finished.Add();
            break;
         case 1:  // killed while it runs, or as its exit arrives
            EXPECT_TRUE(command->Invoke(false));
            if (i % 8 == 1) {
               command->CloseStream(SC_STREAM_IN);
            }
            if (!command->Kill()) {
               EXPECT_TRUE(command->WaitForExit(-1));
            }
            finished.Add();
            break;
         case 2:  // exits before its time-out
            EXPECT_TRUE(command->AsyncInvoke(false, 5000000, callback));
            break;
         default:  // times out, then killed
            EXPECT_TRUE(command->AsyncInvoke(false, 1000, callback));
            break;
         }
      });
   }
   ASSERT_TRUE(finished.WaitFor(kChildren, std::chrono::milliseconds(60000)));
   for (int i = 3; i < kChildren; i += 4) {
      pool.Run([&]() { runs[i]->command->Kill(); });
   }
   ASSERT_TRUE(OvoTest::WaitUntil([]() { return ReaperMgr::GetPendingCount() == 0; }));
   for (int i = 0; i < kChildren; ++i) {
      if (i % 4 >= 2) {
         EXPECT_EQ(1, runs[i]->calls.load()) << i;
      }
      EXPECT_TRUE(runs[i]->command->HasExited()) << i;
   }
   // Every child was collected: none is left for anyone else.
   int status;
   EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
   EXPECT_EQ(ECHILD, errno);
   uint32_t waits = ReaperMgr::GetWaits();
   usleep(120000);
   EXPECT_EQ(waits, ReaperMgr::GetWaits()) << "the reaper is idle again";
}

} // namespace
