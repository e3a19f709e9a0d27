/*
 * Drives the states of VM component protection by hand: component events go in, a test clock is
 * moved forward, and each evaluation returns the state to use next. An initial state turns a
 * failure into a health state, which records component states and timers and hands out reset or
 * terminate states. Those report their outcome back to the health state they were built on, so the
 * tests hold on to that one object and read its counters, timers and flags. The recorded events
 * last for a whole test, so their counts add up over loop rounds.
 */
#include "agent/policies/vmOperations/ComponentStates.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/policies/PolicyFeatures.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/NotFoundFault.h"
#include "tests/support/execution/RecordingEventManager.h"

using Lattix::Ref;
using namespace Ivex::Policies::VmOperations;
using Settings = Zeb::Cluster::VmComponentProtectionSettings;

namespace {

const std::string kVm = "/ulmo/volumes/ds1/vm1/vm1.cfg";
const std::string kLodexVm = "/ulmo/volumes/lodex:remote1/vm2/vm2.cfg";
// The clock counts in microseconds, so an advance of 181 * kSecond adds 181000000 to it.
constexpr int64_t kSecond = 1000000;

const char kTerminating[] = "com.quandrel.dw.HA.DaktTerminatingVm";
const char kNotTerminated[] = "com.quandrel.dw.HA.DaktNotTerminateVmWithInaccessibleDatastore";
const char kTerminateAborted[] = "com.quandrel.dw.HA.DaktTerminateVmAborted";
const char kResetAborted[] = "com.quandrel.dw.HA.VmQavResetAbortedEvent";

// Counts matches that don't overlap, as the search goes on behind the whole needle: "aa" occurs
// twice in "aaaa". The needle must not be empty, or the search would find the same position for
// ever.
size_t Occurrences(const std::string& text, const std::string& needle)
{
   size_t count = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
      ++count;
   }
   return count;
}

// Answers one settings object for every VM, and the APD terminate switch.
class FakeDaktProvider : public DaktConfigProvider, public Lattix::ObjectImpl {
public:
   FakeDaktProvider() : settings(Settings::Create())
   {
      settings->SetVmStorageProtectionForAPD("restartConservative");
      // Tests that advance 181 seconds rest on this value: at exactly 180 seconds the health state
      // still waits, and one second more makes it terminate.
      settings->SetVmTerminateDelayForAPDSec(180);
      settings->SetVmReactionOnAPDCleared("reset");
   }
   // The provider takes its sets lock itself: never asked under it.
   Ref<Settings> GetVmSettings(const std::string&) override
   {
      EXPECT_FALSE(setsLock->IsLockedByCurrentThread());
      return settings;
   }
   bool IsDaktEnabled() override { return true; }
   bool IsApdResponseEnabled(const std::string&, const Ref<Settings>&) override { return true; }
   bool IsApdTerminateEnabled(const std::string&, const Ref<Settings>& asked) override
   {
      // Compares pointers, so the health state has to pass on the very object it got from
      // GetVmSettings, not a copy.
      EXPECT_EQ(settings.Get(), asked.Get());
      EXPECT_FALSE(setsLock->IsLockedByCurrentThread());
      return apdTerminate;
   }
   bool IsPdlTerminateEnabled(const std::string&, const Ref<Settings>&) override { return true; }
   // Kept at false, so whether capacity is checked depends on the conditions that the APD timeout
   // table varies.
   bool IsReservationNotNeeded(const std::string&, const Ref<Settings>&) override { return false; }

   Ref<Settings> settings;
   // Turned off by a test to hold back the APD terminate while the failure itself stays, and read
   // anew at each call.
   bool apdTerminate = true;
};

class ComponentStatesTest : public OvoTest::Inventory::InventoryFixture {
protected:
   // The recorder has to be in place before a state posts its first event, since the tests count
   // events from zero.
   ComponentStatesTest() { events_->Install(); }
   // A failed ASSERT leaves a test body early, so the Lodex override is dropped here as well and
   // can't carry over into the next test.
   ~ComponentStatesTest() override
   {
      events_->Uninstall();
      Ivex::Policies::OverrideLodexComponentProtection(std::nullopt);
   }

