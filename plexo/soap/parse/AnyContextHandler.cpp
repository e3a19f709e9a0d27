#include "plexo/soap/parse/AnyContextHandler.h"

#include "lattix/main/Format.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {
namespace Soap {
namespace Parse {

AnyContextHandler::AnyContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                                     const ReferenceContext* referenceContext, int32_t depth)
   : TypedContextHandler(version, type, isArray, unsetFields, referenceContext, depth),
     xsiType_(nullptr),
     effectiveType_(nullptr),
     delegateArray_(false)
{
   if (isArray) {
      values_ = DataArray<Any>::Create();
   }
}

AnyContextHandler::~AnyContextHandler() = default;

bool AnyContextHandler::WantsXsiType()
{
   return true;
}

bool AnyContextHandler::SetXsiType(const std::string& value, std::string& log)
{
   std::string name = StripPrefix(value);
   xsiType_ = name == GetStaticType()->GetWsdlName() ? GetStaticType() : LookupXsiType(GetVersion(), name, log);
   return xsiType_ != nullptr;
}

bool AnyContextHandler::AcceptsDynamicType(Type* type, std::string& log) const
{
   Type* expected = GetStaticType();
   if (type == expected) {
      return true;
   }
   DataObjectType* dataType = nullptr;
   if (type->GetKind() == KIND_DATA_OBJECT || type->GetKind() == KIND_FAULT) {
      dataType = dynamic_cast<DataObjectType*>(type);
   }
   if (dataType == nullptr) {
      Lattix::FormatAppend(log, "\nSpecified dynamic type %1 is not a DataObject type.", type->GetWsdlName());
      return false;
   }
   if (!dataType->IsSubtypeOf(expected)) {
      Lattix::FormatAppend(log, "\nSpecified dynamic type %1 is not a %2.", type->GetWsdlName(),
                           expected->GetWsdlName());
      return false;
   }
   return true;
}

bool AnyContextHandler::SetUpDelegate(std::string& log)
{
   if (delegate_) {
      return true;
   }
   Type* staticType = GetStaticType();
   bool staticIsAny = staticType->GetKind() == KIND_ANY;
   if (xsiType_ == nullptr && staticIsAny) {
      log += "\nUnable to determine type of Any";
      return false;
   }
   effectiveType_ = xsiType_;
   if (!staticIsAny && (staticType->GetKind() != KIND_DATA_OBJECT || xsiType_ == nullptr)) {
      effectiveType_ = staticType;
   }
   if (!staticIsAny && effectiveType_ != staticType && !AcceptsDynamicType(effectiveType_, log)) {
      return false;
   }
   delegateArray_ = effectiveType_->GetKind() == KIND_ARRAY;
   // The elements of an array held here are child elements: one level deeper.
   int32_t delegateDepth = delegateArray_ ? GetDepth() + 1 : GetDepth();
   if (delegateArray_ && !CheckDepth(delegateDepth, log)) {
      return false;
   }
   delegate_ = CreateContextHandler(GetVersion(), effectiveType_, false, GetUnsetFields(), GetReferenceContext(),
                                    delegateDepth);
   if (!delegate_) {
      Lattix::FormatAppend(log, "\nNo ContextHandler available for dynamic type %1", effectiveType_->GetWsdlName());
      return false;
   }
   return true;
}

bool AnyContextHandler::WantsAttributes()
{
   return true;
}

bool AnyContextHandler::SetAttribute(const std::string& qualifiedName, const std::string& namespaceUri,
                                     const std::string& localName, const std::string& value, std::string& log)
{
   if (!SetUpDelegate(log)) {
      return false;
   }
   if (delegateArray_ || !delegate_->WantsAttributes()) {
      return true;
   }
   return delegate_->SetAttribute(qualifiedName, namespaceUri, localName, value, log);
}

bool AnyContextHandler::StartContext(std::string& log)
{
   if (!SetUpDelegate(log)) {
      return false;
   }
   return delegateArray_ || delegate_->StartContext(log);
}

ContextHandler* AnyContextHandler::SelectContextHandler(const std::string& qualifiedName,
                                                        const std::string& namespaceUri,
                                                        const std::string& localName, std::string& log)
{
   if (delegateArray_) {
      // The array's elements, whatever their names.
      return delegate_.get();
   }
   return delegate_->SelectContextHandler(qualifiedName, namespaceUri, localName, log);
}

bool AnyContextHandler::OnCharacters(const char* data, int length, std::string& log)
{
   return delegateArray_ || delegate_->OnCharacters(data, length, log);
}

bool AnyContextHandler::EndContext(std::string& log)
{
   if (!delegateArray_ && !delegate_->EndContext(log)) {
      return false;
   }
   delegate_->GetResult(result_);
   if (values_) {
      values_->AppendElement(result_.Get());
   }
   delegate_.reset();
   delegateArray_ = false;
   xsiType_ = nullptr;
   effectiveType_ = nullptr;
   return true;
}

void AnyContextHandler::AbortContext(std::string& log)
{
   if (!delegateArray_ && delegate_) {
      delegate_->AbortContext(log);
   }
   if (xsiType_ == nullptr) {
      log += "\nerror parsing Any value";
   } else {
      Lattix::FormatAppend(log, "\nerror parsing Any with xsiType %1", xsiType_->GetWsdlName());
   }
}

void AnyContextHandler::GetResult(Lattix::Ref<Any>& out)
{
   if (values_) {
      out = values_.Get();
   } else {
      out = result_;
   }
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo
