#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

// The harness itself on a cluster of real agents: namespaces, files, module
// order, signals, links and teardown.
namespace {

using OvoCluster::ClusterRun;
using OvoCluster::JournalLine;
using OvoCluster::RunOptions;

constexpr const char* kPidFile = "/var/run/quandrel/quandrel-ovo.PID";

using ClusterHarness = OvoCluster::ClusterScenario;

std::vector<std::string> Steps(const std::vector<JournalLine>& journal)
{
   std::vector<std::string> steps;
   for (const JournalLine& line : journal) {
      if (line.event == "step" && line.rest.find(' ') == std::string::npos) {
         steps.push_back(line.rest);
      }
   }
   return steps;
}

bool Has(const std::vector<JournalLine>& journal, const std::string& text)
{
   return std::any_of(journal.begin(), journal.end(), [&](const JournalLine& line) { return line.Text() == text; });
}

size_t Count(const std::vector<JournalLine>& journal, const std::string& text)
{
   return static_cast<size_t>(
      std::count_if(journal.begin(), journal.end(), [&](const JournalLine& line) { return line.Text() == text; }));
}

TEST_F(ClusterHarness, ThreeAgentsRunInTheirOwnNamespacesAndEndWithZeroOnSigterm)
{
   {
      ClusterRun& run = NewRun("three-agents-start-and-stop");
      ASSERT_TRUE(run.Ready()) << run.Error();
      for (int index = 0; index < run.HostCount(); ++index) {
         ASSERT_TRUE(run.StartAgent(index)) << run.Error();
      }
      for (int index = 0; index < run.HostCount(); ++index) {
         SCOPED_TRACE(run.Host(index).id);
         ASSERT_TRUE(run.WaitJournal(index, [](const std::vector<JournalLine>& journal) {
            return Has(journal, "step SoapStart");
         }, 20000));
         EXPECT_EQ(Steps(run.Journal(index)), OvoCluster::ModuleStepOrder());
         // Each PID file is the host's own, in its private directory.
         EXPECT_EQ(run.ReadHostFile(index, kPidFile), std::to_string(run.Host(index).agent));
         EXPECT_EQ(run.ReadHostFile(index, "/etc/opt/quandrel/ovo/hostlist").substr(0, run.Host(index).id.size() + 1),
                   run.Host(index).id + "\n");
         EXPECT_TRUE(run.HostFileExists(index, "/etc/quandrel/ssl/castore.pem"));
         EXPECT_TRUE(run.HostFileExists(index, "/ulmo/volumes/ds1"));
      }
      struct stat status;
      EXPECT_NE(stat(kPidFile, &status), 0) << "the harness's own view has no agent's PID file";

      // Alive for two seconds, then the host agent connects on the harness's word only.
      for (int index = 0; index < run.HostCount(); ++index) {
         int waitStatus = 0;
         EXPECT_FALSE(run.WaitAgent(index, index == 0 ? 2000 : 0, waitStatus)) << "status " << waitStatus;
         EXPECT_FALSE(Has(run.Journal(index), "HostAgentCnxChange state=2"));
      }
      run.SetControl(1, "hostagent", "2");
      ASSERT_TRUE(run.WaitJournal(1, [](const std::vector<JournalLine>& journal) {
         return Has(journal, "HostAgentCnxChange state=2");
      }, 5000));
      EXPECT_FALSE(Has(run.Journal(0), "HostAgentCnxChange state=2"));
      EXPECT_FALSE(Has(run.Journal(2), "HostAgentCnxChange state=2"));
      run.SetControl(1, "hostagent", "0");
      ASSERT_TRUE(run.WaitJournal(1, [](const std::vector<JournalLine>& journal) {
         return Has(journal, "HostAgentCnxChange state=0");
      }, 5000));
      EXPECT_EQ(Count(run.Journal(1), "HostAgentCnxChange state=2"), 1u);

      for (int index = 0; index < run.HostCount(); ++index) {
         ASSERT_TRUE(run.SignalAgent(index, SIGTERM));
      }
      for (int index = 0; index < run.HostCount(); ++index) {
         int waitStatus = 0;
         ASSERT_TRUE(run.WaitAgent(index, 2000, waitStatus)) << run.Host(index).id << " did not end";
         EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) << "status " << waitStatus;
         EXPECT_EQ(run.ReadHostFile(index, kPidFile), std::to_string(run.Host(index).agent));
      }
      EXPECT_EQ(run.GetFootprint().processes.size(), 6u);
   }
}

