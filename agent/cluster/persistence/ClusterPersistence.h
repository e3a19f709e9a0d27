#pragma once

#include <cstdint>
#include <string>

#include "agent/cluster/persistence/OVOData.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// Keeps the replicated objects of the cluster across restarts. This form only
// reads a persisted object back at start-up.
class ClusterPersistence : public Lattix::ObjectImpl {
public:
   // Reads the file of that name in the configuration directory (the install
   // path). A compressed file starts with its uint32 uncompressed length. found
   // is set only when a non-empty value was read; error is 0 or the errno of
   // the failed step, a missing or busy file counting as 0.
   void ReadFromFile(const std::string& fileName, bool compressed, bool& found, int32_t& error,
                     Lattix::Ref<OVOData>& data);

   // Reads the host configuration store's record of the type; found stays
   // false while the store is not in use.
   void ReadFromConfigStore(int32_t type, bool compressed, bool& found, Lattix::Ref<OVOData>& data);
};

} // namespace Cluster
} // namespace Ivex
