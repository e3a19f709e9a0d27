// The execution manager's construction, module start, listeners, options,
// watched VMs and state dump.
#include "agent/execution/ExecutionManagerImpl.h"

#include <string>

#include "agent/common/OvoUtil.h"
#include "agent/execution/ExecutionLog.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "agent/interfaces/PlacementManager.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

constexpr int64_t kDefaultUpdateBatchIntervalSeconds = 10;
// The failover limit a configuration without a positive value gets.
constexpr int32_t kDefaultFailoverConcurrency = 32;

Ref<ExecutionManager>& ManagerReference()
{
   static Ref<ExecutionManager>* reference = new Ref<ExecutionManager>();
   return *reference;
}

} // namespace

Ref<ExecutionManager> GetExecutionManager()
{
   return ManagerReference();
}

void SetExecutionManager(const Ref<ExecutionManager>& manager)
{
   ManagerReference() = manager;
}

Ref<ExecutionManagerImpl> GetExecutionManagerImpl()
{
   return Ref<ExecutionManagerImpl>(dynamic_cast<ExecutionManagerImpl*>(ManagerReference().Get()));
}

bool InitModule()
{
   GetExecLogger();
   if (!Placement::GetPlacementManager()) {
      ExecLog(LOG_ERROR, "Execution module cannot start without a placement manager");
      return false;
   }
   Ref<ExecutionManagerImpl> manager(new ExecutionManagerImpl());
   SetExecutionManager(manager);
   return manager->Start();
}

ExecutionManagerImpl::ExecutionManagerImpl()
   : executionLock(new YoxMutex("OvoExecution", 6)), interruptLock(new YoxMutex("OvoExecutionInterrupt", 6))
{
   scheduler = new VmPlacementActionScheduler(executionLock);
   scheduler->SetMaxConcurrency(ACTION_START_SECONDARY, 1);
   inventory = Inventory::GetInventoryManager();
   LATTIX_ASSERT(inventory);
   placement = Placement::GetPlacementManager();
   LATTIX_ASSERT(placement);
   remediator = Inventory::GetDuplicateVmRemediator();
   LATTIX_ASSERT(remediator);
   clusterStateListener = new ClusterStateListener(this);
   dumpStateListener = new DumpStateListener(this);
   clusterConfigListener = new ClusterConfigListener(this);
   executionInterruptListener = new ExecutionInterruptListener(this);
   interruptQueue = new Ivex::WorkQueue("ExecutionInterruptHandlerQueue", 1);
   unregisterQueue = new Ivex::WorkQueue("OvoExecUnregisterVmQ", 2);
   remediationLock = new YoxMutex("RemediateExecution", 6);
   remediationQueue = new Ivex::WorkQueue("RemediationHandlerQueue", 1);
   Notifications::Notification<Notifications::ClusterStateChange>::AddListener(clusterStateListener.Get());
   Notifications::Notification<Notifications::DumpStateChange>::AddListener(dumpStateListener.Get());
   Notifications::Notification<Notifications::ClusterConfigChange>::AddListener(clusterConfigListener.Get());
   Notifications::Notification<Notifications::ExecutionInterrupt>::AddListener(executionInterruptListener.Get());
}

ExecutionManagerImpl::~ExecutionManagerImpl()
{
   Notifications::Notification<Notifications::ClusterStateChange>::RemoveListener(clusterStateListener.Get());
   Notifications::Notification<Notifications::DumpStateChange>::RemoveListener(dumpStateListener.Get());
   Notifications::Notification<Notifications::ClusterConfigChange>::RemoveListener(clusterConfigListener.Get());
   // The listeners point at this manager: none may outlive it on the bus.
   Notifications::Notification<Notifications::ExecutionInterrupt>::RemoveListener(executionInterruptListener.Get());
}

void ExecutionManagerImpl::ClusterStateListener::Handle(
   const Notifications::Notification<Notifications::ClusterStateChange>* notification)
{
   owner->SetClusterState(notification->GetChange()->state);
}

void ExecutionManagerImpl::DumpStateListener::Handle(
   const Notifications::Notification<Notifications::DumpStateChange>* notification)
{
   owner->DumpState(notification->GetChange()->writer);
}

void ExecutionManagerImpl::ClusterConfigListener::Handle(
   const Notifications::Notification<Notifications::ClusterConfigChange>* notification)
{
   const Notifications::ClusterConfigChange* change = notification->GetChange();
   ExecLog(LOG_VERBOSE, "Get a new cluster config");
   owner->UpdateClusterConfig(change->values);
}

void ExecutionManagerImpl::ExecutionInterruptListener::Handle(
   const Notifications::Notification<Notifications::ExecutionInterrupt>* notification)
{
   Ref<Notifications::ExecutionInterrupt> interrupt(notification->GetChange());
   Ref<ExecutionManagerImpl> manager(owner);
   owner->interruptQueue->Enqueue([manager, interrupt]() { manager->HandleExecutionInterrupt(interrupt); });
}

bool ExecutionManagerImpl::Start()
{
   ReadOptions();
   RegisterMsgHandlers();
   interruptQueue->Start();
   unregisterQueue->Start();
   remediationQueue->Start();
   return true;
}

void ExecutionManagerImpl::ReadOptions()
{
   retryPolicy = RetryPolicy();
   retryPolicy.updateBatchIntervalSeconds = static_cast<int32_t>(GetSettingInRange(
      "ovo.executionUpdateBatchIntervalSeconds", kDefaultUpdateBatchIntervalSeconds, kNonNegativeSetting));
}

void ExecutionManagerImpl::SetClusterState(int32_t state)
{
   clusterState = state;
   ExecLog(LOG_TRIVIA, "New cluster state is %1", state);
   if (state == Notifications::CLUSTER_SLAVE) {
      // The next result arms a send to the new master; what is pending stays.
      updateSendScheduled = false;
      remediationSendScheduled = false;
      skipRemediationSendScheduled = false;
   }
}

void ExecutionManagerImpl::UpdateClusterConfig(const Ivex::Cluster::ClusterConfigValues& values)
{
   int32_t failoverLimit = 0;
   {
      YoxMutex::ScopedLock hold(executionLock.Get());
      ExecLog(LOG_INFO, "Update _qavOptions");
      qavOptions = values;
      failoverLimit = qavOptions.perHostConcurrentFailoversLimit;
   }
   scheduler->SetMaxConcurrency(ACTION_FAILOVER, failoverLimit > 0 ? failoverLimit : kDefaultFailoverConcurrency);
   ExecLog(LOG_VERBOSE, "Finish processing new config");
}

void ExecutionManagerImpl::DumpState(Lattix::Writer* writer)
{
   Lattix::FormatToWriter(writer, "\n MODULE = ExecutionManagerImpl\n");
   Lattix::FormatToWriter(writer, "\t _updateBatchIntervalSeconds = %1\n", retryPolicy.updateBatchIntervalSeconds);
   Lattix::FormatToWriter(writer, "\n VmPlacement Actions:\n");
   // The scheduler takes executionLock itself.
   scheduler->Dump(writer);
   std::vector<std::string> texts;
   {
      YoxMutex::ScopedLock hold(executionLock.Get());
      for (const auto& entry : pendingUpdates) {
         std::string text;
         entry.second->Serialize(text);
         texts.push_back(text);
      }
   }
   Lattix::FormatToWriter(writer, "\t Pending Updates to Master\n");
   for (const std::string& text : texts) {
      Lattix::FormatToWriter(writer, "\t\t %1\n", text);
   }
}

void ExecutionManagerImpl::HandleExecutionInterrupt(const Ref<Notifications::ExecutionInterrupt>& interrupt)
{
   if (interrupt->question) {
      LATTIX_ASSERT(!interrupt->vmId.empty());
      AnswerVmQuestion(interrupt->vmId, interrupt->question);
      return;
   }
   LATTIX_ASSERT(interrupt->removed.has_value());
   if (!*interrupt->removed) {
      return;
   }
   LATTIX_ASSERT(!interrupt->moId.empty());
   ExecLog(LOG_VERBOSE, "Vm with kelpdId %1 is unregistered", interrupt->moId);
   YoxMutex::ScopedLock hold(interruptLock.Get());
   auto watched = monitoredVms.find(interrupt->moId);
   if (watched != monitoredVms.end()) {
      watched->second = false;
   }
}

void ExecutionManagerImpl::MonitorVm(const std::string& kelpdVmId, bool monitor)
{
   LATTIX_ASSERT(!kelpdVmId.empty());
   YoxMutex::ScopedLock hold(interruptLock.Get());
   if (!monitor) {
      monitoredVms.erase(kelpdVmId);
      return;
   }
   bool added = monitoredVms.emplace(kelpdVmId, true).second;
   if (!added) {
      ExecLog(LOG_WARNING, "Vm is already monitored kelpdVmId = %1", kelpdVmId);
   }
   LATTIX_ASSERT(added);
}

bool ExecutionManagerImpl::IsMonitoredVmRegistered(const std::string& kelpdVmId)
{
   YoxMutex::ScopedLock hold(interruptLock.Get());
   auto watched = monitoredVms.find(kelpdVmId);
   LATTIX_ASSERT(watched != monitoredVms.end());
   return watched->second;
}

} // namespace Execution
} // namespace Ivex
