#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/policies/vmOperations/DaktConfigProvider.h"
#include "agent/policies/vmOperations/State.h"
#include "agent/policies/vmOperations/VmMonitoringConfigProvider.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Policies {
namespace VmOperations {

// The current operation state of every VM one policy deals with. No lock of
// its own: the owning manager calls it under its mutex.
class VmOpTable : public Lattix::ObjectImpl {
public:
   // Result of a single transition.
   enum Result : uint32_t {
      ADDED = 0,
      CHANGED = 1,
      UNCHANGED = 2,
      FAILED = 3,
   };
   // Of the all-VM operations: four counts, indexed by Result.
   using Counts = std::vector<uint32_t>;
   // Every entry holds a state once an operation has completed.
   using Table = std::unordered_map<std::string, Lattix::Ref<State>>;

   VmOpTable();

   uint32_t Place(const std::string& vmId, Ivex::PlacementType type);
   uint32_t Cancel(const std::string& vmId, Ivex::PlacementType type);
   uint32_t Monitor(const std::string& vmId, int64_t seconds);
   uint32_t MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                             bool guestKernelCrashed);
   void MonitorHeartbeat(HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed, Counts& counts);
   uint32_t MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state);
   void MonitorComponent(ComponentType type, ComponentState state, Counts& counts);
   uint32_t ImmediateReset(const std::string& vmId);
   uint32_t CancelImmediateReset(const std::string& vmId);
   // Evaluate on every entry; none is added or removed.
   void EvaluateTable();
   // Removes every reapable entry.
   void Reap();
   // "%1%2 = %3\n" lines: the table, its two providers, then one "State" line
   // per entry.
   void Dump(Lattix::Writer* writer, int32_t indentation);

   // The owner looks states up here directly (completions) and visits them.
   Table _table;
   Lattix::Ref<VmMonitoringConfigProvider> _vmMonitoringConfigProvider;
   Lattix::Ref<DaktConfigProvider> _daktConfigProvider;

protected:
   ~VmOpTable() override = default;

private:
   // Calls one event operation on the state to feed and returns the next state.
   using Transition = std::function<Lattix::Ref<State>()>;

   // The VM's entry; a reapable state's entry is replaced by an empty one.
   Table::iterator GetOrCreateEntry(const std::string& vmId);
   // Stores the transition's state in the entry; the Result.
   uint32_t ApplyTransition(Table::iterator entry, const Transition& transition);
};

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
