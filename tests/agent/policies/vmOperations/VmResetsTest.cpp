// The work a VM operations manager starts — I/O statistics checks, resets,
// immediate resets and terminations — against the real inventory over the
// host-layer stand-in, and its completions back into the VMs' states.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/StatsProviderImpl.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/ComponentStates.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/execution/ExecutionHostFixture.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ThreadMarkers.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/execution/RecordingPlacement.h"
#include "tests/support/policies/TestMonitoringProvider.h"
#include "tests/support/standin/hal/FakePerfManager.h"

namespace {

using Ivex::Policies::VmOperations::ImmediateResetState;
using Ivex::Policies::VmOperations::MonitorComponentState;
using Ivex::Policies::VmOperations::MonitorHeartbeatState;
using Ivex::Policies::VmOperations::ResetState;
using Ivex::Policies::VmOperations::State;
using Ivex::Policies::VmOperations::TerminateState;
using Ivex::Policies::VmOperations::VmMonitoringConfigProvider;
using Ivex::Policies::VmOperations::VmOperationsManager;
using Lattix::Ref;
using OvoStandin::Hal::FaultAt;
using OvoStandin::Hal::InjectedFault;
using OvoStandin::Hal::PerfSeries;
using OvoTest::Execution::kTaskDelay;
namespace VmHealth = Ivex::Policies::VmOperations::VmHealth;
namespace Op = OvoStandin::Hal::Op;

// A state's progress and result.
using Progress = std::pair<int32_t, bool>;

constexpr int64_t kSecond = 1000000;
constexpr int64_t kRescanDelay = 3 * kSecond;
constexpr const char* kCannotResetEvent = "com.quandrel.dw.HA.CannotResetVmWithInaccessibleDatastore";

// The type names of the reset events, once the types are known.
std::string ResetEvent()
{
   return Zeb::Event::VmQavBeingResetEvent::GetStaticType()->GetName();
}
std::string ScreenshotResetEvent()
{
   return Zeb::Event::VmQavBeingResetWithScreenshotEvent::GetStaticType()->GetName();
}
std::string ResetFailedEvent()
{
   return Zeb::Event::VmQavResetFailedEvent::GetStaticType()->GetName();
}

// The operation provider's answers that the host stand-in cannot give: a
// request that throws a standard-library error while it is being issued, a
// screenshot task that reports no path. Each call answers at once.
class ScriptedOperations : public Ivex::Inventory::InventoryManagerImpl {
public:
   enum Answer { Done, NoPath, Throws };

   void CreateScreenshotAsync(const std::string&, const ScreenshotCallback& onSuccess,
                              const FailureCallback&) override
   {
      Ref<Plexo::Primitive<std::string>> path;
      if (Called("CreateScreenshot", screenshot) != NoPath) {
         path = Plexo::Primitive<std::string>::Create("/ulmo/volumes/ds1/shot.png");
      }
      onSuccess(path.Get());
   }
   void ResetAsync(const std::string&, const SuccessCallback& onSuccess, const FailureCallback&) override
   {
      Called("Reset", reset);
      onSuccess();
   }
   void TerminateAsync(const std::string&, const SuccessCallback& onSuccess, const FailureCallback&) override
   {
      Called("Terminate", terminate);
      onSuccess();
   }

   Answer screenshot = Done;
   Answer reset = Done;
   Answer terminate = Done;
   std::vector<std::string> calls;

protected:
   ~ScriptedOperations() override = default;

private:
   Answer Called(const std::string& op, Answer answer)
   {
      calls.push_back(op);
      if (answer == Throws) {
         throw std::runtime_error("operation queue unavailable");
      }
      return answer;
   }
};

class VmResetsTest : public OvoTest::Execution::ExecutionHostFixture {
protected:
   void SetUp() override
   {
      ExecutionHostFixture::SetUp();
      placement_ = new OvoTest::RecordingPlacement();
      Ivex::Placement::SetPlacementManager(placement_);
      settings_ = new OvoTest::TestMonitoringProvider();
      operations_ = new VmOperationsManager(Ref<Ivex::WorkQueue>());
      operations_->SetVmMonitoringConfigProvider(settings_);
      // The fake host connects without the inventory's connect path: the
      // statistics provider is told here, so that its polls run.
      Lattix::RefCast<Ivex::StatsProviderImpl>(manager_->GetStatsProvider())->OnConnect();
   }

   void TearDown() override
   {
      operations_ = nullptr;
      ExecutionHostFixture::TearDown();
   }

   // A VM registered and powered on here, its home datastore reachable.
   std::string RunningVm(const std::string& name)
   {
      const std::string vmId = AddLocalVm(name)->GetId();
      host_->SetLocalPowerStates({{vmId, true}});
      return vmId;
   }

   template <class S>
   Ref<S> Put(const Ref<S>& state)
   {
      YoxMutex::ScopedLock hold(operations_->_lock.Get());
      operations_->_vmOpTable->_table[state->vmId] = state;
      return state;
   }

   // The VM's entry goes, so that the rescan finds nothing to do.
   void Forget(const std::string& vmId)
   {
      YoxMutex::ScopedLock hold(operations_->_lock.Get());
      operations_->_vmOpTable->_table.erase(vmId);
   }

   Ref<ResetState> ResetIn(const std::string& vmId, VmHealth::FailureType reason, ResetState::ResetProgressType progress)
   {
      Ref<ResetState> state(new ResetState(vmId, reason, new MonitorHeartbeatState(vmId)));
      state->progress = progress;
      return Put(state);
   }

   // Reads the state's progress and result under the manager's lock.
   template <class S>
   Progress ProgressOf(const Ref<S>& state)
   {
      YoxMutex::ScopedLock hold(operations_->_lock.Get());
      return {state->progress, state->result};
   }

   // The host's own reports of the setup go out, so that the next work due
   // a task delay from now is the task of the call under test.
   void SettleHost()
   {
      for (int32_t round = 0; round < 10; ++round) {
         const int64_t horizon = clock_.GetMonotonicTimeMicros() + 10 * kTaskDelay;
         const std::vector<int64_t> due = clock_.PendingDueTimes();
         if (std::none_of(due.begin(), due.end(), [horizon](int64_t at) { return at <= horizon; })) {
            return;
         }
         clock_.Advance(10 * kTaskDelay);
      }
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

   // A statistics query waits for the provider's next poll, due within one
   // sampling period, and is answered inside it: the clock moves from one due
   // time to the next until the check has answered for the VM. A check that
   // asks nothing (polled false) answers from a work item: the clock stays,
   // so that the rescan it asks for is the one due next.
   void RunStatsPollsUntil(OvoTest::WatchedLog& log, const std::string& vmId, bool polled)
   {
      const std::string answered = "Reset vm " + vmId + ": ";
      for (int32_t round = 0; polled && round < 10 && log.Text().find(answered) == std::string::npos; ++round) {
         const int64_t now = clock_.GetMonotonicTimeMicros();
         const int64_t horizon = now + 20 * kSecond;
         int64_t next = 0;
         clock_.WaitForPending([&](const std::vector<int64_t>& times) {
            next = 0;
            for (int64_t at : times) {
               if (at <= horizon && (next == 0 || at < next)) {
                  next = at;
               }
            }
            return next != 0;
         });
         if (next == 0) {
            break;
         }
         clock_.Advance(next > now ? next - now : 0);
      }
      ASSERT_TRUE(log.WaitForText(answered)) << "the check never answered";
   }

   // Waits for the rescan a completion asks for once it has visited the
   // state: due the delay from now.
   void WaitForRescan(int64_t delay)
   {
      const int64_t due = clock_.GetMonotonicTimeMicros() + delay;
      ASSERT_TRUE(clock_.WaitForPending([due](const std::vector<int64_t>& times) {
         return std::find(times.begin(), times.end(), due) != times.end();
      })) << "no rescan requested";
   }

   // Runs the pending rescan on an emptied table, so the next case starts
   // without one.
   void DropRescan(const std::string& vmId, int64_t delay = kRescanDelay)
   {
      Forget(vmId);
      clock_.Advance(delay);
   }

   std::vector<OvoTest::RecordingEventManager::Posted> EventsOf(const std::string& vmId)
   {
      std::vector<OvoTest::RecordingEventManager::Posted> of;
      for (const auto& posted : events_->GetPosted()) {
         if (posted.vmId == vmId) {
            of.push_back(posted);
         }
      }
      return of;
   }

   // Where the operation's first host call stands in the journal; -1 without one.
   int32_t JournalPosition(const std::string& op, const std::string& target)
   {
      const std::vector<std::string> lines = host_->ReadJournal();
      for (size_t at = 0; at < lines.size(); ++at) {
         if (lines[at].find("HalCall ") != std::string::npos && lines[at].find(" op=" + op + " ") != std::string::npos &&
             lines[at].find("target=" + target + " ") != std::string::npos) {
            return static_cast<int32_t>(at);
         }
      }
      return -1;
   }

   OvoTest::RaisedLogLevel level_{Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA};
   Ref<OvoTest::RecordingPlacement> placement_;
   Ref<OvoTest::TestMonitoringProvider> settings_;
   Ref<VmOperationsManager> operations_;
};

// The check asks for the disk counters of every instance and the network
// counter of the VM as a whole, ten samples over the interval; any sample
// of an accepted counter at 1 or more keeps the VM from being reset, and
// everything that tells nothing lets the reset go ahead.
TEST_F(VmResetsTest, TheIoCheckResetsOnlyAVmWithoutActivity)
{
   using Script = std::optional<std::vector<PerfSeries>>;
   struct Case {
      const char* name;
      std::optional<Script> script;
      int32_t interval;
      std::optional<InjectedFault> fault;
      bool resetNeeded;
      std::string logged;
   };
   // An answer in the "csv" form carries as many values in each series as it has samples.
   const std::vector<PerfSeries> idle = {{589826, "scsi0:0", {0, 0, 0, 0}}, {589827, "scsi0:0", {0, 0, 0, 0}},
                                         {196608, "", {0, 0, 0, 0}}};
   const std::vector<Case> cases = {
      {"one network sample at 1", Script({{589826, "scsi0:0", {0, 0, 0}}, {196608, "", {0, 1, 0}}}), 120, std::nullopt,
       false, "IO metrics value is 1 at 1 for metric 196608"},
      {"a disk write", Script({{589827, "scsi0:1", {0, 7}}}), 90, std::nullopt, false,
       "IO metrics value is 7 at 1 for metric 589827"},
      {"the other accepted counter", Script({{131072, "", {3}}}), 120, std::nullopt, false,
       "IO metrics value is 3 at 0 for metric 131072"},
      {"all samples 0", Script(idle), 120, std::nullopt, true, "IO metrics value is 0 at 3 for metric 196608"},
      {"an unknown counter is ignored", Script({{100, "", {5, 5}}}), 120, std::nullopt, true, "Invalid counter id 100"},
      // The provider reports a VM the host left out of its answer as not found.
      {"no answer", std::nullopt, 120, std::nullopt, true, "Received unexpected exception for "},
      {"an answer without series", Script(std::nullopt), 120, std::nullopt, true, "metric series is null"},
      {"an empty series list", Script(std::vector<PerfSeries>{}), 120, std::nullopt, true, "metric series is null"},
      {"the host agent fails the query", Script({{196608, "", {4}}}), 120, InjectedFault::HostCommunication, true,
       "Received unexpected exception for "},
      {"interval 0", Script({{196608, "", {4}}}), 0, std::nullopt, true, "Interval <= 0, so won't check for IO stats"},
   };
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The statistics provider asks only for registered VMs.
      const std::string vmId = AddLocalVm("io" + std::to_string(++number))->GetId();
      if (c.script) {
         host_->GetPerfManager().SetSeries(vmId, *c.script);
      }
      if (c.fault) {
         host_->InjectFault(Op::QueryStats, *c.fault);
      }
      settings_->interval = c.interval;
      const VmHealth::FailureType reason = number % 2 == 0 ? VmHealth::VmHeartbeatFailure : VmHealth::GuestCrash;
      Ref<ResetState> state = ResetIn(vmId, reason, ResetState::CHECKINGIOSTATS);
      OvoTest::WatchedLog log;
      operations_->PerformIoStatsChecks({{vmId, reason}});
      RunStatsPollsUntil(log, vmId, c.interval > 0);
      WaitForRescan(kRescanDelay);

      EXPECT_NE(std::string::npos, log.Text().find("Checking io stats on a list of 1 VMs"));
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      EXPECT_NE(std::string::npos,
                log.Text().find("Reset vm " + vmId + ": " + (c.resetNeeded ? "true" : "false")));
      if (c.resetNeeded) {
         EXPECT_EQ(Progress(ResetState::IOSTATSCHECKED, false), ProgressOf(state));
      } else {
         // The check ends the reset as not done.
         EXPECT_EQ(Progress(ResetState::FINISHED, false), ProgressOf(state));
      }
      const std::vector<std::string> queries = HostCalls(Op::QueryStats);
      const std::string query = "HalCall host=host-1 op=QueryStats target=" + vmId +
                                " metrics=589826:*,589827:*,196608: samples=10 seconds=" +
                                std::to_string(c.interval) + " result=";
      const auto asked = std::count_if(queries.begin(), queries.end(), [&](const std::string& line) {
         return line.find(query) != std::string::npos;
      });
      EXPECT_EQ(c.interval > 0 ? 1 : 0, asked);
      DropRescan(vmId);
   }
   // Nothing was reset, the passed checks wait for the next pass of the table.
   EXPECT_TRUE(HostCalls(Op::Reset).empty());
}

// A series that names no counter tells nothing; the others still count.
TEST_F(VmResetsTest, ASeriesWithoutItsIdIsSkippedWithoutAWord)
{
   const std::string vmId = "/ulmo/volumes/ds1/noid/noid.cfg";
   Ref<ResetState> state = ResetIn(vmId, VmHealth::VmHeartbeatFailure, ResetState::CHECKINGIOSTATS);
   auto series = [](std::optional<int32_t> counterId, int64_t value) {
      Ref<Zeb::PerformanceManager::IntSeries> made(Zeb::PerformanceManager::IntSeries::Create());
      if (counterId) {
         Ref<Zeb::PerformanceManager::MetricId> id(Zeb::PerformanceManager::MetricId::Create());
         id->SetCounterId(*counterId);
         id->SetInstance("");
         made->SetId(id.Get());
      }
      Ref<Plexo::Array<int64_t>> samples(Plexo::Array<int64_t>::Create());
      samples->Append(value);
      made->SetValue(samples.Get());
      return made;
   };
   Ref<Zeb::PerformanceManager::EntityMetric> answer(Zeb::PerformanceManager::EntityMetric::Create());
   Ref<Plexo::DataArray<Zeb::PerformanceManager::MetricSeries>> list(
      Plexo::DataArray<Zeb::PerformanceManager::MetricSeries>::Create());
   list->Append(series(std::nullopt, 5).Get());
   list->Append(series(196608, 0).Get());
   answer->SetValue(list.Get());
   OvoTest::CapturedLog log;
   operations_->ProcessVmMetrics(vmId, answer.Get(), nullptr);
   WaitForRescan(kRescanDelay);

   EXPECT_NE(std::string::npos, log.Text().find("IO metrics value is 0 at 0 for metric 196608")) << log.Text();
   EXPECT_EQ(std::string::npos, log.Text().find("IO metrics value is 5")) << log.Text();
   EXPECT_EQ(std::string::npos, log.Text().find("Invalid counter id")) << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("Reset vm " + vmId + ": true"));
   EXPECT_EQ(Progress(ResetState::IOSTATSCHECKED, false), ProgressOf(state));
   DropRescan(vmId);
}

