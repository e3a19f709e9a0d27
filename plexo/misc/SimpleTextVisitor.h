#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "lattix/system/DateTime.h"
#include "plexo/rpc/SerializeVisitor.h"

namespace Plexo {

class MoRef;
class Type;

// Renders a value as indented text for logs and messages; lives on the
// stack for one rendering. The formatting hooks can be overridden.
class SimpleTextVisitor : public SerializationVisitor {
public:
   // The writer must not be null.
   SimpleTextVisitor(int32_t options, Lattix::Writer* writer);
   SimpleTextVisitor(const SimpleTextVisitor&) = delete;
   SimpleTextVisitor& operator=(const SimpleTextVisitor&) = delete;
   virtual ~SimpleTextVisitor() = default;

   Version* BeginSerialize(const FieldContext* context, const Any* value) override;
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

protected:
   virtual void WriteText(const std::string& text);
   virtual void WriteIndent();
   virtual void WriteNewline();
   virtual void WriteSeparator(int32_t position);
   virtual void WriteObjectOpen();
   virtual void WriteObjectClose();
   virtual void WriteArrayOpen();
   virtual void WriteArrayClose();
   virtual void WriteFieldName(const std::string& name);
   virtual void WriteTypeName(const std::string& typeName);
   virtual void WriteRaw(const std::string& text);
   virtual void WriteNull(bool required);
   virtual void WriteUnset(bool required);
   virtual std::string FormatBool(bool value);
   virtual std::string FormatInteger(int64_t value);
   virtual std::string FormatDouble(double value);
   virtual std::string Quote(const std::string& text);
   virtual std::string FormatDateTime(const Lattix::System::DateTime& value);
   virtual std::string FormatMoRef(const MoRef* value);
   virtual std::string FormatLink(const std::string& typeName, const std::string& key);

private:
   void BeginItem(const FieldContext* context);
   void EndItem(const FieldContext* context);
   void WriteScalar(const FieldContext* context, const std::string& text);
   void PushLevel(int32_t items, Type* elementType);
   int32_t PopLevel();
   void CheckStartingState() const;

   std::vector<int32_t> levels_;
   std::vector<int32_t> positions_;
   bool objectOpen_;
   std::vector<Type*> elementTypes_;
   int32_t options_;
   Lattix::Ref<Lattix::Writer> writer_;
};

} // namespace Plexo
