#pragma once

// The loopback TCP echo benchmarks, run the same way against any stack: the target is
// an EchoClients of the stack's connection, which provides
//    void Run(int rounds, Latch& latch);   // rounds round trips, then CountDown

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"

namespace OvoBench {

const int kEchoConnections[] = {1, 64};
const size_t kEchoSizes[] = {64, 64 * 1024};
const int kEchoRounds = 16;

// One connection's round trips. Each has two halves, the message written and the reply
// read back, which may end on different threads; the last half of the last round counts
// the latch down.
class EchoRounds {
public:
   void Begin(int rounds, Latch& latch)
   {
      roundsLeft_ = rounds;
      latch_ = &latch;
   }
   void StartRound() { halvesLeft_.store(2); }
   // True when the caller starts the next round.
   bool HalfDone()
   {
      if (halvesLeft_.fetch_sub(1) != 1) {
         return false;
      }
      if (--roundsLeft_ > 0) {
         return true;
      }
      latch_->CountDown();
      return false;
   }

private:
   std::atomic<int> halvesLeft_{0};
   int roundsLeft_ = 0;
   Latch* latch_ = nullptr;
};

// The connections of one benchmark run, each made by connect(messageSize).
template <typename Connection>
class EchoClients {
public:
   using Connect = std::function<std::unique_ptr<Connection>(size_t)>;

   explicit EchoClients(Connect connect) : connect_(std::move(connect)) {}

   void Open(int connections, size_t size)
   {
      for (int i = 0; i < connections; ++i) {
         connections_.push_back(connect_(size));
      }
   }
   void Run(int rounds, Latch& latch)
   {
      for (std::unique_ptr<Connection>& connection : connections_) {
         connection->Run(rounds, latch);
      }
   }
   void Close() { connections_.clear(); }

private:
   Connect connect_;
   std::vector<std::unique_ptr<Connection>> connections_;
};

template <typename Target>
void RunEcho(benchmark::State& state, Target& target, int connections, size_t size)
{
   target.Open(connections, size);
   Latch latch;
   for (auto _ : state) {
      latch.Reset(connections);
      target.Run(kEchoRounds, latch);
      latch.Wait();
   }
   target.Close();
   int64_t messages = state.iterations() * connections * kEchoRounds;
   state.SetItemsProcessed(messages);
   state.SetBytesProcessed(messages * static_cast<int64_t>(size));
}

// Names are the same in both programs: scripts/bench pairs the results by name.
template <typename Target>
void RegisterEchoBenchmarks(Target& target)
{
   for (int connections : kEchoConnections) {
      for (size_t size : kEchoSizes) {
         std::string name =
            "Echo/connections:" + std::to_string(connections) + "/size:" + std::to_string(size);
         benchmark::RegisterBenchmark(name.c_str(),
                                      [&target, connections, size](benchmark::State& state) {
                                         RunEcho(state, target, connections, size);
                                      })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
   }
}

} // namespace OvoBench
