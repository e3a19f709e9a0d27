#include "plexo/propertyCollector/StaticPropertyPath.h"

#include <mutex>

#include "lattix/main/Panic.h"
#include "plexo/typeSystem/TypeSystemInit.h"

namespace Plexo {

namespace {

struct Registrations {
   std::mutex lock;
   // Waiting for the types.
   std::vector<std::pair<ManagedTypeGetter, std::string>> queued;
   std::vector<std::pair<Type*, std::string>> resolved;
   bool checkQueued = false;
};

Registrations& GetRegistrations()
{
   static Registrations* const registrations = new Registrations;
   return *registrations;
}

// The schema check of each path belongs here; for now each path's type is
// resolved and kept.
void CheckQueuedPaths()
{
   Registrations& registrations = GetRegistrations();
   std::vector<std::pair<ManagedTypeGetter, std::string>> queued;
   {
      std::lock_guard<std::mutex> guard(registrations.lock);
      queued.swap(registrations.queued);
      registrations.checkQueued = false;
   }
   std::vector<std::pair<Type*, std::string>> resolved;
   for (auto& entry : queued) {
      Type* type = entry.first();
      LATTIX_ASSERT(type != nullptr);
      resolved.emplace_back(type, std::move(entry.second));
   }
   std::lock_guard<std::mutex> guard(registrations.lock);
   for (auto& entry : resolved) {
      registrations.resolved.push_back(std::move(entry));
   }
}

} // namespace

void RegisterStaticPropertyPath(ManagedTypeGetter getter, const std::string& path)
{
   LATTIX_ASSERT(getter != nullptr);
   Registrations& registrations = GetRegistrations();
   bool queueCheck = false;
   {
      std::lock_guard<std::mutex> guard(registrations.lock);
      registrations.queued.emplace_back(getter, path);
      if (!registrations.checkQueued) {
         registrations.checkQueued = true;
         queueCheck = true;
      }
   }
   if (queueCheck) {
      // Runs at once when the types are ready.
      RunWhenTypesReady check(&CheckQueuedPaths);
   }
}

std::vector<std::pair<Type*, std::string>> GetStaticPropertyPaths()
{
   Registrations& registrations = GetRegistrations();
   std::lock_guard<std::mutex> guard(registrations.lock);
   return registrations.resolved;
}

} // namespace Plexo
