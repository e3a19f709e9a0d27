/*
 * Builds a SOAP client for one host's agent API and polls that API for login and state. An
 * ApiTarget becomes a TCP or TLS connection spec, a SoapTestChannel is made over it, and the typed
 * stubs are drawn from that channel by fixed object ids. CsrfUserAgent sits in the channel's
 * request path and adds the client's token. StartApiClientFramework has to run before the first
 * client is made.
 */
#include "tests/cluster/harness/ApiClient.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "lattix/crypto/Certificate.h"
#include "lattix/crypto/CertificateReadWrite.h"
#include "lattix/crypto/KeyStore.h"
#include "lattix/http/ClientRequest.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringUtils.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLInit.h"
#include "plexo/rpc/client/ServiceUserAgent.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/SoapTestChannel.h"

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

   // The header is set before the base class passes the request on; afterwards it would come too
   // late for the wire.
   void SendRequest(Lattix::Http::ClientRequest* request, Ref<Lattix::Http::ClientResponse>& out) override
   {
      request->SetHeader(ApiClient::kCsrfHeader, token_);
      Plexo::ServiceUserAgent::SendRequest(request, out);
   }
   // Overriding SendRequest alone would leave asynchronous requests without the token.
   void AsyncSendRequest(Lattix::Http::ClientRequest* request, const Lattix::Http::SendCompletion& completion,
                         Ref<Lattix::Http::PendingRequestItem>& out) override
   {
      request->SetHeader(ApiClient::kCsrfHeader, token_);
      Plexo::ServiceUserAgent::AsyncSendRequest(request, completion, out);
   }

private:
   // Private, so the object can live only on the heap and outside code cannot delete it directly.
   ~CsrfUserAgent() override = default;

   const std::string token_;
};

// Without a CA file the result is the bare TCP spec and peerName plays no part. With one, the
// run's CA is the only certificate put into the key store.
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

} // namespace

void StartApiClientFramework()
{
   static std::once_flag once;
   // A second caller arriving meanwhile waits here until the first has finished, so nobody goes on
   // with the framework half started.
   std::call_once(once, [] {
      // The harness's application (ClusterRun starts it too).
      StartHarnessTypes();
      Plexo::EnableVersionNegotiation();
      Lattix::SetStaticInitCompleted();
      Lattix::InitSSL("");
   });
}

ApiClient::ApiClient(const ApiTarget& target) : csrfToken_(Lattix::GenerateUuid())
{
   OvoTest::SoapTestChannel::Options options;
   options.loggerName = "apiClient";
   options.path = target.path;
   options.version = OvoTest::FindApiVersion(kVersionName);
   options.callTimeoutMicros = target.callTimeoutMicros;
   // The factory captures this, so the client must stay where it is while the channel can call it;
   // copying is deleted for the class. csrfToken_ is declared before channel_, so it is made first
   // and destroyed last.
   options.serviceAgent = [this](const std::string& path, Lattix::Http::UserAgent* inner) {
      return new CsrfUserAgent(path, inner, csrfToken_);
   };
   channel_ = std::make_unique<OvoTest::SoapTestChannel>(MakeSpec(target).Get(), options);
}

// Defined here because the header only forward-declares SoapTestChannel, and unique_ptr needs the
// complete type to delete it.
ApiClient::~ApiClient() = default;

Plexo::SoapStubAdapter* ApiClient::Adapter() const
{
   return channel_->Adapter();
}

Ref<Plexo::MoRef> ApiClient::ServiceRef() const
{
   return Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(Ivex::OvoService::GetStaticType()),
                               "ovoService");
}

Ref<Ivex::OvoServiceStub> ApiClient::Service()
{
   return channel_->MakeStub<Ivex::OvoServiceStub>(Ivex::OvoService::GetStaticType(), "ovoService");
}

Ref<Ivex::DebugManagerStub> ApiClient::DebugManager()
{
   return channel_->MakeStub<Ivex::DebugManagerStub>(Ivex::DebugManager::GetStaticType(), "ovoDebugManager");
}

Ref<Ivex::LogsvcManagerStub> ApiClient::LogManager()
{
   return channel_->MakeStub<Ivex::LogsvcManagerStub>(Ivex::LogsvcManager::GetStaticType(), "ovoLogServiceManager");
}

Ref<Ivex::ProfileManagerStub> ApiClient::ProfileManager()
{
   return channel_->MakeStub<Ivex::ProfileManagerStub>(Ivex::ProfileManager::GetStaticType(), "ovoProfileManager");
}

Ref<Plexo::Core::PropertyCollectorStub> ApiClient::Collector()
{
   return channel_->MakeStub<Plexo::Core::PropertyCollectorStub>(Plexo::Core::PropertyCollector::GetStaticType(),
                                                                 "propertyCollector");
}

// Port, path and timeout keep the defaults of ApiTarget. The id serves as peer name because
// ClusterRun::IssueCertificate puts it into the certificate as a DNS name.
ApiTarget HostApiTarget(const ClusterRun& run, int index)
{
   ApiTarget target;
   target.address = run.Host(index).address;
   target.caFile = run.Host(index).directory + "/ssl/castore.pem";
   target.peerName = run.Host(index).id;
   return target;
}

std::string LoginWithin(ApiClient& client, int timeoutMs)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   for (;;) {
      const std::string outcome =
         ApiFaultOf([&] { client.Service()->Login(kHostAdminUser, kHostAdminPassword, 443); });
      // The deadline is looked at only between attempts: there is at least one login even with a
      // timeout of 0, and a slow call can overrun it. Any outcome but "none" is retried, a refused
      // password included.
      if (outcome == "none" || std::chrono::steady_clock::now() >= deadline) {
         return outcome;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
}

// A failure becomes text, so a caller can poll an agent that is still starting without catching
// anything.
std::string ClusterStateOf(ApiClient& client)
{
   try {
      return client.Service()->RetrieveClusterInfo()->GetClusterState();
   } catch (const std::exception& failure) {
      return std::string("error: ") + failure.what();
   }
}

} // namespace OvoCluster
