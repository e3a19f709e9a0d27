#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "agent/interfaces/VmReservationResult.h"
#include "agent/interfaces/DaktReservationReceiver.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace OvoTest {

// Stands in for the local component-protection policy: keeps every result
// the master handed to its own host.
class RecordingDaktPolicy : public Ivex::Policies::DaktReservationReceiver, public Lattix::ObjectImpl {
public:
   void DeliverReservationResults(const Lattix::Ref<Ivex::VmReservationResult>& results) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      underLock_ = underLock_ || !YoxMutex::NoneHeldByCurrentThread();
      delivered_.push_back(results);
      changed_.notify_all();
   }

   // False when fewer than count results arrived within the limit.
   bool WaitForDeliveries(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, limit, [&] { return delivered_.size() >= count; });
   }

   std::vector<Lattix::Ref<Ivex::VmReservationResult>> Delivered()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return delivered_;
   }

   // Whether any result arrived while the caller held a named mutex.
   bool DeliveredUnderLock()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return underLock_;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<Lattix::Ref<Ivex::VmReservationResult>> delivered_;
   bool underLock_ = false;
};

} // namespace OvoTest
