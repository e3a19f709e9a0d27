#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/DateTime.h"

namespace Lattix {

// State another layer keeps in a session under a name.
class SessionObject : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   virtual void CollectStats(PerfCounter::LwStatsBuilder& builder) = 0;
   virtual void OnSessionClosed() = 0;
   virtual void OnAuthChanged(bool authenticated, const std::string& userName)
   {
      (void)authenticated;
      (void)userName;
   }

   void GetStats(PerfCounter::LwStatsBuilder& builder) override { CollectStats(builder); }

protected:
   virtual ~SessionObject() = default;
};

class SessionAuthData : public virtual SessionObject {
public:
   virtual std::string GetUserName() = 0;
};

class SessionPool;

// One client's logical conversation with the process. Times are microseconds;
// monotonic times come from the session services' clock.
class Session : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   virtual void CollectStats(PerfCounter::LwStatsBuilder& builder) = 0;
   virtual const std::string& GetId() const = 0;
   virtual void GetBindingInfo(const std::type_info& kind, Ref<System::BindingInfo>& first,
                               Ref<System::BindingInfo>& second) = 0;
   virtual void GetAuthData(Ref<SessionAuthData>& out) = 0;
   virtual int32_t SetAuthData(SessionAuthData* authData) = 0;
   virtual std::string GetUserAgent() = 0;
   virtual void SetUserAgent(const std::string& userAgent) = 0;
   virtual std::string GetClientInfo() = 0;
   virtual void SetClientInfo(const std::string& clientInfo) = 0;
   virtual std::string GetUserBinding() = 0;
   virtual void SetUserBinding(const std::string& userBinding) = 0;
   virtual void GetSessionObject(const std::string& name, Ref<SessionObject>& out) = 0;
   virtual void SetSessionObject(const std::string& name, SessionObject* object) = 0;
   virtual void SetAttachment(Object* attachment) = 0;
   virtual Ref<Object> GetAttachment() = 0;
   virtual bool IsExpired() = 0;
   virtual int64_t GetExpirationTime() = 0;
   virtual void Touch() = 0;
   virtual int64_t GetLastAccessTime() = 0;
   virtual System::DateTime GetLastActiveTime() = 0;
   virtual System::DateTime GetCreationTime() = 0;
   virtual void BeginUse() = 0;
   virtual void EndUse() = 0;
   virtual bool IsInUse() = 0;
   virtual void CloseSession() = 0;
   virtual bool IsClosed() = 0;
   virtual bool IsAuthenticated() = 0;
   virtual int64_t GetIdleTimeout() = 0;
   virtual void SetIdleTimeout(int64_t idleTimeoutMicros) = 0;
   virtual const std::string& GetKey() const = 0;

   void GetStats(PerfCounter::LwStatsBuilder& builder) override { CollectStats(builder); }

protected:
   virtual ~Session() = default;
};

// A new session of the application's session pool; not registered until its
// first BeginUse. Returns the session's ID.
const std::string& CreateSession(const std::string& id, int64_t idleTimeoutMicros,
                                 Ref<Session>& out);

// The expiration rule shared by sessions and the pool: -1 (never) for a timeout
// of -1 or a session in use, else last access plus the timeout scaled in single
// precision and truncated, held at the ends of 64 bits instead of wrapping.
int64_t ComputeSessionExpiration(int64_t lastAccess, int64_t idleTimeoutMicros, bool inUse,
                                 float factor);

// a + b, held at INT64_MAX or INT64_MIN where the sum would wrap.
inline int64_t SaturatingAdd(int64_t a, int64_t b)
{
   int64_t sum;
   if (__builtin_add_overflow(a, b, &sum)) {
      return b > 0 ? INT64_MAX : INT64_MIN;
   }
   return sum;
}

// What a log line may show of a session ID. The ID is the client's bearer
// secret (the HTTP session cookie), so logs carry a short keyed digest of it,
// stable for the life of the process: "sid:" and 12 hexadecimal digits.
std::string GetSessionLogId(const std::string& sessionId);

} // namespace Lattix
