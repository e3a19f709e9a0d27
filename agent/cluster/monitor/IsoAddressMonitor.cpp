/*
 * Supplies isolation addresses to the base class's ping cycles and posts an event when the text of
 * the silent ones changes. UpdateAddresses resolves the addresses it gets from the monitor
 * services and replaces the list only if it differs.
 */
#include "agent/cluster/monitor/IsoAddressMonitor.h"

#include <set>

#include "agent/cluster/monitor/MonitorLog.h"
#include "agent/cluster/monitor/MonitorServices.h"
#include "agent/common/OvoEvents.h"

namespace Ivex {
namespace Monitor {

IsoAddressMonitor::IsoAddressMonitor()
   : PingableAddressMonitor(300, "ovo.isolationPollInterval", 30, 86400, 5, "isolationPinger")
{
}

bool IsoAddressMonitor::UpdateAddresses()
{
   std::set<std::string> isolationAddresses;
   GetMonitorServices()->GetIsolationAddresses(isolationAddresses);
   for (const std::string& address : isolationAddresses) {
      MonitorLog(Lattix::Service::LOG_TRIVIA, "Verifying isolation address %1", address);
   }
   AddressList resolved;
   // Resolved before the lock is taken, so replies and state changes do not wait for it.
   Cluster::HostAddrInfo::ResolveAddresses(isolationAddresses, resolved);

   YoxMutex::ScopedLock hold(lock.Get());
   bool same = resolved.size() == addresses.size();
   for (size_t index = 0; same && index < resolved.size(); ++index) {
      // Entries are compared by object and position, so a new object for the same address, or
      // another order, counts as a change.
      same = resolved[index].Get() == addresses[index].Get();
   }
   if (same) {
      return false;
   }
   addresses = resolved;
   hold.Release();
   MonitorLog(Lattix::Service::LOG_VERBOSE, "Isolation addresses have changed");
   return true;
}

void IsoAddressMonitor::ReportResult(const std::string& text)
{
   if (text.empty()) {
      PostOvoEvent(OvoEvent{"com.quandrel.dw.HA.AllIsoAddrsPingable", "info", {}});
      return;
   }
   PostOvoEvent(OvoEvent{"HostIsolationIpPingFailedEvent", "warning", {{"isolationIp", text}}});
}

} // namespace Monitor
} // namespace Ivex
