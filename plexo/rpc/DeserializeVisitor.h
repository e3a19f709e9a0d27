#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/rpc/Deserializer.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/soap/parse/ReferenceContext.h"
#include "plexo/typeSystem/Primitive.h"

namespace Lattix {
class Reader;
}

namespace Plexo {

class Any;
class DataObjectType;
class DataProperty;
class MoRef;
class Type;
class Version;

// The reader side of the deserialization walk: the walk asks, the reader
// answers from its document. "Found" results tell whether the document
// holds a value for the context.
class DeserializationVisitor : public virtual Lattix::Object {
public:
   // Returns the root value's type (null: no value); version: the document's, null for no filtering.
   virtual Type* BeginDeserialize(Version*& version) = 0;
   virtual void EndDeserialize() = 0;
   virtual DataObjectType* BeginDataObject(const FieldContext* context) = 0;
   virtual void EndDataObject(const FieldContext* context) = 0;
   virtual int32_t BeginArray(const FieldContext* context) = 0;
   virtual void EndArray(const FieldContext* context) = 0;
   virtual Type* BeginAny(const FieldContext* context) = 0;
   virtual void EndAny(const FieldContext* context) = 0;
   virtual DataObjectType* BeginFault(const FieldContext* context, std::string& message) = 0;
   virtual void EndFault(const FieldContext* context) = 0;
   virtual bool ReadBool(const FieldContext* context, bool& value) = 0;
   virtual bool ReadByte(const FieldContext* context, int8_t& value) = 0;
   virtual bool ReadShort(const FieldContext* context, int16_t& value) = 0;
   virtual bool ReadInt(const FieldContext* context, int32_t& value) = 0;
   virtual bool ReadLong(const FieldContext* context, int64_t& value) = 0;
   virtual bool ReadFloat(const FieldContext* context, float& value) = 0;
   virtual bool ReadDouble(const FieldContext* context, double& value) = 0;
   virtual bool ReadString(const FieldContext* context, std::string& value) = 0;
   virtual bool ReadDateTime(const FieldContext* context, Lattix::System::DateTime& value) = 0;
   virtual bool ReadUri(const FieldContext* context, std::string& value) = 0;
   virtual bool ReadBinary(const FieldContext* context, Binary& value) = 0;
   virtual bool ReadMoRef(const FieldContext* context, Lattix::Ref<MoRef>& value, Lattix::Object* referenceContext) = 0;
   // Not called by the walk.
   virtual bool ReadLink(const FieldContext* context, std::string& key) = 0;
   virtual bool ReadEnum(const FieldContext* context, std::string& name) = 0;
   virtual bool ReadPropertyPath(const FieldContext* context, std::string& value) = 0;
   virtual bool ReadTypeName(const FieldContext* context, std::string& value) = 0;
   virtual bool ReadMethodName(const FieldContext* context, std::string& value) = 0;

protected:
   virtual ~DeserializationVisitor() = default;
};

// The walk's state for one call.
class DeserializationWalker {
public:
   // Nesting levels of objects, arrays and Any values; deeper documents are
   // refused with the InvalidRequest fault.
   static const int32_t MAX_DEPTH = 64;
   // Elements an array count may announce.
   static const int32_t MAX_ARRAY_LENGTH = 1 << 20;

   DeserializationWalker(DeserializationVisitor* visitor, std::list<MissingProperty>* collector,
                         Lattix::Object* referenceContext);

   void Run(Lattix::Ref<Any>& out);

private:
   class DepthGuard;

   void Read(const FieldContext* context, Type* type, Lattix::Ref<Any>& out);
   void ReadDataObject(Type* type, Lattix::Ref<Any>& out);
   void ReadProperty(DataObject* object, const DataProperty* property);
   void ReadArray(const FieldContext* context, Type* arrayType, Lattix::Ref<Any>& out);

   Lattix::Ref<DeserializationVisitor> visitor_;
   Version* version_;
   std::list<MissingProperty>* collector_;
   Lattix::Object* referenceContext_;
   int32_t depth_;
};

void Deserialize(DeserializationVisitor* visitor, Lattix::Ref<Any>& out, Lattix::Object* referenceContext);
// Also appends the required properties the document's version does not know.
void DeserializeCollecting(DeserializationVisitor* visitor, std::list<MissingProperty>& collector,
                           Lattix::Ref<Any>& out, Lattix::Object* referenceContext);

// Reads one value in the SOAP root form from the reader to its end (a null
// version is taken from the document, a null expected type reads any type).
// A refused document is logged and thrown as the InvalidRequest fault;
// malformed XML raises Lattix::Xml::XMLParseException. The filter gets the
// required properties the document's version does not have.
void DeserializeFromReader(Lattix::Reader* reader, Lattix::Ref<Any>& out, Version* version, Type* expectedType,
                           ResultFilter* filter,
                           const Soap::Parse::ReferenceContext& referenceContext = Soap::Parse::ReferenceContext());
// The same over a text.
void DeserializeFromXmlString(const std::string& text, Lattix::Ref<Any>& out, Version* version, Type* expectedType,
                              ResultFilter* filter,
                              const Soap::Parse::ReferenceContext& referenceContext = Soap::Parse::ReferenceContext());

} // namespace Plexo
