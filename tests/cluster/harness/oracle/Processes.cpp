#include "tests/cluster/harness/oracle/Processes.h"

#include <time.h>

#include <fstream>

namespace OvoCluster {
namespace Oracle {

int64_t MonotonicMicros()
{
   timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

char ProcessState(pid_t pid)
{
   if (pid <= 0) {
      return 0;
   }
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string text;
   std::getline(in, text);
   // The command name may hold blanks and parentheses: the state follows the last ')'.
   size_t close = text.rfind(')');
   if (close == std::string::npos || close + 2 >= text.size()) {
      return 0;
   }
   return text[close + 2];
}

std::vector<std::string> AgentViolations(const std::vector<AgentProcess>& agents)
{
   std::vector<std::string> violations;
   for (const AgentProcess& agent : agents) {
      if (agent.killed) {
         continue;
      }
      char state = ProcessState(agent.pid);
      if (state == 0) {
         violations.push_back("the agent of " + agent.host + " (pid " + std::to_string(agent.pid) + ") is gone");
      } else if (state == 'Z' || state == 'X') {
         violations.push_back("the agent of " + agent.host + " (pid " + std::to_string(agent.pid) + ") has ended");
      }
   }
   return violations;
}

} // namespace Oracle
} // namespace OvoCluster
