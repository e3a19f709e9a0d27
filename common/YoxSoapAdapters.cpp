#include "common/YoxSoapAdapters.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "common/InstallPaths.h"
#include "common/YoxConfig.h"
#include "common/YoxPlexo.h"
#include "common/YoxdCert.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/system/NamedPipeServer.h"
#include "lattix/system/ServerSocket.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPServerSocket.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/soap/Adapter.h"

namespace YoxPlexo {

namespace {

using Lattix::Service::Logger;

const int32_t kSocketPort = -1;

struct Adapters {
   std::mutex lock;
   Lattix::Ref<Plexo::Soap::Adapter> plain;
   Lattix::Ref<Plexo::Soap::Adapter> tls;
   Lattix::Ref<Plexo::Soap::Adapter> socket;
   // The plain adapter's connection bound, which other local ports share.
   std::shared_ptr<Lattix::Http::ConnectionTable> plainConnections;
};

Adapters& GetAdapters()
{
   static Adapters* adapters = new Adapters;
   return *adapters;
}

std::atomic<int32_t> adapterCounter{0};
std::atomic<size_t> connectionLimit{0};

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Logger* logger = GetLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

void CreateSocketListener(const std::string& socketPath, Lattix::Ref<Lattix::System::ServerSocket>& out)
{
   LATTIX_ASSERT(!socketPath.empty());
   struct stat status;
   if (::lstat(socketPath.c_str(), &status) == 0) {
      Log(Lattix::Service::LOG_WARNING, "[YoxPlexo] Found previous domain socket %1. Removing...", socketPath);
      ::unlink(socketPath.c_str());
   }
   Lattix::Ref<Lattix::System::NamedPipeServer> server;
   Lattix::System::GetSystemFactory()->CreateLocalServerSocket(socketPath, 0, server);
   out = server.Get();
}

void CreateTcpListener(int32_t port, Lattix::Ref<Lattix::System::ServerSocket>& out)
{
   Lattix::Ref<Lattix::System::TCPServerSocket> server;
   Lattix::System::GetSystemFactory()->CreateServerSocket(server);
   // The API ports are local: the host exposes them to remote clients itself.
   server->Listen("localhost", port);
   out = server.Get();
}

std::string DocumentRoot()
{
   return YoxConfig::GetString("yoxd.webServerRoot", GetInstallPath("docRoot"));
}

// Keeps the adapter in its place; a second plain or TLS adapter is fatal.
void Keep(bool secure, const std::string& socketPath, Plexo::Soap::Adapter* adapter,
          const std::shared_ptr<Lattix::Http::ConnectionTable>& connections)
{
   Adapters& adapters = GetAdapters();
   std::lock_guard<std::mutex> hold(adapters.lock);
   if (!socketPath.empty()) {
      adapters.socket = adapter;
      return;
   }
   Lattix::Ref<Plexo::Soap::Adapter>& slot = secure ? adapters.tls : adapters.plain;
   LATTIX_ASSERT(slot.Get() == nullptr);
   slot = adapter;
   if (!secure) {
      adapters.plainConnections = connections;
   }
}

} // namespace

void CreateServerListener(bool useTls, int32_t port, const std::string& socketPath,
                          Lattix::Ref<Lattix::System::ServerSocket>& out)
{
   Lattix::Ref<Lattix::System::ServerSocket> listener;
   if (port == kSocketPort) {
      CreateSocketListener(socketPath, listener);
   } else {
      CreateTcpListener(port, listener);
   }
   if (useTls) {
      Lattix::Ref<Lattix::Ssl::SSLContext> context = YoxdCert::GetSslContext();
      LATTIX_ASSERT(context.Get() != nullptr);
      Lattix::Ref<Lattix::System::ServerSocket> wrapped;
      context->CreateServerSocket(listener.Get(), wrapped);
      listener = wrapped;
   }
   out = listener;
}

void CreateServerListener(bool useTls, int32_t port, Lattix::Ref<Lattix::System::ServerSocket>& out)
{
   CreateServerListener(useTls, port, std::string(), out);
}

void StartSoapAdapter(bool secure, int32_t port, const std::string& socketPath, const std::string& endpointPath,
                      const AdapterConfigure& configure)
{
   const char* securePrefix = secure ? "Secure " : "";
   try {
      Lattix::Ref<Lattix::System::ServerSocket> listener;
      CreateServerListener(secure, port, socketPath, listener);
      std::string documentRoot = DocumentRoot();
      int32_t number = adapterCounter.fetch_add(1);
      Lattix::Ref<Logger> logger =
         GetLogger()->CreateChild(Lattix::FormatToString("%1SoapAdapter[%2]", secure ? "SSL " : "", number));
      Lattix::Ref<Lattix::Http::HttpSvc> service =
         Lattix::Http::CreateHttpSvc(listener, logger, Lattix::Http::GetDefaultSecurityHeaders());
      service->SetMaxConnections(connectionLimit.load());
      Lattix::Ref<Plexo::Soap::Adapter> adapter = Plexo::Soap::CreateHttpAdapter(
         logger.Get(), endpointPath, Plexo::GetManagedObjectResolver(), documentRoot, service.Get());
      if (configure) {
         configure(adapter.Get());
      }
      Keep(secure, socketPath, adapter.Get(), service->GetConnectionTable());
      adapter->Start();
      if (port == kSocketPort) {
         Log(Lattix::Service::LOG_INFO, "[YoxPlexo] %1SOAP adapter started on %2 %3", securePrefix, "named pipe",
             socketPath);
      } else {
         Log(Lattix::Service::LOG_INFO, "[YoxPlexo] %1SOAP adapter started on %2 %3", securePrefix, "port", port);
      }
   } catch (const Lattix::Exception& exception) {
      // A port in use surfaces as a resource-in-use failure, not as a system one.
      Log(Lattix::Service::LOG_ERROR, "[YoxPlexo] Failed to create %1WebService socket: %2", securePrefix, exception);
      throw;
   }
}

void SetSoapConnectionLimit(size_t limit)
{
   connectionLimit.store(limit);
}

std::shared_ptr<Lattix::Http::ConnectionTable> GetPlainSoapConnectionTable()
{
   Adapters& adapters = GetAdapters();
   std::lock_guard<std::mutex> hold(adapters.lock);
   return adapters.plainConnections;
}

void StartSoapAdapters(int32_t plainPort, int32_t tlsPort, bool socketSecure, const std::string& socketPath,
                       const std::string& endpointPath, const AdapterConfigure& configure)
{
   if (plainPort > 0) {
      StartSoapAdapter(false, plainPort, std::string(), endpointPath, configure);
   }
   if (tlsPort > 0 && YoxdCert::GetSslContext().Get() != nullptr) {
      StartSoapAdapter(true, tlsPort, std::string(), endpointPath, configure);
   }
   if (!socketPath.empty()) {
      StartSoapAdapter(socketSecure, kSocketPort, socketPath, endpointPath, configure);
   }
   SetServerStarted(true);
}

void StartAgentSoapAdapters(int32_t plainPort, int32_t tlsPort, const std::string& socketPath,
                            const std::string& endpointPath, const AdapterConfigure& configure)
{
   StartSoapAdapters(plainPort, tlsPort, false, socketPath, endpointPath, configure);
}

void StopSoapAdapters()
{
   Lattix::Ref<Plexo::Soap::Adapter> started[3];
   {
      Adapters& adapters = GetAdapters();
      std::lock_guard<std::mutex> hold(adapters.lock);
      started[0].Swap(adapters.plain);
      started[1].Swap(adapters.tls);
      started[2].Swap(adapters.socket);
      adapters.plainConnections = nullptr;
   }
   for (Lattix::Ref<Plexo::Soap::Adapter>& adapter : started) {
      if (adapter.Get() != nullptr) {
         adapter->Close();
      }
   }
   Plexo::SetManagedObjectResolver(nullptr);
   ClearServiceInstance();
   Log(Lattix::Service::LOG_INFO, "[YoxPlexo] stopped");
}

} // namespace YoxPlexo
