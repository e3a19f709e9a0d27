/*
 * Turns method calls into SOAP body elements and back for one API version, on the calling side
 * (SerializeRequest, DeserializeResponse) and the serving side (DeserializeRequest,
 * SerializeResponse). Element names carry meaning: a property accessor travels as a fetch, and the
 * task suffix tells whether the task or its result is wanted. Visitors write and read the values
 * against a type, and the version given to the constructor decides which methods and parameters
 * are visible. WriteFaultDocument gives a failed call its wire form. Between calls, only the list
 * of unset fields grows, as responses are read.
 */
#include "plexo/soap/SoapBinding.h"

#include <memory>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/XmlNode.h"
#include "plexo/misc/ScratchStringWriter.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/SoapDeserializationVisitor.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/soap/SoapSerializationVisitor.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {
namespace Soap {

using Lattix::Service::Logger;
using Lattix::Xml::ElementNode;

namespace {

const char TASK_SUFFIX[] = "_Task";
// The array counts its terminating zero, so sizeof gives 6 and the suffix is 5 characters long.
const size_t TASK_SUFFIX_LENGTH = sizeof(TASK_SUFFIX) - 1;
const char NOT_SHOWN[] = "(not shown)";
const char INVALID_RESPONSE[] = "Invalid response";
const char INVALID_FAULT[] = "Invalid fault";

// SoapReturnField hands out references to this string, so it must outlive each field. It is
// allocated once and not freed, which keeps it valid during static destruction too.
const std::string& ReturnValueName()
{
   static const std::string* name = new std::string(RETURN_VALUE_ELEMENT);
   return *name;
}

const std::string& EmptyText()
{
   static const std::string* text = new std::string();
   return *text;
}

// Callers rely on this not returning: DeserializeRequest, for one, uses the property right after
// the null check that ends here.
[[noreturn]] void ThrowInvalidRequest(const std::string& message)
{
   Lattix::Ref<Fault::InvalidRequest> fault(Fault::InvalidRequest::Create());
   fault->SetMessage(message);
   fault->Throw();
}

[[noreturn]] void ThrowSystemError(const std::string& reason)
{
   Lattix::Ref<Fault::SystemError> fault(Fault::SystemError::Create());
   fault->SetReason(reason);
   fault->Throw();
}

// The one test for a property accessor. Naming, writing and reading all branch on it, so both
// directions agree on when a call is a fetch.
bool IsPropertyAccessor(const ManagedMethod* method)
{
   return method->GetProperty() != nullptr;
}

// The element of the request: "Fetch" for an accessor, and a task method
// called for its result goes without "_Task".
std::string RequestElementName(const ManagedMethod* method, bool asTask)
{
   if (IsPropertyAccessor(method)) {
      return FETCH_METHOD;
   }
   const std::string& wireName = method->GetWsdlName();
   // For a task method with the wire name "PowerOn_Task", asTask keeps the name and a call for the
   // result sends "PowerOn". DeserializeRequest reads the caller's choice back from this suffix
   // alone.
   if (method->IsTask() && !asTask && Lattix::EndsWith(wireName, TASK_SUFFIX)) {
      return wireName.substr(0, wireName.size() - TASK_SUFFIX_LENGTH);
   }
   return wireName;
}

// A rendering that fails ends the text with the failure instead of failing the call.
void Render(std::string& text, const Any* value)
{
   Lattix::ScratchStringWriter writer(text);
   WriteValueText(&writer, value, -1, TEXT_HIDE_SECRETS);
}

// Secret parameters of any kind, and those named as passwords, stay out of the log.
void RenderParameter(std::string& text, const DataField* field, const Any* value)
{
   // The field is asked before the value is touched, so a hidden value is not rendered into the
   // text at all.
   if (IsHiddenField(field)) {
      text += NOT_SHOWN;
      return;
   }
   Render(text, value);
}

// The content of the first text child; empty when there is none.
std::string ElementText(const ElementNode* element)
{
   // Child elements before the text are passed over, and text after the first text node is
   // ignored.
   for (Lattix::Xml::Node* child = element->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      if (auto* text = dynamic_cast<Lattix::Xml::TextNode*>(child)) {
         return text->GetText();
      }
   }
   return std::string();
}

// A value read as text (or text array) gets the names the version's wire
// names stand for.
template <class T, class Convert>
Lattix::Ref<Any> ConvertTexts(const Any* value, Convert convert)
{
   // The shape of the value picks the case: one boxed string, an array of strings, or something
   // else. A null value fails both casts and comes back as null.
   if (auto* text = dynamic_cast<const Primitive<std::string>*>(value)) {
      return BoxValue<T>(T(convert(text->GetValue())));
   }
   if (auto* texts = dynamic_cast<const Array<std::string>*>(value)) {
      Lattix::Ref<Array<T>> converted(Array<T>::Create());
      for (const std::string& element : texts->GetElements()) {
         converted->Append(T(convert(element)));
      }
      return Lattix::Ref<Any>(converted.Get());
   }
   // Neither text nor a text array: the same object is returned, not a copy. The cast is needed
   // because the reference holds a non-const object.
   return Lattix::Ref<Any>(const_cast<Any*>(value));
}

// A peer's document may hold passwords and session keys: only its size is logged.
std::string NotShown(ElementNode* element)
{
   // Writes the whole element just to measure it, so call this only where the log level is known
   // to be on. The element must not be null.
   std::string text;
   Lattix::ScratchStringWriter writer(text);
   element->Write(&writer);
   return Lattix::FormatToString("(%1 bytes, not shown)", text.size());
}

} // namespace

std::string GetResponseElementName(const ManagedMethod* method, bool synchronous)
{
   if (IsPropertyAccessor(method)) {
      return std::string(FETCH_METHOD) + RESPONSE_SUFFIX;
   }
   const std::string& wireName = method->GetWsdlName();
   // For "PowerOn_Task", a synchronous answer starts with "PowerOn" and an asynchronous one with
   // "PowerOn_Task", each followed by the response suffix. The size test keeps the unsigned
   // subtraction from wrapping on a name shorter than 5 characters.
   if (method->IsTask() && synchronous && wireName.size() >= TASK_SUFFIX_LENGTH) {
      return wireName.substr(0, wireName.size() - TASK_SUFFIX_LENGTH) + RESPONSE_SUFFIX;
   }
   return wireName + RESPONSE_SUFFIX;
}

// ---- SoapReturnField

SoapReturnField::SoapReturnField(const ManagedMethod* method, Type* type) : result_(method->GetResult()), type_(type)
{
}

const std::string& SoapReturnField::GetName() const
{
   return ReturnValueName();
}

const std::string& SoapReturnField::GetWsdlName() const
{
   return ReturnValueName();
}

const std::string& SoapReturnField::GetPrivId() const
{
   // A method without a return field still needs a string to refer to, so the shared empty one
   // stands in.
   return result_ != nullptr ? result_->GetPrivId() : EmptyText();
}

bool SoapReturnField::IsOptional() const
{
   return result_ == nullptr || result_->IsOptional();
}

bool SoapReturnField::IsPrimitive() const
{
   // A range test over the kind values: it holds only while the primitive kinds lie together
   // between KIND_BOOLEAN and KIND_ENUM. The type given to the constructor is asked, not the
   // declared field, since the two differ for accessors and tasks.
   return type_ != nullptr && type_->GetKind() >= KIND_BOOLEAN && type_->GetKind() <= KIND_ENUM;
}

Type* SoapReturnField::GetLinkType() const
{
   LATTIX_NOT_REACHED();
}

Version* SoapReturnField::GetVersion() const
{
   LATTIX_NOT_REACHED();
}

bool SoapReturnField::IsVisibleIn(const Version* version) const
{
   return result_ == nullptr || result_->IsVisibleIn(version);
}

int32_t SoapReturnField::GetFlags() const
{
   // The flag getters in the class read through this value, so 0 makes each of them answer false
   // for a method that declares no result.
   return result_ != nullptr ? result_->GetFlags() : 0;
}

// ---- SoapBinding

SoapBinding::SoapBinding(Version* version, Logger* logger, const std::string& peer, const std::string& serverGuid)
   : version_(version), logger_(logger), peer_(peer), serverGuid_(serverGuid)
{
   // Checked once here, so the methods below use the version without a null check of their own.
   LATTIX_ASSERT(version != nullptr && logger != nullptr);
   if (!serverGuid.empty()) {
      serverGuidHolder_ = new ServerGuidHolder(serverGuid);
   }
}

// Defined here and not in the header, where ServerGuidHolder is only declared: releasing the
// reference to it can need the complete type.
SoapBinding::~SoapBinding() = default;

Lattix::Object* SoapBinding::GetReferenceContext() const
{
   // Null when the binding was made without a server GUID. ReadValue passes it on to the
   // deserializer as the context for references.
   return serverGuidHolder_.Get();
}

void SoapBinding::SerializeRequest(const ManagedMethod* method, MoRef* target, const MethodArguments& arguments,
                                   bool asTask, Lattix::Writer* writer)
{
   Version* version = version_.Get();
   // Tested before the first write, so a method the version does not have leaves the writer
   // untouched.
   if (!method->IsVisibleIn(version)) {
      ThrowInvalidRequest(Lattix::FormatToString("Method \"%1\"%2\"%3\".", method->GetName(),
                                                 " is not defined in version ", version->GetName()));
   }
   std::string element = RequestElementName(method, asTask);
   Lattix::FormatToWriter(writer, "<%1 xmlns=\"urn:%2\">", element, version->GetEffectiveName());

   // fields and values run in parallel: fields[i] describes values[i], and slot 0 is the target.
   // ownFields owns the descriptors made here while fields only points at them. Growth of the
   // vector moves the unique_ptr and not the field, so those pointers stay valid.
   std::vector<std::unique_ptr<DataField>> ownFields;
   std::vector<const DataField*> fields;
   std::vector<Lattix::Ref<Any>> values;
   ownFields.emplace_back(CreateCustomDataField(THIS_PARAMETER, GetMoRefType(), version));
   fields.push_back(ownFields.back().get());
   values.emplace_back(target);
   // A fetch sends the property's name as its one value, and the caller's arguments are not looked
   // at. DeserializeRequest looks the property up by this text.
   if (IsPropertyAccessor(method)) {
      ownFields.emplace_back(CreateCustomDataField(PROP_PARAMETER, GetStringType(), version));
      fields.push_back(ownFields.back().get());
      values.push_back(BoxValue<std::string>(method->GetProperty()->GetName()));
   } else {
      for (DataField* parameter : method->GetParameters()) {
         fields.push_back(parameter);
      }
      values.insert(values.end(), arguments.begin(), arguments.end());
   }
   // A method with two parameters and one argument gives 3 fields but 2 values, and the loop below
   // would read past the end of values. The opening tag is already written here, so a caller must
   // drop the output when this throws.
   if (fields.size() != values.size()) {
      ThrowInvalidRequest(std::string());
   }
   // Each value gets a visitor of its own, and the order of the fields is the order on the wire.
   // The reader depends on it: the target comes first, then the parameters as declared.
   for (size_t i = 0; i < fields.size(); ++i) {
      SoapSerializationVisitor visitor(writer, version, &serverGuid_, nullptr, SoapSerializationVisitor::WRAP_FAULTS);
      SerializeNamed(fields[i], values[i].Get(), &visitor, 0);
   }
   Lattix::FormatToWriter(writer, "</%1>", element);

   // Rendering the values costs time, so it happens only when the line will be logged. The loop
   // starts at 1 because slot 0, the target, is already at the head of the text.
   if (LATTIX_LOG_ENABLED(logger_.Get(), Lattix::Service::LOG_TRIVIA)) {
      std::string text;
      Render(text, target);
      for (size_t i = 1; i < fields.size(); ++i) {
         text += " | " + fields[i]->GetName() + ": ";
         RenderParameter(text, fields[i], values[i].Get());
      }
      Logger::Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Sending soap request to [%1]: %2 {%3}", peer_,
                  method->GetName(), text);
   }
}

