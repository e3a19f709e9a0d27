#include "agent/placement/PlacementManagerImpl.h"

#include <cstdlib>
#include <limits>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/OvoMakeEvent.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementDataSourceImpl.h"
#include "agent/placement/PlacementEngine.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementPolicySettings.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/placement/PreemptibleFaultHandler.h"
#include "agent/placement/RecordRepository.h"
#include "agent/interfaces/EventManager.h"
#include "agent/interfaces/OvoServiceRequests.h"
#include "common/WorkItem.h"
#include "common/YoxConfig.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/PlexoCoreSchema.h"

using Lattix::Ref;
using namespace Lattix::Service;

namespace Ivex {
namespace Placement {

namespace {

constexpr int32_t kSlaveDead = 2;
constexpr int32_t kLodexOfCluster = 2;

// Runs the functor when the scope ends, also by an exception.
class AtScopeEnd {
public:
   explicit AtScopeEnd(std::function<void()> functor) : functor(std::move(functor)) {}
   ~AtScopeEnd()
   {
      if (functor) {
         functor();
      }
   }

private:
   std::function<void()> functor;
};

void AppendInt(Plexo::DataArray<Plexo::KeyAnyValue>& arguments, const char* key, int32_t value)
{
   Ref<Plexo::KeyAnyValue> argument(Plexo::KeyAnyValue::Create());
   argument->SetKey(key);
   argument->SetValue(Plexo::Primitive<int32_t>::Create(value));
   arguments.Append(argument.Get());
}

void PostClusterEvent(const char* typeId, const Ref<Plexo::DataArray<Plexo::KeyAnyValue>>& arguments)
{
   Ref<Zeb::Event::EventEx> event = OvoMakeEvent(std::string(), typeId, "info", arguments, std::nullopt);
   event->UnsetHost();
   Ivex::GetEventManager()->PostEvent(event.Get());
}

void RequestStateDump(int32_t reason)
{
   Ref<Ivex::OvoServiceRequests> service = Ivex::GetOvoServiceRequests();
   if (service) {
      service->RequestDump(reason);
   }
}

} // namespace

PlacementManagerImpl::PlacementManagerImpl()
   : recordRepository(new RecordRepository),
     policySettings(new PlacementPolicySettings),
     requestLock(new YoxMutex("OvoPlacementRequest", 6)),
     engineLock(new YoxMutex("OvoPlacementEngine", 6)),
     engineConfigLock(new YoxMutex("OvoPlacementEngineConfig", 5))
{
   policySettings->guard = engineConfigLock.Get();
   dataSource = new PlacementDataSourceImpl(this, Inventory::GetInventoryManager());
   preemptibleFaultHandler = new PreemptibleFaultHandler;
   reservationManager = Dakt::GetDaktVmReservationManager();
   if (!reservationManager) {
      Dakt::InitModule();
      reservationManager = Dakt::GetDaktVmReservationManager();
   }
   placementService = GetPlacementService();
   if (!placementService) {
      placementService = new PlacementServiceImpl;
      SetPlacementService(placementService);
   }
   placementService->Initialize(Ref<PlacementDataSource>(dataSource.Get()));
}

PlacementManagerImpl::~PlacementManagerImpl() {}

bool PlacementManagerImpl::Init()
{
   LATTIX_ASSERT(policySettings.Get() != nullptr);
   {
      YoxMutex::ScopedLock hold(engineConfigLock.Get());
      policySettings->ReadSettings();
   }
   Notifications::Notification<Notifications::ClusterStateChange>::AddListener(this);
   Notifications::Notification<Notifications::ClusterConfigChange>::AddListener(this);
   Notifications::Notification<Notifications::CompatListChange>::AddListener(this);
   Notifications::Notification<Notifications::HostStateChange>::AddListener(this);
   Notifications::Notification<Notifications::DumpStateChange>::AddListener(this);
   Notifications::Notification<Notifications::DsStateChange>::AddListener(this);
   return true;
}

void PlacementManagerImpl::AddVmsToPlace(const VmTypes& vms)
{
   if (!IsMaster()) {
      PlaceLog(LOG_WARNING, "Not a OVO master");
      return;
   }
   {
      YoxMutex::ScopedLock hold(requestLock.Get());
      int32_t created = 0;
      for (const auto& entry : vms) {
         if (recordRepository->AddVm(static_cast<int32_t>(entry.second), entry.first)) {
            ++created;
         }
      }
      PlaceLog(LOG_INFO, "%1 Vms added, %2 VmRecord created", vms.size(), created);
   }
   PlaceLog(LOG_VERBOSE, "Invoking the RPE + SPE Placement Engine");
   EvaluatePlacement(false);
}

void PlacementManagerImpl::AddDelayedVms(const VmTypes& vms, int32_t delaySeconds)
{
   AddDelayedVmsAt(vms, delaySeconds, NowMicros());
}

void PlacementManagerImpl::AddDelayedVmsAt(const VmTypes& vms, int32_t delaySeconds, int64_t now)
{
   if (!IsMaster()) {
      PlaceLog(LOG_WARNING, "Not a OVO master");
      return;
   }
   const int64_t delayMicros = int64_t{delaySeconds} * kMicrosPerSecond;
   const int64_t largest = std::numeric_limits<int64_t>::max();
   int64_t next;
   if (delayMicros > 0 && now > largest - delayMicros) {
      next = largest;
   } else {
      next = now + delayMicros;
   }
   YoxMutex::ScopedLock hold(requestLock.Get());
   for (const auto& entry : vms) {
      recordRepository->UpdateVm(static_cast<int32_t>(entry.second), entry.first, RecordRepository::ToBePlaced,
                                 next);
   }
   PlaceLog(LOG_INFO, "%1 VmRecords added/updated", vms.size());
}

void PlacementManagerImpl::PlaceVmsNow(const std::set<std::string>& vmIds)
{
   YoxMutex::ScopedLock hold(requestLock.Get());
   recordRepository->ResetVms(RecordRepository::VmIdSet(vmIds.begin(), vmIds.end()));
}

void PlacementManagerImpl::CancelPlacement(const VmTypeMultimap& vms)
{
   if (!IsMaster()) {
      PlaceLog(LOG_TRIVIA, "Not a OVO master");
      return;
   }
   std::vector<std::string> removed;
   {
      YoxMutex::ScopedLock hold(requestLock.Get());
      for (const auto& entry : vms) {
         if (recordRepository->RemoveVmIfType(static_cast<int32_t>(entry.second), entry.first)) {
            removed.push_back(entry.first);
         }
      }
      if (!vms.empty()) {
         PlaceLog(LOG_VERBOSE, "Removed %1 of %2 vms", removed.size(), vms.size());
      }
   }
   if (!removed.empty()) {
      preemptibleFaultHandler->EraseVmRecords(removed);
   }
}

void PlacementManagerImpl::GetRestartPriority(Ivex::PlacementType type, const std::string& vmId, bool& enabled,
                                              int32_t& priority)
{
   switch (static_cast<int32_t>(type)) {
   case 1:
      enabled = true;
      priority = dataSource->GetFtSecondaryPriority();
      return;
   case 0:
      dataSource->GetRestartPriority(vmId, enabled, priority);
      enabled = priority != 0;
      return;
   default:
      LATTIX_ASSERT(false);
   }
}

void PlacementManagerImpl::GetVmsBeingPlaced(VmsBeingPlaced& out)
{
   YoxMutex::ScopedLock hold(requestLock.Get());
   recordRepository->GetPendingExecutions(out);
   PlaceLog(LOG_VERBOSE, "%1 Vms are being placed", out.size());
}

bool PlacementManagerImpl::SetVmExecutionHost(const std::string& vmId, const std::string& hostId)
{
   YoxMutex::ScopedLock hold(requestLock.Get());
   PlaceLog(LOG_TRIVIA, "Setting execution host %1 for %2", hostId, vmId);
   return recordRepository->SetExecutionHost(vmId, hostId);
}

Ref<Ivex::ConfigInfoEx> PlacementManagerImpl::GetEngineConfig()
{
   YoxMutex::ScopedLock hold(engineConfigLock.Get());
   return engineConfig;
}

void PlacementManagerImpl::SetEngineConfig(const Ref<Ivex::ConfigInfoEx>& config)
{
   Ref<Ivex::ConfigInfoEx> previous;
   YoxMutex::ScopedLock hold(engineConfigLock.Get());
   previous = engineConfig;
   engineConfig = config;
}

Ivex::Cluster::ClusterConfigValues PlacementManagerImpl::GetConfigValues()
{
   YoxMutex::ScopedLock hold(engineConfigLock.Get());
   return policySettings->_qavOptions;
}

void PlacementManagerImpl::HandleTerminateResults(const VmIdSet& completed, const FailedVms& failed,
                                                  const std::string& hostId)
{
   preemptibleFaultHandler->OnTerminateResults(completed, failed, hostId);
   EvaluatePlacement(false);
}

void PlacementManagerImpl::OnHostStateChanges(const std::vector<Ref<Notifications::HostStateChange>>& changes)
{
   if (!IsMaster()) {
      return;
   }
   std::string localHost;
   Cluster::GetClusterManager()->GetHostId(localHost);
   bool capacity = false;
   bool lodex = false;
   RecordRepository::HostIdSet deadHosts;
   for (const auto& change : changes) {
      if (change->capacityIncreased || change->dvsSwitchInfoMap.has_value()) {
         capacity = true;
      }
      if (change->lodexVmAccessibility.value_or(false)) {
         lodex = true;
      }
      if (change->state.has_value() && *change->state == kSlaveDead) {
         LATTIX_ASSERT(change->hostId != localHost);
         deadHosts.insert(change->hostId);
      }
   }
   if (!capacity && !lodex && deadHosts.empty()) {
      return;
   }
   YoxMutex::ScopedLock hold(requestLock.Get());
   if (capacity && recordRepository->ResetStatus(RecordRepository::AwaitingRrc) > 0) {
      PlaceLog(LOG_INFO, "Reevaluated placement because of possible cluster capacity increase ");
   }
   if (!deadHosts.empty() && recordRepository->ResetExecutionsOnHosts(deadHosts) > 0) {
      PlaceLog(LOG_INFO, "Reevaluated placement because of %1 new failed hosts", deadHosts.size());
   }
   if (lodex && recordRepository->ResetStatus(RecordRepository::AwaitingLodexVmChg) > 0) {
      PlaceLog(LOG_INFO, "Reevaluated placement because of Lodex VM accessibility change");
   }
}

void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::HostStateChange>* notification)
{
   OnHostStateChanges(notification->changes);
}

void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterStateChange>* notification)
{
   Notifications::ClusterStateChange* change = notification->GetChange();
   LATTIX_ASSERT(change != nullptr);
   clusterState.store(change->state);
   PlaceLog(LOG_TRIVIA, "New cluster state is %1", change->state);
   switch (change->state) {
   case Notifications::CLUSTER_MASTER:
      ScheduleReevaluation();
      break;
   case Notifications::CLUSTER_STARTUP: {
      YoxMutex::ScopedLock hold(requestLock.Get());
      recordRepository->Clear();
      break;
   }
   default:
      break;
   }
}

