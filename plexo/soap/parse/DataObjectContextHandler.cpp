#include "plexo/soap/parse/DataObjectContextHandler.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "plexo/soap/parse/IgnoredDataContextHandler.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Plexo {
namespace Soap {
namespace Parse {

namespace {

// Written by other peers in front of the fields; never read.
const char DYNAMIC_TYPE_ELEMENT[] = "dynamicType";

} // namespace

DataObjectContextHandler::DataObjectContextHandler(Version* version, Type* type, bool isArray,
                                                   UnsetFieldList* unsetFields,
                                                   const ReferenceContext* referenceContext, int32_t depth)
   : TypedContextHandler(version, type, isArray, unsetFields, referenceContext, depth),
     staticType_(NarrowToType<DataObjectType>(type)),
     dynamicType_(staticType_),
     cursor_(0)
{
   if (isArray) {
      Lattix::Ref<Any> created;
      staticType_->CreateArrayInstance(created);
      array_ = NarrowToType<DataArrayBase>(created.Get());
   }
}

DataObjectContextHandler::~DataObjectContextHandler() = default;

bool DataObjectContextHandler::WantsXsiType()
{
   return true;
}

bool DataObjectContextHandler::SetXsiType(const std::string& value, std::string& log)
{
   std::string name = StripPrefix(value);
   if (name == staticType_->GetWsdlName()) {
      return true;
   }
   DataObjectType* named = nullptr;
   try {
      Type* found = LookupXsiType(GetVersion(), name, log);
      if (found != nullptr && (found->GetKind() == KIND_DATA_OBJECT || found->GetKind() == KIND_FAULT)) {
         named = NarrowToType<DataObjectType>(found);
      }
   } catch (const Lattix::Exception&) {
      Lattix::FormatAppend(log, "\nUnable to find specified dynamic type %1", name);
      return false;
   }
   if (named == nullptr) {
      Lattix::FormatAppend(log, "\nSpecified dynamic type %1 is not a DataObject type.", name);
      return false;
   }
   dynamicType_ = named;
   if (named != staticType_ && !named->IsSubtypeOf(staticType_)) {
      Lattix::FormatAppend(log, "\nSpecified dynamic type %1 is not a %2.", name, staticType_->GetWsdlName());
      return false;
   }
   return true;
}

bool DataObjectContextHandler::StartContext(std::string&)
{
   cursor_ = 0;
   fieldHandler_.reset();
   ignoredHandler_.reset();
   Lattix::Ref<Any> created;
   dynamicType_->CreateInstance(created);
   object_ = NarrowToType<DataObject>(created.Get());
   if (array_) {
      array_->AppendElement(object_.Get());
   }
   return true;
}

DataPropertyImpl* DataObjectContextHandler::CurrentField() const
{
   return dynamicType_->GetPropertyList()[cursor_];
}

void DataObjectContextHandler::FinishField()
{
   fieldHandler_->SetField(object_.Get(), CurrentField());
   if (fieldHandler_->Recycle()) {
      if (recycledType_ != dynamicType_) {
         recycled_.clear();
         recycledType_ = dynamicType_;
      }
      if (recycled_.size() <= cursor_) {
         recycled_.resize(dynamicType_->GetPropertyList().size());
      }
      recycled_[cursor_] = std::move(fieldHandler_);
   }
   ++cursor_;
   fieldHandler_.reset();
}

bool DataObjectContextHandler::PassOver(const DataPropertyImpl* field, std::string& log)
{
   if (field->IsOptional()) {
      return true;
   }
   if (!field->IsVisibleIn(GetVersion())) {
      if (GetUnsetFields() != nullptr) {
         GetUnsetFields()->push_back(MissingProperty{field, object_});
      }
      return true;
   }
   // An empty array is written as no element at all: it reads as empty.
   if (field->IsArray()) {
      return true;
   }
   Lattix::FormatAppend(log, "\nRequired property %1 is missing from data object of type %2", field->GetName(),
                        dynamicType_->GetWsdlName());
   return false;
}

ContextHandler* DataObjectContextHandler::StartField(DataPropertyImpl* field, std::string& log)
{
   int32_t depth = GetDepth() + 1;
   if (!CheckDepth(depth, log)) {
      return nullptr;
   }
   Type* type = field->GetType();
   if (recycledType_ == dynamicType_ && cursor_ < recycled_.size() && recycled_[cursor_]) {
      fieldHandler_ = std::move(recycled_[cursor_]);
      return fieldHandler_.get();
   }
   fieldHandler_ = CreateContextHandler(GetVersion(), type, false, GetUnsetFields(), GetReferenceContext(), depth);
   if (!fieldHandler_) {
      Lattix::FormatAppend(log, "\nNo handler found to parse field %1 of type %2, kind %3", field->GetName(),
                           type->GetWsdlName(), type->GetKind());
      return nullptr;
   }
   return fieldHandler_.get();
}

ContextHandler* DataObjectContextHandler::SelectContextHandler(const std::string& qualifiedName,
                                                               const std::string&, const std::string& localName,
                                                               std::string& log)
{
   const std::vector<DataPropertyImpl*>& fields = dynamicType_->GetPropertyList();
   if (cursor_ >= fields.size()) {
      Lattix::FormatAppend(log, "Tag %1 seen with no more properties expected.", qualifiedName);
      return nullptr;
   }
   if (fieldHandler_) {
      DataPropertyImpl* field = CurrentField();
      if (localName == field->GetName()) {
         if (field->IsArray()) {
            return fieldHandler_.get();
         }
         Lattix::FormatAppend(log, "\nSingle property %1 provided multiple times", field->GetName());
         return nullptr;
      }
      FinishField();
   }
   if (cursor_ == 0 && localName == DYNAMIC_TYPE_ELEMENT) {
      ignoredHandler_.reset(new IgnoredDataContextHandler(GetUnsetFields(), GetReferenceContext(), GetDepth() + 1));
      return ignoredHandler_.get();
   }
   for (size_t i = cursor_; i < fields.size(); ++i) {
      DataPropertyImpl* field = fields[i];
      if (field->GetName() == localName) {
         cursor_ = i;
         return StartField(field, log);
      }
      if (!PassOver(field, log)) {
         return nullptr;
      }
   }
   Lattix::FormatAppend(log, "\nUnexpected element tag \"%1\" seen", qualifiedName);
   return nullptr;
}

bool DataObjectContextHandler::EndContext(std::string& log)
{
   if (fieldHandler_) {
      FinishField();
   }
   // Every missing field is listed, not only the first.
   bool complete = true;
   const std::vector<DataPropertyImpl*>& fields = dynamicType_->GetPropertyList();
   for (size_t i = cursor_; i < fields.size(); ++i) {
      if (!PassOver(fields[i], log)) {
         complete = false;
      }
   }
   if (array_) {
      object_ = nullptr;
      dynamicType_ = staticType_;
   }
   return complete;
}

void DataObjectContextHandler::AbortContext(std::string& log)
{
   if (fieldHandler_) {
      DataPropertyImpl* field = CurrentField();
      Lattix::FormatAppend(log, "\nwhile parsing property \"%1\" of static type %2\n", field->GetName(),
                           field->GetType()->GetWsdlName());
   }
   Lattix::FormatAppend(log, "\nwhile parsing serialized DataObject of type %1", dynamicType_->GetName());
}

void DataObjectContextHandler::GetResult(Lattix::Ref<Any>& out)
{
   if (array_) {
      out = array_.Get();
   } else {
      out = object_.Get();
   }
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo
