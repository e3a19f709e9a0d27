#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/DataArray.h"

namespace Ivex {
namespace Cluster {
namespace VmMetadataUtils {

// Constant-time lookups over a host-VM dictionary, built once and never
// changed; a later entry with the same key replaces an earlier one.
class QuickDictionary : public Lattix::ObjectImpl {
public:
   explicit QuickDictionary(const Ivex::HostVmDictionary* dictionary);

   // False and out unchanged when the index or name is not known.
   bool FindHostName(int32_t index, std::string& out) const;
   bool FindVmName(int32_t index, std::string& out) const;
   bool FindVmIndex(const std::string& name, int32_t& out) const;

   size_t GetHostCount() const { return hostNames_.size(); }
   size_t GetVmCount() const { return vmNames_.size(); }

private:
   std::unordered_map<int32_t, std::string> hostNames_;
   std::unordered_map<int32_t, std::string> vmNames_;
   std::unordered_map<std::string, int32_t> vmIndexes_;
};

// The entries of current keyed by their index, those of deletions removed,
// then those of insertions added (replacing any of the same index); in index
// order. Entries are shared, not copied. Any array may be null.
template <class Entry, class Deleted>
Lattix::Ref<Plexo::DataArray<Entry>> ApplyArrayUpdate(const Plexo::DataArray<Entry>* current,
                                                      const Plexo::DataArray<Entry>* insertions,
                                                      const Plexo::DataArray<Deleted>* deletions)
{
   std::map<int32_t, Lattix::Ref<Entry>> keyed;
   for (int32_t i = 0; current != nullptr && i < current->GetLength(); ++i) {
      keyed[current->GetAt(i)->GetIndex()] = current->GetAt(i);
   }
   for (int32_t i = 0; deletions != nullptr && i < deletions->GetLength(); ++i) {
      keyed.erase(deletions->GetAt(i)->GetIndex());
   }
   for (int32_t i = 0; insertions != nullptr && i < insertions->GetLength(); ++i) {
      keyed[insertions->GetAt(i)->GetIndex()] = insertions->GetAt(i);
   }
   Lattix::Ref<Plexo::DataArray<Entry>> result(Plexo::DataArray<Entry>::Create());
   for (const auto& entry : keyed) {
      result->Append(entry.second.Get());
   }
   return result;
}

} // namespace VmMetadataUtils
} // namespace Cluster
} // namespace Ivex
