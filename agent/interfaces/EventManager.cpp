#include "agent/interfaces/EventManager.h"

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
   static std::mutex* lock = new std::mutex;
   return *lock;
}

Lattix::Ref<EventManager>& InstalledManager()
{
   static Lattix::Ref<EventManager>* manager = new Lattix::Ref<EventManager>;
   return *manager;
}

Lattix::Ref<Plexo::MoRef> MakeReference(Plexo::Type* type, const std::string& id)
{
   return Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(type), id);
}

const std::string& IdOf(const Plexo::MoRef* reference)
{
   static const std::string* none = new std::string;
   return reference != nullptr ? reference->GetId() : *none;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
   return text.compare(0, prefix.size(), prefix) == 0;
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
   // Released after the lock: the last reference may stop the manager's queue.
   Lattix::Ref<EventManager> earlier;
   {
      std::lock_guard<std::mutex> guard(ManagerLock());
      earlier = InstalledManager();
      InstalledManager() = manager;
   }
}

Lattix::Ref<EventManager> FindEventManager()
{
   std::lock_guard<std::mutex> guard(ManagerLock());
   return InstalledManager();
}

void SetEventHost(Zeb::Event::Event* event, const std::string& hostId)
{
   LATTIX_ASSERT(event != nullptr);
   Lattix::Ref<Zeb::Event::HostEventArgument> argument(Zeb::Event::HostEventArgument::Create());
   argument->SetName("");
   argument->SetHost(MakeReference(Zeb::HostSystem::GetStaticType(), hostId).Get());
   event->SetHost(argument.Get());
}

void SetEventVm(Zeb::Event::Event* event, const std::string& vmId)
{
   LATTIX_ASSERT(event != nullptr);
   if (vmId.empty()) {
      return;
   }
   Lattix::Ref<Zeb::Event::VmEventArgument> argument(Zeb::Event::VmEventArgument::Create());
   argument->SetName("");
   argument->SetVm(MakeReference(Zeb::VirtualMachine::GetStaticType(), vmId).Get());
   event->SetVm(argument.Get());
}

void SetEventDatastore(Zeb::Event::Event* event, const std::string& datastoreId)
{
   LATTIX_ASSERT(event != nullptr);
   Lattix::Ref<Zeb::Event::DatastoreEventArgument> argument(Zeb::Event::DatastoreEventArgument::Create());
   argument->SetName("");
   argument->SetDatastore(MakeReference(Zeb::Datastore::GetStaticType(), datastoreId).Get());
   event->SetDs(argument.Get());
}

bool IsLocalEvent(const Zeb::Event::Event* event, const std::string& hostId)
{
   LATTIX_ASSERT(event != nullptr);
   LATTIX_ASSERT(event->IsSetChangeTag());
   const std::string& tag = event->GetChangeTag();
   // The whole host id up to its separator: "host-1" must not own "host-10:...".
   return StartsWith(tag, ":") || StartsWith(tag, hostId + ":");
}

bool CompleteEventTag(const std::string& hostId, Zeb::Event::Event* event)
{
   LATTIX_ASSERT(event != nullptr);
   LATTIX_ASSERT(event->IsSetChangeTag());
   const std::string tag = event->GetChangeTag();
   if (!StartsWith(tag, ":")) {
      return false;
   }
   event->SetChangeTag(hostId + tag);
   SetEventHost(event, hostId);
   return true;
}

void DescribeEvent(const Zeb::Event::Event* event, std::string& out)
{
   LATTIX_ASSERT(event != nullptr);
   const Zeb::Event::EventEx* extended = dynamic_cast<const Zeb::Event::EventEx*>(event);
   out = extended != nullptr ? "EventEx=" + extended->GetEventTypeId()
                             : "Event=" + std::string(event->GetType()->GetName());
   out += " vm=";
   out += event->IsSetVm() ? IdOf(event->GetVm()->GetVm()) : std::string();
   out += " host=";
   out += event->IsSetHost() ? IdOf(event->GetHost()->GetHost()) : std::string();
   out += " tag=";
   out += event->IsSetChangeTag() ? event->GetChangeTag() : std::string();
}

} // namespace Ivex
