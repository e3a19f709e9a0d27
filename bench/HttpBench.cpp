// An HTTP service on loopback TCP answering GET, and POST after reading the
// whole body, with 13 bytes, on the fair pool. scripts/bench loads it with wrk.
// --max-connections=N bounds it as the management port is bounded: at most N
// connections, which share the default byte budget. Prints "port N" once it
// accepts; serves until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "FairPool.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/Request.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/http/Response.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPServerSocket.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::Response;

const char kAnswer[] = "Hello, world!";

void Answer(Response* response)
{
   response->SetContentType("text/plain", "");
   response->Write(kAnswer, sizeof kAnswer - 1);
   response->Complete();
}

// Reads the body to its end in pieces, then answers. A body of a known length ends
// with its last byte: no further read is asked for to learn that it ended.
struct BodyReader : std::enable_shared_from_this<BodyReader> {
   Ref<Request> request;
   Ref<Response> response;
   int64_t left = -1;  // bytes still to come; -1 when the length is not known
   char piece[4096];

   void Start()
   {
      int64_t length = 0;
      if (request->TryGetContentLength(length)) {
         left = length;
      }
      if (left == 0) {
         Answer(response.Get());
         return;
      }
      Next();
   }

   void Next()
   {
      std::shared_ptr<BodyReader> self = shared_from_this();
      request->AsyncRead(piece, sizeof piece, [self](Request*, Lattix::Exception* error, int32_t count) {
         if (error != nullptr) {
            self->response->SendStatus(Lattix::Http::GetHttpStatus(400), error->what());
         } else if (count == 0 || (self->left > 0 && (self->left -= count) == 0)) {
            Answer(self->response.Get());
         } else {
            self->Next();
         }
      });
   }
};

class BenchHandler : public Lattix::Http::RequestHandlerMixin, public Lattix::ObjectImpl {
public:
   BenchHandler() : RequestHandlerMixin(Ref<Lattix::Service::Logger>(Lattix::Service::GetDefaultLogger())) {}

   void HandleGet(Request*, Response* response) override { Answer(response); }
   void HandlePost(Request* request, Response* response) override
   {
      auto reader = std::make_shared<BodyReader>();
      reader->request = request;
      reader->response = response;
      reader->Start();
   }
   void OnAttached() override {}
   void OnDetached() override {}
   bool IsExclusive() override { return false; }
};

// The bound of --max-connections=N, taken out of the arguments; 0 without one.
size_t TakeConnectionBound(int& argc, char** argv)
{
   const char* prefix = "--max-connections=";
   size_t bound = 0;
   int kept = 1;
   for (int i = 1; i < argc; ++i) {
      if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
         bound = std::strtoul(argv[i] + std::strlen(prefix), nullptr, 10);
      } else {
         argv[kept++] = argv[i];
      }
   }
   argc = kept;
   return bound;
}

} // namespace

int main(int argc, char** argv)
{
   int threads = OvoBench::TakeThreadCount(argc, argv);
   size_t bound = TakeConnectionBound(argc, argv);
   // The pool's threads inherit the mask; only this thread takes the signals.
   sigset_t stopSignals;
   sigemptyset(&stopSignals);
   sigaddset(&stopSignals, SIGINT);
   sigaddset(&stopSignals, SIGTERM);
   pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

   Ref<Lattix::System::ThreadPoolFair> pool = OvoBench::StartFairPool(threads);
   pool->EnlistThread();
   int port = 0;
   {
      // The service logs only what it must: its loggers start at warning.
      Lattix::Service::GetDefaultLogger()->level = Lattix::Service::LOG_WARNING;
      Ref<Lattix::System::TCPServerSocket> server;
      Lattix::System::GetSystemFactory()->CreateServerSocket(server);
      server->Listen("127.0.0.1", 0);
      Ref<Lattix::System::TCPBindingInfo> binding;
      server->GetLocalBinding(binding);
      port = binding->GetPort();
      Ref<Lattix::Http::HttpSvc> service =
         Lattix::Http::CreateHttpSvc(server, nullptr, Lattix::Http::GetDefaultSecurityHeaders());
      service->AddRequestHandler("/", Ref<Lattix::Http::RequestHandler>(new BenchHandler));
      if (bound > 0) {
         service->SetMaxConnections(bound);
      }
      service->Start();
      std::printf("port %d\n", port);
      std::fflush(stdout);
      int received = 0;
      sigwait(&stopSignals, &received);
      service->Stop();
   }
   pool->DelistThread();
   OvoBench::StopFairPool(pool.Get());
   return 0;
}
