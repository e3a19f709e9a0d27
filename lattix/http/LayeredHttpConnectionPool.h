#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "lattix/http/ConnectionPool.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WaitableObjectImpl.h"
#include "lattix/system/NativeMutex.h"

namespace Lattix {
namespace Http {

class PrimaryHttpConnectionPool;
class SecondaryHttpConnectionPool;

// The pool front: one secondary pool per connection spec object, all of them
// over one primary pool that holds the idle connections and the limits.
class LayeredHttpConnectionPoolBase : public HttpConnectionPool {
public:
   // maxOpenConnections 0 is read from "lattix/http/defaultClientPoolConnectionsPerServer"
   // (absent or 0: 20).
   LayeredHttpConnectionPoolBase(int32_t maxPoolConnections, int64_t idleTimeout,
                                 int32_t maxOpenConnections, bool detectRemoteClose);

   // HttpClientConnectionPool/{Default,Other}/{Hits,Misses,CurrentSize}
   void CollectStats(PerfCounter::LwStatsBuilder& builder) override;
   int32_t GetHttpVersion() override;
   // Not to be called from a thread the completion needs.
   void GetConnection(ConnectionSpec* spec, Ref<HttpTransaction>& out) override;
   void AsyncGetConnection(ConnectionSpec* spec, const ConnectionCompletion& completion,
                           Ref<PendingRequestItem>& pending) override;
   void AsyncGetConnectionDirect(ConnectionSpec* spec, const DirectConnectionCompletion& completion,
                                 Ref<PendingRequestItem>& pending) override;
   // transaction must be an HttpCnx.
   void ReturnConnection(HttpTransaction* transaction) override;
   void CloseIdleConnections(ConnectionSpec* spec) override;
   void SetIdleTimeout(int64_t idleTimeout) override;

   PrimaryHttpConnectionPool* GetPrimaryPool() const { return primaryPool_.Get(); }
   // The number of secondary pools in the map.
   int64_t GetSecondaryPoolCount() const { return secondaryPoolCount_.load(); }

protected:
   // A map from connection spec identity to that server's secondary pool.
   struct Shard {
      System::NativeMutex mutex;
      std::map<uint64_t, Ref<SecondaryHttpConnectionPool>> pools;
   };

   // shards (count of them) are owned by the derived pool and outlive every call.
   void SetShards(Shard* shards, uint32_t count);
   // For the derived destructor, while the shards still exist: shuts every secondary
   // pool down and closes what the primary pool still holds.
   void Teardown();

   ~LayeredHttpConnectionPoolBase() override;

private:
   void LookupSecondaryPool(bool direct, ConnectionSpec* spec,
                            const DirectConnectionCompletion& completion,
                            Ref<PendingRequestItem>& pending);
   void FindOrCreateSecondaryPool(ConnectionSpec* spec, Ref<SecondaryHttpConnectionPool>& out);
   void TrimIfNeeded();
   Shard& ShardOf(ConnectionSpec* spec) const;

   Ref<PrimaryHttpConnectionPool> primaryPool_;
   std::atomic<int64_t> secondaryPoolCount_;
   std::atomic<int32_t> trimCounter_;
   std::atomic<bool> trimming_;
   Shard* shards_ = nullptr;
   uint32_t shardCount_ = 0;
};

// N lock shards: 127 for the default pool, 1 for a pool of one's own.
template <uint32_t N>
class LayeredHttpConnectionPool : public LayeredHttpConnectionPoolBase, public ObjectImpl {
public:
   LayeredHttpConnectionPool(int32_t maxPoolConnections, int64_t idleTimeout,
                             int32_t maxOpenConnections, bool detectRemoteClose);

protected:
   ~LayeredHttpConnectionPool() override;

private:
   Shard shards_[N];
};

extern template class LayeredHttpConnectionPool<127>;
extern template class LayeredHttpConnectionPool<1>;

// Where GetConnection waits for its asynchronous fetch.
class Waiter : public System::WaitableObjectImpl {
public:
   Waiter();

   // Exactly one result, given once.
   void OnConnection(HttpTransaction* transaction, Exception* error);
   // Until the result is there; a failure is thrown (a copy).
   void WaitForConnection(Ref<HttpTransaction>& out);

protected:
   ~Waiter() override;

private:
   Ref<HttpTransaction> transaction_;
   std::unique_ptr<Exception> error_;
};

// The process-wide pool, made on first use and never destroyed.
Ref<HttpConnectionPool> GetDefaultConnectionPool();
// A single-shard pool with remote-close detection; out's previous pool is released.
void CreateLayeredConnectionPool(int32_t maxPoolConnections, int64_t idleTimeout,
                                 int32_t maxOpenConnections, Ref<HttpConnectionPool>& out);

} // namespace Http
} // namespace Lattix
