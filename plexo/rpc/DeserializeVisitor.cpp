/*
 * Builds typed values by walking a type description and asking a visitor for the values it calls
 * for. Deserialize and DeserializeCollecting make a walker for one call; Run gets the root type
 * and version from the visitor, then Read dispatches on the type's kind, and objects, their
 * properties and arrays come back to Read for nested values. depth_ is shared by the whole
 * recursion and bounds it. A Begin call on the visitor is matched by its End call unless an
 * exception ends the walk. DeserializeFromReader and DeserializeFromXmlString go through
 * Soap::ReadSerializedObject instead of the walker.
 */
#include "plexo/rpc/DeserializeVisitor.h"

#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringReader.h"
#include "lib/misc/FuzzReach.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/parse/DocumentReader.h"
#include "plexo/soap/parse/SerializedObjectReader.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeSystemLogger.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"

namespace Plexo {

using Lattix::Service::Logger;

// Holds one nesting level for its scope. A data object, an array and an Any value take one each,
// so an Any holding an array of data objects uses three of the 64 levels.
class DeserializationWalker::DepthGuard {
public:
   explicit DepthGuard(DeserializationWalker* owner) : owner_(owner)
   {
      if (++owner_->depth_ > MAX_DEPTH) {
         // The destructor does not run when the constructor throws, so the level is given back
         // here. With depth_ at 64 the next guard makes it 65, and it is 64 again before the fault
         // leaves.
         --owner_->depth_;
         Lattix::Ref<Fault::InvalidRequest> fault(Fault::InvalidRequest::Create());
         fault->SetMessage("Value nested too deeply");
         fault->Throw();
      }
   }
   ~DepthGuard() { --owner_->depth_; }

private:
   DeserializationWalker* owner_;
};

// Only the visitor is held through a Ref. The collector and the reference context are plain
// pointers and must outlive the walker. version_ stays null until Run asks the visitor.
DeserializationWalker::DeserializationWalker(DeserializationVisitor* visitor, std::list<MissingProperty>* collector,
                                             Lattix::Object* referenceContext)
   : visitor_(visitor), version_(nullptr), collector_(collector), referenceContext_(referenceContext), depth_(0)
{
}

void DeserializationWalker::Run(Lattix::Ref<Any>& out)
{
   // Has to come first: it fills version_, which later decides the types and properties that are
   // read. A null root leaves out as the caller passed it, and EndDeserialize is still called.
   Type* root = visitor_->BeginDeserialize(version_);
   if (root != nullptr) {
      Read(nullptr, root, out);
   }
   visitor_->EndDeserialize();
}

namespace {

// Boxes a value the visitor found and otherwise resets out to null, so a found 0 or false stays
// distinct from an absent value.
template <class T, class Read>
void ReadBoxed(const FieldContext* context, Read read, Lattix::Ref<Any>& out)
{
   T value{};
   out = read(context, value) ? BoxValue<T>(value) : Lattix::Ref<Any>();
}

} // namespace

// Reads one value into out. Absence shows as a null out, but several paths return without touching
// it, so callers inside the walk pass an empty Ref. A null type means the declared type of the
// context's field and therefore needs a context with a field.
void DeserializationWalker::Read(const FieldContext* context, Type* type, Lattix::Ref<Any>& out)
{
   if (type == nullptr) {
      LATTIX_ASSERT(context != nullptr && context->field != nullptr);
      type = context->field->GetType();
   }
   type = Type::GetTypeForVersion(type, version_);
   // The visitor is not asked for anything in this case. A required property that was read through
   // here then counts as missing in ReadProperty.
   if (type == nullptr) {
      return;
   }
   DeserializationVisitor* v = visitor_.Get();
   switch (type->GetKind()) {
   case KIND_ANY: {
      DepthGuard guard(this);
      // The visitor names the concrete type, and the value is read with the same context, so it
      // still belongs to the same field and index.
      Type* actual = v->BeginAny(context);
      if (actual != nullptr) {
         // An Any that names Any again would recurse without getting closer to a value, so it is
         // refused, with the field's name as the message where there is one.
         if (actual->GetKind() == KIND_ANY) {
            throw Lattix::InvalidArgumentException(context != nullptr && context->field != nullptr
                                                      ? context->field->GetName()
                                                      : std::string("Invalid argument"));
         }
         Read(context, actual, out);
      }
      v->EndAny(context);
      return;
   }
   case KIND_BOOLEAN:
      return ReadBoxed<bool>(context, [v](const FieldContext* c, bool& x) { return v->ReadBool(c, x); }, out);
   case KIND_BYTE:
      return ReadBoxed<int8_t>(context, [v](const FieldContext* c, int8_t& x) { return v->ReadByte(c, x); }, out);
   case KIND_SHORT:
      return ReadBoxed<int16_t>(context, [v](const FieldContext* c, int16_t& x) { return v->ReadShort(c, x); }, out);
   case KIND_INT:
      return ReadBoxed<int32_t>(context, [v](const FieldContext* c, int32_t& x) { return v->ReadInt(c, x); }, out);
   case KIND_LONG:
      return ReadBoxed<int64_t>(context, [v](const FieldContext* c, int64_t& x) { return v->ReadLong(c, x); }, out);
   case KIND_FLOAT:
      return ReadBoxed<float>(context, [v](const FieldContext* c, float& x) { return v->ReadFloat(c, x); }, out);
   case KIND_DOUBLE:
      return ReadBoxed<double>(context, [v](const FieldContext* c, double& x) { return v->ReadDouble(c, x); }, out);
   case KIND_STRING:
      return ReadBoxed<std::string>(
         context, [v](const FieldContext* c, std::string& x) { return v->ReadString(c, x); }, out);
   case KIND_DATE_TIME:
      return ReadBoxed<Lattix::System::DateTime>(
         context, [v](const FieldContext* c, Lattix::System::DateTime& x) { return v->ReadDateTime(c, x); }, out);
   case KIND_URI:
      return ReadBoxed<Uri>(context, [v](const FieldContext* c, std::string& x) { return v->ReadUri(c, x); }, out);
   case KIND_BINARY:
      return ReadBoxed<Binary>(context, [v](const FieldContext* c, Binary& x) { return v->ReadBinary(c, x); }, out);
   case KIND_TYPE_NAME:
      return ReadBoxed<TypeName>(context, [v](const FieldContext* c, TypeName& x) { return v->ReadTypeName(c, x); },
                                 out);
   case KIND_METHOD_NAME:
      return ReadBoxed<MethodName>(
         context, [v](const FieldContext* c, MethodName& x) { return v->ReadMethodName(c, x); }, out);
   case KIND_PROPERTY_PATH:
      return ReadBoxed<PropertyPath>(
         context, [v](const FieldContext* c, PropertyPath& x) { return v->ReadPropertyPath(c, x); }, out);
   case KIND_ENUM: {
      std::string name;
      if (v->ReadEnum(context, name)) {
         // The visitor delivers only the name; the enum type turns it into a value. Without a
         // name, out stays untouched.
         NarrowToType<EnumType>(type)->CreateValue(name, out);
      }
      return;
   }
   case KIND_DATA_OBJECT: {
      // The visitor may answer with another type than the declared one, such as a derived type,
      // and the object is built from that answer.
      DataObjectType* actual = v->BeginDataObject(context);
      if (actual != nullptr) {
         ReadDataObject(actual, out);
      }
      v->EndDataObject(context);
      return;
   }
   case KIND_FAULT: {
      std::string message;
      DataObjectType* actual = v->BeginFault(context, message);
      if (actual != nullptr) {
         ReadDataObject(actual, out);
         // The message arrives from BeginFault, apart from the properties, and can be set only now
         // because ReadDataObject creates the fault object.
         NarrowToType<MethodFault>(out.Get())->SetMessage(message);
      }
      v->EndFault(context);
      return;
   }
   case KIND_MANAGED_OBJECT: {
      Lattix::Ref<MoRef> reference;
      if (v->ReadMoRef(context, reference, referenceContext_)) {
         out = reference.Get();
      }
      return;
   }
   case KIND_ARRAY:
      ReadArray(context, type, out);
      return;
   default:
      LATTIX_NOT_REACHED();
   }
}

// Creates the object in the form its type has in the document's version and fills it property by
// property.
void DeserializationWalker::ReadDataObject(Type* type, Lattix::Ref<Any>& out)
{
   DepthGuard guard(this);
   if (type == nullptr) {
      out = nullptr;
      return;
   }
   DataObjectType* reduced = static_cast<DataObjectType*>(Type::GetTypeForVersion(type, version_));
   if (reduced == nullptr) {
      return;
   }
   reduced->CreateInstance(out);
   // This plain pointer relies on out holding the object, so out must not be reassigned while the
   // loop runs.
   DataObject* object = NarrowToType<DataObject>(out.Get());
   // Properties are requested in the order of the type's list, whatever their order in the
   // document.
   for (DataPropertyImpl* property : reduced->GetPropertyList()) {
      if (version_ != nullptr && !property->IsVisibleIn(version_)) {
         // A property unknown to the document's version is never requested, so its absence raises
         // no exception. A required one is noted together with its object for the caller to fill
         // in; an optional one, or any when there is no collector, is passed over silently.
         if (!property->IsOptional() && collector_ != nullptr) {
            collector_->push_back(MissingProperty{property, Lattix::Ref<DataObject>(object)});
         }
         continue;
      }
      ReadProperty(object, property);
   }
}

// Reads one property and stores it through the setter for its kind, which spares simple values the
// boxing done in Read. When the document has no value no setter is called, and the property keeps
// what CreateInstance gave it.
void DeserializationWalker::ReadProperty(DataObject* object, const DataProperty* property)
{
   // Index -1 marks the property itself; array elements carry 0 to count - 1.
   FieldContext context{property, -1};
   DeserializationVisitor* v = visitor_.Get();
   Type* type = property->GetType();
   bool present = false;
   switch (type->GetKind()) {
   case KIND_BOOLEAN: {
      bool value = false;
      if ((present = v->ReadBool(&context, value))) {
         property->SetBool(object, value);
      }
      break;
   }
   case KIND_BYTE: {
      int8_t value = 0;
      if ((present = v->ReadByte(&context, value))) {
         property->SetByte(object, value);
      }
      break;
   }
   case KIND_SHORT: {
      int16_t value = 0;
      if ((present = v->ReadShort(&context, value))) {
         property->SetShort(object, value);
      }
      break;
   }
   case KIND_INT: {
      int32_t value = 0;
      if ((present = v->ReadInt(&context, value))) {
         property->SetInt(object, value);
      }
      break;
   }
   case KIND_LONG: {
      int64_t value = 0;
      if ((present = v->ReadLong(&context, value))) {
         property->SetLong(object, value);
      }
      break;
   }
   case KIND_FLOAT: {
      float value = 0;
      if ((present = v->ReadFloat(&context, value))) {
         property->SetFloat(object, value);
      }
      break;
   }
   case KIND_DOUBLE: {
      double value = 0;
      if ((present = v->ReadDouble(&context, value))) {
         property->SetDouble(object, value);
      }
      break;
   }
   case KIND_STRING:
   case KIND_TYPE_NAME:
   case KIND_METHOD_NAME:
   case KIND_PROPERTY_PATH: {
      std::string value;
      int32_t kind = type->GetKind();
      // These four kinds share a string value and SetString, and differ only in which visitor
      // method reads them.
      present = kind == KIND_STRING          ? v->ReadString(&context, value)
                : kind == KIND_TYPE_NAME     ? v->ReadTypeName(&context, value)
                : kind == KIND_METHOD_NAME   ? v->ReadMethodName(&context, value)
                                             : v->ReadPropertyPath(&context, value);
      if (present) {
         property->SetString(object, value);
      }
      break;
   }
   case KIND_DATE_TIME: {
      Lattix::System::DateTime value;
      if ((present = v->ReadDateTime(&context, value))) {
         property->SetDateTime(object, value);
      }
      break;
   }
   case KIND_URI: {
      std::string value;
      if ((present = v->ReadUri(&context, value))) {
         property->SetUri(object, value);
      }
      break;
   }
   case KIND_BINARY: {
      Binary value;
      if ((present = v->ReadBinary(&context, value))) {
         property->SetBinary(object, value);
      }
      break;
   }
   case KIND_ENUM: {
      std::string value;
      if ((present = v->ReadEnum(&context, value))) {
         property->SetEnumName(object, value);
      }
      break;
   }
   case KIND_MANAGED_OBJECT: {
      Lattix::Ref<MoRef> reference;
      if ((present = v->ReadMoRef(&context, reference, referenceContext_))) {
         property->SetObject(object, reference.Get());
      }
      break;
   }
   // Any values, data objects, faults and arrays take the general path. The null type makes Read
   // use the property's declared type.
   default: {
      Lattix::Ref<Any> value;
      Read(&context, nullptr, value);
      // An array that is there, empty or not, is present.
      present = value.Get() != nullptr;
      if (present) {
         property->SetObject(object, value.Get());
      }
      break;
   }
   }
   // Reached only for properties visible in the document's version, so a required one without a
   // value is an error of the document and ends the whole walk.
   if (!present && !property->IsOptional()) {
      throw Lattix::InvalidArgumentException(type->GetName() + "." + property->GetName());
   }
}

namespace {

// Reads count elements into an Array<T>. The result of read is ignored and an element is appended
// regardless, so positions and length hold: if the second of three ints is absent and value is
// left alone, the array gets 0 at index 1.
template <class T, class Read>
void ReadPrimitiveElements(const DataField* field, int32_t count, Read read, Lattix::Ref<Any>& out)
{
   Lattix::Ref<Array<T>> array(Array<T>::Create());
   for (int32_t i = 0; i < count; ++i) {
      FieldContext context{field, i};
      T value{};
      read(&context, value);
      array->Append(value);
   }
   out = array.Get();
}

} // namespace

void DeserializationWalker::ReadArray(const FieldContext* context, Type* arrayType, Lattix::Ref<Any>& out)
{
   Type* element = NarrowToType<ArrayType>(arrayType)->GetElementType();
   int32_t kind = element->GetKind();
   const DataField* field = context != nullptr ? context->field : nullptr;
   // An array directly inside an array is refused before the visitor is asked for a count. The
   // second log line needs a field, which a root array does not have.
   if (kind == KIND_ARRAY) {
      Logger* logger = GetTypeSystemLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "Failed to deserialize an array: type=%1", kind);
         if (field != nullptr) {
            Logger::Log(logger, Lattix::Service::LOG_ERROR, "Field name: %1 Field type: %2 Array type: %3",
                        field->GetName(), field->GetType()->GetName(), element->GetName());
         }
      }
      Lattix::Ref<Fault::SystemError> fault(Fault::SystemError::Create());
      fault->SetReason("internal error");
      fault->Throw();
   }
   DepthGuard guard(this);
   DeserializationVisitor* v = visitor_.Get();
   int32_t count = v->BeginArray(context);
   // The count is the document's word: nothing is sized by it unchecked.
   if (count < 0 || count > MAX_ARRAY_LENGTH) {
      // Counts from 0 to 1048576 pass; -1 or 1048577 stops here, before a container is created or
      // an element is read.
      throw Lattix::InvalidArgumentException("Invalid array length: " + std::to_string(count));
   }
   // The exemptions matter: a root array has no field, and in a field declared as Any the empty
   // array is itself the value, so both stay empty arrays instead of becoming null.
   if (count == 0 && field != nullptr && field->GetType()->GetKind() != KIND_ANY && field->IsOptional()) {
      // An empty optional array reads as unset; a required one stays an empty array.
      out = nullptr;
      // This early return skips the EndArray at the bottom, so the visitor's array has to be
      // closed here.
      v->EndArray(context);
      return;
   }
   switch (kind) {
   case KIND_BOOLEAN:
      ReadPrimitiveElements<bool>(field, count, [v](const FieldContext* c, bool& x) { v->ReadBool(c, x); }, out);
      break;
   case KIND_BYTE:
      ReadPrimitiveElements<int8_t>(field, count, [v](const FieldContext* c, int8_t& x) { v->ReadByte(c, x); }, out);
      break;
   case KIND_SHORT:
      ReadPrimitiveElements<int16_t>(field, count, [v](const FieldContext* c, int16_t& x) { v->ReadShort(c, x); },
                                     out);
      break;
   case KIND_INT:
      ReadPrimitiveElements<int32_t>(field, count, [v](const FieldContext* c, int32_t& x) { v->ReadInt(c, x); }, out);
      break;
   case KIND_LONG:
      ReadPrimitiveElements<int64_t>(field, count, [v](const FieldContext* c, int64_t& x) { v->ReadLong(c, x); }, out);
      break;
   case KIND_FLOAT:
      ReadPrimitiveElements<float>(field, count, [v](const FieldContext* c, float& x) { v->ReadFloat(c, x); }, out);
      break;
   case KIND_DOUBLE:
      ReadPrimitiveElements<double>(field, count, [v](const FieldContext* c, double& x) { v->ReadDouble(c, x); }, out);
      break;
   case KIND_STRING:
      ReadPrimitiveElements<std::string>(
         field, count, [v](const FieldContext* c, std::string& x) { v->ReadString(c, x); }, out);
      break;
   case KIND_DATE_TIME:
      ReadPrimitiveElements<Lattix::System::DateTime>(
         field, count, [v](const FieldContext* c, Lattix::System::DateTime& x) { v->ReadDateTime(c, x); }, out);
      break;
   case KIND_URI:
      ReadPrimitiveElements<std::string>(field, count,
                                         [v](const FieldContext* c, std::string& x) { v->ReadUri(c, x); }, out);
      break;
   case KIND_BINARY:
      ReadPrimitiveElements<Binary>(field, count, [v](const FieldContext* c, Binary& x) { v->ReadBinary(c, x); }, out);
      break;
   case KIND_TYPE_NAME:
      ReadPrimitiveElements<TypeName>(field, count,
                                      [v](const FieldContext* c, TypeName& x) { v->ReadTypeName(c, x); }, out);
      break;
   case KIND_METHOD_NAME:
      ReadPrimitiveElements<MethodName>(
         field, count, [v](const FieldContext* c, MethodName& x) { v->ReadMethodName(c, x); }, out);
      break;
   case KIND_PROPERTY_PATH:
      ReadPrimitiveElements<PropertyPath>(
         field, count, [v](const FieldContext* c, PropertyPath& x) { v->ReadPropertyPath(c, x); }, out);
      break;
   // Names are gathered first and converted in one call, since the enum type creates the array. An
   // element without a name still adds an entry, which keeps the count.
   case KIND_ENUM: {
      std::vector<std::string> names;
      for (int32_t i = 0; i < count; ++i) {
         FieldContext element{field, i};
         std::string name;
         v->ReadEnum(&element, name);
         names.push_back(name);
      }
      // Here element is the array's element type again; the FieldContext of the same name ended
      // with the loop.
      NarrowToType<EnumType>(element)->CreateArrayFromValues(names, out);
      break;
   }
   // Object-like elements: the container is picked by kind, then filled through Read, so each
   // element may have its own concrete type and nested values.
   default: {
      Lattix::Ref<Any> created;
      if (kind == KIND_ANY) {
         created = DataArray<Any>::Create();
      } else if (kind == KIND_MANAGED_OBJECT) {
         created = DataArray<MoRef>::Create();
      } else {
         NarrowToType<DataObjectType>(element)->CreateArrayInstance(created);
      }
      DataArrayBase* array = NarrowToType<DataArrayBase>(created.Get());
      for (int32_t i = 0; i < count; ++i) {
         FieldContext elementContext{field, i};
         // Must be a fresh Ref for each element. Read can return without touching it, and a shared
         // one would then append the previous element a second time.
         Lattix::Ref<Any> value;
         Read(&elementContext, element, value);
         array->AppendElement(value.Get());
      }
      out = created;
      break;
   }
   }
   v->EndArray(context);
}

// Without a collector, required properties that the document's version lacks are left unset and go
// unreported.
void Deserialize(DeserializationVisitor* visitor, Lattix::Ref<Any>& out, Lattix::Object* referenceContext)
{
   DeserializationWalker(visitor, nullptr, referenceContext).Run(out);
}

// Entries are added behind whatever the collector already holds; it is not cleared.
void DeserializeCollecting(DeserializationVisitor* visitor, std::list<MissingProperty>& collector,
                           Lattix::Ref<Any>& out, Lattix::Object* referenceContext)
{
   DeserializationWalker(visitor, &collector, referenceContext).Run(out);
}

// Parses the document, turns a refusal into a fault and then lets the filter complete the result.
void DeserializeFromReader(Lattix::Reader* reader, Lattix::Ref<Any>& out, Version* version, Type* expectedType,
                           ResultFilter* filter, const Soap::Parse::ReferenceContext& referenceContext)
{
   Soap::Parse::DocumentReader documentReader(Soap::Parse::DocumentReader::SERIALIZED_OBJECT);
   std::string log;
   // On false, log holds the reason, which serves both the log line and the fault's message.
   // Exceptions from the parser are not caught here and reach the caller as they are.
   if (!Soap::ReadSerializedObject(documentReader, reader, expectedType, version, out, log, referenceContext)) {
      Logger* logger = GetTypeSystemLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "%1", log);
      }
      Lattix::Ref<Fault::InvalidRequest> fault(Fault::InvalidRequest::Create());
      // The caller's exception carries why the document was refused.
      fault->SetMessage(log);
      fault->Throw();
   }
   const std::list<MissingProperty>& unset = documentReader.GetUnsetFields();
   if (!unset.empty() && filter != nullptr) {
      // The document reader's list is const, so the filter gets a copy. This runs after the read
      // has succeeded; with a null filter the unset properties stay as they are.
      std::list<MissingProperty> pending(unset.begin(), unset.end());
      filter->Patch(nullptr, pending);
   }
}

// Wraps the text in a reader, held by a local Ref until the read is over, and otherwise behaves as
// DeserializeFromReader does.
void DeserializeFromXmlString(const std::string& text, Lattix::Ref<Any>& out, Version* version, Type* expectedType,
                              ResultFilter* filter, const Soap::Parse::ReferenceContext& referenceContext)
{
   Lattix::Ref<Lattix::StringReader> reader;
   Lattix::CreateStringReader(text, reader);
   FUZZ_REACHED("Plexo::DeserializeFromXmlString");
   DeserializeFromReader(reader.Get(), out, version, expectedType, filter, referenceContext);
}

} // namespace Plexo
