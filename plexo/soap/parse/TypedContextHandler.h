#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/rpc/Deserializer.h"
#include "plexo/soap/parse/ContextHandler.h"
#include "plexo/soap/parse/ReferenceContext.h"

namespace Plexo {

class Any;
class DataObject;
class DataProperty;
class Type;
class Version;

namespace Soap {
namespace Parse {

// Required fields that a document's version does not have, with the object
// that lacks each; filled while reading, consumed by the reader's owner.
using UnsetFieldList = std::list<MissingProperty>;

// The handler of an element that holds one value of a known static type
// (for an array, of its element type, one element per document element).
class TypedContextHandler : public ContextHandler {
public:
   // Element levels of nested values; deeper documents are refused, so the
   // handler chains and the values they build stay shallow.
   static constexpr int32_t MAX_DEPTH = Deserializer::MAX_DEPTH;

   // depth: the element level of the value, 1 for a root value.
   TypedContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                       const ReferenceContext* referenceContext, int32_t depth);

   // The value read: the array with the array flag, else a new boxed value.
   virtual void GetResult(Lattix::Ref<Any>& out) = 0;
   // Stores the value read into the field of the object; false when the
   // handler has nothing to store. By default the result goes in through the
   // field's setter for values.
   virtual bool SetField(DataObject* object, const DataProperty* field);

   // Makes the handler ready for another element of the same field, as if
   // new, once its value has been stored; false when it cannot be (it holds
   // more than one element's state), and then it is dropped.
   virtual bool Recycle();

   // A value element holds no elements.
   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   void AbortContext(std::string& log) override;

   // Appends the refusal and answers false when a value at depth is too deep.
   static bool CheckDepth(int32_t depth, std::string& log);

protected:
   Version* GetVersion() const { return version_; }
   Type* GetStaticType() const { return type_; }
   bool IsArray() const { return isArray_; }
   UnsetFieldList* GetUnsetFields() const { return unsetFields_; }
   const ReferenceContext* GetReferenceContext() const { return referenceContext_; }
   int32_t GetDepth() const { return depth_; }

private:
   Version* version_;
   Type* type_;
   bool isArray_;
   UnsetFieldList* unsetFields_;
   const ReferenceContext* referenceContext_;
   int32_t depth_;
};

// The handler that reads a value of the type, or null when no handler reads
// that kind (arrays of arrays). With forceAny the element's xsi:type decides
// where the type is Any or a data-object type. An array type gives a handler
// for its element type that reads the whole array.
std::unique_ptr<TypedContextHandler> CreateContextHandler(Version* version, Type* type, bool forceAny,
                                                          UnsetFieldList* unsetFields,
                                                          const ReferenceContext* referenceContext,
                                                          int32_t depth = 1);

// The type an xsi:type value (without its prefix) names in the version, or
// null with the reason appended to the log.
Type* LookupXsiType(Version* version, const std::string& name, std::string& log);

// The text after the last ':' of an attribute value.
std::string StripPrefix(const std::string& value);

} // namespace Parse
} // namespace Soap
} // namespace Plexo
