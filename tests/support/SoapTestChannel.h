#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/client/ServiceConnection.h"
#include "plexo/rpc/client/ServiceUserAgent.h"
#include "plexo/soap/SoapStubAdapter.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace OvoTest {

// The project's SOAP client as a test needs it: a connection pool and a user
// agent with a cookie store of its own (one session for every call) to the
// spec's server, and a stub adapter for one API version over them.
class SoapTestChannel {
public:
   static constexpr int64_t kIdleTimeoutMicros = 60000000;

   // The service agent over the user agent at the path; null: a plain one.
   using ServiceAgentFactory =
      std::function<Plexo::ServiceUserAgent*(const std::string& path, Lattix::Http::UserAgent* inner)>;

   struct Options {
      std::string loggerName = "soapTestClient";
      std::string path = "/sdk";
      Plexo::Version* version = nullptr;
      int64_t callTimeoutMicros = 60000000;
      int32_t connections = 8;
      ServiceAgentFactory serviceAgent;
   };

   SoapTestChannel(Lattix::Http::ConnectionSpec* spec, const Options& options)
      : logger_(Lattix::Service::GetDefaultLogger()->CreateChild(options.loggerName))
   {
      Lattix::Http::CreateLayeredConnectionPool(options.connections, kIdleTimeoutMicros, options.connections, pool_);
      Lattix::Ref<Lattix::Http::CookieStore> cookies;
      Lattix::Http::CreateCookieStore("", cookies);
      agent_ = Lattix::Http::CreateUserAgentWithPool(spec, cookies.Get(), pool_.Get());
      Plexo::ServiceUserAgent* service = options.serviceAgent ? options.serviceAgent(options.path, agent_.Get())
                                                              : new Plexo::ServiceUserAgent(options.path, agent_.Get());
      Plexo::ServiceConnection connection(service, logger_.Get(), -1);
      Plexo::Version* version = options.version;
      connection.SetVersionFrom(
         [version](Plexo::ServiceConnection&) { return Plexo::VersionResult::MakeSelected(version); });
      adapter_ = Plexo::Soap::CreateSoapStubAdapter(connection, nullptr, options.callTimeoutMicros, -1, -1);
   }
   ~SoapTestChannel()
   {
      adapter_->Reset();
      pool_->CloseIdleConnections(nullptr);
   }
   SoapTestChannel(const SoapTestChannel&) = delete;
   SoapTestChannel& operator=(const SoapTestChannel&) = delete;

   Plexo::SoapStubAdapter* Adapter() const { return adapter_.Get(); }

   // A stub of the served object of the managed type by its id.
   template <class Stub>
   Lattix::Ref<Stub> MakeStub(Plexo::Type* type, const std::string& id) const
   {
      Plexo::ManagedObjectType* managed = Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
      return Lattix::Ref<Stub>(new Stub(Plexo::MoRef::Create(managed, id).Get(), adapter_.Get(), nullptr));
   }

   // A plain TCP spec to a loopback port.
   static Lattix::Ref<Lattix::Http::ConnectionSpec> LoopbackSpec(int32_t port)
   {
      Lattix::Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, {}, spec);
      return spec;
   }

private:
   Lattix::Ref<Lattix::Service::Logger> logger_;
   Lattix::Ref<Lattix::Http::HttpConnectionPool> pool_;
   Lattix::Ref<Lattix::Http::UserAgent> agent_;
   Lattix::Ref<Plexo::SoapStubAdapter> adapter_;
};

} // namespace OvoTest
