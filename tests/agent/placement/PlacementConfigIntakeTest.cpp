// The placement manager's intake of cluster configuration changes: what each
// configuration leaves in the policy settings, as the engines read them
// through the data source and the state dump shows them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/placement/PlacementDataSourceImpl.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/NotPlacedVms.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "lattix/main/Ref.h"
#include "lib/featureStateSwitch/FeatureState.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/MoRef.h"
#include "tests/agent/placement/PlacementOutcomeFixture.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/TestClock.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/execution/RecordingExecutionManager.h"

using Ivex::Placement::PlacementManagerImpl;
using Lattix::Ref;
namespace Notifications = Ivex::Notifications;
namespace Cluster = Zeb::Cluster;

namespace {

using Config = Ref<Ivex::ConfigInfoEx>;
using Build = std::function<void(Ivex::ConfigInfoEx&)>;

// The cluster manager as the data source asks it: this agent is "host-own".
class OwnHostClusterManager : public OvoTest::IdleClusterManager {
public:
   void GetHostId(std::string& out) override { out = "host-own"; }
};

// Create takes the managed object type, while the static type is handed out under a more general
// one, hence the cast.
Ref<Plexo::MoRef> VmRef(const std::string& id)
{
   return Plexo::MoRef::Create(dynamic_cast<Plexo::ManagedObjectType*>(Zeb::VirtualMachine::GetStaticType()), id);
}

// The flag applies to the whole array: true makes host references, false VM references. The order
// of the ids is kept, and an empty list gives an empty array, not null.
Ref<Plexo::DataArray<Plexo::MoRef>> Refs(const std::vector<std::string>& ids, bool hosts)
{
   Ref<Plexo::DataArray<Plexo::MoRef>> array(Plexo::DataArray<Plexo::MoRef>::Create());
   for (const std::string& id : ids) {
      array->Append((hosts ? Ivex::MakeHostMoRef(id) : VmRef(id)).Get());
   }
   return array;
}

// Each call starts from a new object, so whatever the builder does not touch stays unset. The
// cases rely on this to tell "unset" from "switched off".
Config MakeConfig(const Build& build)
{
   Config config(Ivex::ConfigInfoEx::Create());
   build(*config);
   return config;
}

// A configuration with HA settings; `fill` adds to them.
Build Qav(const std::function<void(Cluster::QavConfigInfo&)>& fill)
{
   // The fill function is captured by value because the table of cases keeps the builder long
   // after the argument to Qav is gone.
   return [fill](Ivex::ConfigInfoEx& config) {
      Ref<Cluster::QavConfigInfo> qav(Cluster::QavConfigInfo::Create());
      fill(*qav);
      config.SetQavConfig(qav.Get());
   };
}

std::function<void(Cluster::QavConfigInfo&)> FailoverHosts(const std::vector<std::string>& hosts)
{
   return [hosts](Cluster::QavConfigInfo& qav) {
      Ref<Cluster::FailoverHostAdmissionControlPolicy> policy(Cluster::FailoverHostAdmissionControlPolicy::Create());
      policy->SetFailoverHosts(Refs(hosts, true).Get());
      // Admission control is switched on together with the policy, since a configuration with it
      // switched off empties the failover hosts.
      qav.SetAdmissionControlEnabled(true);
      qav.SetAdmissionControlPolicy(policy.Get());
   };
}

// -2 means "do not set the timeout", because -1 is a value the cases pass on purpose: together
// with "clusterRestartPriority" it makes the VM take the cluster's timeout.
Ref<Cluster::QavVmSettings> Priority(const std::string& priority, int32_t timeout = -2)
{
   Ref<Cluster::QavVmSettings> settings(Cluster::QavVmSettings::Create());
   if (!priority.empty()) {
      settings->SetRestartPriority(priority);
   }
   if (timeout != -2) {
      settings->SetRestartPriorityTimeout(timeout);
   }
   return settings;
}

// condition "" and delay -2: unset.
Ref<Cluster::VmReadiness> Readiness(const std::string& condition, int32_t delay)
{
   Ref<Cluster::VmReadiness> readiness(Cluster::VmReadiness::Create());
   if (!condition.empty()) {
      readiness->SetReadyCondition(condition);
   }
   // -1 gets through here as a real delay. With "useClusterDefault" it selects the cluster's own,
   // so /follows.cfg ends up with 20.
   if (delay != -2) {
      readiness->SetPostReadyDelay(delay);
   }
   return readiness;
}

// Per-VM settings; a null entry stands for a VM entry without settings.
void VmSettings(Ivex::ConfigInfoEx& config, const std::vector<std::pair<std::string, Ref<Cluster::QavVmSettings>>>& vms)
{
   Ref<Plexo::DataArray<Cluster::QavVmConfigInfo>> array(Plexo::DataArray<Cluster::QavVmConfigInfo>::Create());
   for (const auto& vm : vms) {
      // The array is typed on the Cluster class, but the entries are of the Ivex one, which
      // carries the configuration file path. That path is what the checks later look the settings
      // up by.
      Ref<Ivex::QavVmConfigInfo> entry(Ivex::QavVmConfigInfo::Create());
      entry->SetCfgFilePath(vm.first);
      if (vm.second) {
         entry->SetQavSettings(vm.second.Get());
      }
      array->Append(entry.Get());
   }
   config.SetQavVmConfig(array.Get());
}

void Orchestration(Ivex::ConfigInfoEx& config, const Ref<Cluster::VmReadiness>& cluster,
                   const std::vector<std::pair<std::string, Ref<Cluster::VmReadiness>>>& vms)
{
   // A null cluster readiness leaves the orchestration block unset, while the per-VM array is set
   // in either case, even if empty.
   if (cluster) {
      Ref<Cluster::OrchestrationInfo> orchestration(Cluster::OrchestrationInfo::Create());
      orchestration->SetDefaultVmReadiness(cluster.Get());
      config.SetOrchestration(orchestration.Get());
   }
   Ref<Plexo::DataArray<Cluster::VmOrchestrationInfo>> array(Plexo::DataArray<Cluster::VmOrchestrationInfo>::Create());
   for (const auto& vm : vms) {
      Ref<Ivex::VmOrchestrationInfo> entry(Ivex::VmOrchestrationInfo::Create());
      entry->SetCfgFilePath(vm.first);
      // All entries share one reference, so here it is the path that tells the VMs apart. No group
      // made by Dependencies contains this id.
      entry->SetVm(VmRef("vm-any").Get());
      if (vm.second) {
         entry->SetVmReadiness(vm.second.Get());
      }
      array->Append(entry.Get());
   }
   config.SetVmOrchestration(array.Get());
}

// One dependency rule by group names: the VMs of the first group depend on those of the second.
// The names are not checked here, so a case can name a group that does not exist.
struct RuleCase {
   std::string vmGroup;
   std::string dependsOn;
   // -1 unset, 0 false, 1 true.
   int enabled = 1;
};

// VM groups "db" {vm-1, vm-2}, "web" {vm-4}, "storage" {vm-3, vm-5}, and the host group "hosts".
void Dependencies(Ivex::ConfigInfoEx& config, const std::vector<RuleCase>& rules)
{
   Ref<Plexo::DataArray<Cluster::GroupInfo>> groups(Plexo::DataArray<Cluster::GroupInfo>::Create());
   const std::vector<std::pair<std::string, std::vector<std::string>>> vmGroups = {
      {"db", {"vm-1", "vm-2"}}, {"web", {"vm-4"}}, {"storage", {"vm-3", "vm-5"}}};
   for (const auto& entry : vmGroups) {
      Ref<Cluster::VmGroup> group(Cluster::VmGroup::Create());
      group->SetName(entry.first);
      group->SetVm(Refs(entry.second, false).Get());
      groups->Append(group.Get());
   }
   // This group can be found by its name but is not a VM group, which lets a rule point at a group
   // of the wrong kind.
   Ref<Cluster::HostGroup> hosts(Cluster::HostGroup::Create());
   hosts->SetName("hosts");
   groups->Append(hosts.Get());
   config.SetGroup(groups.Get());

   Ref<Plexo::DataArray<Cluster::RuleInfo>> array(Plexo::DataArray<Cluster::RuleInfo>::Create());
   // A rule of another type goes first and is enabled, so the intake has to pass over it because
   // of its type, and must still reach the dependency rules behind it.
   Ref<Cluster::VmHostRuleInfo> other(Cluster::VmHostRuleInfo::Create());
   other->SetEnabled(true);
   array->Append(other.Get());
   for (const RuleCase& item : rules) {
      Ref<Cluster::DependencyRuleInfo> rule(Cluster::DependencyRuleInfo::Create());
      rule->SetVmGroup(item.vmGroup);
      rule->SetDependsOnVmGroup(item.dependsOn);
      // Leaving the field unset is a case of its own: the intake must treat such a rule as not
      // enabled.
      if (item.enabled >= 0) {
         rule->SetEnabled(item.enabled == 1);
      }
      array->Append(rule.Get());
   }
   config.SetRule(array.Get());
}

class PlacementConfigIntakeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      events->Install();
      Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>(new OwnHostClusterManager));
      Ivex::Dakt::SetDaktVmReservationManager(
         Ref<Ivex::Dakt::DaktVmReservationManagerImpl>(new Ivex::Dakt::DaktVmReservationManagerImpl));
      // Comes last, so that the manager is built with the event, cluster and reservation managers
      // already in place.
      Fresh();
   }
   void TearDown() override
   {
      // What SetUp installs is reached through namespace-level setters and would otherwise still
      // be there for the next test.
      events->Uninstall();
      Ivex::Placement::SetPlacementService(nullptr);
      Ivex::Dakt::SetDaktVmReservationManager(nullptr);
      Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>());
   }

public:
   // Public: the table's checks reach them.
   void Fresh()
   {
      Ivex::Placement::SetPlacementService(nullptr);
      // A new manager brings the default settings back, so nothing carries over between the cases
      // of the table. The data source has to be fetched again because the old one came from the
      // previous manager.
      manager = new PlacementManagerImpl;
      source = manager->GetDataSource();
   }

   // The handler is called directly, without a bus, so a check can read the settings as soon as
   // this returns. Values left out are the defaults of ClusterConfigValues.
   void Apply(const Config& config, const Ivex::Cluster::ClusterConfigValues& values = {})
   {
      Ref<Notifications::ClusterConfigChange> change(new Notifications::ClusterConfigChange);
      change->config = config;
      change->values = values;
      Ref<Notifications::Notification<Notifications::ClusterConfigChange>> notification(
         new Notifications::Notification<Notifications::ClusterConfigChange>(change));
      manager->Handle(notification.Get());
   }

   void BecomeState(int32_t state)
   {
      Ref<Notifications::Notification<Notifications::ClusterStateChange>> notification(
         new Notifications::Notification<Notifications::ClusterStateChange>(
            Ref<Notifications::ClusterStateChange>(new Notifications::ClusterStateChange(state))));
      manager->Handle(notification.Get());
   }

   // The master's dump of the settings.
   std::string Dump()
   {
      // The manager writes into this writer while it handles the notification, so the text is read
      // only afterwards.
      Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
      Ref<Notifications::DumpStateChange> change(new Notifications::DumpStateChange);
      change->writer = writer.Get();
      Ref<Notifications::Notification<Notifications::DumpStateChange>> notification(
         new Notifications::Notification<Notifications::DumpStateChange>(change));
      manager->Handle(notification.Get());
      return writer->GetString();
   }

   Ivex::Placement::HostIdSet FailoverHostsOf()
   {
      // The set starts with an entry that no configuration names. If the data source added to the
      // set without clearing it first, "stale" would turn up in the exact comparisons and in the
      // checks for an empty set.
      Ivex::Placement::HostIdSet hosts{"stale"};
      source->GetFailoverHosts(hosts);
      return hosts;
   }

   int32_t PriorityOf(const std::string& vmId, bool& enabled)
   {
      // The starting value differs from the priorities the checks expect, 4 and 0, so a call that
      // leaves it unwritten is noticed.
      int32_t priority = -1;
      source->GetRestartPriority(vmId, enabled, priority);
      return priority;
   }

   std::vector<std::string> DependenciesOf(const std::string& vmId)
   {
      std::vector<std::string> dependencies;
      source->GetDependencies(vmId, dependencies);
      return dependencies;
   }

   OvoTest::TestClock clock;
   Ref<OvoTest::RecordingEventManager> events{new OvoTest::RecordingEventManager};
   Ref<PlacementManagerImpl> manager;
   Ref<PlacementManagerImpl::PlacementDataSourceImpl> source;
};

