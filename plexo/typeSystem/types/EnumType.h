#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {

class EnumType;

// The five functions generated per enumeration, in this order.
struct EnumFunctions {
   // The value index of a boxed value of the enumeration.
   int32_t (*valueToIndex)(const Any* value);
   // A new boxed value.
   Lattix::Ref<Any> (*indexToValue)(int32_t index);
   // A new array of strings holding the value names of an array of values.
   void (*toNameArray)(const Any* values, const EnumType* type, Lattix::Ref<Any>& out);
   // A new array of values from value names.
   Lattix::Ref<Any> (*fromNameList)(const std::vector<std::string>& names, const EnumType* type);
   // A new empty array of values.
   Lattix::Ref<Any> (*createEmptyArray)();
};

// The constant description of one enumeration: its type reference (kind 15)
// and its value names in value-index order, ending with a null entry.
struct EnumDescriptor {
   const TypeRef* type;
   const char* const* valueNames;
};

// An enumeration type: value names by index and the index of every name.
class EnumType : public Type {
public:
   // A duplicated name maps to its last index; both positions keep their names.
   EnumType(const EnumDescriptor* descriptor, const EnumFunctions* functions);

   // InvalidArgumentException with the index as its message when out of range.
   const std::string& GetValueName(int32_t index) const;
   // InvalidArgumentException with the name as its message when unknown.
   int32_t GetValueIndex(const std::string& name) const;
   const std::string& ToString(const Any* value) const;
   int32_t GetIndexOf(const Any* value) const;

   void CreateValue(const std::string& name, Lattix::Ref<Any>& out) const;
   void CreateValueFromIndex(int32_t index, Lattix::Ref<Any>& out) const;
   void CreateArrayFromValues(const std::vector<std::string>& names, Lattix::Ref<Any>& out) const;
   void CreateEmptyArray(Lattix::Ref<Any>& out) const;
   void ToNameArray(const Any* values, Lattix::Ref<Any>& out) const;

   const std::vector<std::string>& GetValueNames() const { return valueNames_; }
   int32_t GetValueCount() const { return static_cast<int32_t>(valueNames_.size()); }

private:
   void CheckIndex(int32_t index) const;

   EnumFunctions functions_;
   std::unordered_map<std::string, int32_t> nameIndex_;
   std::vector<std::string> valueNames_;
};

} // namespace Plexo
