// The master side: recommendations become one command per target host, run
// here or sent to the slaves over their real connections; fault-tolerance
// secondaries; what the slaves' updates hand to placement.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/execution/ExecutionLog.h"
#include "agent/interfaces/InventoryObjects.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Array.h"
#include "tests/agent/execution/ExecutionTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/execution/RecordingExecutionManager.h"

namespace {

using Ivex::Inventory::kLocalHostKey;
using Lattix::Ref;
using OvoTest::Execution::DecodeCommand;
using OvoTest::Execution::DecodedCommand;
using OvoTest::Execution::DecodedMessage;
using OvoTest::Execution::LoopbackPeer;
using OvoTest::Execution::TestSlave;
using OvoTest::Execution::VmFlags;
using FailedVms = Ivex::Placement::PlacementManager::FailedVms;

// One VM and the host it should go to, written as a literal in the test tables. The type falls
// back to "VmFailover", so a case names it just when it wants another kind, as
// "FtRestartSecondary" below.
struct Placed {
   std::string vmId;
   std::string hostId;
   std::string type = "VmFailover";
};

// Turns the list into the four arrays a recommendation holds: the distinct hosts, then VM ids,
// types and host positions side by side, one entry per VM. For {"/v1", "h1"}, {"/v2", "h2"},
// {"/v3", "h1"} the host index is [h1, h2] and the recommended hosts are [0, 1, 0]. Tests that
// need a malformed recommendation build a good one here and then replace one array.
Ref<Ivex::SimpleHostRecommendation> MakeRecommendation(const std::vector<Placed>& vms)
{
   Ref<Ivex::SimpleHostRecommendation> recommendation(Ivex::SimpleHostRecommendation::Create());
   Ref<Plexo::Array<std::string>> hostIndex(Plexo::Array<std::string>::Create());
   Ref<Plexo::Array<std::string>> vmIds(Plexo::Array<std::string>::Create());
   Ref<Plexo::Array<std::string>> types(Plexo::Array<std::string>::Create());
   Ref<Plexo::Array<int32_t>> hosts(Plexo::Array<int32_t>::Create());
   std::map<std::string, int32_t> indexOf;
   for (const Placed& vm : vms) {
      if (indexOf.count(vm.hostId) == 0) {
         // The length is read before the append, so it is the position the new host is about to
         // take: 0 for the first, 1 for the second.
         indexOf[vm.hostId] = hostIndex->GetLength();
         hostIndex->Append(vm.hostId);
      }
      vmIds->Append(vm.vmId);
      types->Append(vm.type);
      hosts->Append(indexOf[vm.hostId]);
   }
   recommendation->SetHostIndex(hostIndex.Get());
   recommendation->SetVms(vmIds.Get());
   recommendation->SetTypes(types.Get());
   recommendation->SetRecommendedHosts(hosts.Get());
   return recommendation;
}

bool Contains(OvoTest::CapturedLog& log, const std::string& line)
{
   return log.Text().find(line) != std::string::npos;
}

// Slaves h1 and h2 on loopback connections, h3 whose sends fail; this host is
// "host-m", the master. Local commands land in a recording manager.
class ExecutionMasterTest : public OvoTest::Execution::ExecutionFixture {
protected:
   // Peers and slaves are made once per test, while Renew may run for each case of a table. The
   // cases of one test therefore share the connections, and a message left unread by one case
   // would be counted in the next.
   void SetUp() override
   {
      for (const char* hostId : {"h1", "h2"}) {
         peers_[hostId].reset(new LoopbackPeer(hostId));
         cluster_->AddSlave(Ref<Ivex::Cluster::RemoteHost>(new TestSlave(hostId, peers_[hostId]->Connection())));
      }
      // h3 is known to the cluster but has no entry in peers_, so Received cannot report anything
      // for it. That separates it from h9, which no test adds: h3 covers a failing send, h9 a
      // slave that is not found.
      cluster_->AddSlave(Ref<Ivex::Cluster::RemoteHost>(new TestSlave("h3", nullptr, true)));
      Renew();
   }