   // What the table does with an event: the initial state creates the health state.
   Ref<State> Feed(const Ref<State>& state, ComponentState value, const std::string& vmId = kVm)
   {
      // The result is the state that takes over, which can be the one passed in or another. The
      // provider current at this moment goes along, and a new health state keeps it.
      return state->MonitorComponent(vmId, Storage, value, provider_);
   }
   // Needs a value that counts as a failure, such as Pdl, ApdTimeout or ApdCleared. Otherwise the
   // cast gives null, and as EXPECT_TRUE doesn't stop the test, the caller would go on with an
   // empty reference.
   Ref<MonitorComponentState> Failing(ComponentState value, const std::string& vmId = kVm)
   {
      Ref<State> state = Feed(new InitialState(vmId), value, vmId);
      Ref<MonitorComponentState> health(dynamic_cast<MonitorComponentState*>(state.Get()));
      EXPECT_TRUE(health);
      return health;
   }
   // Gives an empty reference for any other kind of state, so callers assert on the result before
   // they use it.
   static Ref<TerminateState> AsTerminate(const Ref<State>& state)
   {
      return Ref<TerminateState>(dynamic_cast<TerminateState*>(state.Get()));
   }
   // Runs a terminate through to its completion.
   static void Complete(const Ref<TerminateState>& terminate, bool succeeded, const Lattix::Exception* error)
   {
      // A terminate that checks capacity starts as PENDING and must first be granted its
      // reservation. This assertion ends only the helper, not the calling test.
      ASSERT_EQ(TerminateState::READY, terminate->progress);
      terminate->StartTerminate();
      // The state passes itself as the one the answer is meant for, because an answer naming
      // another state is ignored. The error may be null.
      terminate->TerminateCompleted(succeeded, terminate, error);
      EXPECT_EQ(TerminateState::FINISHED, terminate->progress);
      EXPECT_EQ(succeeded, terminate->result);
   }
   // Finds the first event of the type that has the key with a string or a 32-bit integer value.
   // Numbers come back as text, so a retry count of 3 is compared with "3", and "(none)" shows up
   // in the failure message when nothing matched.
   std::string Argument(const char* typeId, const char* key)
   {
      for (const auto& posted : events_->GetPosted()) {
         auto* event = dynamic_cast<Zeb::Event::EventEx*>(posted.event.Get());
         // Events of another class and events without arguments are passed over here, so the inner
         // loop can use the argument list without further checks.
         if (posted.typeId != typeId || event == nullptr || event->GetArguments() == nullptr) {
            continue;
         }
         for (int32_t index = 0; index < event->GetArguments()->GetLength(); ++index) {
            const Plexo::KeyAnyValue* argument = event->GetArguments()->GetAt(index);
            if (argument->GetKey() != key) {
               continue;
            }
            if (auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(argument->GetValue())) {
               return text->GetValue();
            }
            if (auto* number = dynamic_cast<Plexo::Primitive<int32_t>*>(argument->GetValue())) {
               return std::to_string(number->GetValue());
            }
         }
      }
      return "(none)";
   }
   // Checks each event of the type but passes when there is none, so the tests pair it with a
   // count. It also expects kVm, which rules it out for tests on another VM.
   void ExpectSeverity(const char* typeId, const std::string& severity)
   {
      for (const auto& posted : events_->GetPosted()) {
         if (posted.typeId == typeId) {
            EXPECT_EQ(severity, posted.severity) << typeId;
            EXPECT_EQ(kVm, posted.vmId) << typeId;
         }
      }
   }

   Ref<OvoTest::RecordingEventManager> events_{new OvoTest::RecordingEventManager()};
   // A test may put a new provider here, but a health state made earlier keeps the one it was fed
   // with.
   Ref<FakeDaktProvider> provider_{new FakeDaktProvider()};
   // Many checks compare log text, so the policy logger runs at its trivia level for as long as
   // the fixture lives.
   OvoTest::RaisedLogLevel level_{Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA};
};

