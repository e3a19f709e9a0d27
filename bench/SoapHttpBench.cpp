// The HTTP-only cost of ovo_soap_bench's calls: each case's request and response
// bytes are captured once from a real SOAP call at start-up, then the
// framework's user agent posts the same request to an HTTP handler that answers
// the same response, with no SOAP work on either side.

#include <memory>
#include <string>
#include <vector>

#include "SoapBench.h"
#include "lattix/http/Request.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/http/Response.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::Response;
using SoapBench::Exchange;

// Answers a request whose body is one of the exchanges' with that exchange's response.
class ReplayHandler : public Lattix::Http::RequestHandlerMixin, public Lattix::ObjectImpl {
public:
   explicit ReplayHandler(std::vector<Exchange> exchanges)
      : RequestHandlerMixin(Ref<Lattix::Service::Logger>(Lattix::Service::GetDefaultLogger())),
        exchanges_(std::move(exchanges))
   {
   }

   // The local shared_ptr goes away when this method returns, and reading may still be under way
   // then. From there the callback made in Next is what keeps the BodyReading alive.
   void HandlePost(Request* request, Response* response) override
   {
      auto reading = std::make_shared<BodyReading>();
      reading->handler = this;
      reading->request = request;
      reading->response = response;
      int64_t length = 0;
      // The length is only a hint for the reservation. A missing or zero length skips it, and the
      // end of the body is still found by the read that reports 0.
      if (request->TryGetContentLength(length) && length > 0) {
         reading->body.reserve(static_cast<size_t>(length));
      }
      reading->Next();
   }
   void OnAttached() override {}
   void OnDetached() override {}
   bool IsExclusive() override { return false; }

protected:
   ~ReplayHandler() override = default;

private:
   // Reads the whole body in pieces, then answers.
   struct BodyReading : std::enable_shared_from_this<BodyReading> {
      // These are held as Ref because the callbacks use them after HandlePost has returned.
      Ref<ReplayHandler> handler;
      Ref<Request> request;
      Ref<Response> response;
      std::string body;
      char piece[16384];

      // Each call starts one read, and its callback either finishes the exchange or calls Next
      // again. With 16384-byte pieces, a 20000-byte body takes at least two reads with data and
      // then one that reports 0.
      void Next()
      {
         // The callback's copy of self keeps this object, and with it the buffer that AsyncRead
         // fills, alive until the read completes.
         std::shared_ptr<BodyReading> self = shared_from_this();
         request->AsyncRead(piece, sizeof piece, [self](Request*, Lattix::Exception* error, int32_t count) {
            if (error != nullptr) {
               self->response->SendStatus(Lattix::Http::GetHttpStatus(400), error->what());
            } else if (count == 0) {
               self->handler->Answer(self->body, self->response.Get());
            } else {
               // The piece must be copied out before Next, since the next read reuses the same
               // buffer.
               self->body.append(self->piece, static_cast<size_t>(count));
               self->Next();
            }
         });
      }
   };

   // Only the body is compared, not the path or the header fields. The first match wins, so two
   // exchanges with equal request bodies would both get the earlier one's response.
   void Answer(const std::string& body, Response* response) const
   {
      for (const Exchange& exchange : exchanges_) {
         if (exchange.requestBody != body) {
            continue;
         }
         response->SetStatus(Lattix::Http::GetHttpStatus(exchange.status));
         for (const auto& field : exchange.responseFields) {
            response->SetHeader(field.first, field.second);
         }
         response->Write(exchange.responseBody.data(), static_cast<int32_t>(exchange.responseBody.size()));
         response->Complete();
         return;
      }
      response->SendStatus(Lattix::Http::GetHttpStatus(400), "not a captured request");
   }

   // Const after construction, so simultaneous requests can search it without a lock.
   const std::vector<Exchange> exchanges_;
};

// An HTTP service on loopback with the replaying handler for every path.
class ReplayServer {
public:
   explicit ReplayServer(const SoapBench::Captured& captured)
   {
      service_ = Lattix::Http::CreateHttpSvc(SoapBench::ListenOnLoopback(port_), nullptr,
                                             Lattix::Http::GetDefaultSecurityHeaders());
      // The handler is installed before Start, so that no request can arrive while the service has
      // none.
      service_->SetDefaultRequestHandler(
         Ref<Lattix::Http::RequestHandler>(new ReplayHandler({captured.small, captured.large})));
      service_->Start();
   }
   ~ReplayServer() { service_->Stop(); }
   ReplayServer(const ReplayServer&) = delete;
   ReplayServer& operator=(const ReplayServer&) = delete;

