#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "plexo/soap/SoapStubAdapter.h"
#include "plexo/typeSystem/MoRef.h"

namespace OvoTest {
class SoapTestChannel;
} // namespace OvoTest

namespace OvoCluster {
class ClusterRun;
} // namespace OvoCluster

// The management server's side of one agent's API, on the project's own SOAP
// client: HTTPS to the host's port (its reverse proxy) at "/ovo", the peer
// verified against the run's CA, one session cookie for every call and the
// same CSRF header value on every request.
namespace OvoCluster {

struct ApiTarget {
   std::string address;
   int port = 443;
   std::string path = "/ovo";
   // The CA the host's certificate is signed by; empty: plain HTTP.
   std::string caFile;
   // The name the certificate must carry; empty: any.
   std::string peerName;
   int64_t callTimeoutMicros = 60000000;
};

// The host's 443 (its host agent's proxy) at "/ovo", verified against the
// run's CA under the host's id.
ApiTarget HostApiTarget(const ClusterRun& run, int index);

// The framework of the test process (application, thread pool, type system,
// TLS) as a client needs it; once per process, before the first client.
void StartApiClientFramework();

class ApiClient {
public:
   static constexpr const char* kCsrfHeader = "Quandrel-CSRF-Token";

   explicit ApiClient(const ApiTarget& target);
   ~ApiClient();
   ApiClient(const ApiClient&) = delete;
   ApiClient& operator=(const ApiClient&) = delete;

   Lattix::Ref<Ivex::OvoServiceStub> Service();
   Lattix::Ref<Ivex::DebugManagerStub> DebugManager();
   Lattix::Ref<Ivex::LogsvcManagerStub> LogManager();
   Lattix::Ref<Ivex::ProfileManagerStub> ProfileManager();
   Lattix::Ref<Plexo::Core::PropertyCollectorStub> Collector();
   Lattix::Ref<Plexo::MoRef> ServiceRef() const;

   Plexo::SoapStubAdapter* Adapter() const;
   const std::string& CsrfToken() const { return csrfToken_; }

private:
   const std::string csrfToken_;
   std::unique_ptr<OvoTest::SoapTestChannel> channel_;
};

// The dotted type name of the fault the call raised ("ivex.fault.NotAuthenticated"),
// "none" without one, "error: <text>" for a failure that is not a fault.
template <class Call>
std::string ApiFaultOf(Call call, std::string* text = nullptr)
{
   try {
      call();
   } catch (const Plexo::MethodFault::Exception& exception) {
      if (text != nullptr) {
         *text = exception.GetMessage();
      }
      return exception.GetFault()->GetType()->GetName();
   } catch (const std::exception& failure) {
      return std::string("error: ") + failure.what();
   }
   return "none";
}

// The host agent's administrator logs in, retried until the agent has
// registered its proxy entry and takes the login: "none", or the last
// outcome (as ApiFaultOf gives it) after the time.
std::string LoginWithin(ApiClient& client, int timeoutMs);

// The agent's cluster state, "error: <text>" for a failed call.
std::string ClusterStateOf(ApiClient& client);

} // namespace OvoCluster
