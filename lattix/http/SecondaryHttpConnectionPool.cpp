#include "lattix/http/SecondaryHttpConnectionPool.h"

#include <memory>
#include <utility>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/PooledStreamOpen.h"
#include "lattix/http/PrimaryHttpConnectionPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Http {

using Service::Logger;

namespace {

const char* const kOpIdKey = "opid";

// Sets a log-context value on this thread for a scope.
class LogContextScope {
public:
   LogContextScope(const std::string& key, const std::string& value)
      : key_(key), previous_(Service::SetLogContextValue(key, value))
   {
   }
   ~LogContextScope() { Service::SetLogContextValue(key_, previous_); }
   LogContextScope(const LogContextScope&) = delete;
   LogContextScope& operator=(const LogContextScope&) = delete;

private:
   std::string key_;
   std::string previous_;
};

// error is owned by the call (may be null); the pool releases it after the completion ran.
void PostCompletion(Exception* error, const std::function<void(Exception*)>& completion)
{
   ClientThreadPool()->ScheduleIOCompletion(
      error, 0, [completion](Exception* exception, int32_t) { completion(exception); });
}

} // namespace

SecondaryHttpConnectionPool::SecondaryHttpConnectionPool(ConnectionSpec* spec,
                                                         PrimaryHttpConnectionPool* primary)
   : spec_(spec), primary_(primary), pooled_(0), generation_(0), openConnections_(0)
{
}

SecondaryHttpConnectionPool::~SecondaryHttpConnectionPool() = default;

void SecondaryHttpConnectionPool::AsyncGetConnection(bool direct,
                                                     const DirectConnectionCompletion& completion,
                                                     Ref<PendingRequestItem>& out)
{
   Ref<PendingConnectionRequest> request(new PendingConnectionRequest(this, completion));
   out = request.Get();
   ProcessPendingRequests(direct, request.Get());
}

void SecondaryHttpConnectionPool::ProcessPendingRequests(bool direct, PendingConnectionRequest* newRequest)
{
   // Released after the lock.
   Ref<PendingConnectionRequest> request;
   Ref<HttpCnx> idle;
   {
      System::NativeMutex::ScopedLock guard(lock_);
      if (newRequest != nullptr) {
         waiting_.emplace_back(newRequest);
      } else if (waiting_.empty()) {
         return;
      }
      if (!TakeIdleConnection(idle) && !IncConnectionCount()) {
         return;
      }
      request = std::move(waiting_.front());
      waiting_.pop_front();
   }

   LogContextScope opId(kOpIdKey, request->GetOpId());
   if (!idle.IsNull()) {
      // Out of the primary list before anyone can hand it back.
      primary_->RemoveConnection(idle.Get());
      if (direct) {
         request->Complete(request.Get() != newRequest, idle.Get(), nullptr);
      } else {
         PostCompletion(nullptr, [request, idle](Exception*) { request->Complete(true, idle.Get(), nullptr); });
      }
      return;
   }

   Ref<HttpCnx> cnx;
   if (primary_->GetDetectRemoteClose()) {
      cnx = new HttpCnxEx(this);
   } else {
      cnx = new HttpCnx(this);
   }
   // The connection lives until the creation ends; OnConnectionCreated drops
   // it on failure so that its slot is free before the completion runs.
   auto holder = std::make_shared<Ref<HttpCnx>>(std::move(cnx));
   Ref<SecondaryHttpConnectionPool> self(this);
   try {
      Ref<PendingLayeredConnect> handle;
      AsyncCreateStream(
         [self, request, holder](System::Stream* stream, Exception* error) {
            self->OnConnectionCreated(request.Get(), std::move(*holder), stream, error);
         },
         handle);
      request->SetPendingConnect(handle.Get());
   } catch (const Exception& e) {
      PostCompletion(e.Clone(), [self, request, holder](Exception* error) {
         self->OnConnectionCreated(request.Get(), std::move(*holder), nullptr, error);
      });
   }
}

void SecondaryHttpConnectionPool::OnConnectionCreated(PendingConnectionRequest* request, Ref<HttpCnx> cnx,
                                                      System::Stream* stream, Exception* error)
{
   if (error != nullptr) {
      // Each login of any caller may open one to the host agent.
      static Service::LineThrottle failures;
      int64_t durationMs = (PoolMonotonicMicros() - request->GetCreationTime()) / 1000;
      Service::LogThrottled(failures, primary_->GetLogger(), Service::LOG_WARNING,
                            "Failed to get pooled connection; %1, %2, duration: %3msec, %4", spec_,
                            static_cast<const Object*>(stream), durationMs, error);
      // Frees the slot (DecConnectionCount) when nothing else holds it.
      cnx = nullptr;
   } else {
      cnx->AttachStream(stream);
   }
   request->Complete(true, cnx.Get(), error);
}

bool SecondaryHttpConnectionPool::TakeIdleConnection(Ref<HttpCnx>& out)
{
   LATTIX_ASSERT(lock_.IsLocked());
   for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      HttpCnx* cnx = it->Get();
      if (!cnx->TryClaim()) {
         continue;
      }
      LATTIX_ASSERT(cnx->secondaryMembership.has_value());
      LATTIX_ASSERT(cnx->secondaryMembership->generation == generation_);
      LATTIX_ASSERT(cnx->secondaryMembership->position == it);
      out = std::move(*it);
      idle_.erase(it);
      cnx->secondaryMembership.reset();
      --pooled_;
      primary_->IncHits();
      return true;
   }
   primary_->IncMisses();
   return false;
}

bool SecondaryHttpConnectionPool::IncConnectionCount()
{
   LATTIX_ASSERT(lock_.IsLocked());
   Logger* logger = primary_->GetLogger();
   int32_t maxOpen = primary_->GetMaxOpenConnections();
   if (maxOpen > 0 && openConnections_ >= maxOpen) {
      if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
         Logger::Log(logger, Service::LOG_VERBOSE,
                     "[IncConnectionCount] Cannot increment number of connections to %1 as max connections (%2) "
                     "already in use",
                     spec_, openConnections_);
      }
      return false;
   }
   ++openConnections_;
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Logger::Log(logger, Service::LOG_TRIVIA, "[IncConnectionCount] Number of connections to %1 incremented to %2",
                  spec_, openConnections_);
   }
   return true;
}

void SecondaryHttpConnectionPool::DecConnectionCount()
{
   bool waiting = false;
   {
      System::NativeMutex::ScopedLock guard(lock_);
      --openConnections_;
      Logger* logger = primary_->GetLogger();
      if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
         Logger::Log(logger, Service::LOG_TRIVIA, "[DecConnectionCount] Number of connections to %1 dec to %2",
                     spec_, openConnections_);
      }
      waiting = !waiting_.empty();
   }
   if (waiting) {
      Ref<SecondaryHttpConnectionPool> self(this);
      Ref<System::ScheduledItem> item;
      ClientThreadPool()->ScheduleIO(
         [self](System::ScheduledItem*) { self->ProcessPendingRequests(true, nullptr); }, 0, item);
   }
}

bool SecondaryHttpConnectionPool::PopPendingConnection(Ref<PendingConnectionRequest>& out)
{
   LATTIX_ASSERT(lock_.IsLocked());
   Logger* logger = primary_->GetLogger();
   if (waiting_.empty()) {
      if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
         Logger::Log(logger, Service::LOG_TRIVIA, "[PopPendingConnection] No pending connections to %1", spec_);
      }
      return false;
   }
   out = std::move(waiting_.front());
   waiting_.pop_front();
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Logger::Log(logger, Service::LOG_TRIVIA, "[PopPendingConnection] Found pending connection to %1", spec_);
   }
   return true;
}

bool SecondaryHttpConnectionPool::OfferConnection(HttpCnx* cnx, OfferTask& task)
{
   Ref<PendingConnectionRequest> request;
   System::NativeMutex::ScopedLock guard(lock_);
   if (cnx->IsClosed()) {
      return false;
   }
   if (PopPendingConnection(request)) {
      task = [request](bool completedAsynchronously, HttpTransaction* transaction, Exception* error) {
         request->Complete(completedAsynchronously, transaction, error);
      };
      return false;
   }
   idle_.emplace_front(cnx);
   ++pooled_;
   cnx->secondaryMembership = IdleMembership{idle_.begin(), generation_};
   return true;
}

bool SecondaryHttpConnectionPool::RemoveConnection(HttpCnx* cnx)
{
   Ref<HttpCnx> removed;
   System::NativeMutex::ScopedLock guard(lock_);
   if (!cnx->secondaryMembership.has_value() || cnx->secondaryMembership->generation != generation_) {
      cnx->secondaryMembership.reset();
      return false;
   }
   auto position = cnx->secondaryMembership->position;
   removed = std::move(*position);
   idle_.erase(position);
   --pooled_;
   cnx->secondaryMembership.reset();
   Logger* logger = primary_->GetLogger();
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Logger::Log(logger, Service::LOG_TRIVIA, "[RemoveConnection[S]] Connection removed; cnx: %1; pooled: %2",
                  static_cast<const Object*>(cnx), pooled_);
   }
   return true;
}

void SecondaryHttpConnectionPool::RemoveClosedIdleConnection(HttpCnx* cnx)
{
   LATTIX_ASSERT(cnx->IsClosed());
   RemoveConnection(cnx);
   primary_->RemoveConnection(cnx);
}

void SecondaryHttpConnectionPool::TakeAllIdle(IdleList& out)
{
   System::NativeMutex::ScopedLock guard(lock_);
   out.splice(out.end(), idle_);
   pooled_ = 0;
   ++generation_;
}

void SecondaryHttpConnectionPool::Shutdown()
{
   std::list<Ref<PendingConnectionRequest>> requests;
   IdleList connections;
   {
      System::NativeMutex::ScopedLock guard(lock_);
      requests.swap(waiting_);
      connections.swap(idle_);
      pooled_ = 0;
      ++generation_;
   }
   for (const Ref<PendingConnectionRequest>& request : requests) {
      request->Fail(nullptr);
   }
   for (const Ref<HttpCnx>& cnx : connections) {
      cnx->Close();
   }
}

bool SecondaryHttpConnectionPool::CancelRequest(PendingConnectionRequest* request, Exception* error)
{
   Ref<PendingConnectionRequest> found;
   {
      System::NativeMutex::ScopedLock guard(lock_);
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
         if (it->Get() == request) {
            found = std::move(*it);
            waiting_.erase(it);
            break;
         }
      }
   }
   if (found.IsNull()) {
      return false;
   }
   found->Fail(error);
   return true;
}

uint64_t SecondaryHttpConnectionPool::GetPooledCount()
{
   System::NativeMutex::ScopedLock guard(lock_);
   return pooled_;
}

int32_t SecondaryHttpConnectionPool::GetOpenConnectionCount()
{
   System::NativeMutex::ScopedLock guard(lock_);
   return openConnections_;
}

size_t SecondaryHttpConnectionPool::GetWaitingCount()
{
   System::NativeMutex::ScopedLock guard(lock_);
   return waiting_.size();
}

SecondaryHttpConnectionPool::PendingConnectionRequest::PendingConnectionRequest(
   SecondaryHttpConnectionPool* pool, const DirectConnectionCompletion& completion)
   : LockableObjectImpl(LOCK_RANK),
     pool_(pool),
     completion_(completion),
     creationTime_(PoolMonotonicMicros()),
     opId_(new Service::LogContextCapture(kOpIdKey))
{
}

SecondaryHttpConnectionPool::PendingConnectionRequest::~PendingConnectionRequest() = default;

std::string SecondaryHttpConnectionPool::PendingConnectionRequest::ToString() const
{
   ConnectionSpec* spec = pool_->GetConnectionSpec();
   return spec != nullptr ? spec->ToString() : std::string("(null)");
}

bool SecondaryHttpConnectionPool::PendingConnectionRequest::Cancel()
{
   return Cancel(nullptr);
}

void SecondaryHttpConnectionPool::PendingConnectionRequest::GetAttachedObject(Ref<Object>& out)
{
   ScheduledItemMixin::GetAttachedObject(out);
}

void SecondaryHttpConnectionPool::PendingConnectionRequest::SetAttachedObject(Object* object)
{
   ScheduledItemMixin::SetAttachedObject(object);
}

bool SecondaryHttpConnectionPool::PendingConnectionRequest::Cancel(Exception* error)
{
   Ref<PendingLayeredConnect> handle;
   {
      System::LockGuard guard(*this);
      handle = pendingConnect_;
   }
   if (!handle.IsNull()) {
      handle->Cancel();
   }
   return pool_->CancelRequest(this, error);
}

void SecondaryHttpConnectionPool::PendingConnectionRequest::Fail(Exception* error)
{
   Exception* failure = error != nullptr ? error->Clone() : new CanceledException();
   Ref<PendingConnectionRequest> self(this);
   PostCompletion(failure, [self](Exception* exception) { self->Complete(true, nullptr, exception); });
}

void SecondaryHttpConnectionPool::PendingConnectionRequest::Complete(bool completedAsynchronously,
                                                                     HttpTransaction* transaction,
                                                                     Exception* error)
{
   DirectConnectionCompletion completion;
   {
      System::LockGuard guard(*this);
      completion.swap(completion_);
   }
   // A request ends in exactly one completion.
   LATTIX_ASSERT(completion != nullptr);
   LogContextScope opId(kOpIdKey, GetOpId());
   completion(completedAsynchronously, transaction, error);
}

void SecondaryHttpConnectionPool::PendingConnectionRequest::SetPendingConnect(PendingLayeredConnect* handle)
{
   System::LockGuard guard(*this);
   pendingConnect_ = handle;
}

} // namespace Http
} // namespace Lattix
