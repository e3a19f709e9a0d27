/*
 * Puts a journalling wrapper between the cluster manager and the real inventory services, and
 * brings the cluster manager up on it. Most calls pass straight to the inner inventory; firewall,
 * cluster state, slave state and thumbprint calls are also journalled or reported to a sink, and
 * the default gateways are answered here from a control word. InitStandinCluster has to succeed
 * before StartStandinCluster, which uses the manager that the first one initialised. The wrapper
 * and the services below it live as long as the process.
 */
#include "tests/support/standin/StandinCluster.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/inventory/InventoryClusterServices.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/service/OvoMain.h"
#include "common/InstallPaths.h"
#include "tests/support/standin/StandinJournal.h"
#include "tests/support/standin/StandinReports.h"

namespace OvoStandin {

namespace {

// The gateway of the default route in /proc/net/route ("eth0 00000000 0112A8C0 0003 …",
// addresses in the kernel's byte order); empty when there is none.
std::string DefaultRouteGateway()
{
   // Rows are tried in file order and the first default route with a usable gateway wins.
   std::ifstream in("/proc/self/net/route");
   std::string line;
   // Drops the row of column titles.
   std::getline(in, line);
   while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string device, destination, gateway, flags;
      // A row with fewer than four fields is passed over like one for another destination.
      if (!(fields >> device >> destination >> gateway >> flags) || destination != "00000000") {
         continue;
      }
      in_addr address{};
      // No byte swap: on a little-endian machine the parsed 0112A8C0 lies in memory as C0 A8 12
      // 01, which is the network order inet_ntop expects.
      address.s_addr = static_cast<in_addr_t>(std::stoul(gateway, nullptr, 16));
      char text[INET_ADDRSTRLEN];
      // A zero gateway is a default route straight through a device; the search goes on to the
      // next row.
      if (address.s_addr != 0 && inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) {
         return text;
      }
   }
   return std::string();
}

} // namespace

// Keeps a reference only, so the inner inventory has to outlive the wrapper.
JournallingClusterInventory::JournallingClusterInventory(Ivex::Cluster::ClusterInventory& inner) : inner_(inner) {}

// Calls the inner inventory first, because the journal line carries its result, for example
// "ConfigureFirewall open=1 tcp=80 udp=80 result=ok".
bool JournallingClusterInventory::ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort)
{
   const bool ok = inner_.ConfigureFirewall(open, tcpPort, udpPort);
   Journal("ConfigureFirewall open=" + std::to_string(open ? 1 : 0) + " tcp=" + std::to_string(tcpPort) +
           " udp=" + std::to_string(udpPort) + " result=" + (ok ? "ok" : "fail"));
   return ok;
}

// Forwarded without a journal line, as are the two getters that follow.
void JournallingClusterInventory::PostEvent(const Ivex::Cluster::ElectionReadiness::Event& event)
{
   inner_.PostEvent(event);
}

int32_t JournallingClusterInventory::GetInventoryAccessibleDatastoreCount()
{
   return inner_.GetInventoryAccessibleDatastoreCount();
}

int64_t JournallingClusterInventory::GetConfiguredNodeGoodness()
{
   return inner_.GetConfiguredNodeGoodness();
}

// The sink hears of the change before the inner inventory does, so the report comes ahead of
// anything the inventory does in response.
void JournallingClusterInventory::QueueClusterChange(int32_t clusterState, int32_t electionState)
{
   GetClusterStateSink().ReportClusterState(clusterState, electionState);
   inner_.QueueClusterChange(clusterState, electionState);
}

// A set state goes to the sink, and an empty one means that the host was removed, which is
// journalled here. Either way the inner inventory is told last.
void JournallingClusterInventory::QueueSlaveStateChange(const std::string& hostId,
                                                        const std::optional<int32_t>& state)
{
   // The sink ends the process on the own id, before the inner inventory's own check could.
   if (state) {
      GetClusterStateSink().ReportSlaveState(hostId, *state);
   } else {
      Journal("SlaveState host=" + hostId + " removed");
      const std::string own = GetOwnHostId();
      // Until InitStandinCluster has set the own id it may be empty, and then there is nothing to
      // compare with.
      if (!own.empty() && hostId == own) {
         Journal("SlaveState own host reported");
         // The removal path does not go through the sink, so it needs its own stop: a host must
         // not report itself as a slave. The journal line before it tells why the process ended.
         abort();
      }
   }
   inner_.QueueSlaveStateChange(hostId, state);
}

// Same order as for cluster changes: the sink first, then the inner inventory with the same two
// sets.
void JournallingClusterInventory::PushSslThumbprints(const std::set<std::string>& add,
                                                     const std::set<std::string>& remove)
{
   GetThumbprintSink().PushSslThumbprints(add, remove);
   inner_.PushSslThumbprints(add, remove);
}

void JournallingClusterInventory::DatastoreUnlockedLocally(const std::string& path)
{
   inner_.DatastoreUnlockedLocally(path);
}

// Does not ask the inner inventory. The word "none" gives a pair of empty strings, "null" gives no
// value at all, and anything else, a missing word included, gives the gateway of the machine's
// default route.
std::optional<std::pair<std::string, std::string>> JournallingClusterInventory::GetDefaultGateways()
{
   std::string word = ReadControl("gateway");
   std::optional<std::pair<std::string, std::string>> gateways;
   if (word == "none") {
      gateways = std::make_pair(std::string(), std::string());
   } else if (word != "null") {
      // The second string stays empty in every case. The first is empty too when the machine has
      // no default gateway, which then looks the same as "none".
      gateways = std::make_pair(DefaultRouteGateway(), std::string());
   }
   // Tells the two empty answers apart: "none" writes "DefaultGateways ipv4=" and "null" writes
   // "DefaultGateways null".
   Journal("DefaultGateways " + (gateways ? "ipv4=" + gateways->first : std::string("null")));
   return gateways;
}

// From here through PlaceVms each method only forwards, with no journal line. Results and output
// parameters are those of the inner inventory, so a behaviour seen in these calls has its cause
// there.
void JournallingClusterInventory::QueueVmCompatMatrixChange(
   const Lattix::Ref<Ivex::VmCompatMatrix>& matrix,
   const Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>>& deletedVms,
   const Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>>& deletedHosts,
   const Lattix::Ref<Ivex::Cluster::VmMetadataUtils::QuickDictionary>& dictionary, bool full)
{
   inner_.QueueVmCompatMatrixChange(matrix, deletedVms, deletedHosts, dictionary, full);
}

void JournallingClusterInventory::RequestStateBackup()
{
   inner_.RequestStateBackup();
}

bool JournallingClusterInventory::IsHostAgentConnected()
{
   return inner_.IsHostAgentConnected();
}

// The three strings are passed on by reference, so the caller sees exactly what the inner call
// wrote, whichever result it returns.
bool JournallingClusterInventory::GetHostAbout(std::string& version, std::string& build, std::string& productLineId)
{
   return inner_.GetHostAbout(version, build, productLineId);
}

bool JournallingClusterInventory::GetDatastoreType(const std::string& path, int32_t& type)
{
   return inner_.GetDatastoreType(path, type);
}

bool JournallingClusterInventory::IsVrekEnabled()
{
   return inner_.IsVrekEnabled();
}

int32_t JournallingClusterInventory::GetLodexAccessKind(const std::string& path, int32_t datastoreType)
{
   return inner_.GetLodexAccessKind(path, datastoreType);
}

void JournallingClusterInventory::SetLodexAccessKind(const std::string& path, int32_t kind)
{
   inner_.SetLodexAccessKind(path, kind);
}

bool JournallingClusterInventory::HasDatastore(const std::string& path)
{
   return inner_.HasDatastore(path);
}

std::string JournallingClusterInventory::ResolveDatastorePath(const std::string& datastorePath, bool warnMissing)
{
   return inner_.ResolveDatastorePath(datastorePath, warnMissing);
}

void JournallingClusterInventory::ReadDatastoreHaMetadata(const std::string& kelpdMoId,
                                                          std::vector<std::pair<std::string, std::string>>& entries)
{
   inner_.ReadDatastoreHaMetadata(kelpdMoId, entries);
}

void JournallingClusterInventory::RemoveDatastoreHaMetadata(const std::string& kelpdMoId,
                                                            const std::vector<std::string>& keys)
{
   inner_.RemoveDatastoreHaMetadata(kelpdMoId, keys);
}

void JournallingClusterInventory::RetrieveDatastoreHaMetadata(const std::string& kelpdMoId,
                                                              std::vector<Ivex::Cluster::LodexMetadataResult>& results)
{
   inner_.RetrieveDatastoreHaMetadata(kelpdMoId, results);
}

// Results are filled by the inner call alone; the wrapper neither clears nor checks the vector
// beforehand.
void JournallingClusterInventory::UpdateHaMetadata(const std::vector<Ivex::Cluster::LodexMetadataInput>& inputs,
                                                   std::vector<Ivex::Cluster::LodexMetadataResult>& results)
{
   inner_.UpdateHaMetadata(inputs, results);
}

bool JournallingClusterInventory::GetVmProtectionValues(const std::string& vmId, Ivex::Cluster::InventoryVm& values)
{
   return inner_.GetVmProtectionValues(vmId, values);
}

int32_t JournallingClusterInventory::GetClusterRole()
{
   return inner_.GetClusterRole();
}

bool JournallingClusterInventory::IsVrekSupportedHost()
{
   return inner_.IsVrekSupportedHost();
}

void JournallingClusterInventory::UpdateDatastoreLockStates(const std::map<std::string, int32_t>& lockStates)
{
   inner_.UpdateDatastoreLockStates(lockStates);
}

void JournallingClusterInventory::SetDatastoreProtectedVms(const std::string& path,
                                                           const std::vector<Ivex::Cluster::InventoryVm>& vms)
{
   inner_.SetDatastoreProtectedVms(path, vms);
}

void JournallingClusterInventory::SetVmsDesireProtected(const std::set<std::string>& vmIds, bool desired)
{
   inner_.SetVmsDesireProtected(vmIds, desired);
}

void JournallingClusterInventory::SetVmsProtected(const std::set<std::string>& vmIds, bool isProtected)
{
   inner_.SetVmsProtected(vmIds, isProtected);
}

void JournallingClusterInventory::QueuePartitionedHostChange(
   const Lattix::Ref<Ivex::Cluster::PartitionedHostStateChange>& change)
{
   inner_.QueuePartitionedHostChange(change);
}

int64_t JournallingClusterInventory::GetStmFailoverDelay()
{
   return inner_.GetStmFailoverDelay();
}

// The time comes from the caller; no clock is read here.
void JournallingClusterInventory::PlaceVms(const std::set<std::string>& vmIds, int64_t delaySecs, int64_t nowMicros)
{
   inner_.PlaceVms(vmIds, delaySecs, nowMicros);
}

// Built at the first call, which is also when the inventory manager is fetched; later calls return
// the same wrapper around the same services.
JournallingClusterInventory& GetHarnessClusterInventory()
{
   // Both process-lived: the cluster manager and the election keep them to the end.
   static JournallingClusterInventory* inventory = new JournallingClusterInventory(
      *new Ivex::Inventory::InventoryClusterServices(Ivex::Inventory::GetInventoryManager()));
   return *inventory;
}

// Returns false when this host has no id, there is no host list, or the list lacks the id. The
// cluster module has been initialised by then, so false means do not start, not that nothing
// happened.
bool InitStandinCluster()
{
   // The persisted objects are read from the configuration directory.
   if (GetInstallPath("").empty()) {
      // Only fills in an empty root; one set earlier stays. It has to come before InitModule,
      // which reads the persisted objects.
      SetInstallRoot(OvoPaths::GetConfigDirectory());
   }
   Ivex::Cluster::ClusterManagerParts parts;
   // The manager gets the wrapper and not the bare services, or its calls would bypass the journal
   // and the sinks.
   parts.inventory = &GetHarnessClusterInventory();
   Ivex::Cluster::InitModule(parts);
   Lattix::Ref<Ivex::Cluster::ClusterManagerImpl> manager = Ivex::Cluster::GetClusterManagerImpl();
   std::string hostId;
   manager->GetHostId(hostId);
   Lattix::Ref<Ivex::Cluster::ClusterHostList> hostList;
   manager->GetHostList(hostList);
   // A missing list counts as 0 hosts.
   size_t hosts = hostList ? hostList->GetHosts().size() : 0;
   // Written before the checks, so a failed start shows its cause. Id "h1" with a list of h2 and
   // h3 gives "host=h1 hosts=2" and then false.
   Journal("StandinCluster host=" + hostId + " hosts=" + std::to_string(hosts));
   if (hostId.empty() || !hostList || !hostList->Contains(hostId)) {
      return false;
   }
   // Set only once the id is known to be in the list; QueueSlaveStateChange compares removed hosts
   // with the own id.
   SetOwnHostId(hostId);
   return true;
}

// Call only after InitStandinCluster returned true.
void StartStandinCluster()
{
   Lattix::Ref<Ivex::Cluster::ClusterManagerImpl> manager = Ivex::Cluster::GetClusterManagerImpl();
   // Held in a reference of its own, so the election can still be asked for its flags after the
   // start.
   Lattix::Ref<Ivex::Cluster::ClusterElection> election(manager->GetElection());
   // The datastores and VMs come from the inventory: republished whole on the
   // first role change, and reported by the host on each connection.
   manager->Start();
   // Read after Start, so the line shows the flags as they are once the manager has started.
   Journal("StandinCluster started flags=" + std::to_string(election->GetFlags()));
}

} // namespace OvoStandin
