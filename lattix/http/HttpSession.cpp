/*
 * Keeps the server's HTTP sessions: it creates them up to a limit, gives each login a fresh cookie
 * id and finds the session again by that id and its CSRF token. HttpSessionMap holds two sets
 * under one lock, the open sessions by key and the logged-in ones by cookie id. Each created
 * session carries an HttpSessionObj, which turns login, logout and close into registrations and
 * removals in the map. A record's lock is taken before the map's, and the map's lock is released
 * before the pool closes a session, since closing leads back into the map.
 */
#include "lattix/http/HttpSession.h"

#include <iterator>
#include <vector>

#include "lattix/http/Cookie.h"
#include "lattix/http/Http.h"
#include "lattix/http/HttpSessionLoad.h"
#include "lattix/http/Response.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Panic.h"
#include "lattix/main/RWLockableObjectImpl.h"
#include "lattix/main/SessionPool.h"
#include "lattix/main/SessionServices.h"
#include "lattix/main/StringUtils.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/RWLockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "lib/crypto/CryptoRandom.h"

namespace Lattix {
namespace Http {

namespace {

// Fetched anew at each use and possibly null; the callers do without the pool then.
Ref<SessionPool> GetPool()
{
   Ref<SessionPool> pool;
   GetSessionServices()->GetSessionPool(pool);
   return pool;
}

// 64 bits wide on purpose: 36 minutes are 2160000000 microseconds, more than a signed 32-bit
// number holds.
constexpr int64_t MICROS_PER_MINUTE = 60000000;
// Written in hexadecimal, 20 bytes give an id of 40 characters.
constexpr size_t SESSION_ID_BYTES = 20;

struct SessionCookieFlags {
   bool httpOnly;
   bool secure;
};

// Falls back to true, the stricter setting: a flag is switched off only by a configuration that
// can be read and says so.
bool ReadCookieFlag(Service::Config::View* root, const char* path)
{
   bool value = true;
   if (root == nullptr) {
      return value;
   }
   try {
      root->Get(path, value);
   } catch (const std::exception&) {
      // Discards whatever the failed read may have left in value.
      value = true;
   }
   return value;
}

SessionCookieFlags ReadSessionCookieFlags()
{
   Ref<Service::Config::View> root;
   try {
      GetSessionServices()->GetConfigRootView(root);
   } catch (const std::exception&) {
      // A null view makes both flags below take their default.
      root = nullptr;
   }
   // The order must follow the members of SessionCookieFlags, httpOnly before secure; both are
   // bool, so a swap would compile unnoticed.
   return {ReadCookieFlag(root.Get(), "lattix/http/httpOnlySessionCookie"),
           ReadCookieFlag(root.Get(), "lattix/http/secureSessionCookie")};
}

// Read once per process.
const SessionCookieFlags& GetSessionCookieFlags()
{
   static const SessionCookieFlags flags = ReadSessionCookieFlags();
   return flags;
}

std::string NewHttpSessionId()
{
   std::vector<uint8_t> bytes(SESSION_ID_BYTES);
   // The id alone names a login to the server, so a generator that fails stops the process rather
   // than yield an id from bytes it did not fill.
   if (CryptoRandom_GetBytes(bytes.data(), bytes.size()) != 0) {
      Panic("VERIFY %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
   }
   return HexEncode(bytes);
}

} // namespace

// Keeps the key of the logical session, not a reference, so a registration does not prolong that
// session's life.
HttpSessionImpl::HttpSessionImpl(const std::string& id, const std::string& sessionKey,
                                 const std::string& csrfToken)
   : id_(id), sessionKey_(sessionKey), csrfToken_(csrfToken)
{
}

bool HttpSessionImpl::GetSession(Ref<Session>& out)
{
   Ref<SessionPool> pool = GetPool();
   // The session is looked up at each call. It can be gone while the registration still exists,
   // and the caller then gets false and must treat the login as ended.
   if (pool && pool->FindSession(sessionKey_, out)) {
      return true;
   }
   Service::Logger* logger = HttpLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
      Service::Logger::Log(logger, Service::LOG_ERROR, "Http session outlived its logical session %1",
                           GetSessionLogId(sessionKey_));
   }
   return false;
}

// Starts with usable defaults, 30 minutes and 500 sessions, until SetHttpSessionSettings replaces
// them. The CSRF header name is held twice: once under the lock with the other settings and once
// as a shared string that GetCsrfHeaderName reads without the lock.
HttpSessionMap::HttpSessionMap()
   : logger_(Service::CreateLogger("HTTP session map")),
     counter_(new SessionCounter(logger_.Get())),
     sessionTimeout_(30),
     maxSessionCount_(500),
     csrfTokenHeaderName_("Quandrel-CSRF-Token"),
     timeoutPenalties_(true),
     saturation_(GetNormalSaturationState())
{
   csrfHeaderShown_ = std::make_shared<const std::string>(csrfTokenHeaderName_);
   System::GetSystemFactory()->CreateRWLock(System::RWLockableObjectImpl::FAIR_LOCK, LOCK_RANK,
                                            lock_);
}

HttpSessionMap::~HttpSessionMap() = default;

void HttpSessionMap::GetHttpSessionSettings(HttpSessionSettings& out)
{
   System::ReadLockGuard guard(lock_.Get());
   out.sessionTimeout = sessionTimeout_;
   out.maxSessionCount = maxSessionCount_;
   out.csrfTokenHeaderName = csrfTokenHeaderName_;
   out.timeoutPenalties = timeoutPenalties_;
}

std::string HttpSessionMap::GetCsrfHeaderName() const
{
   // The loaded pointer keeps its string alive until the copy is made, even if the settings
   // replace the name meanwhile.
   return *std::atomic_load(&csrfHeaderShown_);
}

// Settings that make no sense are skipped one by one, not refused as a whole: a timeout of 0 or
// above the maximum and an empty header name leave the old value in force. A new timeout is used
// for sessions created from then on.
void HttpSessionMap::SetHttpSessionSettings(const HttpSessionSettings& settings)
{
   bool penaltiesChanged;
   {
      System::WriteLockGuard guard(lock_.Get());
      if (settings.sessionTimeout > 0 &&
          settings.sessionTimeout <= HttpSessionSettings::MAX_SESSION_TIMEOUT_MINUTES) {
         sessionTimeout_ = settings.sessionTimeout;
      }
      if (!settings.csrfTokenHeaderName.empty()) {
         csrfTokenHeaderName_ = settings.csrfTokenHeaderName;
         std::atomic_store(&csrfHeaderShown_, std::make_shared<const std::string>(csrfTokenHeaderName_));
      }
      // Taken as it is: zero or a negative number means no limit to CreateSession.
      maxSessionCount_ = settings.maxSessionCount;
      // Compared before the old value is overwritten. Only a real change leads to the work on the
      // pool below.
      penaltiesChanged = settings.timeoutPenalties != timeoutPenalties_;
      timeoutPenalties_ = settings.timeoutPenalties;
   }
   if (!penaltiesChanged) {
      return;
   }
   // The saturation work calls the pool and the logger: outside the map's lock.
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO,
                           "Session idle timeout penalties have been %1.",
                           settings.timeoutPenalties ? "enabled" : "disabled");
   }
   // Switching on applies the present load at once instead of waiting for the next login.
   // Switching off has to undo what is in force, so the pool's factor goes back to 1 and the state
   // to normal.
   if (settings.timeoutPenalties) {
      UpdateSaturation();
      return;
   }
   Ref<SessionPool> pool = GetPool();
   if (pool) {
      pool->SetIdleTimeoutFactor(1.0f);
   }
   saturation_.store(GetNormalSaturationState());
}

