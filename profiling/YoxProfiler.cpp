/*
 * Measures a scope with the monotonic clock and reports on destruction: a sample or an error count
 * to the builder, and a warning when the scope was slow. Init has to run before the short
 * constructor or GetLogger is used, since both assert that the shared logger exists. The static
 * builder getters supply a destination for the samples, either the current operation's or the
 * process's.
 */
#include "profiling/YoxProfiler.h"

#include "common/YoxClock.h"
#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxTls.h"
#include "lattix/main/Panic.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/perfCounter/ThreadStats.h"

namespace {

Lattix::Service::Logger* profilerLogger = nullptr;

} // namespace

YoxProfiler::YoxProfiler(const char* scopeLabel, const char* counterName,
                         Lattix::PerfCounter::LwStatsBuilder* builder)
   : YoxProfiler(scopeLabel, counterName, builder, kDefaultThresholdMillis, GetLogger(), true)
{
}

// Both texts are read here for the checksum, even when disabled, so neither may be null. An
// enabled object also needs a logger.
YoxProfiler::YoxProfiler(const char* scopeLabel, const char* counterName,
                         Lattix::PerfCounter::LwStatsBuilder* builder, uint64_t thresholdMillis,
                         Lattix::Service::Logger* logger, bool enabled)
   : scopeLabel_(scopeLabel), counterName_(counterName), builder_(builder), logger_(logger),
     thresholdMillis_(thresholdMillis), enabled_(enabled), checksum_(ComputeChecksum(scopeLabel, counterName))
{
   if (enabled_) {
      start_ = GetYoxClock()->GetMonotonicTimeMicros();
   }
}

YoxProfiler::~YoxProfiler()
{
   using Lattix::Service::Logger;
   // Comes before the enabled test, so disabled objects also need their texts intact at scope end.
   if (ComputeChecksum(scopeLabel_, counterName_) != checksum_) {
      // Fixed source and line: crash reports are matched on them.
      Lattix::Panic("ASSERT %s:%d\n", "profiling/yoxProfiler", 360);
   }
   if (!enabled_) {
      return;
   }
   // Microseconds are cut to whole milliseconds: 2,000,999 gives 2000, which does not exceed the
   // default threshold, while 2,001,000 gives 2001 and warns.
   int64_t elapsed = (GetYoxClock()->GetMonotonicTimeMicros() - start_) / 1000;
   // Without a builder nothing is counted, but the slow-step warning below still applies.
   if (builder_ != nullptr) {
      if (failed) {
         builder_->AddCounter("Error", 1);
         if (logger_->level > Lattix::Service::LOG_VERBOSE) {
            Logger::Log(logger_, Lattix::Service::LOG_TRIVIA, "Ctr: %1 = 1", counterName_);
         }
      } else {
         builder_->GetAccumulator(counterName_, elapsed,
                                  Lattix::PerfCounter::Factory<Lattix::PerfCounter::LwMeterAccumulator>());
         if (logger_->level > Lattix::Service::LOG_VERBOSE) {
            Logger::Log(logger_, Lattix::Service::LOG_TRIVIA, "Ctr: %1 = %2 ms", counterName_, elapsed);
         }
      }
   }
   // The sign is tested before the cast, as a negative time would turn into a huge unsigned one.
   // With a threshold of 0, a step under one millisecond stays silent.
   if (elapsed > 0 && static_cast<uint64_t>(elapsed) > thresholdMillis_ &&
       logger_->level > Lattix::Service::LOG_ERROR) {
      Logger::Log(logger_, Lattix::Service::LOG_WARNING, "%1 [%2] took %3 ms", scopeLabel_, counterName_, elapsed);
   }
}

void YoxProfiler::Init()
{
   LATTIX_ASSERT(profilerLogger == nullptr);
   profilerLogger = YoxLog::CreateComponentLogger("YoxProfiler");
}

Lattix::Service::Logger* YoxProfiler::GetLogger()
{
   LATTIX_ASSERT(profilerLogger != nullptr);
   return profilerLogger;
}

Lattix::PerfCounter::LwStatsBuilder* YoxProfiler::GetCurrentStatsBuilder()
{
   YoxLRO* current = YoxTls::Get()->currentLro;
   if (current != nullptr) {
      return &current->GetStatsBuilder();
   }
   return GetProcessStatsBuilder();
}

Lattix::PerfCounter::LwStatsBuilder* YoxProfiler::GetProcessStatsBuilder()
{
   // The empty begin and end pair merges the thread's pending counters before the builder is
   // fetched.
   Lattix::PerfCounter::BeginThreadStats();
   Lattix::PerfCounter::EndThreadStats();
   return Lattix::PerfCounter::GetStatsBuilderFor(Lattix::PerfCounter::GetPublishedAccumulatorMap());
}

// For "ab" and "c" the steps are 0x61, then 0x03, then 0x60.
uint8_t YoxProfiler::ComputeChecksum(const char* scopeLabel, const char* counterName)
{
   uint8_t checksum = 0;
   for (const char* text : {scopeLabel, counterName}) {
      for (; *text != '\0'; ++text) {
         checksum ^= static_cast<uint8_t>(*text);
      }
   }
   return checksum;
}
