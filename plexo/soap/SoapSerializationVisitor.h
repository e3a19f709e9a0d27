#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "lattix/main/StackAllocated.h"
#include "lattix/main/Writer.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {

// Writes one value (or a run of sibling values) as SOAP 1.1 XML straight
// into a writer: an element per field or array element, xsi:type where the
// reader could not know the type, references with their type attribute,
// faults plain or wrapped. Lives on its caller's stack for one serialisation.
class SoapSerializationVisitor : public SerializationVisitor, private Lattix::StackAllocated {
public:
   enum Flags : int32_t {
      // Every fault as a LocalizedMethodFault wrapper; without it a root fault is written plain.
      WRAP_FAULTS = 1,
      INDENT = 2,
      // With INDENT: comment lines before optional values and around arrays.
      ANNOTATE = 4,
   };

   // A null server GUID is the empty one; a null default name is "obj".
   SoapSerializationVisitor(Lattix::Writer* writer, Version* version, const std::string* serverGuid,
                            const std::string* defaultName, int32_t flags);
   ~SoapSerializationVisitor();

   SoapSerializationVisitor(const SoapSerializationVisitor&) = delete;
   SoapSerializationVisitor& operator=(const SoapSerializationVisitor&) = delete;

   Version* BeginSerialize(const FieldContext* context, const Any* root) override;
   void EndSerialize(const FieldContext* context) override;
   void BeginDataObject(const FieldContext* context, const Any* object) override;
   void EndDataObject(const FieldContext* context) override;
   void BeginArray(const FieldContext* context, const Any* array) override;
   void EndArray(const FieldContext* context) override;
   void BeginFault(const FieldContext* context, const MethodFault* fault) override;
   void EndFault(const FieldContext* context) override;
   void SerializeBool(const FieldContext* context, bool value) override;
   void SerializeByte(const FieldContext* context, int8_t value) override;
   void SerializeShort(const FieldContext* context, int16_t value) override;
   void SerializeInt(const FieldContext* context, int32_t value) override;
   void SerializeLong(const FieldContext* context, int64_t value) override;
   void SerializeFloat(const FieldContext* context, float value) override;
   void SerializeDouble(const FieldContext* context, double value) override;
   void SerializeString(const FieldContext* context, const std::string& value) override;
   void SerializeDateTime(const FieldContext* context, const Lattix::System::DateTime& value) override;
   void SerializeUri(const FieldContext* context, const std::string& value) override;
   void SerializeBinary(const FieldContext* context, const Binary& value) override;
   void SerializeMoRef(const FieldContext* context, const MoRef* value) override;
   void SerializeLink(const FieldContext* context, const std::string& key) override;
   void SerializeEnum(const FieldContext* context, const EnumType* type, const std::string& name) override;
   void SerializePropertyPath(const FieldContext* context, const std::string& value) override;
   void SerializeTypeName(const FieldContext* context, const std::string& value) override;
   void SerializeMethodName(const FieldContext* context, const std::string& value) override;
   void SerializeUnset(const FieldContext* context) override;

private:
   // How the element of one value is named and whether it carries xsi:type.
   struct ElementName {
      const std::string* name;
      bool writeType;
      bool root;
   };

   ElementName NameValue(const FieldContext* context, const Type* valueType) const;
   const std::string& TopElementName() const;
   const std::string& TypeNamespace(const Type* type) const;
   const std::string* ComputePrefix(const std::string* inherited, const Type* type, const char* typeName);
   void OpenElement(const std::string& name, const Type* type, const char* typeName, bool omitType,
                    bool rootNamespace, bool rootSchema);
   void CloseElement();
   void OpenObject(const ElementName& element, const Type* type);
   void CloseObject();
   bool HasArrayWrapper(const FieldContext* context) const;
   void WritePrimitive(const FieldContext* context, const Type* valueType, const char* xsdType,
                       const std::string& text, bool escape);
   void WriteReferenceAttributes(const MoRef* value);
   void WriteRootReferenceStart(const MoRef* value);
   // With declare, the reference namespace's declaration and prefix.
   void WriteReferenceType(bool declare);
   void AppendRootAttributes(std::string& out, bool rootNamespace, bool rootSchema) const;
   void WriteQualified(const std::string& prefix, const std::string& name);
   static void AppendQualified(std::string& out, const std::string& prefix, const std::string& name);
   void WriteQualified(const std::string& prefix, const char* name);
   void WriteIndent();
   void WriteNewline();
   void Annotate(const char* text);
   void AnnotateOptional(const FieldContext* context);
   void Write(const char* text);
   void Write(const std::string& text);
   void WriteEscaped(const std::string& text);

   Lattix::Ref<Lattix::Writer> writer_;
   Lattix::Ref<Version> version_;
   std::string defaultServerGuid_;
   std::string defaultName_;
   bool wrapFaults_;
   bool indent_;
   bool annotate_;
   // Innermost last; for a wrapped fault its message text sits on top.
   std::vector<const std::string*> elementNames_;
   // The namespace prefix in force per open scope, innermost last.
   std::vector<const std::string*> prefixes_;
   std::string pendingDeclaration_;
   // A tag or primitive element as it is put together, kept for its capacity.
   std::string element_;
   std::string defaultNamespace_;
   std::string referenceNamespace_;
   std::string referencePrefix_;
   std::string referenceDeclaration_;
   bool singleNamespace_;
   bool internal_;
   int32_t depth_;
};

} // namespace Soap
} // namespace Plexo
