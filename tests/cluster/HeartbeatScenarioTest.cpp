#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/HeartbeatFiles.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/ManagementClient.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

// Every host's heartbeat files and power-on lists on its heartbeat datastores
// (the host list names the shared "ds1" and "ds2" for every host), with the
// default timers: read from the shared directories and /proc/locks, the
// stand-ins' word making VMs powered on and datastores inaccessible.
namespace {

using OvoCluster::AgentDirectory;
using OvoCluster::ClusterRun;
using OvoCluster::HeartbeatFile;
using OvoCluster::HeartbeatFilePath;
using OvoCluster::JournalLine;
using OvoCluster::LockHolders;
using OvoCluster::MonotonicMicros;
using OvoCluster::PowerOnFilePath;
using OvoCluster::PowerOnList;
using OvoCluster::ReadHeartbeatFile;
using OvoCluster::ReadPowerOnList;
using OvoCluster::RunOptions;
using OvoCluster::StartsWith;
using OvoCluster::WaitDirectories;

using HeartbeatScenario = OvoCluster::ClusterScenario;

const std::vector<std::string> kDatastores = {"ds1", "ds2"};
constexpr int64_t kSecond = 1000000;
// The default timers: the heartbeat's write interval W on the main loop's
// passes P, and the allowance S a loaded machine adds to a late pass.
const OvoCluster::Oracle::Timers kTimers;
const int64_t kWrite = kTimers.datastoreHeartbeatWriteInterval;
const int64_t kPass = kTimers.clusterPollInterval;
const int64_t kAllowance = kTimers.allowance;

int Milliseconds(int64_t micros)
{
   return static_cast<int>(micros / 1000);
}

// Long enough for the count of writes of each file, each as late as a pass
// and the allowance can make it.
int WritesWithin(int writes)
{
   return Milliseconds(writes * (kWrite + kPass) + kAllowance);
}

RunOptions HeartbeatOptions(int hosts = 3)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = hosts;
   options.heartbeatDatastores = kDatastores;
   return options;
}

std::vector<std::string> AgentDirectories(const ClusterRun& run)
{
   std::vector<std::string> directories;
   for (const std::string& datastore : kDatastores) {
      directories.push_back(AgentDirectory(run, datastore));
   }
   return directories;
}

bool HeldBy(const std::string& path, pid_t pid)
{
   return LockHolders(path) == std::vector<pid_t>{pid};
}

// The host's heartbeat file on the datastore exists, holds 8 bytes and its
// running agent alone holds its lock.
bool Heartbeating(const ClusterRun& run, int index, const std::string& datastore)
{
   const std::string path = HeartbeatFilePath(run, datastore, run.Host(index).id);
   return ReadHeartbeatFile(path).wellFormed && HeldBy(path, run.Host(index).agent);
}

bool HeartbeatingEverywhere(const ClusterRun& run, const std::vector<int>& hosts)
{
   for (int index : hosts) {
      for (const std::string& datastore : kDatastores) {
         if (!Heartbeating(run, index, datastore)) {
            return false;
         }
      }
   }
   return true;
}

std::string DescribeFiles(const ClusterRun& run, const std::vector<int>& hosts)
{
   std::string text;
   for (int index : hosts) {
      for (const std::string& datastore : kDatastores) {
         const std::string path = HeartbeatFilePath(run, datastore, run.Host(index).id);
         const HeartbeatFile file = ReadHeartbeatFile(path);
         text += "\n  " + run.Host(index).id + " " + datastore + ": " +
                 (file.exists ? (file.wellFormed ? "stamp " + std::to_string(file.stamp) : "not 8 bytes") : "no file") +
                 ", holders";
         for (pid_t pid : LockHolders(path)) {
            text += " " + std::to_string(pid);
         }
         text += " (agent " + std::to_string(run.Host(index).agent) + ")";
      }
   }
   return text;
}

std::vector<int> AllHosts(const ClusterRun& run)
{
   std::vector<int> hosts;
   for (int index = 0; index < run.HostCount(); ++index) {
      hosts.push_back(index);
   }
   return hosts;
}

// A file's stamps as the harness saw them change: (harness time, stamp).
using StampTrace = std::vector<std::pair<int64_t, int64_t>>;

