/*
 * Measures how long the pool takes to start posted work and logs the load of levels whose activity
 * stands out. Each timer expiry posts two functors, one to the IO service and one as a probe, and
 * each compares the clock with its posting time. The probe also passes every level's counters to
 * that level's monitor, which decides whether a line is due. Only the probe arms the timer again,
 * so periods never overlap and a late probe delays the next one.
 */
#include "lattix/asio/FairLoadMonitor.h"

#include <string>

#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

namespace {

constexpr int32_t REPORT_INTERVALS = 30;

} // namespace

PriorityLoadMonitor::PriorityLoadMonitor(Service::Logger* logger, int32_t level)
   : logger_(logger),
     quietSinceReport_(false),
     lastIn_(0),
     lastDone_(0),
     reportIn_(0),
     reportDone_(0),
     threshold_(0),
     warmupLeft_(WARMUP_CHECKS),
     level_(level)
{
}

bool PriorityLoadMonitor::Report(const LevelStats& stats)
{
   LATTIX_ASSERT(stats.level == level_);
   int32_t inDelta = static_cast<int32_t>(stats.itemsIn - lastIn_);
   int32_t doneDelta = static_cast<int32_t>(stats.itemsDone - lastDone_);
   // During warm-up threshold_ holds the sum of arrivals rather than a limit. The first 19 checks
   // only add to it and return; the 20th turns the sum into the threshold and goes on to the
   // normal test.
   if (warmupLeft_ > 0) {
      warmupLeft_ -= 1;
      threshold_ += inDelta;
      if (warmupLeft_ > 0) {
         lastIn_ = stats.itemsIn;
         lastDone_ = stats.itemsDone;
         return false;
      }
      // Three times the average arrivals per interval, at least 50.
      int64_t tripleSum = 3 * static_cast<int64_t>(threshold_);
      // A sum of 400 gives 1200 / 20 = 60. Up to a sum of 333 the triple is at most 999 and the
      // result would fall below 50, so 50 is used.
      threshold_ = tripleSum <= 999 ? 50 : static_cast<int32_t>(tripleSum / WARMUP_CHECKS);
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_VERBOSE)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_VERBOSE, "P%1 interval threshold %2",
                              level_, threshold_);
      }
   }
   int32_t inSinceReport = static_cast<int32_t>(stats.itemsIn - reportIn_);
   int32_t doneSinceReport = static_cast<int32_t>(stats.itemsDone - reportDone_);
   int64_t reportLimit = static_cast<int64_t>(REPORT_INTERVALS) * threshold_;
   // The totals since the last report catch a steady load that no single interval shows. At a
   // threshold of 60 the limit is 1800, so 20 arrivals per check stay quiet until the 90th check
   // after a report.
   bool quiet = stats.limited == 0 && inDelta < threshold_ && doneDelta < threshold_ &&
                inSinceReport < reportLimit && doneSinceReport < reportLimit;
   if (quiet) {
      lastIn_ = stats.itemsIn;
      lastDone_ = stats.itemsDone;
      quietSinceReport_ = true;
      return false;
   }
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_VERBOSE)) {
      int64_t waiting = static_cast<int64_t>(stats.itemsIn) - static_cast<int64_t>(stats.itemsDone) -
                        stats.running;
      std::string lastInterval;
      // If no quiet check followed the last report, the last interval and the time since that
      // report are the same, and its figures would only repeat the others.
      if (quietSinceReport_) {
         lastInterval = FormatToString("; last interval in: %1, done: %2", inDelta, doneDelta);
      }
      const char* limited = stats.limited != 0 ? "; limited" : "";
      uint64_t inCount = stats.itemsIn - reportIn_;
      uint64_t doneCount = stats.itemsDone - reportDone_;
      Service::Logger::Log(logger_.Get(), Service::LOG_VERBOSE,
                           "P%1 waiting: %2, running: %3, rsrv: %4; in: %5, done: %6%7%8", level_,
                           waiting, stats.running, stats.reserved, inCount, doneCount, lastInterval,
                           limited);
   }
   quietSinceReport_ = false;
   lastIn_ = reportIn_ = stats.itemsIn;
   lastDone_ = reportDone_ = stats.itemsDone;
   return true;
}

FairLoadMonitor::FairLoadMonitor(FairLoadMonitorHost* pool, Service::Logger* logger,
                                 int64_t (*clock)())
   : pool_(pool), logger_(logger), clock_(clock), started_(false)
{
}

FairLoadMonitor::~FairLoadMonitor() = default;

void FairLoadMonitor::Start()
{
   LATTIX_ASSERT(!started_ && !timer_);
   started_ = true;
   Arm();
}

void FairLoadMonitor::Arm()
{
   // The handler owns a reference, so the monitor stays alive while the wait is pending.
   Ref<FairLoadMonitor> self(this);
   pool_->ArmMonitorTimer(timer_, PERIOD_MICROS,
                          [self](const boost::system::error_code& error) { self->OnTimer(error); });
}

void FairLoadMonitor::OnTimer(const boost::system::error_code& error)
{
   // A cancelled or failed wait ends the chain of checks.
   if (error) {
      return;
   }
   Ref<FairLoadMonitor> self(this);
   int64_t probePosted = clock_();
   pool_->PostProbe([self, probePosted]() { self->Check(probePosted); });
   // Read anew, so that the time spent posting the probe does not count as IO delay.
   int64_t ioPosted = clock_();
   pool_->PostIo([self, ioPosted]() { self->CheckIoDelay(ioPosted); });
}

void FairLoadMonitor::CheckIoDelay(int64_t postedMicros)
{
   int64_t delay = clock_() - postedMicros;
   // In whole microseconds this equals the greater-than test in Check: 1000000 passes silently,
   // 1000001 is logged as 1000 msec.
   if (delay >= DELAY_WARNING_MICROS + 1 && LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_WARNING, "IO delay %1 msec.",
                           static_cast<int64_t>(delay / 1000));
   }
}

void FairLoadMonitor::Check(int64_t postedMicros)
{
   int64_t delay = clock_() - postedMicros;
   if (delay > DELAY_WARNING_MICROS && LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_WARNING, "High priority delay %1 msec.",
                           static_cast<int64_t>(delay / 1000));
   }
   bool reported = false;
   for (const LevelStats& stats : pool_->GetLevelStats()) {
      LATTIX_ASSERT(stats.level >= 0 && stats.level < FairScheduler::PRIORITY_COUNT);
      Ref<PriorityLoadMonitor>& monitor = monitors_[stats.level];
      // Created when the level first appears, so each level has a warm-up of its own.
      if (!monitor) {
         monitor = new PriorityLoadMonitor(logger_.Get(), stats.level);
      }
      if (monitor->Report(stats)) {
         reported = true;
      }
   }
   if (reported && LATTIX_LOG_ENABLED(logger_, Service::LOG_VERBOSE)) {
      FairWorkerSummary summary = pool_->GetWorkerSummary();
      Service::Logger::Log(logger_.Get(), Service::LOG_VERBOSE,
                           "Workers requested %1, running: %2, idle: %3, busy: %4",
                           summary.allocated, summary.running, summary.idle,
                           summary.running - summary.idle);
      Service::Logger::Log(logger_.Get(), Service::LOG_VERBOSE, "Queue size input: %1, exec: %2",
                           static_cast<uint64_t>(summary.inputSize),
                           static_cast<uint64_t>(summary.readySize));
   }
   Arm();
}

} // namespace System
} // namespace Lattix
