#pragma once

#include <cstdint>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Notifications {

// The cluster roles (Ivex::ClusterInfo::ClusterState).
enum ClusterState : int32_t {
   CLUSTER_UNINITIALIZED = 0,
   CLUSTER_STARTUP = 1,
   CLUSTER_SLAVE = 2,
   CLUSTER_MASTER = 3,
   CLUSTER_ISOLATED_MASTER = 4,
};

// The agent's new cluster role, published after the inventory applied it.
class ClusterStateChange : public Lattix::ObjectImpl {
public:
   explicit ClusterStateChange(int32_t state) : state(state) {}

   // ClusterState.
   int32_t state;
};

} // namespace Notifications
} // namespace Ivex
