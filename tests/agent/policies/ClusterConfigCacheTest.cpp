/*
 * Drives the cluster configuration cache through its change handlers and checks what it then
 * answers about VM monitoring, storage-loss protection (APD and PDL responses), agent VMs and FT
 * primaries. Most tests describe a configuration with ConfigBuilder, turn it into a change and
 * pass it straight to HandleChanges on the test's own thread, so the result can be read as soon as
 * the call returns. They then look at the cache's fields, at the providers it hands out and at the
 * log. Two tests start the work queue: one to follow a published notification from end to end, the
 * other to change a provider's sets while another thread reads them.
 */
#include "agent/policies/ClusterConfigCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/notifications/Notification.h"
#include "agent/policies/PolicyLog.h"
#include "common/YoxConfig.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"

using Ivex::Notifications::ClusterConfigChange;
using Ivex::Notifications::VmStateChange;
using Ivex::Policies::ClusterConfigCache;
using Lattix::Ref;
using Settings = Zeb::Cluster::VmComponentProtectionSettings;

namespace {

// A VmComponentProtectionSettings field left unset.
const std::string kUnset;

// An empty string or an absent delay skips the setter, so the field stays unset rather than set to
// an empty value. The tests depend on that difference: an unset field falls back to the cluster or
// built-in value without a marker. A delay of -1 is still set, because the optional holds a value.
Ref<Settings> Dakt(const std::string& apd, const std::string& pdl, std::optional<int32_t> delay,
                   const std::string& apdCleared)
{
   Ref<Settings> settings(Settings::Create());
   if (!apd.empty()) {
      settings->SetVmStorageProtectionForAPD(apd);
   }
   if (!pdl.empty()) {
      settings->SetVmStorageProtectionForPDL(pdl);
   }
   if (delay) {
      settings->SetVmTerminateDelayForAPDSec(*delay);
   }
   if (!apdCleared.empty()) {
      settings->SetVmReactionOnAPDCleared(apdCleared);
   }
   return settings;
}

// Plain inputs for MakeTools, filled by position in the tests, so the order of the fields matters.
// An absent optional or an empty string means "leave the field unset", which keeps clusterSettings
// set to false apart from clusterSettings not given at all.
struct Tools {
   std::optional<bool> clusterSettings;
   std::string vmMonitoring;
   std::optional<int32_t> failureInterval;
   std::optional<int32_t> minUpTime;
   std::optional<int32_t> maxFailures;
   std::optional<int32_t> maxFailureWindow;
};

// Sets just the fields that were given. Tools{} therefore yields a settings object with every
// field unset, which is not the same as having no such object.
Ref<Zeb::Cluster::VmToolsMonitoringSettings> MakeTools(const Tools& tools)
{
   Ref<Zeb::Cluster::VmToolsMonitoringSettings> made(Zeb::Cluster::VmToolsMonitoringSettings::Create());
   if (tools.clusterSettings) {
      made->SetClusterSettings(*tools.clusterSettings);
   }
   if (!tools.vmMonitoring.empty()) {
      made->SetVmMonitoring(tools.vmMonitoring);
   }
   if (tools.failureInterval) {
      made->SetFailureInterval(*tools.failureInterval);
   }
   if (tools.minUpTime) {
      made->SetMinUpTime(*tools.minUpTime);
   }
   if (tools.maxFailures) {
      made->SetMaxFailures(*tools.maxFailures);
   }
   if (tools.maxFailureWindow) {
      made->SetMaxFailureWindow(*tools.maxFailureWindow);
   }
   return made;
}

// Each part is attached only when given: an empty priority, a null dakt and absent tools leave
// their fields unset. Passing Tools{} does attach a tools section, though an empty one, while
// leaving the argument out attaches none.
Ref<Zeb::Cluster::QavVmSettings> VmSettings(const std::string& priority, const Ref<Settings>& dakt,
                                            const std::optional<Tools>& tools = std::nullopt)
{
   Ref<Zeb::Cluster::QavVmSettings> settings(Zeb::Cluster::QavVmSettings::Create());
   if (!priority.empty()) {
      settings->SetRestartPriority(priority);
   }
   if (dakt) {
      settings->SetVmComponentProtectionSettings(dakt.Get());
   }
   if (tools) {
      settings->SetVmToolsMonitoringSettings(MakeTools(*tools).Get());
   }
   return settings;
}

// A configuration with an HA section: failover, host monitoring and
// component protection on, guest monitoring only.
class ConfigBuilder {
public:
   // The HA section is attached to config at once and stays the same object as the qav member, so
   // whatever a test later sets through qav also shows in config. Copying a builder copies the two
   // references and not the objects behind them, so a copy and its source edit the same
   // configuration.
   ConfigBuilder() : config(Ivex::ConfigInfoEx::Create()), qav(Zeb::Cluster::QavConfigInfo::Create())
   {
      qav->SetEnabled(true);
      qav->SetHostMonitoring("enabled");
      qav->SetVmComponentProtecting("enabled");
      qav->SetVmMonitoring("vmMonitoringOnly");
      config->SetQavConfig(qav.Get());
   }

