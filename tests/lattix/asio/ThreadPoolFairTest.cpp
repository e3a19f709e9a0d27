/*
 * Checks the fair thread pool from configuration to shutdown: derived limits, thread start, the
 * queue table, limit updates and the running of items. Cases build a pool through MakePool or
 * MakeLazyPool, give it a name prefix where they count its threads, and end it with
 * ShutdownAndWait. Items report through a Counter, and a Gate holds workers inside an item while
 * the case looks at the pool. These are locals captured by reference, so a case must wait for its
 * items, or for the pool's end, before they go out of scope.
 */
#include "lattix/asio/ThreadPoolFair.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/asio/FairLoadMonitor.h"
#include "lattix/asio/ThreadPoolTls.h"
#include "lattix/asio/WorkQueueImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/FreshProcess.h"

namespace {

using Lattix::Ref;
using Lattix::System::ThreadPool;
using Lattix::System::ThreadPoolFair;
using Lattix::System::WorkQueue;
using Lattix::System::WorkQueueImpl;
using Lattix::System::WorkQueueSpec;
using OvoTest::Settings;

// Fills in the fields the cases vary. With completion left out, the pool picks the completion
// queue from the priority, which it refuses to do for a high priority such as 2.
WorkQueueSpec Spec(const std::string& name, int32_t priority, const std::string& completion = "",
                   int32_t weight = 1)
{
   WorkQueueSpec spec;
   spec.name = name;
   spec.priority = priority;
   spec.completionQueue = completion;
   spec.itemWeight = weight;
   return spec;
}

// A pool whose threads start with its first item.
Ref<ThreadPoolFair> MakeLazyPool(const std::string& prefix)
{
   Ref<ThreadPoolFair> pool =
      OvoTest::MakePool({{"initSingleThreaded", "true"}, {"threadNamePrefix", prefix}});
   pool->Init();
   return pool;
}

TEST(ThreadPoolFairConfiguration, DerivesLimitsAndStackSize)
{
   struct Case {
      Settings settings;
      int32_t taskMin;
      int32_t taskMax;
      int32_t minWorkers;
      int32_t maxWorkers;
      int64_t stackSizeKb;
      std::string message;
   };
   // Each row gives the settings, then the expected task limits, worker limits, stack size and log
   // message. A minimum above the maximum is only logged: with 20 and 10 both values stay in
   // force. Stack sizes are held between 32 and 2048, so 16 and -5 become 32 and 4096 becomes
   // 2048, while 0 selects the default 256 without a message.
   const Case cases[] = {
      {{}, 2, 10, 4, 13, 256, ""},
      {{{"minThreads", "6"}, {"maxThreads", "30"}}, 3, 25, 6, 30, 256, ""},
      {{{"minThreads", "20"}, {"maxThreads", "10"}}, 16, 7, 20, 10, 256,
       "Initial min threads (20) is greater than max threads (10)"},
      {{{"TaskMin", "20"}, {"TaskMax", "20"}}, 20, 20, 24, 24, 256, ""},
      {{{"ThreadStackSizeKb", "0"}}, 2, 10, 4, 13, 256, ""},
      {{{"ThreadStackSizeKb", "16"}}, 2, 10, 4, 13, 32,
       "Stack size value 16 smallerr than minStackSize 32, Set to min"},
      {{{"ThreadStackSizeKb", "4096"}}, 2, 10, 4, 13, 2048,
       "Stack size value 4096 bigger than maxStackSize 2048, Set to max"},
      {{{"ThreadStackSizeKb", "-5"}}, 2, 10, 4, 13, 32,
       "Stack size value -5 smallerr than minStackSize 32, Set to min"},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      Ref<ThreadPoolFair> pool = OvoTest::MakePool(c.settings);
      ThreadPool::Limits limits;
      pool->GetLimits(limits);
      // The first setting is enough to tell the rows apart in a failure report.
      std::string label = c.settings.empty() ? "defaults" : c.settings[0].first + "=" + c.settings[0].second;
      EXPECT_EQ(c.taskMin, limits.taskMin) << label;
      EXPECT_EQ(c.taskMax, limits.taskMax) << label;
      EXPECT_EQ(2, limits.ioMin) << label;
      EXPECT_EQ(2, limits.ioMax) << label;
      EXPECT_EQ(c.minWorkers, pool->GetMinWorkers()) << label;
      EXPECT_EQ(c.maxWorkers, pool->GetMaxWorkers()) << label;
      EXPECT_EQ(c.stackSizeKb, pool->GetStackSizeKb()) << label;
      // A row without a message must log neither kind of warning, so a valid setting that starts
      // to warn fails here.
      if (c.message.empty()) {
         EXPECT_EQ(std::string::npos, log.Text().find("Stack size value")) << label;
         EXPECT_EQ(std::string::npos, log.Text().find("Initial min threads")) << label;
      } else {
         EXPECT_NE(std::string::npos, log.Text().find(c.message)) << label;
      }
   }
}

TEST(ThreadPoolFairConfiguration, MalformedNumberFailsConstruction)
{
   // The number is parsed while the pool is being built, so the error reaches the caller before
   // Init and before there is a pool to shut down.
   EXPECT_THROW(OvoTest::MakePool({{"ioThreads", "two"}}), Lattix::NumberFormatException);
}

// Counts the process's threads by name: in a fresh process, since an application started by an
// earlier case keeps its own unprefixed pool running.
void InitStartsNamedThreads()
{
   struct Case {
      std::string prefix;
      std::string namePrefix;
   };
   // The pool adds the dash itself: the setting P gives thread names such as P-worker, and without
   // a prefix the plain name is used.
   const Case cases[] = {{"", ""}, {"P", "P-"}};
   for (const Case& c : cases) {
      Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", c.prefix}});
      pool->Init();
      // The default configuration starts 4 workers, 2 IO threads and 1 fair thread. The counts are
      // polled together because threads appear under their names only some time after Init has
      // asked for them.
      auto counted = [&]() {
         return OvoTest::CountThreadsNamed(c.namePrefix + "worker") == 4 &&
                OvoTest::CountThreadsNamed(c.namePrefix + "IO") == 2 &&
                OvoTest::CountThreadsNamed(c.namePrefix + "fair") == 1;
      };
      EXPECT_TRUE(OvoTest::WaitUntil(counted)) << "prefix '" << c.prefix << "'";
      EXPECT_EQ(c.namePrefix, pool->GetThreadNamePrefix());
      EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
   }
}

TEST(ThreadPoolFairThreads, InitStartsNamedThreads)
{
   OVO_IN_FRESH_PROCESS(InitStartsNamedThreads);
}

TEST(ThreadPoolFairThreads, SingleThreadedStartWaitsForTheFirstPost)
{
   // A prefix of its own: the socket cases' pools, named "S", may still be ending.
   Ref<ThreadPoolFair> pool = MakeLazyPool("Single");
   // Init has returned, yet no thread and no load monitor exists. The first post has to create
   // both.
   EXPECT_TRUE(pool->AreInitialThreadsPending());
   EXPECT_EQ(0, OvoTest::CountThreadsNamed("Single-worker") + OvoTest::CountThreadsNamed("Single-IO") +
                   OvoTest::CountThreadsNamed("Single-fair"));
   EXPECT_TRUE(pool->GetLoadMonitor() == nullptr);

   OvoTest::Counter ran;
   pool->Post([&]() { ran.Add(); });
   EXPECT_TRUE(ran.WaitFor(1));
   EXPECT_FALSE(pool->AreInitialThreadsPending());
   // One worker is started; taking the item may spawn a second.
   EXPECT_TRUE(OvoTest::WaitUntil([]() {
      return OvoTest::CountThreadsNamed("Single-worker") >= 1 && OvoTest::CountThreadsNamed("Single-IO") == 2 &&
             OvoTest::CountThreadsNamed("Single-fair") == 1;
   }));
   // The lazy start must not bring up the configured minimum of 4 workers for a single item, so
   // the count is bounded from above as well.
   EXPECT_GE(2, OvoTest::CountThreadsNamed("Single-worker"));
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

// Several threads make the first post to a lazy pool at the same moment. The start must happen
// once, and each poster must find the finished monitor as soon as its own Post returns.
TEST(ThreadPoolFairThreads, RacingFirstPostsStartOneMonitor)
{
   OvoTest::CapturedLog log;
   Ref<ThreadPoolFair> pool = MakeLazyPool("R");
   const int posters = 8;
   std::atomic<int> ready(0);
   OvoTest::Counter ran;
   // Sized before the threads start and written at one index by each thread, so it needs no lock.
   // The joins below come before it is read.
   std::vector<Lattix::System::FairLoadMonitor*> seen(posters, nullptr);
   std::vector<std::thread> threads;
   for (int i = 0; i < posters; ++i) {
      threads.emplace_back([&, i]() {
         ready += 1;
         // Spins until all 8 threads have arrived, so that their first posts fall as close
         // together as possible.
         while (ready.load() < posters) {
         }
         pool->Post([&]() { ran.Add(); });
         seen[i] = pool->GetLoadMonitor().Get();
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_TRUE(ran.WaitFor(posters));
   Ref<Lattix::System::FairLoadMonitor> monitor = pool->GetLoadMonitor();
   ASSERT_TRUE(monitor != nullptr);
   for (Lattix::System::FairLoadMonitor* each : seen) {
      EXPECT_EQ(monitor.Get(), each);
   }
   std::string text = log.Text();
   const std::string spawned = "Thread pool fair initial threads spawned. IO: 2, Min workers: 4";
   size_t first = text.find(spawned);
   EXPECT_NE(std::string::npos, first) << text;
   // Searching on from the end of the first match shows that the start was logged once and not
   // repeated by a losing poster.
   EXPECT_EQ(std::string::npos, text.find(spawned, first + spawned.size()));
   monitor.Release();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairQueues, CreationErrorsLeaveTheTableUnchanged)
{
   Ref<ThreadPoolFair> pool = MakeLazyPool("Q");
   Ref<WorkQueue> existing;
   pool->CreateWorkQueue(Spec("X", 10), existing);
   struct Case {
      WorkQueueSpec spec;
      std::string message;
   };
   // The rows cover a taken name, priorities on both sides of the accepted range (26 and -1), a
   // missing name, a high priority without a completion queue, an unknown completion queue and a
   // weight of zero.
   const Case cases[] = {
      {Spec("X", 10), "Queue : X"},
      {Spec("TooLow", 26), "Invalid argument"},
      {Spec("Negative", -1), "Invalid argument"},
      {Spec("", 10), "Invalid argument"},
      {Spec("Urgent", 2), "Completion queue not specified for high priority queue."},
      {Spec("Orphan", 10, "NoSuchQueue"), "Completion queue does not exist"},
      {Spec("Weightless", 10, "", 0), "Invalid argument"},
   };
   for (const Case& c : cases) {
      Ref<WorkQueue> out;
      // Only the two expected exception types are caught. Another type leaves the test body and
      // fails the case.
      try {
         pool->CreateWorkQueue(c.spec, out);
         ADD_FAILURE() << c.spec.name << " was created";
      } catch (const Lattix::AlreadyExistsException& error) {
         EXPECT_EQ(c.message, error.what());
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_EQ(c.message, error.what()) << c.spec.name;
      }
      EXPECT_TRUE(out == nullptr);
      Ref<WorkQueue> found;
      pool->GetWorkQueue(c.spec.name, found);
      // A refused name must not be found afterwards, while X must still lead to the queue created
      // first and not to a replacement.
      EXPECT_TRUE(c.spec.name == "X" ? found == existing : found == nullptr) << c.spec.name;
   }
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairQueues, CompletionQueueFollowsPriority)
{
   Ref<ThreadPoolFair> pool = MakeLazyPool("C");
   struct Case {
      WorkQueueSpec spec;
      std::string completion;
   };
   // Left to the pool, completions go to a queue with a smaller priority number than the work: 12
   // and 16 use the IO queue at 8, and 20 uses the long task queue at 16. Self names itself before
   // it is in the table, which is allowed. Named relies on Twelve from an earlier row, so the
   // order of these rows matters.
   const Case cases[] = {
      {Spec("Four", 4), "lattixDefaultIOCompletionQueue"},
      {Spec("Eight", 8), "lattixDefaultIOCompletionQueue"},
      {Spec("Twelve", 12), "lattixDefaultIOQueue"},
      {Spec("Sixteen", 16), "lattixDefaultIOQueue"},
      {Spec("Twenty", 20), "lattixDefaultLongTaskQueue"},
      {Spec("Self", 2, "Self"), "Self"},
      {Spec("Named", 2, "Twelve"), "Twelve"},
   };
   for (const Case& c : cases) {
      Ref<WorkQueue> queue;
      pool->CreateWorkQueue(c.spec, queue);
      Ref<WorkQueue> completion;
      queue->GetCompletionQueue(completion);
      EXPECT_EQ(c.completion, completion->GetName()) << c.spec.name;
   }
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairQueues, DescribeThemselves)
{
   Ref<ThreadPoolFair> pool = MakeLazyPool("T");
   Ref<WorkQueue> serial;
   pool->CreateSerialWorkQueue(Spec("Ordered", 12, "", 3), serial);
   struct Case {
      WorkQueue* queue;
      std::string text;
   };
   const Case cases[] = {
      {pool->GetDefaultLongTaskQueue(),
       "WorkQueue.lattixDefaultLongTaskQueue, type = fair, priority = 16, itemWeight = 1"},
      {pool->GetDefaultIOQueue(), "WorkQueue.lattixDefaultIOQueue, type = fair, priority = 8, itemWeight = 1"},
      {serial.Get(), "WorkQueue.Ordered, type = serial, priority = 12, itemWeight = 3"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.text, c.queue->ToString());
   }
   EXPECT_EQ("mainThreadQueue", pool->GetMainThreadQueue()->GetName());
   // A lazy pool has no workers yet, hence idle and busy at 0. Creating another queue in this case
   // would change the queue count.
   EXPECT_EQ("ThreadPoolFair[idle:0, busy:0, queues:4]", pool->ToString());
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairQueues, RemovingAnUnknownQueueAnswersNull)
{
   OvoTest::CapturedLog log;
   Ref<ThreadPoolFair> pool = MakeLazyPool("M");
   // The out reference starts with a real queue in it, so the null below proves that a failed
   // removal overwrites it.
   Ref<WorkQueue> removed(pool->GetDefaultIOQueue());
   pool->RemoveWorkQueue("Nobody", removed);
   EXPECT_TRUE(removed == nullptr);
   EXPECT_NE(std::string::npos, log.Text().find("Queue removal failed. Queue[Nobody] does not exists."));
   pool->RemoveWorkQueue("lattixDefaultIOQueue", removed);
   // Removal takes the name out of the table only: the lookup below finds nothing, but the pool
   // still answers its default IO queue.
   EXPECT_EQ(pool->GetDefaultIOQueue(), removed.Get());
   Ref<WorkQueue> found;
   pool->GetWorkQueue("lattixDefaultIOQueue", found);
   EXPECT_TRUE(found == nullptr);
   removed.Release();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairLimits, UpdatesAreValidated)
{
   Ref<ThreadPoolFair> pool = MakeLazyPool("L");
   struct Case {
      ThreadPool::Limits limits;
      std::string message;
   };
   // Each row is taskMin, taskMax, ioMin, ioMax. The rows that test a minimum above its maximum
   // also raise the maximum, from 10 to 11 and from 2 to 3, since a lowered one would be refused
   // for that reason first.
   const Case cases[] = {
      {{2, 8, 2, 2}, "Reducing TaskMax from 10 to 8 is not supported."},
      {{12, 11, 2, 2}, "TaskMin 12 is greater than TaskMax 11"},
      {{2, 10, 1, 1}, "Reducing IoMax from 2 to 1 is not supported."},
      {{2, 10, 5, 3}, "IoMin 5 is greater than IoMax 3"},
   };
   for (const Case& c : cases) {
      try {
         pool->UpdateLimits(c.limits);
         ADD_FAILURE() << c.message;
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_EQ(c.message, error.what());
      }
      // A refused update must change nothing, so the limits are read back after each row and the
      // next row starts from the same state.
      ThreadPool::Limits kept;
      pool->GetLimits(kept);
      EXPECT_EQ(2, kept.taskMin);
      EXPECT_EQ(10, kept.taskMax);
      EXPECT_EQ(4, pool->GetMinWorkers());
      EXPECT_EQ(13, pool->GetMaxWorkers());
   }
   // Task limits of 20 give 24 workers, as they do when configured at construction. Raising the
   // minimum also starts the workers, although nothing has been posted to this lazy pool.
   pool->UpdateLimits({20, 20, 2, 2});
   EXPECT_EQ(24, pool->GetMinWorkers());
   EXPECT_EQ(24, pool->GetMaxWorkers());
   EXPECT_TRUE(OvoTest::WaitUntil([]() { return OvoTest::CountThreadsNamed("L-worker") == 24; }));
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

// Eight posters push 80000 items into one serial queue. Items of different posters may interleave
// freely, but no two may overlap and those of one poster must keep their order.
TEST(ThreadPoolFairWork, SerialQueueRunsPostsInOrderOneAtATime)
{
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", "O"}});
   pool->Init();
   Ref<WorkQueue> queue;
   pool->CreateSerialWorkQueue(Spec("Serial", 12), queue);
   const int posters = 8;
   const int postsEach = 10000;
   std::atomic<bool> running(false);
   std::atomic<int> overlaps(0);
   // Plain ints shared by items that run on different workers: only the serial queue's promise of
   // one item at a time protects them. The start value -1 makes item 0 pass the check against i -
   // 1.
   std::vector<int> lastSeen(posters, -1);
   std::atomic<int> outOfOrder(0);
   OvoTest::Counter done;
   std::vector<std::thread> threads;
   for (int poster = 0; poster < posters; ++poster) {
      threads.emplace_back([&, poster]() {
         for (int i = 0; i < postsEach; ++i) {
            queue->Post([&, poster, i]() {
               // exchange returns the old value, so true here means another item is still between
               // this line and its store of false.
               if (running.exchange(true)) {
                  overlaps += 1;
               }
               if (lastSeen[poster] != i - 1) {
                  outOfOrder += 1;
               }
               lastSeen[poster] = i;
               running.store(false);
               done.Add();
            });
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_TRUE(done.WaitFor(posters * postsEach, std::chrono::milliseconds(60000)));
   EXPECT_EQ(0, overlaps.load());
   EXPECT_EQ(0, outOfOrder.load());
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get(), 0));
   queue.Release();
}

// Notes where and when the last owner of what an item captured let it go.
class CaptureWitness {
public:
   // Reports to the witness when destroyed. Items hold it through a shared_ptr, so copies of a
   // functor share one Capture and the report comes only when the last copy is gone.
   class Capture {
   public:
      explicit Capture(CaptureWitness* witness) : witness_(witness) {}
      ~Capture() { witness_->Destroyed(); }

   private:
      CaptureWitness* witness_;
   };

   std::shared_ptr<Capture> Make() { return std::make_shared<Capture>(this); }
   bool IsDestroyed() { return destroyed_.Get() > 0; }
   bool WaitDestroyed(std::chrono::milliseconds limit) { return destroyed_.WaitFor(1, limit); }
   std::string Thread()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return thread_;
   }

private:
   void Destroyed()
   {
      // Linux limits a thread name to 16 bytes with its terminator, so the buffer has room to
      // spare.
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      {
         std::lock_guard<std::mutex> guard(mutex_);
         thread_ = name;
      }
      // Counted after the name is stored, so whoever has seen the destruction also reads the right
      // thread name. The lock is released first because the counter does not need it.
      destroyed_.Add();
   }

   std::mutex mutex_;
   std::string thread_;
   OvoTest::Counter destroyed_;
};

TEST(ThreadPoolFairWork, CapturesDieOnTheWorkerBeforeTheNextSerialItem)
{
   // Runs with work item exceptions caught and not caught, since the captures must die at the same
   // point under both settings.
   for (const char* catching : {"false", "true"}) {
      Ref<ThreadPoolFair> pool =
         OvoTest::MakePool({{"threadNamePrefix", "D"}, {"catchWorkItemExceptions", catching}});
      pool->Init();
      Ref<WorkQueue> queue;
      pool->CreateSerialWorkQueue(Spec("Ordered", 12), queue);
      CaptureWitness witness;
      OvoTest::Gate gate;
      OvoTest::Counter done;
      std::atomic<bool> nextSawItDestroyed(false);
      // The gate keeps the item from ending before the poster's copy of the functor is gone.
      queue->Post([&gate, capture = witness.Make()]() { gate.Pass(); });
      // On a serial queue this item starts only after the first has ended, so it can tell whether
      // the pool destroyed the first functor before moving on or merely some time later.
      queue->Post([&]() {
         nextSawItDestroyed = witness.IsDestroyed();
         done.Add();
      });
      gate.Open();
      ASSERT_TRUE(done.WaitFor(1)) << catching;
      EXPECT_TRUE(nextSawItDestroyed.load()) << catching;
      EXPECT_EQ("D-worker", witness.Thread()) << catching;
      EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
      queue.Release();
   }
}

TEST(ThreadPoolFairWork, CapturesOnAnIdlePoolDieWhenTheItemReturns)
{
   for (const char* catching : {"false", "true"}) {
      Ref<ThreadPoolFair> pool =
         OvoTest::MakePool({{"threadNamePrefix", "I"}, {"catchWorkItemExceptions", catching}});
      pool->Init();
      CaptureWitness witness;
      OvoTest::Gate gate;
      OvoTest::Counter returning;
      pool->Post([&, capture = witness.Make()]() {
         gate.Pass();
         // Counted from inside the item, while the functor and its capture are still alive.
         // Nothing is posted afterwards, so the worker has to drop the functor without being
         // prompted by new work.
         returning.Add();
      });
      gate.Open();
      ASSERT_TRUE(returning.WaitFor(1)) << catching;
      // Far below the load monitor's period, the only other thing that wakes an idle pool.
      EXPECT_TRUE(witness.WaitDestroyed(std::chrono::milliseconds(3000))) << catching;
      EXPECT_EQ("I-worker", witness.Thread()) << catching;
      EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
   }
}

TEST(ThreadPoolFairWork, WorkersSpawnWhenNearlyAllAreBusy)
{
   struct Case {
      int32_t workers;
      int32_t busyToSpawn;
   };
   // Small pools grow only when the last worker becomes busy, but a pool of 16 already grows at
   // 15: with 14 items blocked it still has 16 workers, and the fifteenth takes it above that.
   const Case cases[] = {{1, 1}, {2, 2}, {4, 4}, {8, 8}, {16, 15}};
   for (const Case& c : cases) {
      Ref<ThreadPoolFair> pool = OvoTest::MakePool(
         {{"minThreads", std::to_string(c.workers)}, {"maxThreads", "40"}, {"threadNamePrefix", "W"}});
      pool->Init();
      OvoTest::Gate gate;
      OvoTest::Counter started;
      int32_t busyAtSpawn = 0;
      for (int32_t busy = 1; busy <= c.workers && busyAtSpawn == 0; ++busy) {
         pool->Post([&]() {
            started.Add();
            gate.Pass();
         });
         // Waiting for each item to start before posting the next keeps the number of busy workers
         // exactly equal to busy. The growth must already show by then, because the worker count
         // is read only once per step.
         ASSERT_TRUE(started.WaitFor(busy)) << c.workers;
         if (pool->GetWorkerSummary().allocated > static_cast<uint32_t>(c.workers)) {
            busyAtSpawn = busy;
         }
      }
      EXPECT_EQ(c.busyToSpawn, busyAtSpawn) << c.workers << " workers";
      // The blocked items have to be let go before the shutdown, or their workers could never end.
      gate.Open();
      EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
   }
}

TEST(ThreadPoolFairWork, WeightCountsIntoConcurrency)
{
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", "G"}});
   pool->Init();
   Ref<WorkQueue> queue;
   pool->CreateWorkQueue(Spec("Heavy", 12, "", 2), queue);
   // The statistics are read through the implementation class, so the queue handed out by the pool
   // has to be one.
   WorkQueueImpl* heavy = dynamic_cast<WorkQueueImpl*>(queue.Get());
   ASSERT_NE(nullptr, heavy);
   OvoTest::Gate gate;
   OvoTest::Counter started;
   for (int i = 0; i < 3; ++i) {
      queue->Post([&]() {
         started.Add();
         gate.Pass();
      });
   }
   ASSERT_TRUE(started.WaitFor(3));
   WorkQueueImpl::Statistics statistics;
   heavy->GetStatistics(statistics);
   // Three running items of weight 2 count as 6. The queue is empty because the default minimum of
   // 4 workers leaves a thread for each item.
   EXPECT_EQ(6, statistics.currentConcurrency);
   EXPECT_EQ(0, statistics.queueSize);
   gate.Open();
   EXPECT_TRUE(OvoTest::WaitUntil([&]() {
      heavy->GetStatistics(statistics);
      return statistics.totalExecutionCount == 3;
   }));
   // Reads the same snapshot that showed three finished executions, so an item's weight must be
   // given back no later than its execution is counted.
   EXPECT_EQ(0, statistics.currentConcurrency);
   EXPECT_EQ("ThreadPool/Lattix/WorkQueue/Heavy", heavy->GetStatisticsName());
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairWork, ShutdownWhileOthersPost)
{
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", "D"}});
   pool->Init();
   OvoTest::Counter ran;
   std::atomic<bool> stop(false);
   std::vector<std::thread> posters;
   for (int i = 0; i < 4; ++i) {
      posters.emplace_back([&]() {
         while (!stop.load()) {
            pool->Post([&]() { ran.Add(); });
         }
      });
   }
   // Makes sure that items are flowing before the shutdown begins, so that it meets a pool in full
   // use.
   ASSERT_TRUE(ran.WaitFor(100));
   // The posters keep posting during and after this call. Shutdown has to finish all the same, and
   // they are stopped only afterwards.
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get(), 4));
   stop.store(true);
   for (std::thread& thread : posters) {
      thread.join();
   }
   std::atomic<bool> lateRan(false);
   pool->Post([&]() { lateRan.store(true); });
   pool->GetDefaultIOQueue()->Post([&]() { lateRan.store(true); });
   EXPECT_TRUE(pool->IsShuttingDown());
   // Waiting once more on a pool that has already ended must succeed and not block.
   EXPECT_TRUE(pool->WaitForShutdown(1000000));
   EXPECT_FALSE(lateRan.load());
}

TEST(ThreadPoolFairWork, CurrentQueueAndItemOnPoolThreads)
{
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", "U"}});
   pool->Init();
   // The test thread was never enlisted, so asking for the current queue or item is an error,
   // while GetThreadPool merely answers null.
   EXPECT_THROW(pool->GetCurrentWorkQueue(), Lattix::WrongThreadException);
   EXPECT_THROW(pool->GetCurrentWorkItem(), Lattix::WrongThreadException);
   EXPECT_EQ(nullptr, Lattix::System::GetThreadPool());

   Ref<WorkQueue> queue;
   pool->CreateWorkQueue(Spec("Mine", 12), queue);
   std::string insideItem;
   bool itemSet = false;
   Lattix::System::ThreadPool* insidePool = nullptr;
   OvoTest::Counter done;
   queue->Post([&]() {
      insideItem = pool->GetCurrentWorkQueue()->GetName();
      itemSet = pool->GetCurrentWorkItem() != nullptr;
      insidePool = Lattix::System::GetThreadPool();
      done.Add();
   });
   std::string onIoThread;
   // Starts at true, as itemSet starts at false, so each flag must be changed by its callback to
   // reach the expected value.
   bool ioItemSet = true;
   Ref<Lattix::System::ScheduledTimer> timer = pool->MakeTimer();
   timer->ExpiresFromNow(0, [&](const boost::system::error_code&) {
      // A timer callback runs outside any posted item. Its thread still has a current queue, the
      // default long task queue, but no current item.
      onIoThread = pool->GetCurrentWorkQueue()->GetName();
      ioItemSet = pool->GetCurrentWorkItem() != nullptr;
      done.Add();
   });
   ASSERT_TRUE(done.WaitFor(2));
   EXPECT_EQ("Mine", insideItem);
   EXPECT_TRUE(itemSet);
   EXPECT_EQ(pool.Get(), insidePool);
   EXPECT_EQ("lattixDefaultLongTaskQueue", onIoThread);
   EXPECT_FALSE(ioItemSet);
   timer.Release();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairWork, ItemsRunWithThePostersOperationId)
{
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", "V"}, {"minThreads", "1"}});
   pool->Init();
   Ref<WorkQueue> queue;
   pool->CreateSerialWorkQueue(Spec("Traced", 12), queue);
   struct Case {
      std::string posterOpId;
   };
   const Case cases[] = {{"op-7"}, {""}, {"op-8"}};
   for (const Case& c : cases) {
      std::string previous = Lattix::Service::SetLogContextValue("opid", c.posterOpId);
      OvoTest::Counter done;
      std::string seen = "unset";
      queue->Post([&]() {
         seen = Lattix::Service::GetLogContextValue("opid");
         done.Add();
      });
      // The poster's context is put back right after the post, perhaps before the item runs, so
      // the id must be taken at the time of posting and travel with the item.
      Lattix::Service::SetLogContextValue("opid", previous);
      ASSERT_TRUE(done.WaitFor(1));
      // The cases share one serial queue in a pool that starts with one worker, so an id left over
      // from the item before would show up here.
      EXPECT_EQ(c.posterOpId, seen);
   }
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairWork, IOCompletionOwnsTheError)
{
   Ref<ThreadPoolFair> pool = MakeLazyPool("E");
   struct Case {
      bool withError;
      int32_t result;
   };
   const Case cases[] = {{false, 7}, {true, -3}};
   for (const Case& c : cases) {
      Lattix::Exception* error = c.withError ? new Lattix::Exception("lost connection") : nullptr;
      OvoTest::Counter done;
      // The address 1 is neither null nor the error, so the first case can tell a delivered null
      // from a callback that wrote nothing.
      Lattix::Exception* seen = reinterpret_cast<Lattix::Exception*>(1);
      int32_t seenResult = 0;
      pool->ScheduleIOCompletion(error, c.result, [&](Lattix::Exception* delivered, int32_t result) {
         seen = delivered;
         seenResult = result;
         done.Add();
      });
      ASSERT_TRUE(done.WaitFor(1));
      // Compares addresses only. The exception is not read after it has been handed to the pool.
      EXPECT_EQ(error, seen);
      EXPECT_EQ(c.result, seenResult);
   }
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairWork, CaughtExceptionsAreLoggedAndTheWorkerGoesOn)
{
   OvoTest::CapturedLog log;
   Ref<ThreadPoolFair> pool =
      OvoTest::MakePool({{"threadNamePrefix", "X"}, {"catchWorkItemExceptions", "true"}, {"minThreads", "3"}});
   pool->Init();
   OvoTest::Counter done;
   pool->Post([]() { throw Lattix::InvalidStateException(); });
   pool->Post([]() { throw std::runtime_error("broken"); });
   pool->Post([]() { throw 5; });
   pool->Post([&]() { done.Add(); });
   ASSERT_TRUE(done.WaitFor(1));
   // Polled because the fourth item may finish on one worker while another has yet to log its
   // exception.
   EXPECT_TRUE(OvoTest::WaitUntil([&]() {
      std::string text = log.Text();
      return text.find("Worker: Unhandled exception: ") != std::string::npos &&
             text.find("Exception: Invalid state") != std::string::npos &&
             text.find("Worker: Unhandled exception:\n--> broken, ") != std::string::npos &&
             text.find("Worker: Unhandled exception of unknown type") != std::string::npos;
   })) << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("Catch work item exceptions enabled."));
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairThreads, EnlistingNests)
{
   Ref<ThreadPoolFair> pool = MakeLazyPool("N");
   // Done on a thread of its own, so the test thread's binding stays untouched. After two
   // enlistments the first DelistThread leaves the pool bound, and only the second removes it.
   std::thread foreign([&]() {
      pool->EnlistThread();
      pool->EnlistThread();
      pool->DelistThread();
      EXPECT_EQ(pool.Get(), Lattix::System::GetThreadPool());
      EXPECT_EQ("lattixDefaultLongTaskQueue", pool->GetCurrentWorkQueue()->GetName());
      pool->DelistThread();
      EXPECT_EQ(nullptr, Lattix::System::GetThreadPool());
      EXPECT_THROW(Lattix::System::GetCurrentWorkBinder(), Lattix::WrongThreadException);
   });
   foreign.join();
   // Only the local reference is left, so enlisting and delisting must balance whatever references
   // they take.
   EXPECT_EQ(1, pool->GetRefCount());
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairThreads, DedicatedThreadTakesTheCallersNameAlone)
{
   Ref<ThreadPoolFair> pool = MakeLazyPool("Z");
   OvoTest::Counter named;
   OvoTest::Gate gate;
   Lattix::System::ThreadPool* inside = nullptr;
   Ref<Lattix::System::Thread> thread;
   pool->CreateDedicatedThread(
      [&]() {
         inside = Lattix::System::GetThreadPool();
         named.Add();
         // Holds the thread inside its functor so that it is still alive when its name is counted.
         gate.Pass();
      },
      "dedicated", thread);
   EXPECT_TRUE(thread != nullptr);
   ASSERT_TRUE(named.WaitFor(1));
   // The name has no Z- in front, unlike the pool's own threads, yet GetThreadPool inside it
   // answers this pool.
   EXPECT_EQ(1, OvoTest::CountThreadsNamed("dedicated"));
   EXPECT_EQ(pool.Get(), inside);
   gate.Open();
   thread.Release();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairThreads, ForeignWorkerIsRefusedAtTheMaximum)
{
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", "F"}, {"minThreads", "3"}, {"maxThreads", "3"}});
   pool->Init();
   // All 3 permitted workers exist, so this thread must not stay on as a fourth. The join comes
   // before the shutdown, which shows that RunAsWorker returns by itself, here with true.
   std::thread foreign([&]() { EXPECT_TRUE(pool->RunAsWorker()); });
   foreign.join();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
   // Once the pool has ended the answer turns to false, which lets a caller tell a full pool from
   // a finished one.
   std::thread late([&]() { EXPECT_FALSE(pool->RunAsWorker()); });
   late.join();
}

TEST(ThreadPoolFairThreads, SystemFactoryCreatesAnInitialisedPool)
{
   Lattix::SetStaticInitCompleted();
   Ref<Lattix::Service::Config> config = OvoTest::MakePoolConfig({{"threadNamePrefix", "Y"}});
   Ref<ThreadPool> pool;
   // The case never calls Init itself: the factory must return a pool that already takes posts.
   Lattix::System::GetSystemFactory()->CreateThreadPool(OvoTest::GetPoolView(config.Get()).Get(), pool);
   ASSERT_TRUE(pool != nullptr);
   OvoTest::Counter done;
   pool->Post([&]() { done.Add(); });
   EXPECT_TRUE(done.WaitFor(1));
   EXPECT_TRUE(OvoTest::WaitUntil([]() { return OvoTest::CountThreadsNamed("Y-fair") == 1; }));
   // The factory hands out the general ThreadPool type, while the helper needs the fair pool
   // behind it.
   EXPECT_TRUE(OvoTest::ShutdownAndWait(dynamic_cast<ThreadPoolFair*>(pool.Get())));
}

} // namespace
