/*
 * Declares the chain of handlers that takes a SOAP response apart, one class for each nesting
 * level from the document down to the response element. Each class creates and owns the handler of
 * the level below and passes on a copy of the same ResponseTarget, whose pointers lead to the
 * caller's objects. The outermost handler must therefore live until the parse has ended, and so
 * must everything the target points to.
 */
#pragma once

#include <memory>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/soap/parse/ContextHandler.h"
#include "plexo/soap/parse/TypedContextHandler.h"

namespace Plexo {

class DataField;
class ManagedMethod;

namespace Soap {
namespace Parse {

// What every level of a response document reads for: the call's method
// and version and where its result goes.
struct ResponseTarget {
   // May be null; the abort text then leaves the version out.
   Version* version;
   const ManagedMethod* method;
   // Points to the caller's variable, which is written when the response element ends.
   Lattix::Ref<Any>* result;
   UnsetFieldList* unsetFields;
   const ReferenceContext* referenceContext;
};

// The response document: one SOAP envelope.
class ResponseContextHandler : public ContextHandler {
public:
   explicit ResponseContextHandler(const ResponseTarget& target);
   ~ResponseContextHandler() override;

   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;

private:
   ResponseTarget target_;
   // Null until an envelope tag has been accepted, which is how EndContext notices a missing one.
   std::unique_ptr<ContextHandler> child_;
};

// The envelope: one body and no header.
class ResponseSOAPEnvelopeContextHandler : public ContextHandler {
public:
   explicit ResponseSOAPEnvelopeContextHandler(const ResponseTarget& target);
   ~ResponseSOAPEnvelopeContextHandler() override;

   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;

private:
   ResponseTarget target_;
   std::unique_ptr<ContextHandler> child_;
};

// The body: the method's response element, in any namespace.
class ResponseSOAPBodyContextHandler : public ContextHandler {
public:
   explicit ResponseSOAPBodyContextHandler(const ResponseTarget& target);
   ~ResponseSOAPBodyContextHandler() override;

   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;

private:
   ResponseTarget target_;
   // Built once in the constructor, with the "Response" suffix included, and compared with the
   // local name alone.
   std::string expectedName_;
   std::unique_ptr<ContextHandler> child_;
};

// The response element: the "returnval" elements of the result.
class ReturnValueContextHandler : public ContextHandler {
public:
   explicit ReturnValueContextHandler(const ResponseTarget& target);
   ~ReturnValueContextHandler() override;

   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;

private:
   ResponseTarget target_;
   // Null when the method declares no result; otherwise it tells whether the value may be absent.
   const DataField* returnField_;
   // Null means a void result, for which any returnval is refused.
   Type* resultType_;
   // True when the method has a property; an array then comes in one returnval instead of one per
   // item.
   bool isAccessor_;
   // Shared by all returnval elements of an array, so it must outlast each of them.
   std::unique_ptr<TypedContextHandler> valueHandler_;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo
