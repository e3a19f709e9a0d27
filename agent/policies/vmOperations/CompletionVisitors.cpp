/*
 * Carries the outcome of work done for a VM into the state object that waits for it. A visitor
 * stores the outcome when it is built, and its Visit compares VM id and progress before it calls
 * the state's completion method. The progress test has to come first, because TerminateCompleted
 * asserts that the state is TERMINATING.
 */
#include "agent/policies/vmOperations/CompletionVisitors.h"

namespace Ivex {
namespace Policies {
namespace VmOperations {

namespace {

// The visitor owns a clone, so the caller's exception may be gone by the time Visit runs. A null
// error stays null.
std::unique_ptr<Lattix::Exception> CopyOf(const Lattix::Exception* error)
{
   return std::unique_ptr<Lattix::Exception>(error != nullptr ? error->Clone() : nullptr);
}

} // namespace

VmCheckIoStatsCompletionVisitor::VmCheckIoStatsCompletionVisitor(const std::string& vmId, bool resetNeeded)
   : vmId(vmId), resetNeeded(resetNeeded)
{
}

VmCheckIoStatsCompletionVisitor::~VmCheckIoStatsCompletionVisitor() = default;

// An active VM is not reset: the check ends the reset as failed, and the
// state decides what comes next.
void VmCheckIoStatsCompletionVisitor::Visit(ResetState& state)
{
   if (state.vmId != vmId || state.progress != ResetState::CHECKINGIOSTATS) {
      return;
   }
   if (resetNeeded) {
      state.IoStatsCheckPassed();
   } else {
      // No error goes along here, because the reset was not attempted.
      state.ResetCompleted(false, nullptr);
   }
}

VmResetCompletionVisitor::VmResetCompletionVisitor(const std::string& vmId, bool succeeded,
                                                   const Lattix::Exception* error)
   : vmId(vmId), succeeded(succeeded), error(CopyOf(error))
{
}

VmResetCompletionVisitor::~VmResetCompletionVisitor() = default;

void VmResetCompletionVisitor::Visit(ResetState& state)
{
   if (state.vmId == vmId && state.progress == ResetState::RESETTING) {
      state.ResetCompleted(succeeded, error.get());
   }
}

VmImmediateResetCompletionVisitor::VmImmediateResetCompletionVisitor(const std::string& vmId, bool succeeded)
   : vmId(vmId), succeeded(succeeded)
{
}

VmImmediateResetCompletionVisitor::~VmImmediateResetCompletionVisitor() = default;

void VmImmediateResetCompletionVisitor::Visit(ImmediateResetState& state)
{
   if (state.vmId == vmId && state.progress == ImmediateResetState::RESETTING) {
      state.ResetCompleted(succeeded);
   }
}

VmTerminateCompletionVisitor::VmTerminateCompletionVisitor(const std::string& vmId,
                                                           const Lattix::Ref<TerminateState>& state, bool succeeded,
                                                           const Lattix::Exception* error)
   : vmId(vmId), state(state), succeeded(succeeded), error(CopyOf(error))
{
}

VmTerminateCompletionVisitor::~VmTerminateCompletionVisitor() = default;

void VmTerminateCompletionVisitor::Visit(TerminateState& visited)
{
   if (visited.vmId == vmId && visited.progress == TerminateState::TERMINATING) {
      // The stored state goes along so that the visited one can compare identities: VM id and
      // progress alone would also match a newer terminate of the same VM.
      visited.TerminateCompleted(succeeded, state, error.get());
   }
}

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
