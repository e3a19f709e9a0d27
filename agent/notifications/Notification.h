#pragma once

#include <cstddef>
#include <list>
#include <vector>

#include "agent/notifications/NotificationSupport.h"
#include "common/YoxMutex.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Notifications {

template <class T>
class Notification;

// A listener of one notification type, called on the publishing thread.
template <class T>
class NotificationHandler : public virtual Lattix::Object {
public:
   virtual void Handle(const Notification<T>* notification) = 0;
   virtual void OnListenerAdded() {}
   virtual void OnListenerRemoved() {}

protected:
   virtual ~NotificationHandler() = default;
};

// One or more records of type T, dispatched synchronously to every listener
// registered for T.
template <class T>
class Notification : public Lattix::ObjectImpl {
public:
   using Handler = NotificationHandler<T>;

   explicit Notification(const Lattix::Ref<T>& change) : changes{change} {}
   template <class Iterator>
   Notification(Iterator first, Iterator last) : changes(first, last)
   {
   }
   explicit Notification(const std::list<Lattix::Ref<T>>& list) : changes(list.begin(), list.end()) {}

   // The record of a notification that carries exactly one.
   T* GetChange() const
   {
      if (changes.size() != 1) {
         Detail::BrokenInvariant(__LINE__);
      }
      return changes.front().Get();
   }

   // False when the handler is already registered.
   static bool AddListener(Handler* handler)
   {
      Registry& registry = GetRegistry();
      Lattix::Ref<YoxMutex> mutex = registry.mutex.Get();
      YoxMutex::ScopedLock hold(mutex.Get());
      if (registry.Find(handler) != registry.handlers.end()) {
         return false;
      }
      registry.handlers.emplace_back(handler);
      handler->OnListenerAdded();
      Detail::LogListenerChange(true, typeid(T), typeid(*handler), registry.handlers.size());
      return true;
   }

   // False when the handler was not registered.
   static bool RemoveListener(Handler* handler)
   {
      // Released after the mutex: the last reference may destroy the handler.
      Lattix::Ref<Handler> removed;
      Registry& registry = GetRegistry();
      Lattix::Ref<YoxMutex> mutex = registry.mutex.Get();
      YoxMutex::ScopedLock hold(mutex.Get());
      auto position = registry.Find(handler);
      if (position == registry.handlers.end()) {
         return false;
      }
      handler->OnListenerRemoved();
      removed = *position;
      registry.handlers.erase(position);
      Detail::LogListenerChange(false, typeid(T), typeid(*handler), registry.handlers.size());
      return true;
   }

   static size_t GetListenerCount()
   {
      Registry& registry = GetRegistry();
      Lattix::Ref<YoxMutex> mutex = registry.mutex.Get();
      YoxMutex::ScopedLock hold(mutex.Get());
      return registry.handlers.size();
   }

   // Calls every listener registered when the dispatch starts, in registration
   // order, after the list's mutex is released.
   void Dispatch() const
   {
      Detail::AssertNoNamedMutexHeld();
      std::vector<Lattix::Ref<Handler>> listeners = CopyListeners();
      for (const Lattix::Ref<Handler>& listener : listeners) {
         if (Detail::TriviaEnabled()) {
            Detail::LogDispatch(typeid(*this), typeid(*listener.Get()));
         }
         try {
            listener->Handle(this);
         } catch (const Lattix::Exception& error) {
            Detail::ListenerThrew(typeid(*listener.Get()), error);
         }
      }
   }

   std::vector<Lattix::Ref<T>> changes;
   // Set on the datastore and VM notifications that carry the inventory's whole state.
   bool isCompleteState = false;

private:
   struct Registry {
      Detail::ListenerListMutex mutex;
      std::list<Lattix::Ref<Handler>> handlers;

      typename std::list<Lattix::Ref<Handler>>::iterator Find(Handler* handler)
      {
         for (auto position = handlers.begin(); position != handlers.end(); ++position) {
            if (position->Get() == handler) {
               return position;
            }
         }
         return handlers.end();
      }
   };

   // One per type for the whole process, never destroyed.
   static Registry& GetRegistry()
   {
      static Registry* registry = new Registry;
      return *registry;
   }

   static std::vector<Lattix::Ref<Handler>> CopyListeners()
   {
      Registry& registry = GetRegistry();
      Lattix::Ref<YoxMutex> mutex = registry.mutex.Get();
      YoxMutex::ScopedLock hold(mutex.Get());
      return std::vector<Lattix::Ref<Handler>>(registry.handlers.begin(), registry.handlers.end());
   }
};

} // namespace Notifications
} // namespace Ivex
