/*
 * Keeps the process's two address monitors and swaps them as a pair. InitModule builds new
 * monitors, exchanges them with the current ones under one mutex, retires the old ones outside it
 * and only then registers the new ones for notifications. Nothing is pinged yet at that point: a
 * cycle starts when a cluster state notification reaches a monitor. The getters hand out
 * references taken under the same mutex.
 */
#include "agent/cluster/monitor/AddressMonitors.h"

#include <mutex>

#include "agent/cluster/monitor/MonitorLog.h"

namespace Ivex {
namespace Monitor {
namespace {

struct Monitors {
   std::mutex lock;
   Lattix::Ref<IsoAddressMonitor> isoAddressMonitor;
   Lattix::Ref<HostAccessMonitor> hostAccessMonitor;
};

Monitors& GetMonitors()
{
   // Allocated once and never deleted, so threads still running while the process exits can use
   // the mutex and the references.
   static Monitors* monitors = new Monitors;
   return *monitors;
}

// A replaced monitor hears no more notifications and ends its cycles.
void Retire(PingableAddressMonitor* monitor)
{
   if (monitor == nullptr) {
      return;
   }
   // Unregistering comes before Stop, because a state change delivered after Stop could start the
   // monitor again.
   Notifications::Notification<Notifications::ClusterStateChange>::RemoveListener(monitor);
   Notifications::Notification<Notifications::ClusterConfigChange>::RemoveListener(monitor);
   monitor->Stop();
}

} // namespace

bool InitModule()
{
   GetMonitorLogger();
   Lattix::Ref<IsoAddressMonitor> isoAddressMonitor(new IsoAddressMonitor);
   Lattix::Ref<HostAccessMonitor> hostAccessMonitor(new HostAccessMonitor);
   Lattix::Ref<IsoAddressMonitor> oldIsoAddressMonitor;
   Lattix::Ref<HostAccessMonitor> oldHostAccessMonitor;
   {
      Monitors& monitors = GetMonitors();
      std::lock_guard<std::mutex> guard(monitors.lock);
      oldIsoAddressMonitor = monitors.isoAddressMonitor;
      oldHostAccessMonitor = monitors.hostAccessMonitor;
      monitors.isoAddressMonitor = isoAddressMonitor;
      monitors.hostAccessMonitor = hostAccessMonitor;
   }
   // The local references keep the old monitors alive until they have been retired.
   Retire(oldIsoAddressMonitor.Get());
   if (oldHostAccessMonitor.Get() != nullptr) {
      Notifications::Notification<Notifications::ClusterMembershipChange>::RemoveListener(oldHostAccessMonitor.Get());
      Retire(oldHostAccessMonitor.Get());
   }

   isoAddressMonitor->Init();
   hostAccessMonitor->Init();
   Notifications::Notification<Notifications::ClusterMembershipChange>::AddListener(hostAccessMonitor.Get());
   return true;
}

Lattix::Ref<IsoAddressMonitor> GetIsoAddressMonitor()
{
   Monitors& monitors = GetMonitors();
   std::lock_guard<std::mutex> guard(monitors.lock);
   return monitors.isoAddressMonitor;
}

Lattix::Ref<HostAccessMonitor> GetHostAccessMonitor()
{
   Monitors& monitors = GetMonitors();
   std::lock_guard<std::mutex> guard(monitors.lock);
   return monitors.hostAccessMonitor;
}

} // namespace Monitor
} // namespace Ivex
