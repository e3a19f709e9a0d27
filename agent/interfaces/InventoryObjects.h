#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

class SkarnSupport;

namespace Plexo {
class MoRef;
}

namespace Ivex {

// A key string behind a shared pointer, as the VM's datastores-in-use map keys it.
class StringKey {
public:
   explicit StringKey(const std::string& key) : key_(key) {}
   StringKey(const StringKey&) = delete;
   StringKey& operator=(const StringKey&) = delete;
   virtual ~StringKey() = default;

   virtual const std::string& GetKey() const { return key_; }
   // The same object, or an equal key string.
   virtual bool Equals(const StringKey& other) const { return this == &other || key_ == other.GetKey(); }

private:
   std::string key_;
};

// Orders shared keys by their strings; a null key orders first.
struct StringKeyLess {
   bool operator()(const std::shared_ptr<StringKey>& left, const std::shared_ptr<StringKey>& right) const;
};

// References of the host API's HostSystem and Datastore types with that id.
Lattix::Ref<Plexo::MoRef> MakeHostMoRef(const std::string& hostId);
Lattix::Ref<Plexo::MoRef> MakeDatastoreMoRef(const std::string& datastoreMoId);
// The wire name of a value of the host API's VM connection state; empty for
// a value outside it.
std::string ConnectionStateName(int32_t state);

namespace Inventory {

// One signed byte: negative unset, 0 false, 1 true.
using TriState = int8_t;
constexpr TriState TRI_STATE_UNSET = -1;

enum PowerState : int32_t {
   POWERED_ON = 0,
   POWERED_OFF = 1,
   POWER_STATE_UNKNOWN = 2,
};

enum FtRole : int32_t {
   FT_PRIMARY = 0,
   FT_SECONDARY = 1,
   FT_UNKNOWN = 2,
   NON_FT = 3,
};

// Ivex::SlaveInfo::SlaveState.
enum SlaveState : int32_t {
   SLAVE_LIVE = 0,
   SLAVE_OVO_UNREACHABLE = 1,
   SLAVE_DEAD = 2,
   SLAVE_PARTITIONED = 3,
   SLAVE_ISOLATED = 4,
};

// A datastore's `datastoreType`.
enum DatastoreType : int32_t {
   DATASTORE_TYPE_OTHER = 0,
   DATASTORE_TYPE_NFS = 1,
   DATASTORE_TYPE_OBOL = 2,
   DATASTORE_TYPE_CLUSTER_FS = 3,
   DATASTORE_TYPE_LODEX = 4,
   DATASTORE_TYPE_PMEM = 5,
};

// A datastore's `LodexDsType`.
enum LodexDsTypeValue : int32_t {
   LODEX_UNKNOWN = 0,
   LODEX_NONE = 1,
   LODEX_LOCAL = 2,
   LODEX_REMOTE = 3,
};

// A vNIC's switch type.
enum NetworkType : int32_t {
   NETWORK_TURV = 0,
   NETWORK_DVS = 1,
   NETWORK_XYQ = 2,
};

// "powered on", "powered off", "unknown" (also for any other value).
std::string PowerStateToString(int32_t powerState);
// "ft primary", "ft secondary", "ft unknown", "non ft"; the empty string otherwise.
std::string FtRoleName(int32_t ftRole);
// "TURV", "DVS", "XYQ"; another value is fatal.
std::string NetworkTypeName(int32_t networkType);

// The id under which the inventory keeps its own host.
extern const char* const kLocalHostKey;

// A record of the inventory: reference counted, known by its id.
class InventoryObjBase : public Lattix::ObjectImpl {
public:
   virtual const std::string& GetId() const = 0;
   virtual void SetId(const std::string& id) = 0;

protected:
   InventoryObjBase() = default;
   InventoryObjBase(const InventoryObjBase&) : Lattix::ObjectImpl() {}
   ~InventoryObjBase() override = default;
};

class Vm : public InventoryObjBase {
public:
   class VnicReservation : public Lattix::ObjectImpl {
   public:
      std::string backingId;
      int64_t reservation = 0;
      // NetworkType.
      int32_t switchType = NETWORK_TURV;
   };

   // Key to the two strings of a distributed-switch proxy.
   using DvsSwitchMap = std::map<int32_t, std::pair<std::string, std::string>>;
   using VnicResInfo = std::map<int32_t, Lattix::Ref<VnicReservation>>;
   // Datastore key to "used for swap only".
   using DatastoresInUse = std::map<std::shared_ptr<StringKey>, bool, StringKeyLess>;
   using HostMoIds = std::map<std::string, std::string>;

   explicit Vm(const std::string& id);
   // Every field; the three maps are shared with the original.
   Vm(const Vm& other);
   Vm& operator=(const Vm&) = delete;

   const std::string& GetId() const override { return id; }
   void SetId(const std::string& newId) override { id = newId; }

   // Whether the host has the VM registered; an empty host id is fatal.
   bool IsOnHost(const std::string& hostId) const;
   // Drops the host from `hostMoIds`; false when it was not there.
   bool RemoveHost(const std::string& hostId);
   // The hosts of `hostMoIds`; the local host only while `localPowerState`
   // is powered on (without a local power state it is left out).
   void CollectHostIds(std::unordered_set<std::string>& hostIds) const;
   // 0 unless powered on; else the hosts of `hostMoIds`, less one while the
   // local power state is set and not powered on.
   int32_t GetPowerOnCount() const;
   // The host agent reports the VM's connection state as inaccessible.
   bool IsInaccessible() const;
   // A Jemt agent VM: agentVmType set and 1.
   bool IsJemtVm() const;
   // Opens a control-channel connection when the VM has none and answers
   // whether it came up; false, changing nothing, when it has one.
   bool ConnectSkarn();
   // Drops the control-channel connection, if any.
   void DisconnectSkarn();

