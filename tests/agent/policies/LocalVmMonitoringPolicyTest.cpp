// VM and application monitoring on the real inventory over the host-layer
// stand-in: heartbeat changes, quick statistics from the stand-in's
// performance manager and the real VM operations manager, all on the test
// clock; resets and their screenshots show in the stand-in's journal.

#include "agent/policies/LocalVmMonitoringPolicy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/WorkQueue.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ChangeApplier.h"
#include "agent/inventory/hal/HalLog.h"
#include "agent/inventory/hal/StatsProviderImpl.h"
#include "agent/notifications/Notification.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/policies/ClusterConfigCache.h"
#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "common/ClusterConfigValues.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/execution/LroInventoryFixture.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/execution/RecordingPlacement.h"
#include "tests/support/standin/hal/FakeHost.h"
#include "tests/support/standin/hal/FakePerfManager.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace {

using Ivex::Notifications::ClusterConfigChange;
using Ivex::Notifications::DsStateChange;
using Ivex::Notifications::HostAgentCnxChange;
using Ivex::Notifications::Notification;
using Ivex::Notifications::VmAppStateChange;
using Ivex::Notifications::VmHeartbeatStateChange;
using Ivex::Notifications::VmStateChange;
using Ivex::Policies::ClusterConfigCache;
using Ivex::Policies::LocalVmMonitoringPolicy;
using Ivex::Policies::VmOperations::HeartbeatType;
using Ivex::Policies::VmOperations::HeartbeatValue;
using Ivex::Policies::VmOperations::ImmediateResetState;
using Ivex::Policies::VmOperations::MonitorHeartbeatState;
using Ivex::Policies::VmOperations::ResetState;
using Ivex::Policies::VmOperations::VmOperationsManager;
using Lattix::Ref;
using OvoStandin::Hal::FakeHost;
using OvoStandin::Hal::InjectedFault;
using OvoStandin::Hal::PerfSeries;
using OvoStandin::Hal::QuickStatsSample;
namespace Op = OvoStandin::Hal::Op;
namespace Hb = Ivex::Policies::VmOperations;

constexpr int64_t kSecond = 1000000;
constexpr int64_t kTaskDelay = 1000;
// The entity status of a guest heartbeat, the application heartbeat and state.
constexpr int32_t kGuestGreen = 1;
constexpr int32_t kGuestRed = 3;
constexpr int32_t kAppRed = 2;
constexpr int32_t kAppStateOk = 1;
constexpr int32_t kAppStateNeedReset = 2;

using Heartbeats = std::map<HeartbeatType, HeartbeatValue>;

std::string ResetEvent()
{
   return Zeb::Event::VmQavBeingResetEvent::GetStaticType()->GetName();
}
std::string ScreenshotResetEvent()
{
   return Zeb::Event::VmQavBeingResetWithScreenshotEvent::GetStaticType()->GetName();
}

// What the VM's entry of the operation table holds.
struct Seen {
   // "none", "initial", "monitor", "reset" or "immediate".
   std::string kind = "none";
   // The heartbeat monitor's last values (of the reset's monitor for "reset").
   Heartbeats heartbeats;
   bool crashed = false;
};

// The cluster's monitoring settings of a test.
struct Monitoring {
   std::string mode = "vmAndAppMonitoring";
   int32_t failureInterval = 30;
   int32_t minUptime = 120;
   // 0: no heartbeat ever leads to a reset, so a test sees what the policy
   // reports and no reset work runs behind it.
   int32_t maxFailures = 0;
   bool waitForDump = true;
   // VMs whose component protection resets them once an APD clears.
   std::vector<std::string> resetOnApdCleared;
};

// The change as the cluster manager publishes it.
Ref<ClusterConfigChange> ConfigChange(const Monitoring& monitoring)
{
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
   qav->SetEnabled(true);
   qav->SetHostMonitoring("enabled");
   qav->SetVmComponentProtecting("enabled");
   qav->SetVmMonitoring(monitoring.mode);
   Ref<Zeb::Cluster::VmToolsMonitoringSettings> tools(Zeb::Cluster::VmToolsMonitoringSettings::Create());
   tools->SetFailureInterval(monitoring.failureInterval);
   tools->SetMinUpTime(monitoring.minUptime);
   tools->SetMaxFailures(monitoring.maxFailures);
   tools->SetMaxFailureWindow(-1);
   Ref<Zeb::Cluster::QavVmSettings> defaults(Zeb::Cluster::QavVmSettings::Create());
   defaults->SetVmToolsMonitoringSettings(tools.Get());
   qav->SetDefaultVmSettings(defaults.Get());
   if (!monitoring.waitForDump) {
      Ref<Plexo::DataArray<Zeb::Option::OptionValue>> options(Zeb::Option::OptionValue::CreateArray());
      Ref<Zeb::Option::OptionValue> option(Zeb::Option::OptionValue::Create());
      option->SetKey("qav.waitForDumpOnGosCrash");
      option->SetValue(Plexo::BoxValue(std::string("false")).Get());
      options->Append(option.Get());
      qav->SetOption(options.Get());
   }
   config->SetQavConfig(qav.Get());
   if (!monitoring.resetOnApdCleared.empty()) {
      Ref<Plexo::DataArray<Zeb::Cluster::QavVmConfigInfo>> entries(Zeb::Cluster::QavVmConfigInfo::CreateArray());
      for (const std::string& vmId : monitoring.resetOnApdCleared) {
         Ref<Zeb::Cluster::VmComponentProtectionSettings> protection(
            Zeb::Cluster::VmComponentProtectionSettings::Create());
         protection->SetVmReactionOnAPDCleared("reset");
         Ref<Zeb::Cluster::QavVmSettings> settings(Zeb::Cluster::QavVmSettings::Create());
         settings->SetVmComponentProtectionSettings(protection.Get());
         Ref<Ivex::QavVmConfigInfo> entry(Ivex::QavVmConfigInfo::Create());
         entry->SetCfgFilePath(vmId);
         entry->SetQavSettings(settings.Get());
         entries->Append(entry.Get());
      }
      config->SetQavVmConfig(entries.Get());
   }
   Ref<ClusterConfigChange> change(new ClusterConfigChange);
   change->config = config;
   std::map<std::string, std::string> rejected;
   Ivex::Cluster::BuildClusterConfigValues(config.Get(), change->values, rejected);
   return change;
}

template <class T>
void Publish(const Ref<T>& change)
{
   Ref<Notification<T>> notification(new Notification<T>(change));
   notification->Dispatch();
}

class LocalVmMonitoringPolicyTest : public OvoTest::LroInventoryFixture {
protected:
   void SetUp() override
   {
      LroInventoryFixture::SetUp();
      const std::string volumes = temp_.Path() + "/volumes";
      const std::string journal = temp_.Path() + "/journal";
      ASSERT_EQ(0, mkdir(volumes.c_str(), 0755));
      ASSERT_EQ(0, mkdir(journal.c_str(), 0755));
      FakeHost::Options options;
      options.volumesDirectory = volumes;
      options.journalDirectory = journal;
      options.taskDelayMicros = kTaskDelay;
      host_.reset(new FakeHost(options));
      host_->AddDatastore("ds1");
      host_->AddDatastore("ds2");
      host_->Install();
      Ivex::Hal::SetChangeApplier(&OvoStandin::Hal::GetStandinChangeApplier());
      host_->SetReportSink(OvoStandin::Hal::QueueOnInventory());
      events_ = new OvoTest::RecordingEventManager();
      events_->Install();
      placement_ = new OvoTest::RecordingPlacement();
      Ivex::Placement::SetPlacementManager(placement_);

      // The host agent connects, then its complete report reaches the inventory.
      ASSERT_TRUE(manager_->Start());
      clock_.Advance(kTaskDelay);
      Drain();
      clock_.Advance(kTaskDelay);
      Drain();
      ASSERT_TRUE(Ivex::Inventory::IsHostAgentConnected());

      // As the policy manager builds them: the queue's post hook runs the
      // manager's pending work after each batch.
      std::shared_ptr<Hooked> hooked = hooked_;
      queue_ = new Ivex::WorkQueue("PolicyManager", [hooked]() { hooked->Run(); });
      operations_ = new VmOperationsManager(queue_);
      hooked_->Set(operations_);
      cache_ = new ClusterConfigCache(queue_);
      policy_ = new LocalVmMonitoringPolicy(queue_, operations_, cache_);
      cache_->Start();
      policy_->Start();
      queue_->Start(true);
   }

   void TearDown() override
   {
      if (policy_->IsEnabled()) {
         policy_->Disable();
      }
      SettlePolicy();
      Notification<ClusterConfigChange>::RemoveListener(policy_.Get());
      cache_->Stop();
      SettlePolicy();
      queue_->Stop(false);
      hooked_->Set(Ref<VmOperationsManager>());
      LroInventoryFixture::TearDown();
      Ivex::Placement::SetPlacementManager(Ref<Ivex::Placement::PlacementManager>());
      events_->Uninstall();
      Ivex::Hal::SetChangeApplier(&hostLayer_);
      host_.reset();
   }

   // The cluster's settings reach the cache and the policy; the policy is
   // enabled with them.
   void Configure(const Monitoring& monitoring)
   {
      Publish(ConfigChange(monitoring));
      SettlePolicy();
   }
   void EnableWith(const Monitoring& monitoring)
   {
      Configure(monitoring);
      ASSERT_TRUE(policy_->Enable());
      SettlePolicy();
   }

   // Every item queued so far has run, and the post hook after it.
   void SettlePolicy()
   {
      for (int32_t round = 0; round < 2; ++round) {
         auto done = std::make_shared<std::promise<void>>();
         std::future<void> reached = done->get_future();
         queue_->Enqueue([done]() { done->set_value(); });
         ASSERT_EQ(std::future_status::ready, reached.wait_for(std::chrono::seconds(30)))
            << "the policy queue did not reach the marker";
      }
   }
   // The inventory's changes have been published and handled.
   void Settle()
   {
      Drain();
      SettlePolicy();
   }

   // Registered and powered on here by the host agent itself, and reported.
   std::string RunningVm(const std::string& name, const std::string& datastore = "ds1")
   {
      const std::string vmId = host_->CreateVmFiles(datastore, name);
      host_->SetLocalPowerStates({{vmId, true}});
      clock_.Advance(kTaskDelay);
      Settle();
      return vmId;
   }

   // A heartbeat change as the host's monitor queues it.
   void Heartbeat(const std::string& vmId, std::optional<int32_t> guest, std::optional<int32_t> app = std::nullopt,
                  Ivex::Inventory::TriState crashed = Ivex::Inventory::TRI_STATE_UNSET)
   {
      Ref<VmHeartbeatStateChange> change(new VmHeartbeatStateChange(vmId));
      change->guestHB = guest;
      change->appHB = app;
      change->guestKernelCrashed = crashed;
      manager_->QueueVmHeartbeatChanges({change});
      Settle();
   }
   // Application states of the VM, in one batch.
   void AppStates(const std::string& vmId, const std::vector<int32_t>& states)
   {
      Ivex::Inventory::VmAppStateChangeList changes;
      for (int32_t state : states) {
         changes.push_back(new VmAppStateChange(vmId, state));
      }
      manager_->QueueVmAppStateChanges(changes);
      Settle();
   }

   // Moves the clock by a poll period, so that the poll due runs, and lets
   // its results through the queue.
   void NextPoll()
   {
      clock_.Advance(20 * kSecond);
      SettlePolicy();
   }

