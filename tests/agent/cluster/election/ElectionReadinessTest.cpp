/*
 * Drives the readiness flags that hold an election back, and checks what follows from each change:
 * the reasons text, the posted events, the node goodness, the log lines and the wake-up of a
 * waiting election. TestHost stands on the other side of the interface, supplying counts and
 * settings and collecting events. Events travel through the readiness object's queue, so they are
 * compared only after PostedEvents has drained it. Methods whose names end in Locked are called
 * with the election lock held, the others without it.
 */
#include "agent/cluster/election/ElectionReadiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/election/ElectionLog.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using namespace Ivex::Cluster;

// The election's side: its host id, the datastore counts, "ovo.nodeGoodness"
// and the events that reach the event manager.
class TestHost : public ElectionReadiness::Host {
public:
   // The tests set these fields directly between calls. The event list is guarded instead, because
   // posts and the drain marker arrive through the event queue.
   bool hasHostId = true;
   int32_t localCount = 0;
   int32_t inventoryCount = 0;
   int64_t configuredGoodness = 0;

   bool HasHostId() override { return hasHostId; }
   void PostEvent(const ElectionReadiness::Event& event) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Joining type, severity and reason with blanks lets a whole event be compared as one
      // string.
      events_.push_back(event.eventTypeId + " " + event.severity + " " + event.reason);
   }
   int32_t GetLocalAccessibleDatastoreCount() override { return localCount; }
   int32_t GetInventoryAccessibleDatastoreCount() override { return inventoryCount; }
   int64_t GetConfiguredNodeGoodness() override { return configuredGoodness; }

   // The events posted so far, once every change queued before this call is posted.
   std::vector<std::string> PostedEvents(ElectionReadiness& readiness)
   {
      // The functor below needs this same mutex, so it can finish only once wait_for has released
      // it. It therefore has to run on the queue's own thread; run inside Enqueue it would block
      // on the lock held here.
      std::unique_lock<std::mutex> guard(lock_);
      bool drained = false;
      readiness.GetEventQueue()->Enqueue(
         [this, &drained]() {
            std::lock_guard<std::mutex> inner(lock_);
            drained = true;
            drainedCondition_.notify_all();
         },
         "TestDrain");
      // The predicate covers both a spurious wake-up and a marker that has already run. After ten
      // seconds the test fails instead of hanging.
      EXPECT_TRUE(drainedCondition_.wait_for(guard, std::chrono::seconds(10), [&drained] { return drained; }));
      return events_;
   }

private:
   std::mutex lock_;
   std::condition_variable drainedCondition_;
   std::vector<std::string> events_;
};

// The trailing blank is part of the value: it joins the type to the "severity reason" text that
// each case appends.
const std::string kEvent = "com.quandrel.dw.HA.HostAgentErrorEvent ";

class ElectionReadinessTest : public ::testing::Test {
protected:
   ElectionReadinessTest()
   {
      OvoTest::CommonTestApp::Get();
      readiness.Start();
   }

   OvoTest::RaisedLogLevel level{GetElectionLogger(), Lattix::Service::LOG_TRIVIA};
   Lattix::Ref<YoxMutex> lock{new YoxMutex("ClusterElectionLock", 2)};
   TestHost host;
   // Declared after lock and host because it is given pointers to both; members are destroyed in
   // reverse order, so it goes first.
   ElectionReadiness readiness{lock.Get(), &host};
};

TEST_F(ElectionReadinessTest, StartsWaitingForHostAgentListenerAndGoodness)
{
   // Three bits are set from the start. LocalStoreInaccessible and FirewallClosed begin clear and
   // appear only when raised.
   EXPECT_EQ(readiness.GetFlags(), static_cast<uint32_t>(KelpdNotConnected | TcpSocketsNotSetup |
                                                          GoodnessNotDetermined));
   EXPECT_EQ(ElectionReadiness::UninitializedReasonsText(readiness.GetFlags()),
             "Not connected to host agent and Tcp sockets not setup and The node goodness has not been determined");
   EXPECT_FALSE(readiness.IsSkarnInitialized());
   EXPECT_EQ(readiness.GetNodeGoodness(), 0u);
}

TEST_F(ElectionReadinessTest, ReasonsTextFollowsBitOrder)
{
   struct Case {
      uint32_t flags;
      const char* text;
   };
   // Reasons are joined with " and ", and no flags give an empty text. The order in which flags
   // are combined does not matter: FirewallClosed is written first below, yet its reason comes
   // last.
   const Case cases[] = {
      {0, ""},
      {LocalStoreInaccessible, "Local datastore inaccessible"},
      {FirewallClosed | KelpdNotConnected, "Not connected to host agent and Firewall closed"},
      {FirewallClosed | GoodnessNotDetermined | LocalStoreInaccessible,
       "Local datastore inaccessible and The node goodness has not been determined and Firewall closed"},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(ElectionReadiness::UninitializedReasonsText(c.flags), c.text);
   }
}

// The rule under test is that a raise is posted only while the host agent is connected and a host
// id exists, and that a clear is posted only if its raise was. Listeners of the events thus never
// see an "info" without the "error" before it.
TEST_F(ElectionReadinessTest, OnlyMatchedPairsArePosted)
{
   using Steps = std::function<void(ElectionReadiness&, TestHost&)>;
   struct Case {
      const char* name;
      Steps steps;
      std::vector<std::string> events;
   };
   const Case cases[] = {
      {"a set before the host agent connects, and its cleared",
       [](ElectionReadiness& r, TestHost&) {
          // Raised before the connection, so it is not posted, and its clear stays silent even
          // though the agent is connected by then. TcpSocketsNotSetup is set from the start and
          // was not posted either, so clearing it is silent as well.
          r.RaiseFlag(LocalStoreInaccessible);
          r.OnHostAgentCnxChange(2);
          r.ClearFlag(TcpSocketsNotSetup);
          r.ClearFlag(LocalStoreInaccessible);
       },
       {}},
      {"set and cleared while connected",
       [](ElectionReadiness& r, TestHost&) {
          r.OnHostAgentCnxChange(2);
          r.RaiseFlag(LocalStoreInaccessible);
          // Repeating a raise or a clear changes no bit and posts nothing, so the six flag calls
          // in this case give four events.
          r.RaiseFlag(LocalStoreInaccessible);
          r.ClearFlag(LocalStoreInaccessible);
          r.ClearFlag(LocalStoreInaccessible);
          r.RaiseFlag(FirewallClosed);
          r.ClearFlag(FirewallClosed);
       },
       {kEvent + "error localStoreInaccessible", kEvent + "info localStoreAccessible",
        kEvent + "error firewallClosed", kEvent + "info firewallOpen"}},
      {"the listener and the goodness after the connection",
       [](ElectionReadiness& r, TestHost& h) {
          r.OnHostAgentCnxChange(2);
          // This first clear ends the initial, unposted state and is silent; the raise and clear
          // after it form a posted pair. Goodness goes the same way: a local count of 2 clears the
          // initial flag silently, 0 raises it with an event, and an inventory count of 1 clears
          // it with another.
          r.ClearFlag(TcpSocketsNotSetup);
          r.RaiseFlag(TcpSocketsNotSetup);
          r.ClearFlag(TcpSocketsNotSetup);
          h.localCount = 2;
          r.OnDatastoreCountChange();
          h.localCount = 0;
          r.OnDatastoreCountChange();
          h.inventoryCount = 1;
          r.OnDatastoreCountChange();
       },
       {kEvent + "error tcpSocketsNotSetup", kEvent + "info tcpSocketsSetup",
        kEvent + "error unknownElectionGoodness", kEvent + "info knownElectionGoodness"}},
      {"without a host id nothing is posted",
       [](ElectionReadiness& r, TestHost& h) {
          // The host id is missing only while the flag is raised. It is back for the clear, which
          // must still stay silent because the raise was not posted.
          h.hasHostId = false;
          r.OnHostAgentCnxChange(2);
          r.RaiseFlag(FirewallClosed);
          h.hasHostId = true;
          r.ClearFlag(FirewallClosed);
       },
       {}},
      {"the host agent's own bit never posts",
       [](ElectionReadiness& r, TestHost&) {
          r.OnHostAgentCnxChange(2);
          // Losing the connection sets KelpdNotConnected and regaining it clears the bit, but
          // neither is reported, nor are the direct calls below.
          r.OnHostAgentCnxChange(0);
          r.OnHostAgentCnxChange(2);
          r.RaiseFlag(KelpdNotConnected);
          r.ClearFlag(KelpdNotConnected);
       },
       {}},
      {"a set posted before the connection was lost is cleared after it",
       [](ElectionReadiness& r, TestHost&) {
          r.OnHostAgentCnxChange(2);
          r.RaiseFlag(LocalStoreInaccessible);
          // The connection matters for raises only: the clear that follows is still posted, since
          // its raise was.
          r.OnHostAgentCnxChange(0);
          r.ClearFlag(LocalStoreInaccessible);
       },
       {kEvent + "error localStoreInaccessible", kEvent + "info localStoreAccessible"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case needs its own pair, because the flags and the record of what was posted would
      // carry over. The host is declared first so that it outlives the readiness object pointing
      // to it.
      TestHost caseHost;
      ElectionReadiness caseReadiness(lock.Get(), &caseHost);
      caseReadiness.Start();
      c.steps(caseReadiness, caseHost);
      EXPECT_EQ(caseHost.PostedEvents(caseReadiness), c.events);
   }
}

// A local count above zero is the goodness itself. With none, any accessible datastore in the
// inventory counts as 1, so 0/4 gives 1 and not 4. With neither, the goodness is 0 and the flag is
// set. The inventory line is logged just when the local count is 0.
TEST_F(ElectionReadinessTest, GoodnessFollowsTheDatastoreCounts)
{
   struct Case {
      int32_t localCount;
      int32_t inventoryCount;
      bool determined;
      uint64_t newGoodness;
      bool inventoryLine;
   };
   const Case cases[] = {
      {0, 0, false, 0, true},
      {0, 4, true, 1, true},
      {3, 0, true, 3, false},
      {0, 0, false, 0, true},
      {7, 7, true, 7, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.localCount) + "/" + std::to_string(c.inventoryCount));
      host.localCount = c.localCount;
      host.inventoryCount = c.inventoryCount;
      // A fresh capture for each case keeps the lines of an earlier one from satisfying the
      // searches below.
      OvoTest::CapturedLog log;
      readiness.OnDatastoreCountChange();
      uint32_t flags = readiness.GetFlags();
      EXPECT_EQ((flags & GoodnessNotDetermined) == 0, c.determined);
      if (!c.determined) {
         EXPECT_NE(ElectionReadiness::UninitializedReasonsText(flags).find(
                      "The node goodness has not been determined"),
                   std::string::npos);
      }
      // Taken only now, for the Locked getter; the calls above are made without the lock.
      YoxMutex::ScopedLock hold(lock.Get());
      EXPECT_EQ(readiness.GetNewGoodnessLocked(), c.newGoodness);
      EXPECT_NE(log.Text().find("New datastore count " + std::to_string(c.localCount)), std::string::npos);
      std::string inventoryLine = "CM reports no locally accessible datastores. IM reports " +
                                  std::to_string(c.inventoryCount) + " locally accessible datastores.";
      EXPECT_EQ(log.Text().find(inventoryLine) != std::string::npos, c.inventoryLine);
   }
}

TEST_F(ElectionReadinessTest, AdvertisedGoodnessChangesOnlyWhenTakenAndYieldsToTheOption)
{
   host.localCount = 3;
   readiness.OnDatastoreCountChange();
   EXPECT_EQ(readiness.GetNodeGoodness(), 0u);
   {
      YoxMutex::ScopedLock hold(lock.Get());
      // Until this call the count of 3 is only the new goodness, and GetNodeGoodness still answers
      // 0.
      readiness.TakeNewGoodnessLocked();
   }
   EXPECT_EQ(readiness.GetNodeGoodness(), 3u);

   // A configured value above zero replaces the advertised one at once, with nothing to take.
   host.configuredGoodness = 50;
   EXPECT_EQ(readiness.GetNodeGoodness(), 50u);
   // The flag still follows the datastores.
   host.localCount = 0;
   readiness.OnDatastoreCountChange();
   EXPECT_NE(readiness.GetFlags() & GoodnessNotDetermined, 0u);
   EXPECT_EQ(readiness.GetNodeGoodness(), 50u);
   // Zero means not configured, so the value taken earlier shows again. It is still 3 although the
   // local count is now 0, because the newer goodness was not taken.
   host.configuredGoodness = 0;
   EXPECT_EQ(readiness.GetNodeGoodness(), 3u);
}

TEST_F(ElectionReadinessTest, HostAgentAndControlChannelNotifications)
{
   struct Case {
      const char* name;
      std::function<void(ElectionReadiness&)> steps;
      bool kelpdNotConnected;
      bool skarnInitialized;
      const char* line;
   };
   // State 2 means connected, 0 means lost, and 1 leaves the flags as they were. The control
   // channel coming up also clears KelpdNotConnected, and any host-agent change of state 2 drops
   // the channel's mark again. A null line means that no log text is checked.
   const Case cases[] = {
      {"connected", [](ElectionReadiness& r) { EXPECT_TRUE(r.OnHostAgentCnxChange(2)); }, false, false,
       "Connected to the host agent"},
      {"lost", [](ElectionReadiness& r) { r.OnHostAgentCnxChange(2), r.OnHostAgentCnxChange(0); }, true, false,
       "Lost connection to the host agent"},
      {"other state changes nothing", [](ElectionReadiness& r) { EXPECT_TRUE(r.OnHostAgentCnxChange(1)); }, true,
       false, nullptr},
      {"control channel up", [](ElectionReadiness& r) { EXPECT_TRUE(r.OnSkarnStateChange(true)); }, false, true,
       "SkarnSupport is initialized"},
      {"control channel not up", [](ElectionReadiness& r) { EXPECT_TRUE(r.OnSkarnStateChange(false)); }, true,
       false, nullptr},
      {"a host-agent change ends the control channel mark",
       [](ElectionReadiness& r) { r.OnSkarnStateChange(true), r.OnHostAgentCnxChange(2); }, false, false,
       nullptr},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TestHost caseHost;
      // Start is not called here: the flags and log lines are expected as soon as the steps
      // return, and no events are examined.
      ElectionReadiness caseReadiness(lock.Get(), &caseHost);
      OvoTest::CapturedLog log;
      c.steps(caseReadiness);
      EXPECT_EQ((caseReadiness.GetFlags() & KelpdNotConnected) != 0, c.kelpdNotConnected);
      EXPECT_EQ(caseReadiness.IsSkarnInitialized(), c.skarnInitialized);
      if (c.line != nullptr) {
         EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
      }
   }
}

TEST_F(ElectionReadinessTest, ClearingTheLastFlagWakesTheElection)
{
   std::atomic<bool> waiting{false};
   bool woken = false;
   // Starts at a nonzero value so that the final check fails if the thread never stores the flags.
   uint32_t flagsWhenWoken = 1;
   std::thread election([&] {
      OvoTest::YoxThreadContext context;
      YoxMutex::ScopedLock hold(lock.Get());
      // Set while the lock is held, so a flag change that needs the lock cannot get in before Wait
      // gives it up, and the wake-up is not missed.
      waiting = true;
      woken = lock->Wait(30000);
      flagsWhenWoken = readiness.GetFlagsLocked();
   });
   while (!waiting) {
      std::this_thread::yield();
   }
   // These three steps clear the three initial flags one by one. Only the last brings the flags to
   // 0, which is what the waiting thread must see.
   readiness.OnHostAgentCnxChange(2);
   readiness.ClearFlag(TcpSocketsNotSetup);
   host.localCount = 1;
   readiness.OnDatastoreCountChange();
   // Joining also makes the thread's plain variables readable here without a lock.
   election.join();
   EXPECT_TRUE(woken);
   EXPECT_EQ(flagsWhenWoken, 0u);
}

} // namespace
