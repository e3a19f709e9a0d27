// Feeds arbitrary bytes, as a client's stream in reads of chosen sizes, to the
// agent's SOAP server as its port sets it up: the protocol selector, the
// HTTP/1.1 connection or the HTTP/2 session, the SOAP service's handler (the
// service-state document, the description files under the document root, the
// read-ahead of a body that would make a new session, the session and client
// cookies), the reply over HTTP, and the request handler with the agent's API
// types and request limits. Calls go to the agent's service object and the
// release selector behind the agent's own validators: its access checker, which
// lets the login and the release and capability selections through and asks
// for a login before anything else, and the check that the host agent is
// connected. The host agent's answer to a login is a stand-in's: it takes the
// user "fuzzer" (no administrator) with any password but "bad", and after the
// password "down" its connection fails. Nobody else logs in, so no call that
// needs the agent's other modules runs. Every session an input made or logged
// into is closed at its end. Whatever the bytes, the connection must end once
// they are exhausted and let go of its stream.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/service/OvoAccessChecker.h"
#include "agent/service/OvoMain.h"
#include "agent/service/OvoPlexo.h"
#include "agent/service/OvoServiceImpl.h"
#include "lattix/http/HttpSession.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Session.h"
#include "lattix/main/SessionPool.h"
#include "lattix/main/StaticInit.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/Pandl/ivex.fault.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/Adapter.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzHttp.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/fuzz/FuzzSoap.h"
#include "tests/support/ApiTypes.h"

namespace {

using Lattix::Ref;

// A session the inputs can name in their cookie, and its logical session's key.
const char SESSION_ID[] = "52d1b9a8-fuzz-session";
const char SESSION_KEY[] = "fuzz-session-key";

// Accepts nothing: the connections come from the target, not from a socket.
class IdleServerSocket : public Lattix::System::ServerSocket, public Lattix::ObjectImpl {
public:
   void Accept(Ref<Lattix::System::Stream>&) override { throw Lattix::IOException("no connections here"); }
   void AsyncAccept(const AcceptHandler&) override {}
   void AsyncAcceptEx(const AcceptedHandler&, const StreamHandler&) override {}
   void Close() override {}
};

class PlainAdapterServer : public Plexo::AdapterServer, public Lattix::ObjectImpl {};

// The host agent as the login and the validators see it.
class HostAgentAnswer final : public HalCnx {
public:
   const std::string& GetServerName() override { return serverName_; }
   OvoInvtHost::ConnectState GetConnectState() override { return OvoInvtHost::GetConnectState(); }
   void SetConnectStateCallback(const OvoInvtHost::ConnectStateCallback&) override {}
   KelpdMonitor& GetKelpdMonitor() override { return monitor_; }
   bool Connect() override
   {
      const bool up = up_.load();
      OvoInvtHost::SetConnectState(up ? OvoInvtHost::Connected : OvoInvtHost::NotConnected);
      return up;
   }
   bool ConnectToHost(const std::string& userName, const std::string& password, int32_t, uint8_t& administrator) override
   {
      administrator = 0;
      up_.store(password != "down");
      return userName == "fuzzer" && password != "bad";
   }
   int32_t GetHttpPort() override { return 80; }
   Ref<Zeb::AboutInfo> GetAboutInfo() override { return Ref<Zeb::AboutInfo>(); }
   void LoadVerifyLocations(const std::string&, const std::string&) override {}

   // Before each input: the host agent connected or not, its connection not yet failed.
   void Reset(bool connected)
   {
      up_.store(true);
      OvoInvtHost::SetConnectState(connected ? OvoInvtHost::Connected : OvoInvtHost::NotConnected);
   }

private:
   class Monitor final : public KelpdMonitor {
   public:
      void Connect() override {}
   };

