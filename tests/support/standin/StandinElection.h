#pragma once

// The harness program's election without a cluster manager: the landed
// election on the kernel's sockets (port 8182), its host list and own id from
// the persisted "hostlist", its services the agent's inventory behind the
// journalling inventory (StandinCluster.h). It connects to no master and keeps
// no slaves; each state change is journalled as "ElectionChange state=<n>
// id=<election id>[ master=<host id>]". The readiness bits clear as in the
// agent: the host agent's connection on the harness's word, which the
// inventory publishes on the bus; the TCP sockets at once (no peer transport
// runs here) and the goodness from the inventory's datastore count on each
// datastore change, as the cluster manager would; "StandinElection
// flags=<readiness bits>" follows the start and each host-agent change.
namespace OvoStandin {

constexpr const char* kElectionVariable = "OVO_STANDIN_ELECTION";

// Loads the host list; false when no list names this host.
bool InitStandinElection();
void StartStandinElection();

} // namespace OvoStandin
