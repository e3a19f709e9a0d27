#pragma once

#include <cstdint>

#include "lattix/main/Logger.h"
#include "lattix/perfCounter/LwStatsBuilder.h"

// Statistics scopes the library's users push onto a builder before they time a step.
constexpr const char kLroStats[] = "LroStats";
constexpr const char kActivationStats[] = "ActivationStats";
constexpr const char kInventoryStats[] = "InventoryStats";
constexpr const char kSystemStats[] = "SystemStats";
constexpr const char kMoRegistryStats[] = "MoRegistryStats";
constexpr const char kSessionStats[] = "SessionStats";
constexpr const char kHostSyncLatencyStats[] = "HostSyncLatencyStats";

// Times a step from construction to scope end: the elapsed milliseconds become
// a sample of the counter under the builder's current path (or, with `failed`
// still set, "Error" is counted instead), and a step longer than the threshold
// is logged as a warning. Label and counter name are borrowed texts that must
// outlive the object; changing either while the scope is open is fatal.
class YoxProfiler {
public:
   static constexpr uint64_t kDefaultThresholdMillis = 2000;

   // Enabled, threshold 2000 ms, the profiler's logger.
   YoxProfiler(const char* scopeLabel, const char* counterName, Lattix::PerfCounter::LwStatsBuilder* builder);
   // A disabled object reads no clock and does nothing at scope end.
   YoxProfiler(const char* scopeLabel, const char* counterName, Lattix::PerfCounter::LwStatsBuilder* builder,
               uint64_t thresholdMillis, Lattix::Service::Logger* logger, bool enabled);
   ~YoxProfiler();
   YoxProfiler(const YoxProfiler&) = delete;
   YoxProfiler& operator=(const YoxProfiler&) = delete;

   // Creates the logger "YoxProfiler"; once, during early initialisation.
   static void Init();
   static Lattix::Service::Logger* GetLogger();
   // The calling thread's current operation's builder, or the process builder.
   static Lattix::PerfCounter::LwStatsBuilder* GetCurrentStatsBuilder();
   // The thread's builder for the published counters, its pending counters merged first.
   static Lattix::PerfCounter::LwStatsBuilder* GetProcessStatsBuilder();
   // XOR of every character of the label, then of the counter name.
   static uint8_t ComputeChecksum(const char* scopeLabel, const char* counterName);

private:
   const char* scopeLabel_;
   const char* counterName_;
   int64_t start_ = 0;
   Lattix::PerfCounter::LwStatsBuilder* builder_;
   Lattix::Service::Logger* logger_;
   uint64_t thresholdMillis_;
   bool enabled_;

public:
   // Set by an owner whose step may still fail, cleared once it succeeded.
   bool failed = false;

private:
   uint8_t checksum_;
};
