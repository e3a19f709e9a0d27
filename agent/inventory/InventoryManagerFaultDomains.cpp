/*
 * Answers two questions from faultDomains, which maps a domain id to the ids of its hosts: which
 * domain a host is in, and which hosts belong to a VM's domain.
 */
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/InventoryLog.h"

namespace Ivex {
namespace Inventory {

using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Notifications::InvtLog;

// Scans the domains in map order and returns the first that lists the host, or an empty string
// when none does. The caller must hold the inventory lock.
std::string InventoryManagerImpl::GetFaultDomainIdForHost(const std::string& hostId)
{
   AssertLockHeld();
   for (const auto& faultDomain : faultDomains) {
      if (faultDomain.second.count(hostId) != 0) {
         InvtLog(LOG_VERBOSE, "Fd Id is %1 for Host %2", faultDomain.first, hostId);
         return faultDomain.first;
      }
   }
   return std::string();
}

// faultDomainHosts is overwritten only when the VM, its domain id and that domain are all found;
// otherwise it keeps what the caller put in.
void InventoryManagerImpl::GetFaultDomainHostsForVm(const std::string& vmId, HostIdSet& faultDomainHosts)
{
   Lattix::Ref<Vm> vm;
   if (!GetVm(vmId, vm)) {
      InvtLog(LOG_VERBOSE, "Vm %1 is not in inventory, skip", vmId);
      return;
   }
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   const std::optional<std::string>& faultDomainId = vm->vmFaultDomainId;
   InvtLog(LOG_TRIVIA, "Fd Id for VM %1 is %2", vmId, faultDomainId ? *faultDomainId : std::string("null"));
   if (!faultDomainId) {
      return;
   }
   auto faultDomain = faultDomains.find(*faultDomainId);
   if (faultDomain != faultDomains.end()) {
      faultDomainHosts = faultDomain->second;
   }
}

} // namespace Inventory
} // namespace Ivex