void SoapBinding::SerializeResponse(Lattix::Writer* writer, const ManagedMethod* method, const Any* result,
                                    bool synchronous)
{
   const DataField* returned = method->GetResult();
   // A task method that is not answered synchronously owes its caller the task. That changes the
   // type below and rules out a null result.
   bool answersTask = method->IsTask() && !synchronous;
   if (result == nullptr) {
      LATTIX_ASSERT((returned == nullptr || returned->IsOptional()) && !answersTask);
   }
   Version* version = version_.Get();
   std::string element = GetResponseElementName(method, synchronous);
   Lattix::FormatToWriter(writer, "<%1 xmlns=\"urn:%2\">", element, version->GetWireNamespace());
   Type* type = nullptr;
   // The value of a property is written against the any type. DeserializeResponse has the matching
   // rule: a fetched value that carries xsi:type is read as any too.
   if (IsPropertyAccessor(method)) {
      type = GetAnyType();
   } else if (answersTask) {
      type = method->GetTaskType();
   } else if (returned != nullptr) {
      type = returned->GetType();
   }
   // A null result leaves the response element without a child. The reading side turns that into
   // null or, for an array type, an empty array.
   if (result != nullptr) {
      // A result the declaration has no type for travels with its own.
      SoapReturnField field(method, type != nullptr ? type : GetAnyType());
      SoapSerializationVisitor visitor(writer, version, &serverGuid_, nullptr, SoapSerializationVisitor::WRAP_FAULTS);
      SerializeNamed(&field, result, &visitor, 0);
   }
   Lattix::FormatToWriter(writer, "</%1>", element);
   if (LATTIX_LOG_ENABLED(logger_.Get(), Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Sending response to [%1]: %2", peer_,
                  method->GetName());
   }
}

