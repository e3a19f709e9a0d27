// How a VM is given resources and where it lives: normalised shares, the
// agent's own resource pool, the pre-emptible VMs' cached pools, Lodex
// datastore types and a VM's component health.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "agent/common/OvoUtil.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalFunctions.h"
#include "agent/inventory/hal/HalHost.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "common/YoxQavResourcePool.h"
#include "common/YoxUtil.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.lodex.host.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::InvtLog;

namespace {

// The product line under which the host agent of a real hypervisor host
// reports itself.
const char kHypervisorProductLine[] = "embeddedZur";
// Only hosts of this major version get the agent's pool configured.
const char kResourcePoolVersionPattern[] = "5.";
const char kResourcePoolBuild[] = "0";

// A share value never leaves the int32 range, however large the factor.
int32_t TruncatedShares(int32_t units, double sharesPerUnit)
{
   // Truncation drops the fraction toward zero: 3 units at 333.5 give 1000.5 and so 1000, and -1.5
   // becomes -1.
   double shares = std::trunc(units * sharesPerUnit);
   // The limits are tested while the value is still a double, because converting a double outside
   // the int32 range is undefined behaviour. 4 units at 1e9 give 4e9 and come back as 2147483647.
   if (shares >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
      return std::numeric_limits<int32_t>::max();
   }
   if (shares <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
      return std::numeric_limits<int32_t>::min();
   }
   return static_cast<int32_t>(shares);
}

// A missing allocation or share record counts as zero, so such a VM adds its resources but no
// shares to the sums. The 64-bit result lets ComputeNormalizedShareFactors add up many VMs without
// overflowing an int32.
int64_t SharesOf(const Zeb::ResourceAllocationInfo* allocation)
{
   if (allocation == nullptr || allocation->GetShares() == nullptr) {
      return 0;
   }
   return allocation->GetShares()->GetShares();
}

// Rewrites one allocation's shares to units × factor; true when the value
// changed and the reconfiguration took the allocation.
template <class TakeAllocation>
bool ApplyShares(const std::string& vmId, Zeb::ResourceAllocationInfo* allocation, int32_t units,
                 double sharesPerUnit, const char* nullFormat, const char* changeFormat, TakeAllocation takeAllocation)
{
   if (allocation == nullptr || allocation->GetShares() == nullptr) {
      InvtLog(LOG_ERROR, nullFormat, vmId);
      return false;
   }
   Zeb::SharesInfo* shares = allocation->GetShares();
   int32_t updated = TruncatedShares(units, sharesPerUnit);
   if (updated == shares->GetShares()) {
      return false;
   }
   InvtLog(LOG_VERBOSE, changeFormat, shares->GetShares(), updated);
   shares->SetShares(updated);
   takeAllocation(allocation);
   return true;
}

// A string property of a data object that the schema gives no class of its
// own; false when the type has no such property or it is unset.
bool ReadStringProperty(const Plexo::DataObject* object, const char* name, std::string& out)
{
   if (object == nullptr) {
      return false;
   }
   Plexo::DataPropertyImpl* property = object->GetDataObjectType()->FindProperty(name);
   if (property == nullptr || !property->IsSet(object)) {
      return false;
   }
   out = property->GetString(object);
   return true;
}

// The Lodex section of the host configuration, or null.
Ref<Zeb::Lodex::Host::ConfigInfo> LodexHostConfigOf(const Plexo::DynamicData* hostConfig)
{
   Plexo::DataPropertyImpl* property = hostConfig->GetDataObjectType()->FindProperty("lodexHostConfig");
   if (property == nullptr || !property->IsSet(hostConfig)) {
      return Ref<Zeb::Lodex::Host::ConfigInfo>();
   }
   Ref<Plexo::Any> value;
   property->GetObject(hostConfig, value);
   // The cast gives null when the property holds an object of another type, so the caller sees the
   // same empty Ref as for an unset property.
   return Ref<Zeb::Lodex::Host::ConfigInfo>(dynamic_cast<Zeb::Lodex::Host::ConfigInfo*>(value.Get()));
}

std::string WithoutDashes(std::string text)
{
   text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
   return text;
}

// The Lodex type of a datastore of the given type; fatal on a host without Vrek.
bool HasLodexType(InventoryManagerImpl& manager, const std::string& path, int32_t lodexType)
{
   if (!manager.IsVrekEnabled()) {
      InvtLog(LOG_ERROR, "VREK is not enabled (or is an older host) %1", path);
      LATTIX_ASSERT(false);
   }
   Ref<Datastore> datastore;
   if (!manager.GetDatastore(GetDatastoreRootPath(path), datastore)) {
      return false;
   }
   return datastore->LodexDsType == lodexType;
}

} // namespace

