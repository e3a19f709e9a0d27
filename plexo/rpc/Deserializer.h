#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/typeSystem/Primitive.h"

namespace Lattix {
namespace Xml {
class XMLParserPool;
}
}

namespace Plexo {

class Any;
class DataField;
class DataObject;
class DataObjectType;
class ManagedMethod;
class Type;
class Version;

// The key of one value: the value itself, an array element or a named property.
class DeserializeField {
public:
   enum Kind : int32_t { VALUE = 0, ELEMENT = 1, PROPERTY = 2 };

   static DeserializeField Root() { return DeserializeField(VALUE, std::string(), -1); }
   static DeserializeField ForName(const std::string& name) { return DeserializeField(PROPERTY, name, -1); }
   static DeserializeField ForIndex(int32_t index) { return DeserializeField(ELEMENT, std::string(), index); }

   int32_t GetKind() const { return kind_; }
   // Fatal for a key that is not a named property.
   const std::string& GetName() const;
   // Fatal for a key that is not an array element.
   int32_t GetIndex() const;

private:
   DeserializeField(int32_t kind, std::string name, int32_t index) : kind_(kind), name_(std::move(name)), index_(index) {}

   int32_t kind_;
   std::string name_;
   int32_t index_;
};

// The symmetric key/value interface: in reading mode each operation fills
// the value and sets the flag when the document holds one; in writing mode
// it writes the value when the flag is set.
class SerializeVisitor {
public:
   virtual ~SerializeVisitor() = default;

   virtual void SerializeRootType(bool writing, Type*& type, bool& isSet) = 0;
   virtual void EndRoot(bool writing) = 0;
   // The expected type in, the actual type out.
   virtual void BeginDataObject(const DeserializeField& key, DataObjectType*& type, bool& isSet) = 0;
   virtual void EndDataObject(const DeserializeField& key) = 0;
   virtual void BeginArray(const DeserializeField& key, Type* elementType, int32_t& length) = 0;
   virtual void EndArray(const DeserializeField& key) = 0;
   virtual void BeginAny(const DeserializeField& key, Type*& type, bool& isSet) = 0;
   virtual void EndAny(const DeserializeField& key) = 0;
   virtual void SerializeBool(const DeserializeField& key, bool& value, bool& isSet) = 0;
   virtual void SerializeByte(const DeserializeField& key, int8_t& value, bool& isSet) = 0;
   virtual void SerializeShort(const DeserializeField& key, int16_t& value, bool& isSet) = 0;
   virtual void SerializeInt(const DeserializeField& key, int32_t& value, bool& isSet) = 0;
   virtual void SerializeLong(const DeserializeField& key, int64_t& value, bool& isSet) = 0;
   virtual void SerializeFloat(const DeserializeField& key, float& value, bool& isSet) = 0;
   virtual void SerializeDouble(const DeserializeField& key, double& value, bool& isSet) = 0;
   // Also type names, method names, property paths and enumeration value names.
   virtual void SerializeString(const DeserializeField& key, std::string& value, bool& isSet) = 0;
   virtual void SerializeDateTime(const DeserializeField& key, Lattix::System::DateTime& value, bool& isSet) = 0;
   virtual void SerializeUri(const DeserializeField& key, std::string& value, bool& isSet) = 0;
   virtual void SerializeBinary(const DeserializeField& key, Binary& value, bool& isSet) = 0;
   virtual void SerializeMoRef(const DeserializeField& key, std::string& typeName, std::string& id,
                               std::string& serverGuid, bool& isSet) = 0;
   virtual void SerializeLink(const DeserializeField& key, std::string& typeName, std::string& linkKey,
                              bool& isSet) = 0;
   virtual void SerializeText(const DeserializeField& key, std::string& value, bool& isSet) = 0;
};

// A required property that the data's version does not know, on the object that lacks it.
struct MissingProperty {
   const DataField* property;
   Lattix::Ref<DataObject> object;
};

// Fills in the values of required properties that an older peer's data lacks.
class ResultFilter : public virtual Lattix::Object {
public:
   virtual void Patch(const ManagedMethod* method, std::list<MissingProperty>& missing) = 0;

protected:
   virtual ~ResultFilter() = default;
};

// The state of one run of the type-driven reader.
class Deserializer {
public:
   // Elements an array count may announce; a larger or negative count is refused.
   static const int32_t MAX_ARRAY_LENGTH = 1 << 20;
   // Nesting levels of objects, arrays and Any values; deeper data is refused
   // with the InvalidRequest fault, so pool threads' small stacks suffice.
   static const int32_t MAX_DEPTH = 64;

   Deserializer(SerializeVisitor* visitor, Version* version, const std::string* defaultServerGuid);

   void ReadValue(const DeserializeField& key, Type* type, Lattix::Ref<Any>& out);
   void ReadRootValue(Type* type, Lattix::Ref<Any>& out) { ReadValue(DeserializeField::Root(), type, out); }
   void ReadNamedValue(const std::string& name, Type* type, Lattix::Ref<Any>& out)
   {
      ReadValue(DeserializeField::ForName(name), type, out);
   }
   void ReadElementValue(int32_t index, Type* type, Lattix::Ref<Any>& out)
   {
      ReadValue(DeserializeField::ForIndex(index), type, out);
   }
   void ReadArray(const DeserializeField& key, Type* elementType, Lattix::Ref<Any>& out);
   void ReadObjectArray(const DeserializeField& key, Type* elementType, Lattix::Ref<Any>& out);
   void ReadMoRef(const DeserializeField& key, Lattix::Ref<Any>& out);
   void ReadDataObject(const DeserializeField& key, DataObjectType* declared, bool linkable, Lattix::Ref<Any>& out);
   void ReadLinkableObject(const DeserializeField& key, DataObjectType* type, Lattix::Ref<Any>& out)
   {
      ReadDataObject(key, type, true, out);
   }
   void ReadLinkableArray(const std::string& name, DataObjectType* elementType, Lattix::Ref<Any>& out);
   bool ReadLink(const DeserializeField& key, DataObjectType* target, std::string& text);
   void ReadLinkArray(const std::string& name, DataObjectType* target, Lattix::Ref<Any>& out);

   std::list<MissingProperty>& GetHiddenRequiredFields() { return hiddenRequiredFields_; }

private:
   class DepthGuard;

   void ReadEnum(const DeserializeField& key, Type* type, Lattix::Ref<Any>& out);
   template <class T, class Read>
   void ReadPrimitiveArray(const DeserializeField& key, Type* elementType, Read read, Lattix::Ref<Any>& out);
   void ReadProperty(DataObject* object, const DataField* property, const DeserializeField& objectKey,
                     const std::string& linkableKey);
   int32_t CheckedLength(int32_t length) const;

   SerializeVisitor* visitor_;
   std::map<std::string, Lattix::Ref<DataObject>> linkables_;
   Version* version_;
   const std::string* defaultServerGuid_;
   std::list<MissingProperty> hiddenRequiredFields_;
   int32_t depth_;
};

// Reads the root value that the visitor's source names into out (left
// unchanged when the source holds none); the filter gets the required
// properties the version hides.
void DeserializeFromSerializeVisitor(Lattix::Ref<Any>& out, SerializeVisitor* visitor, ResultFilter* filter,
                                     Version* version, const std::string* defaultServerGuid);

// The string value of the object's "key" property.
std::string GetLinkableKey(Type* type, Any* object);
// Null passes; a value that is not a data object is the type mismatch.
DataObject* CastToDataObject(Any* value);
// The type itself or its nearest base the version knows; TypeMismatchException with its name when none.
Type* GetTypeForVersionOrThrow(Type* type, Version* version);

// The process-wide XML parser pool, made on first use and kept until exit.
Lattix::Ref<Lattix::Xml::XMLParserPool> GetSharedXmlParserPool();

} // namespace Plexo