void SoapBinding::ReadValue(ElementNode* element, Type* type, Lattix::Ref<Any>& out,
                            std::list<MissingProperty>* unsetFields)
{
   Lattix::Ref<SoapDeserializationVisitor> visitor;
   CreateSoapDeserializationVisitor(version_.Get(), element, visitor, type, true);
   // With a list, missing required properties are recorded there and reading goes on. Requests
   // pass null and use the plain reader; only DeserializeResponse passes a list.
   if (unsetFields != nullptr) {
      DeserializeCollecting(visitor.Get(), *unsetFields, out, GetReferenceContext());
   } else {
      Deserialize(visitor.Get(), out, GetReferenceContext());
   }
}

void SoapBinding::DeserializeRequest(ElementNode* methodElement, ManagedMethod*& method, Lattix::Ref<MoRef>& target,
                                     MethodArguments& arguments, bool& synchronous)
{
   const std::string& requested = methodElement->GetName();
   // The target must be the first child element, because everything after it is read by position.
   ElementNode* thisElement = Lattix::Xml::GetFirstChildElement(methodElement);
   if (thisElement == nullptr || thisElement->GetName() != THIS_PARAMETER) {
      ThrowInvalidRequest(std::string());
   }
   Lattix::Ref<Any> reference;
   ReadValue(thisElement, GetMoRefType(), reference, nullptr);
   // A "_this" that names no object cannot be served.
   target = dynamic_cast<MoRef*>(reference.Get());
   if (target.Get() == nullptr) {
      ThrowInvalidRequest(std::string());
   }
   // The type can be null, so both branches below test it before they look anything up. A fetch
   // then ends in InvalidRequest and a method call in MethodNotFound.
   ManagedObjectType* targetType = target->GetManagedType();
   ElementNode* cursor = Lattix::Xml::GetNextSiblingElement(thisElement);

   if (requested == FETCH_METHOD) {
      // A fetch takes exactly one element after the target, the one that names the property. None
      // at all and a second one are both refused.
      if (cursor == nullptr || Lattix::Xml::GetNextSiblingElement(cursor) != nullptr) {
         ThrowInvalidRequest(std::string());
      }
      ManagedPropertyImpl* property = targetType != nullptr ? targetType->FindProperty(ElementText(cursor)) : nullptr;
      if (property == nullptr) {
         ThrowInvalidRequest(std::string());
      }
      method = property->GetAccessor();
      arguments.clear();
   } else {
      method = targetType != nullptr ? targetType->FindMethod(requested) : nullptr;
      // A method that exists but is not visible in this version gets the same answer as an unknown
      // name, with the target and the requested name in the fault.
      if (method == nullptr || !method->IsVisibleIn(version_.Get())) {
         Lattix::Ref<Fault::MethodNotFound> fault(Fault::MethodNotFound::Create());
         fault->SetReceiver(target.Get());
         fault->SetMethod(requested);
         fault->Throw();
      }
      // The method is already stored in the output by now, so a caller can still tell which one
      // was meant when reading the arguments throws.
      ReadArguments(method, cursor, arguments);
      // "PowerOn_Task" gives false and "PowerOn" gives true. A method that is no task also gives
      // true unless its name has the suffix. SerializeResponse needs the same value to pick the
      // element name and type.
      synchronous = !Lattix::EndsWith(requested, TASK_SUFFIX);
   }
   if (LATTIX_LOG_ENABLED(logger_.Get(), Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Received soap request from [%1]: %2", peer_,
                  method->GetName());
   }
}

// Walks the declared parameters and the sent elements side by side and adds exactly one slot for
// each parameter. With parameters a, b and c, where b is optional, the elements a and c give the
// value of a, an absent b and the value of c.
void SoapBinding::ReadArguments(const ManagedMethod* method, ElementNode* cursor, MethodArguments& arguments)
{
   arguments.clear();
   for (const DataField* parameter : method->GetParameters()) {
      // A parameter outside this version is never matched and never required. It still takes a
      // slot, so positions fit the method's full parameter list.
      bool inVersion = parameter->IsVisibleIn(version_.Get());
      if (inVersion && cursor != nullptr && cursor->GetName() == parameter->GetWsdlName()) {
         Lattix::Ref<Any> value;
         // Whatever goes wrong in the value reaches the caller as InvalidRequest. A method fault
         // is caught first because its message comes from the fault object and not from what().
         try {
            ReadValue(cursor, parameter->GetType(), value, nullptr);
         } catch (const MethodFault::Exception& error) {
            ThrowInvalidRequest(error.GetFault()->GetMessage());
         } catch (const std::exception& error) {
            ThrowInvalidRequest(error.what());
         }
         arguments.push_back(value);
         // Repeated elements were one array value.
         const std::string name = cursor->GetName();
         // ReadValue was given only the first element of the run, so the cursor has to step over
         // the rest. For the elements a, a, b it stops at b. The name is a copy because the cursor
         // moves on.
         do {
            cursor = Lattix::Xml::GetNextSiblingElement(cursor);
         } while (cursor != nullptr && cursor->GetName() == name);
         continue;
      }
      if (inVersion && !parameter->IsOptional()) {
         ThrowInvalidRequest(parameter->GetWsdlName());
      }
      Lattix::Ref<Any> absent;
      // An absent array argument becomes an empty array, while other absent arguments stay null.
      if (parameter->GetType()->GetKind() == KIND_ARRAY) {
         static_cast<ArrayType*>(parameter->GetType())->CreateInstance(absent);
      }
      arguments.push_back(absent);
   }
   // An element is left over when it is unknown, not in this version or out of order. With
   // optional a and b sent as b, a: a counts as absent, b matches, and the second element remains
   // and is refused here.
   if (cursor != nullptr) {
      ThrowInvalidRequest(std::string());
   }
}

void SoapBinding::DeserializeResponse(const ManagedMethod* method, ElementNode* responseElement,
                                      Lattix::Ref<Any>& result)
{
   // The name is always built for the asynchronous form, so the answer to a task method must keep
   // the task suffix and is read below as a task. The null test also covers the later uses of the
   // element.
   if (responseElement == nullptr || responseElement->GetName() != GetResponseElementName(method, false)) {
      if (LATTIX_LOG_ENABLED(logger_.Get(), Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger_.Get(), Lattix::Service::LOG_ERROR, "SoapBinding::DeserializeResponse - invalid response");
      }
      ThrowSystemError(INVALID_RESPONSE);
   }
   const DataField* returned = method->GetResult();
   Type* type = method->IsTask() ? method->GetTaskType() : returned != nullptr ? returned->GetType() : nullptr;
   // A method without a result type skips this block: children of the response are not looked at
   // and the caller's result stays as it was.
   if (type != nullptr) {
      ElementNode* valueElement = Lattix::Xml::GetFirstChildElement(responseElement);
      if (valueElement != nullptr) {
         std::string written;
         bool readAsAny = false;
         if (IsPropertyAccessor(method) && valueElement->GetAttribute("xsi:type", written)) {
            type = GetAnyType();
            readAsAny = true;
         }
         if (LATTIX_LOG_ENABLED(logger_.Get(), Lattix::Service::LOG_TRIVIA)) {
            Logger::Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Received soap response from [%1]: %2", peer_,
                        method->GetName());
         }
         try {
            // Records from each response are added to the same list, so it grows over the life of
            // the binding until a user of GetUnsetFieldRecords clears it.
            ReadValue(valueElement, type, result, &unsetFields_);
         } catch (const std::exception& error) {
            // One handler serves both kinds of failure: the cast finds out whether the exception
            // carries a fault, whose own message is then used in place of what().
            const auto* fault = dynamic_cast<const MethodFault::Exception*>(&error);
            std::string message = fault != nullptr ? fault->GetFault()->GetMessage() : std::string(error.what());
            if (LATTIX_LOG_ENABLED(logger_.Get(), Lattix::Service::LOG_ERROR)) {
               Logger::Log(logger_.Get(), Lattix::Service::LOG_ERROR, "Soap response body:\n%1",
                           NotShown(responseElement));
               Logger::Log(logger_.Get(), Lattix::Service::LOG_ERROR, "Exception in DeserializeObj: %1", message);
            }
            ThrowSystemError(message);
         }
         // Read as any, names arrive as plain text without the property's declared type, so they
         // are converted afterwards.
         if (readAsAny) {
            ConvertFetchedNames(method, result);
         }
      } else if (returned == nullptr || !returned->IsOptional() || method->IsTask()) {
         ThrowSystemError(INVALID_RESPONSE);
      } else if (type->GetKind() == KIND_ARRAY) {
         // No value element for an optional array means an empty array, so callers need not tell
         // it from null.
         static_cast<ArrayType*>(type)->CreateInstance(result);
      } else {
         result = nullptr;
      }
   }
   if (LATTIX_LOG_ENABLED(logger_.Get(), Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Soap response for %1\n%2", method->GetFullName(),
                  NotShown(responseElement));
   }
}

