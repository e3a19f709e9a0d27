#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/common/WorkQueue.h"
#include "agent/interfaces/VmReservationResult.h"
#include "agent/policies/vmOperations/ComponentStates.h"
#include "agent/policies/vmOperations/DaktConfigProvider.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/State.h"
#include "agent/policies/vmOperations/VmMonitoringConfigProvider.h"
#include "agent/policies/vmOperations/VmOpTable.h"
#include "common/YoxMutex.h"
#include "common/YoxScheduledSingleCallback.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WeakLink.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.h"

namespace Ivex {
namespace Policies {
namespace VmOperations {

// Turns one policy's operation table into actions: the policy's events go
// into the table under `_lock`; ProcessPendingWork evaluates it, collects the
// due work with the pending-work visitor and starts it without `_lock`; the
// completions go back into the states and ask for a rescan.
//
// The fields are the manager's state as its work steps, completions and
// tests read them; `_lock` guards the table and `_daktReservationRequests`.
// The rescan callback reaches the manager through a weak link: a pending or
// running rescan never keeps a released manager alive.
class VmOperationsManager : public Lattix::WeakLinkableImpl<Lattix::ObjectImpl> {
public:
   class VmResetOperation;
   class VmImmediateResetOperation;
   class VmTerminateOperation;
   class RequestVmReservationOperation;

   using FailureTypes = std::map<std::string, VmHealth::FailureType>;
   using TerminateStates = std::map<std::string, Lattix::Ref<TerminateState>>;
   using ReservationRequests = std::unordered_map<std::string, Lattix::Ref<RequestVmReservationOperation>>;

   explicit VmOperationsManager(const Lattix::Ref<WorkQueue>& workQueue);

   // Events; each takes `_lock` and answers whether the table accepted it.
   bool Place(const std::string& vmId, Ivex::PlacementType type);
   bool Cancel(const std::string& vmId, Ivex::PlacementType type);
   bool Monitor(const std::string& vmId, int64_t seconds);
   bool ImmediateReset(const std::string& vmId);
   bool CancelImmediateReset(const std::string& vmId);
   bool MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed);
   // Every VM of the table.
   void MonitorHeartbeat(HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed);
   bool MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state);
   void MonitorComponent(ComponentType type, ComponentState state);

   // Null is fatal; also set in the table.
   void SetVmMonitoringConfigProvider(const Lattix::Ref<VmMonitoringConfigProvider>& provider);
   void SetDaktConfigProvider(const Lattix::Ref<DaktConfigProvider>& provider);

   // From the policy queue's post hook and from the rescan callback.
   void ProcessPendingWork();
   virtual void Dump(Lattix::Writer* writer, int32_t indentation);

   // Resets, terminations and I/O statistics checks. Each Perform step is
   // fatal when the caller holds `_lock`.
   void PerformIoStatsChecks(const FailureTypes& checks);
   // heartbeatType: the failure type (1 or 2) the check is for.
   void StartCheckVmMetrics(const std::string& vmId, int32_t heartbeatType, int32_t intervalSeconds);
   // The statistics callback: the answer or null, the error or null.
   void ProcessVmMetrics(const std::string& vmId, Zeb::PerformanceManager::EntityMetric* answer,
                         const Lattix::Exception* error);
   void OnIoStatsChecked(const std::string& vmId, bool ioActive);
   void PerformResets(const FailureTypes& resets);
   void PerformImmediateResets(const std::vector<std::string>& vmIds);
   void PerformTerminations(const TerminateStates& terminations);
   // Completions, on the threads of the asynchronous callbacks.
   void OnResetCompleted(const std::string& vmId, bool succeeded, const Lattix::Exception* error);
   void OnImmediateResetCompleted(const std::string& vmId, bool succeeded);
   void OnTerminateCompleted(const std::string& vmId, const Lattix::Ref<TerminateState>& state, bool succeeded,
                             const Lattix::Exception* error);

