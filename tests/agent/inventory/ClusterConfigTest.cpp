// What the inventory keeps of a cluster configuration published on the bus:
// its switches, agent VMs, pre-emptible pairs and fault domains.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/SkarnSupport.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.lodex.host.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/OptionalFields.h"

namespace {

namespace Inv = Ivex::Inventory;
using Ivex::Notifications::ClusterConfigChange;
using Ivex::Notifications::VmStateChange;
using Lattix::Ref;
using OvoTest::Inventory::InventoryFixture;
using FaultDomains = std::unordered_map<std::string, Inv::HostIdSet>;

// The host key that puts a VM on this host in AddVm. Changes about such a VM carry an empty host
// id instead of this key.
const char kLocal[] = "__localhost__";
const std::string kVmA = "/ulmo/volumes/ds1/a/a.cfg";
const std::string kVmB = "/ulmo/volumes/ds1/b/b.cfg";
const std::string kVmC = "/ulmo/volumes/ds1/c/c.cfg";
const std::string kVmD = "/ulmo/volumes/ds1/d/d.cfg";

// A value of a schema type that has no class of its own, with string fields.
Ref<Plexo::DynamicData> MakeData(const char* typeName, const std::map<std::string, std::string>& strings)
{
   // The type is looked up by its schema name at run time and its fields are set by property name.
   // The name must be that of a data object type, and each key of the map one of its string
   // properties.
   auto* type = dynamic_cast<Plexo::DataObjectType*>(Plexo::TypeMap::GetType(typeName));
   Ref<Plexo::Any> value;
   type->CreateInstance(value);
   auto* data = dynamic_cast<Plexo::DynamicData*>(value.Get());
   for (const auto& field : strings) {
      type->FindProperty(field.first)->SetString(data, field.second);
   }
   // The returned Ref is made before value goes out of scope, so the object always has an owner.
   return Ref<Plexo::DynamicData>(data);
}

// One host's storage configuration; no fault domain leaves the field unset,
// an empty host id the host.
struct HostStorage {
   std::string hostId;
   std::optional<std::string> faultDomain;
};

// Both lists are set even when they are empty, so a plain MakeConfig() says "no hosts and no
// pairs" instead of leaving the fields unset. Agent VMs, the required count and the share switch
// are left to the caller.
Ref<Ivex::ConfigInfoEx> MakeConfig(const std::vector<HostStorage>& storage = {},
                                   const std::vector<std::pair<std::string, std::string>>& preemptiblePairs = {})
{
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   Ref<Plexo::DataArray<Zeb::Lodex::Host::ConfigInfo>> hostConfigs(Zeb::Lodex::Host::ConfigInfo::CreateArray());
   for (const HostStorage& host : storage) {
      Ref<Zeb::Lodex::Host::ConfigInfo> hostConfig(Zeb::Lodex::Host::ConfigInfo::Create());
      // An entry can thus have a fault domain but no host, which the fault domain test needs.
      if (!host.hostId.empty()) {
         hostConfig->SetHostSystem(Ivex::MakeHostMoRef(host.hostId).Get());
      }
      if (host.faultDomain) {
         hostConfig->SetFaultDomainInfo(
            MakeData("zeb.lodex.host.ConfigInfo.FaultDomainInfo", {{"name", *host.faultDomain}}).Get());
      }
      hostConfigs->Append(hostConfig.Get());
   }
   config->SetLodexHostConfig(hostConfigs.Get());
   Ref<Plexo::DataArray<Ivex::PreemptibleVmPairInfo>> pairs(Ivex::PreemptibleVmPairInfo::CreateArray());
   for (const auto& pair : preemptiblePairs) {
      Ref<Ivex::PreemptibleVmPairInfo> info(Ivex::PreemptibleVmPairInfo::Create());
      info->SetMonitoredVmCfgFilePath(pair.first);
      info->SetPreemptibleVmCfgFilePath(pair.second);
      pairs->Append(info.Get());
   }
   config->SetPreemptibleVmPairList(pairs.Get());
   return config;
}

// Makes only a typed reference with an id; no pool has to exist behind it.
Ref<Plexo::MoRef> Pool(const std::string& id)
{
   return Plexo::MoRef::Create(dynamic_cast<Plexo::ManagedObjectType*>(Zeb::ResourcePool::GetStaticType()), id);
}

// A started manager that hears cluster configurations as the agent's does.
class ClusterConfigTest : public InventoryFixture {
protected:
   void SetUp() override
   {
      // The manager is started before it is added as a listener, so that it is running when the
      // first configuration arrives.
      ASSERT_TRUE(manager_->Start());
      ASSERT_TRUE(Ivex::Notifications::Notification<ClusterConfigChange>::AddListener(manager_.Get()));
   }
   void TearDown() override
   {
      // Queued work is finished before the manager leaves the bus and before the switches below
      // are set, so that no late configuration is processed in between.
      Drain();
      Ivex::Notifications::Notification<ClusterConfigChange>::RemoveListener(manager_.Get());
      // The host layer's switches are the process's.
      SkarnSupport::SetEnabled(false);
      // The timeout is in microseconds, so this is 60 seconds.
      SkarnSupport::SetPollTimeoutMicros(60 * 1000000LL);
      HalCnx::PropertyUpdateDispatcher::SetMaxObjectUpdates(50);
   }

   // Sends a configuration the way the agent gets one, over the notification bus, and then drains
   // the manager. Callers can check the result at once, including VM changes that the
   // configuration put on the queue.
   void Publish(const Ref<Ivex::ConfigInfoEx>& config,
                const Ivex::Cluster::ClusterConfigValues& values = Ivex::Cluster::ClusterConfigValues())
   {
      Ref<ClusterConfigChange> change(new ClusterConfigChange());
      change->config = config;
      change->values = values;
      Ref<Ivex::Notifications::Notification<ClusterConfigChange>> notification(
         new Ivex::Notifications::Notification<ClusterConfigChange>(change));
      notification->Dispatch();
      Drain();
   }

   // The tests look for log lines of the inventory, so its logger is held at the trivia level
   // while log_ collects the text.
   OvoTest::RaisedLogLevel level_{Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log_;
};

// The second case reverses the first within one manager, which shows that a later configuration
// can also switch things off and is not merely added to what was there.
TEST_F(ClusterConfigTest, SwitchesAndAgentVmsFollowEachConfiguration)
{
   struct Case {
      const char* name;
      bool flattenShares;
      bool maskCleanShutdown;
      bool skarn;
      int32_t skarnPollSecs;
      int32_t maxObjectUpdates;
      uint32_t requiredAgentVms;
   };
   const Case cases[] = {
      {"all on", true, true, true, 7, 120, 2},
      {"all off", false, false, false, 0, 50, 0},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      // The switches are first set to the opposite of what the configuration says, so a match
      // afterwards can only come from processing it.
      manager_->flattenShares = !test.flattenShares;
      manager_->maskCleanShutdownForInaccessibleVms = !test.maskCleanShutdown;
      Ref<Ivex::ConfigInfoEx> config = MakeConfig();
      config->SetBrxFlattenSharesEnabled(test.flattenShares);
      Ref<Plexo::DataArray<Ivex::AgentVmInfo>> agents(Ivex::AgentVmInfo::CreateArray());
      Ref<Ivex::AgentVmInfo> agent(Ivex::AgentVmInfo::Create());
      agent->SetVmCfgFilePath(kVmA);
      // The host id contains the case name, so the second pass would fail if the agent VM of the
      // first configuration were still kept.
      agent->SetHostId(std::string("host-") + test.name);
      agents->Append(agent.Get());
      config->SetAgentVmList(agents.Get());
      config->SetNumRequiredAgentVms(static_cast<int32_t>(test.requiredAgentVms));
      Ivex::Cluster::ClusterConfigValues values;
      values.maskCleanShutdownEnabled = test.maskCleanShutdown;
      values.enableSkarnSupport = test.skarn;
      values.skarnPollTimeout = test.skarnPollSecs;
      values.maxWfuObjectUpdates = test.maxObjectUpdates;

      Publish(config, values);

      EXPECT_EQ(test.flattenShares, manager_->flattenShares);
      EXPECT_EQ(test.maskCleanShutdown, manager_->maskCleanShutdownForInaccessibleVms);
      EXPECT_EQ(test.skarn, SkarnSupport::IsEnabled());
      // The configuration gives seconds and the host layer keeps microseconds: 7 becomes 7000000,
      // and 0 stays 0. The product is made in 64 bits.
      EXPECT_EQ(int64_t{test.skarnPollSecs} * 1000000, SkarnSupport::GetPollTimeoutMicros());
      EXPECT_EQ(test.maxObjectUpdates, HalCnx::PropertyUpdateDispatcher::GetMaxObjectUpdates());
      std::string agentHost;
      EXPECT_TRUE(manager_->GetAgentVmInfo(kVmA, agentHost));
      EXPECT_EQ(std::string("host-") + test.name, agentHost);
      EXPECT_EQ(test.requiredAgentVms, manager_->GetRequiredAgentVmCount());
   }
   EXPECT_NE(std::string::npos, log_.Text().find("Processing cluster config notification"));
}

// Each configuration's pairs replace the last ones, a later pair of a
// monitored VM replacing an earlier; cached pools of VMs that are no longer
// pre-emptible go.
TEST_F(ClusterConfigTest, PreemptiblePairsReplaceTheOldOnesAndPruneTheCachedPools)
{
   const std::string m1 = "/ulmo/volumes/ds1/m1/m1.cfg";
   const std::string m2 = "/ulmo/volumes/ds1/m2/m2.cfg";
   const std::string p1 = "/ulmo/volumes/ds1/p1/p1.cfg";
   const std::string p2 = "/ulmo/volumes/ds1/p2/p2.cfg";
   const std::string p3 = "/ulmo/volumes/ds1/p3/p3.cfg";
   const std::string other = "/ulmo/volumes/ds1/other/other.cfg";

   // m1 is paired twice, first with p1 and then with p3, to show which pair wins.
   Publish(MakeConfig({}, {{m1, p1}, {m2, p2}, {m1, p3}}));
   EXPECT_TRUE(manager_->IsMonitoredVm(m1));
   EXPECT_TRUE(manager_->IsMonitoredVm(m2));
   EXPECT_FALSE(manager_->IsMonitoredVm(p1));
   EXPECT_EQ(p3, manager_->GetPreemptibleVm(m1));
   EXPECT_EQ(p2, manager_->GetPreemptibleVm(m2));
   // Losing m1 to p3 does not take p1 out of this set. It holds each pre-emptible VM named in the
   // list, so it can be larger than the number of monitored VMs, here three against two.
   Inv::VmIdSet preemptible;
   manager_->GetPreemptibleVms(preemptible);
   EXPECT_EQ((Inv::VmIdSet{p1, p2, p3}), preemptible);
   EXPECT_NE(std::string::npos,
             log_.Text().find("Received preemptible VM pair; monitoredVm: " + m1 + ", preemptibleVm: " + p3));

   const std::map<std::string, std::string> pools = {
      {p1, "resgroup-p1"}, {p2, "resgroup-p2"}, {p3, "resgroup-p3"}, {other, "resgroup-other"}};
   // One pool is cached for each VM of the first configuration and one for a VM that was never
   // pre-emptible. Caching accepts all four; the pruning is done by the next configuration.
   for (const auto& entry : pools) {
      manager_->CacheResourcePool(entry.first, Pool(entry.second));
   }
   Publish(MakeConfig({}, {{m2, p2}}));

   EXPECT_FALSE(manager_->IsMonitoredVm(m1));
   // A VM that is not monitored yields an empty id and no error.
   EXPECT_EQ("", manager_->GetPreemptibleVm(m1));
   EXPECT_TRUE(manager_->IsPreemptibleVm(p2));
   EXPECT_FALSE(manager_->IsPreemptibleVm(p3));
   Ref<Plexo::MoRef> pool;
   // p1 and p3 are no longer in the list and other never was, so the new configuration has dropped
   // the pools of all three.
   for (const std::string& vmId : {p1, p3, other}) {
      EXPECT_FALSE(manager_->TakeCachedResourcePool(vmId, pool)) << vmId;
   }
   // Only p2 is in both configurations, so its pool survives. The assertion is fatal because pool
   // is used right after it.
   ASSERT_TRUE(manager_->TakeCachedResourcePool(p2, pool));
   EXPECT_EQ("resgroup-p2", pool->GetId());
}

// The fault domains come from the per-host storage configuration while
// multiple fault domains are on; a changed map on a master sends every VM's
// fault domain through the inventory's queue.
TEST_F(ClusterConfigTest, FaultDomainsAreKeptAndAMasterTellsItsVmsOfAChange)
{
   // The VMs cover the ways a domain can be found: two on hosts with a domain, one on a host
   // without and one on this host.
   Ref<OvoTest::Inventory::RecordingListener<VmStateChange>> listener = Listen<VmStateChange>();
   AddVm(kVmA, {"host-1"});
   AddVm(kVmB, {"host-2"});
   AddVm(kVmD, {"host-3"});
   Ref<Inv::Vm> local = AddVm(kVmC, {kLocal});
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      local->localPowerState = Inv::POWERED_ON;
   }
   // The last two entries add nothing to the map: host-3 has no domain, and fd-ghost has no host
   // to go with it. Only fd-east and fd-west are therefore expected.
   const Ref<Ivex::ConfigInfoEx> config = MakeConfig({
      {"host-1", std::string("fd-east")},
      {"host-own", std::string("fd-east")},
      {"host-2", std::string("fd-west")},
      {"host-3", std::nullopt},
      {"", std::string("fd-ghost")},
   });
   const FaultDomains configured = {{"fd-east", {"host-1", "host-own"}}, {"fd-west", {"host-2"}}};
   // VM id to the host its change is about and the fault domain it carries.
   const std::map<std::string, std::pair<std::string, std::string>> everyVm = {
      {kVmA, {"host-1", "fd-east"}},
      {kVmB, {"host-2", "fd-west"}},
      {kVmC, {"", "fd-east"}},
      {kVmD, {"host-3", ""}},
   };
   const std::map<std::string, std::pair<std::string, std::string>> none;

   struct Case {
      const char* name;
      int32_t clusterState;
      bool multiFd;
      FaultDomains before;
      FaultDomains after;
      std::map<std::string, std::pair<std::string, std::string>> changes;
   };
   // Three rules meet in this table. With multiple fault domains off, the old map is neither
   // replaced nor cleared. An equal map sends nothing. A slave keeps the new map but tells no VM.
   // The swapped case has the same domain names and set sizes as the configured map, so a
   // comparison of sizes alone would miss it.
   const Case cases[] = {
      {"multiple fault domains off", Ivex::Notifications::CLUSTER_MASTER, false, {{"fd-old", {"host-9"}}},
       {{"fd-old", {"host-9"}}}, none},
      {"new map on a master", Ivex::Notifications::CLUSTER_MASTER, true, {}, configured, everyVm},
      {"equal map", Ivex::Notifications::CLUSTER_MASTER, true, configured, configured, none},
      {"hosts swapped between domains of the same sizes", Ivex::Notifications::CLUSTER_MASTER, true,
       {{"fd-east", {"host-2", "host-own"}}, {"fd-west", {"host-1"}}}, configured, everyVm},
      {"new map on a slave", Ivex::Notifications::CLUSTER_SLAVE, true, {}, configured, none},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         // The map outlives a pass, so each case sets its own starting point, under the lock that
         // guards the map.
         manager_->faultDomains = test.before;
      }
      manager_->clusterState = test.clusterState;
      // The listener is shared by all cases and keeps collecting, so only dispatches from this
      // index on belong to the current one.
      const size_t dispatchesBefore = listener->Dispatches().size();
      Ivex::Cluster::ClusterConfigValues values;
      values.enableMultiFdSupport = test.multiFd;

