#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What the harness reads besides the captures: the stand-ins' journals, the
// kernel's lock table and process state.
namespace OvoCluster {

struct JournalLine {
   int64_t monotonicMicros = 0;
   // The event's first word ("step", "HostAgentCnxChange", …) and the rest.
   std::string event;
   std::string rest;
   std::string Text() const { return event + (rest.empty() ? "" : " " + rest); }
};

// Lines that do not start with a time are skipped.
std::vector<JournalLine> ReadJournalFile(const std::string& path);

// One line of /proc/locks.
struct LockEntry {
   std::string kind;   // "FLOCK", "POSIX", "OFDLCK", "LEASE"
   std::string access; // "WRITE", "READ"
   pid_t pid = 0;
   uint64_t inode = 0;
   std::string device; // "major:minor" in hex as the kernel prints it
};

std::vector<LockEntry> ReadLocks();

// The process's state letter from /proc/<pid>/stat ('R', 'S', 'Z', …); 0 when it is gone.
char ProcessState(pid_t pid);
// When the process started, in clock ticks after boot (/proc/<pid>/stat); 0
// when it is gone. A pid used again is told apart by it.
uint64_t ProcessStartTicks(pid_t pid);

// The process's resident memory ("VmRSS" of /proc/<pid>/status) in KB; -1 when it is gone.
int64_t ResidentKilobytes(pid_t pid);

int64_t MonotonicMicros();

} // namespace OvoCluster
