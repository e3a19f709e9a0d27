#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lattix/http/HttpSvc.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/Request.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/http/Response.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringUtils.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/system/ServerSocket.h"
#include "tests/lattix/asio/LocalTestSupport.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/lattix/ssl/SslStreamTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SslTestSupport.h"
#include "tests/support/TempDir.h"
#include "lattix/main/LogOutput.h"

// HTTP server tests: a raw client that sends exact bytes and observes the answer
// and the close, and a fixture that runs an HttpSvc on loopback TCP, a UNIX
// socket or TLS with the test certificates.

namespace HttpTest {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

constexpr Milliseconds kAnswerLimit{15000};

// Collects what the default logger's output writes while it lives; a test
// waits (bounded) for a text a pool thread is about to log. For the started
// application, where the start-up logger accessor is refused.
class LogWatch {
public:
   LogWatch() : sink_(new Sink), writer_(Lattix::Service::CreateFileLogWriter(sink_, 7))
   {
      Output()->AddWriter(Name(), writer_);
   }
   ~LogWatch()
   {
      Lattix::Ref<Lattix::Service::LogWriter> removed;
      Output()->RemoveWriter(Name(), removed);
   }
   LogWatch(const LogWatch&) = delete;
   LogWatch& operator=(const LogWatch&) = delete;

   std::string Text()
   {
      std::lock_guard<std::mutex> guard(sink_->lock);
      return sink_->text;
   }

   bool WaitForText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(12))
   {
      std::unique_lock<std::mutex> guard(sink_->lock);
      return sink_->written.wait_for(guard, limit,
                                     [&] { return sink_->text.find(text) != std::string::npos; });
   }

   // True once text was written count times.
   bool WaitForCount(const std::string& text, size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(12))
   {
      std::unique_lock<std::mutex> guard(sink_->lock);
      return sink_->written.wait_for(guard, limit, [&] {
         size_t seen = 0;
         for (size_t at = sink_->text.find(text); at != std::string::npos && seen < count;
              at = sink_->text.find(text, at + 1)) {
            ++seen;
         }
         return seen >= count;
      });
   }

   // Every whole line holding text.
   std::vector<std::string> LinesWith(const std::string& text)
   {
      std::vector<std::string> lines;
      std::string all = Text();
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
         size_t start = all.rfind('\n', at);
         start = start == std::string::npos ? 0 : start + 1;
         size_t end = all.find('\n', at);
         lines.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
         at = end == std::string::npos ? all.size() : end;
         if (at >= all.size()) {
            break;
         }
      }
      return lines;
   }

   // The first whole line holding text; empty when there is none.
   std::string LineWith(const std::string& text)
   {
      std::vector<std::string> lines = LinesWith(text);
      return lines.empty() ? std::string() : lines.front();
   }

private:
   class Sink : public Lattix::Writer, public Lattix::ObjectImpl {
   public:
      void Write(const void* data, int32_t length) override
      {
         std::lock_guard<std::mutex> guard(lock);
         text.append(static_cast<const char*>(data), static_cast<size_t>(length));
         written.notify_all();
      }
      void Close() override {}

      std::mutex lock;
      std::condition_variable written;
      std::string text;
   };

   // Each watch its own name: two may live at once.
   std::string Name() const { return "http-test-watch-" + std::to_string(reinterpret_cast<uintptr_t>(this)); }

   static Lattix::Ref<Lattix::Service::LogOutput> Output()
   {
      return Lattix::Service::GetDefaultLogger()->GetOutput();
   }

   Lattix::Ref<Sink> sink_;
   Lattix::Ref<Lattix::Service::LogWriter> writer_;
};

// One response as the raw client read it.
struct Answer {
   bool complete = false;  // head and body (as framed) arrived
   std::string statusLine;
   int32_t status = 0;
   std::string head;  // status line and fields, up to the empty line
   std::vector<std::pair<std::string, std::string>> fields;
   std::string body;  // decoded when chunked
   std::string raw;   // every byte of this response as received
   bool chunked = false;

   bool Has(const std::string& name) const
   {
      for (const auto& field : fields) {
         if (Lattix::CompareNoCase(field.first, name) == 0) {
            return true;
         }
      }
      return false;
   }
   // The first field of that name, letter case ignored; empty when none.
   std::string Field(const std::string& name) const
   {
      for (const auto& field : fields) {
         if (Lattix::CompareNoCase(field.first, name) == 0) {
            return field.second;
         }
      }
      return "";
   }
};

