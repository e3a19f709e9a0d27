/*
 * Sorts the states of VMs into work lists, with one Visit overload for each kind of state. Resets
 * and terminations that are due are moved on through their own Start methods, while a placement is
 * marked for reaping once its requests are copied out. The monitoring states add no work and can
 * only ask for another pass through rescanNeeded.
 */
#include "agent/policies/vmOperations/VmPendingWorkVisitor.h"

#include "agent/policies/PolicyLog.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Policies {
namespace VmOperations {

VmPendingWorkVisitor::VmPendingWorkVisitor() = default;

VmPendingWorkVisitor::~VmPendingWorkVisitor() = default;

void VmPendingWorkVisitor::Visit(PlaceState& state)
{
   // A true second marks a cancellation. One VM can have several cancellations, but only one
   // placement: with two placement requests in the same state, the later in iteration order wins.
   for (const auto& request : state.requests) {
      if (request.second) {
         cancellations.emplace(state.vmId, request.first);
      } else {
         placements[state.vmId] = request.first;
      }
   }
   LATTIX_ASSERT(!state.reap);
   state.reap = true;
}

void VmPendingWorkVisitor::Visit(MonitorState& state)
{
   rescanNeeded = true;
   LATTIX_ASSERT(!state.reap);
}

void VmPendingWorkVisitor::Visit(ResetState& state)
{
   const bool heartbeatFailure = state.reason == VmHealth::VmHeartbeatFailure || state.reason == VmHealth::GuestCrash;
   // A heartbeat failure or guest crash goes through the I/O check first and enters resets only in
   // a later pass, when its progress reads IOSTATSCHECKED. Other reasons are reset straight from
   // PENDING.
   if (state.progress == ResetState::PENDING && heartbeatFailure) {
      state.StartIoStatsCheck();
      ioStatsChecks[state.vmId] = state.reason;
      return;
   }
   if (state.progress == ResetState::PENDING || state.progress == ResetState::IOSTATSCHECKED) {
      state.StartReset();
      resets[state.vmId] = state.reason;
   }
}

void VmPendingWorkVisitor::Visit(ImmediateResetState& state)
{
   if (state.progress != ImmediateResetState::PENDING) {
      return;
   }
   immediateResets.push_back(state.vmId);
   state.StartReset();
   rescanNeeded = true;
}

void VmPendingWorkVisitor::Visit(MonitorHeartbeatState& state)
{
   if (state.HasFailureTimers() && state.NeedsRecheck()) {
      PolicyLog(LOG_VERBOSE, "Red heartbeat detected. Need to recheck");
      rescanNeeded = true;
   } else {
      PolicyLog(LOG_VERBOSE, "No need to recheck MonitorHeartbeatState");
   }
   LATTIX_ASSERT(!state.reap);
}

void VmPendingWorkVisitor::Visit(MonitorComponentState& state)
{
   if (state.HasFailureTimers()) {
      PolicyLog(LOG_TRIVIA, "Failed component state detected. Need to recheck");
      rescanNeeded = true;
   } else {
      PolicyLog(LOG_TRIVIA, "No need to recheck MonitorComponentState");
   }
   LATTIX_ASSERT(!state.reap);
}

void VmPendingWorkVisitor::Visit(TerminateState& state)
{
   if (state.progress == TerminateState::PENDING) {
      state.StartReservationRequest();
      // The Ref keeps the state alive while its request is under way, even if the table drops it.
      reservationRequests[state.vmId] = Ref<TerminateState>(&state);
      PolicyLog(LOG_TRIVIA, "TerminateState Transition: PENDING => REQUESTRESERVATION");
      return;
   }
   if (state.progress == TerminateState::READY) {
      state.StartTerminate();
      terminations[state.vmId] = Ref<TerminateState>(&state);
   }
}

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
