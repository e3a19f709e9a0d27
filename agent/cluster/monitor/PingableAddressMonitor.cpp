/*
 * Runs a self-renewing chain of work items that ping a list of addresses and report which stay
 * silent. MonitorAccess picks the targets and starts a pinger, replies arrive through OnPingReply,
 * and VerifyAllReplies runs after the reply time-out, records the silent addresses and schedules
 * the next MonitorAccess. The flag active says whether monitoring is wanted, running whether a
 * chain exists; keeping them apart prevents a second chain. One lock guards the lists and both
 * flags, and it is let go before a pinger is started or removed and before a result is reported.
 */
#include "agent/cluster/monitor/PingableAddressMonitor.h"

#include <algorithm>
#include <limits>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/monitor/MonitorLog.h"
#include "agent/cluster/monitor/MonitorServices.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/main/Exception.h"

namespace Ivex {
namespace Monitor {
namespace {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

constexpr uint32_t kPingIntervalMicros = 1000000;
constexpr int64_t kMicrosPerSecond = 1000000;

// Monotonic time, so a change of the wall clock cannot shift the cycles.
int64_t NowSeconds() { return GetYoxClock()->GetMonotonicTimeMicros() / kMicrosPerSecond; }

bool SameEntries(const PingableAddressMonitor::AddressList& left, const PingableAddressMonitor::AddressList& right)
{
   if (left.size() != right.size()) {
      return false;
   }
   for (size_t index = 0; index < left.size(); ++index) {
      // Compares objects, not address text: a new entry for the same address makes StartPinger
      // create a new pinger.
      if (left[index].Get() != right[index].Get()) {
         return false;
      }
   }
   return true;
}

std::string JoinAddresses(const std::set<std::string>& addresses)
{
   std::string text;
   // The set is sorted, so the same silent addresses give the same text, which ReportIfChanged
   // relies on when it compares.
   for (const std::string& address : addresses) {
      if (!text.empty()) {
         text += ", ";
      }
      text += address;
   }
   return text;
}

} // namespace

// The poll interval passed in serves as the default when Init reads the key. The ping service is
// fetched once, here; if it is null, StartPinger throws.
PingableAddressMonitor::PingableAddressMonitor(int32_t pollInterval, const std::string& pollKey, int32_t pollMin,
                                               int32_t pollMax, int32_t retryInterval, const std::string& pingerName)
   : pollInterval(pollInterval),
     pollKey(pollKey),
     pollMin(pollMin),
     pollMax(pollMax),
     retryInterval(retryInterval),
     pingerName(pingerName),
     lock(new YoxMutex("PingableAddressMonitor", 0)),
     pingService(Cluster::ClusterPing::GetInstance())
{
}

int32_t PingableAddressMonitor::GetValue(int32_t defaultValue, const std::string& key, int32_t min, int32_t max)
{
   int64_t value = YoxConfig::GetLong(defaultValue, key);
   // A negative value, or one beyond 32 bits, counts as a very large one.
   uint64_t unsignedValue = value < 0 || value > std::numeric_limits<uint32_t>::max()
                               ? std::numeric_limits<uint64_t>::max()
                               : static_cast<uint64_t>(value);
   uint64_t lowest = static_cast<uint32_t>(min);
   uint64_t highest = static_cast<uint32_t>(max);
   if (unsignedValue >= lowest && unsignedValue <= highest) {
      return static_cast<int32_t>(value);
   }
   // With bounds 30 and 86400, a value of 10 gives 30, while 100000 and -1 both give 86400.
   int32_t clamped = unsignedValue < lowest ? min : max;
   MonitorLog(LOG_ERROR, "%1 Invalid value for %2: %3", "GetValue", key, clamped);
   return clamped;
}

void PingableAddressMonitor::Init()
{
   Notifications::Notification<Notifications::ClusterStateChange>::AddListener(this);
   Notifications::Notification<Notifications::ClusterConfigChange>::AddListener(this);
   pollInterval = GetValue(pollInterval, pollKey, pollMin, pollMax);
   pingReplyTimeout = GetValue(3, "ovo.hostHealthPingReplyTimeout", 1, 30);
   if (pingReplyTimeout > pollInterval) {
      pingReplyTimeout = pollInterval - 1;
      MonitorLog(LOG_ERROR,
                 "Poll interval: %1 shorter than input ping reply timeout. Adjusting ping reply timeout to %2",
                 pollInterval, pingReplyTimeout);
   }
   MonitorLog(LOG_VERBOSE, "Poll interval: %1 Ping reply timeout: %2", pollInterval, pingReplyTimeout);
}

void PingableAddressMonitor::Handle(
   const Notifications::Notification<Notifications::ClusterStateChange>* notification)
{
   OnClusterStateChange(notification->GetChange()->state);
}

void PingableAddressMonitor::OnClusterStateChange(int32_t state)
{
   MonitorLog(LOG_TRIVIA, "Cluster state changed to %1", state);
   if (state < Notifications::CLUSTER_SLAVE) {
      Stop();
      return;
   }
   if (!IsActive()) {
      Start();
   }
}

void PingableAddressMonitor::Handle(const Notifications::Notification<Notifications::ClusterConfigChange>*)
{
   MonitorLog(LOG_VERBOSE, "Got a cluster config change");
   needUpdate = true;
}

bool PingableAddressMonitor::IsActive()
{
   YoxMutex::ScopedLock hold(lock.Get());
   return active;
}

bool PingableAddressMonitor::IsRunning()
{
   YoxMutex::ScopedLock hold(lock.Get());
   return running;
}

void PingableAddressMonitor::Start()
{
   YoxMutex::ScopedLock hold(lock.Get());
   // While a chain still exists, setting active is enough: a stop followed by a start before the
   // next MonitorAccess lets the same chain go on instead of adding a second.
   bool wasRunning = running;
   active = true;
   if (wasRunning) {
      return;
   }
   running = true;
   hold.Release();
   MonitorLog(LOG_INFO, "Starting PingableAddressMonitor");
   // The captured reference keeps the monitor alive for as long as the work item exists.
   Ref<PingableAddressMonitor> self(this);
   GetMonitorServices()->ScheduleWorkItem([self]() { self->MonitorAccess(); });
}

// Leaves running alone: MonitorAccess clears it when it next finds active false.
void PingableAddressMonitor::Stop()
{
   YoxMutex::ScopedLock hold(lock.Get());
   active = false;
}

void PingableAddressMonitor::MonitorAccess()
{
   bool retry = false;
   {
      YoxMutex::ScopedLock hold(lock.Get());
      // The check and the clearing of running share one hold of the lock, so a concurrent Start
      // either takes effect before the check or finds running false and schedules a new chain.
      if (!active) {
         running = false;
         // A stopped monitor holds no pinger, so nothing refers back to it.
         Ref<Cluster::HostPinger> stopped = TakePinger();
         hold.Release();
         if (stopped.Get() != nullptr) {
            stopped->Remove();
         }
         return;
      }
      retry = IsRetryCycle(NowSeconds());
   }

   // The flag is cleared before the rebuild, so a change that arrives during it sets the flag
   // again and causes another rebuild in the next cycle.
   if (needUpdate.exchange(false) && UpdateAddresses()) {
      YoxMutex::ScopedLock hold(lock.Get());
      bool empty = addresses.empty();
      hold.Release();
      if (empty) {
         MonitorLog(LOG_VERBOSE, "Empty pingable addr list");
      }
   }

   AddressList targets;
   {
      YoxMutex::ScopedLock hold(lock.Get());
      targets = TakeTargets(retry, NowSeconds());
   }

   try {
      StartPinger(targets);
      Ref<PingableAddressMonitor> self(this);
      GetMonitorServices()->ScheduleTimedWorkItem([self]() { self->VerifyAllReplies(); },
                                                  static_cast<uint64_t>(pingReplyTimeout) * kMicrosPerSecond);
   } catch (const Lattix::Exception& error) {
      MonitorLog(LOG_WARNING, "Failed to start pinger: %1", error);
      YoxMutex::ScopedLock hold(lock.Get());
      // The chain ends here; with running cleared, a later Start can begin another.
      running = false;
      // The next start makes a new one; this one would only keep the monitor.
      Ref<Cluster::HostPinger> failed = TakePinger();
      hold.Release();
      if (failed.Get() != nullptr) {
         failed->Remove();
      }
   }
}

bool PingableAddressMonitor::IsRetryCycle(int64_t now)
{
   LATTIX_ASSERT(lock->IsLockedByCurrentThread());
   // With a poll interval of 300 and the last full cycle at second 1000, a cycle at 1010 with
   // silent addresses is a retry; at 1300 the sum no longer exceeds now, so the cycle is a full
   // one.
   return !unpingable.empty() && lastFullCycle + pollInterval > now;
}

PingableAddressMonitor::AddressList PingableAddressMonitor::TakeTargets(bool retry, int64_t now)
{
   LATTIX_ASSERT(lock->IsLockedByCurrentThread());
   if (!retry) {
      // Only full cycles move this mark, so retries cannot put off the next full one.
      lastFullCycle = now;
      return addresses;
   }
   // Replies and newly silent addresses set this flag; without either, the previous retry list is
   // used again.
   if (rebuildRetry.exchange(false)) {
      retryTargets.clear();
      for (const std::string& silent : unpingable) {
         for (const Ref<Cluster::HostAddrInfo>& entry : addresses) {
            if (entry->address == silent) {
               retryTargets.push_back(entry);
            }
         }
      }
   }
   return retryTargets;
}

void PingableAddressMonitor::StartPinger(const AddressList& targets)
{
   Ref<Cluster::HostPinger> current;
   {
      YoxMutex::ScopedLock hold(lock.Get());
      current = pinger;
   }
   // A pinger is kept while its targets stay the same and replaced when they differ, as when a
   // full cycle gives way to a retry over fewer addresses.
   if (current.Get() == nullptr || !SameEntries(current->GetAddresses(), targets)) {
      if (current.Get() != nullptr) {
         current->Remove();
      }
      if (pingService.Get() == nullptr) {
         throw Lattix::InvalidStateException("No ping service");
      }
      Ref<Cluster::HostPinger> created;
      pingService->CreatePinger(targets, pingerName, MakeReplyHandler(), created);
      current = created;
      YoxMutex::ScopedLock hold(lock.Get());
      pinger = created;
   }
   {
      YoxMutex::ScopedLock hold(lock.Get());
      // Set before the pinger starts, so that a quick reply finds its entry to erase.
      awaiting = targets;
   }
   current->Start(kPingIntervalMicros);
}

Cluster::ClusterPing::ReplyHandler PingableAddressMonitor::MakeReplyHandler()
{
   Ref<PingableAddressMonitor> self(this);
   return [self](Cluster::HostPinger*, const std::string&, const std::string& address, int64_t) {
      self->OnPingReply(address);
   };
}

Ref<Cluster::HostPinger> PingableAddressMonitor::TakePinger()
{
   LATTIX_ASSERT(lock->IsLockedByCurrentThread());
   Ref<Cluster::HostPinger> taken = pinger;
   pinger = nullptr;
   return taken;
}

void PingableAddressMonitor::StopPinger()
{
   Ref<Cluster::HostPinger> current;
   {
      YoxMutex::ScopedLock hold(lock.Get());
      current = pinger;
   }
   // The reference stays in pinger, so StartPinger can start the same one again if the next
   // targets match.
   if (current.Get() != nullptr) {
      current->Remove();
   }
}

void PingableAddressMonitor::OnPingReply(const std::string& address)
{
   MonitorLog(LOG_TRIVIA, "Got a ping reply from %1", Cluster::EscapePeerText(address));
   bool allAnswered = false;
   {
      YoxMutex::ScopedLock hold(lock.Get());
      auto found = std::find_if(awaiting.begin(), awaiting.end(), [&address](const Ref<Cluster::HostAddrInfo>& entry) {
         return entry->address == address;
      });
      // One reply erases one entry, so an address listed twice needs two replies before awaiting
      // is empty.
      if (found != awaiting.end()) {
         MonitorLog(LOG_TRIVIA, "Erasing %1 from the list", address);
         awaiting.erase(found);
      }
      unpingable.erase(address);
      allAnswered = awaiting.empty();
   }
   // The last awaited reply stops the pinger and reports at once, without waiting for the
   // time-out. VerifyAllReplies still runs later and schedules the next cycle.
   if (allAnswered) {
      StopPinger();
      ReportIfChanged("");
   }
   rebuildRetry = true;
}

void PingableAddressMonitor::VerifyAllReplies()
{
   MonitorLog(LOG_TRIVIA, "Stopping the pinger while verifying all replies received");
   StopPinger();
   std::string text;
   {
      YoxMutex::ScopedLock hold(lock.Get());
      for (const Ref<Cluster::HostAddrInfo>& entry : awaiting) {
         // The insertion succeeds only for an address not yet recorded as silent, so a lasting
         // silence is logged once and does not force a new retry list.
         if (unpingable.insert(entry->address).second) {
            MonitorLog(LOG_INFO, "No ping reply from %1", entry->address);
            rebuildRetry = true;
         }
      }
      text = JoinAddresses(unpingable);
   }
   ReportIfChanged(text);
   // The reply time-out already spent counts towards the interval: 300 and 3 give 297 seconds, a
   // retry interval of 5 gives 2, and 5 with a time-out of 30 gives -25, which is raised to 0.
   int64_t wait = static_cast<int64_t>(text.empty() ? pollInterval : retryInterval) - pingReplyTimeout;
   Ref<PingableAddressMonitor> self(this);
   GetMonitorServices()->ScheduleTimedWorkItem([self]() { self->MonitorAccess(); },
                                               static_cast<uint64_t>(std::max<int64_t>(wait, 0)) * kMicrosPerSecond);
}

void PingableAddressMonitor::ReportIfChanged(const std::string& text)
{
   {
      YoxMutex::ScopedLock hold(lock.Get());
      if (text == lastReported) {
         return;
      }
      // Stored under the lock before the report, so two threads arriving with the same text report
      // it once. The initial "Uninitialized" differs from an empty text, so a first cycle without
      // silent addresses is reported too.
      lastReported = text;
   }
   // Called without the lock, because an override may take it to read the lists.
   ReportResult(text);
}

} // namespace Monitor
} // namespace Ivex
