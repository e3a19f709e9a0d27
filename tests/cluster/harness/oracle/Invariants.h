#pragma once

#include <vector>
#include <string>

#include "tests/cluster/harness/ElectionCapture.h"
#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/LockSampler.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/cluster/harness/oracle/VmTimeline.h"

// What must hold in every scenario: never two running instances of a VM, no
// power-on that failed with "FileLocked", at most one AmMaster sender per
// connected part, every agent alive unless killed.
namespace OvoCluster {
namespace Oracle {

struct Observations {
   const VmTimeline* timeline = nullptr;
   const LockSampler* locks = nullptr;
   const AmMasterParts* parts = nullptr;
   std::vector<CapturedDatagram> datagrams;
   // The agents as they are at the end.
   std::vector<AgentProcess> agents;
};

// Each piece given is asked; the violations of all, in that order.
std::vector<std::string> CheckInvariants(const Observations& observations);

} // namespace Oracle
} // namespace OvoCluster
