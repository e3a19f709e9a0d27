#include "tests/cluster/harness/oracle/LockSampler.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/support/TempDir.h"

namespace OvoCluster {
namespace Oracle {
namespace {

TEST(LockTable, ReadsHoldersAndWaitersOnce)
{
   // Two pages of one read can repeat an entry (line 3 again as 4).
   const std::string text = "1: FLOCK  ADVISORY  WRITE 31696 fe:00:10747905 0 EOF\n"
                            "2: POSIX  ADVISORY  READ 2345 103:0a:77 0 EOF\n"
                            "3: FLOCK  ADVISORY  READ 500 fe:00:42 0 EOF\n"
                            "4: FLOCK  ADVISORY  READ 500 fe:00:42 0 EOF\n"
                            "4: -> FLOCK  ADVISORY  WRITE 501 fe:00:42 0 EOF\n"
                            "5: OFDLCK ADVISORY  WRITE -1 00:2d:9 0 EOF\n"
                            "6: LEASE  ACTIVE    READ 600 fe:00:43 0 EOF\n"
                            "not a lock line\n"
                            "7: FLOCK  ADVISORY  WRITE 700 fe:00 0 EOF\n"
                            "8: FLOCK  ADVISORY  WRITE x70 fe:00:44 0 EOF\n";
   std::vector<LockEntry> entries = ParseLocks(text);
   ASSERT_EQ(entries.size(), 6u);
   EXPECT_EQ(entries[0].kind, "FLOCK");
   EXPECT_EQ(entries[0].access, "WRITE");
   EXPECT_EQ(entries[0].pid, 31696);
   EXPECT_EQ(entries[0].major, 0xfeu);
   EXPECT_EQ(entries[0].minor, 0u);
   EXPECT_EQ(entries[0].inode, 10747905u);
   EXPECT_EQ(entries[1].kind, "POSIX");
   EXPECT_EQ(entries[1].major, 0x103u);
   EXPECT_EQ(entries[1].minor, 0x0au);
   EXPECT_EQ(entries[2].pid, 500);
   EXPECT_FALSE(entries[2].waiting);
   EXPECT_EQ(entries[3].pid, 501);
   EXPECT_TRUE(entries[3].waiting);
   EXPECT_EQ(entries[4].kind, "OFDLCK");
   EXPECT_EQ(entries[4].pid, -1);
   EXPECT_EQ(entries[5].kind, "LEASE");
}

// A child that takes flocks on the paths and holds them until the test lets it go.
class LockingChild {
public:
   explicit LockingChild(const std::vector<std::pair<std::string, int>>& locks)
   {
      int ready[2];
      int release[2];
      if (pipe(ready) != 0 || pipe(release) != 0) {
         ADD_FAILURE() << "pipe";
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         // Another child's release pipe held open here would keep that child waiting.
         for (int descriptor = 3; descriptor < 1024; ++descriptor) {
            if (descriptor != ready[1] && descriptor != release[0]) {
               close(descriptor);
            }
         }
         for (const auto& lock : locks) {
            int descriptor = open(lock.first.c_str(), O_RDWR | O_CREAT, 0644);
            if (descriptor < 0 || flock(descriptor, lock.second | LOCK_NB) != 0) {
               _exit(1);
            }
         }
         char one = 1;
         if (write(ready[1], &one, 1) != 1) {
            _exit(1);
         }
         ssize_t got = read(release[0], &one, 1);
         _exit(got >= 0 ? 0 : 1);
      }
      close(ready[1]);
      close(release[0]);
      release_ = release[1];
      char one = 0;
      locked_ = read(ready[0], &one, 1) == 1;
      close(ready[0]);
   }
   ~LockingChild() { Release(); }

