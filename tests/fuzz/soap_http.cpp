// Feeds arbitrary bytes, as a client's stream in reads of chosen sizes, to the
// agent's SOAP server as its port sets it up: the protocol selector, the
// HTTP/1.1 connection or the HTTP/2 session, the SOAP service's handler (the
// service-state document, the description files under the document root, the
// read-ahead of a body that would make a new session, the session and client
// cookies), the reply over HTTP, and the request handler with the agent's API
// types and request limits. Calls go to the agent's service object behind a
// validator that refuses every caller with the agent's "NotAuthenticated", as
// the agent refuses a caller that has not logged in. Whatever the bytes, the
// connection must end once they are exhausted and let go of its stream.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "agent/service/OvoMain.h"
#include "agent/service/OvoServiceImpl.h"
#include "lattix/http/HttpSession.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/Pandl/ivex.fault.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/Adapter.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzHttp.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/fuzz/FuzzSoap.h"
#include "tests/support/ApiTypes.h"

namespace {

using Lattix::Ref;

// A session the inputs can name in their cookie.
const char SESSION_ID[] = "52d1b9a8-fuzz-session";

// Accepts nothing: the connections come from the target, not from a socket.
class IdleServerSocket : public Lattix::System::ServerSocket, public Lattix::ObjectImpl {
public:
   void Accept(Ref<Lattix::System::Stream>&) override { throw Lattix::IOException("no connections here"); }
   void AsyncAccept(const AcceptHandler&) override {}
   void AsyncAcceptEx(const AcceptedHandler&, const StreamHandler&) override {}
   void Close() override {}
};

class PlainAdapterServer : public Plexo::AdapterServer, public Lattix::ObjectImpl {};

// Refuses every call as the agent refuses a caller without a login.
class RefusingValidator : public Plexo::ActivationValidator, public Lattix::ObjectImpl {
public:
   bool Validate(Plexo::Activation* activation) override
   {
      activation->GetResponse()->SetFault(Ref<Plexo::MethodFault>(Ivex::Fault::NotAuthenticated::Create()).Get());
      return false;
   }
};

Ref<Plexo::MethodFault> MakeNotAuthenticated(Plexo::Activation*)
{
   return Ref<Plexo::MethodFault>(Ivex::Fault::NotAuthenticated::Create());
}

struct Server {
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
      static Ref<RefusingValidator> validator(new RefusingValidator);
      adapterServer->AddValidator(validator.Get());
      static Ref<OvoServiceImpl> service(new OvoServiceImpl);
      adapterServer->RegisterObject(service.Get());

      made->service = Lattix::Http::CreateHttpSvc(Ref<Lattix::System::ServerSocket>(new IdleServerSocket),
                                                  made->logger, Lattix::Http::GetDefaultSecurityHeaders());
      made->adapter =
         Plexo::Soap::CreateHttpAdapter(made->logger.Get(), "/ovo", adapterServer.Get(), root, made->service.Get());
      made->adapter->AddNamespace(Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex("ivex"),
                                  &MakeNotAuthenticated);
      made->adapter->Start();
      Lattix::Http::GetHttpSessionMap().RegisterHttpSession(SESSION_ID, "fuzzer", "fuzz-session-key", "");
      return made;
   }();
   return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   Server& server = Start();
   if (size < 2) {
      return 0;
   }
   // Two option bytes: the stream's read size, and whether the client resets
   // once 600 bytes were written; the rest is the client's stream.
   const uint64_t writeLimit = (data[1] & 0x01) != 0 ? 600 : OvoFuzz::MemoryStream::NO_LIMIT;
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
   return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"SoapSvcOnHttpImpl::HandlePost", "RequestOverHttp::ReadAhead",
                        "PlexoSoapRequestHandler::HandleRequest", "RequestDispatcher::Dispatch"});
   return 0;
}