bool Has(const std::string& text, const std::string& fragment)
{
   return text.find(fragment) != std::string::npos;
}

TEST_F(PlacementConfigIntakeTest, EachConfigurationLeavesItsSettings)
{
   struct Case {
      const char* name;
      // Applied in order; the checks follow the last one.
      std::vector<Build> configs;
      // Runs once per case and gets the log of all the configurations of that case, not just of
      // the last. The checks are lambdas outside the class, so they work on the fixture passed to
      // them.
      std::function<void(PlacementConfigIntakeTest& test, const std::string& log)> check;
   };
   const std::vector<Case> cases = {
      {"without HA settings nothing of them changes",
       {[](Ivex::ConfigInfoEx&) {}},
       [](PlacementConfigIntakeTest& test, const std::string& log) {
          const std::string dump = test.Dump();
          EXPECT_TRUE(Has(dump, "\t _isFailoverEnabled = true\n\t _isHostMonitoringEnabled = true\n")) << dump;
          // Apply was given 9, yet the default of 6 stays: without HA settings the parsed values
          // are not taken over. The next case, which has HA settings, expects the 9.
          EXPECT_EQ(6, test.manager->GetConfigValues().maxVmRestartCount);
          EXPECT_FALSE(Has(log, "Update _qavOptions"));
          EXPECT_TRUE(Has(log, "Finish processing new config"));
       }},
      {"failover and host monitoring switched off, the parsed values taken",
       {Qav([](Cluster::QavConfigInfo& qav) {
          qav.SetEnabled(false);
          qav.SetHostMonitoring("disabled");
       })},
       [](PlacementConfigIntakeTest& test, const std::string& log) {
          const std::string dump = test.Dump();
          EXPECT_TRUE(Has(dump, "\t _isFailoverEnabled = false\n\t _isHostMonitoringEnabled = false\n")) << dump;
          EXPECT_TRUE(Has(log, "Failover is disabled"));
          EXPECT_TRUE(Has(log, "Host monitoring is disabled"));
          EXPECT_TRUE(Has(log, "Update _qavOptions"));
          EXPECT_EQ(9, test.manager->GetConfigValues().maxVmRestartCount);
          Ivex::Cluster::ClusterConfigValues copy;
          // The engines read the values through the data source, so its copy has to agree with
          // what the manager itself returns.
          test.source->GetConfigValues(copy);
          EXPECT_EQ(9, copy.maxVmRestartCount);
          // Admission control unset: the failover hosts stay.
          EXPECT_FALSE(Has(log, "Disable failover hosts"));
          EXPECT_FALSE(Has(log, "failover hosts specified"));
       }},
      {"failover hosts keyed as the inventory keys them, the own one as __localhost__",
       {Qav(FailoverHosts({"host-own", "host-2"}))},
       [](PlacementConfigIntakeTest& test, const std::string& log) {
          // The agent's own id, "host-own", has to become the inventory's key for the local host,
          // while "host-2" stays as it is.
          EXPECT_EQ((Ivex::Placement::HostIdSet{"__localhost__", "host-2"}), test.FailoverHostsOf());
          EXPECT_TRUE(Has(log, "Add failover host host-2"));
          EXPECT_TRUE(Has(log, "2 failover hosts specified"));
          // The dump shows the id as configured, not the translated key.
          EXPECT_TRUE(Has(test.Dump(), "host-own "));
       }},
      {"admission control without a policy keeps the previous failover hosts",
       {Qav(FailoverHosts({"host-2"})), Qav([](Cluster::QavConfigInfo& qav) { qav.SetAdmissionControlEnabled(true); })},
       [](PlacementConfigIntakeTest& test, const std::string&) {
          // The second configuration switches admission control on but names no policy, so
          // "host-2" can only come from the first one.
          EXPECT_EQ((Ivex::Placement::HostIdSet{"host-2"}), test.FailoverHostsOf());
       }},
      {"another admission control policy empties them",
       {Qav(FailoverHosts({"host-2"})),
        Qav([](Cluster::QavConfigInfo& qav) {
           qav.SetAdmissionControlEnabled(true);
           Ref<Cluster::FailoverLevelAdmissionControlPolicy> policy(Cluster::FailoverLevelAdmissionControlPolicy::Create());
           qav.SetAdmissionControlPolicy(policy.Get());
        })},
       [](PlacementConfigIntakeTest& test, const std::string& log) {
          EXPECT_TRUE(test.FailoverHostsOf().empty());
          // A policy of another type goes through the normal update with a count of zero.
          // Switching admission control off, in the next case, logs a different line, so the two
          // ways to an empty set are told apart.
          EXPECT_TRUE(Has(log, "0 failover hosts specified"));
       }},
      {"admission control switched off empties them",
       {Qav(FailoverHosts({"host-2"})), Qav([](Cluster::QavConfigInfo& qav) { qav.SetAdmissionControlEnabled(false); })},
       [](PlacementConfigIntakeTest& test, const std::string& log) {
          EXPECT_TRUE(test.FailoverHostsOf().empty());
          EXPECT_TRUE(Has(log, "Disable failover hosts"));
       }},
      {"cluster defaults and per-VM settings; a later configuration drops the old per-VM ones",
       {[](Ivex::ConfigInfoEx& config) { VmSettings(config, {{"/old.cfg", Priority("disabled")}}); },
        [](Ivex::ConfigInfoEx& config) {
           // Qav returns a builder, which is applied at once to the configuration in hand so that
           // the defaults and the per-VM entries arrive in the same change.
           Qav([](Cluster::QavConfigInfo& qav) { qav.SetDefaultVmSettings(Priority("high", 300).Get()); })(config);
           VmSettings(config, {{"/follows.cfg", Priority("clusterRestartPriority", -1)},
                               {"/off.cfg", Priority("disabled", 90)},
                               {"/bare.cfg", Ref<Cluster::QavVmSettings>()}});
        }},
       [](PlacementConfigIntakeTest& test, const std::string& log) {
          bool enabled = false;
          // "high" in the cluster defaults reads back as 4. /follows.cfg asks for the cluster's
          // priority, /old.cfg no longer has an entry, and /bare.cfg has one without settings, so
          // all three come to 4.
          EXPECT_EQ(4, test.PriorityOf("/follows.cfg", enabled));
          EXPECT_TRUE(enabled);
          EXPECT_EQ(4, test.PriorityOf("/old.cfg", enabled));
          EXPECT_EQ(4, test.PriorityOf("/bare.cfg", enabled));
          // "disabled" reads back as priority 0 with the enabled flag cleared, but the VM's own
          // timeout of 90 is still kept and returned.
          EXPECT_EQ(0, test.PriorityOf("/off.cfg", enabled));
          EXPECT_FALSE(enabled);
          EXPECT_EQ(300, test.source->GetRestartPriorityTimeout("/follows.cfg"));
          EXPECT_EQ(90, test.source->GetRestartPriorityTimeout("/off.cfg"));
          EXPECT_TRUE(Has(log, "Update clusterVmDefaults"));
          EXPECT_TRUE(Has(log, "Update qavVmConfig for /off.cfg"));
          // An entry without settings is skipped altogether: it leaves no log line, and no record
          // in the dump.
          EXPECT_FALSE(Has(log, "Update qavVmConfig for /bare.cfg"));
          const std::string dump = test.Dump();
          EXPECT_TRUE(Has(dump, "vm = /off.cfg\n"));
          EXPECT_FALSE(Has(dump, "vm = /old.cfg\n"));
          EXPECT_FALSE(Has(dump, "vm = /bare.cfg\n"));
       }},
      {"a cluster ready condition needs readiness checks; VMs may follow it",
       {[](Ivex::ConfigInfoEx& config) {
          Orchestration(config, Readiness("poweredOn", 20),
                        {{"/follows.cfg", Readiness("useClusterDefault", -1)},
                         {"/own.cfg", Readiness("appHbStatusGreen", 5)},
                         {"/bare.cfg", Ref<Cluster::VmReadiness>()}});
       }},
       [](PlacementConfigIntakeTest& test, const std::string& log) {
          // The cluster's "poweredOn" reads back as 1 and is enough to raise the flag.
          // /follows.cfg resolves to the cluster's pair of 1 and 20, /own.cfg keeps its own 3 and
          // 5, and /bare.cfg falls back to 1.
          EXPECT_EQ(1, test.source->GetReadinessFlag());
          EXPECT_EQ(1, test.source->GetReadyCondition("/follows.cfg"));
          EXPECT_EQ(20, test.source->GetPostReadyDelay("/follows.cfg"));
          EXPECT_EQ(3, test.source->GetReadyCondition("/own.cfg"));
          EXPECT_EQ(5, test.source->GetPostReadyDelay("/own.cfg"));
          EXPECT_EQ(1, test.source->GetReadyCondition("/bare.cfg"));
          EXPECT_TRUE(Has(log, "Update cluster orchestration settings"));
          EXPECT_TRUE(Has(log, "Update Vm Orchestration settings for /own.cfg"));
          EXPECT_FALSE(Has(log, "Update Vm Orchestration settings for /bare.cfg"));
       }},
      {"no condition and no positive delay anywhere: no readiness checks",
       {[](Ivex::ConfigInfoEx& config) {
          // None of these values may raise the flag: 0 is not positive, -1 only refers to the
          // cluster's delay of 0, and /b.cfg sets neither field.
          Orchestration(config, Readiness("none", 0),
                        {{"/a.cfg", Readiness("useClusterDefault", -1)}, {"/b.cfg", Readiness("", -2)}});
       }},
       [](PlacementConfigIntakeTest& test, const std::string&) {
          EXPECT_EQ(0, test.source->GetReadinessFlag());
          EXPECT_EQ(0, test.source->GetReadyCondition("/a.cfg"));
       }},
      {"one VM with a positive delay is enough; a later configuration without it clears the flag",
       {[](Ivex::ConfigInfoEx& config) {
          // /b.cfg sets no condition, so its delay of 30 alone has to raise the flag. It comes
          // after an entry that asks for nothing, so the search must not end at the first VM.
          Orchestration(config, Readiness("none", 0), {{"/a.cfg", Readiness("none", 0)}, {"/b.cfg", Readiness("", 30)}});
       }},
       [](PlacementConfigIntakeTest& test, const std::string&) {
          EXPECT_EQ(1, test.source->GetReadinessFlag());
          EXPECT_EQ(30, test.source->GetPostReadyDelay("/b.cfg"));
          // The second configuration is applied inside the check because the flag has to be seen
          // raised before it is replaced. By then the loop has already compared the engine
          // configuration.
          test.Apply(MakeConfig([](Ivex::ConfigInfoEx&) {}));
          EXPECT_EQ(0, test.source->GetReadinessFlag());
          EXPECT_EQ(0, test.source->GetPostReadyDelay("/b.cfg"));
       }},
      {"enabled dependency rules between VM groups",
       {[](Ivex::ConfigInfoEx& config) {
          // The first two rules count. The third is disabled and the fourth leaves the field
          // unset, so neither may add dependencies.
          Dependencies(config, {{"db", "storage", 1}, {"web", "db", 1}, {"web", "storage", 0}, {"storage", "web", -1}});
       }},
       [](PlacementConfigIntakeTest& test, const std::string& log) {
          EXPECT_EQ((std::vector<std::string>{"vm-3", "vm-5"}), test.DependenciesOf("vm-1"));
          EXPECT_EQ((std::vector<std::string>{"vm-3", "vm-5"}), test.DependenciesOf("vm-2"));
          // Dependencies are direct ones: "web" depends on "db", which depends on "storage", yet
          // vm-4 gets the two VMs of "db" and not vm-3 or vm-5.
          EXPECT_EQ((std::vector<std::string>{"vm-1", "vm-2"}), test.DependenciesOf("vm-4"));
          // vm-3 is in "storage", whose rule has no enabled value, so it depends on nothing.
          EXPECT_TRUE(test.DependenciesOf("vm-3").empty());
          EXPECT_FALSE(Has(log, "VmGroup or DependsOnVmGroup is null"));
       }},
      {"group members are known by the paths the per-VM entries pair with their references",
       {[](Ivex::ConfigInfoEx& config) {
          Dependencies(config, {{"db", "storage", 1}});
          Ref<Plexo::DataArray<Cluster::QavVmConfigInfo>> vms(Plexo::DataArray<Cluster::QavVmConfigInfo>::Create());
          Ref<Ivex::QavVmConfigInfo> settings(Ivex::QavVmConfigInfo::Create());
          // Pairs vm-1 with /db1.cfg by way of the HA settings entry. vm-3 gets its path from an
          // orchestration entry below, so both sources of pairs are covered.
          settings->SetKey(VmRef("vm-1").Get());
          settings->SetCfgFilePath("/db1.cfg");
          vms->Append(settings.Get());
          config.SetQavVmConfig(vms.Get());
          Ref<Plexo::DataArray<Cluster::VmOrchestrationInfo>> readiness(
             Plexo::DataArray<Cluster::VmOrchestrationInfo>::Create());
          Ref<Ivex::VmOrchestrationInfo> entry(Ivex::VmOrchestrationInfo::Create());
          entry->SetVm(VmRef("vm-3").Get());
          entry->SetCfgFilePath("/storage3.cfg");
          readiness->Append(entry.Get());
          config.SetVmOrchestration(readiness.Get());
       }},
       [](PlacementConfigIntakeTest& test, const std::string&) {
          // "db" depends on "storage", whose vm-3 has a path and is listed under it, while vm-5
          // has none and keeps its id. The same holds for the VM asked about: vm-2 is still found
          // by id.
          EXPECT_EQ((std::vector<std::string>{"/storage3.cfg", "vm-5"}), test.DependenciesOf("/db1.cfg"));
          EXPECT_EQ((std::vector<std::string>{"/storage3.cfg", "vm-5"}), test.DependenciesOf("vm-2"));
          // Once a path is known it replaces the id as the key, so the old id finds nothing.
          EXPECT_TRUE(test.DependenciesOf("vm-1").empty());
       }},
      {"a rule naming a host group or a missing group: error, no dependencies",
       {[](Ivex::ConfigInfoEx& config) { Dependencies(config, {{"db", "storage", 1}}); },
        [](Ivex::ConfigInfoEx& config) { Dependencies(config, {{"db", "hosts", 1}, {"missing", "db", 1}}); }},
       [](PlacementConfigIntakeTest& test, const std::string& log) {
          EXPECT_TRUE(test.DependenciesOf("vm-1").empty());
          EXPECT_TRUE(Has(log, "VmGroup or DependsOnVmGroup is null"));
       }},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      Fresh();
      // The change of state comes before the log is captured, so its lines cannot be mistaken for
      // those of the intake.
      BecomeState(Notifications::CLUSTER_MASTER);
      // The checks search for single lines of the intake, so the placement logger has to let
      // detailed lines through before the first configuration is applied.
      OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_VERBOSE);
      OvoTest::CapturedLog log;
      Config last;
      for (const Build& build : item.configs) {
         last = MakeConfig(build);
         Ivex::Cluster::ClusterConfigValues values;
         // Differs from the default of 6, so the checks can tell whether the parsed values were
         // taken over.
         values.maxVmRestartCount = 9;
         Apply(last, values);
      }
      // Compares pointers: the manager must hand out the last configuration object itself, even
      // when it had no HA settings.
      EXPECT_EQ(last.Get(), manager->GetEngineConfig().Get());
      item.check(*this, log.Text());
   }
}

