#pragma once

#include <cstdint>
#include <functional>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/http/Header.h"
#include "lattix/main/Object.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"

namespace Lattix {

class Exception;

namespace Http {

class ConnectionSpec;
class DataProvider;
class HttpTransaction;

// Exactly one of the two is non-null.
using ConnectionCompletion = std::function<void(HttpTransaction*, Exception*)>;
// completedAsynchronously is false when the completion runs inside the call that asked.
using DirectConnectionCompletion =
   std::function<void(bool completedAsynchronously, HttpTransaction*, Exception*)>;

// A request that waits for something (a pooled connection, a response) and can be withdrawn.
// Implementations that also take ScheduledItemMixin override its operations once more in the
// final class (the mixin's base is not virtual).
class PendingRequestItem : public virtual System::ScheduledItem {
public:
   using System::ScheduledItem::Cancel;
   // Fails the request with a copy of error, or with "Operation was canceled" when null.
   // True when the request was still waiting.
   virtual bool Cancel(Exception* error) = 0;

protected:
   ~PendingRequestItem() override = default;
};

// Hands out connections to servers and takes them back.
class HttpConnectionPool : public PerfCounter::LwStatsProvider, public virtual Object {
public:
   virtual void CollectStats(PerfCounter::LwStatsBuilder& builder) = 0;
   // HttpTransaction::HTTP_1_1 or HttpTransaction::HTTP_2.
   virtual int32_t GetHttpVersion() = 0;
   // Sends a request over an HTTP/2 pool; only such a pool implements it.
   virtual void AsyncSendHttp2Request(const HeaderMap& headers, DataProvider* provider,
                                      const DirectConnectionCompletion& completion,
                                      Ref<PendingRequestItem>& pending)
   {
      (void)headers;
      (void)provider;
      (void)completion;
      (void)pending;
      Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
   }
   // Blocks until a connection is there; a failure to get one is thrown.
   virtual void GetConnection(ConnectionSpec* spec, Ref<HttpTransaction>& out) = 0;
   // The completion never runs inside this call.
   virtual void AsyncGetConnection(ConnectionSpec* spec, const ConnectionCompletion& completion,
                                   Ref<PendingRequestItem>& pending) = 0;
   // The completion may run inside this call, with completedAsynchronously false.
   virtual void AsyncGetConnectionDirect(ConnectionSpec* spec,
                                         const DirectConnectionCompletion& completion,
                                         Ref<PendingRequestItem>& pending) = 0;
   virtual void ReturnConnection(HttpTransaction* transaction) = 0;
   // The idle connections to that server; all of them when spec is null.
   virtual void CloseIdleConnections(ConnectionSpec* spec) = 0;
   // Microseconds; for connections that go idle afterwards.
   virtual void SetIdleTimeout(int64_t idleTimeout) = 0;

   void GetStats(PerfCounter::LwStatsBuilder& builder) override { CollectStats(builder); }

protected:
   virtual ~HttpConnectionPool() = default;
};

} // namespace Http
} // namespace Lattix
