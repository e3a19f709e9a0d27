#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "agent/policies/vmOperations/State.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

// The placement family of the operation states: the global policy's table.
namespace Ivex {
namespace Policies {
namespace VmOperations {

// Values 0 and 1 of Ivex::PlacementType.
constexpr Ivex::PlacementType kVmFailover = static_cast<Ivex::PlacementType>(0);
constexpr Ivex::PlacementType kFtRestartSecondary = static_cast<Ivex::PlacementType>(1);

// "ovo.policy.maxMonitorPeriod" in seconds (default 60; 0 or less counts as
// 60), read once per process.
int64_t GetMaxMonitorPeriod();

// Pending placement requests of a VM.
class PlaceState : public InitialState, public Visitable<PlaceState> {
public:
   // Placement type to its cancel mark (false PLACE, true CANCEL), in type order.
   using Requests = std::map<Ivex::PlacementType, bool>;

   PlaceState(const std::string& vmId, Ivex::PlacementType type, bool cancel);

   void Accept(VisitorBase* visitor) override;
   Lattix::Ref<State> Place(const std::string& vmId, Ivex::PlacementType type) override;
   Lattix::Ref<State> Cancel(const std::string& vmId, Ivex::PlacementType type) override;
   Lattix::Ref<State> Monitor(const std::string& vmId, int64_t seconds) override;
   Lattix::Ref<State> Evaluate(const std::string& vmId) override;
   Lattix::Ref<State> MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                                       bool guestKernelCrashed,
                                       const Lattix::Ref<VmMonitoringConfigProvider>& provider) override;
   Lattix::Ref<State> MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                                       const Lattix::Ref<DaktConfigProvider>& provider) override;
   std::string Describe() const override;

   Requests requests;

protected:
   ~PlaceState() override = default;
};

// A wait before a failover placement; at its end the VM goes to `next`.
class MonitorState : public InitialState, public Visitable<MonitorState> {
public:
   MonitorState(const std::string& vmId, int64_t seconds);

   void Accept(VisitorBase* visitor) override;
   Lattix::Ref<State> Place(const std::string& vmId, Ivex::PlacementType type) override;
   Lattix::Ref<State> Cancel(const std::string& vmId, Ivex::PlacementType type) override;
   Lattix::Ref<State> Monitor(const std::string& vmId, int64_t seconds) override;
   Lattix::Ref<State> Evaluate(const std::string& vmId) override;
   Lattix::Ref<State> MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                                       bool guestKernelCrashed,
                                       const Lattix::Ref<VmMonitoringConfigProvider>& provider) override;
   Lattix::Ref<State> MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                                       const Lattix::Ref<DaktConfigProvider>& provider) override;
   std::string Describe() const override;

   // "ovo.policy.datastoreAcquiredMonitorPeriod" (read once per process)
   // minus this state's monitoring duration, in seconds.
   int64_t GetRemainingDatastoreAcquiredPeriod() const;

   // Monotonic microseconds.
   int64_t _creationTime = 0;
   int64_t _expirationTime = 0;
   int64_t _expirationCap = 0;
   // The fallback: VmFailover PLACE unless events changed it.
   Lattix::Ref<PlaceState> next;

protected:
   ~MonitorState() override = default;
};

// A monitor state lengthened while its datastore was just acquired by
// another host; only its evaluation differs.
class ExtendedMonitorState : public MonitorState, public Visitable<ExtendedMonitorState> {
public:
   ExtendedMonitorState(const std::string& vmId, int64_t seconds);

   void Accept(VisitorBase* visitor) override;
   Lattix::Ref<State> Evaluate(const std::string& vmId) override;

protected:
   ~ExtendedMonitorState() override = default;
};

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