TEST_F(ComponentStatesTest, ComponentEventsRecordTheStateAndTheFirstFailureTime)
{
   struct Case {
      const char* name;
      std::vector<ComponentState> events;
      // Not always the last event fed: ApdTimeout followed by Accessible is stored as ApdCleared,
      // and Pdl followed by ApdTimeout stays Pdl.
      ComponentState stored;
      bool timer;
      const char* logged;
      // What the next evaluation yields: "reset", "terminate" or "idle".
      std::string next;
   };
   // The order of events decides the outcome. Paths that return straight after a timeout leave
   // ApdCleared and a running timer, so a reset can follow. With an ApdStart in between the timer
   // is gone, and the same Accessible event only leads back to idle. A PDL replaces an APD
   // timeout, but not the other way round.
   const Case cases[] = {
      {"paths back after the APD timeout", {ApdTimeout, Accessible}, ApdCleared, true, "", "reset"},
      {"paths back again after a clear", {ApdCleared, Accessible}, ApdCleared, true, "", "reset"},
      {"paths back before the timeout", {ApdTimeout, ApdStart, Accessible}, Accessible, false,
       "No failure for compType 1. Remove timer for vmid ", "idle"},
      {"APD start after the timeout", {ApdTimeout, ApdStart}, ApdStart, false,
       "No failure for compType 1. Remove timer for vmid ", "idle"},
      {"APD timeout after a PDL", {Pdl, ApdTimeout}, Pdl, true,
       "Ignore APD_TIMEOUT since the VM /ulmo/volumes/ds1/vm1/vm1.cfg is already evaluated with PDL", "terminate"},
      {"PDL after the APD timeout", {ApdTimeout, Pdl}, Pdl, true,
       "Failure for compType 1. Add new timer for vmid /ulmo/volumes/ds1/vm1/vm1.cfg", "terminate"},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      OvoTest::CapturedLog log;
      // Read before the first event, as the clock stands still between advances and this is
      // therefore the exact start of the failure timer.
      const int64_t first = clock_.GetMonotonicTimeMicros();
      Ref<MonitorComponentState> health = Failing(test.events.front());
      for (size_t index = 1; index < test.events.size(); ++index) {
         // The gap makes a restarted timer visible: after a second event it would read first plus
         // 10 seconds instead of first.
         clock_.Advance(10 * kSecond);
         // Events only update the health state, which stays in charge. The change to another state
         // comes with Evaluate.
         EXPECT_EQ(health.Get(), Feed(health, test.events[index]).Get());
      }
      EXPECT_EQ(test.stored, health->componentStates[Storage]);
      ASSERT_EQ(test.timer, health->HasFailureTimers());
      if (test.timer) {
         // A running timer keeps the start of the first failure.
         EXPECT_EQ(first, health->failureTimers[Storage]);
      }
      // Holds in each case, even where the storage is Accessible and no timer runs. The way back
      // to idle is taken by the evaluation below.
      EXPECT_FALSE(health->IsHealthy());
      EXPECT_EQ(provider_.Get(), health->_configProvider.Get());
      EXPECT_NE(std::string::npos, log.Text().find(test.logged)) << log.Text();
      Ref<State> next = health->Evaluate(kVm);
      // Each of the three checks compares two booleans, so the outcomes that a case doesn't name
      // must be absent too. A "reset" case fails if the state is also marked for reaping.
      EXPECT_EQ(test.next == "reset", dynamic_cast<ResetState*>(next.Get()) != nullptr);
      EXPECT_EQ(test.next == "terminate", dynamic_cast<TerminateState*>(next.Get()) != nullptr);
      EXPECT_EQ(test.next == "idle", next->reap);
   }
}

TEST_F(ComponentStatesTest, ApdClearedResetsOnlyWhenTheReactionIsReset)
{
   for (const char* reaction : {"reset", "none"}) {
      SCOPED_TRACE(reaction);
      provider_->settings->SetVmReactionOnAPDCleared(reaction);
      OvoTest::CapturedLog log;
      Ref<MonitorComponentState> health = Failing(ApdTimeout);
      Feed(health, Accessible);
      Ref<State> next = health->Evaluate(kVm);
      // The cleared condition is taken: the storage is accessible again.
      EXPECT_EQ(Accessible, health->componentStates[Storage]);
      // The evaluation uses up the cleared condition whether or not a reset follows, so the same
      // recovery can't trigger a second reaction.
      EXPECT_FALSE(health->HasFailureTimers());
      if (std::string(reaction) == "reset") {
         auto* reset = dynamic_cast<ResetState*>(next.Get());
         ASSERT_NE(nullptr, reset);
         EXPECT_EQ(VmHealth::ApdCleared, reset->reason);
         EXPECT_EQ(health.Get(), reset->healthState.Get());
         EXPECT_NE(std::string::npos,
                   log.Text().find("Go to reset state for VM " + kVm + " because APD recovered before DAKT reacts"));
         // A successful reset hands back to the health state, which returns to idle.
         reset->StartReset();
         reset->ResetCompleted(true, nullptr);
         // One call is enough here, as the evaluation of the finished reset already ends in the
         // initial state. Without a reset the first evaluation returns the health state itself,
         // and a second one is needed to get to idle.
         next = reset->Evaluate(kVm);
      } else {
         EXPECT_EQ(health.Get(), next.Get());
         EXPECT_NE(std::string::npos,
                   log.Text().find("Don't go to reset state for VM " + kVm + " because APD reset is disabled"));
         next = health->Evaluate(kVm);
      }
      EXPECT_EQ(nullptr, dynamic_cast<MonitorHealthState*>(next.Get()));
      EXPECT_NE(nullptr, dynamic_cast<InitialState*>(next.Get()));
      EXPECT_TRUE(next->reap);
      EXPECT_NE(std::string::npos, log.Text().find("Return to InitialState"));
   }
}

