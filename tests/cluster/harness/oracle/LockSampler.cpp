/*
 * Samples a lock table in the format of /proc/locks and records, per watched file, which pids hold
 * it and when that changed. A pass maps the paths to device and inode, reads the table, confirms
 * surprising results with fresh reads and only then stores history and violations. Run repeats
 * passes on a thread between Start and Stop. passLock_ keeps passes apart; lock_ guards the shared
 * records and is not held while the table is read, so queries need not wait for a whole pass.
 */
#include "tests/cluster/harness/oracle/LockSampler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <utility>

#include "tests/cluster/harness/oracle/Processes.h"

namespace OvoCluster {
namespace Oracle {

namespace {

// The fresh reads that must miss a holder before it counts as gone.
constexpr int kLossReads = 4;

bool Hex(const std::string& text, unsigned& value)
{
   // Eight hex digits fit 32 bits, so stoul cannot overflow. The character check also refuses
   // signs, blanks and an "0x" prefix, which stoul would accept.
   if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
   }
   value = static_cast<unsigned>(std::stoul(text, nullptr, 16));
   return true;
}

bool Decimal(const std::string& text, uint64_t& value)
{
   // Nineteen digits always fit a uint64_t; twenty might not.
   if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   value = std::stoull(text);
   return true;
}

// "fe:00:5678".
bool ReadWhere(const std::string& where, LockEntry& entry)
{
   size_t first = where.find(':');
   size_t last = where.rfind(':');
   // With a single colon both searches find the same one. Major and minor are hex and the inode is
   // decimal, so the example gives 254, 0 and 5678.
   if (first == std::string::npos || first == last) {
      return false;
   }
   return Hex(where.substr(0, first), entry.major) && Hex(where.substr(first + 1, last - first - 1), entry.minor) &&
          Decimal(where.substr(last + 1), entry.inode);
}

// The mode and the byte range are not part of a LockEntry, so locks that differ only in those
// count as the same.
bool Same(const LockEntry& a, const LockEntry& b)
{
   return a.kind == b.kind && a.access == b.access && a.waiting == b.waiting && a.pid == b.pid &&
          a.major == b.major && a.minor == b.minor && a.inode == b.inode;
}

// Whether a pid of before is not among seen.
bool Lacks(const std::vector<pid_t>& seen, const std::vector<pid_t>& before)
{
   // Only missing pids matter: new ones in seen are ignored, and an empty before lacks nothing.
   return std::any_of(before.begin(), before.end(),
                      [&](pid_t pid) { return std::find(seen.begin(), seen.end(), pid) == seen.end(); });
}

// Adds the pids of more to pids, kept ascending and distinct.
void Merge(std::vector<pid_t>& pids, const std::vector<pid_t>& more)
{
   // unique drops only neighbours, so the sort must come first. The order matters to callers as
   // well, since holder lists are compared as whole vectors.
   pids.insert(pids.end(), more.begin(), more.end());
   std::sort(pids.begin(), pids.end());
   pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
}

std::string PidList(const std::vector<pid_t>& pids)
{
   std::string text;
   for (pid_t pid : pids) {
      text += (text.empty() ? "" : ",") + std::to_string(pid);
   }
   return text.empty() ? "none" : text;
}

} // namespace

// Reads lines such as "1: FLOCK ADVISORY WRITE 1234 fe:00:5678 0 EOF" up to the inode and ignores
// the rest. A line that does not parse is skipped and the others still count.
std::vector<LockEntry> ParseLocks(const std::string& text)
{
   std::vector<LockEntry> entries;
   std::istringstream lines(text);
   std::string line;
   while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string number, kind, mode, access, pid, where;
      LockEntry entry;
      if (!(fields >> number >> kind) || number.empty() || number.back() != ':') {
         continue;
      }
      // A waiter's line has "->" before the kind, which moves the later fields on by one.
      if (kind == "->") {
         entry.waiting = true;
         if (!(fields >> kind)) {
            continue;
         }
      }
      if (!(fields >> mode >> access >> pid >> where) || !ReadWhere(where, entry)) {
         continue;
      }
      try {
         size_t used = 0;
         entry.pid = static_cast<pid_t>(std::stol(pid, &used));
         // stol stops at the first character that is not a digit, so the length check is what
         // refuses "12x". A negative pid such as -1 is taken.
         if (used != pid.size()) {
            continue;
         }
      } catch (const std::exception&) {
         continue;
      }
      entry.kind = kind;
      entry.access = access;
      bool seen =
         std::any_of(entries.begin(), entries.end(), [&](const LockEntry& known) { return Same(known, entry); });
      if (!seen) {
         entries.push_back(entry);
      }
   }
   return entries;
}

// A file that cannot be opened gives empty text, and a read error gives what was read before it;
// neither is reported to the caller.
std::string ReadLocksText(const std::string& path)
{
   std::string text;
   int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (descriptor < 0) {
      return text;
   }
   char buffer[65536];
   for (;;) {
      ssize_t got = read(descriptor, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got <= 0) {
         break;
      }
      text.append(buffer, static_cast<size_t>(got));
   }
   close(descriptor);
   return text;
}

bool LockSampler::FileKey::operator<(const FileKey& other) const
{
   // Device numbers are compared along with the inode because an inode number is unique only
   // within its file system.
   if (major != other.major) {
      return major < other.major;
   }
   if (minor != other.minor) {
      return minor < other.minor;
   }
   return inode < other.inode;
}

LockSampler::LockSampler(std::vector<WatchedFile> files, int periodMs) : files_(std::move(files)), periodMs_(periodMs)
{
}

// The thread uses this object's members, and destroying a std::thread that is still joinable would
// end the program.
LockSampler::~LockSampler() { Stop(); }

void LockSampler::Start()
{
   // A second Start is ignored while the thread has not been joined. After Stop the sampler can be
   // started again, so the flag is cleared below before the new thread tests it.
   if (thread_.joinable()) {
      return;
   }
   {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = false;
   }
   thread_ = std::thread([this]() { Run(); });
}

void LockSampler::Stop()
{
   {
      // Set under lock_ so that Run cannot miss it between testing the flag and going to sleep.
      // The lock is released before the join, because Run needs it to finish.
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
   }
   sampled_.notify_all();
   if (thread_.joinable()) {
      thread_.join();
   }
}

void LockSampler::Run()
{
   std::unique_lock<std::mutex> guard(lock_);
   while (!stopping_) {
      // SampleOnce takes lock_ itself, so holding it here would deadlock.
      guard.unlock();
      SampleOnce();
      guard.lock();
      // The period is a pause after each pass, so passes start further apart than periodMs_. The
      // predicate ignores the wake-ups meant for WaitSamples; only Stop cuts the pause short.
      sampled_.wait_for(guard, std::chrono::milliseconds(periodMs_), [this]() { return stopping_; });
   }
}

// Takes one read of the table and gives the holders by label, in ascending order. A file that
// nobody holds has no entry, and waiters do not count as holders. A key can stand for several
// watched files, since two paths may lead to the same inode.
std::map<std::string, std::vector<pid_t>> LockSampler::Holders(
   const std::map<FileKey, std::vector<size_t>>& keys) const
{
   std::map<std::string, std::vector<pid_t>> holders;
   for (const LockEntry& entry : ParseLocks(ReadLocksText())) {
      auto found = keys.find(FileKey{entry.major, entry.minor, entry.inode});
      if (entry.waiting || found == keys.end()) {
         continue;
      }
      for (size_t index : found->second) {
         std::vector<pid_t>& pids = holders[files_[index].label];
         if (std::find(pids.begin(), pids.end(), entry.pid) == pids.end()) {
            pids.push_back(entry.pid);
         }
      }
   }
   for (auto& entry : holders) {
      std::sort(entry.second.begin(), entry.second.end());
   }
   return holders;
}

// A lock released between two pages of one read starts the next page an
// entry later, which the read then misses; a read never shows a lock that
// is not there. So a holder of the last pass missing from this read is
// gone only when fresh reads miss it too, and the first pass takes every
// holder any of its reads shows.
void LockSampler::LookAgain(const std::map<FileKey, std::vector<size_t>>& keys,
                            std::map<std::string, std::vector<pid_t>>& holders) const
{
   std::map<std::string, std::vector<pid_t>> lost;
   bool first = false;
   {
      // Only the comparison with the last recorded holders needs lock_; the reads that follow run
      // without it.
      std::lock_guard<std::mutex> guard(lock_);
      first = sampleTimes_.empty();
      for (const WatchedFile& file : files_) {
         auto found = history_.find(file.label);
         if (found != history_.end() && !found->second.empty() &&
             Lacks(holders[file.label], found->second.back().holders)) {
            lost[file.label] = found->second.back().holders;
         }
      }
   }
   // Who any read of this pass saw on a file that lost a holder: each read can
   // miss the new holder too (the file replaced by a rename, its new inode
   // locked before).
   std::map<std::string, std::vector<pid_t>> seen;
   for (const auto& file : lost) {
      seen[file.first] = holders[file.first];
   }
   // Later passes stop as soon as no file is missing a holder, while the first makes all the
   // reads. On the first pass history_ is still empty, so no file can be in lost.
   for (int read = 0; read < kLossReads && (first || !lost.empty()); ++read) {
      std::map<std::string, std::vector<pid_t>> again = Holders(keys);
      if (first) {
         for (auto& file : again) {
            Merge(holders[file.first], file.second);
         }
         continue;
      }
      for (auto file = lost.begin(); file != lost.end();) {
         // The newest read replaces the earlier result even if the holder is still missing. If pid
         // 41 held the file, the pass's read shows nobody and the next shows 41, the file leaves
         // lost and no change is recorded.
         holders[file->first] = again[file->first];
         if (Lacks(again[file->first], file->second)) {
            Merge(seen[file->first], again[file->first]);
            ++file;
            continue;
         }
         file = lost.erase(file);
      }
   }
   // Gone: every holder a read saw holds it now, save for a VM lock, whose
   // second holder counts only when a fresh read agrees. And while many locks
   // elsewhere come and go every read can miss the entry: a lost holder whose
   // own descriptors still show its flock holds it.
   for (const auto& file : lost) {
      auto watched = std::find_if(files_.begin(), files_.end(),
                                  [&](const WatchedFile& candidate) { return candidate.label == file.first; });
      std::vector<pid_t>& pids = holders[file.first];
      const std::vector<pid_t>& everyone = seen[file.first];
      // If one read showed 52 and the last one nobody, 52 is still taken as the holder. A VM lock
      // with two or more pids seen across the reads keeps the last read's answer instead, so a
      // handover is not taken for two holders.
      if (!watched->vmLock || everyone.size() <= 1) {
         pids = everyone;
      }
      for (pid_t pid : file.second) {
         if (std::find(pids.begin(), pids.end(), pid) == pids.end() && HoldsFlock(pid, watched->path)) {
            pids.push_back(pid);
         }
      }
      std::sort(pids.begin(), pids.end());
   }
}

void LockSampler::SampleOnce()
{
   // Taken before lock_ and held for the whole pass, so that a direct call and the thread's pass
   // cannot mix their reads or store their results out of order.
   std::lock_guard<std::mutex> pass(passLock_);
   std::map<FileKey, std::vector<size_t>> keys;
   for (size_t index = 0; index < files_.size(); ++index) {
      struct stat status;
      // Looked up on each pass because a file replaced by a rename has a new inode. A path that
      // cannot be looked up gets no key, so the table shows no holder for it.
      if (stat(files_[index].path.c_str(), &status) == 0) {
         keys[FileKey{major(status.st_dev), minor(status.st_dev), static_cast<uint64_t>(status.st_ino)}].push_back(
            index);
      }
   }
   std::map<std::string, std::vector<pid_t>> holders = Holders(keys);
   // A release and another host's lock between two pages of one read would
   // show both holders: a second holder counts only when a fresh read agrees.
   bool shared = std::any_of(files_.begin(), files_.end(),
                             [&](const WatchedFile& file) { return file.vmLock && holders[file.label].size() > 1; });
   if (shared) {
      // One fresh read serves all the files in doubt, and files with a single holder keep the
      // first read's answer.
      std::map<std::string, std::vector<pid_t>> again = Holders(keys);
      for (const WatchedFile& file : files_) {
         if (file.vmLock && holders[file.label].size() > 1) {
            holders[file.label] = again[file.label];
         }
      }
   }
   // Runs after the second-holder check, so that a known holder which that fresh read dropped is
   // looked for again.
   LookAgain(keys, holders);
   std::map<std::string, pid_t> agents;
   {
      // Works on a copy so that the process states are read without lock_.
      std::lock_guard<std::mutex> guard(lock_);
      agents = agents_;
   }
   std::map<std::string, char> states;
   for (const auto& agent : agents) {
      states[agent.first] = ProcessState(agent.second);
   }

   std::lock_guard<std::mutex> guard(lock_);
   // Taken under lock_ so that sampleTimes_ ascends, as the binary search in CheckHeldBy needs. It
   // marks the end of the pass, so a change is dated when it was noticed, not when it happened.
   const int64_t now = MonotonicMicros();
   sampleTimes_.push_back(now);
   for (const WatchedFile& file : files_) {
      const std::vector<pid_t>& pids = holders[file.label];
      std::vector<LockChange>& changes = history_[file.label];
      // Only changes are stored, but the first pass stores even an empty list, so each file's
      // history begins with a known state.
      if (changes.empty() || changes.back().holders != pids) {
         changes.push_back(LockChange{now, pids});
      }
      const std::string key = file.label + " " + PidList(pids);
      // The same pids on the same lock are reported once in the sampler's life, even if the state
      // ends and returns; a different set is reported anew.
      if (file.vmLock && pids.size() > 1 && reported_.insert(key).second) {
         violations_.push_back("the VM lock " + file.label + " has " + std::to_string(pids.size()) +
                               " holders (pids " + PidList(pids) + ") at " + std::to_string(now) + " µs");
      }
   }
   for (const auto& state : states) {
      // The state was read without lock_, so it counts only if the host is still expected under
      // the same pid. An agent restarted meanwhile is left to the next pass.
      auto expected = agents_.find(state.first);
      // Killed meanwhile: the harness said so before it killed.
      if (expected == agents_.end() || expected->second != agents[state.first]) {
         continue;
      }
      // A zombie ('Z') keeps its pid after the process has ended, so looking only for a missing
      // process would not notice it.
      if (state.second == 0 || state.second == 'Z' || state.second == 'X') {
         violations_.push_back("the agent of " + state.first + " (pid " + std::to_string(expected->second) + ") " +
                               (state.second == 0 ? "is gone" : "has ended") + " at " + std::to_string(now) + " µs");
         // Removed so that a death is reported once. The loop runs over states, so erasing from
         // agents_ does not disturb it.
         agents_.erase(expected);
      }
   }
   // Run and WaitSamples wait on the same condition variable, so waking just one waiter could pick
   // the wrong one.
   sampled_.notify_all();
}