   // Detaches the section from config while the qav member lives on. Options or defaults set after
   // this call no longer reach the configuration, but agent VMs and per-VM entries still do,
   // because they hang on config itself.
   ConfigBuilder& WithoutQav()
   {
      config->SetQavConfig(nullptr);
      return *this;
   }
   // Creates the option list on first use, so a configuration without options has a null list and
   // not an empty one. Keys are appended without a look for duplicates.
   ConfigBuilder& Option(const std::string& key, const std::string& value)
   {
      if (qav->GetOption() == nullptr) {
         Ref<Plexo::DataArray<Zeb::Option::OptionValue>> options(Zeb::Option::OptionValue::CreateArray());
         qav->SetOption(options.Get());
      }
      Ref<Zeb::Option::OptionValue> option(Zeb::Option::OptionValue::Create());
      option->SetKey(key);
      // Values go in as boxed strings even when they stand for numbers: "45" has to be parsed by
      // the receiving side before it can become the interval 45, and a text such as "abc" can be
      // used to make that fail.
      option->SetValue(Plexo::BoxValue(value).Get());
      qav->GetOption()->Append(option.Get());
      return *this;
   }
   ConfigBuilder& Defaults(const Ref<Zeb::Cluster::QavVmSettings>& defaults)
   {
      qav->SetDefaultVmSettings(defaults.Get());
      return *this;
   }
   // Entries keep the order of the calls, which lets tests fetch the first VM's entry again with
   // GetAt(0). With null settings the entry carries just its path.
   ConfigBuilder& Vm(const std::string& path, const Ref<Zeb::Cluster::QavVmSettings>& settings)
   {
      if (config->GetQavVmConfig() == nullptr) {
         Ref<Plexo::DataArray<Zeb::Cluster::QavVmConfigInfo>> entries(Zeb::Cluster::QavVmConfigInfo::CreateArray());
         config->SetQavVmConfig(entries.Get());
      }
      Ref<Ivex::QavVmConfigInfo> entry(Ivex::QavVmConfigInfo::Create());
      entry->SetCfgFilePath(path);
      if (settings) {
         entry->SetQavSettings(settings.Get());
      }
      config->GetQavVmConfig()->Append(entry.Get());
      return *this;
   }
   // The list belongs to config and not to the HA section, so it works together with WithoutQav.
   // The host id matters too: the predicates test uses one special id whose VM the cache leaves
   // out of its agent set.
   ConfigBuilder& AgentVm(const std::string& path, const std::string& hostId)
   {
      if (config->GetAgentVmList() == nullptr) {
         Ref<Plexo::DataArray<Ivex::AgentVmInfo>> list(Ivex::AgentVmInfo::CreateArray());
         config->SetAgentVmList(list.Get());
      }
      Ref<Ivex::AgentVmInfo> agentVm(Ivex::AgentVmInfo::Create());
      agentVm->SetVmCfgFilePath(path);
      agentVm->SetHostId(hostId);
      config->GetAgentVmList()->Append(agentVm.Get());
      return *this;
   }

   // The change as the cluster manager publishes it.
   Ref<ClusterConfigChange> Change() const
   {
      Ref<ClusterConfigChange> change(new ClusterConfigChange);
      // Hands over the configuration object itself and not a copy. That is what lets tests check
      // afterwards that the cache left the cluster manager's objects as they were.
      change->config = config;
      std::map<std::string, std::string> rejected;
      // The values are worked out here, from the configuration as it stands at this moment, so
      // finish the builder before calling Change. The rejected entries are not passed on with the
      // change.
      Ivex::Cluster::BuildClusterConfigValues(config.Get(), change->values, rejected);
      return change;
   }

   // Public so that tests can set what has no builder method, such as host monitoring or the
   // enabled flag, and can inspect the configuration after it was applied.
   Ref<Ivex::ConfigInfoEx> config;
   Ref<Zeb::Cluster::QavConfigInfo> qav;
};

// Holds a cache on a queue that is created but not started. Tests that call HandleChanges directly
// need no queue thread; those that publish or enqueue must start the queue themselves. The
// inventory manager, AddVm and the host layer come from the base fixture.
class ClusterConfigCacheTest : public OvoTest::Inventory::InventoryFixture {
protected:
   ClusterConfigCacheTest()
      : queue_(new Ivex::WorkQueue("PolicyManager", Ivex::WorkQueue::Function([] {}))),
        cache_(new ClusterConfigCache(queue_))
   {
   }
   // Runs after each test, including those that never started the cache and the one that has
   // already stopped it, so Stop has to cope with both.
   ~ClusterConfigCacheTest() override { cache_->Stop(); }

   // Passes all the configurations as one list in a single HandleChanges call. Handling runs on
   // the calling thread, so the checks can follow directly without draining a queue.
   void Apply(const std::vector<ConfigBuilder>& configs)
   {
      ClusterConfigCache::ConfigChanges changes;
      for (const ConfigBuilder& config : configs) {
         changes.push_back(config.Change());
      }
      cache_->HandleChanges(changes);
   }
   // The vector type is spelled out on purpose: a bare {config} would match this overload again
   // and recurse instead of reaching the list version.
   void Apply(const ConfigBuilder& config) { Apply(std::vector<ConfigBuilder>{config}); }

   // Asks the cache for the provider on each call, so the answer reflects the configuration
   // applied last and not one held from an earlier step.
   std::shared_ptr<Ivex::Policies::VmOperations::VmMonitoringConfigProvider::VmMonitoringSettings>
   MonitoringOf(const std::string& vmId)
   {
      Ref<Ivex::Policies::VmOperations::VmMonitoringConfigProvider> provider;
      cache_->GetVmMonitoringConfigProvider(provider);
      EXPECT_TRUE(provider);
      return provider->GetVmSettings(vmId);
   }

   // Does not touch the cache: the change reaches it through the notification system, and so only
   // while the cache is started. Handling happens on the queue, so call DrainQueue before checking
   // any result.
   static void Publish(const Ref<ClusterConfigChange>& change)
   {
      Ref<Ivex::Notifications::Notification<ClusterConfigChange>> notification(
         new Ivex::Notifications::Notification<ClusterConfigChange>(change));
      notification->Dispatch();
   }

   // Waits until every item queued so far has run on the cache's queue.
   void DrainQueue()
   {
      // Shared with the queued item, so the promise still exists if the wait below gives up after
      // 30 seconds and the item runs later.
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> finished = done->get_future();
      // Counts on the queue running its items one after another in the order they came: once this
      // marker has run, all earlier items are finished. The queue must be started, otherwise the
      // wait lasts its full 30 seconds and fails.
      queue_->Enqueue([done]() { done->set_value(); });
      ASSERT_EQ(std::future_status::ready, finished.wait_for(std::chrono::seconds(30)));
   }