   void TearDown() override
   {
      ExecutionFixture::TearDown();
      peers_.clear();
   }

   // A fresh manager and doubles, as a new master has them.
   void Renew()
   {
      placement_ = new OvoTest::RecordingPlacement();
      Ivex::Placement::SetPlacementManager(placement_);
      // The recording manager is registered as the process's manager, while execution_, the one
      // under test, is called directly. Commands meant for this host thus end in local_->commands
      // and are not run.
      local_ = new OvoTest::RecordingExecutionManager();
      Ivex::Execution::SetExecutionManager(local_);
      execution_ = new Ivex::Execution::ExecutionManagerImpl();
      // ExecuteRecommendation refuses in the other states tried below, so a test for one of them
      // sets its state after Renew.
      execution_->SetClusterState(Ivex::Notifications::CLUSTER_MASTER);
   }

   // Adds a host to the inventory or updates one already there, under the inventory's lock. The
   // port is what a start-secondary command carries for its target; -1 stands for a port that is
   // not known.
   void AddHost(const std::string& hostId, int32_t state, int32_t port)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // A reference into the map: for a new id operator[] inserts a null Ref, and the assignment
      // below fills that same slot.
      Ref<Ivex::Inventory::Host>& host = manager_->hosts[hostId];
      if (!host) {
         host = new Ivex::Inventory::Host(hostId);
      }
      host->state = state;
      host->kelpdHttpPort = port;
   }

   // The commands each slave received, in order.
   std::map<std::string, std::vector<DecodedCommand>> Received()
   {
      // An entry comes into being with a slave's first message, so size() counts the slaves that
      // were sent something and empty() means that none was.
      std::map<std::string, std::vector<DecodedCommand>> received;
      for (auto& entry : peers_) {
         for (const DecodedMessage& message : entry.second->ReadUntilMarker()) {
            // Type 12 is the execution command. Terminations travel as type 33, so their test
            // reads the peer directly and does not come through here.
            EXPECT_EQ(12, message.type);
            received[entry.first].push_back(DecodeCommand(message.text));
            EXPECT_TRUE(received[entry.first].back().ok) << message.text;
         }
      }
      return received;
   }

   std::map<std::string, std::unique_ptr<LoopbackPeer>> peers_;
   Ref<OvoTest::RecordingExecutionManager> local_;
};

TEST_F(ExecutionMasterTest, OneCommandPerTargetHost)
{
   struct Case {
      const char* name;
      std::vector<Placed> vms;
      // VMs whose execution host placement declines to record. They are left out of the command,
      // yet the command itself still goes out: with both VMs refused, h1 receives one with an
      // empty list.
      std::set<std::string> refused;
      // Null: no local command.
      std::unique_ptr<std::vector<std::string>> local;
      std::map<std::string, VmFlags> sent;
      std::string failedHost;
      std::vector<std::string> failedVms;
      const char* logLine;
   };
   using Local = std::vector<std::string>;
   // A plain array, because Case owns a unique_ptr and cannot be copied out of the initializer
   // list a vector would take.
   Case cases[] = {
      {"all for this host", {{"/v1", "host-m"}, {"/v2", "host-m"}}, {}, std::make_unique<Local>(Local{"/v1", "/v2"}),
       {}, "", {}, "Run command host-m:"},
      {"two for one slave", {{"/v1", "h1"}, {"/v2", "h1"}}, {}, nullptr, {{"h1", {{"/v1", true}, {"/v2", false}}}},
       "", {}, "Sent command host-m:"},
      {"split over slaves and this host",
       {{"/v1", "h1"}, {"/v2", "h2"}, {"/v3", "host-m"}},
       {},
       std::make_unique<Local>(Local{"/v3"}),
       {{"h1", {{"/v1", true}}}, {"h2", {{"/v2", false}}}},
       "",
       {},
       "Place /v2 on h2 (cmd ID host-m:"},
      {"every VM refused", {{"/v1", "h1"}, {"/v2", "h1"}}, {"/v1", "/v2"}, nullptr, {{"h1", {}}}, "", {},
       "Skip VM /v2 when pending execution cannot be updated. The VM is either removed or a new placement will be "
       "generated for it"},
      {"absent slave", {{"/v1", "h9"}, {"/v2", "h9"}}, {}, nullptr, {}, "h9", {"/v1", "/v2"},
       "Slave h9 is no longer present - PM will attempt another placement"},
      {"send fails", {{"/v2", "h3"}}, {}, nullptr, {}, "h3", {"/v2"},
       "Failed to send execution command to slave h3, Not initialized - PM will attempt another placement"},
   };
   // The inventory gets /v1 with its flag set, so that VM travels with true. This test does not
   // add /v2, which travels with false.
   AddVm("/v1", {});
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->vms["/v1"]->pmemFailoverEnabled = 1;
   }
   OvoTest::RaisedLogLevel level(Ivex::Execution::GetExecLogger(), Lattix::Service::LOG_TRIVIA);
   for (Case& testCase : cases) {
      SCOPED_TRACE(testCase.name);
      Renew();
      // This has to follow Renew, which replaced the placement double that holds the refusals.
      for (const std::string& vmId : testCase.refused) {
         placement_->SetAcceptsExecutionHost(vmId, false);
      }
      OvoTest::CapturedLog log;
      // The result is true even for an absent slave or a failed send: those are reported through
      // placement, not by the return value.
      ASSERT_TRUE(execution_->ExecuteRecommendation(MakeRecommendation(testCase.vms)));

      std::vector<OvoTest::RecordingPlacement::ExecutionHost> hosts = placement_->ExecutionHosts();
      // Placement is asked about each VM in the order of the recommendation, including those it
      // refuses and those whose slave is absent. The sizes are compared first because the loop
      // indexes both lists.
      ASSERT_EQ(testCase.vms.size(), hosts.size());
      for (size_t index = 0; index < hosts.size(); ++index) {
         EXPECT_EQ(testCase.vms[index].vmId, hosts[index].vmId);
         const std::string& expected = testCase.vms[index].hostId;
         // Placement knows this host by kLocalHostKey: "host-m" in the recommendation must arrive
         // as that key, while "h1" arrives unchanged.
         EXPECT_EQ(expected == "host-m" ? std::string(kLocalHostKey) : expected, hosts[index].hostId);
      }
      std::vector<Ref<Ivex::Execution::ExecutionCommand>> commands;
      local_->WithLock([&]() { commands = local_->commands; });
      ASSERT_EQ(testCase.local ? 1u : 0u, commands.size());
      if (testCase.local) {
         auto* failover = dynamic_cast<Ivex::Execution::VmFailoverCommand*>(commands[0].Get());
         ASSERT_NE(nullptr, failover);
         EXPECT_EQ(*testCase.local, failover->vmIds);
      }
      std::map<std::string, std::vector<DecodedCommand>> received = Received();
      // This count comes before the loop, because received[...] there adds an empty entry for a
      // slave that got nothing.
      EXPECT_EQ(testCase.sent.size(), received.size());
      for (const auto& expected : testCase.sent) {
         ASSERT_EQ(1u, received[expected.first].size()) << expected.first;
         const DecodedCommand& command = received[expected.first][0];
         EXPECT_EQ(0, command.type);
         EXPECT_EQ(0u, command.commandId.rfind("host-m:", 0)) << command.commandId;
         EXPECT_EQ(expected.second, command.vms);
      }
      std::vector<OvoTest::RecordingPlacement::FailedPlacement> failed = placement_->FailedPlacements();
      ASSERT_EQ(testCase.failedHost.empty() ? 0u : 1u, failed.size());
      if (!testCase.failedHost.empty()) {
         EXPECT_EQ(static_cast<Ivex::PlacementType>(0), failed[0].type);
         EXPECT_EQ(testCase.failedHost, failed[0].hostId);
         // Each VM of the lost command carries the same fault: for h9 the map holds /v1 and /v2,
         // both with the connect fault.
         FailedVms expected;
         for (const std::string& vmId : testCase.failedVms) {
            expected[vmId] = "zeb.fault.HostConnectFault";
         }
         EXPECT_EQ(expected, failed[0].failed);
         EXPECT_EQ(0u, failed[0].opId.rfind("host-m:", 0)) << failed[0].opId;
      }
      EXPECT_TRUE(Contains(log, testCase.logLine)) << log.Text();
   }
}

// Commands of one master carry distinct ids from this host's sequence.
TEST_F(ExecutionMasterTest, CommandIdsComeFromTheHostSequence)
{
   ASSERT_TRUE(execution_->ExecuteRecommendation(MakeRecommendation({{"/v1", "h1"}, {"/v2", "h2"}})));
   ASSERT_TRUE(execution_->ExecuteRecommendation(MakeRecommendation({{"/v3", "h1"}})));
   std::map<std::string, std::vector<DecodedCommand>> received = Received();
   std::set<std::string> sequences;
   for (const auto& entry : received) {
      for (const DecodedCommand& command : entry.second) {
         // "<host id>:<sequence>:<hex id>"
         size_t second = command.commandId.find(':', 7);
         ASSERT_NE(std::string::npos, second) << command.commandId;
         EXPECT_EQ(0u, command.commandId.rfind("host-m:", 0));
         // The prefix "host-m:" is seven characters long, so the search for the second colon
         // starts behind it. For "host-m:2:1f" it is found at 8, and the cut from 7 over 8 - 7 = 1
         // character gives "2".
         sequences.insert(command.commandId.substr(7, second - 7));
      }
   }
   // The numbers run on over both calls. A set is compared because Received groups by slave, which
   // loses the order in which the commands were made.
   EXPECT_EQ((std::set<std::string>{"0", "1", "2"}), sequences);
}

// A fault-tolerance primary's secondary: the command goes to the first live
// host of the primary and names the target; every refusal reports the VM
// with "zeb.fault.InvalidState", type 1 and an empty op id.
TEST_F(ExecutionMasterTest, RestartSecondaryRunsOnThePrimarysFirstLiveHost)
{
   // The primary /p runs on two live hosts that both have a peer, so the command can be read
   // whichever of them is tried first. The other, /dead, runs on h5 alone, which is added as dead.
   AddVm("/p", {"h1", "h2"});
   AddVm("/dead", {"h5"});
   AddHost("h1", Ivex::Inventory::SLAVE_LIVE, 8081);
   AddHost("h2", Ivex::Inventory::SLAVE_LIVE, 8082);
   AddHost("h3", Ivex::Inventory::SLAVE_LIVE, 8083);
   AddHost("h4", Ivex::Inventory::SLAVE_LIVE, -1);
   AddHost("h5", Ivex::Inventory::SLAVE_DEAD, 8085);
   // This host is in the inventory under kLocalHostKey and not as "host-m"; the case that targets
   // "host-m" needs its port 8000.
   AddHost(kLocalHostKey, Ivex::Inventory::SLAVE_LIVE, 8000);
   Ref<Ivex::Inventory::Vm> primary;
   ASSERT_TRUE(manager_->GetVm("/p", primary));
   std::unordered_set<std::string> primaryHosts;
   primary->CollectHostIds(primaryHosts);
   // An unordered_set promises no order, so the test takes the first id from the primary itself
   // and does not write h1 or h2. The manager is expected to begin with the same one.
   const std::string first = *primaryHosts.begin();

   struct Case {
      std::string vmId;
      std::string target;
      // Empty: refused.
      std::string targetInText;
      int64_t port;
      std::string logLine;
   };
   // Two targets are accepted and five cases refused, each for its own reason: the primary's own
   // host, a host that is not in the inventory (h7), port -1 (h4), an unknown primary and a
   // primary without a live host. For "host-m" the command text carries "host-m" and 8000, though
   // the log names the local key.
   const Case cases[] = {
      {"/p", "h3", "h3", 8083, "Primary running on 2 hosts. Trying host " + first},
      {"/p", "host-m", "host-m", 8000, "Place secondary /p on __localhost__ (cmd ID host-m:"},
      {"/p", first, "", 0,
       "Can not restart secondary for primary vm /p: the target host is the same as primary's host " + first},
      {"/p", "h7", "", 0, "Can not restart secondary for primary vm /p: the target host h7 is not in the inventory"},
      {"/p", "h4", "", 0,
       "Can not restart secondary for primary vm /p: don't know the http port for the target host h4"},
      {"/gone", "h3", "", 0, "Can not restart secondary for primary vm /gone: vm is not in inventory"},
      {"/dead", "h3", "", 0,
       "Can not restart secondary for primary vm /dead: the primary's host is not known or not live. Fail the "
       "attempt. PM will decide whether to retry."},
   };
   OvoTest::RaisedLogLevel level(Ivex::Execution::GetExecLogger(), Lattix::Service::LOG_TRIVIA);
   for (const Case& testCase : cases) {
      SCOPED_TRACE(testCase.vmId + " to " + testCase.target);
      Renew();
      OvoTest::CapturedLog log;
      ASSERT_TRUE(execution_->ExecuteRecommendation(
         MakeRecommendation({{testCase.vmId, testCase.target, "FtRestartSecondary"}})));
      EXPECT_TRUE(Contains(log, testCase.logLine)) << log.Text();
      std::map<std::string, std::vector<DecodedCommand>> received = Received();
      std::vector<OvoTest::RecordingPlacement::FailedPlacement> failed = placement_->FailedPlacements();
      if (testCase.targetInText.empty()) {
         EXPECT_TRUE(received.empty());
         ASSERT_EQ(1u, failed.size());
         EXPECT_EQ(static_cast<Ivex::PlacementType>(1), failed[0].type);
         // The report is filed under this host's key, whichever target the case named.
         EXPECT_EQ(kLocalHostKey, failed[0].hostId);
         EXPECT_EQ((FailedVms{{testCase.vmId, "zeb.fault.InvalidState"}}), failed[0].failed);
         EXPECT_EQ("", failed[0].opId);
         continue;
      }
      EXPECT_TRUE(failed.empty());
      ASSERT_EQ(1u, received.size());
      ASSERT_EQ(1u, received[first].size());
      const DecodedCommand& command = received[first][0];
      EXPECT_EQ(1, command.type);
      EXPECT_EQ("/p", command.targetVm);
      EXPECT_EQ(testCase.targetInText, command.targetHost);
      EXPECT_EQ(testCase.port, command.port);
      std::vector<OvoTest::RecordingPlacement::ExecutionHost> hosts = placement_->ExecutionHosts();
      ASSERT_EQ(1u, hosts.size());
      // Placement records the host that runs the command, here the primary's, and not the host the
      // secondary is meant for.
      EXPECT_EQ(first, hosts[0].hostId);
   }
}