   // Component-protection reservation requests.
   void PerformVmReservationRequest(const TerminateStates& requests);
   // With `_lock` held (fatal otherwise).
   void OnReservationResult(const std::string& vmId, const Lattix::Ref<TerminateState>& state,
                            Ivex::VmReservationResult::ResultValue result);
   // Null is fatal.
   void ApplyReservationResults(const Lattix::Ref<Ivex::VmReservationResult>& results);
   // The listener of peer message 29.
   void HandleReservationResultMsg(MsgConnection* connection, MsgLib::Msg* message);
   // Notifications::ClusterState.
   void HandleClusterStateChange(int32_t state);
   // The text of message 29 as a record; false (out unchanged) when it does
   // not read.
   static bool DeserializeVmReservationResult(const std::string& text, Lattix::Ref<Ivex::VmReservationResult>& out);

   // Asks for a run of ProcessPendingWork delaySeconds from now; false when
   // one was already pending.
   bool RequestRescan(int64_t delaySeconds);

   Lattix::Ref<YoxScheduledSingleCallback> _rescanCallback;
   const int64_t _rescanDelaySecs = 3;
   Lattix::Ref<VmOpTable> _vmOpTable;
   Lattix::Ref<WorkQueue> _workQueue;
   // "VmOperationsManager", rank 2.
   Lattix::Ref<YoxMutex> _lock;
   Lattix::Ref<VmMonitoringConfigProvider> _vmMonitoringConfigProvider;
   Lattix::Ref<DaktConfigProvider> _daktConfigProvider;
   // Sent to the master and not answered yet.
   ReservationRequests _daktReservationRequests;

protected:
   ~VmOperationsManager() override;

private:
   struct RescanTarget;

   // What the rescan callback's function reads the manager through.
   std::shared_ptr<RescanTarget> _rescanTarget;
};

// One reset: a screenshot, then the reset, then the reset event.
class VmOperationsManager::VmResetOperation : public Lattix::ObjectImpl {
public:
   // The VM id, whether the reset counts as done, the error or null.
   using Completion = std::function<void(const std::string& vmId, bool succeeded, const Lattix::Exception* error)>;

   VmResetOperation(const std::string& vmId, VmHealth::FailureType failureType, const Completion& completion);

   virtual void Execute();
   virtual void OnResetSucceeded();
   virtual void ResetVm();
   // Null is fatal.
   void OnResetFailed(const Lattix::Exception* error);

   std::string vmId;
   // Empty until a screenshot was taken.
   std::string screenshotPath;
   VmHealth::FailureType failureType;
   Completion completion;

protected:
   ~VmResetOperation() override = default;
};

// A reset without a screenshot, reported as "appImmediateResetRequest".
class VmOperationsManager::VmImmediateResetOperation : public VmOperationsManager::VmResetOperation {
public:
   VmImmediateResetOperation(const std::string& vmId, const Completion& completion);

   void Execute() override;
   void OnResetSucceeded() override;
   void ResetVm() override;

protected:
   ~VmImmediateResetOperation() override = default;
};

class VmOperationsManager::VmTerminateOperation : public Lattix::ObjectImpl {
public:
   using Completion = std::function<void(const std::string& vmId, const Lattix::Ref<TerminateState>& state,
                                         bool succeeded, const Lattix::Exception* error)>;

   VmTerminateOperation(const std::string& vmId, const Lattix::Ref<TerminateState>& state,
                        const Completion& completion);

   virtual void Execute();
   void TerminateVm();
   // Null is fatal.
   void OnTerminateFailed(const Lattix::Exception* error);

   std::string vmId;
   Lattix::Ref<TerminateState> state;
   Completion completion;

protected:
   ~VmTerminateOperation() override = default;
};

// One VM's reservation request to the master, pending until answered.
class VmOperationsManager::RequestVmReservationOperation : public Lattix::ObjectImpl {
public:
   using Completion = std::function<void(const std::string& vmId, const Lattix::Ref<TerminateState>& state,
                                         Ivex::VmReservationResult::ResultValue result)>;

   RequestVmReservationOperation(const std::string& vmId, const Lattix::Ref<TerminateState>& state,
                                 const Lattix::Ref<DaktConfigProvider>& daktConfigProvider,
                                 const Completion& completion);

   // Queues the request (VM id → VmReservation, the host id, now) with the
   // inventory, which sends it to the master and publishes it here.
   virtual void SendRequest(const std::string& hostId);

   std::string vmId;
   Lattix::Ref<TerminateState> state;
   // The manager's provider when the request was made; kept, not read.
   Lattix::Ref<DaktConfigProvider> _daktConfigProvider;
   Completion completion;

protected:
   ~RequestVmReservationOperation() override = default;
};

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