// Creates a session, evicting one without a login if the limit is reached, and ties it to a
// record, the response and the pool in that order. With a limit of 500, a count of 499 is let in
// directly, while at 500 an old session has to go first. If none can, the result is false and out
// is null.
bool HttpSessionMap::CreateSession(const std::string& key, const std::string& cookieName,
                                   const std::string& csrfToken, Response* response,
                                   Ref<Session>& out)
{
   Ref<Session> created;
   OpenSessionEntry position;
   size_t count;
   int64_t limit;
   {
      System::WriteLockGuard guard(lock_.Get());
      count = openSessions_.size();
      limit = maxSessionCount_;
      if (limit <= 0 || static_cast<int64_t>(count) < limit) {
         position = AddOpenSession(key, count, created);
      }
   }
   // Still null means that the limit was met. The lock is free again here, which the eviction
   // needs.
   if (created.IsNull()) {
      // Evicting closes a session, which comes back here through OnSessionClosed.
      if (!RemoveUnauthenticatedSession()) {
         // Every login of a flood past the limit meets it.
         static Service::LineThrottle throttle;
         Service::LogThrottled(throttle, logger_.Get(), Service::LOG_ERROR, "Out of HTTP sessions: Limited to %1",
                               limit);
         counter_->DumpUserCounts();
         out = nullptr;
         return false;
      }
      System::WriteLockGuard guard(lock_.Get());
      // count is the number from before the eviction and serves only the log line.
      position = AddOpenSession(key, count, created);
   }
   try {
      Ref<HttpSessionObj> record(
         new HttpSessionObj(*this, cookieName, key, csrfToken, position, response));
      // From here on the record owns position and takes the entry out when the session closes.
      created->SetSessionObject(HttpSessionObj::OBJECT_KEY, record.Get());
   } catch (...) {
      // Without a record nobody would ever remove the entry, and it would count against the limit
      // for good.
      System::WriteLockGuard guard(lock_.Get());
      openSessions_.erase(position);
      throw;
   }
   // The response holds the session in use before the pool lists it, so a
   // concurrent creation at the limit cannot evict it before its first request.
   if (response != nullptr) {
      response->SetSession(created);
   }
   Ref<SessionPool> pool = GetPool();
   if (pool) {
      pool->RegisterSession(created.Get());
   }
   out = created;
   return true;
}

// Under the write lock.
HttpSessionMap::OpenSessionEntry HttpSessionMap::AddOpenSession(const std::string& key,
                                                                size_t count,
                                                                Ref<Session>& created)
{
   // The default of 30 minutes is passed on as 1800000000 microseconds.
   Lattix::CreateSession(key, sessionTimeout_ * MICROS_PER_MINUTE, created);
   // The list keeps only the key, and the eviction finds the session in the pool by it, so both
   // must agree.
   LATTIX_ASSERT(created->GetKey() == key);
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Created session %1 (%2/%3)",
                           GetSessionLogId(key), static_cast<uint64_t>(count), maxSessionCount_);
   }
   // Appending keeps the list in order of creation, so the eviction meets the oldest session
   // first.
   return openSessions_.insert(openSessions_.end(), key);
}

// Picks the oldest session that has neither login data nor a user at the moment and takes it out
// of the pool. Returns false, with nothing changed, if there is none.
bool HttpSessionMap::RemoveUnauthenticatedSession()
{
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA,
                           "RemoveUnauthenticatedSession() called");
   }
   Ref<SessionPool> pool = GetPool();
   Ref<Session> victim;
   if (pool) {
      System::ReadLockGuard guard(lock_.Get());
      for (const std::string& key : openSessions_) {
         Ref<Session> session;
         // A listed key can be missing from the pool, for one while CreateSession has not yet
         // registered its session. Such an entry is passed over.
         if (!pool->FindSession(key, session)) {
            continue;
         }
         Ref<SessionAuthData> authData;
         session->GetAuthData(authData);
         // A session in use is spared even without a login, as its request may be the one that
         // logs in.
         if (authData || session->IsInUse()) {
            continue;
         }
         victim = session;
         break;
      }
   }
   // Also reached without a pool, and when the sessions without a login are all in use.
   if (victim.IsNull()) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "All sessions are authenticated");
      }
      return false;
   }
   std::string key = victim->GetKey();
   // The read lock has ended with its block. The closing session calls RemoveSession, which takes
   // the write lock and would wait forever for a reader on its own thread.
   pool->UnregisterSession(key);
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Removed unauthenticated session %1",
                           GetSessionLogId(key));
   }
   return true;
}

// Makes a login known under its cookie id. The counter and the saturation are updated after the
// lock is released, with limit and penalties copied under it; UpdateSaturation takes the lock
// itself.
void HttpSessionMap::RegisterHttpSession(const std::string& id, const std::string& userName,
                                         const std::string& sessionKey,
                                         const std::string& csrfToken)
{
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "RegisterHttpSession called for %1",
                           GetSessionLogId(sessionKey));
   }
   LATTIX_ASSERT(!id.empty());
   LATTIX_ASSERT(!sessionKey.empty());
   Ref<HttpSession> session(new HttpSessionImpl(id, sessionKey, csrfToken));
   int64_t limit;
   bool penalties;
   {
      System::WriteLockGuard guard(lock_.Get());
      bool inserted = registered_.emplace(id, session).second;
      // An id is registered once only; LoggedIn draws a new one for each login.
      LATTIX_ASSERT(inserted);
      limit = maxSessionCount_;
      penalties = timeoutPenalties_;
   }
   counter_->AddUserSession(userName, limit);
   if (penalties) {
      UpdateSaturation();
   }
}

// Ends a login but leaves the session in the list of open ones, where it still counts against the
// limit. An unknown id returns false before the counter is touched, so a repeated call does not
// count the user down twice.
bool HttpSessionMap::UnregisterHttpSession(const std::string& id, const std::string& userName)
{
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "UnregisterHttpSession called");
   }
   LATTIX_ASSERT(!id.empty());
   int64_t limit;
   bool penalties;
   {
      System::WriteLockGuard guard(lock_.Get());
      auto found = registered_.find(id);
      if (found == registered_.end()) {
         return false;
      }
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "UnregisterHttpSession %1",
                              GetSessionLogId(found->second->GetSessionKey()));
      }
      registered_.erase(found);
      limit = maxSessionCount_;
      penalties = timeoutPenalties_;
   }
   ForgetUserSession(userName, limit, penalties);
   return true;
}

// Called when a session closes, and only once for each position: the erase uses the stored entry
// without searching, and a second one would be undefined behaviour.
bool HttpSessionMap::RemoveSession(const std::string& id, const std::string& userName,
                                   OpenSessionEntry position)
{
   int64_t limit;
   bool penalties;
   {
      System::WriteLockGuard guard(lock_.Get());
      openSessions_.erase(position);
      // An empty id belongs to a session that never logged in. It leaves the open list, but no
      // user count changes.
      auto found = id.empty() ? registered_.end() : registered_.find(id);
      if (found == registered_.end()) {
         return false;
      }
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Removed session %1 (%2/%3)",
                              GetSessionLogId(found->second->GetSessionKey()),
                              static_cast<uint64_t>(registered_.size()), maxSessionCount_);
      }
      registered_.erase(found);
      limit = maxSessionCount_;
      penalties = timeoutPenalties_;
   }
   ForgetUserSession(userName, limit, penalties);
   return true;
}

void HttpSessionMap::ForgetUserSession(const std::string& userName, int64_t limit, bool penalties)
{
   // The count goes down first, since UpdateSaturation works from the counter's total.
   counter_->RemoveUserSession(userName, limit);
   if (penalties) {
      UpdateSaturation();
   }
}

// Both the id and the token must match. An unknown id and a wrong token give the same false with
// out empty of any match, and the token function is not called for an unknown id.
bool HttpSessionMap::LookupHttpSession(const std::string& id, const CsrfTokenFunction& csrfToken,
                                       Ref<HttpSession>& out)
{
   {
      System::ReadLockGuard guard(lock_.Get());
      auto found = registered_.find(id);
      if (found == registered_.end()) {
         return false;
      }
      // The reference keeps the entry alive after the lock is released, even if a logout removes
      // it from the map meanwhile.
      out = found->second;
   }
   // The token comes from the request: read without the map's lock.
   if (out->GetCsrfToken() != csrfToken()) {
      out = nullptr;
      return false;
   }
   return true;
}

void HttpSessionMap::UpdateSaturation()
{
   int64_t limit;
   {
      System::ReadLockGuard guard(lock_.Get());
      // Copied out so that the pool and the logger are called without the lock.
      limit = maxSessionCount_;
   }
   Ref<SessionPool> pool = GetPool();
   Http::UpdateSaturation(counter_->GetTotal(), limit, saturation_, pool.Get(), logger_.Get());
}

size_t HttpSessionMap::GetRegisteredCount()
{
   System::ReadLockGuard guard(lock_.Get());
   return registered_.size();
}

size_t HttpSessionMap::GetOpenSessionCount()
{
   System::ReadLockGuard guard(lock_.Get());
   return openSessions_.size();
}

HttpSessionMap& GetHttpSessionMap()
{
   static std::atomic<HttpSessionMap*> published{nullptr};
   HttpSessionMap* map = published.load(std::memory_order_acquire);
   // The usual path: after the first call a single atomic load is enough, and no lock is taken.
   if (map != nullptr) {
      return *map;
   }
   // Racing first callers each build one; the first published wins.
   Ref<HttpSessionMap> built(new HttpSessionMap);
   HttpSessionMap* expected = nullptr;
   // If another thread was first, expected now holds its map, and the one built here is freed when
   // built goes out of scope.
   if (published.compare_exchange_strong(expected, built.Get(), std::memory_order_acq_rel)) {
      // published is a raw pointer and counts no reference; without this the map would be
      // destroyed on return.
      built->IncRef(); // kept to process exit
      return *built;
   }
   return *expected;
}

// The record has its own lock, but the first response is set without it, as no other thread knows
// the object yet.
HttpSessionObj::HttpSessionObj(HttpSessionMap& map, const std::string& cookieName,
                               const std::string& sessionKey, const std::string& csrfToken,
                               HttpSessionMap::OpenSessionEntry openSessionsEntry,
                               Response* response)
   : System::LockableObjectImpl(LOCK_RANK),
     map_(&map),
     cookieName_(cookieName),
     sessionKey_(sessionKey),
     csrfToken_(csrfToken),
     openSessionsEntry_(openSessionsEntry),
     closed_(false)
{
   SetResponse(response);
}

