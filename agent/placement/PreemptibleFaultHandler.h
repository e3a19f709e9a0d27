#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Placement {

// Terminates a pre-emptible VM to make room for a monitored VM that found no
// host, and remembers the pair until the termination ends.
class PreemptibleFaultHandler : public Lattix::ObjectImpl {
public:
   static constexpr int32_t kMaxTerminationAttempts = 3;

   struct TerminationRecord {
      std::string monitoredVm;
      std::string hostId;
      bool terminating = false;
      int32_t attempts = 0;
      // Names the running attempt, so that the timer of an earlier one leaves it alone.
      uint64_t attemptId = 0;
   };
   struct WaitingRecord {
      std::string preemptibleVm;
      bool waiting = false;
   };
   using VmIdSet = std::unordered_set<std::string>;
   // VM id to fault text.
   using FailedVms = std::unordered_map<std::string, std::string>;

   // Reads "ovo.preemptionExpirySec".
   PreemptibleFaultHandler();

   void HandlePreemptibleFault(const std::vector<std::string>& vms);
   bool TriggerTerminateVm(const std::string& monitoredVm, const std::string& preemptibleVm, bool isMonitoredVm);
   void ScheduleTerminationTimeout(const std::string& preemptibleVm, uint64_t attemptId);
   void OnTerminationTimeout(const std::string& preemptibleVm, uint64_t attemptId);
   void OnTerminateResults(const VmIdSet& terminated, const FailedVms& failed, const std::string& hostId);
   std::string GetTerminationHost(const std::string& preemptibleVm);
   bool CanRetryTermination(const std::string& preemptibleVm);
   void GetVmsWaitingForPreemption(std::set<std::string>& vms);
   void EraseVmRecords(const std::vector<std::string>& vms);
   void ClearStalePreemptibleVms(const VmIdSet& preemptibleVms);

private:
   bool IsWaitingForPreemption(const std::string& monitoredVm);
   bool IsNotBeingTerminated(const std::string& preemptibleVm);
   void RecordTermination(const std::string& monitoredVm, const std::string& preemptibleVm,
                          const std::string& hostId, bool isMonitoredVm);
   // With an attempt id, ends only that attempt.
   bool EndTermination(const std::string& preemptibleVm, std::optional<uint64_t> attemptId = std::nullopt);
   void ClearTermination(const std::string& preemptibleVm);
   // With lock held.
   void ClearWaiting(const std::string& monitoredVm);

   std::unordered_map<std::string, TerminationRecord> terminationRecords;
   std::unordered_map<std::string, WaitingRecord> waitingRecords;
   Lattix::Ref<YoxMutex> lock;
   int32_t expirySeconds = 60;
   uint64_t lastAttemptId = 0;
};

} // namespace Placement
} // namespace Ivex
