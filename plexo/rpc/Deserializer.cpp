/*
 * Builds typed values from whatever source a SerializeVisitor reads, letting the declared type
 * decide which visitor call comes next. DeserializeFromSerializeVisitor gets the root type, and
 * ReadValue then switches on the kind of the type as reduced to the version in use. Arrays, data
 * objects and Any values lead back into ReadValue or ReadDataObject, so the reading is recursive
 * and DepthGuard bounds it through the shared depth_ counter. The linkables_ map and the list of
 * hidden required properties also belong to the whole run, so one Deserializer serves one source.
 * Begin and End calls on the visitor have to pair up in order on the normal path, while an
 * exception abandons the read without the remaining End calls.
 */
#include "plexo/rpc/Deserializer.h"

#include <atomic>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/XmlParser.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {

const std::string& DeserializeField::GetName() const
{
   LATTIX_ASSERT(kind_ == PROPERTY);
   return name_;
}

int32_t DeserializeField::GetIndex() const
{
   LATTIX_ASSERT(kind_ == ELEMENT);
   return index_;
}

namespace {

// Gives error texts a name for any kind of key. GetName asserts on a root or element key, so those
// get the empty string, which is static because the result is returned by reference.
const std::string& KeyName(const DeserializeField& key)
{
   static const std::string empty;
   return key.GetKind() == DeserializeField::PROPERTY ? key.GetName() : empty;
}

// Marked noreturn because callers go on to use the pointer they have just tested for null, without
// an else branch.
[[noreturn]] void ThrowInvalidType(const std::string& typeName)
{
   Lattix::Ref<Fault::InvalidType> fault(Fault::InvalidType::Create());
   fault->SetArgument(typeName);
   fault->Throw();
}

} // namespace

// Counts the nesting of one read; too deep a source is refused as an invalid request.
class Deserializer::DepthGuard {
public:
   explicit DepthGuard(Deserializer* owner) : owner_(owner)
   {
      // The counter goes up before the test, so with MAX_DEPTH at 64 the 64th nested level is
      // accepted and the 65th is refused. An Any holding a data object uses two levels, one for
      // the Any and one for the object.
      if (++owner_->depth_ > MAX_DEPTH) {
         // A constructor that throws never gets its destructor run, so the count has to be taken
         // back here or depth_ would stay one too high.
         --owner_->depth_;
         Lattix::Ref<Fault::InvalidRequest> fault(Fault::InvalidRequest::Create());
         fault->SetMessage("Value nested too deeply");
         fault->Throw();
      }
   }
   // Runs on normal return and during unwinding alike, which keeps depth_ equal to the number of
   // live guards.
   ~DepthGuard() { --owner_->depth_; }

private:
   Deserializer* owner_;
};

// Used before a switch on the kind or a visitor call, so that both see a type the version knows.
// The exception names the type asked for, as there is no reduced one to name.
Type* GetTypeForVersionOrThrow(Type* type, Version* version)
{
   Type* reduced = Type::GetTypeForVersion(type, version);
   if (reduced == nullptr) {
      throw Lattix::TypeMismatchException(type->GetName());
   }
   return reduced;
}

// Keeps the bare pointers, so the visitor, the version and the GUID text must outlive the reader.
// The version may be null, in which case ReadDataObject hides no property, and a null GUID means
// references without one stay that way.
Deserializer::Deserializer(SerializeVisitor* visitor, Version* version, const std::string* defaultServerGuid)
   : visitor_(visitor), version_(version), defaultServerGuid_(defaultServerGuid), depth_(0)
{
}

// Both ends of the range are allowed: 0 gives an empty array and 1048576 (1 << 20) still passes,
// while -1 and 1048577 throw. It is called straight after BeginArray, before the loop trusts the
// count.
int32_t Deserializer::CheckedLength(int32_t length) const
{
   // The count comes from the source: reserve nothing on its word alone.
   if (length < 0 || length > MAX_ARRAY_LENGTH) {
      throw Lattix::InvalidArgumentException("Invalid array length: " + std::to_string(length));
   }
   return length;
}

namespace {

// The visitor method is a template argument, so one body serves the scalar kinds. An absent value
// clears out, which lets the caller tell a missing number from a zero that was really sent.
template <class T, void (SerializeVisitor::*Read)(const DeserializeField&, T&, bool&)>
void ReadBoxed(SerializeVisitor* visitor, const DeserializeField& key, Lattix::Ref<Any>& out)
{
   T value{};
   bool isSet = false;
   (visitor->*Read)(key, value, isSet);
   out = isSet ? BoxValue(value) : Lattix::Ref<Any>();
}

// For kinds that travel as plain text but have their own C++ type. Wrapping the string in Box
// before boxing picks the BoxValue for that type, so the result does not turn into an ordinary
// string. Uri replaces the default read method with its own.
template <class Box, void (SerializeVisitor::*Read)(const DeserializeField&, std::string&, bool&) =
                        &SerializeVisitor::SerializeString>
void ReadBoxedText(SerializeVisitor* visitor, const DeserializeField& key, Lattix::Ref<Any>& out)
{
   std::string value;
   bool isSet = false;
   (visitor->*Read)(key, value, isSet);
   out = isSet ? BoxValue(Box(value)) : Lattix::Ref<Any>();
}

} // namespace

// The central dispatch of the reader. An absent value gives a null result for most kinds, but the
// Any and enum cases leave out as it was, so callers that test for null must pass in an empty
// reference.
void Deserializer::ReadValue(const DeserializeField& key, Type* type, Lattix::Ref<Any>& out)
{
   Type* reduced = GetTypeForVersionOrThrow(type, version_);
   switch (reduced->GetKind()) {
   case KIND_ANY: {
      DepthGuard guard(this);
      Type* actual = nullptr;
      bool isSet = false;
      visitor_->BeginAny(key, actual, isSet);
      if (isSet && actual != nullptr) {
         // An Any holding an Any would read the same key again without end.
         if (actual->GetKind() == KIND_ANY) {
            throw Lattix::InvalidArgumentException(key.GetKind() == DeserializeField::PROPERTY ? key.GetName()
                                                                                              : "Invalid argument");
         }
         // The inner value is read under the root key, not under the key of the Any. Errors raised
         // further in therefore carry no property name from this level.
         ReadRootValue(actual, out);
      }
      visitor_->EndAny(key);
      return;
   }
   case KIND_BOOLEAN:
      ReadBoxed<bool, &SerializeVisitor::SerializeBool>(visitor_, key, out);
      return;
   case KIND_BYTE:
      ReadBoxed<int8_t, &SerializeVisitor::SerializeByte>(visitor_, key, out);
      return;
   case KIND_SHORT:
      ReadBoxed<int16_t, &SerializeVisitor::SerializeShort>(visitor_, key, out);
      return;
   case KIND_INT:
      ReadBoxed<int32_t, &SerializeVisitor::SerializeInt>(visitor_, key, out);
      return;
   case KIND_LONG:
      ReadBoxed<int64_t, &SerializeVisitor::SerializeLong>(visitor_, key, out);
      return;
   case KIND_FLOAT:
      ReadBoxed<float, &SerializeVisitor::SerializeFloat>(visitor_, key, out);
      return;
   case KIND_DOUBLE:
      ReadBoxed<double, &SerializeVisitor::SerializeDouble>(visitor_, key, out);
      return;
   case KIND_STRING:
      ReadBoxed<std::string, &SerializeVisitor::SerializeString>(visitor_, key, out);
      return;
   case KIND_DATE_TIME:
      ReadBoxed<Lattix::System::DateTime, &SerializeVisitor::SerializeDateTime>(visitor_, key, out);
      return;
   case KIND_URI:
      ReadBoxedText<Uri, &SerializeVisitor::SerializeUri>(visitor_, key, out);
      return;
   case KIND_BINARY:
      ReadBoxed<Binary, &SerializeVisitor::SerializeBinary>(visitor_, key, out);
      return;
   case KIND_TYPE_NAME:
      ReadBoxedText<TypeName>(visitor_, key, out);
      return;
   case KIND_METHOD_NAME:
      ReadBoxedText<MethodName>(visitor_, key, out);
      return;
   case KIND_PROPERTY_PATH:
      ReadBoxedText<PropertyPath>(visitor_, key, out);
      return;
   case KIND_ENUM:
      ReadEnum(key, reduced, out);
      return;
   case KIND_DATA_OBJECT:
   case KIND_FAULT:
      // Objects reached this way are not linkable, so they are never looked up in linkables_ and
      // two equal ones become two instances.
      ReadDataObject(key, NarrowToType<DataObjectType>(reduced), false, out);
      return;
   case KIND_MANAGED_OBJECT:
      ReadMoRef(key, out);
      return;
   case KIND_ARRAY:
      ReadArray(key, NarrowToType<ArrayType>(reduced)->GetElementType(), out);
      return;
   default:
      LATTIX_NOT_REACHED();
   }
}

// The value travels by name and the enum type turns that name into a value. A name it rejects is
// reported by place instead: for an enum Color read under property tint the text is "Color.tint",
// and for an array element or root value it is "Color." with nothing after the dot.
void Deserializer::ReadEnum(const DeserializeField& key, Type* type, Lattix::Ref<Any>& out)
{
   const EnumType* enumType = NarrowToType<EnumType>(type);
   std::string name;
   bool isSet = false;
   visitor_->SerializeString(key, name, isSet);
   if (!isSet) {
      return;
   }
   try {
      enumType->CreateValue(name, out);
   } catch (const Lattix::InvalidArgumentException&) {
      throw Lattix::InvalidArgumentException(enumType->GetName() + "." + KeyName(key));
   }
}

void Deserializer::ReadMoRef(const DeserializeField& key, Lattix::Ref<Any>& out)
{
   std::string typeName;
   std::string id;
   std::string serverGuid;
   bool isSet = false;
   visitor_->SerializeMoRef(key, typeName, id, serverGuid, isSet);
   // A reference with neither type nor id counts as null even when the visitor reports it as set.
   // If just one of the two is empty, reading goes on.
   if (!isSet || (typeName.empty() && id.empty())) {
      out = nullptr;
      return;
   }
   Type* type = TypeMap::GetType(typeName);
   ManagedObjectType* managed = dynamic_cast<ManagedObjectType*>(type);
   if (managed == nullptr) {
      ThrowInvalidType(type->GetName());
   }
   // The default fills in only for a reference that names no server, so a GUID in the source wins.
   // This comes before the placeholder test below so that the default is tested as well.
   if (serverGuid.empty() && defaultServerGuid_ != nullptr) {
      serverGuid = *defaultServerGuid_;
   }
   // Such texts are the reference table's own placeholders, never a server's GUID.
   if (IsFakeServerGuid(serverGuid)) {
      throw Lattix::InvalidArgumentException("Invalid server GUID: " + serverGuid);
   }
   out = MoRef::CreateWithServerGuid(managed, id, serverGuid).Get();
}

// Shared loop for element kinds that need no recursion, hence no DepthGuard. The result is a
// non-null array even for length 0, and out is assigned only after the loop, so a failing element
// leaves it untouched.
template <class T, class Read>
void Deserializer::ReadPrimitiveArray(const DeserializeField& key, Type* elementType, Read read,
                                      Lattix::Ref<Any>& out)
{
   int32_t length = 0;
   visitor_->BeginArray(key, elementType, length);
   length = CheckedLength(length);
   Lattix::Ref<Array<T>> array(Array<T>::Create());
   for (int32_t i = 0; i < length; ++i) {
      T value{};
      bool isSet = false;
      read(DeserializeField::ForIndex(i), value, isSet);
      // The isSet flag is deliberately not consulted: an absent element is stored as the default
      // value, such as 0 or an empty string. Skipping it would shift the later elements to lower
      // indexes.
      array->Append(value);
   }
   out = array.Get();
   visitor_->EndArray(key);
}

// Chooses the array class by element kind. Simple kinds go to ReadPrimitiveArray, and kinds that
// can nest go to ReadObjectArray. An array as the element type falls to the default case and
// throws, so arrays of arrays can be read only through Any or object elements.
void Deserializer::ReadArray(const DeserializeField& key, Type* elementType, Lattix::Ref<Any>& out)
{
   Type* element = GetTypeForVersionOrThrow(elementType, version_);
   SerializeVisitor* v = visitor_;
   switch (element->GetKind()) {
   case KIND_BOOLEAN:
      return ReadPrimitiveArray<bool>(key, element, [v](const DeserializeField& k, bool& x, bool& s) {
         v->SerializeBool(k, x, s);
      }, out);
   case KIND_BYTE:
      return ReadPrimitiveArray<int8_t>(key, element, [v](const DeserializeField& k, int8_t& x, bool& s) {
         v->SerializeByte(k, x, s);
      }, out);
   case KIND_SHORT:
      return ReadPrimitiveArray<int16_t>(key, element, [v](const DeserializeField& k, int16_t& x, bool& s) {
         v->SerializeShort(k, x, s);
      }, out);
   case KIND_INT:
      return ReadPrimitiveArray<int32_t>(key, element, [v](const DeserializeField& k, int32_t& x, bool& s) {
         v->SerializeInt(k, x, s);
      }, out);
   case KIND_LONG:
      return ReadPrimitiveArray<int64_t>(key, element, [v](const DeserializeField& k, int64_t& x, bool& s) {
         v->SerializeLong(k, x, s);
      }, out);
   case KIND_FLOAT:
      return ReadPrimitiveArray<float>(key, element, [v](const DeserializeField& k, float& x, bool& s) {
         v->SerializeFloat(k, x, s);
      }, out);
   case KIND_DOUBLE:
      return ReadPrimitiveArray<double>(key, element, [v](const DeserializeField& k, double& x, bool& s) {
         v->SerializeDouble(k, x, s);
      }, out);
   case KIND_STRING:
      return ReadPrimitiveArray<std::string>(key, element, [v](const DeserializeField& k, std::string& x, bool& s) {
         v->SerializeString(k, x, s);
      }, out);
   case KIND_URI:
      // URI values are held as strings, in the string array.
      return ReadPrimitiveArray<std::string>(key, element, [v](const DeserializeField& k, std::string& x, bool& s) {
         v->SerializeUri(k, x, s);
      }, out);
   case KIND_DATE_TIME:
      return ReadPrimitiveArray<Lattix::System::DateTime>(
         key, element,
         [v](const DeserializeField& k, Lattix::System::DateTime& x, bool& s) { v->SerializeDateTime(k, x, s); }, out);
   case KIND_BINARY:
      return ReadPrimitiveArray<Binary>(key, element, [v](const DeserializeField& k, Binary& x, bool& s) {
         v->SerializeBinary(k, x, s);
      }, out);
   case KIND_TYPE_NAME:
      // TypeName, MethodName and PropertyPath elements bind directly to the string reference that
      // SerializeString takes, so the text lands in the typed element without a copy through a
      // temporary string.
      return ReadPrimitiveArray<TypeName>(key, element, [v](const DeserializeField& k, TypeName& x, bool& s) {
         v->SerializeString(k, x, s);
      }, out);
   case KIND_METHOD_NAME:
      return ReadPrimitiveArray<MethodName>(key, element, [v](const DeserializeField& k, MethodName& x, bool& s) {
         v->SerializeString(k, x, s);
      }, out);
   case KIND_PROPERTY_PATH:
      return ReadPrimitiveArray<PropertyPath>(key, element, [v](const DeserializeField& k, PropertyPath& x, bool& s) {
         v->SerializeString(k, x, s);
      }, out);
   case KIND_ENUM: {
      // Enum arrays take two passes: the names are gathered as strings first, then the enum type
      // converts the whole list. One bad name thus fails the array as a whole, and the message
      // names the property but not the index.
      Lattix::Ref<Any> names;
      ReadPrimitiveArray<std::string>(key, element, [v](const DeserializeField& k, std::string& x, bool& s) {
         v->SerializeString(k, x, s);
      }, names);
      const EnumType* enumType = NarrowToType<EnumType>(element);
      try {
         enumType->CreateArrayFromValues(static_cast<Array<std::string>*>(names.Get())->GetElements(), out);
      } catch (const Lattix::InvalidArgumentException&) {
         throw Lattix::InvalidArgumentException(enumType->GetName() + "." + KeyName(key));
      }
      return;
   }
   case KIND_ANY:
   case KIND_DATA_OBJECT:
   case KIND_FAULT:
   case KIND_MANAGED_OBJECT:
      ReadObjectArray(key, element, out);
      return;
   default:
      throw Lattix::NotSupportedException();
   }
}

// Reads elements that may themselves contain objects, so it takes a depth level of its own on top
// of those its elements take.
void Deserializer::ReadObjectArray(const DeserializeField& key, Type* elementType, Lattix::Ref<Any>& out)
{
   DepthGuard guard(this);
   Type* element = GetTypeForVersionOrThrow(elementType, version_);
   int32_t length = 0;
   visitor_->BeginArray(key, element, length);
   length = CheckedLength(length);
   Lattix::Ref<Any> created;
   // The container must match the element kind. Any and managed object references have fixed array
   // classes, while data objects and faults ask their own type to create the array, giving one
   // specific to that type.
   switch (element->GetKind()) {
   case KIND_ANY:
      created = DataArray<Any>::Create();
      break;
   case KIND_MANAGED_OBJECT:
      created = DataArray<MoRef>::Create();
      break;
   default:
      NarrowToType<DataObjectType>(element)->CreateArrayInstance(created);
      break;
   }
   DataArrayBase* array = NarrowToType<DataArrayBase>(created.Get());
   for (int32_t i = 0; i < length; ++i) {
      Lattix::Ref<Any> value;
      // A fresh reference for each pass matters, because ReadValue can leave out unchanged for an
      // absent Any. The element is then appended as null and the positions stay in step with the
      // source.
      ReadElementValue(i, element, value);
      array->AppendElement(value.Get());
   }
   out = created;
   visitor_->EndArray(key);
}

// Reads one object: settle the actual type, find or create the instance, then fill its properties
// in the order of the type's property list. The linkable flag adds the step that shares instances
// by their key.
void Deserializer::ReadDataObject(const DeserializeField& key, DataObjectType* declared, bool linkable,
                                  Lattix::Ref<Any>& out)
{
   DepthGuard guard(this);
   DataObjectType* type = NarrowToType<DataObjectType>(GetTypeForVersionOrThrow(declared, version_));
   bool isSet = false;
   // The reduced type goes in as the expectation and the visitor may replace it with the more
   // specific type the source names. That type is checked before isSet is looked at, so a visitor
   // has to leave a valid type here even for an absent object.
   visitor_->BeginDataObject(key, type, isSet);
   if (type == nullptr || !type->IsSubtypeOf(declared)) {
      throw Lattix::TypeMismatchException(declared->GetName());
   }
   if (!isSet) {
      out = nullptr;
      // BeginDataObject has already been called, so the matching End is due for an absent object
      // too.
      visitor_->EndDataObject(key);
      return;
   }
   std::string linkableKey;
   // The key is needed before the instance can be chosen, so it is read ahead of the other
   // properties and passed to ReadProperty, which then does not read it a second time.
   if (linkable) {
      bool found = false;
      visitor_->SerializeString(DeserializeField::ForName("key"), linkableKey, found);
      if (!found || linkableKey.empty() || type->FindProperty("key") == nullptr) {
         throw Lattix::NotInitializedException("string", "key");
      }
      // The type name is part of the registry text, so key "k1" of type Disk ("Disk:k1") and key
      // "k1" of type Card ("Card:k1") remain separate objects.
      const std::string registryText = type->GetName() + ":" + linkableKey;
      auto known = linkables_.find(registryText);
      if (known != linkables_.end() && known->second) {
         // A second occurrence of the same key yields the existing instance, and the loop below
         // writes its properties onto that same object. Holders of the earlier reference see those
         // changes.
         out = known->second.Get();
      } else {
         type->CreateInstance(out);
         // Registered before its properties are read, so a nested object with the same type and
         // key resolves to this instance while it is still being filled.
         linkables_[registryText] = CastToDataObject(out.Get());
      }
   } else {
      type->CreateInstance(out);
   }
   DataObject* object = CastToDataObject(out.Get());
   LATTIX_ASSERT(object != nullptr);
   for (DataPropertyImpl* property : type->GetPropertyList()) {
      // A property the version does not know is not asked for, since reading it would raise the
      // missing-value error if it is required. Required ones are noted with their object for the
      // ResultFilter, and optional ones are simply left out.
      if (version_ != nullptr && !property->IsVisibleIn(version_)) {
         if (!property->IsOptional()) {
            hiddenRequiredFields_.push_back(MissingProperty{property, Lattix::Ref<DataObject>(object)});
         }
         continue;
      }
      ReadProperty(object, property, key, linkableKey);
   }
   // The message of a fault is not read through the property loop, so it is fetched separately
   // once the properties are done. A source without it yields an empty message, not an error.
   if (type->GetKind() == KIND_FAULT) {
      std::string message;
      bool found = false;
      visitor_->SerializeString(DeserializeField::ForName("msg"), message, found);
      NarrowToType<MethodFault>(static_cast<Any*>(object))->SetMessage(message);
   }
   visitor_->EndDataObject(key);
}

namespace {

// ReadField: a required property the source lacks is not initialised.
template <class T, void (SerializeVisitor::*Read)(const DeserializeField&, T&, bool&)>
bool ReadField(SerializeVisitor* visitor, const DataField* property, T& value)
{
   bool isSet = false;
   (visitor->*Read)(DeserializeField::ForName(property->GetName()), value, isSet);
   if (!isSet && !property->IsOptional()) {
      throw Lattix::NotInitializedException(property->GetType()->GetName(), property->GetName());
   }
   return isSet;
}

} // namespace

// Simple kinds are read into a local and stored by a typed setter inside the switch. Other kinds
// break out of it and are read as objects at the end. The linkableKey argument is empty unless the
// object is linkable.
void Deserializer::ReadProperty(DataObject* object, const DataField* field, const DeserializeField& objectKey,
                                const std::string& linkableKey)
{
   const DataProperty* property = static_cast<const DataProperty*>(field);
   const std::string& name = property->GetName();
   Type* type = property->GetType();
   SerializeVisitor* v = visitor_;
   switch (type->GetKind()) {
   case KIND_BOOLEAN: {
      bool value = false;
      if (ReadField<bool, &SerializeVisitor::SerializeBool>(v, property, value)) {
         property->SetBool(object, value);
      }
      return;
   }
   case KIND_BYTE: {
      int8_t value = 0;
      if (ReadField<int8_t, &SerializeVisitor::SerializeByte>(v, property, value)) {
         property->SetByte(object, value);
      }
      return;
   }
   case KIND_SHORT: {
      int16_t value = 0;
      if (ReadField<int16_t, &SerializeVisitor::SerializeShort>(v, property, value)) {
         property->SetShort(object, value);
      }
      return;
   }
   case KIND_INT: {
      int32_t value = 0;
      if (ReadField<int32_t, &SerializeVisitor::SerializeInt>(v, property, value)) {
         property->SetInt(object, value);
      }
      return;
   }
   case KIND_LONG: {
      int64_t value = 0;
      if (ReadField<int64_t, &SerializeVisitor::SerializeLong>(v, property, value)) {
         property->SetLong(object, value);
      }
      return;
   }
   case KIND_FLOAT: {
      float value = 0;
      if (ReadField<float, &SerializeVisitor::SerializeFloat>(v, property, value)) {
         property->SetFloat(object, value);
      }
      return;
   }
   case KIND_DOUBLE: {
      double value = 0;
      if (ReadField<double, &SerializeVisitor::SerializeDouble>(v, property, value)) {
         property->SetDouble(object, value);
      }
      return;
   }
   case KIND_DATE_TIME: {
      Lattix::System::DateTime value;
      if (ReadField<Lattix::System::DateTime, &SerializeVisitor::SerializeDateTime>(v, property, value)) {
         property->SetDateTime(object, value);
      }
      return;
   }
   case KIND_URI: {
      std::string value;
      if (ReadField<std::string, &SerializeVisitor::SerializeUri>(v, property, value)) {
         property->SetUri(object, value);
      }
      return;
   }
   case KIND_BINARY: {
      Binary value;
      if (ReadField<Binary, &SerializeVisitor::SerializeBinary>(v, property, value)) {
         property->SetBinary(object, value);
      }
      return;
   }
   case KIND_STRING: {
      std::string value;
      if (property->IsLink()) {
         // A link property holds the key text of the object it points to, not the object, so a
         // string is stored once ReadLink has checked the type named beside it.
         if (ReadLink(DeserializeField::ForName(name), NarrowToType<DataObjectType>(property->GetLinkType()), value)) {
            property->SetString(object, value);
         }
      } else if (!linkableKey.empty() && name == "key") {
         property->SetString(object, linkableKey);
      } else if (ReadField<std::string, &SerializeVisitor::SerializeString>(v, property, value)) {
         property->SetString(object, value);
      }
      return;
   }
   case KIND_TYPE_NAME:
   case KIND_METHOD_NAME:
   case KIND_PROPERTY_PATH: {
      std::string value;
      if (ReadField<std::string, &SerializeVisitor::SerializeString>(v, property, value)) {
         property->SetString(object, value);
      }
      return;
   }
   case KIND_ENUM: {
      std::string value;
      if (ReadField<std::string, &SerializeVisitor::SerializeString>(v, property, value)) {
         property->SetEnumName(object, value);
      }
      return;
   }
   default:
      break;
   }
   Lattix::Ref<Any> value;
   int32_t kind = type->GetKind();
   // The order of these tests decides how an array is read: links as key strings, linkable
   // elements through the instance registry, and the rest by ReadNamedValue.
   if (kind == KIND_DATA_OBJECT && property->IsLinkable()) {
      ReadLinkableObject(DeserializeField::ForName(name), NarrowToType<DataObjectType>(type), value);
   } else if (kind == KIND_ARRAY && property->IsLink()) {
      ReadLinkArray(name, NarrowToType<DataObjectType>(NarrowToType<ArrayType>(property->GetLinkType())->GetElementType()),
                    value);
   } else if (kind == KIND_ARRAY && property->IsLinkable()) {
      ReadLinkableArray(name, NarrowToType<DataObjectType>(NarrowToType<ArrayType>(type)->GetElementType()), value);
   } else {
      // Data objects and arrays are read by their declared type. For the remaining kinds, such as
      // managed object references, the property is read as an Any, so the type comes from the
      // source.
      ReadNamedValue(name, (kind == KIND_DATA_OBJECT || kind == KIND_ARRAY) ? type : GetAnyType(), value);
      if (!value && !property->IsOptional()) {
         throw Lattix::NotInitializedException(type->GetName(), KeyName(objectKey));
      }
   }
   // Reached with a null value when an optional object is absent, so unlike the simple kinds the
   // setter runs in that case too.
   property->SetObject(object, value.Get());
}

