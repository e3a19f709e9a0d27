/*
 * Joins the violations of the separate checks into one list, skipping the timeline, locks or parts
 * when their pointer is null but judging the agents on each call.
 */
#include "tests/cluster/harness/oracle/Invariants.h"

namespace OvoCluster {
namespace Oracle {

std::vector<std::string> CheckInvariants(const Observations& observations)
{
   std::vector<std::string> violations;
   auto add = [&](const std::vector<std::string>& more) {
      violations.insert(violations.end(), more.begin(), more.end());
   };
   if (observations.timeline != nullptr) {
      add(observations.timeline->Violations());
   }
   if (observations.locks != nullptr) {
      add(observations.locks->Violations());
   }
   if (observations.parts != nullptr) {
      // Without parts the captured datagrams are not judged.
      add(observations.parts->Violations(observations.datagrams));
   }
   add(AgentViolations(observations.agents));
   return violations;
}

} // namespace Oracle
} // namespace OvoCluster
