#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the agents of an attacked cluster spend on the CPU against those of a
// control cluster that went through the same phase at the same time without
// the attacker: the two see the same load of the machine, so each share is
// held against the other run's, not against a figure of its own.
namespace OvoCluster {
namespace Oracle {

// One agent's CPU time (user and system) over a span of the harness's clock.
struct CpuSpan {
   std::string host;
   int64_t cpuMicros = 0;
   int64_t wallMicros = 0;

   // Of one core: 0.25 for a quarter.
   double Share() const;
};

// The agents' hosts, roles and ids differ between the two runs, so the spans
// are paired by rank: the busiest agent of the attacked run with the busiest
// of the control, and so on down. An attacked agent whose share is more than
// the margin (of one core) above its pair's is named, and so is a run whose
// count of agents is not the other's.
std::vector<std::string> CpuAboveControl(const std::string& phase, std::vector<CpuSpan> attacked,
                                         std::vector<CpuSpan> control, double margin);

// "h2 12.3 %" for each span, in the order given.
std::string CpuShares(const std::vector<CpuSpan>& spans);

} // namespace Oracle
} // namespace OvoCluster
