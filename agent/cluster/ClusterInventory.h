#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "agent/cluster/VmMetadataUtils.h"
#include "agent/cluster/election/ElectionManager.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Cluster {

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
