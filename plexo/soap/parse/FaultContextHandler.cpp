#include "plexo/soap/parse/FaultContextHandler.h"

#include "lattix/main/Format.h"
#include "plexo/soap/parse/DataObjectContextHandler.h"
#include "plexo/soap/parse/PrimitiveContextHandlers.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/soap/SoapNames.h"

namespace Plexo {
namespace Soap {
namespace Parse {

FaultContextHandler::FaultContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                                         const ReferenceContext* referenceContext, int32_t depth)
   : TypedContextHandler(version, type, isArray, unsetFields, referenceContext, depth),
     staticType_(NarrowToType<DataObjectType>(type))
{
   if (isArray) {
      Lattix::Ref<Any> created;
      staticType_->CreateArrayInstance(created);
      array_ = NarrowToType<DataArrayBase>(created.Get());
   }
}

FaultContextHandler::~FaultContextHandler() = default;

bool FaultContextHandler::WantsAttributes()
{
   return true;
}

bool FaultContextHandler::SetAttribute(const std::string&, const std::string&, const std::string&,
                                       const std::string&, std::string&)
{
   return true;
}

ContextHandler* FaultContextHandler::SelectContextHandler(const std::string& qualifiedName, const std::string&,
                                                          const std::string& localName, std::string& log)
{
   int32_t depth = GetDepth() + 1;
   if (localName == FAULT_ELEMENT) {
      if (faultHandler_) {
         log += "\nmultiple <fault> tags seen";
         return nullptr;
      }
      if (!CheckDepth(depth, log)) {
         return nullptr;
      }
      faultHandler_.reset(new DataObjectContextHandler(GetVersion(), GetMethodFaultType(), false, GetUnsetFields(),
                                                       GetReferenceContext(), depth));
      return faultHandler_.get();
   }
   if (localName == LOCALIZED_MESSAGE_ELEMENT) {
      if (messageHandler_) {
         log += "\nmultiple <localizedMessage> tags seen";
         return nullptr;
      }
      messageHandler_.reset(new StringContextHandler(GetVersion(), GetStringType(), false, GetUnsetFields(),
                                                     GetReferenceContext(), depth));
      return messageHandler_.get();
   }
   Lattix::FormatAppend(log, "\nUnexpected element tag \"%1\" seen", qualifiedName);
   return nullptr;
}

bool FaultContextHandler::EndContext(std::string& log)
{
   if (!faultHandler_) {
      log += "\nrequired <fault> tag not seen";
      return false;
   }
   Lattix::Ref<Any> value;
   faultHandler_->GetResult(value);
   Lattix::Ref<MethodFault> fault(NarrowToType<MethodFault>(value.Get()));
   // Where a particular fault is expected the document may name only a subtype of it.
   DataObjectType* faultType = fault->GetDataObjectType();
   if (faultType != staticType_ && !faultType->IsSubtypeOf(staticType_)) {
      Lattix::FormatAppend(log, "\nSpecified dynamic type %1 is not a %2.", faultType->GetWsdlName(),
                           staticType_->GetWsdlName());
      return false;
   }
   if (messageHandler_) {
      Lattix::Ref<Any> message;
      messageHandler_->GetResult(message);
      fault->SetMessage(static_cast<Primitive<std::string>*>(message.Get())->GetValue());
   }
   fault_ = fault;
   if (array_) {
      array_->AppendElement(fault_.Get());
      fault_ = nullptr;
      faultHandler_.reset();
      messageHandler_.reset();
   }
   return true;
}

void FaultContextHandler::AbortContext(std::string& log)
{
   log += "\nwhile processing MethodFault";
}

void FaultContextHandler::GetResult(Lattix::Ref<Any>& out)
{
   if (array_) {
      out = array_.Get();
   } else {
      out = fault_.Get();
   }
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo
