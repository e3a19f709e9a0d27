#include "plexo/soap/SoapSerializationVisitor.h"

#include <cstdio>
#include <cstring>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/XmlNode.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {
namespace Soap {

namespace {

const char NAMESPACE_DECLARATION[] = " xmlns:%1=\"urn:%1\"";
const char XSD_PREFIX[] = "xsd:";
const char REFERENCE_TYPE_NAME[] = "ManagedObjectReference";

// Names pushed on the element-name stack are held by pointer.
const std::string& EmptyName()
{
   static const std::string* name = new std::string();
   return *name;
}

const std::string& FaultElementName()
{
   static const std::string* name = new std::string(FAULT_ELEMENT);
   return *name;
}

bool IsXsdName(const char* typeName)
{
   return std::strncmp(typeName, XSD_PREFIX, sizeof(XSD_PREFIX) - 1) == 0;
}

// A 15-character GUID beginning with "_" is the placeholder of a server
// without a GUID of its own; it never goes on the wire.
bool IsValidServerGuid(const std::string* guid)
{
   return guid != nullptr && !guid->empty() && !IsFakeServerGuid(*guid);
}

// "%f" of the value: six fractional digits, as long as the number needs.
std::string FormatFixed(double value)
{
   char small[64];
   int length = std::snprintf(small, sizeof(small), "%f", value);
   if (length >= 0 && static_cast<size_t>(length) < sizeof(small)) {
      return std::string(small, static_cast<size_t>(length));
   }
   std::string text(static_cast<size_t>(length) + 1, '\0');
   std::snprintf(&text[0], text.size(), "%f", value);
   text.resize(static_cast<size_t>(length));
   return text;
}

const DataField* FieldOf(const FieldContext* context)
{
   return context != nullptr ? context->field : nullptr;
}

// An element of an array without field, or of an array held by an anyType
// field: it takes the element name that the array's wrapper pushed.
bool IsArrayElementWithoutName(const FieldContext* context)
{
   return context->field == nullptr || (context->index >= 0 && context->field->GetType() == GetAnyType());
}

// The type the reader expects for the value at the locator: the field's
// type, or for an element of an array field the array's element type.
const Type* ExpectedType(const FieldContext* context)
{
   const Type* declared = context->field->GetType();
   if (context->index >= 0 && declared->GetKind() == KIND_ARRAY) {
      return static_cast<const ArrayType*>(declared)->GetElementType();
   }
   return declared;
}

std::string WireTypeName(const std::string& name)
{
   try {
      return TypeMap::GetInstance()->FindType(name)->GetWsdlName();
   } catch (const Lattix::TypeMismatchException&) {
      return name;
   }
}

std::string WireMethodName(const std::string& qualifiedName)
{
   size_t dot = qualifiedName.rfind('.');
   if (dot == std::string::npos) {
      return qualifiedName;
   }
   Type* type = nullptr;
   try {
      type = TypeMap::GetInstance()->FindType(qualifiedName.substr(0, dot));
   } catch (const Lattix::TypeMismatchException&) {
      return qualifiedName;
   }
   // The reference type has the managed kind but no methods.
   ManagedObjectType* managed = dynamic_cast<ManagedObjectType*>(type);
   if (managed == nullptr) {
      return qualifiedName;
   }
   ManagedMethodImpl* method = managed->GetMethod(qualifiedName.substr(dot + 1));
   return method != nullptr ? method->GetWsdlName() : qualifiedName;
}

} // namespace

SoapSerializationVisitor::SoapSerializationVisitor(Lattix::Writer* writer, Version* version,
                                                   const std::string* serverGuid, const std::string* defaultName,
                                                   int32_t flags)
   : writer_(writer),
     version_(version),
     defaultServerGuid_(serverGuid != nullptr ? *serverGuid : std::string()),
     defaultName_(defaultName != nullptr ? *defaultName : std::string(DEFAULT_ELEMENT_NAME)),
     wrapFaults_((flags & WRAP_FAULTS) != 0),
     indent_((flags & INDENT) != 0),
     annotate_((flags & ANNOTATE) != 0),
     singleNamespace_(false),
     internal_(false),
     depth_(0)
{
   LATTIX_ASSERT(writer != nullptr && version != nullptr);
   internal_ = version->IsInternal();
   const std::string& wireNamespace = version->GetWireNamespace();
   const std::string& baseNamespace = version->GetAltNamespace();
   if (!wireNamespace.empty() && wireNamespace != baseNamespace) {
      singleNamespace_ = true;
      defaultNamespace_ = wireNamespace;
      referenceNamespace_ = wireNamespace;
   } else {
      defaultNamespace_ = baseNamespace;
      referenceNamespace_ = TypeNamespace(GetMoRefType());
   }
   if (referenceNamespace_ != wireNamespace) {
      referencePrefix_ = referenceNamespace_ + ":";
      referenceDeclaration_ = Lattix::FormatToString(NAMESPACE_DECLARATION, referenceNamespace_);
   }
}

SoapSerializationVisitor::~SoapSerializationVisitor() = default;

// ---- Output pieces

void SoapSerializationVisitor::Write(const char* text)
{
   writer_->Write(text, static_cast<int32_t>(std::strlen(text)));
}

void SoapSerializationVisitor::Write(const std::string& text)
{
   if (!text.empty()) {
      writer_->Write(text.data(), static_cast<int32_t>(text.size()));
   }
}

void SoapSerializationVisitor::WriteEscaped(const std::string& text)
{
   Lattix::Xml::WriteEscapedText(writer_.Get(), text);
}

void SoapSerializationVisitor::AppendQualified(std::string& out, const std::string& prefix, const std::string& name)
{
   if (!prefix.empty()) {
      out += prefix;
      out += ':';
   }
   out += name;
}

void SoapSerializationVisitor::WriteQualified(const std::string& prefix, const std::string& name)
{
   if (!prefix.empty()) {
      Write(prefix);
      Write(":");
   }
   Write(name);
}

void SoapSerializationVisitor::WriteQualified(const std::string& prefix, const char* name)
{
   if (!prefix.empty()) {
      Write(prefix);
      Write(":");
   }
   Write(name);
}

void SoapSerializationVisitor::WriteIndent()
{
   if (!indent_) {
      return;
   }
   static const char spaces[] = "                                                            ";
   int32_t remaining = depth_ * 3;
   while (remaining > 0) {
      int32_t piece = remaining < static_cast<int32_t>(sizeof(spaces) - 1) ? remaining
                                                                           : static_cast<int32_t>(sizeof(spaces) - 1);
      writer_->Write(spaces, piece);
      remaining -= piece;
   }
}

void SoapSerializationVisitor::WriteNewline()
{
   if (indent_) {
      Write("\n");
   }
}

void SoapSerializationVisitor::Annotate(const char* text)
{
   if (!indent_ || !annotate_) {
      return;
   }
   WriteIndent();
   Lattix::FormatToWriter(writer_.Get(), "<!-- %1 -->\n", text);
}

void SoapSerializationVisitor::AnnotateOptional(const FieldContext* context)
{
   const DataField* field = FieldOf(context);
   if (field != nullptr && context->index < 0 && field->IsOptional()) {
      Annotate("optional");
   }
}

void SoapSerializationVisitor::AppendRootAttributes(std::string& out, bool rootNamespace, bool rootSchema) const
{
   if (rootSchema) {
      out += " xmlns:xsd=\"";
      out += XML_SCHEMA_NAMESPACE;
      out += "\" xmlns:xsi=\"";
      out += XML_SCHEMA_INSTANCE_NAMESPACE;
      out += "\"";
   }
   if (!rootNamespace) {
      return;
   }
   out += " xmlns=\"urn:";
   out += version_->GetEffectiveName();
   out += "\"";
   if (rootSchema && !version_->GetWireId().empty()) {
      out += " versionId=\"";
      Lattix::Xml::AppendEscapedText(out, version_->GetWireId());
      out += "\"";
   }
}

// ---- Names, namespaces and prefixes

const std::string& SoapSerializationVisitor::TopElementName() const
{
   LATTIX_ASSERT(!elementNames_.empty());
   return *elementNames_.back();
}

SoapSerializationVisitor::ElementName SoapSerializationVisitor::NameValue(const FieldContext* context,
                                                                          const Type* valueType) const
{
   if (context == nullptr) {
      return ElementName{&defaultName_, true, true};
   }
   const DataField* field = context->field;
   if (context->index < 0) {
      LATTIX_ASSERT(field != nullptr);
      return ElementName{&field->GetName(), field->GetType() != valueType, false};
   }
   if (IsArrayElementWithoutName(context)) {
      return ElementName{&TopElementName(), true, false};
   }
   LATTIX_ASSERT(field->GetType()->GetKind() == KIND_ARRAY);
   return ElementName{&field->GetName(), ExpectedType(context) != valueType, false};
}

const std::string& SoapSerializationVisitor::TypeNamespace(const Type* type) const
{
   Version* introduced = type->GetVersion();
   if (internal_ && !introduced->IsInternal() && introduced->GetInternalVersion() != nullptr) {
      introduced = introduced->GetInternalVersion();
   }
   return introduced->GetAltNamespace();
}

const std::string* SoapSerializationVisitor::ComputePrefix(const std::string* inherited, const Type* type,
                                                           const char* typeName)
{
   if (singleNamespace_ || type == nullptr || typeName == nullptr || IsXsdName(typeName)) {
      return inherited;
   }
   const std::string& typeNamespace = TypeNamespace(type);
   if (typeNamespace == version_->GetEffectiveName()) {
      return &EmptyName();
   }
   const std::string& inScope = inherited->empty() ? defaultNamespace_ : *inherited;
   if (inScope == typeNamespace) {
      return inherited;
   }
   pendingDeclaration_ = Lattix::FormatToString(NAMESPACE_DECLARATION, typeNamespace);
   return &typeNamespace;
}

void SoapSerializationVisitor::OpenElement(const std::string& name, const Type* type, const char* typeName,
                                           bool omitType, bool rootNamespace, bool rootSchema)
{
   const std::string* inherited = prefixes_.back();
   const std::string* pushed = ComputePrefix(inherited, type, typeName);
   prefixes_.push_back(pushed);
   WriteIndent();
   // The tag goes out in one write: the writer's cost per call outweighs a tag's bytes.
   std::string& out = element_;
   out.clear();
   out += '<';
   AppendQualified(out, *inherited, name);
   AppendRootAttributes(out, rootNamespace, rootSchema);
   if (typeName != nullptr && !omitType) {
      out += " xsi:type=\"";
      if (!pushed->empty() && !IsXsdName(typeName)) {
         out += *pushed;
         out += ':';
      }
      out += typeName;
      out += '"';
   }
   out += pendingDeclaration_;
   pendingDeclaration_.clear();
   out += '>';
   Write(out);
   elementNames_.push_back(&name);
}

void SoapSerializationVisitor::CloseElement()
{
   LATTIX_ASSERT(prefixes_.size() > 1 && !elementNames_.empty());
   prefixes_.pop_back();
   std::string& out = element_;
   out.clear();
   out += "</";
   AppendQualified(out, *prefixes_.back(), *elementNames_.back());
   out += '>';
   if (indent_) {
      out += '\n';
   }
   Write(out);
   elementNames_.pop_back();
}

// Data objects, fault elements and array wrappers hold elements.
void SoapSerializationVisitor::OpenObject(const ElementName& element, const Type* type)
{
   OpenElement(*element.name, type, type->GetWsdlName().c_str(), !element.writeType, element.root, element.root);
   WriteNewline();
   ++depth_;
}

void SoapSerializationVisitor::CloseObject()
{
   --depth_;
   WriteIndent();
   CloseElement();
}

// ---- The value frame

Version* SoapSerializationVisitor::BeginSerialize(const FieldContext*, const Any*)
{
   prefixes_.push_back(&EmptyName());
   return version_.Get();
}

void SoapSerializationVisitor::EndSerialize(const FieldContext*)
{
   LATTIX_ASSERT(prefixes_.size() == 1 && elementNames_.empty());
   prefixes_.pop_back();
}

// ---- Data objects and enumerations

void SoapSerializationVisitor::BeginDataObject(const FieldContext* context, const Any* object)
{
   AnnotateOptional(context);
   Type* type = Type::GetTypeForVersion(object->GetType(), version_.Get());
   LATTIX_ASSERT(type != nullptr);
   OpenObject(NameValue(context, type), type);
}

void SoapSerializationVisitor::EndDataObject(const FieldContext*)
{
   CloseObject();
}

void SoapSerializationVisitor::SerializeEnum(const FieldContext* context, const EnumType* type,
                                             const std::string& name)
{
   AnnotateOptional(context);
   Type* written = Type::GetTypeForVersion(const_cast<EnumType*>(type), version_.Get());
   LATTIX_ASSERT(written != nullptr);
   ElementName element = NameValue(context, written);
   OpenElement(*element.name, written, written->GetWsdlName().c_str(), !element.writeType, element.root,
               element.root);
   Write(name);
   CloseElement();
}

// ---- Arrays

bool SoapSerializationVisitor::HasArrayWrapper(const FieldContext* context) const
{
   const DataField* field = FieldOf(context);
   return field == nullptr || field->GetType() == GetAnyType();
}

void SoapSerializationVisitor::BeginArray(const FieldContext* context, const Any* array)
{
   AnnotateOptional(context);
   Annotate("array start");
   if (!HasArrayWrapper(context)) {
      return;
   }
   LATTIX_ASSERT(array != nullptr);
   const ArrayType* type = NarrowToType<ArrayType>(array->GetType());
   const DataField* field = FieldOf(context);
   if (field != nullptr) {
      OpenObject(ElementName{&field->GetName(), true, false}, type);
   } else {
      OpenObject(ElementName{&defaultName_, true, true}, type);
   }
   elementNames_.push_back(&type->GetElementType()->GetWsdlName());
}

void SoapSerializationVisitor::EndArray(const FieldContext* context)
{
   if (HasArrayWrapper(context)) {
      LATTIX_ASSERT(!elementNames_.empty());
      elementNames_.pop_back();
      CloseObject();
   }
   Annotate("array end");
}

// ---- Faults

void SoapSerializationVisitor::BeginFault(const FieldContext* context, const MethodFault* fault)
{
   AnnotateOptional(context);
   Type* type = Type::GetTypeForVersion(fault->GetType(), version_.Get());
   LATTIX_ASSERT(type != nullptr);
   if (!wrapFaults_ && elementNames_.empty()) {
      LATTIX_ASSERT(context == nullptr);
      OpenElement(defaultName_, type, type->GetWsdlName().c_str(), false, true, false);
      WriteNewline();
      ++depth_;
      return;
   }
   ElementName outer{&defaultName_, true, true};
   if (context != nullptr && IsArrayElementWithoutName(context)) {
      outer = ElementName{&TopElementName(), true, false};
   } else if (context != nullptr) {
      outer = ElementName{&context->field->GetName(), ExpectedType(context) == GetAnyType(), false};
   }
   OpenElement(*outer.name, nullptr, LOCALIZED_METHOD_FAULT_TYPE, !outer.writeType, outer.root, outer.root);
   WriteNewline();
   ++depth_;
   OpenObject(ElementName{&FaultElementName(), true, false}, type);
   elementNames_.push_back(&fault->GetMessage());
}

void SoapSerializationVisitor::EndFault(const FieldContext*)
{
   // The plain form has only its own element open.
   if (elementNames_.size() == 1) {
      CloseObject();
      return;
   }
   const std::string* message = elementNames_.back();
   elementNames_.pop_back();
   CloseObject();
   WriteIndent();
   const std::string& prefix = *prefixes_.back();
   Write("<");
   WriteQualified(prefix, LOCALIZED_MESSAGE_ELEMENT);
   Write(">");
   WriteEscaped(*message);
   Write("</");
   WriteQualified(prefix, LOCALIZED_MESSAGE_ELEMENT);
   Write(">");
   WriteNewline();
   CloseObject();
}

// ---- Primitives

void SoapSerializationVisitor::WritePrimitive(const FieldContext* context, const Type* valueType,
                                              const char* xsdType, const std::string& text, bool escape)
{
   AnnotateOptional(context);
   ElementName element = NameValue(context, valueType);
   const std::string& prefix = *prefixes_.back();
   WriteIndent();
   // The whole element goes out in one write.
   std::string& out = element_;
   out.clear();
   out += '<';
   AppendQualified(out, prefix, *element.name);
   AppendRootAttributes(out, element.root, element.root);
   if (element.writeType) {
      out += " xsi:type=\"";
      out += xsdType;
      out += '"';
   }
   out += '>';
   if (escape) {
      Lattix::Xml::AppendEscapedText(out, text);
   } else {
      out += text;
   }
   out += "</";
   AppendQualified(out, prefix, *element.name);
   out += '>';
   if (indent_) {
      out += '\n';
   }
   Write(out);
}

void SoapSerializationVisitor::SerializeBool(const FieldContext* context, bool value)
{
   WritePrimitive(context, GetBoolType(), "xsd:boolean", value ? TRUE_TEXT : FALSE_TEXT, false);
}

void SoapSerializationVisitor::SerializeByte(const FieldContext* context, int8_t value)
{
   WritePrimitive(context, GetByteType(), "xsd:byte", std::to_string(static_cast<int>(value)), false);
}

void SoapSerializationVisitor::SerializeShort(const FieldContext* context, int16_t value)
{
   WritePrimitive(context, GetShortType(), "xsd:short", std::to_string(static_cast<int>(value)), false);
}

void SoapSerializationVisitor::SerializeInt(const FieldContext* context, int32_t value)
{
   WritePrimitive(context, GetIntType(), "xsd:int", std::to_string(value), false);
}

void SoapSerializationVisitor::SerializeLong(const FieldContext* context, int64_t value)
{
   WritePrimitive(context, GetLongType(), "xsd:long", std::to_string(value), false);
}

void SoapSerializationVisitor::SerializeFloat(const FieldContext* context, float value)
{
   WritePrimitive(context, GetFloatType(), "xsd:float", FormatFixed(static_cast<double>(value)), false);
}

void SoapSerializationVisitor::SerializeDouble(const FieldContext* context, double value)
{
   WritePrimitive(context, GetDoubleType(), "xsd:double", FormatFixed(value), false);
}

void SoapSerializationVisitor::SerializeString(const FieldContext* context, const std::string& value)
{
   WritePrimitive(context, GetStringType(), "xsd:string", value, true);
}

void SoapSerializationVisitor::SerializeDateTime(const FieldContext* context, const Lattix::System::DateTime& value)
{
   WritePrimitive(context, GetDateTimeType(), "xsd:dateTime", value.ToIso8601String(), false);
}

void SoapSerializationVisitor::SerializeUri(const FieldContext* context, const std::string& value)
{
   WritePrimitive(context, GetUriType(), "xsd:anyURI", value, true);
}

void SoapSerializationVisitor::SerializeBinary(const FieldContext* context, const Binary& value)
{
   WritePrimitive(context, GetBinaryType(), "xsd:base64Binary", Lattix::Base64EncodeBuffer(value), false);
}

void SoapSerializationVisitor::SerializePropertyPath(const FieldContext* context, const std::string& value)
{
   WritePrimitive(context, GetPropertyPathType(), "xsd:string", value, true);
}

void SoapSerializationVisitor::SerializeTypeName(const FieldContext* context, const std::string& value)
{
   WritePrimitive(context, GetTypeNameType(), "xsd:string", WireTypeName(value), true);
}

void SoapSerializationVisitor::SerializeMethodName(const FieldContext* context, const std::string& value)
{
   WritePrimitive(context, GetMethodNameType(), "xsd:string", WireMethodName(value), true);
}

void SoapSerializationVisitor::SerializeLink(const FieldContext* context, const std::string& key)
{
   const DataField* field = FieldOf(context);
   LATTIX_ASSERT(context == nullptr || field != nullptr);
   const std::string& name = field != nullptr ? field->GetName() : defaultName_;
   bool writeType = field == nullptr || field->GetType() == GetAnyType();
   const std::string& prefix = *prefixes_.back();
   AnnotateOptional(context);
   WriteIndent();
   Write("<");
   WriteQualified(prefix, name);
   if (writeType) {
      Write(" xsi:type=\"xsd:string\"");
   }
   Write(">");
   WriteEscaped(key);
   Write("</");
   WriteQualified(prefix, name);
   Write(">");
   WriteNewline();
}

void SoapSerializationVisitor::SerializeUnset(const FieldContext*)
{
}

// ---- Managed-object references

void SoapSerializationVisitor::WriteReferenceAttributes(const MoRef* value)
{
   Type* type = value->GetManagedType() != nullptr
                   ? Type::GetTypeForVersion(value->GetManagedType(), version_.Get())
                   : nullptr;
   if (type == nullptr) {
      type = GetManagedObjectType();
   }
   Write("type=\"");
   Write(type->GetWsdlName());
   Write("\"");
   if (!internal_) {
      return;
   }
   const std::string* guid = value->GetServerGuid();
   if (!IsValidServerGuid(guid)) {
      guid = &defaultServerGuid_;
   }
   if (IsValidServerGuid(guid)) {
      Write(" serverGuid=\"");
      WriteEscaped(*guid);
      Write("\"");
   }
}

// A root reference declares its namespace but not xsd and xsi.
void SoapSerializationVisitor::WriteRootReferenceStart(const MoRef* value)
{
   Write(defaultName_);
   if (!version_->GetWireId().empty()) {
      Write(" versionId=\"");
      WriteEscaped(version_->GetWireId());
      Write("\"");
   }
   Write(" ");
   WriteReferenceAttributes(value);
   const std::string& prefix = *prefixes_.back();
   const std::string& inScope = prefix.empty() ? defaultNamespace_ : prefix;
   Write(" xmlns=\"urn:");
   Write(inScope);
   Write("\"");
   WriteReferenceType(inScope != referenceNamespace_);
}

void SoapSerializationVisitor::WriteReferenceType(bool declare)
{
   if (declare) {
      Write(referenceDeclaration_);
   }
   Write(" xsi:type=\"");
   if (declare) {
      Write(referencePrefix_);
   }
   Write(REFERENCE_TYPE_NAME);
   Write("\"");
}

void SoapSerializationVisitor::SerializeMoRef(const FieldContext* context, const MoRef* value)
{
   AnnotateOptional(context);
   const std::string& prefix = *prefixes_.back();
   const std::string* name = &defaultName_;
   WriteIndent();
   Write("<");
   if (context == nullptr) {
      WriteRootReferenceStart(value);
   } else {
      // The reader knows the type only of a field declared as a plain reference.
      bool writeType = true;
      if (IsArrayElementWithoutName(context)) {
         name = &TopElementName();
      } else {
         name = &context->field->GetName();
         writeType = context->field->GetType() != value->GetType();
      }
      WriteQualified(prefix, *name);
      Write(" ");
      WriteReferenceAttributes(value);
      if (writeType) {
         WriteReferenceType(true);
      }
   }
   Write(">");
   WriteEscaped(value->GetId());
   Write("</");
   WriteQualified(prefix, *name);
   Write(">");
   WriteNewline();
}

} // namespace Soap
} // namespace Plexo
