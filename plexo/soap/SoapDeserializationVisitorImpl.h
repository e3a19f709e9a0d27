#pragma once

#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"
#include "plexo/soap/SoapDeserializationVisitor.h"

namespace Plexo {
namespace Soap {

// Reads values out of a node tree in the encoding the SOAP value writer
// produces. Fields are read in the type's order: an element whose name does
// not match stays for the fields after it.
class SoapDeserializationVisitorImpl : public SoapDeserializationVisitor, public Lattix::ObjectImpl {
public:
   SoapDeserializationVisitorImpl(Version* version, Lattix::Xml::ElementNode* root, Type* expectedType,
                                  bool faultsWrapped);

   Type* BeginDeserialize(Version*& version) override;
   void EndDeserialize() override {}
   DataObjectType* BeginDataObject(const FieldContext* context) override;
   void EndDataObject(const FieldContext* context) override;
   int32_t BeginArray(const FieldContext* context) override;
   void EndArray(const FieldContext* context) override;
   Type* BeginAny(const FieldContext* context) override;
   void EndAny(const FieldContext*) override {}
   DataObjectType* BeginFault(const FieldContext* context, std::string& message) override;
   void EndFault(const FieldContext* context) override;
   bool ReadBool(const FieldContext* context, bool& value) override;
   bool ReadByte(const FieldContext* context, int8_t& value) override;
   bool ReadShort(const FieldContext* context, int16_t& value) override;
   bool ReadInt(const FieldContext* context, int32_t& value) override;
   bool ReadLong(const FieldContext* context, int64_t& value) override;
   bool ReadFloat(const FieldContext* context, float& value) override;
   bool ReadDouble(const FieldContext* context, double& value) override;
   bool ReadString(const FieldContext* context, std::string& value) override;
   bool ReadDateTime(const FieldContext* context, Lattix::System::DateTime& value) override;
   bool ReadUri(const FieldContext* context, std::string& value) override;
   bool ReadBinary(const FieldContext* context, Binary& value) override;
   bool ReadMoRef(const FieldContext* context, Lattix::Ref<MoRef>& value, Lattix::Object* referenceContext) override;
   bool ReadLink(const FieldContext* context, std::string& key) override;
   bool ReadEnum(const FieldContext* context, std::string& name) override;
   bool ReadPropertyPath(const FieldContext* context, std::string& value) override;
   bool ReadTypeName(const FieldContext* context, std::string& value) override;
   bool ReadMethodName(const FieldContext* context, std::string& value) override;
   void Reset(Lattix::Xml::ElementNode* root, Type* expectedType) override;

protected:
   ~SoapDeserializationVisitorImpl() override;

private:
   // One open data object, wrapped fault or array wrapper.
   struct Frame {
      Lattix::Xml::ElementNode* element;
      Lattix::Xml::ElementNode* cursor;
   };

   // The element the locator reads next, without consuming it.
   Lattix::Xml::ElementNode* PeekNext(const FieldContext* context) const;
   Lattix::Xml::ElementNode* TakeNext(const FieldContext* context);
   void SkipPast(Lattix::Xml::ElementNode* element);
   void PushFrame(Lattix::Xml::ElementNode* element);
   Type* DetermineType(Lattix::Xml::ElementNode* element, const FieldContext* context) const;
   bool ReadText(const FieldContext* context, std::string& text);
   // Whether the array at the locator is a wrapper element around its elements.
   bool HasWrapper(const FieldContext* context) const;

   Lattix::Ref<Version> version_;
   Type* expectedType_;
   Lattix::Ref<Lattix::Xml::ElementNode> root_;
   Lattix::Xml::ElementNode* rootCursor_;
   std::vector<Frame> frames_;
   bool faultsWrapped_;
};

} // namespace Soap
} // namespace Plexo
