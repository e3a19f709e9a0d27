// The placement data source over the real inventory, fed through its queue
// with the host layer's apply rules, and over the manager's settings and
// records.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/cluster/VmMetadataUtils.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementDataSourceImpl.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace {

namespace Inv = Ivex::Inventory;
using Ivex::Notifications::VmHeartbeatStateChange;
using Ivex::Notifications::VmStateChange;
using Ivex::Placement::HostIdSet;
using Ivex::Placement::PlacementManagerImpl;
using Lattix::Ref;

std::string VmPath(const std::string& name)
{
   return "/ulmo/volumes/ds1/" + name + "/" + name + ".cfg";
}

const std::string kOn = VmPath("on");
const std::string kOff = VmPath("off");
const std::string kRemoteOff = VmPath("remote-off");
const std::string kInvalid = VmPath("invalid");
const std::string kAgent = VmPath("agent");
const std::string kUnknown = VmPath("unknown");

// The VM reported by a host as its monitors do; `fill` sets the reported fields.
Ref<VmStateChange> Reported(const std::string& vmId, const std::string& host, const std::string& moId,
                            const std::function<void(VmStateChange&)>& fill)
{
   Ref<VmStateChange> change(new VmStateChange(vmId, host));
   change->moId = moId;
   fill(*change);
   return change;
}

class PlacementDataSourceTest : public OvoTest::Inventory::InventoryFixture {
protected:
   void SetUp() override
   {
      Ivex::Hal::SetChangeApplier(&OvoStandin::Hal::GetStandinChangeApplier());
      manager_->updateQueue->Start(true);
      events->Install();
      Ivex::Dakt::SetDaktVmReservationManager(
         Ref<Ivex::Dakt::DaktVmReservationManagerImpl>(new Ivex::Dakt::DaktVmReservationManagerImpl));
      placement = new PlacementManagerImpl;
      source = placement->GetDataSource();

      Ref<Ivex::Notifications::HostStateChange> host(new Ivex::Notifications::HostStateChange("host-2"));
      host->state = Inv::SLAVE_LIVE;
      manager_->QueueHostChange(host);
      manager_->QueueVmChanges({
         Reported(kOn, "", "vm-1", [](VmStateChange& c) { c.pwrState = Inv::POWERED_ON; }),
         Reported(kOff, "", "vm-2", [](VmStateChange& c) { c.pwrState = Inv::POWERED_OFF; }),
         Reported(kRemoteOff, "host-2", "vm-3", [](VmStateChange& c) { c.pwrState = Inv::POWERED_OFF; }),
         Reported(kInvalid, "host-2", "vm-4",
                  [](VmStateChange& c) {
                     c.pwrState = Inv::POWERED_ON;
                     c.cnxState = 4;
                  }),
         Reported(kAgent, "host-2", "vm-5", [](VmStateChange& c) { c.pwrState = Inv::POWERED_ON; }),
      });
      Drain();

      Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
      Ref<Plexo::DataArray<Ivex::AgentVmInfo>> agents(Plexo::DataArray<Ivex::AgentVmInfo>::Create());
      Ref<Ivex::AgentVmInfo> agent(Ivex::AgentVmInfo::Create());
      agent->SetVmCfgFilePath(kAgent);
      agent->SetHostId("host-2");
      agents->Append(agent.Get());
      config->SetAgentVmList(agents.Get());
      config->SetNumRequiredAgentVms(2);
      manager_->SetAgentVms(config);
   }
   void TearDown() override
   {
      Drain();
      Ivex::Hal::SetChangeApplier(&hostLayer_);
      events->Uninstall();
      Ivex::Placement::SetPlacementService(nullptr);
      Ivex::Dakt::SetDaktVmReservationManager(nullptr);
   }

   // A configuration with cluster and per-VM restart priorities and readiness.
   void ApplySettings(const std::string& clusterPriority, const std::map<std::string, std::string>& vmPriorities,
                      const std::string& readyCondition)
   {
      Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
      Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
      Ref<Zeb::Cluster::QavVmSettings> defaults(Zeb::Cluster::QavVmSettings::Create());
      defaults->SetRestartPriority(clusterPriority);
      qav->SetDefaultVmSettings(defaults.Get());
      config->SetQavConfig(qav.Get());
      Ref<Plexo::DataArray<Zeb::Cluster::QavVmConfigInfo>> vms(Plexo::DataArray<Zeb::Cluster::QavVmConfigInfo>::Create());
      for (const auto& entry : vmPriorities) {
         Ref<Ivex::QavVmConfigInfo> vm(Ivex::QavVmConfigInfo::Create());
         vm->SetCfgFilePath(entry.first);
         Ref<Zeb::Cluster::QavVmSettings> settings(Zeb::Cluster::QavVmSettings::Create());
         settings->SetRestartPriority(entry.second);
         vm->SetQavSettings(settings.Get());
         vms->Append(vm.Get());
      }
      config->SetQavVmConfig(vms.Get());
      Ref<Zeb::Cluster::OrchestrationInfo> orchestration(Zeb::Cluster::OrchestrationInfo::Create());
      Ref<Zeb::Cluster::VmReadiness> readiness(Zeb::Cluster::VmReadiness::Create());
      readiness->SetReadyCondition(readyCondition);
      orchestration->SetDefaultVmReadiness(readiness.Get());
      config->SetOrchestration(orchestration.Get());

      Ref<Ivex::Notifications::ClusterConfigChange> change(new Ivex::Notifications::ClusterConfigChange);
      change->config = config;
      Ref<Ivex::Notifications::Notification<Ivex::Notifications::ClusterConfigChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::ClusterConfigChange>(change));
      placement->Handle(notification.Get());
   }

   void BecomeMaster()
   {
      Ref<Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>(
            Ref<Ivex::Notifications::ClusterStateChange>(
               new Ivex::Notifications::ClusterStateChange(Ivex::Notifications::CLUSTER_MASTER))));
      placement->Handle(notification.Get());
   }

   Ref<OvoTest::RecordingEventManager> events{new OvoTest::RecordingEventManager};
   Ref<PlacementManagerImpl> placement;
   Ref<PlacementManagerImpl::PlacementDataSourceImpl> source;
};

std::vector<std::string> IdsOf(const Inv::VmList& vms)
{
   std::vector<std::string> ids;
   for (const auto& vm : vms) {
      ids.push_back(vm->id);
   }
   std::sort(ids.begin(), ids.end());
   return ids;
}

TEST_F(PlacementDataSourceTest, SnapshotLeavesOutPoweredOffVmsOfTheOwnHostOnly)
{
   OvoTest::RaisedLogLevel level(Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA);
   OvoTest::CapturedLog log;
   PlacementManagerImpl::PlacementDataSourceImpl::HostMap hosts{{"stale", Ref<Inv::Host>()}};
   PlacementManagerImpl::PlacementDataSourceImpl::VmsByHost vmsByHost;
   PlacementManagerImpl::PlacementDataSourceImpl::AgentVms agentVms;
   source->GetInventorySnapshot(hosts, vmsByHost, agentVms);

   EXPECT_EQ(0u, hosts.count("stale"));
   ASSERT_EQ(1u, hosts.count("__localhost__"));
   ASSERT_EQ(1u, hosts.count("host-2"));
   EXPECT_EQ(Inv::SLAVE_LIVE, hosts["host-2"]->state);
   EXPECT_EQ((std::vector<std::string>{kOn}), IdsOf(vmsByHost["__localhost__"]));
   EXPECT_EQ((std::vector<std::string>{kAgent, kInvalid, kRemoteOff}), IdsOf(vmsByHost["host-2"]));
   EXPECT_EQ((PlacementManagerImpl::PlacementDataSourceImpl::AgentVms{{kAgent, "host-2"}}), agentVms);

   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Ignoring vm " + kOff + " that is on master's host and powered off"));
   EXPECT_EQ(std::string::npos, text.find("Ignoring vm " + kRemoteOff));
   EXPECT_NE(std::string::npos, text.find("Including invalid powered on vm: " + kInvalid));
   EXPECT_EQ(std::string::npos, text.find("Including invalid powered on vm: " + kOn));

   // Copies: changing them leaves the inventory as it was.
   vmsByHost["__localhost__"].front()->powerState = Inv::POWERED_OFF;
   Ref<Inv::Vm> live;
   ASSERT_TRUE(manager_->GetVmCopy(kOn, live));
   EXPECT_EQ(Inv::POWERED_ON, live->powerState);
}

