#include "lattix/http/LayeredHttpConnectionPool.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/HttpCnx.h"
#include "lattix/http/PrimaryHttpConnectionPool.h"
#include "lattix/http/SecondaryHttpConnectionPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/SessionServices.h"
#include "lattix/main/Tracing.h"
#include "lattix/system/LockGuard.h"

namespace Lattix {
namespace Http {

using Service::Logger;

namespace {

constexpr int32_t DEFAULT_CONNECTIONS_PER_SERVER = 20;
constexpr int32_t DEFAULT_POOL_SIZE = 20;
constexpr int64_t DEFAULT_IDLE_TIMEOUT_MICROS = 900000000;

// Counts every pool the process makes; names their loggers.
std::atomic<uint32_t> poolCounter{0};
std::atomic<HttpConnectionPool*> defaultPool{nullptr};

// The integer at path in the application's configuration, or fallback when absent.
int32_t ReadConfiguredInt(const char* path, int32_t fallback)
{
   Ref<Service::Config::View> root;
   GetSessionServices()->GetConfigRootView(root);
   int32_t value = fallback;
   if (root.IsNull() || !root->Get(path, value)) {
      return fallback;
   }
   return value;
}

Ref<Logger> CreatePoolLogger()
{
   char name[32];
   std::snprintf(name, sizeof name, "HttpConnectionPool-%06u", poolCounter.fetch_add(1) % 1000000);
   return Service::GetDefaultLogger()->CreateChild(name);
}

// Puts the thread's tracing span back when the scope ends.
class SpanSetAside {
public:
   SpanSetAside() { Kwl::TakeCurrentSpan(span_); }
   ~SpanSetAside() { Kwl::SetCurrentSpan(span_); }
   SpanSetAside(const SpanSetAside&) = delete;
   SpanSetAside& operator=(const SpanSetAside&) = delete;

private:
   Kwl::TransparentSpan* span_ = nullptr;
};

} // namespace

LayeredHttpConnectionPoolBase::LayeredHttpConnectionPoolBase(int32_t maxPoolConnections,
                                                             int64_t idleTimeout,
                                                             int32_t maxOpenConnections,
                                                             bool detectRemoteClose)
   : secondaryPoolCount_(0), trimCounter_(0), trimming_(false)
{
   if (maxOpenConnections == 0) {
      maxOpenConnections = ReadConfiguredInt("lattix/http/defaultClientPoolConnectionsPerServer", 0);
      if (maxOpenConnections == 0) {
         maxOpenConnections = DEFAULT_CONNECTIONS_PER_SERVER;
      }
   }
   Ref<Logger> logger = CreatePoolLogger();
   primaryPool_ = new PrimaryHttpConnectionPool(maxPoolConnections, maxOpenConnections,
                                                detectRemoteClose, logger.Get(), idleTimeout);
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
      Logger::Log(logger.Get(), Service::LOG_VERBOSE,
                  "LayeredHttpConnectionPool created. maxPoolConnections = %1; idleTimeout = %2; "
                  "maxOpenConnections = %3; detectRemoteClose = %4",
                  maxPoolConnections, idleTimeout, maxOpenConnections, detectRemoteClose);
   }
}

LayeredHttpConnectionPoolBase::~LayeredHttpConnectionPoolBase() = default;

void LayeredHttpConnectionPoolBase::SetShards(Shard* shards, uint32_t count)
{
   shards_ = shards;
   shardCount_ = count;
}

void LayeredHttpConnectionPoolBase::CollectStats(PerfCounter::LwStatsBuilder& builder)
{
   bool isDefault = defaultPool.load() == static_cast<HttpConnectionPool*>(this);
   PerfCounter::StatsNameGuard pool(builder, "HttpClientConnectionPool");
   PerfCounter::StatsNameGuard kind(builder, isDefault ? "Default" : "Other");
   builder.AddCounter("Hits", primaryPool_->GetHits());
   builder.AddCounter("Misses", primaryPool_->GetMisses());
   builder.AddCounter("CurrentSize", static_cast<int64_t>(primaryPool_->GetCurrentSize()));
}

int32_t LayeredHttpConnectionPoolBase::GetHttpVersion()
{
   return HttpTransaction::HTTP_1_1;
}

void LayeredHttpConnectionPoolBase::GetConnection(ConnectionSpec* spec, Ref<HttpTransaction>& out)
{
   Ref<Waiter> waiter(new Waiter);
   {
      Ref<PendingRequestItem> pending;
      AsyncGetConnection(
         spec,
         [waiter](HttpTransaction* transaction, Exception* error) {
            waiter->OnConnection(transaction, error);
         },
         pending);
   }
   waiter->WaitForConnection(out);
}

void LayeredHttpConnectionPoolBase::AsyncGetConnection(ConnectionSpec* spec,
                                                       const ConnectionCompletion& completion,
                                                       Ref<PendingRequestItem>& pending)
{
   DirectConnectionCompletion ignoringFlag = [completion](bool, HttpTransaction* transaction,
                                                          Exception* error) {
      completion(transaction, error);
   };
   LookupSecondaryPool(false, spec, ignoringFlag, pending);
}

void LayeredHttpConnectionPoolBase::AsyncGetConnectionDirect(
   ConnectionSpec* spec, const DirectConnectionCompletion& completion,
   Ref<PendingRequestItem>& pending)
{
   LookupSecondaryPool(true, spec, completion, pending);
}

void LayeredHttpConnectionPoolBase::ReturnConnection(HttpTransaction* transaction)
{
   HttpCnx* connection = dynamic_cast<HttpCnx*>(transaction);
   LATTIX_ASSERT(connection != nullptr);
   SpanSetAside span;
   primaryPool_->ReturnConnection(connection);
}

void LayeredHttpConnectionPoolBase::CloseIdleConnections(ConnectionSpec* spec)
{
   if (spec == nullptr) {
      primaryPool_->CloseAllIdle();
      return;
   }
   Ref<SecondaryHttpConnectionPool> secondary;
   {
      Shard& shard = ShardOf(spec);
      System::NativeMutex::ScopedLock guard(shard.mutex);
      auto found = shard.pools.find(reinterpret_cast<uintptr_t>(spec));
      if (found != shard.pools.end()) {
         secondary = found->second;
      }
   }
   if (!secondary.IsNull()) {
      primaryPool_->CloseIdleOf(secondary.Get());
   }
}

void LayeredHttpConnectionPoolBase::SetIdleTimeout(int64_t idleTimeout)
{
   primaryPool_->SetIdleTimeout(idleTimeout);
}

void LayeredHttpConnectionPoolBase::LookupSecondaryPool(bool direct, ConnectionSpec* spec,
                                                        const DirectConnectionCompletion& completion,
                                                        Ref<PendingRequestItem>& pending)
{
   Ref<SecondaryHttpConnectionPool> secondary;
   FindOrCreateSecondaryPool(spec, secondary);
   secondary->AsyncGetConnection(direct, completion, pending);
   TrimIfNeeded();
}

void LayeredHttpConnectionPoolBase::FindOrCreateSecondaryPool(
   ConnectionSpec* spec, Ref<SecondaryHttpConnectionPool>& out)
{
   LATTIX_ASSERT(spec != nullptr);
   uint64_t key = reinterpret_cast<uintptr_t>(spec);
   Shard& shard = ShardOf(spec);
   System::NativeMutex::ScopedLock guard(shard.mutex);
   auto found = shard.pools.find(key);
   if (found == shard.pools.end()) {
      Ref<SecondaryHttpConnectionPool> created(new SecondaryHttpConnectionPool(spec, primaryPool_.Get()));
      found = shard.pools.emplace(key, std::move(created)).first;
      ++secondaryPoolCount_;
   }
   out = found->second;
}

void LayeredHttpConnectionPoolBase::TrimIfNeeded()
{
   if (trimming_.exchange(true)) {
      return;
   }
   if (secondaryPoolCount_.load() >= 2 * int64_t(primaryPool_->GetMaxPoolConnections())) {
      Shard& shard = shards_[static_cast<uint32_t>(trimCounter_.fetch_add(1)) % shardCount_];
      // Released after the shard is unlocked.
      std::vector<Ref<SecondaryHttpConnectionPool>> removed;
      {
         System::NativeMutex::ScopedLock guard(shard.mutex);
         for (auto entry = shard.pools.begin(); entry != shard.pools.end();) {
            if (entry->second->GetRefCount() == 1) {
               removed.push_back(std::move(entry->second));
               entry = shard.pools.erase(entry);
            } else {
               ++entry;
            }
         }
      }
      secondaryPoolCount_ -= static_cast<int64_t>(removed.size());
   }
   trimming_.store(false);
}

LayeredHttpConnectionPoolBase::Shard& LayeredHttpConnectionPoolBase::ShardOf(ConnectionSpec* spec) const
{
   return shards_[static_cast<uint64_t>(reinterpret_cast<uintptr_t>(spec)) % shardCount_];
}

void LayeredHttpConnectionPoolBase::Teardown()
{
   for (uint32_t index = 0; index < shardCount_; ++index) {
      std::map<uint64_t, Ref<SecondaryHttpConnectionPool>> pools;
      {
         System::NativeMutex::ScopedLock guard(shards_[index].mutex);
         pools.swap(shards_[index].pools);
      }
      for (auto& entry : pools) {
         entry.second->Shutdown();
      }
      secondaryPoolCount_ -= static_cast<int64_t>(pools.size());
   }
   primaryPool_->CloseRemaining();
}

template <uint32_t N>
LayeredHttpConnectionPool<N>::LayeredHttpConnectionPool(int32_t maxPoolConnections,
                                                        int64_t idleTimeout,
                                                        int32_t maxOpenConnections,
                                                        bool detectRemoteClose)
   : LayeredHttpConnectionPoolBase(maxPoolConnections, idleTimeout, maxOpenConnections,
                                   detectRemoteClose)
{
   SetShards(shards_, N);
}

template <uint32_t N>
LayeredHttpConnectionPool<N>::~LayeredHttpConnectionPool()
{
   Teardown();
}

template class LayeredHttpConnectionPool<127>;
template class LayeredHttpConnectionPool<1>;

Waiter::Waiter() : System::WaitableObjectImpl(2000000000) {}

Waiter::~Waiter() = default;

void Waiter::OnConnection(HttpTransaction* transaction, Exception* error)
{
   LATTIX_ASSERT(transaction != nullptr || error != nullptr);
   System::LockGuard guard(*this);
   LATTIX_ASSERT(transaction_.IsNull() && error_ == nullptr);
   transaction_ = transaction;
   if (error != nullptr) {
      error_.reset(error->Clone());
   }
   Signal();
}

void Waiter::WaitForConnection(Ref<HttpTransaction>& out)
{
   System::LockGuard guard(*this);
   for (;;) {
      if (error_ != nullptr) {
         error_->Throw();
      }
      if (!transaction_.IsNull()) {
         break;
      }
      Wait();
   }
   out = std::move(transaction_);
}

Ref<HttpConnectionPool> GetDefaultConnectionPool()
{
   HttpConnectionPool* installed = defaultPool.load();
   if (installed != nullptr) {
      return installed;
   }
   int32_t size = ReadConfiguredInt("lattix/http/defaultClientPoolSize", DEFAULT_POOL_SIZE);
   Ref<HttpConnectionPool> created(
      new LayeredHttpConnectionPool<127>(size, DEFAULT_IDLE_TIMEOUT_MICROS, 0, true));
   if (defaultPool.compare_exchange_strong(installed, created.Get())) {
      // The installed pool lives as long as the process.
      created->IncRef();
      return created;
   }
   return installed;
}

void CreateLayeredConnectionPool(int32_t maxPoolConnections, int64_t idleTimeout,
                                 int32_t maxOpenConnections, Ref<HttpConnectionPool>& out)
{
   out = new LayeredHttpConnectionPool<1>(maxPoolConnections, idleTimeout, maxOpenConnections, true);
}

} // namespace Http
} // namespace Lattix
