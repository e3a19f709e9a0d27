#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Policies {
namespace VmOperations {

// The per-VM answers of VM and application monitoring's settings; built
// whole from one configuration and not changed afterwards.
class VmMonitoringConfigProvider : public virtual Lattix::Object {
public:
   struct VmMonitoringSettings {
      bool isGuestMonitoringEnabled = false;
      bool isAppMonitoringEnabled = false;
      // Seconds a heartbeat may stay Red before a reset.
      int32_t failureInterval = 30;
      int32_t minUptime = 120;
      // Resets allowed within the window.
      int32_t maxFailures = 3;
      // Seconds during which a reset counts; -1: no window.
      int32_t maxFailureWindow = -1;
   };

   virtual std::shared_ptr<VmMonitoringSettings> GetVmSettings(const std::string& vmId) = 0;
   // Always 10.
   virtual int32_t GetMaxIoStatsSamples() = 0;
   // Seconds: "qav.iostatsInterval" when the provider was built.
   virtual int32_t GetIoStatsInterval() = 0;
   virtual bool IsVmMonitoringEnabled() = 0;

protected:
   virtual ~VmMonitoringConfigProvider() = default;
};

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