void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::DumpStateChange>* notification)
{
   Notifications::DumpStateChange* change = notification->GetChange();
   LATTIX_ASSERT(change != nullptr);
   LATTIX_ASSERT(change->writer != nullptr);
   if (!IsMaster()) {
      return;
   }
   Lattix::FormatToWriter(change->writer, "\nMODULE = PlacementManagerImpl\n");
   {
      YoxMutex::ScopedLock hold(engineConfigLock.Get());
      policySettings->Dump(change->writer);
   }
   YoxMutex::ScopedLock hold(requestLock.Get());
   recordRepository->Dump(change->writer);
}

void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::CompatListChange>* notification)
{
   Notifications::CompatListChange* change = notification->GetChange();
   LATTIX_ASSERT(change != nullptr);
   if (!IsMaster()) {
      return;
   }
   YoxMutex::ScopedLock hold(requestLock.Get());
   recordRepository->RemoveVms(RecordRepository::VmIdSet(change->vms.begin(), change->vms.end()));
   RecordRepository::PendingExecutions withoutExecution;
   recordRepository->GetVmsWithoutPendingExecution(withoutExecution);
   int32_t reset = 0;
   for (const auto& entry : withoutExecution) {
      if (recordRepository->SetStatus(entry.first, RecordRepository::ToBePlaced)) {
         PlaceLog(LOG_TRIVIA, "Reset Vm %1 to ToBePlaced", entry.first);
         ++reset;
      }
   }
   PlaceLog(LOG_VERBOSE, "Reset %1 VMs to ToBePlaced state out of %2 VMs without pending execution", reset,
            withoutExecution.size());
}

void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::DsStateChange>* notification)
{
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   if (!inventory->IsVrekEnabled()) {
      return;
   }
   for (const auto& change : notification->changes) {
      if (!change->recheckLodexProtection.value_or(false)) {
         continue;
      }
      Ref<Inventory::Datastore> datastore;
      if (!inventory->GetDatastore(change->path, datastore) || !datastore) {
         PlaceLog(LOG_INFO, "Could not find datastore for path %1 in change. Skipping", change->path);
         continue;
      }
      if (datastore->LodexDsType != kLodexOfCluster) {
         continue;
      }
      YoxMutex::ScopedLock hold(requestLock.Get());
      int32_t reset = recordRepository->ResetStatus(RecordRepository::AwaitingLodexVmChg);
      if (reset > 0) {
         PlaceLog(LOG_INFO, "Reevaluated placement for %1 local Lodex VMs because of Lodex VM accessibility change",
                  reset);
      }
   }
}

void PlacementManagerImpl::ScheduleReevaluation()
{
   int32_t period;
   {
      YoxMutex::ScopedLock hold(engineConfigLock.Get());
      period = policySettings->_reevaluationIntervalSeconds;
   }
   PlaceLog(LOG_TRIVIA, "Schedule a reevaluation after %1 secs", period);
   Ref<PlacementManagerImpl> self(this);
   Ref<Lattix::System::ScheduledItem> timer;
   ScheduleTimedWorkItem([self]() { self->EvaluatePlacement(true); },
                         static_cast<uint64_t>(period) * static_cast<uint64_t>(kMicrosPerSecond), timer, false);
}

void PlacementManagerImpl::EvaluatePlacement(bool full)
{
   if (!IsMaster()) {
      PlaceLog(LOG_WARNING, "Not a OVO master");
      return;
   }
   PlaceLog(full ? LOG_TRIVIA : LOG_VERBOSE, "Reevaluate all to-be-placed Vms.");
   // Declared first: it runs after both locks below are released.
   AtScopeEnd reschedule(full ? std::function<void()>([this]() { ScheduleReevaluation(); })
                              : std::function<void()>());
   if (full) {
      YoxMutex::ScopedLock holdRequest(requestLock.Get());
      YoxMutex::ScopedLock holdConfig(engineConfigLock.Get());
      int32_t timedOut =
         recordRepository->ResetTimedOutExecutions(policySettings->_executionTimeoutSeconds, true);
      if (timedOut > 0) {
         PlaceLog(LOG_VERBOSE, "Placement of %1 vms timedout, reset.", timedOut);
      }
      if (failedExecutionSinceLastEvaluation.load()) {
         PlaceLog(LOG_VERBOSE, "There is failed execution since last evaluation, reset Vms awaiting resources");
         recordRepository->ResetStatus(RecordRepository::AwaitingRrc);
         failedExecutionSinceLastEvaluation.store(false);
      }
   }
   YoxMutex::ScopedLock holdRequest(requestLock.Get());
   YoxMutex::ScopedLock holdConfig(engineConfigLock.Get());
   IssueFailoverProgressEvents();
   LATTIX_ASSERT(placementService.Get() != nullptr);
   Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> entries(Ivex::PlacementRequestEntry::CreateArray());
   recordRepository->CollectEntries(policySettings.Get(), *entries);
   if (placementService->AppendPlacementRequestEntries(entries)) {
      PlaceLog(LOG_VERBOSE, "Appended entries to existing placement request");
      return;
   }
   PlaceLog(LOG_TRIVIA, "Creating a new placement request");
   Ref<Ivex::PlacementRequest> request;
   if (!recordRepository->BuildPlacementRequest(policySettings.Get(), request)) {
      PlaceLog(full ? LOG_TRIVIA : LOG_VERBOSE, "No place request is outstanding.");
      return;
   }
   PlaceLog(LOG_VERBOSE, "Created a new placement request. Request ID %1", request->GetRequestId());
   Ref<PlacementEngine> engine = placementService->GetPlacementEngine();
   int32_t engineId = engine ? engine->GetEngineId() : -1;
   recordRepository->RegisterRequest(request, engineId);
   PlaceLog(LOG_VERBOSE, "Added Request %1 to record repository", request->GetRequestId());
   if (placementService->SetPlacementRequest(request)) {
      PlaceLog(LOG_INFO, "Request %1 was accepted by Placement Service.", request->GetRequestId());
   } else {
      recordRepository->RemoveRequest(request->GetRequestId(), true);
      PlaceLog(LOG_INFO, "Request was NOT accepted by Placement Service.");
   }
}

void PlacementManagerImpl::IssueFailoverProgressEvents()
{
   LATTIX_ASSERT(requestLock->IsLockedByCurrentThread());
   int32_t toBePlaced = 0;
   int32_t beingPlaced = 0;
   int32_t awaitingRrc = 0;
   int32_t awaitingLodex = 0;
   bool pending = recordRepository->CountByStatus(toBePlaced, beingPlaced, awaitingRrc, awaitingLodex);
   int32_t total = toBePlaced + beingPlaced + awaitingRrc + awaitingLodex;
   if (!pending) {
      if (failoverInProgress) {
         lastReportedPendingCount = 0;
         failoverInProgress = false;
         PlaceLog(LOG_VERBOSE, "Issue failover complete event");
         PostClusterEvent("com.quandrel.dw.HA.ClusterFailoverActionCompletedEvent", nullptr);
         RequestStateDump(Ivex::OvoServiceRequests::DUMP_FAILOVER_END);
      }
      return;
   }
   if (!failoverInProgress) {
      failoverInProgress = true;
      lastReportedPendingCount = 0;
      PlaceLog(LOG_VERBOSE, "Issue failover start event for %1 Vms", total);
      Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments(Plexo::KeyAnyValue::CreateArray());
      AppendInt(*arguments, "pendingVms", total);
      PostClusterEvent("com.quandrel.dw.HA.ClusterFailoverActionInitiatedEvent", arguments);
      RequestStateDump(Ivex::OvoServiceRequests::DUMP_FAILOVER_START);
      return;
   }
   LATTIX_ASSERT(total >= 1);
   int32_t threshold = static_cast<int32_t>(YoxConfig::GetLong(20, "ovo.failoverInProgressThreshold"));
   int32_t last = lastReportedPendingCount;
   bool report;
   if (last == 0) {
      report = true;
   } else if (last < 0) {
      report = false;
   } else {
      int32_t change = std::abs(((total - last) * 100) / last);
      report = change > threshold;
   }
   if (report) {
      PlaceLog(LOG_VERBOSE,
               "Failover operation in progress on %1 Vms: %2 VMs being restarted, %3 VMs waiting for a retry, %4 "
               "VMs waiting for resources, %5 inaccessible Lodex VMs.",
               total, beingPlaced, toBePlaced, awaitingRrc, awaitingLodex);
      Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments(Plexo::KeyAnyValue::CreateArray());
      AppendInt(*arguments, "numBeingPlaced", beingPlaced);
      AppendInt(*arguments, "numToBePlaced", toBePlaced);
      AppendInt(*arguments, "numAwaitingResource", awaitingRrc);
      AppendInt(*arguments, "numAwaitingLodexVmChange", awaitingLodex);
      PostClusterEvent("com.quandrel.dw.HA.ClusterFailoverInProgressEvent", arguments);
   }
   lastReportedPendingCount = total;
}

void PlacementManagerImpl::OnRequestEnded(int32_t requestId, bool failed)
{
   YoxMutex::ScopedLock hold(requestLock.Get());
   recordRepository->RemoveRequest(requestId, failed);
}

void PlacementManagerImpl::GetVmsWaitingForPreemption(std::set<std::string>& vms)
{
   preemptibleFaultHandler->GetVmsWaitingForPreemption(vms);
}

bool PlacementManagerImpl::ClearVmExecutionHistory(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(requestLock.Get());
   return recordRepository->ClearExecutionHistory(vmId);
}

void PlacementManagerImpl::ClearAllExecutionHistory()
{
   YoxMutex::ScopedLock hold(requestLock.Get());
   recordRepository->ClearAllExecutionHistory();
}

bool PlacementManagerImpl::HasNoFailoverAttempts(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(requestLock.Get());
   return recordRepository->GetAttemptCount(vmId) == 0;
}

std::string PlacementManagerImpl::GetTerminationHost(const std::string& vmId)
{
   return preemptibleFaultHandler->GetTerminationHost(vmId);
}

bool PlacementManagerImpl::CanRetryTermination(const std::string& vmId)
{
   return preemptibleFaultHandler->CanRetryTermination(vmId);
}

Ref<PlacementManagerImpl::PlacementDataSourceImpl> PlacementManagerImpl::GetDataSource()
{
   return dataSource;
}

Ref<PlacementManagerImpl> GetPlacementManagerImpl()
{
   Ref<PlacementManager> manager = GetPlacementManager();
   LATTIX_ASSERT(manager.Get() != nullptr);
   auto* impl = dynamic_cast<PlacementManagerImpl*>(manager.Get());
   LATTIX_ASSERT(impl != nullptr);
   return Ref<PlacementManagerImpl>(impl);
}

bool InitModule()
{
   GetPlacementLogger();
   ReadRemoteEngineTimeouts();
   Ref<PlacementManagerImpl> manager(new PlacementManagerImpl);
   if (!manager->Init()) {
      return false;
   }
   SetPlacementManager(Ref<PlacementManager>(manager.Get()));
   return true;
}

} // namespace Placement
} // namespace Ivex
