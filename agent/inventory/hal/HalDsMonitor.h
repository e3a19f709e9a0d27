#pragma once

#include <cstdint>
#include <string>

namespace Lattix {
class Writer;
}

namespace Ivex {

// The datastore monitor: turns the host agent's datastores into datastore
// state changes and knows their names.
class HalDsMonitor {
public:
   virtual ~HalDsMonitor() = default;

   // The installed monitor; the default knows no datastore.
   static HalDsMonitor& GetInstance();
   // Null restores the default. The monitor must outlive every use of it.
   static void SetInstance(HalDsMonitor* monitor);

   // Under the monitor's lock empties its maps, so that every datastore is
   // reported again.
   virtual void Clear() = 0;
   // The monitor's own tables; reason as a DumpStateChange's.
   virtual void DumpState(Lattix::Writer* writer, int32_t reason) = 0;
   // "[name] path" to the full path; empty on failure ("Invalid dsPath: %1",
   // "Could not find datastore %1 for dsPath %2").
   virtual std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing) = 0;

};

namespace Inventory {

// The datastore monitor's ResolveDatastorePath.
std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing);

} // namespace Inventory
} // namespace Ivex
