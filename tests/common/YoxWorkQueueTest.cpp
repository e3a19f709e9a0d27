/*
 * Drives YoxWorkQueue through its whole life: items are enqueued, Start schedules workers on the
 * application pool's IO queue, each worker takes items in batches, and Stop keeps or drops what is
 * pending. A subclass exposes the worker count and the mutex that guards it, a gate holds items
 * back so that counts can be read at a known moment, and a journal records what ran and where.
 * Tests wait until the queue is idle before they read results, since items and hooks capture the
 * test's local variables by reference.
 */
#include "common/YoxWorkQueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/NotFoundFault.h"
#include "tests/support/TestEvent.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Lattix::Ref;

// A queue whose state the test can read, as the agent's subclass can.
class ObservedQueue : public YoxWorkQueue {
public:
   ObservedQueue(const std::string& name, int32_t maximumWorkers) : YoxWorkQueue(name, maximumWorkers) {}
   ObservedQueue(const std::string& name, const Function& postHook) : YoxWorkQueue(name, postHook) {}

   // Takes the mutex itself, so code that already holds it uses WorkersLocked instead.
   int32_t Workers()
   {
      YoxMutex::ScopedLock hold(GetMutex());
      return _numThreads;
   }
   // The caller must hold the queue's mutex, as the waiter thread does around its Wait loop.
   int32_t WorkersLocked() { return _numThreads; }
   YoxMutex* Mutex() { return GetMutex(); }

   // A worker the queue counts but did not schedule, for RunWorker to run on the calling thread.
   void AddWorker()
   {
      // Has to come before RunWorker, which gives one place back when it ends; the count then
      // returns to 0.
      YoxMutex::ScopedLock hold(GetMutex());
      _numThreads += 1;
   }
   void RunWorker() { ProcessQueueLoop(); }

   void SetStatisticsEnabled(bool enabled)
   {
      YoxMutex::ScopedLock hold(GetMutex());
      _statisticsEnabled = enabled;
   }

   // Waits on the queue's condition until the last worker has returned.
   bool WaitUntilIdle()
   {
      YoxMutex::ScopedLock hold(GetMutex());
      // The count is checked again after every wait, so a wakeup without a change merely uses up a
      // round. After 100 rounds the answer is false, and a stuck worker fails the test instead of
      // hanging it.
      for (int rounds = 0; _numThreads > 0; ++rounds) {
         if (rounds == 100) {
            return false;
         }
         GetMutex()->Wait(100);
      }
      return true;
   }

private:
   // Private because the queue is reference counted: tests hold it in a Ref and never delete it
   // themselves.
   ~ObservedQueue() override = default;
};

// Items that wait until the test opens the gate.
class Gate {
public:
   void Open()
   {
      // The gate never closes again, so items that arrive after Open pass straight through.
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
      changed_.notify_all();
   }
   void Pass()
   {
      std::unique_lock<std::mutex> guard(lock_);
      // The predicate covers an Open that came before the wait. After ten seconds the item goes on
      // even with the gate closed, so a failed test can't block a pool thread forever.
      changed_.wait_for(guard, std::chrono::seconds(10), [&] { return open_; });
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   bool open_ = false;
};

// An ordered record of what ran, with the threads it ran on.
class Journal {
public:
   void Add(const std::string& entry)
   {
      std::lock_guard<std::mutex> guard(lock_);
      entries_.push_back(entry);
      threads_.push_back(std::this_thread::get_id());
      // Once false it stays false: a single entry made off the IO queue is enough. An empty
      // journal answers true.
      onPoolIoQueue_ = onPoolIoQueue_ && OnPoolIoQueue();
   }
   std::vector<std::string> Entries()
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Returns a copy made under the lock, so the caller can read it while workers are still
      // adding entries.
      return entries_;
   }
   std::vector<std::thread::id> Threads()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return threads_;
   }
   bool AllOnPoolIoQueue()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return onPoolIoQueue_;
   }

private:
   // Workers are items of the application pool's IO queue, not threads of their own.
   static bool OnPoolIoQueue()
   {
      Lattix::System::ThreadPool* pool = Lattix::Service::GetApp()->GetThreadPool();
      return pool->GetCurrentWorkQueue() == pool->GetDefaultIOQueue();
   }

   std::mutex lock_;
   std::vector<std::string> entries_;
   std::vector<std::thread::id> threads_;
   bool onPoolIoQueue_ = true;
};

class YoxWorkQueueTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }
};

TEST_F(YoxWorkQueueTest, OneWorkerRunsBatchesInOrderEachFollowedByThePostHook)
{
   Journal journal;
   // The hook writes into the same journal as the items, which makes the batch borders visible in
   // the order of entries.
   Ref<ObservedQueue> queue(new ObservedQueue("Batches", [&] { journal.Add("hook"); }));
   ASSERT_TRUE(queue->Start(true));
   Gate gate;
   OvoTest::TestEvent firstRuns;
   OvoTest::TestEvent done;
   int32_t workersDuringItems = 0;
   queue->Enqueue(
      [&] {
         journal.Add("G");
         firstRuns.Raise();
         gate.Pass();
      },
      "G");
   // Once G is running its batch has been taken, so the items enqueued next can't join it.
   ASSERT_TRUE(firstRuns.WaitFor());
   // Enqueued while G runs: one batch, behind G's.
   for (const char* name : {"A", "B", "C"}) {
      queue->Enqueue(
         [&, name] {
            journal.Add(name);
            // Written on the worker and read by the test only after WaitUntilIdle, so the variable
            // needs no lock of its own.
            workersDuringItems = std::max(workersDuringItems, queue->Workers());
            if (std::string(name) == "A") {
               // D arrives while the batch of A, B and C is running, so it must wait for the next
               // batch and gets a hook call of its own.
               queue->Enqueue(
                  [&] {
                     journal.Add("D");
                     done.Raise();
                  },
                  "D");
            }
         },
         name);
   }
   // Only pending items count: A, B and C make 3, while G has already left the queue.
   EXPECT_EQ(3, queue->GetQueueSize());
   EXPECT_EQ(1, queue->Workers());
   gate.Open();
   ASSERT_TRUE(done.WaitFor());
   // D raises the event before its post hook has run, so waiting for the event alone could miss
   // the last "hook" entry.
   ASSERT_TRUE(queue->WaitUntilIdle());
   EXPECT_EQ((std::vector<std::string>{"G", "hook", "A", "B", "C", "hook", "D", "hook"}), journal.Entries());
   EXPECT_EQ(1, workersDuringItems);
   std::vector<std::thread::id> threads = journal.Threads();
   for (const std::thread::id& thread : threads) {
      // With a single worker, items and hooks all share one thread.
      EXPECT_EQ(threads.front(), thread);
   }
   EXPECT_TRUE(journal.AllOnPoolIoQueue());
   queue->Stop(false);
}

TEST_F(YoxWorkQueueTest, StartSchedulesAWorkerPerPendingItemUpToTheMaximum)
{
   struct Case {
      int items;
      int32_t maximum;
      int32_t workers;
   };
   // The expected number of workers is the smaller of items and maximum: 10 items with a maximum
   // of 4 give 4, 3 items with a maximum of 5 give 3, and an empty queue gets none.
   const Case cases[] = {
      {10, 4, 4},
      {3, 5, 3},
      {0, 4, 0},
   };
   for (const Case& c : cases) {
      Ref<ObservedQueue> queue(new ObservedQueue("Workers", c.maximum));
      Gate gate;
      Journal journal;
      for (int i = 0; i < c.items; ++i) {
         queue->Enqueue(
            [&] {
               gate.Pass();
               journal.Add("item");
            },
            "item");
      }
      // Enqueue on a queue that was not started only stores the item.
      EXPECT_EQ(0, queue->Workers());
      ASSERT_TRUE(queue->Start(true));
      // No worker can return before the gate opens: each still finds items.
      EXPECT_EQ(c.workers, queue->Workers()) << c.items << " items, maximum " << c.maximum;
      gate.Open();
      ASSERT_TRUE(queue->WaitUntilIdle());
      // Several workers share the pending items, yet each item must run exactly once.
      EXPECT_EQ(static_cast<size_t>(c.items), journal.Entries().size());
      EXPECT_TRUE(journal.AllOnPoolIoQueue());
      EXPECT_EQ(0, queue->GetQueueSize());
      queue->Stop(false);
   }
}

