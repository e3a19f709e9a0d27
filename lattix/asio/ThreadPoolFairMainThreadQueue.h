#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {

// The queue the process's main thread serves in RunMainThread. Its functors
// bypass the fair scheduler and run on the main thread in posting order.
class ThreadPoolFair::MainThreadQueue : public WorkQueue, public ObjectImpl {
public:
   // The pool keeps the queue; the queue must not outlive the pool.
   MainThreadQueue(ThreadPoolFair* pool, WorkQueue* completionQueue, Service::Logger* logger);

   // Records nothing.
   void GetStats(PerfCounter::LwStatsBuilder&) override {}
   std::string GetName() const override { return "mainThreadQueue"; }
   void Post(const Functor& functor) override;
   void Schedule(const ScheduledFunctor& functor, int64_t delayMicros,
                 Ref<ScheduledItem>& out) override;
   void GetCompletionQueue(Ref<WorkQueue>& out) override;
   // Not supported: the main thread does not run work items.
   void PostWorkInfo(WorkInfo*& item) override;
   void CreateWorkInfo(WorkInfo*& out) override;

   // Runs the posted functors until the queue is stopped.
   void Run();
   // For good: functors posted later never run.
   void Stop();
   bool IsStopped() const { return stop_.load(); }

protected:
   ~MainThreadQueue() override;

private:
   Ref<WorkQueue> completionQueue_;
   ThreadPoolFair* pool_;
   Ref<Service::Logger> logger_;
   boost::asio::io_context ioService_;
   std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
   std::atomic<bool> stop_;
};

} // namespace System
} // namespace Lattix
