#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/HeartbeatFiles.h"
#include "tests/cluster/harness/JournalQueries.h"

// A master and two slaves of one datastore holding the VMs' files, and a
// fourth host of their host list whose agent is killed as it starts; the
// agents' execution modules run over the harness's journalling placement and
// the master's placement is the harness's word. Default timers. Read from the
// stand-ins' journals (each host layer's calls and tasks, the placement
// calls) and the kernel's lock table (a running VM's lock file is held by
// its agent).
namespace {

using OvoCluster::ClusterRun;
using OvoCluster::Count;
using OvoCluster::First;
using OvoCluster::JournalLine;
using OvoCluster::kMasterReport;
using OvoCluster::kSlaveReport;
using OvoCluster::LiveReport;
using OvoCluster::LockHolders;
using OvoCluster::MonotonicMicros;
using OvoCluster::RunOptions;
using OvoCluster::StartsWith;

using FailoverExecutionScenario = OvoCluster::ClusterScenario;

const std::string kVmRoot = "/ulmo/volumes/ds1/";
const std::string kFileLocked = "zeb.fault.FileLocked";
const std::string kHostConnectFault = "zeb.fault.HostConnectFault";

std::string VmName(int number) { return "vm-" + std::to_string(number); }
std::string VmId(int number) { return kVmRoot + VmName(number) + "/" + VmName(number) + ".cfg"; }

// The value of "key=" in a journal line's fields, up to the next space.
std::string Field(const JournalLine& line, const std::string& key)
{
   const std::string text = " " + line.rest;
   const size_t start = text.find(" " + key + "=");
   if (start == std::string::npos) {
      return std::string();
   }
   const size_t from = start + key.size() + 2;
   return text.substr(from, text.find(' ', from) - from);
}

// What one host's layer did with a VM, read from its calls and tasks.
struct VmTrail {
   int registrations = 0;
   int powerOns = 0;
   int lockedPowerOns = 0;
   int unregistrations = 0;
};

std::map<std::string, VmTrail> Trails(const std::vector<JournalLine>& journal)
{
   std::map<std::string, std::string> vmOfMoId;
   std::map<std::string, std::string> powerOnTasks;
   std::map<std::string, VmTrail> trails;
   // A managed-object id is named by the registration's report before any
   // power-on or unregistration of it.
   for (const JournalLine& line : journal) {
      if (line.event == "HalReport" && !Field(line, "vm").empty() && !Field(line, "moId").empty()) {
         vmOfMoId[Field(line, "moId")] = Field(line, "vm");
      }
      if (line.event == "HalCall") {
         const std::string op = Field(line, "op");
         const std::string target = Field(line, "target");
         if (op == "RegisterVm" && !Field(line, "task").empty()) {
            ++trails[target].registrations;
         } else if (op == "PowerOn" && !Field(line, "task").empty()) {
            powerOnTasks[Field(line, "task")] = target;
         } else if (op == "Unregister" && Field(line, "result") == "ok") {
            ++trails[vmOfMoId[target]].unregistrations;
         }
      }
      if (line.event == "HalTask" && Field(line, "op") == "PowerOn") {
         const std::string vmId = vmOfMoId[powerOnTasks[Field(line, "task")]];
         const std::string result = Field(line, "result");
         if (result == "success") {
            ++trails[vmId].powerOns;
         } else if (result == kFileLocked) {
            ++trails[vmId].lockedPowerOns;
         }
      }
   }
   return trails;
}

// The master's journalled failed placements, "<vm> <host> <fault>", in order.
std::vector<std::string> FailedPlacements(const std::vector<JournalLine>& journal)
{
   std::vector<std::string> failed;
   for (const JournalLine& line : journal) {
      if (line.event == "PlacementFailed") {
         failed.push_back(Field(line, "vm") + " " + Field(line, "host") + " " + Field(line, "fault"));
      }
   }
   return failed;
}

// The word: a tag, then "<vm> <host>" per VM.
std::string RecommendationWord(const std::string& tag, const std::vector<std::pair<int, std::string>>& placements)
{
   std::string word = tag + "\n";
   for (const auto& [number, hostId] : placements) {
      word += VmId(number) + " " + hostId + "\n";
   }
   return word;
}

// Six VMs placed over both slaves are each registered and powered on once, on
// the slave placed; one of them placed again on the other slave fails there
// with FileLocked, reported to the master's placement under that slave's id,
// and stays running once; VMs placed on a slave killed before it joined fail
// with HostConnectFault.
TEST_F(FailoverExecutionScenario, VmsPlacedOverTwoSlavesRunOnceAndRefusedPlacementsReachTheMastersPlacement)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 4;
   options.hostDatastores = {{"ds1"}, {"ds1"}, {"ds1"}, {"ds1"}};
   ClusterRun& run = NewRun("failover-execution", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   const int64_t began = MonotonicMicros();

   for (int number = 1; number <= 8; ++number) {
      const std::string directory = run.DatastoreDirectory("ds1") + "/" + VmName(number);
      ASSERT_EQ(mkdir(directory.c_str(), 0755), 0) << directory << ": " << strerror(errno);
      std::ofstream(directory + "/" + VmName(number) + ".cfg") << "displayName = \"" << VmName(number) << "\"\n";
   }
   // The least id is killed at once, so that the election is the others'; the
   // greatest of the others is master.
   int killed = 0;
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
      if (std::strcmp(run.Host(index).id.c_str(), run.Host(killed).id.c_str()) < 0) {
         killed = index;
      }
   }
   int master = killed == 0 ? 1 : 0;
   for (int index = 0; index < run.HostCount(); ++index) {
      if (index != killed && std::strcmp(run.Host(index).id.c_str(), run.Host(master).id.c_str()) > 0) {
         master = index;
      }
   }
   ASSERT_TRUE(run.StartAgent(killed)) << run.Error();
   run.KillAgent(killed);
   std::vector<int> slaves;
   for (int index = 0; index < run.HostCount(); ++index) {
      if (index == killed) {
         continue;
      }
      if (index != master) {
         slaves.push_back(index);
      }
      ASSERT_TRUE(run.StartAgent(index)) << run.Error();
   }
   const std::string masterId = run.Host(master).id;
   ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return First(journal, kMasterReport) != nullptr && First(journal, LiveReport(run.Host(slaves[0]).id)) &&
             First(journal, LiveReport(run.Host(slaves[1]).id));
   }, 60000)) << "no master with both slaves Live: " << masterId;
   for (int index : slaves) {
      ASSERT_TRUE(run.WaitJournal(index, [](const std::vector<JournalLine>& journal) {
         return First(journal, kSlaveReport) != nullptr && First(journal, "HostAgentCnxChange state=2") != nullptr;
      }, 20000)) << "no connected slave " << run.Host(index).id;
   }

   // Six VMs, alternately on either slave.
   std::vector<std::pair<int, std::string>> placed;
   std::map<int, int> hostOf;
   for (int number = 1; number <= 6; ++number) {
      hostOf[number] = slaves[(number - 1) % 2];
      placed.emplace_back(number, run.Host(hostOf[number]).id);
   }
   run.SetControl(master, "recommendation", RecommendationWord("1", placed));
   auto allRunning = [&]() {
      for (int number = 1; number <= 6; ++number) {
         if (Trails(run.Journal(hostOf[number]))[VmId(number)].powerOns == 0) {
            return false;
         }
      }
      return true;
   };
   std::vector<std::string> slaveJournals;
   for (int index : slaves) {
      slaveJournals.push_back(run.Host(index).directory + "/journal");
   }
   ASSERT_TRUE(OvoCluster::WaitDirectories(slaveJournals, allRunning, 60000)) << "not every VM was powered on";
   std::cout << "[cluster] six VMs running " << (MonotonicMicros() - began) / 1e6 << " s after the start"
             << std::endl;
   std::vector<JournalLine> masterJournal = run.Journal(master);
   EXPECT_EQ(Count(masterJournal, "Recommendation tag=1 vms=6 result=1"), 1u);
   std::vector<std::string> executionHosts;
   for (const JournalLine& line : masterJournal) {
      if (line.event == "PlacementExecutionHost") {
         executionHosts.push_back(Field(line, "vm") + " " + Field(line, "host"));
      }
   }
   std::vector<std::string> expectedHosts;
   for (const auto& [number, hostId] : placed) {
      expectedHosts.push_back(VmId(number) + " " + hostId);
   }
   std::sort(executionHosts.begin(), executionHosts.end());
   std::sort(expectedHosts.begin(), expectedHosts.end());
   EXPECT_EQ(executionHosts, expectedHosts) << "the execution hosts placement was told";
   for (int number = 1; number <= 6; ++number) {
      SCOPED_TRACE(VmId(number));
      for (int index : slaves) {
         const VmTrail trail = Trails(run.Journal(index))[VmId(number)];
         const int expected = index == hostOf[number] ? 1 : 0;
         EXPECT_EQ(trail.registrations, expected) << run.Host(index).id;
         EXPECT_EQ(trail.powerOns, expected) << run.Host(index).id;
         EXPECT_EQ(trail.unregistrations, 0) << run.Host(index).id;
      }
      EXPECT_EQ(Trails(masterJournal)[VmId(number)].registrations, 0) << "the master ran a failover itself";
      EXPECT_EQ(LockHolders(run.DatastoreDirectory("ds1") + "/" + VmName(number) + "/" + VmName(number) + ".cfg.lck"),
                std::vector<pid_t>{run.Host(hostOf[number]).agent});
   }

   // vm-1 again, on the other slave: its files are locked by the first.
   const int first = hostOf[1];
   const int other = first == slaves[0] ? slaves[1] : slaves[0];
   const std::string otherId = run.Host(other).id;
   run.SetControl(master, "recommendation", RecommendationWord("2", {{1, otherId}}));
   ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return First(journal, "PlacementFailed ") != nullptr;
   }, 60000)) << "no failed placement reported";
   masterJournal = run.Journal(master);
   const JournalLine* refused = First(masterJournal, "PlacementFailed ");
   EXPECT_EQ(FailedPlacements(masterJournal), std::vector<std::string>{VmId(1) + " " + otherId + " " + kFileLocked});
   EXPECT_EQ(Field(*refused, "type"), "0");
   // The batch's op id: its first result's, an action of one of this master's commands.
   const std::string op = Field(*refused, "op");
   EXPECT_TRUE(StartsWith(op, masterId + ":") && op.find('-') != std::string::npos) << op;
   const VmTrail otherTrail = Trails(run.Journal(other))[VmId(1)];
   EXPECT_EQ(otherTrail.registrations, 1);
   EXPECT_EQ(otherTrail.lockedPowerOns, 1);
   EXPECT_EQ(otherTrail.powerOns, 0);
   EXPECT_EQ(otherTrail.unregistrations, 1) << "the refused slave kept the VM it registered";
   EXPECT_EQ(Trails(run.Journal(first))[VmId(1)].powerOns, 1);
   EXPECT_EQ(LockHolders(run.DatastoreDirectory("ds1") + "/vm-1/vm-1.cfg.lck"),
             std::vector<pid_t>{run.Host(first).agent})
      << "not one copy running";

   // Two VMs placed on the slave killed before it ever joined.
   const std::string killedId = run.Host(killed).id;
   run.SetControl(master, "recommendation", RecommendationWord("3", {{7, killedId}, {8, killedId}}));
   ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return FailedPlacements(journal).size() >= 3;
   }, 20000)) << "the placements on the killed slave were not reported failed";
   EXPECT_EQ(FailedPlacements(run.Journal(master)),
             (std::vector<std::string>{VmId(1) + " " + otherId + " " + kFileLocked,
                                       VmId(7) + " " + killedId + " " + kHostConnectFault,
                                       VmId(8) + " " + killedId + " " + kHostConnectFault}));
   EXPECT_EQ(Count(run.Journal(master), "Recommendation tag=3 vms=2 result=1"), 1u);
   for (int index : slaves) {
      EXPECT_EQ(Trails(run.Journal(index))[VmId(7)].registrations, 0) << run.Host(index).id;
   }
   EXPECT_TRUE(run.AgentRunning(other));
   EXPECT_TRUE(run.AgentRunning(master));
   EXPECT_TRUE(run.AgentRunning(first));
   std::cout << "[cluster] scenario done " << (MonotonicMicros() - began) / 1e6 << " s after the start" << std::endl;
}

} // namespace
