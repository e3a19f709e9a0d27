#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/types/FieldImpl.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {

class Any;
class DataArrayBase;
class DataObject;

// The generated description of one data-object type. The field functions
// select a field by its index in the type's own field records (the leading
// record counted); what the value pointers point at depends on the field's
// kind: the representation (std::string, int32_t, Binary, DateTime, ...), an
// int32_t value index for enumerations, and for kinds 0 and 16 to 19 a
// Lattix::Ref<Any> (get and swap), an Any* that may be null (set) or the
// stored Any itself (get storage).
struct DataObjectDescriptor {
   const TypeRef* self;
   // Null only for the root "pandl.DataObject".
   const TypeRef* base;
   const FieldRecord* fields;
   // Copies the field out; an array field that holds nothing answers a new empty array.
   void (*get)(const DataObject* object, int32_t index, void* out);
   // Null when the field holds nothing (an empty array counts as nothing).
   const void* (*getStorage)(const DataObject* object, int32_t index);
   void (*set)(DataObject* object, int32_t index, const void* value);
   void (*swap)(DataObject* object, int32_t index, void* value);
   bool (*isSet)(const DataObject* object, int32_t index);
   // Null for a type without optional fields.
   void (*unset)(DataObject* object, int32_t index);
   // Null for an abstract type; both answer a new value (count 0).
   DataObject* (*factory)();
   DataArrayBase* (*arrayFactory)();
   // The first field record ("dynamicProperty") is property 0 and stays in
   // front of the inherited properties.
   uint8_t leadingDynamicProperty;
};

class DataObjectType;

// A property of a data-object type; reads and writes the field through the
// declaring type's descriptor functions.
class DataPropertyImpl : public FieldImpl<DataProperty> {
public:
   DataPropertyImpl(const FieldRecord* record, const DataObjectDescriptor* descriptor, int32_t index);

   const DataObjectDescriptor* GetDescriptor() const { return descriptor_; }
   // The position in the declaring type's field records.
   int32_t GetIndex() const { return index_; }

   bool GetBool(const DataObject* object) const override;
   void SetBool(DataObject* object, bool value) const override;
   int8_t GetByte(const DataObject* object) const override;
   void SetByte(DataObject* object, int8_t value) const override;
   int16_t GetShort(const DataObject* object) const override;
   void SetShort(DataObject* object, int16_t value) const override;
   int32_t GetInt(const DataObject* object) const override;
   void SetInt(DataObject* object, int32_t value) const override;
   int64_t GetLong(const DataObject* object) const override;
   void SetLong(DataObject* object, int64_t value) const override;
   float GetFloat(const DataObject* object) const override;
   void SetFloat(DataObject* object, float value) const override;
   double GetDouble(const DataObject* object) const override;
   void SetDouble(DataObject* object, double value) const override;
   Lattix::System::DateTime GetDateTime(const DataObject* object) const override;
   void SetDateTime(DataObject* object, const Lattix::System::DateTime& value) const override;
   std::string GetUri(const DataObject* object) const override;
   void SetUri(DataObject* object, const std::string& value) const override;
   Binary GetBinary(const DataObject* object) const override;
   void SetBinary(DataObject* object, const Binary& value) const override;
   std::string GetString(const DataObject* object) const override;
   void SetString(DataObject* object, const std::string& value) const override;
   std::string GetEnumName(const DataObject* object) const override;
   void SetEnumName(DataObject* object, const std::string& value) const override;
   void GetObject(const DataObject* object, Lattix::Ref<Any>& out) const override;
   void SetObject(DataObject* object, Any* value) const override;

   bool IsSet(const DataObject* object) const override;
   void Unset(DataObject* object) const override;
   void GetAny(const DataObject* object, Lattix::Ref<Any>& out) const override;
   void SetAny(DataObject* object, Any* value) const override;
   const void* GetStorage(const DataObject* object) const override;
   void Swap(DataObject* object, void* value) const override;

private:
   // TypeMismatchException with the field type's name unless the kind is allowed.
   void CheckKind(int32_t first, int32_t last) const;
   void CheckStringKind() const;
   // The stored value's address; NotInitializedException when the field holds nothing.
   const void* GetSetStorage(const DataObject* object) const;
   template <class T>
   T ReadStored(const DataObject* object, int32_t first, int32_t last) const;
   template <class T>
   void SetPrimitiveFrom(DataObject* object, const Any* value) const;

   const DataObjectDescriptor* descriptor_;
   int32_t index_;
};

// A data-object type: its properties in order (the leading property, the
// base type's properties, then its own), complete once resolved.
class DataObjectType : public Type {
public:
   // When the type map is already finalised the type is resolved at once; the
   // type is not added to the type map here.
   static DataObjectType* Create(const DataObjectDescriptor* descriptor);
   ~DataObjectType() override;

   Type* GetBaseType() const override;
   // TypeMismatchException with the type's name for an abstract type.
   virtual void CreateInstance(Lattix::Ref<Any>& out) const;
   virtual void CreateArrayInstance(Lattix::Ref<Any>& out) const;

   // Finds and resolves the base and inherits its properties; once.
   void ResolveBase();
   bool IsResolved() const { return resolved_; }

   // Appends the properties in order; the type must be resolved.
   void GetProperties(std::vector<DataPropertyImpl*>& out) const;
   const std::vector<DataPropertyImpl*>& GetPropertyList() const { return properties_; }
   // The last property of that name (an own property hides an inherited
   // one), or null; the type must be resolved.
   DataPropertyImpl* FindProperty(const std::string& name) const;
   // A null other type answers true.
   bool IsSubtypeOf(const Type* other) const;
   // The position in this type's property list of the field that the
   // declaring type (this type or a base) selects by index; -1 when the
   // declaring type is not in this type's base chain.
   int32_t GetPropertyPosition(const Type* declaring, int32_t index) const;

   const DataObjectDescriptor* GetDescriptor() const { return descriptor_; }
   DataObjectType* GetBaseDataObjectType() const { return baseType_; }
   int32_t GetOwnCount() const { return ownCount_; }

protected:
   explicit DataObjectType(const DataObjectDescriptor* descriptor);

private:
   const DataObjectDescriptor* descriptor_;
   DataObjectType* baseType_;
   std::vector<DataPropertyImpl*> properties_;
   int32_t ownCount_;
   bool resolved_;
};

// DataProperty::GetObject into out.
void GetPropertyObject(const DataProperty* property, const DataObject* object, Lattix::Ref<Any>& out);

} // namespace Plexo
