#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/common/WorkQueue.h"
#include "agent/execution/ActionScheduler.h"
#include "agent/execution/CommandAction.h"
#include "agent/execution/ExecutionCommands.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/ExecutionInterrupt.h"
#include "agent/notifications/Notification.h"
#include "common/ClusterConfigValues.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Plexo {
class MethodFault;
} // namespace Plexo

namespace Ivex {
namespace Inventory {
class DuplicateVmRemediator;
class InventoryManager;
} // namespace Inventory
namespace Placement {
class PlacementManager;
} // namespace Placement

namespace Execution {

// The failover-execution module: on the master, recommendations become
// commands run here or sent to the slaves; on every agent, commands for this
// host run through the scheduler and their results go to placement (master)
// or to the master in batches (slave); remediation terminates VMs; VM
// questions that would block a failover are answered.
class ExecutionManagerImpl : public ExecutionManager, public Lattix::ObjectImpl {
public:
   class ClusterStateListener : public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
                                public Lattix::ObjectImpl {
   public:
      explicit ClusterStateListener(ExecutionManagerImpl* owner) : owner(owner) {}
      void Handle(const Notifications::Notification<Notifications::ClusterStateChange>* notification) override;

   private:
      ExecutionManagerImpl* owner;
   };
   class DumpStateListener : public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                             public Lattix::ObjectImpl {
   public:
      explicit DumpStateListener(ExecutionManagerImpl* owner) : owner(owner) {}
      void Handle(const Notifications::Notification<Notifications::DumpStateChange>* notification) override;

   private:
      ExecutionManagerImpl* owner;
   };
   class ClusterConfigListener : public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
                                 public Lattix::ObjectImpl {
   public:
      explicit ClusterConfigListener(ExecutionManagerImpl* owner) : owner(owner) {}
      void Handle(const Notifications::Notification<Notifications::ClusterConfigChange>* notification) override;

   private:
      ExecutionManagerImpl* owner;
   };
   class ExecutionInterruptListener
      : public Notifications::NotificationHandler<Notifications::ExecutionInterrupt>,
        public Lattix::ObjectImpl {
   public:
      explicit ExecutionInterruptListener(ExecutionManagerImpl* owner) : owner(owner) {}
      void Handle(const Notifications::Notification<Notifications::ExecutionInterrupt>* notification) override;

   private:
      ExecutionManagerImpl* owner;
   };

   using VmIdSet = ExecutionCommandUpdate::VmIdSet;
   using FailedVms = ExecutionCommandUpdate::FailedVms;

   // The inventory, placement and remediator references must be set.
   ExecutionManagerImpl();

   // ExecutionManager
   bool ExecuteRecommendation(const Lattix::Ref<Ivex::SimpleHostRecommendation>& recommendation) override;
   bool RemediateVm(const std::string& vmId, const std::string& lockOwner,
                    const std::vector<std::string>& targetHosts) override;
   bool TerminateVmOnHost(const std::string& vmId, const std::string& hostId) override;
   void ActionCompleted(const Lattix::Ref<CommandAction>& action) override;
   void ExecuteCommand(const Lattix::Ref<ExecutionCommand>& command) override;
   void AnswerVmQuestion(const std::string& vmId, const Lattix::Ref<Zeb::Vm::QuestionInfo>& question) override;
   void MonitorVm(const std::string& kelpdVmId, bool monitor) override;
   bool IsMonitoredVmRegistered(const std::string& kelpdVmId) override;

   // Module life.
   bool Start();
   void ReadOptions();
   void UpdateClusterConfig(const Ivex::Cluster::ClusterConfigValues& values);
   void DumpState(Lattix::Writer* writer);
   // On "ExecutionInterruptHandlerQueue".
   void HandleExecutionInterrupt(const Lattix::Ref<Notifications::ExecutionInterrupt>& interrupt);
   void SetClusterState(int32_t state);

   // Peer messages 12, 13, 33 and 34; reader threads.
   void RegisterMsgHandlers();
   void DispatchMessage(MsgConnection* connection, MsgLib::Msg* message);
   // Readers: false rejects the message (the connection is closed).
   bool OnExecutionMsg(const std::string& peerHostId, MsgLib::Msg* message);
   bool OnExecutionUpdateMsg(const std::string& peerHostId, MsgLib::Msg* message);
   bool OnTerminateVmMsg(const std::string& peerHostId, MsgLib::Msg* message);
   bool OnTerminateVmUpdateMsg(const std::string& peerHostId, MsgLib::Msg* message);
   // Whether the message may count: 12 and 33 only while Slave on the
   // connection to the current master, 13 and 34 only while Master from a
   // current slave's connection; otherwise logged at error, for the caller to
   // drop it (connection kept).
   bool IsFromExpectedPeer(MsgConnection* connection, int32_t type);

