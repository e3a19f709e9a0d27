#include "lattix/http/PrimaryHttpConnectionPool.h"

#include <iterator>
#include <map>
#include <utility>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/SecondaryHttpConnectionPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Http {

using Service::Logger;

PrimaryHttpConnectionPool::PrimaryHttpConnectionPool(int64_t maxPoolConnections, int32_t maxOpenConnections,
                                                     bool detectRemoteClose, Service::Logger* logger,
                                                     int64_t idleTimeout)
   : size_(0),
     generation_(0),
     maxPoolConnections_(maxPoolConnections),
     maxOpenConnections_(maxOpenConnections),
     detectRemoteClose_(detectRemoteClose),
     logger_(logger),
     hits_(0),
     misses_(0),
     idleTimeout_(idleTimeout)
{
}

PrimaryHttpConnectionPool::~PrimaryHttpConnectionPool() = default;

void PrimaryHttpConnectionPool::ReturnConnection(HttpCnx* cnx)
{
   if (!cnx->PrepareIdle()) {
      return;
   }
   SecondaryHttpConnectionPool* secondary = cnx->GetSecondaryPool();
   SecondaryHttpConnectionPool::OfferTask task;
   // Closed, and released, after the lock.
   Ref<HttpCnx> evicted[2];
   IdleList released;
   {
      System::NativeMutex::ScopedLock guard(lock_);
      if (secondary->OfferConnection(cnx, task)) {
         if (cnx->primaryMembership.has_value() && cnx->primaryMembership->generation == generation_) {
            idle_.splice(idle_.begin(), idle_, cnx->primaryMembership->position);
         } else {
            idle_.emplace_front(cnx);
            ++size_;
         }
         cnx->primaryMembership = IdleMembership{idle_.begin(), generation_};

         int64_t idleTimeout = idleTimeout_.load();
         if (!detectRemoteClose_ && idleTimeout >= 0) {
            int64_t now = PoolMonotonicMicros();
            cnx->SetLastIdleTime(now);
            LATTIX_ASSERT(idle_.front()->GetLastIdleTime() >= idle_.back()->GetLastIdleTime());
            if (now - idleTimeout >= idle_.back()->GetLastIdleTime()) {
               evicted[0] = EvictOldest(released);
            }
         }
         if (!idle_.empty() && static_cast<int64_t>(size_) > maxPoolConnections_) {
            evicted[1] = EvictOldest(released);
         }
      }
   }

   if (task) {
      cnx->TryClaim();
      Logger* logger = logger_.Get();
      if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
         Logger::Log(logger, Service::LOG_TRIVIA, "[ReturnConnection] Reusing stream %1 for pending conn to %2",
                     static_cast<const Object*>(cnx),
                     static_cast<const Object*>(secondary->GetConnectionSpec()));
      }
      Ref<HttpCnx> lent(cnx);
      ClientThreadPool()->ScheduleIOCompletion(
         nullptr, 0, [task, lent](Exception*, int32_t) { task(true, lent.Get(), nullptr); });
   }
   for (const Ref<HttpCnx>& old : evicted) {
      if (!old.IsNull()) {
         old->Close();
      }
   }
}

Ref<HttpCnx> PrimaryHttpConnectionPool::EvictOldest(IdleList& released)
{
   LATTIX_ASSERT(lock_.IsLocked());
   LATTIX_ASSERT(!idle_.empty());
   auto last = std::prev(idle_.end());
   HttpCnx* cnx = last->Get();
   LATTIX_ASSERT(cnx->primaryMembership.has_value());
   LATTIX_ASSERT(cnx->primaryMembership->generation == generation_);
   LATTIX_ASSERT(cnx->primaryMembership->position == last);
   bool stillIdle = cnx->GetSecondaryPool()->RemoveConnection(cnx);
   cnx->primaryMembership.reset();
   Ref<HttpCnx> entry = std::move(*last);
   idle_.erase(last);
   --size_;
   if (stillIdle) {
      return entry;
   }
   // Lent out meanwhile: it stays open; its reference goes after the lock.
   released.push_back(std::move(entry));
   return nullptr;
}

bool PrimaryHttpConnectionPool::RemoveConnection(HttpCnx* cnx)
{
   Ref<HttpCnx> removed;
   System::NativeMutex::ScopedLock guard(lock_);
   if (!cnx->primaryMembership.has_value() || cnx->primaryMembership->generation != generation_) {
      return false;
   }
   auto position = cnx->primaryMembership->position;
   removed = std::move(*position);
   idle_.erase(position);
   --size_;
   cnx->primaryMembership.reset();
   Logger* logger = logger_.Get();
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Logger::Log(logger, Service::LOG_TRIVIA, "[RemoveConnection[P]] Connection removed; cnx: %1; pooled: %2",
                  static_cast<const Object*>(cnx), size_);
   }
   return true;
}

void PrimaryHttpConnectionPool::CloseIdleOf(SecondaryHttpConnectionPool* secondary)
{
   IdleList taken;
   IdleList released;
   {
      System::NativeMutex::ScopedLock guard(lock_);
      secondary->TakeAllIdle(taken);
      for (const Ref<HttpCnx>& cnx : taken) {
         if (cnx->primaryMembership.has_value() && cnx->primaryMembership->generation == generation_) {
            auto position = cnx->primaryMembership->position;
            released.push_back(std::move(*position));
            idle_.erase(position);
            --size_;
            cnx->primaryMembership.reset();
         }
      }
   }
   for (const Ref<HttpCnx>& cnx : taken) {
      cnx->Close();
   }
}

void PrimaryHttpConnectionPool::CloseAllIdle()
{
   // Ordered by identity: a connection in both lists is closed once.
   std::map<HttpCnx*, Ref<HttpCnx>> collected;
   {
      System::NativeMutex::ScopedLock guard(lock_);
      while (!idle_.empty()) {
         auto entry = idle_.begin();
         HttpCnx* cnx = entry->Get();
         cnx->primaryMembership.reset();
         collected.try_emplace(cnx, *entry);
         IdleList taken;
         cnx->GetSecondaryPool()->TakeAllIdle(taken);
         for (Ref<HttpCnx>& other : taken) {
            if (other->primaryMembership.has_value() && other->primaryMembership->generation == generation_) {
               auto position = other->primaryMembership->position;
               idle_.erase(position);
               --size_;
               other->primaryMembership.reset();
            }
            HttpCnx* key = other.Get();
            collected.try_emplace(key, std::move(other));
         }
         idle_.erase(entry);
         --size_;
      }
   }
   for (const auto& item : collected) {
      item.second->Close();
   }
}

void PrimaryHttpConnectionPool::CloseRemaining()
{
   IdleList taken;
   {
      System::NativeMutex::ScopedLock guard(lock_);
      taken.swap(idle_);
      size_ = 0;
      ++generation_;
   }
   for (const Ref<HttpCnx>& cnx : taken) {
      if (!cnx->IsClosed()) {
         cnx->Close();
      }
   }
}

uint64_t PrimaryHttpConnectionPool::GetSize()
{
   System::NativeMutex::ScopedLock guard(lock_);
   return size_;
}

} // namespace Http
} // namespace Lattix