// Divides the summed shares by the summed resources to get one rate per vCPU and one per MB. A
// factor of 0 tells ApplyNormalizedShares to leave that kind of share alone.
void InventoryManagerImpl::ComputeNormalizedShareFactors(double& sharesPerVcpu, double& sharesPerMB)
{
   // Zeroed before anything can return or throw, so an early exit or a failing GetVmConfig leaves
   // the caller with factors that change nothing.
   sharesPerVcpu = 0;
   sharesPerMB = 0;
   if (!flattenShares) {
      InvtLog(LOG_TRIVIA, "Normalized shares for failover not enabled");
      return;
   }
   VmList localVms;
   GetVmsOfHost(kLocalHostKey, localVms);

   int64_t sumCpuShares = 0;
   int64_t sumMemShares = 0;
   Hal::GetRootResourcePoolInfo(sumCpuShares, sumMemShares);
   InvtLog(LOG_TRIVIA, "Sum of shares under root pool: cpu(%1) memory(%2)", sumCpuShares, sumMemShares);

   int64_t sumCpu = 0;
   int64_t sumMem = 0;
   for (const Ref<Vm>& vm : localVms) {
      if (vm->powerState != POWERED_ON) {
         continue;
      }
      // A failing read leaves to the caller.
      Ref<Zeb::Vm::ConfigInfo> config;
      GetVmConfig(vm->id, config);
      // A VM that cannot be measured is left out of both the shares and the resources, which keeps
      // the ratio consistent over the VMs that remain.
      if (!config || config->GetHardware() == nullptr) {
         InvtLog(LOG_ERROR, "VM config or hardware is null. Cannot compute its shares (vmid %1)", vm->id);
         continue;
      }
      sumCpu += config->GetHardware()->GetNumCPU();
      sumMem += config->GetHardware()->GetMemoryMB();
      sumMemShares += SharesOf(config->GetMemoryAllocation());
      sumCpuShares += SharesOf(config->GetCpuAllocation());
   }
   InvtLog(LOG_TRIVIA, "Sum of shares after adding VMs: cpu(%1) memory(%2)", sumCpuShares, sumMemShares);
   InvtLog(LOG_TRIVIA, "Total resources used by VMs: cpu(%1) memory(%2)", sumCpu, sumMem);

   double perVcpu = 0;
   double perMB = 0;
   // All four sums must be at least 1, which rules out a division by zero and sets both factors or
   // neither. With 8000 CPU shares over 4 vCPUs and 81920 memory shares over 8192 MB, the factors
   // become 2000 per vCPU and 10 per MB.
   if (sumMemShares >= 1 && sumCpuShares >= 1 && sumCpu >= 1 && sumMem >= 1) {
      perVcpu = static_cast<double>(sumCpuShares) / static_cast<double>(sumCpu);
      perMB = static_cast<double>(sumMemShares) / static_cast<double>(sumMem);
   }
   InvtLog(LOG_VERBOSE, "Shares per VCPU=%1, Shares Per MB=%2, sumMem=%3, sumCpu=%4, sumMemShares=%5, sumCpuShares=%6",
           perVcpu, perMB, sumMem, sumCpu, sumMemShares, sumCpuShares);
   sharesPerVcpu = perVcpu;
   sharesPerMB = perMB;
}

// Puts the normalised allocations into spec and returns true when at least one was set, so the
// caller can tell whether the spec gained anything. At 2000 shares per vCPU and 10 per MB, a VM
// with 2 vCPUs and 4096 MB gets 4000 CPU and 40960 memory shares.
bool InventoryManagerImpl::ApplyNormalizedShares(const std::string& vmId, double sharesPerVcpu, double sharesPerMB,
                                                 const Ref<Zeb::Vm::ConfigSpec>& spec)
{
   if (!flattenShares) {
      InvtLog(LOG_TRIVIA, "Normalized shares for failover not enabled");
      return false;
   }
   LATTIX_ASSERT(spec);
   Ref<Zeb::Vm::ConfigInfo> config;
   // Unlike in ComputeNormalizedShareFactors, a failing config read ends here: it is logged and
   // reported as no change.
   try {
      GetVmConfig(vmId, config);
   } catch (const std::exception& failure) {
      InvtLog(LOG_ERROR, "Failed to compute flattened shares for VM id %1: %2", vmId, failure.what());
      return false;
   }
   if (!config || config->GetHardware() == nullptr) {
      if (sharesPerVcpu > 0 || sharesPerMB > 0) {
         InvtLog(LOG_ERROR, "Vm config or hardware is null. Cannot change shares (vmid %1)", vmId);
      }
      return false;
   }
   bool changed = false;
   if (sharesPerVcpu > 0) {
      changed |= ApplyShares(vmId, config->GetCpuAllocation(), config->GetHardware()->GetNumCPU(), sharesPerVcpu,
                             "Cpu allocation is null (vmid %1)", "Changing cpu shares from %1 to %2",
                             [&spec](Zeb::ResourceAllocationInfo* allocation) { spec->SetCpuAllocation(allocation); });
   }
   // The two factors are judged apart. The |= still calls ApplyShares when the CPU shares have
   // already changed; a short-circuiting || with changed on the left would skip the memory part.
   if (sharesPerMB > 0) {
      changed |= ApplyShares(vmId, config->GetMemoryAllocation(), config->GetHardware()->GetMemoryMB(), sharesPerMB,
                             "Memory allocation is null (vmid %1)", "Changing memory shares from %1 to %2",
                             [&spec](Zeb::ResourceAllocationInfo* allocation) {
                                spec->SetMemoryAllocation(allocation);
                             });
   }
   return changed;
}

void InventoryManagerImpl::GetHostAgentAboutInfo(Ref<Zeb::AboutInfo>& about)
{
   about = HalCnx::GetInstance().GetAboutInfo();
}

// Does its work until it has succeeded for the present limit. rpConfigState holds the limit last
// applied, and every other outcome leaves it as it was, so the next call tries again.
void InventoryManagerImpl::ConfigureResources()
{
   // An empty rpConfigState means nothing has been applied yet. After 300 was applied, a limit of
   // 200 or 300 returns here, while 400 configures the pool again.
   if (rpConfigState && *rpConfigState >= parentRPMemoryLimit) {
      return;
   }
   Ref<Zeb::AboutInfo> about;
   GetHostAgentAboutInfo(about);
   if (!about || about->GetProductLineId() != kHypervisorProductLine) {
      return;
   }
   if (!YoxUtil::IsVersionCompatible(kResourcePoolVersionPattern, about->GetVersion(), kResourcePoolBuild)) {
      InvtLog(LOG_VERBOSE, "Skipping config of ovo resource pool for host version %1", about->GetVersion());
      return;
   }
   try {
      Ref<Zeb::Host::SystemResourceInfo> resources;
      HalHost::GetInstance().GetSystemResources(resources);
      YoxQav::ConfigureOvoResourcePool(resources.Get(), parentRPMemoryLimit,
                                       [](Zeb::Host::SystemResourceInfo* pool) {
                                          HalHost::GetInstance().UpdateSystemResources(pool);
                                       });
      // Recorded only after the calls above came back without throwing; set earlier, a failed
      // attempt would count as done and not be repeated.
      rpConfigState = parentRPMemoryLimit;
   } catch (const std::exception& failure) {
      InvtLog(LOG_ERROR, "Failed to configure system RP settings for ovo: %1", failure.what());
   }
}

// Stores the pool under the pre-emptible VM's id, the key RegisterVm later uses. A second call for
// the same id replaces the pool, while a null pool leaves an earlier entry standing.
void InventoryManagerImpl::CacheResourcePool(const std::string& vmId, const Ref<Plexo::MoRef>& pool)
{
   if (!pool) {
      return;
   }
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   InvtLog(LOG_VERBOSE, "Caching resource pool for vmId: %1, resourcePool %2", vmId, pool->ToString());
   rpCache[vmId] = pool;
}

// Find and erase share one hold of the lock, so two callers cannot both receive the same entry. On
// false, pool is left as the caller passed it.
bool InventoryManagerImpl::TakeCachedResourcePool(const std::string& vmId, Ref<Plexo::MoRef>& pool)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   auto entry = rpCache.find(vmId);
   if (entry == rpCache.end()) {
      return false;
   }
   pool = entry->second;
   rpCache.erase(entry);
   return true;
}

void InventoryManagerImpl::ForgetCachedResourcePool(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   rpCache.erase(vmId);
}

std::string InventoryManagerImpl::GetPreemptibleVm(const std::string& monitoredVmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   auto pair = preemptiblePairs.find(monitoredVmId);
   return pair == preemptiblePairs.end() ? std::string() : pair->second;
}

bool InventoryManagerImpl::IsPreemptibleVm(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   return preemptibleVms.count(vmId) != 0;
}

void InventoryManagerImpl::GetPreemptibleVms(VmIdSet& vmIds)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   vmIds = preemptibleVms;
}

void InventoryManagerImpl::RegisterVm(const std::string& configPath, const std::optional<std::string>& name,
                                      Ref<Plexo::MoRef>& task)
{
   // The monitored VM takes the pool of the pre-emptible VM it displaces, once.
   Ref<Plexo::MoRef> pool;
   // Each of the two calls takes and releases the inventory lock itself, so the registration below
   // runs without a hold from here. Taking removes the entry: a repeated registration passes a
   // null pool unless one has been cached again in between.
   if (TakeCachedResourcePool(GetPreemptibleVm(configPath), pool)) {
      InvtLog(LOG_INFO, "Using the cached resource pool value for monitored Vm: %1, rp %2", configPath,
              pool ? pool->ToString() : std::string("NULL"));
   }
   HalHost::GetInstance().RegisterVm(configPath, name, pool.Get(), task);
}

