#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/support/TempDir.h"

// The agents' own host layer against a stand-in host agent per host: a VM
// the slave's host agent registers, powers on and loses reaches the master's
// inventory as records the slave reported. Read from the harness journals
// (what each inventory publishes) and the stand-ins' journals.
namespace {

using OvoCluster::ClusterRun;
using OvoCluster::JournalLine;
using OvoCluster::RunOptions;
using OvoCluster::StartsWith;

using HostLayerScenario = OvoCluster::ClusterScenario;

constexpr int kPoweredOn = 0;
constexpr int kPoweredOff = 1;

// The master's lines for the VM's records from that host, as "power=<p> removed=<r>".
std::vector<std::string> RemoteRecords(const std::vector<JournalLine>& journal, const std::string& host,
                                       const std::string& vmId)
{
   const std::string prefix = "VmStateRemote host=" + host + " id=" + vmId + " ";
   std::vector<std::string> records;
   for (const JournalLine& line : journal) {
      const std::string text = line.Text();
      if (StartsWith(text, prefix)) {
         records.push_back(text.substr(prefix.size()));
      }
   }
   return records;
}

bool HasRecord(const std::vector<std::string>& records, int power)
{
   const std::string wanted = "power=" + std::to_string(power) + " ";
   for (const std::string& record : records) {
      if (StartsWith(record, wanted)) {
         return true;
      }
   }
   return false;
}

// Whether some VmStateChange line names the VM with that local power state ("1", "0", "-").
bool HasLocalChange(const std::vector<JournalLine>& journal, const std::string& vmId, const std::string& local)
{
   const std::string field = " " + vmId + ":" + local;
   for (const JournalLine& line : journal) {
      const std::string text = line.Text() + " ";
      if (StartsWith(text, "VmStateChange ") && text.find(field + " ") != std::string::npos) {
         return true;
      }
   }
   return false;
}

bool JournalHas(const std::string& journal, const std::vector<std::string>& fields)
{
   size_t start = 0;
   while (start < journal.size()) {
      size_t end = journal.find('\n', start);
      const std::string line = journal.substr(start, end == std::string::npos ? std::string::npos : end - start);
      bool all = true;
      for (const std::string& field : fields) {
         all = all && (line + " ").find(" " + field + " ") != std::string::npos;
      }
      if (all) {
         return true;
      }
      start = end == std::string::npos ? journal.size() : end + 1;
   }
   return false;
}

// Two hosts, each agent over its own host layer and its own stand-in host
// agent. The slave's host agent registers a VM on the shared ds1 (the file
// made first), powers it on, then loses it in a crash: the master's
// inventory applies the slave's records of each, with the slave as their
// host, while it never reports the VM as its own.
TEST_F(HostLayerScenario, SlaveHostAgentsVmReachesTheMastersInventoryAsTheSlavesRecord)
{
   const auto began = std::chrono::steady_clock::now();
   RunOptions options;
   options.cluster = true;
   options.hosts = 2;
   options.realHostLayer = true;
   // A reconnect within a second.
   options.configXml = "<ovo><kelpdMonitorPeriod>1</kelpdMonitorPeriod></ovo>";
   ClusterRun& run = NewRun("host-layer", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   ASSERT_EQ(slaves.size(), 1u);
   const int slave = slaves[0];
   const std::string slaveId = run.Host(slave).id;

   // Each agent logged in to its own host agent with a local ticket and follows it.
   for (int index : {master, slave}) {
      EXPECT_TRUE(run.HostAgentRunning(index)) << run.Host(index).id;
      EXPECT_TRUE(run.WaitJournal(index, [](const std::vector<JournalLine>& journal) {
         return OvoCluster::Has(journal, "HostAgentCnxChange state=2");
      }, 20000)) << run.Host(index).id << " never connected to its host agent";
      const std::string journal = run.HostAgentJournal(index);
      // The login names the ticket's principal; the session is the host's account.
      std::smatch ticket;
      EXPECT_TRUE(std::regex_search(journal, ticket,
                                    std::regex(" host=" + run.Host(index).id +
                                               " .* op=AcquireLocalTicket task=- outcome=ok_ticket=(ticket-[0-9a-f]+)"
                                               "_for=yoxuser\n")))
         << journal;
      EXPECT_TRUE(JournalHas(journal, {"op=Login", "outcome=ok_user=yoxuser_login=" + ticket[1].str()})) << journal;
      EXPECT_TRUE(JournalHas(journal, {"op=CreateFilter"})) << journal;
   }

   // The VM's file on the shared datastore, then its registration on the slave's host agent.
   const std::string relative = "hostlayer-vm/hostlayer-vm.cfg";
   const std::string vmId = "/ulmo/volumes/ds1/" + relative;
   std::filesystem::create_directories(run.DatastoreDirectory("ds1") + "/hostlayer-vm");
   OvoTest::TempDir::WriteFile(run.DatastoreDirectory("ds1") + "/" + relative, "displayName = \"hostlayer-vm\"\n");
   ASSERT_TRUE(run.HostFileExists(slave, vmId));
   const std::string added = run.HostAgentControl(slave, "add-vm [ds1] " + relative);
   ASSERT_TRUE(StartsWith(added, "ok ")) << added;
   const std::string moId = added.substr(3);

   // Registered powered off: the slave's inventory takes it; the master
   // keeps no powered-off VM of another host that it does not protect.
   ASSERT_TRUE(run.WaitJournal(slave, [&](const std::vector<JournalLine>& journal) {
      return HasLocalChange(journal, vmId, "0");
   }, 20000)) << "the slave's inventory never took the registered VM";

   // Powered on by the host agent alone: the master hears it from the slave.
   ASSERT_EQ(run.HostAgentControl(slave, "set " + moId + " runtime.powerState poweredOn"), "ok");
   ASSERT_TRUE(run.WaitJournal(slave, [&](const std::vector<JournalLine>& journal) {
      return HasLocalChange(journal, vmId, "1");
   }, 20000)) << "the slave's inventory never saw the VM powered on";
   ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return HasRecord(RemoteRecords(journal, slaveId, vmId), kPoweredOn);
   }, 20000)) << "the master never applied the slave's powered-on record";

   // A crash: powered off without a task, which the master hears as the slave's again.
   const size_t offBefore = RemoteRecords(run.Journal(master), slaveId, vmId).size();
   ASSERT_EQ(run.HostAgentControl(slave, "crash-vm " + moId), "ok");
   const bool crashApplied = run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      const std::vector<std::string> records = RemoteRecords(journal, slaveId, vmId);
      return records.size() > offBefore &&
             HasRecord(std::vector<std::string>(records.begin() + static_cast<long>(offBefore), records.end()),
                       kPoweredOff);
   }, 20000);
   for (const std::string& record : RemoteRecords(run.Journal(master), slaveId, vmId)) {
      std::cout << "[cluster] master applied from the slave: " << record << std::endl;
   }
   ASSERT_TRUE(crashApplied) << "the master never applied the slave's record of the crash";

   // The master's records of the VM all came from the slave: its own host
   // agent never had it, so it never reported it powered on or off here.
   const std::vector<JournalLine> masterJournal = run.Journal(master);
   EXPECT_FALSE(HasLocalChange(masterJournal, vmId, "1"));
   EXPECT_FALSE(HasLocalChange(masterJournal, vmId, "0"));
   for (const JournalLine& line : masterJournal) {
      const std::string text = line.Text();
      if (StartsWith(text, "VmStateRemote ") && text.find(" id=" + vmId + " ") != std::string::npos) {
         EXPECT_TRUE(StartsWith(text, "VmStateRemote host=" + slaveId + " ")) << text;
      }
   }
   std::cout << "[cluster] host-layer scenario took "
             << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                      .count() /
                   1000.0
             << " s" << std::endl;
}

} // namespace