   // Master side.
   void ConstructCommands(const Lattix::Ref<Ivex::SimpleHostRecommendation>& recommendation);
   bool RestartFtSecondary(const std::string& targetHostKey, const std::string& primaryVmId);
   void RunCommand(const std::string& targetHostKey, const Lattix::Ref<ExecutionCommand>& command);
   void SendCommandToSlave(const Lattix::Ref<ExecutionCommand>& command, const std::string& hostId);
   void HandleSendFailure(const Lattix::Ref<ExecutionCommand>& command, const std::string& hostId,
                          const std::string& faultTypeName);
   // A decoded type 13 or 34; senderHostId: the connection's peer.
   void ProcessExecutionUpdate(const std::string& senderHostId, const Lattix::Ref<ExecutionCommandUpdate>& update);
   void ProcessTerminateVmUpdate(const std::string& senderHostId,
                                 const Lattix::Ref<RemediationCommandUpdate>& update);
   // A new command's id from this host's id and commandSequence.
   std::string NewCommandId();

   // Command execution and results.
   void ProcessActionCompletion(const Lattix::Ref<CommandAction>& action);
   // Timed work item.
   void SendPendingUpdates();

   // Remediation.
   bool RemediateOnHosts(const std::string& vmId, const std::string& lockOwner,
                         const std::vector<std::string>& targetHosts, bool skipLockOwnerCheck);
   void EnqueueRemediator(const std::string& vmId, const std::string& lockOwner, bool skipLockOwnerCheck);
   // On "RemediationHandlerQueue".
   void Remediate(const std::string& vmId, const std::string& lockOwner, bool skipLockOwnerCheck);
   void FetchVmResourcePool(const std::string& vmId);
   void CompleteRemediation(const std::string& vmId, bool success, const Lattix::Ref<Plexo::MethodFault>& fault,
                            bool skipLockOwnerCheck);
   void ProcessRemediationActionCompletion(const std::string& vmId, bool success,
                                           const Lattix::Ref<Plexo::MethodFault>& fault, bool skipLockOwnerCheck);
   // Timed work item.
   void SendRemediationUpdate(bool skipLockOwnerCheck);

   // VM questions.
   bool AnswerQuestion(const std::string& vmId, const std::string& questionId, const std::string& choiceKey);

   // For the tests and the actions.
   VmPlacementActionScheduler* GetScheduler() const { return scheduler.Get(); }
   int32_t GetClusterState() const { return clusterState.load(); }
   const RetryPolicy& GetRetryPolicy() const { return retryPolicy; }
   Ivex::Inventory::InventoryManager* GetInventory() const { return inventory.Get(); }
   Ivex::Placement::PlacementManager* GetPlacement() const { return placement.Get(); }
   YoxMutex* GetExecutionLock() const { return executionLock.Get(); }
   Ivex::WorkQueue* GetInterruptQueue() const { return interruptQueue.Get(); }
   // For the tests: the results (completed and failed) in the remediation batch of one kind not yet sent.
   size_t BatchedRemediationResults(bool skipLockOwnerCheck);

protected:
   ~ExecutionManagerImpl() override;

private:
   // "OvoExecution" (6): pendingUpdates, updateSendScheduled, qavOptions; the
   // scheduler's mutex too.
   Lattix::Ref<YoxMutex> executionLock;
   Lattix::Ref<Ivex::Inventory::InventoryManager> inventory;
   Lattix::Ref<Ivex::Placement::PlacementManager> placement;
   Lattix::Ref<Ivex::Inventory::DuplicateVmRemediator> remediator;
   RetryPolicy retryPolicy;
   Ivex::Cluster::ClusterConfigValues qavOptions;
   // "OvoExecutionInterrupt" (6): monitoredVms.
   Lattix::Ref<YoxMutex> interruptLock;
   // Host-agent VM id to "still registered".
   std::unordered_map<std::string, bool> monitoredVms;
   std::atomic<int32_t> commandSequence{0};
   Lattix::Ref<VmPlacementActionScheduler> scheduler;
   // "RemediateExecution" (6): the four remediation fields.
   Lattix::Ref<YoxMutex> remediationLock;
   Lattix::Ref<RemediationCommandUpdate> pendingRemediationUpdate;
   std::atomic<bool> remediationSendScheduled{false};
   Lattix::Ref<RemediationCommandUpdate> pendingSkipRemediationUpdate;
   std::atomic<bool> skipRemediationSendScheduled{false};
   // Command type to the update being batched for it.
   std::map<int32_t, Lattix::Ref<ExecutionCommandUpdate>> pendingUpdates;
   std::atomic<bool> updateSendScheduled{false};
   // Notifications::ClusterState; written by the listener, read without a lock.
   std::atomic<int32_t> clusterState{Notifications::CLUSTER_STARTUP};
   Lattix::Ref<ClusterStateListener> clusterStateListener;
   Lattix::Ref<DumpStateListener> dumpStateListener;
   Lattix::Ref<ClusterConfigListener> clusterConfigListener;
   Lattix::Ref<ExecutionInterruptListener> executionInterruptListener;
   Lattix::Ref<Ivex::WorkQueue> interruptQueue;
   Lattix::Ref<Ivex::WorkQueue> unregisterQueue;
   Lattix::Ref<Ivex::WorkQueue> remediationQueue;
};

// The process-wide implementation; null before InitModule or when a test
// installed another ExecutionManager.
Lattix::Ref<ExecutionManagerImpl> GetExecutionManagerImpl();

} // namespace Execution
} // namespace Ivex
