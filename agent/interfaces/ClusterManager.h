#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ClusterConfigValues.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

class MsgConnection;

namespace Ivex {
namespace Cluster {

class ClusterHostInfo;
class MasterConnection;
class RemoteHost;

// The agent's master/slave core as the other modules reach it.
class ClusterManager : public virtual Lattix::Object {
public:
   virtual void Start() = 0;
   virtual void SetHostId(const std::string& hostId) = 0;
   virtual void GetHostId(std::string& out) = 0;
   virtual std::string GetFaultDomainId() = 0;
   // A clone of the host list's API object.
   virtual void CopyHostList(Lattix::Ref<Ivex::HostList>& out) = 0;
   virtual int64_t GetHostListVersion() = 0;
   // On a slave, the record of its master; otherwise out is left as it was.
   virtual void GetMaster(Lattix::Ref<MasterConnection>& out) = 0;
   // On the master, its connected slaves by host id; otherwise none.
   virtual void GetSlaves(std::map<std::string, Lattix::Ref<RemoteHost>>& out) = 0;
   // On the master, the slave's record; otherwise false.
   virtual bool FindSlave(const std::string& hostId, Lattix::Ref<RemoteHost>& out) = 0;
   // Whether a slave-only message came on a registered slave's own
   // connection; otherwise logged, for the caller to drop it.
   virtual bool IsFromSlave(MsgConnection* connection, int32_t type) = 0;
   // The same, counting also a slave whose connection the main loop has not
   // admitted yet: a new slave sends its whole state at once.
   virtual bool IsFromConnectedSlave(MsgConnection* connection, int32_t type) = 0;
   virtual void GetHeartbeatDatastoreCounts(int32_t& total, int32_t& usable) = 0;
   virtual void GetIsolationAddresses(std::set<std::string>& out) = 0;
   virtual bool IsIsolated() = 0;
   virtual bool AreAllHostsConnected() = 0;
   virtual bool HasUnhealthySlaves() = 0;
   virtual bool HasLiveSlaves() = 0;
   // "ovo.datastoreHeartbeatCheckInterval" in microseconds.
   virtual int64_t GetDatastoreHeartbeatCheckInterval() = 0;
   virtual void SetMasterEligible(bool eligible) = 0;
   virtual void ForceMaster() = 0;
   // Appends this host's zuknic names.
   virtual void GetLocalZukNics(std::vector<std::string>& zuknics) = 0;
   virtual int32_t GetFailoverTestMode() = 0;
   virtual void SetFailoverTestMode(int32_t mode) = 0;

   // Replicated cluster data, from the management server.
   // Installs a host list; failures are logged.
   virtual void SetHostList(const Lattix::Ref<Ivex::HostList>& list) = 0;
   // Replaces out with a copy of the current host map (ClusterHostList::HostMap);
   // the entries are shared.
   virtual void GetHostMap(std::unordered_map<std::string, Lattix::Ref<ClusterHostInfo>>& out) = 0;
   // A clone of the host's entry; false and out unchanged when it is not listed.
   virtual bool GetHostInfo(const std::string& hostId, Lattix::Ref<Ivex::HostInfo>& out) = 0;
   virtual void SetClusterConfig(const Lattix::Ref<Ivex::ConfigInfoEx>& config) = 0;
   // A clone of the current cluster configuration; null when there is none.
   virtual void GetClusterConfig(Lattix::Ref<Ivex::ConfigInfoEx>& out) = 0;
   // A full metadata or an update (Ivex::VirtualMachineMetadataUpdate); the
   // first update before any full metadata raises InvalidArgument.
   virtual void SetVmMetadata(const Lattix::Ref<Ivex::VirtualMachineMetadata>& metadata,
                              bool skipUnprotectingVMs) = 0;

   // Key-value store.
   using KvWatcher = std::function<void(const std::string& key)>;
   // Applies a store here, proposes it to the slaves and waits for one
   // acknowledgement; false when it could not be applied or had no quorum.
   virtual bool SetKvStore(const Lattix::Ref<Ivex::KvStore>& store, const std::string& deletedKey,
                           bool isUpdate) = 0;
   // On the master only.
   virtual bool SetKey(const std::string& key, const std::string& value) = 0;
   // False and value unchanged when the key is absent.
   virtual bool GetKey(const std::string& key, std::string& value) = 0;
   virtual bool DeleteKey(const std::string& key) = 0;
   // Installs (watch) or removes the key's one watcher; it runs on a work item.
   virtual void WatchKey(const std::string& key, const KvWatcher& callback, bool watch) = 0;

   // Datastores, named by their root path; VMs by their configuration file path.
   // A datastore's lock: 1 held here, 2 held by another host, 3 unlocked or
   // released, 4 undetermined, 0 the remaining outcome of an acquisition.
   enum LockState : int32_t {
      LOCK_OTHER = 0,
      LOCKED_HERE = 1,
      LOCKED_ELSEWHERE = 2,
      UNLOCKED = 3,
      LOCK_UNDETERMINED = 4,
   };
   // A power-off file operation: 0 exists or created, 1 not found or stale,
   // 2 failed, 3 timed out.
   enum PowerOffFileOpStatus : int32_t {
      POWER_OFF_OP_EXISTS = 0,
      POWER_OFF_OP_NOT_FOUND = 1,
      POWER_OFF_OP_FAILED = 2,
      POWER_OFF_OP_TIMED_OUT = 3,
   };
   using LockStateCallback = std::function<void(const std::string& path, int32_t lockState)>;
   using PowerOffFileCallback = std::function<void(const std::string& vmPath, int32_t status)>;
   // False (logged) when the datastore is not in the table; otherwise the
   // callback gets the lock state later, from an I/O work item.
   virtual bool CheckDatastoreLock(const std::string& path, const LockStateCallback& callback) = 0;
   virtual bool CreatePowerOffFile(const std::string& vmPath, const PowerOffFileCallback& callback) = 0;
   // 0 cancelled, 1 nothing pending (or no such datastore), 2 already in progress.
   virtual int32_t CancelStatus(const std::string& vmPath) = 0;
   virtual bool CheckPowerOffFile(const std::string& vmPath, const PowerOffFileCallback& callback) = 0;
   virtual bool RemovePowerOffFile(const std::string& vmPath) = 0;
   // The host through which the datastore is reached ("__localhost__" for this
   // host); false when it is not in the table or no host reaches it.
   virtual bool GetDatastoreLockOwner(const std::string& path, std::string& hostId) = 0;
   // Whether the datastore is one of this host's heartbeat datastores.
   virtual bool IsHeartbeatDatastore(const std::string& path) = 0;
   // Whether the datastore's lock was acquired within the acquire threshold.
   virtual bool IsInTemporalCache(const std::string& path) = 0;
   // Whether the datastore's protected list holds these attributes for the VMs;
   // true for no VM, false when the datastore is not in the table.
   virtual bool VerifyVmProtection(const std::set<std::string>& vms, const std::string& path,
                                   const std::optional<int64_t>& stmStartTimeUSecs,
                                   const std::optional<std::string>& preferredHostId) = 0;

   // Isolation.
   // Rebuilds the isolation addresses from the configuration and the host's
   // default gateways.
   virtual void UpdateIsolationAddresses(const ClusterConfigValues& values) = 0;

protected:
   virtual ~ClusterManager() = default;
};

// The process-wide reference, set by the cluster module's initialisation;
// empty before it.
Lattix::Ref<ClusterManager> GetClusterManager();
// Unit tests of other modules install a substitute here; null restores the
// module's own.
void SetClusterManager(const Lattix::Ref<ClusterManager>& substitute);

} // namespace Cluster
} // namespace Ivex
