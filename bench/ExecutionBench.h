#pragma once

// The execution benchmarks, run the same way against the agent's execution
// module and against plain containers and string appends. A master places
// 100 VMs over 63 slaves (VM v on slave v % 63 + 1); a slave starts a command
// of 100 failovers. A target provides these timed operations:
//    double Construct();    // the recommendation made into 63 commands, each written and handed to its slave
//    double Texts();        // the 63 commands' type-12 messages written and read back
//    double StartCommand(); // a command of 100 failover actions started on a fresh scheduler
//    const std::string& Error();

#include <cstdio>
#include <string>

#include "BenchSupport.h"

namespace OvoBench {
namespace Execution {

constexpr int kVmCount = 100;
constexpr int kSlaveCount = 63;
// The failovers a host runs at once when the cluster configures no limit.
constexpr int kFailoverLimit = 32;
constexpr int kRestartPriority = 3;
constexpr int kMessageType = 12;

inline std::string VmId(int vm)
{
   char text[64];
   std::snprintf(text, sizeof text, "/ulmo/volumes/ds%d/vm-%03d/vm-%03d.cfg", vm % 4, vm, vm);
   return text;
}

// Slave 1 to 63; host 0 is the master.
inline std::string HostId(int host)
{
   char text[32];
   std::snprintf(text, sizeof text, "host-%02d", host);
   return text;
}

inline int SlaveOf(int vm) { return vm % kSlaveCount + 1; }

} // namespace Execution

// VMs per iteration, for a rate.
template <typename Target>
void RegisterExecutionBenchmarks(Target& target)
{
   const TimedOperation<Target> operations[] = {
      {"Construct/100x63", &Target::Construct, 200, Execution::kVmCount},
      {"Texts/63", &Target::Texts, 200, Execution::kVmCount},
      {"StartCommand/100", &Target::StartCommand, 50, Execution::kVmCount},
   };
   RegisterTimedOperations(target, operations);
}

} // namespace OvoBench
