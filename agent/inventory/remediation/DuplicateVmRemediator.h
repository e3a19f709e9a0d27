#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/common/WorkQueue.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/Notification.h"
#include "common/YoxMutex.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Inventory {

// The logger "DupVmRmdtrLogger", created when the process starts.
Lattix::Service::Logger* GetDupVmLogger();

template <typename... Arguments>
void DupVmLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = GetDupVmLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

// On the master: finds the owner of a VM's file lock for a VM seen running on
// several hosts (here, or through a slave that reaches its datastore) and has
// the other copies terminated, with retries and events.
class DuplicateVmRemediator : public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
                              public Lattix::ObjectImpl {
public:
   using HostIdSet = std::unordered_set<std::string>;
   using VmIdSet = std::unordered_set<std::string>;
   // VM id to the dotted type name of its fault.
   using FailedVms = std::unordered_map<std::string, std::string>;

   // Result codes of a lock-owner response (type 36).
   enum LockOwnerCode : int32_t {
      LOCK_OWNER_LOOKUP_FAILED = 0,
      LOCK_OWNER_UNKNOWN = 1,
      LOCK_OWNER_FOUND = 2,
   };

   class DupVmInfo : public Lattix::ObjectImpl {
   public:
      enum Step : int32_t {
         STATE_DETECTING = 0,
         STATE_REMEDIATING = 1,
         STATE_DETECTING_VIA_SECONDARY = 2,
      };
      enum Workflow : int32_t {
         WORKFLOW_WORKING = 0,
         WORKFLOW_WAITING = 1,
      };

      // "state=%1 workflowState=%2 retryCount=%3 nextAttemptTime=%4 vmHosts=%5 isRemediationFailure=%6".
      std::string ToString() const override;

      int32_t state = STATE_DETECTING;
      int32_t workflowState = WORKFLOW_WORKING;
      int32_t retryCount = 0;
      // Monotonic microseconds of the clock seam.
      int64_t nextAttemptTime = 0;
      // The master's own host as "__localhost__".
      HostIdSet vmHosts;
      bool isRemediationFailure = false;

   protected:
      ~DupVmInfo() override = default;
   };

   // Reads the "ovo.dupVm..." settings.
   DuplicateVmRemediator();

   // The inventory module's initialisation: creates the remediator, sets the
   // process-wide reference, listens to ClusterStateChange and registers
   // OnPeerMessage for types 35 and 36.
   static void Init();

   void Insert(const std::string& vmId, const HostIdSet& hosts, bool retry);
   void HandleRemediationResults(const VmIdSet& remediated, const FailedVms& failed, const std::string& hostId);
   void Handle(const Notifications::Notification<Notifications::ClusterStateChange>* notification) override;
   void Start();
   void Stop();

   // Lock-owner detection through a secondary host.
   void DetectLockOwnerViaSecondary(const std::string& vmId, const std::string& hostId);
   void OnPeerMessage(MsgConnection* connection, MsgLib::Msg* message);
   // Handlers: false closes the connection.
   bool HandleDetectLockOwnerMsg(MsgLib::Msg* message);
   void BatchDetectLockOwnerResponse(const std::string& vmId, int32_t code, const std::string& owner);
   // Timed work item.
   void SendLockOwnerResponses();
   bool HandleDetectLockOwnerUpdateMsg(const std::string& senderHostId, MsgLib::Msg* message);
   // True with the owner when the response names one; unknown: code 1.
   bool ProcessLockOwnerResponse(const std::string& response, std::string& vmId, std::string& owner, bool& unknown);
   // Whether the message may count: 35 only while Slave on the connection to
   // the current master, 36 only while Master from a current slave's
   // connection; otherwise logged at error, for the caller to drop it
   // (connection kept).
   bool IsFromExpectedPeer(MsgConnection* connection, int32_t type);

   // The owner of the lock of a VM's files (UlmoUtils::GetDuplicateVmLockOwner):
   // true when it could be read, owner empty when no listed host holds it.
   // Remediation on the executing host reads it the same way.
   using LockOwnerReader = std::function<bool(const std::string& vmId, std::string& owner)>;
   static bool ReadLockOwner(const std::string& vmId, std::string& owner);
   // For the tests, whose datastores are directories of their own; empty
   // restores the platform's reader.
   static void SetLockOwnerReader(const LockOwnerReader& reader);

   // For the tests.
   // A copy of the VM's record.
   bool GetDupVmInfo(const std::string& vmId, Lattix::Ref<DupVmInfo>& out);
   size_t GetDupVmCount();
   int32_t GetClusterState();
   // The responses waiting in the secondary's batch.
   int32_t GetPendingResponseCount();
   Ivex::WorkQueue* GetWorkQueue() const { return workQueue.Get(); }

   // Settings, seconds.
   int32_t maxRetryCount;
   int32_t detectionRetryInterval;
   int32_t detectionRetryViaProxyInterval;
   int32_t remediationTimeout;

protected:
   ~DuplicateVmRemediator() override;

private:
   // On "LikelyDupVM".
   void DetectLockOwner(const std::string& vmId);
   // False when the VM left the inventory or no longer runs on several hosts.
   bool ValidateDupVm(const std::string& vmId);
   void OnDetectionFailed(const std::string& vmId);
   bool OnDetectionDelegated(const std::string& vmId);
   void InitiateRemediation(const std::string& vmId, const std::string& lockOwner);
   void GetRemediationHosts(const std::string& vmId, const std::string& lockOwner, std::vector<std::string>& hosts);
   bool OnVmRemediatedOnHost(const std::string& vmId, const std::string& hostId);
   void OnRemediationFailed(const std::string& vmId);
   void RemoveDupVm(const std::string& vmId);
   // Periodic, every 10 s while started; a chain ends once a later Start
   // began another.
   void ReevaluateDupVms(uint64_t chain);
   void LogRetryOutcome(const std::string& vmId, const DupVmInfo& info);

   Lattix::Ref<Ivex::WorkQueue> workQueue;
   // "DupVmRemediatorLock" (-10): dupVms.
   Lattix::Ref<YoxMutex> dupVmsLock;
   std::unordered_map<std::string, Lattix::Ref<DupVmInfo>> dupVms;
   // "DupVmRemediatorClusterStateLock" (-10): clusterState.
   Lattix::Ref<YoxMutex> clusterStateLock;
   int32_t clusterState = Notifications::CLUSTER_STARTUP;
   // "DupVmRemediatorLockDetectRes" (-10): the secondary's batch.
   Lattix::Ref<YoxMutex> responsesLock;
   std::string lockOwnerResponses;
   int32_t numOfResponse = 0;
   // The re-evaluation chain of the latest Start.
   std::atomic<uint64_t> chainGeneration{0};
};

// The process-wide remediator; null before Init. Tests install their own;
// null clears it.
Lattix::Ref<DuplicateVmRemediator> GetDuplicateVmRemediator();
void SetDuplicateVmRemediator(const Lattix::Ref<DuplicateVmRemediator>& remediator);

} // namespace Inventory
} // namespace Ivex
