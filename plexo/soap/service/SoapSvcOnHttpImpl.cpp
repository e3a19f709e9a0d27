#include "plexo/soap/service/SoapSvcOnHttpImpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lattix/http/Cookie.h"
#include "lattix/http/Http.h"
#include "lattix/http/HttpSession.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/http/SessionResolution.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Session.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringUtils.h"
#include "lattix/system/LockGuard.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/soap/service/HttpReplyImpl.h"
#include "plexo/soap/service/RequestOverHttp.h"
#include "plexo/typeSystem/AppAccess.h"
#include "lib/misc/FuzzReach.h"

namespace Plexo {
namespace Soap {
namespace Service {

using Lattix::Ref;
using Lattix::Service::Logger;

namespace {

const char SERVICE_STATE_FORMAT[] =
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><service><instanceId>%1</instanceId></service>";
const char SERVICE_STATE_SUFFIX[] = "/service";
const char WSDL_QUERY_SUFFIX[] = "?wsdl";
const char FORWARDED_FOR_HEADER[] = "X-Forwarded-For";
const char PARENT_STEP[] = "/../";
// The SOAP handler's bound on an unauthenticated request body.
const char UNAUTHENTICATED_BODY_KEY[] = "plexo/soapRequest/maxUnauthenticatedDocSize";
constexpr size_t FILE_PIECE = 1024;

template <class... Args>
void LogAt(Logger* logger, int32_t level, const char* format, const Args&... args)
{
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, args...);
   }
}

// Closes the descriptor at the end of the scope.
class FileCloser {
public:
   explicit FileCloser(int descriptor) : descriptor_(descriptor) {}
   ~FileCloser() { ::close(descriptor_); }
   FileCloser(const FileCloser&) = delete;
   FileCloser& operator=(const FileCloser&) = delete;

private:
   int descriptor_;
};

// The canonical path, with every symbolic link followed; false when it does not exist.
bool Canonical(const std::string& path, std::string& out)
{
   char* resolved = ::realpath(path.c_str(), nullptr);
   if (resolved == nullptr) {
      return false;
   }
   out = resolved;
   std::free(resolved);
   return true;
}

// Whether the canonical path lies inside the directory (itself canonical).
bool IsInside(const std::string& path, const std::string& directory)
{
   if (directory == "/") {
      return path.size() > 1 && path[0] == '/';
   }
   return path.size() > directory.size() + 1 && path.compare(0, directory.size(), directory) == 0 &&
          path[directory.size()] == '/';
}

void SendNotFound(Lattix::Http::Response* response)
{
   response->SendStatus(Lattix::Http::GetHttpStatus(404));
}

} // namespace

SoapSvcOnHttpImpl::RequestHandlerImpl::RequestHandlerImpl(const Ref<Logger>& logger,
                                                          const std::string& documentRoot)
   : RequestHandlerMixin(logger),
     documentRoot_(ResolveDocumentRoot(logger.Get(), documentRoot)),
     serviceState_(Lattix::FormatToString(SERVICE_STATE_FORMAT, Lattix::GenerateUuid()))
{
}

SoapSvcOnHttpImpl::RequestHandlerImpl::~RequestHandlerImpl() = default;

std::string SoapSvcOnHttpImpl::RequestHandlerImpl::ResolveDocumentRoot(Logger* logger,
                                                                       const std::string& path)
{
   if (path.empty()) {
      return std::string();
   }
   struct stat status;
   std::string resolved;
   // Canonical, so that the containment check of a requested file (also
   // canonical) holds when the configured path runs through a symbolic link.
   if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
       !Canonical(path, resolved)) {
      LogAt(logger, Lattix::Service::LOG_WARNING, "Document root not found at %1", path);
      return std::string();
   }
   return resolved;
}

void SoapSvcOnHttpImpl::RequestHandlerImpl::OnAttached() {}

void SoapSvcOnHttpImpl::RequestHandlerImpl::OnDetached() {}

bool SoapSvcOnHttpImpl::RequestHandlerImpl::IsExclusive()
{
   return false;
}

void SoapSvcOnHttpImpl::RequestHandlerImpl::SetSoapRequestHandler(
   const Ref<SoapRequestHandler>& handler)
{
   Ref<SoapRequestHandler> previous(handler);
   {
      Lattix::System::LockGuard guard(*this);
      previous.Swap(soapRequestHandler_);
   }
   // The previous handler goes outside the lock: its destructor may do anything.
}

Ref<SoapRequestHandler> SoapSvcOnHttpImpl::RequestHandlerImpl::GetSoapRequestHandler()
{
   Lattix::System::LockGuard guard(*this);
   return soapRequestHandler_;
}

