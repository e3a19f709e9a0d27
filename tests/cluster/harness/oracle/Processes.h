#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The clock the journals, captures and kill stamps share, and the agents'
// processes as /proc shows them.
namespace OvoCluster {
namespace Oracle {

int64_t MonotonicMicros();

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', …); 0 when there is no such process.
char ProcessState(pid_t pid);

struct AgentProcess {
   std::string host;
   pid_t pid = 0;
   // Killed by the harness: it may be gone.
   bool killed = false;
};

// Whether the process holds a flock on the file through one of its own
// descriptors, read from its descriptors' details: unlike the machine's lock
// table, no other lock coming or going meanwhile can hide it.
bool HoldsFlock(pid_t pid, const std::string& path);

// The CPU time the process spent, user and system over all its threads
// (/proc/<pid>/stat), in µs at the kernel's tick; -1 when there is no such process.
int64_t ProcessCpuMicros(pid_t pid);

// Whether every thread of the process is stopped (by a signal or a tracer).
bool AllThreadsStopped(pid_t pid);

// Every agent not killed must run: a process that is gone or a zombie is named.
std::vector<std::string> AgentViolations(const std::vector<AgentProcess>& agents);

} // namespace Oracle
} // namespace OvoCluster