// The intake on a master with records and the real inventory.
class PlacementConfigIntakeRecordsTest : public OvoTest::Placement::PlacementOutcomeFixture {
protected:
   void SetUp() override
   {
      PlacementOutcomeFixture::SetUp();
      // Installed after the base fixture is ready, and removed again only once that fixture has
      // been taken down.
      Ivex::Execution::SetExecutionManager(execution);
   }
   void TearDown() override
   {
      PlacementOutcomeFixture::TearDown();
      Ivex::Execution::SetExecutionManager(nullptr);
   }

   // As the bus hands it to the inventory, then to placement.
   void Apply(const Config& config)
   {
      Ref<Notifications::ClusterConfigChange> change(new Notifications::ClusterConfigChange);
      change->config = config;
      Ref<Notifications::Notification<Notifications::ClusterConfigChange>> notification(
         new Notifications::Notification<Notifications::ClusterConfigChange>(change));
      manager_->ProcessClusterConfigChange(notification.Get());
      manager->Handle(notification.Get());
   }

   // Reports one VM as not placeable, in the form the manager takes an engine's result. The same
   // fault serves as fault and as event fault, and the reservation results are dropped because
   // these tests do not look at them.
   void Report(const std::string& vmId, const Ref<Plexo::MethodFault>& fault)
   {
      Ivex::Placement::NotPlacedList list;
      Ivex::Placement::AddNotPlacedVm(vmId, Ivex::NotPlacedVmInfo::VmStatus::VmCannotPlace, "VmFailover", fault, fault,
                                      "host-2", list);
      Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>> entries(Ivex::NotPlacedVmInfo::CreateArray());
      for (const auto& entry : list) {
         entries->Append(entry.Get());
      }
      PlacementManagerImpl::ReservationResults results;
      manager->HandleNotPlacedVms(entries, results);
   }

   Ref<OvoTest::RecordingExecutionManager> execution{new OvoTest::RecordingExecutionManager};
};

// The message decides what follows: with an empty one the VM ends up waiting for resources, while
// the text used in the pre-emption test leads to a remediation.
Ref<Plexo::MethodFault> Insufficient(const std::string& message = std::string())
{
   Ref<Plexo::MethodFault> fault(Zeb::Fault::InsufficientResourcesFault::Create());
   fault->SetMessage(message);
   return fault;
}

TEST_F(PlacementConfigIntakeRecordsTest, OnlyTheMasterResetsRecordsWaitingForResources)
{
   const std::string vmId = "/ulmo/volumes/ds1/vm-a/vm-a.cfg";
   AddVm(vmId, {"host-2"});
   manager->AddVmsToPlace({{vmId, static_cast<Ivex::PlacementType>(0)}});
   EndRequests();
   // A first refusal raises the event for insufficient resources. The record is expected to wait
   // for resources after the second refusal, which is why the steps below run the placement once
   // more.
   Report(vmId, Insufficient());
   ASSERT_TRUE(events->WaitFor("zeb.event.NotEnoughResourcesToStartVmEvent", 1));
   // Moves the test clock past the 60 s back-off so that the retry is due; the empty add then sets
   // off the evaluation that starts it.
   clock_.Advance(60 * Ivex::Placement::kMicrosPerSecond);
   manager->AddVmsToPlace({});
   EndRequests();
   Report(vmId, Insufficient());
   // An assertion, since the rest of the test says nothing unless the record is waiting at this
   // point.
   ASSERT_NE(std::string::npos, RecordLine(vmId).find("Status = AwaitingRrc")) << RecordLine(vmId);

   // A slave takes the settings but keeps the record waiting.
   BecomeState(Notifications::CLUSTER_SLAVE);
   Apply(MakeConfig([](Ivex::ConfigInfoEx&) {}));
   BecomeState(Notifications::CLUSTER_MASTER);
   // The record still waits after the return to master, so the ToBePlaced further down is the work
   // of the configuration and not of the change of state.
   EXPECT_NE(std::string::npos, RecordLine(vmId).find("Status = AwaitingRrc")) << RecordLine(vmId);

   Apply(MakeConfig([](Ivex::ConfigInfoEx&) {}));
   EXPECT_NE(std::string::npos, RecordLine(vmId).find("Status = ToBePlaced")) << RecordLine(vmId);
}

