#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>

namespace Lattix {

class WeakLinkImpl;

// The dynamic type name as the run-time type information gives it, one leading "*" removed.
std::string GetTypeName(const std::type_info& type);

// A reference-counted object. It declares no destructor: an object is only
// ever destroyed through DecRef. Interfaces derive from it as a virtual base
// so that an object implementing several of them has exactly one count.
class Object {
public:
   virtual void IncRef() = 0;
   virtual void DecRef() = 0;
   virtual std::string ToString() const = 0;
   virtual int32_t GetRefCount() const = 0;
};

// The debug word of an object between construction and its first reference
// holds the creating thread's id; afterwards one of these.
enum : uint32_t {
   OBJECT_LIVE = 0xCAFECAFE,
   OBJECT_DEAD = 0xDEADDEAD,
};

// The usual implementation of Object: an atomic count that starts at 0 and a
// lifetime marker. The first reference must be taken on the creating thread.
class ObjectImpl : public virtual Object {
public:
   void IncRef() override;
   void DecRef() override;
   std::string ToString() const override;
   int32_t GetRefCount() const override;

   // If non-null, add or drop one reference.
   static void IncRefIfSet(Object* object)
   {
      if (object != nullptr) {
         object->IncRef();
      }
   }
   static void DecRefIfSet(Object* object)
   {
      if (object != nullptr) {
         object->DecRef();
      }
   }

protected:
   ObjectImpl();
   // Fatal when someone still references the object.
   virtual ~ObjectImpl();
   ObjectImpl(const ObjectImpl&) = delete;
   ObjectImpl& operator=(const ObjectImpl&) = delete;

   // Run on the count's 0 -> 1 and 1 -> 0 transitions. A throwing OnFirstRef
   // destroys the object and passes the exception to the caller of IncRef.
   virtual void OnFirstRef() {}
   virtual void OnLastRef() {}

   // For classes that override DecRef (weak-linkable objects): the last release
   // without the debug-word check.
   void DestroyAfterLastRef();

   std::atomic<int32_t> refCount_;
   uint32_t debugWord_;

private:
   // Pins the count of its target directly.
   friend class WeakLinkImpl;
};

// The lighter implementation for classes that derive from Object directly:
// the same count and marker, no hooks.
class CommonObject : public Object {
public:
   void IncRef() override;
   void DecRef() override;
   std::string ToString() const override;
   int32_t GetRefCount() const override;

protected:
   CommonObject();
   virtual ~CommonObject();
   CommonObject(const CommonObject&) = delete;
   CommonObject& operator=(const CommonObject&) = delete;

   std::atomic<int32_t> refCount_;
   uint32_t debugWord_;
};

inline void IncRefVirtualObject(Object* object)
{
   ObjectImpl::IncRefIfSet(object);
}

inline void DecRefVirtualObject(Object* object)
{
   ObjectImpl::DecRefIfSet(object);
}

} // namespace Lattix