// Returns false when there is no link, with both texts empty counting as none. The type name
// serves only for checking: it must be a data object type and the same as target or derived from
// it. The caller gets just the key text.
bool Deserializer::ReadLink(const DeserializeField& key, DataObjectType* target, std::string& text)
{
   std::string typeName;
   bool isSet = false;
   visitor_->SerializeLink(key, typeName, text, isSet);
   if (!isSet || (typeName.empty() && text.empty())) {
      return false;
   }
   Type* type = TypeMap::GetType(typeName);
   DataObjectType* dataType = dynamic_cast<DataObjectType*>(type);
   if (dataType == nullptr) {
      ThrowInvalidType(type->GetName());
   }
   if (!dataType->IsSubtypeOf(target)) {
      throw Lattix::TypeMismatchException(typeName);
   }
   return true;
}

void Deserializer::ReadLinkArray(const std::string& name, DataObjectType* target, Lattix::Ref<Any>& out)
{
   DeserializeField key = DeserializeField::ForName(name);
   DataObjectType* reduced = NarrowToType<DataObjectType>(GetTypeForVersionOrThrow(target, version_));
   int32_t length = 0;
   visitor_->BeginArray(key, reduced, length);
   length = CheckedLength(length);
   Lattix::Ref<Array<std::string>> array(Array<std::string>::Create());
   for (int32_t i = 0; i < length; ++i) {
      std::string text;
      if (!ReadLink(DeserializeField::ForIndex(i), reduced, text)) {
         // A link array has no way to hold a missing entry, so a gap fails the read and the
         // message gives the index where it was found.
         throw Lattix::NotInitializedException(reduced->GetName(), std::to_string(i));
      }
      array->Append(text);
   }
   visitor_->EndArray(key);
   out = array.Get();
}

// Works like ReadObjectArray, except that its elements go through ReadLinkableObject. Two entries
// with the same type and key therefore end up as the same instance in the array.
void Deserializer::ReadLinkableArray(const std::string& name, DataObjectType* elementType, Lattix::Ref<Any>& out)
{
   DepthGuard guard(this);
   DeserializeField key = DeserializeField::ForName(name);
   int32_t length = 0;
   visitor_->BeginArray(key, elementType, length);
   length = CheckedLength(length);
   Lattix::Ref<Any> created;
   elementType->CreateArrayInstance(created);
   DataArrayBase* array = NarrowToType<DataArrayBase>(created.Get());
   for (int32_t i = 0; i < length; ++i) {
      Lattix::Ref<Any> element;
      ReadLinkableObject(DeserializeField::ForIndex(i), elementType, element);
      array->AppendElement(element.Get());
   }
   out = created;
   visitor_->EndArray(key);
}

void DeserializeFromSerializeVisitor(Lattix::Ref<Any>& out, SerializeVisitor* visitor, ResultFilter* filter,
                                     Version* version, const std::string* defaultServerGuid)
{
   Deserializer deserializer(visitor, version, defaultServerGuid);
   Type* type = nullptr;
   bool isSet = false;
   visitor->SerializeRootType(false, type, isSet);
   if (isSet) {
      deserializer.ReadRootValue(type, out);
   }
   // The root is closed even when it was empty, and before the filter runs, so the filter starts
   // only when the source has been read to its end.
   visitor->EndRoot(false);
   // Patching waits for the complete tree, so the objects in the list already have their visible
   // properties. With no filter the list is dropped along with the reader, and the hidden required
   // properties keep the values they were created with.
   if (filter != nullptr && !deserializer.GetHiddenRequiredFields().empty()) {
      filter->Patch(nullptr, deserializer.GetHiddenRequiredFields());
   }
}

DataObject* CastToDataObject(Any* value)
{
   return NarrowToType<DataObject>(value);
}

// A type without a "key" property cannot be linkable, so it is refused with a type mismatch
// instead of returning an empty key.
std::string GetLinkableKey(Type* type, Any* object)
{
   DataObject* data = CastToDataObject(object);
   DataPropertyImpl* key = NarrowToType<DataObjectType>(type)->FindProperty("key");
   if (key == nullptr) {
      throw Lattix::TypeMismatchException("Type Mismatch");
   }
   return key->GetString(data);
}

namespace {
// The atomic pointer is constant-initialised, so it is already null before any dynamic initialiser
// could ask for the pool.
std::atomic<Lattix::Xml::XMLParserPool*> sharedParserPool{nullptr};
}

// Creates the pool without a lock. Several threads may each build one on first use, but the
// compare-and-exchange lets just one of them be installed. The acquire load pairs with that
// release, so a thread that sees the pointer also sees a fully built pool.
Lattix::Ref<Lattix::Xml::XMLParserPool> GetSharedXmlParserPool()
{
   Lattix::Xml::XMLParserPool* pool = sharedParserPool.load(std::memory_order_acquire);
   if (pool == nullptr) {
      Lattix::Ref<Lattix::Xml::XMLParserPool> created;
      Lattix::Xml::CreateXMLParserPool(created);
      Lattix::Xml::XMLParserPool* expected = nullptr;
      if (sharedParserPool.compare_exchange_strong(expected, created.Get(), std::memory_order_acq_rel)) {
         // The installed pool keeps this reference until the process ends.
         pool = created.Detach();
      } else {
         // Another thread was first. The failed exchange has put its pool into expected, and the
         // one built here is let go when created leaves scope.
         pool = expected;
      }
   }
   return Lattix::Ref<Lattix::Xml::XMLParserPool>(pool);
}

} // namespace Plexo
