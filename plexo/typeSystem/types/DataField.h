#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/typeSystem/Primitive.h"

namespace Plexo {

class Any;
class DataObject;
class ManagedMethod;
class ManagedObjectType;
class Type;
class Version;
struct TypeRef;

// Field flag bits of the schema.
enum FieldFlags : int32_t {
   FIELD_ARRAY = 1,
   FIELD_OPTIONAL = 2,
   FIELD_READ_ONLY = 4,
   FIELD_LINKABLE = 16,
   FIELD_LINK = 32,
   FIELD_FLAG6 = 64,
   FIELD_FLAG7 = 128,
   FIELD_FLAG8 = 256,
   FIELD_SECRET = 512,
   FIELD_FLAG10 = 1024,
};

// The record of one property, parameter or method result; a list of them
// ends with a record whose name is null. For an array field the type is the
// element type; for a link field the type of the linked object.
struct FieldRecord {
   const TypeRef* type;
   int32_t flags;
   const char* name;
   const char* privId;
   const char* versionName;
};

// The abstract field descriptor; not counted.
class DataField {
public:
   virtual ~DataField() = default;

   // A link field answers the string type (or its array type); otherwise the
   // named type (or its array type).
   virtual Type* GetType() const = 0;
   virtual const std::string& GetName() const = 0;
   // Fields travel under their name.
   virtual const std::string& GetWsdlName() const = 0;
   // Empty when the record had none.
   virtual const std::string& GetPrivId() const = 0;
   virtual bool IsOptional() const = 0;
   // Primitives and enumerations: kinds other than 0 and 16 to 19.
   virtual bool IsPrimitive() const = 0;
   virtual bool IsReadOnly() const = 0;
   virtual bool IsLink() const = 0;
   // The linked type (its array type for an array field); fatal on a field that is not a link.
   virtual Type* GetLinkType() const = 0;
   virtual bool IsLinkable() const = 0;
   virtual bool IsArray() const = 0;
   virtual bool HasFlag6() const = 0;
   virtual bool HasFlag7() const = 0;
   virtual bool HasFlag8() const = 0;
   virtual Version* GetVersion() const = 0;
   // Whether a peer of the version may see the field.
   virtual bool IsVisibleIn(const Version* version) const = 0;
   virtual bool IsSecret() const = 0;
   virtual bool HasFlag10() const = 0;
   // The record's whole flag word (0 for a field made at run time).
   virtual int32_t GetFlags() const = 0;
};

// A property of a data-object type: typed access to one field of any object
// of the type. A typed accessor on a field of another kind throws
// Lattix::TypeMismatchException with the field type's name; a typed getter on
// an unset field throws Lattix::NotInitializedException.
class DataProperty : public DataField {
public:
   virtual bool GetBool(const DataObject* object) const = 0;
   virtual void SetBool(DataObject* object, bool value) const = 0;
   virtual int8_t GetByte(const DataObject* object) const = 0;
   virtual void SetByte(DataObject* object, int8_t value) const = 0;
   virtual int16_t GetShort(const DataObject* object) const = 0;
   virtual void SetShort(DataObject* object, int16_t value) const = 0;
   virtual int32_t GetInt(const DataObject* object) const = 0;
   virtual void SetInt(DataObject* object, int32_t value) const = 0;
   virtual int64_t GetLong(const DataObject* object) const = 0;
   virtual void SetLong(DataObject* object, int64_t value) const = 0;
   virtual float GetFloat(const DataObject* object) const = 0;
   virtual void SetFloat(DataObject* object, float value) const = 0;
   virtual double GetDouble(const DataObject* object) const = 0;
   virtual void SetDouble(DataObject* object, double value) const = 0;
   virtual Lattix::System::DateTime GetDateTime(const DataObject* object) const = 0;
   virtual void SetDateTime(DataObject* object, const Lattix::System::DateTime& value) const = 0;
   virtual std::string GetUri(const DataObject* object) const = 0;
   virtual void SetUri(DataObject* object, const std::string& value) const = 0;
   virtual Binary GetBinary(const DataObject* object) const = 0;
   virtual void SetBinary(DataObject* object, const Binary& value) const = 0;
   // Kinds 8, 12, 13 and 14.
   virtual std::string GetString(const DataObject* object) const = 0;
   virtual void SetString(DataObject* object, const std::string& value) const = 0;
   virtual std::string GetEnumName(const DataObject* object) const = 0;
   virtual void SetEnumName(DataObject* object, const std::string& value) const = 0;
   // Kinds 0 and 16 to 19; the out reference's previous content is released.
   virtual void GetObject(const DataObject* object, Lattix::Ref<Any>& out) const = 0;
   virtual void SetObject(DataObject* object, Any* value) const = 0;

   virtual bool IsSet(const DataObject* object) const = 0;
   // Only optional fields: "Non-optional data field is unset: %1, %2" otherwise.
   virtual void Unset(DataObject* object) const = 0;
   // The field as a value: null for an unset field, except an empty array
   // for an unset required array field.
   virtual void GetAny(const DataObject* object, Lattix::Ref<Any>& out) const = 0;
   // Null unsets an optional field.
   virtual void SetAny(DataObject* object, Any* value) const = 0;
   // The stored value's address (the object itself for object kinds), null when unset.
   virtual const void* GetStorage(const DataObject* object) const = 0;
   virtual void Swap(DataObject* object, void* value) const = 0;
};

// A property of a managed-object type, read through its accessor method.
class ManagedProperty : public DataField {
public:
   virtual ManagedObjectType* GetDeclaringType() const = 0;
   virtual ManagedMethod* GetAccessor() const = 0;
   // No managed property of this system answers anything but null.
   virtual const void* GetExtension() const = 0;
   virtual int32_t GetIndex() const = 0;
   virtual void SetIndex(int32_t index) = 0;
};

// A field descriptor made at run time for a field that no schema declares.
DataField* CreateCustomDataField(const std::string& name, Type* type, Version* version);

} // namespace Plexo