      Publish(config, values);

      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         EXPECT_EQ(test.after, manager_->faultDomains);
      }
      const auto dispatches = listener->Dispatches();
      std::map<std::string, std::pair<std::string, std::string>> changes;
      for (size_t index = dispatchesBefore; index < dispatches.size(); ++index) {
         for (const Ref<VmStateChange>& change : dispatches[index].changes) {
            // The fallback text keeps a change without a domain apart from one with an empty
            // domain, which is what kVmD must get.
            changes[change->id] = {change->host, change->vmFaultDomainId.value_or("<unset>")};
         }
      }
      EXPECT_EQ(test.changes, changes);
      // All four changes have to arrive in one batch. Changes are collected by VM id above, so
      // this is also what would show a second round of them.
      EXPECT_LE(dispatches.size() - dispatchesBefore, 1u);
   }
   EXPECT_NE(std::string::npos, log_.Text().find("Added Host host-own to Fd fd-east"));
   EXPECT_NE(std::string::npos, log_.Text().find("Queue vmStateChange for VM " + kVmC + " with Fd Id fd-east"));
}

using ClusterConfigDeathTest = ClusterConfigTest;

// A configuration notification carries exactly one change, with its configuration.
TEST_F(ClusterConfigDeathTest, ANotificationWithoutExactlyOneConfigurationIsFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The threadsafe style runs the test binary again for the child, which then sets up its own
   // started manager instead of inheriting a forked copy.
   Ref<ClusterConfigChange> first(new ClusterConfigChange());
   first->config = MakeConfig();
   Ref<ClusterConfigChange> second(new ClusterConfigChange());
   second->config = MakeConfig();
   const std::vector<Ref<ClusterConfigChange>> two = {first, second};
   using ConfigNotification = Ivex::Notifications::Notification<ClusterConfigChange>;
   Ref<ConfigNotification> twoChanges(new ConfigNotification(two.begin(), two.end()));
   // This one has the right number of changes, but its config was never set. It covers the second
   // half of the rule, while twoChanges covers the first.
   Ref<ConfigNotification> withoutConfig(new ConfigNotification(Ref<ClusterConfigChange>(new ClusterConfigChange())));
   // The handler is called directly and not through the bus, so that the panic happens inside the
   // statement under test.
   INVENTORY_EXPECT_PANIC(manager_->ProcessClusterConfigChange(twoChanges.Get()), "ASSERT");
   INVENTORY_EXPECT_PANIC(manager_->ProcessClusterConfigChange(withoutConfig.Get()), "ASSERT");
}

} // namespace

