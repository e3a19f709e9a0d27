#include "plexo/soap/SoapDeserializationVisitorImpl.h"

#include <cstring>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedMethod.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {

using Lattix::Xml::ElementNode;

namespace {

const char XSI_TYPE_ATTRIBUTE[] = "xsi:type";
const char TYPE_ATTRIBUTE[] = "type";
const char SERVER_GUID_ATTRIBUTE[] = "serverGuid";
const char TYPE_FAULT_MESSAGE[] = "type";
const char INVALID_FAULT_FIELD_MESSAGE[] = "Message contained invalid fault field";
const char NESTED_ARRAY_MESSAGE[] = "Array inside an array of anyType";

[[noreturn]] void ThrowInvalidRequest(const char* message)
{
   Lattix::Ref<Fault::InvalidRequest> fault(Fault::InvalidRequest::Create());
   fault->SetMessage(message);
   fault->Throw();
}

// The text after the last ":" (the whole text when there is none).
std::string LocalPart(const std::string& qualified)
{
   size_t colon = qualified.rfind(':');
   return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
}

// The content of the first text child; empty when there is none.
std::string ElementText(const ElementNode* element)
{
   for (Lattix::Xml::Node* child = element->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      if (auto* text = dynamic_cast<Lattix::Xml::TextNode*>(child)) {
         return text->GetText();
      }
   }
   return std::string();
}

ElementNode* FindChild(ElementNode* element, const char* localName)
{
   for (ElementNode* child = Lattix::Xml::GetFirstChildElement(element); child != nullptr;
        child = Lattix::Xml::GetNextSiblingElement(child)) {
      if (child->GetName() == localName) {
         return child;
      }
   }
   return nullptr;
}

// A failed lookup answers null.
Type* FindTypeByWireName(Version* version, const std::string& name)
{
   try {
      return version->GetTypeByWsdlName(name);
   } catch (const Lattix::NotFoundException&) {
      return nullptr;
   }
}

bool IsAnyType(const Type* type)
{
   return type != nullptr && type->GetKind() == KIND_ANY;
}

// Only a named field's value, or an element of a typed array field, is
// matched by name; elements of an array held by an anyType field are named
// after their types.
bool MatchesByName(const FieldContext* context)
{
   return context != nullptr && context->field != nullptr &&
          (!IsAnyType(context->field->GetType()) || context->index < 0);
}

Version* VersionOfRoot(const ElementNode* root)
{
   std::string uri;
   if (!root->GetAttribute(XMLNS_ATTRIBUTE, uri)) {
      throw Lattix::InvalidArgumentException("Expected version attribute; not found");
   }
   std::string id;
   bool hasId = root->GetAttribute(VERSION_ID_ATTRIBUTE, id);
   Version* version = nullptr;
   if (Lattix::StartsWith(uri, NAMESPACE_URI_PREFIX)) {
      std::string name = uri.substr(std::strlen(NAMESPACE_URI_PREFIX));
      version = hasId ? Version::FindByNamespaceAndId(name, id) : Version::FindByName(name);
   }
   if (version == nullptr) {
      throw Lattix::InvalidArgumentException(uri + "/" + id);
   }
   return version;
}

} // namespace

SoapDeserializationVisitorImpl::SoapDeserializationVisitorImpl(Version* version, ElementNode* root,
                                                               Type* expectedType, bool faultsWrapped)
   : version_(version), expectedType_(nullptr), rootCursor_(nullptr), faultsWrapped_(faultsWrapped)
{
   LATTIX_ASSERT(root != nullptr);
   if (version == nullptr) {
      version_ = VersionOfRoot(root);
   }
   Reset(root, expectedType);
}

SoapDeserializationVisitorImpl::~SoapDeserializationVisitorImpl() = default;

void SoapDeserializationVisitorImpl::Reset(ElementNode* root, Type* expectedType)
{
   LATTIX_ASSERT(root != nullptr);
   root_ = root;
   rootCursor_ = root;
   expectedType_ = expectedType != nullptr ? expectedType : GetAnyType();
   frames_.clear();
}

Type* SoapDeserializationVisitorImpl::BeginDeserialize(Version*& version)
{
   version = version_.Get();
   return expectedType_;
}

// ---- Navigation

ElementNode* SoapDeserializationVisitorImpl::PeekNext(const FieldContext* context) const
{
   if (frames_.empty()) {
      return rootCursor_;
   }
   ElementNode* cursor = frames_.back().cursor;
   if (cursor != nullptr && MatchesByName(context) && cursor->GetName() != context->field->GetName()) {
      return nullptr;
   }
   return cursor;
}

void SoapDeserializationVisitorImpl::SkipPast(ElementNode* element)
{
   ElementNode* next = Lattix::Xml::GetNextSiblingElement(element);
   if (frames_.empty()) {
      rootCursor_ = next;
   } else {
      frames_.back().cursor = next;
   }
}

ElementNode* SoapDeserializationVisitorImpl::TakeNext(const FieldContext* context)
{
   ElementNode* element = PeekNext(context);
   if (element != nullptr) {
      SkipPast(element);
   }
   return element;
}

void SoapDeserializationVisitorImpl::PushFrame(ElementNode* element)
{
   frames_.push_back(Frame{element, element != nullptr ? Lattix::Xml::GetFirstChildElement(element) : nullptr});
}

Type* SoapDeserializationVisitorImpl::DetermineType(ElementNode* element, const FieldContext* context) const
{
   if (element == nullptr) {
      return nullptr;
   }
   Type* type = nullptr;
   const DataField* field = context != nullptr ? context->field : nullptr;
   if (field != nullptr) {
      Type* declared = field->GetType();
      if (element->GetName() != field->GetName() && (!IsAnyType(declared) || context->index < 0)) {
         return nullptr;
      }
      if (IsAnyType(declared) && context->index >= 0) {
         type = FindTypeByWireName(version_.Get(), element->GetName());
      } else if (declared->GetKind() == KIND_ARRAY) {
         type = static_cast<ArrayType*>(declared)->GetElementType();
      } else {
         type = declared;
      }
   } else {
      type = expectedType_;
      // An element of a root array expects the array's element type.
      if (context != nullptr && context->index >= 0 && type->GetKind() == KIND_ARRAY) {
         type = static_cast<ArrayType*>(type)->GetElementType();
      }
   }
   std::string written;
   if (element->GetAttribute(XSI_TYPE_ATTRIBUTE, written)) {
      std::string name = LocalPart(written);
      type = name == LOCALIZED_METHOD_FAULT_TYPE ? GetMethodFaultType() : FindTypeByWireName(version_.Get(), name);
   }
   if (type == nullptr) {
      ThrowInvalidRequest(TYPE_FAULT_MESSAGE);
   }
   return type;
}

// ---- Structure

DataObjectType* SoapDeserializationVisitorImpl::BeginDataObject(const FieldContext* context)
{
   ElementNode* element = TakeNext(context);
   PushFrame(element);
   Type* type = DetermineType(element, context);
   if (type != nullptr && type->GetKind() == KIND_ARRAY) {
      type = static_cast<ArrayType*>(type)->GetElementType();
   }
   return NarrowToType<DataObjectType>(type);
}

void SoapDeserializationVisitorImpl::EndDataObject(const FieldContext*)
{
   LATTIX_ASSERT(!frames_.empty());
   frames_.pop_back();
}

bool SoapDeserializationVisitorImpl::HasWrapper(const FieldContext* context) const
{
   if (context == nullptr) {
      return IsAnyType(expectedType_);
   }
   return context->field != nullptr && IsAnyType(context->field->GetType());
}

int32_t SoapDeserializationVisitorImpl::BeginArray(const FieldContext* context)
{
   // Only an element of an array of anyType is an array at an element
   // locator: its elements have no descriptor (or the outer array's, whose
   // name they do not carry) to be counted by, so it is refused.
   if (context != nullptr && (context->field == nullptr || context->index >= 0)) {
      ThrowInvalidRequest(NESTED_ARRAY_MESSAGE);
   }
   ElementNode* start = nullptr;
   if (context == nullptr) {
      start = rootCursor_;
      if (HasWrapper(context)) {
         ElementNode* wrapper = TakeNext(nullptr);
         PushFrame(wrapper);
         start = frames_.back().cursor;
      }
   } else {
      ElementNode* cursor = frames_.empty() ? rootCursor_ : frames_.back().cursor;
      bool matches = cursor != nullptr && cursor->GetName() == context->field->GetName();
      if (HasWrapper(context)) {
         if (matches) {
            SkipPast(cursor);
         }
         PushFrame(matches ? cursor : nullptr);
         start = frames_.back().cursor;
      } else {
         start = matches ? cursor : nullptr;
      }
   }
   int32_t count = 0;
   for (ElementNode* element = start; element != nullptr && element->GetName() == start->GetName();
        element = Lattix::Xml::GetNextSiblingElement(element)) {
      ++count;
   }
   return count;
}

