#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "agent/cluster/ClusterInventory.h"
#include "tests/support/standin/StandinReports.h"

// The harness program's cluster manager: the agent's own, its inventory the
// stand-in below. The Cluster step initialises it from the persisted
// "hostlist" and ovo.cfg, the ClusterStart step starts it. The stand-in
// inventory's notifications reach it and its election on the bus: the host
// agent's connection on the harness's word (StandinInventory.h), the datastores
// from the shared directories (StandinDatastores.h), the VMs powered on here on
// the harness's word (StandinVms.h).
namespace OvoStandin {

constexpr const char* kClusterVariable = "OVO_STANDIN_CLUSTER";

// The cluster manager's inventory: the election's services as
// StandinElectionHostServices gives them; role and slave-state reports and
// thumbprint pushes journalled through the sinks (StandinReports.h), one line
// each. A slave leaving the registry is "SlaveState host=<id> removed". A
// slave-state report naming this host ends the process (abort).
class StandinClusterInventory final : public Ivex::Cluster::ClusterInventory {
public:
   bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) override;
   void PostEvent(const Ivex::Cluster::ElectionReadiness::Event& event) override;
   int32_t GetInventoryAccessibleDatastoreCount() override;
   int64_t GetConfiguredNodeGoodness() override;
   void QueueClusterChange(int32_t clusterState, int32_t electionState) override;
   void QueueSlaveStateChange(const std::string& hostId, const std::optional<int32_t>& state) override;
   void PushSslThumbprints(const std::set<std::string>& add, const std::set<std::string>& remove) override;
   // The host layer's default gateway: the IPv4 one of this network
   // namespace's routing table, none set while the control file "gateway"
   // reads "none", no route configuration at all while it reads "null".
   std::optional<std::pair<std::string, std::string>> GetDefaultGateways() override;
   bool IsHostAgentConnected() override;
   // The datastores below "/ulmo/volumes" as the stand-in reports them
   // (StandinDatastores.h), every one of type 1.
   bool HasDatastore(const std::string& path) override;
   bool GetDatastoreType(const std::string& path, int32_t& type) override;

private:
   StandinElectionHostServices services_;
};

// False when the manager knows no own id in its host list.
bool InitStandinCluster();
void StartStandinCluster();

} // namespace OvoStandin
