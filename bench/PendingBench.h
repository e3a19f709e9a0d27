#pragma once

// The admission benchmarks of the table of unregistered peer connections, run
// the same way against the agent's table and against a plain one. The table is
// full at the agent's default bounds (512 in all, 16 per address) and every
// admission of the measured span closes one connection, as under a connection
// flood: the newcomers come from 40, 512 or 4,096 addresses in turn (an IPv6
// /64), and either never send anything or send their first bytes at once. The
// connection that was closed gives its place back before the next admission.
// A target provides:
//    void Reset(size_t addresses, bool speaking); // a fresh table, filled
//    void Admit();                                // one admission from the next address
//    void MeasuredAdmit();                        // the same, in the measured span
//    double BytesPerConnection();                 // the memory each admitted one holds
//    const std::string& Error();                  // why the target failed, if it did

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace OvoBench {
namespace Pending {

// "ovo.maxFds" 1024 at 50 %, and "ovo.maxPendingConnectionsPerAddress".
constexpr size_t kMaxTotal = 512;
constexpr size_t kMaxPerAddress = 16;

// The sources of a /64, as the acceptor reads them off its connections.
inline std::vector<std::string> Addresses(size_t count)
{
   std::vector<std::string> addresses;
   for (size_t i = 0; i < count; ++i) {
      char text[64];
      std::snprintf(text, sizeof text, "2001:db8:4:4::%zx:%zx", i / 0x10000, i % 0x10000);
      addresses.push_back(text);
   }
   return addresses;
}

// Out of line and counted, so an instruction profiler can take the measured admissions
// alone: valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*MeasuredAdmit*'.
class MeasuredAdmissions {
public:
   ~MeasuredAdmissions() { std::fprintf(stderr, "measured admissions: %zu\n", count_); }

   template <typename Target>
   __attribute__((noinline)) void Admit(Target& target)
   {
      ++count_;
      target.Admit();
   }

private:
   size_t count_ = 0;
};

} // namespace Pending

template <typename Target>
void RegisterPendingBenchmarks(Target& target)
{
   for (bool speaking : {false, true}) {
      for (size_t addresses : {40, 512, 4096}) {
         const std::string name =
            std::string("Admission/") + (speaking ? "speaking" : "quiet") + "/" + std::to_string(addresses);
         benchmark::RegisterBenchmark(name.c_str(),
                                      [&target, addresses, speaking](benchmark::State& state) {
                                         target.Reset(addresses, speaking);
                                         for (auto _ : state) {
                                            target.MeasuredAdmit();
                                         }
                                         if (!target.Error().empty()) {
                                            state.SkipWithError(target.Error().c_str());
                                         }
                                         state.counters["bytes_per_connection"] = target.BytesPerConnection();
                                      })
            ->Unit(benchmark::kMicrosecond);
      }
   }
}

} // namespace OvoBench