// The provider turns "csv" answers into integer series; a series of another
// type, or no answer at all, still tells nothing.
TEST_F(VmResetsTest, AnAnswerOfAnotherFormTellsNothing)
{
   struct Case {
      const char* name;
      bool answered;
      std::string logged;
   };
   const std::vector<Case> cases = {
      {"an accepted counter as text", true, "Invalid counter id 589826"},
      {"no answer and no error", false, "Could not retrieve VM IO stats for vm "},
   };
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vmId = "/ulmo/volumes/ds1/form" + std::to_string(++number) + "/form.cfg";
      Ref<ResetState> state = ResetIn(vmId, VmHealth::VmHeartbeatFailure, ResetState::CHECKINGIOSTATS);
      Ref<Zeb::PerformanceManager::EntityMetric> answer(Zeb::PerformanceManager::EntityMetric::Create());
      Ref<Zeb::PerformanceManager::MetricId> id(Zeb::PerformanceManager::MetricId::Create());
      id->SetCounterId(589826);
      id->SetInstance("*");
      Ref<Zeb::PerformanceManager::MetricSeries> text(Zeb::PerformanceManager::MetricSeries::Create());
      text->SetId(id.Get());
      Ref<Plexo::DataArray<Zeb::PerformanceManager::MetricSeries>> list(
         Plexo::DataArray<Zeb::PerformanceManager::MetricSeries>::Create());
      list->Append(text.Get());
      answer->SetValue(list.Get());
      OvoTest::CapturedLog log;
      operations_->ProcessVmMetrics(vmId, c.answered ? answer.Get() : nullptr, nullptr);
      WaitForRescan(kRescanDelay);

      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      EXPECT_NE(std::string::npos, log.Text().find("Reset vm " + vmId + ": true"));
      EXPECT_EQ(Progress(ResetState::IOSTATSCHECKED, false), ProgressOf(state));
      DropRescan(vmId);
   }
}

// A check that passed leads, at the next pass of the table, to the
// screenshot and then the reset, reported with the screenshot's path and
// the failure's reason; a failed screenshot still resets.
TEST_F(VmResetsTest, AResetTakesAScreenshotFirstAndReportsWhy)
{
   struct Case {
      const char* name;
      VmHealth::FailureType reason;
      bool screenshotFails;
      std::string reasonCode;
   };
   const Case cases[] = {
      {"VM heartbeat", VmHealth::VmHeartbeatFailure, false, "vmtoolsHeartbeatFailure"},
      {"guest crash", VmHealth::GuestCrash, false, "guestOsCrashFailure"},
      {"APD cleared", VmHealth::ApdCleared, false, "daktResetApdCleared"},
      {"application heartbeat", VmHealth::AppHeartbeatFailure, false, "appHeartbeatFailure"},
      {"another value", static_cast<VmHealth::FailureType>(9), false, "appHeartbeatFailure"},
      {"failed screenshot", VmHealth::VmHeartbeatFailure, true, "vmtoolsHeartbeatFailure"},
   };
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vmId = RunningVm("reset" + std::to_string(++number));
      const std::string moId = host_->GetMoId(vmId);
      Ref<ResetState> state(new ResetState(vmId, c.reason,
                                           c.reason == VmHealth::ApdCleared
                                              ? Ref<Ivex::Policies::VmOperations::MonitorHealthState>(
                                                   new MonitorComponentState(vmId))
                                              : Ref<Ivex::Policies::VmOperations::MonitorHealthState>(
                                                   new MonitorHeartbeatState(vmId))));
      state->progress = ResetState::RESETTING;
      Put(state);
      if (c.screenshotFails) {
         host_->InjectFault(Op::CreateScreenshot, InjectedFault::HostCommunication, FaultAt::Task);
      }
      SettleHost();
      OvoTest::CapturedLog log;
      operations_->PerformResets({{vmId, c.reason}});
      EndNextHostTask();
      EndNextHostTask();
      WaitForRescan(kRescanDelay);

      const int32_t screenshot = JournalPosition(Op::CreateScreenshot, moId);
      const int32_t reset = JournalPosition(Op::Reset, moId);
      ASSERT_GE(screenshot, 0);
      EXPECT_GT(reset, screenshot);
      const std::vector<OvoTest::RecordingEventManager::Posted> posted = EventsOf(vmId);
      ASSERT_EQ(1u, posted.size());
      auto* event = dynamic_cast<Zeb::Event::VmQavBeingResetEvent*>(posted[0].event.Get());
      ASSERT_NE(nullptr, event);
      EXPECT_EQ(c.reasonCode, event->GetReason());
      EXPECT_FALSE(event->GetTemplate());
      EXPECT_EQ("", event->GetUserName());
      const std::string path = vmId.substr(0, vmId.rfind('/')) + "/" + moId + "-screenshot.png";
      if (c.screenshotFails) {
         EXPECT_EQ(ResetEvent(), posted[0].typeId);
         EXPECT_NE(std::string::npos, log.Text().find("Error while getting screenshot for VM " + vmId + ": "));
      } else {
         EXPECT_EQ(ScreenshotResetEvent(), posted[0].typeId);
         auto* withScreenshot = dynamic_cast<Zeb::Event::VmQavBeingResetWithScreenshotEvent*>(event);
         ASSERT_NE(nullptr, withScreenshot);
         EXPECT_EQ(path, withScreenshot->GetScreenshotFilePath());
         EXPECT_NE(std::string::npos, log.Text().find("The screenshot path returned is " + path));
      }
      EXPECT_NE(std::string::npos, log.Text().find("Resetting a list of 1 VMs"));
      EXPECT_NE(std::string::npos, log.Text().find("VM " + vmId + " has been reset"));
      // The state heard of the done reset.
      const int32_t after = c.reason == VmHealth::ApdCleared ? ResetState::FINISHED : ResetState::AWAITINGRECOVERY;
      EXPECT_EQ(Progress(after, true), ProgressOf(state));
      DropRescan(vmId);
   }
}

