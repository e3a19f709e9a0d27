#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/OvoEvents.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostAgentCnxChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/notifications/NotificationSupport.h"
#include "tests/cluster/harness/Oracle.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/standin/HarnessHost.h"
#include "tests/support/standin/StandinCluster.h"
#include "tests/support/standin/StandinJournal.h"
#include "tests/support/standin/StandinReports.h"

// The stand-ins' journalling sinks, the journalling cluster inventory and the
// bus journallers in this process, journalling to a directory of the test's
// own.
namespace {

using Ivex::Cluster::InventoryVm;
using Ivex::Cluster::LodexMetadataInput;
using Ivex::Cluster::LodexMetadataResult;

// A death test's child runs in a new process of the same environment: it
// takes the parent's directory from this variable, so the parent reads what
// the child journalled before it died.
constexpr const char* kParentDirectoryVariable = "OVO_STANDIN_REPORTS_TEST_DIRECTORY";

const std::string& JournalDirectory()
{
   static const std::string* directory = [] {
      const char* parent = getenv(kParentDirectoryVariable);
      std::string path;
      if (parent != nullptr) {
         path = parent;
      } else {
         // Removed when the process ends.
         static OvoTest::TempDir made;
         path = made.Path();
      }
      setenv(kParentDirectoryVariable, path.c_str(), 1);
      setenv(OvoStandin::kJournalDirectoryVariable, path.c_str(), 1);
      setenv(OvoStandin::kControlDirectoryVariable, path.c_str(), 1);
      return new std::string(path);
   }();
   return *directory;
}

// The lines after this process's start line.
std::vector<std::string> Lines()
{
   std::vector<std::string> texts;
   for (const OvoCluster::JournalLine& line :
        OvoCluster::ReadJournalFile(JournalDirectory() + "/" + OvoStandin::kJournalFileName)) {
      if (line.event != "start") {
         texts.push_back(line.Text());
      }
   }
   return texts;
}

std::vector<std::string> LinesFrom(size_t first)
{
   std::vector<std::string> lines = Lines();
   return first < lines.size() ? std::vector<std::string>(lines.begin() + first, lines.end())
                               : std::vector<std::string>();
}

TEST(StandinReports, EachReportIsOneJournalLine)
{
   JournalDirectory();
   OvoStandin::SetOwnHostId("host-a");
   OvoStandin::GetClusterStateSink().ReportClusterState(3, 6);
   OvoStandin::GetClusterStateSink().ReportSlaveState("host-b", 0);
   OvoStandin::GetThumbprintSink().PushSslThumbprints({"BB:02", "AA:01"}, {"CC:03"});
   OvoStandin::GetThumbprintSink().PushSslThumbprints({}, {});
   OvoStandin::GetEventSink().PostEvent("com.quandrel.dw.HA.HostAgentErrorEvent", "error",
                                        {{"reason", "Host agent not connected"}});
   EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "ClusterState state=3 election=6",
                         "SlaveState host=host-b state=0",
                         "ThumbprintPush add=AA:01,BB:02 remove=CC:03",
                         "ThumbprintPush add= remove=",
                         "Event type=com.quandrel.dw.HA.HostAgentErrorEvent severity=error reason=Host agent not connected",
                      }));
   std::vector<OvoCluster::JournalLine> journal =
      OvoCluster::ReadJournalFile(JournalDirectory() + "/" + OvoStandin::kJournalFileName);
   ASSERT_FALSE(journal.empty());
   EXPECT_EQ(journal.front().Text(), "start pid=" + std::to_string(getpid()));
   for (size_t i = 1; i < journal.size(); ++i) {
      EXPECT_LE(journal[i - 1].monotonicMicros, journal[i].monotonicMicros);
   }
}

TEST(StandinReports, ASlaveStateReportForTheOwnHostEndsTheProcess)
{
   // The stand-in aborts without a message of its own.
   EXPECT_EXIT(
      {
         JournalDirectory();
         OvoStandin::SetOwnHostId("host-a");
         OvoStandin::GetClusterStateSink().ReportSlaveState("host-a", 1);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

// An inventory that journals each call it gets as "inner <operation>" and
// answers with values of its own.
class RecordingInventory final : public Ivex::Cluster::ClusterInventory {
public:
   bool firewallResult = true;

   bool ConfigureFirewall(bool, uint32_t, uint32_t) override { return Called("ConfigureFirewall", firewallResult); }
   void PostEvent(const Ivex::Cluster::ElectionReadiness::Event&) override { Called("PostEvent"); }
   int32_t GetInventoryAccessibleDatastoreCount() override { return Called("GetInventoryAccessibleDatastoreCount", 7); }
   int64_t GetConfiguredNodeGoodness() override { return Called<int64_t>("GetConfiguredNodeGoodness", 11); }
   void QueueClusterChange(int32_t, int32_t) override { Called("QueueClusterChange"); }
   void QueueSlaveStateChange(const std::string&, const std::optional<int32_t>&) override
   {
      Called("QueueSlaveStateChange");
   }
   void PushSslThumbprints(const std::set<std::string>&, const std::set<std::string>&) override
   {
      Called("PushSslThumbprints");
   }
   void DatastoreUnlockedLocally(const std::string&) override { Called("DatastoreUnlockedLocally"); }
   std::optional<std::pair<std::string, std::string>> GetDefaultGateways() override
   {
      Called("GetDefaultGateways");
      return std::make_pair(std::string("192.0.2.1"), std::string("2001:db8::1"));
   }
   void QueueVmCompatMatrixChange(const Lattix::Ref<Ivex::VmCompatMatrix>&,
                                  const Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>>&,
                                  const Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>>&,
                                  const Lattix::Ref<Ivex::Cluster::VmMetadataUtils::QuickDictionary>&, bool) override
   {
      Called("QueueVmCompatMatrixChange");
   }
   void RequestStateBackup() override { Called("RequestStateBackup"); }
   bool IsHostAgentConnected() override { return Called("IsHostAgentConnected", true); }
   bool GetHostAbout(std::string& version, std::string&, std::string&) override
   {
      version = "7.0.1";
      return Called("GetHostAbout", true);
   }
   bool GetDatastoreType(const std::string&, int32_t& type) override
   {
      type = 4;
      return Called("GetDatastoreType", true);
   }
   bool IsVrekEnabled() override { return Called("IsVrekEnabled", true); }
   int32_t GetLodexAccessKind(const std::string&, int32_t) override { return Called("GetLodexAccessKind", 3); }
   void SetLodexAccessKind(const std::string&, int32_t) override { Called("SetLodexAccessKind"); }
   bool HasDatastore(const std::string&) override { return Called("HasDatastore", true); }
   std::string ResolveDatastorePath(const std::string&, bool) override
   {
      return Called<std::string>("ResolveDatastorePath", "/ulmo/volumes/ds1/vm/vm.cfg");
   }
   void ReadDatastoreHaMetadata(const std::string&, std::vector<std::pair<std::string, std::string>>& entries) override
   {
      entries = {{"k", "v"}};
      Called("ReadDatastoreHaMetadata");
   }
   void RemoveDatastoreHaMetadata(const std::string&, const std::vector<std::string>&) override
   {
      Called("RemoveDatastoreHaMetadata");
   }
   void RetrieveDatastoreHaMetadata(const std::string&, std::vector<LodexMetadataResult>& results) override
   {
      results.resize(2);
      Called("RetrieveDatastoreHaMetadata");
   }
   void UpdateHaMetadata(const std::vector<LodexMetadataInput>&, std::vector<LodexMetadataResult>& results) override
   {
      results.resize(3);
      Called("UpdateHaMetadata");
   }
   bool GetVmProtectionValues(const std::string&, InventoryVm& values) override
   {
      values.vmFdId = "fd";
      return Called("GetVmProtectionValues", true);
   }
   int32_t GetClusterRole() override { return Called("GetClusterRole", 3); }
   bool IsVrekSupportedHost() override { return Called("IsVrekSupportedHost", true); }
   void UpdateDatastoreLockStates(const std::map<std::string, int32_t>&) override
   {
      Called("UpdateDatastoreLockStates");
   }
   void SetDatastoreProtectedVms(const std::string&, const std::vector<InventoryVm>&) override
   {
      Called("SetDatastoreProtectedVms");
   }
   void SetVmsDesireProtected(const std::set<std::string>&, bool) override { Called("SetVmsDesireProtected"); }
   void SetVmsProtected(const std::set<std::string>&, bool) override { Called("SetVmsProtected"); }
   void QueuePartitionedHostChange(const Lattix::Ref<Ivex::Cluster::PartitionedHostStateChange>&) override
   {
      Called("QueuePartitionedHostChange");
   }
   int64_t GetStmFailoverDelay() override { return Called<int64_t>("GetStmFailoverDelay", 17); }
   void PlaceVms(const std::set<std::string>&, int64_t, int64_t) override { Called("PlaceVms"); }

private:
   void Called(const std::string& operation) { OvoStandin::Journal("inner " + operation); }
   template <class T>
   T Called(const std::string& operation, T result)
   {
      Called(operation);
      return result;
   }
};

// The virtual operations a class of the header declares, by name.
std::set<std::string> DeclaredVirtuals(const std::string& header, const std::string& className)
{
   std::ifstream in(std::string(OVO_SOURCE_DIR) + "/" + header);
   std::stringstream text;
   text << in.rdbuf();
   const std::string source = text.str();
   const size_t start = source.find("class " + className + " ");
   const size_t end = source.find("\n};", start);
   std::set<std::string> names;
   if (start == std::string::npos || end == std::string::npos) {
      return names;
   }
   const std::string body = source.substr(start, end - start);
   const std::regex declaration(R"(virtual[^;{(]*?\b(\w+)\s*\()");
   for (auto match = std::sregex_iterator(body.begin(), body.end(), declaration); match != std::sregex_iterator();
        ++match) {
      names.insert((*match)[1].str());
   }
   return names;
}

// Every operation goes to the inner inventory, once, with its answer; the
// table names every virtual operation the two interfaces declare, so an
// operation the journalling inventory missed (which would fall silently to
// the interface's default) fails here.
TEST(StandinReports, TheJournallingInventoryForwardsEveryOperation)
{
   JournalDirectory();
   OvoStandin::SetOwnHostId("host-a");
   RecordingInventory inner;
   OvoStandin::JournallingClusterInventory inventory(inner);
   struct Case {
      const char* operation;
      std::function<bool()> callAndCheck;
   };
   std::string text;
   int32_t number = 0;
   std::vector<std::pair<std::string, std::string>> entries;
   std::vector<LodexMetadataResult> results;
   InventoryVm vm;
   const std::vector<Case> cases = {
      {"ConfigureFirewall", [&] { return inventory.ConfigureFirewall(true, 8182, 8182); }},
      {"PostEvent", [&] { return inventory.PostEvent({"e", "info", "r"}), true; }},
      {"GetInventoryAccessibleDatastoreCount", [&] { return inventory.GetInventoryAccessibleDatastoreCount() == 7; }},
      {"GetConfiguredNodeGoodness", [&] { return inventory.GetConfiguredNodeGoodness() == 11; }},
      {"QueueClusterChange", [&] { return inventory.QueueClusterChange(2, 4), true; }},
      {"QueueSlaveStateChange", [&] { return inventory.QueueSlaveStateChange("host-b", 1), true; }},
      {"PushSslThumbprints", [&] { return inventory.PushSslThumbprints({"AA:01"}, {}), true; }},
      {"DatastoreUnlockedLocally", [&] { return inventory.DatastoreUnlockedLocally("/ulmo/volumes/ds1"), true; }},
      {"QueueVmCompatMatrixChange", [&] { return inventory.QueueVmCompatMatrixChange({}, {}, {}, {}, true), true; }},
      {"RequestStateBackup", [&] { return inventory.RequestStateBackup(), true; }},
      {"IsHostAgentConnected", [&] { return inventory.IsHostAgentConnected(); }},
      {"GetHostAbout", [&] { return inventory.GetHostAbout(text, text, text) && text == "7.0.1"; }},
      {"GetDatastoreType", [&] { return inventory.GetDatastoreType("/ulmo/volumes/ds1", number) && number == 4; }},
      {"IsVrekEnabled", [&] { return inventory.IsVrekEnabled(); }},
      {"GetLodexAccessKind", [&] { return inventory.GetLodexAccessKind("/ulmo/volumes/ds1", 4) == 3; }},
      {"SetLodexAccessKind", [&] { return inventory.SetLodexAccessKind("/ulmo/volumes/ds1", 2), true; }},
      {"HasDatastore", [&] { return inventory.HasDatastore("/ulmo/volumes/ds1"); }},
      {"ResolveDatastorePath",
       [&] { return inventory.ResolveDatastorePath("[ds1] vm/vm.cfg", false) == "/ulmo/volumes/ds1/vm/vm.cfg"; }},
      {"ReadDatastoreHaMetadata", [&] { return inventory.ReadDatastoreHaMetadata("ds-1", entries), entries.size() == 1; }},
      {"RemoveDatastoreHaMetadata", [&] { return inventory.RemoveDatastoreHaMetadata("ds-1", {"k"}), true; }},
      {"RetrieveDatastoreHaMetadata",
       [&] { return inventory.RetrieveDatastoreHaMetadata("ds-1", results), results.size() == 2; }},
      {"UpdateHaMetadata", [&] { return inventory.UpdateHaMetadata({}, results), results.size() == 3; }},
      {"GetVmProtectionValues", [&] { return inventory.GetVmProtectionValues("vm", vm) && vm.vmFdId == "fd"; }},
      {"GetClusterRole", [&] { return inventory.GetClusterRole() == 3; }},
      {"IsVrekSupportedHost", [&] { return inventory.IsVrekSupportedHost(); }},
      {"UpdateDatastoreLockStates", [&] { return inventory.UpdateDatastoreLockStates({{"/ulmo/volumes/ds1", 1}}), true; }},
      {"SetDatastoreProtectedVms", [&] { return inventory.SetDatastoreProtectedVms("/ulmo/volumes/ds1", {}), true; }},
      {"SetVmsDesireProtected", [&] { return inventory.SetVmsDesireProtected({"vm"}, true), true; }},
      {"SetVmsProtected", [&] { return inventory.SetVmsProtected({"vm"}, false), true; }},
      {"QueuePartitionedHostChange", [&] { return inventory.QueuePartitionedHostChange({}), true; }},
      {"GetStmFailoverDelay", [&] { return inventory.GetStmFailoverDelay() == 17; }},
      {"PlaceVms", [&] { return inventory.PlaceVms({"vm"}, 5, 1), true; }},
   };
   std::set<std::string> covered = {"GetDefaultGateways"};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.operation);
      covered.insert(c.operation);
      const size_t before = Lines().size();
      EXPECT_TRUE(c.callAndCheck()) << "the inner inventory's answer did not come back";
      std::vector<std::string> forwarded;
      for (const std::string& line : LinesFrom(before)) {
         if (line.compare(0, 6, "inner ") == 0) {
            forwarded.push_back(line.substr(6));
         }
      }
      EXPECT_EQ(forwarded, std::vector<std::string>{c.operation});
   }
   std::set<std::string> declared = DeclaredVirtuals("agent/cluster/ClusterInventory.h", "ClusterInventory");
   const std::set<std::string> election = DeclaredVirtuals("agent/cluster/election/ElectionManager.h",
                                                           "ElectionHostServices");
   ASSERT_FALSE(declared.empty());
   ASSERT_EQ(election.size(), 4u);
   declared.insert(election.begin(), election.end());
   EXPECT_EQ(covered, declared);
}

// The journalled operations: one line each, in the order the forwarding
// shows; the firewall's line after the call, with its result.
TEST(StandinReports, TheJournallingInventoryJournalsReportsAndTheFirewallsResult)
{
   JournalDirectory();
   OvoStandin::SetOwnHostId("host-a");
   RecordingInventory inner;
   OvoStandin::JournallingClusterInventory inventory(inner);
   const size_t before = Lines().size();
   inventory.QueueClusterChange(2, 4);
   inventory.QueueSlaveStateChange("host-b", 1);
   inventory.QueueSlaveStateChange("host-c", std::nullopt);
   inventory.PushSslThumbprints({"BB:02", "AA:01"}, {"CC:03"});
   EXPECT_TRUE(inventory.ConfigureFirewall(true, 8182, 8183));
   inner.firewallResult = false;
   EXPECT_FALSE(inventory.ConfigureFirewall(false, 1, 2));
   EXPECT_EQ(LinesFrom(before), (std::vector<std::string>{
                                   "ClusterState state=2 election=4",
                                   "inner QueueClusterChange",
                                   "SlaveState host=host-b state=1",
                                   "inner QueueSlaveStateChange",
                                   "SlaveState host=host-c removed",
                                   "inner QueueSlaveStateChange",
                                   "ThumbprintPush add=AA:01,BB:02 remove=CC:03",
                                   "inner PushSslThumbprints",
                                   "inner ConfigureFirewall",
                                   "ConfigureFirewall open=1 tcp=8182 udp=8183 result=ok",
                                   "inner ConfigureFirewall",
                                   "ConfigureFirewall open=0 tcp=1 udp=2 result=fail",
                                }));
}

// A report naming this host ends the process after its line, before the
// inner inventory hears of it.
TEST(StandinReports, TheJournallingInventoryEndsTheProcessOnTheOwnHostsReport)
{
   struct Case {
      std::optional<int32_t> state;
      const char* line;
   };
   const std::vector<Case> cases = {
      {0, "SlaveState host=host-a state=0"},
      {std::nullopt, "SlaveState host=host-a removed"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      JournalDirectory();
      const size_t before = Lines().size();
      EXPECT_EXIT(
         {
            OvoStandin::SetOwnHostId("host-a");
            RecordingInventory inner;
            OvoStandin::JournallingClusterInventory inventory(inner);
            inventory.QueueSlaveStateChange("host-a", c.state);
         },
         ::testing::KilledBySignal(SIGABRT), "");
      // The dying child wrote to the same journal; its start line is not counted.
      EXPECT_EQ(LinesFrom(before), (std::vector<std::string>{c.line, "SlaveState own host reported"}));
   }
}

// The agent's posted events reach the journal through the installed sink.
TEST(StandinReports, PostedEventsAreJournalledWithTheirArguments)
{
   JournalDirectory();
   OvoStandin::InstallOvoEventSink();
   Ivex::PostOvoEvent(Ivex::OvoEvent{"HostIsolationIpPingFailedEvent", "warning", {{"isolationIp", "198.18.4.1"}}});
   Ivex::PostOvoEvent(Ivex::OvoEvent{"com.quandrel.dw.HA.AllIsoAddrsPingable", "info", {}});
   std::vector<std::string> lines = Lines();
   ASSERT_GE(lines.size(), 2u);
   EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
             (std::vector<std::string>{
                "Event type=HostIsolationIpPingFailedEvent severity=warning isolationIp=198.18.4.1",
                "Event type=com.quandrel.dw.HA.AllIsoAddrsPingable severity=info"}));
   Ivex::SetOvoEventSink(nullptr);
}

// The default gateway: the routing table's, none set, or no route
// configuration, on the harness's word; never the inner inventory's.
TEST(StandinReports, TheDefaultGatewayFollowsTheRoutingTableOrTheHarnessesWord)
{
   JournalDirectory();
   RecordingInventory inner;
   OvoStandin::JournallingClusterInventory inventory(inner);
   // What the system's own tool reads from the same table.
   std::string shown = OvoTest::RunCommand("ip -4 route show default 2>/dev/null | awk '{print $3; exit}'");
   while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) {
      shown.pop_back();
   }
   struct Case {
      const char* word;
      std::optional<std::pair<std::string, std::string>> expected;
      const char* line;
   };
   const std::string routed = "DefaultGateways ipv4=" + shown;
   const std::vector<Case> cases = {
      {"", std::make_pair(shown, std::string()), routed.c_str()},
      {"none", std::make_pair(std::string(), std::string()), "DefaultGateways ipv4="},
      {"null", std::nullopt, "DefaultGateways null"},
   };
   for (const Case& c : cases) {
      OvoTest::TempDir::WriteFile(JournalDirectory() + "/gateway", std::string(c.word) + "\n");
      const size_t before = Lines().size();
      EXPECT_EQ(inventory.GetDefaultGateways(), c.expected) << "word " << c.word;
      EXPECT_EQ(LinesFrom(before), std::vector<std::string>{c.line}) << "word " << c.word;
   }
   unlink((JournalDirectory() + "/gateway").c_str());
}

// What the inventory publishes, one line per notification as the scenarios
// read it; a VM change without a local power state shows "-", and one about
// another host gets a line of its own with that host.
TEST(StandinReports, TheBusJournallersWriteOneLinePerNotification)
{
   using namespace Ivex::Notifications;
   JournalDirectory();
   // The bus logs through the application's loggers.
   OvoTest::CommonTestApp::Get();
   ASSERT_TRUE(InitModule());
   const size_t before = Lines().size();
   std::thread publisher([] {
      OvoTest::YoxThreadContext context;
      OvoStandin::AddHarnessJournallers();
      // Again: the listeners are not added twice.
      OvoStandin::AddHarnessJournallers();
      Lattix::Ref<Notification<HostAgentCnxChange>>(
         new Notification<HostAgentCnxChange>(Lattix::Ref<HostAgentCnxChange>(new HostAgentCnxChange(2))))
         ->Dispatch();

      std::vector<Lattix::Ref<DsStateChange>> datastores = {
         new DsStateChange("/ulmo/volumes/ds1", DsStateChange::AccessibilityUpdate, 1),
         new DsStateChange("/ulmo/volumes/ds2", DsStateChange::Added, 1),
         new DsStateChange("/ulmo/volumes/ds3", 3, 1),
      };
      datastores[1]->accessible = true;
      datastores[0]->accessible = false;
      Lattix::Ref<Notification<DsStateChange>> dsNotification(
         new Notification<DsStateChange>(datastores.begin(), datastores.end()));
      dsNotification->isCompleteState = true;
      dsNotification->Dispatch();

      std::vector<Lattix::Ref<VmStateChange>> vms = {
         new VmStateChange("/ulmo/volumes/ds1/vm-a/vm-a.cfg"),
         new VmStateChange("/ulmo/volumes/ds2/vm-b/vm-b.cfg"),
         new VmStateChange("/ulmo/volumes/ds2/vm-c/vm-c.cfg"),
         // As a master applies one its slave sent.
         new VmStateChange("/ulmo/volumes/ds1/vm-d/vm-d.cfg", "host-b"),
         new VmStateChange("/ulmo/volumes/ds2/vm-e/vm-e.cfg", "host-c"),
      };
      vms[0]->pwrLocalHost = true;
      vms[1]->pwrLocalHost = false;
      vms[3]->pwrState = Ivex::Inventory::POWERED_ON;
      vms[4]->removed = 1;
      Lattix::Ref<Notification<VmStateChange>>(new Notification<VmStateChange>(vms.begin(), vms.end()))->Dispatch();
   });
   publisher.join();
   EXPECT_EQ(LinesFrom(before),
             (std::vector<std::string>{
                "HostAgentCnxChange state=2",
                "DsStateChange complete=1 /ulmo/volumes/ds1:9:0 /ulmo/volumes/ds2:2:1 /ulmo/volumes/ds3:3:0",
                "VmStateChange complete=0 /ulmo/volumes/ds1/vm-a/vm-a.cfg:1 /ulmo/volumes/ds2/vm-b/vm-b.cfg:0 "
                "/ulmo/volumes/ds2/vm-c/vm-c.cfg:- /ulmo/volumes/ds1/vm-d/vm-d.cfg:- /ulmo/volumes/ds2/vm-e/vm-e.cfg:-",
                "VmStateRemote host=host-b id=/ulmo/volumes/ds1/vm-d/vm-d.cfg power=0 removed=-",
                "VmStateRemote host=host-c id=/ulmo/volumes/ds2/vm-e/vm-e.cfg power=- removed=1",
             }));
}

} // namespace
