#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/inventory/hal/OvoHalPropertyListener.h"
#include "agent/notifications/DsStateChange.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.h"

namespace Lattix {
class Writer;
}

namespace Ivex {

// The datastore monitor: turns the host agent's datastores into datastore
// state changes and knows their names.
class HalDsMonitor {
public:
   using ObjectUpdates = OvoHalPropertyListener::ObjectUpdates;
   using UrlPairs = Plexo::DataArray<Zeb::Vm::ConfigInfo::DatastoreUrlPair>;

   virtual ~HalDsMonitor() = default;

   // The installed monitor; the default is the process's datastore monitor.
   static HalDsMonitor& GetInstance();
   // Null restores the default. The monitor must outlive every use of it.
   static void SetInstance(HalDsMonitor* monitor);

   // One batch of datastore updates; the records go to the inventory. A
   // monitor that does not follow datastores ignores it.
   virtual void Notify(ObjectUpdates* updates) { (void)updates; }
   // Learns name-to-path pairs from a VM configuration's datastore URLs.
   virtual void UpdateDatastoreUrls(UrlPairs* pairs) { (void)pairs; }
   // Under the monitor's lock empties its maps, so that every datastore is
   // reported again.
   virtual void Clear() = 0;
   // The monitor's own tables; reason as a DumpStateChange's.
   virtual void DumpState(Lattix::Writer* writer, int32_t reason) = 0;
   // "[name] path" to the full path; empty when the name is unknown ("Could
   // not find datastore %1 for dsPath %2"); Plexo::Fault::InvalidArgument
   // ("Invalid datastore path.") without brackets.
   virtual std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing) = 0;
};

// The process's datastore monitor.
class HalDsMonitorImpl : public HalDsMonitor {
public:
   // The remembered result of the supported check.
   class IsSupportedInfo : public Lattix::ObjectImpl {
   public:
      bool supported = false;
      int32_t datastoreType = 0;
      std::string headPartitionPath;
   };

   HalDsMonitorImpl();

   void Notify(ObjectUpdates* updates) override;
   void UpdateDatastoreUrls(UrlPairs* pairs) override;
   void Clear() override;
   void DumpState(Lattix::Writer* writer, int32_t reason) override;
   std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing) override;

   // Whether the agent supports the datastore; the type and head partition
   // are set only for a supported one. Remembered per path.
   bool IsSupported(Zeb::Datastore::Info* info, Zeb::Datastore::Summary* summary, int32_t& datastoreType,
                    std::optional<std::string>& headPartitionPath);

private:
   using DsChange = Notifications::DsStateChange;

   Lattix::Ref<DsChange> OnDatastoreEntering(Plexo::MoRef* datastore);
   Lattix::Ref<DsChange> OnDatastoreRemoved(const std::string& moId);
   bool Decide(Zeb::Datastore::Info* info, Zeb::Datastore::Summary* summary, IsSupportedInfo& decision);

   Lattix::Ref<YoxMutex> lock_;
   std::unordered_map<std::string, Lattix::Ref<IsSupportedInfo>> supportedCache_;
   std::unordered_map<std::string, std::string> dsNameToPath_;
   std::unordered_map<std::string, std::string> dsPathToName_;
   std::unordered_map<std::string, std::string> moIdToPath_;
};

namespace Inventory {

// The datastore monitor's ResolveDatastorePath.
std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing);

} // namespace Inventory
} // namespace Ivex
