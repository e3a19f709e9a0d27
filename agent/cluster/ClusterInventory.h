#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/cluster/VmMetadataUtils.h"
#include "agent/cluster/election/ElectionManager.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Cluster {

// A protected VM of an acquired datastore, as the inventory takes it.
struct InventoryVm {
   std::string vmId;
   bool isProtected = false;
   std::optional<int64_t> memReservation;
   std::optional<int64_t> cpuReservation;
   std::optional<int64_t> memOverhead;
   std::optional<std::string> vmFdId;
   // The fault-tolerance pair configuration and the compliance-FT flag (-1 not set).
   std::optional<std::string> ftPaircfg;
   int8_t isCptFt = -1;
   std::optional<std::string> stmVMFailoverPreferredHostId;
   std::optional<int64_t> stmStartTimeUSecs;
   std::optional<int32_t> agentVmType;
   // -1 not set.
   int8_t pmemFailoverEnabled = -1;
};

// A partitioned host's power-on list, as the inventory applies it.
class PartitionedHostStateChange : public Lattix::ObjectImpl {
public:
   std::string hostId;
   bool isolated = false;
   int64_t listVersion = 0;
   std::set<std::string> poweredOnVms;
};

// One element of a Lodex HA metadata update: the VM's key ("[]" and its path)
// and, for an update, the record's text; remove: the entry is to go.
struct LodexMetadataInput {
   std::string key;
   std::string text;
   bool remove = false;
};

// One result of a Lodex HA metadata read or update: the key, the text when
// read, and the fault's type name ("NotFound", "Timedout", ...; empty when
// none) with its text.
struct LodexMetadataResult {
   std::string key;
   std::optional<std::string> text;
   std::string fault;
   std::string faultText;
};

// What the cluster manager asks of the inventory manager and, through it, of
// the host layer and the event manager. The election's services are part of it.
class ClusterInventory : public ElectionHostServices {
public:
   // Queues a role change: the cluster state (Ivex::Notifications::ClusterState)
   // and the election state it came from.
   virtual void QueueClusterChange(int32_t clusterState, int32_t electionState) = 0;
   // Queues a slave's new state (Ivex::SlaveInfo::SlaveState); none: the host
   // left the registry.
   virtual void QueueSlaveStateChange(const std::string& hostId, const std::optional<int32_t>& state) = 0;
   // Hands the host agent the thumbprints to add and to remove; failures are thrown.
   virtual void PushSslThumbprints(const std::set<std::string>& add, const std::set<std::string>& remove) = 0;
   // A datastore the cluster manager does not hold was removed: the
   // inventory wakes those waiting for it to be released here.
   virtual void DatastoreUnlockedLocally(const std::string&) {}
   // The host agent's default gateways (IPv4, IPv6; each empty when unset);
   // none when the host agent returns no route configuration. Failures are
   // thrown as Lattix::Exception.
   virtual std::optional<std::pair<std::string, std::string>> GetDefaultGateways() { return std::nullopt; }
   // Queues a change of the VM-host compatibility matrix: a full one, or a
   // partial one with the VMs and hosts it deletes (either may be null).
   virtual void QueueVmCompatMatrixChange(const Lattix::Ref<Ivex::VmCompatMatrix>&,
                                          const Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>>&,
                                          const Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>>&,
                                          const Lattix::Ref<VmMetadataUtils::QuickDictionary>&, bool)
   {
   }
   // Asks for a backup of the host agent's state; returns at once.
   virtual void RequestStateBackup() {}
   // Whether the connection to the host agent is up (Connected).
   virtual bool IsHostAgentConnected() { return false; }
   // This host's product information from the host agent (version, build,
   // product line id); false before it is known.
   virtual bool GetHostAbout(std::string&, std::string&, std::string&) { return false; }
   // The kind code of a datastore (1, 2 network file; 3 cluster file system;
   // 4 Lodex) by its root path; false when the inventory does not know it.
   virtual bool GetDatastoreType(const std::string&, int32_t&) { return false; }
   // Datastores (Lodex): the remote-sharing switch, a datastore's access kind
   // (0 not determined, 2 local, 3 remote) and its report back.
   virtual bool IsVrekEnabled() { return false; }
   virtual int32_t GetLodexAccessKind(const std::string&, int32_t) { return 0; }
   virtual void SetLodexAccessKind(const std::string&, int32_t) {}
   // Whether the inventory knows the datastore.
   virtual bool HasDatastore(const std::string&) { return false; }
   // A "[name] path" key to the full path through the host layer's datastore
   // monitor; empty when the name is unknown; a key without brackets throws.
   virtual std::string ResolveDatastorePath(const std::string&, bool) { return std::string(); }
   // A datastore's HA metadata entries (key, value) through the host agent,
   // and the removal of some of them; failures thrown.
   virtual void ReadDatastoreHaMetadata(const std::string&, std::vector<std::pair<std::string, std::string>>&) {}
   virtual void RemoveDatastoreHaMetadata(const std::string&, const std::vector<std::string>&) {}
   // Every HA metadata entry of a datastore with its fault, and one update
   // call through the host agent's metadata manager; a failed call is thrown.
   virtual void RetrieveDatastoreHaMetadata(const std::string&, std::vector<LodexMetadataResult>&) {}
   virtual void UpdateHaMetadata(const std::vector<LodexMetadataInput>&, std::vector<LodexMetadataResult>&) {}
   // A VM's current protection values (InventoryVm without its protected
   // flag); false when the inventory does not know the VM.
   virtual bool GetVmProtectionValues(const std::string&, InventoryVm&) { return false; }

   // Datastores and protection.
   // The cluster role: 0 none, 1 election in progress, 2 slave, 3 master.
   virtual int32_t GetClusterRole() { return 0; }
   // Whether this host supports remote datastore sharing (Vrek).
   virtual bool IsVrekSupportedHost() { return false; }
   // Reports each datastore's lock state as a datastore change.
   virtual void UpdateDatastoreLockStates(const std::map<std::string, int32_t>&) {}
   // The protected VMs of a datastore whose lock this master acquired.
   virtual void SetDatastoreProtectedVms(const std::string&, const std::vector<InventoryVm>&) {}
   // Each VM becomes a VM state change: protection requested, or protected.
   virtual void SetVmsDesireProtected(const std::set<std::string>&, bool) {}
   virtual void SetVmsProtected(const std::set<std::string>&, bool) {}
   virtual void QueuePartitionedHostChange(const Lattix::Ref<PartitionedHostStateChange>&) {}
   // The placement manager's failover delay of suspend-to-memory VMs, seconds.
   virtual int64_t GetStmFailoverDelay() { return 5400; }
   // Asks the placement manager to place the VMs after the delay (seconds),
   // counted from now (monotonic microseconds).
   virtual void PlaceVms(const std::set<std::string>&, int64_t, int64_t) {}

protected:
   ~ClusterInventory() = default;
};

// The inventory of an agent without one: the firewall always opens, events and
// reports go nowhere, no datastore is accessible.
class NullClusterInventory final : public ClusterInventory {
public:
   bool ConfigureFirewall(bool, uint32_t, uint32_t) override { return true; }
   void PostEvent(const ElectionReadiness::Event&) override {}
   int32_t GetInventoryAccessibleDatastoreCount() override { return 0; }
   int64_t GetConfiguredNodeGoodness() override { return 0; }
   void QueueClusterChange(int32_t, int32_t) override {}
   void QueueSlaveStateChange(const std::string&, const std::optional<int32_t>&) override {}
   void PushSslThumbprints(const std::set<std::string>&, const std::set<std::string>&) override {}
   void QueueVmCompatMatrixChange(const Lattix::Ref<Ivex::VmCompatMatrix>&,
                                  const Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>>&,
                                  const Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>>&,
                                  const Lattix::Ref<VmMetadataUtils::QuickDictionary>&, bool) override
   {
   }
   void RequestStateBackup() override {}
};

} // namespace Cluster
} // namespace Ivex
