#include "agent/dakt/DaktVmReservationManagerImpl.h"

#include <mutex>

#include <string>

#include "agent/interfaces/ClusterManager.h"
#include "agent/dakt/DaktLog.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/interfaces/PlacementTypes.h"
#include "common/WorkItem.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Dakt {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace {

// Never destroyed: pool threads may still ask for the manager while the
// process exits.
Ref<DaktVmReservationManager>& ManagerReference()
{
   static Ref<DaktVmReservationManager>* manager = new Ref<DaktVmReservationManager>();
   return *manager;
}

std::mutex& ManagerReferenceMutex()
{
   static std::mutex* mutex = new std::mutex;
   return *mutex;
}

void WriteText(Lattix::Writer* writer, const std::string& text)
{
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

} // namespace

DaktVmReservationManagerImpl::DaktVmReservationManagerImpl()
   : _lock(new YoxMutex("DaktVmReservation", 2)),
     _repository(new DaktVmReservationRepository())
{
   // The callback holds no reference: the manager lives as long as the process.
   DaktVmReservationManagerImpl* self = this;
   _reservationRequestCallback = new YoxScheduledSingleCallback([self]() { self->HandOverPendingRequests(); });
}

DaktVmReservationManagerImpl::~DaktVmReservationManagerImpl()
{
   _reservationRequestCallback->Stop();
}

bool DaktVmReservationManagerImpl::Start()
{
   Notifications::Notification<Notifications::VmStateChange>::AddListener(this);
   Notifications::Notification<Notifications::HostStateChange>::AddListener(this);
   Notifications::Notification<Notifications::VmReservationRequest>::AddListener(this);
   Notifications::Notification<Notifications::ClusterStateChange>::AddListener(this);
   Notifications::Notification<Notifications::DumpStateChange>::AddListener(this);
   return true;
}

void DaktVmReservationManagerImpl::GetReservations(ReservationMap& out)
{
   out.clear();
   DaktVmReservationRepository::Reservations reservations;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      _repository->CopyReservations(reservations);
   }
   for (const auto& entry : reservations) {
      out[entry.first] = std::make_pair(entry.second.hostId, entry.second.placementType);
   }
   if (!out.empty()) {
      DaktLog(LOG_VERBOSE, "%1 Vms have reservations.", static_cast<int64_t>(out.size()));
   }
}

bool DaktVmReservationManagerImpl::CancelReservation(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   return _repository->CancelReservation(vmId);
}

bool DaktVmReservationManagerImpl::IsDaktReservationType(int32_t placementType)
{
   return Placement::IsReservationType(placementType);
}

bool DaktVmReservationManagerImpl::IsDaktReservationTypeName(const std::string& typeName)
{
   Ivex::PlacementType type;
   return Placement::PlacementTypeFromName(typeName, type) && IsDaktReservationType(static_cast<int32_t>(type));
}

void DaktVmReservationManagerImpl::Handle(
   const Notifications::Notification<Notifications::VmReservationRequest>* notification)
{
   DaktLog(LOG_TRIVIA, "Get a new reservation request");
   const Notifications::VmReservationRequest* request = notification->GetChange();
   ProcessReservationRequest(request->placementTypes, request->hostId, request->issueTime);
}

void DaktVmReservationManagerImpl::ProcessReservationRequest(
   const Notifications::VmReservationRequest::PlacementTypes& vms, const std::string& hostId, int64_t issueTime)
{
   if (!IsMaster()) {
      DaktLog(LOG_TRIVIA, "Skip for non-master.");
      return;
   }
   // The repository takes an empty host for any host: such a request would
   // match, answer to no host and so cancel, another host's reservation.
   if (hostId.empty()) {
      DaktLog(LOG_ERROR, "A reservation request without a requesting host. Ignore");
      return;
   }
   bool added = false;
   ReservationResults existing;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      for (const auto& entry : vms) {
         const std::string& vmId = entry.first;
         const int32_t type = entry.second;
         if (vmId.empty()) {
            DaktLog(LOG_ERROR, "A reservation request without a vm id. Ignore");
            continue;
         }
         if (!IsDaktReservationType(type)) {
            DaktLog(LOG_ERROR, "A reservation request with invalid type %1 for vm %2. Ignore", type, vmId);
            continue;
         }
         DaktLog(LOG_VERBOSE, "A reservation request with type %1 for vm %2.", type, vmId);
         if (_repository->HasRequest(vmId, hostId, issueTime)) {
            std::string reservedHost;
            int32_t reservedType = 0;
            if (_repository->GetReservation(vmId, reservedHost, reservedType)) {
               if (reservedType == type) {
                  DaktLog(LOG_INFO, "Return existing result for reservation request type %1 for vm %2 from host %3",
                          type, vmId, hostId);
                  Ref<Ivex::VmReservationResult>& result = existing[hostId];
                  if (result == nullptr) {
                     result = new Ivex::VmReservationResult();
                  }
                  Ivex::VmReservationResult::Entry answer;
                  answer.vmId = vmId;
                  answer.result = Ivex::VmReservationResult::ENOUGH_RESOURCE;
                  answer.requestIssueTime = issueTime;
                  result->entries.push_back(answer);
                  continue;
               }
            } else {
               DaktLog(LOG_INFO, "A reservation request type for vm %1 is being processed. Ignore the incoming for type %2",
                       vmId, type);
               continue;
            }
         }
         _repository->CancelReservation(vmId);
         _repository->AddRequest(vmId, hostId, issueTime, type);
         _pendingPlacements[vmId] = static_cast<Ivex::PlacementType>(type);
         added = true;
      }
   }
   if (!existing.empty()) {
      Ref<DaktVmReservationManagerImpl> self(this);
      ScheduleWorkItem([self, existing]() { self->SendReservationResults(existing); });
   }
   if (added) {
      DaktLog(LOG_VERBOSE, "Schedule _reservationRequestCallback in %1 seconds",
              static_cast<int64_t>(kBatchDelayMicros / 1000000));
      _reservationRequestCallback->Request(kBatchDelayMicros, false);
   }
}

void DaktVmReservationManagerImpl::HandOverPendingRequests()
{
   if (!IsMaster()) {
      DaktLog(LOG_TRIVIA, "Skip for non-master.");
      return;
   }
   Placement::PlacementManager::VmTypes vms;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      for (const auto& entry : _pendingPlacements) {
         if (_repository->HasRequest(entry.first)) {
            vms.insert(entry);
         }
      }
      _pendingPlacements.clear();
   }
   if (vms.empty()) {
      return;
   }
   DaktLog(LOG_TRIVIA, "Add %1 VM for placement", static_cast<int64_t>(vms.size()));
   Ref<Placement::PlacementManager> placement = Placement::GetPlacementManager();
   if (placement != nullptr) {
      placement->AddVmsToPlace(vms);
   }
}

void DaktVmReservationManagerImpl::ScheduleCleanup(int64_t delayMicros)
{
   // Called with _lock held; the timer's work item runs later on the pool.
   Ref<DaktVmReservationManagerImpl> self(this);
   Ref<Lattix::System::ScheduledItem> timer;
   ScheduleTimedWorkItem([self]() { self->ExpiryCleanup(); }, static_cast<uint64_t>(delayMicros), timer, false);
   _isCleanupScheduled = true;
}

void DaktVmReservationManagerImpl::ExpiryCleanup()
{
   bool removedAny = false;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      if (_repository->RemoveExpired(kReservationLifetimeSeconds, removedAny)) {
         ScheduleCleanup(kCleanupRetryMicros);
      } else {
         _isCleanupScheduled = false;
      }
   }
   if (!removedAny) {
      return;
   }
   // Freed capacity on the local host: placement evaluates again.
   Ref<Placement::PlacementManager> placement = Placement::GetPlacementManager();
   if (placement == nullptr) {
      return;
   }
   Ref<Notifications::HostStateChange> change(new Notifications::HostStateChange(Inventory::kLocalHostKey));
   change->capacityIncreased = true;
   placement->OnHostStateChanges({change});
}

void DaktVmReservationManagerImpl::Handle(const Notifications::Notification<Notifications::VmStateChange>* notification)
{
   if (!IsMaster()) {
      return;
   }
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   const std::string localHost = inventory != nullptr ? inventory->GetLocalHostKey() : std::string();
   std::string localHostId;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (cluster != nullptr) {
      cluster->GetHostId(localHostId);
   }
   DaktVmReservationRepository::Requests requests;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      _repository->CopyRequests(requests);
   }
   DaktVmReservationRepository::IdSet cancel;
   for (const Ref<Notifications::VmStateChange>& change : notification->changes) {
      auto request = requests.find(change->id);
      if (request == requests.end()) {
         continue;
      }
      if (change->removed == 1) {
         DaktLog(LOG_VERBOSE, "Remove reservation for non-existing VM %1", change->id);
         cancel.insert(change->id);
         continue;
      }
      if (change->isProtected.has_value() && !*change->isProtected) {
         DaktLog(LOG_VERBOSE, "Remove reservation for unprotected VM %1", change->id);
         cancel.insert(change->id);
         continue;
      }
      if (change->pwrState.has_value() && *change->pwrState == Inventory::POWERED_ON) {
         Ref<Inventory::Vm> vm;
         if (inventory == nullptr || !inventory->GetVm(change->id, vm) || vm == nullptr) {
            DaktLog(LOG_VERBOSE, "Igore non-existing VM %1", change->id);
            continue;
         }
         std::string host = request->second.hostId;
         if (!localHostId.empty() && host == localHostId) {
            host = localHost;
         }
         // A request without a host id runs on no host the inventory lists.
         if (host.empty() || !vm->IsOnHost(host)) {
            DaktLog(LOG_VERBOSE,
                    "Remove reservation for VM %1 because it is not running on the host that sent the original "
                    "request: %2 ",
                    change->id, request->second.hostId);
            cancel.insert(change->id);
         }
      }
   }
   if (!cancel.empty()) {
      YoxMutex::ScopedLock hold(_lock.Get());
      _repository->CancelReservations(cancel);
   }
}

