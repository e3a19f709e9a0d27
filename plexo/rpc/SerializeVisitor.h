#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/system/DateTime.h"
#include "plexo/typeSystem/Primitive.h"

namespace Lattix {
class Writer;
}

namespace Plexo {

class Any;
class DataField;
class EnumType;
class MethodFault;
class MoRef;
class Type;
class Version;

// Names the value a visitor operation is about; the pointer handed to the
// visitor is null for the root value.
struct FieldContext {
   // Null for the elements of a root array.
   const DataField* field;
   // -1 for a whole field value, else the element index.
   int32_t index;
};

// The writer side of the serialization walk: one operation per structural
// event and per primitive value. Writers are owned by their creators.
class SerializationVisitor {
public:
   // Returns the version to filter by, or null for none.
   virtual Version* BeginSerialize(const FieldContext* context, const Any* root) = 0;
   virtual void EndSerialize(const FieldContext* context) = 0;
   virtual void BeginDataObject(const FieldContext* context, const Any* object) = 0;
   virtual void EndDataObject(const FieldContext* context) = 0;
   // Null for an unset required array written as empty.
   virtual void BeginArray(const FieldContext* context, const Any* array) = 0;
   virtual void EndArray(const FieldContext* context) = 0;
   virtual void BeginFault(const FieldContext* context, const MethodFault* fault) = 0;
   virtual void EndFault(const FieldContext* context) = 0;
   virtual void SerializeBool(const FieldContext* context, bool value) = 0;
   virtual void SerializeByte(const FieldContext* context, int8_t value) = 0;
   virtual void SerializeShort(const FieldContext* context, int16_t value) = 0;
   virtual void SerializeInt(const FieldContext* context, int32_t value) = 0;
   virtual void SerializeLong(const FieldContext* context, int64_t value) = 0;
   virtual void SerializeFloat(const FieldContext* context, float value) = 0;
   virtual void SerializeDouble(const FieldContext* context, double value) = 0;
   virtual void SerializeString(const FieldContext* context, const std::string& value) = 0;
   virtual void SerializeDateTime(const FieldContext* context, const Lattix::System::DateTime& value) = 0;
   virtual void SerializeUri(const FieldContext* context, const std::string& value) = 0;
   virtual void SerializeBinary(const FieldContext* context, const Binary& value) = 0;
   virtual void SerializeMoRef(const FieldContext* context, const MoRef* value) = 0;
   // Not called by the walk; every writer provides it.
   virtual void SerializeLink(const FieldContext* context, const std::string& key) = 0;
   virtual void SerializeEnum(const FieldContext* context, const EnumType* type, const std::string& name) = 0;
   virtual void SerializePropertyPath(const FieldContext* context, const std::string& value) = 0;
   virtual void SerializeTypeName(const FieldContext* context, const std::string& value) = 0;
   virtual void SerializeMethodName(const FieldContext* context, const std::string& value) = 0;
   virtual void SerializeUnset(const FieldContext* context) = 0;

protected:
   ~SerializationVisitor() = default;
};

// Serialization flags.
enum SerializeFlags : int32_t {
   // Every fault ends with a string field "msg" holding its message text.
   SERIALIZE_FAULT_MESSAGE = 1,
   // Unset required properties are written as unset without complaint.
   SERIALIZE_LENIENT = 2,
};

// The walk's state for one call: an explicit stack, so the depth of a value
// costs no native stack.
class SerializationWalker {
public:
   SerializationWalker(SerializationVisitor* visitor, int32_t flags);

   // Plexo::Serialize and Plexo::SerializeNamed.
   void Run(const DataField* field, const Any* value);

private:
   struct Entry {
      const void* value;
      FieldContext context;
      bool noContext;
      Type* type;
      bool end;
   };

   void Walk();
   void Visit(Entry entry);
   void VisitUnset(const Entry& entry, const FieldContext* context);
   void VisitAny(Entry entry, const FieldContext* context);
   void VisitPrimitive(int32_t kind, const void* value, const FieldContext* context);
   void VisitBoxed(int32_t kind, const Any* value, const FieldContext* context);
   void BeginObject(Entry entry, const FieldContext* context);
   void EndObject(const Entry& entry, const FieldContext* context);
   void BeginArray(Entry entry, const FieldContext* context);
   void PushProperties(const Any* object);
   bool Includes(const Type* type) const;
   // Whether an unset field may be written; a required scalar that is really
   // unset throws NotInitializedException.
   bool CheckUnset(const DataField* field) const;

   SerializationVisitor* visitor_;
   Version* version_;
   std::vector<Entry> stack_;
   int32_t flags_;
};

// Writes a root value; a null value makes no visitor call.
void Serialize(const Any* value, SerializationVisitor* visitor, int32_t flags);
// Writes a value as the value of a named field (a parameter or result); a
// null field behaves as Serialize.
void SerializeNamed(const DataField* field, const Any* value, SerializationVisitor* visitor, int32_t flags);

// Writes the value as SOAP XML of the version (faults wrapped), as stored
// objects are kept.
void SerializeToWriter(const Any* value, Lattix::Writer* writer, Version* version);
// SerializeToWriter into a new string that starts with capacity bytes reserved.
std::string SerializeToXmlString(const Any* value, size_t capacity, Version* version);

} // namespace Plexo