TEST_F(PlacementDataSourceTest, VmsAndAgentVmsComeFromTheInventory)
{
   struct Case {
      std::string vmId;
      bool found;
      bool agent;
   };
   const Case cases[] = {{kOn, true, false}, {kAgent, true, true}, {kUnknown, false, false}};
   for (const Case& item : cases) {
      SCOPED_TRACE(item.vmId);
      Ref<Inv::Vm> vm;
      bool isAgent = !item.agent;
      EXPECT_EQ(item.found, source->GetVm(item.vmId, vm, isAgent));
      EXPECT_EQ(item.agent, isAgent);
      if (item.found) {
         ASSERT_TRUE(vm);
         EXPECT_EQ(item.vmId, vm->id);
      }
   }
   EXPECT_EQ(2, source->GetNumRequiredAgentVms());
}

TEST_F(PlacementDataSourceTest, RestartPrioritiesAndTheAgentVmRule)
{
   struct Case {
      std::string cluster;
      std::map<std::string, std::string> vms;
      std::string vmId;
      bool enabled;
      int32_t priority;
      // GetRestartPriorities: no agent-VM rule there.
      int32_t plainPriority;
   };
   const std::vector<Case> cases = {
      {"medium", {}, kOn, true, 3, 3},
      {"low", {{kOn, "highest"}}, kOn, true, 5, 5},
      {"medium", {{kOn, "disabled"}}, kOn, false, 0, 0},
      {"low", {}, kAgent, true, 7, 2},
      {"medium", {{kAgent, "disabled"}}, kAgent, false, 0, 0},
      {"disabled", {}, kAgent, false, 0, 0},
      {"high", {}, kUnknown, true, 4, 4},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.cluster + " " + item.vmId);
      ApplySettings(item.cluster, item.vms, "none");
      bool enabled = !item.enabled;
      int32_t priority = -1;
      source->GetRestartPriority(item.vmId, enabled, priority);
      EXPECT_EQ(item.enabled, enabled);
      EXPECT_EQ(item.priority, priority);
      // The manager answers VmFailover records through it.
      placement->GetRestartPriority(static_cast<Ivex::PlacementType>(0), item.vmId, enabled, priority);
      EXPECT_EQ(item.priority, priority);

      std::map<std::string, bool> enabledMap;
      std::map<std::string, int32_t> priorities;
      source->GetRestartPriorities({item.vmId}, enabledMap, priorities);
      EXPECT_EQ(item.plainPriority, priorities[item.vmId]);
      EXPECT_EQ(item.plainPriority != 0, enabledMap[item.vmId]);
   }
   EXPECT_EQ(6, source->GetFtSecondaryPriority());
}

TEST_F(PlacementDataSourceTest, ReadinessFollowsTheConditionAndTheInventoryCopy)
{
   const std::string cleanOff = VmPath("clean-off");
   const std::string cleanOffProtected = VmPath("clean-off-protected");
   manager_->QueueVmChanges({
      Reported(cleanOff, "host-2", "vm-6",
               [](VmStateChange& c) {
                  c.pwrState = Inv::POWERED_OFF;
                  c.cleanPwrOff = std::optional<bool>(true);
                  c.desireProtected = false;
               }),
      Reported(cleanOffProtected, "host-2", "vm-7",
               [](VmStateChange& c) {
                  c.pwrState = Inv::POWERED_OFF;
                  c.cleanPwrOff = std::optional<bool>(true);
                  c.desireProtected = true;
               }),
   });
   // kOn: guest heartbeat green, application heartbeat red; kAgent: no heartbeats.
   Ref<VmHeartbeatStateChange> heartbeat(new VmHeartbeatStateChange(kOn));
   heartbeat->guestHB = 1;
   heartbeat->appHB = 2;
   manager_->QueueVmHeartbeatChanges({heartbeat});
   Drain();

   struct Case {
      std::string condition;
      std::string vmId;
      bool ready;
   };
   const std::vector<Case> cases = {
      {"none", kOff, true},
      {"poweredOn", kUnknown, true},
      {"poweredOn", cleanOff, true},
      {"poweredOn", cleanOffProtected, false},
      {"poweredOn", kRemoteOff, false},
      {"poweredOn", kAgent, true},
      {"guestHbStatusGreen", kOn, true},
      {"guestHbStatusGreen", kAgent, false},
      {"appHbStatusGreen", kOn, false},
      {"appHbStatusGreen", cleanOff, true},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.condition + " " + item.vmId);
      ApplySettings("medium", {}, item.condition);
      EXPECT_EQ(item.ready, source->IsVmReady(item.vmId));
   }
}

