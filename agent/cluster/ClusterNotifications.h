#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/ClusterConfigValues.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/DataArray.h"

// The records the cluster manager publishes or reads on the notification bus,
// with the fields it uses.
namespace Ivex {
namespace Notifications {

// The cluster roles as reported: Uninitialized 0, Startup 1, Slave 2, Master 3,
// IsolatedMaster 4 (Ivex::ClusterInfo::ClusterState).
enum ClusterState : int32_t {
   CLUSTER_UNINITIALIZED = 0,
   CLUSTER_STARTUP = 1,
   CLUSTER_SLAVE = 2,
   CLUSTER_MASTER = 3,
   CLUSTER_ISOLATED_MASTER = 4,
};

struct CompleteClusterState {
   // Host id to slave state (Live 0, OVOUnreachable 1, Dead 2, Partitioned 3, Isolated 4).
   std::map<std::string, int32_t> slaveStates;
   int32_t clusterState = CLUSTER_UNINITIALIZED;
   // Empty when no master is known.
   std::string masterId;
   bool hasLiveSlaves = false;
};

class CompleteClusterStateChange : public Lattix::ObjectImpl {
public:
   CompleteClusterState state;
};

class ClusterMembershipChange : public Lattix::ObjectImpl {
public:
   Lattix::Ref<Plexo::DataArray<Ivex::HostInfo>> hosts;
};

// VM-to-host compatibility is to be computed again; no content.
class CompatListChange : public Lattix::ObjectImpl {};

// The host-agent connection: 0 lost, 2 made.
class HostAgentCnxChange : public Lattix::ObjectImpl {
public:
   int32_t connectState = 0;
};

// A request for the modules' state dumps; reason 0 is a user's request.
class DumpStateChange : public Lattix::ObjectImpl {
public:
   Lattix::Writer* writer = nullptr;
   int32_t reason = 0;
};

// An applied cluster configuration and the option values built from it.
class ClusterConfigChange : public Lattix::ObjectImpl {
public:
   Lattix::Ref<Ivex::ConfigInfoEx> config;
   Ivex::Cluster::ClusterConfigValues values;
};

// The key-value store as loaded at the cluster manager's start.
class KvStoreChange : public Lattix::ObjectImpl {
public:
   Lattix::Ref<Ivex::KvStore> store;
};

// Isolation.
// This host's new isolation decision.
class IsolationChange : public Lattix::ObjectImpl {
public:
   bool isolated = false;
};

} // namespace Notifications
} // namespace Ivex
