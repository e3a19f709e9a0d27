#include "lattix/system/AuthTokenHelper.h"

#include "lattix/main/Logger.h"

namespace Lattix {
namespace System {

bool AuthTokenHelper::IsTokenPreferred()
{
   Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger, Service::LOG_TRIVIA, "[IsTokenPreferred] Always false");
   }
   return false;
}

} // namespace System
} // namespace Lattix
