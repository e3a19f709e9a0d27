#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/cluster/ClusterInventory.h"

// The harness program's cluster manager: the agent's own, its inventory the
// agent's inventory manager (over the harness's host, HarnessHost.h) behind
// the journalling inventory below. The Cluster step initialises it from the
// persisted "hostlist" and ovo.cfg, the ClusterStart step starts it.
namespace OvoStandin {

constexpr const char* kClusterVariable = "OVO_STANDIN_CLUSTER";

// A cluster inventory that forwards every call to another one, journalling
// some of them, one line each:
// - "ConfigureFirewall open=<0|1> tcp=<port> udp=<port> result=<ok|fail>",
//   the result the forwarded call's;
// - role and slave-state reports through the sinks (StandinReports.h), and
//   "SlaveState host=<id> removed" for a slave leaving the registry, each
//   before it is forwarded; a slave-state report naming this host
//   (SetOwnHostId) ends the process (abort) after its line, unforwarded;
// - thumbprint pushes through the sink, before they are forwarded.
// The default gateways are not forwarded (the host layer has no network
// system): the IPv4 one of this network namespace's routing table, none set
// while the control file "gateway" reads "none", no route configuration at
// all while it reads "null"; journalled as "DefaultGateways ipv4=<address>"
// or "DefaultGateways null".
class JournallingClusterInventory final : public Ivex::Cluster::ClusterInventory {
public:
   explicit JournallingClusterInventory(Ivex::Cluster::ClusterInventory& inner);

   bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) override;
   void PostEvent(const Ivex::Cluster::ElectionReadiness::Event& event) override;
   int32_t GetInventoryAccessibleDatastoreCount() override;
   int64_t GetConfiguredNodeGoodness() override;

   void QueueClusterChange(int32_t clusterState, int32_t electionState) override;
   void QueueSlaveStateChange(const std::string& hostId, const std::optional<int32_t>& state) override;
   void PushSslThumbprints(const std::set<std::string>& add, const std::set<std::string>& remove) override;
   void DatastoreUnlockedLocally(const std::string& path) override;
   std::optional<std::pair<std::string, std::string>> GetDefaultGateways() override;
   void QueueVmCompatMatrixChange(const Lattix::Ref<Ivex::VmCompatMatrix>& matrix,
                                  const Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>>& deletedVms,
                                  const Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>>& deletedHosts,
                                  const Lattix::Ref<Ivex::Cluster::VmMetadataUtils::QuickDictionary>& dictionary,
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
   void ReadDatastoreHaMetadata(const std::string& kelpdMoId,
                                std::vector<std::pair<std::string, std::string>>& entries) override;
   void RemoveDatastoreHaMetadata(const std::string& kelpdMoId, const std::vector<std::string>& keys) override;
   void RetrieveDatastoreHaMetadata(const std::string& kelpdMoId,
                                    std::vector<Ivex::Cluster::LodexMetadataResult>& results) override;
   void UpdateHaMetadata(const std::vector<Ivex::Cluster::LodexMetadataInput>& inputs,
                         std::vector<Ivex::Cluster::LodexMetadataResult>& results) override;
   bool GetVmProtectionValues(const std::string& vmId, Ivex::Cluster::InventoryVm& values) override;

   int32_t GetClusterRole() override;
   bool IsVrekSupportedHost() override;
   void UpdateDatastoreLockStates(const std::map<std::string, int32_t>& lockStates) override;
   void SetDatastoreProtectedVms(const std::string& path, const std::vector<Ivex::Cluster::InventoryVm>& vms) override;
   void SetVmsDesireProtected(const std::set<std::string>& vmIds, bool desired) override;
   void SetVmsProtected(const std::set<std::string>& vmIds, bool isProtected) override;
   void QueuePartitionedHostChange(const Lattix::Ref<Ivex::Cluster::PartitionedHostStateChange>& change) override;
   int64_t GetStmFailoverDelay() override;
   void PlaceVms(const std::set<std::string>& vmIds, int64_t delaySecs, int64_t nowMicros) override;

private:
   Ivex::Cluster::ClusterInventory& inner_;
};

// The process's journalling inventory over the agent's inventory manager
// (made by the Inventory step); made on the first call, never destroyed.
JournallingClusterInventory& GetHarnessClusterInventory();

// False when the manager knows no own id in its host list.
bool InitStandinCluster();
void StartStandinCluster();

} // namespace OvoStandin
