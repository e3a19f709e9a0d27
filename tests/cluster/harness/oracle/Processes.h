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

// Every agent not killed must run: a process that is gone or a zombie is named.
std::vector<std::string> AgentViolations(const std::vector<AgentProcess>& agents);

} // namespace Oracle
} // namespace OvoCluster