   // Declared before cache_ because members are initialized in the order of declaration and the
   // cache's constructor is given this queue.
   Ref<Ivex::WorkQueue> queue_;
   Ref<ClusterConfigCache> cache_;
};

// Covers the listening path that the other tests bypass: publish, take the change on the queue,
// handle it there, and take no more after Stop.
TEST_F(ClusterConfigCacheTest, StartedCacheTakesChangesOnItsQueueAndStopsTakingThem)
{
   ASSERT_TRUE(queue_->Start());
   cache_->Start();
   ConfigBuilder config;
   config.Option("qav.iostatsInterval", "45");
   Publish(config.Change());
   DrainQueue();
   EXPECT_EQ(45, cache_->_ioStatsInterval);
   EXPECT_TRUE(cache_->GetDaktConfigProvider());

   Lattix::Ref<Lattix::StringWriter> text(Lattix::CreateStringWriter());
   cache_->Print(text.Get(), 2);
   // Comparing the position with 0 demands that the text starts with this piece. The indent of 2
   // shifts the heading by two spaces, and the match ends at "0x" because the queue's address
   // differs from run to run.
   EXPECT_EQ(0u, text->GetString().find("  ClusterConfigCache = (object)\n      _workQueue = 0x")) << text->GetString();
   EXPECT_NE(std::string::npos, text->GetString().find("\n      base class = QueueingListener<ClusterConfigChange>\n"))
      << text->GetString();

   cache_->Stop();
   ConfigBuilder later;
   later.Option("qav.iostatsInterval", "46");
   Publish(later.Change());
   // Drained although nothing should have been queued: if the stopped cache had still taken the
   // change, it would be handled by now and the interval would read 46 instead of 45.
   DrainQueue();
   EXPECT_EQ(45, cache_->_ioStatsInterval);
   queue_->Stop(false);
}

// The two configurations differ in every value checked, so a leftover of the first would show: an
// interval of 10, host monitoring on, protection on, or its agent VM in the provider's set.
TEST_F(ClusterConfigCacheTest, OnlyTheLastChangeOfAListCounts)
{
   ConfigBuilder first;
   first.Option("qav.iostatsInterval", "10").AgentVm("/ulmo/volumes/ds1/first/first.cfg", "host-1");
   ConfigBuilder last;
   last.qav->SetHostMonitoring("disabled");
   last.qav->SetVmComponentProtecting("disabled");
   Apply({first, last});
   // The last configuration has no interval option, so the fallback of 120 applies and not the 10
   // from the first.
   EXPECT_EQ(120, cache_->_ioStatsInterval);
   EXPECT_FALSE(cache_->IsHostMonitoringEnabled());
   EXPECT_FALSE(cache_->_daktEnabled);
   Ref<ClusterConfigCache::DaktConfigProviderImpl> provider = cache_->GetDaktConfigProvider();
   ASSERT_TRUE(provider);
   EXPECT_TRUE(provider->_agentVms.empty());
}

// A full configuration is applied first so that there are HA values to keep. The second one,
// without the section, must then replace the agent VMs and refresh the periods read from the
// policy keys, and leave everything else alone.
TEST_F(ClusterConfigCacheTest, ConfigurationWithoutHaSectionChangesAgentVmsAndPolicyKeysOnly)
{
   ConfigBuilder config;
   config.Option("qav.iostatsInterval", "50").AgentVm("/ulmo/volumes/ds1/agent/agent.cfg", "host-1");
   Apply(config);
   Ref<ClusterConfigCache::DaktConfigProviderImpl> provider = cache_->GetDaktConfigProvider();
   ASSERT_TRUE(provider);
   EXPECT_EQ(ClusterConfigCache::VmIdSet{"/ulmo/volumes/ds1/agent/agent.cfg"}, provider->_agentVms);
   EXPECT_EQ(10, cache_->_unknownStateMonitorPeriod.load());

   // The key has to be set before Apply, since it is read while the change is handled. It is put
   // back right afterwards so that other tests find the usual 10, and the 44 expected below shows
   // that the cache keeps the value it read.
   YoxConfig::SetString("ovo.policy.unknownStateMonitorPeriod", "44");
   ConfigBuilder bare;
   bare.WithoutQav().AgentVm("/ulmo/volumes/ds1/other/other.cfg", "host-2");
   Apply(bare);
   YoxConfig::SetString("ovo.policy.unknownStateMonitorPeriod", "10");
   EXPECT_EQ(44, cache_->_unknownStateMonitorPeriod.load());
   EXPECT_EQ(30, cache_->_uncleanPowerOffMonitorPeriod.load());
   // The very same provider object is still published and its agent set was changed in place, so
   // holders of the provider see the new agent VM too. The set is replaced and not extended: the
   // first agent VM is gone from it.
   EXPECT_EQ(provider.Get(), cache_->GetDaktConfigProvider().Get());
   EXPECT_EQ(ClusterConfigCache::VmIdSet{"/ulmo/volumes/ds1/other/other.cfg"}, provider->_agentVms);
   // Kept from the first configuration. Falling back to 120 here would mean that a missing section
   // was treated as an empty one.
   EXPECT_EQ(50, cache_->_ioStatsInterval);
   EXPECT_TRUE(cache_->_failoverEnabled.load());
   EXPECT_TRUE(cache_->IsHostMonitoringEnabled());
}

TEST_F(ClusterConfigCacheTest, IoStatsIntervalFallsBackTo120)
{
   struct Case {
      std::vector<std::pair<std::string, std::string>> options;
      int32_t interval;
      bool failureLogged;
   };
   // The third row has a known option but no interval, which is no failure and logs nothing. The
   // last row shows that a single unknown key spoils the whole set: the valid 300 beside it is
   // dropped as well and 120 is used.
   const std::vector<Case> cases = {
      {{}, 120, false},
      {{{"qav.iostatsInterval", "300"}}, 300, false},
      {{{"qav.maxFailures", "2"}}, 120, false},
      {{{"qav.iostatsInterval", "abc"}}, 120, true},
      {{{"qav.iostatsInterval", "300"}, {"qav.noSuchOption", "1"}}, 120, true},
   };
   // All rows run against the same cache, so the order counts: the third row follows one that set
   // 300, and its 120 proves that the interval is reset by each configuration and not carried
   // over.
   for (const Case& c : cases) {
      SCOPED_TRACE(c.options.empty() ? "none" : c.options.front().second);
      ConfigBuilder config;
      for (const auto& option : c.options) {
         config.Option(option.first, option.second);
      }
      // A new capture for each row, opened before Apply, so that a failure line from an earlier
      // row cannot satisfy or break the check.
      OvoTest::CapturedLog log;
      Apply(config);
      EXPECT_EQ(c.interval, cache_->_ioStatsInterval);
      Ref<Ivex::Policies::VmOperations::VmMonitoringConfigProvider> provider;
      cache_->GetVmMonitoringConfigProvider(provider);
      ASSERT_TRUE(provider);
      EXPECT_EQ(c.interval, provider->GetIoStatsInterval());
      EXPECT_EQ(10, provider->GetMaxIoStatsSamples());
      EXPECT_EQ(c.failureLogged,
                log.Text().find("Failed to parse advanced VM monitoring settings: ") != std::string::npos)
         << log.Text();
   }
}

// Checks the order in which a monitoring value is found: the VM's own setting, then the cluster
// default, then a fixed value, decided for each field by itself.
TEST_F(ClusterConfigCacheTest, VmMonitoringSettingsResolvePerVm)
{
   const std::string plain = "/ulmo/volumes/ds1/plain/plain.cfg";
   const std::string own = "/ulmo/volumes/ds1/own/own.cfg";
   const std::string clusterWide = "/ulmo/volumes/ds1/cluster/cluster.cfg";
   const std::string primary = "/ulmo/volumes/ds1/ft/ft.cfg";
   const std::string secondary = "/ulmo/volumes/ds2/ft/ft.cfg";
   struct Expected {
      bool guest;
      bool app;
      int32_t failureInterval;
      int32_t minUptime;
      int32_t maxFailures;
      int32_t maxFailureWindow;
   };
   // Before any configuration: no cluster defaults, the fixed values.
   {
      auto settings = MonitoringOf(plain);
      ASSERT_TRUE(settings);
      Expected got{settings->isGuestMonitoringEnabled, settings->isAppMonitoringEnabled, settings->failureInterval,
                   settings->minUptime, settings->maxFailures, settings->maxFailureWindow};
      // Expected has no comparison operator, so both sides are turned into tuples and compared in
      // one step.
      EXPECT_EQ(std::make_tuple(false, false, 30, 120, 3, -1),
                std::make_tuple(got.guest, got.app, got.failureInterval, got.minUptime, got.maxFailures,
                                got.maxFailureWindow));
   }

   // The FT primary's settings reach its secondary, which has none of its own.
   Ref<Ivex::Inventory::Vm> ftVm = AddVm(primary, {"host-2"});
   AddVm(secondary, {"host-3"});
   {
      // The role and the partner are inventory data, so they are written with the inventory lock
      // held.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // The pairing is entered on the primary's side alone. The secondary has no entry in the
      // configuration, so its expected values can come only through the primary's ftPair.
      ftVm->ftRole = Ivex::Inventory::FT_PRIMARY;
      ftVm->ftPair = secondary;
   }
   ConfigBuilder config;
   // The Tools values stand for clusterSettings, mode, failure interval, minimum uptime, maximum
   // failures and failure window, in that order. The cluster sets just the interval (60) and the
   // failures (5), so its uptime and window must come from the fixed 120 and -1.
   config.Defaults(VmSettings("medium", nullptr, Tools{std::nullopt, "", 60, std::nullopt, 5, std::nullopt}))
      .Vm(own, VmSettings("", nullptr, Tools{false, "vmAndAppMonitoring", 90, 300, 1, 3600}))
      .Vm(clusterWide, VmSettings("", nullptr, Tools{true, "vmMonitoringDisabled", 90, 300, 1, 3600}))
      .Vm(primary, VmSettings("", nullptr, Tools{std::nullopt, "vmMonitoringDisabled", 15, std::nullopt,
                                                 std::nullopt, std::nullopt}))
      .Vm("/ulmo/volumes/ds1/gone/gone.cfg", VmSettings("", nullptr, Tools{}));
   Apply(config);

   struct Case {
      std::string vmId;
      Expected expected;
   };
   // The FT primary shows the mix: 15 is its own, 120 is fixed, 5 is the cluster's and -1 is
   // fixed. The VM with clusterSettings true loses everything it set: its 90 becomes 60, and guest
   // monitoring is on despite its "vmMonitoringDisabled". An unset clusterSettings, as on the
   // primary, counts as false, so the VM's own values are used.
   const std::vector<Case> cases = {
      {plain, {true, false, 60, 120, 5, -1}},
      {own, {true, true, 90, 300, 1, 3600}},
      {clusterWide, {true, false, 60, 120, 5, -1}},
      {primary, {false, false, 15, 120, 5, -1}},
      {secondary, {false, false, 15, 120, 5, -1}},
   };
   // Raised before the lookups because the lines searched for in the loop are written during them.
   OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.vmId);
      OvoTest::CapturedLog log;
      auto settings = MonitoringOf(c.vmId);
      ASSERT_TRUE(settings);
      EXPECT_EQ(c.expected.guest, settings->isGuestMonitoringEnabled);
      EXPECT_EQ(c.expected.app, settings->isAppMonitoringEnabled);
      EXPECT_EQ(c.expected.failureInterval, settings->failureInterval);
      EXPECT_EQ(c.expected.minUptime, settings->minUptime);
      EXPECT_EQ(c.expected.maxFailures, settings->maxFailures);
      EXPECT_EQ(c.expected.maxFailureWindow, settings->maxFailureWindow);
      // Comparing two booleans checks both directions: the line must appear for the VM that asks
      // for cluster settings and must be absent for the others.
      EXPECT_EQ(c.vmId == clusterWide,
                log.Text().find("Using cluster settings and ignoring per VM settings") != std::string::npos);
      // Found in every row's log although each capture opens after Apply, so the inventory is
      // consulted when the provider or the settings are asked for and not while the configuration
      // is handled.
      EXPECT_NE(std::string::npos, log.Text().find("VM /ulmo/volumes/ds1/gone/gone.cfg is not found in the inventory"));
   }
}

// A per-VM response may name the cluster's value instead of one of its own. Each kind of field has
// its own marker: "clusterDefault" for the two responses, "useClusterDefault" for the reaction and
// -1 for the delay.
TEST_F(ClusterConfigCacheTest, PerVmClusterDefaultMarkersTakeTheClusterValues)
{
   const std::string marked = "/ulmo/volumes/ds1/marked/marked.cfg";
   const std::string own = "/ulmo/volumes/ds1/own/own.cfg";
   ConfigBuilder config;
   // The cluster leaves its PDL response and its reaction unset, so resolving a marker there takes
   // two steps: from the VM to the cluster, and from the cluster to the built-in
   // "restartAggressive" and "none".
   config.Defaults(VmSettings("high", Dakt("restartAggressive", kUnset, 240, kUnset)))
      .Vm(marked, VmSettings("", Dakt("clusterDefault", "clusterDefault", -1, "useClusterDefault")))
      .Vm(own, VmSettings("", Dakt("warning", kUnset, 60, "reset")));
   OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   // Open across both Apply and the lookups below, so the check on the replacement lines does not
   // depend on which of the two writes them.
   OvoTest::CapturedLog log;
   Apply(config);
   Ref<ClusterConfigCache::DaktConfigProviderImpl> provider = cache_->GetDaktConfigProvider();
   ASSERT_TRUE(provider);
   struct Case {
      std::string vmId;
      std::string apd;
      std::string pdl;
      int32_t delay;
      std::string apdCleared;
   };
   // The cluster's unset PDL response and reaction come from the built-in defaults.
   const std::vector<Case> cases = {
      {marked, "restartAggressive", "restartAggressive", 240, "none"},
      {own, "warning", "restartAggressive", 60, "reset"},
      {"/ulmo/volumes/ds1/other/other.cfg", "restartAggressive", "restartAggressive", 240, "none"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.vmId);
      Ref<Settings> settings = provider->GetVmSettings(c.vmId);
      ASSERT_TRUE(settings);
      EXPECT_EQ(c.apd, settings->GetVmStorageProtectionForAPD());
      EXPECT_EQ(c.pdl, settings->GetVmStorageProtectionForPDL());
      EXPECT_EQ(c.delay, settings->GetVmTerminateDelayForAPDSec());
      EXPECT_EQ(c.apdCleared, settings->GetVmReactionOnAPDCleared());
   }
   // The last line concerns the VM that simply left its PDL response unset: a missing value is
   // filled and logged in the same way as an explicit marker.
   for (const std::string& line :
        {"Replace per-VM override storageProtectionForAPD with cluster default restartAggressive for VM " + marked,
         "Replace per-VM override storageProtectionForPDL with cluster default restartAggressive for VM " + marked,
         "Replace per-VM override terminateDelayForAPD with cluster default 240 for VM " + marked,
         "Replace per-VM override vmReactionOnAPDCleared with cluster default none for VM " + marked,
         "Replace per-VM override storageProtectionForPDL with cluster default restartAggressive for VM " + own}) {
      EXPECT_NE(std::string::npos, log.Text().find(line)) << line;
   }
   // That VM has its own APD response, "warning", so no replacement may be reported for it.
   EXPECT_EQ(std::string::npos, log.Text().find("storageProtectionForAPD with cluster default restartAggressive for VM " + own));
   // The cluster manager's objects are untouched.
   const Zeb::Cluster::QavVmConfigInfo* entry = config.config->GetQavVmConfig()->GetAt(0);
   EXPECT_EQ("clusterDefault", entry->GetQavSettings()->GetVmComponentProtectionSettings()->GetVmStorageProtectionForAPD());
   // The PDL response the cluster did not give is still unset here, so the built-in value was
   // filled into a copy and not into the applied configuration.
   EXPECT_FALSE(config.qav->GetDefaultVmSettings()->GetVmComponentProtectionSettings()->IsSetVmStorageProtectionForPDL());
}

TEST_F(ClusterConfigCacheTest, DisabledPriorityOrHostMonitoringTurnsTerminationOff)
{
   const std::string disabledOwn = "/ulmo/volumes/ds1/disabled/disabled.cfg";
   const std::string disabledShared = "/ulmo/volumes/ds1/shared/shared.cfg";
   const std::string high = "/ulmo/volumes/ds1/high/high.cfg";
   const std::string inherits = "/ulmo/volumes/ds1/inherits/inherits.cfg";
   ConfigBuilder config;
   // With termination off, a restart response is lowered to "warning" and the "reset" reaction
   // becomes "none", but a response that is already "disabled" stays so. The first VM shows both:
   // its APD response turns into "warning" while its PDL response remains "disabled".
   // "clusterRestartPriority" stands for the cluster's own "medium", so termination stays on for
   // that VM.
   config.Defaults(VmSettings("medium", Dakt("restartAggressive", "restartAggressive", 180, "reset")))
      .Vm(disabledOwn, VmSettings("disabled", Dakt("restartAggressive", "disabled", 180, "reset")))
      .Vm(disabledShared, VmSettings("disabled", nullptr))
      .Vm(high, VmSettings("high", nullptr))
      .Vm(inherits, VmSettings("clusterRestartPriority", nullptr));
   Apply(config);
   Ref<ClusterConfigCache::DaktConfigProviderImpl> provider = cache_->GetDaktConfigProvider();
   ASSERT_TRUE(provider);
   struct Case {
      std::string vmId;
      std::string apd;
      std::string pdl;
      std::string apdCleared;
      bool apdTerminate;
   };
   // The shared VM comes first: its priority must not reach the VMs that use
   // the cluster's settings too.
   const std::vector<Case> cases = {
      {disabledShared, "warning", "warning", "none", false},
      {high, "restartAggressive", "restartAggressive", "reset", true},
      {inherits, "restartAggressive", "restartAggressive", "reset", true},
      {disabledOwn, "warning", "disabled", "none", false},
   };
   OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.vmId);
      OvoTest::CapturedLog log;
      Ref<Settings> settings = provider->GetVmSettings(c.vmId);
      ASSERT_TRUE(settings);
      EXPECT_EQ(c.apd, settings->GetVmStorageProtectionForAPD());
      EXPECT_EQ(c.pdl, settings->GetVmStorageProtectionForPDL());
      EXPECT_EQ(c.apdCleared, settings->GetVmReactionOnAPDCleared());
      EXPECT_EQ(c.apdTerminate, provider->IsApdTerminateEnabled(c.vmId, settings));
      // The reason is logged exactly for the VMs whose termination was turned off; for the two
      // others the line must be missing.
      EXPECT_EQ(!c.apdTerminate, log.Text().find("DAKT termination for " + c.vmId +
                                                 " are disabled since vmPriority is disabled") != std::string::npos);
   }
   // In the cache's own copy, which later callers see; never in the configuration.
   EXPECT_EQ("warning", provider->_qavVmConfig->at(disabledOwn)->GetVmComponentProtectionSettings()
                           ->GetVmStorageProtectionForAPD());
   // Entry 0 is the first VM added, the one with the disabled priority and its own responses.
   EXPECT_EQ("restartAggressive", config.config->GetQavVmConfig()->GetAt(0)->GetQavSettings()
                                     ->GetVmComponentProtectionSettings()->GetVmStorageProtectionForAPD());

   // The copy shares its objects with the first builder, so this is the same configuration with
   // the same defaults and VMs, now with host monitoring off.
   ConfigBuilder noHostMonitoring = config;
   noHostMonitoring.qav->SetHostMonitoring("disabled");
   Apply(noHostMonitoring);
   provider = cache_->GetDaktConfigProvider();
   OvoTest::CapturedLog log;
   // This VM has a high priority and kept its restart responses before, so host monitoring alone
   // is enough to turn termination off.
   Ref<Settings> settings = provider->GetVmSettings(high);
   EXPECT_EQ("warning", settings->GetVmStorageProtectionForAPD());
   EXPECT_FALSE(provider->IsApdTerminateEnabled(high, settings));
   EXPECT_NE(std::string::npos,
             log.Text().find("DAKT termination for " + high + " are disabled since hostMonitoring is disabled"));

   // Host monitoring back on by a configuration without cluster defaults: the
   // kept defaults still answer their own responses, for the VMs without
   // settings and for a per-VM "clusterDefault".
   const std::string marked = "/ulmo/volumes/ds1/marked/marked.cfg";
   // A new builder has host monitoring enabled by its constructor and sets no cluster defaults, so
   // the responses expected below can come only from the defaults the cache kept.
   ConfigBuilder reenabled;
   reenabled.Vm(marked, VmSettings("", Dakt("clusterDefault", "clusterDefault", -1, "useClusterDefault")));
   Apply(reenabled);
   provider = cache_->GetDaktConfigProvider();
   // If turning termination off had rewritten the kept defaults, both VMs would now read "warning"
   // and "none".
   for (const std::string& vmId : {high, marked}) {
      SCOPED_TRACE(vmId);
      settings = provider->GetVmSettings(vmId);
      EXPECT_EQ("restartAggressive", settings->GetVmStorageProtectionForAPD());
      EXPECT_EQ("restartAggressive", settings->GetVmStorageProtectionForPDL());
      EXPECT_EQ("reset", settings->GetVmReactionOnAPDCleared());
      EXPECT_TRUE(provider->IsApdTerminateEnabled(vmId, settings));
   }
}

TEST_F(ClusterConfigCacheTest, ClusterVmMonitoringModeSetsTheFlags)
{
   struct Case {
      std::string mode;
      bool guest;
      bool app;
   };
   // The unset mode follows a mode that turned both on: it turns both off.
   const std::vector<Case> cases = {
      {"vmMonitoringOnly", true, false},
      {"vmAndAppMonitoring", true, true},
      {kUnset, false, false},
      {"vmMonitoringDisabled", false, false},
   };
   OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.mode.empty() ? "unset" : c.mode);
      ConfigBuilder config;
      if (c.mode.empty()) {
         // The constructor has already set a mode, so it must be taken out again to get a
         // configuration that truly has none.
         config.qav->UnsetVmMonitoring();
      } else {
         config.qav->SetVmMonitoring(c.mode);
      }
      OvoTest::CapturedLog log;
      Apply(config);
      EXPECT_EQ(c.guest, cache_->_guestMonitoringEnabled);
      EXPECT_EQ(c.app, cache_->_appMonitoringEnabled);
      Ref<Ivex::Policies::VmOperations::VmMonitoringConfigProvider> provider;
      cache_->GetVmMonitoringConfigProvider(provider);
      ASSERT_TRUE(provider);
      // The provider's overall answer is on as soon as either kind of monitoring is on.
      EXPECT_EQ(c.guest || c.app, provider->IsVmMonitoringEnabled());
      // This VM has no settings of its own, so its two flags come directly from the cluster's
      // mode.
      auto settings = provider->GetVmSettings("/ulmo/volumes/ds1/a/a.cfg");
      EXPECT_EQ(c.guest, settings->isGuestMonitoringEnabled);
      EXPECT_EQ(c.app, settings->isAppMonitoringEnabled);
      const std::string line = std::string("VM guest OS monitoring is ") + (c.guest ? "enabled" : "disabled") +
                               ", application monitoring is " + (c.app ? "enabled" : "disabled");
      EXPECT_NE(std::string::npos, log.Text().find(line)) << log.Text();
   }
}

// With protection off the cluster's own defaults are passed over: it sets "warning", "warning", 60
// and "reset", yet the lookup gives the built-in "restartConservative", "restartAggressive", 180
// and "none".
TEST_F(ClusterConfigCacheTest, ProtectionOffAnswersTheBuiltInDefaults)
{
   ConfigBuilder config;
   config.qav->SetVmComponentProtecting("disabled");
   config.Defaults(VmSettings("high", Dakt("warning", "warning", 60, "reset")))
      .Option("qav.dakt.maxResets", "5")
      .Option("qav.restartVmsWithoutResourceChecks", "true");
   Apply(config);
   Ref<ClusterConfigCache::DaktConfigProviderImpl> provider = cache_->GetDaktConfigProvider();
   ASSERT_TRUE(provider);
   EXPECT_FALSE(provider->IsDaktEnabled());
   Ref<Settings> settings = provider->GetVmSettings("/ulmo/volumes/ds1/a/a.cfg");
   ASSERT_TRUE(settings);
   EXPECT_EQ("restartConservative", settings->GetVmStorageProtectionForAPD());
   EXPECT_EQ("restartAggressive", settings->GetVmStorageProtectionForPDL());
   EXPECT_EQ("none", settings->GetVmReactionOnAPDCleared());
   EXPECT_EQ(180, settings->GetVmTerminateDelayForAPDSec());
   EXPECT_TRUE(settings->GetEnableAPDTimeoutForHosts());
   // The option values still reach the provider.
   EXPECT_EQ(5, provider->maxResets);
   EXPECT_TRUE(provider->restartVmsWithoutResourceChecks);
   // No option sets this one, so it keeps its default of 3 while the two values above follow their
   // options.
   EXPECT_EQ(3, provider->maxTerminates);

   // Failover off turns protection off as well.
   ConfigBuilder failoverOff;
   // Component protection stays "enabled" in this configuration, so failover is the only thing
   // that turns it off.
   failoverOff.qav->SetEnabled(false);
   Apply(failoverOff);
   EXPECT_FALSE(cache_->GetDaktConfigProvider()->IsDaktEnabled());
}