TEST_F(ComponentStatesTest, PdlTerminatesAtOnceThenRetriesWithDoublingWaitsUntilTheMaximum)
{
   OvoTest::CapturedLog log;
   Ref<MonitorComponentState> health = Failing(Pdl);
   Ref<TerminateState> terminate = AsTerminate(health->Evaluate(kVm));
   ASSERT_TRUE(terminate);
   EXPECT_NE(std::string::npos, log.Text().find("Go to terminate state due to PDL"));
   // No capacity check before a PDL terminate.
   EXPECT_EQ(TerminateState::READY, terminate->progress);
   // Waiting for the terminate changes nothing.
   EXPECT_EQ(terminate.Get(), terminate->Evaluate(kVm).Get());

   // Task in progress is a fault that doesn't show the VM to be gone, so the health state retries
   // instead of giving up.
   const Plexo::MethodFault::Exception busy(Zeb::Fault::TaskInProgress::Create());
   // The wait starts at 30 seconds after the first failed terminate and doubles with each further
   // one. The limit must be passed, not just reached: at 30 seconds the health state still waits,
   // at 31 it terminates.
   for (int64_t waitSeconds : {30, 60}) {
      SCOPED_TRACE(waitSeconds);
      // Lets far more than either wait go by while the terminate is under way. The retry is still
      // held back afterwards, which shows that the wait runs from the completion and not from the
      // first failure.
      clock_.Advance(500 * kSecond);
      Complete(terminate, false, &busy);
      EXPECT_EQ(health.Get(), terminate->Evaluate(kVm).Get());
      clock_.Advance(waitSeconds * kSecond);
      EXPECT_EQ(health.Get(), health->Evaluate(kVm).Get());
      clock_.Advance(kSecond);
      terminate = AsTerminate(health->Evaluate(kVm));
      ASSERT_TRUE(terminate);
   }
   EXPECT_NE(std::string::npos,
             log.Text().find("Terminate failed for VM " + kVm + ". Retrying terminate (attempt# 2)"));
   // The third failure reaches the maximum, so no further wait is set up and monitoring ends.
   Complete(terminate, false, &busy);
   EXPECT_EQ(3, health->terminateCount);
   EXPECT_EQ(health.Get(), terminate->Evaluate(kVm).Get());
   EXPECT_NE(std::string::npos, log.Text().find("Terminating VM has reached maximum count (3). Stop component "
                                                "monitoring for " + kVm));
   // Healthy here means that monitoring was given up, not that the storage came back: no event
   // reported the paths accessible.
   EXPECT_TRUE(health->IsHealthy());
   // Three terminates were run, but the event is posted once for the health state and not again
   // for its retries.
   EXPECT_EQ(1u, events_->Count(kTerminating));
   EXPECT_EQ(1u, events_->Count(kTerminateAborted));
   EXPECT_EQ("3", Argument(kTerminateAborted, "retryTimes"));
   ExpectSeverity(kTerminating, "warning");
   ExpectSeverity(kTerminateAborted, "error");
   Ref<State> idle = health->Evaluate(kVm);
   EXPECT_NE(health.Get(), idle.Get());
   EXPECT_TRUE(idle->reap);
}

// Without a limit on terminates the doubling wait saturates instead of
// overflowing into a negative limit.
TEST_F(ComponentStatesTest, ALargeTerminateCountKeepsWaiting)
{
   provider_->maxTerminates = -1;
   Ref<MonitorComponentState> health = Failing(Pdl);
   // Thirty seconds doubled 69 times is about 1.8e28 microseconds, far beyond the 9.2e18 that a
   // signed 64-bit integer can hold.
   health->terminateCount = 70;
   clock_.Advance(1000000 * kSecond);
   EXPECT_EQ(health.Get(), health->Evaluate(kVm).Get());
   // With a count of 2 the wait is 60 seconds, which is long over. The terminate that follows
   // shows that only the count held it back before.
   health->terminateCount = 2;
   EXPECT_TRUE(AsTerminate(health->Evaluate(kVm)));
}

