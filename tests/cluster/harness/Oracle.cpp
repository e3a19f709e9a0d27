#include "tests/cluster/harness/Oracle.h"

#include <time.h>

#include <fstream>
#include <sstream>

namespace OvoCluster {

std::vector<JournalLine> ReadJournalFile(const std::string& path)
{
   std::vector<JournalLine> lines;
   std::ifstream in(path);
   std::string text;
   while (std::getline(in, text)) {
      std::istringstream fields(text);
      JournalLine line;
      if (!(fields >> line.monotonicMicros >> line.event)) {
         continue;
      }
      std::getline(fields, line.rest);
      if (!line.rest.empty() && line.rest[0] == ' ') {
         line.rest.erase(0, 1);
      }
      lines.push_back(line);
   }
   return lines;
}

std::vector<LockEntry> ReadLocks()
{
   // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; blocked waiters ("1: -> …") are skipped.
   std::vector<LockEntry> locks;
   std::ifstream in("/proc/locks");
   std::string text;
   while (std::getline(in, text)) {
      std::istringstream fields(text);
      std::string number, kind, mode, access, where;
      LockEntry entry;
      if (!(fields >> number >> kind) || kind == "->" || !(fields >> mode >> access >> entry.pid >> where)) {
         continue;
      }
      size_t last = where.rfind(':');
      if (last == std::string::npos) {
         continue;
      }
      entry.kind = kind;
      entry.access = access;
      entry.device = where.substr(0, last);
      entry.inode = std::stoull(where.substr(last + 1));
      // The file is read in chunks: a lock taken elsewhere between two of them
      // shifts the entries, so one can be read twice.
      bool seen = false;
      for (const LockEntry& known : locks) {
         seen = seen || (known.kind == entry.kind && known.access == entry.access && known.pid == entry.pid &&
                         known.inode == entry.inode && known.device == entry.device);
      }
      if (!seen) {
         locks.push_back(entry);
      }
   }
   return locks;
}

char ProcessState(pid_t pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string text;
   std::getline(in, text);
   size_t close = text.rfind(')');
   if (close == std::string::npos || close + 2 >= text.size()) {
      return 0;
   }
   return text[close + 2];
}

uint64_t ProcessStartTicks(pid_t pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string text;
   std::getline(in, text);
   size_t close = text.rfind(')');
   if (close == std::string::npos) {
      return 0;
   }
   // The state is the third field, the start time the twenty-second.
   std::istringstream fields(text.substr(close + 1));
   std::string field;
   for (int number = 3; number < 22 && fields >> field; ++number) {
   }
   uint64_t ticks = 0;
   return fields >> ticks ? ticks : 0;
}

int64_t ResidentKilobytes(pid_t pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/status");
   std::string text;
   while (std::getline(in, text)) {
      std::istringstream fields(text);
      std::string key;
      int64_t kilobytes = -1;
      if (fields >> key >> kilobytes && key == "VmRSS:") {
         return kilobytes;
      }
   }
   return -1;
}

int64_t MonotonicMicros()
{
   timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace OvoCluster