   bool Locked() const { return locked_; }
   pid_t Pid() const { return pid_; }
   // Lets it end; with reap false it stays a zombie until Release is called again.
   void Release(bool reap = true)
   {
      if (release_ >= 0) {
         close(release_);
         release_ = -1;
      }
      if (pid_ > 0 && reap) {
         int status = 0;
         waitpid(pid_, &status, 0);
         pid_ = -1;
      }
   }
   // Waits until it has ended, leaving it unreaped.
   void WaitEnded()
   {
      siginfo_t info;
      waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
   }

private:
   pid_t pid_ = -1;
   int release_ = -1;
   bool locked_ = false;
};

int LockHere(const std::string& path, int operation)
{
   int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
   EXPECT_GE(descriptor, 0);
   EXPECT_EQ(flock(descriptor, operation | LOCK_NB), 0);
   return descriptor;
}

TEST(LockSampler, FollowsHoldersAndNamesASharedVmLock)
{
   OvoTest::TempDir directory;
   const std::string vm1 = directory.Write("vm-1.cfg.lck", "");
   const std::string vm2 = directory.Write("vm-2.cfg.lck", "");
   const std::string vm3 = directory.File("vm-3.cfg.lck");
   const std::string list = directory.Write("protectedlist", "");
   const pid_t self = getpid();

   // The child holds the list and shares vm-2 with this process; vm-3's file is not made yet.
   LockingChild child({{list, LOCK_EX}, {vm2, LOCK_SH}});
   ASSERT_TRUE(child.Locked());
   int mine1 = LockHere(vm1, LOCK_EX);
   int mine2 = LockHere(vm2, LOCK_SH);

   LockSampler sampler({{"vm-1", vm1, true}, {"vm-2", vm2, true}, {"vm-3", vm3, true}, {"ds1", list, false}}, 20);
   sampler.Start();
   ASSERT_TRUE(sampler.WaitSamples(2, 10000));
   const int64_t held = MonotonicMicros();

   EXPECT_EQ(sampler.HoldersAt("vm-1", held), std::vector<pid_t>{self});
   std::vector<pid_t> both{self, child.Pid()};
   std::sort(both.begin(), both.end());
   EXPECT_EQ(sampler.HoldersAt("vm-2", held), both);
   EXPECT_TRUE(sampler.HoldersAt("vm-3", held).empty());
   EXPECT_EQ(sampler.HoldersAt("ds1", held), std::vector<pid_t>{child.Pid()});

   // The list file replaced by a rename: the next passes look at the new inode, which this process locks.
   const std::string replacement = directory.Write("protectedlist.new", "");
   int mineList = LockHere(replacement, LOCK_EX);
   ASSERT_EQ(rename(replacement.c_str(), list.c_str()), 0);
   close(mine1);
   int mine3 = LockHere(vm3, LOCK_EX);
   const size_t before = sampler.SampleCount();
   ASSERT_TRUE(sampler.WaitSamples(before + 2, 10000));
   const int64_t moved = MonotonicMicros();
   sampler.Stop();

   EXPECT_TRUE(sampler.HoldersAt("vm-1", moved).empty());
   EXPECT_EQ(sampler.HoldersAt("vm-3", moved), std::vector<pid_t>{self});
   EXPECT_EQ(sampler.HoldersAt("ds1", moved), std::vector<pid_t>{self});
   std::vector<LockChange> history = sampler.History("vm-1");
   ASSERT_EQ(history.size(), 2u);
   EXPECT_EQ(history[0].holders, std::vector<pid_t>{self});
   EXPECT_TRUE(history[1].holders.empty());
   EXPECT_LE(history[1].micros, moved);
   EXPECT_GT(history[1].micros, held);

   // Holders over a span: the list was the child's, then this process's.
   EXPECT_TRUE(sampler.CheckHeldBy("ds1", {child.Pid()}, 0, held).empty());
   std::vector<std::string> changed = sampler.CheckHeldBy("ds1", {child.Pid()}, 0, moved);
   ASSERT_EQ(changed.size(), 1u) << ::testing::PrintToString(changed);
   EXPECT_NE(changed[0].find("ds1 held by " + std::to_string(self)), std::string::npos) << changed[0];
   EXPECT_EQ(sampler.CheckHeldBy("ds1", {self}, moved + 1, moved + 2).size(), 1u) << "no pass in the span";

   // Only the VM lock with two holders is a violation, once however many passes saw it.
   std::vector<std::string> violations = sampler.Violations();
   ASSERT_EQ(violations.size(), 1u) << ::testing::PrintToString(violations);
   EXPECT_NE(violations[0].find("the VM lock vm-2 has 2 holders"), std::string::npos) << violations[0];
   close(mine2);
   close(mine3);
   close(mineList);
}

// A child that takes and releases flocks on its files until it is killed.
class ChurningChild {
public:
   explicit ChurningChild(const std::vector<std::string>& paths)
   {
      // Made before the fork: the child only calls async-signal-safe functions.
      std::vector<int> descriptors(paths.size(), -1);
      pid_ = fork();
      if (pid_ != 0) {
         return;
      }
      for (size_t i = 0; i < paths.size(); ++i) {
         descriptors[i] = open(paths[i].c_str(), O_RDWR | O_CREAT, 0644);
      }
      for (;;) {
         for (int descriptor : descriptors) {
            flock(descriptor, LOCK_EX);
         }
         for (int descriptor : descriptors) {
            flock(descriptor, LOCK_UN);
         }
      }
   }
   ~ChurningChild()
   {
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
   }

private:
   pid_t pid_ = -1;
};

// This process's CPUs, given back on the way out; children inherit a pin.
class Affinity {
public:
   Affinity() { valid_ = sched_getaffinity(0, sizeof allowed_, &allowed_) == 0; }
   ~Affinity() { Restore(); }
   bool Restore() const { return valid_ && sched_setaffinity(0, sizeof allowed_, &allowed_) == 0; }
   std::vector<int> Cpus() const
   {
      std::vector<int> cpus;
      for (int cpu = 0; valid_ && cpu < CPU_SETSIZE; ++cpu) {
         if (CPU_ISSET(cpu, &allowed_)) {
            cpus.push_back(cpu);
         }
      }
      return cpus;
   }
   static bool Pin(int cpu)
   {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return sched_setaffinity(0, sizeof one, &one) == 0;
   }

private:
   cpu_set_t allowed_;
   bool valid_ = false;
};

// Enough locks for the table to span pages, and others taken and released all
// the time before them, so that single reads skip entries now and then. The
// kernel lists a lock under the CPU that took it, CPU by CPU, newest first:
// holders lock on the last CPU, the churners on the first.
struct ChurnedTable {
   Affinity affinity;
   OvoTest::TempDir directory;
   const std::string list = directory.Write("protectedlist", "");
   std::vector<std::unique_ptr<ChurningChild>> churners;

