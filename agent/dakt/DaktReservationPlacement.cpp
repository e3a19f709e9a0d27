#include <cstring>
#include <map>
#include <string>

#include "agent/interfaces/ClusterManager.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/dakt/DaktLog.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/NotPlacedVms.h"
#include "agent/placement/PlacementFaults.h"
#include "agent/interfaces/PlacementTypes.h"
#include "agent/interfaces/DaktReservationReceiver.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"

namespace Ivex {
namespace Dakt {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

constexpr int32_t kFtStateRunning = 5;

void AddResultEntry(DaktVmReservationManagerImpl::ReservationResults& results, const std::string& hostId,
                    const std::string& vmId, int32_t value, int64_t issueTime)
{
   Ref<Ivex::VmReservationResult>& result = results[hostId];
   if (result == nullptr) {
      result = new Ivex::VmReservationResult();
   }
   Ivex::VmReservationResult::Entry entry;
   entry.vmId = vmId;
   entry.result = value;
   entry.requestIssueTime = issueTime;
   result->entries.push_back(entry);
}

// Each id followed by one blank.
std::string VmIdList(const Ivex::VmReservationResult& result)
{
   std::string text;
   for (const Ivex::VmReservationResult::Entry& entry : result.entries) {
      text += entry.vmId + " ";
   }
   return text;
}

Ref<Plexo::MethodFault> NewInvalidState()
{
   return Ref<Plexo::MethodFault>(Zeb::Fault::InvalidState::Create());
}

} // namespace

void DaktVmReservationManagerImpl::ValidateReservationRequests(const Ref<Ivex::PlacementRequest>& request,
                                                               Placement::NotPlacedList& notPlaced)
{
   Plexo::DataArray<Ivex::PlacementRequestEntry>* entries = request == nullptr ? nullptr : request->GetEntries();
   if (entries == nullptr) {
      return;
   }
   Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> kept(Ivex::PlacementRequestEntry::CreateArray());
   bool dropped = false;
   for (int32_t i = 0; i < entries->GetLength(); ++i) {
      Ivex::PlacementRequestEntry* entry = entries->GetAt(i);
      if (IsDaktReservationTypeName(entry->GetTypeField())) {
         Ref<Plexo::MethodFault> fault;
         Ref<Inventory::Vm> vm;
         if (!CheckOneRequest(entry->GetVmCfgPath(), entry->GetTypeField(), fault, vm)) {
            Placement::AddNotPlacedVm(entry->GetVmCfgPath(), Ivex::NotPlacedVmInfo::VmStatus::InvalidRequest,
                                      entry->GetTypeField(), fault, notPlaced);
            dropped = true;
            continue;
         }
      }
      kept->Append(entry);
   }
   if (dropped) {
      request->SetEntries(kept.Get());
   }
}

bool DaktVmReservationManagerImpl::CheckOneRequest(const std::string& vmId, const std::string& typeName,
                                                   Ref<Plexo::MethodFault>& fault, Ref<Inventory::Vm>& vm)
{
   static const char* const kPrefix = "DaktVmRM::CheckOneReservationRequest";
   LATTIX_ASSERT(IsDaktReservationTypeName(typeName));
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   if (inventory == nullptr || !inventory->GetVm(vmId, vm) || vm == nullptr) {
      DaktLog(LOG_VERBOSE, "[%1] Vm %2 is not in inventory.", std::string(kPrefix), vmId);
      fault = Plexo::Fault::ManagedObjectNotFound::Create();
      return false;
   }
   if (vm->powerState != Inventory::POWERED_ON) {
      DaktLog(LOG_WARNING, "[%1] VM %2 is not powered on. Ignore the reservation request.", std::string(kPrefix), vmId);
      fault = Zeb::Fault::InvalidPowerState::Create();
      return false;
   }
   if (typeName == "VmReservation") {
      return true;
   }
   const std::string action = typeName == "FtReserveSecondary" ? "reserve secondary" : "reserve failover";
   if (vm->ftRole != Inventory::FT_PRIMARY) {
      DaktLog(LOG_WARNING, "[%1] Vm %2 is to %3 but it is not a primary. Ignore the reservation request.",
              std::string(kPrefix), vmId, action);
      fault = NewInvalidState();
      return false;
   }
   if (!vm->ftPair.has_value() || vm->ftPair->empty() || *vm->ftPair == vmId) {
      DaktLog(LOG_WARNING, "[%1] Vm %2 is to %3 but its pair config %4 is not correct. Ignore the reservation request.",
              std::string(kPrefix), vmId, action, vm->ftPair.has_value() ? *vm->ftPair : std::string("<unset>"));
      fault = NewInvalidState();
      return false;
   }
   return true;
}

bool DaktVmReservationManagerImpl::ProcessFtReserveFailover(const Ref<Inventory::Vm>& primary,
                                                            const Placement::TypeMap& types,
                                                            Placement::NotPlacedList& notPlaced,
                                                            Ref<Inventory::Vm>& reserveFor)
{
   static const char* const kPrefix = "DaktVmRM::ProcessFtReserveFailover";
   static const char* const kType = "FtReserveFailover";
   reserveFor = nullptr;
   if (primary == nullptr) {
      return false;
   }
   const std::string& vmId = primary->GetId();
   // Without a pair other than itself there is no secondary to reserve for.
   if (!primary->ftPair.has_value() || primary->ftPair->empty() || *primary->ftPair == vmId) {
      DaktLog(LOG_WARNING, "[%1] Invalid %2 request for %3 because its secondary isn't in inventory",
              std::string(kPrefix), std::string(kType), vmId);
      Placement::AddNotPlacedVm(vmId, Ivex::NotPlacedVmInfo::VmStatus::InvalidRequest, kType, NewInvalidState(),
                                notPlaced);
      return false;
   }
   const std::string& secondaryId = *primary->ftPair;
   if (types.count(secondaryId) != 0) {
      DaktLog(LOG_WARNING, "[%1] Invalid %2 request for %3 because its secondary has placement request",
              std::string(kPrefix), std::string(kType), vmId);
      Placement::AddNotPlacedVm(vmId, Ivex::NotPlacedVmInfo::VmStatus::InvalidRequest, kType, NewInvalidState(),
                                notPlaced);
      return false;
   }
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   Ref<Inventory::Vm> secondary;
   if (inventory == nullptr || !inventory->GetVm(secondaryId, secondary) || secondary == nullptr) {
      DaktLog(LOG_WARNING, "[%1] Invalid %2 request for %3 because its secondary isn't in inventory",
              std::string(kPrefix), std::string(kType), vmId);
      Placement::AddNotPlacedVm(vmId, Ivex::NotPlacedVmInfo::VmStatus::InvalidRequest, kType, NewInvalidState(),
                                notPlaced);
      return false;
   }
   reserveFor = secondary;
   return true;
}

void DaktVmReservationManagerImpl::CancelReservationsForPlacement(const Ref<Ivex::PlacementRequest>& request,
                                                                  const ReservationMap& reservations,
                                                                  VmIdSet& canceledReservations)
{
   if (reservations.empty()) {
      DaktLog(LOG_TRIVIA, "There is no VM reservation.Skip");
      return;
   }
   Plexo::DataArray<Ivex::PlacementRequestEntry>* entries = request == nullptr ? nullptr : request->GetEntries();
   if (entries == nullptr) {
      return;
   }
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   for (int32_t i = 0; i < entries->GetLength(); ++i) {
      Ivex::PlacementRequestEntry* entry = entries->GetAt(i);
      const std::string vmId = entry->GetVmCfgPath();
      const std::string& entryType = entry->GetTypeField();
      Ref<Inventory::Vm> vm;
      if (inventory == nullptr || !inventory->GetVm(vmId, vm) || vm == nullptr) {
         CancelReservation(vmId);
         DaktLog(LOG_INFO, "Cancel the reservation of VM %1 since the VM doesn't exist in the inventory.", vmId);
         continue;
      }
      auto own = reservations.find(vmId);
      const bool pairReserved = vm->ftPair.has_value() && reservations.count(*vm->ftPair) != 0;
      if (own == reservations.end()) {
         if (!pairReserved) {
            DaktLog(LOG_VERBOSE, "NO reservation for VM %1", vmId);
         }
         continue;
      }
      LATTIX_ASSERT(!IsDaktReservationTypeName(entryType));
      if (!CancelReservation(vmId)) {
         continue;
      }
      const std::string reservedType = Placement::PlacementTypeName(own->second.second);
      DaktLog(LOG_INFO, "Cancelled the reservation of type %1 for VM %2 due to incoming placement request of type %3.",
              reservedType, vmId, entryType);
      const bool intoSet =
         pairReserved
            ? entryType == "FtRestartSecondary" &&
                 (reservedType == "VmReservation" || reservedType == "FtReserveFailover")
            : (entryType == "VmFailover" && reservedType == "VmReservation") ||
                 (entryType == "FtRestartSecondary" && reservedType == "FtReserveSecondary");
      if (intoSet) {
         DaktLog(LOG_VERBOSE, "Add VM %1 with reservation of type %2 to the canceledReservation set.", vmId,
                 reservedType);
         canceledReservations.insert(vmId);
      }
   }
}

void DaktVmReservationManagerImpl::ProcessRecommendation(const std::string& vmId, const std::string& hostId,
                                                         const std::string& typeName, ReservationResults& results)
{
   if (!IsDaktReservationTypeName(typeName)) {
      return;
   }
   Ivex::PlacementType type;
   Placement::PlacementTypeFromName(typeName, type);
   DaktLog(LOG_VERBOSE, "Add reservation: Vm = %1, Host = %2, type = %3", vmId, hostId, typeName);
   YoxMutex::ScopedLock hold(_lock.Get());
   if (!_repository->AddReservation(vmId, hostId, static_cast<int32_t>(type))) {
      return;
   }
   DaktVmReservationRepository::Request request;
   if (!_repository->GetRequest(vmId, request)) {
      DaktLog(LOG_ERROR, "Can't find the request entry for VM %1. skip", vmId);
      return;
   }
   if (!_isCleanupScheduled) {
      ScheduleCleanup(static_cast<int64_t>(kReservationLifetimeSeconds) * 1000000);
   }
   AddResultEntry(results, request.hostId, vmId, Ivex::VmReservationResult::ENOUGH_RESOURCE, request.issueTime);
}

void DaktVmReservationManagerImpl::ProcessFailedReservation(const std::string& vmId, const std::string& typeName,
                                                            const Ref<Plexo::MethodFault>& fault, bool partitioned,
                                                            const Ref<Inventory::Vm>& vm,
                                                            const Ref<Inventory::Vm>& pairVm, VmIdSet& processed,
                                                            ReservationResults& results)
{
   if (!IsDaktReservationTypeName(typeName)) {
      return;
   }
   Ivex::PlacementType type;
   Placement::PlacementTypeFromName(typeName, type);
   YoxMutex::ScopedLock hold(_lock.Get());
   processed.insert(vmId);
   DaktVmReservationRepository::Request request;
   if (!_repository->GetRequest(vmId, request)) {
      DaktLog(LOG_ERROR, "Can't find the request entry for VM %1. skip", vmId);
      return;
   }
   if (request.placementType != static_cast<int32_t>(type)) {
      DaktLog(LOG_INFO, "The request entry has a diferent reservation type (%1) from the original type %2 for VM %3. skip",
              request.placementType, static_cast<int32_t>(type), vmId);
      return;
   }
   const bool primary = vm != nullptr && vm->ftRole == Inventory::FT_PRIMARY;
   const bool secondary = vm != nullptr && vm->ftRole == Inventory::FT_SECONDARY;
   DaktLog(LOG_VERBOSE, "Reservation request for %1VM (%2) did not get recommendation Primary:%3 Secondary:%4",
           std::string(primary || secondary ? "FT-" : ""), vmId, primary, secondary);
   int32_t result = Ivex::VmReservationResult::NOT_ENOUGH_RESOURCE;
   // InvalidState and its kinds, but for no active host in the cluster; a
   // fault of no known class is judged by its type name.
   bool invalidState = false;
   if (dynamic_cast<const Zeb::Fault::InvalidState*>(fault.Get()) != nullptr) {
      invalidState = dynamic_cast<const Zeb::Fault::NoActiveHostInCluster*>(fault.Get()) == nullptr;
   } else if (fault != nullptr) {
      invalidState = Placement::IsFaultTypeName(Placement::FaultTypeName(fault.Get()), "InvalidState");
   }
   if (invalidState) {
      result = Ivex::VmReservationResult::INVALID_REQUEST;
   } else if (partitioned) {
      result = Ivex::VmReservationResult::UNKNOWN_RESOURCE;
   }
   if (primary && result != Ivex::VmReservationResult::INVALID_REQUEST) {
      const std::string pairId = pairVm != nullptr ? pairVm->GetId() : std::string("<unset>");
      const bool pairHealth = pairVm != nullptr && pairVm->componentHealth;
      DaktLog(LOG_VERBOSE, "FT Primary VM (%1); ftPairVm:%2 VmComponentHealthStatus:%3", vmId, pairId, pairHealth);
      if (vm->ftState == kFtStateRunning && pairHealth) {
         DaktLog(LOG_INFO, "FT Primary VM (%1) modified to have resource; ftPairVm:%2 VmComponentHealthStatus:%3",
                 vmId, pairId, pairHealth);
         result = Ivex::VmReservationResult::ENOUGH_RESOURCE;
      }
   }
   DaktLog(LOG_VERBOSE, "Failed reservation request for Vm %1 type %2 with result %3", vmId, typeName, result);
   AddResultEntry(results, request.hostId, vmId, result, request.issueTime);
   _repository->RemoveRequest(vmId);
}

void DaktVmReservationManagerImpl::SendReservationResults(const ReservationResults& results)
{
   std::string localHostId;
   std::map<std::string, Ref<Cluster::RemoteHost>> slaves;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (cluster != nullptr) {
      cluster->GetHostId(localHostId);
      cluster->GetSlaves(slaves);
   }
   for (const auto& entry : results) {
      const std::string& hostId = entry.first;
      const Ref<Ivex::VmReservationResult>& result = entry.second;
      if (result == nullptr) {
         continue;
      }
      if (hostId == localHostId) {
         DaktLog(LOG_TRIVIA, "Send reservation locally");
         Ref<Policies::DaktReservationReceiver> policy = Policies::GetDaktReservationReceiver();
         if (policy != nullptr) {
            policy->DeliverReservationResults(result);
         }
         continue;
      }
      auto slave = slaves.find(hostId);
      if (slave == slaves.end() || slave->second == nullptr) {
         DaktLog(LOG_WARNING, "Slave %1 is no longer present - reservation result is aborted for VMs %2", hostId,
                 VmIdList(*result));
         YoxMutex::ScopedLock hold(_lock.Get());
         for (const Ivex::VmReservationResult::Entry& vmEntry : result->entries) {
            _repository->CancelReservation(vmEntry.vmId);
         }
         continue;
      }
      try {
         slave->second->Send(MakeReservationResultMsg(*result));
         DaktLog(LOG_VERBOSE, "Sent reservation result to slave %1", hostId);
      } catch (const Lattix::Exception& error) {
         DaktLog(LOG_ERROR, "Failed to send reservation result to slave %1, %2 - The slave will attempt another request",
                 hostId, std::string(error.what()));
      }
   }
}

std::string DaktVmReservationManagerImpl::MakeReservationResultText(const Ivex::VmReservationResult& result)
{
   std::string text = std::to_string(result.entries.size()) + " ";
   for (const Ivex::VmReservationResult::Entry& entry : result.entries) {
      text += std::to_string(entry.vmId.size()) + " " + entry.vmId;
      text += std::to_string(entry.result) + " ";
      text += std::to_string(entry.requestIssueTime) + " ";
   }
   return text;
}

Ref<MsgLib::Msg> DaktVmReservationManagerImpl::MakeReservationResultMsg(const Ivex::VmReservationResult& result)
{
   const std::string text = MakeReservationResultText(result);
   const int32_t textLength = static_cast<int32_t>(text.size());
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(sizeof(int32_t) + text.size()),
                                            kVmReservationResultMsgType));
   std::memcpy(message->GetData(), &textLength, sizeof(textLength));
   std::memcpy(message->GetData() + sizeof(textLength), text.data(), text.size());
   return message;
}

} // namespace Dakt
} // namespace Ivex
