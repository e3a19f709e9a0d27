/*
 * Holds the steps of the operation queue that need the full host API types, so that the header
 * with the template gets by with forward declarations. The queue's task items call these to check
 * a task reference and to turn its outcome into a value or an exception.
 */
#include "agent/inventory/operations/ZebOperationQueue.h"

#include "lattix/main/Logger.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Ivex {
namespace OperationQueueSupport {

namespace {

// The level is checked first, so a disabled message is not passed on for formatting.
template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

} // namespace

bool IsHostTask(Plexo::MoRef* task)
{
   Plexo::ManagedObjectType* type = task->GetManagedType();
   // A reference without a managed type counts as no task.
   return type != nullptr && type->IsSubtypeOf(Zeb::Task::GetStaticType());
}

Plexo::Any* AsResultValue(Zeb::TaskInfo* info)
{
   return info;
}

std::unique_ptr<Lattix::Exception> MakeFaultException(Plexo::MethodFault* fault)
{
   // The unique_ptr takes over the raw pointer from CreateException, so the exception lives only
   // as long as the caller holds it.
   return std::unique_ptr<Lattix::Exception>(fault->CreateException());
}

void LogOverflow(int32_t maxQueued)
{
   Log(Lattix::Service::LOG_ERROR, "[ZebOperationQueue::EnqueueInt] Queue overflow (max size is %1)", maxQueued);
}

void LogEscapedFailure(const Lattix::Exception& failure)
{
   Log(Lattix::Service::LOG_WARNING, "[ZebOperationQueue] Operation failed outside its failure function: %1",
       failure.what());
}

} // namespace OperationQueueSupport
} // namespace Ivex
