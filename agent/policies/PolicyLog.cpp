#include "agent/policies/PolicyLog.h"

namespace Ivex {
namespace Policies {

Lattix::Service::Logger* GetPolicyLogger()
{
   // Never released: the policies log until the process ends.
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("Policy").Detach();
   return logger;
}

} // namespace Policies
} // namespace Ivex
