#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/ClusterNotifications.h"
#include "agent/cluster/HostAddrInfo.h"
#include "agent/cluster/ping/ClusterPing.h"
#include "agent/notifications/Notification.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Monitor {

// Pings a set of addresses in cycles on the work-item pool, independently of
// the failover logic: a full cycle every poll interval over every address and,
// while some address is silent, a retry cycle over the silent ones every retry
// interval. Reports the text of the silent addresses each time it changes.
class PingableAddressMonitor
   : public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
     public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
     public virtual Lattix::Object {
public:
   using AddressList = std::vector<Lattix::Ref<Cluster::HostAddrInfo>>;

   // Below Slave the monitor stops; otherwise it starts unless already active.
   void Handle(const Notifications::Notification<Notifications::ClusterStateChange>* notification) override;
   // The silent addresses, joined by ", "; empty when every address answered.
   virtual void ReportResult(const std::string& text) = 0;
   // Rebuilds addresses; true when they changed.
   virtual bool UpdateAddresses() = 0;
   // The address list is rebuilt at the next cycle.
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange>* notification) override;

   // Registers for cluster state and configuration changes and reads the
   // poll interval and the ping reply time-out.
   void Init();
   void Start();
   // The cycle in progress ends at its next step.
   void Stop();
   // One cycle: pings the targets and schedules their verification.
   void MonitorAccess();
   // The end of a cycle: records the silent addresses, reports a change and
   // schedules the next cycle.
   void VerifyAllReplies();
   void OnPingReply(const std::string& address);

   // The key's value when it lies in [min, max] as an unsigned 32-bit number;
   // otherwise the nearer bound, logged.
   static int32_t GetValue(int32_t defaultValue, const std::string& key, int32_t min, int32_t max);

   int32_t GetPollInterval() const { return pollInterval; }
   int32_t GetPingReplyTimeout() const { return pingReplyTimeout; }
   bool IsActive();
   bool IsRunning();

protected:
   PingableAddressMonitor(int32_t pollInterval, const std::string& pollKey, int32_t pollMin, int32_t pollMax,
                          int32_t retryInterval, const std::string& pingerName);
   ~PingableAddressMonitor() override = default;

   // The state change as every monitor takes it: logged, then started or stopped.
   void OnClusterStateChange(int32_t state);
   void ReportIfChanged(const std::string& text);

   int32_t pollInterval;
   std::string pollKey;
   int32_t pollMin;
   int32_t pollMax;
   int32_t retryInterval;
   int64_t lastFullCycle = 0;
   std::string pingerName;
   AddressList addresses;
   AddressList retryTargets;
   AddressList awaiting;
   std::string lastReported = "Uninitialized";
   bool active = false;
   bool running = false;
   std::atomic<bool> needUpdate{true};
   Lattix::Ref<YoxMutex> lock;
   std::set<std::string> unpingable;
   std::atomic<bool> rebuildRetry{false};
   Lattix::Ref<Cluster::ClusterPing> pingService;
   Lattix::Ref<Cluster::HostPinger> pinger;
   int32_t pingReplyTimeout = 3;

private:
   bool IsRetryCycle(int64_t now);
   // Under lock: the addresses to ping in this cycle.
   AddressList TakeTargets(bool retry, int64_t now);
   void StartPinger(const AddressList& targets);
   // What every pinger of the monitor calls: it holds a reference to the
   // monitor for as long as the pinger lives.
   Cluster::ClusterPing::ReplyHandler MakeReplyHandler();
   // Under lock: leaves pinger empty and hands back what it held.
   Lattix::Ref<Cluster::HostPinger> TakePinger();
   void StopPinger();
};

} // namespace Monitor
} // namespace Ivex