   int32_t ftRole = NON_FT;
   int32_t powerState = POWER_STATE_UNKNOWN;
   std::string moId;
   std::string id;
   std::optional<std::string> ftPair;
   std::optional<int32_t> numCpu;
   bool actualProtected = false;
   bool desiredProtected = false;
   HostMoIds hostMoIds;
   std::optional<std::string> vmFaultDomainId;
   std::optional<std::string> stmVMFailoverPreferredHostId;
   std::optional<int64_t> stmStartTimeUSecs;
   int64_t memRes = 0;
   int64_t memOvrd = 0;
   int64_t cpuRes = 0;
   int32_t configuredMemoryMB = 0;
   TriState cleanPowerOff = TRI_STATE_UNSET;
   TriState isCptFt = TRI_STATE_UNSET;
   TriState onlineStandby = TRI_STATE_UNSET;
   TriState guestKernelCrashed = TRI_STATE_UNSET;
   std::optional<int32_t> localPowerState;
   int32_t ftState = 0;
   std::optional<int32_t> toolsStatus;
   std::optional<int32_t> guestHB;
   std::optional<int32_t> appHB;
   std::optional<int32_t> appState;
   std::optional<int32_t> connectionState;
   std::shared_ptr<DvsSwitchMap> dvsSwitchMap;
   std::shared_ptr<VnicResInfo> vnicResInfo;
   std::shared_ptr<DatastoresInUse> datastoresInUse;
   bool componentHealth = true;
   std::optional<int32_t> agentVmType;
   TriState pmemFailoverEnabled = TRI_STATE_UNSET;
   // The control-channel connection; a copy starts without one.
   Lattix::Ref<SkarnSupport> skarnSupport;

protected:
   // Out of line: the connection's class is the inventory's own.
   ~Vm() override;
};

class Host : public InventoryObjBase {
public:
   class ProxySwitchInfo : public Lattix::ObjectImpl {
   public:
      std::string uuid;
      int32_t ports = 0;
      std::unordered_set<std::string> pnics;
   };

   class PhysicalNicInfo : public Lattix::ObjectImpl {
   public:
      int64_t availBandwidth = 0;
      // Its size is the NIC's "numVnicsUsing".
      std::unordered_set<std::string> vnics;
   };

   using ProxySwitches = std::unordered_map<std::string, Lattix::Ref<ProxySwitchInfo>>;
   using OpaqueNetworks = std::map<std::string, std::vector<std::string>>;
   using PhysicalNics = std::unordered_map<std::string, Lattix::Ref<PhysicalNicInfo>>;

   // The state is left for the creator to set.
   explicit Host(const std::string& id);
   Host(const Host& other);
   Host& operator=(const Host&) = delete;

   const std::string& GetId() const override { return id; }
   void SetId(const std::string& newId) override { id = newId; }

   std::string id;
   std::string moId;
   // SlaveState.
   int32_t state = SLAVE_OVO_UNREACHABLE;
   int64_t unreservedMem = 0;
   int64_t unreservedCpu = 0;
   int64_t reservedMem = 0;
   int64_t reservedCpu = 0;
   int64_t cpuLoadMHz = 0;
   int64_t memLoadMB = 0;
   int32_t kelpdHttpPort = -1;
   ProxySwitches proxySwitches;
   OpaqueNetworks opaqueNetworks;
   PhysicalNics physicalNics;
   // The version of the last power-on list applied for the host.
   uint64_t powerOnListVersion = 0;
   std::string version;
   std::optional<int32_t> maxVm = 0;
   std::optional<int32_t> maxVCpu = 0;
   int64_t cpuFrequencyHz = 0;
   int16_t numCpuCores = 0;
   int64_t totalMemoryBytes = 0;
   bool inMaintenanceMode = true;

protected:
   ~Host() override = default;
};

class Datastore : public InventoryObjBase {
public:
   explicit Datastore(const std::string& id);
   // Every field but the two transient ones, which start unset.
   Datastore(const Datastore& other);
   Datastore& operator=(const Datastore&) = delete;

   const std::string& GetId() const override { return id; }
   void SetId(const std::string& newId) override { id = newId; }

   // The root path: "/ulmo/volumes/" and the datastore's directory name.
   std::string id;
   std::string moId;
   bool masterOwned = false;
   std::unordered_set<std::string> hosts;
   // DatastoreType.
   int32_t datastoreType = DATASTORE_TYPE_OTHER;
   // LodexDsTypeValue.
   int32_t LodexDsType = LODEX_UNKNOWN;
   std::optional<std::string> headPartitionPath;
   std::unordered_set<std::string> accessibleHosts;
   bool localAddNotified = false;
   // Carried and copied; cleared together with the two below by the
   // datastore change handling.
   std::optional<std::string> auxText;
   // Not copied.
   std::optional<int32_t> transientCode;
   std::optional<std::string> transientText;

protected:
   ~Datastore() override = default;
};

} // namespace Inventory
} // namespace Ivex
