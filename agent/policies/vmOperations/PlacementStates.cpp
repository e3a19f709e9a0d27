/*
 * Collects a VM's placement requests and holds a failover back for a limited wait before it is
 * handed over. A MonitorState carries a ready PlaceState in its next field: placement and cancel
 * events edit that fallback, and the evaluation after the expiry returns it, so a VM moves from
 * waiting to placing when a different object is returned. If some host is disconnected and the
 * datastore is in the cluster manager's temporal cache, an ExtendedMonitorState may come in
 * between and take over the same fallback. Callers and settings give seconds, while the stored
 * times are microseconds.
 */
#include "agent/policies/vmOperations/PlacementStates.h"

#include <algorithm>
#include <atomic>

#include "agent/interfaces/ClusterManager.h"
#include "agent/common/OvoUtil.h"
#include "agent/interfaces/PlacementTypes.h"
#include "agent/policies/PolicyClock.h"
#include "agent/policies/PolicyLog.h"
#include "common/YoxConfig.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Policies {
namespace VmOperations {

namespace {

constexpr const char* kMaxMonitorPeriodKey = "ovo.policy.maxMonitorPeriod";
constexpr int64_t kDefaultMaxMonitorPeriod = 60;
constexpr const char* kDatastoreAcquiredMonitorPeriodKey = "ovo.policy.datastoreAcquiredMonitorPeriod";
constexpr int64_t kDefaultDatastoreAcquiredMonitorPeriod = 25;

int64_t ReadMaxMonitorPeriod()
{
   int64_t value = YoxConfig::GetLong(kDefaultMaxMonitorPeriod, kMaxMonitorPeriodKey);
   // Zero and negative values are replaced here with their own log line, so SettingInRange below
   // only ever gets a positive value.
   if (value <= 0) {
      PolicyLog(LOG_VERBOSE, "Ignoring negative or zero value for %1. Setting to default value of %2",
                kMaxMonitorPeriodKey, kDefaultMaxMonitorPeriod);
      return kDefaultMaxMonitorPeriod;
   }
   // Above the range, the cap's microseconds would not fit beside the clock's.
   value = SettingInRange(kMaxMonitorPeriodKey, value, kDefaultMaxMonitorPeriod, kPositiveSetting);
   PolicyLog(LOG_VERBOSE, "Setting %1 to value of %2", kMaxMonitorPeriodKey, value);
   return value;
}

// Read until a read succeeds; -1 until then.
std::atomic<int64_t> datastoreAcquiredMonitorPeriod{-1};

int64_t GetDatastoreAcquiredMonitorPeriod()
{
   // -1 doubles as the mark for not yet read. If UpdateFromConfig leaves value alone, -1 is stored
   // again and the next call retries; meanwhile the caller gets -1, which makes the remaining
   // period negative and so rules out an extension.
   if (datastoreAcquiredMonitorPeriod.load() == -1) {
      int64_t value = -1;
      UpdateFromConfig(kDatastoreAcquiredMonitorPeriodKey, kDefaultDatastoreAcquiredMonitorPeriod, 1, value);
      datastoreAcquiredMonitorPeriod.store(value);
   }
   return datastoreAcquiredMonitorPeriod.load();
}

// Callers use the result without a null check, because a missing manager is fatal here.
Ref<Cluster::ClusterManager> RequireClusterManager()
{
   Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
   LATTIX_ASSERT(manager);
   return manager;
}

const char* BoolText(bool value)
{
   return value ? "true" : "false";
}

} // namespace

int64_t GetMaxMonitorPeriod()
{
   // The language runs this initialiser once even when several threads arrive together. A later
   // change of the setting is not picked up by the running process.
   static const int64_t period = ReadMaxMonitorPeriod();
   return period;
}

PlaceState::PlaceState(const std::string& vmId, Ivex::PlacementType type, bool cancel) : InitialState(vmId)
{
   requests[type] = cancel;
}

void PlaceState::Accept(VisitorBase* visitor)
{
   // The class inherits an Accept from several Visitable bases. The qualified name starts the
   // dispatch at PlaceState, the most derived class, so that a visitor gets the closest match.
   Visitable<PlaceState>::Accept(visitor);
}

// A new request cancels every earlier one of another type.
Ref<State> PlaceState::Place(const std::string& vmId, Ivex::PlacementType type)
{
   LATTIX_ASSERT(vmId == this->vmId);
   // The loop may mark this type as well, so the assignment below has to come after it. With {0:
   // PLACE}, a request of type 1 leaves {0: CANCEL, 1: PLACE}.
   for (auto& request : requests) {
      request.second = true;
   }
   requests[type] = false;
   return this;
}

Ref<State> PlaceState::Cancel(const std::string& vmId, Ivex::PlacementType type)
{
   LATTIX_ASSERT(vmId == this->vmId);
   // Other types keep their marks, and a type that was never requested still gets a CANCEL entry.
   // With {0: PLACE}, cancelling type 1 gives {0: PLACE, 1: CANCEL}.
   requests[type] = true;
   return this;
}

Ref<State> PlaceState::Monitor(const std::string& vmId, int64_t seconds)
{
   LATTIX_ASSERT(vmId == this->vmId);
   return new MonitorState(vmId, seconds);
}

// Ends when the pending-work visitor has collected the requests.
Ref<State> PlaceState::Evaluate(const std::string& vmId)
{
   LATTIX_ASSERT(vmId == this->vmId);
   return this;
}

// InitialState's version could start a health state here and lose the requests, so this override
// and the next make such an event fatal.
Ref<State> PlaceState::MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                                        const Ref<VmMonitoringConfigProvider>&)
{
   LATTIX_NOT_REACHED();
}

Ref<State> PlaceState::MonitorComponent(const std::string&, ComponentType, ComponentState,
                                        const Ref<DaktConfigProvider>&)
{
   LATTIX_NOT_REACHED();
}

std::string PlaceState::Describe() const
{
   std::string text = "VmOperationState(Placement, [ ";
   for (const auto& request : requests) {
      text += "(" + Placement::PlacementTypeName(static_cast<int32_t>(request.first)) + "," +
              (request.second ? "CANCEL" : "PLACE") + ") ";
   }
   text += "] " + vmId + ", reap=" + BoolText(reap) + ")";
   return text;
}

MonitorState::MonitorState(const std::string& vmId, int64_t seconds) : InitialState(vmId)
{
   LATTIX_ASSERT(seconds >= 0);
   // The clock is read once so that all three times share one start; the difference between expiry
   // and creation is then exactly the requested duration.
   int64_t now = NowMicros();
   _creationTime = now;
   _expirationTime = now + seconds * kMicrosPerSecond;
   // The cap counts from creation, and max keeps it from falling below the first expiry. With a
   // period of 60, a wait of 10 seconds is capped at 60 and a wait of 90 at 90.
   _expirationCap = std::max(_expirationTime, now + GetMaxMonitorPeriod() * kMicrosPerSecond);
   next = new PlaceState(vmId, kVmFailover, false);
}

void MonitorState::Accept(VisitorBase* visitor)
{
   Visitable<MonitorState>::Accept(visitor);
}

// Monitoring ends: the fallback takes the request.
Ref<State> MonitorState::Place(const std::string& vmId, Ivex::PlacementType type)
{
   LATTIX_ASSERT(next);
   // The wait ends at once, whatever the type. A request of type 1 marks the default failover as
   // CANCEL and returns {0: CANCEL, 1: PLACE}. The vmId is checked by the PlaceState.
   return next->Place(vmId, type);
}

// Monitoring goes on unless the failover itself is cancelled.
Ref<State> MonitorState::Cancel(const std::string& vmId, Ivex::PlacementType type)
{
   LATTIX_ASSERT(next);
   Ref<State> fallback = next->Cancel(vmId, type);
   // Cancel is declared to return a State while next holds a PlaceState. PlaceState::Cancel
   // returns itself, so the cast succeeds; the assertion catches a change to that.
   auto* place = dynamic_cast<PlaceState*>(fallback.Get());
   LATTIX_ASSERT(place != nullptr);
   next = place;
   // Returning the fallback now passes the CANCEL mark on without waiting for the expiry. Any
   // other type is only recorded in next, and the wait goes on.
   if (type == kVmFailover) {
      return next;
   }
   return this;
}

// Never shortens the wait, never passes the cap.
Ref<State> MonitorState::Monitor(const std::string& vmId, int64_t seconds)
{
   LATTIX_ASSERT(vmId == this->vmId);
   LATTIX_ASSERT(seconds >= 0);
   // Take a state created at 0 with expiry 10 and cap 60, in seconds. At 5, a request for 20 moves
   // the expiry to 25, but one for 3 gives 8 and changes nothing. At 50, a request for 20 is cut
   // to 60.
   int64_t target = std::min(_expirationCap, NowMicros() + seconds * kMicrosPerSecond);
   if (_expirationTime < target) {
      PolicyLog(LOG_VERBOSE, "Lengthening the request to monitor vm %1 by %2 seconds", vmId,
                (target - _expirationTime) / kMicrosPerSecond);
      _expirationTime = target;
   }
   return this;
}

Ref<State> MonitorState::Evaluate(const std::string& vmId)
{
   LATTIX_ASSERT(vmId == this->vmId);
   LATTIX_ASSERT(next);
   if (NowMicros() < _expirationTime) {
      return this;
   }
   Ref<Cluster::ClusterManager> cluster = RequireClusterManager();
   // With every host connected the datastore is not consulted, and the fallback is returned
   // straight away.
   if (cluster->AreAllHostsConnected()) {
      return next;
   }
   // The datastore was just acquired by another host: wait for the rest of
   // the acquired period before failing the VM over.
   if (cluster->IsInTemporalCache(GetDatastoreRootPath(vmId))) {
      int64_t remaining = GetRemainingDatastoreAcquiredPeriod();
      // Less than a whole second is not worth a new state, and the check also keeps a negative
      // duration away from the constructor, which asserts against it.
      if (remaining >= 1) {
         PolicyLog(LOG_VERBOSE, "Extending the request to monitor vm %1 by %2 seconds", vmId, remaining);
         // The new state takes its own creation time and cap from the current clock, so its cap is
         // not the one this state had.
         Ref<ExtendedMonitorState> extended(new ExtendedMonitorState(vmId, remaining));
         // The fallback keeps the cancellations made while monitoring.
         extended->next = next;
         return extended;
      }
   }
   return next;
}

Ref<State> MonitorState::MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                                          const Ref<VmMonitoringConfigProvider>&)
{
   LATTIX_NOT_REACHED();
}

Ref<State> MonitorState::MonitorComponent(const std::string&, ComponentType, ComponentState,
                                          const Ref<DaktConfigProvider>&)
{
   LATTIX_NOT_REACHED();
}

std::string MonitorState::Describe() const
{
   return "VmOperationState(Monitor, vmid=" + vmId + ", _creationTime=" + std::to_string(_creationTime) +
          ", _expirationTime=" + std::to_string(_expirationTime) + ", _expirationCap=" +
          std::to_string(_expirationCap) + ", reapable=" + BoolText(reap) + ")";
}

int64_t MonitorState::GetRemainingDatastoreAcquiredPeriod() const
{
   // Uses the planned duration, including any lengthening, and not the time that has really
   // passed. With a period of 25, a wait of 10 seconds leaves 15, and a wait of 40 gives -15, so
   // no extension follows.
   return GetDatastoreAcquiredMonitorPeriod() - (_expirationTime - _creationTime) / kMicrosPerSecond;
}

ExtendedMonitorState::ExtendedMonitorState(const std::string& vmId, int64_t seconds) : MonitorState(vmId, seconds)
{
}

void ExtendedMonitorState::Accept(VisitorBase* visitor)
{
   Visitable<ExtendedMonitorState>::Accept(visitor);
}

// Waits on, up to its cap, while the datastore stays acquired elsewhere and
// some slave is unhealthy.
Ref<State> ExtendedMonitorState::Evaluate(const std::string& vmId)
{
   LATTIX_ASSERT(vmId == this->vmId);
   LATTIX_ASSERT(next);
   if (NowMicros() < _expirationTime) {
      return this;
   }
   Ref<Cluster::ClusterManager> cluster = RequireClusterManager();
   // Both conditions are asked again at each evaluation after the expiry; as soon as one no longer
   // holds, the fallback is returned.
   if (cluster->IsInTemporalCache(GetDatastoreRootPath(vmId)) && cluster->HasUnhealthySlaves()) {
      return Monitor(vmId, cluster->GetDatastoreHeartbeatCheckInterval() / kMicrosPerSecond);
   }
   return next;
}

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
