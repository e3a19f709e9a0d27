#pragma once

// The optional fields of a data object, found through its type: every set
// optional field at any depth, each of which a test can unset in a fresh copy.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace OvoTest {

// One step down a data object: a property, and for an array property the element taken.
struct FieldStep {
   std::string property;
   int32_t element = -1;
};

using FieldPath = std::vector<FieldStep>;

inline std::string FieldPathText(const FieldPath& path)
{
   std::string text;
   for (const FieldStep& step : path) {
      text += (text.empty() ? "" : ".") + step.property;
      if (step.element >= 0) {
         text += "[" + std::to_string(step.element) + "]";
      }
   }
   return text;
}

namespace Detail {

inline Plexo::DataPropertyImpl* Property(const Plexo::DataObject* object, const std::string& name)
{
   return object->GetDataObjectType()->FindProperty(name);
}

inline void CollectOptionalFields(const Plexo::DataObject* object, FieldPath& prefix, std::vector<FieldPath>& out)
{
   for (Plexo::DataPropertyImpl* property : object->GetDataObjectType()->GetPropertyList()) {
      if (!property->IsSet(object)) {
         continue;
      }
      prefix.push_back(FieldStep{property->GetName(), -1});
      if (property->IsOptional()) {
         out.push_back(prefix);
      }
      if (!property->IsPrimitive()) {
         Lattix::Ref<Plexo::Any> value;
         property->GetAny(object, value);
         auto* array = dynamic_cast<Plexo::DataArrayBase*>(value.Get());
         if (array != nullptr) {
            // The first element stands for the others.
            Plexo::Any* first = array->GetLength() > 0 ? array->GetElement(0) : nullptr;
            if (first != nullptr && first->AsDataObject() != nullptr) {
               prefix.back().element = 0;
               CollectOptionalFields(first->AsDataObject(), prefix, out);
            }
         } else if (value && value->AsDataObject() != nullptr) {
            CollectOptionalFields(value->AsDataObject(), prefix, out);
         }
      }
      prefix.pop_back();
   }
}

} // namespace Detail

// The set optional fields of the object, depth first in property order.
inline std::vector<FieldPath> OptionalFields(const Plexo::DataObject* object)
{
   std::vector<FieldPath> paths;
   FieldPath prefix;
   Detail::CollectOptionalFields(object, prefix, paths);
   return paths;
}

// Unsets the field the path names in the object (which the caller owns alone).
inline void UnsetField(Plexo::DataObject* object, const FieldPath& path)
{
   Plexo::DataObject* at = object;
   for (size_t i = 0; i + 1 < path.size(); ++i) {
      Lattix::Ref<Plexo::Any> value;
      Detail::Property(at, path[i].property)->GetAny(at, value);
      if (path[i].element >= 0) {
         value = dynamic_cast<Plexo::DataArrayBase*>(value.Get())->GetElement(path[i].element);
      }
      at = value->AsDataObject();
   }
   Detail::Property(at, path.back().property)->Unset(at);
}

// For each set optional field of what make builds: a fresh value with that
// field unset, and the field's path.
template <class T>
void ForEachWithoutOneOptionalField(const std::function<Lattix::Ref<T>()>& make,
                                    const std::function<void(const Lattix::Ref<T>&, const std::string&)>& visit)
{
   for (const FieldPath& path : OptionalFields(make().Get())) {
      Lattix::Ref<T> value = make();
      UnsetField(value.Get(), path);
      const std::string text = FieldPathText(path);
      for (const FieldPath& left : OptionalFields(value.Get())) {
         if (FieldPathText(left) == text) {
            throw std::logic_error("the field " + text + " is still set");
         }
      }
      visit(value, text);
   }
}

} // namespace OvoTest
