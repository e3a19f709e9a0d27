#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/http/ClientRequest.h"
#include "lattix/http/ClientResponse.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/Header.h"
#include "lattix/http/HttpTransaction.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WaitableObjectImpl.h"

namespace Lattix {
namespace Http {

// The response of an HTTP/2 transaction from its response head.
Ref<ClientResponse> CreateHttp2ClientResponse(HttpTransaction* transaction, HttpConnectionPool* pool,
                                              ConnectionSpec* spec, const HeaderMap& headers);

// The mixin brings a second, non-virtual ScheduledItem; the pending-request
// side is the one callers see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"

// One request of a user agent: gets a connection, writes the request, reads
// the response head and hands the response over, by completion and by Wait.
// A request that failed before any of it was written is sent once more.
class UserAgentImpl::AsyncSendRequestHelper : public PendingRequestItem,
                                              public System::ScheduledItemMixin,
                                              public System::WaitableObjectImpl {
public:
   static constexpr int32_t kLockRank = 2000000003;
   static constexpr int32_t kBufferSize = 8192;

   enum : int32_t {
      CREATED = 0,
      FIRST_ATTEMPT = 1,
      SECOND_ATTEMPT = 2,
      COMMITTED = 3,
      FINISHED = 4,
   };

   AsyncSendRequestHelper(HttpConnectionPool* pool, ConnectionSpec* spec, CookieStore* cookieStore,
                          BindingCache* bindingCache, ClientRequest* request,
                          const SendCompletion& completion);

   // A failure of the pool call itself is thrown.
   void Start();
   // timeoutMicros -1: no limit. Throws the exchange's error (every time).
   void Wait(int64_t timeoutMicros, Ref<ClientResponse>& out);
   // The condition's own wait, for the exchange's use under its lock.
   using WaitableObjectImpl::Wait;

   bool Cancel() override { return Cancel(nullptr); }
   // Ends the exchange with a copy of error, or "Operation was canceled".
   // True when this was its first error.
   bool Cancel(Exception* error) override;
   void GetAttachedObject(Ref<Object>& out) override { ScheduledItemMixin::GetAttachedObject(out); }
   void SetAttachedObject(Object* object) override { ScheduledItemMixin::SetAttachedObject(object); }

   std::string ToString() const override;

protected:
   ~AsyncSendRequestHelper() override;

private:
   void SendHttp2();
   void OnConnection(bool completedAsynchronously, HttpTransaction* transaction, Exception* error);
   void TryInt(bool completedAsynchronously, HttpTransaction* transaction, Exception* error);
   void WriteCb(System::Stream* stream, Exception* error);
   void ReadCb(System::Stream* stream, Exception* error, int32_t count);
   bool ReadHeaderImpl(Exception* error, int32_t count);
   void StartHeadRead();
   void ArmReadTimeout(HttpTransaction* transaction);
   void ProcessTransaction(bool completedAsynchronously, HttpTransaction* transaction, Exception* error);
   void RequestSentCb(HttpTransaction* transaction, Exception* error);

   bool RetryOrSetError(Exception* error, const Object* stream);
   void SetError(Exception* error, const Object* stream);
   bool SetErrorIfFirst(Exception* error, const Object* stream);
   bool SetResponse(ClientResponse* response);
   bool TerminateImpl(Exception* error);
   void Complete();
   void PostComplete();
   bool IsCurrent(const System::Stream* stream) const;

   Ref<HttpConnectionPool> pool_;
   Ref<ConnectionSpec> connectionSpec_;
   Ref<PendingRequestItem> pendingItem_;
   Ref<CookieStore> cookieStore_;
   Ref<BindingCache> bindingCache_;
   Ref<ClientRequest> request_;
   SendCompletion completion_;
   Ref<HttpTransaction> transaction_;
   Ref<ClientResponse> response_;
   std::string description_;
   std::unique_ptr<Exception> error_;
   Ref<Service::LogContextCapture> opidCapture_;
   int32_t state_;
   char* cursor_;
   // Where the scanned line and the status line begin (empty lines before
   // the status line are not part of the head).
   char* lineStart_;
   char* headStart_;
   bool lineHasContent_;
   bool sawContent_;
   char buffer_[kBufferSize];
};

#pragma GCC diagnostic pop

} // namespace Http
} // namespace Lattix
