/*
 * Records a policy's VM events as states and turns those states into work. The event methods take
 * _lock, change the table and log the outcome, but start nothing themselves. ProcessPendingWork
 * evaluates the table under _lock and gathers the due work in a local visitor, then releases _lock
 * before it calls the placement manager, the inventory and the Perform steps. When the visitor
 * reports that another look is needed, it schedules itself again through the rescan callback,
 * which finds the manager through a target object shared by both.
 */
#include "agent/policies/vmOperations/VmOperationsManager.h"

#include <mutex>

#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/interfaces/PlacementTypes.h"
#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyClock.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/PolicyUtils.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "agent/policies/vmOperations/VmPendingWorkVisitor.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Policies {
namespace VmOperations {

namespace {

std::string TypeName(Ivex::PlacementType type)
{
   return Placement::PlacementTypeName(static_cast<int32_t>(type));
}

// Logs an event's outcome by the table's result (verbose for a new or changed
// state, error for a failed transition, nothing for an unchanged one) and
// answers whether the table accepted the event. The format's %1 is the VM id,
// %2 the outcome, the arguments follow.
template <typename... Arguments>
bool ReportTransition(uint32_t result, bool logAdded, const char* format, const std::string& vmId,
                      const Arguments&... arguments)
{
   LATTIX_ASSERT(result <= VmOpTable::FAILED);
   if (result == VmOpTable::FAILED) {
      PolicyLog(LOG_ERROR, format, vmId, "Could not transition", arguments...);
      return false;
   }
   // Cancel passes logAdded as false, so cancelling for a VM that had no live state logs nothing.
   // An unchanged state is accepted silently too.
   if (result == VmOpTable::CHANGED || (result == VmOpTable::ADDED && logAdded)) {
      PolicyLog(LOG_VERBOSE, format, vmId, "Transitioned", arguments...);
   }
   return true;
}

// The log lines of an event applied to every VM: VMs that entered a state,
// that changed state, whose transition failed; %1 is the count.
struct BulkTexts {
   const char* entered;
   const char* transitioned;
   const char* failed;
};

constexpr BulkTexts kHeartbeatTexts = {
   "%1 VMs entered into a heartbeat monitoring state. type=%2, value=%3",
   "%1 VMs transitioned to a heartbeat monitoring state. type=%2, value=%3",
   "%1 VMs encountered errors in transitioning to a heartbeat monitoring state. type=%2, value=%3",
};

constexpr BulkTexts kComponentTexts = {
   "%1 VMs entered into a component monitoring state. type=%2, value=%3",
   "%1 VMs transitioned to a component monitoring state. type=%2, value=%3",
   "%1 VMs encountered errors in transitioning to a component monitoring state. type=%2, value=%3",
};

// Writes one line per outcome that occurred and none for unchanged VMs: counts of 0, 3, 5, 1 give
// a verbose line for the 3 that changed and an error line for the 1 that failed.
void ReportBulkTransition(const VmOpTable::Counts& counts, const BulkTexts& texts, int32_t type, int32_t value)
{
   LATTIX_ASSERT(counts.size() == 4);
   if (counts[VmOpTable::ADDED] != 0) {
      PolicyLog(LOG_VERBOSE, texts.entered, counts[VmOpTable::ADDED], type, value);
   }
   if (counts[VmOpTable::CHANGED] != 0) {
      PolicyLog(LOG_VERBOSE, texts.transitioned, counts[VmOpTable::CHANGED], type, value);
   }
   if (counts[VmOpTable::FAILED] != 0) {
      PolicyLog(LOG_ERROR, texts.failed, counts[VmOpTable::FAILED], type, value);
   }
}

} // namespace

// The weak link is taken at the first rescan request: a link needs a holder
// of the manager, which the constructor does not have yet.
struct VmOperationsManager::RescanTarget {
   // Guards link, which RequestRescan sets and the callback reads, possibly on different threads.
   std::mutex mutex;
   Ref<Lattix::WeakLink> link;

   // Copies the link under the mutex and resolves it after release, so a rescan request never
   // waits for that step. Answers false while no link was taken yet or when the link yields no
   // manager.
   bool GetManager(Ref<VmOperationsManager>& manager)
   {
      Ref<Lattix::WeakLink> current;
      {
         std::lock_guard<std::mutex> guard(mutex);
         current = link;
      }
      return current && current->GetStrongRef(manager);
   }
};

VmOperationsManager::VmOperationsManager(const Ref<WorkQueue>& workQueue)
   : _vmOpTable(new VmOpTable()),
     _workQueue(workQueue),
     _lock(new YoxMutex("VmOperationsManager", 2)),
     _rescanTarget(std::make_shared<RescanTarget>())
{
   // The callback captures the shared target and not this: a raw pointer could dangle once the
   // manager is gone, and a strong reference would keep the manager alive through its own
   // callback.
   std::shared_ptr<RescanTarget> target = _rescanTarget;
   _rescanCallback = new YoxScheduledSingleCallback([target]() {
      // Held until ProcessPendingWork returns, so the manager cannot be destroyed in the middle of
      // a run.
      Ref<VmOperationsManager> manager;
      if (target->GetManager(manager)) {
         manager->ProcessPendingWork();
      }
   });
}

VmOperationsManager::~VmOperationsManager()
{
   _rescanCallback->Stop();
}

// Records the wish to place the VM; the placement manager hears of it when ProcessPendingWork next
// collects the table's work. False means that the table refused the event.
bool VmOperationsManager::Place(const std::string& vmId, Ivex::PlacementType type)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   uint32_t result = _vmOpTable->Place(vmId, type);
   return ReportTransition(result, true, "VM ID %1: %2 to 'Placement' state for '%3'", vmId, TypeName(type));
}

