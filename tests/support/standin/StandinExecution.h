#pragma once

// The harness program's execution module: the agent's own, over a recording
// placement manager (tests/support/execution/RecordingPlacement.h) that
// accepts every execution host and gives every VM priority 3. What execution
// tells placement is journalled, one line per call or per VM:
// - "PlacementExecutionHost vm=<id> host=<id>";
// - "PlacementFailed type=<0|1> host=<id> op=<op id> vm=<id> fault=<fault type>";
// - "PlacementTerminated host=<id> vm=<id> fault=<fault type|none>".
// The harness word "recommendation" is the master's placement: its first line
// a tag, each further line "<VM id> <host id>" (a failover of the VM on the
// host). Each new tag is handed to the execution manager once as a
// recommendation, on a pool thread of the agent, journalled as
// "Recommendation tag=<tag> vms=<n> result=<0|1>" after the call returned;
// a file without VM lines is ignored.
namespace OvoStandin {

// The AgentService step: what the agent service will provide and the
// long-running operations need, made once: the managed-object reference
// table, a task manager (so the agent's start initialises the operation
// queues) and the queues' worker.
void InstallStandinTaskManager();
// The Placement step: the process's placement manager, made once.
void InstallStandinPlacement();
// The Execution step: the agent's execution module, then the thread that
// follows the word. False when the module did not start.
bool InitStandinExecution();

} // namespace OvoStandin