size_t LockSampler::SampleCount() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return sampleTimes_.size();
}

// The count runs from the sampler's creation. A pass may already be under way when SampleCount is
// read, so only a wait for that count plus two is sure to cover a pass begun afterwards.
bool LockSampler::WaitSamples(size_t count, int timeoutMs) const
{
   std::unique_lock<std::mutex> guard(lock_);
   return sampled_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&]() { return sampleTimes_.size() >= count; });
}

std::vector<LockChange> LockSampler::History(const std::string& label) const
{
   std::lock_guard<std::mutex> guard(lock_);
   auto found = history_.find(label);
   return found == history_.end() ? std::vector<LockChange>() : found->second;
}

// The caller must hold lock_, which is not recursive, so this method takes no lock. With changes
// at 100 to {41} and at 300 to none, time 200 gives {41} and time 50 gives an empty list, just as
// an unknown label does.
std::vector<pid_t> LockSampler::HoldersLocked(const std::string& label, int64_t micros) const
{
   auto found = history_.find(label);
   if (found == history_.end()) {
      return {};
   }
   std::vector<pid_t> holders;
   for (const LockChange& change : found->second) {
      if (change.micros > micros) {
         break;
      }
      holders = change.holders;
   }
   return holders;
}

std::vector<pid_t> LockSampler::HoldersAt(const std::string& label, int64_t micros) const
{
   std::lock_guard<std::mutex> guard(lock_);
   return HoldersLocked(label, micros);
}

std::vector<std::string> LockSampler::CheckHeldBy(const std::string& label, std::vector<pid_t> holders,
                                                  int64_t from, int64_t to) const
{
   // The recorded lists are ascending and distinct, so the expected one must be too before they
   // are compared as vectors.
   std::sort(holders.begin(), holders.end());
   holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
   std::lock_guard<std::mutex> guard(lock_);
   std::vector<std::string> violations;
   auto first = std::lower_bound(sampleTimes_.begin(), sampleTimes_.end(), from);
   // A span without a pass is itself a violation, since nothing was observed that could confirm
   // the holders.
   if (first == sampleTimes_.end() || *first > to) {
      violations.push_back("no pass over " + label + " between " + std::to_string(from) + " and " +
                           std::to_string(to) + " µs");
      return violations;
   }
   auto report = [&](int64_t at, const std::vector<pid_t>& seen) {
      if (seen != holders) {
         violations.push_back(label + " held by " + PidList(seen) + " at " + std::to_string(at) + " µs, not by " +
                              PidList(holders));
      }
   };
   report(*first, HoldersLocked(label, *first));
   auto found = history_.find(label);
   if (found != history_.end()) {
      for (const LockChange& change : found->second) {
         // The state at the first pass was judged above, so only later changes are left. With
         // passes at 100, 200 and 300, changes at 100 and 300, and a span of 150 to 400, the
         // holders from 100 are judged at 200 and the new ones at 300.
         if (change.micros > *first && change.micros <= to) {
            report(change.micros, change.holders);
         }
      }
   }
   return violations;
}

void LockSampler::ExpectAlive(const std::string& host, pid_t pid)
{
   std::lock_guard<std::mutex> guard(lock_);
   // Replaces the host's earlier pid, so a restarted agent is watched under its new one.
   agents_[host] = pid;
}

void LockSampler::Killed(const std::string& host)
{
   // Must be called before the agent is killed, or a pass in between reports its death. A
   // violation already stored stays.
   std::lock_guard<std::mutex> guard(lock_);
   agents_.erase(host);
}

std::vector<std::string> LockSampler::Violations() const
{
   std::lock_guard<std::mutex> guard(lock_);
   // Gives a copy and clears nothing, so a later call returns the same messages again along with
   // any new ones.
   return violations_;
}

} // namespace Oracle
} // namespace OvoCluster