   Seen StateOf(const std::string& vmId)
   {
      Seen seen;
      YoxMutex::ScopedLock hold(operations_->_lock.Get());
      auto found = operations_->_vmOpTable->_table.find(vmId);
      if (found == operations_->_vmOpTable->_table.end()) {
         return seen;
      }
      const MonitorHeartbeatState* monitor = dynamic_cast<MonitorHeartbeatState*>(found->second.Get());
      seen.kind = monitor != nullptr ? "monitor" : "initial";
      if (auto* reset = dynamic_cast<ResetState*>(found->second.Get())) {
         seen.kind = "reset";
         monitor = dynamic_cast<MonitorHeartbeatState*>(reset->healthState.Get());
      } else if (dynamic_cast<ImmediateResetState*>(found->second.Get()) != nullptr) {
         seen.kind = "immediate";
      }
      if (monitor != nullptr) {
         seen.heartbeats = monitor->heartbeats;
         seen.crashed = monitor->_guestKernelCrashed;
      }
      return seen;
   }

   bool PolicySubscribed(const std::string& vmId)
   {
      YoxMutex::ScopedLock hold(policy_->_lock.Get());
      return policy_->_subscriptions.count(vmId) != 0;
   }

   std::string MoIdOf(const std::string& vmId) { return host_->GetMoId(vmId); }

   // The journal's host calls of the operation on the VM.
   size_t CallsOn(const std::string& op, const std::string& vmId)
   {
      const std::string marker = " op=" + op + " target=" + MoIdOf(vmId) + " ";
      const std::vector<std::string> lines = host_->ReadJournal();
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
         return line.find("HalCall ") != std::string::npos && line.find(marker) != std::string::npos;
      }));
   }
   // Where the first such call stands in the journal; -1 without one.
   int64_t FirstCallOn(const std::string& op, const std::string& vmId)
   {
      const std::string marker = " op=" + op + " target=" + MoIdOf(vmId) + " ";
      const std::vector<std::string> lines = host_->ReadJournal();
      for (size_t at = 0; at < lines.size(); ++at) {
         if (lines[at].find("HalCall ") != std::string::npos && lines[at].find(marker) != std::string::npos) {
            return static_cast<int64_t>(at);
         }
      }
      return -1;
   }
   // The I/O statistics checks of the VM (a query by VM id).
   size_t IoChecksOf(const std::string& vmId)
   {
      const std::vector<std::string> lines = host_->ReadJournal();
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
         return line.find(" op=QueryStats target=" + vmId + " ") != std::string::npos;
      }));
   }
   int64_t FirstIoCheckOf(const std::string& vmId)
   {
      const std::vector<std::string> lines = host_->ReadJournal();
      for (size_t at = 0; at < lines.size(); ++at) {
         if (lines[at].find(" op=QueryStats target=" + vmId + " ") != std::string::npos) {
            return static_cast<int64_t>(at);
         }
      }
      return -1;
   }
   // Whether the log holds the text, "%1" standing for the VM id.
   static bool Logged(const std::string& log, std::string text, const std::string& vmId)
   {
      const size_t at = text.find("%1");
      if (at != std::string::npos) {
         text.replace(at, 2, vmId);
      }
      return log.find(text) != std::string::npos;
   }
   // Quick-statistics queries that asked for the VM.
   size_t QuickStatsQueriesFor(const std::string& vmId)
   {
      size_t count = 0;
      for (const std::string& line : host_->ReadJournal()) {
         if (line.find(" op=QueryQuickStats ") != std::string::npos && line.find(vmId) != std::string::npos) {
            ++count;
         }
      }
      return count;
   }

   // The host's task that is about to start ends: waits until one is due a
   // task delay from now and moves the clock there.
   void EndNextHostTask()
   {
      const int64_t due = clock_.GetMonotonicTimeMicros() + kTaskDelay;
      ASSERT_TRUE(clock_.WaitForPending([due](const std::vector<int64_t>& times) {
         return std::find(times.begin(), times.end(), due) != times.end();
      })) << "no host task started";
      clock_.Advance(kTaskDelay);
   }
   // An immediate reset the policy asked for runs on the host: its task
   // ends and the reset's event, the resetEvents-th, is posted as asked for.
   void CompleteImmediateReset(size_t resetEvents)
   {
      EndNextHostTask();
      ASSERT_TRUE(events_->WaitFor(ResetEvent(), resetEvents));
      const std::vector<OvoTest::RecordingEventManager::Posted> posted = events_->GetPosted();
      auto last = std::find_if(posted.rbegin(), posted.rend(), [](const OvoTest::RecordingEventManager::Posted& one) {
         return one.typeId == ResetEvent();
      });
      ASSERT_NE(posted.rend(), last);
      auto* event = dynamic_cast<Zeb::Event::VmQavBeingResetEvent*>(last->event.Get());
      ASSERT_NE(nullptr, event);
      EXPECT_EQ("appImmediateResetRequest", event->GetReason());
      SettlePolicy();
   }

   // Moves the clock a second at a time until done answers true or the
   // limit passes; the queue settles after each step. False at the limit.
   bool RunUntil(const std::function<bool()>& done, int64_t limitSeconds)
   {
      for (int64_t step = 0; step < limitSeconds; ++step) {
         if (done()) {
            return true;
         }
         clock_.Advance(kSecond);
         Settle();
      }
      return done();
   }

   OvoTest::TempDir temp_;
   std::unique_ptr<FakeHost> host_;
   Ref<OvoTest::RecordingEventManager> events_;
   Ref<OvoTest::RecordingPlacement> placement_;
   // The manager the queue's post hook runs; a hook may still run while the
   // test ends, so Set waits for a running one.
   class Hooked {
   public:
      void Run()
      {
         std::lock_guard<std::mutex> guard(lock_);
         if (manager_) {
            manager_->ProcessPendingWork();
         }
      }
      void Set(const Ref<VmOperationsManager>& manager)
      {
         std::lock_guard<std::mutex> guard(lock_);
         manager_ = manager;
      }

   private:
      std::mutex lock_;
      Ref<VmOperationsManager> manager_;
   };
   std::shared_ptr<Hooked> hooked_ = std::make_shared<Hooked>();
   Ref<Ivex::WorkQueue> queue_;
   Ref<VmOperationsManager> operations_;
   Ref<ClusterConfigCache> cache_;
   Ref<LocalVmMonitoringPolicy> policy_;
   OvoTest::RaisedLogLevel policyLevel_{Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::RaisedLogLevel halLevel_{OvoInvtHost::GetHalLogger(), Lattix::Service::LOG_TRIVIA};
};

