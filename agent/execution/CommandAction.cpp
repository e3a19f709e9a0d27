#include "agent/execution/CommandAction.h"

#include "agent/execution/ExecutionLog.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/types/EnumType.h"

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_TRIVIA;

namespace {

// The operation id of the action an operation is built for; the action must
// exist before the operation's base is built from it.
const std::string& OpIdOf(const Ref<CommandAction>& action)
{
   LATTIX_ASSERT(action.Get() != nullptr);
   return action->opId;
}

} // namespace

CommandAction::CommandAction(const std::string& vmId, const std::string& opId, int32_t type)
   : cfgPath(vmId), opId(opId), initialCfgPath(vmId), type(type)
{
}

CommandAction::~CommandAction() = default;

bool CommandAction::ShouldRetry(const RetryPolicy&, int32_t&)
{
   return false;
}

void CommandAction::Abort(int32_t reason)
{
   // Only a running action fails with reason 1, and it brings its own fault.
   LATTIX_ASSERT(reason != ABORT_FAILED);
   abortReason = reason;
   SetFault(Zeb::Fault::InvalidState::Create());
}

void CommandAction::ClearAbort()
{
   SetFault(nullptr);
   abortReason = ABORT_NONE;
}

void CommandAction::SetFault(const Ref<Plexo::MethodFault>& value)
{
   std::lock_guard<std::mutex> hold(describedLock);
   fault = value;
}

std::string CommandAction::FaultName() const
{
   std::lock_guard<std::mutex> hold(describedLock);
   if (fault.Get() == nullptr || fault->GetType() == nullptr) {
      return "N/A";
   }
   return fault->GetType()->GetName();
}

std::string CommandAction::GetTypeName() const
{
   if (!type.has_value()) {
      return std::string();
   }
   const auto* placementType = dynamic_cast<const Plexo::EnumType*>(Plexo::StaticType<Ivex::PlacementType>::Get());
   if (placementType == nullptr || *type < 0 || *type >= placementType->GetValueCount()) {
      return std::string();
   }
   return placementType->GetValueName(*type);
}

CommandActionLRO::CommandActionLRO(const Ref<CommandAction>& action)
   : YoxLRO("", false, "CommandActionLRO", OpIdOf(action), ScheduleKey("internal", "yox"), TASK_NONE, false,
            nullptr, QUEUE_LONG_RUNNING),
     action(action)
{
}

CommandActionLRO::~CommandActionLRO() = default;

void CommandActionLRO::Run()
{
   ExecLog(LOG_TRIVIA, "[CommandActionLRO] Starting LRO for %1", action->cfgPath);
   action->Start();
}

} // namespace Execution
} // namespace Ivex
