#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/system/error_code.hpp>

#include "lattix/asio/FairScheduler.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/posix/Time.h"

namespace Lattix {
namespace System {

// The worker figures of one check's summary lines.
struct FairWorkerSummary {
   uint32_t allocated;   // FairExecQueue::GetStats().allocated
   int32_t running;      // the pool's running worker threads
   int32_t idle;         // FairExecQueue::GetStats().idle
   size_t inputSize;     // FairInputQueue::GetSize()
   size_t readySize;     // FairExecQueue::GetStats().ready
};

// The pool as its load monitor sees it; ThreadPoolFair provides it.
class FairLoadMonitorHost {
public:
   using TimerHandler = std::function<void(const boost::system::error_code&)>;

   virtual std::vector<LevelStats> GetLevelStats() = 0;
   virtual FairWorkerSummary GetWorkerSummary() = 0;
   // Posts the functor to the default IO-completion queue (its ordinary Post).
   virtual void PostProbe(const std::function<void()>& functor) = 0;
   // Posts the functor to the IO service.
   virtual void PostIo(const std::function<void()>& functor) = 0;
   // Creates timer (a ScheduledTimer on the IO service) when it is null, then
   // arms it: ExpiresFromNow(delayMicros, handler).
   virtual void ArmMonitorTimer(Ref<ScheduledItem>& timer, uint64_t delayMicros,
                                const TimerHandler& handler) = 0;

protected:
   virtual ~FairLoadMonitorHost() = default;
};

// One priority level's history; decides whether its load line is due.
class PriorityLoadMonitor : public ObjectImpl {
public:
   static constexpr int32_t WARMUP_CHECKS = 20;

   PriorityLoadMonitor(Service::Logger* logger, int32_t level);

   // True when a line was due (written when the logger's level allows).
   bool Report(const LevelStats& stats);

   int32_t GetThreshold() const { return threshold_; }

private:
   Ref<Service::Logger> logger_;
   bool quietSinceReport_;
   uint64_t lastIn_;
   uint64_t lastDone_;
   uint64_t reportIn_;
   uint64_t reportDone_;
   int32_t threshold_;
   int32_t warmupLeft_;
   int32_t level_;
};

// Watches the pool every 10 seconds: IO and urgent-queue delays, and a load
// line for each priority level whose activity is unusual.
class FairLoadMonitor : public ObjectImpl {
public:
   static constexpr uint64_t PERIOD_MICROS = 10000000;
   static constexpr int64_t DELAY_WARNING_MICROS = 1000000;

   // The host must outlive the monitor. clock: the monotonic microseconds.
   FairLoadMonitor(FairLoadMonitorHost* pool, Service::Logger* logger,
                   int64_t (*clock)() = GetMonotonicTimeMicros);

   // Once.
   void Start();
   void Arm();

   // The steps of one period, each on the thread the Part gives it.
   void OnTimer(const boost::system::error_code& error);
   void CheckIoDelay(int64_t postedMicros);
   void Check(int64_t postedMicros);

private:
   ~FairLoadMonitor() override;

   FairLoadMonitorHost* pool_;
   Ref<Service::Logger> logger_;
   int64_t (*clock_)();
   Ref<ScheduledItem> timer_;
   bool started_;
   Ref<PriorityLoadMonitor> monitors_[FairScheduler::PRIORITY_COUNT];
};

} // namespace System
} // namespace Lattix
