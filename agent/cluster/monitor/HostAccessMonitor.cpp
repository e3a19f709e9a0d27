/*
 * Watches the other hosts' addresses from a slave and turns the outcome into events that name the
 * host behind a silent address. The base class runs the ping cycles; this class supplies the
 * target list, the rule for when to run and the report. A membership change only sets a flag, and
 * the next cycle then calls UpdateAddresses. The address-to-name map is replaced together with the
 * list under the base's lock, which ReportResult takes to read it.
 */
#include "agent/cluster/monitor/HostAccessMonitor.h"

#include "agent/cluster/monitor/MonitorLog.h"
#include "agent/cluster/monitor/MonitorServices.h"
#include "agent/common/OvoEvents.h"

namespace Ivex {
namespace Monitor {

HostAccessMonitor::HostAccessMonitor()
   : PingableAddressMonitor(300, "ovo.hostPollInterval", 300, 86400, 10, "healthMonHostPinger")
{
}

void HostAccessMonitor::Handle(
   const Notifications::Notification<Notifications::ClusterStateChange>* notification)
{
   int32_t state = notification->GetChange()->state;
   // The base's step first; on a master its cycle then ends at its first step.
   OnClusterStateChange(state);
   if (state == Notifications::CLUSTER_SLAVE) {
      Start();
   } else {
      Stop();
   }
}

void HostAccessMonitor::Handle(const Notifications::Notification<Notifications::ClusterMembershipChange>*)
{
   MonitorLog(Lattix::Service::LOG_INFO, "Cluster membership changed");
   needUpdate = true;
}

bool HostAccessMonitor::UpdateAddresses()
{
   MonitorLog(Lattix::Service::LOG_INFO, "Updating address list");
   std::string hostId;
   Cluster::ClusterHostList::HostMap hosts;
   GetMonitorServices()->GetHostId(hostId);
   GetMonitorServices()->GetHostMap(hosts);

   std::unordered_map<std::string, std::string> names;
   AddressList entries;
   for (const auto& host : hosts) {
      if (host.first == hostId) {
         MonitorLog(Lattix::Service::LOG_TRIVIA, "Ignoring self: %1", host.first);
         continue;
      }
      const std::string& hostName = host.second->GetHostInfo()->GetHostName();
      for (const Lattix::Ref<Cluster::HostAddrInfo>& entry : host.second->GetAddresses()) {
         // If two hosts list the same address, the one visited later gives the name, while both
         // entries stay in the list.
         names[entry->address] = hostName;
         entries.push_back(entry);
      }
   }
   YoxMutex::ScopedLock hold(lock.Get());
   addressHosts.swap(names);
   addresses.swap(entries);
   return true;
}

void HostAccessMonitor::ReportResult(const std::string& text)
{
   // The text only decides which event is posted; the addresses come from awaiting, the entries
   // without a reply so far.
   if (text.empty()) {
      PostOvoEvent(OvoEvent{"com.quandrel.dw.HA.AllHostAddrsPingable", "info", {}});
      return;
   }
   std::string unpingableAddrs;
   {
      YoxMutex::ScopedLock hold(lock.Get());
      for (const Lattix::Ref<Cluster::HostAddrInfo>& entry : awaiting) {
         auto host = addressHosts.find(entry->address);
         // Host h1 with silent address a adds " h1:a"; an address missing from the map adds " :a".
         unpingableAddrs += " " + (host != addressHosts.end() ? host->second : std::string()) + ":" + entry->address;
      }
   }
   PostOvoEvent(
      OvoEvent{"com.quandrel.dw.HA.NotAllHostAddrsPingable", "warning", {{"unpingableAddrs", unpingableAddrs}}});
}

} // namespace Monitor
} // namespace Ivex