// Watches the hosts' heartbeat files, noting every new stamp, until done
// holds for the traces (never without it) or the time is over.
std::map<std::string, StampTrace> TraceStamps(
   const ClusterRun& run, const std::vector<int>& hosts, int timeMs,
   const std::function<bool(const std::map<std::string, StampTrace>&)>& done = nullptr)
{
   std::map<std::string, StampTrace> traces;
   auto note = [&]() {
      for (int index : hosts) {
         for (const std::string& datastore : kDatastores) {
            const std::string path = HeartbeatFilePath(run, datastore, run.Host(index).id);
            const HeartbeatFile file = ReadHeartbeatFile(path);
            // After the read: the stamp read is never later.
            const int64_t now = MonotonicMicros();
            StampTrace& trace = traces[run.Host(index).id + " " + datastore];
            if (file.wellFormed && (trace.empty() || trace.back().second != file.stamp)) {
               trace.emplace_back(now, file.stamp);
            }
         }
      }
      return done && done(traces);
   };
   WaitDirectories(AgentDirectories(run), note, timeMs);
   return traces;
}

// Done once every trace holds the count of stamps.
std::function<bool(const std::map<std::string, StampTrace>&)> EachHolds(size_t stamps)
{
   return [stamps](const std::map<std::string, StampTrace>& traces) {
      return !traces.empty() && std::all_of(traces.begin(), traces.end(), [&](const auto& entry) {
                return entry.second.size() >= stamps;
             });
   };
}

// Every stamp is the writer's monotonic clock at the write, which the harness
// reads soon after it; successive stamps are one write interval W apart,
// each write at the first pass due after the last one's time. A write may
// stamp a little after the time it took for the next, so a gap may be short
// by up to a pass; a late pass makes it longer by up to the pass and the
// allowance.
void ExpectAdvancingEveryFiveSeconds(const std::map<std::string, StampTrace>& traces, size_t leastStamps)
{
   for (const auto& [file, trace] : traces) {
      SCOPED_TRACE(file);
      EXPECT_GE(trace.size(), leastStamps) << "the stamp did not advance every write interval";
      for (size_t i = 0; i < trace.size(); ++i) {
         // The first stamp seen may be a write interval old.
         const int64_t age = trace[i].first - trace[i].second;
         EXPECT_GE(age, 0) << "a stamp ahead of the harness's clock";
         EXPECT_LE(age, (i == 0 ? 2 : 1) * (kWrite + kPass) + kAllowance)
            << "a stamp not of the monotonic clock at the write";
         if (i > 0) {
            const int64_t gap = trace[i].second - trace[i - 1].second;
            EXPECT_GE(gap, kWrite - kPass) << "stamp " << i;
            EXPECT_LE(gap, kWrite + kPass + kAllowance) << "stamp " << i;
         }
      }
   }
}

// The journal's lines after the time that start with the text.
std::vector<JournalLine> LinesAfter(const std::vector<JournalLine>& journal, const std::string& text, int64_t after)
{
   std::vector<JournalLine> lines;
   std::copy_if(journal.begin(), journal.end(), std::back_inserter(lines), [&](const JournalLine& line) {
      return line.monotonicMicros > after && StartsWith(line.Text(), text);
   });
   return lines;
}

// The host's power-on lists on both datastores parse and the check holds for each.
bool PowerOnListsAre(const ClusterRun& run, int index, const std::function<bool(const PowerOnList&)>& check)
{
   for (const std::string& datastore : kDatastores) {
      const PowerOnList list = ReadPowerOnList(PowerOnFilePath(run, datastore, run.Host(index).id));
      if (!list.parsed || !check(list)) {
         return false;
      }
   }
   return true;
}

std::string DescribePowerOnLists(const ClusterRun& run, int index)
{
   std::string text;
   for (const std::string& datastore : kDatastores) {
      const std::string path = PowerOnFilePath(run, datastore, run.Host(index).id);
      text += "\n  " + datastore + ": " + (OvoTest::TempDir::Read(path).empty() ? std::string("(none)") :
                                                                                  OvoTest::TempDir::Read(path));
      const PowerOnList list = ReadPowerOnList(path);
      if (list.exists && !list.parsed) {
         text += " (" + list.error + ")";
      }
   }
   return text;
}

// Files the harness holds locked, as another host would, until the end.
struct HeldFiles {
   std::vector<int> fds;
   ~HeldFiles()
   {
      for (int fd : fds) {
         close(fd);
      }
   }
};

bool HaveNft()
{
   return !OvoTest::RunCommand("command -v nft 2>/dev/null").empty();
}

