#pragma once

namespace Plexo {

class Type;

// The type of the values of a C++ class, for the generic arrays and boxed
// values: by default the class's static GetStaticType(); the built-in
// representations specialise it (Primitive.h), as do generated enumerations.
template <class T>
struct StaticType {
   static Type* Get() { return T::GetStaticType(); }
};

} // namespace Plexo