// A red guest heartbeat is checked against the quick statistics: a sample
// without a heartbeat, of a VM up long enough, makes it Red, and after the
// failure interval the VM is reset once, its screenshot taken first, unless
// its I/O counters show it is working.
TEST_F(LocalVmMonitoringPolicyTest, ALostGuestHeartbeatResetsTheVmOnceUnlessItsDisksAndNetworkWork)
{
   struct Case {
      const char* name;
      std::vector<PerfSeries> io;
      bool reset;
   };
   const Case cases[] = {
      {"idle", {{589826, "scsi0:0", {0, 0, 0}}, {196608, "", {0, 0, 0}}}, true},
      {"writing to its disk", {{589827, "scsi0:0", {0, 4, 0}}, {196608, "", {0, 0, 0}}}, false},
   };
   Monitoring monitoring;
   monitoring.maxFailures = 3;
   EnableWith(monitoring);
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vmId = RunningVm("lost" + std::to_string(++number));
      host_->GetPerfManager().SetQuickStats(vmId, QuickStatsSample{0, 600});
      host_->GetPerfManager().SetSeries(vmId, c.io);

      Heartbeat(vmId, kGuestRed);
      EXPECT_TRUE(PolicySubscribed(vmId));
      EXPECT_EQ("none", StateOf(vmId).kind) << "red before the quick statistics said so";
      NextPoll();
      ASSERT_EQ(1u, QuickStatsQueriesFor(vmId));
      EXPECT_EQ((Heartbeats{{Hb::VmHeartbeat, Hb::Red}}), StateOf(vmId).heartbeats);
      const int64_t red = clock_.GetMonotonicTimeMicros();

      // Nothing happens to the VM within the failure interval.
      ASSERT_FALSE(RunUntil([&]() { return CallsOn(Op::CreateScreenshot, vmId) != 0; },
                            monitoring.failureInterval - 1));
      EXPECT_EQ(0u, CallsOn(Op::Reset, vmId));

      // The I/O check runs on a pool thread and may land a few steps late.
      const bool resetSeen = RunUntil([&]() { return CallsOn(Op::Reset, vmId) != 0; }, c.reset ? 600 : 120);
      EXPECT_EQ(c.reset, resetSeen);
      EXPECT_GE(clock_.GetMonotonicTimeMicros() - red, monitoring.failureInterval * kSecond);
      // The I/O counters were looked at first.
      ASSERT_NE(-1, FirstIoCheckOf(vmId));
      if (c.reset) {
         EXPECT_LT(FirstIoCheckOf(vmId), FirstCallOn(Op::CreateScreenshot, vmId));
         EXPECT_LT(FirstCallOn(Op::CreateScreenshot, vmId), FirstCallOn(Op::Reset, vmId));
      } else {
         EXPECT_EQ(0u, CallsOn(Op::CreateScreenshot, vmId));
      }
      // The quick statistics stay Red: no second reset while the first
      // awaits the VM's recovery, none at all while the VM works.
      RunUntil([]() { return false; }, 120);
      EXPECT_EQ(c.reset ? 1u : 0u, CallsOn(Op::Reset, vmId));
      EXPECT_EQ(c.reset ? 1u : 0u, CallsOn(Op::CreateScreenshot, vmId));
      if (c.reset) {
         ASSERT_TRUE(events_->WaitFor(ScreenshotResetEvent(), 1));
      } else {
         // Each failure interval's check found the VM working.
         EXPECT_GE(IoChecksOf(vmId), 3u);
      }
      // The heartbeat returns: the monitoring of the VM ends.
      host_->GetPerfManager().SetQuickStats(vmId, QuickStatsSample{30, 700});
      Heartbeat(vmId, kGuestGreen);
      EXPECT_FALSE(PolicySubscribed(vmId));
   }
}

// The quick statistics decide the guest heartbeat; what is incomplete or
// failed never makes it Red.
TEST_F(LocalVmMonitoringPolicyTest, TheQuickStatisticsDecideTheGuestHeartbeat)
{
   struct Case {
      const char* name;
      // Nullopt: the host agent answers nothing for the VM.
      std::optional<QuickStatsSample> sample;
      std::function<void(FakeHost&)> knob;
      std::function<void(FakeHost&)> undo;
      // Nullopt: no guest heartbeat reported.
      std::optional<HeartbeatValue> reported;
      std::string logged;
   };
   auto none = [](FakeHost&) {};
   const std::vector<Case> cases = {
      {"a heartbeat in the sample", QuickStatsSample{25, 600}, none, none, Hb::Green, ""},
      {"no heartbeat, up for the minimum uptime", QuickStatsSample{0, 120}, none, none, Hb::Red,
       "Guest heartbeat is lost (red). VM:%1"},
      {"no heartbeat, up for less", QuickStatsSample{0, 119}, none, none, std::nullopt,
       "Insufficient uptime (119 sec). VM:%1"},
      {"no uptime in the sample", QuickStatsSample{0, std::nullopt}, none, none, Hb::Green,
       "Heartbeat quick stats are incomplete (uptime). VM:%1"},
      {"no heartbeat value in the sample", QuickStatsSample{std::nullopt, 600}, none, none, Hb::Green,
       "Heartbeat quick stats are incomplete (hbValue). VM:%1"},
      {"a heartbeat without a value", QuickStatsSample{-1, 600}, none, none, Hb::Green,
       "Heartbeat quick stats are incomplete (hbValue). VM:%1"},
      {"a sample interval of 0", QuickStatsSample{0, 600},
       [](FakeHost& host) { host.GetPerfManager().SetSampleInterval(0); },
       [](FakeHost& host) { host.GetPerfManager().SetSampleInterval(std::nullopt); }, Hb::Green,
       "Heartbeat quick stats have invalid sampleInterval. VM:%1"},
      {"nothing answered for the VM", std::nullopt, none, none, std::nullopt,
       "No heartbeat quick stats are available for VM:%1, N6Lattix17NotFoundExceptionE(Object not found)"},
      {"the query fails", QuickStatsSample{0, 600},
       [](FakeHost& host) { host.InjectFault(Op::QueryQuickStats, InjectedFault::HostCommunication); }, none,
       std::nullopt, "No heartbeat quick stats are available for VM:%1, "},
      {"a sample older than the host's", QuickStatsSample{0, 600, true}, none, none, std::nullopt,
       "No new sample of quick stats for %1"},
   };
   EnableWith(Monitoring());
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vmId = RunningVm("judged" + std::to_string(++number));
      if (c.sample) {
         host_->GetPerfManager().SetQuickStats(vmId, *c.sample);
      }
      // The red application heartbeat gives the VM its monitor in the table.
      Heartbeat(vmId, kGuestRed, kAppRed);
      ASSERT_EQ((Heartbeats{{Hb::AppHeartbeat, Hb::Red}}), StateOf(vmId).heartbeats);
      c.knob(*host_);
      OvoTest::CapturedLog log;
      NextPoll();
      c.undo(*host_);

      Heartbeats expected{{Hb::AppHeartbeat, Hb::Red}};
      if (c.reported) {
         expected[Hb::VmHeartbeat] = *c.reported;
      }
      EXPECT_EQ(expected, StateOf(vmId).heartbeats);
      const std::string text = log.Text();
      EXPECT_TRUE(c.logged.empty() || Logged(text, c.logged, vmId)) << c.logged << "\n" << text;
      EXPECT_EQ(c.reported.has_value(),
                text.find("Quick stats guest QS heartbeat for VM:" + vmId + ", is ") != std::string::npos);
      // Still subscribed: a later sample may tell.
      EXPECT_TRUE(PolicySubscribed(vmId));
   }
}

// The other cases of one VM: what reaches its entry of the operation
// table, whether it stays subscribed, what the host is asked to do.
TEST_F(LocalVmMonitoringPolicyTest, HeartbeatsCrashesAndApplicationStatesOfOneVm)
{
   struct Case {
      const char* name;
      std::function<void(const std::string& vmId)> act;
      std::string kind;
      Heartbeats heartbeats;
      bool crashed;
      bool subscribed;
      // Immediate resets the host performed.
      size_t resets;
      std::string logged;
   };
   const std::vector<Case> cases = {
      {"a second red heartbeat keeps one subscription",
       [&](const std::string& vmId) {
          host_->GetPerfManager().SetQuickStats(vmId, QuickStatsSample{0, 600});
          Heartbeat(vmId, kGuestRed);
          Heartbeat(vmId, kGuestRed);
          NextPoll();
          EXPECT_EQ(1u, QuickStatsQueriesFor(vmId));
       },
       "monitor", {{Hb::VmHeartbeat, Hb::Red}}, false, true, 0, ""},
      {"a result after the unsubscription is dropped",
       [&](const std::string& vmId) {
          host_->GetPerfManager().SetQuickStats(vmId, QuickStatsSample{0, 600});
          Heartbeat(vmId, kGuestRed, kAppRed);
          // The green heartbeat waits in the queue while the poll's result
          // is queued behind it.
          auto release = std::make_shared<std::promise<void>>();
          auto started = std::make_shared<std::promise<void>>();
          std::shared_future<void> released = release->get_future().share();
          queue_->Enqueue([started, released]() {
             started->set_value();
             released.wait();
          });
          started->get_future().wait();
          Ref<VmHeartbeatStateChange> green(new VmHeartbeatStateChange(vmId));
          green->guestHB = kGuestGreen;
          manager_->QueueVmHeartbeatChanges({green});
          Drain();
          clock_.Advance(20 * kSecond);
          release->set_value();
          SettlePolicy();
       },
       "monitor", {{Hb::AppHeartbeat, Hb::Red}, {Hb::VmHeartbeat, Hb::Green}}, false, false, 0,
       "No longer listening for heartbeat quick stats. VM:%1"},
      {"a crash while the table waits for the dump",
       [&](const std::string& vmId) {
          Heartbeat(vmId, std::nullopt, std::nullopt, 1);
          // A crashed guest's heartbeat tells nothing; its application's still counts.
          Heartbeat(vmId, kGuestRed, kAppRed);
       },
       "monitor", {{Hb::GuestKernelCrash, Hb::Gray}, {Hb::AppHeartbeat, Hb::Red}}, true, false, 0,
       "VM %1: Supressing vmtools heartbeat changes because GOS crashed flag is true"},
      {"an application asking for a reset",
       [&](const std::string& vmId) {
          AppStates(vmId, {kAppStateNeedReset});
          CompleteImmediateReset(1);
          // Left asking, the VM would be reset again by every replay.
          AppStates(vmId, {kAppStateOk});
       },
       "", {}, false, false, 1, ""},
      {"a later application state cancels the reset", [&](const std::string& vmId) {
          AppStates(vmId, {kAppStateNeedReset, kAppStateOk});
       },
       "none", {}, false, false, 0, "VM ID %1: Transitioned to 'Cancel Immediate Reset' state"},
      // Last: the cluster's option stays off.
      {"a crash without waiting for the dump",
       [&](const std::string& vmId) {
          Monitoring noDump;
          noDump.waitForDump = false;
          Configure(noDump);
          Heartbeat(vmId, std::nullopt, std::nullopt, 1);
          CompleteImmediateReset(2);
       },
       "", {}, false, false, 1, "Immediately resetting VM %1 because of GOS crash"},
   };
   EnableWith(Monitoring());
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vmId = RunningVm("edge" + std::to_string(++number));
      OvoTest::CapturedLog log;
      c.act(vmId);

      const Seen seen = StateOf(vmId);
      // Empty: the entry depends on when the reset's completion comes.
      if (!c.kind.empty()) {
         EXPECT_EQ(c.kind, seen.kind);
      }
      EXPECT_EQ(c.heartbeats, seen.heartbeats);
      EXPECT_EQ(c.crashed, seen.crashed);
      EXPECT_EQ(c.subscribed, PolicySubscribed(vmId));
      EXPECT_EQ(c.resets, CallsOn(Op::Reset, vmId));
      // Immediate resets take no screenshot.
      EXPECT_EQ(0u, CallsOn(Op::CreateScreenshot, vmId));
      EXPECT_TRUE(c.logged.empty() || Logged(log.Text(), c.logged, vmId)) << c.logged << "\n" << log.Text();
   }
}

// A VM powered off, removed or running elsewhere ends both its monitors and
// its subscription.
TEST_F(LocalVmMonitoringPolicyTest, AVmThatNoLongerRunsHereEndsItsMonitoring)
{
   struct Case {
      const char* name;
      std::function<void(const std::string& vmId)> act;
   };
   const std::vector<Case> cases = {
      {"powered off",
       [&](const std::string& vmId) {
          host_->SetLocalPowerStates({{vmId, false}});
          clock_.Advance(kTaskDelay);
          Settle();
       }},
      {"removed",
       [&](const std::string& vmId) {
          host_->UnregisterLocally(vmId);
          clock_.Advance(kTaskDelay);
          Settle();
       }},
      {"running on another host",
       [&](const std::string& vmId) {
          Ref<VmStateChange> elsewhere(new VmStateChange(vmId));
          elsewhere->pwrState = Ivex::Inventory::POWERED_ON;
          elsewhere->pwrLocalHost = false;
          Publish(elsewhere);
          SettlePolicy();
       }},
   };
   EnableWith(Monitoring());
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vmId = RunningVm("gone" + std::to_string(++number));
      Heartbeat(vmId, kGuestRed, kAppRed);
      ASSERT_TRUE(PolicySubscribed(vmId));
      OvoTest::CapturedLog log;
      c.act(vmId);

      EXPECT_FALSE(PolicySubscribed(vmId));
      // Both heartbeats Gray: the monitor had nothing left to watch and went.
      EXPECT_EQ("none", StateOf(vmId).kind);
      EXPECT_NE(std::string::npos, log.Text().find("Stopped monitoring GUEST heartbeat for VM " + vmId));
      EXPECT_NE(std::string::npos, log.Text().find("Stopped monitoring APP heartbeat for VM " + vmId));
      const size_t queried = QuickStatsQueriesFor(vmId);
      NextPoll();
      EXPECT_EQ(queried, QuickStatsQueriesFor(vmId)) << "still polled";
   }
}

// Enabled before the cluster's first configuration, the policy waits for it;
// then a VM powered on here again is heard as the inventory knows it.
TEST_F(LocalVmMonitoringPolicyTest, AConfigurationAndAPowerOnReplayTheVm)
{
   const std::string vmId = RunningVm("again");
   Heartbeat(vmId, kGuestRed);
   ASSERT_TRUE(policy_->Enable());
   SettlePolicy();
   EXPECT_FALSE(PolicySubscribed(vmId));

   Configure(Monitoring());
   EXPECT_TRUE(PolicySubscribed(vmId));

   host_->SetLocalPowerStates({{vmId, false}});
   clock_.Advance(kTaskDelay);
   Settle();
   ASSERT_FALSE(PolicySubscribed(vmId));
   OvoTest::CapturedLog log;
   host_->SetLocalPowerStates({{vmId, true}});
   clock_.Advance(kTaskDelay);
   Settle();
   EXPECT_NE(std::string::npos, log.Text().find("Powered on locally: " + vmId)) << log.Text();
   EXPECT_TRUE(PolicySubscribed(vmId));
   host_->GetPerfManager().SetQuickStats(vmId, QuickStatsSample{0, 600});
   NextPoll();
   EXPECT_EQ((Heartbeats{{Hb::VmHeartbeat, Hb::Red}}), StateOf(vmId).heartbeats);
}

