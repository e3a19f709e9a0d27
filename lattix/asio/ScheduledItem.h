#pragma once

#include <mutex>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {

// The handle of a scheduled or watched piece of work.
class ScheduledItem : public virtual Object {
public:
   // True when this call withdrew the work before it ran.
   virtual bool Cancel() = 0;
   // One object reference the owner may attach to the handle.
   virtual void GetAttachedObject(Ref<Object>& out) = 0;
   virtual void SetAttachedObject(Object* object) = 0;

protected:
   virtual ~ScheduledItem() = default;
};

// Keeps the attached reference; Cancel is left to the implementation.
class ScheduledItemMixin : public ScheduledItem {
public:
   void GetAttachedObject(Ref<Object>& out) override
   {
      std::lock_guard<std::mutex> guard(attachedLock_);
      out = attached_;
   }
   void SetAttachedObject(Object* object) override
   {
      Ref<Object> previous;
      std::lock_guard<std::mutex> guard(attachedLock_);
      previous = attached_;
      attached_ = object;
   }

private:
   std::mutex attachedLock_;
   Ref<Object> attached_;
};

} // namespace System
} // namespace Lattix