void SoapBinding::ConvertFetchedNames(const ManagedMethod* method, Lattix::Ref<Any>& result) const
{
   Type* declared = method->GetProperty()->GetType();
   // An array is judged by its element type, so one switch serves both shapes; ConvertTexts finds
   // out from the value which of them it has.
   if (declared->GetKind() == KIND_ARRAY) {
      declared = static_cast<ArrayType*>(declared)->GetElementType();
   }
   Version* version = version_.Get();
   switch (declared->GetKind()) {
   case KIND_TYPE_NAME:
      result = ConvertTexts<TypeName>(result.Get(), [version](const std::string& text) {
         try {
            return version->GetTypeByWsdlName(text)->GetName();
         } catch (const Lattix::NotFoundException&) {
            // A name this version does not know is kept as it was sent, so the fetch still
            // succeeds.
            return text;
         }
      });
      return;
   case KIND_METHOD_NAME:
      result = ConvertTexts<MethodName>(result.Get(), [version](const std::string& text) {
         try {
            return version->GetMethodByWsdlName(text)->GetFullName();
         } catch (const Lattix::NotFoundException&) {
            return text;
         }
      });
      return;
   case KIND_PROPERTY_PATH:
      // Paths need no lookup; the text only changes its box from a string to a PropertyPath.
      result = ConvertTexts<PropertyPath>(result.Get(), [](const std::string& text) { return text; });
      return;
   default:
      return;
   }
}

