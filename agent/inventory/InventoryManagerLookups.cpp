#include "agent/common/OvoUtil.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalFunctions.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Inventory {

namespace {

template <class T, class Table>
Lattix::Ref<T> Find(const Table& table, const std::string& key)
{
   auto entry = table.find(key);
   return entry == table.end() ? Lattix::Ref<T>() : entry->second;
}

} // namespace

Lattix::Ref<Vm> InventoryManagerImpl::LookupEntry(const std::string& vmId)
{
   AssertLockHeld();
   return Find<Vm>(vms, vmId);
}

void InventoryManagerImpl::LookupHost(const std::string& hostKey, Lattix::Ref<Host>& host)
{
   AssertLockHeld();
   host = Find<Host>(hosts, hostKey);
}

Lattix::Ref<Datastore> InventoryManagerImpl::LookupDatastore(const std::string& datastoreId)
{
   AssertLockHeld();
   return Find<Datastore>(datastores, datastoreId);
}

void InventoryManagerImpl::GetHosts(HostList& hostCopies)
{
   hostCopies.clear();
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   for (const auto& entry : hosts) {
      hostCopies.emplace_back(new Host(*entry.second));
   }
}

void InventoryManagerImpl::GetHost(const std::string& hostKey, Lattix::Ref<Host>& host)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Host> live;
   LookupHost(hostKey, live);
   if (live) {
      host = new Host(*live);
   }
}

bool InventoryManagerImpl::GetVm(const std::string& vmId, Lattix::Ref<Vm>& vm)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Vm> live = LookupEntry(vmId);
   if (!live) {
      return false;
   }
   vm = new Vm(*live);
   return true;
}

bool InventoryManagerImpl::GetDatastore(const std::string& datastoreId, Lattix::Ref<Datastore>& datastore)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Datastore> live = LookupDatastore(datastoreId);
   if (!live) {
      return false;
   }
   datastore = new Datastore(*live);
   return true;
}

std::string InventoryManagerImpl::GetPoweredOnHostOfVm(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Vm> vm = LookupEntry(vmId);
   if (!vm || vm->powerState != POWERED_ON) {
      return std::string();
   }
   HostIdSet hostIds;
   vm->CollectHostIds(hostIds);
   return hostIds.size() == 1 ? *hostIds.begin() : std::string();
}

bool InventoryManagerImpl::IsLodexDatastore(const std::string& path)
{
   Lattix::Ref<Datastore> datastore;
   if (!GetDatastore(GetDatastoreRootPath(path), datastore)) {
      return false;
   }
   return datastore->datastoreType == DATASTORE_TYPE_LODEX;
}

bool InventoryManagerImpl::IsObolDatastore(const std::string& path)
{
   Lattix::Ref<Datastore> datastore;
   LATTIX_ASSERT(GetDatastore(GetDatastoreRootPath(path), datastore));
   return datastore->datastoreType == DATASTORE_TYPE_OBOL;
}

bool InventoryManagerImpl::IsVrekEnabled()
{
   return Hal::IsVrekSupportedHost();
}

void InventoryManagerImpl::SelectLocalLodexVms(const VmIdSet& vmIds, VmIdSet& selected)
{
   bool vrekEnabled = IsVrekEnabled();
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   for (const std::string& vmId : vmIds) {
      Lattix::Ref<Datastore> datastore = LookupDatastore(GetDatastoreRootPath(vmId));
      if (!datastore) {
         continue;
      }
      bool local = vrekEnabled ? datastore->LodexDsType == LODEX_LOCAL
                               : datastore->datastoreType == DATASTORE_TYPE_LODEX;
      if (local) {
         selected.insert(vmId);
      }
   }
}

} // namespace Inventory
} // namespace Ivex
