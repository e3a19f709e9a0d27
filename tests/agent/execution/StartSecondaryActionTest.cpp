// The start-secondary action against the host-layer stand-in: the target's
// addresses tried in order, the failure and success events, the retries.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "agent/execution/CommandAction.h"
#include "agent/execution/ExecutionClock.h"
#include "agent/execution/ExecutionCommands.h"
#include "agent/execution/StartSecondaryAction.h"
#include "agent/notifications/ClusterStateChange.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/execution/ExecutionHostFixture.h"
#include "tests/support/CapturedLog.h"

namespace {

using Ivex::Execution::CommandAction;
using Ivex::Execution::CommandActionLRO;
using Ivex::Execution::StartSecondaryAction;
using Lattix::Ref;
using OvoStandin::Hal::InjectedFault;

// The tests count these by type before and after a run, so one finished run must add exactly one
// event to its type's count.
const char kFailedEvent[] = "com.quandrel.dw.HA.StartFTSecondaryFailedEvent";
const char kSucceededEvent[] = "com.quandrel.dw.HA.StartFTSecondarySucceededEvent";
// The id doubles as the host's name, and it and the port are spelled out again in expected log
// lines and event texts, so a change here has to be made there too.
const char kTarget[] = "host-2";
const int32_t kPort = 8182;

// A null fault gives "none", so that tables can hold success and failure in one string column and
// no null is dereferenced.
std::string TypeOf(const Ref<Plexo::MethodFault>& fault)
{
   return fault ? fault->GetType()->GetName() : std::string("none");
}

// The "remote=" of each secondary start the host saw, in order.
std::vector<std::string> Remotes(const std::vector<std::string>& calls)
{
   std::vector<std::string> remotes;
   for (const std::string& call : calls) {
      const size_t start = call.find("remote=");
      const size_t end = call.find(' ', start);
      remotes.push_back(call.substr(start + 7, end - start - 7));
   }
   return remotes;
}

size_t CountOf(const std::string& text, const std::string& part)
{
   size_t count = 0;
   // The search goes on one character after each hit, so overlapping hits count as well: "aa" is
   // found twice in "aaa".
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

// An event's string arguments as "key=value" in order, and its fault's type.
std::string DescribeEvent(const OvoTest::RecordingEventManager::Posted& posted)
{
   // Events are kept by their base type. One that is no EventEx gives null here and is described
   // by its severity and "fault=none" alone.
   auto* event = dynamic_cast<Zeb::Event::EventEx*>(posted.event.Get());
   std::string text = posted.severity;
   Plexo::DataArray<Plexo::KeyAnyValue>* arguments = event != nullptr ? event->GetArguments() : nullptr;
   for (int32_t index = 0; arguments != nullptr && index < arguments->GetLength(); ++index) {
      // A value that is not a string shows as "?", which turns a wrong type into a readable
      // mismatch instead of a null dereference.
      auto* value = dynamic_cast<Plexo::Primitive<std::string>*>(arguments->GetAt(index)->GetValue());
      text += " " + arguments->GetAt(index)->GetKey() + "=" + (value != nullptr ? value->GetValue() : "?");
   }
   text += " fault=" + TypeOf(Ref<Plexo::MethodFault>(event != nullptr ? event->GetFault() : nullptr));
   return text;
}

// Each test starts with a local primary that has its secondary's path, while the target host stays
// unknown to the cluster until AddTarget is called.
class StartSecondaryActionTest : public OvoTest::Execution::ExecutionHostFixture {
protected:
   void SetUp() override
   {
      ExecutionHostFixture::SetUp();
      primary_ = AddLocalVm("primary");
      secondaryPath_ = datastore_ + "/primary/secondary.cfg";
      // The pair is inventory state, so it is written under the inventory lock, here and in each
      // test that clears or restores it.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      primary_->ftPair = secondaryPath_;
   }

   // The order of the addresses is the order in which the action tries them. An empty list makes a
   // host that is known but has no address, which fails with another message than a host that was
   // not added.
   void AddTarget(const std::vector<std::string>& addresses)
   {
      Ref<Ivex::HostInfo> info(Ivex::HostInfo::Create());
      info->SetHostName(kTarget);
      info->SetSslThumbprint("AA:BB");
      info->SetIpAddress(Plexo::Array<std::string>::FromList(addresses));
      clusterManager_->AddHostInfo(kTarget, info);
   }

   // Runs the action in its own operation and ends the host's tasks until it
   // has reported.
   void RunToCompletion(const Ref<StartSecondaryAction>& action, size_t completed = 1)
   {
      // The operation gets a reference of its own to the action, and the caller keeps one too, so
      // fault and abortReason can still be read after the operation has ended.
      Ref<CommandActionLRO> lro(new CommandActionLRO(Ref<CommandAction>(action.Get())));
      lro->Start();
      // Without the test's reference, the operation's lifetime rests with those who run it.
      lro = nullptr;
      // Each round waits up to 10 ms of real time and only then moves the test's clock on by one
      // task delay. An action that tries two addresses needs several rounds, since its second task
      // starts after the first has ended. The 500 rounds give up after about 5 s.
      for (int round = 0; round < 500 && !recorder_->WaitForCompleted(completed, std::chrono::milliseconds(10));
           ++round) {
         clock_.Advance(OvoTest::Execution::kTaskDelay);
      }
      // Compares the recorder's total, so the default of 1 needs a newly installed recording
      // manager for each run. A fatal failure leaves only this helper, which is why callers wrap
      // it in ASSERT_NO_FATAL_FAILURE.
      ASSERT_EQ(completed, recorder_->Completed().size());
   }

   // Until work is queued on the clock for exactly micros from now (the
   // completion path arms its retry right after the failure event).
   bool WaitForDueIn(int64_t micros)
   {
      // The due time is fixed on entry, so the clock must stand still from the failure until this
      // returns. The rounds below wait in real time, for at least 10 s before giving up.
      const int64_t due = clock_.GetMonotonicTimeMicros() + micros;
      for (int round = 0; round < 10000; ++round) {
         for (int64_t queued : clock_.PendingDueTimes()) {
            // Only an exact match counts; other work on the clock, due sooner or later, does not
            // end the wait.
            if (queued == due) {
               return true;
            }
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
   }

   // Keeps the order of posting, so back() is the newest event of the type.
   std::vector<OvoTest::RecordingEventManager::Posted> EventsOf(const std::string& typeId)
   {
      std::vector<OvoTest::RecordingEventManager::Posted> found;
      for (const auto& posted : events_->GetPosted()) {
         if (posted.typeId == typeId) {
            found.push_back(posted);
         }
      }
      return found;
   }

   Ref<Ivex::Inventory::Vm> primary_;
   // The same text as the primary's ftPair, kept apart so that it can be compared with the host's
   // calls and put back after a test has cleared the pair.
   std::string secondaryPath_;
};

// The host task's end per address decides: a refused connection moves on to
// the next address, anything else ends the action.
TEST_F(StartSecondaryActionTest, TheTargetsAddressesAreTriedInOrderWhileTheConnectionFails)
{
   struct Case {
      const char* name;
      std::optional<InjectedFault> faultOfA;
      std::optional<InjectedFault> faultOfB;
      // Thrown by the first call itself, before any task.
      std::optional<InjectedFault> firstCallFault;
      std::vector<std::string> remotes;
      // One line is logged for each move to a further address, so two addresses give at most one.
      size_t retryLines;
      bool successful;
      const char* fault;
      const char* event;
      // What ShouldRetry is expected to answer once the action has finished; moving on to the next
      // address is not a retry in this sense.
      bool retried;
   };
   // In "both refuse", A and B are asked once each with one retry line between them. With no
   // address left the action ends in InvalidState, not in the connection fault, and is not
   // retried. "A busy" stops at A, since only a failed connection leads on to B.
   const Case cases[] = {
      {"A answers", std::nullopt, std::nullopt, std::nullopt, {"10.0.0.1:8182"}, 0, true, "none", kSucceededEvent,
       false},
      {"A refuses, B answers", InjectedFault::HostConnect, std::nullopt, std::nullopt,
       {"10.0.0.1:8182", "10.0.0.2:8182"}, 1, true, "none", kSucceededEvent, false},
      {"both refuse", InjectedFault::HostConnect, InjectedFault::HostConnect, std::nullopt,
       {"10.0.0.1:8182", "10.0.0.2:8182"}, 1, false, "zeb.fault.InvalidState", kFailedEvent, false},
      {"A refuses at the call, B answers", std::nullopt, std::nullopt, InjectedFault::HostConnect,
       {"10.0.0.1:8182", "10.0.0.2:8182"}, 1, true, "none", kSucceededEvent, false},
      {"A refuses at the call, B at its task", std::nullopt, InjectedFault::HostConnect, InjectedFault::HostConnect,
       {"10.0.0.1:8182", "10.0.0.2:8182"}, 1, false, "zeb.fault.InvalidState", kFailedEvent, false},
      {"A busy", InjectedFault::TaskInProgress, std::nullopt, std::nullopt, {"10.0.0.1:8182"}, 0, false,
       "zeb.fault.TaskInProgress", kFailedEvent, true},
      {"A not reachable at the call", std::nullopt, std::nullopt, InjectedFault::HostNotReachable,
       {"10.0.0.1:8182"}, 0, false, "pandl.fault.HostNotReachable", kFailedEvent, false},
   };
   AddTarget({"10.0.0.1", "10.0.0.2"});
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      InstallRecordingManager();
      // Both addresses are set in every case, with nullopt where no fault is wanted, so that a
      // fault from the case before does not stay in force.
      host_->SetRemoteAddressFault("10.0.0.1", c.faultOfA);
      host_->SetRemoteAddressFault("10.0.0.2", c.faultOfB);
      if (c.firstCallFault) {
         // This fault belongs to the operation and not to an address. The first call uses it up,
         // which is why B can still answer in the same case.
         host_->InjectFault(OvoStandin::Hal::Op::StartSecondaryOnRemoteHost, *c.firstCallFault);
      }
      // The host's list of calls grows over all cases, so the calls already there are counted now
      // and cut off after the run.
      const size_t callsBefore = HostCalls("StartSecondaryOnRemoteHost").size();
      const size_t eventsBefore = events_->Count(c.event);
      OvoTest::CapturedLog log;
      const std::string opId = "host-1:" + std::to_string(index++) + ":ab";
      Ref<StartSecondaryAction> action(new StartSecondaryAction(primary_->id, opId, kTarget, kPort));
      ASSERT_NO_FATAL_FAILURE(RunToCompletion(action));

      std::vector<std::string> calls = HostCalls("StartSecondaryOnRemoteHost");
      calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore));
      EXPECT_EQ(c.remotes, Remotes(calls));
      for (const std::string& call : calls) {
         EXPECT_NE(std::string::npos, call.find("secondary=" + secondaryPath_)) << call;
      }
      const std::string text = log.Text();
      EXPECT_EQ(c.retryLines, CountOf(text, "Retrying restart secondary vm"));
      if (c.retryLines > 0) {
         EXPECT_NE(std::string::npos,
                   text.find("Retrying restart secondary vm " + primary_->id +
                             " on host host-2 using ip 10.0.0.2 and port 8182"));
      }
      EXPECT_EQ(c.successful, action->IsDone());
      EXPECT_EQ(c.fault, TypeOf(action->fault));
      EXPECT_EQ(c.successful ? CommandAction::ABORT_NONE : CommandAction::ABORT_FAILED, action->abortReason);
      // Fatal on a mismatch, because back() on the next line needs at least one event.
      ASSERT_EQ(eventsBefore + 1, events_->Count(c.event));
      const auto posted = EventsOf(c.event).back();
      // For "both refuse" this reads "error", the secondary's path, "secondaryHost=host-2" and
      // "fault=zeb.fault.InvalidState", in that order.
      EXPECT_EQ(std::string(c.successful ? "info" : "error") + " secondaryCfgPath=" + secondaryPath_ +
                   " secondaryHost=host-2 fault=" + c.fault,
                DescribeEvent(posted));
      int32_t delay = -1;
      // Has to come after the checks of fault and abortReason, as a granted retry clears both.
      EXPECT_EQ(c.retried, action->ShouldRetry(Ivex::Execution::RetryPolicy(), delay));
      // Three outcomes: 10 when a retry is granted, 0 when a failure is final, and the preset -1
      // when the action succeeded and the delay was left untouched.
      EXPECT_EQ(c.retried ? 10 : (c.successful ? -1 : 0), delay);
   }
}

// What the host layer and the cluster know is checked before any host call;
// each gap fails the action at once, with the event, for good.
TEST_F(StartSecondaryActionTest, AMissingPrerequisiteFailsAtOnceWithTheEvent)
{
   struct Case {
      const char* name;
      // Run once, just before the action is made; what it takes from the primary is put back at
      // the end of the round.
      std::function<void()> arrange;
      const char* logged;
   };
   const std::string primaryId = primary_->id;
   // The order matters: the third case needs a target that was not added yet, and the fourth adds
   // it without anything taking it out again.
   const Case cases[] = {
      {"primary not in the inventory",
       [&]() {
          YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
          // The entry itself stays in the inventory; an empty moId is enough for the action to
          // report the primary as missing.
          primary_->moId.clear();
       },
       "primary vm %s is not in inventory"},
      {"no fault-tolerance pair",
       [&]() {
          YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
          primary_->ftPair.reset();
       },
       "primary vm %s does not have secondary config file path"},
      {"target unknown to the cluster", []() {}, "can not find information for secondary host host-2"},
      {"target without addresses", [&]() { AddTarget({}); },
       "secondary host host-2 has no management network addresses"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      InstallRecordingManager();
      c.arrange();
      OvoTest::CapturedLog log;
      const size_t eventsBefore = events_->Count(kFailedEvent);
      Ref<StartSecondaryAction> action(new StartSecondaryAction(primaryId, "host-1:7:cd", kTarget, kPort));
      ASSERT_NO_FATAL_FAILURE(RunToCompletion(action));

      // Messages with a "%s" get the primary's id in its place; the two about the target have none
      // and are used as they are.
      std::string logged = c.logged;
      const size_t slot = logged.find("%s");
      if (slot != std::string::npos) {
         logged.replace(slot, 2, primaryId);
      }
      EXPECT_NE(std::string::npos, log.Text().find("Failed to execute starting FT secondary command: " + logged));
      EXPECT_EQ("zeb.fault.InvalidState", TypeOf(action->fault));
      EXPECT_EQ(eventsBefore + 1, events_->Count(kFailedEvent));
      int32_t delay = -1;
      EXPECT_FALSE(action->ShouldRetry(Ivex::Execution::RetryPolicy(), delay));
      {
         // Undoes the arrangement so that the next case fails by its own gap and not by this one.
         // The moId was not saved, so it is asked from the host again.
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         primary_->moId = host_->GetMoId(primaryId);
         primary_->ftPair = secondaryPath_;
      }
   }
   EXPECT_TRUE(HostCalls("StartSecondaryOnRemoteHost").empty());
}

// Only a busy host's refusal and the scheduler's retriable aborts are
// retried, five times, 10 s apart, each retry clearing the abort.
TEST_F(StartSecondaryActionTest, RetriesAreGrantedForABusyHostAndRetriableAborts)
{
   struct Case {
      const char* name;
      int32_t reason;
      Ref<Plexo::MethodFault> fault;
      int32_t retryCount;
      bool retried;
   };
   // The count is compared before it is raised: 4 is below 5, so a fifth retry is granted and
   // leaves 5, and at 5 the next is refused.
   const Case cases[] = {
      {"busy host", CommandAction::ABORT_FAILED, Zeb::Fault::TaskInProgress::Create(), 0, true},
      {"busy host, fifth retry", CommandAction::ABORT_FAILED, Zeb::Fault::TaskInProgress::Create(), 4, true},
      {"busy host, retries used up", CommandAction::ABORT_FAILED, Zeb::Fault::TaskInProgress::Create(), 5, false},
      {"refused connection", CommandAction::ABORT_FAILED, Zeb::Fault::HostConnectFault::Create(), 0, false},
      {"invalid state", CommandAction::ABORT_FAILED, Zeb::Fault::InvalidState::Create(), 0, false},
      {"disabled", CommandAction::ABORT_DISABLED, nullptr, 0, true},
      {"duplicate of another type", CommandAction::ABORT_DUPLICATE_OTHER_TYPE, nullptr, 0, true},
      {"no shares", CommandAction::ABORT_NO_SHARES, nullptr, 0, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<StartSecondaryAction> action(new StartSecondaryAction(primary_->id, "host-1:3:ef", kTarget, kPort));
      // A failure is set up by hand with the fault under test, while the other reasons go through
      // Abort. Abort leaves an InvalidState fault, which is final after ABORT_FAILED, so for
      // "disabled" it must be the reason that decides.
      if (c.reason == CommandAction::ABORT_FAILED) {
         action->abortReason = c.reason;
         action->fault = c.fault;
      } else {
         action->Abort(c.reason);
      }
      action->retryCount = c.retryCount;
      OvoTest::CapturedLog log;
      int32_t delay = -1;
      EXPECT_EQ(c.retried, action->ShouldRetry(Ivex::Execution::RetryPolicy(), delay));
      if (c.retried) {
         EXPECT_EQ(10, delay);
         // A granted retry uses up one of the five and leaves the action without abort reason or
         // fault, ready to run again.
         EXPECT_EQ(c.retryCount + 1, action->retryCount);
         EXPECT_EQ(CommandAction::ABORT_NONE, action->abortReason);
         EXPECT_FALSE(action->fault);
      } else {
         // A refusal keeps the reason and the count as they were, so the failure can still be
         // reported.
         EXPECT_EQ(0, delay);
         EXPECT_EQ(c.retryCount, action->retryCount);
         EXPECT_EQ(c.reason, action->abortReason);
      }
      // The line is logged only when the count is what stops the retry, not when the fault or the
      // reason does.
      EXPECT_EQ(c.retryCount == 5, log.Text().find("Action (host-1:3:ef) reaches max retry count (5 >= 5)") !=
                                      std::string::npos);
   }
}

// Through the host's own manager: a host that stays busy sees the start six
// times, 10 s apart, before the failure goes to placement.
TEST_F(StartSecondaryActionTest, ABusyHostIsAskedSixTimesTenSecondsApartThenPlacementHearsOfIt)
{
   InstallRealManager();
   execution_->SetClusterState(Ivex::Notifications::CLUSTER_MASTER);
   AddTarget({"10.0.0.1"});
   // Set for the address, the fault holds for every attempt, unlike one given to InjectFault.
   host_->SetRemoteAddressFault("10.0.0.1", InjectedFault::TaskInProgress);
   OvoTest::CapturedLog log;
   Ref<Ivex::Execution::VmStartSecondaryCommand> command(new Ivex::Execution::VmStartSecondaryCommand("host-1:0:9a"));
   command->targetVm = primary_->id;
   command->targetHost = kTarget;
   command->kelpdHttpPort = kPort;
   execution_->ExecuteCommand(Ref<Ivex::Execution::ExecutionCommand>(command.Get()));

   Ivex::Execution::VmPlacementActionScheduler* scheduler = execution_->GetScheduler();
   // Attempt 1 is the first start and 2 to 6 are the five retries.
   for (size_t attempt = 1; attempt <= 6; ++attempt) {
      SCOPED_TRACE(attempt);
      for (int round = 0; round < 500 && !events_->WaitFor(kFailedEvent, attempt, std::chrono::milliseconds(10));
           ++round) {
         clock_.Advance(OvoTest::Execution::kTaskDelay);
      }
      ASSERT_EQ(attempt, events_->Count(kFailedEvent));
      ASSERT_EQ(attempt, HostCalls("StartSecondaryOnRemoteHost").size());
      // No retry is queued after the sixth failure, so waiting for one would only run into the
      // time limit.
      if (attempt == 6) {
         break;
      }
      // The failure has left the scheduler; the retry is due 10 s on.
      ASSERT_TRUE(WaitForDueIn(10 * Ivex::Execution::kMicrosPerSecond));
      ASSERT_TRUE(placement_->FailedPlacements().empty());
      // Stops two task delays short of the due time to show that the retry does not start early;
      // the second advance adds just those two and lands on the 10 s.
      clock_.Advance(10 * Ivex::Execution::kMicrosPerSecond - 2 * OvoTest::Execution::kTaskDelay);
      EXPECT_FALSE(scheduler->IsActionRunning(primary_->id));
      clock_.Advance(2 * OvoTest::Execution::kTaskDelay);
      EXPECT_TRUE(scheduler->IsActionRunning(primary_->id));
   }
   // Placement is told after the event has been posted, so the test waits for it instead of
   // looking at once.
   ASSERT_TRUE(placement_->WaitForFailedPlacements(1));
   const auto failed = placement_->FailedPlacements();
   ASSERT_EQ(1u, failed.size());
   EXPECT_EQ(Ivex::PlacementType(1), failed[0].type);
   EXPECT_EQ("host-1:0:9a", failed[0].opId);
   // The failed VMs are keyed by id, with the type name of the fault that ended the last attempt.
   ASSERT_EQ(1u, failed[0].failed.count(primary_->id));
   EXPECT_EQ("zeb.fault.TaskInProgress", failed[0].failed.at(primary_->id));
   EXPECT_NE(std::string::npos, log.Text().find("Action (host-1:0:9a) reaches max retry count (5 >= 5)"));
   // One line per retry, hence one less than the six starts.
   EXPECT_EQ(5u, CountOf(log.Text(), "Retry action host-1:0:9a for the #"));
   EXPECT_FALSE(scheduler->IsActionRunning(primary_->id));
}

// Describe appends to the text it is given, which the leading "<" shows. The secondary's path is
// still empty because the action has not run and so has not looked it up.
TEST_F(StartSecondaryActionTest, AFreshActionDescribesItselfUnsetAndAFailedOneByItsFault)
{
   Ref<StartSecondaryAction> action(new StartSecondaryAction("/v/a.cfg", "op-1", kTarget, kPort));
   std::string text = "<";
   action->Describe(text);
   EXPECT_EQ("<cfgPath = /v/a.cfg, successful = false, opId = op-1, secondaryCfgPath = , secondaryHost = host-2, "
             "Fault = N/AReason = 0",
             text);
   action->Abort(CommandAction::ABORT_DISABLED);
   // Emptied first, since Describe would otherwise add to the earlier description.
   text.clear();
   action->Describe(text);
   // Abort was given a reason only, yet the action now has a fault as well; 2 is how
   // ABORT_DISABLED is printed.
   EXPECT_NE(std::string::npos, text.find("Fault = zeb.fault.InvalidStateReason = 2"));
}

} // namespace
