#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "lattix/main/Panic.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"

namespace Plexo {

namespace Detail {
// The string validation of an element about to take index in the array.
void ValidateArrayString(const std::string& value, const Any* array, int32_t index);

// Element equality in an array: the representation's own rule, except that
// date-times are equal when they name the same microsecond.
template <class T>
bool ElementEquals(const T& a, const T& b)
{
   return ValueEquals(a, b);
}

bool ElementEquals(const Lattix::System::DateTime& a, const Lattix::System::DateTime& b);
} // namespace Detail

// An array of plain element values (primitives and enumeration indexes).
template <class T>
class Array : public Collection {
public:
   static Array* Create() { return new Array(); }

   // Strings are validated first; a string that fails stops the operation
   // with the validator's exception, the strings appended before it stay.
   static Array* FromList(const std::vector<T>& values)
   {
      Array* array = new Array();
      try {
         array->elements_.reserve(values.size());
         for (const T& value : values) {
            array->Append(value);
         }
      } catch (...) {
         delete array;
         throw;
      }
      return array;
   }

   int32_t GetLength() const override { return static_cast<int32_t>(elements_.size()); }

   typename std::vector<T>::const_reference GetAt(int32_t index) const
   {
      CheckIndex(index);
      return elements_[static_cast<size_t>(index)];
   }
   void SetAt(int32_t index, const T& value)
   {
      CheckIndex(index);
      if constexpr (std::is_same<T, std::string>::value) {
         Detail::ValidateArrayString(value, this, index);
      }
      elements_[static_cast<size_t>(index)] = value;
   }
   void Append(const T& value)
   {
      if constexpr (std::is_same<T, std::string>::value) {
         Detail::ValidateArrayString(value, this, static_cast<int32_t>(elements_.size()));
      }
      elements_.push_back(value);
   }
   void EraseAt(int32_t index)
   {
      CheckIndex(index);
      elements_.erase(elements_.begin() + index);
   }
   const std::vector<T>& GetElements() const { return elements_; }

   Type* GetType() const override { return GetArrayTypeOf(StaticType<T>::Get()); }
   Any* Clone() const override { return new Array(*this); }
   // The other must be non-null; another array class is simply not equal.
   bool Equals(const Any* other, bool) const override
   {
      LATTIX_ASSERT(other != nullptr);
      const Array* array = dynamic_cast<const Array*>(other);
      if (array == nullptr || array->elements_.size() != elements_.size()) {
         return false;
      }
      for (size_t i = 0; i < elements_.size(); ++i) {
         if (!Detail::ElementEquals(static_cast<const T&>(elements_[i]), static_cast<const T&>(array->elements_[i]))) {
            return false;
         }
      }
      return true;
   }
   void DiffProperties(const Any* other, const std::string& path, PropertyChanges& changes) const override
   {
      if (!Equals(other, false)) {
         changes.modified.push_back(path);
      }
   }

protected:
   Array() = default;
   Array(const Array& source) : Collection(source), elements_(source.elements_) {}

   void CheckIndex(int32_t index) const
   {
      LATTIX_ASSERT(index >= 0 && static_cast<size_t>(index) < elements_.size());
   }

   std::vector<T> elements_;
};

} // namespace Plexo