TEST_F(ClusterConfigCacheTest, PredicatesReadResponsesAndTheProvidersSets)
{
   const std::string agentVm = "/ulmo/volumes/ds1/agent/agent.cfg";
   const std::string jemtVm = "/ulmo/volumes/ds1/jemt/jemt.cfg";
   const std::string primary = "/ulmo/volumes/ds1/ft/ft.cfg";
   const std::string plain = "/ulmo/volumes/ds1/plain/plain.cfg";
   ConfigBuilder config;
   // Null responses at the cluster and none on any VM leave nothing to inherit, which is the state
   // that the lookup of the built-in defaults below needs.
   config.Defaults(VmSettings("medium", nullptr))
      .AgentVm(agentVm, "host-1")
      .AgentVm(jemtVm, "jemt.impossible.host.id.for.ovo");
   OvoTest::CapturedLog log;
   Apply(config);
   Ref<ClusterConfigCache::DaktConfigProviderImpl> provider = cache_->GetDaktConfigProvider();
   ASSERT_TRUE(provider);
   EXPECT_EQ(ClusterConfigCache::VmIdSet{agentVm}, provider->_agentVms);
   EXPECT_NE(std::string::npos,
             log.Text().find("Skipping adding JEMT VM " + jemtVm + " as agent vm in Cluster Config Cache."));
   // Put into the set by hand, since this test is about what the predicates make of the set; how
   // VM changes fill it is checked separately.
   provider->_ftPrimaryVms.insert(primary);
   {
      // Neither the cluster nor the VM sets any: the built-in defaults.
      OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
      // Compares addresses: the cache's own built-in settings object is handed out and not a copy,
      // so callers share it.
      EXPECT_EQ(cache_->_defaultDaktSettings.Get(), provider->GetVmSettings(plain).Get());
      EXPECT_NE(std::string::npos, log.Text().find("Get default DAKT settings for " + plain +
                                                   " since it's not set at cluster or VM level"));
   }

   struct Case {
      std::string vmId;
      Ref<Settings> settings;
      bool apdResponse;
      bool apdTerminate;
      bool pdlTerminate;
      bool reservationNotNeeded;
   };
   // In these rows APD termination needs a restart response and a VM that is not an agent VM. An
   // APD response counts as enabled when termination is on or the reaction is "reset": "warning"
   // with "reset" gives true, "warning" with "none" gives false, and an agent VM with "reset"
   // gives true though it is not terminated. The VM left out of the agent set behaves like a plain
   // one. A reservation is not needed just for the FT primary, and only while its termination is
   // on.
   const std::vector<Case> cases = {
      {plain, Dakt("restartConservative", "restartAggressive", 180, "none"), true, true, true, false},
      {plain, Dakt("warning", "warning", 180, "reset"), true, false, false, false},
      {plain, Dakt("disabled", "disabled", 180, "none"), false, false, false, false},
      {plain, Dakt(kUnset, kUnset, 180, kUnset), false, false, false, false},
      {agentVm, Dakt("restartAggressive", "restartAggressive", 180, "none"), false, false, false, false},
      {agentVm, Dakt("restartAggressive", "restartAggressive", 180, "reset"), true, false, false, false},
      {jemtVm, Dakt("restartAggressive", "restartAggressive", 180, "none"), true, true, true, false},
      {primary, Dakt("restartAggressive", "restartAggressive", 180, "none"), true, true, true, true},
      {primary, Dakt("warning", "warning", 180, "none"), false, false, false, false},
   };
   for (const Case& c : cases) {
      // Asks whether the response is set first, because one row leaves it out.
      SCOPED_TRACE(c.vmId + " " + (c.settings->IsSetVmStorageProtectionForAPD()
                                      ? c.settings->GetVmStorageProtectionForAPD()
                                      : std::string("unset")));
      EXPECT_EQ(c.apdResponse, provider->IsApdResponseEnabled(c.vmId, c.settings));
      EXPECT_EQ(c.apdTerminate, provider->IsApdTerminateEnabled(c.vmId, c.settings));
      EXPECT_EQ(c.pdlTerminate, provider->IsPdlTerminateEnabled(c.vmId, c.settings));
      EXPECT_EQ(c.reservationNotNeeded, provider->IsReservationNotNeeded(c.vmId, c.settings));
   }
}

// The queue's thread changes a published provider's sets while a state's
// thread asks the predicates.
TEST_F(ClusterConfigCacheTest, ProviderSetsChangeWhileThePredicatesReadThem)
{
   const std::string agentVm = "/ulmo/volumes/ds1/agent/agent.cfg";
   const std::string primary = "/ulmo/volumes/ds1/ft/ft.cfg";
   const std::string secondary = "/ulmo/volumes/ds2/ft/ft.cfg";
   Ref<Ivex::Inventory::Vm> primaryVm = AddVm(primary, {"host-2"});
   Ref<Ivex::Inventory::Vm> secondaryVm = AddVm(secondary, {"host-3"});
   {
      // Both sides of the pair are linked and powered on, so a power change of the primary alone
      // decides whether it belongs in the set.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      primaryVm->ftRole = Ivex::Inventory::FT_PRIMARY;
      primaryVm->ftPair = secondary;
      primaryVm->powerState = Ivex::Inventory::POWERED_ON;
      secondaryVm->ftRole = Ivex::Inventory::FT_SECONDARY;
      secondaryVm->ftPair = primary;
      secondaryVm->powerState = Ivex::Inventory::POWERED_ON;
   }
   Apply(ConfigBuilder());
   Ref<ClusterConfigCache::DaktConfigProviderImpl> provider = cache_->GetDaktConfigProvider();
   ASSERT_TRUE(provider);
   const Ref<Settings> settings = Dakt("restartAggressive", "restartAggressive", 180, "none");

   // Must stay even: rounds count from 0 and even rounds turn both sets on, so round 199 is the
   // last and turns them off, which the final checks rely on.
   constexpr int kRounds = 200;
   // These two counters tie the threads together: the queue's item waits for the first read before
   // it changes anything, and the reader goes on until the item reports that it is done.
   std::atomic<bool> done{false};
   std::atomic<int> reads{0};
   ASSERT_TRUE(queue_->Start());
   // Captures the test's locals by reference, so the test must not return before this item has
   // finished; DrainQueue below sees to that.
   queue_->Enqueue([&] {
      // The changes begin once the reader reads.
      while (reads.load() == 0) {
         std::this_thread::yield();
      }
      for (int round = 0; round < kRounds; ++round) {
         const bool on = round % 2 == 0;
         ConfigBuilder bare;
         // Without an HA section the cache changes the published provider in place. A full
         // configuration would publish a new provider, and the reader would go on asking an object
         // nobody changes.
         bare.WithoutQav();
         if (on) {
            bare.AgentVm(agentVm, "host-1");
         }
         Apply(bare);
         // Adds the FT primary in even rounds and removes it in odd ones, so the second set
         // changes in step with the agent VMs.
         Ref<VmStateChange> change(new VmStateChange(primary));
         change->pwrState = on ? Ivex::Inventory::POWERED_ON : Ivex::Inventory::POWERED_OFF;
         cache_->HandleChanges(ClusterConfigCache::VmChanges{change});
      }
      done = true;
   });
   // The answers are not checked here, because either one is right depending on how far the other
   // thread has come. What counts is that reading during the changes works.
   while (!done) {
      provider->IsApdTerminateEnabled(agentVm, settings);
      provider->IsReservationNotNeeded(primary, settings);
      ++reads;
   }
   DrainQueue();
   queue_->Stop(false);
   EXPECT_LT(0, reads.load());
   // The last round turned both off.
   EXPECT_TRUE(provider->IsApdTerminateEnabled(agentVm, settings));
   // The agent VM is an ordinary VM again, hence termination is allowed for it, and the primary
   // has left the set, hence its reservation is needed.
   EXPECT_FALSE(provider->IsReservationNotNeeded(primary, settings));
}

