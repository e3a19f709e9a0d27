#pragma once

#include <cstdint>
#include <string>

#include "common/YoxMoBase.h"
#include "lattix/main/Object.h"
#include "lattix/main/Session.h"

// The base of every managed object the agent serves: the mutexed served-object
// base with the object's id and lock rank (3 for the task manager, 5 for the
// others). Reads and writes take the same re-entrant mutex.
class OvoManagedObject : public YoxMoMutexed {
public:
   static constexpr int32_t kTaskManagerLockRank = 3;
   static constexpr int32_t kLockRank = 5;

protected:
   OvoManagedObject(const std::string& objectId, int32_t lockRank);
   ~OvoManagedObject() override;
};

// The record Login attaches to the caller's API session.
class OvoSessionAuthData : public Lattix::SessionAuthData, public Lattix::ObjectImpl {
public:
   OvoSessionAuthData(const std::string& userName, bool isAdministrator);

   std::string GetUserName() override { return userName_; }
   bool IsAdministrator() const { return isAdministrator_; }

   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   void OnSessionClosed() override {}

protected:
   ~OvoSessionAuthData() override;

private:
   const std::string userName_;
   const bool isAdministrator_;
};

// The session's agent auth data; null without auth data. Auth data of another
// kind is a type mismatch.
Lattix::Ref<OvoSessionAuthData> OvoGetAgentAuthData(Lattix::SessionAuthData* authData);
