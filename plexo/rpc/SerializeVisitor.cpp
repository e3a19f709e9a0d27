/*
 * Walks a value and reports it to a visitor: begin and end calls around objects, faults and
 * arrays, and one call for each simple value. A stack of entries takes the place of recursion: an
 * object or an array of objects pushes its end first and then its members in reverse, so that they
 * pop in order and the end follows them. Run gets the version from the visitor, and that version
 * decides which fields and types are written. The free functions at the end run this walk for
 * whole values, named fields, a writer and an XML string.
 */
#include "plexo/rpc/SerializeVisitor.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/misc/ScratchStringWriter.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/SoapSerializationVisitor.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeSystemLogger.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;

const TypeRef MSG_TYPE = {KIND_STRING, "string", "string", "pandl.version.version0"};
const FieldRecord MSG_RECORD = {&MSG_TYPE, FIELD_OPTIONAL, "msg", nullptr, "pandl.version.version0"};

// The "msg" field written at the end of a fault; made on first use, when the
// versions are registered.
const DataField* GetMessageField()
{
   static const FieldImpl<DataField> field(&MSG_RECORD);
   return &field;
}

// Reads a value straight from its storage. Nothing checks T, so the caller must pick it by the
// kind; a wrong pair would read the storage as another type.
template <class T>
const T& Stored(const void* value)
{
   return *static_cast<const T*>(value);
}

// Reads a value out of its Primitive wrapper. T is the wrapper's own type, so a URI is Uri here,
// while in plain storage it is read as std::string.
template <class T>
const T& Boxed(const Any* value)
{
   return NarrowToType<Primitive<T>>(value)->GetValue();
}

// A named value fits its field: the declared type is Any or has the value's
// kind; an object is of the declared type or derives from it; an array's
// elements have the declared element kind, and where their type differs they
// are references or objects of a derived type, as the fields accept them.
bool FitsField(const Type* declared, const Any* value)
{
   const Type* actual = value->GetType();
   if (declared->GetKind() == KIND_ANY) {
      return true;
   }
   if (declared->GetKind() != actual->GetKind()) {
      return false;
   }
   if (declared->GetKind() == KIND_DATA_OBJECT || declared->GetKind() == KIND_FAULT) {
      return static_cast<const DataObjectType*>(actual)->IsSubtypeOf(declared);
   }
   if (declared->GetKind() != KIND_ARRAY) {
      return true;
   }
   const Type* declaredElement = static_cast<const ArrayType*>(declared)->GetElementType();
   const Type* actualElement = static_cast<const ArrayType*>(actual)->GetElementType();
   if (declaredElement == actualElement) {
      return true;
   }
   if (declaredElement->GetKind() != actualElement->GetKind()) {
      return false;
   }
   switch (actualElement->GetKind()) {
   case KIND_MANAGED_OBJECT:
      // Managed object references fit whatever type either side declares for them.
      return true;
   case KIND_DATA_OBJECT:
   case KIND_FAULT:
      return static_cast<const DataObjectType*>(actualElement)->IsSubtypeOf(declaredElement);
   // Two different enum types share a kind but not their names, so an array of one does not fit a
   // field of the other.
   default:
      return false;
   }
}

} // namespace

// The version stays null until Run gets it from the visitor.
SerializationWalker::SerializationWalker(SerializationVisitor* visitor, int32_t flags)
   : visitor_(visitor), version_(nullptr), flags_(flags)
{
}

// With no version, every type passes.
bool SerializationWalker::Includes(const Type* type) const
{
   return version_ == nullptr || version_->IsCompatible(type->GetVersion());
}

// Returns true or throws, so callers can ignore the result. An unset required int is refused, but
// it passes when the flags hold SERIALIZE_LENIENT.
bool SerializationWalker::CheckUnset(const DataField* field) const
{
   // An unset required array is written as an empty one: the field descriptors
   // report an empty array as unset, so this is how empty arrays travel.
   if (field->IsOptional() || (flags_ & SERIALIZE_LENIENT) != 0 || field->IsArray()) {
      return true;
   }
   Logger* logger = GetTypeSystemLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Logger::Log(logger, Lattix::Service::LOG_ERROR,
                  "Unset non-optional property (name: %1, type: %2) was found. This is considered a PANDL violation.",
                  field->GetName(), field->GetType()->GetName());
   }
   // Outside input can leave a required value unset: refuse it, do not abort.
   throw Lattix::NotInitializedException(field->GetType()->GetName(), field->GetName());
}

void SerializationWalker::Run(const DataField* field, const Any* value)
{
   if (field == nullptr) {
      // A null value without a field writes nothing, and the visitor gets neither a begin nor an
      // end call.
      if (value == nullptr) {
         return;
      }
      version_ = visitor_->BeginSerialize(nullptr, value);
      // There is no field to name the value, so the entry is marked to give the visitor a null
      // context. The Any type makes Visit take the real type from the value itself.
      stack_.push_back(Entry{value, FieldContext{nullptr, -1}, true, GetAnyType(), false});
      Walk();
      visitor_->EndSerialize(nullptr);
      return;
   }
   FieldContext context{field, -1};
   version_ = visitor_->BeginSerialize(&context, value);
   // A field hidden in this version still gets its begin and end calls, with nothing between them.
   if (version_ == nullptr || field->IsVisibleIn(version_)) {
      if (value == nullptr) {
         VisitUnset(Entry{nullptr, context, false, field->GetType(), false}, &context);
      } else {
         // From here on the walk follows the value's own type and does not compare it with the
         // field again.
         LATTIX_ASSERT(FitsField(field->GetType(), value));
         stack_.push_back(Entry{value, context, false, GetAnyType(), false});
         Walk();
      }
   }
   visitor_->EndSerialize(&context);
}

void SerializationWalker::Walk()
{
   while (!stack_.empty()) {
      // Copied and popped before the visit, because visiting pushes onto the same stack and may
      // move its storage.
      Entry entry = stack_.back();
      stack_.pop_back();
      Visit(entry);
   }
}

void SerializationWalker::VisitUnset(const Entry& entry, const FieldContext* context)
{
   const DataField* field = entry.context.field;
   if (field == nullptr) {
      visitor_->SerializeUnset(context);
      return;
   }
   // An index of -1 stands for the field itself. Array elements count from 0, and a null element
   // skips this check.
   if (entry.context.index == -1) {
      CheckUnset(field);
   }
   if (field->IsArray() && !field->IsOptional()) {
      // The array passed here is null, so a visitor has to cope with a begin call that has no
      // array behind it.
      visitor_->BeginArray(context, nullptr);
      visitor_->EndArray(context);
   } else {
      visitor_->SerializeUnset(context);
   }
}

// Takes the entry by value because the context handed to the visitor points into it. That pointer
// is good only until this call returns, whatever happens to the stack meanwhile.
void SerializationWalker::Visit(Entry entry)
{
   const FieldContext* context = entry.noContext ? nullptr : &entry.context;
   if (entry.value == nullptr) {
      VisitUnset(entry, context);
      return;
   }
   // The kind also tells what the value pointer means: for simple kinds and enums it is the bare
   // storage of a field, for objects, references and arrays it is an Any.
   int32_t kind = entry.type->GetKind();
   switch (kind) {
   case KIND_ANY:
      // VisitAny swaps in the value's real type before an end entry is pushed, so no end entry has
      // the kind Any.
      LATTIX_ASSERT(!entry.end);
      VisitAny(entry, context);
      return;
   case KIND_URI:
   case KIND_BINARY:
      // URI and binary are tested against the version, unlike the other primitive kinds, which go
      // through the default case.
      if (!Includes(entry.type)) {
         return;
      }
      VisitPrimitive(kind, entry.value, context);
      return;
   case KIND_ENUM:
      if (Includes(entry.type)) {
         const EnumType* type = static_cast<const EnumType*>(entry.type);
         // Enum storage is an int32_t, which the type turns into the name that is written.
         visitor_->SerializeEnum(context, type, type->GetValueName(Stored<int32_t>(entry.value)));
      }
      return;
   case KIND_DATA_OBJECT:
   case KIND_FAULT:
      if (entry.end) {
         EndObject(entry, context);
      } else {
         BeginObject(entry, context);
      }
      return;
   case KIND_MANAGED_OBJECT:
      visitor_->SerializeMoRef(context, static_cast<const MoRef*>(static_cast<const Any*>(entry.value)));
      return;
   case KIND_ARRAY:
      // An end entry exists only because its begin went out, so it is written without another
      // version test; skipping it would leave the array open.
      if (entry.end) {
         visitor_->EndArray(context);
      } else if (Includes(entry.type)) {
         BeginArray(entry, context);
      }
      return;
   default:
      LATTIX_ASSERT(IsPrimitiveKind(kind));
      VisitPrimitive(kind, entry.value, context);
      return;
   }
}

// Serves field storage, where the value lies bare. VisitBoxed is its twin for values wrapped in an
// Any, and a new primitive kind needs a case in both.
void SerializationWalker::VisitPrimitive(int32_t kind, const void* value, const FieldContext* context)
{
   switch (kind) {
   case KIND_BOOLEAN:
      visitor_->SerializeBool(context, Stored<bool>(value));
      return;
   case KIND_BYTE:
      visitor_->SerializeByte(context, Stored<int8_t>(value));
      return;
   case KIND_SHORT:
      visitor_->SerializeShort(context, Stored<int16_t>(value));
      return;
   case KIND_INT:
      visitor_->SerializeInt(context, Stored<int32_t>(value));
      return;
   case KIND_LONG:
      visitor_->SerializeLong(context, Stored<int64_t>(value));
      return;
   case KIND_FLOAT:
      visitor_->SerializeFloat(context, Stored<float>(value));
      return;
   case KIND_DOUBLE:
      visitor_->SerializeDouble(context, Stored<double>(value));
      return;
   case KIND_STRING:
      visitor_->SerializeString(context, Stored<std::string>(value));
      return;
   case KIND_DATE_TIME:
      visitor_->SerializeDateTime(context, Stored<Lattix::System::DateTime>(value));
      return;
   case KIND_URI:
      visitor_->SerializeUri(context, Stored<std::string>(value));
      return;
   case KIND_BINARY:
      visitor_->SerializeBinary(context, Stored<Binary>(value));
      return;
   case KIND_TYPE_NAME:
      visitor_->SerializeTypeName(context, Stored<std::string>(value));
      return;
   case KIND_METHOD_NAME:
      visitor_->SerializeMethodName(context, Stored<std::string>(value));
      return;
   case KIND_PROPERTY_PATH:
      visitor_->SerializePropertyPath(context, Stored<std::string>(value));
      return;
   default:
      LATTIX_NOT_REACHED();
   }
}

// Reached from VisitAny, when the value's type was learned from the value and not from a field.
void SerializationWalker::VisitBoxed(int32_t kind, const Any* value, const FieldContext* context)
{
   switch (kind) {
   case KIND_BOOLEAN:
      visitor_->SerializeBool(context, Boxed<bool>(value));
      return;
   case KIND_BYTE:
      visitor_->SerializeByte(context, Boxed<int8_t>(value));
      return;
   case KIND_SHORT:
      visitor_->SerializeShort(context, Boxed<int16_t>(value));
      return;
   case KIND_INT:
      visitor_->SerializeInt(context, Boxed<int32_t>(value));
      return;
   case KIND_LONG:
      visitor_->SerializeLong(context, Boxed<int64_t>(value));
      return;
   case KIND_FLOAT:
      visitor_->SerializeFloat(context, Boxed<float>(value));
      return;
   case KIND_DOUBLE:
      visitor_->SerializeDouble(context, Boxed<double>(value));
      return;
   case KIND_STRING:
      visitor_->SerializeString(context, Boxed<std::string>(value));
      return;
   case KIND_DATE_TIME:
      visitor_->SerializeDateTime(context, Boxed<Lattix::System::DateTime>(value));
      return;
   case KIND_URI:
      visitor_->SerializeUri(context, Boxed<Uri>(value));
      return;
   case KIND_BINARY:
      visitor_->SerializeBinary(context, Boxed<Binary>(value));
      return;
   case KIND_TYPE_NAME:
      visitor_->SerializeTypeName(context, Boxed<TypeName>(value));
      return;
   case KIND_METHOD_NAME:
      visitor_->SerializeMethodName(context, Boxed<MethodName>(value));
      return;
   case KIND_PROPERTY_PATH:
      visitor_->SerializePropertyPath(context, Boxed<PropertyPath>(value));
      return;
   default:
      LATTIX_NOT_REACHED();
   }
}