TEST_F(ComponentStatesTest, ApdTimeoutTerminatesAfterTheDelayWithOrWithoutAReservation)
{
   struct Case {
      const char* name;
      std::string vmId;
      bool lodexSwitch;
      bool withoutChecks;
      bool vrek;
      bool remoteListed;
      bool checkCapacity;
   };
   const std::string lodexRoot = "/ulmo/volumes/lodex:remote1";
   // Three things do away with the capacity check: restarts without resource checks, the Lodex
   // switch together with a VM on a Lodex datastore, and a Vrek host together with a datastore
   // listed as remote. The remaining rows leave out one half of a pair, and the check comes back.
   const Case cases[] = {
      {"plain datastore", kVm, false, false, false, false, true},
      {"without resource checks", kVm, false, true, false, false, false},
      {"Lodex switch on, Lodex datastore", kLodexVm, true, false, false, false, false},
      {"Lodex switch off, Lodex datastore", kLodexVm, false, false, false, false, true},
      {"Lodex switch on, other datastore", kVm, true, false, false, false, true},
      {"Vrek host, remote Lodex datastore", kLodexVm, false, false, true, true, false},
      {"Vrek host, datastore not remote", kLodexVm, false, false, true, false, true},
      {"no Vrek, datastore listed remote", kLodexVm, false, false, false, true, true},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      Ivex::Policies::OverrideLodexComponentProtection(test.lodexSwitch);
      EXPECT_EQ(test.lodexSwitch, Ivex::Policies::IsLodexComponentProtectionEnabled());
      hostLayer_.vrekSupported = test.vrek;
      // A new provider for each case, so that neither the listed datastores nor the resource check
      // setting of one row reach the next.
      provider_ = new FakeDaktProvider();
      provider_->restartVmsWithoutResourceChecks = test.withoutChecks;
      if (test.remoteListed) {
         // Datastores are listed by their root, which is the leading part of the VM's path:
         // /ulmo/volumes/lodex:remote1 for kLodexVm.
         provider_->remoteLodexDatastores.insert(lodexRoot);
      }
      OvoTest::CapturedLog log;
      Ref<MonitorComponentState> health = Failing(ApdTimeout, test.vmId);
      // The marks of an earlier timeout go with the new terminate.
      health->reservationFailed = true;
      health->terminateDisabledReported = true;
      clock_.Advance(180 * kSecond);
      EXPECT_EQ(health.Get(), health->Evaluate(test.vmId).Get());
      clock_.Advance(kSecond);
      Ref<TerminateState> terminate = AsTerminate(health->Evaluate(test.vmId));
      ASSERT_TRUE(terminate);
      // PENDING means that a reservation has to be requested and granted first, while READY can be
      // started at once.
      EXPECT_EQ(test.checkCapacity ? TerminateState::PENDING : TerminateState::READY, terminate->progress);
      EXPECT_FALSE(health->reservationFailed);
      EXPECT_FALSE(health->terminateDisabledReported);
      EXPECT_NE(std::string::npos, log.Text().find("Go to terminate state for VM " + test.vmId +
                                                   " due to APD timeout (CheckCapacity:" +
                                                   (test.checkCapacity ? "true" : "false") + ")"))
         << log.Text();
   }
   // Dropped inside the test as well, in order to check that the switch reads as off without an
   // override.
   Ivex::Policies::OverrideLodexComponentProtection(std::nullopt);
   EXPECT_FALSE(Ivex::Policies::IsLodexComponentProtectionEnabled());
}

// A negative terminate delay from the configuration is no broken invariant:
// it counts as no delay.
TEST_F(ComponentStatesTest, ANegativeTerminateDelayCountsAsNone)
{
   for (int32_t delay : {0, -1, -5}) {
      SCOPED_TRACE(delay);
      provider_->settings->SetVmTerminateDelayForAPDSec(delay);
      Ref<MonitorComponentState> health = Failing(ApdTimeout);
      // No time has passed since the failure, and zero elapsed seconds don't exceed a delay of
      // zero. The terminate therefore comes with the first advance, for all three values.
      EXPECT_EQ(health.Get(), health->Evaluate(kVm).Get());
      clock_.Advance(kSecond);
      EXPECT_TRUE(AsTerminate(health->Evaluate(kVm)));
   }
}

TEST_F(ComponentStatesTest, AReservationWithoutResourcesIsRetriedWithoutCounting)
{
   // Differs from the 180 seconds of the reservation retry on purpose. A retry after 181 seconds
   // could not come from this delay, so the two waits can be told apart.
   provider_->settings->SetVmTerminateDelayForAPDSec(300);
   OvoTest::CapturedLog log;
   Ref<MonitorComponentState> health = Failing(ApdTimeout);
   clock_.Advance(299 * kSecond);
   EXPECT_EQ(health.Get(), health->Evaluate(kVm).Get());
   // Brings the elapsed time to 301 seconds, just past the delay of 300.
   clock_.Advance(2 * kSecond);
   for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      Ref<TerminateState> terminate = AsTerminate(health->Evaluate(kVm));
      ASSERT_TRUE(terminate);
      ASSERT_EQ(TerminateState::PENDING, terminate->progress);
      terminate->StartReservationRequest();
      // Waiting for the answer changes nothing.
      EXPECT_EQ(terminate.Get(), terminate->Evaluate(kVm).Get());
      // The first argument names the state that the answer is for. The second is false when
      // resources are lacking and true when the request itself was invalid.
      terminate->ReservationFailed(terminate, false);
      EXPECT_EQ(TerminateState::FINISHED, terminate->progress);
      EXPECT_TRUE(health->reservationFailed);
      // As a lack of resources isn't counted, it can't use up the maximum number of terminates.
      EXPECT_EQ(0, health->terminateCount);
      // Each new terminate clears the mark: every failed reservation posts.
      EXPECT_EQ(static_cast<size_t>(round), events_->Count(kNotTerminated));
      // The retry comes after the reservation retry interval, not the delay.
      EXPECT_EQ(health.Get(), terminate->Evaluate(kVm).Get());
      clock_.Advance(180 * kSecond);
      EXPECT_EQ(health.Get(), health->Evaluate(kVm).Get());
      // Makes it 181 seconds since the failed reservation, so the evaluation at the top of the
      // next round, or the one after the loop, yields a new terminate.
      clock_.Advance(kSecond);
   }
   EXPECT_EQ("notEnoughResources", Argument(kNotTerminated, "reason"));
   ExpectSeverity(kNotTerminated, "warning");
   EXPECT_EQ(2u, Occurrences(log.Text(), "Terminate not issued for VM " + kVm +
                                            " with no available resource for reservation. Retrying terminate "
                                            "without increasing terminate count"));

   // An invalid request counts as an attempt; the retry waits the retry interval.
   Ref<TerminateState> terminate = AsTerminate(health->Evaluate(kVm));
   ASSERT_TRUE(terminate);
   terminate->StartReservationRequest();
   terminate->ReservationFailed(terminate, true);
   EXPECT_EQ(1, health->terminateCount);
   // Still the two events from the rounds above: an invalid request is counted and logged, but
   // posts no event.
   EXPECT_EQ(2u, events_->Count(kNotTerminated));
   EXPECT_NE(std::string::npos, log.Text().find("Terminate not issued for VM " + kVm +
                                                " with invalid reservation request. Retrying terminate (attempt# 1)"));
}

