#pragma once

// Shared by the framework's and the plain programs: neither Asio nor any project header here.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace OvoBench {

// Released when its count reaches zero; Reset only while nobody counts down.
class Latch {
public:
   void Reset(int64_t count)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      remaining_.store(count);
      released_ = count <= 0;
   }
   void CountDown()
   {
      if (remaining_.fetch_sub(1) != 1) {
         return;
      }
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = true;
      changed_.notify_all();
   }
   void Wait()
   {
      std::unique_lock<std::mutex> guard(mutex_);
      changed_.wait(guard, [this]() { return released_; });
   }

private:
   std::atomic<int64_t> remaining_{0};
   std::mutex mutex_;
   std::condition_variable changed_;
   bool released_ = true;
};

// Takes "--threads=N" (the worker count both sides run with; 4 by default) out of
// the arguments before the benchmark library reads them.
inline int TakeThreadCount(int& argc, char** argv)
{
   const char* prefix = "--threads=";
   int threads = 4;
   int kept = 1;
   for (int i = 1; i < argc; ++i) {
      if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
         threads = std::atoi(argv[i] + std::strlen(prefix));
      } else {
         argv[kept++] = argv[i];
      }
   }
   argc = kept;
   return threads < 1 ? 1 : threads;
}

// The thread count, after the benchmark library took its flags; 0 for arguments it does not know.
inline int StartBenchmarks(int& argc, char** argv)
{
   int threads = TakeThreadCount(argc, argv);
   benchmark::Initialize(&argc, argv);
   return benchmark::ReportUnrecognizedArguments(argc, argv) ? 0 : threads;
}

// Runs what was registered; setup names the side in the report's header.
inline void RunBenchmarks(const std::string& setup)
{
   benchmark::AddCustomContext("setup", setup);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
}

// One measured operation of a target, run a fixed number of times (that keeps
// the whole run to seconds). The operation answers the seconds its measured
// span took, or a negative value (and the target's Error()) when it went wrong;
// what it needs first it does itself, outside the measured span.
template <typename Target>
struct TimedOperation {
   const char* name;
   double (Target::*run)();
   int64_t iterations;
   // Items per iteration, for a rate; 0 for a time alone.
   int64_t items;
};

template <typename Target, size_t Count>
void RegisterTimedOperations(Target& target, const TimedOperation<Target> (&operations)[Count])
{
   for (const TimedOperation<Target>& operation : operations) {
      auto run = operation.run;
      int64_t items = operation.items;
      benchmark::RegisterBenchmark(operation.name,
                                   [&target, run, items](benchmark::State& state) {
                                      for (auto _ : state) {
                                         double seconds = (target.*run)();
                                         if (seconds < 0) {
                                            state.SkipWithError(target.Error().c_str());
                                            break;
                                         }
                                         state.SetIterationTime(seconds);
                                      }
                                      if (items > 0) {
                                         state.SetItemsProcessed(state.iterations() * items);
                                      }
                                   })
         ->UseManualTime()
         ->Iterations(operation.iterations)
         ->Unit(benchmark::kMicrosecond);
   }
}

} // namespace OvoBench
