#pragma once

#include <cstdint>
#include <vector>

#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/StaticType.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {

class MoRef;
Type* GetAnyType();
Type* GetMoRefType();

template <>
struct StaticType<Any> {
   static Type* Get() { return GetAnyType(); }
};

template <>
struct StaticType<MoRef> {
   static Type* Get() { return GetMoRefType(); }
};

// An array of counted values; an element may be null. Element and index
// checks that callers must make first are fatal assertions here.
class DataArrayBase : public Collection {
public:
   // Arrays are compared and diffed only through the value equality and the
   // property diff of the library: calling these is fatal.
   bool Equals(const Any* other, bool partial) const override;
   void DiffProperties(const Any* other, const std::string& path, PropertyChanges& changes) const override;

   int32_t GetLength() const override { return static_cast<int32_t>(elements_.size()); }
   virtual Type* GetElementType() const = 0;
   // Whether the (non-null) candidate is of the element class.
   virtual bool IsElementOfType(const Any* candidate) const = 0;

   // Not a new reference.
   Any* GetElement(int32_t index) const;
   // A non-null element of another class throws the type mismatch.
   void SetElement(int32_t index, Any* element);
   void AppendElement(Any* element);
   // Releases the element and moves the following ones down by one.
   void EraseAt(int32_t index);
   void Reserve(int32_t count) { elements_.reserve(static_cast<size_t>(count)); }
   void Clear() { elements_.clear(); }
   // Removes every element of the array, last first.
   static void ClearFromBack(DataArrayBase* array)
   {
      LATTIX_ASSERT(array != nullptr);
      for (int32_t index = array->GetLength() - 1; index >= 0; --index) {
         array->EraseAt(index);
      }
   }

protected:
   DataArrayBase() = default;
   // n null elements.
   explicit DataArrayBase(int32_t count);
   // Owns clones of the source's elements; nulls stay null.
   DataArrayBase(const DataArrayBase& source);

   void CheckIndex(int32_t index) const;
   void CheckElement(const Any* element) const;

   std::vector<Lattix::Ref<Any>> elements_;
};

// An array of values of class T (a value class, or Any for any value).
template <class T>
class DataArray : public DataArrayBase {
public:
   static DataArray* Create() { return new DataArray(); }
   static DataArray* Create(int32_t count) { return new DataArray(count); }

   Type* GetType() const override;
   Any* Clone() const override { return new DataArray(*this); }
   Type* GetElementType() const override { return StaticType<T>::Get(); }
   bool IsElementOfType(const Any* candidate) const override
   {
      LATTIX_ASSERT(candidate != nullptr);
      return typeid(*candidate).name() == typeid(T).name() || dynamic_cast<const T*>(candidate) != nullptr;
   }

   T* GetAt(int32_t index) const { return static_cast<T*>(GetElement(index)); }
   void SetAt(int32_t index, T* element)
   {
      CheckIndex(index);
      elements_[static_cast<size_t>(index)] = static_cast<Any*>(element);
   }
   void Append(T* element) { elements_.emplace_back(static_cast<Any*>(element)); }
   // Appends the source's elements to the target, in order; the source may be the target.
   static void AppendAll(DataArray* target, const DataArray* source)
   {
      LATTIX_ASSERT(target != nullptr && source != nullptr);
      const int32_t count = source->GetLength();
      for (int32_t index = 0; index < count; ++index) {
         target->Append(source->GetAt(index));
      }
   }

protected:
   DataArray() = default;
   explicit DataArray(int32_t count) : DataArrayBase(count) {}
   DataArray(const DataArray& source) = default;
};

// References are told apart by their type, so arrays of them can be made
// where the reference class is not complete.
template <>
bool DataArray<MoRef>::IsElementOfType(const Any* candidate) const;

// The array type of an element type (kept out of line of the template).
Type* GetArrayTypeOf(Type* elementType);

template <class T>
Type* DataArray<T>::GetType() const
{
   return GetArrayTypeOf(StaticType<T>::Get());
}

} // namespace Plexo
