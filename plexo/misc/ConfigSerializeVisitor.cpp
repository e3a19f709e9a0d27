#include "plexo/misc/ConfigSerializeVisitor.h"

#include <cstdlib>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lib/misc/Base64.h"
#include "lib/misc/FuzzReach.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/ValueDiff.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/VersionMap.h"

namespace Plexo {

const char* const CONFIG_SERIALIZE_VERSION_KEY = "_plexo_config_serialize_version";

namespace {

std::string Segment(const DeserializeField& key)
{
   switch (key.GetKind()) {
   case DeserializeField::VALUE:
      return std::string();
   case DeserializeField::ELEMENT:
      return "e[" + std::to_string(key.GetIndex()) + "]";
   case DeserializeField::PROPERTY:
      return key.GetName();
   default:
      LATTIX_NOT_REACHED();
   }
}

std::string Join(const std::string& parent, const std::string& segment)
{
   if (segment.empty() || segment[0] == '/') {
      return parent + segment;
   }
   return parent + "/" + segment;
}

std::string EncodeBase64(const Binary& value)
{
   if (value.empty()) {
      return std::string();
   }
   char* text = nullptr;
   if (!Base64_EasyEncode(value.data(), value.size(), &text)) {
      throw Lattix::InvalidArgumentException("Invalid binary value");
   }
   std::string encoded(text);
   free(text);
   return encoded;
}

Binary DecodeBase64(const std::string& text)
{
   if (text.empty()) {
      return Binary();
   }
   uint8_t* bytes = nullptr;
   size_t length = 0;
   if (!Base64_EasyDecode(text.c_str(), &bytes, &length)) {
      throw Lattix::InvalidArgumentException("Invalid base64 text");
   }
   Binary decoded(bytes, bytes + length);
   free(bytes);
   return decoded;
}

} // namespace

ConfigSerializeVisitor::ConfigSerializeVisitor(bool writing, Lattix::Service::Config::View* view,
                                               const std::string& rootPath, bool serverGuids)
   : writing_(writing), paths_{Join(std::string(), rootPath)}, view_(view), rootPath_(rootPath),
     serverGuids_(serverGuids)
{
}

std::string ConfigSerializeVisitor::ChildPath(const std::string& parent, const DeserializeField& key)
{
   return Join(parent, Segment(key));
}

std::string ConfigSerializeVisitor::ValuePath(const DeserializeField& key) const
{
   std::string text = key.GetKind() == DeserializeField::VALUE ? std::string("_value") : Segment(key);
   return Current() + "/" + text;
}

void ConfigSerializeVisitor::Push(const DeserializeField& key)
{
   paths_.push_back(ChildPath(Current(), key));
}

void ConfigSerializeVisitor::Pop(const DeserializeField& key)
{
   LATTIX_ASSERT(key.GetKind() <= DeserializeField::PROPERTY);
   LATTIX_ASSERT(paths_.size() > 1);
   paths_.pop_back();
}

bool ConfigSerializeVisitor::ReadText(const std::string& path, std::string& value)
{
   value.clear();
   return view_->Get(path, value);
}

void ConfigSerializeVisitor::SerializeRootType(bool writing, Type*& type, bool& isSet)
{
   LATTIX_ASSERT(writing == writing_);
   LATTIX_ASSERT(paths_.size() == 1);
   const std::string path = Current() + "/_type";
   if (writing_) {
      if (isSet) {
         view_->Set(path, type->GetName());
      }
      return;
   }
   std::string name;
   isSet = ReadText(path, name);
   if (isSet) {
      type = TypeMap::GetType(name);
   }
}

void ConfigSerializeVisitor::EndRoot(bool writing)
{
   LATTIX_ASSERT(writing == writing_);
   LATTIX_ASSERT(paths_.size() == 1);
}

void ConfigSerializeVisitor::BeginDataObject(const DeserializeField& key, DataObjectType*& type, bool& isSet)
{
   Push(key);
   const std::string path = Current() + "/_type";
   if (writing_) {
      if (isSet) {
         view_->Set(path, type->GetName());
      }
      return;
   }
   std::string name;
   isSet = false;
   if (!ReadText(path, name) || name.empty()) {
      return;
   }
   // An unknown stored name fails in the type map with that name.
   DataObjectType* found = NarrowToType<DataObjectType>(TypeMap::GetType(name));
   if (!found->IsSubtypeOf(type)) {
      throw Lattix::TypeMismatchException(found->GetName());
   }
   type = found;
   isSet = true;
}

void ConfigSerializeVisitor::EndDataObject(const DeserializeField& key)
{
   Pop(key);
}

void ConfigSerializeVisitor::BeginArray(const DeserializeField& key, Type* elementType, int32_t& length)
{
   Push(key);
   const std::string expected = elementType->GetName() + "[]";
   if (writing_) {
      view_->Set(Current() + "/_type", expected);
      view_->Set(Current() + "/_length", length);
      return;
   }
   std::string stored;
   bool hasType = ReadText(Current() + "/_type", stored);
   int32_t storedLength = 0;
   if (view_->Get(Current() + "/_length", storedLength)) {
      if (!hasType || stored != expected) {
         throw Lattix::TypeMismatchException(expected);
      }
      length = storedLength;
      return;
   }
   if (hasType) {
      // A type without a length says nothing about the elements: refuse it.
      throw Lattix::TypeMismatchException(stored);
   }
   length = 0;
}

void ConfigSerializeVisitor::EndArray(const DeserializeField& key)
{
   Pop(key);
}

void ConfigSerializeVisitor::BeginAny(const DeserializeField& key, Type*& type, bool& isSet)
{
   Push(key);
   const std::string path = Current() + "/_type";
   if (writing_) {
      if (isSet) {
         view_->Set(path, type->GetName());
      }
      return;
   }
   std::string name;
   isSet = ReadText(path, name);
   if (isSet) {
      type = TypeMap::GetType(name);
   }
}

void ConfigSerializeVisitor::EndAny(const DeserializeField& key)
{
   Pop(key);
}

template <class Stored, class T>
void ConfigSerializeVisitor::Number(const DeserializeField& key, T& value, bool& isSet)
{
   const std::string path = ValuePath(key);
   if (writing_) {
      if (isSet) {
         view_->Set(path, static_cast<Stored>(value));
      }
      return;
   }
   Stored stored{};
   isSet = view_->Get(path, stored);
   if (isSet) {
      value = static_cast<T>(stored);
   }
}

void ConfigSerializeVisitor::SerializeBool(const DeserializeField& key, bool& value, bool& isSet)
{
   Number<bool>(key, value, isSet);
}

void ConfigSerializeVisitor::SerializeByte(const DeserializeField& key, int8_t& value, bool& isSet)
{
   Number<int32_t>(key, value, isSet);
}

void ConfigSerializeVisitor::SerializeShort(const DeserializeField& key, int16_t& value, bool& isSet)
{
   Number<int32_t>(key, value, isSet);
}

void ConfigSerializeVisitor::SerializeInt(const DeserializeField& key, int32_t& value, bool& isSet)
{
   Number<int32_t>(key, value, isSet);
}

void ConfigSerializeVisitor::SerializeLong(const DeserializeField& key, int64_t& value, bool& isSet)
{
   Number<int64_t>(key, value, isSet);
}

void ConfigSerializeVisitor::SerializeFloat(const DeserializeField& key, float& value, bool& isSet)
{
   Number<double>(key, value, isSet);
}

void ConfigSerializeVisitor::SerializeDouble(const DeserializeField& key, double& value, bool& isSet)
{
   Number<double>(key, value, isSet);
}

void ConfigSerializeVisitor::SerializeString(const DeserializeField& key, std::string& value, bool& isSet)
{
   if (writing_) {
      if (isSet) {
         view_->Set(ValuePath(key), value);
      }
      return;
   }
   isSet = ReadText(ValuePath(key), value);
}

void ConfigSerializeVisitor::SerializeText(const DeserializeField& key, std::string& value, bool& isSet)
{
   SerializeString(key, value, isSet);
}

void ConfigSerializeVisitor::SerializeUri(const DeserializeField& key, std::string& value, bool& isSet)
{
   SerializeString(key, value, isSet);
}

void ConfigSerializeVisitor::SerializeDateTime(const DeserializeField& key, Lattix::System::DateTime& value,
                                               bool& isSet)
{
   std::string text;
   if (writing_) {
      if (isSet) {
         text = value.ToIso8601String();
         SerializeString(key, text, isSet);
      }
      return;
   }
   SerializeString(key, text, isSet);
   if (isSet) {
      value = Lattix::System::DateTime::ParseIso8601(text);
   }
}

void ConfigSerializeVisitor::SerializeBinary(const DeserializeField& key, Binary& value, bool& isSet)
{
   std::string text;
   if (writing_) {
      if (isSet) {
         text = EncodeBase64(value);
         SerializeString(key, text, isSet);
      }
      return;
   }
   SerializeString(key, text, isSet);
   value = isSet ? DecodeBase64(text) : Binary();
}

void ConfigSerializeVisitor::SerializeMoRef(const DeserializeField& key, std::string& typeName, std::string& id,
                                            std::string& serverGuid, bool& isSet)
{
   Push(key);
   if (writing_) {
      if (isSet) {
         view_->Set(Current() + "/_type", typeName);
         view_->Set(Current() + "/moid", id);
         if (serverGuids_ && !serverGuid.empty()) {
            view_->Set(Current() + "/serverGuid", serverGuid);
         }
      }
      Pop(key);
      return;
   }
   isSet = ReadText(Current() + "/_type", typeName) && ReadText(Current() + "/moid", id);
   if (isSet && serverGuids_) {
      ReadText(Current() + "/serverGuid", serverGuid);
   }
   if (!isSet) {
      typeName.clear();
      id.clear();
      serverGuid.clear();
   }
   Pop(key);
}

void ConfigSerializeVisitor::SerializeLink(const DeserializeField& key, std::string& typeName, std::string& linkKey,
                                           bool& isSet)
{
   Push(key);
   if (writing_) {
      if (isSet) {
         view_->Set(Current() + "/_type", typeName);
         view_->Set(Current() + "/_key", linkKey);
      }
      Pop(key);
      return;
   }
   isSet = ReadText(Current() + "/_type", typeName) && ReadText(Current() + "/_key", linkKey);
   if (!isSet) {
      typeName.clear();
      linkKey.clear();
   }
   Pop(key);
}

void DeserializeFromConfig(Lattix::Ref<Any>& out, Lattix::Service::Config::View* view, const std::string& rootPath,
                           bool serverGuids, ResultFilter* filter, Version* defaultVersion,
                           const std::string* defaultServerGuid)
{
   Version* version = defaultVersion;
   std::string name;
   if (view->Get(CONFIG_SERIALIZE_VERSION_KEY, name)) {
      VersionMap* versions = VersionMap::GetInstance();
      versions->Lock();
      version = versions->FindVersion(name);
      versions->Unlock();
      // The name comes from the stored text: an unknown one is refused, not fatal.
      if (version == nullptr) {
         throw Lattix::InvalidArgumentException("Unknown version: " + name);
      }
   }
   FUZZ_REACHED("Plexo::DeserializeFromConfig");
   ConfigSerializeVisitor visitor(false, view, rootPath, serverGuids);
   DeserializeFromSerializeVisitor(out, &visitor, filter, version, defaultServerGuid);
}

// ---- writing: the mirror of the driver's reading order ----

namespace {

class ConfigWriter {
public:
   explicit ConfigWriter(ConfigSerializeVisitor* visitor) : visitor_(visitor) {}

   void WriteValue(const DeserializeField& key, Type* type, const Any* value)
   {
      int32_t kind = type->GetKind();
      if (kind == KIND_ANY) {
         WriteAny(key, value);
         return;
      }
      if (value == nullptr) {
         return;
      }
      switch (kind) {
      case KIND_DATA_OBJECT:
      case KIND_FAULT:
         WriteObject(key, value);
         return;
      case KIND_MANAGED_OBJECT:
         WriteMoRef(key, static_cast<const MoRef*>(value));
         return;
      case KIND_ARRAY:
         // The declared element type, which the reader expects: an array of
         // references has the generic reference array type itself.
         WriteArray(key, NarrowToType<ArrayType>(type)->GetElementType(), value);
         return;
      case KIND_ENUM: {
         std::string name = NarrowToType<EnumType>(type)->ToString(value);
         bool set = true;
         visitor_->SerializeString(key, name, set);
         return;
      }
      default:
         WriteBoxed(key, kind, value);
         return;
      }
   }

private:
   template <class T>
   static T Unbox(const Any* value)
   {
      return NarrowToType<Primitive<T>>(value)->GetValue();
   }

   void WriteBoxed(const DeserializeField& key, int32_t kind, const Any* value)
   {
      bool set = true;
      switch (kind) {
      case KIND_BOOLEAN: {
         bool v = Unbox<bool>(value);
         return visitor_->SerializeBool(key, v, set);
      }
      case KIND_BYTE: {
         int8_t v = Unbox<int8_t>(value);
         return visitor_->SerializeByte(key, v, set);
      }
      case KIND_SHORT: {
         int16_t v = Unbox<int16_t>(value);
         return visitor_->SerializeShort(key, v, set);
      }
      case KIND_INT: {
         int32_t v = Unbox<int32_t>(value);
         return visitor_->SerializeInt(key, v, set);
      }
      case KIND_LONG: {
         int64_t v = Unbox<int64_t>(value);
         return visitor_->SerializeLong(key, v, set);
      }
      case KIND_FLOAT: {
         float v = Unbox<float>(value);
         return visitor_->SerializeFloat(key, v, set);
      }
      case KIND_DOUBLE: {
         double v = Unbox<double>(value);
         return visitor_->SerializeDouble(key, v, set);
      }
      case KIND_DATE_TIME: {
         Lattix::System::DateTime v = Unbox<Lattix::System::DateTime>(value);
         return visitor_->SerializeDateTime(key, v, set);
      }
      case KIND_BINARY: {
         Binary v = Unbox<Binary>(value);
         return visitor_->SerializeBinary(key, v, set);
      }
      case KIND_URI: {
         std::string v = Unbox<Uri>(value);
         return visitor_->SerializeUri(key, v, set);
      }
      case KIND_TYPE_NAME: {
         std::string v = Unbox<TypeName>(value);
         return visitor_->SerializeString(key, v, set);
      }
      case KIND_METHOD_NAME: {
         std::string v = Unbox<MethodName>(value);
         return visitor_->SerializeString(key, v, set);
      }
      case KIND_PROPERTY_PATH: {
         std::string v = Unbox<PropertyPath>(value);
         return visitor_->SerializeString(key, v, set);
      }
      default: {
         std::string v = Unbox<std::string>(value);
         return visitor_->SerializeString(key, v, set);
      }
      }
   }

   void WriteAny(const DeserializeField& key, const Any* value)
   {
      Type* type = nullptr;
      if (value != nullptr) {
         // A reference names its managed type where the reader looks for it.
         const MoRef* moRef = dynamic_cast<const MoRef*>(value);
         type = moRef != nullptr ? static_cast<Type*>(moRef->GetManagedType()) : value->GetType();
      }
      bool set = value != nullptr;
      visitor_->BeginAny(key, type, set);
      if (value != nullptr) {
         WriteValue(DeserializeField::Root(), type, value);
      }
      visitor_->EndAny(key);
   }

   void WriteMoRef(const DeserializeField& key, const MoRef* moRef)
   {
      std::string typeName = moRef->GetManagedType()->GetName();
      std::string id = moRef->GetId();
      std::string guid = moRef->GetServerGuid() != nullptr ? *moRef->GetServerGuid() : std::string();
      bool set = true;
      visitor_->SerializeMoRef(key, typeName, id, guid, set);
   }

   void WriteObject(const DeserializeField& key, const Any* value)
   {
      const DataObject* object = NarrowToType<DataObject>(value);
      DataObjectType* type = object->GetDataObjectType();
      bool set = true;
      visitor_->BeginDataObject(key, type, set);
      for (DataPropertyImpl* property : type->GetPropertyList()) {
         WriteProperty(object, property);
      }
      if (type->GetKind() == KIND_FAULT) {
         std::string message = NarrowToType<MethodFault>(value)->GetMessage();
         visitor_->SerializeString(DeserializeField::ForName("msg"), message, set);
      }
      visitor_->EndDataObject(key);
   }

