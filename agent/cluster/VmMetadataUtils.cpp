/*
 * Copies a host-VM dictionary into three maps at construction; the Find methods then just read
 * them, and a null dictionary or array leaves the lookups false.
 */
#include "agent/cluster/VmMetadataUtils.h"

namespace Ivex {
namespace Cluster {
namespace VmMetadataUtils {

QuickDictionary::QuickDictionary(const Ivex::HostVmDictionary* dictionary)
{
   if (dictionary == nullptr) {
      return;
   }
   const Plexo::DataArray<Ivex::DictionaryEntry>* hosts = dictionary->GetHosts();
   for (int32_t i = 0; hosts != nullptr && i < hosts->GetLength(); ++i) {
      hostNames_[hosts->GetAt(i)->GetIndex()] = hosts->GetAt(i)->GetName();
   }
   const Plexo::DataArray<Ivex::DictionaryEntry>* vms = dictionary->GetVms();
   for (int32_t i = 0; vms != nullptr && i < vms->GetLength(); ++i) {
      auto entry = vmIndexes_.insert_or_assign(vms->GetAt(i)->GetName(), vms->GetAt(i)->GetIndex()).first;
      // Points at the key inside vmIndexes_ instead of copying it. insert_or_assign keeps an
      // existing key in place, so for ("a", 1) and then ("a", 2) both indexes lead to the same
      // "a", while FindVmIndex gives 2.
      vmNames_[vms->GetAt(i)->GetIndex()] = &entry->first;
   }
}

bool QuickDictionary::FindHostName(int32_t index, std::string& out) const
{
   auto found = hostNames_.find(index);
   if (found == hostNames_.end()) {
      return false;
   }
   out = found->second;
   return true;
}

bool QuickDictionary::FindVmName(int32_t index, std::string& out) const
{
   auto found = vmNames_.find(index);
   if (found == vmNames_.end()) {
      return false;
   }
   out = *found->second;
   return true;
}

bool QuickDictionary::FindVmIndex(const std::string& name, int32_t& out) const
{
   auto found = vmIndexes_.find(name);
   if (found == vmIndexes_.end()) {
      return false;
   }
   out = found->second;
   return true;
}

} // namespace VmMetadataUtils
} // namespace Cluster
} // namespace Ivex
