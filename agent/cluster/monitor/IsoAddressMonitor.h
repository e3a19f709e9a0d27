#pragma once

#include <string>

#include "agent/cluster/monitor/PingableAddressMonitor.h"
#include "lattix/main/Object.h"

namespace Ivex {
namespace Monitor {

// Pings the cluster manager's isolation addresses while this host is in the
// cluster (Slave, Master or IsolatedMaster).
class IsoAddressMonitor : public PingableAddressMonitor, public Lattix::ObjectImpl {
public:
   IsoAddressMonitor();

   void ReportResult(const std::string& text) override;
   bool UpdateAddresses() override;

protected:
   ~IsoAddressMonitor() override = default;
};

} // namespace Monitor
} // namespace Ivex
