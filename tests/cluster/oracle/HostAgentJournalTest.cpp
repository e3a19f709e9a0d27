/*
 * Builds journal text in memory and checks which power operations HostAgentVmOps and ParseVmOp
 * read out of it. Line writes one journal line, and Ops turns a whole text into short strings, so
 * that a table case can set a text beside the operations it should give. The second test leaves
 * the strings out and hands the entries of two hosts to one VmTimeline, which must see them as
 * overlapping runs of the same VM.
 */
#include "tests/cluster/harness/oracle/HostAgentJournal.h"

#include <gtest/gtest.h>

#include "tests/cluster/harness/oracle/VmTimeline.h"

namespace OvoCluster {
namespace Oracle {
namespace {

std::string Line(int64_t micros, const std::string& vm, const std::string& op, const std::string& task,
                 const std::string& outcome, const std::string& host = "h2")
{
   // moId stays 7 in every line, as no expected string carries it. The newline is what completes a
   // line: the last table case ends its text without one to stand for a line still being written.
   return std::to_string(micros) + " host=" + host + " vm=" + vm + " moId=7 op=" + op + " task=" + task +
          " outcome=" + outcome + "\n";
}

std::vector<std::string> Ops(const std::string& text)
{
   std::vector<std::string> ops;
   // HostAgentVmOps does the filtering, so an entry that gets this far has to parse. A failure is
   // reported with the entry's text and the loop goes on, since gtest's ASSERT macros cannot be
   // used in a function that returns a value.
   for (const JournalEntry& entry : HostAgentVmOps(text)) {
      VmOp op;
      EXPECT_TRUE(ParseVmOp(entry, op)) << entry.rest;
      ops.push_back(std::to_string(op.micros) + " " + op.host + " " + op.op + " " + op.vm + " " + op.result);
   }
   return ops;
}

TEST(HostAgentJournal, ReadsEachPowerOperationAtItsOutcome)
{
   // The journal writes "[ds1]_vm-1/vm-1.cfg", while the operations must carry this full path, so
   // the cases also check that mapping. The registration case has the full path after an empty
   // "[]" and must give the same result.
   const std::string vm = "/ulmo/volumes/ds1/vm-1/vm-1.cfg";
   const struct {
      const char* name;
      std::string text;
      std::vector<std::string> ops;
   } cases[] = {
      {"a task: its queued line left out, its end taken",
       Line(100, "[ds1]_vm-1/vm-1.cfg", "PowerOnVM_Task", "task-1", "queued") +
          Line(300, "[ds1]_vm-1/vm-1.cfg", "PowerOnVM_Task", "task-1", "success"),
       {"300 h2 PowerOn " + vm + " ok"}},
      {"a task's fault and a call refused before its task",
       Line(300, "[ds1]_vm-1/vm-1.cfg", "PowerOnVM_Task", "task-1", "zeb.fault.FileLocked") +
          Line(400, "[ds1]_vm-1/vm-1.cfg", "PowerOffVM_Task", "task-2", "zeb.fault.TaskInProgress"),
       {"300 h2 PowerOn " + vm + " zeb.fault.FileLocked", "400 h2 PowerOff " + vm + " zeb.fault.TaskInProgress"}},
      {"the host's own power-on, refused by another's lock",
       Line(100, "[ds1]_vm-1/vm-1.cfg", "LocalPowerOn", "-", "ok") +
          Line(200, "[ds1]_vm-1/vm-1.cfg", "LocalPowerOn", "-", "zeb.fault.FileLocked"),
       {"100 h2 LocalOn " + vm + " ok", "200 h2 LocalOn " + vm + " refused-locked"}},
      {"a guest shutdown and its end",
       Line(100, "[ds1]_vm-1/vm-1.cfg", "ShutdownGuest", "-", "ok") +
          Line(300, "[ds1]_vm-1/vm-1.cfg", "GuestShutdownDone", "-", "poweredOff"),
       {"100 h2 ShutdownGuest " + vm + " ok", "300 h2 GuestOff " + vm + " ok"}},
      {"a registration by the file's path",
       Line(100, "[]" + vm, "RegisterVmForFailover_Task", "task-3", "success"),
       {"100 h2 RegisterVm " + vm + " ok"}},
      {"reads, controls, other calls and a line being written left out",
       Line(100, "[ds1]_vm-1/vm-1.cfg", "Fetch:runtime", "-", "ok") + Line(200, "-", "control", "-", "power-on") +
          Line(300, "-", "PowerOnVM_Task", "-", "pandl.fault.ManagedObjectNotFound") +
          Line(400, "[ds1]_vm-1/vm-1.cfg", "ReconfigVM_Task", "task-4", "success") +
          "500 host=h2 vm=[ds1]_vm-1/vm-1.cfg moId=7 op=PowerOffVM_Task task=task-5 outcome=succ",
       {}},
   };
   for (const auto& entry : cases) {
      EXPECT_EQ(Ops(entry.text), entry.ops) << entry.name;
   }
}

TEST(HostAgentJournal, FeedsTheTimelineOfRuns)
{
   const std::string vm = "/ulmo/volumes/ds2/vm-2/vm-2.cfg";
   VmTimeline timeline;
   // h2 powers vm-2 on at 100 and h3 does so at 900, with no power-off in between, so the two runs
   // overlap and make one violation.
   timeline.AddHost("h2", HostAgentVmOps(Line(100, "[ds2]_vm-2/vm-2.cfg", "LocalPowerOn", "-", "ok")), {1000});
   timeline.AddHost("h3", HostAgentVmOps(Line(900, "[ds2]_vm-2/vm-2.cfg", "PowerOnVM_Task", "task-1", "success", "h3")));
   // Asserted because at(vm) below throws when the path is not a key.
   ASSERT_EQ(timeline.Intervals().count(vm), 1u);
   EXPECT_EQ(timeline.Intervals().at(vm).size(), 2u);
   ASSERT_EQ(timeline.Violations().size(), 1u);
   EXPECT_NE(timeline.Violations()[0].find("two running instances of " + vm), std::string::npos);
}

} // namespace
} // namespace Oracle
} // namespace OvoCluster
