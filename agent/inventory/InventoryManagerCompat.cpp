// The VM-to-host compatibility matrix: kept from the management server's
// updates, and read as host lists without the hosts on which a VM cannot
// reach its storage.
#include <map>
#include <string>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/cluster/VmMetadataUtils.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/CompatListChange.h"
#include "agent/notifications/InventoryLog.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/Array.h"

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

using HostArray = Plexo::Array<std::string>;
using CompatSetMap = std::unordered_map<int32_t, CompatBitSet>;

size_t BitCount(const CompatBitSet& bits)
{
   return bits.size() * 8;
}

bool IsBitSet(const CompatBitSet& bits, size_t bit)
{
   return (bits[bit / 8] >> (bit % 8)) & 1;
}

// The highest bit first.
std::string BitSetText(const CompatBitSet& bits)
{
   std::string text;
   text.reserve(BitCount(bits));
   for (size_t bit = BitCount(bits); bit-- > 0;) {
      text.push_back(IsBitSet(bits, bit) ? '1' : '0');
   }
   return text;
}

// A set shorter than the bit is left as it is.
void ClearBit(CompatBitSet& bits, int32_t bit)
{
   if (bit < 0 || static_cast<size_t>(bit) >= BitCount(bits)) {
      return;
   }
   bits[static_cast<size_t>(bit) / 8] &= static_cast<uint8_t>(~(1u << (static_cast<size_t>(bit) % 8)));
}

std::string OwnClusterHostId()
{
   std::string hostId;
   Ref<Cluster::ClusterManager> clusterManager = Cluster::GetClusterManager();
   if (clusterManager) {
      clusterManager->GetHostId(hostId);
   }
   return hostId;
}

} // namespace

void InventoryManagerImpl::SetVmCompatMatrix(const Ref<Ivex::VmCompatMatrix>& matrix,
                                             const Ref<QuickDictionary>& dictionary)
{
   QueueVmCompatMatrixChange(matrix, Ref<DictionaryEntries>(), Ref<DictionaryEntries>(), dictionary, true);
}

void InventoryManagerImpl::UpdateVmCompatMatrix(const Ref<Ivex::VmCompatMatrix>& matrix,
                                                const Ref<DictionaryEntries>& deletedVms,
                                                const Ref<DictionaryEntries>& deletedHosts,
                                                const Ref<QuickDictionary>& dictionary)
{
   QueueVmCompatMatrixChange(matrix, deletedVms, deletedHosts, dictionary, false);
}

void InventoryManagerImpl::ProcessVmCompatMatrixChange(const Ref<Ivex::VmCompatMatrix>& matrix,
                                                       const Ref<DictionaryEntries>& deletedVms,
                                                       const Ref<DictionaryEntries>& deletedHosts,
                                                       const Ref<QuickDictionary>& dictionary, bool replace)
{
   InvtLog(LOG_VERBOSE, "%1 the existing compat matrix", replace ? "Replacing" : "Updating");
   Ref<Notifications::CompatListChange> change(new Notifications::CompatListChange());

   YoxMutex::ScopedLock hold(inventoryLock.Get());
   if (replace) {
      compatMatrix.reset(new CompatMatrix());
   }
   LATTIX_ASSERT(compatMatrix);

   if (deletedVms) {
      for (int32_t index = 0; index < deletedVms->GetLength(); ++index) {
         const Ivex::DictionaryEntry* entry = deletedVms->GetAt(index);
         compatMatrix->restartSets.erase(entry->GetIndex());
         compatMatrix->glissenSets.erase(entry->GetIndex());
         change->vms.insert(entry->GetName());
      }
      InvtLog(LOG_VERBOSE, "Removed %1 VMs from the compatibility matrix", deletedVms->GetLength());
   }
   if (deletedHosts) {
      for (int32_t index = 0; index < deletedHosts->GetLength(); ++index) {
         const Ivex::DictionaryEntry* entry = deletedHosts->GetAt(index);
         InvtLog(LOG_VERBOSE, "Removing host %1 (index %2) from the compatibility sets for all VMs", entry->GetName(),
                 entry->GetIndex());
         for (CompatSetMap* sets : {&compatMatrix->restartSets, &compatMatrix->glissenSets}) {
            for (auto& set : *sets) {
               ClearBit(set.second, entry->GetIndex());
            }
         }
      }
      InvtLog(LOG_VERBOSE, "Removed %1 hosts from the compatibility matrix", deletedHosts->GetLength());
   }

   compatMatrix->dictionary = dictionary;
   SetVmCompatSets(matrix->GetRestartCompat(), dictionary, compatMatrix->restartSets);
   SetVmCompatSets(matrix->GetGlissenCompat(), dictionary, compatMatrix->glissenSets);
   hold.Release();

   Publish(std::vector<Ref<Notifications::CompatListChange>>{change});
}

void InventoryManagerImpl::SetVmCompatSets(const Plexo::DataArray<Ivex::VmCompatibility>* entries,
                                           const Ref<QuickDictionary>& dictionary, CompatSetMap& target)
{
   const char* kind = compatMatrix && &target == &compatMatrix->glissenSets ? "glissen" : "restart";
   for (int32_t index = 0; entries != nullptr && index < entries->GetLength(); ++index) {
      const Ivex::VmCompatibility* entry = entries->GetAt(index);
      std::string vmKey;
      // The dictionary sent with a matrix names every VM of it; an entry it
      // does not name is dropped, the others still apply.
      if (!dictionary->FindVmName(entry->GetIndex(), vmKey) || vmKey.empty()) {
         InvtLog(LOG_ERROR, "VM index %1 isn't in compat dictionary, skipping its %2 compatibility set",
                 entry->GetIndex(), kind);
         continue;
      }
      CompatBitSet& bits = target[entry->GetIndex()];
      bits = entry->GetCompatMask();
      InvtLog(LOG_TRIVIA, "Setting %1 compatibility set for VM '%2' (index %3) to %4", kind, vmKey, entry->GetIndex(),
              BitSetText(bits));
   }
}

bool InventoryManagerImpl::IsVmInCompatDictionary(const std::string& vmKey)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   if (!compatMatrix || !compatMatrix->dictionary) {
      InvtLog(LOG_VERBOSE, "Dictionary is null. Wait for compatInfo to be updated");
      return false;
   }
   int32_t index = -1;
   return compatMatrix->dictionary->FindVmIndex(vmKey, index) && index >= 0;
}

void InventoryManagerImpl::GetRestartCompatSets(const VmIdSet& vmIds, CompatSets& sets)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   static const CompatSetMap kNoSets;
   GetCompatSets(vmIds, compatMatrix ? compatMatrix->restartSets : kNoSets, false, sets);
}

void InventoryManagerImpl::GetGlissenCompatSets(const VmIdSet& vmIds, CompatSets& sets)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   static const CompatSetMap kNoSets;
   GetCompatSets(vmIds, compatMatrix ? compatMatrix->glissenSets : kNoSets, true, sets);
}

void InventoryManagerImpl::GetCompatSets(const VmIdSet& vmIds, const CompatSetMap& sets, bool migration,
                                         CompatSets& out)
{
   AssertLockHeld();
   out.clear();
   const std::string ownHostId = OwnClusterHostId();
   const Ref<QuickDictionary> dictionary = compatMatrix ? compatMatrix->dictionary : Ref<QuickDictionary>();
   // Equal bit sets share one host list within the call.
   std::map<CompatBitSet, Ref<HostArray>> listsByBits;

   for (const std::string& vmId : vmIds) {
      int32_t vmIndex = -1;
      if (!dictionary || !dictionary->FindVmIndex(vmId, vmIndex) || vmIndex < 0) {
         InvtLog(LOG_WARNING, "VM %1 isn't in compat dictionary, return empty compat set", vmId);
         continue;
      }
      auto found = sets.find(vmIndex);
      if (found == sets.end()) {
         InvtLog(LOG_ERROR, "VM %1 isn't in compat map, return empty compat set", vmId);
         continue;
      }
      const CompatBitSet& bits = found->second;
      Ref<HostArray>& hostList = listsByBits[bits];
      if (!hostList) {
         hostList = HostArray::Create();
         for (size_t bit = 0; bit < BitCount(bits); ++bit) {
            if (!IsBitSet(bits, bit)) {
               continue;
            }
            std::string hostKey;
            if (!dictionary->FindHostName(static_cast<int32_t>(bit), hostKey)) {
               InvtLog(LOG_ERROR, "Host index %1 of VM %2 isn't in compat dictionary, host left out", bit, vmId);
               continue;
            }
            hostList->Append(hostKey == ownHostId ? std::string(kLocalHostKey) : hostKey);
         }
      }
      out[vmId] = hostList;

      // The VM whose storage decides; none keeps the whole list.
      std::string testedVmId = vmId;
      Ref<Vm> vm = LookupEntry(vmId);
      if (migration && vm && vm->ftRole == FT_PRIMARY && vm->isCptFt > 0) {
         if (vm->ftPair) {
            testedVmId = *vm->ftPair;
            InvtLog(LOG_VERBOSE,
                    "Get the secondary VM (%1) for SMP-FT primary VM which is queried for Glissen compat set",
                    testedVmId);
         } else {
            InvtLog(LOG_ERROR,
                    "SMP-FT primary VM %1 has no ftPairConfig. Empty Glissen compat set will be returned", vmId);
            testedVmId.clear();
         }
      }
      if (testedVmId.empty()) {
         continue;
      }

      std::vector<std::string> kept;
      std::string keptText;
      FilterAccessibleHosts(testedVmId, hostList->GetElements(), true, kept, keptText);
      Ref<Vm> tested = testedVmId == vmId ? vm : LookupEntry(testedVmId);
      if (kept.empty() && tested && tested->ftPair) {
         FilterAccessibleHosts(testedVmId, hostList->GetElements(), false, kept, keptText);
      }
      InvtLog(LOG_VERBOSE, "Compat list for %1: %2", vmId, keptText);
      const size_t excluded = static_cast<size_t>(hostList->GetLength()) - kept.size();
      if (excluded > 0) {
         // A list of its own: the unfiltered one may be shared.
         out[vmId] = HostArray::FromList(kept);
         InvtLog(LOG_INFO, "%1 hosts excluded due to component failures", excluded);
      }
   }
}

void InventoryManagerImpl::FilterAccessibleHosts(const std::string& vmId, const std::vector<std::string>& hosts,
                                                 bool ftPeerCheck, std::vector<std::string>& kept, std::string& text)
{
   AssertLockHeld();
   kept.clear();
   text.clear();
   for (const std::string& hostKey : hosts) {
      if (!IsVmAccessible(hostKey, vmId, ftPeerCheck)) {
         continue;
      }
      text += (text.empty() ? "" : ", ") + hostKey;
      kept.push_back(hostKey);
   }
}

} // namespace Inventory
} // namespace Ivex
