#include "agent/inventory/hal/OvoTaskInfoListener.h"

#include <mutex>

#include "lattix/main/Panic.h"

namespace {

struct PublisherSlot {
   std::mutex lock;
   Lattix::Ref<TaskInfoPublisher> installed;
   Lattix::Ref<TaskInfoPublisher> fallback;
};

PublisherSlot& Slot()
{
   static PublisherSlot* slot = new PublisherSlot;
   return *slot;
}

} // namespace

Lattix::Ref<TaskInfoPublisher> OvoTaskInfoPublisher::GetInstance()
{
   PublisherSlot& slot = Slot();
   std::lock_guard<std::mutex> guard(slot.lock);
   if (slot.installed) {
      return slot.installed;
   }
   if (!slot.fallback) {
      slot.fallback = new OvoTaskInfoPublisher;
   }
   return slot.fallback;
}

void OvoTaskInfoPublisher::SetInstance(TaskInfoPublisher* publisher)
{
   Lattix::Ref<TaskInfoPublisher> previous;
   PublisherSlot& slot = Slot();
   std::lock_guard<std::mutex> guard(slot.lock);
   // The previous one is let go after the slot's lock.
   previous = slot.installed;
   slot.installed = publisher;
}

OvoTaskInfoPublisher::OvoTaskInfoPublisher() : TaskInfoPublisher("localhost") {}

// The publisher is fed by the host layer; it never follows a task by itself.
void OvoTaskInfoPublisher::FollowTask(Plexo::MoRef*)
{
   LATTIX_NOT_REACHED();
}

void OvoTaskInfoPublisher::UnfollowTask(Plexo::MoRef*)
{
   LATTIX_NOT_REACHED();
}

// There is no host agent whose tasks could be followed.
bool OvoTaskInfoPublisher::Connect()
{
   return false;
}

void OvoTaskInfoPublisher::OnNoListeners()
{
   TaskInfoPublisher::Disconnect(nullptr);
}

OvoTaskInfoListener::OvoTaskInfoListener() : TaskInfoListener(OvoTaskInfoPublisher::GetInstance().Get()) {}
