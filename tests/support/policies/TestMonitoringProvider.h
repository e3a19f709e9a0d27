#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "agent/policies/vmOperations/VmMonitoringConfigProvider.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace OvoTest {

// VM-monitoring settings the test sets: every VM gets a copy of `settings`;
// ten I/O samples over `interval` seconds.
class TestMonitoringProvider : public Ivex::Policies::VmOperations::VmMonitoringConfigProvider,
                               public Lattix::ObjectImpl {
public:
   std::shared_ptr<VmMonitoringSettings> GetVmSettings(const std::string&) override
   {
      return std::make_shared<VmMonitoringSettings>(settings);
   }
   int32_t GetMaxIoStatsSamples() override { return 10; }
   int32_t GetIoStatsInterval() override { return interval.load(); }
   bool IsVmMonitoringEnabled() override { return true; }

   VmMonitoringSettings settings;
   std::atomic<int32_t> interval{120};
};

// A provider whose VMs have guest monitoring on.
inline Lattix::Ref<TestMonitoringProvider> GuestMonitoringProvider()
{
   Lattix::Ref<TestMonitoringProvider> provider(new TestMonitoringProvider());
   provider->settings.isGuestMonitoringEnabled = true;
   return provider;
}

// The level word of the first captured log line that holds the message;
// empty when no line does.
inline std::string LevelOf(const std::string& log, const std::string& message)
{
   size_t at = log.find(message);
   if (at == std::string::npos) {
      return std::string();
   }
   size_t start = log.rfind('\n', at);
   std::istringstream line(log.substr(start == std::string::npos ? 0 : start + 1));
   std::string stamp;
   std::string level;
   line >> stamp >> level;
   return level;
}

} // namespace OvoTest
