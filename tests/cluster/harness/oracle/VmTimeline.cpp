/*
 * Rebuilds from each host's journal when its VMs ran, then looks for a VM running on two hosts at
 * once. AddHost merges the journal lines with that host's kill stamps in time order and closes
 * open runs at whichever end comes first. The operations and runs of all hosts gather in shared
 * members, sorted again after each host. Violations compares them, so it tells the whole story
 * only once every host has been added.
 */
#include "tests/cluster/harness/oracle/VmTimeline.h"

#include <algorithm>

namespace OvoCluster {
namespace Oracle {

namespace {

bool StartsRun(const std::string& op) { return op == "PowerOn" || op == "LocalOn"; }

bool EndsRun(const std::string& op)
{
   return op == "PowerOff" || op == "Terminate" || op == "GuestOff" || op == "LocalOff";
}

std::string Span(const RunInterval& run)
{
   return run.host + " from " + std::to_string(run.start) + " to " +
          (run.end ? std::to_string(*run.end) : std::string("its last line")) + " µs";
}

// Ends are exclusive: runs from 10 to 20 and from 20 to 30 do not overlap. A run without an end
// reaches past every start. A run of no length still overlaps one that began before it and ends
// after it, so a dying agent's power-on counts.
bool Overlap(const RunInterval& a, const RunInterval& b)
{
   bool aBeforeBEnds = !b.end || a.start < *b.end;
   bool bBeforeAEnds = !a.end || b.start < *a.end;
   return aBeforeBEnds && bBeforeAEnds;
}

} // namespace

void VmTimeline::AddHost(const std::string& host, const std::vector<JournalEntry>& journal,
                         std::vector<int64_t> killStamps)
{
   std::sort(killStamps.begin(), killStamps.end());
   // The runs now open on this host, by VM; a run moves to intervals_ when it ends.
   std::map<std::string, RunInterval> running;
   auto endAll = [&](int64_t at, const std::string& why) {
      for (auto& entry : running) {
         entry.second.end = at;
         entry.second.endedBy = why;
         intervals_[entry.first].push_back(entry.second);
      }
      running.clear();
   };
   size_t nextKill = 0;
   bool dying = false;
   std::optional<int64_t> lastLine;
   for (const JournalEntry& entry : journal) {
      // Kills before this line come first, so that a power-on after the stamp finds dying set. A
      // line with the very stamp of the kill still counts as before it.
      for (; nextKill < killStamps.size() && killStamps[nextKill] < entry.micros; ++nextKill) {
         endAll(killStamps[nextKill], "kill");
         dying = true;
      }
      if (entry.event == kStartEvent) {
         // The former process ended without a kill stamp: its VMs went with it.
         if (lastLine) {
            // After a stamped kill nothing is open any more, so this closes runs only for an agent
            // that ended without a stamp.
            endAll(*lastLine, "restart");
         }
         dying = false;
      } else if (entry.event == kVmOpEvent) {
         VmOp op;
         if (!ParseVmOp(entry, op)) {
            readProblems_.push_back(host + ": unreadable HalVmOp line at " + std::to_string(entry.micros) +
                                    " µs: " + entry.rest);
         } else {
            if (op.host != host) {
               readProblems_.push_back(host + "'s journal holds a HalVmOp of host " + op.host + " at " +
                                       std::to_string(op.micros) + " µs");
            }
            // Failed operations are kept as well, since Violations looks for "FileLocked" among
            // them; only successful ones change a run.
            ops_.push_back(op);
            if (op.Ok() && StartsRun(op.op)) {
               if (dying) {
                  // With a kill at 100 and the power-on at 105, the run is 105 to 105.
                  intervals_[op.vm].push_back(RunInterval{host, op.micros, op.micros, op.op, "kill"});
               } else if (running.count(op.vm) == 0) {
                  // A second start of a VM already running here is ignored, so the run keeps its
                  // first start.
                  running[op.vm] = RunInterval{host, op.micros, std::nullopt, op.op, ""};
               }
            } else if (op.Ok() && EndsRun(op.op)) {
               auto run = running.find(op.vm);
               // An end without an open run changes nothing, as when the kill has already closed
               // it.
               if (run != running.end()) {
                  run->second.end = op.micros;
                  run->second.endedBy = op.op;
                  intervals_[op.vm].push_back(run->second);
                  running.erase(run);
               }
            }
         }
      }
      lastLine = entry.micros;
   }
   // Stamps after the last line still end what is open; what remains after them is stored without
   // an end.
   for (; nextKill < killStamps.size(); ++nextKill) {
      endAll(killStamps[nextKill], "kill");
   }
   for (const auto& entry : running) {
      intervals_[entry.first].push_back(entry.second);
   }
   // Equal stamps keep the order in which they were added.
   std::stable_sort(ops_.begin(), ops_.end(), [](const VmOp& a, const VmOp& b) { return a.micros < b.micros; });
   for (auto& entry : intervals_) {
      std::stable_sort(entry.second.begin(), entry.second.end(),
                       [](const RunInterval& a, const RunInterval& b) { return a.start < b.start; });
   }
}

std::vector<VmOp> VmTimeline::OpsOf(const std::string& vm, const std::string& op, bool okOnly) const
{
   std::vector<VmOp> found;
   for (const VmOp& entry : ops_) {
      if (entry.vm == vm && (op.empty() || entry.op == op) && (!okOnly || entry.Ok())) {
         found.push_back(entry);
      }
   }
   return found;
}

std::vector<std::string> VmTimeline::Violations() const
{
   std::vector<std::string> violations = readProblems_;
   for (const VmOp& op : ops_) {
      if (op.op == "PowerOn" && op.result.find("FileLocked") != std::string::npos) {
         violations.push_back("power-on of " + op.vm + " on " + op.host + " failed with " + op.result + " at " +
                              std::to_string(op.micros) + " µs");
      }
   }
   for (const auto& entry : intervals_) {
      const std::vector<RunInterval>& runs = entry.second;
      for (size_t i = 0; i < runs.size(); ++i) {
         // Starting at i + 1 takes each pair once, and the order by start puts the earlier run
         // first in the message.
         for (size_t j = i + 1; j < runs.size(); ++j) {
            if (runs[i].host != runs[j].host && Overlap(runs[i], runs[j])) {
               violations.push_back("two running instances of " + entry.first + ": on " + Span(runs[i]) +
                                    " and on " + Span(runs[j]));
            }
         }
      }
   }
   return violations;
}

} // namespace Oracle
} // namespace OvoCluster
