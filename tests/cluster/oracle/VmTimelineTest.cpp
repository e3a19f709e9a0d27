/*
 * Checks that hosts' journals are turned into a timeline of VM runs, and that runs which
 * contradict each other are reported. Journal text passes through ParseJournal into
 * VmTimeline::AddHost, together with the times at which the host was killed; Intervals, Ops and
 * Violations are then read from the filled timeline. The Journal tests cover the two steps below
 * that, splitting a file into entries and reading one HalVmOp entry into a VmOp.
 */
#include "tests/cluster/harness/oracle/VmTimeline.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace OvoCluster {
namespace Oracle {
namespace {

const std::string kVm1 = "/ulmo/volumes/ds1/vm-1/vm-1.cfg";

struct HostJournal {
   std::string host;
   std::string text;
   // On the same clock as the journal's lines. A kill ends the host's open run, and an operation
   // journalled after it by the same agent opens none that lasts: killed at 1000 with a power-on
   // at 1200, h2 does not clash with h3's power-on at 5000. A later start line begins a new life,
   // whose runs count again.
   std::vector<int64_t> kills;
};

struct TimelineCase {
   const char* name;
   // A host with an empty kill list either lived on or ended unseen; a second start line in its
   // journal tells the latter.
   std::vector<HostJournal> hosts;
   // Each must be part of exactly one violation, and there are no others.
   std::vector<std::string> violations;
};

TEST(VmTimeline, FindsOverlappingRunsAndLockedPowerOns)
{
   // Many rows differ from a neighbour in one detail that decides the outcome. With a kill at
   // 1000, h2's run is 200 to 1000 and h3 may start at 30000; without it the run stays open and
   // the two overlap. An end and a start both at 700 do not overlap. Where a second start line at
   // 900 shows that the agent had ended, the run ends at the last line before it, 300: a power-on
   // elsewhere at 400 is fine, one at 250 is not.
   const TimelineCase cases[] = {
      {"a dead host's VM restarted after the kill",
       {{"h2", "100 start pid=7\n200 HalVmOp host=h2 op=LocalOn vm=" + kVm1 + " result=ok\n", {1000}},
        {"h3", "100 start pid=8\n30000 HalVmOp host=h3 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {}},
      {"a cut-off host still runs it",
       {{"h2", "100 start pid=7\n200 HalVmOp host=h2 op=LocalOn vm=" + kVm1 + " result=ok\n", {}},
        {"h3", "100 start pid=8\n30000 HalVmOp host=h3 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {"two running instances of " + kVm1}},
      {"a second power-on refused by the lock",
       {{"h2", "200 HalVmOp host=h2 op=LocalOn vm=" + kVm1 + " result=ok\n", {}},
        {"h3", "300 HalVmOp host=h3 op=PowerOn vm=" + kVm1 + " result=zeb.fault.FileLocked\n", {}}},
       {"power-on of " + kVm1 + " on h3 failed with zeb.fault.FileLocked at 300"}},
      {"powered off by its host, then on elsewhere",
       {{"h4", "200 HalVmOp host=h4 op=LocalOn vm=" + kVm1 + " result=ok\n"
               "80000 HalVmOp host=h4 op=PowerOff vm=" + kVm1 + " result=ok\n", {}},
        {"h2", "150000 HalVmOp host=h2 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {}},
      {"the guest's end and the next start at one time do not overlap",
       {{"h4", "200 HalVmOp host=h4 op=LocalOn vm=" + kVm1 + " result=ok\n"
               "500 HalVmOp host=h4 op=ShutdownGuest vm=" + kVm1 + " result=ok\n"
               "700 HalVmOp host=h4 op=GuestOff vm=" + kVm1 + " result=ok\n", {}},
        {"h2", "700 HalVmOp host=h2 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {}},
      {"a guest shutdown alone leaves the VM running",
       {{"h4", "200 HalVmOp host=h4 op=LocalOn vm=" + kVm1 + " result=ok\n"
               "500 HalVmOp host=h4 op=ShutdownGuest vm=" + kVm1 + " result=ok\n", {}},
        {"h2", "900 HalVmOp host=h2 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {"two running instances"}},
      {"a failed power-off ends nothing",
       {{"h4", "200 HalVmOp host=h4 op=LocalOn vm=" + kVm1 + " result=ok\n"
               "500 HalVmOp host=h4 op=PowerOff vm=" + kVm1 + " result=zeb.fault.InvalidPowerState\n", {}},
        {"h2", "900 HalVmOp host=h2 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {"two running instances"}},
      {"a reset keeps it running",
       {{"h2", "200 HalVmOp host=h2 op=PowerOn vm=" + kVm1 + " result=ok\n"
               "400 HalVmOp host=h2 op=Reset vm=" + kVm1 + " result=ok\n", {}},
        {"h3", "900 HalVmOp host=h3 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {"two running instances"}},
      {"a power-on the dying agent journalled after the kill stamp",
       {{"h2", "100 start pid=7\n1200 HalVmOp host=h2 op=PowerOn vm=" + kVm1 + " result=ok\n", {1000}},
        {"h3", "5000 HalVmOp host=h3 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {}},
      {"an agent that ended unseen: its run ends at its last line",
       {{"h2", "100 start pid=7\n200 HalVmOp host=h2 op=LocalOn vm=" + kVm1 + " result=ok\n"
               "300 HalVmOp host=h2 op=Reset vm=/ulmo/volumes/ds1/vm-2/vm-2.cfg result=ok\n"
               "900 start pid=9\n", {}},
        {"h3", "400 HalVmOp host=h3 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {}},
      {"…and not before it",
       {{"h2", "100 start pid=7\n200 HalVmOp host=h2 op=LocalOn vm=" + kVm1 + " result=ok\n"
               "300 HalVmOp host=h2 op=Reset vm=/ulmo/volumes/ds1/vm-2/vm-2.cfg result=ok\n"
               "900 start pid=9\n", {}},
        {"h3", "250 HalVmOp host=h3 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {"two running instances"}},
      {"a restarted host powering the VM on again after the failover",
       {{"h2", "100 start pid=7\n200 HalVmOp host=h2 op=LocalOn vm=" + kVm1 + " result=ok\n"
               "5000 start pid=9\n9000 HalVmOp host=h2 op=LocalOn vm=" + kVm1 + " result=ok\n", {1000}},
        {"h3", "3000 HalVmOp host=h3 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {"two running instances"}},
      {"lines that do not read, or of another host",
       {{"h2", "200 HalVmOp host=h2 op=PowerOn vm=" + kVm1 + "\n"
               "300 HalVmOp host=h3 op=PowerOn vm=" + kVm1 + " result=ok\n", {}}},
       {"h2: unreadable HalVmOp line at 200", "h2's journal holds a HalVmOp of host h3"}},
   };
   for (const TimelineCase& test : cases) {
      SCOPED_TRACE(test.name);
      // New for each case, as AddHost accumulates hosts.
      VmTimeline timeline;
      for (const HostJournal& host : test.hosts) {
         timeline.AddHost(host.host, ParseJournal(host.text), host.kills);
      }
      std::vector<std::string> violations = timeline.Violations();
      // The count catches violations that the loop below would pass over, since the loop looks for
      // the expected ones alone.
      EXPECT_EQ(violations.size(), test.violations.size()) << ::testing::PrintToString(violations);
      for (const std::string& expected : test.violations) {
         size_t matches = 0;
         for (const std::string& violation : violations) {
            matches += violation.find(expected) != std::string::npos ? 1 : 0;
         }
         // Zero means the violation is missing; two or more, that it was reported repeatedly or
         // the fragment is too loose to tell violations apart.
         EXPECT_EQ(matches, 1u) << expected << " in " << ::testing::PrintToString(violations);
      }
   }
}

TEST(VmTimeline, BuildsEachVmsRunsPerHost)
{
   VmTimeline timeline;
   // The kill at 1000 must end the first VM's run but leave the second's as it was, already ended
   // by Terminate at 400.
   timeline.AddHost("h2",
                    ParseJournal("100 start pid=7\n"
                                 "200 HalVmOp host=h2 op=LocalOn vm=" + kVm1 + " result=ok\n"
                                 "250 HalVmOp host=h2 op=LocalOn vm=/ulmo/volumes/ds2/vm 2/vm 2.cfg result=ok\n"
                                 "400 HalVmOp host=h2 op=Terminate vm=/ulmo/volumes/ds2/vm 2/vm 2.cfg result=ok\n"),
                    {1000});
   // Without a third argument the host has no kills, so its run stays open.
   timeline.AddHost("h3", ParseJournal("30000 HalVmOp host=h3 op=PowerOn vm=" + kVm1 + " result=ok\n"));

   const auto& intervals = timeline.Intervals();
   // The count and size are asserted first because at() and the indexing below need the entries to
   // exist.
   ASSERT_EQ(intervals.count(kVm1), 1u);
   const std::vector<RunInterval>& runs = intervals.at(kVm1);
   ASSERT_EQ(runs.size(), 2u);
   EXPECT_EQ(runs[0].host, "h2");
   EXPECT_EQ(runs[0].start, 200);
   // The end is optional: an open run would fail this comparison, not pass as some default time.
   EXPECT_EQ(runs[0].end, 1000);
   EXPECT_EQ(runs[0].startedBy, "LocalOn");
   EXPECT_EQ(runs[0].endedBy, "kill");
   EXPECT_EQ(runs[1].host, "h3");
   EXPECT_EQ(runs[1].start, 30000);
   EXPECT_FALSE(runs[1].end.has_value());

   // A VM id with blanks reads up to the last " result=".
   const std::vector<RunInterval>& second = intervals.at("/ulmo/volumes/ds2/vm 2/vm 2.cfg");
   ASSERT_EQ(second.size(), 1u);
   EXPECT_EQ(second[0].end, 400);
   EXPECT_EQ(second[0].endedBy, "Terminate");

   // Every host's operations by time, and one VM's power-ons.
   ASSERT_EQ(timeline.Ops().size(), 4u);
   EXPECT_EQ(timeline.Ops().back().host, "h3");
   std::vector<VmOp> powerOns = timeline.OpsOf(kVm1, "PowerOn", true);
   // LocalOn also starts a run but is not a PowerOn, so h2's line at 200 stays out.
   ASSERT_EQ(powerOns.size(), 1u);
   EXPECT_EQ(powerOns[0].micros, 30000);
   // h2's run ended at 1000, long before h3's start at 30000.
   EXPECT_TRUE(timeline.Violations().empty()) << ::testing::PrintToString(timeline.Violations());
}

TEST(Journal, ReadsWholeLinesWithATimeOnly)
{
   OvoTest::TempDir directory;
   // The last line's write is still under way: it is left for the next read.
   const std::string path = directory.Write("journal",
                                            "10 start pid=4\n"
                                            "garbage without a time\n"
                                            "\n"
                                            "12x HalCall host=h1\n"
                                            "20 HalCall host=h1 op=PowerOn target=vm-3 task=task-1\n"
                                            "30 DefaultGateways\n"
                                            "40 HalVmOp host=h1 op=PowerOn vm=" + kVm1 + " res");
   std::vector<JournalEntry> entries = ReadJournal(path);
   // Three of the seven lines count. The garbage and the blank line have no time, "12x" is not
   // wholly a number, and the line at 40 lacks its newline.
   ASSERT_EQ(entries.size(), 3u);
   EXPECT_EQ(entries[0].micros, 10);
   EXPECT_EQ(entries[0].event, "start");
   EXPECT_EQ(entries[0].rest, "pid=4");
   EXPECT_EQ(entries[1].event, "HalCall");
   EXPECT_EQ(entries[1].rest, "host=h1 op=PowerOn target=vm-3 task=task-1");
   EXPECT_EQ(entries[2].event, "DefaultGateways");
   // An event with nothing after it is still an entry, with an empty rest.
   EXPECT_EQ(entries[2].rest, "");
   // A journal that does not exist reads as empty, not as an error.
   EXPECT_TRUE(ReadJournal(directory.File("none")).empty());
}

TEST(Journal, ReadsTheVmOperationLine)
{
   // The reader wants host, op, vm and result in that order, with neither the VM nor the result
   // empty. Any result word is accepted, as judging it is not the reader's task.
   struct Case {
      std::string rest;
      bool reads;
      std::string vm;
      std::string result;
   } cases[] = {
      {"host=h1 op=PowerOn vm=" + kVm1 + " result=ok", true, kVm1, "ok"},
      {"host=h1 op=LocalOn vm=" + kVm1 + " result=refused-locked", true, kVm1, "refused-locked"},
      {"host=h1 op=PowerOn vm=/ulmo/volumes/ds1/a b/a b.cfg result=zeb.fault.FileLocked", true,
       "/ulmo/volumes/ds1/a b/a b.cfg", "zeb.fault.FileLocked"},
      {"host=h1 op=PowerOn vm=" + kVm1, false, "", ""},
      {"host=h1 op=PowerOn vm= result=ok", false, "", ""},
      {"host=h1 op=PowerOn vm=" + kVm1 + " result=", false, "", ""},
      {"op=PowerOn host=h1 vm=" + kVm1 + " result=ok", false, "", ""},
      {"host=h1 vm=" + kVm1 + " result=ok", false, "", ""},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.rest);
      VmOp op;
      // The time comes from the entry, not from the text after the event, hence the 5 expected
      // below.
      EXPECT_EQ(ParseVmOp(JournalEntry{5, "HalVmOp", test.rest}, op), test.reads);
      // For a refused line the expected strings are mere fillers, so op is not looked at.
      if (test.reads) {
         EXPECT_EQ(op.micros, 5);
         EXPECT_EQ(op.host, "h1");
         EXPECT_EQ(op.vm, test.vm);
         EXPECT_EQ(op.result, test.result);
      }
   }
   VmOp op;
   // The same text under another event is refused: the event's name decides before the fields do.
   EXPECT_FALSE(ParseVmOp(JournalEntry{5, "HalCall", "host=h1 op=PowerOn vm=x result=ok"}, op));
}

} // namespace
} // namespace Oracle
} // namespace OvoCluster
