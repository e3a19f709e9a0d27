#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/Logger.h"
#include "lattix/main/RWLockableObjectImpl.h"
#include "lattix/main/SessionPool.h"

namespace Lattix {

class SessionPoolImpl : public SessionPool, public System::RWLockableObjectImpl {
public:
   static constexpr int32_t POOL_LOCK_RANK = 2000000100;
   static constexpr int32_t REAP_LOCK_RANK = 2000000101;

   SessionPoolImpl();

   void CollectStats(PerfCounter::LwStatsBuilder& builder) override;
   void RegisterSession(Session* session) override;
   void UpdateExpiration(Session* session) override;
   bool UnregisterSession(const std::string& sessionId) override;
   void SetIdleTimeoutFactor(float factor) override;
   float GetIdleTimeoutFactor() override { return idleTimeoutFactor_.load(); }
   bool FindSession(const std::string& sessionId, Ref<Session>& out) override;
   void GetSessionsForUser(const std::string& userName, std::vector<Ref<Session>>& out) override;
   void GetAllSessions(std::vector<Ref<Session>>& out) override;
   bool AcquireSessionTicket(const std::string& sessionId, std::string& ticket) override;
   bool UseSessionTicket(const std::string& ticket, Ref<Session>& out) override;

protected:
   ~SessionPoolImpl() override;

private:
   struct ExpirationEntry {
      std::string sessionId;
      int64_t lastAccess;
      int64_t idleTimeout;
      bool inUse;

      // The order of the index; the factor plays no part in it.
      int64_t OrderKey() const { return SaturatingAdd(lastAccess, idleTimeout); }
   };
   struct ById {};
   struct ByExpiration {};
   using ExpirationIndex = boost::multi_index_container<
      ExpirationEntry,
      boost::multi_index::indexed_by<
         boost::multi_index::hashed_unique<
            boost::multi_index::tag<ById>,
            boost::multi_index::member<ExpirationEntry, std::string, &ExpirationEntry::sessionId>>,
         boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<ByExpiration>,
            boost::multi_index::const_mem_fun<ExpirationEntry, int64_t,
                                              &ExpirationEntry::OrderKey>>>>;

   int64_t EntryExpiration(const ExpirationEntry& entry, float factor) const;
   bool TraceEnabled() const { return LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA); }
   void SetExpiration(Session* session);
   void ScheduleTimer(int64_t delayMicros);
   void CancelReapTimer();
   void RefreshScheduledReap();
   void ReapSessions();
   int32_t GetTicketTimeoutSeconds();

   std::map<std::string, std::string> ticketTable_;
   std::unordered_map<std::string, Ref<Session>> sessionTable_;
   ExpirationIndex expirationIndex_;
   Ref<System::LockableObject> reapLock_;
   Ref<Service::Logger> logger_;
   Ref<System::ScheduledItem> reapTimer_;
   int64_t scheduledReapTime_;
   std::atomic<float> idleTimeoutFactor_;
};

// The outstanding tickets of one session, kept in it as the object
// "SESSION_TICKET_DATA_KEY".
class SessionTicketData : public SessionObject, public System::RWLockableObjectImpl {
public:
   static constexpr const char* OBJECT_NAME = "SESSION_TICKET_DATA_KEY";
   static constexpr int32_t LOCK_RANK = 2000000101;

   explicit SessionTicketData(SessionPool* pool);

   void CollectStats(PerfCounter::LwStatsBuilder& builder) override;
   void OnSessionClosed() override;

   void AddTicket(const std::string& ticket);
   void RemoveTicket(const std::string& ticket);

protected:
   ~SessionTicketData() override = default;

private:
   std::set<std::string> tickets_;
   SessionPool* pool_;
};

} // namespace Lattix
