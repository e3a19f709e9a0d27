/*
 * Reads and writes single fields of a data object through the declaring type's descriptor
 * functions, which are handed the field's index and an untyped pointer. Since those functions
 * cannot tell what the pointer refers to, the typed accessors check the field's kind before
 * calling them. GetAny and SetAny translate between the stored representation and boxed values by
 * switching on the kind; SetAny mostly goes on to the typed setters. GetStorage and Swap pass raw
 * pointers without a kind check, so their callers must know the representation.
 */
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"

namespace Plexo {

namespace {

// The value as the boxed representation T, the type mismatch otherwise.
template <class T>
const T& UnboxAs(const Any* value)
{
   // The box must hold exactly this representation: an int32_t box is not widened for a long field
   // but reported as a mismatch.
   const Primitive<T>* primitive = dynamic_cast<const Primitive<T>*>(value);
   if (primitive == nullptr) {
      // typeid(*value) needs a real object; SetAny deals with null before it reaches any unboxing.
      Lattix::ThrowTypeMismatch(typeid(Primitive<T>), typeid(*value));
   }
   return primitive->GetValue();
}

} // namespace

DataPropertyImpl::DataPropertyImpl(const FieldRecord* record, const DataObjectDescriptor* descriptor, int32_t index)
   : FieldImpl<DataProperty>(record), descriptor_(descriptor), index_(index)
{
}

void DataPropertyImpl::CheckKind(int32_t first, int32_t last) const
{
   // The kind comes from GetType, not from the field record, so an array field is judged by its
   // array type and a link field by the string type. Both bounds are inclusive.
   Type* type = GetType();
   int32_t kind = type->GetKind();
   if (kind < first || kind > last) {
      throw Lattix::TypeMismatchException(type->GetName());
   }
}

void DataPropertyImpl::CheckStringKind() const
{
   Type* type = GetType();
   // These four kinds share std::string as their stored form, which is why one getter and one
   // setter serve them all. URIs are stored the same way but have their own accessors.
   switch (type->GetKind()) {
   case KIND_STRING:
   case KIND_TYPE_NAME:
   case KIND_METHOD_NAME:
   case KIND_PROPERTY_PATH:
      return;
   default:
      throw Lattix::TypeMismatchException(type->GetName());
   }
}

const void* DataPropertyImpl::GetSetStorage(const DataObject* object) const
{
   const void* storage = descriptor_->getStorage(object, index_);
   if (storage == nullptr) {
      // There is no value to read: report it instead of reading through null.
      throw Lattix::NotInitializedException(descriptor_->self->name, GetName());
   }
   return storage;
}

template <class T>
T DataPropertyImpl::ReadStored(const DataObject* object, int32_t first, int32_t last) const
{
   // The kind is checked before the storage is fetched, because the cast is only valid when T is
   // the representation of that kind. A wrong accessor therefore reports a type mismatch even if
   // the field is also unset.
   CheckKind(first, last);
   return *static_cast<const T*>(GetSetStorage(object));
}

bool DataPropertyImpl::GetBool(const DataObject* object) const
{
   return ReadStored<bool>(object, KIND_BOOLEAN, KIND_BOOLEAN);
}

void DataPropertyImpl::SetBool(DataObject* object, bool value) const
{
   CheckKind(KIND_BOOLEAN, KIND_BOOLEAN);
   // The descriptor receives the address of a parameter, which is valid only during this call. The
   // other primitive setters work the same way.
   descriptor_->set(object, index_, &value);
}

int8_t DataPropertyImpl::GetByte(const DataObject* object) const
{
   return ReadStored<int8_t>(object, KIND_BYTE, KIND_BYTE);
}

void DataPropertyImpl::SetByte(DataObject* object, int8_t value) const
{
   CheckKind(KIND_BYTE, KIND_BYTE);
   descriptor_->set(object, index_, &value);
}

int16_t DataPropertyImpl::GetShort(const DataObject* object) const
{
   return ReadStored<int16_t>(object, KIND_SHORT, KIND_SHORT);
}

void DataPropertyImpl::SetShort(DataObject* object, int16_t value) const
{
   CheckKind(KIND_SHORT, KIND_SHORT);
   descriptor_->set(object, index_, &value);
}

int32_t DataPropertyImpl::GetInt(const DataObject* object) const
{
   return ReadStored<int32_t>(object, KIND_INT, KIND_INT);
}

void DataPropertyImpl::SetInt(DataObject* object, int32_t value) const
{
   CheckKind(KIND_INT, KIND_INT);
   descriptor_->set(object, index_, &value);
}

int64_t DataPropertyImpl::GetLong(const DataObject* object) const
{
   return ReadStored<int64_t>(object, KIND_LONG, KIND_LONG);
}

void DataPropertyImpl::SetLong(DataObject* object, int64_t value) const
{
   CheckKind(KIND_LONG, KIND_LONG);
   descriptor_->set(object, index_, &value);
}

float DataPropertyImpl::GetFloat(const DataObject* object) const
{
   return ReadStored<float>(object, KIND_FLOAT, KIND_FLOAT);
}

void DataPropertyImpl::SetFloat(DataObject* object, float value) const
{
   CheckKind(KIND_FLOAT, KIND_FLOAT);
   descriptor_->set(object, index_, &value);
}

double DataPropertyImpl::GetDouble(const DataObject* object) const
{
   return ReadStored<double>(object, KIND_DOUBLE, KIND_DOUBLE);
}

void DataPropertyImpl::SetDouble(DataObject* object, double value) const
{
   CheckKind(KIND_DOUBLE, KIND_DOUBLE);
   descriptor_->set(object, index_, &value);
}

Lattix::System::DateTime DataPropertyImpl::GetDateTime(const DataObject* object) const
{
   return ReadStored<Lattix::System::DateTime>(object, KIND_DATE_TIME, KIND_DATE_TIME);
}

void DataPropertyImpl::SetDateTime(DataObject* object, const Lattix::System::DateTime& value) const
{
   CheckKind(KIND_DATE_TIME, KIND_DATE_TIME);
   descriptor_->set(object, index_, &value);
}

std::string DataPropertyImpl::GetUri(const DataObject* object) const
{
   // The stored form is the plain text, so it is read as std::string; the Uri class appears only
   // when GetAny boxes the value.
   return ReadStored<std::string>(object, KIND_URI, KIND_URI);
}

void DataPropertyImpl::SetUri(DataObject* object, const std::string& value) const
{
   CheckKind(KIND_URI, KIND_URI);
   descriptor_->set(object, index_, &value);
}

Binary DataPropertyImpl::GetBinary(const DataObject* object) const
{
   return ReadStored<Binary>(object, KIND_BINARY, KIND_BINARY);
}

void DataPropertyImpl::SetBinary(DataObject* object, const Binary& value) const
{
   CheckKind(KIND_BINARY, KIND_BINARY);
   descriptor_->set(object, index_, &value);
}

std::string DataPropertyImpl::GetString(const DataObject* object) const
{
   CheckStringKind();
   return *static_cast<const std::string*>(GetSetStorage(object));
}

void DataPropertyImpl::SetString(DataObject* object, const std::string& value) const
{
   CheckStringKind();
   descriptor_->set(object, index_, &value);
}

std::string DataPropertyImpl::GetEnumName(const DataObject* object) const
{
   CheckKind(KIND_ENUM, KIND_ENUM);
   const EnumType* enumType = NarrowToType<EnumType>(GetType());
   // Called only for its exception when the field is unset. The index below starts at 0, which is
   // also the index of the first value name, so it could not signal a missing value.
   GetSetStorage(object);
   int32_t index = 0;
   descriptor_->get(object, index_, &index);
   return enumType->GetValueName(index);
}

void DataPropertyImpl::SetEnumName(DataObject* object, const std::string& value) const
{
   CheckKind(KIND_ENUM, KIND_ENUM);
   // The name is looked up before anything is written, so an unknown name throws and leaves the
   // field as it was.
   int32_t index = NarrowToType<EnumType>(GetType())->GetValueIndex(value);
   descriptor_->set(object, index_, &index);
}

void DataPropertyImpl::GetObject(const DataObject* object, Lattix::Ref<Any>& out) const
{
   if (!IsObjectKind(GetType()->GetKind())) {
      throw Lattix::TypeMismatchException(GetType()->GetName());
   }
   // For object kinds the descriptor expects a Lattix::Ref<Any> behind the pointer, so the address
   // of out itself is passed. This path does not go through GetSetStorage and so raises no
   // NotInitializedException of its own for an unset field.
   descriptor_->get(object, index_, &out);
}

void DataPropertyImpl::SetObject(DataObject* object, Any* value) const
{
   if (!IsObjectKind(GetType()->GetKind())) {
      throw Lattix::TypeMismatchException(GetType()->GetName());
   }
   // The setter reads an Any* through its argument, so it gets the address of the pointer, not the
   // pointer. That is also how a null value can be passed on.
   descriptor_->set(object, index_, &value);
}

bool DataPropertyImpl::IsSet(const DataObject* object) const
{
   return descriptor_->isSet(object, index_);
}

void DataPropertyImpl::Unset(DataObject* object) const
{
   if (!IsOptional()) {
      throw Lattix::TypeMismatchException(Lattix::FormatToString("Non-optional data field is unset: %1, %2", GetName(),
                                                                 object->GetType()->GetName()));
   }
   // The descriptor may leave this function null when the type has no optional fields; the check
   // above means that only an optional field gets here.
   LATTIX_ASSERT(descriptor_->unset != nullptr);
   descriptor_->unset(object, index_);
}

void DataPropertyImpl::GetAny(const DataObject* object, Lattix::Ref<Any>& out) const
{
   const void* storage = descriptor_->getStorage(object, index_);
   if (storage == nullptr) {
      out = nullptr;
      // An empty array counts as holding nothing, so the two cases differ: an optional array field
      // that is empty reads back as null, while a required one gets a new empty array from the
      // descriptor. Any other unset field, required or not, reads as null here rather than
      // throwing as the typed getters do.
      if (!IsOptional() && IsArray()) {
         descriptor_->get(object, index_, &out);
      }
      return;
   }
   Type* type = GetType();
   switch (type->GetKind()) {
   case KIND_BOOLEAN:
      out = BoxValue(*static_cast<const bool*>(storage));
      return;
   case KIND_BYTE:
      out = BoxValue(*static_cast<const int8_t*>(storage));
      return;
   case KIND_SHORT:
      out = BoxValue(*static_cast<const int16_t*>(storage));
      return;
   case KIND_INT:
      out = BoxValue(*static_cast<const int32_t*>(storage));
      return;
   case KIND_LONG:
      out = BoxValue(*static_cast<const int64_t*>(storage));
      return;
   case KIND_FLOAT:
      out = BoxValue(*static_cast<const float*>(storage));
      return;
   case KIND_DOUBLE:
      out = BoxValue(*static_cast<const double*>(storage));
      return;
   case KIND_STRING:
      out = BoxValue(*static_cast<const std::string*>(storage));
      return;
   case KIND_URI:
      // The text is wrapped in its own class before boxing, as for the type name, method name and
      // property path below. The box then keeps the kind apart from a plain string, and SetAny can
      // unbox it again for the same field.
      out = BoxValue(Uri(*static_cast<const std::string*>(storage)));
      return;
   case KIND_DATE_TIME:
      out = BoxValue(*static_cast<const Lattix::System::DateTime*>(storage));
      return;
   case KIND_BINARY:
      out = BoxValue(*static_cast<const Binary*>(storage));
      return;
   case KIND_TYPE_NAME:
      out = BoxValue(TypeName(*static_cast<const std::string*>(storage)));
      return;
   case KIND_METHOD_NAME:
      out = BoxValue(MethodName(*static_cast<const std::string*>(storage)));
      return;
   case KIND_PROPERTY_PATH:
      out = BoxValue(PropertyPath(*static_cast<const std::string*>(storage)));
      return;
   case KIND_ENUM: {
      const EnumType* enumType = dynamic_cast<const EnumType*>(type);
      LATTIX_ASSERT(enumType != nullptr);
      // The storage holds a value index, not a boxed value; the enumeration type checks its range
      // and makes the box.
      enumType->CreateValueFromIndex(*static_cast<const int32_t*>(storage), out);
      return;
   }
   case KIND_ANY:
   case KIND_DATA_OBJECT:
   case KIND_FAULT:
   case KIND_MANAGED_OBJECT:
   case KIND_ARRAY:
      // For object kinds the storage is the stored object itself, so out refers to the same object
      // the field holds and changes made through it show in the field. The cast is needed because
      // the reference type is not const.
      out = const_cast<Any*>(static_cast<const Any*>(storage));
      return;
   default:
      throw Lattix::TypeMismatchException("Type Mismatch");
   }
}

void DataPropertyImpl::SetAny(DataObject* object, Any* value) const
{
   // Tested before the kind, so null unsets an optional field of any kind, including KIND_ANY.
   if (value == nullptr && IsOptional()) {
      Unset(object);
      return;
   }
   Type* type = GetType();
   int32_t kind = type->GetKind();
   // Only a required KIND_ANY field may take null, which then reaches SetObject as a null pointer.
   // A required array field refuses null too, even though GetAny shows it as an empty array when
   // it holds nothing.
   if (value == nullptr && kind != KIND_ANY) {
      // Storing nothing in a required field is unsetting it.
      throw Lattix::TypeMismatchException(Lattix::FormatToString("Non-optional data field is unset: %1, %2", GetName(),
                                                                 object->GetType()->GetName()));
   }
   switch (kind) {
   case KIND_BOOLEAN:
      SetBool(object, UnboxAs<bool>(value));
      return;
   case KIND_BYTE:
      SetByte(object, UnboxAs<int8_t>(value));
      return;
   case KIND_SHORT:
      SetShort(object, UnboxAs<int16_t>(value));
      return;
   case KIND_INT:
      SetInt(object, UnboxAs<int32_t>(value));
      return;
   case KIND_LONG:
      SetLong(object, UnboxAs<int64_t>(value));
      return;
   case KIND_FLOAT:
      SetFloat(object, UnboxAs<float>(value));
      return;
   case KIND_DOUBLE:
      SetDouble(object, UnboxAs<double>(value));
      return;
   case KIND_DATE_TIME:
      SetDateTime(object, UnboxAs<Lattix::System::DateTime>(value));
      return;
   case KIND_URI:
      // A URI value, or a plain text as URIs were boxed before they had a class.
      if (const auto* text = dynamic_cast<const Primitive<std::string>*>(value)) {
         SetUri(object, text->GetValue());
      } else {
         // Neither text nor Uri ends here as well, and the unboxing then throws the mismatch.
         SetUri(object, UnboxAs<Uri>(value));
      }
      return;
   case KIND_BINARY:
      SetBinary(object, UnboxAs<Binary>(value));
      return;
   case KIND_STRING:
      SetString(object, UnboxAs<std::string>(value));
      return;
   case KIND_TYPE_NAME:
      // The box must carry the TypeName class, so a plain string box is refused; the value then
      // converts to the text that SetString stores.
      SetString(object, UnboxAs<TypeName>(value));
      return;
   case KIND_METHOD_NAME:
      SetString(object, UnboxAs<MethodName>(value));
      return;
   case KIND_PROPERTY_PATH:
      SetString(object, UnboxAs<PropertyPath>(value));
      return;
   case KIND_ENUM: {
      const EnumType* enumType = dynamic_cast<const EnumType*>(type);
      LATTIX_ASSERT(enumType != nullptr);
      int32_t index = enumType->GetIndexOf(value);
      // Written directly because the value is already turned into an index; going through
      // SetEnumName would need a name first.
      descriptor_->set(object, index_, &index);
      return;
   }
   case KIND_ANY:
      SetObject(object, value);
      return;
   case KIND_DATA_OBJECT:
   case KIND_FAULT:
   case KIND_MANAGED_OBJECT:
   case KIND_ARRAY:
      // Kinds must be equal, not merely both object kinds: a fault offered to a data-object field
      // is refused.
      if (value->GetType()->GetKind() != kind) {
         throw Lattix::TypeMismatchException("Type Mismatch");
      }
      SetObject(object, value);
      return;
   default:
      throw Lattix::TypeMismatchException("Type Mismatch");
   }
}

const void* DataPropertyImpl::GetStorage(const DataObject* object) const
{
   LATTIX_ASSERT(object != nullptr);
   return descriptor_->getStorage(object, index_);
}

void DataPropertyImpl::Swap(DataObject* object, void* value) const
{
   LATTIX_ASSERT(object != nullptr && value != nullptr);
   // The pointer must refer to the field's own representation, such as std::string for a URI field
   // or Lattix::Ref<Any> for an object kind.
   descriptor_->swap(object, index_, value);
}

} // namespace Plexo
