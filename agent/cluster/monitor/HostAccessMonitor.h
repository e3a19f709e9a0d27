#pragma once

#include <string>
#include <unordered_map>

#include "agent/cluster/ClusterNotifications.h"
#include "agent/cluster/monitor/PingableAddressMonitor.h"
#include "agent/notifications/Notification.h"
#include "lattix/main/Object.h"

namespace Ivex {
namespace Monitor {

// Pings every address of every other host of the host list while this host
// is a slave.
class HostAccessMonitor : public PingableAddressMonitor,
                          public Notifications::NotificationHandler<Notifications::ClusterMembershipChange>,
                          public Lattix::ObjectImpl {
public:
   HostAccessMonitor();

   using PingableAddressMonitor::Handle;
   // Runs only on a slave.
   void Handle(const Notifications::Notification<Notifications::ClusterStateChange>* notification) override;
   void ReportResult(const std::string& text) override;
   bool UpdateAddresses() override;
   // The address list is rebuilt at the next cycle.
   void Handle(const Notifications::Notification<Notifications::ClusterMembershipChange>* notification) override;

protected:
   ~HostAccessMonitor() override = default;

private:
   // Address text to the name of the host it belongs to.
   std::unordered_map<std::string, std::string> addressHosts;
};

} // namespace Monitor
} // namespace Ivex
