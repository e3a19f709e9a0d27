#pragma once

// The policies' place in the harness program. Each IsolationChange is
// journalled as "IsolationChange isolated=<0|1>" on the publishing thread;
// by default nothing else listens (the policies' stand-in), and with
// OVO_STANDIN_FAILOVER=1 the agent's own policy module runs behind that
// journal.
namespace OvoStandin {

// The agent's own placement and policy modules instead of the stand-ins;
// implies the cluster manager (kClusterVariable).
constexpr const char* kFailoverVariable = "OVO_STANDIN_FAILOVER";

// Registers the journal's listener; later calls do nothing.
void StartStandinPolicies();
// The Policies step in failover mode: the journal's listener first, so each
// line precedes what the policies do on the change, then the agent's policy
// module. False when the module did not start.
bool InitFailoverPolicies();

} // namespace OvoStandin
