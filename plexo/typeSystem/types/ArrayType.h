#pragma once

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {

class Any;

// The type of arrays of one element type: name "<element>[]", WSDL name
// "ArrayOf" + the element's WSDL name with its first character upper-cased,
// kind 19, the element's version.
class ArrayType : public Type {
public:
   explicit ArrayType(Type* elementType);

   Type* GetElementType() const { return elementType_; }

   // A new empty array value for the element kind; arrays of arrays throw
   // NotSupportedException ("Not Supported").
   void CreateInstance(Lattix::Ref<Any>& out) const;

private:
   Type* elementType_;
};

} // namespace Plexo
