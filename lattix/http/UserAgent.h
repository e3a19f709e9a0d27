#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "lattix/http/ClientRequest.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"

namespace Lattix {

class Exception;

namespace System {
class Stream;
}

namespace Http {

class ClientResponse;
class HttpConnectionPool;
class PendingRequestItem;

// (error or null, response or null, the pending request). May be empty.
using SendCompletion = std::function<void(Exception*, ClientResponse*, PendingRequestItem*)>;

// The HTTP client for one target: sends requests over pooled connections,
// keeps the cookies the server sets and remembers the last binding used.
class UserAgent : public virtual Object {
public:
   // Blocks until the response head has arrived; throws the exchange's error.
   virtual void SendRequest(ClientRequest* request, Ref<ClientResponse>& out) = 0;
   // The exchange goes into out. Errors of the exchange reach the completion
   // and WaitForResponse; only a failure to start it is thrown.
   virtual void AsyncSendRequest(ClientRequest* request, const SendCompletion& completion,
                                 Ref<PendingRequestItem>& out) = 0;
   virtual void WaitForResponse(PendingRequestItem* item, Ref<ClientResponse>& out) = 0;
   // timeoutMicros -1 waits without limit.
   virtual void WaitForResponse(PendingRequestItem* item, int64_t timeoutMicros,
                                Ref<ClientResponse>& out) = 0;
   virtual void CloseIdleConnections() = 0;
   virtual HttpConnectionPool* GetConnectionPool() = 0;
   virtual ConnectionSpec* GetConnectionSpec() = 0;
   virtual CookieStore* GetCookieStore() = 0;
   // A text put in front of each request path, or null.
   virtual const char* GetUriPrefix() { return nullptr; }
   // Both outs emptied, then filled with the last connection's pair of the
   // given kind (TCPBindingInfo, NamedPipeBindingInfo or SSLBindingInfo).
   virtual void GetLastBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                                   Ref<System::BindingInfo>& remote) = 0;

protected:
   virtual ~UserAgent() = default;
};

class UserAgentImpl : public UserAgent, public ObjectImpl {
public:
   // One request's exchange; defined in RequestExchange.h.
   class AsyncSendRequestHelper;

   // What the last connection's stream reported, per binding kind.
   struct BindingInfos {
      Ref<System::BindingInfo> tcpLocal;
      Ref<System::BindingInfo> tcpRemote;
      Ref<System::BindingInfo> pipeLocal;
      Ref<System::BindingInfo> pipeRemote;
      Ref<System::BindingInfo> sslLocal;
      Ref<System::BindingInfo> sslRemote;
   };

   // The binding information of the last connection; the record is replaced
   // and read atomically, without a lock.
   class BindingCache : public ObjectImpl {
   public:
      BindingCache() = default;

      std::shared_ptr<const BindingInfos> Load() const;
      // Records the stream's bindings. A failure comes back as a copy owned
      // by the caller (null on success).
      Exception* Update(System::Stream* stream);
      // "<local, remote>" of the TCP or else the named-pipe pair; "" when none.
      std::string GetText() const;

   protected:
      ~BindingCache() override = default;

   private:
      std::shared_ptr<const BindingInfos> infos_;
   };

   // pool null: the process default pool. Throws the configuration's
   // NumberFormatException for a malformed read time-out.
   UserAgentImpl(ConnectionSpec* spec, CookieStore* cookieStore, HttpConnectionPool* pool);

   void SendRequest(ClientRequest* request, Ref<ClientResponse>& out) override;
   void AsyncSendRequest(ClientRequest* request, const SendCompletion& completion,
                         Ref<PendingRequestItem>& out) override;
   void WaitForResponse(PendingRequestItem* item, Ref<ClientResponse>& out) override;
   void WaitForResponse(PendingRequestItem* item, int64_t timeoutMicros,
                        Ref<ClientResponse>& out) override;
   void CloseIdleConnections() override;
   HttpConnectionPool* GetConnectionPool() override;
   ConnectionSpec* GetConnectionSpec() override;
   CookieStore* GetCookieStore() override;
   void GetLastBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                           Ref<System::BindingInfo>& remote) override;
   std::string ToString() const override;

protected:
   ~UserAgentImpl() override;

private:
   const Ref<ConnectionSpec> connectionSpec_;
   const Ref<CookieStore> cookieStore_;
   Ref<HttpConnectionPool> pool_;
   const Ref<BindingCache> bindingCache_;
};

// A user agent over the default pool with a new, empty cookie store.
Ref<UserAgent> CreateUserAgent(ConnectionSpec* spec);
Ref<UserAgent> CreateUserAgentWithPool(ConnectionSpec* spec, CookieStore* cookieStore,
                                       HttpConnectionPool* pool);

// The process-wide client read time-out in microseconds (-1: none), fixed
// by the first user agent of the process; kClientReadTimeoutUnset before.
constexpr int64_t kClientReadTimeoutUnset = INT64_MIN;
int64_t GetClientReadTimeout();
// Test seam: back to unset, so the next user agent reads the configuration.
void ResetClientReadTimeoutForTests();

} // namespace Http
} // namespace Lattix
