#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/ElectionStranger.h"
#include "tests/cluster/harness/KeptLogs.h"
#include "tests/cluster/harness/ManagementClient.h"
#include "tests/cluster/harness/PeerInjector.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

extern char** environ;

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
      }, 20000));
      EXPECT_FALSE(Has(run.Journal(0), "HostAgentCnxChange state=2"));
      EXPECT_FALSE(Has(run.Journal(2), "HostAgentCnxChange state=2"));
      run.SetControl(1, "hostagent", "0");
      ASSERT_TRUE(run.WaitJournal(1, [](const std::vector<JournalLine>& journal) {
         return Has(journal, "HostAgentCnxChange state=0");
      }, 20000));
      EXPECT_EQ(Count(run.Journal(1), "HostAgentCnxChange state=2"), 1u);

      for (int index = 0; index < run.HostCount(); ++index) {
         ASSERT_TRUE(run.SignalAgent(index, SIGTERM));
      }
      for (int index = 0; index < run.HostCount(); ++index) {
         int waitStatus = 0;
         ASSERT_TRUE(run.WaitAgent(index, 20000, waitStatus)) << run.Host(index).id << " did not end";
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

      // Each in the timeline once it was in effect, in order.
      std::vector<OvoCluster::Fault> faults = run.Faults();
      ASSERT_EQ(faults.size(), 3u);
      const OvoCluster::FaultKind kinds[] = {OvoCluster::FaultKind::LinkCut, OvoCluster::FaultKind::LinkRestored,
                                             OvoCluster::FaultKind::LinkDeleted};
      const int hosts[] = {1, 1, 2};
      for (size_t i = 0; i < faults.size(); ++i) {
         EXPECT_EQ(faults[i].kind, kinds[i]) << i;
         EXPECT_EQ(faults[i].hosts, std::vector<int>{hosts[i]}) << i;
         EXPECT_TRUE(faults[i].otherSide.empty()) << i;
         EXPECT_TRUE(i == 0 ? faults[i].monotonicMicros > 0
                            : faults[i].monotonicMicros > faults[i - 1].monotonicMicros) << i;
      }
   }
}

// What openssl prints for a file, its own errors included.
std::string Openssl(const std::string& arguments)
{
   return OvoTest::RunCommand("openssl " + arguments + " 2>&1");
}

// The key and certificate files of one holder of a run.
struct Credentials {
   std::string key;
   std::string certificate;
   std::string trusted;
};

Credentials CredentialsIn(const std::string& ssl)
{
   return {ssl + "/rui.key", ssl + "/rui.crt", ssl + "/castore.pem"};
}

// An RSA key of 2048 bits, under a certificate that the run's CA issued for
// it now, valid for two days.
void ExpectIssued(const Credentials& credentials)
{
   EXPECT_EQ(Openssl("rsa -noout -check -in " + credentials.key), "RSA key ok\n");
   EXPECT_EQ(Openssl("rsa -noout -text -in " + credentials.key).substr(0, 34), "Private-Key: (2048 bit, 2 primes)\n");
   EXPECT_EQ(Openssl("x509 -noout -pubkey -in " + credentials.certificate),
             Openssl("pkey -pubout -in " + credentials.key));
   EXPECT_EQ(Openssl("verify -CAfile " + credentials.trusted + " " + credentials.certificate),
             credentials.certificate + ": OK\n");
   EXPECT_EQ(Openssl("x509 -noout -checkend 172000 -in " + credentials.certificate), "Certificate will not expire\n");
   EXPECT_EQ(Openssl("x509 -noout -checkend 173000 -in " + credentials.certificate), "Certificate will expire\n");
}

// Within a run, the CA, every host, a host given a fresh certificate and a
// stranger each hold a key of their own, so a host presenting another's
// certificate or an unlisted one is told apart by its key as well as its
// thumbprint. The keys come from the build tree's pool, so the next run holds
// the same ones, under certificates of its own.
TEST_F(ClusterHarness, EveryHolderOfARunHasAKeyOfItsOwnAndEveryRunCertificatesOfItsOwn)
{
   OvoTest::TempDir own;
   const std::string firstCertificate = own.File("first.crt");
   std::vector<std::string> firstKeys;
   std::string firstCa;
   {
      ClusterRun& run = NewRun("keys");
      ASSERT_TRUE(run.Ready()) << run.Error();
      std::vector<std::pair<std::string, Credentials>> holders;
      for (int index = 0; index < run.HostCount(); ++index) {
         holders.emplace_back(run.Host(index).id, CredentialsIn(run.Host(index).directory + "/ssl"));
      }
      const std::string listedKey = OvoTest::TempDir::Read(holders[2].second.key);
      ASSERT_TRUE(run.GiveCertificate(2, -1)) << run.Error();
      const int stranger = run.AddStranger();
      ASSERT_GE(stranger, 0) << run.Error();
      holders.emplace_back("stranger", CredentialsIn(run.Stranger(stranger).directory + "/ssl"));

      std::vector<std::string> keys = {OvoTest::TempDir::Read(run.Directory() + "/ca/ca.key"), listedKey};
      for (const auto& holder : holders) {
         SCOPED_TRACE(holder.first);
         ExpectIssued(holder.second);
         keys.push_back(OvoTest::TempDir::Read(holder.second.key));
      }
      std::vector<std::string> distinct = keys;
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      EXPECT_EQ(distinct.size(), keys.size()) << "a key is held twice in one run";
      EXPECT_EQ(std::count(keys.begin(), keys.end(), std::string()), 0);

      // The host list still names host 2 by its first certificate.
      auto thumbprint = [](const std::string& certificate) {
         const std::string printed = Openssl("x509 -noout -fingerprint -sha1 -in " + certificate);
         return printed.substr(printed.find('=') + 1, printed.size() - printed.find('=') - 2);
      };
      EXPECT_EQ(thumbprint(holders[0].second.certificate), run.Host(0).thumbprint);
      EXPECT_NE(thumbprint(holders[2].second.certificate), run.Host(2).thumbprint);
      firstKeys = {keys[0], keys[2]};
      firstCa = OvoTest::TempDir::Read(run.Directory() + "/ca/ca.pem");
      OvoTest::TempDir::WriteFile(firstCertificate, OvoTest::TempDir::Read(holders[0].second.certificate));
   }

   RunOptions options;
   options.hosts = 1;
   ClusterRun& run = NewRun("keys-again", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   const Credentials host = CredentialsIn(run.Host(0).directory + "/ssl");
   ExpectIssued(host);
   EXPECT_TRUE(OvoTest::TempDir::Read(run.Directory() + "/ca/ca.key") == firstKeys[0]) << "the CA's key was made again";
   EXPECT_TRUE(OvoTest::TempDir::Read(host.key) == firstKeys[1]) << "the first host's key was made again";
   EXPECT_TRUE(OvoTest::TempDir::Read(run.Directory() + "/ca/ca.pem") != firstCa) << "the CA's certificate is the last run's";
   EXPECT_TRUE(OvoTest::TempDir::Read(host.certificate) != OvoTest::TempDir::Read(firstCertificate))
      << "the host's certificate is the last run's";
   // The CA's name is the run's own, so the last run's certificates, over the same CA key, do not verify.
   EXPECT_NE(Openssl("verify -CAfile " + host.trusted + " " + firstCertificate), firstCertificate + ": OK\n");
}

// A child that waits to be killed, killed and reaped when it goes out of scope.
struct Sleeper {
   pid_t pid = -1;
   ~Sleeper() { Stop(); }
   void Stop()
   {
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
      pid = -1;
   }
};

// A pid of the run that another process got after the teardown is not taken
// for a leftover (on a busy machine pids come round within minutes); a
// process of the run still there is one.
TEST_F(ClusterHarness, APidUsedAgainAfterTheTeardownIsNoLeftoverButTheRunsOwnProcessIs)
{
   ClusterRun::Footprint footprint;
   {
      RunOptions options;
      options.hosts = 1;
      ClusterRun run("pid-again", options);
      ASSERT_TRUE(run.Ready()) << run.Error();
      ASSERT_TRUE(run.StartAgent(0)) << run.Error();
      footprint = run.GetFootprint();
   }
   ASSERT_EQ(footprint.processes.size(), 2u);
   ASSERT_EQ(footprint.processStarts.size(), 2u);
   EXPECT_EQ(ClusterRun::Leftovers(footprint), std::vector<std::string>());

   // The agent's pid for a process of the test's: the kernel hands out the
   // one after its last (the pid namespace's "ns_last_pid", root's to set),
   // unless another process of the machine comes first; then that one has it.
   const pid_t agent = footprint.processes[1];
   Sleeper sleeper;
   auto startSleeper = [&]() {
      sleeper.Stop();
      sleeper.pid = fork();
      if (sleeper.pid == 0) {
         for (;;) {
            pause();
         }
      }
      return sleeper.pid > 0;
   };
   for (int attempt = 0; attempt < 100 && OvoCluster::ProcessState(agent) == 0; ++attempt) {
      OvoTest::TempDir::WriteFile("/proc/sys/kernel/ns_last_pid", std::to_string(agent - 1));
      ASSERT_TRUE(startSleeper()) << strerror(errno);
   }
   ASSERT_NE(OvoCluster::ProcessState(agent), 0) << "the agent's pid " << agent << " was not handed out again";
   EXPECT_EQ(ClusterRun::Leftovers(footprint), std::vector<std::string>()) << "pid " << agent << " used again";

   // A process still there as the footprint has it: left behind.
   if (sleeper.pid <= 0) {
      ASSERT_TRUE(startSleeper()) << strerror(errno);
   }
   ClusterRun::Footprint kept;
   kept.processes = {sleeper.pid};
   kept.processStarts = {OvoCluster::ProcessStartTicks(sleeper.pid)};
   const std::vector<std::string> left = ClusterRun::Leftovers(kept);
   ASSERT_EQ(left.size(), 1u);
   EXPECT_EQ(left[0].rfind("process " + std::to_string(sleeper.pid) + " state ", 0), 0u) << left[0];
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

// A race report of a process the run started fails the case at the teardown, whether it went to
// the agent's output or to the sanitizer's log_path file; one older than the run is not its.
TEST_F(ClusterHarness, UnderTheThreadSanitizerTheRunsRaceReportsFailTheCase)
{
#if !defined(__SANITIZE_THREAD__)
   GTEST_SKIP() << "the thread-sanitizer build checks its processes' reports";
#else
   RunOptions options;
   options.hosts = 1;
   {
      ClusterRun run("race-report-output", options);
      ASSERT_TRUE(run.Ready()) << run.Error();
      OvoTest::TempDir::WriteFile(run.Host(0).directory + "/agent.out",
                                  "WARNING: ThreadSanitizer: data race (pid=1)\n");
      EXPECT_NONFATAL_FAILURE(run.Teardown(), "/h0/agent.out (1)");
   }
   OvoTest::TempDir logs;
   const char* given = getenv("TSAN_OPTIONS");
   std::string saved = given == nullptr ? "" : given;
   {
      ClusterRun run("race-report-log", options);
      ASSERT_TRUE(run.Ready()) << run.Error();
      ASSERT_TRUE(run.StartAgent(0)) << run.Error();
      // Read at the teardown only: the agent already runs with the options it had.
      setenv("TSAN_OPTIONS", (saved + ":log_path=" + logs.Path() + "/r").c_str(), 1);
      std::string report = logs.Path() + "/r." + std::to_string(run.Host(0).agent);
      std::string stale = logs.Path() + "/r." + std::to_string(run.GetFootprint().processes.front());
      if (stale != report) {
         OvoTest::TempDir::WriteFile(stale, "WARNING: ThreadSanitizer: data race\n");
         struct timeval old[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(0, utimes(stale.c_str(), old));
      }
      OvoTest::TempDir::WriteFile(report, "WARNING: ThreadSanitizer: data race\n");
      EXPECT_NONFATAL_FAILURE(run.Teardown(), "race reports: " + report);
      setenv("TSAN_OPTIONS", saved.c_str(), 1);
   }
#endif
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
   // The lock is held: a read of the lock table that spans pages can still miss it when a
   // lock elsewhere goes between two pages, so a miss is read again a few times.
   bool seen = false;
   for (int read = 0; read < 5 && !seen; ++read) {
      for (const OvoCluster::LockEntry& lock : OvoCluster::ReadLocks()) {
         seen = seen || (lock.kind == "FLOCK" && lock.access == "WRITE" && lock.inode == status.st_ino);
      }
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

// Side by side, power loss and partitions: several runs at once, and the
// faults that stamp their timeline.
namespace {

using OvoCluster::Fault;
using OvoCluster::FaultKind;

// Set for the one run of the side-by-side test that a child process runs.
constexpr const char* kSideBySideVariable = "OVO_CLUSTER_SIDE_BY_SIDE";
// What the child says on standard output starts so; gtest's lines do not.
constexpr const char* kSaid = "side-by-side ";

void Say(const std::string& words)
{
   std::cout << kSaid << words << std::endl;
}

// In a child of the test below: one run of two hosts, reported, then held
// until the parent's word, "probe" (does every host still see its
// configuration and the shared datastore?) or "end".
TEST(ClusterHarnessSideBySideRun, FollowsTheParentsWords)
{
   if (getenv(kSideBySideVariable) == nullptr) {
      GTEST_SKIP() << "run by ClusterHarness.RunsSideBySideGetRangesOfTheirOwnAndTheLastRemovesTheMountTargets";
   }
   RunOptions options;
   options.hosts = 2;
   std::unique_ptr<ClusterRun> run(new ClusterRun("side-by-side", options));
   ASSERT_TRUE(run->Ready()) << run->Error();
   ASSERT_TRUE(run->Ping(0, 1, 2000));
   ASSERT_TRUE(run->Ping(1, run->Gateway(), 2000));
   ClusterRun::Footprint footprint = run->GetFootprint();
   Say("gateway " + run->Gateway());
   Say("prefix " + footprint.prefix);
   for (const std::string& path : footprint.paths) {
      Say("path " + path);
   }
   for (size_t number = 0; number < footprint.processes.size(); ++number) {
      Say("pid " + std::to_string(footprint.processes[number]) + " " +
          std::to_string(footprint.processStarts.at(number)));
   }
   for (const std::string& path : footprint.mountTargets) {
      Say("target " + path);
   }
   Say("ready");
   std::string word;
   int probes = 0;
   while (std::getline(std::cin, word) && word == "probe") {
      const std::string name = "probe-" + std::to_string(++probes);
      OvoTest::TempDir::WriteFile(run->DatastoreDirectory("ds1") + "/" + name, "x");
      bool seen = true;
      for (int index = 0; index < run->HostCount(); ++index) {
         seen = seen && run->HostFileExists(index, "/ulmo/volumes/ds1/" + name) &&
                run->HostFileExists(index, "/etc/opt/quandrel/ovo/hostlist");
      }
      Say(seen ? "probe seen" : "probe lost");
   }
   run.reset();
   Say("ended");
}

// One run of the test above in a process of its own, as ctest runs scenarios.
class SideBySideRun {
public:
   ~SideBySideRun()
   {
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         Wait();
      }
      for (int fd : {words_, said_}) {
         if (fd >= 0) {
            close(fd);
         }
      }
   }

   bool Start()
   {
      int toChild[2];
      int fromChild[2];
      if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
         return false;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
      posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
      std::string program = "/proc/self/exe";
      std::string filter = "--gtest_filter=ClusterHarnessSideBySideRun.FollowsTheParentsWords";
      char* argv[] = {program.data(), filter.data(), nullptr};
      std::vector<std::string> environment = {std::string(kSideBySideVariable) + "=1"};
      for (char** variable = environ; *variable != nullptr; ++variable) {
         environment.push_back(*variable);
      }
      std::vector<char*> envp;
      for (std::string& entry : environment) {
         envp.push_back(entry.data());
      }
      envp.push_back(nullptr);
      int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
      posix_spawn_file_actions_destroy(&actions);
      close(toChild[0]);
      close(fromChild[1]);
      words_ = toChild[1];
      said_ = fromChild[0];
      if (spawned != 0) {
         pid_ = -1;
      }
      return spawned == 0;
   }

   // Reads what the child says up to the word; false if it ends or stays silent.
   bool WaitFor(const std::string& word, int timeoutMs)
   {
      const int64_t deadline = OvoCluster::MonotonicMicros() + static_cast<int64_t>(timeoutMs) * 1000;
      for (;;) {
         size_t end;
         while ((end = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line.compare(0, strlen(kSaid), kSaid) != 0) {
               continue;
            }
            line.erase(0, strlen(kSaid));
            if (line == word) {
               return true;
            }
            Heard(line);
         }
         const int64_t left = deadline - OvoCluster::MonotonicMicros();
         pollfd entry{said_, POLLIN, 0};
         char buffer[4096];
         ssize_t size = 0;
         if (left <= 0 || poll(&entry, 1, static_cast<int>(left / 1000) + 1) != 1 ||
             (size = read(said_, buffer, sizeof buffer)) <= 0) {
            return false;
         }
         pending_.append(buffer, static_cast<size_t>(size));
      }
   }

   // Probes the child's hosts' view; true when every host saw the probe.
   bool Probe()
   {
      return Tell("probe") && WaitFor("probe seen", 10000);
   }

   // Ends the run; true once it tore down and the child passed.
   bool End()
   {
      if (!Tell("end") || !WaitFor("ended", 30000)) {
         return false;
      }
      int status = Wait();
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
   }

   std::string gateway;
   ClusterRun::Footprint footprint;

private:
   void Heard(const std::string& line)
   {
      size_t space = line.find(' ');
      const std::string key = line.substr(0, space);
      const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "gateway") {
         gateway = value;
      } else if (key == "prefix") {
         footprint.prefix = value;
      } else if (key == "path") {
         footprint.paths.push_back(value);
      } else if (key == "pid") {
         std::istringstream words(value);
         pid_t pid = -1;
         uint64_t started = 0;
         words >> pid >> started;
         footprint.processes.push_back(pid);
         footprint.processStarts.push_back(started);
      } else if (key == "target") {
         footprint.mountTargets.push_back(value);
      }
   }

   bool Tell(const std::string& word)
   {
      const std::string line = word + "\n";
      return write(words_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
   }

   int Wait()
   {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return status;
   }

   pid_t pid_ = -1;
   int words_ = -1;
   int said_ = -1;
   std::string pending_;
};

// Two runs set up at the same moment, a third later beside the second: each
// its own range, names and directory; a run's end leaves the others' hosts
// their configuration and datastores (a run removing a shared mount target
// would detach the live runs' bindings of it), and each run leaves nothing.
TEST_F(ClusterHarness, RunsSideBySideGetRangesOfTheirOwnAndTheLastRemovesTheMountTargets)
{
   // A run's set-up includes its wait for one of the harness's slots, which
   // the other scenarios may hold: up to the harness's ten minutes.
   constexpr int kSetUpMs = (600 + 60) * 1000;
   SideBySideRun first;
   SideBySideRun second;
   ASSERT_TRUE(first.Start());
   ASSERT_TRUE(second.Start());
   ASSERT_TRUE(first.WaitFor("ready", kSetUpMs)) << "the first run did not set up";
   ASSERT_TRUE(second.WaitFor("ready", kSetUpMs)) << "the second run did not set up";
   EXPECT_NE(first.gateway, second.gateway);
   EXPECT_NE(first.footprint.prefix, second.footprint.prefix);
   EXPECT_NE(first.footprint.paths, second.footprint.paths);
   EXPECT_TRUE(first.Probe());
   EXPECT_TRUE(second.Probe());

   ASSERT_TRUE(first.End());
   EXPECT_EQ(ClusterRun::Leftovers(first.footprint), std::vector<std::string>());
   EXPECT_TRUE(second.Probe()) << "the first run's end took the second's bindings";

   SideBySideRun third;
   ASSERT_TRUE(third.Start());
   ASSERT_TRUE(third.WaitFor("ready", kSetUpMs)) << "the third run did not set up";
   EXPECT_NE(third.gateway, second.gateway);
   ASSERT_TRUE(second.End());
   EXPECT_EQ(ClusterRun::Leftovers(second.footprint), std::vector<std::string>());
   EXPECT_TRUE(third.Probe()) << "the second run's end took the third's bindings";

   ASSERT_TRUE(third.End());
   // The last run here: the mount targets go too, unless another run on the machine holds them.
   EXPECT_EQ(ClusterRun::Leftovers(third.footprint), std::vector<std::string>());
}

// The processes whose main thread is in the host's network namespace, but the holder.
std::vector<pid_t> HostProcesses(const ClusterRun& run, int index)
{
   std::vector<pid_t> found;
   struct stat hostNamespace;
   if (stat(("/proc/" + std::to_string(run.Host(index).holder) + "/ns/net").c_str(), &hostNamespace) != 0) {
      return found;
   }
   for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
         continue;
      }
      pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
      struct stat status;
      if (pid != run.Host(index).holder && stat(("/proc/" + name + "/ns/net").c_str(), &status) == 0 &&
          status.st_ino == hostNamespace.st_ino && status.st_dev == hostNamespace.st_dev) {
         found.push_back(pid);
      }
   }
   return found;
}

// A TCP listener on the host's address, made in its namespace by a thread of its own.
int ListenIn(const ClusterRun& run, int index, uint16_t port)
{
   int listener = -1;
   std::thread maker([&]() {
      int nsFd = open(("/proc/" + std::to_string(run.Host(index).holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
         if (nsFd >= 0) {
            close(nsFd);
         }
         return;
      }
      close(nsFd);
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      inet_pton(AF_INET, run.Host(index).address.c_str(), &address.sin_addr);
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0) {
         listener = fd;
      } else if (fd >= 0) {
         close(fd);
      }
   });
   maker.join();
   return listener;
}

// Processes the test forked, killed and reaped however the test ends: they
// share the harness's descriptors.
struct ForkedProcesses {
   ~ForkedProcesses()
   {
      for (pid_t pid : pids) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
   }

   // The wait status of a child that has ended already; false while it runs.
   bool Ended(pid_t pid, int& status)
   {
      if (waitpid(pid, &status, WNOHANG) != pid) {
         return false;
      }
      pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
      return true;
   }

   std::vector<pid_t> pids;
};

// A child in the host's namespace that connects to the address and waits to
// be killed, with a grandchild (not the harness's child) that shares the
// connection when asked. The connection comes back accepted from the listener.
pid_t ConnectFrom(const ClusterRun& run, int index, const std::string& to, uint16_t port, bool grandchild,
                  int listener, int& accepted, ForkedProcesses& forked)
{
   accepted = -1;
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(port);
   inet_pton(AF_INET, to.c_str(), &address.sin_addr);
   int nsFd = open(("/proc/" + std::to_string(run.Host(index).holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
   int told[2];
   if (nsFd < 0 || pipe2(told, O_CLOEXEC) != 0) {
      return -1;
   }
   pid_t pid = fork();
   if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = -1;
      if (setns(nsFd, CLONE_NEWNET) != 0 || (fd = socket(AF_INET, SOCK_STREAM, 0)) < 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
         _exit(1);
      }
      pid_t second = grandchild ? fork() : 0;
      if (second > 0 && write(told[1], &second, sizeof second) != sizeof second) {
         _exit(1);
      }
      for (;;) {
         pause();
      }
   }
   close(nsFd);
   close(told[1]);
   if (pid > 0) {
      forked.pids.push_back(pid);
      pid_t second = 0;
      pollfd said{told[0], POLLIN, 0};
      if (grandchild && poll(&said, 1, 5000) == 1 && read(told[0], &second, sizeof second) == sizeof second) {
         forked.pids.push_back(second);
      }
      pollfd entry{listener, POLLIN, 0};
      if (poll(&entry, 1, 5000) == 1) {
         accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      }
   }
   close(told[0]);
   return pid;
}

// The events the peer's end of a connection shows within the time: none while it stays open and quiet.
short PeerEvents(int fd, int timeoutMs)
{
   pollfd entry{fd, POLLIN | POLLRDHUP, 0};
   return poll(&entry, 1, timeoutMs) == 1 ? entry.revents : 0;
}

TEST_F(ClusterHarness, APowerLossTakesTheLinkFirstThenEveryProcessOfTheHostSoItsPeerSeesNoFin)
{
   RunOptions options;
   options.hosts = 2;
   ClusterRun& run = NewRun("power-loss", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartAgent(1)) << run.Error();
   ASSERT_TRUE(run.WaitJournal(1, [](const std::vector<JournalLine>& journal) {
      return Has(journal, "step SoapStart");
   }, 20000));
   constexpr uint16_t kPort = 7171;
   int listener = ListenIn(run, 0, kPort);
   ASSERT_GE(listener, 0);

   ForkedProcesses forked;
   // A kill with the link up: the peer reads the end of the connection.
   int plainPeer = -1;
   pid_t plain = ConnectFrom(run, 1, run.Host(0).address, kPort, false, listener, plainPeer, forked);
   ASSERT_GT(plain, 0);
   ASSERT_GE(plainPeer, 0);
   kill(plain, SIGKILL);
   EXPECT_NE(PeerEvents(plainPeer, 5000) & (POLLIN | POLLRDHUP), 0);
   char byte;
   EXPECT_EQ(recv(plainPeer, &byte, 1, 0), 0) << "no FIN after a plain kill";
   close(plainPeer);

   int peer = -1;
   pid_t connected = ConnectFrom(run, 1, run.Host(0).address, kPort, true, listener, peer, forked);
   ASSERT_GT(connected, 0);
   ASSERT_GE(peer, 0);
   ASSERT_EQ(forked.pids.size(), 3u) << "no grandchild";
   const pid_t grandchild = forked.pids.back();
   // The agent, the connected child and its grandchild at least.
   ASSERT_GE(HostProcesses(run, 1).size(), 3u);

   const int64_t before = OvoCluster::MonotonicMicros();
   const int64_t stamp = run.PowerLoss(1);
   const int64_t after = OvoCluster::MonotonicMicros();
   ASSERT_GT(stamp, 0) << run.Error();
   EXPECT_GE(stamp, before);
   EXPECT_LE(stamp, after);
   std::vector<Fault> faults = run.Faults();
   ASSERT_EQ(faults.size(), 1u);
   EXPECT_EQ(faults[0].kind, FaultKind::PowerLoss);
   EXPECT_EQ(faults[0].monotonicMicros, stamp);
   EXPECT_EQ(faults[0].hosts, std::vector<int>{1});

   // Every process of the host is gone and the agent reaped; the holder, the machine, stays.
   EXPECT_EQ(HostProcesses(run, 1), std::vector<pid_t>());
   EXPECT_TRUE(run.Host(1).agentEnded);
   EXPECT_TRUE(WIFSIGNALED(run.Host(1).agentStatus) && WTERMSIG(run.Host(1).agentStatus) == SIGKILL);
   int status = 0;
   ASSERT_TRUE(forked.Ended(connected, status));
   EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
   const char grandchildState = OvoCluster::ProcessState(grandchild);
   EXPECT_TRUE(grandchildState == 0 || grandchildState == 'Z') << grandchildState;
   EXPECT_NE(OvoCluster::ProcessState(run.Host(1).holder), 0);

   // The link went first: neither FIN nor RST reached the peer, whose end stays established.
   EXPECT_EQ(PeerEvents(peer, 2000), 0);
   tcp_info info{};
   socklen_t size = sizeof info;
   ASSERT_EQ(getsockopt(peer, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
   EXPECT_EQ(info.tcpi_state, TCP_ESTABLISHED);
   EXPECT_FALSE(run.Ping(0, 1, 1000));
   close(peer);
   close(listener);

   // The host comes back with its link and a new agent.
   ASSERT_TRUE(run.RestoreLink(1)) << run.Error();
   ASSERT_TRUE(run.StartAgent(1)) << run.Error();
   EXPECT_TRUE(run.WaitJournal(1, [](const std::vector<JournalLine>& journal) {
      return Count(journal, "step SoapStart") == 2;
   }, 20000));
}

TEST_F(ClusterHarness, APartitionDropsThePeersOnInputKeepsTheGatewayAndHeals)
{
   ClusterRun& run = NewRun("partition");
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture()) << run.Error();
   ASSERT_TRUE(run.Ping(2, 0, 2000));

   const int64_t stamp = run.PartitionHosts({2}, {0, 1});
   ASSERT_GT(stamp, 0) << run.Error();
   std::vector<Fault> faults = run.Faults();
   ASSERT_EQ(faults.size(), 1u);
   EXPECT_EQ(faults[0].kind, FaultKind::Partitioned);
   EXPECT_EQ(faults[0].monotonicMicros, stamp);
   EXPECT_EQ(faults[0].hosts, std::vector<int>{2});
   EXPECT_EQ(faults[0].otherSide, (std::vector<int>{0, 1}));

   EXPECT_FALSE(run.Ping(2, 0, 1000));
   EXPECT_FALSE(run.Ping(0, 2, 1000));
   EXPECT_FALSE(run.Ping(1, 2, 1000));
   EXPECT_TRUE(run.Ping(0, 1, 2000));
   EXPECT_TRUE(run.Ping(2, run.Gateway(), 2000));
   EXPECT_TRUE(run.Ping(0, run.Gateway(), 2000));
   // Dropped on input: what the cut-off host sends still crosses both links.
   OvoCluster::ElectionDatagram claim;
   claim.type = OvoCluster::kAmMasterMsg;
   claim.hostIdLength = static_cast<int32_t>(run.Host(2).id.size());
   claim.hostId = run.Host(2).id;
   OvoCluster::PeerInjector injector(run.Host(2).holder);
   std::string error;
   ASSERT_TRUE(injector.SendDatagram(run.Host(0).address, 8182, OvoCluster::EncodeElectionDatagram(claim), error))
      << error;
   EXPECT_TRUE(run.WaitDatagrams([&](const std::vector<OvoCluster::CapturedDatagram>& datagrams) {
      bool sent = false;
      bool delivered = false;
      for (const OvoCluster::CapturedDatagram& datagram : datagrams) {
         const bool claimed = datagram.message.hostId == run.Host(2).id;
         sent = sent || (claimed && datagram.link == 2 && datagram.fromHost);
         delivered = delivered || (claimed && datagram.link == 0 && !datagram.fromHost);
      }
      return sent && delivered;
   }, 5000));

   EXPECT_EQ(run.PartitionHosts({0}, {1}), 0) << "one partition at a time";
   ASSERT_TRUE(run.HealPartition()) << run.Error();
   faults = run.Faults();
   ASSERT_EQ(faults.size(), 2u);
   EXPECT_EQ(faults[1].kind, FaultKind::PartitionHealed);
   EXPECT_GT(faults[1].monotonicMicros, stamp);
   EXPECT_EQ(faults[1].hosts, std::vector<int>{2});
   EXPECT_EQ(faults[1].otherSide, (std::vector<int>{0, 1}));
   EXPECT_TRUE(run.Ping(2, 0, 2000));
   EXPECT_TRUE(run.Ping(1, 2, 2000));
   EXPECT_FALSE(run.HealPartition()) << "nothing to heal";

   // Sides that are not two disjoint sets of the run's hosts.
   struct Sides {
      std::vector<int> sideA;
      std::vector<int> sideB;
   };
   const Sides refused[] = {{{}, {0}}, {{0}, {}}, {{0}, {0, 1}}, {{0}, {3}}, {{-1}, {0}}, {{1, 1}, {0}}};
   for (const Sides& sides : refused) {
      EXPECT_EQ(run.PartitionHosts(sides.sideA, sides.sideB), 0);
   }
   EXPECT_EQ(run.Faults().size(), 2u);
   EXPECT_TRUE(run.Ping(0, 2, 2000));
}

// One host's clocks as its agent reads them through its clock seam, between
// the harness's readings taken just before and just after.
struct HostClock {
   std::string answer;
   int64_t monotonic = 0;
   int64_t utc = 0;
   int64_t monotonicBefore = 0;
   int64_t monotonicAfter = 0;
   int64_t utcBefore = 0;
   int64_t utcAfter = 0;
};

int64_t UtcMicros()
{
   timeval now;
   gettimeofday(&now, nullptr);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

HostClock ReadHostClock(const ClusterRun& run, int index)
{
   const OvoCluster::ManagementClient client(run.Host(index).directory);
   HostClock clock;
   clock.monotonicBefore = OvoCluster::MonotonicMicros();
   clock.utcBefore = UtcMicros();
   clock.answer = client.ReadClock(30000);
   clock.utcAfter = UtcMicros();
   clock.monotonicAfter = OvoCluster::MonotonicMicros();
   long long monotonic = 0;
   long long utc = 0;
   if (sscanf(clock.answer.c_str(), "ok monotonic=%lld utc=%lld", &monotonic, &utc) == 2) {
      clock.monotonic = monotonic;
      clock.utc = utc;
   }
   return clock;
}

// The host's readings are the harness's own plus the offsets.
void ExpectOffsets(const HostClock& clock, int64_t monotonicOffset, int64_t wallOffset)
{
   ASSERT_EQ(clock.answer.compare(0, 13, "ok monotonic="), 0) << clock.answer;
   EXPECT_GE(clock.monotonic - monotonicOffset, clock.monotonicBefore) << clock.answer;
   EXPECT_LE(clock.monotonic - monotonicOffset, clock.monotonicAfter) << clock.answer;
   EXPECT_GE(clock.utc - wallOffset, clock.utcBefore) << clock.answer;
   EXPECT_LE(clock.utc - wallOffset, clock.utcAfter) << clock.answer;
}

// Host 1's monotonic clock 1,000 s ahead in a time namespace of its own, then
// its wall clock stepped back an hour while its agent runs, then forward
// again: each shows in host 1's readings only, and host 1's journal still
// reads on the harness's clock.
TEST_F(ClusterHarness, AClockStepOfOneHostShowsInThatHostsReadingsOnly)
{
   constexpr int64_t kAhead = 1000 * 1000000LL;
   constexpr int64_t kBack = -3600 * 1000000LL;
   RunOptions options;
   options.hosts = 2;
   options.cluster = true;
   options.monotonicOffsets = {0, kAhead};
   ClusterRun& run = NewRun("per-host-clocks", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   const int64_t started = OvoCluster::MonotonicMicros();
   for (int index = 0; index < run.HostCount(); ++index) {
      ASSERT_TRUE(run.StartAgent(index)) << run.Error();
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      ASSERT_TRUE(run.WaitJournal(index, [](const std::vector<JournalLine>& journal) {
         return Has(journal, "Management listening");
      }, 60000)) << run.Host(index).id;
   }
   const int64_t listening = OvoCluster::MonotonicMicros();
   for (const JournalLine& line : run.Journal(1)) {
      EXPECT_GE(line.monotonicMicros, started) << line.Text();
      EXPECT_LE(line.monotonicMicros, listening) << line.Text();
   }

   {
      SCOPED_TRACE("as started");
      ExpectOffsets(ReadHostClock(run, 0), 0, 0);
      ExpectOffsets(ReadHostClock(run, 1), kAhead, 0);
   }
   ASSERT_TRUE(run.StepWallClock(1, kBack)) << run.Error();
   EXPECT_EQ(run.Host(1).wallOffset, kBack);
   {
      SCOPED_TRACE("host 1 an hour back");
      ExpectOffsets(ReadHostClock(run, 1), kAhead, kBack);
      ExpectOffsets(ReadHostClock(run, 0), 0, 0);
   }
   ASSERT_TRUE(run.StepWallClock(1, -kBack)) << run.Error();
   {
      SCOPED_TRACE("host 1 forward again");
      ExpectOffsets(ReadHostClock(run, 1), kAhead, 0);
      ExpectOffsets(ReadHostClock(run, 0), 0, 0);
   }
   EXPECT_FALSE(run.StepWallClock(2, kBack)) << "no host 2";
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

OvoCluster::ElectionDatagram StrangerModel()
{
   OvoCluster::ElectionDatagram model;
   model.build = 4711;
   model.faultDomainId = "fd-model";
   model.faultDomainIdLength = static_cast<int32_t>(model.faultDomainId.size());
   for (int64_t& version : model.versions) {
      version = 7;
   }
   return model;
}

// Every forged datagram is a new election, with the best goodness, the most
// time left, versions above the model's (every other one below, which asks
// for an answer) and the model's build and fault domain; a flood cycles its
// sources, names, types and destinations, and never sends a member a datagram
// from its own address.
TEST(ElectionStranger, ForgedDatagramsAreEachANewElectionAndAFloodCyclesEveryField)
{
   const OvoCluster::ElectionDatagram model = StrangerModel();
   std::set<int64_t> elections;
   for (uint64_t serial = 0; serial < 1000; ++serial) {
      const OvoCluster::ElectionDatagram forged =
         OvoCluster::ForgedElectionDatagram(model, OvoCluster::kStartElectionMsg, "host-a", serial);
      EXPECT_TRUE(elections.insert(forged.electionId).second) << serial;
      EXPECT_EQ(forged.goodness, ~0ull);
      EXPECT_EQ(forged.remaining, ~0u);
      EXPECT_EQ(forged.build, model.build);
      EXPECT_EQ(forged.faultDomainId, model.faultDomainId);
      EXPECT_EQ(forged.hostId, "host-a");
      EXPECT_EQ(forged.hostIdLength, 6);
      for (int type = 0; type < 4; ++type) {
         if (serial % 2 == 0) {
            EXPECT_EQ(forged.versions[type], 7 + 1 + static_cast<int64_t>(serial / 2));
         } else {
            EXPECT_LT(forged.versions[type], 7);
         }
      }
   }

   OvoCluster::StrangerPlan plan;
   plan.model = model;
   plan.members = {{"host-a", "198.18.0.11"}, {"host-b", "198.18.0.12"}};
   plan.ownAddress = "198.18.0.13";
   plan.unlistedSources = {"198.18.0.201"};
   plan.unlistedId = "host-unlisted";
   std::set<std::string> sources;
   std::set<std::string> names;
   std::set<int32_t> types;
   std::set<std::string> destinations;
   for (uint64_t serial = 0; serial < 200; ++serial) {
      const std::string packet = OvoCluster::FloodPacket(plan, serial);
      ASSERT_EQ(packet.size(), 20u + 8u + OvoCluster::kElectionRecordSize);
      char source[INET_ADDRSTRLEN];
      char destination[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, packet.data() + 12, source, sizeof source);
      inet_ntop(AF_INET, packet.data() + 16, destination, sizeof destination);
      EXPECT_NE(std::string(source), std::string(destination)) << serial;
      OvoCluster::ElectionDatagram message;
      ASSERT_TRUE(OvoCluster::DecodeElectionDatagram(reinterpret_cast<const uint8_t*>(packet.data()) + 28,
                                                     OvoCluster::kElectionRecordSize, message));
      sources.insert(source);
      destinations.insert(destination);
      names.insert(message.hostId);
      types.insert(message.type);
   }
   EXPECT_EQ(sources, (std::set<std::string>{"198.18.0.11", "198.18.0.12", "198.18.0.13", "198.18.0.201"}));
   EXPECT_EQ(destinations, (std::set<std::string>{"198.18.0.11", "198.18.0.12"}));
   EXPECT_EQ(names, (std::set<std::string>{"host-a", "host-b", "host-unlisted"}));
   EXPECT_EQ(types.size(), 5u);
}

// The stranger's raw socket, in its own namespace on the bridge: its datagrams
// reach each member's link with the source address and port it wrote, a
// member's own among them, each type from each member's address to each other
// member, and its own stream from its address.
TEST_F(ClusterHarness, AStrangersRawDatagramsReachTheMembersWithTheSourcesItWrites)
{
   RunOptions options;
   options.hosts = 3;
   ClusterRun& run = NewRun("raw-stranger", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture()) << run.Error();
   const int number = run.AddStranger();
   ASSERT_GE(number, 0) << run.Error();
   OvoCluster::StrangerPlan plan;
   plan.model = StrangerModel();
   for (int index = 0; index < run.HostCount(); ++index) {
      plan.members.push_back({run.Host(index).id, run.Host(index).address});
   }
   plan.ownAddress = run.Stranger(number).address;
   OvoCluster::ElectionStranger stranger(plan);
   std::string error;
   ASSERT_TRUE(stranger.Open(run.Stranger(number).holder, error)) << error;
   stranger.Start();
   // A round from the members' addresses (3 x 5 x 2) and some of its own.
   ASSERT_TRUE(stranger.WaitSent(30 + 200, 30000)) << stranger.Error();

   const std::string ownAddress = plan.ownAddress;
   auto complete = [&](const std::vector<OvoCluster::CapturedDatagram>& datagrams) {
      std::set<std::string> seen;
      bool own = false;
      for (const OvoCluster::CapturedDatagram& datagram : datagrams) {
         if (datagram.fromHost || datagram.message.build != 4711) {
            continue;
         }
         const std::string to = run.Host(datagram.link).address;
         if (datagram.destination != to) {
            continue;
         }
         if (datagram.source == ownAddress) {
            own = own || datagram.sourcePort >= 20000;
         } else if (datagram.sourcePort == 8182) {
            seen.insert(datagram.source + " " + datagram.message.hostId + " " +
                        std::to_string(datagram.message.type) + " " + to);
         }
      }
      for (int from = 0; from < run.HostCount(); ++from) {
         for (int to = 0; to < run.HostCount(); ++to) {
            for (int type = 0; type < 5; ++type) {
               if (from != to && seen.count(run.Host(from).address + " " + run.Host(from).id + " " +
                                            std::to_string(type) + " " + run.Host(to).address) == 0) {
                  return false;
               }
            }
         }
      }
      return own;
   };
   EXPECT_TRUE(run.WaitDatagrams(complete, 10000)) << "not every forged datagram was captured";
   stranger.Stop();
   EXPECT_TRUE(stranger.Error().empty()) << stranger.Error();
   const uint64_t paced = stranger.Sent();
   // A flood on the caller's thread, as fast as the socket takes it.
   EXPECT_EQ(stranger.Flood(20000, error), 20000u) << error;
   EXPECT_EQ(stranger.Sent(), paced + 20000u);
}

// The kept files of an agent's log: compressed and plain, oldest first, its
// link and the directory's other logs passed over; the first line is the
// oldest file's first after its header.
TEST(KeptLogs, TheFirstLineIsTheOldestFilesAfterItsHeaderAndIsFoundCompressedToo)
{
   OvoTest::TempDir directory;
   const std::string header = "2027-01-01T00:00:00.000Z - time the service was last started 2027-01-01T00:00:00.000Z, "
                              "Section for ovo, pid=1";
   const std::string first = "2027-01-01T00:00:00.001Z verbose ovo[1] the first line";
   gzFile rolled = gzopen(directory.File("ovo-1.log.gz").c_str(), "wb");
   ASSERT_NE(rolled, nullptr);
   const std::string text = header + "\n" + first + "\nthe second line\n";
   ASSERT_EQ(gzwrite(rolled, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
   ASSERT_EQ(gzclose(rolled), Z_OK);
   directory.Write("ovo-2.log", header + "\nthe third line\n");
   directory.Write("ovo-profiler-1.log", "a profiler line\n");
   ASSERT_EQ(symlink("ovo-2.log", directory.File("ovo.log").c_str()), 0);
   // The compressed file is the older one.
   const auto now = std::filesystem::file_time_type::clock::now();
   std::filesystem::last_write_time(directory.File("ovo-1.log.gz"), now - std::chrono::seconds(60));
   std::filesystem::last_write_time(directory.File("ovo-2.log"), now);

   EXPECT_EQ(OvoCluster::KeptLogFiles(directory.Path(), "ovo"),
             (std::vector<std::string>{directory.File("ovo-1.log.gz"), directory.File("ovo-2.log")}));
   std::string line;
   ASSERT_TRUE(OvoCluster::FirstKeptLogLine(directory.Path(), "ovo", line));
   EXPECT_EQ(line, first);
   EXPECT_TRUE(OvoCluster::KeptLogsHold(directory.Path(), "ovo", first));
   EXPECT_TRUE(OvoCluster::KeptLogsHold(directory.Path(), "ovo", "the third line"));
   EXPECT_FALSE(OvoCluster::KeptLogsHold(directory.Path(), "ovo", "a profiler line"));
   EXPECT_FALSE(OvoCluster::KeptLogsHold(directory.Path(), "ovo", "the first line"));
   std::filesystem::remove(directory.File("ovo-1.log.gz"));
   EXPECT_FALSE(OvoCluster::KeptLogsHold(directory.Path(), "ovo", first));
}

} // namespace
