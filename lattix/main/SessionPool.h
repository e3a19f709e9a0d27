#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/perfCounter/LwStatsBuilder.h"

namespace Lattix {

// The registered sessions of the process, their expiration and their tickets.
class SessionPool : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   virtual void CollectStats(PerfCounter::LwStatsBuilder& builder) = 0;
   virtual void RegisterSession(Session* session) = 0;
   virtual void UpdateExpiration(Session* session) = 0;
   virtual bool UnregisterSession(const std::string& sessionId) = 0;
   virtual void SetIdleTimeoutFactor(float factor) = 0;
   virtual float GetIdleTimeoutFactor() = 0;
   virtual bool FindSession(const std::string& sessionId, Ref<Session>& out) = 0;
   virtual void GetSessionsForUser(const std::string& userName,
                                   std::vector<Ref<Session>>& out) = 0;
   virtual void GetAllSessions(std::vector<Ref<Session>>& out) = 0;
   virtual bool AcquireSessionTicket(const std::string& sessionId, std::string& ticket) = 0;
   virtual bool UseSessionTicket(const std::string& ticket, Ref<Session>& out) = 0;

   void GetStats(PerfCounter::LwStatsBuilder& builder) override { CollectStats(builder); }

protected:
   virtual ~SessionPool() = default;
};

void CreateSessionPool(Ref<SessionPool>& out);

} // namespace Lattix
