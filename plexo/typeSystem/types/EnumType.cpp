/*
 * Maps an enumeration's value names to indexes and back, and leaves creating and reading boxed
 * values to the generated functions it is given. The index is the common currency: names and boxed
 * values are first turned into one, then into the form asked for.
 */
#include "plexo/typeSystem/types/EnumType.h"

#include "lattix/main/Exception.h"

namespace Plexo {

EnumType::EnumType(const EnumDescriptor* descriptor, const EnumFunctions* functions)
   : Type(descriptor->type), functions_(*functions)
{
   for (int32_t index = 0; descriptor->valueNames[index] != nullptr; ++index) {
      nameIndex_[descriptor->valueNames[index]] = index;
      valueNames_.emplace_back(descriptor->valueNames[index]);
   }
}

void EnumType::CheckIndex(int32_t index) const
{
   if (index < 0 || index >= GetValueCount()) {
      throw Lattix::InvalidArgumentException(std::to_string(index));
   }
}

const std::string& EnumType::GetValueName(int32_t index) const
{
   CheckIndex(index);
   return valueNames_[static_cast<size_t>(index)];
}

int32_t EnumType::GetValueIndex(const std::string& name) const
{
   auto found = nameIndex_.find(name);
   if (found == nameIndex_.end()) {
      throw Lattix::InvalidArgumentException(name);
   }
   return found->second;
}

const std::string& EnumType::ToString(const Any* value) const
{
   return GetValueName(functions_.valueToIndex(value));
}

int32_t EnumType::GetIndexOf(const Any* value) const
{
   return functions_.valueToIndex(value);
}

void EnumType::CreateValue(const std::string& name, Lattix::Ref<Any>& out) const
{
   out = functions_.indexToValue(GetValueIndex(name));
}

void EnumType::CreateValueFromIndex(int32_t index, Lattix::Ref<Any>& out) const
{
   // The generated function takes a bare index, so the range is checked before it is called; out
   // stays unchanged when the check throws.
   CheckIndex(index);
   out = functions_.indexToValue(index);
}

void EnumType::CreateArrayFromValues(const std::vector<std::string>& names, Lattix::Ref<Any>& out) const
{
   out = functions_.fromNameList(names, this);
}

void EnumType::CreateEmptyArray(Lattix::Ref<Any>& out) const
{
   out = functions_.createEmptyArray();
}

void EnumType::ToNameArray(const Any* values, Lattix::Ref<Any>& out) const
{
   functions_.toNameArray(values, this, out);
}

} // namespace Plexo
