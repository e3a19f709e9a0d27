#pragma once

#include <string>

#include "plexo/soap/parse/TypedContextHandler.h"

namespace Plexo {
namespace Soap {
namespace Parse {

// Skips an element's text; refuses child elements like every typed handler.
class IgnoredDataContextHandler : public TypedContextHandler {
public:
   IgnoredDataContextHandler(UnsetFieldList* unsetFields, const ReferenceContext* referenceContext, int32_t depth);

   void AbortContext(std::string& log) override;
   // Nothing.
   void GetResult(Lattix::Ref<Any>& out) override;
   // Stores nothing and answers false.
   bool SetField(DataObject* object, const DataProperty* field) override;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo
