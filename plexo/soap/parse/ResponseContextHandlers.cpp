/*
 * Checks a SOAP response level by level while it is being parsed: document, envelope, body,
 * response element, and below that a handler made for the result's type. Each level answers a
 * start tag either with a handler that it creates and owns, or with null and a log text, on which
 * the parser aborts. EndContext reports a required child that did not come, and on an abort the
 * open levels add their texts, innermost first. The result is written when the response element
 * ends, through the ResponseTarget passed down from level to level.
 */
#include "plexo/soap/parse/ResponseContextHandlers.h"

#include "lattix/main/Format.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/ManagedMethod.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {
namespace Parse {

namespace {

// Both parts must match exactly; the prefix the document chose plays no part.
bool IsElement(const std::string& namespaceUri, const std::string& localName, const SoapQualifiedName& name)
{
   return namespaceUri == name.namespaceUri && localName == name.localName;
}

// Null is the refusal the parser acts on, so callers return this result directly. The tag is
// logged as written, with its prefix.
ContextHandler* RefuseTag(const std::string& qualifiedName, std::string& log)
{
   Lattix::FormatAppend(log, "\nUnexpected element tag \"%1\" seen", qualifiedName);
   return nullptr;
}

} // namespace

ResponseContextHandler::ResponseContextHandler(const ResponseTarget& target) : target_(target) {}

ResponseContextHandler::~ResponseContextHandler() = default;

ContextHandler* ResponseContextHandler::SelectContextHandler(const std::string& qualifiedName,
                                                             const std::string& namespaceUri,
                                                             const std::string& localName, std::string& log)
{
   if (!IsElement(namespaceUri, localName, SOAP_ENVELOPE_NAME)) {
      return RefuseTag(qualifiedName, log);
   }
   // The parser keeps just the raw pointer, so the child must stay owned here until its element
   // has ended or the parse has been aborted.
   child_.reset(new ResponseSOAPEnvelopeContextHandler(target_));
   return child_.get();
}

bool ResponseContextHandler::EndContext(std::string& log)
{
   if (!child_) {
      log += "\nSOAP envelope not found";
      return false;
   }
   return true;
}

void ResponseContextHandler::AbortContext(std::string& log)
{
   // This handler sits at the bottom of the parser's stack, so its text comes last in an aborted
   // log and names the call as a whole.
   Lattix::FormatAppend(log, "\nwhile parsing HTTP response for method %1\non object of type %2",
                        target_.method->GetName(), target_.method->GetDeclaringType()->GetName());
}

ResponseSOAPEnvelopeContextHandler::ResponseSOAPEnvelopeContextHandler(const ResponseTarget& target)
   : target_(target)
{
}

ResponseSOAPEnvelopeContextHandler::~ResponseSOAPEnvelopeContextHandler() = default;

ContextHandler* ResponseSOAPEnvelopeContextHandler::SelectContextHandler(const std::string& qualifiedName,
                                                                         const std::string& namespaceUri,
                                                                         const std::string& localName,
                                                                         std::string& log)
{
   if (!IsElement(namespaceUri, localName, SOAP_BODY_NAME)) {
      return RefuseTag(qualifiedName, log);
   }
   // Should a second body follow, it replaces the first handler, whose element has ended by then
   // and has left the parser's stack.
   child_.reset(new ResponseSOAPBodyContextHandler(target_));
   return child_.get();
}

bool ResponseSOAPEnvelopeContextHandler::EndContext(std::string& log)
{
   if (!child_) {
      log += "\nSOAP body not found";
      return false;
   }
   return true;
}

void ResponseSOAPEnvelopeContextHandler::AbortContext(std::string& log)
{
   log += "\nwhile parsing SOAP envelope";
}

// A method that has a property is answered by FetchResponse, whatever its WSDL name; any other
// method by its WSDL name plus the suffix, so Login expects LoginResponse.
ResponseSOAPBodyContextHandler::ResponseSOAPBodyContextHandler(const ResponseTarget& target)
   : target_(target),
     expectedName_(target.method->GetProperty() != nullptr ? std::string("Fetch")
                                                           : target.method->GetWsdlName())
{
   expectedName_ += "Response";
}

ResponseSOAPBodyContextHandler::~ResponseSOAPBodyContextHandler() = default;

ContextHandler* ResponseSOAPBodyContextHandler::SelectContextHandler(const std::string& qualifiedName,
                                                                     const std::string&,
                                                                     const std::string& localName,
                                                                     std::string& log)
{
   if (localName != expectedName_) {
      return RefuseTag(qualifiedName, log);
   }
   child_.reset(new ReturnValueContextHandler(target_));
   return child_.get();
}

bool ResponseSOAPBodyContextHandler::EndContext(std::string& log)
{
   if (!child_) {
      Lattix::FormatAppend(log, "\nExpected tag %1Response not found", target_.method->GetWsdlName());
      return false;
   }
   return true;
}

void ResponseSOAPBodyContextHandler::AbortContext(std::string& log)
{
   log += "\nwhile parsing SOAP body";
}

ReturnValueContextHandler::ReturnValueContextHandler(const ResponseTarget& target)
   : target_(target),
     returnField_(target.method->GetResult()),
     resultType_(nullptr),
     isAccessor_(target.method->GetProperty() != nullptr)
{
   // For a task method the value is read as the task type, even when a result field is declared.
   // With neither, resultType_ stays null, which the other methods take to mean void.
   if (target.method->IsTask()) {
      resultType_ = target.method->GetTaskType();
   } else if (returnField_ != nullptr) {
      resultType_ = returnField_->GetType();
   }
}

ReturnValueContextHandler::~ReturnValueContextHandler() = default;

ContextHandler* ReturnValueContextHandler::SelectContextHandler(const std::string& qualifiedName,
                                                                const std::string&, const std::string& localName,
                                                                std::string& log)
{
   if (localName != RETURN_VALUE_ELEMENT) {
      return RefuseTag(qualifiedName, log);
   }
   if (resultType_ == nullptr) {
      log += "\nA return value was seen for a non-task method with a void result";
      return nullptr;
   }
   // The value handler is created at the first returnval, so a null valueHandler_ in EndContext
   // means that none was accepted.
   if (!valueHandler_) {
      valueHandler_ = CreateContextHandler(target_.version, resultType_, isAccessor_, target_.unsetFields,
                                           target_.referenceContext);
      if (!valueHandler_) {
         Lattix::FormatAppend(log, "\nNo handler found to parse return value of type %1, kind %2",
                              resultType_->GetName(), resultType_->GetKind());
         return nullptr;
      }
      return valueHandler_.get();
   }
   // An array arrives as one returnval per item, so the same handler is handed out again and
   // gathers them: three elements share one handler. An accessor gets its array within a single
   // returnval, so a second one is refused, as it is for a single value.
   if (resultType_->GetKind() == KIND_ARRAY && !isAccessor_) {
      return valueHandler_.get();
   }
   Lattix::FormatAppend(log, "\nArray result returned - expected one value of type %1", resultType_->GetName());
   return nullptr;
}

bool ReturnValueContextHandler::EndContext(std::string& log)
{
   Lattix::Ref<Any>& result = *target_.result;
   // The value is fetched here and not after each returnval, because an array is complete only
   // when the response element ends.
   if (valueHandler_) {
      valueHandler_->GetResult(result);
      return true;
   }
   result = nullptr;
   if (resultType_ == nullptr) {
      return true;
   }
   // Without a returnval the declaration decides: a void or optional result stays null, a
   // non-optional array becomes an empty one, and anything else is an error. An optional array
   // therefore stays null, which keeps unset apart from empty.
   bool optional = returnField_ != nullptr && returnField_->IsOptional();
   if (resultType_->GetKind() == KIND_ARRAY && !optional) {
      // An empty array is written as no returnval at all.
      static_cast<ArrayType*>(resultType_)->CreateInstance(result);
      return true;
   }
   if (optional) {
      return true;
   }
   Lattix::FormatAppend(log, "\nThe return value was empty but a non-optional %1 was expected.",
                        resultType_->GetName());
   return false;
}

void ReturnValueContextHandler::AbortContext(std::string& log)
{
   if (resultType_ == nullptr) {
      log += "\nwhile parsing result of void function";
   } else if (target_.version == nullptr) {
      // The version pointer may be null, so its name is added only when there is one.
      Lattix::FormatAppend(log, "\nwhile parsing return value of type %1", resultType_->GetName());
   } else {
      Lattix::FormatAppend(log, "\nwhile parsing return value of type %1, version %2", resultType_->GetName(),
                           target_.version->GetName());
   }
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo
