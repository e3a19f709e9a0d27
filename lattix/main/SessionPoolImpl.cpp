#include "lattix/main/SessionPoolImpl.h"

#include <algorithm>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/SessionServices.h"
#include "lattix/main/StringUtils.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/RWLockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {

using Service::LOG_ERROR;
using Service::LOG_TRIVIA;
using Service::Logger;
using System::LockGuard;
using System::ReadLockGuard;
using System::WriteLockGuard;

namespace {

constexpr const char* kTicketTimeoutKey = "lattix/sessionTicketTimeoutSeconds";
constexpr int32_t kDefaultTicketTimeoutSeconds = 120;

int64_t Now()
{
   return GetSessionServices()->GetMonotonicTimeMicros();
}

// The ticket data of a session, null when it holds none; another type under
// the name is a type mismatch.
Ref<SessionTicketData> FindTicketData(Session* session)
{
   Ref<SessionObject> object;
   session->GetSessionObject(SessionTicketData::OBJECT_NAME, object);
   if (!object) {
      return nullptr;
   }
   SessionTicketData* data = dynamic_cast<SessionTicketData*>(object.Get());
   if (data == nullptr) {
      SessionObject& found = *object;
      ThrowTypeMismatch(typeid(SessionTicketData), typeid(found));
   }
   return Ref<SessionTicketData>(data);
}

std::string GetUserNameOf(Session* session)
{
   Ref<SessionAuthData> authData;
   session->GetAuthData(authData);
   return authData ? authData->GetUserName() : std::string();
}

} // namespace

SessionPoolImpl::SessionPoolImpl()
   : System::RWLockableObjectImpl(POOL_LOCK_RANK, 0),
     logger_(Service::CreateLogger("session pool")),
     scheduledReapTime_(0),
     idleTimeoutFactor_(1.0f)
{
   System::GetSystemFactory()->CreateMutex(REAP_LOCK_RANK, reapLock_);
}

SessionPoolImpl::~SessionPoolImpl() = default;

int64_t SessionPoolImpl::EntryExpiration(const ExpirationEntry& entry, float factor) const
{
   return ComputeSessionExpiration(entry.lastAccess, entry.idleTimeout, entry.inUse, factor);
}

void SessionPoolImpl::RegisterSession(Session* session)
{
   if (TraceEnabled()) {
      Logger::Log(logger_.Get(), LOG_TRIVIA, "[RegisterSession] RegisterSession called");
   }
   WriteLockGuard poolGuard(this);
   if (session->IsClosed()) {
      return;
   }
   const std::string& id = session->GetId();
   std::string logId = TraceEnabled() ? GetSessionLogId(id) : std::string();
   if (TraceEnabled()) {
      Logger::Log(logger_.Get(), LOG_TRIVIA, "[RegisterSession] Adding session %1", logId);
   }
   auto inserted = sessionTable_.emplace(id, Ref<Session>(session));
   bool wasRegistered = !inserted.second;
   if (wasRegistered) {
      if (TraceEnabled()) {
         Logger::Log(logger_.Get(), LOG_TRIVIA, "[RegisterSession] Found session %1", logId);
      }
      LATTIX_ASSERT(inserted.first->second.Get() == session);
   }
   if (TraceEnabled()) {
      Logger::Log(logger_.Get(), LOG_TRIVIA, "[RegisterSession] sessionID: %1; sessions count %2",
                  logId, static_cast<uint64_t>(sessionTable_.size()));
   }
   LockGuard reapGuard(*reapLock_);
   if (wasRegistered) {
      expirationIndex_.get<ById>().erase(id);
   }
   SetExpiration(session);
}

void SessionPoolImpl::UpdateExpiration(Session* session)
{
   if (TraceEnabled()) {
      Logger::Log(logger_.Get(), LOG_TRIVIA, "[UpdateExpiration] UpdateExpiration called");
   }
   LockGuard reapGuard(*reapLock_);
   const std::string& id = session->GetId();
   std::string logId = TraceEnabled() ? GetSessionLogId(id) : std::string();
   if (TraceEnabled()) {
      Logger::Log(logger_.Get(), LOG_TRIVIA, "[UpdateExpiration] updating session %1", logId);
   }
   auto& byId = expirationIndex_.get<ById>();
   auto found = byId.find(id);
   if (found != byId.end()) {
      if (TraceEnabled()) {
         Logger::Log(logger_.Get(), LOG_TRIVIA,
                     "[UpdateExpiration] sessionID: %1 remove from expireMap", logId);
      }
      byId.erase(found);
   }
   SetExpiration(session);
}

