#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// What /proc says of an agent process, for the cluster benchmarks.
namespace OvoBench {

// User and system time in clock ticks from a stat file of /proc, -1 when unreadable.
inline long long StatTicks(const std::string& path)
{
   std::ifstream in(path);
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   size_t close = text.rfind(')');
   if (close == std::string::npos) {
      return -1;
   }
   std::istringstream fields(text.substr(close + 2));
   std::vector<std::string> values;
   std::string value;
   while (fields >> value) {
      values.push_back(value);
   }
   // From the state (field 3): utime is field 14, stime 15.
   if (values.size() < 13) {
      return -1;
   }
   return std::atoll(values[11].c_str()) + std::atoll(values[12].c_str());
}

// User and system time of the process in clock ticks, -1 when unreadable.
inline long long CpuTicks(pid_t pid) { return StatTicks("/proc/" + std::to_string(pid) + "/stat"); }

// User and system time in clock ticks of the process's threads alive now whose name begins with the prefix.
inline long long ThreadCpuTicks(pid_t pid, const std::string& prefix)
{
   const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
   DIR* directory = opendir(tasks.c_str());
   if (directory == nullptr) {
      return 0;
   }
   long long ticks = 0;
   while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') {
         continue;
      }
      std::ifstream comm(tasks + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.compare(0, prefix.size(), prefix) == 0) {
         ticks += std::max(0LL, StatTicks(tasks + entry->d_name + "/stat"));
      }
   }
   closedir(directory);
   return ticks;
}

// A size line of /proc/<pid>/status ("VmRSS", "VmHWM") in MB (10^6 bytes), -1 when unreadable.
inline double StatusMegabytes(pid_t pid, const std::string& field)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/status");
   const std::string prefix = field + ":";
   std::string line;
   while (std::getline(in, line)) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
         return std::atof(line.c_str() + prefix.size()) * 1024 / 1e6;
      }
   }
   return -1;
}

} // namespace OvoBench
