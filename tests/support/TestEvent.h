#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace OvoTest {

// A count that threads raise and tests wait on, for at most ten seconds.
class TestEvent {
public:
   void Raise()
   {
      std::lock_guard<std::mutex> guard(lock_);
      ++count_;
      changed_.notify_all();
   }

   // True once the count reached target; false when within passed first.
   bool WaitFor(int target = 1, std::chrono::milliseconds within = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, within, [&] { return count_ >= target; });
   }

   int Count()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return count_;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   int count_ = 0;
};

} // namespace OvoTest