   // 300 locks and the list's, for one holder.
   std::vector<std::pair<std::string, int>> FillerAndList()
   {
      std::vector<std::pair<std::string, int>> filler;
      for (int number = 0; number < 300; ++number) {
         filler.push_back({directory.Write("filler-" + std::to_string(number), ""), LOCK_EX});
      }
      filler.push_back({list, LOCK_EX});
      return filler;
   }
   // Holders forked from here on lock on the last CPU.
   bool PinLast() const
   {
      const std::vector<int> cpus = affinity.Cpus();
      return !cpus.empty() && Affinity::Pin(cpus.back());
   }
   // Starts the churners; the sampler then reads from the other CPUs, beside them.
   bool Churn()
   {
      const std::vector<int> cpus = affinity.Cpus();
      if (cpus.empty() || !Affinity::Pin(cpus.front())) {
         return false;
      }
      for (int churner = 0; churner < 2; ++churner) {
         std::vector<std::string> paths;
         for (int number = 0; number < 50; ++number) {
            paths.push_back(directory.File("churn-" + std::to_string(churner) + "-" + std::to_string(number)));
         }
         churners.emplace_back(new ChurningChild(paths));
      }
      return affinity.Restore();
   }
};

TEST(LockSampler, KeepsAHolderThatOneReadMissesWhileOthersComeAndGo)
{
   ChurnedTable table;
   ASSERT_TRUE(table.PinLast());
   LockingChild holder(table.FillerAndList());
   ASSERT_TRUE(holder.Locked());
   ASSERT_TRUE(table.Churn());

   LockSampler sampler({{"ds1", table.list, false}}, 1);
   const int64_t from = MonotonicMicros();
   sampler.Start();
   // A table other processes keep large makes each read slow: as many reads as
   // ten seconds give, and at least the twenty the check needs, however long
   // a loaded machine takes for them.
   sampler.WaitSamples(600, 10000);
   ASSERT_TRUE(sampler.WaitSamples(20, 100000)) << sampler.SampleCount() << " samples";
   sampler.Stop();
   table.churners.clear();
   EXPECT_EQ(sampler.CheckHeldBy("ds1", {holder.Pid()}, from, MonotonicMicros()), std::vector<std::string>());

   // A release is still seen.
   holder.Release();
   sampler.SampleOnce();
   EXPECT_TRUE(sampler.HoldersAt("ds1", MonotonicMicros()).empty());
}

TEST(LockSampler, FollowsAListRenamedOverWhileOthersComeAndGo)
{
   // Each new inode of the list is locked before its rename by a holder no
   // pass has seen yet: the first pass after the rename loses the old holder,
   // and each of its reads can miss the new one.
   ChurnedTable table;
   ASSERT_TRUE(table.PinLast());
   std::vector<std::unique_ptr<LockingChild>> holders;
   holders.emplace_back(new LockingChild(table.FillerAndList()));
   std::vector<std::string> replacements;
   for (int number = 1; number <= 40; ++number) {
      replacements.push_back(table.directory.Write("protectedlist.new-" + std::to_string(number), ""));
      holders.emplace_back(new LockingChild({{replacements.back(), LOCK_EX}}));
   }
   for (const auto& holder : holders) {
      ASSERT_TRUE(holder->Locked());
   }
   ASSERT_TRUE(table.Churn());

   // Passes on this thread, so that each one after a rename stats the new inode.
   LockSampler sampler({{"ds1", table.list, false}});
   sampler.SampleOnce();
   ASSERT_EQ(sampler.HoldersAt("ds1", MonotonicMicros()), std::vector<pid_t>{holders[0]->Pid()});
   std::vector<std::string> changed;
   for (size_t number = 1; number < holders.size(); ++number) {
      ASSERT_EQ(rename(replacements[number - 1].c_str(), table.list.c_str()), 0);
      const int64_t from = MonotonicMicros();
      sampler.SampleOnce();
      sampler.SampleOnce();
      std::vector<std::string> wrong = sampler.CheckHeldBy("ds1", {holders[number]->Pid()}, from, MonotonicMicros());
      changed.insert(changed.end(), wrong.begin(), wrong.end());
   }
   table.churners.clear();
   EXPECT_EQ(changed, std::vector<std::string>());
}

TEST(LockSampler, NamesAnAgentThatEndedUnlessKilled)
{
   LockingChild killed({});
   LockingChild ended({});
   LockingChild running({});
   ASSERT_TRUE(killed.Locked() && ended.Locked() && running.Locked());
   LockSampler sampler({});
   sampler.ExpectAlive("h1", killed.Pid());
   sampler.ExpectAlive("h2", ended.Pid());
   sampler.ExpectAlive("h3", running.Pid());
   sampler.SampleOnce();
   EXPECT_TRUE(sampler.Violations().empty());

   sampler.Killed("h1");
   killed.Release();
   // A zombie has ended as much as a reaped process.
   ended.Release(false);
   ended.WaitEnded();
   sampler.SampleOnce();
   sampler.SampleOnce();
   std::vector<std::string> violations = sampler.Violations();
   ASSERT_EQ(violations.size(), 1u) << ::testing::PrintToString(violations);
   EXPECT_NE(violations[0].find("the agent of h2 (pid " + std::to_string(ended.Pid()) + ") has ended"),
             std::string::npos)
      << violations[0];

   std::vector<AgentProcess> agents{{"h2", ended.Pid(), false}, {"h3", running.Pid(), false}};
   ended.Release();
   agents.push_back({"h1", 0, true});
   std::vector<std::string> atEnd = AgentViolations(agents);
   ASSERT_EQ(atEnd.size(), 1u) << ::testing::PrintToString(atEnd);
   EXPECT_NE(atEnd[0].find("the agent of h2"), std::string::npos);
   EXPECT_NE(atEnd[0].find("is gone"), std::string::npos);
}

} // namespace
} // namespace Oracle
} // namespace OvoCluster