TEST_F(PlacementDataSourceTest, FailoverHostsAreKeyedAsTheInventoryKeysHosts)
{
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
   Ref<Zeb::Cluster::FailoverHostAdmissionControlPolicy> policy(Zeb::Cluster::FailoverHostAdmissionControlPolicy::Create());
   Ref<Plexo::DataArray<Plexo::MoRef>> hosts(Plexo::DataArray<Plexo::MoRef>::Create());
   hosts->Append(Ivex::MakeHostMoRef("host-own").Get());
   hosts->Append(Ivex::MakeHostMoRef("host-2").Get());
   policy->SetFailoverHosts(hosts.Get());
   qav->SetAdmissionControlEnabled(true);
   qav->SetAdmissionControlPolicy(policy.Get());
   config->SetQavConfig(qav.Get());
   Ref<Ivex::Notifications::ClusterConfigChange> change(new Ivex::Notifications::ClusterConfigChange);
   change->config = config;
   Ref<Ivex::Notifications::Notification<Ivex::Notifications::ClusterConfigChange>> notification(
      new Ivex::Notifications::Notification<Ivex::Notifications::ClusterConfigChange>(change));
   placement->Handle(notification.Get());

   HostIdSet failoverHosts{"stale"};
   source->GetFailoverHosts(failoverHosts);
   EXPECT_EQ((HostIdSet{"__localhost__", "host-2"}), failoverHosts);
}

TEST_F(PlacementDataSourceTest, CompatibleHostsByRestartOrMigration)
{
   using Ivex::Cluster::VmMetadataUtils::QuickDictionary;
   auto entries = [](const std::vector<std::pair<int32_t, std::string>>& list) {
      Ref<Inv::DictionaryEntries> array(Inv::DictionaryEntries::Create());
      for (const auto& entry : list) {
         Ref<Ivex::DictionaryEntry> element(Ivex::DictionaryEntry::Create());
         element->SetIndex(entry.first);
         element->SetName(entry.second);
         array->Append(element.Get());
      }
      return array;
   };
   auto compat = [](uint8_t mask) {
      Ref<Plexo::DataArray<Ivex::VmCompatibility>> array(Plexo::DataArray<Ivex::VmCompatibility>::Create());
      Ref<Ivex::VmCompatibility> entry(Ivex::VmCompatibility::Create());
      entry->SetIndex(0);
      entry->SetCompatMask(std::vector<uint8_t>{mask});
      array->Append(entry.Get());
      return array;
   };
   Ref<Inv::Datastore> datastore = AddDatastore("/ulmo/volumes/ds1", Inv::DATASTORE_TYPE_OTHER);
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      datastore->accessibleHosts = {"__localhost__", "host-2"};
   }
   Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   dictionary->SetHosts(entries({{0, "host-own"}, {1, "host-2"}}).Get());
   dictionary->SetVms(entries({{0, kRemoteOff}}).Get());
   Ref<Ivex::VmCompatMatrix> matrix(Ivex::VmCompatMatrix::Create());
   // Restart on both hosts, migration to host-2 only.
   matrix->SetRestartCompat(compat(0x03).Get());
   matrix->SetGlissenCompat(compat(0x02).Get());
   manager_->SetVmCompatMatrix(matrix, Ref<QuickDictionary>(new QuickDictionary(dictionary.Get())));
   Drain();

   Ivex::Placement::CompatibleHostMap restart{{"stale", {}}};
   source->GetCompatibleHosts({kRemoteOff, kUnknown}, true, restart);
   EXPECT_EQ((Ivex::Placement::CompatibleHostMap{{kRemoteOff, {"__localhost__", "host-2"}}}), restart);
   Ivex::Placement::CompatibleHostMap migration;
   source->GetCompatibleHosts({kRemoteOff}, false, migration);
   EXPECT_EQ((Ivex::Placement::CompatibleHostMap{{kRemoteOff, {"host-2"}}}), migration);
}

// Failed hosts are those where a sent execution of that key and type ended;
// keys without a type and keys without such hosts are left out.
TEST_F(PlacementDataSourceTest, NotPreferredHostsAreTheHostsWhereAnExecutionFailed)
{
   BecomeMaster();
   const std::string failed = VmPath("failed");
   const std::string unsent = VmPath("unsent");
   const std::string untyped = VmPath("untyped");
   const Ivex::PlacementType failover = static_cast<Ivex::PlacementType>(0);
   placement->AddDelayedVmsAt({{failed, failover}, {unsent, failover}, {untyped, failover}}, 100000,
                              Ivex::Placement::NowMicros());

   Ref<Ivex::SimpleHostRecommendation> recommendation(Ivex::SimpleHostRecommendation::Create());
   Ref<Plexo::Array<std::string>> vms(Plexo::Array<std::string>::Create());
   Ref<Plexo::Array<std::string>> types(Plexo::Array<std::string>::Create());
   Ref<Plexo::Array<int32_t>> recommended(Plexo::Array<int32_t>::Create());
   Ref<Plexo::Array<std::string>> hostIndex(Plexo::Array<std::string>::Create());
   for (const std::string& vm : {failed, unsent, untyped}) {
      vms->Append(vm);
      types->Append("VmFailover");
      recommended->Append(0);
   }
   hostIndex->Append("host-2");
   recommendation->SetVms(vms.Get());
   recommendation->SetTypes(types.Get());
   recommendation->SetRecommendedHosts(recommended.Get());
   recommendation->SetHostIndex(hostIndex.Get());
   PlacementManagerImpl::ReservationResults results;
   ASSERT_TRUE(placement->ApplyRecommendation(recommendation, results));
   ASSERT_TRUE(placement->SetVmExecutionHost(failed, "host-2"));
   ASSERT_TRUE(placement->SetVmExecutionHost(untyped, "host-2"));
   placement->HandleFailedPlacement(failover, "host-2",
                                    {{failed, "zeb.fault.FileLocked"}, {untyped, "zeb.fault.FileLocked"}}, "op-1");

   std::unordered_map<std::string, HostIdSet> out;
   source->GetNotPreferredHosts({failed, unsent, untyped, kUnknown},
                                {{failed, "VmFailover"}, {unsent, "VmFailover"}, {kUnknown, "VmFailover"}}, out);
   EXPECT_EQ((std::unordered_map<std::string, HostIdSet>{{failed, {"host-2"}}}), out);

   // Another type of the same key failed nowhere.
   std::unordered_map<std::string, HostIdSet> other;
   source->GetNotPreferredHosts({failed}, {{failed, "FtRestartSecondary"}}, other);
   EXPECT_TRUE(other.empty());
}

TEST_F(PlacementDataSourceTest, CallbackIsSwappedAndTheReadinessFlagStored)
{
   int called = 0;
   PlacementManagerImpl::PlacementDataSourceImpl::Callback first = [&called]() { called += 1; };
   source->SetCallback(first);
   EXPECT_FALSE(first);
   PlacementManagerImpl::PlacementDataSourceImpl::Callback second = [&called]() { called += 10; };
   source->SetCallback(second);
   ASSERT_TRUE(second);
   second();
   EXPECT_EQ(1, called);

   source->SetReadinessFlag(1);
   EXPECT_EQ(1, source->GetReadinessFlag());
   source->SetReadinessFlag(0);
   EXPECT_EQ(0, source->GetReadinessFlag());
}

} // namespace