// Settles the type step by step and stops at the first fact that decides. LODEX_NONE means the
// datastore is of another kind, LODEX_UNKNOWN that a needed fact could not be had, and only a
// readable cluster UUID can lead to LODEX_LOCAL.
int32_t InventoryManagerImpl::DetermineLodexDsType(const Ref<Zeb::Datastore::Info>& info, int32_t datastoreType)
{
   const std::string name = info ? info->GetName() : std::string();
   InvtLog(LOG_VERBOSE, "Determining Lodex type for datastore: %1 (%2)", name, datastoreType);
   if (!IsVrekEnabled()) {
      return LODEX_UNKNOWN;
   }
   // Placed ahead of the config read, so other datastores cost no call to the host.
   if (datastoreType != DATASTORE_TYPE_LODEX) {
      return LODEX_NONE;
   }
   if (!info || !info->IsSetAliasOf()) {
      InvtLog(LOG_WARNING, "aliasOf not found in Datastore of %1; Returning LODEX_UNKNOWN", name);
      return LODEX_UNKNOWN;
   }
   Ref<Plexo::DynamicData> hostConfig;
   try {
      HalHost::GetInstance().GetConfig(hostConfig);
   } catch (const std::exception& failure) {
      InvtLog(LOG_ERROR, "Failed while getting config with expection: %1; Returning LODEX_UNKNOWN", failure.what());
      return LODEX_UNKNOWN;
   }
   if (!hostConfig) {
      InvtLog(LOG_WARNING, "config not found in HostSystem; Returning LODEX_UNKNOWN");
      return LODEX_UNKNOWN;
   }
   Ref<Zeb::Lodex::Host::ConfigInfo> lodexConfig = LodexHostConfigOf(hostConfig.Get());
   if (!lodexConfig) {
      InvtLog(LOG_WARNING, "Lodex HostConfig not found in ConfigInfo; Returning LODEX_UNKNOWN");
      return LODEX_UNKNOWN;
   }
   // With Lodex off on this host there is no local cluster to match, so the datastore counts as
   // remote without a UUID comparison.
   if (!lodexConfig->IsSetEnabled() || !lodexConfig->GetEnabled()) {
      InvtLog(LOG_VERBOSE, "%1 host config info not enabled; Returning LODEX_REMOTE", name);
      return LODEX_REMOTE;
   }
   if (lodexConfig->GetClusterInfo() == nullptr) {
      InvtLog(LOG_WARNING, "clusterInfo not found in Lodex HostConfig; Returning LODEX_UNKNOWN");
      return LODEX_UNKNOWN;
   }
   std::string clusterUuid;
   if (!ReadStringProperty(lodexConfig->GetClusterInfo(), "uuid", clusterUuid)) {
      InvtLog(LOG_WARNING, "UUID not found in Lodex HostConfigInfo ClusterInfo; Returning LODEX_UNKNOWN");
      return LODEX_UNKNOWN;
   }
   // The two ids may place their dashes differently, so both are compared without them:
   // "52ab-cd01" and "52abcd-01" are equal. Letter case still counts.
   if (WithoutDashes(clusterUuid) == WithoutDashes(info->GetAliasOf())) {
      InvtLog(LOG_VERBOSE, "%1 is a local Lodex datastore", name);
      return LODEX_LOCAL;
   }
   InvtLog(LOG_VERBOSE, "%1 is a remote Lodex datastore", name);
   return LODEX_REMOTE;
}

// The datastore's type comes from the caller, not from the inventory record; the inventory only
// supplies the managed object id with which the datastore's details are fetched.
int32_t InventoryManagerImpl::GetLodexDsTypeForDatastore(const std::string& datastoreId, int32_t datastoreType)
{
   if (!IsVrekEnabled()) {
      return LODEX_UNKNOWN;
   }
   Ref<Datastore> datastore;
   if (!GetDatastore(datastoreId, datastore)) {
      InvtLog(LOG_ERROR, "Unable to find %1 in the inventory", datastoreId);
      return LODEX_UNKNOWN;
   }
   Ref<Plexo::MoRef> moRef = MakeDatastoreMoRef(datastore->moId);
   Ref<Zeb::Datastore::Info> info;
   if (!Hal::GetDatastoreInfo(moRef.Get(), info)) {
      InvtLog(LOG_ERROR, "Unable to find ds info for %1 (%2)", datastoreId, moRef->ToString());
      return LODEX_UNKNOWN;
   }
   return DetermineLodexDsType(info, datastoreType);
}

// Does not touch the datastore record itself: the new type travels as a queued change, so a read
// right after this call may still show the old one.
void InventoryManagerImpl::SetLodexDsType(const std::string& datastoreId, int32_t lodexDsType)
{
   LATTIX_ASSERT(IsVrekEnabled());
   InvtLog(LOG_VERBOSE, "Updating path %1 with LodexDsType %2 in inv", datastoreId, lodexDsType);
   // The constructor is given a datastore type, but DATASTORE_TYPE_OTHER is only a filler that the
   // reset below takes out again.
   Ref<Notifications::DsStateChange> change(new Notifications::DsStateChange(
      datastoreId, Notifications::DsStateChange::AccessibilityUpdate, DATASTORE_TYPE_OTHER));
   // The change carries the Lodex type alone.
   change->datastoreType.reset();
   change->lodexType = lodexDsType;
   QueueDsChanges(DsChangeList{change});
}

// False does not imply remote: a datastore that is missing from the inventory, or whose type is
// LODEX_UNKNOWN or LODEX_NONE, fails both this test and IsRemoteLodexDatastore.
bool InventoryManagerImpl::IsLocalLodexDatastore(const std::string& path)
{
   return HasLodexType(*this, path, LODEX_LOCAL);
}

bool InventoryManagerImpl::IsRemoteLodexDatastore(const std::string& path)
{
   return HasLodexType(*this, path, LODEX_REMOTE);
}

// Adds to the three output sets without clearing them. One hold of the lock covers the whole loop,
// so all ids are judged against the same inventory.
void InventoryManagerImpl::ClassifyLodexPaths(const VmIdSet& vmIds, VmIdSet& local, VmIdSet& remote, VmIdSet& ft)
{
   if (!IsVrekEnabled()) {
      InvtLog(LOG_ERROR, "VREK is not enabled or is an older host");
      LATTIX_ASSERT(false);
   }
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   for (const std::string& vmId : vmIds) {
      Ref<Datastore> datastore = LookupDatastore(GetDatastoreRootPath(vmId));
      if (datastore && datastore->LodexDsType == LODEX_LOCAL) {
         local.insert(vmId);
      } else if (datastore && datastore->LodexDsType == LODEX_REMOTE) {
         remote.insert(vmId);
      }
      Ref<Vm> vm = LookupEntry(vmId);
      // The test leans on the numeric order of the roles, in which values below FT_UNKNOWN count
      // as FT. It is independent of the datastore test, so one VM can land in both remote and ft.
      if (vm && vm->ftRole < FT_UNKNOWN) {
         ft.insert(vmId);
      }
   }
}

// Can only lower the health: one host that is unknown or not live is enough to clear the flag, and
// a VM whose hosts are all live keeps the value it had. With one live and one partitioned host,
// the flag ends false. UpdateHealthAndDuplicates is where it can become true again.
void InventoryManagerImpl::UpdateComponentHealth(const Ref<Vm>& vm)
{
   AssertLockHeld();
   if (!vm) {
      InvtLog(LOG_VERBOSE, "VM is NULL, returning");
      return;
   }
   std::unordered_set<std::string> hostIds;
   vm->CollectHostIds(hostIds);
   if (hostIds.empty()) {
      InvtLog(LOG_VERBOSE, "VM (%1) is NOT on any host. Set component health to false", vm->id);
      vm->componentHealth = false;
      return;
   }
   int32_t cleared = 0;
   for (const std::string& hostId : hostIds) {
      Ref<Host> host;
      LookupHost(hostId, host);
      if (!host) {
         InvtLog(LOG_VERBOSE,
                 "No valid host for hostId %1 (VM:%2). Set component health status to false (unhealthy).", hostId,
                 vm->id);
      } else if (host->state == SLAVE_LIVE) {
         InvtLog(LOG_VERBOSE, "VM (%1) on live host (%2). Leaving health status as is.", vm->id, hostId);
         continue;
      } else {
         InvtLog(LOG_VERBOSE,
                 "VM (%1) is associated with host %2 in state %3. Setting its component health status to false "
                 "(unhealthy)",
                 vm->id, hostId, host->state);
      }
      vm->componentHealth = false;
      ++cleared;
   }
   if (cleared != 0) {
      InvtLog(LOG_VERBOSE, "Num hosts VM (%1) was running on where health status was reset: %2", vm->id, cleared);
   }
}

} // namespace Inventory
} // namespace Ivex
