#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"

namespace Lattix {
class Writer;
}
namespace Plexo {
class Any;
}
namespace Zeb {
namespace Dvs {
class HostDistributedVirtualSwitchManager;
}
namespace Vm {
class ConfigInfo;
class FaultToleranceConfigInfo;
namespace Device {
class VirtualDevice;
}
} // namespace Vm
} // namespace Zeb

class YoxMutex;

namespace Ivex {

namespace Notifications {
class ExecutionInterrupt;
class VmAppStateChange;
class VmHeartbeatStateChange;
class VmStateChange;
template <class T>
class Notification;
} // namespace Notifications

// The VM monitor: turns the host agent's VM properties into VM, heartbeat and
// application state changes.
class HalVmMonitor {
public:
   using ObjectUpdates = Plexo::DataArray<Plexo::Core::PropertyCollector::ObjectUpdate>;

   virtual ~HalVmMonitor() = default;

   // The installed monitor; the default is the real one.
   static HalVmMonitor& GetInstance();
   // Null restores the default. The monitor must outlive every use of it.
   static void SetInstance(HalVmMonitor* monitor);

   // One batch of the VM filter, as the VM listener got it. Exceptions of the
   // steps leave it; the records of that batch are then dropped. A monitor
   // that does not follow VMs ignores it.
   virtual void Notify(const Lattix::Ref<ObjectUpdates>& updates) { (void)updates; }
   // Under the monitor's lock empties its VM map, so that every VM is
   // reported again.
   virtual void Clear() = 0;
   // The monitor's own table; reason as a DumpStateChange's.
   virtual void DumpState(Lattix::Writer* writer, int32_t reason) = 0;

   // Role, isCptFt and pair configuration from the fault-tolerance
   // information (null: not fault tolerant); false when the information is
   // there but gives no pair configuration.
   static bool FillFtInfo(const std::string& vmId, Zeb::Vm::FaultToleranceConfigInfo* ftInfo,
                          Notifications::VmStateChange& change);
   // The peer's configuration path; false with an empty output on failure.
   static bool ParseFtPairConfig(const std::string& vmId, Plexo::Array<std::string>* configPaths,
                                 std::string& out);
};

// What the real monitor needs of the inventory and the host connection.
class HalVmMonitorSide {
public:
   using VmChangeList = std::vector<Lattix::Ref<Notifications::VmStateChange>>;
   using HeartbeatChangeList = std::vector<Lattix::Ref<Notifications::VmHeartbeatStateChange>>;
   using AppChangeList = std::vector<Lattix::Ref<Notifications::VmAppStateChange>>;

   virtual ~HalVmMonitorSide() = default;

   virtual void QueueVmChanges(const VmChangeList& changes) = 0;
   virtual void QueueVmHeartbeatChanges(const HeartbeatChangeList& changes) = 0;
   virtual void QueueVmAppStateChanges(const AppChangeList& changes) = 0;
   virtual void QueueExecutionInterrupt(
      const Lattix::Ref<Notifications::Notification<Notifications::ExecutionInterrupt>>& notification) = 0;
   // Under the inventory lock: whether the inventory's VM is powered on on
   // this host (local) or in the cluster (global).
   virtual bool IsPoweredOn(const std::string& vmId, bool local) = 0;
   // Whether the inventory holds the VM (a copy of it exists).
   virtual bool HasVm(const std::string& vmId) = 0;
   // The host's distributed-switch manager; null when it has none.
   virtual Lattix::Ref<Zeb::Dvs::HostDistributedVirtualSwitchManager> GetDvsManager() = 0;

   // The process's inventory manager and host connection; records are
   // dropped while there is no inventory manager.
   static HalVmMonitorSide& GetDefault();
};

// The real monitor. Reads go through the installed HalVm, datastore paths
// through the installed datastore monitor.
class HalVmMonitorImpl : public HalVmMonitor {
public:
   // Null: the process's inventory and connection.
   explicit HalVmMonitorImpl(HalVmMonitorSide* side = nullptr);
   ~HalVmMonitorImpl() override;
   HalVmMonitorImpl(const HalVmMonitorImpl&) = delete;
   HalVmMonitorImpl& operator=(const HalVmMonitorImpl&) = delete;

   void Notify(const Lattix::Ref<ObjectUpdates>& updates) override;
   void Clear() override;
   void DumpState(Lattix::Writer* writer, int32_t reason) override;

   using VmChange = Notifications::VmStateChange;
   using HeartbeatChange = Notifications::VmHeartbeatStateChange;
   using AppChange = Notifications::VmAppStateChange;

   // The steps; each fills the record it is given and most tell whether it
   // changed.
   bool AddVm(const std::string& moId, Lattix::Ref<VmChange>& vmChange, Lattix::Ref<HeartbeatChange>& hbChange,
              Lattix::Ref<AppChange>& appChange);
   bool RemoveVm(const std::string& moId, Lattix::Ref<VmChange>& vmChange);
   bool HandleRuntime(const std::string& moId, const std::string& vmId, const std::string& name,
                      Plexo::Any* value, VmChange& change);
   void HandleVmQuestion(const std::string& vmId, Plexo::Any* value);
   bool HandleGuestHeartbeat(Plexo::Any* value, HeartbeatChange& change);
   bool HandleGuestKernelCrashed(const std::string& moId, Plexo::Any* value, HeartbeatChange& change);
   bool HandleToolsStatus(const std::string& moId, const std::string& vmId, const std::string& name,
                          Plexo::Any* value, HeartbeatChange& change);
   static bool SetAppHeartbeatStatus(const std::optional<std::string>& status, HeartbeatChange& change);
   static bool SetAppState(const std::optional<std::string>& state, AppChange& change);

   bool HandleConfig(const std::string& moId, const std::string& vmId, const std::string& name, Plexo::Any* value,
                     VmChange& change);
   bool HandleFtInfo(const std::string& moId, const std::string& vmId, const std::string& name, Plexo::Any* value,
                     VmChange& change);
   static bool HandleAllocation(const std::string& name, Plexo::Any* value, VmChange& change);
   static bool HandlePmemFailover(const std::string& moId, Plexo::Any* value, VmChange& change);
   static int32_t GetAgentVmType(Zeb::Vm::ConfigInfo* config, const std::string& vmId);
   static void GetStaticMemOverhead(const std::string& vmId, Zeb::Vm::ConfigInfo* config,
                                    std::optional<int64_t>& overhead);
   static void CalcVmStaticMemOverhead(const std::string& vmId, const std::string& moId,
                                       std::optional<int64_t>& overhead);
   bool HandleDatastoreUsage(const std::string& name, Plexo::Any* value, Zeb::Vm::ConfigInfo* config,
                             VmChange& change);
   static void CollectDiskDatastores(Zeb::Vm::ConfigInfo* config, const VmChange& change,
                                     std::set<std::string>& datastores);
   void UpdateNetworkBacking(Plexo::DataArray<Zeb::Vm::Device::VirtualDevice>* devices, VmChange& change);

private:
   struct Batch;
   void ProcessKnownVm(Plexo::Core::PropertyCollector::ObjectUpdate* update, const std::string& moId,
                       const std::string& vmId, Batch& batch);

   HalVmMonitorSide& side_;
   Lattix::Ref<YoxMutex> lock_;
   std::unordered_map<std::string, std::string> moIdToPath_;
};

} // namespace Ivex
