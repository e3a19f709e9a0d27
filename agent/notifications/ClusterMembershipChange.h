#pragma once

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/DataArray.h"

namespace Ivex {
namespace Notifications {

// The new member list of the cluster.
class ClusterMembershipChange : public Lattix::ObjectImpl {
public:
   Lattix::Ref<Plexo::DataArray<Ivex::HostInfo>> hosts;
};

} // namespace Notifications
} // namespace Ivex
