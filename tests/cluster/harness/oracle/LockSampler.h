#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Who holds the VM locks and protected-list locks, read from the kernel's
// lock table (/proc/locks) as text: the oracle never takes a lock itself.
namespace OvoCluster {
namespace Oracle {

// "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter reads
// "1: -> FLOCK  ADVISORY  WRITE 1235 fe:00:5678 0 EOF". The device's major and
// minor are hex, the inode decimal.
struct LockEntry {
   std::string kind;   // "FLOCK", "POSIX", "OFDLCK", "LEASE", …
   std::string access; // "WRITE", "READ"
   bool waiting = false;
   pid_t pid = 0;
   unsigned major = 0;
   unsigned minor = 0;
   uint64_t inode = 0;
};

// Lines that do not read are skipped. The kernel hands the table out a page
// at a time, each page from a fresh walk, so a lock taken between two pages
// can be read twice: repeats are dropped.
std::vector<LockEntry> ParseLocks(const std::string& text);
std::string ReadLocksText(const std::string& path = "/proc/locks");

struct WatchedFile {
   std::string label;
   std::string path;
   // A VM's lock: more than one holder is a violation.
   bool vmLock = false;
};

struct LockChange {
   int64_t micros = 0;
   // Distinct pids holding the file, ascending; empty when none does.
   std::vector<pid_t> holders;
};

// Samples the table on a thread of its own, every period, mapping each
// watched file's device and inode (stat again at every pass: a file renamed
// over the path is another inode) to its label.
class LockSampler {
public:
   explicit LockSampler(std::vector<WatchedFile> files, int periodMs = 200);
   ~LockSampler();
   LockSampler(const LockSampler&) = delete;
   LockSampler& operator=(const LockSampler&) = delete;

   void Start();
   void Stop();
   // One pass on the caller's thread (a last look before the checks).
   void SampleOnce();

   size_t SampleCount() const;
   // Waits until count passes were made in all; false after the time.
   bool WaitSamples(size_t count, int timeoutMs) const;

   // The file's holders where they changed, from the first pass on.
   std::vector<LockChange> History(const std::string& label) const;
   // What the last pass at or before the time saw.
   std::vector<pid_t> HoldersAt(const std::string& label, int64_t micros) const;
   // A violation for each pass in [from, to] that saw other holders than
   // these, and one when no pass fell in the span.
   std::vector<std::string> CheckHeldBy(const std::string& label, std::vector<pid_t> holders, int64_t from,
                                        int64_t to) const;

   // Agents every pass checks are running (Processes.h), until Killed is
   // called for the host, which the harness does before it kills.
   void ExpectAlive(const std::string& host, pid_t pid);
   void Killed(const std::string& host);

   // VM locks seen with more than one holder (each confirmed by a second
   // read of the table), and agents found gone or ended.
   std::vector<std::string> Violations() const;

private:
   struct FileKey {
      unsigned major;
      unsigned minor;
      uint64_t inode;
      bool operator<(const FileKey& other) const;
   };

   void Run();
   std::map<std::string, std::vector<pid_t>> Holders(const std::map<FileKey, std::vector<size_t>>& keys) const;
   // Reads the table again for holders one read may have missed.
   void LookAgain(const std::map<FileKey, std::vector<size_t>>& keys,
                  std::map<std::string, std::vector<pid_t>>& holders) const;
   std::vector<pid_t> HoldersLocked(const std::string& label, int64_t micros) const;

   const std::vector<WatchedFile> files_;
   const int periodMs_;
   std::thread thread_;
   // One pass at a time, so passes record in the order they read.
   std::mutex passLock_;

   mutable std::mutex lock_;
   mutable std::condition_variable sampled_;
   bool stopping_ = false;
   std::vector<int64_t> sampleTimes_;
   std::map<std::string, std::vector<LockChange>> history_;
   std::map<std::string, pid_t> agents_;
   std::set<std::string> reported_;
   std::vector<std::string> violations_;
};

} // namespace Oracle
} // namespace OvoCluster