void SoapSvcOnHttpImpl::RequestHandlerImpl::HandlePost(Lattix::Http::Request* request,
                                                       Lattix::Http::Response* response)
{
   FUZZ_REACHED("SoapSvcOnHttpImpl::HandlePost");
   response->SetCacheable(false);
   response->SetContentType(SOAP_CONTENT_TYPE, SOAP_CHARSET);

   Lattix::Optional<std::string> userAgent;
   std::string value;
   if (request->GetHeader(USER_AGENT_HEADER, value)) {
      userAgent = value;
   }
   std::string forwardedFor;
   request->GetHeader(FORWARDED_FOR_HEADER, forwardedFor);
   std::string clientDescription =
      Lattix::FormatToString("X-Forwarded-For: %1; UserAgent: %2", forwardedFor,
                             userAgent.IsSet() ? userAgent.GetValue() : std::string("<unset>"));

   std::string clientName;
   Ref<Lattix::Http::Cookie> clientCookie;
   if (request->GetCookie(CLIENT_NAME_COOKIE, clientCookie) && !clientCookie.IsNull()) {
      clientName = clientCookie->GetValue();
   }
   Lattix::Optional<std::string> soapAction;
   if (request->GetHeader(SOAP_ACTION_HEADER, value)) {
      soapAction = value;
   }
   Ref<RequestOverHttp> soapRequest(new RequestOverHttp(
      _logger, Ref<Lattix::Http::Request>(request), soapAction, userAgent, clientName));

   // A request that would make a new session makes it once its body is in:
   // requests whose bodies are slow in coming must not hold every session.
   int64_t limit = readAheadLimit_.load();
   if (limit <= 0 || Lattix::Http::NamesExistingSession(request, SOAP_SESSION_COOKIE)) {
      Serve(request, response, soapRequest.Get(), clientDescription);
      return;
   }
   Ref<RequestHandlerImpl> self(this);
   Ref<Lattix::Http::Request> heldRequest(request);
   Ref<Lattix::Http::Response> heldResponse(response);
   soapRequest->ReadAhead(limit, [self, heldRequest, heldResponse, soapRequest, clientDescription]() {
      // On a read completion: nothing may be thrown out of it.
      try {
         if (soapRequest->ReadAheadRefused()) {
            // The port holds all it keeps for unauthenticated callers: come again later.
            heldResponse->SendStatus(Lattix::Http::GetHttpStatus(503));
            return;
         }
         if (soapRequest->ReadAheadFailed()) {
            // A body that failed makes no session and reaches no SOAP handler:
            // a caller that went away (its stream reset, its connection ended
            // or closed for being slow) leaves nothing behind and no error in
            // the log, and one whose framing broke is told so.
            static Lattix::Service::LineThrottle broken;
            Lattix::Service::LogThrottled(broken, self->_logger.Get(), Lattix::Service::LOG_VERBOSE,
                                          "The body of %1 did not come whole; %2",
                                          static_cast<const Lattix::Object*>(soapRequest.Get()),
                                          soapRequest->GetReadAheadError());
            if (!heldResponse->IsComplete()) {
               heldResponse->SendStatus(Lattix::Http::GetHttpStatus(400));
            }
            return;
         }
         self->Serve(heldRequest.Get(), heldResponse.Get(), soapRequest.Get(), clientDescription);
      } catch (const std::exception& failure) {
         // An answer that can no longer go (its caller reset or left) is the
         // caller's doing, not an error; either comes as often as callers like.
         static Lattix::Service::LineThrottle failures;
         Lattix::Service::LogThrottled(failures, self->_logger.Get(),
                                       heldResponse->IsComplete() ? Lattix::Service::LOG_INFO
                                                                  : Lattix::Service::LOG_ERROR,
                                       "Failed to serve a SOAP request; %1", std::string(failure.what()));
         try {
            heldResponse->Close();
         } catch (const std::exception&) {
         }
      }
   });
}

void SoapSvcOnHttpImpl::RequestHandlerImpl::Serve(Lattix::Http::Request* request, Lattix::Http::Response* response,
                                                  RequestOverHttp* soapRequest, const std::string& clientDescription)
{
   Ref<Lattix::Session> session;
   // A caller that reset its stream has gone: an answer it never takes makes no session.
   if (!response->IsComplete() && Lattix::Http::ResolveSession(request, SOAP_SESSION_COOKIE, response, session) < 0) {
      response->SendStatus(Lattix::Http::GetHttpStatus(503));
      return;
   }
   LogAt(_logger.Get(), Lattix::Service::LOG_TRIVIA, "%1", clientDescription);

   Ref<HttpReplyImpl> reply(new HttpReplyImpl(Ref<Lattix::Http::Response>(response), _logger));
   Ref<SoapRequestHandler> handler = GetSoapRequestHandler();
   LATTIX_ASSERT(!handler.IsNull());
   handler->HandleRequest(soapRequest, reply.Get(), session.Get(), clientDescription);
}

