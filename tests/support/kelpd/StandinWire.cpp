#include "tests/support/kelpd/StandinWire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <mutex>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/Http.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/Request.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/http/Response.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Session.h"
#include "plexo/soap/Adapter.h"
#include "plexo/soap/PlexoSoapRequestHandler.h"
#include "plexo/soap/Reply.h"
#include "plexo/soap/SoapRequest.h"
#include "plexo/soap/SoapRequestHandler.h"
#include "plexo/soap/service/SoapSvcOnHttpImpl.h"

namespace KelpdStandin {

using Lattix::Ref;

namespace {

// Bodies above this are refused rather than held.
constexpr size_t kBodyLimit = 64 * 1024 * 1024;
constexpr int32_t kReadPart = 16384;

bool IsNameChar(char c)
{
   return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// A request body already read: served again from memory, each completion on
// the pool (never inside the call, as the HTTP request's are).
class BufferedRequest : public Plexo::Soap::SoapRequest, public Lattix::ObjectImpl {
public:
   BufferedRequest(Plexo::Soap::SoapRequest* original, std::string body) : original_(original), body_(std::move(body))
   {
   }

   int32_t Read(void* destination, int32_t length) override
   {
      std::lock_guard<std::mutex> hold(lock_);
      return Take(destination, length, -1);
   }
   void Close() override { original_->Close(); }
   Plexo::TraceContext GetTraceContext() const override { return original_->GetTraceContext(); }
   bool GetSoapAction(std::string& action) const override { return original_->GetSoapAction(action); }
   bool GetUserAgent(std::string& userAgent) const override { return original_->GetUserAgent(userAgent); }
   bool GetClientName(std::string& clientName) const override { return original_->GetClientName(clientName); }
   void ReadAsync(void* buffer, int32_t length, const ReadCompletion& completion) override
   {
      int32_t count;
      {
         std::lock_guard<std::mutex> hold(lock_);
         count = Take(buffer, length, 0);
      }
      Ref<BufferedRequest> self(this);
      Lattix::Service::GetApp()->GetThreadPool()->Post(
         [self, completion, count]() { completion(self.Get(), nullptr, count); });
   }

private:
   int32_t Take(void* destination, int32_t length, int32_t atEnd)
   {
      if (offset_ >= body_.size()) {
         return atEnd;
      }
      size_t count = std::min(body_.size() - offset_, static_cast<size_t>(std::max(0, length)));
      std::memcpy(destination, body_.data() + offset_, count);
      offset_ += count;
      return static_cast<int32_t>(count);
   }

   Ref<Plexo::Soap::SoapRequest> original_;
   std::string body_;
   size_t offset_ = 0;
   std::mutex lock_;
};

// Reads each body whole, captures it, then answers by hand or hands it on.
class CapturingHandler : public Plexo::Soap::SoapRequestHandler {
public:
   CapturingHandler(Plexo::Soap::SoapRequestHandler* inner, const std::shared_ptr<WireHooks>& hooks)
      : inner_(inner), hooks_(hooks)
   {
   }

   void HandleRequest(Plexo::Soap::SoapRequest* request, Plexo::Soap::Reply* reply, Lattix::Session* session,
                      const std::string& clientDescription) override
   {
      auto call = std::make_shared<Call>();
      call->sequence = ++hooks_->sequence;
      call->request = request;
      call->reply = reply;
      call->session = session;
      call->clientDescription = clientDescription;
      ReadPart(Ref<CapturingHandler>(this), call);
   }

private:
   struct Call {
      int64_t sequence = 0;
      Ref<Plexo::Soap::SoapRequest> request;
      Ref<Plexo::Soap::Reply> reply;
      Ref<Lattix::Session> session;
      std::string clientDescription;
      std::string body;
      char part[kReadPart];
   };

   static void ReadPart(Ref<CapturingHandler> self, std::shared_ptr<Call> call)
   {
      try {
         call->request->ReadAsync(call->part, kReadPart,
                                  [self, call](Plexo::Soap::SoapRequest*, Lattix::Exception* error, int32_t count) {
                                     self->OnPart(self, call, error, count);
                                  });
      } catch (const Lattix::Exception& failure) {
         self->Finish(*call, failure.GetMessage());
      }
   }

   void OnPart(Ref<CapturingHandler> self, const std::shared_ptr<Call>& call, Lattix::Exception* error,
               int32_t count)
   {
      if (error != nullptr) {
         Finish(*call, "Unexpected error reading SOAP request; " + error->GetMessage());
         return;
      }
      if (count > 0) {
         call->body.append(call->part, static_cast<size_t>(count));
         if (call->body.size() > kBodyLimit) {
            Finish(*call, "Length of HTTP request body exceeds configured maximum");
            return;
         }
         ReadPart(self, call);
         return;
      }
      Finish(*call, std::string());
   }

   // The capture is on disk before any answer goes.
   void Finish(Call& call, const std::string& readError)
   {
      std::string operation = OperationOf(call.body);
      if (!hooks_->captureDir.empty() &&
          !WriteCapture(hooks_->captureDir, call.sequence, operation, call.body)) {
         std::fprintf(stderr, "kelpd-standin: cannot capture request %lld\n", static_cast<long long>(call.sequence));
      }
      if (!readError.empty()) {
         call.reply->SendFault(Plexo::Soap::CLIENT_FAULT_CODE, readError, "", nullptr);
         return;
      }
      std::string answer = hooks_->handWritten
                              ? hooks_->handWritten(operation, OperationNamespaceOf(call.body), call.session.Get())
                              : std::string();
      if (!answer.empty()) {
         call.reply->SetSuccessStatus();
         call.reply->Write(answer.data(), static_cast<int32_t>(answer.size()));
         call.reply->End();
         return;
      }
      Ref<BufferedRequest> again(new BufferedRequest(call.request.Get(), std::move(call.body)));
      inner_->HandleRequest(again.Get(), call.reply.Get(), call.session.Get(), call.clientDescription);
   }

   Ref<Plexo::Soap::SoapRequestHandler> inner_;
   std::shared_ptr<WireHooks> hooks_;
};

// The HTTP service's default handler, with ".../service" missing when asked,
// behind the front handler.
class ServiceStateGate : public Lattix::Http::RequestHandler, public Lattix::ObjectImpl {
public:
   ServiceStateGate(Lattix::Http::RequestHandler* inner, const std::shared_ptr<WireHooks>& hooks,
                    const FrontHandler& front)
      : inner_(inner), hooks_(hooks), front_(front)
   {
   }

   void HandleDelete(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      if (!TakenInFront(request, response)) {
         inner_->HandleDelete(request, response);
      }
   }
   void HandlePost(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      if (!TakenInFront(request, response)) {
         inner_->HandlePost(request, response);
      }
   }
   void HandleHead(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      if (!TakenInFront(request, response)) {
         inner_->HandleHead(request, response);
      }
   }
   void HandleGet(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      if (TakenInFront(request, response)) {
         return;
      }
      std::string path = request->GetUri();
      path = path.substr(0, path.find('?'));
      const std::string suffix = "/service";
      bool state = path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
      const bool missing = state && hooks_->serviceStateMissing && hooks_->serviceStateMissing();
      if (hooks_->servedGet) {
         hooks_->servedGet(path, !missing);
      }
      if (missing) {
         response->SendStatus(Lattix::Http::GetHttpStatus(404));
         return;
      }
      inner_->HandleGet(request, response);
   }
   void HandlePut(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      if (!TakenInFront(request, response)) {
         inner_->HandlePut(request, response);
      }
   }
   void OnAttached() override { inner_->OnAttached(); }
   void OnDetached() override { inner_->OnDetached(); }
   bool IsExclusive() override { return inner_->IsExclusive(); }
   int32_t GetOptions() override { return inner_->GetOptions(); }

   Lattix::Http::RequestHandler* Inner() const { return inner_.Get(); }

private:
   bool TakenInFront(Lattix::Http::Request* request, Lattix::Http::Response* response)
   {
      return front_ && front_(request, response);
   }

   Ref<Lattix::Http::RequestHandler> inner_;
   std::shared_ptr<WireHooks> hooks_;
   FrontHandler front_;
};

} // namespace

std::string OperationOf(const std::string& body)
{
   // The Body start tag, with or without a prefix.
   size_t at = 0;
   size_t open = std::string::npos;
   while ((at = body.find("Body", at)) != std::string::npos) {
      size_t start = body.rfind('<', at);
      bool tag = start != std::string::npos && body[start + 1] != '/' && at + 4 < body.size() &&
                 (body[at + 4] == '>' || std::isspace(static_cast<unsigned char>(body[at + 4])) != 0);
      if (tag) {
         std::string name = body.substr(start + 1, at - start - 1);
         bool prefixOnly = name.empty() || (name.back() == ':' && name.find_first_of(" \t\r\n<>") == std::string::npos);
         if (prefixOnly) {
            open = body.find('>', at);
            break;
         }
      }
      at += 4;
   }
   if (open == std::string::npos) {
      return "unknown";
   }
   size_t element = body.find('<', open);
   // Comments before the operation's element are skipped.
   while (element != std::string::npos && body.compare(element, 4, "<!--") == 0) {
      size_t end = body.find("-->", element);
      element = end == std::string::npos ? std::string::npos : body.find('<', end);
   }
   if (element == std::string::npos || element + 1 >= body.size() || body[element + 1] == '/') {
      return "unknown";
   }
   size_t end = element + 1;
   while (end < body.size() && (IsNameChar(body[end]) || body[end] == ':')) {
      ++end;
   }
   std::string name = body.substr(element + 1, end - element - 1);
   name = name.substr(name.find(':') == std::string::npos ? 0 : name.rfind(':') + 1);
   if (name.empty() || name.find(':') != std::string::npos || name[0] == '.' || name[0] == '-') {
      return "unknown";
   }
   return name;
}

std::string OperationNamespaceOf(const std::string& body)
{
   std::string operation = OperationOf(body);
   if (operation == "unknown") {
      return std::string();
   }
   size_t start = body.find(operation + " ");
   size_t end = start == std::string::npos ? std::string::npos : body.find('>', start);
   if (end == std::string::npos) {
      return std::string();
   }
   std::string tag = body.substr(start, end - start);
   size_t at = tag.find("xmlns=\"");
   if (at == std::string::npos) {
      return std::string();
   }
   size_t close = tag.find('"', at + 7);
   return close == std::string::npos ? std::string() : tag.substr(at + 7, close - at - 7);
}

bool WriteCapture(const std::string& directory, int64_t sequence, const std::string& operation,
                  const std::string& body)
{
   char number[32];
   std::snprintf(number, sizeof number, "%06lld", static_cast<long long>(sequence));
   std::string final = directory + "/" + number + "-" + operation + ".xml";
   std::string temporary = directory + "/." + number + ".tmp";
   int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0) {
      return false;
   }
   size_t done = 0;
   while (done < body.size()) {
      ssize_t count = write(fd, body.data() + done, body.size() - done);
      if (count < 0 && errno == EINTR) {
         continue;
      }
      if (count <= 0) {
         close(fd);
         unlink(temporary.c_str());
         return false;
      }
      done += static_cast<size_t>(count);
   }
   if (close(fd) != 0 || rename(temporary.c_str(), final.c_str()) != 0) {
      unlink(temporary.c_str());
      return false;
   }
   return true;
}

void WrapHttpService(Lattix::Http::HttpSvc* service, const std::shared_ptr<WireHooks>& hooks, const FrontHandler& front)
{
   Ref<Lattix::Http::RequestHandler> gate(new ServiceStateGate(service->GetDefaultRequestHandler(), hooks, front));
   service->SetDefaultRequestHandler(gate);
}

void WrapSoapHandler(Lattix::Http::HttpSvc* service, Plexo::Soap::Adapter* adapter,
                     const std::shared_ptr<WireHooks>& hooks)
{
   auto* gate = dynamic_cast<ServiceStateGate*>(service->GetDefaultRequestHandler());
   auto* soap = dynamic_cast<Plexo::Soap::Service::SoapSvcOnHttpImpl::RequestHandlerImpl*>(
      gate != nullptr ? gate->Inner() : service->GetDefaultRequestHandler());
   if (soap == nullptr) {
      throw std::logic_error("the endpoint's default handler is not the SOAP service's");
   }
   soap->SetSoapRequestHandler(Ref<Plexo::Soap::SoapRequestHandler>(
      new CapturingHandler(adapter->GetRequestHandler(), hooks)));
}

} // namespace KelpdStandin