// The host agent's refusals: an FT secondary or a VM gone counts as reset,
// a VM that cannot reach its storage too but raises its event, any other
// refusal fails the reset with the failure event. A VM whose home datastore
// this host cannot reach is refused before the screenshot, and never reset.
TEST_F(VmResetsTest, ARefusedResetCountsAsDoneOrAsFailedByItsFault)
{
   struct Case {
      const char* name;
      std::optional<InjectedFault> fault;
      bool reachable;
      bool done;
      std::string eventType;
      std::string logged;
   };
   const Case cases[] = {
      {"FT secondary", InjectedFault::InvalidOperationOnSecondaryVm, true, true, "", ". Stopped retrying!"},
      {"VM gone", InjectedFault::ManagedObjectNotFound, true, true, "", ". Stopped retrying!"},
      {"storage out of reach", InjectedFault::CannotAccessVmComponent, true, true, kCannotResetEvent,
       "VM has component failure. Reset operation cannot be performed on VM "},
      {"task in progress", InjectedFault::TaskInProgress, true, false, ResetFailedEvent(), "Error while resetting VM "},
      {"host communication", InjectedFault::HostCommunication, true, false, ResetFailedEvent(),
       "Error while resetting VM "},
      {"home datastore unreachable", std::nullopt, false, true, kCannotResetEvent,
       "Failed to issue CreateScreenshotAsync operation for "},
   };
   int32_t number = 0;
   std::map<std::string, size_t> eventCounts;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string vmId;
      if (c.reachable) {
         vmId = RunningVm("refused" + std::to_string(++number));
      } else {
         const std::string root = host_->AddDatastore("far");
         AddDatastore(root, Ivex::Inventory::DATASTORE_TYPE_OTHER);
         vmId = host_->CreateVmFiles("far", "unreachable");
         const std::string moId = host_->AddRegisteredVm(vmId);
         Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {Ivex::Inventory::kLocalHostKey});
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         vm->hostMoIds[Ivex::Inventory::kLocalHostKey] = moId;
         vm->moId = moId;
      }
      Ref<ResetState> state = ResetIn(vmId, VmHealth::VmHeartbeatFailure, ResetState::RESETTING);
      if (c.fault) {
         host_->InjectFault(Op::Reset, *c.fault, FaultAt::Task);
      }
      SettleHost();
      OvoTest::CapturedLog log;
      operations_->PerformResets({{vmId, VmHealth::VmHeartbeatFailure}});
      if (c.reachable) {
         EndNextHostTask();
         EndNextHostTask();
      }
      WaitForRescan(kRescanDelay);
      if (!c.eventType.empty()) {
         // The storage event follows the completion.
         ASSERT_TRUE(events_->WaitFor(c.eventType, ++eventCounts[c.eventType]));
      }

      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      EXPECT_EQ(Progress(c.done ? ResetState::AWAITINGRECOVERY : ResetState::FINISHED,
                                              static_cast<bool>(c.done)),
                ProgressOf(state));
      std::vector<std::string> types;
      for (const auto& posted : EventsOf(vmId)) {
         types.push_back(posted.typeId);
      }
      EXPECT_EQ(c.eventType.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.eventType}, types);
      if (c.eventType == kCannotResetEvent) {
         EXPECT_EQ("warning", EventsOf(vmId)[0].severity);
      }
      if (!c.reachable) {
         EXPECT_EQ(-1, JournalPosition(Op::CreateScreenshot, host_->GetMoId(vmId)));
         EXPECT_EQ(-1, JournalPosition(Op::Reset, host_->GetMoId(vmId)));
      }
      DropRescan(vmId);
   }
}

// An immediate reset takes no screenshot, is reported as asked for, and the
// table looks again only a minute later; a failed one is issued again at the
// next visit.
TEST_F(VmResetsTest, AnImmediateResetSkipsTheScreenshotAndWaitsAMinute)
{
   struct Case {
      const char* name;
      std::optional<InjectedFault> fault;
      int32_t progress;
      bool result;
      std::string eventType;
   };
   const Case cases[] = {
      {"done", std::nullopt, ImmediateResetState::FINISHED, true, ResetEvent()},
      {"refused", InjectedFault::TaskInProgress, ImmediateResetState::PENDING, false, ResetFailedEvent()},
   };
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vmId = RunningVm("immediate" + std::to_string(++number));
      Ref<ImmediateResetState> state(new ImmediateResetState(vmId));
      state->progress = ImmediateResetState::RESETTING;
      Put(state);
      if (c.fault) {
         host_->InjectFault(Op::Reset, *c.fault, FaultAt::Task);
      }
      SettleHost();
      OvoTest::CapturedLog log;
      operations_->PerformImmediateResets({vmId});
      // The reset's call reaches the host from the inventory's queue; only then is its task the one
      // due next, rather than a report of the host's own that a busy pool scheduled late.
      ASSERT_TRUE(OvoTest::Eventually([&]() { return JournalPosition(Op::Reset, host_->GetMoId(vmId)) != -1; }));
      EndNextHostTask();
      WaitForRescan(20 * kRescanDelay);

      EXPECT_NE(std::string::npos, log.Text().find("Immediately resetting a list of 1 VMs"));
      EXPECT_EQ(Progress(c.progress, c.result), ProgressOf(state));
      EXPECT_EQ(-1, JournalPosition(Op::CreateScreenshot, host_->GetMoId(vmId)));
      const std::vector<OvoTest::RecordingEventManager::Posted> posted = EventsOf(vmId);
      ASSERT_EQ(1u, posted.size());
      EXPECT_EQ(c.eventType, posted[0].typeId);
      if (auto* event = dynamic_cast<Zeb::Event::VmQavBeingResetEvent*>(posted[0].event.Get())) {
         EXPECT_EQ("appImmediateResetRequest", event->GetReason());
      }
      DropRescan(vmId, 20 * kRescanDelay);
   }
}

// A terminate's outcome reaches its state; the host agent's refusal is
// logged with the fault and handed on.
TEST_F(VmResetsTest, ATerminateHandsItsOutcomeToTheState)
{
   struct Case {
      const char* name;
      bool running;
      bool result;
      std::string logged;
   };
   const Case cases[] = {
      {"running VM", true, true, "Terminating a list of 1 VMs"},
      // The host agent refuses a VM that is already off.
      {"powered-off VM", false, false, "Error while terminating VM "},
   };
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string name = "terminate" + std::to_string(++number);
      const std::string vmId = c.running ? RunningVm(name) : AddLocalVm(name)->GetId();
      Ref<TerminateState> state(new TerminateState(vmId, false, new MonitorComponentState(vmId)));
      state->progress = TerminateState::TERMINATING;
      Put(state);
      SettleHost();
      OvoTest::CapturedLog log;
      operations_->PerformTerminations({{vmId, state}});
      WaitForRescan(kRescanDelay);

      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      EXPECT_EQ(Progress(TerminateState::FINISHED, static_cast<bool>(c.result)),
                ProgressOf(state));
      EXPECT_FALSE(host_->IsPoweredOn(vmId));
      const std::vector<std::string> calls = HostCalls(Op::Terminate);
      ASSERT_FALSE(calls.empty());
      EXPECT_NE(std::string::npos,
                calls.back().find("target=" + host_->GetMoId(vmId) + " result=" +
                                  (c.running ? "ok" : "zeb.fault.InvalidPowerState")))
         << calls.back();
      DropRescan(vmId);
   }
}

