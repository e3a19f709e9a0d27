/*
 * Moves the handling of a notification from the thread that calls Handle to the owner's work
 * queue. Handle copies the changes and the current incarnation into a closure; the queue later
 * runs RunQueued, which passes the changes to HandleChanges if the incarnation is still the same.
 * The added and removed hooks raise that counter, so both sides rely on it as their only shared
 * state.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/common/WorkQueue.h"
#include "agent/notifications/Notification.h"
#include "lattix/main/Format.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Notifications {

// A listener that handles its notifications on its owner's work queue. Items
// queued before the listener was last added or removed are dropped as stale.
template <class T>
class QueueingListener : public NotificationHandler<T> {
public:
   using Changes = std::vector<Lattix::Ref<T>>;

   explicit QueueingListener(const Lattix::Ref<WorkQueue>& queue = Lattix::Ref<WorkQueue>()) : _queue(queue) {}

   void Handle(const Notification<T>* notification) override
   {
      if (Detail::TriviaEnabled()) {
         Detail::LogQueueing(true, typeid(T), typeid(*this));
      }
      // Taken at queueing time: captured as 3, an item is dropped once a removal makes the counter
      // 4, and adding the listener again makes it 5, so the item stays stale.
      int64_t captured = incarnation.load();
      // The constructor's default leaves the queue null, so a derived class must set one before
      // its first notification.
      if (!_queue) {
         Detail::BrokenInvariant(__LINE__);
      }
      // The closure's reference keeps the listener alive until the item has run.
      Lattix::Ref<QueueingListener> listener(this);
      Changes changes = notification->changes;
      _queue->Enqueue([listener, changes, captured]() { listener->RunQueued(changes, captured); });
   }

   void OnListenerAdded() override { ++incarnation; }
   void OnListenerRemoved() override { ++incarnation; }

   virtual void Dump(Lattix::Writer* writer, int32_t indentation)
   {
      std::string indent(static_cast<size_t>(indentation > 0 ? indentation : 0), ' ');
      Lattix::FormatToWriter(writer, "%1QueueingListener<change_t>\n", indent);
      Lattix::FormatToWriter(writer, "%1object = %2\n", indent, this->ToString());
      Lattix::FormatToWriter(writer, "%1_queue\n", indent);
      if (_queue) {
         _queue->Dump(writer, indentation + 4);
      }
   }

   // The owner's handler, on the owner's work queue.
   virtual void HandleChanges(const Changes& changes) = 0;

   int64_t GetIncarnation() const { return incarnation.load(); }

protected:
   Lattix::Ref<WorkQueue> _queue;
   std::atomic<int64_t> incarnation{0};

private:
   void RunQueued(const Changes& changes, int64_t captured)
   {
      if (Detail::TriviaEnabled()) {
         Detail::LogQueueing(false, typeid(T), typeid(*this));
      }
      int64_t current = incarnation.load();
      // Checked once, before the handler: a removal during HandleChanges does not interrupt it.
      if (current != captured) {
         Detail::LogStale(typeid(T), captured, current);
         return;
      }
      HandleChanges(changes);
   }
};

} // namespace Notifications
} // namespace Ivex
