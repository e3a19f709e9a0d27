/*
 * Gives the main thread a private io_context as its run loop: Post hands it functors and Run
 * executes them on the calling thread. A delayed functor takes a detour, because its timer belongs
 * to the pool's I/O service and the timer's handler posts the functor here on expiry. The work
 * guard keeps Run waiting while nothing is queued, until Stop ends the loop for good.
 */
#include "lattix/asio/ThreadPoolFairMainThreadQueue.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "lattix/asio/WorkQueueImpl.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

namespace {

// The handler of a main-thread-queue timer.
struct MainThreadTimerCallbackFunctor {
   void operator()(const boost::system::error_code& timerError)
   {
      error = timerError;
      if (IsOperationAborted(error)) {
         return;
      }
      // The posted lambda gets its own copies, since it runs later on the main thread, when this
      // handler may already be destroyed.
      WorkQueue::ScheduledFunctor scheduled = functor;
      Ref<ScheduledTimer> firedTimer = timer;
      queue->Post([scheduled, firedTimer]() { scheduled(firedTimer.Get()); });
   }

   Ref<WorkQueue> queue;
   WorkQueue::ScheduledFunctor functor;
   Ref<ScheduledTimer> timer;
   boost::system::error_code error;
};

} // namespace

ThreadPoolFair::MainThreadQueue::MainThreadQueue(ThreadPoolFair* pool, WorkQueue* completionQueue,
                                                 Service::Logger* logger)
   : completionQueue_(completionQueue),
     pool_(pool),
     logger_(logger),
     ioService_(1),
     work_(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
        ioService_.get_executor())),
     stop_(false)
{
}

ThreadPoolFair::MainThreadQueue::~MainThreadQueue() = default;

void ThreadPoolFair::MainThreadQueue::Post(const Functor& functor)
{
   boost::asio::post(ioService_, functor);
}

void ThreadPoolFair::MainThreadQueue::Schedule(const ScheduledFunctor& functor, int64_t delayMicros,
                                               Ref<ScheduledItem>& out)
{
   CheckScheduleDelay(logger_.Get(), delayMicros);
   Ref<ScheduledTimer> timer = pool_->MakeTimer();
   MainThreadTimerCallbackFunctor handler;
   handler.queue = this;
   handler.functor = functor;
   handler.timer = timer;
   timer->ExpiresFromNow(static_cast<uint64_t>(delayMicros), std::move(handler));
   out = timer;
}

void ThreadPoolFair::MainThreadQueue::GetCompletionQueue(Ref<WorkQueue>& out)
{
   out = completionQueue_;
}

void ThreadPoolFair::MainThreadQueue::PostWorkInfo(WorkInfo*&)
{
   Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
}

void ThreadPoolFair::MainThreadQueue::CreateWorkInfo(WorkInfo*&)
{
   Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
}

void ThreadPoolFair::MainThreadQueue::Run()
{
   while (!stop_.load()) {
      ioService_.run();
      if (stop_.load()) {
         break;
      }
      // A stopped service makes run() return at once until it is restarted, so without this the
      // loop would spin.
      ioService_.restart();
   }
}

void ThreadPoolFair::MainThreadQueue::Stop()
{
   // Set before the service stops. In the other order Run could wake, read false and restart the
   // service just stopped.
   stop_.store(true);
   work_.reset();
   ioService_.stop();
}

} // namespace System
} // namespace Lattix
