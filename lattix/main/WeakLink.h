#pragma once

#include <utility>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/NativeMutex.h"

namespace Lattix {

// Reaches an object without keeping it alive.
class WeakLink : public virtual Object {
public:
   // A new strong reference to the object, or null once it is gone.
   virtual bool GetStrongRef(Ref<Object>& out) = 0;
   // A false answer may be stale at once; only GetStrongRef is authoritative.
   virtual bool IsExpired() = 0;
   virtual ~WeakLink() = default;

   // A strong reference of the object's own class, or null.
   template <class T>
   bool GetStrongRef(Ref<T>& out)
   {
      Ref<Object> object;
      bool found = GetStrongRef(object);
      out = found ? dynamic_cast<T*>(object.Get()) : nullptr;
      return found && !out.IsNull();
   }
};

// The link an object owns for its whole life; it outlives the object while
// weak holders reference it.
class WeakLinkImpl : public WeakLink, public ObjectImpl {
public:
   explicit WeakLinkImpl(ObjectImpl* target) : target_(target) {}

   using WeakLink::GetStrongRef;
   bool GetStrongRef(Ref<Object>& out) override;
   bool IsExpired() override;

   // The target's last release: cut the link before the object goes.
   void Detach();

protected:
   ~WeakLinkImpl() override = default;

private:
   ObjectImpl* target_;
   // Guards target_ against GetStrongRef racing the last release.
   System::NativeMutex mutex_;
};

class WeakLinkable {
public:
   virtual void GetWeakLink(Ref<WeakLink>& out) = 0;
   virtual bool IsOwnLink(const WeakLink* link) const = 0;

protected:
   ~WeakLinkable() = default;
};

// Gives an object (over ObjectImpl or System::LockableObjectImpl) its weak link.
template <class Base>
class WeakLinkableImpl : public virtual WeakLinkable, public Base {
public:
   template <class... Args>
   explicit WeakLinkableImpl(Args&&... arguments) : Base(std::forward<Args>(arguments)...)
   {
      LATTIX_ASSERT(link_.IsNull());
      link_ = new WeakLinkImpl(static_cast<ObjectImpl*>(this));
   }

   // Only while someone holds the object.
   void GetWeakLink(Ref<WeakLink>& out) override
   {
      LATTIX_ASSERT(this->GetRefCount() != 0);
      out = link_.Get();
   }
   bool IsOwnLink(const WeakLink* link) const override { return link == link_.Get(); }

   void DecRef() override
   {
      if (this->refCount_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
         return;
      }
      link_->Detach();
      this->DestroyAfterLastRef();
   }

protected:
   ~WeakLinkableImpl() override = default;

private:
   Ref<WeakLinkImpl> link_;
};

} // namespace Lattix
