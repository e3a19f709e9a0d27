#include "tests/support/standin/StandinCluster.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/service/OvoMain.h"
#include "common/InstallPaths.h"
#include "tests/support/standin/StandinDatastores.h"
#include "tests/support/standin/StandinInventory.h"
#include "tests/support/standin/StandinJournal.h"
#include "tests/support/standin/StandinVms.h"

namespace OvoStandin {

bool StandinClusterInventory::ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort)
{
   return services_.ConfigureFirewall(open, tcpPort, udpPort);
}

void StandinClusterInventory::PostEvent(const Ivex::Cluster::ElectionReadiness::Event& event)
{
   services_.PostEvent(event);
}

int32_t StandinClusterInventory::GetInventoryAccessibleDatastoreCount()
{
   return services_.GetInventoryAccessibleDatastoreCount();
}

int64_t StandinClusterInventory::GetConfiguredNodeGoodness() { return services_.GetConfiguredNodeGoodness(); }

void StandinClusterInventory::QueueClusterChange(int32_t clusterState, int32_t electionState)
{
   GetClusterStateSink().ReportClusterState(clusterState, electionState);
}

void StandinClusterInventory::QueueSlaveStateChange(const std::string& hostId, const std::optional<int32_t>& state)
{
   if (state) {
      GetClusterStateSink().ReportSlaveState(hostId, *state);
      return;
   }
   Journal("SlaveState host=" + hostId + " removed");
   std::string own = GetOwnHostId();
   if (!own.empty() && hostId == own) {
      Journal("SlaveState own host reported");
      abort();
   }
}

void StandinClusterInventory::PushSslThumbprints(const std::set<std::string>& add, const std::set<std::string>& remove)
{
   GetThumbprintSink().PushSslThumbprints(add, remove);
}

namespace {

// The gateway of the default route in /proc/net/route ("eth0 00000000 0112A8C0 0003 …",
// addresses in the kernel's byte order); empty when there is none.
std::string DefaultRouteGateway()
{
   std::ifstream in("/proc/self/net/route");
   std::string line;
   std::getline(in, line);
   while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string device, destination, gateway, flags;
      if (!(fields >> device >> destination >> gateway >> flags) || destination != "00000000") {
         continue;
      }
      in_addr address{};
      address.s_addr = static_cast<in_addr_t>(std::stoul(gateway, nullptr, 16));
      char text[INET_ADDRSTRLEN];
      if (address.s_addr != 0 && inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) {
         return text;
      }
   }
   return std::string();
}

} // namespace

std::optional<std::pair<std::string, std::string>> StandinClusterInventory::GetDefaultGateways()
{
   std::string word = ReadControl("gateway");
   std::optional<std::pair<std::string, std::string>> gateways;
   if (word == "none") {
      gateways = std::make_pair(std::string(), std::string());
   } else if (word != "null") {
      gateways = std::make_pair(DefaultRouteGateway(), std::string());
   }
   Journal("DefaultGateways " + (gateways ? "ipv4=" + gateways->first : std::string("null")));
   return gateways;
}

bool StandinClusterInventory::IsHostAgentConnected()
{
   return GetHostAgentConnectState() == 2;
}

bool StandinClusterInventory::HasDatastore(const std::string& path)
{
   return ReadDatastores().count(path) != 0;
}

bool StandinClusterInventory::GetDatastoreType(const std::string& path, int32_t& type)
{
   if (!HasDatastore(path)) {
      return false;
   }
   type = kStandinDatastoreType;
   return true;
}

bool InitStandinCluster()
{
   // The persisted objects are read from the configuration directory.
   if (GetInstallPath("").empty()) {
      SetInstallRoot(OvoPaths::GetConfigDirectory());
   }
   static StandinClusterInventory* inventory = new StandinClusterInventory;
   Ivex::Cluster::ClusterManagerParts parts;
   parts.inventory = inventory;
   Ivex::Cluster::InitModule(parts);
   Lattix::Ref<Ivex::Cluster::ClusterManagerImpl> manager = Ivex::Cluster::GetClusterManagerImpl();
   std::string hostId;
   manager->GetHostId(hostId);
   Lattix::Ref<Ivex::Cluster::ClusterHostList> hostList;
   manager->GetHostList(hostList);
   size_t hosts = hostList ? hostList->GetHosts().size() : 0;
   Journal("StandinCluster host=" + hostId + " hosts=" + std::to_string(hosts));
   if (hostId.empty() || !hostList || !hostList->Contains(hostId)) {
      return false;
   }
   SetOwnHostId(hostId);
   return true;
}

void StartStandinCluster()
{
   Lattix::Ref<Ivex::Cluster::ClusterManagerImpl> manager = Ivex::Cluster::GetClusterManagerImpl();
   Lattix::Ref<Ivex::Cluster::ClusterElection> election(manager->GetElection());
   // The main loop's first pass takes the lists.
   StartDatastoreReports();
   StartVmReports();
   manager->Start();
   Journal("StandinCluster started flags=" + std::to_string(election->GetFlags()));
}

} // namespace OvoStandin