// Each full configuration publishes a new provider, and data collected in the old one would be
// lost unless it is carried over. The remote datastores are carried on a vrek host (1 kept) and
// dropped on another (0 kept).
TEST_F(ClusterConfigCacheTest, VrekHostKeepsRemoteLodexDatastoresAcrossProviders)
{
   struct Case {
      bool vrek;
      size_t kept;
   };
   for (const Case& c : {Case{true, 1u}, Case{false, 0u}}) {
      SCOPED_TRACE(c.vrek);
      // Set before the configurations are applied, since the decision to carry the datastores over
      // is made while the next provider is built.
      hostLayer_.vrekSupported = c.vrek;
      Apply(ConfigBuilder());
      Ref<ClusterConfigCache::DaktConfigProviderImpl> first = cache_->GetDaktConfigProvider();
      ASSERT_TRUE(first);
      // Added to the published provider directly, so the second provider can have it only by
      // taking it over from the first.
      first->remoteLodexDatastores.insert("/ulmo/volumes/remote");
      Apply(ConfigBuilder());
      Ref<ClusterConfigCache::DaktConfigProviderImpl> second = cache_->GetDaktConfigProvider();
      ASSERT_TRUE(second);
      EXPECT_NE(first.Get(), second.Get());
      EXPECT_EQ(c.kept, second->remoteLodexDatastores.count("/ulmo/volumes/remote"));
      // The earlier holder's provider stays as it was.
      EXPECT_EQ(1u, first->remoteLodexDatastores.count("/ulmo/volumes/remote"));
   }
}

// A primary belongs in the set only while neither side of its pair is off, and a change of either
// side can put it in or take it out. It is the primary's id that is stored, also when the
// secondary's change causes it.
TEST_F(ClusterConfigCacheTest, VmChangesKeepTheFtPrimaries)
{
   const std::string primary = "/ulmo/volumes/ds1/ft/ft.cfg";
   const std::string secondary = "/ulmo/volumes/ds2/ft/ft.cfg";
   const std::string plain = "/ulmo/volumes/ds1/plain/plain.cfg";
   Ref<Ivex::Inventory::Vm> primaryVm = AddVm(primary, {"host-2"});
   Ref<Ivex::Inventory::Vm> secondaryVm = AddVm(secondary, {"host-3"});
   AddVm(plain, {"host-2"});
   auto setPower = [this](const Ref<Ivex::Inventory::Vm>& vm, int32_t role, const std::string& pair, int32_t power) {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->ftRole = role;
      vm->ftPair = pair;
      vm->powerState = power;
   };
   setPower(primaryVm, Ivex::Inventory::FT_PRIMARY, secondary, Ivex::Inventory::POWERED_ON);
   setPower(secondaryVm, Ivex::Inventory::FT_SECONDARY, primary, Ivex::Inventory::POWERED_ON);

   // An absent power means that the change says nothing about power, so the cache has to go by
   // what it already knows.
   auto changeOf = [](const std::string& vmId, std::optional<int32_t> power) {
      Ref<VmStateChange> change(new VmStateChange(vmId));
      change->pwrState = power;
      return ClusterConfigCache::VmChanges{change};
   };
   {
      OvoTest::CapturedLog log;
      // No configuration has been applied yet, so there is no provider whose set could be changed;
      // the change is dropped with a log line and not kept for later.
      cache_->HandleChanges(changeOf(primary, Ivex::Inventory::POWERED_ON));
      EXPECT_NE(std::string::npos, log.Text().find("DAKT not fully initialized. Ignore FT VM changes"));
   }
   Apply(ConfigBuilder());
   Ref<ClusterConfigCache::DaktConfigProviderImpl> provider = cache_->GetDaktConfigProvider();
   ASSERT_TRUE(provider);

   struct Case {
      std::string name;
      std::string vmId;
      std::optional<int32_t> power;
      // The partner's power state before the change.
      int32_t partnerPower;
      // The whole set expected after the change. Rows build on the set left by the row before, so
      // they cannot be reordered freely: "again" needs the primary to have been removed just
      // before it.
      ClusterConfigCache::VmIdSet primaries;
      std::string logged;
   };
   const std::vector<Case> cases = {
      {"non-FT VM", plain, Ivex::Inventory::POWERED_ON, Ivex::Inventory::POWERED_ON, {}, ""},
      {"primary powered on", primary, Ivex::Inventory::POWERED_ON, Ivex::Inventory::POWERED_ON, {primary},
       "Add ft primary vm " + primary + " into Dakt config provider"},
      {"primary powered off", primary, Ivex::Inventory::POWERED_OFF, Ivex::Inventory::POWERED_ON, {},
       "Remove FT primary VM " + primary + " from Dakt config provider"},
      {"secondary change with its primary on", secondary, std::nullopt, Ivex::Inventory::POWERED_ON, {primary},
       "Add ft primary vm " + primary},
      {"secondary powered off", secondary, Ivex::Inventory::POWERED_OFF, Ivex::Inventory::POWERED_ON, {},
       "Remove FT primary VM " + primary},
      {"again", secondary, Ivex::Inventory::POWERED_OFF, Ivex::Inventory::POWERED_ON, {},
       "VM " + primary + " not found in Primary FT list"},
      {"secondary with its primary off", secondary, Ivex::Inventory::POWERED_ON, Ivex::Inventory::POWERED_OFF, {}, ""},
   };
   OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const bool forPrimary = c.vmId == primary;
      // Updates the partner in the inventory and not the changed VM, whose new power travels in
      // the change itself. In "primary powered off" the inventory still has the primary on, and
      // its removal shows that the change's value wins.
      setPower(forPrimary ? secondaryVm : primaryVm, forPrimary ? Ivex::Inventory::FT_SECONDARY
                                                                : Ivex::Inventory::FT_PRIMARY,
               forPrimary ? primary : secondary, c.partnerPower);
      OvoTest::CapturedLog log;
      cache_->HandleChanges(changeOf(c.vmId, c.power));
      EXPECT_EQ(c.primaries, provider->_ftPrimaryVms);
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      if (c.vmId == plain) {
         EXPECT_NE(std::string::npos,
                   log.Text().find("Ignoring non-FT VM(" + plain + ") change (isDaktEnabled:true) ftVm Null "
                                   "ftPairVm Null."))
            << log.Text();
      }
   }
   // A provider built by a later configuration starts without FT primaries.
   provider->_ftPrimaryVms.insert(primary);
   Apply(ConfigBuilder());
   EXPECT_TRUE(cache_->GetDaktConfigProvider()->_ftPrimaryVms.empty());
}

} // namespace