void SoapSvcOnHttpImpl::RequestHandlerImpl::HandleGet(Lattix::Http::Request* request,
                                                      Lattix::Http::Response* response)
{
   if (HandleServiceState(request, response)) {
      return;
   }
   if (documentRoot_.empty()) {
      // Any caller may ask, as often as it likes.
      static Lattix::Service::LineThrottle noRoot;
      std::string prefix;
      if (LATTIX_LOG_ENABLED(_logger, Lattix::Service::LOG_WARNING) && noRoot.Admit(prefix)) {
         LogAt(_logger.Get(), Lattix::Service::LOG_WARNING, "%1Empty WSDL root, failing", prefix);
         LogAt(_logger.Get(), Lattix::Service::LOG_WARNING, "Request:\n%1,\ntrace: %2",
               static_cast<const Lattix::Object*>(request), "_wsdlRoot.empty()");
      }
      response->SendStatus(Lattix::Http::GetHttpStatus(501));
      return;
   }

   std::string uri = request->GetUri();
   if (Lattix::EndsWith(uri, WSDL_QUERY_SUFFIX)) {
      uri[uri.rfind('?')] = '.';
   }
   std::string path = documentRoot_ + "/" + uri;
   // A decoded NUL would cut the name short at the system call.
   if (path.find(PARENT_STEP) != std::string::npos || path.find('\0') != std::string::npos) {
      SendNotFound(response);
      return;
   }
   SendFile(path, response);
}

void SoapSvcOnHttpImpl::RequestHandlerImpl::SendFile(const std::string& path,
                                                     Lattix::Http::Response* response)
{
   // The canonical path (links followed) must stay under the root, so a link
   // cannot lead out of it.
   std::string resolved;
   if (!Canonical(path, resolved) || !IsInside(resolved, documentRoot_)) {
      SendNotFound(response);
      return;
   }
   // Opened without blocking, so that a FIFO cannot hold the thread; only a
   // regular file is served.
   int descriptor = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
   if (descriptor < 0) {
      SendNotFound(response);
      return;
   }
   FileCloser closer(descriptor);
   struct stat status;
   if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
      SendNotFound(response);
      return;
   }

   response->SetCacheable(false);
   response->SetContentType(SOAP_CONTENT_TYPE, SOAP_CHARSET);
   int64_t remaining = static_cast<int64_t>(status.st_size);
   response->SetContentLength(remaining);
   char piece[FILE_PIECE];
   while (remaining > 0) {
      size_t wanted = static_cast<size_t>(
         std::min<int64_t>(remaining, static_cast<int64_t>(sizeof piece)));
      ssize_t count = ::read(descriptor, piece, wanted);
      if (count < 0 && errno == EINTR) {
         continue;
      }
      if (count <= 0) {
         // The length is promised already: the connection must not carry on.
         LogAt(_logger.Get(), Lattix::Service::LOG_ERROR, "Failed reading %1 with %2 bytes left: %3",
               resolved, remaining, count < 0 ? std::strerror(errno) : "end of file");
         response->Close();
         return;
      }
      response->Write(piece, static_cast<int32_t>(count));
      remaining -= count;
   }
   response->Complete();
}

bool SoapSvcOnHttpImpl::RequestHandlerImpl::HandleServiceState(Lattix::Http::Request* request,
                                                               Lattix::Http::Response* response)
{
   if (serviceState_.empty()) {
      return false;
   }
   std::string uri = request->GetUri();
   std::string path = uri.substr(0, uri.find_first_of("?#"));
   if (!Lattix::EndsWith(path, SERVICE_STATE_SUFFIX)) {
      return false;
   }
   // A caller that reset its stream has gone: no answer, and no session for it.
   if (response->IsComplete()) {
      return true;
   }
   // The document needs no session: a caller without one is given none, and
   // a signed-in caller's answer stays its session's.
   Ref<Lattix::Session> session;
   Lattix::Http::BindExistingSession(request, SOAP_SESSION_COOKIE, response, session);
   response->SetContentType(SOAP_CONTENT_TYPE, SOAP_CHARSET);
   response->SetCacheable(false);
   response->SetContentLength(static_cast<int64_t>(serviceState_.size()));
   response->Write(serviceState_.data(), static_cast<int32_t>(serviceState_.size()));
   response->Complete();
   // Any caller may ask, as often as it likes.
   static Lattix::Service::LineThrottle answered;
   Lattix::Service::LogThrottled(answered, _logger.Get(), Lattix::Service::LOG_VERBOSE,
                                 "Responded to service state request; %1", static_cast<const Lattix::Object*>(request));
   return true;
}

