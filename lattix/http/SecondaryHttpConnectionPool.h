#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/HttpCnx.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/NativeMutex.h"

namespace Lattix {

class Exception;

namespace System {
class Stream;
}

namespace Http {

class ConnectionSpec;
class LayeredConnectionSpec;
class HttpTransaction;
class PrimaryHttpConnectionPool;

// Exactly one of the two is non-null.
using StreamCompletion = std::function<void(System::Stream*, Exception*)>;

// The pool of one server (one connection spec): its idle connections, newest
// first, the requests waiting for a connection, first come first served, and
// the number of connections open to it.
class SecondaryHttpConnectionPool : public ObjectImpl {
public:
   class PendingConnectionRequest;
   // The cancel handle of a stream being opened; defined in PooledStreamOpen.h.
   class PendingLayeredConnect;

   // Given a waiting request's (completedAsynchronously, transaction, error).
   using OfferTask = std::function<void(bool, HttpTransaction*, Exception*)>;

   SecondaryHttpConnectionPool(ConnectionSpec* spec, PrimaryHttpConnectionPool* primary);

   // Queues a request for a connection; it may be served inside this call
   // when direct is set.
   void AsyncGetConnection(bool direct, const DirectConnectionCompletion& completion,
                           Ref<PendingRequestItem>& out);
   // Serves the oldest waiting request, if a connection can be had.
   void ProcessPendingRequests(bool direct, PendingConnectionRequest* newRequest);
   // With the lock held.
   bool TakeIdleConnection(Ref<HttpCnx>& out);
   // With the lock held.
   bool IncConnectionCount();
   // When a connection's last reference goes.
   void DecConnectionCount();
   // With the lock held.
   bool PopPendingConnection(Ref<PendingConnectionRequest>& out);
   // Takes a returned connection into the idle list (true), or hands it to
   // the oldest waiting request through task (false); a closed one is refused.
   bool OfferConnection(HttpCnx* cnx, OfferTask& task);
   bool RemoveConnection(HttpCnx* cnx);
   // For a closed idle connection: removes it here, then from the primary pool.
   void RemoveClosedIdleConnection(HttpCnx* cnx);
   // Moves the whole idle list out and starts a new generation.
   void TakeAllIdle(IdleList& out);
   // Fails every waiting request and closes every idle connection.
   void Shutdown();
   bool CancelRequest(PendingConnectionRequest* request, Exception* error);

   // Opening streams (PooledStreamOpen.cpp).
   void AsyncCreateStream(const StreamCompletion& completion, Ref<PendingLayeredConnect>& handle);
   void AsyncConnect(ConnectionSpec* spec, const StreamCompletion& completion,
                     PendingLayeredConnect* handle);
   void AsyncLayeredConnect(LayeredConnectionSpec* spec, const StreamCompletion& completion,
                            PendingLayeredConnect* handle);
   void OnStreamCreated(const StreamCompletion& completion, PendingLayeredConnect* handle,
                        System::Stream* stream, Exception* error);
   void OnLayerConnected(LayeredConnectionSpec* spec, const StreamCompletion& completion,
                         System::Stream* lower, Exception* error);
   void SendConnectRequest(System::Stream* lower, const std::string& target, const std::string& host,
                           const std::string& proxyAuthorization, const StreamCompletion& completion);
   void OnConnectRequestSent(const StreamCompletion& completion, System::Stream* stream,
                             Exception* error);

   ConnectionSpec* GetConnectionSpec() const { return spec_.Get(); }
   PrimaryHttpConnectionPool* GetPrimaryPool() const { return primary_.Get(); }

   // Snapshots under the lock.
   uint64_t GetPooledCount();
   int32_t GetOpenConnectionCount();
   size_t GetWaitingCount();

protected:
   ~SecondaryHttpConnectionPool() override;

private:
   void OnConnectionCreated(PendingConnectionRequest* request, Ref<HttpCnx> cnx, System::Stream* stream,
                            Exception* error);

   Ref<ConnectionSpec> spec_;
   Ref<PrimaryHttpConnectionPool> primary_;
   System::NativeMutex lock_;
   std::list<Ref<PendingConnectionRequest>> waiting_;
   IdleList idle_;
   uint64_t pooled_;
   int32_t generation_;
   int32_t openConnections_;
};

// The mixin brings a second, non-virtual ScheduledItem; the pending-request
// side is the one callers see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"

// A request waiting for a connection of one server.
class SecondaryHttpConnectionPool::PendingConnectionRequest : public PendingRequestItem,
                                                              public System::ScheduledItemMixin,
                                                              public System::LockableObjectImpl {
public:
   enum : int32_t { LOCK_RANK = 2000000005 };

   PendingConnectionRequest(SecondaryHttpConnectionPool* pool, const DirectConnectionCompletion& completion);

   // The server's connection spec.
   std::string ToString() const override;

   // Cancel(nullptr).
   bool Cancel() override;
   void GetAttachedObject(Ref<Object>& out) override;
   void SetAttachedObject(Object* object) override;
   // Aborts a connect in progress; true when the request still waited.
   bool Cancel(Exception* error) override;

   // Queues the completion with a copy of error, or "Operation was canceled".
   void Fail(Exception* error);
   // Calls the completion once, with the request's "opid" on this thread.
   void Complete(bool completedAsynchronously, HttpTransaction* transaction, Exception* error);
   void SetPendingConnect(PendingLayeredConnect* handle);

   int64_t GetCreationTime() const { return creationTime_; }
   const std::string& GetOpId() const { return opId_->GetValue(); }

protected:
   ~PendingConnectionRequest() override;

private:
   Ref<SecondaryHttpConnectionPool> pool_;
   DirectConnectionCompletion completion_;
   Ref<PendingLayeredConnect> pendingConnect_;
   int64_t creationTime_;
   Ref<Service::LogContextCapture> opId_;
};

#pragma GCC diagnostic pop

} // namespace Http
} // namespace Lattix
