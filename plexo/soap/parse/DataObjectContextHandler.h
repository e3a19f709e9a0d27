#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/soap/parse/TypedContextHandler.h"

namespace Plexo {

class DataArrayBase;
class DataObjectType;
class DataPropertyImpl;

namespace Soap {
namespace Parse {

// A data object read field by field in the declared order of its (possibly
// more derived, by xsi:type) type: each field at most once, the elements of
// an array field consecutive; optional fields and fields the version does
// not have may be left out.
class DataObjectContextHandler : public TypedContextHandler {
public:
   // The type must be a data-object or fault type (type mismatch otherwise).
   DataObjectContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                            const ReferenceContext* referenceContext, int32_t depth);
   ~DataObjectContextHandler() override;

   bool WantsXsiType() override;
   bool SetXsiType(const std::string& value, std::string& log) override;
   bool StartContext(std::string& log) override;
   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;
   void GetResult(Lattix::Ref<Any>& out) override;

private:
   DataPropertyImpl* CurrentField() const;
   // Stores the current field's value and moves the cursor on.
   void FinishField();
   // Passes over a field that the document left out: false (with the reason
   // logged) when it had to be there.
   bool PassOver(const DataPropertyImpl* field, std::string& log);
   ContextHandler* StartField(DataPropertyImpl* field, std::string& log);

   DataObjectType* staticType_;
   DataObjectType* dynamicType_;
   Lattix::Ref<DataObject> object_;
   Lattix::Ref<DataArrayBase> array_;
   size_t cursor_;
   std::unique_ptr<TypedContextHandler> fieldHandler_;
   // Handlers of finished fields for the next object of the same type (an
   // array's elements), by field index; recycledType_ is the type they serve.
   std::vector<std::unique_ptr<TypedContextHandler>> recycled_;
   const DataObjectType* recycledType_ = nullptr;
   std::unique_ptr<TypedContextHandler> ignoredHandler_;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo
