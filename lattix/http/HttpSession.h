#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "lattix/main/Lockable.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/main/WeakLink.h"

namespace Lattix {
namespace Http {

class Response;
class SessionCounter;
struct SaturationState;

// A logged-in HTTP client: the session cookie's value bound to a logical
// session and the CSRF token the client must repeat.
class HttpSession : public virtual Object {
public:
   virtual const std::string& GetId() const = 0;
   virtual const std::string& GetCsrfToken() const = 0;
   virtual const std::string& GetSessionKey() const = 0;
   // The logical session from the application's pool; false (out untouched)
   // once the pool no longer holds it.
   virtual bool GetSession(Ref<Session>& out) = 0;
};

class HttpSessionImpl : public HttpSession, public ObjectImpl {
public:
   HttpSessionImpl(const std::string& id, const std::string& sessionKey,
                   const std::string& csrfToken);

   const std::string& GetId() const override { return id_; }
   const std::string& GetCsrfToken() const override { return csrfToken_; }
   const std::string& GetSessionKey() const override { return sessionKey_; }
   bool GetSession(Ref<Session>& out) override;

protected:
   ~HttpSessionImpl() override = default;

private:
   const std::string id_;
   const std::string sessionKey_;
   const std::string csrfToken_;
};

struct HttpSessionSettings {
   // The longest idle timeout whose microseconds fit in 64 bits.
   static constexpr int64_t MAX_SESSION_TIMEOUT_MINUTES = INT64_MAX / 60000000;

   int64_t sessionTimeout = 30; // minutes; taken when 1 to MAX_SESSION_TIMEOUT_MINUTES
   int64_t maxSessionCount = 500;
   std::string csrfTokenHeaderName = "Quandrel-CSRF-Token";
   bool timeoutPenalties = true;
};

// The process's HTTP sessions: the logical sessions created for HTTP clients,
// within a limit, and the registered (logged-in) HTTP sessions by id.
class HttpSessionMap : public ObjectImpl {
public:
   static constexpr int32_t LOCK_RANK = 2000000004;

   using OpenSessionList = std::list<std::string>;
   using OpenSessionEntry = OpenSessionList::iterator;
   // Yields the CSRF token the request carries.
   using CsrfTokenFunction = std::function<std::string()>;

   // The process has one (GetHttpSessionMap); tests build their own.
   HttpSessionMap();

   void GetHttpSessionSettings(HttpSessionSettings& out);
   void SetHttpSessionSettings(const HttpSessionSettings& settings);
   // The CSRF header's name without the map's lock, for log lines.
   std::string GetCsrfHeaderName() const;

   // A new logical session of the application's pool for an HTTP client;
   // false (out null) at the limit when no idle unauthenticated session can go.
   bool CreateSession(const std::string& key, const std::string& cookieName,
                      const std::string& csrfToken, Response* response, Ref<Session>& out);
   // Closes the oldest open session that is neither logged in nor in use.
   bool RemoveUnauthenticatedSession();
   void RegisterHttpSession(const std::string& id, const std::string& userName,
                            const std::string& sessionKey, const std::string& csrfToken);
   bool UnregisterHttpSession(const std::string& id, const std::string& userName);
   // A logical session closed: its open entry goes, and its HTTP session if
   // one is registered under id.
   bool RemoveSession(const std::string& id, const std::string& userName,
                      OpenSessionEntry position);
   // The registered session of id whose CSRF token equals the function's.
   bool LookupHttpSession(const std::string& id, const CsrfTokenFunction& csrfToken,
                          Ref<HttpSession>& out);

   // Moves the saturation state and the pool's idle-timeout scale after the
   // count of registered sessions.
   void UpdateSaturation();

   SessionCounter& GetCounter() { return *counter_; }
   const SaturationState* GetSaturation() const { return saturation_.load(); }
   size_t GetRegisteredCount();
   size_t GetOpenSessionCount();
   Service::Logger* GetLogger() const { return logger_.Get(); }

protected:
   ~HttpSessionMap() override;

private:
   OpenSessionEntry AddOpenSession(const std::string& key, size_t count, Ref<Session>& created);
   void ForgetUserSession(const std::string& userName, int64_t limit, bool penalties);

   Ref<Service::Logger> logger_;
   Ref<System::RWLockableObject> lock_;
   std::unordered_map<std::string, Ref<HttpSession>> registered_;
   std::unique_ptr<SessionCounter> counter_;
   OpenSessionList openSessions_;
   int64_t sessionTimeout_;
   int64_t maxSessionCount_;
   std::string csrfTokenHeaderName_;
   // The same name, readable without the lock (std::atomic_load).
   std::shared_ptr<const std::string> csrfHeaderShown_;
   bool timeoutPenalties_;
   std::atomic<const SaturationState*> saturation_;
};

// The map of the process, built on first use; it lives until the process exits.
HttpSessionMap& GetHttpSessionMap();

// The HTTP layer's record in every logical session the map creates, under
// "soapSessionId": it issues the session cookie at login and keeps the map's
// books at logout and close.
class HttpSessionObj : public SessionObject, public System::LockableObjectImpl {
public:
   static constexpr int32_t LOCK_RANK = 2000000002;
   static constexpr const char* OBJECT_KEY = "soapSessionId";

   HttpSessionObj(HttpSessionMap& map, const std::string& cookieName,
                  const std::string& sessionKey, const std::string& csrfToken,
                  HttpSessionMap::OpenSessionEntry openSessionsEntry, Response* response);

   void CollectStats(PerfCounter::LwStatsBuilder& builder) override;
   void OnSessionClosed() override;
   void OnAuthChanged(bool loggedIn, const std::string& userName) override;

   // Points the session's record at the response that now carries it.
   static void AttachResponse(Session* session, Response* response);

   std::string GetRegisteredId();
   std::string GetUserName();

protected:
   ~HttpSessionObj() override = default;

private:
   void SetResponse(Response* response);
   void LoggedIn(const std::string& userName);
   void LoggedOut(const std::string& userName);

   Ref<HttpSessionMap> map_;
   std::string registeredId_;
   const std::string cookieName_;
   const std::string sessionKey_;
   const std::string csrfToken_;
   std::string userName_;
   const HttpSessionMap::OpenSessionEntry openSessionsEntry_;
   // OnSessionClosed has run: the open entry is gone.
   bool closed_;
   Ref<WeakLink> response_;
};

} // namespace Http
} // namespace Lattix
