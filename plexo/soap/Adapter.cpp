#include "plexo/soap/Adapter.h"

#include <mutex>

#include "lattix/http/HttpSvc.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/service/PandlNsImpl.h"
#include "plexo/soap/PlexoSoapRequestHandler.h"
#include "plexo/soap/SoapSvc.h"
#include "plexo/soap/SupportedVersion.h"
#include "plexo/soap/service/SoapSvcOnHttpImpl.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {

using Lattix::Service::Logger;

namespace {

const char INFRA_PACKAGE[] = "pandl.infra";
// The bit of a namespace's flags that makes its current version the default.
const int32_t NAMESPACE_FLAG_DEFAULT = 1;

// Held for the life of the process once the first adapter made them.
Lattix::Ref<Infra::PandlNsImpl>& ReleaseSelector()
{
   static auto* selector = new Lattix::Ref<Infra::PandlNsImpl>();
   return *selector;
}

Lattix::Ref<Infra::PandlNs0Impl>& VersionSelector()
{
   static auto* selector = new Lattix::Ref<Infra::PandlNs0Impl>();
   return *selector;
}

void ServeNamespaceObjects(AdapterServer* adapterServer)
{
   static std::once_flag once;
   try {
      std::call_once(once, [adapterServer] {
         Lattix::Ref<Infra::PandlNsImpl> releaseSelector(new Infra::PandlNsImpl());
         adapterServer->RegisterObject(releaseSelector.Get());
         ReleaseSelector() = releaseSelector;
         if (IsFeatureStateFilteringEnabled()) {
            Lattix::Ref<Infra::PandlNs0Impl> versionSelector(new Infra::PandlNs0Impl());
            adapterServer->RegisterObject(versionSelector.Get());
            VersionSelector() = versionSelector;
         }
      });
   } catch (const Lattix::Exception& exception) {
      throw Lattix::SystemException(
         Lattix::FormatToString("Failed to serve the version-namespace objects; %1", exception.GetMessage()));
   }
}

} // namespace

Adapter::Adapter(Logger* logger, const std::string& serverGuid, AdapterServer* adapterServer, SoapSvc* soapService)
   : logger_(logger), soapService_(soapService)
{
   LATTIX_ASSERT(adapterServer != nullptr);
   requestHandler_ = new PlexoSoapRequestHandler(logger, serverGuid, adapterServer);
   ServeNamespaceObjects(adapterServer);
   AddNamespace(NamespaceMap::GetInstance()->GetNamespaceIndex(INFRA_PACKAGE), nullptr);
}

Adapter::~Adapter() = default;

void Adapter::AddNamespace(int32_t namespaceIndex, UnauthenticatedFaultFactory factory)
{
   const NamespaceEntry* entry = NamespaceMap::GetInstance()->GetEntry(namespaceIndex);
   AddNamespaceWithDefault(namespaceIndex, (entry->namespaceFlags & NAMESPACE_FLAG_DEFAULT) != 0, factory);
}

void Adapter::AddNamespaceWithDefault(int32_t namespaceIndex, bool makeDefault, UnauthenticatedFaultFactory factory)
{
   const NamespaceEntry* entry = NamespaceMap::GetInstance()->GetEntry(namespaceIndex);
   // Slots run newest first: the served range is currentIndex through oldestIndex.
   LATTIX_ASSERT(entry->currentIndex >= 0 && entry->oldestIndex >= entry->currentIndex);
   int32_t registered = 0;
   entry->ForEachSupportedVersion([&](Version* version, bool isDefault) {
      bool asDefault = isDefault && makeDefault;
      RegisterSupportedVersion(logger_.Get(), version, asDefault);
      RegisterSupportedVersion(logger_.Get(), version->GetInternalVersion(), asDefault);
      registered += 2;
   });
   LATTIX_ASSERT(registered > 0);
   if (factory != nullptr) {
      requestHandler_->GetAdapterServer()->SetUnauthenticatedFaultFactory(namespaceIndex, factory);
   } else if (LATTIX_LOG_ENABLED(logger_, Lattix::Service::LOG_WARNING)) {
      Logger::Log(logger_.Get(), Lattix::Service::LOG_WARNING,
                  "No unauthenticated fault factory configured for namespace; '%1'", entry->packageName);
   }
}

void Adapter::RegisterSupportedVersion(Logger* logger, Version* version, bool isDefault)
{
   Lattix::Ref<SupportedVersion> supported(new SupportedVersion(version, logger));
   requestHandler_->AddSupportedVersion(supported.Get());
   if (isDefault) {
      requestHandler_->AddDefaultVersion(supported.Get());
   }
}

void Adapter::Start()
{
   soapService_->SetRequestHandler(Lattix::Ref<SoapRequestHandler>(requestHandler_.Get()));
   soapService_->Start();
}

void Adapter::Close()
{
   if (soapService_) {
      soapService_->Stop();
      soapService_ = nullptr;
   }
}

Lattix::Ref<Adapter> CreateHttpAdapter(Logger* logger, const std::string& serverGuid, AdapterServer* adapterServer,
                                       const std::string& documentRoot, Lattix::Http::HttpSvc* httpService)
{
   Lattix::Ref<SoapSvc> soapService(new Service::SoapSvcOnHttpImpl(
      Lattix::Ref<Logger>(logger), Lattix::Ref<Lattix::Http::HttpSvc>(httpService), documentRoot));
   return Lattix::Ref<Adapter>(new Adapter(logger, serverGuid, adapterServer, soapService.Get()));
}

Lattix::Ref<Adapter> CreateHttpAdapterOnSocket(Logger* logger, const std::string& serverGuid,
                                               AdapterServer* adapterServer, Lattix::System::ServerSocket* socket,
                                               const std::string& documentRoot)
{
   Lattix::Ref<Lattix::Http::HttpSvc> httpService =
      Lattix::Http::CreateHttpSvc(Lattix::Ref<Lattix::System::ServerSocket>(socket), Lattix::Ref<Logger>(logger),
                                  Lattix::Http::GetDefaultSecurityHeaders());
   return CreateHttpAdapter(logger, serverGuid, adapterServer, documentRoot, httpService.Get());
}

} // namespace Soap
} // namespace Plexo