void SessionPoolImpl::SetExpiration(Session* session)
{
   LATTIX_ASSERT(reapLock_->IsLockedByCurrentThread());
   int64_t now = Now();
   ExpirationEntry entry{session->GetId(), session->GetLastAccessTime(),
                         session->GetIdleTimeout(), session->IsInUse()};
   int64_t expiration = EntryExpiration(entry, GetIdleTimeoutFactor());
   std::string logId = TraceEnabled() ? GetSessionLogId(entry.sessionId) : std::string();
   if (TraceEnabled()) {
      Logger::Log(logger_.Get(), LOG_TRIVIA,
                  "[SetExpiration] sessionID: %1; expTime = %2, currTime = %3", logId,
                  expiration, now);
   }
   if (expiration < 0) {
      if (TraceEnabled()) {
         Logger::Log(logger_.Get(), LOG_TRIVIA, "[SetExpiration] sessionID: %1; never expires",
                     logId);
      }
      return;
   }
   bool inserted = expirationIndex_.insert(entry).second;
   LATTIX_ASSERT(inserted);
   if (TraceEnabled()) {
      Logger::Log(logger_.Get(), LOG_TRIVIA, "[SetExpiration] sessionID: %1; sessions count %2",
                  logId, static_cast<uint64_t>(expirationIndex_.size()));
   }
   if (reapTimer_ && scheduledReapTime_ <= expiration) {
      return;
   }
   CancelReapTimer();
   ScheduleTimer(std::max<int64_t>(0, expiration - now));
}

void SessionPoolImpl::CancelReapTimer()
{
   if (reapTimer_) {
      reapTimer_->Cancel();
      reapTimer_ = nullptr;
   }
}

void SessionPoolImpl::ScheduleTimer(int64_t delayMicros)
{
   LATTIX_ASSERT(reapLock_->IsLockedByCurrentThread());
   scheduledReapTime_ = SaturatingAdd(Now(), delayMicros);
   Ref<SessionPoolImpl> self(this);
   auto reap = [self](System::ScheduledItem*) { self->ReapSessions(); };
   if (!GetSessionServices()->Schedule(reap, delayMicros, reapTimer_)) {
      Logger::Log(logger_.Get(), LOG_ERROR, "no thread pool to run the session reaper");
   }
}

void SessionPoolImpl::SetIdleTimeoutFactor(float factor)
{
   idleTimeoutFactor_.store(factor);
   RefreshScheduledReap();
}

void SessionPoolImpl::RefreshScheduledReap()
{
   if (TraceEnabled()) {
      Logger::Log(logger_.Get(), LOG_TRIVIA, "[RefreshScheduledReap] RefreshScheduledReap called");
   }
   LockGuard reapGuard(*reapLock_);
   auto& byExpiration = expirationIndex_.get<ByExpiration>();
   if (byExpiration.empty()) {
      return;
   }
   int64_t now = Now();
   int64_t expiration = EntryExpiration(*byExpiration.begin(), GetIdleTimeoutFactor());
   if (reapTimer_ && scheduledReapTime_ <= expiration) {
      return;
   }
   CancelReapTimer();
   ScheduleTimer(std::max<int64_t>(0, expiration - now));
}

void SessionPoolImpl::ReapSessions()
{
   std::vector<Ref<Session>> reaped;
   {
      WriteLockGuard poolGuard(this);
      LockGuard reapGuard(*reapLock_);
      reapTimer_ = nullptr;
      int64_t now = Now();
      float factor = GetIdleTimeoutFactor();
      auto& byExpiration = expirationIndex_.get<ByExpiration>();
      auto walked = byExpiration.begin();
      for (; walked != byExpiration.end() && EntryExpiration(*walked, factor) <= now; ++walked) {
         auto registered = sessionTable_.find(walked->sessionId);
         if (registered != sessionTable_.end()) {
            reaped.push_back(std::move(registered->second));
            sessionTable_.erase(registered);
         }
      }
      byExpiration.erase(byExpiration.begin(), walked);
      if (!byExpiration.empty()) {
         ScheduleTimer(std::max<int64_t>(0, EntryExpiration(*byExpiration.begin(), factor) - now));
      }
   }
   std::string previousReason = Service::SetLogContextValue("reason", "Timeout expired");
   struct RestoreReason {
      std::string previous;
      ~RestoreReason() { Service::SetLogContextValue("reason", previous); }
   } restore{previousReason};
   for (Ref<Session>& session : reaped) {
      if (TraceEnabled()) {
         Logger::Log(logger_.Get(), LOG_TRIVIA, "[ReapSessions] Reaping session %1",
                     GetSessionLogId(session->GetId()));
      }
      session->CloseSession();
      session = nullptr;
   }
}

bool SessionPoolImpl::UnregisterSession(const std::string& sessionId)
{
   std::string logId = TraceEnabled() ? GetSessionLogId(sessionId) : std::string();
   if (TraceEnabled()) {
      Logger::Log(logger_.Get(), LOG_TRIVIA,
                  "[UnregisterSession] UnregisterSession called for session id=%1", logId);
   }
   Ref<Session> session;
   uint64_t sessionCount;
   uint64_t expirationCount;
   {
      WriteLockGuard poolGuard(this);
      LockGuard reapGuard(*reapLock_);
      auto found = sessionTable_.find(sessionId);
      if (found == sessionTable_.end()) {
         if (TraceEnabled()) {
            Logger::Log(logger_.Get(), LOG_TRIVIA, "[UnregisterSession] session %1 not found",
                        logId);
         }
         return false;
      }
      session = std::move(found->second);
      expirationIndex_.get<ById>().erase(sessionId);
      sessionTable_.erase(found);
      sessionCount = sessionTable_.size();
      expirationCount = expirationIndex_.size();
   }
   if (TraceEnabled()) {
      Logger::Log(logger_.Get(), LOG_TRIVIA,
                  "[UnregisterSession] UnregisterSession called for session id=%1; sessions count "
                  "is %2; expire sessions count %3",
                  logId, sessionCount, expirationCount);
   }
   session->CloseSession();
   return true;
}

bool SessionPoolImpl::FindSession(const std::string& sessionId, Ref<Session>& out)
{
   ReadLockGuard poolGuard(this);
   auto found = sessionTable_.find(sessionId);
   if (found == sessionTable_.end()) {
      return false;
   }
   out = found->second;
   return true;
}

void SessionPoolImpl::GetSessionsForUser(const std::string& userName,
                                         std::vector<Ref<Session>>& out)
{
   ReadLockGuard poolGuard(this);
   for (auto& entry : sessionTable_) {
      Ref<SessionAuthData> authData;
      entry.second->GetAuthData(authData);
      if (authData && authData->GetUserName() == userName) {
         out.push_back(entry.second);
      }
   }
}

void SessionPoolImpl::GetAllSessions(std::vector<Ref<Session>>& out)
{
   ReadLockGuard poolGuard(this);
   for (auto& entry : sessionTable_) {
      out.push_back(entry.second);
   }
}

void SessionPoolImpl::CollectStats(PerfCounter::LwStatsBuilder& builder)
{
   std::vector<Ref<Session>> sessions;
   GetAllSessions(sessions);
   PerfCounter::StatsNameGuard poolName(builder, "SessionPool");
   builder.AddCounter("NumSessions", static_cast<int64_t>(sessions.size()));
   PerfCounter::StatsNameGuard sessionName(builder, "Session");
   for (Ref<Session>& session : sessions) {
      PerfCounter::StatsNameGuard id(builder, "Id", session->GetId());
      PerfCounter::StatsNameGuard user(builder, "Username", GetUserNameOf(session.Get()));
      PerfCounter::StatsNameGuard client(builder, "ClientIP", session->GetUserBinding());
      session->CollectStats(builder);
   }
}

int32_t SessionPoolImpl::GetTicketTimeoutSeconds()
{
   Ref<Service::Config::View> root;
   GetSessionServices()->GetConfigRootView(root);
   int32_t seconds = kDefaultTicketTimeoutSeconds;
   if (root && root->Get(kTicketTimeoutKey, seconds)) {
      return seconds;
   }
   return kDefaultTicketTimeoutSeconds;
}

