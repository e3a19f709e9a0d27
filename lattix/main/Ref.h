#pragma once

#include <cstddef>
#include <functional>
#include <typeinfo>
#include <utility>

#include "lattix/main/Panic.h"

namespace Lattix {

// A counted reference to any class with IncRef and DecRef; null allowed.
// One Ref variable must not be assigned on one thread while another reads
// it: that is what AtomicRef is for.
template <class T>
class Ref {
public:
   Ref() : object_(nullptr) {}
   Ref(std::nullptr_t) : object_(nullptr) {}
   Ref(T* object) : object_(object) { AddRef(object_); }
   Ref(const Ref& other) : object_(other.object_) { AddRef(object_); }
   Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
   template <class U>
   Ref(const Ref<U>& other) : object_(other.Get()) { AddRef(object_); }
   template <class U>
   Ref(Ref<U>&& other) noexcept : object_(other.Detach()) {}

   ~Ref() { Release(object_); }

   // The new object is counted before the old one is released, so assigning
   // the object a Ref already holds is safe.
   Ref& operator=(T* object)
   {
      AddRef(object);
      T* old = object_;
      object_ = object;
      Release(old);
      return *this;
   }
   Ref& operator=(const Ref& other) { return *this = other.object_; }
   template <class U>
   Ref& operator=(const Ref<U>& other) { return *this = other.Get(); }
   Ref& operator=(std::nullptr_t)
   {
      Release();
      return *this;
   }
   Ref& operator=(Ref&& other) noexcept
   {
      if (this != &other) {
         T* old = object_;
         object_ = other.object_;
         other.object_ = nullptr;
         Release(old);
      }
      return *this;
   }
   template <class U>
   Ref& operator=(Ref<U>&& other) noexcept
   {
      T* old = object_;
      object_ = other.Detach();
      Release(old);
      return *this;
   }

   T* operator->() const
   {
      LATTIX_ASSERT(object_ != nullptr);
      return object_;
   }
   T& operator*() const
   {
      LATTIX_ASSERT(object_ != nullptr);
      return *object_;
   }

   // The raw pointer; the count is not changed.
   T* Get() const { return object_; }
   bool IsNull() const { return object_ == nullptr; }
   explicit operator bool() const { return object_ != nullptr; }

   // Drops the held reference; the Ref becomes null.
   void Release()
   {
      T* old = object_;
      object_ = nullptr;
      Release(old);
   }

   // Hands the held reference over to the caller without changing the count.
   T* Detach()
   {
      T* object = object_;
      object_ = nullptr;
      return object;
   }

   // Takes over a reference the caller already owns, without counting it again.
   static Ref Adopt(T* object)
   {
      Ref ref;
      ref.object_ = object;
      return ref;
   }

   void Swap(Ref& other) noexcept { std::swap(object_, other.object_); }

   static void AddRef(T* object)
   {
      if (object != nullptr) {
         object->IncRef();
      }
   }
   static void Release(T* object)
   {
      if (object != nullptr) {
         object->DecRef();
      }
   }

private:
   T* object_;
};

template <class T, class U>
bool operator==(const Ref<T>& left, const Ref<U>& right) { return left.Get() == right.Get(); }
template <class T, class U>
bool operator!=(const Ref<T>& left, const Ref<U>& right) { return left.Get() != right.Get(); }
template <class T, class U>
bool operator==(const Ref<T>& left, const U* right) { return left.Get() == right; }
template <class T, class U>
bool operator!=(const Ref<T>& left, const U* right) { return left.Get() != right; }
template <class T>
bool operator==(const Ref<T>& left, std::nullptr_t) { return left.IsNull(); }
template <class T>
bool operator!=(const Ref<T>& left, std::nullptr_t) { return !left.IsNull(); }
template <class T>
bool operator<(const Ref<T>& left, const Ref<T>& right)
{
   return std::less<T*>()(left.Get(), right.Get());
}

// Checked down-cast: a non-null object that is not a U is a fatal assertion.
template <class U, class T>
Ref<U> RefCast(const Ref<T>& ref)
{
   if (ref.IsNull()) {
      return Ref<U>();
   }
   U* target = dynamic_cast<U*>(ref.Get());
   LATTIX_ASSERT(target != nullptr);
   return Ref<U>(target);
}

} // namespace Lattix

template <class T>
struct std::hash<Lattix::Ref<T>> {
   size_t operator()(const Lattix::Ref<T>& ref) const { return std::hash<T*>()(ref.Get()); }
};