// Set by the failing scenario below, read after it.
ClusterRun::Footprint failedFootprint;

void FailMidScenario()
{
   ClusterRun run("fails-mid-scenario", RunOptions());
   ASSERT_TRUE(run.Ready()) << "setup: " << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      ASSERT_TRUE(run.StartAgent(index)) << "start: " << run.Error();
   }
   ASSERT_TRUE(run.WaitJournal(2, [](const std::vector<JournalLine>& journal) {
      return Has(journal, "step SoapStart");
   }, 20000)) << "start: no SoapStart";
   failedFootprint = run.GetFootprint();
   FAIL() << "a failure mid-scenario";
}

TEST_F(ClusterHarness, AFailingAssertionMidScenarioStillLeavesNothingBehind)
{
   EXPECT_FATAL_FAILURE(FailMidScenario(), "a failure mid-scenario");
   ASSERT_EQ(failedFootprint.processes.size(), 6u);
   EXPECT_FALSE(failedFootprint.prefix.empty());
   EXPECT_EQ(ClusterRun::Leftovers(failedFootprint), std::vector<std::string>());
}

TEST_F(ClusterHarness, LinksAreCutRestoredAndDeleted)
{
   {
      ClusterRun& run = NewRun("links");
      ASSERT_TRUE(run.Ready()) << run.Error();
      EXPECT_TRUE(run.Ping(0, 1, 2000));
      EXPECT_TRUE(run.Ping(1, 2, 2000));
      EXPECT_TRUE(run.Ping(2, 0, 2000));

      ASSERT_TRUE(run.CutLink(1)) << run.Error();
      EXPECT_FALSE(run.Ping(0, 1, 1000));
      EXPECT_FALSE(run.Ping(1, 2, 1000));
      EXPECT_TRUE(run.Ping(0, 2, 2000));

      ASSERT_TRUE(run.RestoreLink(1)) << run.Error();
      bool answered = false;
      for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
         answered = run.Ping(0, 1, 1000);
      }
      EXPECT_TRUE(answered);

      ASSERT_TRUE(run.DeleteLink(2)) << run.Error();
      EXPECT_FALSE(run.Ping(0, 2, 1000));
      EXPECT_TRUE(run.Ping(1, 0, 2000));
   }
}

// The harness's decoder against a record laid out by hand.
TEST(ClusterHarnessDecoder, ReadsEveryFieldAtItsOffset)
{
   uint8_t record[OvoCluster::kElectionRecordSize] = {};
   auto put = [&](size_t offset, uint64_t value, size_t width) {
      for (size_t i = 0; i < width; ++i) {
         record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
      }
   };
   put(0, 2, 4);
   put(8, 0x0102030405060708ull, 8);
   put(16, 9, 8);
   put(24, 5, 4);
   std::memcpy(record + 28, "fd-77", 5);
   put(132, 6, 4);
   std::memcpy(record + 136, "host-a", 6);
   put(240, 123456789, 8);
   put(248, 4000000, 4);
   put(256, 2, 8);
   put(264, 8182, 4);
   for (int i = 0; i < 4; ++i) {
      put(272 + 8 * i, 10 + i, 8);
   }
   record[304] = 1;
   OvoCluster::ElectionDatagram decoded;
   ASSERT_TRUE(OvoCluster::DecodeElectionDatagram(record, sizeof record, decoded));
   EXPECT_EQ(decoded.type, OvoCluster::kAmMasterMsg);
   EXPECT_EQ(decoded.build, 0x0102030405060708ll);
   EXPECT_EQ(decoded.sequence, 9);
   EXPECT_EQ(decoded.faultDomainId, "fd-77");
   EXPECT_EQ(decoded.hostId, "host-a");
   EXPECT_EQ(decoded.electionId, 123456789);
   EXPECT_EQ(decoded.remaining, 4000000u);
   EXPECT_EQ(decoded.goodness, 2u);
   EXPECT_EQ(decoded.tcpPort, 8182);
   EXPECT_EQ(decoded.versions[3], 13);
   EXPECT_EQ(decoded.skarnInitialized, 1);

   put(132, static_cast<uint32_t>(-1), 4);
   ASSERT_TRUE(OvoCluster::DecodeElectionDatagram(record, sizeof record, decoded));
   EXPECT_EQ(decoded.hostIdLength, -1);
   EXPECT_EQ(decoded.hostId, "");
   EXPECT_FALSE(OvoCluster::DecodeElectionDatagram(record, sizeof record - 1, decoded));
}

} // namespace