   int Port() const { return port_; }

private:
   // Handed to ListenOnLoopback as 0; nothing else in the class could change it afterwards.
   int port_ = 0;
   Ref<Lattix::Http::HttpSvc> service_;
};

// Posts the exchange's request and reads the whole response; whether it came
// back with the captured status and length. The body goes to copy when given.
bool Post(Lattix::Http::UserAgent* agent, const Exchange& exchange, std::string* copy = nullptr)
{
   Ref<Lattix::Http::ClientRequest> request;
   Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_POST, SoapBench::kServicePath, request);
   for (const auto& field : exchange.requestFields) {
      request->SetHeader(field.first, field.second);
   }
   request->Write(exchange.requestBody.data(), static_cast<int32_t>(exchange.requestBody.size()));
   Ref<Lattix::Http::ClientResponse> response;
   agent->SendRequest(request.Get(), response);
   char buffer[65536];
   size_t total = 0;
   int32_t count;
   // Only a negative count ends this loop. A count of 0 just reads again, unlike in the handler's
   // AsyncRead, where 0 marks the end of the body.
   while ((count = response->Read(buffer, sizeof buffer)) >= 0) {
      total += static_cast<size_t>(count);
      if (copy != nullptr) {
         copy->append(buffer, static_cast<size_t>(count));
      }
   }
   int32_t status = response->GetStatus().code;
   response->Close();
   // Length stands in for content here, which spares the measured calls a byte comparison. With
   // 1200 bytes captured, an answer of 1199 gives false even if the status matches.
   return status == exchange.status && total == exchange.responseBody.size();
}

// One replay of each case must give back the captured bytes exactly.
void CheckReplay(Lattix::Http::UserAgent* agent, const SoapBench::Captured& captured)
{
   // Runs before the cases are registered, so a wrong replay ends the program instead of producing
   // figures.
   for (const Exchange* exchange : {&captured.small, &captured.large}) {
      std::string body;
      std::string failure;
      try {
         // Post checks just status and length, so the bytes are compared here, through the copy.
         if (!Post(agent, *exchange, &body) || body != exchange->responseBody) {
            failure = "the answer differs from the captured one";
         }
      } catch (const Lattix::Exception& error) {
         failure = error.what();
      }
      if (!failure.empty()) {
         std::fprintf(stderr, "soap http bench: replay failed: %s\n", failure.c_str());
         std::exit(1);
      }
   }
}

} // namespace

int main(int argc, char** argv)
{
   int workers = SoapBench::StartBenchmarks(argc, argv);
   if (workers == 0) {
      return 1;
   }
   SoapBench::Framework framework(workers);
   // Declared outside both blocks because the SOAP block fills it and the replay block's cases
   // keep pointers into it.
   SoapBench::Captured captured;
   {
      // This server lives only as long as the capture; its block ends before the replay server is
      // created.
      SoapBench::SoapServer server;
      captured = SoapBench::CaptureCases(server.Port());
   }
   {
      ReplayServer server(captured);
      // Declared after the server, so it is destroyed first and the client is gone before the
      // service stops.
      SoapBench::HttpClient http(server.Port());
      Lattix::Http::UserAgent* agent = http.Agent();
      CheckReplay(agent, captured);
      // The registered cases copy these pointers, not the exchanges, so captured must stay
      // unchanged until RunBenchmarks returns.
      const Exchange* small = &captured.small;
      const Exchange* large = &captured.large;
      SoapBench::RegisterCase("small", static_cast<int64_t>(small->responseBody.size()),
                              [agent, small] { return Post(agent, *small); });
      SoapBench::RegisterCase("large", static_cast<int64_t>(large->responseBody.size()),
                              [agent, large] { return Post(agent, *large); });
      // Must stay inside this block, since the cases use the agent and need the server running.
      OvoBench::RunBenchmarks("HTTP only: the SOAP calls' captured bytes through the user agent and an HttpSvc "
                              "handler, " + std::to_string(workers) + " pool workers");
   }
   return 0;
}