TEST_F(ComponentStatesTest, AnswersForAStateThatMovedOnChangeNothing)
{
   Ref<MonitorComponentState> health = Failing(ApdTimeout);
   clock_.Advance(181 * kSecond);
   Ref<TerminateState> terminate = AsTerminate(health->Evaluate(kVm));
   ASSERT_TRUE(terminate);
   terminate->StartReservationRequest();
   // Has the same VM and the same health state as the first one, so only the identity of the
   // object can tell their answers apart.
   Ref<TerminateState> other(new TerminateState(kVm, true, health));
   other->StartReservationRequest();

   terminate->ReservationGranted(other);
   terminate->ReservationFailed(other, true);
   EXPECT_EQ(TerminateState::REQUESTRESERVATION, terminate->progress);
   EXPECT_EQ(0, health->terminateCount);
   terminate->ReservationGranted(terminate);
   EXPECT_EQ(TerminateState::READY, terminate->progress);
   terminate->StartTerminate();
   terminate->TerminateCompleted(true, other, nullptr);
   // The completion named the other state, so this one goes on waiting for its own, and the
   // reported success is not taken over.
   EXPECT_EQ(TerminateState::TERMINATING, terminate->progress);
   EXPECT_EQ(0, health->terminateCount);
   // StartTerminate has run by now, yet it posts nothing by itself.
   EXPECT_EQ(0u, events_->GetPosted().size());
}

TEST_F(ComponentStatesTest, PathsBackDuringTheReservationDropTheTerminate)
{
   Ref<MonitorComponentState> health = Failing(ApdTimeout);
   clock_.Advance(181 * kSecond);
   Ref<TerminateState> terminate = AsTerminate(health->Evaluate(kVm));
   ASSERT_TRUE(terminate);
   // Still timed out: the terminate stays; its health state keeps recording.
   terminate->StartReservationRequest();
   EXPECT_EQ(terminate.Get(), Feed(terminate, ApdTimeout).Get());
   // With the request under way, recovered paths hand control back to the health state and the
   // terminate is left behind. The recovery is recorded as ApdCleared, so the health state can
   // still react to it.
   EXPECT_EQ(health.Get(), Feed(terminate, Accessible).Get());
   EXPECT_EQ(ApdCleared, health->componentStates[Storage]);

   // Past the reservation the terminate goes ahead whatever the paths do.
   Ref<MonitorComponentState> other = Failing(ApdTimeout);
   // Built without a capacity check, so it starts as READY and has no reservation step in which it
   // could be dropped.
   Ref<TerminateState> ready(new TerminateState(kVm, false, other));
   EXPECT_EQ(ready.Get(), Feed(ready, Accessible).Get());
   EXPECT_EQ(ApdCleared, other->componentStates[Storage]);
}

// Before its reservation is asked, a terminate leaves each evaluation to the
// health state.
TEST_F(ComponentStatesTest, APendingTerminateIsDecidedAgainByTheHealthState)
{
   Ref<MonitorComponentState> health = Failing(ApdTimeout);
   clock_.Advance(181 * kSecond);
   Ref<TerminateState> terminate = AsTerminate(health->Evaluate(kVm));
   ASSERT_TRUE(terminate);
   ASSERT_EQ(TerminateState::PENDING, terminate->progress);
   // A pending terminate passes the evaluation on to its health state, which builds a new one. The
   // old object must not be used further, so callers have to take the result.
   Ref<TerminateState> again = AsTerminate(terminate->Evaluate(kVm));
   ASSERT_TRUE(again);
   EXPECT_NE(terminate.Get(), again.Get());
   EXPECT_EQ(health.Get(), again->healthState.Get());
   EXPECT_EQ(TerminateState::PENDING, again->progress);

   // Paths back before the request: recorded, and the evaluation resets instead.
   EXPECT_EQ(again.Get(), Feed(again, Accessible).Get());
   EXPECT_EQ(ApdCleared, health->componentStates[Storage]);
   Ref<State> next = again->Evaluate(kVm);
   auto* reset = dynamic_cast<ResetState*>(next.Get());
   ASSERT_NE(nullptr, reset);
   EXPECT_EQ(health.Get(), reset->healthState.Get());
   // Neither of the two abandoned terminates left an event behind.
   EXPECT_EQ(0u, events_->GetPosted().size());
}

TEST_F(ComponentStatesTest, ApdTerminateDisabledIsReportedOncePerTimeout)
{
   provider_->apdTerminate = false;
   OvoTest::CapturedLog log;
   Ref<MonitorComponentState> health = Failing(ApdTimeout);
   clock_.Advance(181 * kSecond);
   // The passes run at 181, 241 and 301 seconds, all past the delay. The event and the "disabled"
   // line appear once, as the health state remembers the report, while the "keep waiting" line is
   // logged in each pass.
   for (int pass = 0; pass < 3; ++pass) {
      EXPECT_EQ(health.Get(), health->Evaluate(kVm).Get());
      clock_.Advance(60 * kSecond);
   }
   EXPECT_EQ(1u, events_->Count(kNotTerminated));
   EXPECT_EQ("terminateNotEnabled", Argument(kNotTerminated, "reason"));
   EXPECT_EQ(1u, Occurrences(log.Text(), "Don't go to terminate state for VM " + kVm +
                                            " because APD terminate is disabled"));
   EXPECT_EQ(3u, Occurrences(log.Text(), "There are still component failures for " + kVm +
                                            ". Keep waiting until DAKT reaction/retry timer expires or DAKT "
                                            "reaction is enabled"));
   // Enabled again: the terminate clears the mark for the next timeout.
   provider_->apdTerminate = true;
   ASSERT_TRUE(AsTerminate(health->Evaluate(kVm)));
   EXPECT_FALSE(health->terminateDisabledReported);
}

TEST_F(ComponentStatesTest, TerminateFailuresShowingTheVmGoneStopMonitoring)
{
   const Plexo::MethodFault::Exception powerState(Zeb::Fault::InvalidPowerState::Create());
   const Plexo::MethodFault::Exception notFound(OvoTest::MakeNotFoundFault("vm-1").Get());
   const Plexo::MethodFault::Exception busy(Zeb::Fault::TaskInProgress::Create());
   const Lattix::Exception plain("connection lost");
   struct Case {
      const char* name;
      const Lattix::Exception* error;
      bool stops;
   };
   // The table holds pointers to the exceptions above, which therefore have to outlive the loop.
   // An error that isn't an API fault and a missing error are both treated as a failure worth
   // retrying.
   const Case cases[] = {
      {"invalid power state", &powerState, true}, {"VM not found", &notFound, true},
      {"task in progress", &busy, false},         {"no API fault", &plain, false},
      {"no error", nullptr, false},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      OvoTest::CapturedLog log;
      Ref<MonitorComponentState> health = Failing(Pdl);
      // Sets the start of the failure and the completion 10 seconds apart, so the timer check
      // below can tell a restarted timer from an untouched one.
      clock_.Advance(10 * kSecond);
      Ref<TerminateState> terminate = AsTerminate(health->Evaluate(kVm));
      ASSERT_TRUE(terminate);
      const int64_t completedAt = clock_.GetMonotonicTimeMicros();
      Complete(terminate, false, test.error);
      EXPECT_EQ(1, health->terminateCount);
      EXPECT_EQ(test.stops, health->IsHealthy());
      EXPECT_EQ(test.stops, log.Text().find("Stop component monitoring") != std::string::npos) << log.Text();
      // Only a retry restarts the timers.
      EXPECT_EQ(test.stops ? completedAt - 10 * kSecond : completedAt, health->failureTimers[Storage]);
      Ref<State> next = terminate->Evaluate(kVm);
      // When monitoring has stopped, evaluating the terminate leads right through to the idle
      // state. Otherwise the health state comes back and waits for the retry.
      EXPECT_EQ(test.stops, next->reap);
   }
   // One for each case, since each has its own health state. The event is posted for failed
   // terminates too.
   EXPECT_EQ(5u, events_->Count(kTerminating));
}

TEST_F(ComponentStatesTest, FailedApdClearedResetsAreRetriedUntilTheMaximum)
{
   OvoTest::CapturedLog log;
   Ref<MonitorComponentState> health = Failing(ApdTimeout);
   Feed(health, Accessible);
   Ref<State> next = health->Evaluate(kVm);
   // The clock isn't moved in this loop: unlike a terminate, a failed reset is retried at the next
   // evaluation without a wait.
   for (int32_t attempt = 1; attempt <= 3; ++attempt) {
      SCOPED_TRACE(attempt);
      auto* reset = dynamic_cast<ResetState*>(next.Get());
      ASSERT_NE(nullptr, reset);
      reset->StartReset();
      reset->ResetCompleted(false, nullptr);
      EXPECT_EQ(attempt, health->GetResetCount());
      // Back to the health state, which re-arms the reaction for the next evaluation.
      EXPECT_EQ(health.Get(), reset->Evaluate(kVm).Get());
      // After the third failure the reaction isn't armed again, so there is no further reset to
      // fetch.
      if (attempt < 3) {
         EXPECT_EQ(ApdCleared, health->componentStates[Storage]);
         EXPECT_TRUE(health->HasFailureTimers());
         next = health->Evaluate(kVm);
      }
   }
   EXPECT_NE(std::string::npos, log.Text().find("Retrying reset for VM " + kVm + ". Retry attempt# 3"));
   EXPECT_NE(std::string::npos, log.Text().find("Retrying VM reset has reached maximum count (3). Stopped retrying "
                                                "VM resets for " + kVm));
   // The count was 3 after the last completion. Evaluating that reset gave up and set it back to
   // zero.
   EXPECT_EQ(0, health->GetResetCount());
   EXPECT_EQ(1u, events_->Count(kResetAborted));
   EXPECT_EQ("3", Argument(kResetAborted, "retryTimes"));
   ExpectSeverity(kResetAborted, "error");
   EXPECT_TRUE(health->Evaluate(kVm)->reap);
}

TEST_F(ComponentStatesTest, RestartAggressiveFollowsTheApdProtection)
{
   Ref<MonitorComponentState> health = Failing(ApdTimeout);
   struct Case {
      const char* apd;
      bool aggressive;
   };
   for (const Case& test : {Case{"restartAggressive", true}, Case{"restartConservative", false},
                            Case{"warning", false}, Case{"", false}}) {
      SCOPED_TRACE(test.apd);
      // Text that starts with the terminator stands for a property that is not set at all, rather
      // than one set to a blank value.
      if (*test.apd == '\0') {
         provider_->settings->UnsetVmStorageProtectionForAPD();
      } else {
         provider_->settings->SetVmStorageProtectionForAPD(test.apd);
      }
      // The health state was made before the settings changed, so it has to look them up at each
      // call for the answer to follow.
      EXPECT_EQ(test.aggressive, health->IsRestartAggressive(kVm));
   }
}

TEST_F(ComponentStatesTest, DescribeTexts)
{
   Ref<MonitorComponentState> health = Failing(ApdTimeout);
   // Read here because the ApdStart event further down removes the timer.
   const int64_t started = health->failureTimers[Storage];
   std::ostringstream address;
   // The fake has two base classes, so it is converted to DaktConfigProvider first to get the
   // address of that part, which is the pointer the health state holds.
   address << static_cast<const void*>(static_cast<DaktConfigProvider*>(provider_.Get()));
   const std::string healthText = "VmOperationState(MonitorComponent, " + kVm + ", reap=false, _configProvider=" +
                                  address.str() + ", compType=1, compState=4, time=" + std::to_string(started) + ")";
   EXPECT_EQ(healthText, health->Describe());
   Ref<TerminateState> terminate(new TerminateState(kVm, true, health));
   EXPECT_EQ("VmOperationState(Terminate, " + kVm + ", reap=false, compState=" + healthText + ", progress=0, result=0)",
             terminate->Describe());

   // Stops the timer and changes the stored state from 4 to 3, so the text below has no time
   // entry.
   Feed(health, ApdStart);
   // Has never been fed an event, so it has no provider, which prints as 0, and no components to
   // list.
   Ref<MonitorComponentState> fresh(new MonitorComponentState(kVm));
   fresh->reap = true;
   EXPECT_EQ("VmOperationState(MonitorComponent, " + kVm + ", reap=true, _configProvider=0)", fresh->Describe());
   EXPECT_EQ("VmOperationState(MonitorComponent, " + kVm + ", reap=false, _configProvider=" + address.str() +
                ", compType=1, compState=3)",
             health->Describe());
}

TEST_F(ComponentStatesTest, BrokenInvariantsAreFatal)
{
   Ref<MonitorComponentState> health = Failing(ApdTimeout);
   // Heartbeats belong to another kind of state, and a component health state that is handed one
   // was wired up wrongly.
   OVO_EXPECT_PANIC(health->MonitorHeartbeat(kVm, VmHeartbeat, Red, false, nullptr), "NOT_REACHED ");
   // A terminate must be for the same VM as the health state it reports to, which the constructor
   // enforces.
   OVO_EXPECT_PANIC(Ref<TerminateState>(new TerminateState("/ulmo/volumes/ds1/other/other.cfg", false, health)),
                    "ASSERT ");
   // With the capacity check on it starts as PENDING, and starting the terminate before the
   // reservation is granted breaks the rule that it must be READY.
   Ref<TerminateState> terminate(new TerminateState(kVm, true, health));
   OVO_EXPECT_PANIC(terminate->StartTerminate(), "ASSERT ");
}

} // namespace