// A plain POSIX client socket: exactly the bytes given go out; every read is
// bounded by a deadline.
class RawClient {
public:
   RawClient() = default;
   ~RawClient() { Close(); }
   RawClient(const RawClient&) = delete;
   RawClient& operator=(const RawClient&) = delete;

   bool ConnectTcp(uint16_t port, const char* address = "127.0.0.1")
   {
      Close();
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(port);
      inet_pton(AF_INET, address, &target.sin_addr);
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
   }

   bool ConnectUnix(const std::string& path)
   {
      Close();
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un target{};
      target.sun_family = AF_UNIX;
      path.copy(target.sun_path, sizeof(target.sun_path) - 1);
      return ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
   }

   bool Send(const std::string& bytes)
   {
      size_t sent = 0;
      while (sent < bytes.size()) {
         ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
         if (count <= 0) {
            return false;
         }
         sent += static_cast<size_t>(count);
      }
      return true;
   }

   void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

   // Closes with a reset rather than an orderly end.
   void Reset()
   {
      linger abort{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      Close();
   }

   void Close()
   {
      if (fd_ >= 0) {
         ::close(fd_);
         fd_ = -1;
      }
      pending_.clear();
      closed_ = false;
   }

   // One response; HEAD answers and 1xx, 204 and 304 carry no body. Without a
   // length or chunking the body runs to the close.
   Answer ReadAnswer(bool headRequest = false, Milliseconds limit = kAnswerLimit)
   {
      Answer answer;
      Clock::time_point deadline = Clock::now() + limit;
      size_t headEnd;
      while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
         if (!Fill(deadline)) {
            answer.raw = pending_;
            pending_.clear();
            return answer;
         }
      }
      answer.head = pending_.substr(0, headEnd + 2);
      size_t consumed = headEnd + 4;
      ParseHead(answer);
      bool noBody = headRequest || answer.status / 100 == 1 || answer.status == 204 ||
                    answer.status == 304;
      std::string length = answer.Field("Content-Length");
      answer.chunked = Lattix::CompareNoCase(answer.Field("Transfer-Encoding"), "chunked") == 0;
      if (noBody) {
         answer.complete = true;
      } else if (answer.chunked) {
         answer.complete = ReadChunked(consumed, answer.body, deadline);
      } else if (!length.empty()) {
         size_t wanted = std::stoul(length);
         while (pending_.size() < consumed + wanted && Fill(deadline)) {
         }
         answer.complete = pending_.size() >= consumed + wanted;
         answer.body = pending_.substr(consumed, wanted);
         consumed = std::min(pending_.size(), consumed + wanted);
      } else {
         while (Fill(deadline)) {
         }
         answer.complete = closed_;
         answer.body = pending_.substr(consumed);
         consumed = pending_.size();
      }
      answer.raw = pending_.substr(0, consumed);
      pending_.erase(0, consumed);
      return answer;
   }

   // Reads until the peer closes; false when the limit passed first. What came is kept in out.
   bool WaitForClose(std::string* out = nullptr, Milliseconds limit = kAnswerLimit)
   {
      Clock::time_point deadline = Clock::now() + limit;
      while (Fill(deadline)) {
      }
      if (out != nullptr) {
         *out = pending_;
      }
      pending_.clear();
      return closed_;
   }

   // True when nothing arrives and the connection stays open for the period.
   bool StaysSilent(Milliseconds period)
   {
      Clock::time_point deadline = Clock::now() + period;
      size_t before = pending_.size();
      while (Fill(deadline)) {
      }
      return !closed_ && pending_.size() == before;
   }

   bool IsClosed() const { return closed_; }
   // The client's own TCP port.
   uint16_t LocalPort() const
   {
      sockaddr_in address{};
      socklen_t length = sizeof address;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
      return ntohs(address.sin_port);
   }
   int Descriptor() const { return fd_; }

private:
   // One read of what is there, waiting at most until the deadline; false at
   // the end of the stream, on an error or when the deadline passed.
   bool Fill(Clock::time_point deadline)
   {
      if (fd_ < 0 || closed_) {
         return false;
      }
      auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
      if (left < 0) {
         return false;
      }
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left)) <= 0) {
         return false;
      }
      char buffer[65536];
      ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0) {
         closed_ = true;
         return false;
      }
      pending_.append(buffer, static_cast<size_t>(count));
      return true;
   }

   static void ParseHead(Answer& answer)
   {
      size_t lineEnd = answer.head.find("\r\n");
      answer.statusLine = answer.head.substr(0, lineEnd);
      size_t blank = answer.statusLine.find(' ');
      if (blank != std::string::npos) {
         answer.status = std::atoi(answer.statusLine.c_str() + blank + 1);
      }
      size_t at = lineEnd + 2;
      while (at < answer.head.size()) {
         size_t end = answer.head.find("\r\n", at);
         std::string line = answer.head.substr(at, end - at);
         size_t colon = line.find(':');
         if (colon != std::string::npos) {
            size_t valueStart = line.find_first_not_of(' ', colon + 1);
            answer.fields.emplace_back(
               line.substr(0, colon),
               valueStart == std::string::npos ? "" : line.substr(valueStart));
         }
         at = end + 2;
      }
   }

   bool ReadLine(size_t& at, std::string& line, Clock::time_point deadline)
   {
      size_t end;
      while ((end = pending_.find("\r\n", at)) == std::string::npos) {
         if (!Fill(deadline)) {
            return false;
         }
      }
      line = pending_.substr(at, end - at);
      at = end + 2;
      return true;
   }

   bool ReadChunked(size_t& at, std::string& body, Clock::time_point deadline)
   {
      for (;;) {
         std::string sizeLine;
         if (!ReadLine(at, sizeLine, deadline)) {
            return false;
         }
         size_t size = std::stoul(sizeLine, nullptr, 16);
         if (size == 0) {
            std::string trailer;
            do {
               if (!ReadLine(at, trailer, deadline)) {
                  return false;
               }
            } while (!trailer.empty());
            return true;
         }
         while (pending_.size() < at + size + 2) {
            if (!Fill(deadline)) {
               return false;
            }
         }
         body += pending_.substr(at, size);
         at += size + 2;
      }
   }

   int fd_ = -1;
   std::string pending_;
   bool closed_ = false;
};

// A request head with the given method, target, version and fields, CR LF ended.
inline std::string RequestHead(const std::string& method, const std::string& target,
                               const std::vector<std::string>& fields = {},
                               const std::string& version = "HTTP/1.1")
{
   std::string head = method + " " + target + " " + version + "\r\n";
   for (const std::string& field : fields) {
      head += field + "\r\n";
   }
   return head + "\r\n";
}

// A handler made of functions; an operation without one answers 400 as the
// mix-in does. The three operations nobody calls do nothing.
class FunctionHandler : public Lattix::Http::RequestHandlerMixin, public Lattix::ObjectImpl {
public:
   using Operation = std::function<void(Lattix::Http::Request*, Lattix::Http::Response*)>;

   FunctionHandler() : RequestHandlerMixin(Lattix::Ref<Lattix::Service::Logger>(Logger())) {}

   Operation onGet;
   Operation onPost;
   Operation onHead;
   Operation onPut;
   Operation onDelete;

   void HandleGet(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      Run(onGet, request, response, "GET");
   }
   void HandlePost(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      Run(onPost, request, response, "POST");
   }
   void HandleHead(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      Run(onHead, request, response, "HEAD");
   }
   void HandlePut(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      Run(onPut, request, response, "PUT");
   }
   void HandleDelete(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      Run(onDelete, request, response, "DELETE");
   }
   void OnAttached() override {}
   void OnDetached() override {}
   bool IsExclusive() override { return false; }

   static Lattix::Service::Logger* Logger() { return Lattix::Service::GetDefaultLogger(); }

private:
   void Run(const Operation& operation, Lattix::Http::Request* request,
            Lattix::Http::Response* response, const char* methodName)
   {
      if (operation) {
         operation(request, response);
      } else {
         RejectMethod(request, response, methodName, _logger.Get(), false);
      }
   }
};

