#pragma once

#include "agent/cluster/monitor/HostAccessMonitor.h"
#include "agent/cluster/monitor/IsoAddressMonitor.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Monitor {

// The monitor module's start: creates the logger "Monitor" and the two
// monitors, replacing any earlier ones, and registers them for the cluster
// notifications. Run after the cluster module, whose ping service they use.
bool InitModule();

// The process-wide monitors; empty before InitModule.
Lattix::Ref<IsoAddressMonitor> GetIsoAddressMonitor();
Lattix::Ref<HostAccessMonitor> GetHostAccessMonitor();

} // namespace Monitor
} // namespace Ivex
