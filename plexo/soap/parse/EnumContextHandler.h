#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "plexo/soap/parse/TypedContextHandler.h"
#include "plexo/typeSystem/Array.h"

namespace Plexo {

class EnumType;

namespace Soap {
namespace Parse {

// Exactly one value name of the enumeration (letter case and white space
// count); an array keeps the names and becomes an enumeration array when
// it is taken.
class EnumContextHandler : public TypedContextHandler {
public:
   // The type must be an enumeration type (type mismatch otherwise).
   EnumContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                      const ReferenceContext* referenceContext, int32_t depth);

   bool OnCharacters(const char* data, int length, std::string& log) override;
   bool EndContext(std::string& log) override;
   void GetResult(Lattix::Ref<Any>& out) override;
   bool SetField(DataObject* object, const DataProperty* field) override;

private:
   EnumType* enumType_;
   std::string text_;
   std::string name_;
   Lattix::Ref<Any> value_;
   Lattix::Ref<Array<std::string>> names_;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo
