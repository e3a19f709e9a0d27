/*
 * Races dispatches of one notification type against handlers that keep registering and
 * unregistering, then checks afterwards that each dispatch called the right handlers. Threads
 * stamp their steps from a shared counter and store them in per-thread records; a mutex and a
 * condition variable make dispatchers run when a registration needs one. Once the threads are
 * joined, the records are compared: a handler must be called if it was surely registered, and must
 * not be if it surely was not.
 */
#include "agent/notifications/Notification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CommonTestApp.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Ivex::Notifications::Notification;
using Ivex::Notifications::NotificationHandler;
using Lattix::Ref;

class StressChange : public Lattix::ObjectImpl {};

// One logical clock for every thread: membership windows and dispatch
// windows are compared on it.
std::atomic<uint64_t> ticks{0};

// The atomic increment returns a different number to each call, so strict comparisons between
// stamps meet no ties. The first stamp is 1, which leaves 0 free to mean "before everything".
uint64_t Tick()
{
   return ++ticks;
}

// The calls of the dispatch running on this thread.
thread_local std::vector<int>* currentCalls = nullptr;

class StressHandler : public NotificationHandler<StressChange>, public Lattix::ObjectImpl {
public:
   explicit StressHandler(int id) : id(id) {}

   // Runs on several dispatcher threads at once without a lock, because the list it writes to is
   // thread-local. The pointer must be set before Dispatch, as it is null at other times.
   void Handle(const Notification<StressChange>*) override { currentCalls->push_back(id); }

   const int id;
};

// The stamps are taken just outside Dispatch, so the moment it copies the handler list lies
// between start and end.
struct DispatchRecord {
   uint64_t start;
   uint64_t end;
   std::vector<int> calls;
};

// One registration of a churning handler: surely in the list between
// addReturned and removeCalled, possibly between addCalled and removeReturned.
struct Membership {
   uint64_t addCalled;
   uint64_t addReturned;
   uint64_t removeCalled;
   uint64_t removeReturned;
};