void SoapDeserializationVisitorImpl::EndArray(const FieldContext* context)
{
   if (HasWrapper(context)) {
      LATTIX_ASSERT(!frames_.empty());
      frames_.pop_back();
   }
}

Type* SoapDeserializationVisitorImpl::BeginAny(const FieldContext* context)
{
   return DetermineType(PeekNext(context), context);
}

DataObjectType* SoapDeserializationVisitorImpl::BeginFault(const FieldContext* context, std::string& message)
{
   if (!faultsWrapped_ && frames_.empty()) {
      return BeginDataObject(context);
   }
   ElementNode* outer = TakeNext(context);
   ElementNode* fault = outer != nullptr ? FindChild(outer, FAULT_ELEMENT) : nullptr;
   PushFrame(fault);
   if (fault == nullptr) {
      return nullptr;
   }
   ElementNode* localizedMessage = FindChild(outer, LOCALIZED_MESSAGE_ELEMENT);
   if (localizedMessage == nullptr) {
      return nullptr;
   }
   message = ElementText(localizedMessage);
   std::string written;
   if (!fault->GetAttribute(XSI_TYPE_ATTRIBUTE, written)) {
      return nullptr;
   }
   Type* type = FindTypeByWireName(version_.Get(), LocalPart(written));
   if (type == nullptr) {
      ThrowInvalidRequest(TYPE_FAULT_MESSAGE);
   }
   return NarrowToType<DataObjectType>(type);
}

void SoapDeserializationVisitorImpl::EndFault(const FieldContext*)
{
   if (frames_.empty()) {
      ThrowInvalidRequest(INVALID_FAULT_FIELD_MESSAGE);
   }
   frames_.pop_back();
}

// ---- Values

bool SoapDeserializationVisitorImpl::ReadText(const FieldContext* context, std::string& text)
{
   ElementNode* element = TakeNext(context);
   if (element == nullptr) {
      return false;
   }
   text = ElementText(element);
   return true;
}

bool SoapDeserializationVisitorImpl::ReadBool(const FieldContext* context, bool& value)
{
   std::string text;
   if (!ReadText(context, text)) {
      return false;
   }
   std::string lower = Lattix::ToLower(text);
   if (lower == TRUE_TEXT || lower == ONE_TEXT) {
      value = true;
   } else if (lower == FALSE_TEXT || lower == ZERO_TEXT) {
      value = false;
   } else {
      throw Lattix::TypeMismatchException("Type Mismatch: expected: boolean, found: " + text);
   }
   return true;
}

bool SoapDeserializationVisitorImpl::ReadByte(const FieldContext* context, int8_t& value)
{
   std::string text;
   if (!ReadText(context, text)) {
      return false;
   }
   int64_t parsed = Lattix::ParseInt64(text);
   if (parsed < INT8_MIN || parsed > INT8_MAX) {
      throw Lattix::NumberRangeException();
   }
   value = static_cast<int8_t>(parsed);
   return true;
}

bool SoapDeserializationVisitorImpl::ReadShort(const FieldContext* context, int16_t& value)
{
   std::string text;
   if (!ReadText(context, text)) {
      return false;
   }
   value = Lattix::ParseInt16(text);
   return true;
}

bool SoapDeserializationVisitorImpl::ReadInt(const FieldContext* context, int32_t& value)
{
   std::string text;
   if (!ReadText(context, text)) {
      return false;
   }
   value = Lattix::ParseInt32(text);
   return true;
}