bool VmOperationsManager::Cancel(const std::string& vmId, Ivex::PlacementType type)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   uint32_t result = _vmOpTable->Cancel(vmId, type);
   return ReportTransition(result, false, "VM ID %1: %2 to 'Cancel' state for '%3'", vmId, TypeName(type));
}

bool VmOperationsManager::Monitor(const std::string& vmId, int64_t seconds)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   uint32_t result = _vmOpTable->Monitor(vmId, seconds);
   return ReportTransition(result, true, "VM ID %1: %2 to 'MonitorPower' state", vmId);
}

bool VmOperationsManager::ImmediateReset(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   uint32_t result = _vmOpTable->ImmediateReset(vmId);
   return ReportTransition(result, true, "VM ID %1: %2 to 'Reset' state", vmId);
}

// Also answers false, with an error logged, when the VM is in a state other than an immediate
// reset; that state is kept.
bool VmOperationsManager::CancelImmediateReset(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   uint32_t result = _vmOpTable->CancelImmediateReset(vmId);
   return ReportTransition(result, true, "VM ID %1: %2 to 'Cancel Immediate Reset' state", vmId);
}

bool VmOperationsManager::MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                                           bool guestKernelCrashed)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   uint32_t result = _vmOpTable->MonitorHeartbeat(vmId, type, value, guestKernelCrashed);
   return ReportTransition(result, true,
                           "VM ID %1: %2 to a heartbeat monitoring state. type=%3, value=%4 guestKernelCrashed=%5",
                           vmId, static_cast<int32_t>(type), static_cast<int32_t>(value), guestKernelCrashed);
}

// Reaches the VMs that already have an entry. Refused transitions are counted and logged, but the
// caller is not told of them.
void VmOperationsManager::MonitorHeartbeat(HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   VmOpTable::Counts counts;
   _vmOpTable->MonitorHeartbeat(type, value, guestKernelCrashed, counts);
   ReportBulkTransition(counts, kHeartbeatTexts, type, value);
}

bool VmOperationsManager::MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   uint32_t result = _vmOpTable->MonitorComponent(vmId, type, state);
   // The outstanding request is dropped even when the table refused the event. Doing it under the
   // same hold of _lock keeps the table and the request map in step for other threads.
   if (state == Unmonitored) {
      _daktReservationRequests.erase(vmId);
   }
   return ReportTransition(result, true, "VM ID %1: %2 to a component monitoring state. type=%3, value=%4", vmId,
                           static_cast<int32_t>(type), static_cast<int32_t>(state));
}

void VmOperationsManager::MonitorComponent(ComponentType type, ComponentState state)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   VmOpTable::Counts counts;
   _vmOpTable->MonitorComponent(type, state, counts);
   // Drops the requests of VMs without a table entry as well, unlike the event itself, which
   // reaches existing entries.
   if (state == Unmonitored) {
      _daktReservationRequests.clear();
   }
   ReportBulkTransition(counts, kComponentTexts, type, state);
}

void VmOperationsManager::SetVmMonitoringConfigProvider(const Ref<VmMonitoringConfigProvider>& provider)
{
   LATTIX_ASSERT(provider);
   // Both references change under one hold of _lock, so no event sees the manager and the table
   // with different providers.
   YoxMutex::ScopedLock hold(_lock.Get());
   _vmMonitoringConfigProvider = provider;
   _vmOpTable->_vmMonitoringConfigProvider = provider;
}

void VmOperationsManager::SetDaktConfigProvider(const Ref<DaktConfigProvider>& provider)
{
   LATTIX_ASSERT(provider);
   YoxMutex::ScopedLock hold(_lock.Get());
   _daktConfigProvider = provider;
   _vmOpTable->_daktConfigProvider = provider;
}

void VmOperationsManager::ProcessPendingWork()
{
   // Local to this run, so the work it gathers can be used after _lock is released.
   VmPendingWorkVisitor visitor;
   {
      // Evaluating, collecting and reaping share one hold of _lock; an event arriving in between
      // could otherwise replace a state before its work was collected.
      YoxMutex::ScopedLock hold(_lock.Get());
      _vmOpTable->EvaluateTable();
      for (const auto& entry : _vmOpTable->_table) {
         entry.second->Accept(&visitor);
      }
      // Comes after the visit, because a state that became reapable in this evaluation may still
      // have work to hand over.
      _vmOpTable->Reap();
   }

   Placement::PlacementManager::VmTypeMultimap cancellations = visitor.cancellations;
   std::map<std::string, int32_t> placements;
   for (const auto& placement : visitor.placements) {
      std::vector<std::string> vmIds;
      Ivex::PlacementType type = kVmFailover;
      // One VM can stand for several to place: the call fills in the ids and their common type. If
      // it has no answer, this VM is skipped and the others go on.
      if (!GetPlacementRequests(placement.first, vmIds, type)) {
         PolicyLog(LOG_VERBOSE, "No placement information returned for VM %1, skipping processing",
                   placement.first);
         continue;
      }
      LATTIX_ASSERT(vmIds.size() <= 1 || type == kVmFailover);
      // Placing a VM for one purpose cancels a pending placement of it for the other.
      Ivex::PlacementType other = type != kFtRestartSecondary ? kFtRestartSecondary : kVmFailover;
      for (const std::string& vmId : vmIds) {
         // For ids a and b with kVmFailover, both are placed with that type and both get a
         // kFtRestartSecondary cancellation. If an id turns up twice, the later type wins, while
         // the cancellations from both rounds are kept.
         placements[vmId] = static_cast<int32_t>(type);
         cancellations.emplace(vmId, other);
      }
   }

   Ref<Placement::PlacementManager> placement = Placement::GetPlacementManager();
   LATTIX_ASSERT(placement);
   // Cancellations go first, so that an opposite request is withdrawn before the new one is added
   // below.
   placement->CancelPlacement(cancellations);

   // The Perform steps further down are fatal under _lock, and holding it across calls into other
   // managers would block incoming events.
   LATTIX_ASSERT(!_lock->IsLockedByCurrentThread());
   if (!placements.empty()) {
      Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
      LATTIX_ASSERT(inventory);
      std::map<std::string, int32_t> protectedVms;
      // VMs that the filter leaves out are not sent for placement in this run, though their
      // cancellations have already gone out.
      inventory->FilterProtectedVms(placements, protectedVms);
      if (!protectedVms.empty()) {
         PolicyLog(LOG_INFO, "Sending a list of %1 VMs to the placement manager for placement",
                   static_cast<uint64_t>(protectedVms.size()));
         Placement::PlacementManager::VmTypes vms;
         for (const auto& entry : protectedVms) {
            vms[entry.first] = static_cast<Ivex::PlacementType>(entry.second);
         }
         placement->AddVmsToPlace(vms);
      }
   }

   // These steps use what the visitor gathered, since the table may have changed by now.
   // Terminations and reservation requests carry references to their states, which therefore
   // survive even if the entries are replaced.
   PerformIoStatsChecks(visitor.ioStatsChecks);
   PerformResets(visitor.resets);
   PerformVmReservationRequest(visitor.reservationRequests);
   PerformTerminations(visitor.terminations);
   PerformImmediateResets(visitor.immediateResets);

   if (!visitor.rescanNeeded) {
      PolicyLog(LOG_TRIVIA, "No rescan of the operations table is needed");
      return;
   }
   // The callback runs this method again, so the table is looked at about every three seconds for
   // as long as the visitor reports the need. A request that is already pending is not doubled.
   if (RequestRescan(_rescanDelaySecs)) {
      PolicyLog(LOG_TRIVIA, "Callback to rescan the operations table has been scheduled for %1 seconds from now",
                _rescanDelaySecs);
   } else {
      PolicyLog(LOG_TRIVIA, "Callback to rescan the operations table is already scheduled");
   }
}

// Takes the target's mutex and not _lock, so it does not wait for a thread that is working on the
// table.
bool VmOperationsManager::RequestRescan(int64_t delaySeconds)
{
   {
      std::lock_guard<std::mutex> guard(_rescanTarget->mutex);
      // The link is taken once and reused. It has to be in place before Request, or a callback
      // that fires early would find no manager and do nothing.
      if (!_rescanTarget->link) {
         GetWeakLink(_rescanTarget->link);
      }
   }
   // The callback counts in microseconds: a delay of 3 seconds is passed as 3000000.
   return _rescanCallback->Request(delaySeconds * kMicrosPerSecond, false);
}

void VmOperationsManager::Dump(Lattix::Writer* writer, int32_t indentation)
{
   // Held for the whole dump, so the states cannot change between lines; events wait until the
   // writer is done.
   YoxMutex::ScopedLock hold(_lock.Get());
   std::string members = Indent(indentation + 4);
   Lattix::FormatToWriter(writer, kDumpLine, Indent(indentation), "VmOperationsManager", "(object)");
   Lattix::FormatToWriter(writer, kDumpLine, members, "_vmOpTable", AddressText(_vmOpTable.Get()));
   if (_vmOpTable) {
      _vmOpTable->Dump(writer, indentation + 8);
   }
   Lattix::FormatToWriter(writer, kDumpLine, members, "_vmOpTable rescan pending",
                          _rescanCallback->IsPending() ? "true" : "false");
}

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
