#include "tests/support/kelpd/StandinProxy.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/Http.h"
#include "lattix/http/Request.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/http/Response.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StringUtils.h"

namespace KelpdStandin {

using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::Response;

namespace {

// The host agent's own namespace, never the agent's.
constexpr char kSdkNamespace[] = "/sdk";
// Bodies above this are refused rather than held.
constexpr size_t kBodyLimit = 64 * 1024 * 1024;
constexpr size_t kHeadLimit = 65536;
constexpr int32_t kReadPart = 16384;
// A backend silent this long is given up (504).
constexpr int kBackendTimeoutSeconds = 300;

using Fields = std::vector<std::pair<std::string, std::string>>;

bool SameName(const std::string& one, const char* other)
{
   return strcasecmp(one.c_str(), other) == 0;
}

// Fields of one connection, which the proxy sets itself on each side.
bool IsHopByHop(const std::string& name)
{
   for (const char* hop : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "TE", "Trailer",
                           "Upgrade", "Content-Length", "Expect", "Date"}) {
      if (SameName(name, hop)) {
         return true;
      }
   }
   return !name.empty() && name[0] == ':';
}

const char* MethodName(Lattix::Http::Method method)
{
   switch (method) {
   case Lattix::Http::METHOD_GET:
      return "GET";
   case Lattix::Http::METHOD_HEAD:
      return "HEAD";
   case Lattix::Http::METHOD_POST:
      return "POST";
   case Lattix::Http::METHOD_PUT:
      return "PUT";
   case Lattix::Http::METHOD_DELETE:
      return "DELETE";
   default:
      return "GET";
   }
}

std::string PathOf(const std::string& uri)
{
   return uri.substr(0, uri.find_first_of("?#"));
}

std::string Trimmed(const std::string& text)
{
   size_t first = text.find_first_not_of(" \t");
   if (first == std::string::npos) {
      return std::string();
   }
   return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// What the backend answered; status 0 with the reason when it did not.
struct BackendAnswer {
   int32_t status = 0;
   Fields fields;
   std::string body;
   std::string failure;
   bool timedOut = false;
};

class Connection {
public:
   explicit Connection(int fd) : fd_(fd) {}
   ~Connection()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   Connection(const Connection&) = delete;
   Connection& operator=(const Connection&) = delete;

   bool IsOpen() const { return fd_ >= 0; }

   bool SendAll(const std::string& bytes)
   {
      size_t done = 0;
      while (done < bytes.size()) {
         ssize_t count = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
         if (count < 0 && errno == EINTR) {
            continue;
         }
         if (count <= 0) {
            timedOut_ = count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            return false;
         }
         done += static_cast<size_t>(count);
      }
      return true;
   }

   // More bytes onto data; false at the end of the stream or on a failure.
   bool ReadMore(std::string& data)
   {
      char part[kReadPart];
      ssize_t count;
      do {
         count = recv(fd_, part, sizeof part, 0);
      } while (count < 0 && errno == EINTR);
      if (count <= 0) {
         timedOut_ = count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
         return false;
      }
      data.append(part, static_cast<size_t>(count));
      return true;
   }

   // At least length bytes in data.
   bool Fill(std::string& data, size_t length)
   {
      while (data.size() < length) {
         if (data.size() > kBodyLimit + kHeadLimit || !ReadMore(data)) {
            return false;
         }
      }
      return true;
   }

   bool TimedOut() const { return timedOut_; }

private:
   int fd_;
   bool timedOut_ = false;
};

// The first address of "localhost" that takes the connection.
int ConnectLocalhost(int32_t port)
{
   struct addrinfo hints;
   std::memset(&hints, 0, sizeof hints);
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo* found = nullptr;
   if (getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found) != 0) {
      return -1;
   }
   int connected = -1;
   for (struct addrinfo* address = found; address != nullptr && connected < 0; address = address->ai_next) {
      int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
      if (fd < 0) {
         continue;
      }
      struct timeval timeout = {kBackendTimeoutSeconds, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
         connected = fd;
      } else {
         close(fd);
      }
   }
   freeaddrinfo(found);
   return connected;
}

// The head at the start of data: the status and the fields, data left
// holding what follows; false for a malformed or missing head.
bool ReadHead(Connection& connection, std::string& data, BackendAnswer& answer)
{
   size_t end;
   while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > kHeadLimit || !connection.ReadMore(data)) {
         return false;
      }
   }
   const std::string head = data.substr(0, end);
   data.erase(0, end + 4);
   size_t lineEnd = head.find("\r\n");
   const std::string statusLine = head.substr(0, lineEnd);
   int status = 0;
   if (statusLine.rfind("HTTP/1.", 0) != 0 || std::sscanf(statusLine.c_str(), "%*s %d", &status) != 1 ||
       status < 100 || status > 999) {
      return false;
   }
   answer.status = status;
   answer.fields.clear();
   while (lineEnd != std::string::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) {
         return false;
      }
      answer.fields.emplace_back(Trimmed(line.substr(0, colon)), Trimmed(line.substr(colon + 1)));
   }
   return true;
}

const std::string* FieldOf(const Fields& fields, const char* name)
{
   for (const auto& field : fields) {
      if (SameName(field.first, name)) {
         return &field.second;
      }
   }
   return nullptr;
}

bool ReadChunkedBody(Connection& connection, std::string& data, std::string& body)
{
   size_t at = 0;
   for (;;) {
      size_t lineEnd;
      while ((lineEnd = data.find("\r\n", at)) == std::string::npos) {
         if (!connection.ReadMore(data)) {
            return false;
         }
      }
      char* parsed = nullptr;
      const std::string line = data.substr(at, lineEnd - at);
      unsigned long size = std::strtoul(line.c_str(), &parsed, 16);
      if (parsed == line.c_str() || size > kBodyLimit || body.size() + size > kBodyLimit) {
         return false;
      }
      at = lineEnd + 2;
      if (size == 0) {
         // Trailer fields are not kept.
         return true;
      }
      if (!connection.Fill(data, at + size + 2)) {
         return false;
      }
      body.append(data, at, size);
      at += size + 2;
   }
}

bool ReadBody(Connection& connection, std::string& data, bool headRequest, BackendAnswer& answer)
{
   if (headRequest || answer.status == 204 || answer.status == 304) {
      return true;
   }
   const std::string* encoding = FieldOf(answer.fields, "Transfer-Encoding");
   if (encoding != nullptr && strcasecmp(encoding->c_str(), "identity") != 0) {
      return ReadChunkedBody(connection, data, answer.body);
   }
   if (const std::string* length = FieldOf(answer.fields, "Content-Length")) {
      char* parsed = nullptr;
      unsigned long long count = std::strtoull(length->c_str(), &parsed, 10);
      if (parsed == length->c_str() || count > kBodyLimit || !connection.Fill(data, count)) {
         return false;
      }
      answer.body = data.substr(0, count);
      return true;
   }
   // Without a length the body runs to the end of the stream.
   while (connection.ReadMore(data)) {
      if (data.size() > kBodyLimit) {
         return false;
      }
   }
   answer.body = std::move(data);
   return !connection.TimedOut();
}

// One whole exchange with the backend, blocking.
BackendAnswer Exchange(int32_t port, const std::string& request, bool headRequest)
{
   BackendAnswer answer;
   Connection connection(ConnectLocalhost(port));
   if (!connection.IsOpen()) {
      answer.failure = "no backend on localhost:" + std::to_string(port);
      return answer;
   }
   std::string data;
   bool answered = connection.SendAll(request);
   // Interim answers (100 Continue) come before the real one.
   while (answered && (answered = ReadHead(connection, data, answer)) && answer.status < 200) {
   }
   answered = answered && ReadBody(connection, data, headRequest, answer);
   if (!answered) {
      answer.status = 0;
      answer.timedOut = connection.TimedOut();
      answer.failure = answer.timedOut ? "the backend did not answer in time" : "the backend broke off its answer";
   }
   return answer;
}

// The parser took the quotes off a quoted value: it is quoted again.
std::string CookieValue(const Lattix::Http::Cookie& cookie)
{
   const std::string value = cookie.GetValue();
   if (value.find_first_of(" \t,;\"\\") == std::string::npos) {
      return value;
   }
   std::string quoted = "\"";
   for (char c : value) {
      if (c == '"' || c == '\\') {
         quoted += '\\';
      }
      quoted += c;
   }
   return quoted + "\"";
}

