#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "agent/notifications/ClusterStateChange.h"
#include "lattix/main/Object.h"

namespace Ivex {
namespace Notifications {

// The cluster manager's whole cluster state.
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

} // namespace Notifications
} // namespace Ivex