   void WriteProperty(const DataObject* object, const DataPropertyImpl* property)
   {
      const void* storage = property->GetStorage(object);
      if (storage == nullptr) {
         return;
      }
      const DeserializeField key = DeserializeField::ForName(property->GetName());
      if (property->IsLink()) {
         WriteLink(key, property, storage);
         return;
      }
      Type* type = property->GetType();
      int32_t kind = type->GetKind();
      if (IsObjectKind(kind)) {
         const Any* value = static_cast<const Any*>(storage);
         // Faults, references and Any values name their type themselves.
         WriteValue(key, kind == KIND_DATA_OBJECT || kind == KIND_ARRAY ? type : GetAnyType(), value);
         return;
      }
      Lattix::Ref<Any> boxed;
      property->GetAny(object, boxed);
      WriteValue(key, type, boxed.Get());
   }

   void WriteLink(const DeserializeField& key, const DataPropertyImpl* property, const void* storage)
   {
      bool set = true;
      if (!property->IsArray()) {
         std::string typeName = property->GetLinkType()->GetName();
         std::string text = *static_cast<const std::string*>(storage);
         visitor_->SerializeLink(key, typeName, text, set);
         return;
      }
      Type* element = NarrowToType<ArrayType>(property->GetLinkType())->GetElementType();
      const std::vector<std::string>& keys =
         NarrowToType<Array<std::string>>(static_cast<const Any*>(storage))->GetElements();
      int32_t length = static_cast<int32_t>(keys.size());
      visitor_->BeginArray(key, element, length);
      for (int32_t i = 0; i < length; ++i) {
         std::string typeName = element->GetName();
         std::string text = keys[static_cast<size_t>(i)];
         visitor_->SerializeLink(DeserializeField::ForIndex(i), typeName, text, set);
      }
      visitor_->EndArray(key);
   }

   template <class T>
   void WritePrimitives(const Any* array, Type* element)
   {
      const std::vector<T>& values = NarrowToType<Array<T>>(array)->GetElements();
      for (size_t i = 0; i < values.size(); ++i) {
         WriteValue(DeserializeField::ForIndex(static_cast<int32_t>(i)), element,
                    BoxValue<T>(values[i]).Get());
      }
   }

   void WriteArray(const DeserializeField& key, Type* element, const Any* array)
   {
      int32_t length = GetCollectionLength(array);
      visitor_->BeginArray(key, element, length);
      switch (element->GetKind()) {
      case KIND_BOOLEAN:
         WritePrimitives<bool>(array, element);
         break;
      case KIND_BYTE:
         WritePrimitives<int8_t>(array, element);
         break;
      case KIND_SHORT:
         WritePrimitives<int16_t>(array, element);
         break;
      case KIND_INT:
         WritePrimitives<int32_t>(array, element);
         break;
      case KIND_LONG:
         WritePrimitives<int64_t>(array, element);
         break;
      case KIND_FLOAT:
         WritePrimitives<float>(array, element);
         break;
      case KIND_DOUBLE:
         WritePrimitives<double>(array, element);
         break;
      case KIND_DATE_TIME:
         WritePrimitives<Lattix::System::DateTime>(array, element);
         break;
      case KIND_BINARY:
         WritePrimitives<Binary>(array, element);
         break;
      case KIND_TYPE_NAME:
         WritePrimitives<TypeName>(array, element);
         break;
      case KIND_METHOD_NAME:
         WritePrimitives<MethodName>(array, element);
         break;
      case KIND_PROPERTY_PATH:
         WritePrimitives<PropertyPath>(array, element);
         break;
      case KIND_STRING:
      case KIND_URI:
         WritePrimitives<std::string>(array, GetStringType());
         break;
      case KIND_ENUM: {
         Lattix::Ref<Any> names;
         NarrowToType<EnumType>(element)->ToNameArray(array, names);
         WritePrimitives<std::string>(names.Get(), GetStringType());
         break;
      }
      default: {
         const DataArrayBase* elements = NarrowToType<DataArrayBase>(array);
         for (int32_t i = 0; i < elements->GetLength(); ++i) {
            WriteValue(DeserializeField::ForIndex(i), element, elements->GetElement(i));
         }
         break;
      }
      }
      visitor_->EndArray(key);
   }

   ConfigSerializeVisitor* visitor_;
};

} // namespace

void SerializeToConfig(const Any* value, Lattix::Service::Config::View* view, const std::string& rootPath,
                       bool serverGuids)
{
   ConfigSerializeVisitor visitor(true, view, rootPath, serverGuids);
   if (value == nullptr) {
      return;
   }
   Type* type = value->GetType();
   bool set = true;
   visitor.SerializeRootType(true, type, set);
   ConfigWriter(&visitor).WriteValue(DeserializeField::Root(), type, value);
   visitor.EndRoot(true);
}

} // namespace Plexo