TEST(NotificationStressTest, EachDispatchCallsExactlyTheHandlersOfItsCopy)
{
   OvoTest::CommonTestApp::Get();
   ASSERT_TRUE(Ivex::Notifications::InitModule());

   const int kPermanent = 3;
   const int kChurning = 6;
   const int kDispatchers = 8;
   const int kRoundsEach = 300;

   std::vector<Ref<StressHandler>> permanent;
   // Ids 0 to 2 are registered in ascending order, so the check below can compare a handler's id
   // with its position in the calls.
   for (int id = 0; id < kPermanent; ++id) {
      permanent.emplace_back(new StressHandler(id));
      ASSERT_TRUE(Notification<StressChange>::AddListener(permanent.back().Get()));
   }
   std::vector<Ref<StressHandler>> churning;
   // Ids 3 to 8 are only created here; their threads register them. These Refs keep the handlers
   // alive between registrations, when the list does not hold them.
   for (int id = kPermanent; id < kPermanent + kChurning; ++id) {
      churning.emplace_back(new StressHandler(id));
   }

   // Sized before the threads start, and each thread writes only to its own element, so no lock is
   // needed.
   std::vector<std::vector<DispatchRecord>> dispatches(kDispatchers);
   std::vector<std::vector<Membership>> memberships(kChurning);
   std::atomic<bool> go{false};
   // Dispatches run on demand: a registration asks for one that starts after
   // it and waits until one has ended, so the dispatchers run only while a
   // registration waits and their count stays bounded by the registrations'.
   std::mutex demandLock;
   std::condition_variable demandChanged;
   int churnersLeft = kChurning;
   // The latest tick a waiting registration needs a dispatch to start after.
   uint64_t wanted = 0;
   // The start of the latest dispatch that has ended.
   uint64_t latestEndedStart = 0;
   std::vector<std::thread> threads;
   for (int d = 0; d < kDispatchers; ++d) {
      threads.emplace_back([&, d] {
         OvoTest::YoxThreadContext context;
         while (!go.load()) {
            std::this_thread::yield();
         }
         for (;;) {
            {
               std::unique_lock<std::mutex> hold(demandLock);
               // With wanted at 20 and the latest ended start at 15, waiting dispatchers go ahead,
               // possibly several at once, which provides the overlap under test.
               demandChanged.wait(hold, [&] { return churnersLeft == 0 || latestEndedStart < wanted; });
               if (churnersLeft == 0) {
                  break;
               }
            }
            DispatchRecord record;
            currentCalls = &record.calls;
            Ref<Notification<StressChange>> notification(
               new Notification<StressChange>(Ref<StressChange>(new StressChange)));
            record.start = Tick();
            notification->Dispatch();
            record.end = Tick();
            currentCalls = nullptr;
            {
               std::lock_guard<std::mutex> hold(demandLock);
               // Dispatches may end in another order than they started: if the one begun at 42
               // ends before the one begun at 40, the value must stay 42.
               latestEndedStart = std::max(latestEndedStart, record.start);
            }
            // Dispatchers and churning threads wait on the same condition variable for different
            // conditions, so waking just one could wake the wrong kind.
            demandChanged.notify_all();
            dispatches[d].push_back(std::move(record));
         }
      });
   }
   for (int c = 0; c < kChurning; ++c) {
      threads.emplace_back([&, c] {
         OvoTest::YoxThreadContext context;
         while (!go.load()) {
            std::this_thread::yield();
         }
         StressHandler* handler = churning[c].Get();
         for (int round = 0; round < kRoundsEach; ++round) {
            Membership window;
            window.addCalled = Tick();
            EXPECT_TRUE(Notification<StressChange>::AddListener(handler));
            window.addReturned = Tick();
            {
               std::unique_lock<std::mutex> hold(demandLock);
               // Another thread may already have asked for a later tick; lowering the value could
               // leave the dispatchers asleep while it waits.
               wanted = std::max(wanted, window.addReturned);
               demandChanged.notify_all();
               // The dispatch waited for started after addReturned and took its end stamp before
               // publishing its start, so it lies wholly inside this registration.
               demandChanged.wait(hold, [&] { return latestEndedStart >= window.addReturned; });
            }
            window.removeCalled = Tick();
            EXPECT_TRUE(Notification<StressChange>::RemoveListener(handler));
            window.removeReturned = Tick();
            memberships[c].push_back(window);
         }
         {
            std::lock_guard<std::mutex> hold(demandLock);
            // Changed under the mutex, so a dispatcher cannot test its condition, miss this change
            // and then sleep through the notification.
            --churnersLeft;
         }
         demandChanged.notify_all();
      });
   }
   go.store(true);
   for (std::thread& thread : threads) {
      thread.join();
   }

   int checkedInclusions = 0;
   for (const std::vector<DispatchRecord>& perThread : dispatches) {
      for (const DispatchRecord& record : perThread) {
         // Registered first and never removed: every dispatch calls them first, in order.
         ASSERT_GE(record.calls.size(), static_cast<size_t>(kPermanent));
         for (int id = 0; id < kPermanent; ++id) {
            ASSERT_EQ(id, record.calls[static_cast<size_t>(id)]);
         }
         std::set<int> called(record.calls.begin(), record.calls.end());
         ASSERT_EQ(called.size(), record.calls.size()) << "a handler was called twice by one dispatch";
         for (int c = 0; c < kChurning; ++c) {
            const int id = kPermanent + c;
            const bool wasCalled = called.count(id) != 0;
            bool possible = false;
            bool certain = false;
            for (const Membership& window : memberships[static_cast<size_t>(c)]) {
               // For a dispatch from 10 to 14, a registration with adds at 5 and 7 and removes at
               // 16 and 18 is certain. One with adds at 12 and 13 and removes at 20 and 21 is only
               // possible, and either outcome is accepted.
               possible = possible || (window.addCalled < record.end && window.removeReturned > record.start);
               certain = certain || (window.addReturned < record.start && window.removeCalled > record.end);
            }
            ASSERT_FALSE(wasCalled && !possible) << "handler " << id << " called while not registered";
            ASSERT_FALSE(certain && !wasCalled) << "handler " << id << " registered throughout but not called";
            // One handler's registrations do not overlap, so a dispatch lies inside at most one of
            // them and nothing is counted double. The lower bound is 6 * 300 = 1800.
            checkedInclusions += certain ? 1 : 0;
         }
      }
   }
   // Every registration spanned at least one whole dispatch.
   EXPECT_GE(checkedInclusions, kChurning * kRoundsEach);

   // Each churning thread ended with a removal, so the three permanent handlers are what is left.
   // They are removed to leave the list empty for a repeated run.
   EXPECT_EQ(static_cast<size_t>(kPermanent), Notification<StressChange>::GetListenerCount());
   for (const Ref<StressHandler>& handler : permanent) {
      EXPECT_TRUE(Notification<StressChange>::RemoveListener(handler.Get()));
   }
}

} // namespace
