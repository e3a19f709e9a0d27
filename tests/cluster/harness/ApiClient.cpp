#include "tests/cluster/harness/ApiClient.h"

#include <mutex>

#include "lattix/crypto/Certificate.h"
#include "lattix/crypto/CertificateReadWrite.h"
#include "lattix/crypto/KeyStore.h"
#include "lattix/http/ClientRequest.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringUtils.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLInit.h"
#include "plexo/rpc/client/ServiceConnection.h"
#include "plexo/rpc/client/ServiceUserAgent.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"

namespace OvoCluster {

namespace {

using Lattix::Ref;

constexpr const char* kVersionName = "ivex.version.version1";

// Repeats the client's CSRF token on every request.
class CsrfUserAgent : public Plexo::ServiceUserAgent {
public:
   CsrfUserAgent(const std::string& path, Lattix::Http::UserAgent* inner, const std::string& token)
      : Plexo::ServiceUserAgent(path, inner), token_(token)
   {
   }

   void SendRequest(Lattix::Http::ClientRequest* request, Ref<Lattix::Http::ClientResponse>& out) override
   {
      request->SetHeader(ApiClient::kCsrfHeader, token_);
      Plexo::ServiceUserAgent::SendRequest(request, out);
   }
   void AsyncSendRequest(Lattix::Http::ClientRequest* request, const Lattix::Http::SendCompletion& completion,
                         Ref<Lattix::Http::PendingRequestItem>& out) override
   {
      request->SetHeader(ApiClient::kCsrfHeader, token_);
      Plexo::ServiceUserAgent::AsyncSendRequest(request, completion, out);
   }

private:
   ~CsrfUserAgent() override = default;

   const std::string token_;
};

Plexo::Version* FindVersion(const std::string& name)
{
   Plexo::VersionMap* map = Plexo::VersionMap::GetInstance();
   map->Lock();
   Plexo::Version* version = map->FindVersion(name);
   map->Unlock();
   return version;
}

Ref<Lattix::Http::ConnectionSpec> MakeSpec(const ApiTarget& target)
{
   Ref<Lattix::Http::ConnectionSpec> tcp;
   Lattix::Http::CreateTCPConnectionSpec(target.address, target.port, false, {}, tcp);
   if (target.caFile.empty()) {
      return tcp;
   }
   Ref<Lattix::Crypto::Certificate> ca;
   Lattix::Crypto::ReadCertificateFile(target.caFile, "", ca);
   Ref<Lattix::Crypto::KeyStore> store;
   Lattix::Crypto::CreateKeyStore(nullptr, nullptr, {ca}, store);
   Ref<Lattix::Ssl::SSLContext> context;
   Lattix::Ssl::CreateSSLContext(store.Get(), false, context);
   Ref<Lattix::Http::ConnectionSpec> spec;
   Lattix::Http::CreateSSLConnectionSpec(tcp.Get(), context.Get(), target.peerName, "", spec);
   return spec;
}

template <class Stub>
Ref<Stub> MakeStub(Plexo::Type* type, const std::string& id, Plexo::SoapStubAdapter* adapter)
{
   Plexo::ManagedObjectType* managed = Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
   return Ref<Stub>(new Stub(Plexo::MoRef::Create(managed, id).Get(), adapter, nullptr));
}

} // namespace

void StartApiClientFramework()
{
   static std::once_flag once;
   std::call_once(once, [] {
      // The harness's application (ClusterRun starts it too).
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      Plexo::EnableVersionNegotiation();
      Lattix::SetStaticInitCompleted();
      Lattix::InitSSL("");
   });
}

ApiClient::ApiClient(const ApiTarget& target)
   : logger_(Lattix::Service::GetDefaultLogger()->CreateChild("apiClient")), csrfToken_(Lattix::GenerateUuid())
{
   Lattix::Http::CreateLayeredConnectionPool(8, 60000000, 8, pool_);
   Ref<Lattix::Http::ConnectionSpec> spec = MakeSpec(target);
   Ref<Lattix::Http::CookieStore> cookies;
   Lattix::Http::CreateCookieStore("", cookies);
   agent_ = Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies.Get(), pool_.Get());
   Plexo::ServiceConnection connection(new CsrfUserAgent(target.path, agent_.Get(), csrfToken_), logger_.Get(), -1);
   Plexo::Version* version = FindVersion(kVersionName);
   connection.SetVersionFrom(
      [version](Plexo::ServiceConnection&) { return Plexo::VersionResult::MakeSelected(version); });
   adapter_ = Plexo::Soap::CreateSoapStubAdapter(connection, nullptr, target.callTimeoutMicros, -1, -1);
}

ApiClient::~ApiClient()
{
   adapter_->Reset();
   pool_->CloseIdleConnections(nullptr);
}

Ref<Plexo::MoRef> ApiClient::ServiceRef() const
{
   return Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(Ivex::OvoService::GetStaticType()),
                               "ovoService");
}

Ref<Ivex::OvoServiceStub> ApiClient::Service()
{
   return MakeStub<Ivex::OvoServiceStub>(Ivex::OvoService::GetStaticType(), "ovoService", adapter_.Get());
}

Ref<Ivex::DebugManagerStub> ApiClient::DebugManager()
{
   return MakeStub<Ivex::DebugManagerStub>(Ivex::DebugManager::GetStaticType(), "ovoDebugManager", adapter_.Get());
}

Ref<Ivex::LogsvcManagerStub> ApiClient::LogManager()
{
   return MakeStub<Ivex::LogsvcManagerStub>(Ivex::LogsvcManager::GetStaticType(), "ovoLogServiceManager",
                                            adapter_.Get());
}

Ref<Ivex::ProfileManagerStub> ApiClient::ProfileManager()
{
   return MakeStub<Ivex::ProfileManagerStub>(Ivex::ProfileManager::GetStaticType(), "ovoProfileManager",
                                             adapter_.Get());
}

Ref<Plexo::Core::PropertyCollectorStub> ApiClient::Collector()
{
   return MakeStub<Plexo::Core::PropertyCollectorStub>(Plexo::Core::PropertyCollector::GetStaticType(),
                                                       "propertyCollector", adapter_.Get());
}

} // namespace OvoCluster
