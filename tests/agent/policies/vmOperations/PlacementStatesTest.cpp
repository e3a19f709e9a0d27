/*
 * Checks the states that place a VM, cancel its placement or watch it for a limited time before a
 * fallback takes over. Events go through a table or straight to a state, and a test cluster
 * manager and a test clock supply the conditions under which a monitor expires, is lengthened or
 * is extended. The timer and fault helpers are tested here too. Settings are read once per
 * process, so the tests that change one run in a fresh process and build their own clock instead
 * of using the fixture.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "agent/policies/vmOperations/VmOpTable.h"
#include "common/YoxConfig.h"
#include "lattix/main/Exception.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/TestClock.h"
#include "tests/support/policies/TestClusterManager.h"

using Ivex::PlacementType;
using Lattix::Ref;
using namespace Ivex::Policies::VmOperations;

namespace {

constexpr int64_t kSecond = 1000000;
const std::string kVm = "/ulmo/volumes/ds1/vm1/vm1.cfg";
// The directory that holds kVm. Putting this path into the temporal cache is what makes the VM
// count as cached.
const std::string kDatastore = "/ulmo/volumes/ds1";

// The numbers also give the order in which a placement state prints its requests: failover,
// secondary, reservation, whatever the order of the calls.
constexpr PlacementType kFailover = static_cast<PlacementType>(0);
constexpr PlacementType kFtRestartSecondary = static_cast<PlacementType>(1);
constexpr PlacementType kReservation = static_cast<PlacementType>(2);

// Goes on behind each match, so overlapping matches count once. An empty needle would be found at
// the same place for ever and must not be passed.
size_t Occurrences(const std::string& text, const std::string& needle)
{
   size_t count = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
      ++count;
   }
   return count;
}

// Installs a cluster manager of its own for each test. The manager is global, so it is taken out
// again afterwards and cannot affect a later test.
class PlacementStatesTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }
   void SetUp() override { Ivex::Cluster::SetClusterManager(cluster); }
   void TearDown() override { Ivex::Cluster::SetClusterManager(nullptr); }

   int64_t Now() { return clock.GetMonotonicTimeMicros(); }

   OvoTest::TestClock clock;
   Ref<OvoTest::TestClusterManager> cluster{new OvoTest::TestClusterManager()};
   OvoTest::RaisedLogLevel level{Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA};
};

// Each case feeds one VM's table entry a series of events; the last state's
// text and every result are checked.
TEST_F(PlacementStatesTest, PlacementEventsGiveNextStateAndResult)
{
   using Event = std::function<uint32_t(VmOpTable&)>;
   // The three helpers return an event that runs later, so it holds its argument by value; the
   // helper's own parameter is gone by then.
   auto place = [](PlacementType type) { return Event([type](VmOpTable& t) { return t.Place(kVm, type); }); };
   auto cancel = [](PlacementType type) { return Event([type](VmOpTable& t) { return t.Cancel(kVm, type); }); };
   auto monitor = [](int64_t seconds) { return Event([seconds](VmOpTable& t) { return t.Monitor(kVm, seconds); }); };
   const std::string placing = "VmOperationState(Placement, [ ";
   const std::string tail = "] " + kVm + ", reap=false)";
   struct Case {
      const char* name;
      std::vector<Event> events;
      // One number for each event: 0 when the VM had no entry, 1 when another state took the place
      // of the entry, 2 when the same state stayed and took the event in.
      std::vector<uint32_t> results;
      // Empty: a monitor state, whose fallback is checked instead.
      std::string text;
      // What the monitor state hands over to when it ends. It starts as a failover placement and
      // collects requests meanwhile: cancelling the reservation is added to it and monitoring goes
      // on, whereas cancelling the failover or placing another type ends the monitoring with this
      // state.
      std::string fallback;
   } cases[] = {
      {"place on place cancels the other type",
       {place(kReservation), place(kFailover)},
       {0, 2},
       placing + "(VmFailover,PLACE) (VmReservation,CANCEL) " + tail,
       ""},
      {"cancel on idle", {cancel(kReservation)}, {0}, placing + "(VmReservation,CANCEL) " + tail, ""},
      {"cancel then place the same type", {cancel(kReservation), place(kReservation)}, {0, 2},
       placing + "(VmReservation,PLACE) " + tail, ""},
      {"cancel reservation keeps monitoring", {monitor(10), cancel(kReservation)}, {0, 2}, "",
       placing + "(VmFailover,PLACE) (VmReservation,CANCEL) " + tail},
      {"cancel failover ends monitoring", {monitor(10), cancel(kReservation), cancel(kFailover)}, {0, 2, 1},
       placing + "(VmFailover,CANCEL) (VmReservation,CANCEL) " + tail, ""},
      {"place ends monitoring in the fallback", {monitor(10), place(kFtRestartSecondary)}, {0, 1},
       placing + "(VmFailover,CANCEL) (FtRestartSecondary,PLACE) " + tail, ""},
      {"monitor replaces pending requests", {place(kReservation), monitor(30)}, {0, 1}, "",
       placing + "(VmFailover,PLACE) " + tail},
      {"monitor on monitor stays", {monitor(10), monitor(20)}, {0, 2}, "", placing + "(VmFailover,PLACE) " + tail},
   };
   // A new table for each case, so that the first event finds no entry and gives 0.
   for (const Case& c : cases) {
      Ref<VmOpTable> table(new VmOpTable());
      std::vector<uint32_t> results;
      for (const Event& event : c.events) {
         results.push_back(event(*table));
      }
      EXPECT_EQ(c.results, results) << c.name;
      ASSERT_EQ(1u, table->_table.size()) << c.name;
      Ref<State> state = table->_table.begin()->second;
      // Null for a placement state. An empty text in the case asks for a monitor, any other text
      // for a placement.
      auto* monitorState = dynamic_cast<MonitorState*>(state.Get());
      if (c.text.empty()) {
         ASSERT_NE(nullptr, monitorState) << c.name;
         // Pending requests do not pass into a new monitor: a reservation placed before Monitor is
         // missing from this text, which holds just the failover.
         EXPECT_EQ(c.fallback, monitorState->next->Describe()) << c.name;
      } else {
         EXPECT_EQ(nullptr, monitorState) << c.name;
         EXPECT_EQ(c.text, state->Describe()) << c.name;
      }
   }
}

// A new request may move the end of the monitoring later, but not earlier and not past the cap.
// The request counts from the moment it is made: a 10 second monitor asked for 20 more after 5
// seconds ends at 25, which is 15 later than before.
TEST_F(PlacementStatesTest, MonitorLengthensUpToTheCapAndNeverShortens)
{
   struct Case {
      int64_t created;
      int64_t elapsed;
      int64_t requested;
      // Seconds after creation.
      int64_t expiration;
      // The larger of 60 and the duration given at creation, so a monitor created with 90 seconds
      // starts at its cap and cannot grow.
      int64_t cap;
      // The seconds really gained, not those asked for: 100 requested on a 10 second monitor is
      // cut to the cap of 60 and logged as 50. Empty means that nothing was lengthened.
      std::string logged;
   } cases[] = {
      {10, 0, 100, 60, 60, "Lengthening the request to monitor vm " + kVm + " by 50 seconds"},
      {10, 5, 20, 25, 60, "Lengthening the request to monitor vm " + kVm + " by 15 seconds"},
      {30, 10, 5, 30, 60, ""},
      {90, 0, 200, 90, 90, ""},
      {0, 0, 0, 0, 60, ""},
   };
   for (const Case& c : cases) {
      Ref<MonitorState> state(new MonitorState(kVm, c.created));
      clock.Advance(c.elapsed * kSecond);
      OvoTest::CapturedLog log;
      // Lengthening changes the state in place, so the answer is the same object and its fallback
      // is kept.
      EXPECT_EQ(state.Get(), state->Monitor(kVm, c.requested).Get());
      EXPECT_EQ(c.expiration * kSecond, state->_expirationTime - state->_creationTime) << c.created;
      EXPECT_EQ(c.cap * kSecond, state->_expirationCap - state->_creationTime) << c.created;
      std::string text = log.Text();
      if (c.logged.empty()) {
         EXPECT_EQ(0u, Occurrences(text, "Lengthening")) << c.created;
      } else {
         EXPECT_EQ(1u, Occurrences(text, c.logged)) << text;
      }
   }
}

// At its end a monitor goes to its fallback unless three things meet: some host is not connected,
// the datastore is in the temporal cache, and less than 25 seconds were granted at creation. The
// extension fills up what is missing from 25, so 10 leads to 15, 24 to 1, and 25 to none.
TEST_F(PlacementStatesTest, MonitorExpiryGoesToFallbackOrExtends)
{
   struct Case {
      int64_t created;
      // The end is inclusive: 9 of 10 seconds stay, while exactly 10 count as expired.
      int64_t elapsed;
      bool allConnected;
      bool inCache;
      // "stays", "next" or "extended" (its duration in extendedSeconds).
      std::string outcome;
      int64_t extendedSeconds;
   } cases[] = {
      {10, 9, false, true, "stays", 0},
      {10, 10, true, true, "next", 0},
      {10, 10, false, true, "extended", 15},
      {24, 24, false, true, "extended", 1},
      {25, 25, false, true, "next", 0},
      {30, 30, false, true, "next", 0},
      {10, 10, false, false, "next", 0},
   };
   for (const Case& c : cases) {
      cluster->SetAllHostsConnected(c.allConnected);
      // The cache holds either the VM's datastore or nothing at all.
      cluster->SetTemporalCache(c.inCache ? std::set<std::string>{kDatastore} : std::set<std::string>{});
      Ref<MonitorState> state(new MonitorState(kVm, c.created));
      clock.Advance(c.elapsed * kSecond);
      OvoTest::CapturedLog log;
      Ref<State> result = state->Evaluate(kVm);
      // Names the case in a failure message, since the cases carry no name of their own.
      std::string label = std::to_string(c.created) + " " + c.outcome;
      if (c.outcome == "stays") {
         EXPECT_EQ(state.Get(), result.Get()) << label;
      } else if (c.outcome == "next") {
         // The very object prepared as the fallback is returned, with any requests it has
         // collected.
         EXPECT_EQ(state->next.Get(), result.Get()) << label;
      } else {
         auto* extended = dynamic_cast<ExtendedMonitorState*>(result.Get());
         ASSERT_NE(nullptr, extended) << label;
         EXPECT_EQ(c.extendedSeconds * kSecond, extended->_expirationTime - extended->_creationTime) << label;
         // The extension counts from now and not from the creation of the first monitor.
         EXPECT_EQ(Now(), extended->_creationTime) << label;
         // The fallback, with what was cancelled meanwhile, goes along.
         EXPECT_EQ(state->next.Get(), extended->next.Get()) << label;
         EXPECT_EQ(1u, Occurrences(log.Text(), "Extending the request to monitor vm " + kVm + " by " +
                                                  std::to_string(c.extendedSeconds) + " seconds"))
            << label;
      }
   }
}

TEST_F(PlacementStatesTest, ExtendedMonitorLengthensByCheckIntervalUpToItsCap)
{
   // Together these three settings keep an extended monitor going: a host not connected, the
   // datastore cached and unhealthy slaves present.
   cluster->SetAllHostsConnected(false);
   cluster->SetTemporalCache({kDatastore});
   cluster->SetUnhealthySlaves(true);
   Ref<ExtendedMonitorState> state(new ExtendedMonitorState(kVm, 15));
   const int64_t created = state->_creationTime;
   // Check interval 10 s: each expiry lengthens by 10 s, the last step to the cap at 60 s.
   std::vector<int64_t> expirations;
   for (int i = 0; i < 6; ++i) {
      // Moves exactly to the current end, so that each pass evaluates an expired state.
      clock.Advance(state->_expirationTime - Now());
      EXPECT_EQ(state.Get(), state->Evaluate(kVm).Get());
      expirations.push_back((state->_expirationTime - created) / kSecond);
   }
   // Created for 15 seconds, it grows to 25, 35, 45 and 55. The next step would give 65 and is cut
   // to 60, and the last evaluation at 60 adds nothing but still answers with the same state.
   EXPECT_EQ((std::vector<int64_t>{25, 35, 45, 55, 60, 60}), expirations);

   // Before expiry nothing is asked; afterwards, without unhealthy slaves, the fallback.
   cluster->SetUnhealthySlaves(false);
   Ref<ExtendedMonitorState> fresh(new ExtendedMonitorState(kVm, 15));
   // At 14 of 15 seconds the state stays although the slaves are healthy; one second later the
   // same condition sends it to the fallback.
   clock.Advance(14 * kSecond);
   EXPECT_EQ(fresh.Get(), fresh->Evaluate(kVm).Get());
   clock.Advance(kSecond);
   EXPECT_EQ(fresh->next.Get(), fresh->Evaluate(kVm).Get());
   // The first state, already at its cap, leaves for its fallback too as soon as no slave is
   // unhealthy.
   EXPECT_EQ(state->next.Get(), state->Evaluate(kVm).Get());

   // Out of the temporal cache with unhealthy slaves: the fallback too.
   cluster->SetUnhealthySlaves(true);
   cluster->SetTemporalCache({});
   Ref<ExtendedMonitorState> outOfCache(new ExtendedMonitorState(kVm, 1));
   clock.Advance(kSecond);
   EXPECT_EQ(outOfCache->next.Get(), outOfCache->Evaluate(kVm).Get());
}

TEST_F(PlacementStatesTest, DescribeTexts)
{
   // The test clock starts at 1,000,000,000 us.
   Ref<MonitorState> monitor(new MonitorState(kVm, 10));
   Ref<PlaceState> place(new PlaceState(kVm, kReservation, true));
   place->Place(kVm, kFailover);
   Ref<InitialState> idle(new InitialState(kVm));
   // The text of the initial state names neither the VM nor the reap flag, so it reads the same
   // after an evaluation.
   idle->Evaluate(kVm);
   struct Case {
      Ref<State> state;
      std::string text;
   } cases[] = {
      {idle, "VmOperationState(Initial)"},
      {place, "VmOperationState(Placement, [ (VmFailover,PLACE) (VmReservation,CANCEL) ] " + kVm + ", reap=false)"},
      {monitor, "VmOperationState(Monitor, vmid=" + kVm +
                   ", _creationTime=1000000000, _expirationTime=1010000000, _expirationCap=1060000000, "
                   "reapable=false)"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.text, c.state->Describe());
   }
   // The same flag is printed as reapable by the monitor and as reap by the placement.
   monitor->reap = true;
   place->reap = true;
   EXPECT_NE(std::string::npos, monitor->Describe().find(", reapable=true)"));
   EXPECT_NE(std::string::npos, place->Describe().find(", reap=true)"));
}

TEST_F(PlacementStatesTest, InitialStateWithoutFailureBecomesReapable)
{
   Ref<InitialState> heartbeat(new InitialState(kVm));
   // A Green heartbeat starts no monitoring: the state returns itself and is marked for removal.
   // The null provider is enough because no setting is needed.
   EXPECT_EQ(heartbeat.Get(), heartbeat->MonitorHeartbeat(kVm, VmHeartbeat, Green, false, nullptr).Get());
   EXPECT_TRUE(heartbeat->reap);

   // Capturing begins after the heartbeat part, so the one expected message comes from the
   // component event.
   OvoTest::CapturedLog log;
   Ref<InitialState> component(new InitialState(kVm));
   // Without a provider not even ApdStart leads to a monitoring state; the event is treated as no
   // failure.
   EXPECT_EQ(component.Get(), component->MonitorComponent(kVm, Storage, ApdStart, nullptr).Get());
   EXPECT_TRUE(component->reap);
   EXPECT_EQ(1u, Occurrences(log.Text(), "No failure. Initial state sets to reapable for VM " + kVm));
}

// Only whole elapsed seconds count: a 30 s timer has not expired after 30.9 s.
TEST_F(PlacementStatesTest, TimerExpiresAfterMoreWholeSecondsThanItsLimit)
{
   struct Case {
      int64_t limitSeconds;
      // The elapsed time is cut to whole seconds and must then exceed the limit. One microsecond
      // short of 31 seconds counts as 30, which is not more than 30; with a limit of 0 the timer
      // expires after one full second.
      int64_t elapsedMicros;
      bool expired;
   } cases[] = {
      {30, 30 * kSecond, false},
      {30, 31 * kSecond - 1, false},
      {30, 31 * kSecond, true},
      {0, kSecond - 1, false},
      {0, kSecond, true},
   };
   for (const Case& c : cases) {
      const int64_t start = Now();
      clock.Advance(c.elapsedMicros);
      EXPECT_EQ(c.expired, HasTimerExpired(start, c.limitSeconds)) << c.limitSeconds << " " << c.elapsedMicros;
   }
}

// Fault types compare exactly: a subtype does not count as its base.
TEST_F(PlacementStatesTest, FaultOfTypeMatchesTheExactType)
{
   // The set-up of this suite starts just the application, so the API types are started here,
   // before the first fault is created.
   OvoTest::StartApiTypes();
   Ref<Plexo::MethodFault> powerState(Zeb::Fault::InvalidPowerState::Create());
   const Plexo::MethodFault::Exception powerStateError(powerState.Get());
   const Lattix::Exception plainError("no fault");
   struct Case {
      // May be null or an exception that carries no fault; neither matches a type.
      const Lattix::Exception* error;
      Plexo::Type* type;
      bool matches;
   } cases[] = {
      {&powerStateError, Zeb::Fault::InvalidPowerState::GetStaticType(), true},
      {&powerStateError, Zeb::Fault::InvalidState::GetStaticType(), false},
      {&plainError, Zeb::Fault::InvalidPowerState::GetStaticType(), false},
      {nullptr, Zeb::Fault::InvalidPowerState::GetStaticType(), false},
   };
   for (const Case& c : cases) {
      // The position in the table identifies a failing case, since the cases have no names.
      EXPECT_EQ(c.matches, HasFaultOfType(c.error, c.type)) << (&c - cases);
   }
   // Returns the fault object that the exception was built from, and null when there is none.
   EXPECT_EQ(powerState.Get(), FaultOf(&powerStateError));
   EXPECT_EQ(nullptr, FaultOf(&plainError));
}

// Placement states do not handle heartbeats, so an event from that family must stop the program
// instead of being dropped.
TEST_F(PlacementStatesTest, EventOutsideTheFamilyIsFatal)
{
   Ref<PlaceState> state(new PlaceState(kVm, kFailover, false));
   OVO_EXPECT_PANIC(state->MonitorHeartbeat(kVm, VmHeartbeat, Red, false, nullptr), "NOT_REACHED ");
}

// "ovo.policy.maxMonitorPeriod" and "ovo.policy.datastoreAcquiredMonitorPeriod" are read
// once per process: each value is read in a process of its own.
void ExpectCapWithMaxMonitorPeriod(const char* setting, int64_t capSeconds, const std::string& logged)
{
   OvoTest::CommonTestApp::Get();
   // Has to come before the monitor state is built, because the first use fixes the value for the
   // rest of the process.
   YoxConfig::SetString("ovo.policy.maxMonitorPeriod", setting);
   OvoTest::TestClock clock;
   OvoTest::RaisedLogLevel level(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   OvoTest::CapturedLog log;
   Ref<MonitorState> state(new MonitorState(kVm, 10));
   // The monitor is created with 10 seconds, less than any of the tested caps, so the cap shown
   // here comes from the setting alone.
   EXPECT_EQ(capSeconds * kSecond, state->_expirationCap - state->_creationTime) << setting;
   EXPECT_EQ(capSeconds, GetMaxMonitorPeriod());
   // Counted after both the state and GetMaxMonitorPeriod have used the setting; a single message
   // shows that the value was read once.
   EXPECT_EQ(1u, Occurrences(log.Text(), logged)) << log.Text();
}

void ZeroMaxMonitorPeriodActsAsSixty()
{
   ExpectCapWithMaxMonitorPeriod(
      "0", 60, "Ignoring negative or zero value for ovo.policy.maxMonitorPeriod. Setting to default value of 60");
}

// A plain TEST without the fixture, as everything the check needs is created inside the function
// that runs in the new process.
TEST(PlacementStatesSettingTest, ZeroMaxMonitorPeriodActsAsSixty)
{
   OVO_IN_FRESH_PROCESS(ZeroMaxMonitorPeriodActsAsSixty);
}

// A negative value takes the same path as 0 and gives the same message, unlike a value that is too
// large.
void NegativeMaxMonitorPeriodActsAsSixty()
{
   ExpectCapWithMaxMonitorPeriod(
      "-5", 60, "Ignoring negative or zero value for ovo.policy.maxMonitorPeriod. Setting to default value of 60");
}

TEST(PlacementStatesSettingTest, NegativeMaxMonitorPeriodActsAsSixty)
{
   OVO_IN_FRESH_PROCESS(NegativeMaxMonitorPeriodActsAsSixty);
}

// Beyond an int32 of seconds the cap would not fit beside the clock.
void HugeMaxMonitorPeriodActsAsSixty()
{
   // This is 2 to the power of 32 less 1, above the int32 maximum of 2147483647. It is refused by
   // the range check, which has a message of its own.
   ExpectCapWithMaxMonitorPeriod("4294967295", 60,
                                 "ovo.policy.maxMonitorPeriod out of range: 4294967295, ignoring and using default:60");
}

TEST(PlacementStatesSettingTest, HugeMaxMonitorPeriodActsAsSixty)
{
   OVO_IN_FRESH_PROCESS(HugeMaxMonitorPeriodActsAsSixty);
}

// A usable value replaces the default: the cap doubles from 60 to 120 and the new value is logged.
void MaxMonitorPeriodSetsTheCap()
{
   ExpectCapWithMaxMonitorPeriod("120", 120, "Setting ovo.policy.maxMonitorPeriod to value of 120");
}

TEST(PlacementStatesSettingTest, MaxMonitorPeriodSetsTheCap)
{
   OVO_IN_FRESH_PROCESS(MaxMonitorPeriodSetsTheCap);
}

void DatastoreAcquiredPeriodSetsTheExtension()
{
   OvoTest::CommonTestApp::Get();
   // With the default of 25 a monitor of 30 seconds would go straight to its fallback. At 40 there
   // are 10 seconds left, so the extension below can come only from this setting.
   YoxConfig::SetString("ovo.policy.datastoreAcquiredMonitorPeriod", "40");
   OvoTest::TestClock clock;
   Ref<OvoTest::TestClusterManager> cluster(new OvoTest::TestClusterManager());
   cluster->SetAllHostsConnected(false);
   cluster->SetTemporalCache({kDatastore});
   Ivex::Cluster::SetClusterManager(cluster);
   Ref<MonitorState> state(new MonitorState(kVm, 30));
   // The remaining part is the period less the duration at creation, 40 less 30, and does not
   // depend on the clock.
   EXPECT_EQ(10, state->GetRemainingDatastoreAcquiredPeriod());
   clock.Advance(30 * kSecond);
   Ref<State> result = state->Evaluate(kVm);
   auto* extended = dynamic_cast<ExtendedMonitorState*>(result.Get());
   ASSERT_NE(nullptr, extended);
   EXPECT_EQ(10 * kSecond, extended->_expirationTime - extended->_creationTime);
   // There is no fixture here to take the global manager out, so the function does it itself.
   Ivex::Cluster::SetClusterManager(nullptr);
}

TEST(PlacementStatesSettingTest, DatastoreAcquiredPeriodSetsTheExtension)
{
   OVO_IN_FRESH_PROCESS(DatastoreAcquiredPeriodSetsTheExtension);
}

// A negative period is read as its default, 25 seconds.
void NegativeDatastoreAcquiredPeriodActsAsItsDefault()
{
   OvoTest::CommonTestApp::Get();
   YoxConfig::SetString("ovo.policy.datastoreAcquiredMonitorPeriod", "-5");
   OvoTest::TestClock clock;
   // The log level is not raised in this function, so the message about the bad value is expected
   // without it.
   OvoTest::CapturedLog log;
   Ref<MonitorState> state(new MonitorState(kVm, 10));
   // The default of 25 less the 10 seconds of the monitor. Had -5 been used, nothing would remain.
   EXPECT_EQ(15, state->GetRemainingDatastoreAcquiredPeriod());
   EXPECT_EQ(1u, Occurrences(log.Text(), "ovo.policy.datastoreAcquiredMonitorPeriod out of range: -5, ignoring and "
                                         "using default:25"))
      << log.Text();
}

// Runs in a process of its own, since the value of 40 from the test above would otherwise stay in
// force.
TEST(PlacementStatesSettingTest, NegativeDatastoreAcquiredPeriodActsAsItsDefault)
{
   OVO_IN_FRESH_PROCESS(NegativeDatastoreAcquiredPeriodActsAsItsDefault);
}

} // namespace