// The harness's own decoder of the power-on list, on the layouts a list may have.
TEST(PowerOnListReader, ReadsTheAgentsLayoutAndRefusesOthers)
{
   const std::string path = "/ulmo/volumes/ds1/vm-abc/vm-abc.cfg";
   ASSERT_EQ(path.size(), 35u);
   struct Case {
      const char* what;
      std::string text;
      bool parsed;
   };
   const std::vector<Case> cases = {
      {"two VMs", "7\n0\n2\n35 " + path + "\n35 " + path + "\n", true},
      {"no VM, isolated", "12\n1\n0\n", true},
      {"blanks between the items", "7 0 1 35 " + path + "\n", false},
      {"length one short", "7\n0\n1\n34 " + path + "\n", false},
      {"count above the VMs", "7\n0\n2\n35 " + path + "\n", false},
      {"more after the last VM", "7\n0\n1\n35 " + path + "\nx", false},
      {"isolated 2", "7\n2\n0\n", false},
      {"no last line feed", "7\n0\n0", false},
      {"empty", "", false},
   };
   for (const Case& c : cases) {
      const PowerOnList list = OvoCluster::ParsePowerOnList(c.text);
      EXPECT_EQ(list.parsed, c.parsed) << c.what << ": " << list.error;
   }
   const PowerOnList list = OvoCluster::ParsePowerOnList(cases[0].text);
   EXPECT_EQ(list.version, 7);
   EXPECT_FALSE(list.isolated);
   EXPECT_EQ(list.vms, (std::vector<std::string>{path, path}));
   EXPECT_TRUE(OvoCluster::ParsePowerOnList(cases[1].text).isolated);
}

