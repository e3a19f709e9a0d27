#include "plexo/soap/parse/MoRefContextHandler.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/soap/parse/RefusedText.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {
namespace Parse {

namespace {

const std::string NO_SERVER_GUID;

// The placeholder form the writer never sends: 15 characters beginning with "_".
ManagedObjectType* ReferencedType(Type* type)
{
   if (type == GetMoRefType()) {
      return GetManagedObjectType();
   }
   return NarrowToType<ManagedObjectType>(type);
}

} // namespace

MoRefContextHandler::MoRefContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                                         const ReferenceContext* referenceContext, int32_t depth)
   : TypedContextHandler(version, type, isArray, unsetFields, referenceContext, depth),
     staticType_(ReferencedType(type)),
     referenceType_(staticType_)
{
   if (isArray) {
      array_ = DataArray<MoRef>::Create();
   }
}

bool MoRefContextHandler::WantsAttributes()
{
   return true;
}

bool MoRefContextHandler::SetAttribute(const std::string& qualifiedName, const std::string&,
                                       const std::string& localName, const std::string& value, std::string& log)
{
   if (localName == "type") {
      // An unknown name is the version's not-found error, reported by the parser.
      if (GetVersion() == nullptr) {
         throw Lattix::NotFoundException();
      }
      Type* named = GetVersion()->GetTypeByWsdlName(StripPrefix(value));
      ManagedObjectType* managed = dynamic_cast<ManagedObjectType*>(named);
      if (managed == nullptr) {
         Lattix::FormatAppend(log, "\nAttribute \"%1\" with value \"%2\" does not refer to a ManagedObjectType",
                              qualifiedName, RefusedText(value));
         return false;
      }
      referenceType_ = managed;
      return true;
   }
   if (localName == "serverGuid" && !value.empty()) {
      if (IsFakeServerGuid(value)) {
         Lattix::FormatAppend(log, "\nAttribute \"%1\" with value \"%2\" is not a server GUID", qualifiedName, value);
         return false;
      }
      serverGuid_ = value;
   }
   return true;
}

bool MoRefContextHandler::OnCharacters(const char* data, int length, std::string&)
{
   text_.append(data, static_cast<size_t>(length));
   return true;
}

const std::string& MoRefContextHandler::ServerGuidFor() const
{
   if (!serverGuid_.empty()) {
      return serverGuid_;
   }
   const ReferenceContext* context = GetReferenceContext();
   if (context == nullptr) {
      return NO_SERVER_GUID;
   }
   LATTIX_ASSERT(context->mode == ReferenceContext::NO_SERVER_GUID ||
                 context->mode == ReferenceContext::DEFAULT_SERVER_GUID);
   // A fake adapter GUID stays off references, as an empty one does.
   if (context->mode != ReferenceContext::DEFAULT_SERVER_GUID || IsFakeServerGuid(context->defaultServerGuid)) {
      return NO_SERVER_GUID;
   }
   return context->defaultServerGuid;
}

bool MoRefContextHandler::EndContext(std::string& log)
{
   Lattix::Ref<MoRef> reference;
   try {
      reference = MoRef::CreateWithServerGuid(referenceType_, text_, ServerGuidFor());
   } catch (const Lattix::Exception&) {
      Lattix::FormatAppend(log, "\nError parsing string \"%1\" as MoId for type %2", RefusedText(text_),
                           referenceType_->GetWsdlName());
      return false;
   }
   if (array_) {
      array_->Append(reference.Get());
   } else {
      reference_ = reference;
   }
   ResetElement();
   return true;
}

// Each element of an array names its own type and GUID: a GUID does not
// carry over to the next element.
void MoRefContextHandler::ResetElement()
{
   referenceType_ = staticType_;
   serverGuid_.clear();
   text_.clear();
}

void MoRefContextHandler::AbortContext(std::string& log)
{
   Lattix::FormatAppend(log, "\nwhile parsing MoRef for ManagedObject of type %1", referenceType_->GetName());
}

void MoRefContextHandler::GetResult(Lattix::Ref<Any>& out)
{
   if (array_) {
      out = array_.Get();
   } else {
      out = reference_.Get();
   }
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo
