/*
 * Binds handlers to work queues through a pool's work binder and checks on which queue they run,
 * what arguments reach them and what gets logged. Each test starts a pool of its own and shuts it
 * down at the end. Where no real operation is at hand, the bound function is posted to the pool's
 * io service and called there, as a completing asio operation would call it. Handlers write to
 * locals of the test by reference, so the test waits on a Counter before it reads them.
 */
#include "lattix/asio/ThreadPoolFairWorkBinder.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "lattix/asio/ScheduledTimer.h"
#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/main/Exception.h"
#include "lattix/system/NativeMutex.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::ThreadPoolFair;
using Lattix::System::ThreadPoolWorkBinder;
using Lattix::System::WorkQueue;
using Lattix::System::WorkQueueSpec;

Ref<ThreadPoolFair> StartPool(const std::string& prefix)
{
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", prefix}});
   pool->Init();
   return pool;
}

// The create calls fill the Ref they are given. Callers keep the returned Ref while they pass the
// raw queue pointer to Bind.
Ref<WorkQueue> MakeQueue(ThreadPoolFair* pool, const std::string& name, int32_t priority, bool serial)
{
   WorkQueueSpec spec;
   spec.name = name;
   spec.priority = priority;
   Ref<WorkQueue> queue;
   if (serial) {
      pool->CreateSerialWorkQueue(spec, queue);
   } else {
      pool->CreateWorkQueue(spec, queue);
   }
   return queue;
}

TEST(ThreadPoolFairWorkBinder, CompletionRunsTheHandlerOnAWorkerOfTheQueue)
{
   Ref<ThreadPoolFair> pool = StartPool("H");
   Ref<WorkQueue> reads = MakeQueue(pool.Get(), "Reads", 8, false);
   // With target 0 the handler runs on the queue passed in. With kCompletionQueue and the default
   // IO queue it must show up on a queue of another name, so runsOn is compared by name and not
   // with the queue passed.
   struct Case {
      int32_t target;
      WorkQueue* queue;
      std::string runsOn;
   };
   const Case cases[] = {
      {0, reads.Get(), "Reads"},
      {ThreadPoolWorkBinder::kCompletionQueue, pool->GetDefaultIOQueue(), "lattixDefaultIOCompletionQueue"},
   };
   for (const Case& c : cases) {
      OvoTest::Counter done;
      // Starts as an error, so the later check for success passes only if the handler really
      // stored the code it was given.
      boost::system::error_code seenError = boost::asio::error::eof;
      unsigned long seenBytes = 0;
      std::string runsOn;
      ThreadPoolWorkBinder::SizeHandler bound = pool->GetWorkBinder()->Bind(
         c.target, c.queue, [&](const boost::system::error_code& error, unsigned long bytes) {
            seenError = error;
            seenBytes = bytes;
            runsOn = pool->GetCurrentWorkQueue()->GetName();
            done.Add();
         });
      // The lambda holds its own copy of bound. The byte count 100 is made up; it only has to
      // arrive unchanged in the handler.
      boost::asio::post(pool->GetIoService(), [bound]() { bound(boost::system::error_code(), 100); });
      ASSERT_TRUE(done.WaitFor(1)) << c.runsOn;
      EXPECT_FALSE(seenError);
      EXPECT_EQ(100u, seenBytes);
      EXPECT_EQ(c.runsOn, runsOn);
   }
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairWorkBinder, CancelledOperationCallsTheHandlerOnceWithTheAbort)
{
   Ref<ThreadPoolFair> pool = StartPool("I");
   Ref<WorkQueue> queue = MakeQueue(pool.Get(), "Waits", 8, false);
   OvoTest::Counter calls;
   boost::system::error_code seen;
   Ref<Lattix::System::ScheduledTimer> timer = pool->MakeTimer();
   // The delay is meant to be still running when Cancel is called, so the one call the handler
   // gets carries the abort and not an expiry.
   timer->ExpiresFromNow(60000000, pool->GetWorkBinder()->Bind(queue.Get(), [&](const boost::system::error_code& error) {
      seen = error;
      calls.Add();
   }));
   EXPECT_TRUE(timer->Cancel());
   ASSERT_TRUE(calls.WaitFor(1));
   EXPECT_EQ(boost::asio::error::operation_aborted, seen);
   timer.Release();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
   // Read again after the shutdown, so that a second, late call of the handler would be counted
   // too.
   EXPECT_EQ(1, calls.Get());
}

TEST(ThreadPoolFairWorkBinder, SlowHandlersOfUrgentQueuesAreReported)
{
   struct Case {
      int32_t priority;
      bool reported;
   };
   const Case cases[] = {{8, true}, {16, false}};
   Ref<ThreadPoolFair> pool = StartPool("J");
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      Ref<WorkQueue> queue = MakeQueue(pool.Get(), "Slow" + std::to_string(c.priority), c.priority, true);
      ThreadPoolWorkBinder::ErrorHandler bound =
         pool->GetWorkBinder()->Bind(queue.Get(), [](const boost::system::error_code&) {
            // 15000 microseconds are 15 ms, the least duration the logged figure may show below.
            Lattix::System::SleepMicros(15000);
         });
      // Serial: the second item runs once the slow one, report included, is complete.
      OvoTest::Counter after;
      boost::asio::post(pool->GetIoService(), [&, bound]() {
         bound(boost::system::error_code());
         // Posted by the same thread right after the bound call, so it lines up behind the slow
         // item. Posted from the test thread, it could get ahead of it.
         queue->Post([&]() { after.Add(); });
      });
      ASSERT_TRUE(after.WaitFor(1));
      std::smatch found;
      // The match results point into this string, so it has to stay alive and unchanged until
      // found[1] has been read.
      std::string text = log.Text();
      bool reported = std::regex_search(
         text, found, std::regex("User IO callback took too much time to complete: ([0-9]+\\.[0-9]+) ms"));
      EXPECT_EQ(c.reported, reported) << c.priority;
      if (reported) {
         EXPECT_GE(std::stod(found[1].str()), 15.0);
      }
   }
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairWorkBinder, IoServiceOnlyOnPoolThreads)
{
   Ref<ThreadPoolFair> pool = StartPool("K");
   // The test thread does not belong to the pool, so the same getter that works inside the posted
   // item below has to throw here.
   EXPECT_THROW(pool->GetWorkBinder()->GetIoService(), Lattix::WrongThreadException);
   OvoTest::Counter done;
   bool same = false;
   pool->Post([&]() {
      same = &Lattix::System::GetCurrentWorkBinder()->GetIoService() == &pool->GetIoService();
      done.Add();
   });
   ASSERT_TRUE(done.WaitFor(1));
   EXPECT_TRUE(same);
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairWorkBinder, UncalledCompletionReleasesItsItem)
{
   Ref<ThreadPoolFair> pool = StartPool("L");
   {
      ThreadPoolWorkBinder::ErrorHandler bound =
         pool->GetWorkBinder()->Bind(pool->GetDefaultIOQueue(), [](const boost::system::error_code&) {});
   }
   // The sanitizer build reports the prepared item if it was lost.
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

} // namespace
