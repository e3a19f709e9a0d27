#pragma once

#include <string>
#include <vector>

#include "tests/cluster/harness/oracle/Journal.h"

// A stand-in host agent's journal (kelpd-standin's "journal/journal") read as
// the host's HalVmOp lines, so that the runs of the shipped agent are judged
// by the same timeline. Its lines:
//
//   <µs> host=<h> vm=<path> moId=<id> op=<op> task=<id> outcome=<o>
//
// blanks in a field as "_", "-" for an empty one; a task is journalled
// "queued" when made and with "success" or its fault's type name at its end.
// The VM ops taken, each at the line of its outcome:
//
//   PowerOnVM_Task -> PowerOn        PowerOffVM_Task -> PowerOff
//   ResetVM_Task -> Reset            TerminateVM -> Terminate
//   ShutdownGuest -> ShutdownGuest   GuestShutdownDone "poweredOff" -> GuestOff
//   RegisterVM_Task, RegisterVmForFailover_Task -> RegisterVm
//   UnregisterVM -> Unregister       LocalPowerOn (the "power-on" command) -> LocalOn
//
// result "ok" for "success" and "ok", "refused-locked" for a LocalPowerOn
// refused with FileLocked, else the outcome as journalled (a call refused
// before its task, with TaskInProgress say). The VM id is the configuration
// path below volumesRoot: "[ds1]_dir/f.cfg" and "[]<root>/ds1/dir/f.cfg" both
// read "<root>/ds1/dir/f.cfg"; lines of other ops, "queued" and "stalled"
// lines and lines without a VM are left out.
namespace OvoCluster {
namespace Oracle {

std::vector<JournalEntry> HostAgentVmOps(const std::string& text, const std::string& volumesRoot = "/ulmo/volumes");

} // namespace Oracle
} // namespace OvoCluster