// Every host of a formed cluster keeps its heartbeat file on both datastores,
// in the agent directories of the run's fault domain (mode 0700), open and
// locked by its agent alone, its stamp rewritten every 5 s.
TEST_F(HeartbeatScenario, EveryHostsHeartbeatFilesAdvanceEveryFiveSecondsUnderItsAgentsLock)
{
   ClusterRun& run = NewRun("heartbeat-files", HeartbeatOptions());
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   ASSERT_GE(OvoCluster::FormCluster(run, slaves, why), 0) << why;
   const std::vector<int> hosts = AllHosts(run);

   ASSERT_TRUE(WaitDirectories(AgentDirectories(run), [&]() { return HeartbeatingEverywhere(run, hosts); }, 20000))
      << "not every host heartbeats on both datastores:" << DescribeFiles(run, hosts);
   for (const std::string& datastore : kDatastores) {
      for (const std::string& directory :
           {run.DatastoreDirectory(datastore) + "/.Palisor-HA", AgentDirectory(run, datastore)}) {
         struct stat status;
         ASSERT_EQ(stat(directory.c_str(), &status), 0) << directory;
         EXPECT_EQ(status.st_mode & 07777, 0700u) << directory;
      }
   }

   // Two writes after the first stamp seen.
   ExpectAdvancingEveryFiveSeconds(TraceStamps(run, hosts, WritesWithin(3), EachHolds(3)), 3);
   EXPECT_TRUE(HeartbeatingEverywhere(run, hosts)) << DescribeFiles(run, hosts);
   for (int index : hosts) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

// A killed agent's locks go with it while its files stay and are no longer
// rewritten; the others keep theirs. Its files removed, the restarted agent
// creates them again, locked by the new process, and heartbeats on.
TEST_F(HeartbeatScenario, AKilledAgentsLocksAreFreedAndItsRestartCreatesTheFilesAgain)
{
   ClusterRun& run = NewRun("heartbeat-restart", HeartbeatOptions());
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   const std::vector<int> hosts = AllHosts(run);
   ASSERT_TRUE(WaitDirectories(AgentDirectories(run), [&]() { return HeartbeatingEverywhere(run, hosts); }, 20000))
      << DescribeFiles(run, hosts);

   const int killed = slaves[0];
   const std::string id = run.Host(killed).id;
   std::vector<int> others = {master, slaves[1]};
   run.KillAgent(killed);
   // Reaped: its descriptors are closed (a child caught between its fork and
   // its exec may hold one a moment longer).
   EXPECT_TRUE(WaitDirectories(AgentDirectories(run), [&]() {
      return LockHolders(HeartbeatFilePath(run, "ds1", id)).empty() &&
             LockHolders(HeartbeatFilePath(run, "ds2", id)).empty();
   }, Milliseconds(kAllowance))) << "the killed agent's locks stayed:" << DescribeFiles(run, {killed});
   std::map<std::string, int64_t> lastStamps;
   for (const std::string& datastore : kDatastores) {
      const HeartbeatFile file = ReadHeartbeatFile(HeartbeatFilePath(run, datastore, id));
      EXPECT_TRUE(file.wellFormed) << datastore << ": the killed agent's file is gone";
      lastStamps[datastore] = file.stamp;
   }
   EXPECT_TRUE(HeartbeatingEverywhere(run, others)) << DescribeFiles(run, others);
   // Until the others wrote twice, more than a write interval: nobody
   // rewrites the killed host's files.
   const std::map<std::string, StampTrace> traces = TraceStamps(run, hosts, WritesWithin(2), [&](const auto& seen) {
      return std::all_of(others.begin(), others.end(), [&](int index) {
         return std::all_of(kDatastores.begin(), kDatastores.end(), [&](const std::string& datastore) {
            auto trace = seen.find(run.Host(index).id + " " + datastore);
            return trace != seen.end() && trace->second.size() >= 2;
         });
      });
   });
   for (const std::string& datastore : kDatastores) {
      const StampTrace& trace = traces.at(id + " " + datastore);
      EXPECT_TRUE(trace.size() == 1 && trace.front().second == lastStamps[datastore])
         << datastore << ": the killed host's heartbeat advanced";
      EXPECT_TRUE(LockHolders(HeartbeatFilePath(run, datastore, id)).empty()) << datastore;
   }

   for (const std::string& datastore : kDatastores) {
      unlink(HeartbeatFilePath(run, datastore, id).c_str());
      unlink(PowerOnFilePath(run, datastore, id).c_str());
   }
   ASSERT_TRUE(run.StartAgent(killed)) << run.Error();
   EXPECT_TRUE(WaitDirectories(AgentDirectories(run), [&]() { return HeartbeatingEverywhere(run, {killed}); }, 45000))
      << "the restarted agent did not create its heartbeat files again:" << DescribeFiles(run, {killed});
   ExpectAdvancingEveryFiveSeconds(TraceStamps(run, {killed}, WritesWithin(2), EachHolds(2)), 2);
   EXPECT_TRUE(HeartbeatingEverywhere(run, hosts)) << DescribeFiles(run, hosts);
   for (int index : hosts) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

// Files of hosts the host list no longer names, planted before the start:
// the master's first clean-up removes the heartbeat file and power-on list of
// a host nobody holds, and leaves those whose heartbeat file is still locked
// (here by the harness).
TEST_F(HeartbeatScenario, TheMastersFirstCleanUpRemovesTheFilesOfAGoneHostButNotOfALockedOne)
{
   ClusterRun& run = NewRun("heartbeat-cleanup", HeartbeatOptions(2));
   ASSERT_TRUE(run.Ready()) << run.Error();
   const std::string gone = "host-gone0001";
   const std::string held = "host-held0002";
   std::vector<std::string> planted;
   for (const std::string& datastore : kDatastores) {
      std::error_code error;
      const std::string directory = AgentDirectory(run, datastore);
      std::filesystem::create_directories(directory, error);
      ASSERT_FALSE(error) << directory << ": " << error.message();
      chmod((run.DatastoreDirectory(datastore) + "/.Palisor-HA").c_str(), 0700);
      chmod(directory.c_str(), 0700);
      for (const std::string& host : {gone, held}) {
         OvoTest::TempDir::WriteFile(HeartbeatFilePath(run, datastore, host), std::string(8, '\x01'));
         OvoTest::TempDir::WriteFile(PowerOnFilePath(run, datastore, host), "3\n0\n0\n");
      }
   }
   HeldFiles heldFiles;
   for (const std::string& datastore : kDatastores) {
      const int fd = open(HeartbeatFilePath(run, datastore, held).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      heldFiles.fds.push_back(fd);
      ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
   }
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   const int64_t formed = MonotonicMicros();
   auto goneFilesLeft = [&]() {
      std::vector<std::string> left;
      for (const std::string& datastore : kDatastores) {
         for (const std::string& path : {HeartbeatFilePath(run, datastore, gone), PowerOnFilePath(run, datastore, gone)}) {
            struct stat status;
            if (lstat(path.c_str(), &status) == 0) {
               left.push_back(path);
            }
         }
      }
      return left;
   };
   EXPECT_TRUE(WaitDirectories(AgentDirectories(run), [&]() { return goneFilesLeft().empty(); }, 30000))
      << "the clean-up left the gone host's files, e.g. " << goneFilesLeft().front();
   std::cout << "[cluster] the gone host's files removed " << (MonotonicMicros() - formed) / 1e6
             << " s after the cluster formed" << std::endl;
   for (const std::string& datastore : kDatastores) {
      struct stat status;
      EXPECT_EQ(stat(HeartbeatFilePath(run, datastore, held).c_str(), &status), 0) << datastore << ": locked, yet removed";
      EXPECT_EQ(stat(PowerOnFilePath(run, datastore, held).c_str(), &status), 0) << datastore << ": locked, yet removed";
   }
   // The listed hosts' own files stay.
   EXPECT_TRUE(WaitDirectories(AgentDirectories(run), [&]() { return HeartbeatingEverywhere(run, AllHosts(run)); },
                               10000))
      << DescribeFiles(run, AllHosts(run));
   EXPECT_TRUE(run.AgentRunning(master));
}

// The latest a change reaches a host's power-on lists: rewritten once the
// list's write interval (30 s) has passed since its last write, at the next
// heartbeat write, at a pass.
const int64_t kPowerOnListLatest = kTimers.powerOnListWriteInterval + kWrite + kPass + kAllowance;

// A slave whose VMs the stand-in host layer reports powered on lists them,
// in the agent's layout, in its power-on list on both datastores at its next
// rewrite.
TEST_F(HeartbeatScenario, VmsPoweredOnLocallyReachTheHostsPowerOnListsAtTheirNextRewrite)
{
   ClusterRun& run = NewRun("power-on-list", HeartbeatOptions(2));
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   const int slave = slaves[0];
   int64_t firstVersion = 0;
   ASSERT_TRUE(WaitDirectories(AgentDirectories(run), [&]() {
      return PowerOnListsAre(run, slave, [&](const PowerOnList& list) {
         firstVersion = list.version;
         return list.vms.empty() && !list.isolated;
      });
   }, 20000)) << "no empty power-on list:" << DescribePowerOnLists(run, slave);

   const std::vector<std::string> vms = {"/ulmo/volumes/ds1/vm-a/vm-a.cfg", "/ulmo/volumes/ds2/vm-b/vm-b.cfg"};
   const int64_t poweredOn = MonotonicMicros();
   run.SetControl(slave, "vms-powered-on", vms[0] + " " + vms[1]);
   EXPECT_TRUE(WaitDirectories(AgentDirectories(run), [&]() {
      return PowerOnListsAre(run, slave, [&](const PowerOnList& list) {
         return list.vms == vms && !list.isolated && list.version > firstVersion;
      });
   }, Milliseconds(kPowerOnListLatest)))
      << "the powered-on VMs are not listed " << kPowerOnListLatest / kSecond << " s on:"
      << DescribePowerOnLists(run, slave);
   std::cout << "[cluster] the power-on lists name the VMs " << (MonotonicMicros() - poweredOn) / 1e6
             << " s after the stand-in's word" << std::endl;
   EXPECT_EQ(LinesAfter(run.Journal(slave), "VmStateChange complete=0 " + vms[0] + ":1 " + vms[1] + ":1", poweredOn)
                .size(),
             1u);
   // The master's own lists name none.
   EXPECT_TRUE(PowerOnListsAre(run, master, [](const PowerOnList& list) { return list.vms.empty(); }))
      << DescribePowerOnLists(run, master);
   EXPECT_TRUE(run.AgentRunning(slave));
   EXPECT_TRUE(run.AgentRunning(master));
}

// A host whose firewall does not open stays Uninitialized and writes no
// heartbeat, though its host agent is connected and its datastores known;
// once its host agent reports a VM powered on there, it heartbeats on both
// datastores and lists the VM.
TEST_F(HeartbeatScenario, AHostWithoutARoleHeartbeatsOnlyOnceItRunsVms)
{
   ClusterRun& run = NewRun("heartbeat-without-role", HeartbeatOptions(1));
   ASSERT_TRUE(run.Ready()) << run.Error();
   // The datastores and VMs come only from a connected host agent; the closed
   // firewall holds the role back.
   run.SetControl(0, "firewall", "fail");
   run.SetControl(0, "hostagent", "2");
   ASSERT_TRUE(run.StartAgent(0)) << run.Error();
   ASSERT_TRUE(run.WaitJournal(0, [](const std::vector<JournalLine>& journal) {
      return OvoCluster::Has(journal, "StandinCluster started") &&
             OvoCluster::Has(journal, "DsStateChange complete=0 /ulmo/volumes/ds1:2:1") &&
             OvoCluster::Has(journal, "ConfigureFirewall open=1 tcp=8182 udp=8182 result=fail");
   }, 20000)) << "the agent's cluster manager did not start, or its datastores or firewall call are missing";
   const std::string id = run.Host(0).id;
   auto anyFile = [&]() {
      for (const std::string& datastore : kDatastores) {
         struct stat status;
         if (stat(HeartbeatFilePath(run, datastore, id).c_str(), &status) == 0 ||
             stat(PowerOnFilePath(run, datastore, id).c_str(), &status) == 0) {
            return true;
         }
      }
      return false;
   };
   // More than a write interval past the datastores' report.
   EXPECT_FALSE(WaitDirectories(AgentDirectories(run), anyFile, 8000)) << "a host without a role or VMs wrote";

   const std::string vm = "/ulmo/volumes/ds1/vm-c/vm-c.cfg";
   run.SetControl(0, "vms-powered-on", vm);
   EXPECT_TRUE(WaitDirectories(AgentDirectories(run), [&]() {
      return HeartbeatingEverywhere(run, {0}) && PowerOnListsAre(run, 0, [&](const PowerOnList& list) {
                return list.vms == std::vector<std::string>{vm};
             });
   }, WritesWithin(2)))
      << "no heartbeat with a VM powered on:" << DescribeFiles(run, {0}) << DescribePowerOnLists(run, 0);
   const std::vector<JournalLine> journal = run.Journal(0);
   EXPECT_FALSE(OvoCluster::Has(journal, "ClusterState state=1")) << "the host took a role";
   EXPECT_FALSE(OvoCluster::Has(journal, "ClusterState state=2"));
   EXPECT_FALSE(OvoCluster::Has(journal, "ClusterState state=3"));
   EXPECT_TRUE(run.AgentRunning(0));
}

// A master cut off from the others and its gateway declares itself isolated;
// at their next rewrite its power-on lists on both datastores say isolated 1.
TEST_F(HeartbeatScenario, AnIsolatedMastersPowerOnListsSayIsolatedAtTheirNextRewrite)
{
   if (!HaveNft()) {
      GTEST_SKIP() << "the partitions need nft (scripts/setup installs nftables)";
   }
   ClusterRun& run = NewRun("isolated-power-on-list", HeartbeatOptions());
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   // Each host takes its isolation address (the gateway) from a configuration.
   const std::string domain = OvoCluster::RunFaultDomain(run);
   for (int index = 0; index < run.HostCount(); ++index) {
      ASSERT_EQ(OvoCluster::ManagementClient(run.Host(index).directory)
                   .SetClusterConfig(*OvoCluster::MakeClusterConfig(domain, 1, {})),
                "ok");
   }
   ASSERT_TRUE(WaitDirectories(AgentDirectories(run), [&]() {
      return PowerOnListsAre(run, master, [](const PowerOnList& list) { return !list.isolated; });
   }, 20000)) << "no power-on list of the master:" << DescribePowerOnLists(run, master);

   const int64_t cut = MonotonicMicros();
   ASSERT_TRUE(run.PartitionHost(master)) << run.Error();
   // Its slaves Dead after H and I, itself isolated after I more of
   // unanswered pings, each at a pass and as late as the allowance.
   const int64_t isolationLatest =
      kTimers.hostTimeout + 2 * kTimers.icmpPingTimeout + 3 * kPass + 2 * kAllowance;
   ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return !LinesAfter(journal, "IsolationChange isolated=1", cut).empty();
   }, Milliseconds(isolationLatest))) << "the cut-off master never declared itself isolated";
   const int64_t isolated = LinesAfter(run.Journal(master), "IsolationChange isolated=1", cut).front().monotonicMicros;
   const bool listed = WaitDirectories(AgentDirectories(run), [&]() {
      return PowerOnListsAre(run, master, [](const PowerOnList& list) { return list.isolated; });
   }, Milliseconds(std::max<int64_t>(1000000, isolated + kPowerOnListLatest - MonotonicMicros())));
   EXPECT_TRUE(listed) << "the isolated master's lists do not say so " << kPowerOnListLatest / kSecond << " s on:"
                       << DescribePowerOnLists(run, master);
   if (listed) {
      std::cout << "[cluster] isolated 1 listed " << (MonotonicMicros() - isolated) / 1e6
                << " s after the isolation" << std::endl;
   }
   // Its heartbeats go on.
   EXPECT_TRUE(HeartbeatingEverywhere(run, {master})) << DescribeFiles(run, {master});
   EXPECT_TRUE(run.HealHost(master)) << run.Error();
   EXPECT_TRUE(run.AgentRunning(master));
}

// A datastore the stand-in makes inaccessible on a slave: its heartbeat file
// is closed (its lock free, the file kept, the stamp standing) while the
// other one goes on; with both inaccessible the host has no heartbeat
// datastore and goes Uninitialized, its goodness not determined. Accessible
// again, both files are held once more.
TEST_F(HeartbeatScenario, AnInaccessibleDatastoreStopsItsHeartbeatAndAHostWithNoneIsUninitialized)
{
   ClusterRun& run = NewRun("heartbeat-inaccessible", HeartbeatOptions(2));
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   const int slave = slaves[0];
   const std::string id = run.Host(slave).id;
   const pid_t agent = run.Host(slave).agent;
   ASSERT_TRUE(WaitDirectories(AgentDirectories(run), [&]() { return HeartbeatingEverywhere(run, {slave}); }, 20000))
      << DescribeFiles(run, {slave});

   const std::string ds1File = HeartbeatFilePath(run, "ds1", id);
   const std::string ds2File = HeartbeatFilePath(run, "ds2", id);
   const int64_t first = MonotonicMicros();
   run.SetControl(slave, "datastores-inaccessible", "ds1");
   EXPECT_TRUE(WaitDirectories(AgentDirectories(run), [&]() { return LockHolders(ds1File).empty(); }, 10000))
      << "the inaccessible datastore's heartbeat file is still held:" << DescribeFiles(run, {slave});
   EXPECT_EQ(LinesAfter(run.Journal(slave), "DsStateChange complete=0 /ulmo/volumes/ds1:9:0", first).size(), 1u);
   const HeartbeatFile stopped = ReadHeartbeatFile(ds1File);
   EXPECT_TRUE(stopped.wellFormed) << "closed, not removed";
   // Until the accessible one was written twice, more than a write interval.
   const std::map<std::string, StampTrace> traces = TraceStamps(run, {slave}, WritesWithin(2), [&](const auto& seen) {
      auto trace = seen.find(id + " ds2");
      return trace != seen.end() && trace->second.size() >= 2;
   });
   EXPECT_EQ(traces.at(id + " ds1").size(), 1u) << "the inaccessible datastore's heartbeat advanced";
   EXPECT_GE(traces.at(id + " ds2").size(), 2u) << "the accessible datastore's heartbeat stopped";
   EXPECT_TRUE(HeldBy(ds2File, agent)) << DescribeFiles(run, {slave});
   EXPECT_TRUE(LockHolders(ds1File).empty());

   const int64_t second = MonotonicMicros();
   run.SetControl(slave, "datastores-inaccessible", "ds1 ds2");
   EXPECT_TRUE(WaitDirectories(AgentDirectories(run), [&]() { return LockHolders(ds2File).empty(); }, 10000))
      << "the second heartbeat file is still held:" << DescribeFiles(run, {slave});
   EXPECT_TRUE(run.WaitJournal(slave, [&](const std::vector<JournalLine>& journal) {
      return !LinesAfter(journal, "ClusterState state=0 ", second).empty() &&
             !LinesAfter(journal, "Event type=com.quandrel.dw.HA.HostAgentErrorEvent severity=error "
                                  "reason=unknownElectionGoodness", second).empty();
   }, 10000)) << "the host without an accessible datastore is not Uninitialized for its goodness";

   run.SetControl(slave, "datastores-inaccessible", "");
   EXPECT_TRUE(WaitDirectories(AgentDirectories(run), [&]() { return HeartbeatingEverywhere(run, {slave}); }, 20000))
      << "the datastores accessible again are not heartbeated on:" << DescribeFiles(run, {slave});
   EXPECT_TRUE(run.AgentRunning(slave));
   EXPECT_TRUE(run.AgentRunning(master));
}

} // namespace
