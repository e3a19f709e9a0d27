#include "plexo/typeSystem/TypeSystemLogger.h"

#include "lattix/main/Logger.h"

namespace Plexo {

Lattix::Service::Logger* GetTypeSystemLogger()
{
   static Lattix::Service::Logger* const logger = [] {
      Lattix::Ref<Lattix::Service::Logger> created;
      Lattix::Service::InitStaticLogger(created, "PLEXO");
      // Held for the life of the process.
      return created.Detach();
   }();
   return logger;
}

} // namespace Plexo
