#include "agent/inventory/hal/OvoTaskInfoListener.h"

#include <map>
#include <mutex>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalFaults.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/MoRef.h"

namespace {

using Lattix::Ref;
using Plexo::Core::PropertyCollector;

constexpr const char* kInfo = "info";
constexpr const char* kInfoFieldPrefix = "info.";

struct PublisherSlot {
   std::mutex lock;
   Ref<TaskInfoPublisher> installed;
   Ref<TaskInfoPublisher> fallback;
};

PublisherSlot& Slot()
{
   static PublisherSlot* slot = new PublisherSlot;
   return *slot;
}

bool IsTask(Plexo::MoRef* object)
{
   return object->GetManagedType() == Zeb::Task::GetStaticType();
}

} // namespace

Ref<TaskInfoPublisher> OvoTaskInfoPublisher::GetInstance()
{
   PublisherSlot& slot = Slot();
   {
      std::lock_guard<std::mutex> guard(slot.lock);
      if (slot.installed) {
         return slot.installed;
      }
   }
   Ref<OvoTaskInfoPublisher> connection = HalCnx::GetTaskInfoPublisher();
   if (connection) {
      return Ref<TaskInfoPublisher>(connection.Get());
   }
   std::lock_guard<std::mutex> guard(slot.lock);
   if (!slot.fallback) {
      slot.fallback = new OvoTaskInfoPublisher(false);
   }
   return slot.fallback;
}

void OvoTaskInfoPublisher::SetInstance(TaskInfoPublisher* publisher)
{
   Ref<TaskInfoPublisher> previous;
   PublisherSlot& slot = Slot();
   std::lock_guard<std::mutex> guard(slot.lock);
   // The previous one is let go after the slot's lock.
   previous = slot.installed;
   slot.installed = publisher;
}

OvoTaskInfoPublisher::OvoTaskInfoPublisher(bool fed) : TaskInfoPublisher(""), fed_(fed) {}

// The publisher is fed by the host layer; it never follows a task by itself.
void OvoTaskInfoPublisher::FollowTask(Plexo::MoRef*)
{
   LATTIX_NOT_REACHED();
}

void OvoTaskInfoPublisher::UnfollowTask(Plexo::MoRef*)
{
   LATTIX_NOT_REACHED();
}

// The task filter lives with the host-agent connection: nothing to connect.
bool OvoTaskInfoPublisher::Connect()
{
   return fed_;
}

void OvoTaskInfoPublisher::OnNoListeners()
{
   TaskInfoPublisher::Disconnect(nullptr);
}

void OvoTaskInfoPublisher::ProcessUpdates(ObjectUpdates* updates)
{
   LATTIX_ASSERT(updates != nullptr);
   std::map<TaskInfoChannel*, Ref<TaskInfoChannel>> touched;
   for (int32_t i = 0; i < updates->GetLength(); ++i) {
      PropertyCollector::ObjectUpdate* update = updates->GetAt(i);
      Plexo::MoRef* task = update->GetObj();
      LATTIX_ASSERT(task != nullptr);
      if (!IsTask(task) || update->GetKind() == PropertyCollector::ObjectUpdate::Kind::leave ||
          !update->IsSetChangeSet()) {
         continue;
      }
      Plexo::DataArray<PropertyCollector::Change>* changes = update->GetChangeSet();
      for (int32_t j = 0; j < changes->GetLength(); ++j) {
         PropertyCollector::Change* change = changes->GetAt(j);
         // Only assignments carry task information; other changes are not ours.
         if (change->GetOp() != PropertyCollector::Change::Op::assign) {
            continue;
         }
         const std::string& name = change->GetName();
         if (name == kInfo) {
            Zeb::TaskInfo* info = Plexo::NarrowToType<Zeb::TaskInfo>(change->GetVal());
            if (info == nullptr) {
               continue;
            }
            Ref<TaskInfoChannel> channel;
            try {
               channel = GetOrCreateChannel(task, true);
            } catch (const Plexo::Fault::HostNotReachable::Exception&) {
               // No listener is connected, so nobody follows the task.
               continue;
            }
            channel->SetTaskInfo(info);
            touched[channel.Get()] = channel;
         } else if (name.compare(0, std::string(kInfoFieldPrefix).size(), kInfoFieldPrefix) == 0) {
            Ref<TaskInfoChannel> channel = GetOrCreateChannel(task, false);
            if (!channel) {
               continue;
            }
            channel->ApplyPartialUpdate(name.substr(std::string(kInfoFieldPrefix).size()), change->GetVal());
            touched[channel.Get()] = channel;
         }
      }
   }
   for (auto& entry : touched) {
      entry.second->NotifyWaiters();
   }
}

void OvoTaskInfoPublisher::GetFilterSpec(Ref<PropertyCollector::FilterSpec>& spec)
{
   Ref<Zeb::ServiceInstanceContent> content = HalCnx::GetManagers().content;
   if (!content) {
      OvoInvtHost::ThrowHostCommunication("No service content");
   }
   spec = MakeTaskFilterSpec(content->GetTaskManager());
}

OvoTaskInfoListener::OvoTaskInfoListener() : TaskInfoListener(OvoTaskInfoPublisher::GetInstance().Get()) {}