TEST_F(ExecutionMasterTest, RefusedRecommendations)
{
   Ref<Ivex::SimpleHostRecommendation> shortTypes = MakeRecommendation({{"/v1", "h1"}, {"/v2", "h1"}});
   Ref<Plexo::Array<std::string>> oneType(Plexo::Array<std::string>::Create());
   oneType->Append("VmFailover");
   shortTypes->SetTypes(oneType.Get());
   Ref<Ivex::SimpleHostRecommendation> badIndex = MakeRecommendation({{"/v1", "h1"}});
   Ref<Plexo::Array<int32_t>> outside(Plexo::Array<int32_t>::Create());
   // The host index holds h1 alone, so 0 is the one valid position and 1 lies just past the end.
   outside->Append(1);
   badIndex->SetRecommendedHosts(outside.Get());
   Ref<Ivex::SimpleHostRecommendation> noVms = MakeRecommendation({{"/v1", "h1"}});
   noVms->SetVms(nullptr);

   struct Case {
      const char* name;
      int32_t state;
      Ref<Ivex::SimpleHostRecommendation> recommendation;
      // Matched letter for letter, so the spelling has to stay that of the logged text.
      const char* logLine;
   };
   const Case cases[] = {
      {"off master", Ivex::Notifications::CLUSTER_SLAVE, MakeRecommendation({{"/v1", "h1"}}),
       "Recommendations can only be exectued on OVO master"},
      {"isolated master", Ivex::Notifications::CLUSTER_ISOLATED_MASTER, MakeRecommendation({{"/v1", "h1"}}),
       "Recommendations can only be exectued on OVO master"},
      {"null", Ivex::Notifications::CLUSTER_MASTER, Ref<Ivex::SimpleHostRecommendation>(),
       "Empty recommendation recieved by OVO master"},
      {"fewer types than VMs", Ivex::Notifications::CLUSTER_MASTER, shortTypes, "Recommendation refused"},
      {"host index outside", Ivex::Notifications::CLUSTER_MASTER, badIndex, "Recommendation refused"},
      {"no VMs", Ivex::Notifications::CLUSTER_MASTER, noVms, "Recommendation refused"},
   };
   for (const Case& testCase : cases) {
      SCOPED_TRACE(testCase.name);
      Renew();
      execution_->SetClusterState(testCase.state);
      OvoTest::CapturedLog log;
      EXPECT_FALSE(execution_->ExecuteRecommendation(testCase.recommendation));
      EXPECT_TRUE(Contains(log, testCase.logLine)) << log.Text();
      // A refusal covers the whole recommendation: with one type for two VMs, not even /v1, which
      // has its type, is put to placement or sent.
      EXPECT_TRUE(placement_->ExecutionHosts().empty());
      EXPECT_TRUE(Received().empty());
   }
}

// Updates from slaves: only failures reach placement, under the sender's id,
// not the text's reporting host; terminations without lock-owner check go to
// placement's termination results.
TEST_F(ExecutionMasterTest, SlaveUpdatesReachPlacement)
{
   OvoTest::RaisedLogLevel level(Ivex::Execution::GetExecLogger(), Lattix::Service::LOG_VERBOSE);
   OvoTest::CapturedLog log;
   Ref<Ivex::Execution::ExecutionCommandUpdate> completedOnly(new Ivex::Execution::ExecutionCommandUpdate());
   completedOnly->reportingHost = "h1";
   completedOnly->completedVms = {"/v1", "/v2"};
   execution_->ProcessExecutionUpdate("h1", completedOnly);
   EXPECT_TRUE(Contains(log, "Placement completed for 2 vms"));
   EXPECT_TRUE(placement_->FailedPlacements().empty());

   // Success and failure in one update: /v3 must not show up in the report, /p must.
   Ref<Ivex::Execution::ExecutionCommandUpdate> withFailure(new Ivex::Execution::ExecutionCommandUpdate());
   withFailure->type = 1;
   // Differs from the sender "h2", so the check of hostId below tells which of the two was used.
   withFailure->reportingHost = "elsewhere";
   withFailure->opId = "host-m:4:1f";
   withFailure->completedVms = {"/v3"};
   withFailure->failedVms = {{"/p", "zeb.fault.InvalidState"}};
   execution_->ProcessExecutionUpdate("h2", withFailure);
   std::vector<OvoTest::RecordingPlacement::FailedPlacement> failed = placement_->FailedPlacements();
   ASSERT_EQ(1u, failed.size());
   EXPECT_EQ(static_cast<Ivex::PlacementType>(1), failed[0].type);
   EXPECT_EQ("h2", failed[0].hostId);
   EXPECT_EQ(withFailure->failedVms, failed[0].failed);
   EXPECT_EQ("host-m:4:1f", failed[0].opId);

   Ref<Ivex::Execution::RemediationCommandUpdate> terminated(new Ivex::Execution::RemediationCommandUpdate());
   // This flag picks the receiver: with it the results go to placement, and without it to the
   // remediator, as the last test shows.
   terminated->skipLockOwnerCheck = true;
   terminated->reportingHost = "elsewhere";
   terminated->completedVms = {"/x"};
   terminated->failedVms = {{"/y", "zeb.fault.InvalidState"}};
   execution_->ProcessTerminateVmUpdate("h1", terminated);
   std::vector<OvoTest::RecordingPlacement::TerminateResults> results = placement_->TerminateResultList();
   ASSERT_EQ(1u, results.size());
   EXPECT_EQ(terminated->completedVms, results[0].completed);
   EXPECT_EQ(terminated->failedVms, results[0].failed);
   EXPECT_EQ("h1", results[0].hostId);
}