// A completion for a state that moved on, or for a VM no longer in the
// table, changes nothing but still asks for the rescan.
TEST_F(VmResetsTest, ALateCompletionChangesNothingButTheRescan)
{
   const std::string vmId = "/ulmo/volumes/ds1/late/late.cfg";
   struct Case {
      const char* name;
      std::function<Ref<State>()> put;
      std::function<void(VmOperationsManager&)> complete;
      int64_t rescan;
   };
   const Case cases[] = {
      {"I/O check for a reset under way",
       [&]() -> Ref<State> { return ResetIn(vmId, VmHealth::VmHeartbeatFailure, ResetState::RESETTING); },
       [&](VmOperationsManager& manager) { manager.OnIoStatsChecked(vmId, false); }, kRescanDelay},
      {"reset while checking",
       [&]() -> Ref<State> { return ResetIn(vmId, VmHealth::VmHeartbeatFailure, ResetState::CHECKINGIOSTATS); },
       [&](VmOperationsManager& manager) { manager.OnResetCompleted(vmId, true, nullptr); }, kRescanDelay},
      {"reset awaiting recovery",
       [&]() -> Ref<State> { return ResetIn(vmId, VmHealth::GuestCrash, ResetState::AWAITINGRECOVERY); },
       [&](VmOperationsManager& manager) { manager.OnResetCompleted(vmId, false, nullptr); }, kRescanDelay},
      {"immediate reset pending",
       [&]() -> Ref<State> { return Put(Ref<ImmediateResetState>(new ImmediateResetState(vmId))); },
       [&](VmOperationsManager& manager) { manager.OnImmediateResetCompleted(vmId, true); }, 20 * kRescanDelay},
      {"terminate waiting for its reservation",
       [&]() -> Ref<State> {
          Ref<TerminateState> state(new TerminateState(vmId, true, new MonitorComponentState(vmId)));
          state->progress = TerminateState::REQUESTRESERVATION;
          return Put(state);
       },
       [&](VmOperationsManager& manager) {
          manager.OnTerminateCompleted(vmId, Ref<TerminateState>(), true, nullptr);
       },
       kRescanDelay},
      {"VM not in the table", [&]() -> Ref<State> { return Ref<State>(); },
       [&](VmOperationsManager& manager) { manager.OnResetCompleted(vmId, true, nullptr); }, kRescanDelay},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<State> state = c.put();
      const std::string before = state ? state->Describe() : std::string();
      int32_t progress = -1;
      if (auto* reset = dynamic_cast<ResetState*>(state.Get())) {
         progress = reset->progress;
      } else if (auto* immediate = dynamic_cast<ImmediateResetState*>(state.Get())) {
         progress = immediate->progress;
      } else if (auto* terminate = dynamic_cast<TerminateState*>(state.Get())) {
         progress = terminate->progress;
      }
      c.complete(*operations_);
      WaitForRescan(c.rescan);
      {
         YoxMutex::ScopedLock hold(operations_->_lock.Get());
         auto found = operations_->_vmOpTable->_table.find(vmId);
         ASSERT_EQ(static_cast<bool>(state), found != operations_->_vmOpTable->_table.end());
         if (state) {
            EXPECT_EQ(state.Get(), found->second.Get());
            EXPECT_EQ(before, state->Describe());
         }
      }
      if (auto* reset = dynamic_cast<ResetState*>(state.Get())) {
         EXPECT_EQ(progress, reset->progress);
      } else if (auto* immediate = dynamic_cast<ImmediateResetState*>(state.Get())) {
         EXPECT_EQ(progress, immediate->progress);
      } else if (auto* terminate = dynamic_cast<TerminateState*>(state.Get())) {
         EXPECT_EQ(progress, terminate->progress);
      }
      DropRescan(vmId, c.rescan);
   }
}

// A request that throws while it is being issued ends the work as failed,
// even when what it throws is no framework error and carries no fault; a
// screenshot without a path still lets the reset go ahead.
TEST_F(VmResetsTest, ARequestThatCannotBeIssuedEndsTheWork)
{
   enum Work { Reset, Immediate, Terminate };
   struct Case {
      const char* name;
      Work work;
      ScriptedOperations::Answer screenshot;
      ScriptedOperations::Answer answer;
      std::vector<std::string> calls;
      Progress after;
      std::string eventType;
      std::vector<std::string> logged;
   };
   // The log line gives the error's type and text.
   const std::string failed = ": N6Lattix9ExceptionE(operation queue unavailable)";
   const Case cases[] = {
      {"the screenshot cannot be asked for", Reset, ScriptedOperations::Throws, ScriptedOperations::Done,
       {"CreateScreenshot"}, Progress(ResetState::FINISHED, false), ResetFailedEvent(),
       {"Failed to issue CreateScreenshotAsync operation for %1" + failed, ", aborting reset",
        "Error while resetting VM %1" + failed}},
      {"the screenshot has no path", Reset, ScriptedOperations::NoPath, ScriptedOperations::Done,
       {"CreateScreenshot", "Reset"}, Progress(ResetState::AWAITINGRECOVERY, true), ResetEvent(),
       {"Got a null screenshot result for %1", "VM %1 has been reset"}},
      {"the reset cannot be asked for", Reset, ScriptedOperations::Done, ScriptedOperations::Throws,
       {"CreateScreenshot", "Reset"}, Progress(ResetState::FINISHED, false), ResetFailedEvent(),
       {"Failed to issue ResetAsync operation for %1" + failed, "Error while resetting VM %1" + failed}},
      {"the immediate reset cannot be asked for", Immediate, ScriptedOperations::Done, ScriptedOperations::Throws,
       {"Reset"}, Progress(ImmediateResetState::PENDING, false), ResetFailedEvent(),
       {"Failed to issue ResetAsync operation for %1" + failed}},
      {"the terminate cannot be asked for", Terminate, ScriptedOperations::Done, ScriptedOperations::Throws,
       // The state reports the first attempt, done or not.
       {"Terminate"}, Progress(TerminateState::FINISHED, false), "com.quandrel.dw.HA.DaktTerminatingVm",
       {"Failed to issue TerminateAsync operation for %1" + failed, "Error while terminating VM %1" + failed}},
   };
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vmId = "/ulmo/volumes/ds1/issue" + std::to_string(++number) + "/issue.cfg";
      Ref<ScriptedOperations> scripted(new ScriptedOperations());
      scripted->screenshot = c.screenshot;
      scripted->reset = c.work == Terminate ? ScriptedOperations::Done : c.answer;
      scripted->terminate = c.work == Terminate ? c.answer : ScriptedOperations::Done;
      Ivex::Inventory::SetInventoryManager(scripted);
      OvoTest::CapturedLog log;
      std::function<Progress()> progress;
      int64_t rescan = kRescanDelay;
      if (c.work == Reset) {
         Ref<ResetState> state = ResetIn(vmId, VmHealth::VmHeartbeatFailure, ResetState::RESETTING);
         progress = [this, state]() { return ProgressOf(state); };
         operations_->PerformResets({{vmId, VmHealth::VmHeartbeatFailure}});
      } else if (c.work == Immediate) {
         Ref<ImmediateResetState> state(new ImmediateResetState(vmId));
         state->progress = ImmediateResetState::RESETTING;
         Put(state);
         progress = [this, state]() { return ProgressOf(state); };
         rescan = 20 * kRescanDelay;
         operations_->PerformImmediateResets({vmId});
      } else {
         Ref<TerminateState> state(new TerminateState(vmId, false, new MonitorComponentState(vmId)));
         state->progress = TerminateState::TERMINATING;
         Put(state);
         progress = [this, state]() { return ProgressOf(state); };
         operations_->PerformTerminations({{vmId, state}});
      }
      WaitForRescan(rescan);
      Ivex::Inventory::SetInventoryManager(manager_);

      EXPECT_EQ(c.calls, scripted->calls);
      EXPECT_EQ(c.after, progress());
      std::vector<std::string> types;
      for (const auto& posted : EventsOf(vmId)) {
         types.push_back(posted.typeId);
      }
      EXPECT_EQ(c.eventType.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.eventType}, types);
      for (std::string line : c.logged) {
         if (line.find("%1") != std::string::npos) {
            line.replace(line.find("%1"), 2, vmId);
         }
         EXPECT_NE(std::string::npos, log.Text().find(line)) << line << "\n" << log.Text();
      }
      DropRescan(vmId, rescan);
   }
}

using VmResetsDeathTest = VmResetsTest;

// Starting work with the manager's lock held, or an I/O check for a failure
// that is not a heartbeat's, is a fatal error.
TEST_F(VmResetsDeathTest, WorkStartedUnderTheLockOrAnIoCheckForAnotherFailureIsFatal)
{
   INVENTORY_EXPECT_PANIC(
      {
         YoxMutex::ScopedLock hold(operations_->_lock.Get());
         operations_->PerformResets({{"/ulmo/volumes/ds1/a/a.cfg", VmHealth::VmHeartbeatFailure}});
      },
      "ASSERT");
   INVENTORY_EXPECT_PANIC(operations_->PerformIoStatsChecks({{"/ulmo/volumes/ds1/a/a.cfg", VmHealth::ApdCleared}}),
                          "ASSERT");
}

} // namespace