// ---- Fault document

void WriteFaultDocument(Lattix::Writer* writer, Version* version, const ManagedMethod* method,
                        const MethodFault* fault, const std::string& serverGuid, Logger* logger)
{
   auto* known = static_cast<DataObjectType*>(Type::GetTypeForVersion(fault->GetType(), version));
   // Runtime faults are allowed for any method, and also when no method was chosen. Others must be
   // a subtype of a fault the method declares. The test uses the type this version knows, not the
   // fault's actual type.
   bool allowed = known != nullptr && known->IsSubtypeOf(GetRuntimeFaultType());
   if (known != nullptr && !allowed && method != nullptr) {
      std::vector<DataObjectType*> declared;
      method->GetFaults(declared);
      for (DataObjectType* faultType : declared) {
         allowed = allowed || known->IsSubtypeOf(faultType);
      }
   }
   // Owns the substitute fault for the rest of the function, as fault itself is a plain pointer.
   Lattix::Ref<MethodFault> replacement;
   if (!allowed) {
      const std::string& typeName = known != nullptr ? known->GetName() : fault->GetType()->GetName();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "Method %1 threw undeclared fault of type %2",
                     method != nullptr ? method->GetFullName() : std::string("Unknown"), typeName);
      }
      Lattix::Ref<Fault::SystemError> systemError(Fault::SystemError::Create());
      systemError->SetMessage(typeName);
      systemError->SetReason(INVALID_FAULT);
      replacement = systemError.Get();
      fault = replacement.Get();
      // Looked up again because the element name below must come from the substitute and not from
      // the refused type. This relies on the version knowing SystemError.
      known = static_cast<DataObjectType*>(Type::GetTypeForVersion(fault->GetType(), version));
   }
   Lattix::FormatToWriter(writer, "<soapenv:%1><%2>%3</%2>", SOAP_FAULT_ELEMENT, FAULT_CODE_ELEMENT,
                          SOAP_FAULT_CODE_NAMES[SERVER_FAULT_CODE]);
   Lattix::FormatToWriter(writer, "<%1>", FAULT_STRING_ELEMENT);
   // The message is free text, so characters such as < and & must be escaped to keep the document
   // well formed.
   Lattix::Xml::WriteEscapedText(writer, fault->GetMessage());
   Lattix::FormatToWriter(writer, "</%1><%2>", FAULT_STRING_ELEMENT, FAULT_DETAIL_ELEMENT);
   // A fault type with the wire name "NotFound" is written as "NotFoundFault". ReadSoapFault cuts
   // the last 5 characters off to find the type, so the two must change together.
   std::string elementName = known->GetWsdlName() + "Fault";
   {
      SoapSerializationVisitor visitor(writer, version, &serverGuid, &elementName, 0);
      Serialize(fault, &visitor, 0);
   }
   Lattix::FormatToWriter(writer, "</%1></soapenv:%2>", FAULT_DETAIL_ELEMENT, SOAP_FAULT_ELEMENT);
}

} // namespace Soap
} // namespace Plexo