   std::string serverName_ = "localhost";
   Monitor monitor_;
   std::atomic<bool> up_{true};
};

Ref<Plexo::MethodFault> MakeNotAuthenticated(Plexo::Activation*)
{
   return Ref<Plexo::MethodFault>(Ivex::Fault::NotAuthenticated::Create());
}

struct Server {
   HostAgentAnswer hostAgent;
   Lattix::Http::HttpSvcSettings settings;
   Ref<Lattix::Service::Logger> logger;
   Ref<Lattix::Http::HttpSvc> service;
   Ref<Plexo::Soap::Adapter> adapter;
};

Server& Start()
{
   static Server* server = [] {
      std::string directory = OvoFuzz::StartApp("soap-http-fuzz");
      OvoTest::StartApiTypes();
      Lattix::SetStaticInitCompleted();
      // The agent's bound on a body before its caller logged in.
      Ref<Lattix::Service::Config> config = Lattix::Service::GetApp()->GetConfig();
      OvoSetRequestLimitDefaults(config.Get(), true);
      Lattix::Service::LogManager::Get()->SetLoggerLevel("", "none", true);

      // A description file under the document root, and a way out of it.
      std::string root = directory + "/docroot";
      std::string outside = directory + "/secret.txt";
      if (mkdir(root.c_str(), 0700) != 0) {
         abort();
      }
      std::ofstream(root + "/ovo.wsdl") << "<definitions/>";
      std::ofstream(outside) << "outside";
      if (symlink(outside.c_str(), (root + "/link.wsdl").c_str()) != 0) {
         abort();
      }

      auto* made = new Server;
      made->logger = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("soapHttp");
      made->logger->level = Lattix::Service::LOG_NONE;
      Ref<Lattix::Service::Config::View> rootView;
      config->GetRootView(rootView);
      Lattix::Http::ReadHttpSvcSettings(rootView.Get(), made->logger.Get(), Lattix::Http::GetDefaultSecurityHeaders(),
                                        made->settings);

      static Ref<OvoFuzz::MapAdapterServer<PlainAdapterServer>> adapterServer(
         new OvoFuzz::MapAdapterServer<PlainAdapterServer>);
      // The agent's validators, in its order.
      HalCnx::SetInstance(&made->hostAgent);
      OvoInvtHost::CreateConnectLock();
      if (!OvoAccessCheckerInit()) {
         abort();
      }
      static Ref<OvoAccessChecker> checker;
      OvoCreateAccessChecker(true, checker);
      adapterServer->AddValidator(checker.Get());
      Plexo::Type* serviceType = Ivex::GetOvoServiceType();
      auto connectedMethods = std::make_shared<ConnectedMethodTable>();
      (*connectedMethods)[serviceType->GetName() + "::" +
                          Plexo::NarrowToType<Plexo::ManagedObjectType>(serviceType)->GetMethod("login")->GetName()] =
         true;
      static Ref<ConnectedValidator> connected(new ConnectedValidator(connectedMethods));
      adapterServer->AddValidator(connected.Get());
      static Ref<OvoServiceImpl> service(new OvoServiceImpl);
      adapterServer->RegisterObject(service.Get());

      made->service = Lattix::Http::CreateHttpSvc(Ref<Lattix::System::ServerSocket>(new IdleServerSocket),
                                                  made->logger, Lattix::Http::GetDefaultSecurityHeaders());
      made->adapter =
         Plexo::Soap::CreateHttpAdapter(made->logger.Get(), "/ovo", adapterServer.Get(), root, made->service.Get());
      made->adapter->AddNamespace(Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex("ivex"),
                                  &MakeNotAuthenticated);
      made->adapter->Start();
      return made;
   }();
   return *server;
}

// Every session of the application goes, and the one the inputs can name is
// made afresh: held in use, so that it stays in the pool without a login.
void ResetSessions()
{
   static Ref<Lattix::Session>* named = new Ref<Lattix::Session>;
   if (*named) {
      (*named)->EndUse();
   }
   Lattix::SessionPool* pool = Lattix::Service::GetApp()->GetSessionPool();
   std::vector<Ref<Lattix::Session>> sessions;
   pool->GetAllSessions(sessions);
   for (const Ref<Lattix::Session>& session : sessions) {
      session->CloseSession();
      pool->UnregisterSession(session->GetId());
   }
   Lattix::Http::GetHttpSessionMap().UnregisterHttpSession(SESSION_ID, "fuzzer");
   Lattix::CreateSession(SESSION_KEY, 1800 * 1000000LL, *named);
   (*named)->BeginUse();
   Lattix::Http::GetHttpSessionMap().RegisterHttpSession(SESSION_ID, "fuzzer", (*named)->GetKey(), "");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   Server& server = Start();
   if (size < 2) {
      return 0;
   }
   // Two option bytes: the stream's read size; whether the client resets once
   // 600 bytes were written (0x01) and whether the host agent is connected
   // before any login (0x02). The rest is the client's stream.
   const uint64_t writeLimit = (data[1] & 0x01) != 0 ? 600 : OvoFuzz::MemoryStream::NO_LIMIT;
   ResetSessions();
   server.hostAgent.Reset((data[1] & 0x02) != 0);
   std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
   if (input.size() > 200000) {
      return 0;
   }
   const size_t piece = OvoFuzz::ReadPieceSize(data[0], input.size());

   auto watch = std::make_shared<OvoFuzz::ReleaseWatch>();
   {
      Ref<Lattix::System::Stream> stream(new OvoFuzz::MemoryStream(std::move(input), piece, writeLimit, watch));
      try {
         Lattix::Http::SelectProtocolFilter(stream, server.settings.config, server.settings.http2Config,
                                            server.logger, std::make_shared<Lattix::Http::RequestHandlerMap>(),
                                            Ref<Lattix::Http::RequestHandler>(server.service->GetDefaultRequestHandler()));
      } catch (const Lattix::Exception&) {
         stream->Close();
      }
   }
   watch->AwaitRelease();
   ResetSessions();
   return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckSeedsReach({{"0_new_session_read_ahead",
                              {"SoapSvcOnHttpImpl::HandlePost", "RequestOverHttp::ReadAhead",
                               "PlexoSoapRequestHandler::HandleRequest", "RequestDispatcher::Dispatch"}},
                             {"open_methods",
                              {"PandlNsImpl::SelectRelease", "PandlNsImpl::SelectCapabilities",
                               "OvoServiceImpl::Login", "OvoAccessChecker::CheckAccess"}}});
   return 0;
}
