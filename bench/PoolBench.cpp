// The work-item benchmarks on the framework's fair thread pool.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "FairPool.h"
#include "PostBench.h"
#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Ref.h"

namespace {

using Lattix::Ref;
using Lattix::System::ThreadPoolFair;
using Lattix::System::WorkQueue;
using Lattix::System::WorkQueueSpec;

// A started pool of exactly threads workers, one serial queue and kLanes concurrent queues.
class FairTarget {
public:
   explicit FairTarget(int threads) : pool_(OvoBench::StartFairPool(threads))
   {
      pool_->CreateSerialWorkQueue(Spec("benchSerial"), serial_);
      for (size_t lane = 0; lane < OvoBench::kLanes; ++lane) {
         lanes_.emplace_back();
         pool_->CreateWorkQueue(Spec("benchLane" + std::to_string(lane)), lanes_.back());
      }
   }

   ~FairTarget()
   {
      lanes_.clear();
      serial_.Release();
      OvoBench::StopFairPool(pool_.Get());
   }

   template <typename F>
   void Post(OvoBench::Subject subject, size_t lane, F&& item)
   {
      switch (subject) {
      case OvoBench::Subject::Pool:
         pool_->Post(item);
         return;
      case OvoBench::Subject::Serial:
         serial_->Post(item);
         return;
      case OvoBench::Subject::Queues16:
         lanes_[lane % lanes_.size()]->Post(item);
         return;
      }
   }

private:
   static WorkQueueSpec Spec(const std::string& name)
   {
      WorkQueueSpec spec;
      spec.name = name;
      spec.priority = 12;
      return spec;
   }

   Ref<ThreadPoolFair> pool_;
   Ref<WorkQueue> serial_;
   std::vector<Ref<WorkQueue>> lanes_;
};

} // namespace

int main(int argc, char** argv)
{
   int threads = OvoBench::StartBenchmarks(argc, argv);
   if (threads == 0) {
      return 1;
   }
   FairTarget target(threads);
   OvoBench::RegisterPostBenchmarks(target);
   OvoBench::RunBenchmarks("fair pool, " + std::to_string(threads) + " workers");
   return 0;
}
