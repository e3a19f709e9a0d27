/*
 * Answers questions about running processes by reading their /proc entries, and supplies the
 * monotonic time stamp. Each call reads afresh and keeps nothing, so an answer may be outdated as
 * soon as it returns. ProcessState is the base for two others: AllThreadsStopped applies it to
 * thread ids, and AgentViolations to the agents' pids.
 */
#include "tests/cluster/harness/oracle/Processes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace OvoCluster {
namespace Oracle {

int64_t MonotonicMicros()
{
   timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   // Nanoseconds are cut, not rounded: 2 s and 345678 ns give 2000345.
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
   // A process that does not exist leaves the text empty, so no ')' is found and 0 is returned. In
   // "12 (a) b) S 1" the letter sits two places after the last ')', past one blank.
   if (close == std::string::npos || close + 2 >= text.size()) {
      return 0;
   }
   return text[close + 2];
}

int64_t ProcessCpuMicros(pid_t pid)
{
   if (pid <= 0) {
      return -1;
   }
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string text;
   std::getline(in, text);
   size_t close = text.rfind(')');
   if (close == std::string::npos) {
      return -1;
   }
   // After the name: the state (field 3) up to the system time (field 15).
   std::istringstream fields(text.substr(close + 1));
   std::string field;
   int64_t user = 0;
   int64_t system = 0;
   for (int number = 3; number <= 15 && fields >> field; ++number) {
      if (number == 14) {
         user = std::stoll(field);
      } else if (number == 15) {
         system = std::stoll(field);
      }
   }
   // A line that ends before field 15 leaves the stream failed. After a full read the loop stops
   // on the number, without trying another field.
   if (!fields) {
      return -1;
   }
   const long ticks = sysconf(_SC_CLK_TCK);
   // Multiplying before dividing keeps fractions of a second: 25 ticks at 100 per second give
   // 250000 µs.
   return (user + system) * 1000000 / (ticks > 0 ? ticks : 100);
}

// Files are matched by device and inode, not by name, so a descriptor on a file since replaced at
// this path does not count. False also covers a missing file and a process whose descriptors
// cannot be listed.
bool HoldsFlock(pid_t pid, const std::string& path)
{
   struct stat file;
   if (stat(path.c_str(), &file) != 0) {
      return false;
   }
   const std::string process = "/proc/" + std::to_string(pid);
   DIR* descriptors = opendir((process + "/fd").c_str());
   if (descriptors == nullptr) {
      return false;
   }
   bool held = false;
   while (!held) {
      const dirent* entry = readdir(descriptors);
      if (entry == nullptr) {
         break;
      }
      const std::string name = entry->d_name;
      struct stat target;
      // The stat follows the descriptor's link to the open file. A descriptor closed since the
      // listing fails here and is passed over.
      if (name == "." || name == ".." || stat((process + "/fd/" + name).c_str(), &target) != 0 ||
          target.st_dev != file.st_dev || target.st_ino != file.st_ino) {
         continue;
      }
      // "lock:\t1: FLOCK  ADVISORY  WRITE …" for a lock held; a waiter's line has "->".
      std::ifstream details(process + "/fdinfo/" + name);
      std::string line;
      while (std::getline(details, line)) {
         if (line.rfind("lock:", 0) == 0 && line.find(" FLOCK ") != std::string::npos &&
             line.find("->") == std::string::npos) {
            held = true;
         }
      }
   }
   closedir(descriptors);
   return held;
}

bool AllThreadsStopped(pid_t pid)
{
   const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
   DIR* directory = opendir(tasks.c_str());
   if (directory == nullptr) {
      return false;
   }
   bool stopped = true;
   int seen = 0;
   while (stopped) {
      const dirent* entry = readdir(directory);
      if (entry == nullptr) {
         break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") {
         continue;
      }
      ++seen;
      // Thread ids work here as well, since /proc/<tid>/stat can be opened although /proc does not
      // list it. A thread that ended meanwhile gives 0, which counts as not stopped.
      const char state = ProcessState(static_cast<pid_t>(std::stol(name)));
      stopped = state == 'T' || state == 't';
   }
   closedir(directory);
   // Without the count, a listing that showed no thread would pass as all stopped.
   return stopped && seen > 0;
}

std::vector<std::string> AgentViolations(const std::vector<AgentProcess>& agents)
{
   std::vector<std::string> violations;
   for (const AgentProcess& agent : agents) {
      if (agent.killed) {
         continue;
      }
      char state = ProcessState(agent.pid);
      // State 0 means /proc has no readable entry; 'Z' is a process that ended but has not been
      // reaped by its parent. A stopped agent ('T') is no violation.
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
