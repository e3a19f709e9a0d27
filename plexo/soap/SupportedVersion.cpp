#include "plexo/soap/SupportedVersion.h"

#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/soap/SoapNames.h"

namespace Plexo {
namespace Soap {

namespace {

const size_t MAX_LOGGER_NAME_LENGTH = 20;
const size_t CUT_LOGGER_NAME_LENGTH = 17;

} // namespace

Lattix::Ref<Lattix::Service::Logger> CreateVersionLogger(Lattix::Service::Logger* logger, const Version* version)
{
   std::string name = Lattix::FormatToString("Req@%1", version->GetName());
   if (name.size() > MAX_LOGGER_NAME_LENGTH) {
      name = name.substr(0, CUT_LOGGER_NAME_LENGTH) + "...";
   }
   Lattix::Ref<Lattix::Service::Logger> child = logger->CreateChild(name);
   if (LATTIX_LOG_ENABLED(child.Get(), Lattix::Service::LOG_INFO)) {
      Lattix::Service::Logger::Log(child.Get(), Lattix::Service::LOG_INFO, "Created version logger for %1 (%2)",
                                   version->GetName(), version->GetAltNamespace());
   }
   return child;
}

SupportedVersion::SupportedVersion(Version* version, Lattix::Service::Logger* logger)
   : version_(version), logger_(CreateVersionLogger(logger, version))
{
   LATTIX_ASSERT(version != nullptr);
}

SupportedVersion::~SupportedVersion() = default;

bool SupportedVersion::GetNamespaceKey(std::string& key) const
{
   const std::string& wireNamespace = version_->GetWireNamespace();
   const std::string& altNamespace = version_->GetAltNamespace();
   key = NAMESPACE_URI_PREFIX;
   key += wireNamespace.empty() || wireNamespace == altNamespace ? altNamespace : wireNamespace;
   if (version_->GetWireId().empty()) {
      return true;
   }
   return (version_->GetFlags() & VERSION_FLAG_CLAIMS_NAMESPACE) != 0;
}

bool SupportedVersion::GetVersionUri(std::string& uri) const
{
   GetNamespaceKey(uri);
   const std::string& id = version_->GetWireId();
   if (id.empty()) {
      return false;
   }
   uri = Lattix::FormatToString("%1/%2", uri, id);
   return true;
}

} // namespace Soap
} // namespace Plexo