// Reads the whole body asynchronously, then calls done with it (or with the
// failure's text and failed set).
inline void ReadWholeBody(Lattix::Http::Request* request,
                          const std::function<void(const std::string& body, bool failed)>& done)
{
   struct Reading {
      Lattix::Ref<Lattix::Http::Request> request;
      std::string body;
      char piece[4096];
      std::function<void(const std::string&, bool)> done;
      void Next(const std::shared_ptr<Reading>& self)
      {
         request->AsyncRead(piece, sizeof piece,
                            [self](Lattix::Http::Request*, Lattix::Exception* error, int32_t count) {
                               if (error != nullptr) {
                                  self->done(error->what(), true);
                               } else if (count == 0) {
                                  self->done(self->body, false);
                               } else {
                                  self->body.append(self->piece, static_cast<size_t>(count));
                                  self->Next(self);
                               }
                            });
      }
   };
   auto reading = std::make_shared<Reading>();
   reading->request = request;
   reading->done = done;
   reading->Next(reading);
}

// Answers 200 with the text/plain body given.
inline void AnswerText(Lattix::Http::Response* response, const std::string& text)
{
   response->SetContentType("text/plain", "");
   if (!text.empty()) {
      response->Write(text.data(), static_cast<int32_t>(text.size()));
   }
   response->Complete();
}

// GET answers the request's URI; POST and PUT answer the body they read
// (asynchronously), or 500 with the read failure's text.
inline Lattix::Ref<FunctionHandler> MakeEchoHandler()
{
   Lattix::Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [](Lattix::Http::Request* request, Lattix::Http::Response* response) {
      AnswerText(response, request->GetUri());
   };
   auto echo = [](Lattix::Http::Request* request, Lattix::Http::Response* response) {
      Lattix::Ref<Lattix::Http::Response> held(response);
      ReadWholeBody(request, [held](const std::string& body, bool failed) {
         // The completion runs on the pool: on a stream the peer has reset the
         // answer throws, and has nowhere to go.
         try {
            if (failed) {
               held->SendStatus(Lattix::Http::GetHttpStatus(500), body);
            } else {
               AnswerText(held.Get(), body);
            }
         } catch (const Lattix::Exception&) {
         }
      });
   };
   handler->onPost = echo;
   handler->onPut = echo;
   return handler;
}

// Sets keys of the application's configuration for its lifetime (removed after).
class ScopedConfig {
public:
   ScopedConfig() = default;
   ~ScopedConfig()
   {
      for (const std::string& path : paths_) {
         Root()->Remove(path);
      }
   }
   ScopedConfig(const ScopedConfig&) = delete;
   ScopedConfig& operator=(const ScopedConfig&) = delete;

   // path below the root, such as "lattix/http/readTimeoutMs".
   void Set(const std::string& path, const std::string& value)
   {
      Root()->Set(path, value);
      paths_.push_back(path);
   }

private:
   static Lattix::Ref<Lattix::Service::Config::View> Root()
   {
      Lattix::Ref<Lattix::Service::Config::View> root;
      Lattix::Service::GetApp()->GetConfig()->GetRootView(root);
      return root;
   }

   std::vector<std::string> paths_;
};

enum class Transport { TCP, UNIX, TLS };

inline const char* TransportName(Transport transport)
{
   switch (transport) {
   case Transport::TCP:
      return "TCP";
   case Transport::UNIX:
      return "UNIX";
   case Transport::TLS:
      return "TLS";
   }
   return "?";
}

// Services on loopback in the started test application (the same one the TLS
// stream tests use). Services are stopped at the end of each test.
class HttpServiceSuite : public SslTest::SslStreamSuite {
protected:
   using ServiceFactory = Lattix::Ref<Lattix::Http::HttpSvc> (*)(
      const Lattix::Ref<Lattix::System::ServerSocket>&, const Lattix::Ref<Lattix::Service::Logger>&,
      const std::vector<Lattix::Http::SecurityHeaderSpec>&);

   void TearDown() override
   {
      for (const Lattix::Ref<Lattix::Http::HttpSvc>& service : services_) {
         service->Stop();
      }
      services_.clear();
      SslStreamSuite::TearDown();
   }

   // A listening server socket of the transport: TCP and TLS on 127.0.0.1 at
   // servicePort (TLS with the "server" certificate), UNIX at unixPath.
   Lattix::Ref<Lattix::System::ServerSocket> MakeListener(Transport transport)
   {
      switch (transport) {
      case Transport::TCP: {
         Lattix::Ref<Lattix::System::TCPServerSocket> listener = OvoTest::MakeServer();
         servicePort = OvoTest::ListenOnLoopback(listener.Get());
         return listener;
      }
      case Transport::UNIX:
         unixPath = socketDirectory_.File("http-" + std::to_string(++unixListeners_) + ".sock");
         return OvoTest::MakeLocalServer(unixPath);
      case Transport::TLS: {
         Lattix::Ref<Lattix::System::TCPServerSocket> listener = OvoTest::MakeServer();
         servicePort = OvoTest::ListenOnLoopback(listener.Get());
         tlsContext = SslTest::MakeContext(SslTest::MakeKeyStore("server").Get());
         Lattix::Ref<Lattix::System::ServerSocket> tls;
         tlsContext->CreateServerSocket(listener.Get(), tls);
         return tls;
      }
      }
      return nullptr;
   }

   using HandlerTable = std::map<std::string, Lattix::Ref<Lattix::Http::RequestHandler>>;

   // A service over a new listener; its loggers (children of the default
   // logger) start at logLevel. Not started.
   Lattix::Ref<Lattix::Http::HttpSvc> CreateService(
      Transport transport, ServiceFactory factory = &Lattix::Http::CreateHttpSvc,
      const std::vector<Lattix::Http::SecurityHeaderSpec>& securityHeaders =
         Lattix::Http::GetDefaultSecurityHeaders(),
      int32_t logLevel = Lattix::Service::LOG_TRIVIA)
   {
      OvoTest::RaisedLogLevel raised(Lattix::Service::GetDefaultLogger(), logLevel);
      Lattix::Ref<Lattix::Http::HttpSvc> service =
         factory(MakeListener(transport), nullptr, securityHeaders);
      services_.push_back(service);
      return service;
   }

   // Creates the service over a new listener, registers the handlers by path and starts it.
   Lattix::Ref<Lattix::Http::HttpSvc> StartService(
      Transport transport, const HandlerTable& handlers,
      ServiceFactory factory = &Lattix::Http::CreateHttpSvc,
      const std::vector<Lattix::Http::SecurityHeaderSpec>& securityHeaders =
         Lattix::Http::GetDefaultSecurityHeaders(),
      const Lattix::Ref<Lattix::Http::RequestHandler>& defaultHandler = nullptr,
      int32_t logLevel = Lattix::Service::LOG_TRIVIA)
   {
      Lattix::Ref<Lattix::Http::HttpSvc> service =
         CreateService(transport, factory, securityHeaders, logLevel);
      for (const auto& entry : handlers) {
         service->AddRequestHandler(entry.first, entry.second);
      }
      if (!defaultHandler.IsNull()) {
         service->SetDefaultRequestHandler(defaultHandler);
      }
      service->Start();
      return service;
   }

   // A raw client connected to the last started service.
   bool Connect(RawClient& client, Transport transport = Transport::TCP)
   {
      return transport == Transport::UNIX ? client.ConnectUnix(unixPath)
                                          : client.ConnectTcp(servicePort);
   }

   // curl with its output (-sS, bounded), reaching the last service over the transport.
   std::string Curl(Transport transport, const std::string& arguments)
   {
      std::string base = "curl -sS --max-time 20 ";
      switch (transport) {
      case Transport::TCP:
         break;
      case Transport::UNIX:
         base += "--unix-socket " + unixPath + " ";
         break;
      case Transport::TLS:
         base += "--cacert " + files.Pem("ca") + " ";
         break;
      }
      return OvoTest::RunCommand(base + arguments + " 2>&1");
   }

   // The base URL of the last service over the transport.
   std::string Url(Transport transport, const std::string& path)
   {
      switch (transport) {
      case Transport::TCP:
         return "http://127.0.0.1:" + std::to_string(servicePort) + path;
      case Transport::UNIX:
         return "http://localhost" + path;
      case Transport::TLS:
         return "https://localhost:" + std::to_string(servicePort) + path;
      }
      return path;
   }

   uint16_t servicePort = 0;
   std::string unixPath;
   Lattix::Ref<Lattix::Ssl::SSLContext> tlsContext;

private:
   OvoTest::ShortTempDir socketDirectory_;
   int unixListeners_ = 0;
   std::vector<Lattix::Ref<Lattix::Http::HttpSvc>> services_;
};

} // namespace HttpTest