// A remediation command travels as type 33.
TEST_F(ExecutionMasterTest, RemediationCommandIsSentAsTerminateMessage)
{
   Ref<Ivex::Execution::RemediationCommand> command(new Ivex::Execution::RemediationCommand("host-m:0:9"));
   command->vmId = "/dup";
   command->lockOwner = "h2";
   execution_->RunCommand("h1", command);
   std::vector<DecodedMessage> messages = peers_["h1"]->ReadUntilMarker();
   ASSERT_EQ(1u, messages.size());
   EXPECT_EQ(33, messages[0].type);
   OvoTest::Execution::DecodedRemediation decoded = OvoTest::Execution::DecodeRemediation(messages[0].text);
   ASSERT_TRUE(decoded.ok) << messages[0].text;
   EXPECT_EQ("host-m:0:9", decoded.commandId);
   EXPECT_EQ("/dup", decoded.vmId);
   EXPECT_EQ("h2", decoded.lockOwner);
   EXPECT_EQ("0", decoded.skipFlag);
}

// A remediation command that does not reach its slave is reported to the
// remediator, not to placement; so are the slaves' updates of terminations
// with lock-owner check, under the sender's id.
TEST_F(ExecutionMasterTest, RemediationResultsReachTheRemediator)
{
   struct Case {
      const char* name;
      const char* hostId;
      const char* logLine;
   };
   const Case cases[] = {
      {"absent slave", "h9", "Slave h9 is no longer present - PM will attempt another placement"},
      {"send fails", "h3", "Failed to send execution command to slave h3, Not initialized"},
   };
   for (const Case& testCase : cases) {
      SCOPED_TRACE(testCase.name);
      Renew();
      OvoTest::CapturedLog log;
      Ref<Ivex::Execution::RemediationCommand> command(new Ivex::Execution::RemediationCommand("host-m:0:9"));
      command->vmId = "/dup";
      command->lockOwner = "h2";
      execution_->RunCommand(testCase.hostId, command);
      const std::string host = testCase.hostId;
      EXPECT_TRUE(Contains(log, testCase.logLine)) << log.Text();
      // Two lines are expected for one failure: this one from the failed sending, the next from
      // handing the result on as a failed remediation.
      EXPECT_TRUE(Contains(log, "Failed to send remediation command to slave; vm: /dup, host: " + host +
                                   ", fault: zeb.fault.HostConnectFault"))
         << log.Text();
      EXPECT_TRUE(Contains(log, "Duplicate VM failed to get remediated; vm: /dup, host: " + host +
                                   ", fault: zeb.fault.HostConnectFault"))
         << log.Text();
      EXPECT_TRUE(placement_->FailedPlacements().empty());
      EXPECT_TRUE(placement_->TerminateResultList().empty());
   }

   OvoTest::CapturedLog log;
   // skipLockOwnerCheck stays at its default here, which sends the results to the remediator.
   Ref<Ivex::Execution::RemediationCommandUpdate> checked(new Ivex::Execution::RemediationCommandUpdate());
   checked->reportingHost = "elsewhere";
   checked->completedVms = {"/dup"};
   checked->failedVms = {{"/other", "pandl.fault.SystemError"}};
   // The lines must name h1, the id passed here, and not "elsewhere" from the update.
   execution_->ProcessTerminateVmUpdate("h1", checked);
   EXPECT_TRUE(Contains(log, "Duplicate VM is remediated on host; vm: /dup, host: h1")) << log.Text();
   EXPECT_TRUE(
      Contains(log, "Duplicate VM failed to get remediated; vm: /other, host: h1, fault: pandl.fault.SystemError"))
      << log.Text();
   EXPECT_TRUE(placement_->TerminateResultList().empty());
}

} // namespace
