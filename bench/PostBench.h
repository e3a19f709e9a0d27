#pragma once

// The work-item benchmarks, run the same way against any pool. A target provides
//    template <typename F> void Post(Subject subject, size_t lane, F&& item);
// and must run every item it was given exactly once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace OvoBench {

// Where items go: the pool's own queue, one serial queue, or spread over 16 concurrent queues.
enum class Subject { Pool, Serial, Queues16 };

struct SubjectName {
   Subject subject;
   const char* name;
};

const SubjectName kSubjects[] = {
   {Subject::Pool, "pool"}, {Subject::Serial, "serial"}, {Subject::Queues16, "queues16"}};
const size_t kLanes = 16;
const int64_t kBatch = 20000;
const int kPosterCounts[] = {1, 4};

// Post-to-run time of one empty item on an idle pool: from before the post to the
// item's first instruction, so the waiter's own wake-up is not counted.
template <typename Target>
void RunLatency(benchmark::State& state, Target& target, Subject subject)
{
   using Clock = std::chrono::steady_clock;
   Latch latch;
   size_t lane = 0;
   for (auto _ : state) {
      Clock::time_point ran;
      latch.Reset(1);
      Clock::time_point posted = Clock::now();
      target.Post(subject, lane++, [&ran, &latch]() {
         ran = Clock::now();
         latch.CountDown();
      });
      latch.Wait();
      state.SetIterationTime(std::chrono::duration<double>(ran - posted).count());
   }
}

// kBatch empty items posted by posters threads (the benchmark's own among them),
// spread over the lanes; an iteration ends when the last one ran.
template <typename Target>
void RunThroughput(benchmark::State& state, Target& target, Subject subject, int posters)
{
   Latch latch;
   auto post = [&target, &latch, subject, posters](int poster) {
      for (int64_t i = poster; i < kBatch; i += posters) {
         target.Post(subject, static_cast<size_t>(i), [&latch]() { latch.CountDown(); });
      }
   };
   for (auto _ : state) {
      latch.Reset(kBatch);
      std::vector<std::thread> threads;
      for (int poster = 1; poster < posters; ++poster) {
         threads.emplace_back(post, poster);
      }
      post(0);
      for (std::thread& thread : threads) {
         thread.join();
      }
      latch.Wait();
   }
   state.SetItemsProcessed(state.iterations() * kBatch);
}

// Names are the same in both programs: scripts/bench pairs the results by name.
template <typename Target>
void RegisterPostBenchmarks(Target& target)
{
   for (const SubjectName& each : kSubjects) {
      Subject subject = each.subject;
      benchmark::RegisterBenchmark(
         (std::string("Latency/") + each.name).c_str(),
         [&target, subject](benchmark::State& state) { RunLatency(state, target, subject); })
         ->UseManualTime()
         ->Unit(benchmark::kMicrosecond);
   }
   for (const SubjectName& each : kSubjects) {
      Subject subject = each.subject;
      for (int posters : kPosterCounts) {
         benchmark::RegisterBenchmark(
            (std::string("Throughput/") + each.name + "/posters:" + std::to_string(posters)).c_str(),
            [&target, subject, posters](benchmark::State& state) {
               RunThroughput(state, target, subject, posters);
            })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
   }
}

} // namespace OvoBench
