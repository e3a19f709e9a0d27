/*
 * Holds the process's one event manager in a counted reference guarded by a mutex, and fills in
 * the VM and datastore arguments of events. Setting and getting go through the same lock; the two
 * argument builders use no state of this file and work on the event they are given.
 */
#include "agent/service/EventManager.h"

#include <mutex>

#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Ivex {
namespace {

std::mutex& ManagerLock()
{
   // Allocated and never freed, so the lock still exists while static destructors run at exit.
   static std::mutex* lock = new std::mutex;
   return *lock;
}

Lattix::Ref<EventManager>& InstalledManager()
{
   static Lattix::Ref<EventManager>* manager = new Lattix::Ref<EventManager>;
   return *manager;
}

} // namespace

EventManager* GetEventManager()
{
   std::lock_guard<std::mutex> guard(ManagerLock());
   EventManager* manager = InstalledManager().Get();
   LATTIX_ASSERT(manager != nullptr);
   return manager;
}

void SetEventManager(EventManager* manager)
{
   // Declared outside the locked block, so this reference to the earlier manager is dropped after
   // unlocking; a destructor that called GetEventManager under the lock would deadlock.
   Lattix::Ref<EventManager> earlier;
   {
      std::lock_guard<std::mutex> guard(ManagerLock());
      earlier = InstalledManager();
      InstalledManager() = manager;
   }
}

void SetEventVm(Zeb::Event::Event* event, const std::string& vmId)
{
   LATTIX_ASSERT(event != nullptr);
   if (vmId.empty()) {
      return;
   }
   Lattix::Ref<Zeb::Event::VmEventArgument> argument(Zeb::Event::VmEventArgument::Create());
   argument->SetName("");
   argument->SetVm(Plexo::MoRef::Create(
                      Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::VirtualMachine::GetStaticType()), vmId)
                      .Get());
   event->SetVm(argument.Get());
}

void SetEventDatastore(Zeb::Event::Event* event, const std::string& datastoreId)
{
   LATTIX_ASSERT(event != nullptr);
   Lattix::Ref<Zeb::Event::DatastoreEventArgument> argument(Zeb::Event::DatastoreEventArgument::Create());
   argument->SetName("");
   argument->SetDatastore(
      Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::Datastore::GetStaticType()),
                           datastoreId)
         .Get());
   event->SetDs(argument.Get());
}

} // namespace Ivex