bool SoapDeserializationVisitorImpl::ReadLong(const FieldContext* context, int64_t& value)
{
   std::string text;
   if (!ReadText(context, text)) {
      return false;
   }
   value = Lattix::ParseInt64(text);
   return true;
}

bool SoapDeserializationVisitorImpl::ReadFloat(const FieldContext* context, float& value)
{
   std::string text;
   if (!ReadText(context, text)) {
      return false;
   }
   value = Lattix::ParseFloat(text);
   return true;
}

bool SoapDeserializationVisitorImpl::ReadDouble(const FieldContext* context, double& value)
{
   std::string text;
   if (!ReadText(context, text)) {
      return false;
   }
   value = Lattix::ParseDouble(text);
   return true;
}

bool SoapDeserializationVisitorImpl::ReadString(const FieldContext* context, std::string& value)
{
   return ReadText(context, value);
}

bool SoapDeserializationVisitorImpl::ReadDateTime(const FieldContext* context, Lattix::System::DateTime& value)
{
   std::string text;
   if (!ReadText(context, text)) {
      return false;
   }
   value = Lattix::System::DateTime::ParseIso8601(text);
   return true;
}

bool SoapDeserializationVisitorImpl::ReadUri(const FieldContext* context, std::string& value)
{
   return ReadText(context, value);
}

bool SoapDeserializationVisitorImpl::ReadBinary(const FieldContext* context, Binary& value)
{
   std::string text;
   if (!ReadText(context, text)) {
      return false;
   }
   try {
      Lattix::Base64DecodeBytes(text.data(), text.size(), value);
   } catch (const Lattix::Base64FormatException&) {
      throw Lattix::InvalidArgumentException(text);
   }
   return true;
}

bool SoapDeserializationVisitorImpl::ReadMoRef(const FieldContext* context, Lattix::Ref<MoRef>& value,
                                               Lattix::Object* referenceContext)
{
   ElementNode* element = TakeNext(context);
   if (element == nullptr) {
      return false;
   }
   std::string typeName;
   if (!element->GetAttribute(TYPE_ATTRIBUTE, typeName)) {
      ThrowInvalidRequest(TYPE_FAULT_MESSAGE);
   }
   std::string serverGuid;
   if (!element->GetAttribute(SERVER_GUID_ATTRIBUTE, serverGuid) || serverGuid.empty()) {
      auto* holder = dynamic_cast<ServerGuidHolder*>(referenceContext);
      serverGuid = holder != nullptr ? holder->GetServerGuid() : std::string();
   }
   auto* managedType = dynamic_cast<ManagedObjectType*>(FindTypeByWireName(version_.Get(), typeName));
   if (managedType == nullptr) {
      ThrowInvalidRequest(TYPE_FAULT_MESSAGE);
   }
   value = MoRef::CreateWithServerGuid(managedType, ElementText(element), serverGuid);
   return true;
}

bool SoapDeserializationVisitorImpl::ReadLink(const FieldContext* context, std::string& key)
{
   return ReadText(context, key);
}

bool SoapDeserializationVisitorImpl::ReadEnum(const FieldContext* context, std::string& name)
{
   return ReadText(context, name);
}

bool SoapDeserializationVisitorImpl::ReadPropertyPath(const FieldContext* context, std::string& value)
{
   return ReadText(context, value);
}

bool SoapDeserializationVisitorImpl::ReadTypeName(const FieldContext* context, std::string& value)
{
   if (!ReadText(context, value)) {
      return false;
   }
   if (Type* type = FindTypeByWireName(version_.Get(), value)) {
      value = type->GetName();
   }
   return true;
}

bool SoapDeserializationVisitorImpl::ReadMethodName(const FieldContext* context, std::string& value)
{
   if (!ReadText(context, value)) {
      return false;
   }
   try {
      value = version_->GetMethodByWsdlName(value)->GetFullName();
   } catch (const Lattix::Exception&) {
      // Any failure leaves the received text.
   }
   return true;
}

void CreateSoapDeserializationVisitor(Version* version, ElementNode* root, Lattix::Ref<SoapDeserializationVisitor>& out,
                                      Type* expectedType, bool faultsWrapped)
{
   out = new SoapDeserializationVisitorImpl(version, root, expectedType, faultsWrapped);
}

} // namespace Soap
} // namespace Plexo
