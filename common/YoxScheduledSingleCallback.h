#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

// Runs one function on the application pool on request, never two runs at a
// time: requests while a run is pending fold into it, and requests while the
// function runs give exactly one more run after it. A minimum interval can keep
// requests from starting runs more often than that. Once stopped, requests and
// due runs do nothing; a run in progress finishes.
class YoxScheduledSingleCallback : public Lattix::ObjectImpl {
public:
   using Function = std::function<void()>;

   explicit YoxScheduledSingleCallback(const Function& function);

   // Asks for a run after delayMicros. False, changing nothing, when stopped,
   // already pending, or (respectInterval) sooner than the minimum interval
   // after the last run's start. During a run the next one is due at the
   // request's time plus the delay, at once when that has passed by its end.
   bool Request(int64_t delayMicros, bool respectInterval);
   bool Request(bool respectInterval) { return Request(0, respectInterval); }

   bool IsPending();
   void Stop() { stopped_ = true; }
   void SetMinimumInterval(int64_t micros);

private:
   ~YoxScheduledSingleCallback() override;

   // Run after delayMicros; the timer holds a reference until it fires.
   void ScheduleRef(int64_t delayMicros);
   void Run();
   void OnComplete();

   const Function function_;
   bool pending_ = false;
   bool running_ = false;
   std::atomic<bool> stopped_{false};
   Lattix::Ref<YoxMutex> mutex_;
   std::optional<int64_t> requestedAt_;
   // Empty before the first run, which no interval holds back.
   std::optional<int64_t> lastStart_;
   int64_t minimumInterval_ = 0;
};