void SerializationWalker::VisitAny(Entry entry, const FieldContext* context)
{
   const Any* value = static_cast<const Any*>(entry.value);
   // The entry is a copy, so setting the real type here also puts it into the end entry that
   // BeginObject or BeginArray pushes. When that end pops, Visit goes by the real kind.
   entry.type = value->GetType();
   int32_t kind = entry.type->GetKind();
   switch (kind) {
   case KIND_URI:
   case KIND_BINARY:
      if (Includes(entry.type)) {
         VisitBoxed(kind, value, context);
      }
      return;
   case KIND_ENUM:
      if (Includes(entry.type)) {
         const EnumType* type = static_cast<const EnumType*>(entry.type);
         visitor_->SerializeEnum(context, type, type->ToString(value));
      }
      return;
   case KIND_DATA_OBJECT:
   case KIND_FAULT:
      BeginObject(entry, context);
      return;
   case KIND_MANAGED_OBJECT:
      visitor_->SerializeMoRef(context, static_cast<const MoRef*>(value));
      return;
   case KIND_ARRAY:
      if (Includes(entry.type)) {
         BeginArray(entry, context);
      }
      return;
   default:
      LATTIX_ASSERT(IsPrimitiveKind(kind));
      VisitBoxed(kind, value, context);
      return;
   }
}

void SerializationWalker::BeginObject(Entry entry, const FieldContext* context)
{
   // Only the null result matters here: such an object is left out whole, with no call to the
   // visitor, not even one for an unset value.
   if (Type::GetTypeForVersion(entry.type, version_) == nullptr) {
      return;
   }
   const Any* object = static_cast<const Any*>(entry.value);
   entry.end = true;
   // The end goes below the fields. For fields a and b the stack becomes end, b, a, and Walk pops
   // a, b and then the end.
   stack_.push_back(entry);
   if (entry.type->GetKind() == KIND_FAULT) {
      visitor_->BeginFault(context, NarrowToType<MethodFault>(object));
   } else {
      visitor_->BeginDataObject(context, object);
   }
   PushProperties(object);
}

void SerializationWalker::EndObject(const Entry& entry, const FieldContext* context)
{
   if (entry.type->GetKind() == KIND_FAULT) {
      // The message comes after the fault's own fields and before its end call, and only when the
      // flag asks for it.
      if ((flags_ & SERIALIZE_FAULT_MESSAGE) != 0) {
         const MethodFault* fault = NarrowToType<MethodFault>(static_cast<const Any*>(entry.value));
         FieldContext message{GetMessageField(), -1};
         visitor_->SerializeString(&message, fault->GetMessage());
      }
      visitor_->EndFault(context);
   } else {
      visitor_->EndDataObject(context);
   }
}

void SerializationWalker::PushProperties(const Any* value)
{
   const DataObject* object = NarrowToType<DataObject>(value);
   // The list comes from the object's own type, so a derived object gets its own fields written
   // even where the entry carries a base type.
   const std::vector<DataPropertyImpl*>& properties = object->GetDataObjectType()->GetPropertyList();
   // Pushed from last to first, so the first property is on top of the stack and is written first.
   for (auto property = properties.rbegin(); property != properties.rend(); ++property) {
      // Hidden fields are dropped before the unset check, so a required field that this version
      // does not show may stay unset.
      if (version_ != nullptr && !(*property)->IsVisibleIn(version_)) {
         continue;
      }
      const void* storage = (*property)->GetStorage(object);
      Type* type = (*property)->GetType();
      if (storage == nullptr) {
         // All properties are checked before the first of them is visited, so a missing required
         // value throws before any field of this object goes out, though its begin call has been
         // made.
         CheckUnset(*property);
      } else if (type->GetKind() == KIND_DATA_OBJECT || type->GetKind() == KIND_FAULT ||
                 type->GetKind() == KIND_ARRAY) {
         // The declared type may be a base of what is stored. With the stored value's type, the
         // version test in BeginObject and the element type in BeginArray are those of the real
         // value.
         type = static_cast<const Any*>(storage)->GetType();
      }
      stack_.push_back(Entry{storage, FieldContext{*property, -1}, false, type, false});
   }
}

namespace {

// Writes simple elements straight to the visitor without using the stack. Each one gets the
// array's field and its own index from 0; an empty array makes no calls.
template <class T, class Write>
void WriteElements(const Any* array, const DataField* field, Write write)
{
   const std::vector<T>& elements = NarrowToType<Array<T>>(array)->GetElements();
   for (size_t i = 0; i < elements.size(); ++i) {
      FieldContext context{field, static_cast<int32_t>(i)};
      // A vector of bool gives out values, not references; the cast lets both kinds of result pass
      // as one const reference for the call.
      write(&context, static_cast<const T&>(elements[i]));
   }
}

} // namespace

namespace {

// Spare stack entries reserved beyond an array's own. With 5 entries on the stack, an array of
// 1000 elements reserves 5 + 1 + 1000 + 64 = 1070. It is no limit: an element that needs more
// makes the stack grow.
const size_t kElementRoom = 64;

} // namespace

// Simple elements are written at once, followed by the end call at the bottom. Enums and
// object-like elements push an end entry and return early instead, so they must not reach that
// last call, or the array would be closed twice.
void SerializationWalker::BeginArray(Entry entry, const FieldContext* context)
{
   const Any* array = static_cast<const Any*>(entry.value);
   const ArrayType* arrayType = NarrowToType<ArrayType>(entry.type);
   Type* elementType = arrayType->GetElementType();
   const DataField* field = entry.context.field;
   visitor_->BeginArray(context, array);
   SerializationVisitor* v = visitor_;
   switch (elementType->GetKind()) {
   case KIND_BOOLEAN:
      WriteElements<bool>(array, field, [v](const FieldContext* c, bool x) { v->SerializeBool(c, x); });
      break;
   case KIND_BYTE:
      WriteElements<int8_t>(array, field, [v](const FieldContext* c, int8_t x) { v->SerializeByte(c, x); });
      break;
   case KIND_SHORT:
      WriteElements<int16_t>(array, field, [v](const FieldContext* c, int16_t x) { v->SerializeShort(c, x); });
      break;
   case KIND_INT:
      WriteElements<int32_t>(array, field, [v](const FieldContext* c, int32_t x) { v->SerializeInt(c, x); });
      break;
   case KIND_LONG:
      WriteElements<int64_t>(array, field, [v](const FieldContext* c, int64_t x) { v->SerializeLong(c, x); });
      break;
   case KIND_FLOAT:
      WriteElements<float>(array, field, [v](const FieldContext* c, float x) { v->SerializeFloat(c, x); });
      break;
   case KIND_DOUBLE:
      WriteElements<double>(array, field, [v](const FieldContext* c, double x) { v->SerializeDouble(c, x); });
      break;
   case KIND_STRING:
      WriteElements<std::string>(array, field,
                                 [v](const FieldContext* c, const std::string& x) { v->SerializeString(c, x); });
      break;
   case KIND_DATE_TIME:
      WriteElements<Lattix::System::DateTime>(
         array, field, [v](const FieldContext* c, const Lattix::System::DateTime& x) { v->SerializeDateTime(c, x); });
      break;
   case KIND_URI:
      WriteElements<std::string>(array, field,
                                 [v](const FieldContext* c, const std::string& x) { v->SerializeUri(c, x); });
      break;
   case KIND_BINARY:
      WriteElements<Binary>(array, field, [v](const FieldContext* c, const Binary& x) { v->SerializeBinary(c, x); });
      break;
   case KIND_TYPE_NAME:
      WriteElements<TypeName>(array, field, [v](const FieldContext* c, const TypeName& x) { v->SerializeTypeName(c, x); });
      break;
   case KIND_METHOD_NAME:
      WriteElements<MethodName>(array, field,
                                [v](const FieldContext* c, const MethodName& x) { v->SerializeMethodName(c, x); });
      break;
   case KIND_PROPERTY_PATH:
      WriteElements<PropertyPath>(
         array, field, [v](const FieldContext* c, const PropertyPath& x) { v->SerializePropertyPath(c, x); });
      break;
   case KIND_ENUM: {
      const EnumType* enumType = static_cast<const EnumType*>(elementType);
      Lattix::Ref<Any> names;
      try {
         // Turns all values into names before the first element is written. If this throws
         // InvalidArgumentException, the caller gets a SystemError with the enum type's name as
         // reason; the array's begin call has been made by then.
         enumType->ToNameArray(array, names);
      } catch (const Lattix::InvalidArgumentException&) {
         Lattix::Ref<Fault::SystemError> fault(Fault::SystemError::Create());
         fault->SetReason(enumType->GetName());
         fault->Throw();
      }
      entry.end = true;
      // The names below go out directly, so this end is the next entry that Walk pops.
      stack_.push_back(entry);
      WriteElements<std::string>(names.Get(), field, [v, enumType](const FieldContext* c, const std::string& x) {
         v->SerializeEnum(c, enumType, x);
      });
      return;
   }
   case KIND_ANY:
   case KIND_DATA_OBJECT:
   case KIND_FAULT:
   case KIND_MANAGED_OBJECT: {
      const DataArrayBase* elements = NarrowToType<DataArrayBase>(array);
      entry.end = true;
      // Room for the elements and for what the first of them pushes in turn (its end
      // and its fields), so that walking a long array does not move the stack.
      stack_.reserve(stack_.size() + 1 + static_cast<size_t>(elements->GetLength()) + kElementRoom);
      stack_.push_back(entry);
      // Goes from the last element to the first: three elements leave end, 2, 1, 0 on the stack,
      // with element 0 on top.
      for (int32_t i = elements->GetLength() - 1; i >= 0; --i) {
         // The entry carries the declared element type, so BeginObject tests that type against the
         // version, not the type of a derived element. A null element goes to VisitUnset.
         stack_.push_back(Entry{elements->GetElement(i), FieldContext{field, i}, false, elementType, false});
      }
      return;
   }
   default:
      // Arrays of arrays are not part of any schema.
      LATTIX_NOT_REACHED();
   }
   visitor_->EndArray(context);
}

// Writes a value that no field names; a null value makes no visitor calls.
void Serialize(const Any* value, SerializationVisitor* visitor, int32_t flags)
{
   SerializationWalker(visitor, flags).Run(nullptr, value);
}

// Unlike Serialize, a null value counts here as an unset field, so a required one throws unless it
// is an array or the flags are lenient.
void SerializeNamed(const DataField* field, const Any* value, SerializationVisitor* visitor, int32_t flags)
{
   SerializationWalker(visitor, flags).Run(field, value);
}

void SerializeToWriter(const Any* value, Lattix::Writer* writer, Version* version)
{
   Soap::SoapSerializationVisitor visitor(writer, version, nullptr, nullptr,
                                          Soap::SoapSerializationVisitor::WRAP_FAULTS);
   // With no flags, an unset required field throws and no fault message is added. What was written
   // before the throw stays with the writer.
   Serialize(value, &visitor, 0);
}

// The capacity is only a first reservation to save regrowth and does not bound the length of the
// text.
std::string SerializeToXmlString(const Any* value, size_t capacity, Version* version)
{
   std::string text;
   text.reserve(capacity);
   Lattix::ScratchStringWriter writer(text);
   SerializeToWriter(value, &writer, version);
   return text;
}

} // namespace Plexo
