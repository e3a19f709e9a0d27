#include <algorithm>

#include "agent/cluster/ClusterManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/inventory/InventoryManager.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementTypes.h"
#include "agent/placement/RecordRepository.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using namespace Lattix::Service;

namespace Ivex {
namespace Placement {

bool PlacementManagerImpl::ApplyRecommendation(const Ref<Ivex::SimpleHostRecommendation>& recommendation,
                                               ReservationResults& results)
{
   if (recommendation == nullptr) {
      return false;
   }
   const std::string localHostKey = Inventory::GetInventoryManager()->GetLocalHostKey();
   std::string localHostId;
   Cluster::GetClusterManager()->GetHostId(localHostId);

   YoxMutex::ScopedLock guard(requestLock.Get());
   Plexo::Array<std::string>* vms = recommendation->GetVms();
   Plexo::Array<std::string>* types = recommendation->GetTypes();
   Plexo::Array<int32_t>* hosts = recommendation->GetRecommendedHosts();
   Plexo::Array<std::string>* hostIndex = recommendation->GetHostIndex();
   const int32_t vmCount = vms != nullptr ? vms->GetLength() : 0;
   const int32_t typeCount = types != nullptr ? types->GetLength() : 0;
   const int32_t hostCount = hosts != nullptr ? hosts->GetLength() : 0;
   const int32_t indexCount = hostIndex != nullptr ? hostIndex->GetLength() : 0;
   // Entries beyond the shortest array cannot be read whole.
   const int32_t usable = std::min({vmCount, typeCount, hostCount});
   for (int32_t extra = vmCount - 1; extra >= usable; --extra) {
      PlaceLog(LOG_ERROR, "Dropping recommendation for vm %1: entry %2 has no type or host", vms->GetAt(extra), extra);
   }
   for (int32_t extra = std::max({vmCount, typeCount, hostCount}) - 1; extra >= usable; --extra) {
      if (extra < vmCount) {
         vms->EraseAt(extra);
      }
      if (extra < typeCount) {
         types->EraseAt(extra);
      }
      if (extra < hostCount) {
         hosts->EraseAt(extra);
      }
   }

   int32_t entry = 0;
   while (entry < (vms != nullptr ? vms->GetLength() : 0)) {
      const std::string vmId = vms->GetAt(entry);
      const std::string typeName = types->GetAt(entry);
      const int32_t hostNumber = hosts->GetAt(entry);
      Ivex::PlacementType type;
      const bool known = PlacementTypeFromName(typeName, type);
      if (!known || hostNumber < 0 || hostNumber >= indexCount) {
         PlaceLog(LOG_ERROR, "Dropping recommendation for vm %1: type %2, host index %3", vmId, typeName, hostNumber);
         vms->EraseAt(entry);
         types->EraseAt(entry);
         hosts->EraseAt(entry);
         continue;
      }
      std::string host = hostIndex->GetAt(hostNumber);
      if (host == localHostId) {
         host = localHostKey;
      }
      if (IsReservationType(static_cast<int32_t>(type))) {
         reservationManager->ProcessRecommendation(vmId, host, typeName, results);
         const bool removed = recordRepository->RemoveVmIfType(static_cast<int32_t>(type), vmId);
         LATTIX_ASSERT(removed);
         vms->EraseAt(entry);
         types->EraseAt(entry);
         hosts->EraseAt(entry);
         continue;
      }
      if (recordRepository->AddPendingExecution(vmId, host, typeName)) {
         PlaceLog(LOG_TRIVIA, "Vm = %1, Host = %2, type = %3", vmId, host, typeName);
      } else {
         PlaceLog(LOG_WARNING, "Cannot set pending action for %1, VM might have been removed", vmId);
      }
      ++entry;
   }
   const int32_t left = vms != nullptr ? vms->GetLength() : 0;
   PlaceLog(LOG_INFO, "%1 Vms have been updated", left);
   return left > 0;
}

} // namespace Placement
} // namespace Ivex