// Losing the host agent moves every VM to Green once and ends every
// subscription; heartbeat changes are ignored until it is back.
TEST_F(LocalVmMonitoringPolicyTest, LosingTheHostAgentMovesEveryVmToGreenOnce)
{
   EnableWith(Monitoring());
   const std::string first = RunningVm("first");
   const std::string second = RunningVm("second");
   host_->GetPerfManager().SetQuickStats(first, QuickStatsSample{0, 600});
   Heartbeat(first, kGuestRed);
   NextPoll();
   Heartbeat(second, std::nullopt, kAppRed);
   ASSERT_EQ((Heartbeats{{Hb::VmHeartbeat, Hb::Red}}), StateOf(first).heartbeats);
   ASSERT_EQ((Heartbeats{{Hb::AppHeartbeat, Hb::Red}}), StateOf(second).heartbeats);

   OvoTest::CapturedLog log;
   host_->StopHostAgent();
   Settle();
   EXPECT_EQ((Heartbeats{{Hb::VmHeartbeat, Hb::Green}, {Hb::AppHeartbeat, Hb::Green}}), StateOf(first).heartbeats);
   EXPECT_EQ((Heartbeats{{Hb::AppHeartbeat, Hb::Green}, {Hb::VmHeartbeat, Hb::Green}}), StateOf(second).heartbeats);
   EXPECT_FALSE(PolicySubscribed(first));
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Lost connection to the host agent"));
   const std::string moved = "Moving all VMs into heartbeat state 1";
   ASSERT_NE(std::string::npos, text.find(moved));
   EXPECT_EQ(std::string::npos, text.find(moved, text.find(moved) + 1)) << "moved twice";

   Heartbeat(second, kGuestRed, kAppRed);
   EXPECT_FALSE(PolicySubscribed(second));
   EXPECT_EQ((Heartbeats{{Hb::AppHeartbeat, Hb::Green}, {Hb::VmHeartbeat, Hb::Green}}), StateOf(second).heartbeats);
   EXPECT_NE(std::string::npos, log.Text().find("Disconnected from kelpd. Skip processing VM heartbeat changes."));
   // Nor reset requests and power changes: the VM keeps its Green monitor.
   AppStates(second, {kAppStateNeedReset});
   Ref<VmStateChange> poweredOff(new VmStateChange(second));
   poweredOff->pwrState = Ivex::Inventory::POWERED_OFF;
   Publish(poweredOff);
   SettlePolicy();
   EXPECT_EQ("monitor", StateOf(second).kind);
   EXPECT_EQ((Heartbeats{{Hb::AppHeartbeat, Hb::Green}, {Hb::VmHeartbeat, Hb::Green}}), StateOf(second).heartbeats);
   EXPECT_NE(std::string::npos, log.Text().find("Disconnected from kelpd. Skip processing VM app state changes."));
   EXPECT_NE(std::string::npos, log.Text().find("Disconnected from kelpd. Skip processing changes."));

   // Back: the connection alone changes nothing, the next red heartbeat is heard.
   host_->StartHostAgent();
   clock_.Advance(kTaskDelay);
   Settle();
   clock_.Advance(kTaskDelay);
   Settle();
   EXPECT_TRUE(policy_->_isConnected);
   EXPECT_FALSE(PolicySubscribed(first));
   Heartbeat(first, kGuestRed);
   EXPECT_TRUE(PolicySubscribed(first));
   NextPoll();
   EXPECT_EQ(Hb::Red, StateOf(first).heartbeats[Hb::VmHeartbeat]);
}

// A datastore that is accessible again replays the VMs on it, but not those
// that component protection resets once an APD clears.
TEST_F(LocalVmMonitoringPolicyTest, ADatastoreBackReplaysOnlyItsVms)
{
   const std::string replayed = "/ulmo/volumes/ds2/back/back.cfg";
   const std::string protectedVm = "/ulmo/volumes/ds2/protected/protected.cfg";
   Monitoring monitoring;
   monitoring.resetOnApdCleared = {protectedVm};
   EnableWith(monitoring);
   ASSERT_EQ(replayed, RunningVm("back", "ds2"));
   ASSERT_EQ(protectedVm, RunningVm("protected", "ds2"));
   const std::string other = RunningVm("other", "ds1");
   // The stand-in does not report the datastores a VM uses.
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      for (const auto& [vmId, root] : std::map<std::string, std::string>{
              {replayed, "/ulmo/volumes/ds2"}, {protectedVm, "/ulmo/volumes/ds2"}, {other, "/ulmo/volumes/ds1"}}) {
         auto inUse = std::make_shared<Ivex::Inventory::Vm::DatastoresInUse>();
         (*inUse)[std::make_shared<Ivex::StringKey>(manager_->datastores.at(root)->moId)] = false;
         manager_->vms.at(vmId)->datastoresInUse = inUse;
      }
   }
   // Each asks for a reset once.
   size_t resetEvents = 0;
   for (const std::string& vmId : {replayed, protectedVm, other}) {
      AppStates(vmId, {kAppStateNeedReset});
      CompleteImmediateReset(++resetEvents);
      ASSERT_EQ(1u, CallsOn(Op::Reset, vmId));
   }

   host_->SetDatastoreAccessible("ds2", false);
   clock_.Advance(kTaskDelay);
   Settle();
   OvoTest::CapturedLog log;
   host_->SetDatastoreAccessible("ds2", true);
   clock_.Advance(kTaskDelay);
   Settle();
   CompleteImmediateReset(++resetEvents);

   EXPECT_EQ(2u, CallsOn(Op::Reset, replayed));
   EXPECT_EQ(1u, CallsOn(Op::Reset, protectedVm));
   EXPECT_EQ(1u, CallsOn(Op::Reset, other));
   EXPECT_NE(std::string::npos,
             log.Text().find("DAKT reset is enabled on this VM. So skip processing datastore access change for VM " +
                             protectedVm))
      << log.Text();
}

// Enabling replays every VM of this host as the inventory last heard of it.
TEST_F(LocalVmMonitoringPolicyTest, EnablingReplaysEveryLocalVm)
{
   struct Case {
      const char* name;
      // What the inventory hears before the policy listens.
      std::function<void(const std::string& vmId)> prepare;
      Heartbeats heartbeats;
      bool crashed;
      bool subscribed;
      size_t resets;
   };
   const std::vector<Case> cases = {
      {"red guest heartbeat", [&](const std::string& vmId) { Heartbeat(vmId, kGuestRed); }, {}, false, true, 0},
      {"crashed guest, red application",
       [&](const std::string& vmId) { Heartbeat(vmId, kGuestRed, kAppRed, 1); },
       {{Hb::GuestKernelCrash, Hb::Gray}, {Hb::AppHeartbeat, Hb::Red}}, true, false, 0},
      {"application asking for a reset", [&](const std::string& vmId) { AppStates(vmId, {kAppStateNeedReset}); },
       {}, false, false, 1},
      {"powered off with a red guest heartbeat",
       [&](const std::string& vmId) {
          Heartbeat(vmId, kGuestRed);
          host_->SetLocalPowerStates({{vmId, false}});
          clock_.Advance(kTaskDelay);
          Settle();
       },
       {}, false, false, 0},
   };
   Configure(Monitoring());
   std::vector<std::string> vmIds;
   int32_t number = 0;
   for (const Case& c : cases) {
      vmIds.push_back(RunningVm("replay" + std::to_string(++number)));
      c.prepare(vmIds.back());
   }
   ASSERT_TRUE(policy_->Enable());
   SettlePolicy();
   CompleteImmediateReset(1);
   for (size_t at = 0; at < cases.size(); ++at) {
      const Case& c = cases[at];
      SCOPED_TRACE(c.name);
      const Seen seen = StateOf(vmIds[at]);
      EXPECT_EQ(c.heartbeats, seen.heartbeats);
      EXPECT_EQ(c.crashed, seen.crashed);
      EXPECT_EQ(c.subscribed, PolicySubscribed(vmIds[at]));
      EXPECT_EQ(c.resets, CallsOn(Op::Reset, vmIds[at]));
   }
}

// The policy's listeners follow enabling, the cluster's monitoring setting
// and disabling; leaving monitoring moves every VM to Gray.
TEST_F(LocalVmMonitoringPolicyTest, EnablingAndTheMonitoringSettingSwitchTheListeners)
{
   struct Counts {
      size_t heartbeats;
      size_t appStates;
      size_t connections;
      size_t vms;
      size_t datastores;
      bool operator==(const Counts& other) const
      {
         return heartbeats == other.heartbeats && appStates == other.appStates &&
                connections == other.connections && vms == other.vms && datastores == other.datastores;
      }
   };
   auto count = []() {
      return Counts{Notification<VmHeartbeatStateChange>::GetListenerCount(),
                    Notification<VmAppStateChange>::GetListenerCount(),
                    Notification<HostAgentCnxChange>::GetListenerCount(),
                    Notification<VmStateChange>::GetListenerCount(), Notification<DsStateChange>::GetListenerCount()};
   };
   const Counts before = count();
   const Counts all{before.heartbeats + 1, before.appStates + 1, before.connections + 1, before.vms + 1,
                    before.datastores + 1};
   const Counts notMonitoring{before.heartbeats + 1, before.appStates + 1, before.connections, before.vms,
                              before.datastores};
   EnableWith(Monitoring());
   EXPECT_TRUE(all == count());
   const std::string vmId = RunningVm("switched");
   Heartbeat(vmId, kGuestRed, kAppRed);
   ASSERT_TRUE(PolicySubscribed(vmId));

   Monitoring off;
   off.mode = "vmMonitoringDisabled";
   OvoTest::CapturedLog log;
   Configure(off);
   EXPECT_TRUE(notMonitoring == count());
   EXPECT_FALSE(PolicySubscribed(vmId));
   // Every heartbeat Gray: the VM's monitor went.
   EXPECT_EQ("none", StateOf(vmId).kind);
   EXPECT_NE(std::string::npos, log.Text().find("Moving all VMs into heartbeat state 0"));
   // Heartbeats are not looked at meanwhile.
   Heartbeat(vmId, kGuestRed, kAppRed);
   EXPECT_FALSE(PolicySubscribed(vmId));

   // Monitoring again: the VM's red heartbeat in the inventory is replayed.
   Configure(Monitoring());
   EXPECT_TRUE(all == count());
   EXPECT_TRUE(PolicySubscribed(vmId));
   EXPECT_EQ(Hb::Red, StateOf(vmId).heartbeats[Hb::AppHeartbeat]);

   ASSERT_TRUE(policy_->Disable());
   SettlePolicy();
   EXPECT_TRUE(before == count());
   EXPECT_FALSE(PolicySubscribed(vmId));
   EXPECT_EQ("none", StateOf(vmId).kind);
   EXPECT_FALSE(policy_->_isEnabled);
}

// The dump: the module line, the settings, the VMs with a red heartbeat and
// their settings, then the object.
TEST_F(LocalVmMonitoringPolicyTest, TheDumpListsTheRedVmsAndTheMembers)
{
   EnableWith(Monitoring());
   const std::string vmId = RunningVm("dumped");
   Heartbeat(vmId, kGuestRed);
   Ref<Lattix::StringWriter> text(Lattix::CreateStringWriter());
   policy_->Dump(text.Get(), 4);
   const std::string dump = text->GetString();
   const std::vector<std::string> lines = {
      "\nMODULE=VMAPPMONITORING\n",
      "MaxIoStatsSamples = 10\n",
      "IoStatsInterval = 120\n",
      "IsVmMonitoringEnabled = true\n",
      "1 VMs have a red heartbeat\n",
      "***\n",
      "VMId = " + vmId + "\n",
      "isGuestMonitoringEnabled=true isAppMonitoringEnabled=true failureInterval=30 minUptime=120 maxFailures=0 "
      "maxFailureWindow=-1\n",
      "    LocalVmMonitoringPolicy = (object)\n",
      "        _workQueue = " + Ivex::Policies::AddressText(queue_.Get()) + "\n",
      "        _vmOpManager = " + Ivex::Policies::AddressText(operations_.Get()) + "\n",
      "        _isEnabled = true\n",
      "        _isConnected = true\n",
      "        base class = QueueingListener<ClusterConfigChange>\n",
      "        base class = QueueingListener<VmHeartbeatStateChange>\n",
      "        base class = QueueingListener<VmAppStateChange>\n",
      "        base class = QueueingListener<HostAgentCnxChange>\n",
      "        base class = QueueingListener<VmStateChange>\n",
      "        base class = QueueingListener<DsStateChange>\n",
      "        base class = Policy\n",
      "            Policy = (object)\n",
      "                _state = ENABLED\n",
      "        _clusterConfigCache = " + Ivex::Policies::AddressText(cache_.Get()) + "\n",
      "            ClusterConfigCache = (object)\n",
   };
   size_t from = 0;
   for (const std::string& line : lines) {
      const size_t at = dump.find(line, from);
      ASSERT_NE(std::string::npos, at) << "missing or out of order: " << line << "\n" << dump;
      from = at + line.size() - 1;
   }
   EXPECT_EQ(0u, dump.find("\nMODULE=VMAPPMONITORING\n"));
}

} // namespace
