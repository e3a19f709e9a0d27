#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/policies/vmOperations/ComponentStates.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "agent/policies/vmOperations/State.h"
#include "agent/policies/vmOperations/Visitor.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Policies {
namespace VmOperations {

// One pass over a table under the manager's lock: collects the work due now
// and advances each state's progress as it does, so that the next pass does
// not collect it again.
class VmPendingWorkVisitor : public Visitor<PlaceState>,
                             public Visitor<MonitorState>,
                             public Visitor<ResetState>,
                             public Visitor<MonitorHeartbeatState>,
                             public Visitor<MonitorComponentState>,
                             public Visitor<ImmediateResetState>,
                             public Visitor<TerminateState> {
public:
   VmPendingWorkVisitor();
   ~VmPendingWorkVisitor() override;

   void Visit(PlaceState& state) override;
   void Visit(MonitorState& state) override;
   void Visit(ResetState& state) override;
   void Visit(ImmediateResetState& state) override;
   void Visit(MonitorHeartbeatState& state) override;
   void Visit(MonitorComponentState& state) override;
   void Visit(TerminateState& state) override;

   // Ordered by VM id in byte order.
   std::map<std::string, Ivex::PlacementType> placements;
   std::multimap<std::string, Ivex::PlacementType> cancellations;
   std::map<std::string, VmHealth::FailureType> resets;
   // In visit order.
   std::vector<std::string> immediateResets;
   // VmHeartbeatFailure and GuestCrash only.
   std::map<std::string, VmHealth::FailureType> ioStatsChecks;
   std::map<std::string, Lattix::Ref<TerminateState>> terminations;
   std::map<std::string, Lattix::Ref<TerminateState>> reservationRequests;
   // Some state waits for time to pass.
   bool rescanNeeded = false;
};

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
