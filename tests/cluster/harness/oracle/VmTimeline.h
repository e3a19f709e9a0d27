#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/cluster/harness/oracle/Journal.h"

// Where each VM ran, from the hosts' HalVmOp lines and the harness's kill
// stamps (both CLOCK_MONOTONIC µs).
//
// A run starts with LocalOn or PowerOn "ok" and ends with PowerOff,
// Terminate, GuestOff or LocalOff "ok", or when the host's agent dies: at the
// harness's kill stamp, or, for an agent that ended without one, at its last
// line before the next "start". A kill is stamped before the signal, so lines
// the agent still wrote after the stamp belong to a dying process: a power-on
// among them ends where it begins.
namespace OvoCluster {
namespace Oracle {

struct RunInterval {
   std::string host;
   int64_t start = 0;
   // None while the VM still runs at the host's last line.
   std::optional<int64_t> end;
   // "PowerOn" or "LocalOn"; the ending op, "kill" or "restart".
   std::string startedBy;
   std::string endedBy;
};

class VmTimeline {
public:
   // One host's whole journal. A host added twice is read twice: add each once.
   void AddHost(const std::string& host, const std::vector<JournalEntry>& journal,
                std::vector<int64_t> killStamps = {});

   // Every host's operations by time.
   const std::vector<VmOp>& Ops() const { return ops_; }
   // One VM's; with op, only those, and with okOnly only the ones that succeeded.
   std::vector<VmOp> OpsOf(const std::string& vm, const std::string& op = "", bool okOnly = false) const;
   // Per VM, its runs on every host by start.
   const std::map<std::string, std::vector<RunInterval>>& Intervals() const { return intervals_; }

   // Runs of one VM on two hosts that overlap, power-ons that failed with
   // "FileLocked", and journal lines that do not read.
   std::vector<std::string> Violations() const;

private:
   std::vector<VmOp> ops_;
   std::map<std::string, std::vector<RunInterval>> intervals_;
   std::vector<std::string> readProblems_;
};

} // namespace Oracle
} // namespace OvoCluster
