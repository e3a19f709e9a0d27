#pragma once

#include "agent/notifications/Change.h"
#include "common/ClusterConfigValues.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Notifications {

// An applied cluster configuration and the option values built from it.
class ClusterConfigChange : public Change {
public:
   Lattix::Ref<Ivex::ConfigInfoEx> config;
   Ivex::Cluster::ClusterConfigValues values;
};

} // namespace Notifications
} // namespace Ivex
