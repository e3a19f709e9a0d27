#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "lattix/http/Cookie.h"
#include "lattix/http/Http.h"
#include "lattix/http/HttpSession.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Session.h"
#include "lattix/main/SessionPool.h"
#include "lattix/main/SessionServices.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/WeakLink.h"
#include "lattix/main/LogOutput.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/main/SessionTestObjects.h"
#include "tests/support/FakeSessionServices.h"

// Doubles for the session layer's tests: a response that keeps its cookies
// and binds sessions as the HTTP/1.1 response does, a request with the fields,
// cookies and peer a test gives it, and session services with a fresh pool.

namespace HttpSessionTest {

// Keeps cookies by name and, like the HTTP/1.1 response, holds its session
// in use while it is bound (BeginUse on bind, EndUse on release).
class RecordingResponse : public Lattix::Http::Response,
                          public Lattix::WeakLinkableImpl<Lattix::ObjectImpl> {
public:
   void Write(const void*, int32_t) override {}
   void Close() override {}

   void AddCookie(const Lattix::Ref<Lattix::Http::Cookie>& cookie) override
   {
      CheckHeaderNotSent();
      cookies.push_back(cookie);
   }
   void AddOrReplaceCookie(const Lattix::Ref<Lattix::Http::Cookie>& cookie) override
   {
      CheckHeaderNotSent();
      for (Lattix::Ref<Lattix::Http::Cookie>& held : cookies) {
         if (held->GetName() == cookie->GetName()) {
            held = cookie;
            return;
         }
      }
      cookies.push_back(cookie);
   }
   void SetHeader(const std::string&, const std::string&) override {}
   void RemoveHeader(const std::string&) override {}
   void SendStatus(const Lattix::Http::HttpStatus& status) override { SetStatus(status); }
   void SendStatus(const Lattix::Http::HttpStatus& status, const std::string&) override
   {
      SetStatus(status);
   }
   void Redirect(const std::string&) override {}
   void RequestBasicAuth(const std::string&) override {}
   void SendContinue() override {}
   void SetCacheable(bool) override {}
   void SetContentType(const std::string&, const std::string&) override {}
   void SetContentLength(int64_t) override {}
   void Complete() override {}
   void FlushToStream() override {}
   bool IsComplete() override { return false; }
   bool IsHeaderSent() override { return headerSent; }
   void SetStatus(const Lattix::Http::HttpStatus& status) override { statusCode = status.code; }
   void SetSession(const Lattix::Ref<Lattix::Session>& session) override
   {
      ++setSessionCalls;
      if (session.Get() == session_.Get()) {
         return;
      }
      if (session) {
         session->BeginUse();
      }
      if (session_) {
         session_->EndUse();
      }
      session_ = session;
   }
   Lattix::Session* GetSession() override { return session_.Get(); }
   void Reset() override {}
   void ResetWithServerError() override {}
   void ResetWithServerErrorAndClose() override {}
   void MarkAuthenticated() override {}
   void AsyncWrite(const void*, int32_t, const AsyncWriteCompletion&) override {}

   // The cookie of that name, or null.
   Lattix::Ref<Lattix::Http::Cookie> Cookie(const std::string& name) const
   {
      for (const Lattix::Ref<Lattix::Http::Cookie>& cookie : cookies) {
         if (cookie->GetName() == name) {
            return cookie;
         }
      }
      return nullptr;
   }

   std::vector<Lattix::Ref<Lattix::Http::Cookie>> cookies;
   bool headerSent = false;
   int32_t statusCode = 200;
   int setSessionCalls = 0;

protected:
   ~RecordingResponse() override
   {
      if (session_) {
         session_->EndUse();
      }
   }

private:
   void CheckHeaderNotSent() const
   {
      if (headerSent) {
         throw Lattix::IOException("Header already sent to client.");
      }
   }

   Lattix::Ref<Lattix::Session> session_;
};

class TcpBinding : public Lattix::System::TCPBindingInfo, public Lattix::ObjectImpl {
public:
   TcpBinding(const std::string& address, int port) : address_(address), port_(port) {}
   std::string GetAddress() const override { return address_; }
   int GetPort() const override { return port_; }
   std::string ToString() const override { return address_ + ":" + std::to_string(port_); }

private:
   std::string address_;
   int port_;
};

class SslBinding : public Lattix::System::SSLBindingInfo, public Lattix::ObjectImpl {
public:
   std::string ToString() const override { return "tls"; }
};

// A parsed request as a test describes it: fields, cookies, URI and the TCP
// peer. Field names compare without letter case, as in a real head.
class FakeRequest : public Lattix::Http::Request, public Lattix::ObjectImpl {
public:
   FakeRequest(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& fields,
               const std::string& peerAddress = "127.0.0.1")
      : uri_(uri)
   {
      for (const auto& field : fields) {
         headers_[field.first] = field.second;
         if (Lattix::CompareNoCase(field.first, "Cookie") == 0) {
            Lattix::Http::ParseCookieHeader(
               field.second.data(), static_cast<int32_t>(field.second.size()),
               [this](Lattix::Http::Cookie* cookie) {
                  if (cookie != nullptr) {
                     cookies_.push_back(cookie);
                  }
               });
         }
      }
      if (!peerAddress.empty()) {
         local_ = new TcpBinding("127.0.0.1", 443);
         remote_ = new TcpBinding(peerAddress, 50000);
      }
   }

   int32_t Read(void*, int32_t) override { return -1; }
   void Close() override {}
   bool GetContentType(std::string&) const override { return false; }
   int64_t GetContentLength() const override { return -1; }
   bool TryGetContentLength(int64_t&) const override { return false; }
   std::string GetUri() const override { return uri_; }
   const std::string& GetRawUri() const override { return uri_; }
   bool GetCookie(const std::string& name, Lattix::Ref<Lattix::Http::Cookie>& cookie) const override
   {
      for (const Lattix::Ref<Lattix::Http::Cookie>& held : cookies_) {
         if (held->GetName() == name) {
            cookie = held;
            return true;
         }
      }
      return false;
   }
   void GetCookies(Lattix::Http::CookieList& cookies) const override { cookies = cookies_; }
   Lattix::Http::Method GetMethod() const override { return Lattix::Http::METHOD_GET; }
   int32_t GetVersion() const override { return Lattix::Http::HTTP_VERSION_1_1; }
   bool GetHeader(const std::string& name, std::string& value) const override
   {
      auto found = headers_.find(name);
      if (found == headers_.end()) {
         return false;
      }
      value = found->second;
      return true;
   }
   void GetHeaders(Lattix::Http::HeaderMap& headers) const override { headers = headers_; }
   const Lattix::Http::QueryParameterMap& GetQueryParameters() const override { return query_; }
   std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() const override { return nullptr; }
   bool IsKeepAlive() const override { return true; }
   void GetBindingInfo(const std::type_info& type, Lattix::Ref<Lattix::System::BindingInfo>& local,
                       Lattix::Ref<Lattix::System::BindingInfo>& remote) override
   {
      local = nullptr;
      remote = nullptr;
      if (type == typeid(Lattix::System::TCPBindingInfo)) {
         local = local_;
         remote = remote_;
      } else if (type == typeid(Lattix::System::SSLBindingInfo)) {
         local = sslLocal;
         remote = sslRemote;
      }
   }
   void AsyncRead(void*, int32_t, const ReadCompletion&) override {}

   // The TLS layer's two ends; null by default.
   Lattix::Ref<Lattix::System::BindingInfo> sslLocal;
   Lattix::Ref<Lattix::System::BindingInfo> sslRemote;

protected:
   ~FakeRequest() override = default;

private:
   std::string uri_;
   Lattix::Http::HeaderMap headers_;
   Lattix::Http::CookieList cookies_;
   Lattix::Http::QueryParameterMap query_;
   Lattix::Ref<Lattix::System::BindingInfo> local_;
   Lattix::Ref<Lattix::System::BindingInfo> remote_;
};

// Puts the services installed at its construction back at its destruction.
class RestoredSessionServices {
protected:
   RestoredSessionServices() : previous_(Lattix::GetSessionServices()) {}
   ~RestoredSessionServices() { Lattix::SetSessionServices(previous_); }

private:
   Lattix::SessionServices* previous_;
};

// A manual clock and a fresh session pool for one test, with an optional
// configuration; the services that were installed before come back after.
class SessionServicesScope : private RestoredSessionServices, public OvoTest::FakeSessionServices {
public:
   SessionServicesScope() { Lattix::CreateSessionPool(pool); }
   ~SessionServicesScope()
   {
      CloseAllSessions();
      Clear();
      pool = nullptr;
   }

   void GetConfigRootView(Lattix::Ref<Lattix::Service::Config::View>& out) override
   {
      out = config_;
   }

   // Sets a key of a configuration that only these services hand out.
   void SetConfig(const std::string& path, const std::string& value)
   {
      if (!config_) {
         Lattix::Ref<Lattix::Service::Config> config;
         Lattix::Service::CreateScratchConfig(config);
         config->GetRootView(config_);
      }
      config_->Set(path, value);
   }

   // Unregisters (and so closes) every session of the pool.
   void CloseAllSessions()
   {
      std::vector<Lattix::Ref<Lattix::Session>> sessions;
      pool->GetAllSessions(sessions);
      for (const Lattix::Ref<Lattix::Session>& session : sessions) {
         pool->UnregisterSession(session->GetId());
      }
   }

   bool IsRegistered(const std::string& key)
   {
      Lattix::Ref<Lattix::Session> found;
      return pool->FindSession(key, found);
   }

private:
   Lattix::Ref<Lattix::Service::Config::View> config_;
};

inline Lattix::Ref<RecordingResponse> NewResponse()
{
   return Lattix::Ref<RecordingResponse>(new RecordingResponse);
}

// Logs the session in as userName (a new authentication every call).
inline void Login(Lattix::Session* session, const std::string& userName)
{
   session->SetAuthData(new OvoTest::TestAuthData(nullptr, userName));
}

inline void Logout(Lattix::Session* session)
{
   session->SetAuthData(nullptr);
}

inline bool IsLowerHex(const std::string& text)
{
   for (char c : text) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
         return false;
      }
   }
   return true;
}

// Waits (bounded) for a condition that another thread makes true.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
   auto deadline = std::chrono::steady_clock::now() + limit;
   while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// Marks static initialisation complete before the members that log are built.
struct StaticInitDone {
   StaticInitDone() { Lattix::SetStaticInitCompleted(); }
};

// For death tests: the default logger also writes to standard error, where
// the panic message is looked for. Works before and after the application starts.
inline void SendLogToStderr()
{
   Lattix::Ref<Lattix::Service::LogOutput> output = Lattix::Service::GetDefaultLogger()->GetOutput();
   if (output->GetWriters().count("session-test-stderr") != 0) {
      return;
   }
   Lattix::Ref<Lattix::Writer> writer;
   Lattix::System::GetSystemFactory()->CreateErrorWriter(writer);
   output->AddWriter("session-test-stderr", Lattix::Service::CreateFileLogWriter(writer, 7));
}

// Counts the occurrences of needle in text.
inline size_t CountOf(const std::string& text, const std::string& needle)
{
   size_t count = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++count;
   }
   return count;
}

} // namespace HttpSessionTest
