#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/cluster/harness/HeartbeatFiles.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/support/TempDir.h"
#include "tests/support/clusterfiles/ClusterFiles.h"

// Two one-host clusters of one fault domain, each host in a network and a
// mount namespace of its own, both seeing the shared "ds1" whose agent
// directory holds a "protectedlist" of two VMs before either starts: one
// master holds the list file's lock, the other's tries are refused and leave
// the file as it is; once the holder dies the other takes the lock at its
// next retry, not before. Default timers; read from /proc/locks, the file's
// bytes and the stand-ins' journals. The lock is verified on a simulated
// host of the cluster file system's product line (the simulator marker), so
// the holder keeps it past its 30-s verifications.
namespace {

using OvoCluster::AgentDirectory;
using OvoCluster::ClusterRun;
using OvoCluster::JournalLine;
using OvoCluster::LockHolders;
using OvoCluster::MonotonicMicros;
using OvoCluster::RunOptions;
using OvoCluster::WaitDirectories;
namespace ClusterFiles = OvoTest::ClusterFiles;

using DatastoreLockScenario = OvoCluster::ClusterScenario;

constexpr int64_t kSecond = 1000000;
// A refused master tries the list file's lock again this long after its
// last try, at its next datastore check (Q) on a main-loop pass (P); a
// loaded machine may add the allowance (S).
constexpr int64_t kRetry = 30 * kSecond;
const OvoCluster::Oracle::Timers kTimers;
const int64_t kRetryLatest =
   kRetry + kTimers.datastoreCheckTime + kTimers.clusterPollInterval + kTimers.allowance;

int Milliseconds(int64_t micros)
{
   return static_cast<int>(micros / 1000);
}
const std::string kDatastore = "/ulmo/volumes/ds1";
// The inventory's datastore change types for the lock states 1 (locked here) and 2 (busy).
constexpr int kLockedHere = 3;
constexpr int kLockedRemotely = 7;

// The host's journalled lock reports of the datastore with the change type.
std::vector<JournalLine> LockReports(const std::vector<JournalLine>& journal, int changeType)
{
   const std::string record = " " + kDatastore + ":" + std::to_string(changeType) + ":";
   std::vector<JournalLine> lines;
   std::copy_if(journal.begin(), journal.end(), std::back_inserter(lines), [&](const JournalLine& line) {
      return line.event == "DsStateChange" && (" " + line.rest).find(record) != std::string::npos;
   });
   return lines;
}

std::string DescribeHolders(const std::string& path, const ClusterRun& run)
{
   std::string text = "holders";
   for (pid_t pid : LockHolders(path)) {
      text += " " + std::to_string(pid);
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      text += ", agent " + std::to_string(index) + " " + std::to_string(run.Host(index).agent);
   }
   return text;
}

// Fresh reads of the lock table before a holder counts as gone.
constexpr int kLossReads = 4;

// What the samples saw go wrong while one host held the lock.
struct Watch {
   pid_t holder = 0;
   std::string original;
   std::vector<std::string> faults;

   void Sample(const std::string& path)
   {
      // A lock released elsewhere between two pages of a read of the lock
      // table makes the read miss the entry after it, and on a busy machine
      // two agreeing reads can both miss it: no holder at all counts only
      // when fresh reads miss the holder too. A read never shows a lock that
      // is not there, so any other holder counts at once.
      std::vector<pid_t> holders = LockHolders(path);
      for (int read = 0; read < kLossReads && holders.empty(); ++read) {
         holders = LockHolders(path);
      }
      if (holders != std::vector<pid_t>{holder}) {
         std::string seen;
         for (pid_t pid : holders) {
            seen += " " + std::to_string(pid);
         }
         faults.push_back("holders" + (seen.empty() ? std::string(" none") : seen));
      }
      if (ClusterFiles::ReadBytes(path) != original) {
         faults.push_back("the list file's bytes changed");
      }
   }
};

TEST_F(DatastoreLockScenario, OneOfTwoMastersHoldsTheListFileAndTheOtherTakesItOnlyAtItsRetryAfterTheHolderDies)
{
   OvoTest::TempDir marker;
   OvoTest::TempDir::WriteFile(marker.File("simulated"), "");
   RunOptions options;
   options.cluster = true;
   options.hosts = 2;
   options.separateClusters = true;
   options.hostDatastores = {{"ds1"}, {"ds1"}};
   options.environment = {{"OVO_SIMULATOR_MARKER", marker.File("simulated")}};
   ClusterRun& run = NewRun("two-masters-one-lock", options);
   ASSERT_TRUE(run.Ready()) << run.Error();

   const std::string directory = AgentDirectory(run, "ds1");
   std::error_code error;
   std::filesystem::create_directories(directory, error);
   ASSERT_FALSE(error) << directory << ": " << error.message();
   chmod((run.DatastoreDirectory("ds1") + "/.Palisor-HA").c_str(), 0700);
   chmod(directory.c_str(), 0700);
   const std::string path = directory + "/" + ClusterFiles::kProtectedListFileName;
   const std::vector<std::string> vms = {kDatastore + "/vm-a/vm-a.cfg", kDatastore + "/vm-b/vm-b.cfg"};
   const std::string original =
      ClusterFiles::EncodeListFile(5, {ClusterFiles::FullEntry(vms[0]), ClusterFiles::FullEntry(vms[1])});
   ClusterFiles::WriteBytes(path, original);

   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
      run.SetControl(index, "product-line", "embeddedZur");
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      ASSERT_TRUE(run.StartAgent(index)) << run.Error();
   }
   const std::vector<std::string> watched = {directory, run.Host(0).directory + "/journal",
                                             run.Host(1).directory + "/journal"};

   // One agent holds the lock, the other has reported the datastore busy.
   int holder = -1;
   auto settled = [&]() {
      const std::vector<pid_t> holders = LockHolders(path);
      holder = -1;
      for (int index = 0; index < run.HostCount(); ++index) {
         if (holders == std::vector<pid_t>{run.Host(index).agent}) {
            holder = index;
         }
      }
      return holder >= 0 && !LockReports(run.Journal(1 - holder), kLockedRemotely).empty();
   };
   ASSERT_TRUE(WaitDirectories(watched, settled, Milliseconds(kTimers.EPrime() + kRetryLatest)))
      << "no single holder with the other reporting busy: " << DescribeHolders(path, run);
   const int other = 1 - holder;
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(OvoCluster::Has(run.Journal(index), OvoCluster::kMasterReport)) << "host " << index;
   }
   EXPECT_FALSE(LockReports(run.Journal(holder), kLockedHere).empty()) << "the holder did not report it locked";
   EXPECT_TRUE(LockReports(run.Journal(other), kLockedHere).empty()) << "the refused master reported it locked";

   // The other's next try, 30 s on, is refused too; the file stays as written
   // (the holder's verifications write its first byte back unchanged).
   Watch watch;
   watch.holder = run.Host(holder).agent;
   watch.original = original;
   const int64_t firstBusy = LockReports(run.Journal(other), kLockedRemotely).front().monotonicMicros;
   int64_t lastBusy = 0;
   ASSERT_TRUE(WaitDirectories(watched, [&]() {
      watch.Sample(path);
      const std::vector<JournalLine> busy = LockReports(run.Journal(other), kLockedRemotely);
      lastBusy = busy.back().monotonicMicros;
      return busy.size() >= 2;
   }, Milliseconds(kRetryLatest))) << "the refused master did not try again within " << kRetryLatest / kSecond << " s";
   EXPECT_EQ(watch.faults, std::vector<std::string>()) << "while one master held the lock";
   std::cout << "[cluster] the refused master tried again " << (lastBusy - firstBusy) / 1e6 << " s after its first try"
             << std::endl;
   EXPECT_GE(lastBusy - firstBusy, kRetry - kTimers.clusterPollInterval) << "retried before the retry time";
   EXPECT_LE(lastBusy - firstBusy, kRetryLatest);

   // Killed right after the other's refused try: its next one is a retry time away.
   const int64_t killed = MonotonicMicros();
   run.KillAgent(holder);
   watch.holder = run.Host(other).agent;
   watch.faults.clear();
   std::vector<std::string> freeFaults;
   int64_t taken = 0;
   const bool took = WaitDirectories(watched, [&]() {
      const std::vector<pid_t> holders = LockHolders(path);
      if (holders == std::vector<pid_t>{run.Host(other).agent}) {
         taken = MonotonicMicros();
         return true;
      }
      if (!holders.empty()) {
         freeFaults.push_back("held by " + std::to_string(holders.front()));
      }
      if (ClusterFiles::ReadBytes(path) != original) {
         freeFaults.push_back("the list file's bytes changed");
      }
      return false;
   }, Milliseconds(kRetryLatest + kTimers.allowance));
   ASSERT_TRUE(took) << "the other master did not take the lock at its retry after the kill: "
                     << DescribeHolders(path, run);
   EXPECT_EQ(freeFaults, std::vector<std::string>()) << "while nobody held the lock";
   const double afterKill = (taken - killed) / 1e6;
   std::cout << "[cluster] the other master took the lock " << afterKill << " s after the kill, "
             << (taken - lastBusy) / 1e6 << " s after its last refused try" << std::endl;
   // Its try is at most a main-loop pass before its report, and the kill
   // came before the next try: taken at that try, the retry time after the
   // last refused one.
   EXPECT_GE(taken - lastBusy, kRetry - kTimers.clusterPollInterval) << "taken before the retry time";
   EXPECT_LE(taken - lastBusy, kRetryLatest) << "not taken at the first try after the retry time";

   ASSERT_TRUE(run.WaitJournal(other, [](const std::vector<JournalLine>& journal) {
      return !LockReports(journal, kLockedHere).empty();
   }, Milliseconds(kTimers.datastoreCheckTime + kTimers.allowance))) << "the new holder did not report it locked";
   // It keeps the list as found.
   const ClusterFiles::ListFile list = ClusterFiles::ReadListFile(path);
   EXPECT_TRUE(list.Valid()) << list.Problems();
   EXPECT_EQ(list.version, 5u);
   EXPECT_EQ(list.Paths(), vms);
   EXPECT_EQ(ClusterFiles::ReadBytes(path), original);
   EXPECT_TRUE(run.AgentRunning(other));
}

} // namespace
