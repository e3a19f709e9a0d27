#include "plexo/soap/parse/ObjectContextHandler.h"

#include "lattix/main/Format.h"
#include "lattix/main/StringUtils.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/Type.h"
#include "plexo/typeSystem/versions/Version.h"
#include "plexo/soap/SoapNames.h"

namespace Plexo {
namespace Soap {
namespace Parse {

namespace {

const char URN_PREFIX[] = "urn:";

} // namespace

ObjectContextHandler::ObjectContextHandler(Version* version, Type* expectedType, Lattix::Ref<Any>& result,
                                           UnsetFieldList* unsetFields, const ReferenceContext* referenceContext)
   : version_(version),
     expectedType_(expectedType != nullptr ? expectedType : GetAnyType()),
     result_(result),
     unsetFields_(unsetFields),
     referenceContext_(referenceContext)
{
}

ObjectContextHandler::~ObjectContextHandler() = default;

bool ObjectContextHandler::StripNamespacePrefix(const std::string& namespaceUri, std::string& name,
                                                std::string& log)
{
   if (!Lattix::StartsWith(namespaceUri, URN_PREFIX)) {
      Lattix::FormatAppend(log, "\nnamespace \"%1\" for Version is expected to start with urn:", namespaceUri);
      return false;
   }
   name = namespaceUri.substr(sizeof URN_PREFIX - 1);
   return true;
}

bool ObjectContextHandler::WantsChildAttributes()
{
   return version_ == nullptr;
}

bool ObjectContextHandler::SetChildAttribute(const std::string&, const std::string& namespaceUri,
                                             const std::string& localName, const std::string& value,
                                             std::string& log)
{
   if (localName != VERSION_ID_ATTRIBUTE) {
      return true;
   }
   std::string namespaceName;
   if (!StripNamespacePrefix(namespaceUri, namespaceName, log)) {
      return false;
   }
   version_ = Version::FindByNamespaceAndId(namespaceName, value);
   if (version_ == nullptr) {
      Lattix::FormatAppend(log, "\nCannot find version for %1/%2", namespaceUri, value);
      return false;
   }
   return true;
}

ContextHandler* ObjectContextHandler::SelectContextHandler(const std::string&, const std::string& namespaceUri,
                                                           const std::string&, std::string& log)
{
   if (version_ == nullptr) {
      std::string namespaceName;
      if (!StripNamespacePrefix(namespaceUri, namespaceName, log)) {
         return nullptr;
      }
      version_ = Version::FindByName(namespaceName);
      if (version_ == nullptr) {
         Lattix::FormatAppend(log, "\nCannot find version for \"%1\"", namespaceUri);
         return nullptr;
      }
   }
   valueHandler_ = CreateContextHandler(version_, expectedType_, true, unsetFields_, referenceContext_);
   if (!valueHandler_) {
      Lattix::FormatAppend(log, "\nNo handler found to parse serialized object of type %1, kind %2",
                           expectedType_->GetName(), expectedType_->GetKind());
      return nullptr;
   }
   return valueHandler_.get();
}

bool ObjectContextHandler::EndContext(std::string& log)
{
   if (!valueHandler_) {
      log += "\n<object> tag not found";
      return false;
   }
   valueHandler_->GetResult(result_);
   return true;
}

void ObjectContextHandler::AbortContext(std::string& log)
{
   Lattix::FormatAppend(log, "\nwhile parsing serialized object of type %1", expectedType_->GetName());
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo
