#include "plexo/typeSystem/DataArray.h"

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"

namespace Plexo {

DataArrayBase::DataArrayBase(int32_t count) : elements_(static_cast<size_t>(count))
{
}

DataArrayBase::DataArrayBase(const DataArrayBase& source) : Collection(source)
{
   elements_.reserve(source.elements_.size());
   for (const Lattix::Ref<Any>& element : source.elements_) {
      elements_.emplace_back(element ? element->Clone() : nullptr);
   }
}

bool DataArrayBase::Equals(const Any*, bool) const
{
   LATTIX_NOT_REACHED();
}

void DataArrayBase::DiffProperties(const Any*, const std::string&, PropertyChanges&) const
{
   LATTIX_NOT_REACHED();
}

void DataArrayBase::CheckIndex(int32_t index) const
{
   LATTIX_ASSERT(index >= 0 && static_cast<size_t>(index) < elements_.size());
}

void DataArrayBase::CheckElement(const Any* element) const
{
   if (element != nullptr && !IsElementOfType(element)) {
      throw Lattix::TypeMismatchException("Type Mismatch: expected: " + GetElementType()->GetName() +
                                          ", found: " + element->GetType()->GetName());
   }
}

Any* DataArrayBase::GetElement(int32_t index) const
{
   CheckIndex(index);
   return elements_[static_cast<size_t>(index)].Get();
}

void DataArrayBase::SetElement(int32_t index, Any* element)
{
   CheckIndex(index);
   CheckElement(element);
   elements_[static_cast<size_t>(index)] = element;
}

void DataArrayBase::AppendElement(Any* element)
{
   CheckElement(element);
   elements_.emplace_back(element);
}

void DataArrayBase::EraseAt(int32_t index)
{
   CheckIndex(index);
   elements_.erase(elements_.begin() + index);
}

template <>
bool DataArray<MoRef>::IsElementOfType(const Any* candidate) const
{
   LATTIX_ASSERT(candidate != nullptr);
   return candidate->GetType() == GetMoRefType();
}

} // namespace Plexo
