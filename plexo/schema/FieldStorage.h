#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {
namespace Schema {

// An optional scalar or text: the value and whether it is set.
template <class T>
struct OptionalValue {
   T value{};
   bool set = false;
};

// A counted reference to an object or array field value. Arrays are created
// on first access and installed by compare-and-swap, so concurrent readers
// agree on one array.
class ObjectSlot {
public:
   ObjectSlot() : value_(nullptr) {}
   // Deep: the copy holds a clone of the source's value.
   ObjectSlot(const ObjectSlot& source) : value_(nullptr)
   {
      Any* held = source.Get();
      if (held != nullptr) {
         Any* clone = held->Clone();
         clone->IncRef();
         value_.store(clone, std::memory_order_release);
      }
   }
   ObjectSlot& operator=(const ObjectSlot&) = delete;
   ~ObjectSlot() { Reset(nullptr); }

   Any* Get() const { return value_.load(std::memory_order_acquire); }
   void Reset(Any* value)
   {
      if (value != nullptr) {
         value->IncRef();
      }
      Any* old = value_.exchange(value, std::memory_order_acq_rel);
      if (old != nullptr) {
         old->DecRef();
      }
   }
   // Installs create() when the slot is empty; answers the installed value.
   template <class Create>
   Any* GetOrCreate(Create create) const
   {
      Any* installed = value_.load(std::memory_order_acquire);
      if (installed != nullptr) {
         return installed;
      }
      Any* created = create();
      created->IncRef();
      if (value_.compare_exchange_strong(installed, created, std::memory_order_acq_rel)) {
         return created;
      }
      created->DecRef();
      return installed;
   }
   void Swap(Lattix::Ref<Any>& other)
   {
      Lattix::Ref<Any> incoming(other);
      other = Get();
      Reset(incoming.Get());
   }

private:
   mutable std::atomic<Any*> value_;
};

// The element count of a held array of class A (null: 0).
template <class A>
int32_t ArrayLength(const Any* value)
{
   return value != nullptr ? static_cast<const A*>(value)->GetLength() : 0;
}

// Descriptor operations over one field's storage, shared by the typed
// classes and the table-driven binding so both behave alike.
template <class T>
struct RequiredOps {
   static void Get(const T& field, void* out) { *static_cast<T*>(out) = field; }
   static const void* Storage(const T& field) { return &field; }
   static void Set(T& field, const void* value) { field = *static_cast<const T*>(value); }
   static void Swap(T& field, void* value) { std::swap(field, *static_cast<T*>(value)); }
   static bool IsSet(const T&) { return true; }
};

template <class T>
struct OptionalOps {
   static void Get(const OptionalValue<T>& field, void* out)
   {
      LATTIX_ASSERT(field.set);
      *static_cast<T*>(out) = field.value;
   }
   static const void* Storage(const OptionalValue<T>& field) { return field.set ? &field.value : nullptr; }
   static void Set(OptionalValue<T>& field, const void* value)
   {
      field.value = *static_cast<const T*>(value);
      field.set = true;
   }
   static void Swap(OptionalValue<T>& field, void* value)
   {
      std::swap(field.value, *static_cast<T*>(value));
      field.set = true;
   }
   static bool IsSet(const OptionalValue<T>& field) { return field.set; }
   static void Unset(OptionalValue<T>& field)
   {
      field.value = T();
      field.set = false;
   }
};

// Validates a string before it goes into a field of the declaring type
// (the owner's type or a base), selected by its index there; a refused
// string throws and the field keeps its value.
void ValidateFieldText(const std::string& text, const DataObject* owner, const Type* declaring, int32_t index);

inline void SetText(std::string& field, const void* value, const DataObject* owner, const Type* declaring,
                    int32_t index)
{
   const std::string& text = *static_cast<const std::string*>(value);
   ValidateFieldText(text, owner, declaring, index);
   field = text;
}

inline void SetText(OptionalValue<std::string>& field, const void* value, const DataObject* owner,
                    const Type* declaring, int32_t index)
{
   const std::string& text = *static_cast<const std::string*>(value);
   ValidateFieldText(text, owner, declaring, index);
   field.value = text;
   field.set = true;
}

inline void SwapText(std::string& field, void* value, const DataObject* owner, const Type* declaring,
                     int32_t index)
{
   std::string& text = *static_cast<std::string*>(value);
   ValidateFieldText(text, owner, declaring, index);
   std::swap(field, text);
}

inline void SwapText(OptionalValue<std::string>& field, void* value, const DataObject* owner,
                     const Type* declaring, int32_t index)
{
   std::string& text = *static_cast<std::string*>(value);
   ValidateFieldText(text, owner, declaring, index);
   std::swap(field.value, text);
   field.set = true;
}

// Object fields (kinds 0, 16, 17, 18): the element check is the type's
// accept function (null: any value).
struct ObjectOps {
   static void Get(const ObjectSlot& field, void* out) { *static_cast<Lattix::Ref<Any>*>(out) = field.Get(); }
   static const void* Storage(const ObjectSlot& field) { return field.Get(); }
   static void Set(ObjectSlot& field, const void* value, bool (*accept)(const Any*, const char*), const char* expected);
   static void Swap(ObjectSlot& field, void* value, bool (*accept)(const Any*, const char*), const char* expected);
   static bool IsSet(const ObjectSlot& field) { return field.Get() != nullptr; }
   static void Unset(ObjectSlot& field) { field.Reset(nullptr); }
};

// Array fields: created on first read; an empty array counts as unset.
struct ArrayOps {
   static void Get(const ObjectSlot& field, void* out, Any* (*create)())
   {
      *static_cast<Lattix::Ref<Any>*>(out) = field.GetOrCreate(create);
   }
   static const void* Storage(const ObjectSlot& field, int32_t (*length)(const Any*))
   {
      Any* held = field.Get();
      return length(held) > 0 ? held : nullptr;
   }
   static void Set(ObjectSlot& field, const void* value, bool (*accept)(const Any*, const char*), const char* expected)
   {
      ObjectOps::Set(field, value, accept, expected);
   }
   static void Swap(ObjectSlot& field, void* value, bool (*accept)(const Any*, const char*), const char* expected)
   {
      ObjectOps::Swap(field, value, accept, expected);
   }
   static bool IsSet(const ObjectSlot& field, int32_t (*length)(const Any*))
   {
      return Storage(field, length) != nullptr;
   }
   static void Unset(ObjectSlot& field) { field.Reset(nullptr); }
};

// "Type Mismatch: expected: <expected>, found: <the value's type>".
[[noreturn]] void ThrowFieldMismatch(const char* expected, const Any* found);

} // namespace Schema
} // namespace Plexo
