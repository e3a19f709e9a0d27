#pragma once

#include <cstdint>
#include <string>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/DataArray.h"

namespace Ivex {
namespace Cluster {

// The name the host list is persisted under.
constexpr const char* kHostListName = "hostlist";

// True when an entry of the array is null, as a text of the configuration form
// can give (an element without its type); an object holding one is refused.
template <class T>
bool HasEmptyEntry(const Plexo::DataArray<T>* entries)
{
   for (int32_t i = 0; entries != nullptr && i < entries->GetLength(); ++i) {
      if (entries->GetAt(i) == nullptr) {
         return true;
      }
   }
   return false;
}

// Reads the persisted host list: this host's id, a line end, then the
// serialized list. hostId is set once the id is read; hostList and found only
// when the whole value reads. ioError is the persistence's error (0 for a
// missing file).
void LoadHostList(ClusterPersistence& persistence, const std::string& name, std::string& hostId,
                  Lattix::Ref<ClusterHostList>& hostList, bool& found, int32_t& ioError);

// The start-up form: LoadHostList, and an empty list (version 0, no fault
// domain) when nothing was read, so hostList is never null afterwards. A
// non-zero ioError is the caller's to raise as a store failure.
void LoadStartupHostList(ClusterPersistence& persistence, std::string& hostId,
                         Lattix::Ref<ClusterHostList>& hostList, int32_t& ioError);

} // namespace Cluster
} // namespace Ivex