void HttpSessionObj::CollectStats(PerfCounter::LwStatsBuilder& builder)
{
   (void)builder;
}

// Under the lock, or from the constructor.
void HttpSessionObj::SetResponse(Response* response)
{
   // Only a weak link is kept, so a record does not prolong the life of a response. Null clears
   // the link, and a login then finds no response to put its cookie on.
   Ref<WeakLink> link;
   if (response != nullptr) {
      response->GetWeakLink(link);
   }
   response_ = link;
}

void HttpSessionObj::OnAuthChanged(bool loggedIn, const std::string& userName)
{
   if (loggedIn) {
      LoggedIn(userName);
   } else {
      LoggedOut(userName);
   }
}

// Gives the session a new cookie id at each login, so an id from an earlier login stops working.
// The id and the flags are fetched before the lock, which keeps random numbers and configuration
// out of it.
void HttpSessionObj::LoggedIn(const std::string& userName)
{
   std::string id = NewHttpSessionId();
   const SessionCookieFlags& flags = GetSessionCookieFlags();
   System::LockGuard guard(*this);
   // A login racing the close: the closed session keeps nothing registered.
   if (closed_) {
      return;
   }
   // Done before the new response is looked at: the old login ends even if the new one cannot be
   // registered.
   if (!registeredId_.empty()) {
      map_->UnregisterHttpSession(registeredId_, userName_);
   }
   Ref<Response> response;
   // Without a live response the cookie cannot reach the client, and a registered id would be one
   // that nobody can present.
   if (response_.IsNull() || !response_->GetStrongRef(response)) {
      return;
   }
   Ref<Cookie> cookie;
   CreateCookie(cookieName_, id, cookie);
   cookie->SetHttpOnly(flags.httpOnly);
   cookie->SetSecure(flags.secure);
   // A response whose head is out refuses the cookie: nothing is registered then.
   response->AddOrReplaceCookie(cookie);
   // Stored only after the cookie was accepted. If AddOrReplaceCookie throws, the record does not
   // name an id that the map has never seen.
   registeredId_ = id;
   userName_ = userName;
   map_->RegisterHttpSession(registeredId_, userName_, sessionKey_, csrfToken_);
}

void HttpSessionObj::LoggedOut(const std::string& userName)
{
   LATTIX_ASSERT(userName.empty());
   System::LockGuard guard(*this);
   if (!registeredId_.empty()) {
      // Needs the stored name, as the one passed in is empty on logout; userName_ is therefore
      // cleared only afterwards.
      map_->UnregisterHttpSession(registeredId_, userName_);
   }
   userName_.clear();
}

void HttpSessionObj::OnSessionClosed()
{
   System::LockGuard guard(*this);
   // Makes a second close harmless to the map, whose list entry may be erased only once. Setting
   // closed_ under the same lock that LoggedIn takes means that a login either comes first and is
   // removed here, or sees the flag and registers nothing.
   if (closed_) {
      return;
   }
   closed_ = true;
   map_->RemoveSession(registeredId_, userName_, openSessionsEntry_);
}

// Points the session's record at the response of the request now being served, so that a login
// during it sets the cookie there. A session without a record is left alone.
void HttpSessionObj::AttachResponse(Session* session, Response* response)
{
   LATTIX_ASSERT(session != nullptr);
   Ref<SessionObject> object;
   session->GetSessionObject(OBJECT_KEY, object);
   if (object.IsNull()) {
      return;
   }
   HttpSessionObj* record = dynamic_cast<HttpSessionObj*>(object.Get());
   if (record == nullptr) {
      // typeid of a reference gives the type of the actual object, so the exception names what was
      // really stored under the key.
      SessionObject& found = *object.Get();
      ThrowTypeMismatch(typeid(HttpSessionObj), typeid(found));
   }
   System::LockGuard guard(*record);
   record->SetResponse(response);
}

std::string HttpSessionObj::GetRegisteredId()
{
   System::LockGuard guard(*this);
   // Returned as a copy made under the lock, since a login on another thread may replace the
   // string right after.
   return registeredId_;
}

std::string HttpSessionObj::GetUserName()
{
   System::LockGuard guard(*this);
   return userName_;
}

} // namespace Http
} // namespace Lattix
