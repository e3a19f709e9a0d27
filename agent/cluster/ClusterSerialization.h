#pragma once

#include <string>

#include "common/YoxXml.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Cluster {

// The XML text of an object in the agent package's current version; empty for
// a null object.
inline std::string SerializeObject(const Plexo::DataObject* object)
{
   return Yox::SerializeObjectToXml(object, Yox::GetDefaultVersion());
}

// The object a text holds: null for a text that holds no object. A text that
// does not parse, or holds an object of another type, throws.
template <class T>
Lattix::Ref<T> DeserializeObject(const std::string& text)
{
   Lattix::Ref<Plexo::DataObject> object = Yox::DeserializeObjectFromXml(text, true);
   if (!object) {
      return Lattix::Ref<T>();
   }
   T* typed = dynamic_cast<T*>(object.Get());
   if (typed == nullptr) {
      throw Lattix::TypeMismatchException();
   }
   return Lattix::Ref<T>(typed);
}

} // namespace Cluster
} // namespace Ivex
