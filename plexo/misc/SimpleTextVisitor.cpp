#include "plexo/misc/SimpleTextVisitor.h"

#include <cinttypes>
#include <algorithm>
#include <cstdio>

#include "lattix/main/Panic.h"
#include "plexo/misc/ValueText.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/ValueDiff.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Plexo {

namespace {

constexpr size_t BYTES_PER_LINE = 16;
constexpr size_t BYTES_PER_GROUP = 4;
// A binary field of more bytes than this is written as a block of lines.
constexpr size_t INLINE_BINARY_LIMIT = 16;
const char* const INDENT = "   ";
const char* const NOT_SHOWN = "(not shown)";

bool HasItem(const FieldContext* context)
{
   return context != nullptr && (context->field != nullptr || context->index >= 0);
}

bool IsRequired(const FieldContext* context)
{
   return context != nullptr && context->field != nullptr && !context->field->IsOptional();
}

bool IsObjectLikeKind(const Type* type)
{
   return type != nullptr && (type->GetKind() == KIND_DATA_OBJECT || type->GetKind() == KIND_FAULT);
}

Type* ElementTypeOf(Type* arrayType)
{
   ArrayType* array = dynamic_cast<ArrayType*>(arrayType);
   return array != nullptr ? array->GetElementType() : nullptr;
}

} // namespace

SimpleTextVisitor::SimpleTextVisitor(int32_t options, Lattix::Writer* writer)
   : levels_{0}, positions_{0}, objectOpen_(true), elementTypes_{nullptr}, options_(options), writer_(writer)
{
   LATTIX_ASSERT(writer != nullptr);
}

void SimpleTextVisitor::CheckStartingState() const
{
   LATTIX_ASSERT(levels_.size() == 1 && positions_.size() == 1 && elementTypes_.size() == 1);
}

void SimpleTextVisitor::PushLevel(int32_t items, Type* elementType)
{
   levels_.push_back(items);
   positions_.push_back(0);
   elementTypes_.push_back(elementType);
}

int32_t SimpleTextVisitor::PopLevel()
{
   LATTIX_ASSERT(levels_.size() > 1);
   int32_t items = levels_.back();
   levels_.pop_back();
   positions_.pop_back();
   elementTypes_.pop_back();
   return items;
}

void SimpleTextVisitor::BeginItem(const FieldContext* context)
{
   if (!HasItem(context)) {
      return;
   }
   WriteIndent();
   if (context->index < 0 && context->field != nullptr) {
      WriteFieldName(context->field->GetName());
   }
}

void SimpleTextVisitor::EndItem(const FieldContext* context)
{
   if (!HasItem(context)) {
      return;
   }
   int32_t position = positions_.back()++;
   WriteSeparator(position);
   WriteNewline();
}

void SimpleTextVisitor::WriteScalar(const FieldContext* context, const std::string& text)
{
   BeginItem(context);
   bool hide = (options_ & TEXT_HIDE_SECRETS) != 0 && context != nullptr && IsHiddenField(context->field);
   WriteText(hide ? NOT_SHOWN : text);
   EndItem(context);
}

Version* SimpleTextVisitor::BeginSerialize(const FieldContext*, const Any*)
{
   CheckStartingState();
   return nullptr;
}

void SimpleTextVisitor::EndSerialize(const FieldContext*)
{
   CheckStartingState();
}

void SimpleTextVisitor::BeginDataObject(const FieldContext* context, const Any* object)
{
   const DataObjectType* type = nullptr;
   if (object != nullptr) {
      type = NarrowToType<DataObject>(object)->GetDataObjectType();
   } else {
      LATTIX_ASSERT(context != nullptr && context->field != nullptr);
      type = NarrowToType<DataObjectType>(context->field->GetType());
   }
   BeginItem(context);
   WriteTypeName(type->GetName());
   LATTIX_ASSERT(objectOpen_);
   objectOpen_ = object != nullptr;
   if (objectOpen_) {
      WriteObjectOpen();
      WriteNewline();
   } else {
      WriteNull(IsRequired(context));
   }
   PushLevel(static_cast<int32_t>(type->GetPropertyList().size()), nullptr);
}

void SimpleTextVisitor::EndDataObject(const FieldContext* context)
{
   PopLevel();
   if (objectOpen_) {
      WriteIndent();
      WriteObjectClose();
   }
   objectOpen_ = true;
   EndItem(context);
}

void SimpleTextVisitor::BeginArray(const FieldContext* context, const Any* array)
{
   const DataField* field = context != nullptr ? context->field : nullptr;
   LATTIX_ASSERT(array != nullptr || field != nullptr);
   BeginItem(context);
   Type* declared = nullptr;
   if (field != nullptr) {
      declared = ElementTypeOf(field->IsLink() ? field->GetLinkType() : field->GetType());
   }
   Type* actual = array != nullptr ? ElementTypeOf(array->GetType()) : declared;
   Type* shown = actual;
   if (field != nullptr && field->IsLink()) {
      shown = declared;
   } else if (actual != nullptr && actual->GetKind() == KIND_MANAGED_OBJECT && declared != nullptr) {
      shown = declared;
   }
   WriteTypeName(shown != nullptr ? shown->GetName() : std::string());
   WriteArrayOpen();
   int32_t length = array != nullptr ? GetCollectionLength(array) : 0;
   if (length > 0) {
      WriteNewline();
   }
   PushLevel(length, shown);
}

void SimpleTextVisitor::EndArray(const FieldContext* context)
{
   if (PopLevel() > 0) {
      WriteIndent();
   }
   WriteArrayClose();
   EndItem(context);
}

void SimpleTextVisitor::BeginFault(const FieldContext* context, const MethodFault* fault)
{
   BeginDataObject(context, fault);
}

void SimpleTextVisitor::EndFault(const FieldContext* context)
{
   EndDataObject(context);
}

void SimpleTextVisitor::SerializeBool(const FieldContext* context, bool value)
{
   WriteScalar(context, FormatBool(value));
}

void SimpleTextVisitor::SerializeByte(const FieldContext* context, int8_t value)
{
   WriteScalar(context, FormatInteger(value));
}

void SimpleTextVisitor::SerializeShort(const FieldContext* context, int16_t value)
{
   WriteScalar(context, FormatInteger(value));
}

void SimpleTextVisitor::SerializeInt(const FieldContext* context, int32_t value)
{
   WriteScalar(context, FormatInteger(value));
}

void SimpleTextVisitor::SerializeLong(const FieldContext* context, int64_t value)
{
   WriteScalar(context, FormatInteger(value));
}

void SimpleTextVisitor::SerializeFloat(const FieldContext* context, float value)
{
   WriteScalar(context, FormatDouble(value));
}

void SimpleTextVisitor::SerializeDouble(const FieldContext* context, double value)
{
   WriteScalar(context, FormatDouble(value));
}

void SimpleTextVisitor::SerializeString(const FieldContext* context, const std::string& value)
{
   const DataField* field = context != nullptr ? context->field : nullptr;
   if (field != nullptr && field->IsSecret()) {
      WriteScalar(context, value);
   } else if (field != nullptr && field->IsLink()) {
      SerializeLink(context, value);
   } else {
      WriteScalar(context, Quote(value));
   }
}

void SimpleTextVisitor::SerializeDateTime(const FieldContext* context, const Lattix::System::DateTime& value)
{
   WriteScalar(context, FormatDateTime(value));
}

void SimpleTextVisitor::SerializeUri(const FieldContext* context, const std::string& value)
{
   WriteScalar(context, Quote(value));
}

void SimpleTextVisitor::SerializeBinary(const FieldContext* context, const Binary& value)
{
   BeginItem(context);
   if (!value.empty()) {
      bool block = context != nullptr && context->field != nullptr && value.size() > INLINE_BINARY_LIMIT;
      if (block) {
         WriteNewline();
         PushLevel(1, nullptr);
         WriteIndent();
      }
      for (size_t start = 0; start < value.size(); start += BYTES_PER_LINE) {
         if (start > 0) {
            WriteNewline();
            WriteIndent();
         }
         size_t end = std::min(value.size(), start + BYTES_PER_LINE);
         std::string line;
         for (size_t i = start; i < end; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof(hex), "%02x", value[i]);
            line += hex;
            if ((i - start) % BYTES_PER_GROUP == BYTES_PER_GROUP - 1 && i + 1 < end) {
               line += ' ';
            }
         }
         WriteText(line);
      }
      if (block) {
         PopLevel();
      }
   }
   EndItem(context);
}

void SimpleTextVisitor::SerializeMoRef(const FieldContext* context, const MoRef* value)
{
   WriteScalar(context, FormatMoRef(value));
}

void SimpleTextVisitor::SerializeLink(const FieldContext* context, const std::string& key)
{
   if (context == nullptr || key.empty() || context->field == nullptr) {
      return;
   }
   Type* linkType = context->field->GetLinkType();
   if (context->field->IsArray()) {
      linkType = ElementTypeOf(linkType);
   }
   WriteScalar(context, FormatLink(linkType != nullptr ? linkType->GetName() : std::string(), key));
}

void SimpleTextVisitor::SerializeEnum(const FieldContext* context, const EnumType*, const std::string& name)
{
   SerializeString(context, name);
}

void SimpleTextVisitor::SerializePropertyPath(const FieldContext* context, const std::string& value)
{
   SerializeString(context, value);
}

void SimpleTextVisitor::SerializeTypeName(const FieldContext* context, const std::string& value)
{
   SerializeString(context, value);
}

void SimpleTextVisitor::SerializeMethodName(const FieldContext* context, const std::string& value)
{
   SerializeString(context, value);
}

void SimpleTextVisitor::SerializeUnset(const FieldContext* context)
{
   bool required = IsRequired(context);
   if (!required && (options_ & TEXT_OMIT_UNSET) != 0) {
      return;
   }
   if (context != nullptr && context->index >= 0 && IsObjectLikeKind(elementTypes_.back())) {
      BeginItem(context);
      WriteTypeName(elementTypes_.back()->GetName());
      WriteNull(required);
      EndItem(context);
   } else if (context != nullptr && context->field != nullptr && IsObjectLikeKind(context->field->GetType())) {
      BeginDataObject(context, nullptr);
      EndDataObject(context);
   } else {
      BeginItem(context);
      WriteUnset(required);
      EndItem(context);
   }
}

void SimpleTextVisitor::WriteText(const std::string& text)
{
   writer_->Write(text.data(), static_cast<int32_t>(text.size()));
}

void SimpleTextVisitor::WriteIndent()
{
   if ((options_ & TEXT_SINGLE_LINE) != 0) {
      return;
   }
   for (size_t level = 1; level < levels_.size(); ++level) {
      WriteText(INDENT);
   }
}

void SimpleTextVisitor::WriteNewline()
{
   if ((options_ & TEXT_SINGLE_LINE) == 0) {
      WriteText("\n");
   }
}

void SimpleTextVisitor::WriteSeparator(int32_t position)
{
   int32_t items = levels_.back();
   if (items > 1 && position < items - 1) {
      // The line break follows in the indented form; on one line a space does.
      WriteText((options_ & TEXT_SINGLE_LINE) != 0 ? ", " : ",");
   }
}

void SimpleTextVisitor::WriteObjectOpen()
{
   WriteText("{");
}

void SimpleTextVisitor::WriteObjectClose()
{
   WriteText("}");
}

void SimpleTextVisitor::WriteArrayOpen()
{
   WriteText("[");
}

void SimpleTextVisitor::WriteArrayClose()
{
   WriteText("]");
}

void SimpleTextVisitor::WriteFieldName(const std::string& name)
{
   if (!name.empty()) {
      WriteText(name + " = ");
   }
}

void SimpleTextVisitor::WriteTypeName(const std::string& typeName)
{
   if ((options_ & TEXT_NO_TYPE_NAMES) == 0) {
      WriteText("(" + typeName + ") ");
   }
}

void SimpleTextVisitor::WriteRaw(const std::string& text)
{
   WriteText(text);
}

void SimpleTextVisitor::WriteNull(bool required)
{
   WriteText(required ? "nullRequiredField" : "null");
}

void SimpleTextVisitor::WriteUnset(bool required)
{
   WriteText(required ? "<unsetRequiredField>" : "<unset>");
}

std::string SimpleTextVisitor::FormatBool(bool value)
{
   return value ? "true" : "false";
}

std::string SimpleTextVisitor::FormatInteger(int64_t value)
{
   char text[24];
   if ((options_ & TEXT_HEX_INTEGERS) != 0) {
      std::snprintf(text, sizeof(text), "0x%" PRIx64, static_cast<uint64_t>(value));
   } else {
      std::snprintf(text, sizeof(text), "%" PRId64, value);
   }
   return text;
}

std::string SimpleTextVisitor::FormatDouble(double value)
{
   char text[512];
   std::snprintf(text, sizeof(text), "%lf", value);
   return text;
}

std::string SimpleTextVisitor::Quote(const std::string& text)
{
   return "\"" + text + "\"";
}

std::string SimpleTextVisitor::FormatDateTime(const Lattix::System::DateTime& value)
{
   return "\"" + value.ToIso8601String() + "\"";
}

std::string SimpleTextVisitor::FormatMoRef(const MoRef* value)
{
   if (value == nullptr) {
      return "null";
   }
   return "'" + value->ToStringWithServerGuid() + "'";
}

std::string SimpleTextVisitor::FormatLink(const std::string& typeName, const std::string& key)
{
   if (typeName.empty() && key.empty()) {
      return "null";
   }
   return "<" + typeName + ":" + key + ">";
}

void SerializeAsTextTo(Lattix::Writer* writer, const Any* value, int32_t options)
{
   SimpleTextVisitor visitor(options, writer);
   Serialize(value, &visitor, SERIALIZE_FAULT_MESSAGE | SERIALIZE_LENIENT);
}

} // namespace Plexo