// A termination for a monitored VM is forgotten once its pre-emptible VM is
// no longer configured; the pre-emptible feature is switched on in this build.
TEST_F(PlacementConfigIntakeRecordsTest, TerminationsOfVmsNoLongerPreemptibleAreForgotten)
{
   FeatureState_Init();
   const uint8_t* feature = FeatureState_Lookup("PreemptibleVMs");
   // A null result means the lookup does not know the feature, which is accepted here. Only a
   // feature that is known and switched off stops the test, and the null test comes first to guard
   // the dereference.
   ASSERT_TRUE(feature == nullptr || *feature != 0);
   const std::string monitored = "/ulmo/volumes/ds1/monitored/monitored.cfg";
   const std::string preemptible = "/ulmo/volumes/ds1/spare/spare.cfg";
   Ref<Ivex::Inventory::Vm> spare = AddVm(preemptible, {"host-2"});
   {
      // The power state belongs to the inventory and is written under its lock. The block releases
      // the lock before Apply calls into the inventory below.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      spare->powerState = Ivex::Inventory::POWERED_ON;
   }
   // Without the pair the list is set but empty, which is not the same as leaving it unset. The
   // captured references are safe to use because MakeConfig runs the builder before it returns.
   auto paired = [&](bool withPair) {
      return MakeConfig([&, withPair](Ivex::ConfigInfoEx& config) {
         Ref<Plexo::DataArray<Ivex::PreemptibleVmPairInfo>> pairs(Ivex::PreemptibleVmPairInfo::CreateArray());
         if (withPair) {
            Ref<Ivex::PreemptibleVmPairInfo> pair(Ivex::PreemptibleVmPairInfo::Create());
            pair->SetMonitoredVmCfgFilePath(monitored);
            pair->SetPreemptibleVmCfgFilePath(preemptible);
            pairs->Append(pair.Get());
            // The same pair is listed twice on purpose: the stale VM must still be cleared, and
            // logged, a single time.
            pairs->Append(pair.Get());
         }
         config.SetPreemptibleVmPairList(pairs.Get());
      });
   };
   // The pair has to be known before the refusal is reported, as it is what links the monitored VM
   // to the one that can be terminated for it.
   Apply(paired(true));
   Report(monitored, Insufficient("HA preemptible VM present"));
   ASSERT_TRUE(execution->WaitForRemediations(1));
   // The termination is recorded under the pre-emptible VM, with the host that VM was added on.
   ASSERT_EQ("host-2", manager->GetTerminationHost(preemptible));

   OvoTest::CapturedLog log;
   // The same pairs again must change nothing: the termination and the waiting VM both stay.
   Apply(paired(true));
   EXPECT_EQ("host-2", manager->GetTerminationHost(preemptible));
   std::set<std::string> waiting;
   manager->GetVmsWaitingForPreemption(waiting);
   EXPECT_EQ((std::set<std::string>{monitored}), waiting);

   Apply(paired(false));
   EXPECT_EQ("", manager->GetTerminationHost(preemptible));
   // Emptied by hand, so that the check below does not depend on whether the call replaces the set
   // or adds to it.
   waiting.clear();
   manager->GetVmsWaitingForPreemption(waiting);
   EXPECT_TRUE(waiting.empty());
   const std::string text = log.Text();
   // Equal first and last positions mean the line occurs at most once. They are also equal when it
   // does not occur at all, so the next check is needed to prove that it was logged.
   EXPECT_EQ(text.find("Cleared VM records for stale preemptive VMs; VM: " + preemptible),
             text.rfind("Cleared VM records for stale preemptive VMs; VM: " + preemptible));
   EXPECT_NE(std::string::npos, text.find("Cleared VM records for stale preemptive VMs; VM: " + preemptible));
}

} // namespace