bool SessionPoolImpl::AcquireSessionTicket(const std::string& sessionId, std::string& ticket)
{
   int32_t timeoutSeconds = GetTicketTimeoutSeconds();
   WriteLockGuard poolGuard(this);
   auto found = sessionTable_.find(sessionId);
   if (found == sessionTable_.end()) {
      return false;
   }
   Session* session = found->second.Get();
   Ref<SessionTicketData> ticketData = FindTicketData(session);
   if (!ticketData) {
      ticketData = new SessionTicketData(this);
      try {
         session->SetSessionObject(SessionTicketData::OBJECT_NAME, ticketData.Get());
      } catch (const InvalidStateException&) {
         Logger::Log(logger_.Get(), LOG_ERROR, "failed to add session ticket data to session %1",
                     GetSessionLogId(sessionId));
         return false;
      }
   }
   ticket = GenerateUuid();
   ticketData->AddTicket(ticket);
   ticketTable_.emplace(ticket, sessionId);

   Ref<SessionPoolImpl> self(this);
   std::string expiring = ticket;
   auto expire = [self, expiring](System::ScheduledItem*) {
      if (LATTIX_LOG_ENABLED(self->logger_, LOG_TRIVIA)) {
         Logger::Log(self->logger_.Get(), LOG_TRIVIA, "session ticket expired");
      }
      Ref<Session> unused;
      self->UseSessionTicket(expiring, unused);
   };
   Ref<System::ScheduledItem> item;
   if (!GetSessionServices()->Schedule(expire, int64_t(timeoutSeconds) * 1000000, item)) {
      Logger::Log(logger_.Get(), LOG_ERROR, "no thread pool to expire session tickets");
   }
   return true;
}

bool SessionPoolImpl::UseSessionTicket(const std::string& ticket, Ref<Session>& out)
{
   std::string sessionId;
   {
      WriteLockGuard poolGuard(this);
      auto found = ticketTable_.find(ticket);
      if (found == ticketTable_.end()) {
         if (TraceEnabled()) {
            Logger::Log(logger_.Get(), LOG_TRIVIA, "attempt to use invalid ticket");
         }
         return false;
      }
      sessionId = found->second;
      ticketTable_.erase(found);
   }
   FindSession(sessionId, out);
   if (!out) {
      return false;
   }
   try {
      Ref<SessionTicketData> ticketData = FindTicketData(out.Get());
      if (!ticketData) {
         throw InvalidStateException();
      }
      ticketData->RemoveTicket(ticket);
   } catch (const InvalidStateException&) {
      if (TraceEnabled()) {
         Logger::Log(logger_.Get(), LOG_TRIVIA, "session %1 invalidated while using ticket",
                     GetSessionLogId(sessionId));
      }
      return false;
   }
   if (TraceEnabled()) {
      Logger::Log(logger_.Get(), LOG_TRIVIA, "used ticket for session %1",
                  GetSessionLogId(sessionId));
   }
   return true;
}

SessionTicketData::SessionTicketData(SessionPool* pool)
   : System::RWLockableObjectImpl(LOCK_RANK, 3), pool_(pool)
{
}

void SessionTicketData::CollectStats(PerfCounter::LwStatsBuilder& builder)
{
   builder.AddCounter("SessionTicket/OutstandingTickets", static_cast<int64_t>(tickets_.size()));
}

void SessionTicketData::OnSessionClosed()
{
   std::set<std::string> tickets;
   {
      ReadLockGuard guard(this);
      tickets = tickets_;
   }
   Ref<Session> session;
   for (const std::string& ticket : tickets) {
      pool_->UseSessionTicket(ticket, session);
   }
}

void SessionTicketData::AddTicket(const std::string& ticket)
{
   WriteLockGuard guard(this);
   tickets_.insert(ticket);
}

void SessionTicketData::RemoveTicket(const std::string& ticket)
{
   WriteLockGuard guard(this);
   if (tickets_.erase(ticket) == 0) {
      Logger* logger = Service::GetDefaultLogger();
      if (LATTIX_LOG_ENABLED(logger, LOG_ERROR)) {
         Logger::Log(logger, LOG_ERROR, "session ticket not found during removal");
      }
   }
}

void CreateSessionPool(Ref<SessionPool>& out)
{
   out = new SessionPoolImpl;
}

} // namespace Lattix