void DaktVmReservationManagerImpl::Handle(
   const Notifications::Notification<Notifications::HostStateChange>* notification)
{
   if (!IsMaster()) {
      return;
   }
   DaktVmReservationRepository::IdSet hosts;
   for (const Ref<Notifications::HostStateChange>& change : notification->changes) {
      if (change->state.has_value() && *change->state != Inventory::SLAVE_LIVE) {
         DaktLog(LOG_VERBOSE, "Canceling VM reservation for non-live host %1", change->hostId);
         hosts.insert(change->hostId);
      }
      if (change->removed) {
         DaktLog(LOG_VERBOSE, "Canceling VM reservation for removed host %1", change->hostId);
         hosts.insert(change->hostId);
      }
   }
   if (!hosts.empty()) {
      YoxMutex::ScopedLock hold(_lock.Get());
      _repository->RemoveRequestsFromHosts(hosts);
   }
}

void DaktVmReservationManagerImpl::Handle(
   const Notifications::Notification<Notifications::ClusterStateChange>* notification)
{
   const bool master = notification->GetChange()->state == Notifications::CLUSTER_MASTER;
   if (master == _isMaster) {
      return;
   }
   if (master) {
      YoxMutex::ScopedLock hold(_lock.Get());
      _repository->Clear();
      _pendingPlacements.clear();
      _isCleanupScheduled = false;
   }
   _isMaster = master;
}

void DaktVmReservationManagerImpl::Handle(
   const Notifications::Notification<Notifications::DumpStateChange>* notification)
{
   if (!IsMaster()) {
      return;
   }
   Lattix::Writer* writer = notification->GetChange()->writer;
   if (writer == nullptr) {
      return;
   }
   DaktVmReservationRepository::Reservations reservations;
   DaktVmReservationRepository::Requests requests;
   YoxMutex::ScopedLock hold(_lock.Get());
   _repository->CopyReservations(reservations);
   _repository->CopyRequests(requests);
   WriteText(writer, "\nMODULE=DAKT\n");
   WriteText(writer, "List of VMs with resource reservation (Num Elements = " + std::to_string(reservations.size()) +
                        ")\n");
   for (const auto& entry : reservations) {
      WriteText(writer, "VmId = " + entry.first + " , ReservedHostId = " + entry.second.hostId +
                           " , ReservationType = " + std::to_string(entry.second.placementType) + "\n");
   }
   WriteText(writer, "List of VMs with pending reservation request (Num Elements = " +
                        std::to_string(requests.size()) + ")\n");
   for (const auto& entry : requests) {
      WriteText(writer, "VmId = " + entry.first + " , IdOfHostIssueRequest = " + entry.second.hostId +
                           " , requestIssueTime = " + std::to_string(entry.second.issueTime) +
                           ", ReservationType = " + std::to_string(entry.second.placementType) + "\n");
   }
}

Ref<DaktVmReservationManager> GetDaktVmReservationManager()
{
   std::lock_guard<std::mutex> hold(ManagerReferenceMutex());
   return ManagerReference();
}

void SetDaktVmReservationManager(const Ref<DaktVmReservationManager>& manager)
{
   std::lock_guard<std::mutex> hold(ManagerReferenceMutex());
   ManagerReference() = manager;
}

bool InitModule()
{
   Ref<DaktVmReservationManagerImpl> manager;
   {
      std::lock_guard<std::mutex> hold(ManagerReferenceMutex());
      if (ManagerReference() != nullptr) {
         return true;
      }
      manager = new DaktVmReservationManagerImpl();
      ManagerReference() = manager;
   }
   GetDaktLogger();
   return manager->Start();
}

} // namespace Dakt
} // namespace Ivex
