#include "plexo/typeSystem/versions/Version.h"

#include <cctype>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/TypeSystemLogger.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/ManagedMethod.h"
#include "plexo/typeSystem/types/Type.h"
#include "plexo/typeSystem/versions/VersionMap.h"

namespace Plexo {

namespace {

const char* const ARRAY_PREFIX = "ArrayOf";
const size_t ARRAY_PREFIX_LENGTH = 7;

void LogUnknown(const char* format, const std::string& name)
{
   Lattix::Service::Logger* logger = GetTypeSystemLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_INFO)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_INFO, format, name);
   }
}

} // namespace

const char* GetVersionKindName(int32_t kind)
{
   static const char* const names[] = {"Lts", "Dev", "Feature", "Disabled", "Composite"};
   if (kind < VERSION_LTS || kind > VERSION_COMPOSITE) {
      return "Unknown";
   }
   return names[kind];
}

Version::Version(int32_t namespaceIndex, int32_t kind, uint8_t flags)
   : namespaceIndex_(namespaceIndex), kind_(kind), flags_(flags)
{
}

Version::~Version()
{
   Lattix::Service::Logger* logger = GetTypeSystemLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_TRIVIA)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_TRIVIA, "Version(%1).dtor %2",
                                   static_cast<const void*>(this), key_);
   }
}

void Version::ComputeKey(const std::string& wireId)
{
   key_ = Lattix::FormatToString("%1/%2", wireNamespace_, wireId);
}

const std::string& Version::GetEffectiveName() const
{
   return wireNamespace_.empty() ? altNamespace_ : wireNamespace_;
}

Version* Version::FindByName(const std::string& namespaceName)
{
   LATTIX_ASSERT(AreVersionsFinalised());
   return VersionMap::GetInstance()->FindByNamespace(namespaceName);
}

Version* Version::FindByNamespaceAndId(const std::string& wireNamespace, const std::string& wireId)
{
   LATTIX_ASSERT(AreVersionsFinalised());
   return VersionMap::GetInstance()->FindByNamespaceAndId(wireNamespace, wireId);
}

VersionBackend::VersionBackend(int32_t namespaceIndex, int32_t kind, uint8_t flags, const std::string& wireId,
                               std::vector<Version*> ancestors)
   : Version(namespaceIndex, kind, flags), ancestors_(std::move(ancestors)), wireId_(wireId)
{
   ancestorSet_.reserve(ancestors_.size());
   ancestorSet_.insert(ancestors_.begin(), ancestors_.end());
}

bool VersionBackend::IsCompatible(const Version* other) const
{
   return other == this || ancestorSet_.count(other) != 0;
}

Type* VersionBackend::GetTypeByWsdlName(const std::string& name) const
{
   bool wantsArray = name.size() >= ARRAY_PREFIX_LENGTH && name.compare(0, ARRAY_PREFIX_LENGTH, ARRAY_PREFIX) == 0;
   std::string elementName = wantsArray ? name.substr(ARRAY_PREFIX_LENGTH) : name;
   Type* found = nullptr;
   for (const Version* ancestor : ancestors_) {
      found = ancestor->GetOfficialVersion()->FindOwnType(elementName);
      if (found != nullptr) {
         break;
      }
   }
   for (size_t i = 0; found == nullptr && i < ancestors_.size(); ++i) {
      found = ancestors_[i]->FindLateType(elementName);
   }
   if (found == nullptr) {
      LogUnknown("Unknown WSDL type: %1", name);
      throw Lattix::NotFoundException();
   }
   return wantsArray ? found->GetArrayType() : found;
}

ManagedMethod* VersionBackend::GetMethodByWsdlName(const std::string& name) const
{
   ManagedMethod* found = nullptr;
   for (const Version* ancestor : ancestors_) {
      found = ancestor->GetOfficialVersion()->FindOwnMethod(name);
      if (found != nullptr) {
         return found;
      }
   }
   for (const Version* ancestor : ancestors_) {
      found = ancestor->FindLateMethod(name);
      if (found != nullptr) {
         return found;
      }
   }
   LogUnknown("Unknown WSDL method: %1", name);
   throw Lattix::NotFoundException();
}

Type* VersionBackend::FindOwnType(const std::string& wsdlName) const
{
   auto found = types_.find(wsdlName);
   return found != types_.end() ? found->second : nullptr;
}

ManagedMethod* VersionBackend::FindOwnMethod(const std::string& wsdlName) const
{
   auto found = methods_.find(wsdlName);
   return found != methods_.end() ? found->second : nullptr;
}

void VersionBackend::RegisterType(Type* type)
{
   const std::string& wsdlName = type->GetWsdlName();
   if (types_.count(wsdlName) != 0) {
      return;
   }
   types_[wsdlName] = type;
   std::string upper = wsdlName;
   if (!upper.empty()) {
      upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
   }
   auto held = types_.find(upper);
   if (held != types_.end()) {
      held->second = type;
      return;
   }
   upperNames_.push_back(std::move(upper));
   types_[upperNames_.back()] = type;
}

void VersionBackend::RegisterMethod(ManagedMethod* method)
{
   if (!methods_.emplace(method->GetWsdlName(), method).second) {
      throw Lattix::AlreadyExistsException();
   }
}

} // namespace Plexo
