#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Notifications {

// One VM's change as the inventory manager publishes it; unset fields did
// not change.
class VmStateChange : public Lattix::ObjectImpl {
public:
   explicit VmStateChange(const std::string& vmId, const std::string& host = std::string())
      : vmId(vmId), host(host)
   {
   }

   // The VM's configuration file path.
   std::string vmId;
   // The host the change is about; empty: this host.
   std::string host;
   // Whether the VM is powered on on this host.
   std::optional<bool> pwrLocalHost;
   std::optional<int64_t> memoryReservation;
   std::optional<int64_t> cpuReservation;
   std::optional<int64_t> memoryOverhead;
   std::optional<std::string> vmFdId;
   std::optional<std::string> stmVMFailoverPreferredHostId;
   // UTC microseconds.
   std::optional<int64_t> stmStartTimeUSecs;
   std::optional<int32_t> agentVmType;
   std::optional<bool> pmemFailoverEnabled;

   // Whether the change sets any reservation or failover attribute.
   bool HasProtectionAttributes() const
   {
      return memoryReservation || cpuReservation || memoryOverhead || vmFdId || stmVMFailoverPreferredHostId ||
             stmStartTimeUSecs || agentVmType || pmemFailoverEnabled;
   }
};

} // namespace Notifications
} // namespace Ivex
