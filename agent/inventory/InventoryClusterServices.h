#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/cluster/ClusterInventory.h"
#include "agent/interfaces/InventoryManager.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Inventory {

// The cluster manager's inventory: each operation goes to the inventory
// manager, the host layer or the event manager. The manager given must be the
// process-wide one, whose queued work reaches it through GetInventoryManagerImpl.
class InventoryClusterServices final : public Cluster::ClusterInventory {
public:
   explicit InventoryClusterServices(const Lattix::Ref<InventoryManager>& manager);
   InventoryClusterServices(const InventoryClusterServices&) = delete;
   InventoryClusterServices& operator=(const InventoryClusterServices&) = delete;

   // The election's services.
   bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) override;
   void PostEvent(const Cluster::ElectionReadiness::Event& event) override;
   // The local datastores this host reaches.
   int32_t GetInventoryAccessibleDatastoreCount() override;
   int64_t GetConfiguredNodeGoodness() override;

   // The inventory's form has no election state; only the cluster state goes on.
   void QueueClusterChange(int32_t clusterState, int32_t electionState) override;
   void QueueSlaveStateChange(const std::string& hostId, const std::optional<int32_t>& state) override;
   void PushSslThumbprints(const std::set<std::string>& add, const std::set<std::string>& remove) override;
   void DatastoreUnlockedLocally(const std::string& path) override;
   // GetDefaultGateways keeps the interface's answer (none): the host layer
   // has no network system yet.
   // Full: the matrix replaces the current one; otherwise it updates it.
   void QueueVmCompatMatrixChange(const Lattix::Ref<Ivex::VmCompatMatrix>& matrix,
                                  const Lattix::Ref<DictionaryEntries>& deletedVms,
                                  const Lattix::Ref<DictionaryEntries>& deletedHosts,
                                  const Lattix::Ref<Cluster::VmMetadataUtils::QuickDictionary>& dictionary,
                                  bool full) override;
   void RequestStateBackup() override;
   bool IsHostAgentConnected() override;
   bool GetHostAbout(std::string& version, std::string& build, std::string& productLineId) override;
   bool GetDatastoreType(const std::string& path, int32_t& type) override;
   bool IsVrekEnabled() override;
   int32_t GetLodexAccessKind(const std::string& path, int32_t datastoreType) override;
   void SetLodexAccessKind(const std::string& path, int32_t kind) override;
   bool HasDatastore(const std::string& path) override;
   std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing) override;
   // By the datastore's managed-object id. Entries the host reports with a
   // fault are left out; the call's own failure is thrown.
   void ReadDatastoreHaMetadata(const std::string& kelpdMoId,
                                std::vector<std::pair<std::string, std::string>>& entries) override;
   // One host call for all keys; none for no keys.
   void RemoveDatastoreHaMetadata(const std::string& kelpdMoId, const std::vector<std::string>& keys) override;
   // Every entry with its text and fault (the fault's type name, "NotFound",
   // "Timedout", ...); the call's own failure is thrown.
   void RetrieveDatastoreHaMetadata(const std::string& kelpdMoId,
                                    std::vector<Cluster::LodexMetadataResult>& results) override;
   // One host call for all inputs; the results as the host answers them.
   void UpdateHaMetadata(const std::vector<Cluster::LodexMetadataInput>& inputs,
                         std::vector<Cluster::LodexMetadataResult>& results) override;
   // The inventory's VM record (GetVm): its id, reservations, overhead,
   // fault-domain id, preferred host, start time, agent VM type and pmem flag.
   bool GetVmProtectionValues(const std::string& vmPath, Cluster::InventoryVm& out) override;

   // Slave and master as they are; Uninitialized is none, Startup and
   // IsolatedMaster an election in progress.
   int32_t GetClusterRole() override;
   bool IsVrekSupportedHost() override;
   void UpdateDatastoreLockStates(const std::map<std::string, int32_t>& lockStates) override;
   void SetDatastoreProtectedVms(const std::string& path, const std::vector<Cluster::InventoryVm>& vms) override;
   void SetVmsDesireProtected(const std::set<std::string>& vmIds, bool desired) override;
   void SetVmsProtected(const std::set<std::string>& vmIds, bool isProtected) override;
   void QueuePartitionedHostChange(const Lattix::Ref<Cluster::PartitionedHostStateChange>& change) override;
   // GetStmFailoverDelay and PlaceVms belong to placement and keep the interface's defaults.

private:
   Lattix::Ref<InventoryOperationProvider> Provider();

   Lattix::Ref<InventoryManager> manager_;
};

} // namespace Inventory
} // namespace Ivex