namespace {

// What the inventory keeps of a configuration, in one line.
std::string KeptOfConfig(Inv::InventoryManagerImpl& manager)
{
   // Stays empty if the configuration kept no agent VM for kVmC, so a lost agent list shows up in
   // the text.
   std::string agentVm;
   manager.GetAgentVmInfo(kVmC, agentVm);
   const bool monitored = manager.IsMonitoredVm(kVmA);
   // The getters are called before the lock is taken; it covers the two members that are read
   // directly below.
   YoxMutex::ScopedLock hold(manager.inventoryLock.Get());
   std::string text = "agentVm=" + agentVm + " required=" + std::to_string(manager.requiredAgentVms) +
                      " monitored=" + std::to_string(monitored) + " fds=";
   // Copying into an ordered map sorts the domains by name, so that equal contents give equal text
   // whatever the order of the hash map. Only the number of hosts is written for each domain, such
   // as "fd-east:1;".
   for (const auto& domain : std::map<std::string, Inv::HostIdSet>(manager.faultDomains.begin(),
                                                                     manager.faultDomains.end())) {
      text += domain.first + ":" + std::to_string(domain.second.size()) + ";";
   }
   return text;
}

} // namespace

// A configuration with any one optional field unset, at any depth: the
// inventory takes what is there without ending the agent, and the whole
// configuration after it is kept as it was before.
TEST_F(ClusterConfigTest, AConfigurationWithAnyOneOptionalFieldUnsetIsTakenAndTheWholeOneStillApplies)
{
   // As a master with a VM on host-1, the manager also goes through telling VMs of changed domains
   // whenever a variant alters the map.
   manager_->clusterState = Ivex::Notifications::CLUSTER_MASTER;
   AddVm(kVmD, {"host-1"});
   // Each call builds a new configuration, so a field unset in one variant cannot be missing from
   // the next or from the whole one.
   auto make = []() {
      Ref<Ivex::ConfigInfoEx> config =
         MakeConfig({{"host-1", std::string("fd-east")}, {"host-2", std::string("fd-west")}}, {{kVmA, kVmB}});
      Ref<Plexo::DataArray<Ivex::AgentVmInfo>> agents(Ivex::AgentVmInfo::CreateArray());
      Ref<Ivex::AgentVmInfo> agent(Ivex::AgentVmInfo::Create());
      agent->SetVmCfgFilePath(kVmC);
      agent->SetHostId("host-1");
      agents->Append(agent.Get());
      config->SetAgentVmList(agents.Get());
      config->SetNumRequiredAgentVms(2);
      return config;
   };
   Ivex::Cluster::ClusterConfigValues values;
   values.enableMultiFdSupport = true;
   Publish(make(), values);
   const std::string whole = KeptOfConfig(*manager_);
   // Pins the text once. Without this, the comparisons with whole below could hold for a
   // configuration of which nothing was kept.
   ASSERT_EQ("agentVm=host-1 required=2 monitored=1 fds=fd-east:1;fd-west:1;", whole);

   // Counted so that a walk that finds no optional fields cannot pass as a success.
   int variants = 0;
   OvoTest::ForEachWithoutOneOptionalField<Ivex::ConfigInfoEx>(
      make, [&](const Ref<Ivex::ConfigInfoEx>& config, const std::string& field) {
         SCOPED_TRACE(field);
         ++variants;
         Publish(config, values);
         const std::string kept = KeptOfConfig(*manager_);
         // The required count stays as the last configuration that had one set it.
         EXPECT_NE(std::string::npos, kept.find(" required=2 ")) << kept;
         // The whole configuration goes in again after each variant. The exact comparison shows
         // that nothing of the incomplete one sticks, and it also gives the next variant the same
         // starting point.
         Publish(make(), values);
         EXPECT_EQ(whole, KeptOfConfig(*manager_));
      });
   // The lists, their elements' optional parts and the count.
   EXPECT_GE(variants, 4);
}