namespace {

TEST_F(ClusterHarness, AnInventoryStartThatFailsEndsTheAgentWith255BeforeTheLaterSteps)
{
   RunOptions options;
   options.hosts = 1;
   ClusterRun& run = NewRun("inventory-start-fails", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   run.SetControl(0, "inventory-start", "fail");
   ASSERT_TRUE(run.StartAgent(0)) << run.Error();
   int status = 0;
   ASSERT_TRUE(run.WaitAgent(0, 20000, status));
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << "status " << status;
   std::vector<JournalLine> journal = run.Journal(0);
   const std::vector<std::string>& order = OvoCluster::ModuleStepOrder();
   auto inventoryStart = std::find(order.begin(), order.end(), "InventoryStart");
   EXPECT_EQ(Steps(journal), std::vector<std::string>(order.begin(), inventoryStart + 1));
   EXPECT_TRUE(Has(journal, "step InventoryStart result=fail"));
   EXPECT_FALSE(run.HostFileExists(0, kPidFile));
}

TEST_F(ClusterHarness, AKilledAgentRestartsWithItsStepsAgainAndANewPidFile)
{
   RunOptions options;
   options.hosts = 1;
   ClusterRun& run = NewRun("kill-and-restart", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartAgent(0)) << run.Error();
   auto started = [](size_t times) {
      return [times](const std::vector<JournalLine>& journal) { return Count(journal, "step SoapStart") == times; };
   };
   ASSERT_TRUE(run.WaitJournal(0, started(1), 20000));
   pid_t first = run.Host(0).agent;
   run.KillAgent(0);
   EXPECT_TRUE(WIFSIGNALED(run.Host(0).agentStatus) && WTERMSIG(run.Host(0).agentStatus) == SIGKILL);
   // A killed agent leaves its PID file as it was.
   EXPECT_EQ(run.ReadHostFile(0, kPidFile), std::to_string(first));

   ASSERT_TRUE(run.StartAgent(0)) << run.Error();
   ASSERT_TRUE(run.WaitJournal(0, started(2), 20000));
   EXPECT_NE(run.Host(0).agent, first);
   EXPECT_EQ(run.ReadHostFile(0, kPidFile), std::to_string(run.Host(0).agent));
   std::vector<JournalLine> journal = run.Journal(0);
   EXPECT_EQ(Count(journal, "start pid=" + std::to_string(first)), 1u);
   EXPECT_EQ(Count(journal, "start pid=" + std::to_string(run.Host(0).agent)), 1u);
   EXPECT_TRUE(run.AgentRunning(0));
}

// A lock taken in one host's namespaces on a shared datastore file, as the lock
// table shows it to the harness.
TEST_F(ClusterHarness, TheLockTableShowsAHostsLockOnASharedDatastoreFile)
{
   if (OvoTest::RunCommand("command -v flock 2>/dev/null").empty()) {
      GTEST_SKIP() << "no flock tool";
   }
   RunOptions options;
   options.hosts = 2;
   ClusterRun& run = NewRun("datastore-lock", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   const std::string file = run.Directory() + "/ds1/locked";
   OvoTest::TempDir::WriteFile(file, "x");
   struct stat status;
   ASSERT_EQ(stat(file.c_str(), &status), 0);
   // The shell prints its pid once flock holds the lock, then waits to be ended.
   FILE* holder = popen(("exec nsenter -t " + std::to_string(run.Host(1).holder) +
                         " -n -m flock -x /ulmo/volumes/ds1/locked sh -c 'echo $$; exec sleep 60'")
                           .c_str(),
                        "r");
   ASSERT_NE(holder, nullptr);
   char line[64] = {};
   ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
   pid_t shell = static_cast<pid_t>(std::atoi(line));
   ASSERT_GT(shell, 0);
   bool seen = false;
   for (const OvoCluster::LockEntry& lock : OvoCluster::ReadLocks()) {
      seen = seen || (lock.kind == "FLOCK" && lock.access == "WRITE" && lock.inode == status.st_ino);
   }
   EXPECT_TRUE(seen) << "no lock on inode " << status.st_ino;
   EXPECT_TRUE(run.HostFileExists(0, "/ulmo/volumes/ds1/locked"));
   kill(shell, SIGTERM);
   pclose(holder);
   bool gone = true;
   for (const OvoCluster::LockEntry& lock : OvoCluster::ReadLocks()) {
      gone = gone && lock.inode != status.st_ino;
   }
   EXPECT_TRUE(gone);
}

} // namespace