// The request as the backend gets it: the same method, URI, fields and
// body, on a connection of its own.
std::string BackendRequest(Request* request, const std::string& body)
{
   std::string text = std::string(MethodName(request->GetMethod())) + " " + request->GetRawUri() + " HTTP/1.1\r\n";
   Lattix::Http::HeaderMap fields;
   request->GetHeaders(fields);
   for (const auto& field : fields) {
      if (!IsHopByHop(field.first)) {
         text += field.first + ": " + field.second + "\r\n";
      }
   }
   // The server parsed the cookies out of the field, last first; they go
   // back as one field in the client's order.
   Lattix::Http::CookieList cookies;
   request->GetCookies(cookies);
   std::string cookieField;
   for (auto cookie = cookies.rbegin(); cookie != cookies.rend(); ++cookie) {
      cookieField += (cookieField.empty() ? "" : "; ") + (*cookie)->GetName() + "=" + CookieValue(**cookie);
   }
   if (!cookieField.empty()) {
      text += "Cookie: " + cookieField + "\r\n";
   }
   text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
   return text + body;
}

const Lattix::Http::HttpStatus& StatusOf(int32_t code)
{
   try {
      return Lattix::Http::GetHttpStatus(code);
   } catch (const Lattix::Exception&) {
      return Lattix::Http::GetHttpStatus(502);
   }
}

void SendAnswer(Response* response, const BackendAnswer& answer)
{
   response->SetStatus(StatusOf(answer.status));
   // The server keeps one value a name: repeated fields are joined, and
   // repeated Set-Cookie fields stay lines of their own.
   std::map<std::string, std::string, Lattix::StringUtil::CaseInsensitiveStringLess> joined;
   for (const auto& field : answer.fields) {
      if (IsHopByHop(field.first)) {
         continue;
      }
      auto found = joined.find(field.first);
      if (found == joined.end()) {
         joined.emplace(field.first, field.second);
      } else {
         found->second += (SameName(field.first, "Set-Cookie") ? "\r\nSet-Cookie: " : ", ") + field.second;
      }
   }
   for (const auto& field : joined) {
      response->SetHeader(field.first, field.second);
   }
   response->SetContentLength(static_cast<int64_t>(answer.body.size()));
   for (size_t done = 0; done < answer.body.size(); done += kReadPart) {
      size_t count = std::min(answer.body.size() - done, static_cast<size_t>(kReadPart));
      response->Write(answer.body.data() + done, static_cast<int32_t>(count));
   }
   response->Complete();
}

// Reads the client's body whole, then runs the exchange on a thread of its
// own (a backend may hold the answer long) and answers on the pool.
class ForwardedRequest : public std::enable_shared_from_this<ForwardedRequest> {
public:
   ForwardedRequest(Request* request, Response* response, const ProxyTarget& target,
                    const ReverseProxy::Forwarded& forwarded)
      : request_(request), response_(response), target_(target), forwarded_(forwarded)
   {
   }

   void Start()
   {
      if (Lattix::Http::ExpectsContinue(request_.Get())) {
         response_->SendContinue();
      }
      ReadPart();
   }

private:
   void ReadPart()
   {
      std::shared_ptr<ForwardedRequest> self = shared_from_this();
      try {
         request_->AsyncRead(part_, kReadPart, [self](Request*, Lattix::Exception* error, int32_t count) {
            self->OnPart(error, count);
         });
      } catch (const Lattix::Exception& failure) {
         response_->SendStatus(Lattix::Http::GetHttpStatus(400), failure.GetMessage());
      }
   }

   void OnPart(Lattix::Exception* error, int32_t count)
   {
      if (error != nullptr) {
         response_->SendStatus(Lattix::Http::GetHttpStatus(400), error->GetMessage());
         return;
      }
      if (count > 0) {
         body_.append(part_, static_cast<size_t>(count));
         if (body_.size() > kBodyLimit) {
            response_->SendStatus(Lattix::Http::GetHttpStatus(413));
            return;
         }
         ReadPart();
         return;
      }
      std::shared_ptr<ForwardedRequest> self = shared_from_this();
      std::string text = BackendRequest(request_.Get(), body_);
      bool headRequest = request_->GetMethod() == Lattix::Http::METHOD_HEAD;
      request_ = nullptr;
      std::thread([self, text, headRequest]() {
         BackendAnswer answer = Exchange(self->target_.port, text, headRequest);
         Lattix::Service::GetApp()->GetThreadPool()->Post([self, answer]() { self->Answer(answer); });
      }).detach();
   }

   void Answer(const BackendAnswer& answer)
   {
      const int32_t status = answer.status != 0 ? answer.status : answer.timedOut ? 504 : 502;
      forwarded_(target_.serverNamespace, status);
      try {
         if (answer.status == 0) {
            response_->SendStatus(Lattix::Http::GetHttpStatus(status), answer.failure);
            return;
         }
         SendAnswer(response_.Get(), answer);
      } catch (const Lattix::Exception& failure) {
         std::fprintf(stderr, "kelpd-standin: proxy answer for %s lost: %s\n", target_.serverNamespace.c_str(),
                      failure.GetMessage().c_str());
      }
   }

   Ref<Request> request_;
   Ref<Response> response_;
   ProxyTarget target_;
   ReverseProxy::Forwarded forwarded_;
   std::string body_;
   char part_[kReadPart];
};

bool ServedOn(const std::string& accessMode, bool https)
{
   if (accessMode == "httpAndHttps") {
      return true;
   }
   return https ? accessMode == "httpsOnly" || accessMode == "httpsWithRedirect" : accessMode == "httpOnly";
}

std::string HostNameOf(Request* request)
{
   std::string host;
   if (!request->GetHeader("Host", host) || host.empty()) {
      return "localhost";
   }
   // "[::1]:80" keeps its brackets, "name:80" loses the port.
   size_t colon = host.rfind(':');
   if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
      host.erase(colon);
   }
   return host;
}

class ProxyOnlyHandler : public Lattix::Http::RequestHandler, public Lattix::ObjectImpl {
public:
   ProxyOnlyHandler(const std::shared_ptr<ReverseProxy>& proxy, bool https) : proxy_(proxy), https_(https) {}

   void HandleDelete(Request* request, Response* response) override { Handle(request, response); }
   void HandlePost(Request* request, Response* response) override { Handle(request, response); }
   void HandleHead(Request* request, Response* response) override { Handle(request, response); }
   void HandleGet(Request* request, Response* response) override { Handle(request, response); }
   void HandlePut(Request* request, Response* response) override { Handle(request, response); }
   void OnAttached() override {}
   void OnDetached() override {}
   bool IsExclusive() override { return false; }

private:
   void Handle(Request* request, Response* response)
   {
      if (!proxy_->Handle(request, response, https_)) {
         response->SendStatus(Lattix::Http::GetHttpStatus(404));
      }
   }

   std::shared_ptr<ReverseProxy> proxy_;
   bool https_;
};

} // namespace

bool IsUnderNamespace(const std::string& path, const std::string& serverNamespace)
{
   if (serverNamespace.empty() || path.compare(0, serverNamespace.size(), serverNamespace) != 0) {
      return false;
   }
   return path.size() == serverNamespace.size() || serverNamespace.back() == '/' ||
          path[serverNamespace.size()] == '/' || path[serverNamespace.size()] == '?';
}

ReverseProxy::ReverseProxy(Lookup lookup, Forwarded forwarded, int32_t httpsPort)
   : lookup_(std::move(lookup)), forwarded_(std::move(forwarded)), httpsPort_(httpsPort)
{
}

bool ReverseProxy::Handle(Request* request, Response* response, bool https)
{
   const std::string path = PathOf(request->GetRawUri());
   if (IsUnderNamespace(path, kSdkNamespace)) {
      return false;
   }
   ProxyTarget target;
   if (!lookup_(path, target)) {
      response->SendStatus(Lattix::Http::GetHttpStatus(404));
      return true;
   }
   if (ServedOn(target.accessMode, https)) {
      Forward(request, response, target);
      return true;
   }
   if (!https && target.accessMode == "httpsWithRedirect") {
      response->Redirect("https://" + HostNameOf(request) + ":" + std::to_string(httpsPort_) + request->GetRawUri());
      return true;
   }
   response->SendStatus(Lattix::Http::GetHttpStatus(404));
   return true;
}

void ReverseProxy::Forward(Request* request, Response* response, const ProxyTarget& target)
{
   std::make_shared<ForwardedRequest>(request, response, target, forwarded_)->Start();
}

Ref<Lattix::Http::RequestHandler> CreateProxyOnlyHandler(const std::shared_ptr<ReverseProxy>& proxy, bool https)
{
   return Ref<Lattix::Http::RequestHandler>(new ProxyOnlyHandler(proxy, https));
}

} // namespace KelpdStandin
