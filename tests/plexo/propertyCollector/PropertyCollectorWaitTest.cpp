/*
 * Exercises the ways in which a wait on a session's collector ends: a change, its time limit, a
 * cancel, the collector's destruction or the session's close. Start gives a client its filter and
 * the version from which it then waits. For work that arrives while updates are being computed, a
 * gated machine stops the computing pass inside its name getter; the collector stays read-locked
 * and later operations queue until the gate opens. Counters from WriteStats make that state
 * visible to the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyCollectorImpl.h"
#include "tests/plexo/propertyCollector/CollectorTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

// Waiting for updates: the wait and page rules, the options refused, wait
// limits, cancellation, destruction and operations arriving during a pass.

namespace {

using Lattix::Ref;
using namespace CollectorTest;
using Plexo::PropertyCollectorInt::PickLimit;
using Clock = std::chrono::steady_clock;

class PropertyCollectorWaitTest : public ::testing::Test {
protected:
   void SetUp() override { Configure("<ConfigRoot/>"); }
   // The configuration outlives the fixture, so a limit set by one test is put back here, even
   // when an ASSERT ended that test early.
   void TearDown() override { TypeOpsTest::SetAppConfig("<ConfigRoot/>"); }

   // This replaces the singleton as well as the settings. A test therefore calls it before it
   // makes a SessionClient, since a client made earlier was given the former singleton.
   void Configure(const std::string& xml)
   {
      EnsureServing();
      TypeOpsTest::SetAppConfig(xml);
      Plexo::PropertyCollectorInt::ResetCollectorConfigForTest();
      singleton_ = MakeSingleton();
   }

   // A client with one filter over m1's name whose first update it holds.
   std::string Start(SessionClient& client)
   {
      client.CreateFilter(NamesOf({"m1"}).Get());
      Ref<WaitingResponse> first = client.Wait("");
      EXPECT_TRUE(first->Wait());
      return SetOf(*first) != nullptr ? SetOf(*first)->GetVersion() : std::string("<none>");
   }

   Ref<PropertyCollectorImpl> SessionCollector(SessionClient& client)
   {
      // GetSessionCollector takes no session argument, so it is called inside Direct, where the
      // client's session is the current one.
      return client.Direct([this](Plexo::Core::PropertyCollector&) { return singleton_->GetSessionCollector(); });
   }

   // A collector the client made with CreatePropertyCollector, which its calls reach from now on.
   static Ref<Plexo::MoRef> UseMadeCollector(SessionClient& client)
   {
      // The call gives back a reference and not the object, so the resolver is asked for the
      // served collector. The reference is returned to the caller, who can use it later to see
      // whether the collector is still served.
      Ref<Plexo::MoRef> made =
         client.Direct([](Plexo::Core::PropertyCollector& collector) { return collector.CreatePropertyCollector(); });
      Ref<Plexo::ManagedObject> object;
      Plexo::GetManagedObjectResolver()->LookupObject(made.Get(), object);
      auto* collector = dynamic_cast<Plexo::Core::PropertyCollector*>(object.Get());
      EXPECT_NE(collector, nullptr);
      client.SetCollector(collector);
      return made;
   }

   static bool IsServed(Plexo::MoRef* reference)
   {
      Ref<Plexo::ManagedObject> object;
      // The resolver reports an unknown reference by throwing. Only NotFoundException counts as
      // "not served"; other exceptions reach the test.
      try {
         Plexo::GetManagedObjectResolver()->LookupObject(reference, object);
      } catch (const Lattix::NotFoundException&) {
         return false;
      }
      return true;
   }

   // Shuts the gate and holds a pass at the gated machine's name: the
   // collector is read-locked until the gate opens. The wait computed by the
   // pass is returned.
   static Ref<WaitingResponse> HoldAPass(SessionClient& client, GatedMachine& gated, const std::string& version)
   {
      // The gate has to be shut before the rename, or the pass that the rename sets off could read
      // the name and finish without being held. The wait comes before the rename so that the pass
      // has a request to compute.
      gated.Shut();
      Ref<WaitingResponse> computing = client.Wait(version);
      Rename(&gated, "changed");
      // Once a reader stands at the gate, the pass is known to be running, and what the caller
      // does next is sure to arrive during it. The caller must open the gate for the pass to end.
      EXPECT_TRUE(gated.WaitForReader());
      return computing;
   }

   Ref<PropertyCollectorSingleton> singleton_;
   Machines machines_;
};

TEST_F(PropertyCollectorWaitTest, TheWaitAndThePageComeFromTheRequestAndTheLimit)
{
   struct Case {
      int32_t requested;
      int32_t limit;
      int32_t picked;
   };
   // On either side -1 means no bound; otherwise the smaller number wins. So 2000 under 900 gives
   // 900, 5 under -1 stays 5, and only -1 under -1 stays unbounded.
   for (const Case& c : std::vector<Case>{
           {1, 2, 1}, {5, 1, 1}, {-1, 1, 1}, {-1, -1, -1}, {5, 900, 5}, {2000, 900, 900}, {5, -1, 5}, {-1, 900, 900}}) {
      SCOPED_TRACE(std::to_string(c.requested) + " under " + std::to_string(c.limit));
      EXPECT_EQ(PickLimit(c.requested, c.limit), c.picked);
   }
}

TEST_F(PropertyCollectorWaitTest, BadOptionsAreRefusedAtOnceNamingTheOption)
{
   machines_.Serve("m1");
   SessionClient client(singleton_.Get());
   Start(client);
   struct Case {
      int32_t maxWait;
      int32_t maxUpdates;
      const char* property;
   };
   // A value of -2 is accepted in either field, so each case has a single bad option: 0 or -3
   // updates, or -1 or -5 seconds.
   for (const Case& c : std::vector<Case>{{-2, 0, "options.maxObjectUpdates"},
                                          {-2, -3, "options.maxObjectUpdates"},
                                          {-1, -2, "options.maxWaitSeconds"},
                                          {-5, 3, "options.maxWaitSeconds"}}) {
      SCOPED_TRACE(c.property);
      Ref<WaitingResponse> answer = client.Wait("1", c.maxWait, c.maxUpdates);
      // Answered is tested without waiting first, because the refusal must be there by the time
      // the call returns.
      ASSERT_TRUE(answer->Answered());
      EXPECT_EQ(answer->FaultType(), "pandl.fault.InvalidArgument");
      EXPECT_EQ(InvalidPropertyOf(answer->Fault().Get()), c.property);
   }
}

TEST_F(PropertyCollectorWaitTest, NoWaitActsAsACheckAndAWaitLimitAnswersNothingWhenItRunsOut)
{
   Configure("<ConfigRoot><propertyCollector><maxWaitSecondsLimit>1</maxWaitSecondsLimit>"
             "</propertyCollector></ConfigRoot>");
   machines_.Serve("m1");
   SessionClient client(singleton_.Get());
   std::string version = Start(client);
   ASSERT_EQ(version, "1");

   // A wait of zero seconds does not block: with nothing changed it gives a null result and no
   // fault.
   Ref<WaitingResponse> check = client.Wait(version, 0);
   ASSERT_TRUE(check->Wait());
   EXPECT_EQ(check->Result(), nullptr);

   struct Case {
      const char* name;
      int32_t maxWait;
   };
   // All three cases run out after one second: -2 leaves the limit of 1 alone, 5 is cut down to 1,
   // and 1 equals the limit. An empty answer uses up no version, so the same one serves every
   // case.
   for (const Case& c : std::vector<Case>{{"limit alone", -2}, {"own wait above the limit", 5}, {"own wait", 1}}) {
      SCOPED_TRACE(c.name);
      Clock::time_point start = Clock::now();
      Ref<WaitingResponse> answer = client.Wait(version, c.maxWait);
      ASSERT_TRUE(answer->Wait(std::chrono::milliseconds(3000)));
      // The 990 ms leave a little room for timer rounding. The 3000 ms allowed above are less than
      // the five seconds of the second case, so ignoring the limit there would fail the test.
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(990));
      EXPECT_EQ(answer->FaultType(), "none");
      EXPECT_EQ(answer->Result(), nullptr);
   }
}

TEST_F(PropertyCollectorWaitTest, WithoutALimitAWaitStaysUntilCancelled)
{
   Configure("<ConfigRoot><propertyCollector><maxWaitSecondsLimit>-1</maxWaitSecondsLimit>"
             "</propertyCollector></ConfigRoot>");
   machines_.Serve("m1");
   SessionClient client(singleton_.Get());
   std::string version = Start(client);
   Ref<WaitingResponse> answer = client.Wait(version);
   // With the limit at -1 and no wait time of its own, nothing but a change or a cancel is left to
   // end this request, and no machine is renamed here.
   EXPECT_FALSE(answer->Wait(std::chrono::milliseconds(1500)));
   client.Direct([](Plexo::Core::PropertyCollector& collector) {
      collector.CancelWaitForUpdates();
      return 0;
   });
   ASSERT_TRUE(answer->Wait());
   EXPECT_EQ(answer->FaultType(), "pandl.fault.RequestCanceled");
}

TEST_F(PropertyCollectorWaitTest, TwoWaitsOfOneSessionAreWarnedOfAndShareOneResult)
{
   ServedMachine* m1 = machines_.Serve("m1");
   SessionClient client(singleton_.Get());
   std::string version = Start(client);
   // The log is captured before the waits begin, because the warning is expected as soon as the
   // second call has returned.
   AppLog log;
   Ref<WaitingResponse> first = client.WaitForever(version);
   Ref<WaitingResponse> second = client.WaitForever(version);
   EXPECT_NE(log.Text().find("has issued 2 concurrent blocking calls to the property collector."), std::string::npos);
   Rename(m1, "shared");
   ASSERT_TRUE(first->Wait());
   ASSERT_TRUE(second->Wait());
   ASSERT_NE(SetOf(*first), nullptr);
   ASSERT_NE(SetOf(*second), nullptr);
   // One computation answers both, or (when the second was still new as the
   // change came) two computations of the same outcome.
   EXPECT_EQ(Updates(SetOf(*first)), Updates(SetOf(*second)));
   // Both waits began at version 1, so both must end at 2; the second is not moved on to a version
   // of its own.
   EXPECT_EQ(SetOf(*first)->GetVersion(), "2");
   EXPECT_EQ(SetOf(*second)->GetVersion(), "2");
}

TEST_F(PropertyCollectorWaitTest, CancellingEndsEveryPendingWaitAndNothingElse)
{
   machines_.Serve("m1");
   SessionClient client(singleton_.Get());
   std::string version = Start(client);
   const auto cancel = [&client] {
      client.Direct([](Plexo::Core::PropertyCollector& collector) {
         collector.CancelWaitForUpdates();
         return 0;
      });
   };
   // A cancel with nothing pending must leave no trace, or the waits that follow would be ended by
   // it.
   cancel();
   Ref<WaitingResponse> first = client.WaitForever(version);
   // One wait has no time limit of its own and the other uses the default, so the cancel is shown
   // to end both kinds.
   Ref<WaitingResponse> second = client.Wait(version);
   EXPECT_FALSE(first->Answered());
   cancel();
   ASSERT_TRUE(first->Wait());
   ASSERT_TRUE(second->Wait());
   EXPECT_EQ(first->FaultType(), "pandl.fault.RequestCanceled");
   EXPECT_EQ(second->FaultType(), "pandl.fault.RequestCanceled");
   EXPECT_EQ(first->Answers(), 1);

   // The collector goes on serving.
   Ref<WaitingResponse> check = client.Check(version);
   ASSERT_TRUE(check->Wait());
   EXPECT_EQ(check->FaultType(), "none");
}

TEST_F(PropertyCollectorWaitTest, ATimerFiringAfterTheAnswerDoesNothing)
{
   ServedMachine* m1 = machines_.Serve("m1");
   SessionClient client(singleton_.Get());
   std::string version = Start(client);
   // The rename answers this wait long before its second is over, so its deadline passes when the
   // wait is already finished.
   Ref<WaitingResponse> answer = client.Wait(version, 1);
   Rename(m1, "early");
   ASSERT_TRUE(answer->Wait());
   ASSERT_NE(SetOf(*answer), nullptr);
   version = SetOf(*answer)->GetVersion();
   // A later wait of the same session is not touched by the first one's timer.
   Ref<WaitingResponse> later = client.Wait(version, 3);
   // These 1.5 seconds reach past the first wait's one-second deadline but stay within this wait's
   // three, so an answer here would point to the wrong timer.
   EXPECT_FALSE(later->Wait(std::chrono::milliseconds(1500)));
   EXPECT_EQ(answer->Answers(), 1);
   Rename(m1, "late");
   ASSERT_TRUE(later->Wait());
   ASSERT_NE(SetOf(*later), nullptr);
}

TEST_F(PropertyCollectorWaitTest, DestroyingACollectorCancelsItsWaitAndTheWellKnownOneRefuses)
{
   machines_.Serve("m1");
   SessionClient owner(singleton_.Get());
   // The test needs a collector that a client made itself, since the well-known one refuses to be
   // destroyed, as the end of the test shows.
   Ref<Plexo::MoRef> made = UseMadeCollector(owner);
   Ref<Plexo::ManagedObject> object;
   std::string version = Start(owner);
   // This wait has no time limit, so unless the destroy answers it, its caller would be left
   // waiting.
   Ref<WaitingResponse> waiting = owner.WaitForever(version);
   Ref<WaitingResponse> destroyed = owner.Call([](Plexo::Core::PropertyCollector& target) -> Ref<Plexo::Any> {
      target.Destroy();
      return nullptr;
   });
   ASSERT_TRUE(waiting->Wait());
   EXPECT_EQ(waiting->FaultType(), "pandl.fault.RequestCanceled");
   EXPECT_EQ(destroyed->FaultType(), "none");
   // The reference outlives the collector and can still be looked up, which shows that nothing is
   // served under it any more.
   EXPECT_THROW(Plexo::GetManagedObjectResolver()->LookupObject(made.Get(), object), Lattix::NotFoundException);

   owner.SetCollector(singleton_.Get());
   Ref<WaitingResponse> refused = owner.Call([](Plexo::Core::PropertyCollector& target) -> Ref<Plexo::Any> {
      target.Destroy();
      return nullptr;
   });
   EXPECT_EQ(refused->FaultType(), "pandl.fault.NotSupported");
}

TEST_F(PropertyCollectorWaitTest, OperationsDuringAPassAreAppliedWhenItEnds)
{
   Ref<GatedMachine> gated(new GatedMachine("m1"));
   machines_.Add(gated);
   machines_.Serve("m2");
   SessionClient client(singleton_.Get());
   std::string version = Start(client);
   Ref<PropertyCollectorImpl> collector = SessionCollector(client);

   gated->Shut();
   Ref<WaitingResponse> computing = client.Wait(version);
   Rename(gated.Get(), "changed");
   ASSERT_TRUE(gated->WaitForReader());

   CounterBuilder stats;
   collector->WriteStats(stats);
   EXPECT_EQ(stats.counters["PropertyCollector/ReadLocked"], 1);
   Ref<WaitingResponse> queued = client.WaitForever(version);
   // The reference of the new filter comes back while the pass is still held, and GetFilter
   // already lists it. The order of the list is not fixed, so both places are compared.
   Ref<Plexo::MoRef> during = client.CreateFilter(NamesOf({"m2"}).Get());
   Ref<Plexo::DataArray<Plexo::MoRef>> listed =
      client.Direct([](Plexo::Core::PropertyCollector& target) { return target.GetFilter(); });
   ASSERT_EQ(listed->GetLength(), 2);
   EXPECT_TRUE(listed->GetAt(0)->GetId() == during->GetId() || listed->GetAt(1)->GetId() == during->GetId());
   // The cancel arrives behind the queued wait and so covers it, but not the wait whose result the
   // running pass is already producing.
   client.Direct([](Plexo::Core::PropertyCollector& target) {
      target.CancelWaitForUpdates();
      return 0;
   });
   EXPECT_FALSE(computing->Answered());
   EXPECT_FALSE(queued->Answered());

   gated->Open();
   ASSERT_TRUE(computing->Wait());
   ASSERT_TRUE(queued->Wait());
   EXPECT_EQ(computing->FaultType(), "none");
   ASSERT_NE(SetOf(*computing), nullptr);
   // The filter on m2 came after the pass had begun, so no enter update for m2 appears in this
   // answer.
   EXPECT_EQ(Updates(SetOf(*computing)), (std::vector<std::string>{"modify:m1(name)"}));
   EXPECT_EQ(queued->FaultType(), "pandl.fault.RequestCanceled");
   CounterBuilder after;
   collector->WriteStats(after);
   EXPECT_EQ(after.counters["PropertyCollector/ReadLocked"], 0);
   EXPECT_EQ(after.counters["PropertyCollector/FilterCount"], 2);
}

TEST_F(PropertyCollectorWaitTest, AChangeDuringAPassWaitsForTheNextPassAndIsNotLost)
{
   Ref<GatedMachine> gated(new GatedMachine("m1"));
   machines_.Add(gated);
   ServedMachine* m2 = machines_.Serve("m2");
   SessionClient client(singleton_.Get());
   client.CreateFilter(NamesOf({"m1", "m2"}).Get());
   Ref<WaitingResponse> first = client.Wait("");
   ASSERT_TRUE(first->Wait());
   Ref<PropertyCollectorImpl> collector = SessionCollector(client);

   gated->Shut();
   Ref<WaitingResponse> computing = client.Wait("1");
   Rename(gated.Get(), "first");
   ASSERT_TRUE(gated->WaitForReader());
   Ref<WaitingResponse> second = client.Wait("1");
   Rename(m2, "during the pass");
   CounterBuilder stats;
   collector->WriteStats(stats);
   EXPECT_EQ(stats.counters["PropertyCollector/ReadLocked"], 1);
   EXPECT_EQ(stats.counters["PropertyCollector/TriggeredProcessGUReqs"], 0);
   // The one queued operation is the second wait; the rename of m2 adds nothing to this count.
   EXPECT_EQ(stats.counters["PropertyCollector/QueuedOpsCount"], 1);

   gated->Open();
   ASSERT_TRUE(computing->Wait());
   ASSERT_NE(SetOf(*computing), nullptr);
   ASSERT_TRUE(second->Wait());
   ASSERT_NE(SetOf(*second), nullptr);
   // The change that came during the pass is in the first answer or the next one.
   Ref<WaitingResponse> next = client.Wait(SetOf(*computing)->GetVersion(), 0);
   ASSERT_TRUE(next->Wait());
   std::vector<std::string> seen = Updates(SetOf(*computing));
   std::vector<std::string> later = Updates(SetOf(*next));
   seen.insert(seen.end(), later.begin(), later.end());
   std::sort(seen.begin(), seen.end());
   // The merged list must hold exactly these two entries, so a change delivered twice would fail
   // just as a lost one would.
   EXPECT_EQ(seen, (std::vector<std::string>{"modify:m1(name)", "modify:m2(name)"}));
}

// Calls that reach a collector behind its destroy, queued during a pass or
// after it: every wait is answered with RequestCanceled and no filter keeps
// the collector served.
TEST_F(PropertyCollectorWaitTest, WhatComesBehindADestroyIsCancelledOrReleased)
{
   Ref<GatedMachine> gated(new GatedMachine("m1"));
   machines_.Add(gated);
   machines_.Serve("m2");
   SessionClient owner(singleton_.Get());
   Ref<Plexo::MoRef> made = UseMadeCollector(owner);
   std::string version = Start(owner);
   Ref<WaitingResponse> computing = HoldAPass(owner, *gated, version);

   // The pass holds the collector, so the destroy has to wait, and the three calls after it line
   // up behind it.
   Ref<WaitingResponse> destroyed = owner.Call([](Plexo::Core::PropertyCollector& target) -> Ref<Plexo::Any> {
      target.Destroy();
      return nullptr;
   });
   Ref<WaitingResponse> waitBehind = owner.WaitForever(version);
   Ref<WaitingResponse> checkBehind = owner.Check(version);
   Ref<Plexo::MoRef> filterBehind = owner.CreateFilter(NamesOf({"m2"}).Get());
   ASSERT_TRUE(filterBehind);
   // Until the destroy is carried out, the new filter is served like any other. Releasing it is
   // part of what must happen once the gate opens.
   EXPECT_TRUE(IsServed(filterBehind.Get()));
   EXPECT_FALSE(waitBehind->Answered());

   gated->Open();
   ASSERT_TRUE(computing->Wait());
   // The pass that was running when the destroy arrived still delivers its result and is not
   // cancelled.
   EXPECT_EQ(computing->FaultType(), "none");
   // The check is cancelled like the wait, although a live collector would have answered it
   // without blocking.
   for (WaitingResponse* behind : {waitBehind.Get(), checkBehind.Get()}) {
      ASSERT_TRUE(behind->Wait());
      EXPECT_EQ(behind->FaultType(), "pandl.fault.RequestCanceled");
      EXPECT_EQ(behind->Answers(), 1);
   }
   EXPECT_EQ(destroyed->FaultType(), "none");
   EXPECT_FALSE(IsServed(made.Get()));
   EXPECT_FALSE(IsServed(filterBehind.Get()));

   // Once destroyed, a call that still holds the collector is answered at once.
   Ref<WaitingResponse> late = owner.WaitForever(version);
   ASSERT_TRUE(late->Answered());
   EXPECT_EQ(late->FaultType(), "pandl.fault.RequestCanceled");
   // A wait reports its fault through its response, while creating a filter has no response to
   // fill and throws to its caller.
   EXPECT_EQ(FaultOf([&] { owner.CreateFilter(NamesOf({"m2"}).Get()); }), "pandl.fault.ManagedObjectNotFound");
}

// A session closed during a pass destroys its collector when the pass ends; a
// wait that reached the collector after the close is cancelled with the rest.
TEST_F(PropertyCollectorWaitTest, ASessionClosedDuringAPassCancelsTheWaitsBehindItsCleanUp)
{
   Ref<GatedMachine> gated(new GatedMachine("m1"));
   machines_.Add(gated);
   SessionClient client(singleton_.Get());
   std::string version = Start(client);
   // This reference keeps the collector object alive after the session has closed, so its counters
   // can still be read at the end.
   Ref<PropertyCollectorImpl> collector = SessionCollector(client);
   // The client now calls its session's collector directly, so the wait made after the close still
   // reaches it without going through the well-known collector.
   client.SetCollector(collector.Get());
   Ref<WaitingResponse> computing = HoldAPass(client, *gated, version);

   client.Session()->CloseSession();
   Ref<WaitingResponse> behind = client.WaitForever(version);
   CounterBuilder stats;
   collector->WriteStats(stats);
   // The two operations are the clean-up queued by the close and the wait that came behind it.
   EXPECT_EQ(stats.counters["PropertyCollector/QueuedOpsCount"], 2);

   gated->Open();
   ASSERT_TRUE(computing->Wait());
   EXPECT_EQ(computing->FaultType(), "none");
   ASSERT_TRUE(behind->Wait());
   EXPECT_EQ(behind->FaultType(), "pandl.fault.RequestCanceled");
   CounterBuilder after;
   collector->WriteStats(after);
   EXPECT_EQ(after.counters["PropertyCollector/QueuedOpsCount"], 0);
   // The filter made by Start is gone as well, so the clean-up released the session's filters and
   // did not just answer its waits.
   EXPECT_EQ(after.counters["PropertyCollector/FilterCount"], 0);
}

// A machine whose name getter notes the "opID" of its thread's log context.
class OpIdNotingMachine : public ServedMachine {
public:
   explicit OpIdNotingMachine(const std::string& id) : ServedMachine(id) {}

   std::string GetName() override
   {
      {
         // The pass reads the name on another thread while the test may call Seen, so the list is
         // guarded. The inner scope frees the mutex before the base getter runs.
         std::lock_guard<std::mutex> guard(mutex_);
         seen_.push_back(Lattix::Service::GetLogContextValue("opID"));
      }
      return ServedMachine::GetName();
   }
   std::vector<std::string> Seen()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      // A copy is returned, made under the lock, so the caller can walk it while further reads are
      // being noted.
      return seen_;
   }

private:
   std::mutex mutex_;
   std::vector<std::string> seen_;
};

// The pass that computes a wait and the delivery of its answer run under the
// waiting call's opID.
TEST_F(PropertyCollectorWaitTest, AWaitIsComputedAndAnsweredUnderItsCallersOpId)
{
   Ref<OpIdNotingMachine> noting(new OpIdNotingMachine("m1"));
   machines_.Add(noting);
   SessionClient client(singleton_.Get());
   std::string version = Start(client);
   // Start has already caused reads of the name under another opID; the comparison below begins
   // behind them.
   const size_t before = noting->Seen().size();

   std::string previous = Lattix::Service::SetLogContextValue("opID", "caller-op-7");
   Ref<WaitingResponse> answer = client.WaitForever(version);
   // The opID is put back before the rename, so the thread making the change does not carry
   // "caller-op-7". Where it turns up later, it must have been kept with the wait.
   Lattix::Service::SetLogContextValue("opID", previous);
   Rename(noting.Get(), "renamed");
   ASSERT_TRUE(answer->Wait());
   ASSERT_NE(SetOf(*answer), nullptr);
   EXPECT_EQ(answer->OpIdOfAnswer(), "caller-op-7");
   std::vector<std::string> seen = noting->Seen();
   // At least one new read is required, or the loop below would pass without comparing anything.
   ASSERT_GT(seen.size(), before);
   for (size_t i = before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], "caller-op-7") << i;
   }
}

// Changes are noted by the filter and handed to the collector later, from the
// pool: one made while no wait is pending reaches the next wait, and a burst
// of changes from another thread, racing the waits, ends with the last value
// delivered.
TEST_F(PropertyCollectorWaitTest, NoChangeIsLostBetweenItsIntakeAndTheNextWait)
{
   ServedMachine* m1 = machines_.Serve("m1");
   SessionClient client(singleton_.Get());
   std::string version = Start(client);

   Rename(m1, "while nobody waits");
   Ref<WaitingResponse> check = client.Check(version);
   ASSERT_TRUE(check->Wait());
   ASSERT_NE(SetOf(*check), nullptr);
   EXPECT_EQ(Names(SetOf(*check)), std::vector<std::string>{"m1=while nobody waits"});
   version = SetOf(*check)->GetVersion();

   constexpr int kChanges = 200;
   std::atomic<bool> written{false};
   std::thread writer([m1, &written] {
      for (int i = 1; i <= kChanges; ++i) {
         Rename(m1, "name-" + std::to_string(i));
      }
      written = true;
   });
   std::vector<std::string> seen;
   bool answered = true;
   // Until a wait that began after the last change runs out without an update.
   for (bool last = false; !last;) {
      // The flag is read before the wait begins. If it is true, all 200 renames came earlier, and
      // a wait that runs out empty proves that nothing is left. Read afterwards, it could hide
      // renames made between the timeout and the read.
      last = written.load();
      Ref<WaitingResponse> answer = client.Wait(version, 1);
      answered = answer->Wait(std::chrono::milliseconds(5000));
      if (!answered || answer->FaultType() != "none") {
         // A failure leaves the loop and does not return, because the writer must be joined:
         // destroying a std::thread that is still joinable ends the program.
         break;
      }
      if (SetOf(*answer) != nullptr) {
         version = SetOf(*answer)->GetVersion();
         seen = Names(SetOf(*answer));
         // An update calls for another round, even after the last rename, so the loop ends only on
         // an empty wait. Several renames may arrive as one update, and only the latest names are
         // kept for the final comparison.
         last = false;
      }
   }
   writer.join();
   EXPECT_TRUE(answered);
   EXPECT_EQ(seen, std::vector<std::string>{"m1=name-" + std::to_string(kChanges)});
}

} // namespace