TEST_F(YoxWorkQueueTest, StartAndStopKeepOrDropPendingItems)
{
   struct Case {
      const char* what;
      bool stopKeeps;
      bool startKeeps;
      std::vector<std::string> afterStop;
      std::vector<std::string> afterStart;
   };
   // "third" is enqueued after Stop, so it shows what Start does with pending items: it runs when
   // Start keeps them and is lost when Start drops them, even if Stop kept the earlier ones.
   const Case cases[] = {
      {"kept at Stop and Start", true, true, {"first", "second"}, {"first", "second", "third"}},
      {"kept at Stop, dropped at Start", true, false, {"first", "second"}, {"first", "second"}},
      {"dropped at Stop", false, true, {}, {"third"}},
   };
   for (const Case& c : cases) {
      Ref<ObservedQueue> queue(new ObservedQueue("StartStop", 1));
      Gate gate;
      OvoTest::TestEvent blocking;
      Journal journal;
      ASSERT_TRUE(queue->Start(true));
      // A second Start, like the second Stop below, changes nothing and reports that with false.
      EXPECT_FALSE(queue->Start(true)) << c.what;
      queue->Enqueue(
         [&] {
            blocking.Raise();
            gate.Pass();
         },
         "blocking");
      // The only worker is now inside the blocking item, so "first" and "second" are sure to be
      // pending when Stop is called.
      ASSERT_TRUE(blocking.WaitFor());
      queue->Enqueue([&] { journal.Add("first"); }, "first");
      queue->Enqueue([&] { journal.Add("second"); }, "second");
      EXPECT_TRUE(queue->Stop(c.stopKeeps)) << c.what;
      EXPECT_FALSE(queue->Stop(c.stopKeeps)) << c.what;
      // The blocking item is already running and is not counted, which leaves 2 kept items or
      // none.
      EXPECT_EQ(c.stopKeeps ? 2 : 0, queue->GetQueueSize()) << c.what;
      // The running worker goes on with what the stopped queue kept.
      gate.Open();
      ASSERT_TRUE(queue->WaitUntilIdle());
      EXPECT_EQ(c.afterStop, journal.Entries()) << c.what;
      // A stopped queue takes items but schedules no worker for them.
      queue->Enqueue([&] { journal.Add("third"); }, "third");
      EXPECT_EQ(0, queue->Workers()) << c.what;
      EXPECT_EQ(1, queue->GetQueueSize()) << c.what;
      ASSERT_TRUE(queue->Start(c.startKeeps));
      ASSERT_TRUE(queue->WaitUntilIdle());
      EXPECT_EQ(c.afterStart, journal.Entries()) << c.what;
      EXPECT_EQ(0, queue->GetQueueSize()) << c.what;
      queue->Stop(false);
   }
}

TEST_F(YoxWorkQueueTest, ManagedObjectNotFoundIsLoggedAndTheQueueGoesOn)
{
   // The fault is held here through both rounds, as the queued item refers to it by reference.
   Ref<Plexo::Fault::ManagedObjectNotFound> fault = OvoTest::MakeNotFoundFault("vm-12");
   // Covers a queue with a single worker and one that may run both items side by side.
   for (int32_t maximum : {1, 3}) {
      OvoTest::WatchedLog log;
      Ref<ObservedQueue> queue(new ObservedQueue("NotFound", maximum));
      Journal journal;
      OvoTest::TestEvent done;
      queue->Enqueue([&] { throw Plexo::Fault::ManagedObjectNotFound::Exception(fault.Get()); }, "lookup");
      queue->Enqueue(
         [&] {
            journal.Add("next");
            done.Raise();
         },
         "next");
      ASSERT_TRUE(queue->Start(true));
      ASSERT_TRUE(done.WaitFor());
      // With three workers "next" can finish before "lookup" has been logged, so the log is read
      // only when the queue is idle.
      ASSERT_TRUE(queue->WaitUntilIdle());
      std::string line = log.LineWith("[InvokeItem] Ignoring MONF for NO_TYPE:vm-12");
      EXPECT_NE(std::string::npos, line.find(" error ")) << log.Text();
      EXPECT_NE(std::string::npos, line.find("item=lookup")) << line;
      EXPECT_NE(std::string::npos, line.find("sub=yoxUtil ")) << line;
      EXPECT_EQ(std::vector<std::string>{"next"}, journal.Entries());
      queue->Stop(false);
   }
}

TEST_F(YoxWorkQueueTest, AReturningWorkerGivesItsPlaceBackAndTheLastWakesAWaiter)
{
   struct Case {
      const char* what;
      bool firstThrows;
      int32_t remaining;
      std::vector<std::string> ran;
   };
   const Case cases[] = {
      {"queue drained", false, 0, {"first", "later"}},
      // Items are not expected to throw; the worker still returns its place.
      {"item throws", true, 1, {}},
   };
   for (const Case& c : cases) {
      // The pool ends the process on an exception that leaves an item, so the
      // worker runs on the test's thread here, as one the queue had scheduled.
      Ref<ObservedQueue> queue(new ObservedQueue("Returning", 2));
      // The items run on the calling thread, one after the other.
      std::vector<std::string> ran;
      queue->Enqueue(
         [&] {
            if (c.firstThrows) {
               throw Lattix::InvalidStateException("broken item");
            }
            ran.push_back("first");
         },
         "first");
      queue->Enqueue([&] { ran.push_back("later"); }, "later");
      // Counted before the waiter starts; with a count of 0 the waiter would leave its loop at
      // once and woken would stay false.
      queue->AddWorker();
      OvoTest::TestEvent waiting;
      bool woken = false;
      std::thread waiter([&] {
         OvoTest::YoxThreadContext context;
         YoxMutex::ScopedLock hold(queue->Mutex());
         // Raised while the mutex is held. The worker needs that mutex to give its place back, so
         // it can't do so before the waiter has entered Wait, and the wakeup is not missed.
         waiting.Raise();
         while (queue->WorkersLocked() > 0) {
            // Keeps the result of the last Wait, so true means the waiter was notified and did not
            // run into the timeout.
            woken = queue->Mutex()->Wait(10000);
         }
      });
      ASSERT_TRUE(waiting.WaitFor());
      if (c.firstThrows) {
         // The exception must reach the caller of the loop, and the place must be returned on that
         // path as well.
         EXPECT_THROW(queue->RunWorker(), Lattix::InvalidStateException);
      } else {
         EXPECT_NO_THROW(queue->RunWorker());
      }
      waiter.join();
      EXPECT_TRUE(woken) << c.what;
      EXPECT_EQ(0, queue->Workers()) << c.what;
      // When the first item throws, "later" is never taken by a worker and remains as the 1
      // pending item.
      EXPECT_EQ(c.remaining, queue->GetQueueSize()) << c.what;
      EXPECT_EQ(c.ran, ran) << c.what;
   }
}

TEST_F(YoxWorkQueueTest, StatisticsArePublishedOnlyWhenEnabled)
{
   struct Case {
      const char* name;
      bool enabled;
   };
   const Case cases[] = {
      {"StatisticsOn", true},
      {"StatisticsOff", false},
   };
   for (const Case& c : cases) {
      Ref<ObservedQueue> queue(new ObservedQueue(c.name, [] {}));
      // Set before Start, so the setting is in place when the first worker runs.
      queue->SetStatisticsEnabled(c.enabled);
      OvoTest::TestEvent done;
      queue->Enqueue([&] { done.Raise(); }, "counted");
      ASSERT_TRUE(queue->Start(true));
      ASSERT_TRUE(done.WaitFor());
      ASSERT_TRUE(queue->WaitUntilIdle());
      // The queue's name is part of the path, as in "/YoxWorkQueue/StatisticsOn/QueueTime". The
      // two cases use different names, so counters published by the first can't be found by the
      // second.
      for (const char* counter : {"QueueSize", "QueueTime", "WorkTime", "PostHookTime"}) {
         std::string path = std::string("/YoxWorkQueue/") + c.name + "/" + counter;
         // Works in both directions: a counter missing while enabled fails just like one published
         // while disabled.
         EXPECT_EQ(c.enabled, !Lattix::PerfCounter::GetPublishedAccumulatorMap()->Find(path).IsNull()) << path;
      }
      queue->Stop(false);
   }
}

} // namespace
