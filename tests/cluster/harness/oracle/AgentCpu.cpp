/*
 * Compares the CPU use of two groups of agents by sorting each by share of a core and setting
 * entries of equal rank side by side. Groups of different size end the check with one message,
 * since some ranks would have no partner. The outcome is a list of printable messages, empty when
 * no agent exceeds its pair by more than the margin.
 */
#include "tests/cluster/harness/oracle/AgentCpu.h"

#include <algorithm>
#include <cstdio>

namespace OvoCluster {
namespace Oracle {

namespace {

std::string Percent(double share)
{
   char text[32];
   snprintf(text, sizeof text, "%.1f %%", share * 100);
   return text;
}

// Busiest first; spans of equal share keep the order given, so their pairing does not vary.
void ByShare(std::vector<CpuSpan>& spans)
{
   std::stable_sort(spans.begin(), spans.end(),
                    [](const CpuSpan& a, const CpuSpan& b) { return a.Share() > b.Share(); });
}

} // namespace

double CpuSpan::Share() const
{
   // A span without wall time counts as 0 rather than dividing by zero.
   return wallMicros > 0 ? static_cast<double>(cpuMicros) / static_cast<double>(wallMicros) : 0.0;
}

std::vector<std::string> CpuAboveControl(const std::string& phase, std::vector<CpuSpan> attacked,
                                         std::vector<CpuSpan> control, double margin)
{
   std::vector<std::string> violations;
   if (attacked.size() != control.size()) {
      violations.push_back(phase + ": " + std::to_string(attacked.size()) + " agents measured against " +
                           std::to_string(control.size()) + " of the control");
      return violations;
   }
   ByShare(attacked);
   ByShare(control);
   for (size_t rank = 0; rank < attacked.size(); ++rank) {
      const double above = attacked[rank].Share() - control[rank].Share();
      // The margin is a share, not a percentage: at 0.1, a share of 0.35 against 0.2 is reported
      // as "15.0 %" more.
      if (above > margin) {
         violations.push_back(phase + ": the agent of " + attacked[rank].host + " took " +
                              Percent(attacked[rank].Share()) + " of a core, " + Percent(above) +
                              " more than the control's " + control[rank].host + " at its rank (" +
                              Percent(control[rank].Share()) + "), more than " + Percent(margin));
      }
   }
   return violations;
}

std::string CpuShares(const std::vector<CpuSpan>& spans)
{
   std::string text;
   for (const CpuSpan& span : spans) {
      text += (text.empty() ? "" : ", ") + span.host + " " + Percent(span.Share());
   }
   return text;
}

} // namespace Oracle
} // namespace OvoCluster