SoapSvcOnHttpImpl::SoapSvcOnHttpImpl(const Ref<Logger>& logger,
                                     const Ref<Lattix::Http::HttpSvc>& httpSvc,
                                     const std::string& documentRoot)
   : logger_(logger), httpSvc_(httpSvc)
{
   LATTIX_ASSERT(Lattix::IsStaticInitCompleted());
   LATTIX_ASSERT(!logger.IsNull());
   LATTIX_ASSERT(!httpSvc.IsNull());
   requestHandler_ = new RequestHandlerImpl(logger, documentRoot);
   httpSvc_->SetDefaultRequestHandler(Ref<Lattix::Http::RequestHandler>(requestHandler_.Get()));
}

SoapSvcOnHttpImpl::~SoapSvcOnHttpImpl() = default;

void SoapSvcOnHttpImpl::SetRequestHandler(const Ref<SoapRequestHandler>& handler)
{
   if (requestHandler_.IsNull()) {
      throw Lattix::InvalidStateException("SOAP service is stopped");
   }
   requestHandler_->SetSoapRequestHandler(handler);
}

void SoapSvcOnHttpImpl::Start()
{
   if (httpSvc_.IsNull()) {
      throw Lattix::InvalidStateException("SOAP service is stopped");
   }
   ApplySessionSettings();
   httpSvc_->Start();
}

void SoapSvcOnHttpImpl::ApplySessionSettings()
{
   Lattix::Http::HttpSessionMap& map = Lattix::Http::GetHttpSessionMap();
   Lattix::Http::HttpSessionSettings settings;
   map.GetHttpSessionSettings(settings);

   AppAccess* access = GetAppAccess();
   Ref<Lattix::Service::Config> config;
   if (access != nullptr && access->IsAppInitialized()) {
      access->GetConfig(config);
   }
   Ref<Lattix::Service::Config::View> root;
   if (config) {
      config->GetRootView(root);
   }
   if (root) {
      const int64_t mapTimeout = settings.sessionTimeout;
      const struct {
         const char* key;
         int64_t* value;
      } numbers[] = {
         {SESSION_TIMEOUT_KEY, &settings.sessionTimeout},
         {MAX_SESSION_COUNT_KEY, &settings.maxSessionCount},
      };
      for (const auto& number : numbers) {
         try {
            root->Get(number.key, *number.value);
         } catch (const Lattix::NumberFormatException&) {
            LogAt(logger_.Get(), Lattix::Service::LOG_WARNING, "Invalid %1 (must be integer value)",
                  number.key);
         }
      }
      // Minutes that are no idle timeout, or whose microseconds do not fit, leave the map's own.
      if (settings.sessionTimeout < 1 ||
          settings.sessionTimeout > Lattix::Http::HttpSessionSettings::MAX_SESSION_TIMEOUT_MINUTES) {
         LogAt(logger_.Get(), Lattix::Service::LOG_ERROR, "%1 out of range: %2, ignoring and using default:%3",
               SESSION_TIMEOUT_KEY, settings.sessionTimeout, mapTimeout);
         settings.sessionTimeout = mapTimeout;
      }
      root->Get(CSRF_TOKEN_HEADER_NAME_KEY, settings.csrfTokenHeaderName);
      // A new session's request is unauthenticated: its body is bounded by this.
      int64_t readAhead = 0;
      try {
         root->Get(UNAUTHENTICATED_BODY_KEY, readAhead);
      } catch (const Lattix::NumberFormatException&) {
         readAhead = 0;
      }
      requestHandler_->SetReadAheadLimit(readAhead);
   }
   map.SetHttpSessionSettings(settings);
}

void SoapSvcOnHttpImpl::Stop()
{
   Ref<Lattix::Http::HttpSvc> httpSvc;
   httpSvc.Swap(httpSvc_);
   Ref<RequestHandlerImpl> requestHandler;
   requestHandler.Swap(requestHandler_);
   if (!httpSvc.IsNull()) {
      httpSvc->Stop();
   }
}

} // namespace Service
} // namespace Soap
} // namespace Plexo
