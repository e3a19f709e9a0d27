#pragma once

#include "lattix/main/Ref.h"
#include "plexo/rpc/AdapterServer.h"

namespace OvoTest {

// Makes server the process's resolver, taking back one another suite's fixture installed: the
// registration refuses a replacement, and fixtures of several suites share one process. The
// caller holds its own reference, so the server outlives a later taking back.
inline void UseManagedObjectResolver(Plexo::AdapterServer* server)
{
   Plexo::AdapterServer* current = Plexo::GetManagedObjectResolver();
   if (current == server) {
      return;
   }
   if (current != nullptr) {
      Plexo::SetManagedObjectResolver(nullptr);
   }
   Plexo::SetManagedObjectResolver(server);
}

// Clears the process's resolver while it lives and puts back the one that was set.
class NoManagedObjectResolver {
public:
   NoManagedObjectResolver() : saved_(Plexo::GetManagedObjectResolver())
   {
      Plexo::SetManagedObjectResolver(nullptr);
   }
   ~NoManagedObjectResolver() { UseManagedObjectResolver(saved_.Get()); }
   NoManagedObjectResolver(const NoManagedObjectResolver&) = delete;
   NoManagedObjectResolver& operator=(const NoManagedObjectResolver&) = delete;

private:
   Lattix::Ref<Plexo::AdapterServer> saved_;
};

} // namespace OvoTest
