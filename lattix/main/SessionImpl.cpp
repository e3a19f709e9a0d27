#include "lattix/main/SessionImpl.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/SessionServices.h"
#include "lattix/system/LockGuard.h"

namespace Lattix {

using System::LockGuard;

int64_t ComputeSessionExpiration(int64_t lastAccess, int64_t idleTimeoutMicros, bool inUse,
                                 float factor)
{
   if (idleTimeoutMicros == -1 || inUse) {
      return -1;
   }
   float scaled = static_cast<float>(idleTimeoutMicros) * factor;
   // A product past 64 bits, or a sum past the clock's end, saturates.
   const float limit = 9223372036854775808.0f; // 2^63
   int64_t offset = !(scaled < limit) ? INT64_MAX
                    : scaled < -limit ? INT64_MIN
                                      : static_cast<int64_t>(scaled);
   return SaturatingAdd(lastAccess, offset);
}

SessionMixin::SessionMixin(const std::string& id, int64_t idleTimeoutMicros, SessionPool* pool)
   : id_(id),
     authChangeCount_(0),
     idleTimeout_(idleTimeoutMicros),
     lastAccess_(GetSessionServices()->GetMonotonicTimeMicros()),
     lastActive_(System::DateTime::GetUtcNow()),
     creationTime_(lastActive_),
     useCount_(0),
     pool_(pool),
     closed_(false)
{
}

SessionMixin::~SessionMixin() = default;

void SessionMixin::CollectStats(PerfCounter::LwStatsBuilder& builder)
{
   SessionObjectMap objects;
   {
      LockGuard guard(*this);
      objects = sessionObjects_;
   }
   for (auto& entry : objects) {
      entry.second->CollectStats(builder);
   }
}

const SessionMixin::BindingPair* SessionMixin::FindBindingPair(const std::type_info& kind) const
{
   for (const BindingPair& pair : bindingInfos_) {
      if (pair.first->GetBindingKind() == kind && pair.second->GetBindingKind() == kind) {
         return &pair;
      }
   }
   return nullptr;
}

void SessionMixin::GetBindingInfo(const std::type_info& kind, Ref<System::BindingInfo>& first,
                                  Ref<System::BindingInfo>& second)
{
   LockGuard guard(*this);
   if (!bindingInfos_.empty() && kind != typeid(System::TCPBindingInfo) &&
       kind != typeid(System::NamedPipeBindingInfo) && kind != typeid(System::SSLBindingInfo)) {
      Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
   }
   const BindingPair* pair = FindBindingPair(kind);
   first = pair != nullptr ? pair->first : nullptr;
   second = pair != nullptr ? pair->second : nullptr;
}

void SessionMixin::AddBindingInfo(System::BindingInfo* first, System::BindingInfo* second)
{
   LATTIX_ASSERT(first != nullptr);
   LATTIX_ASSERT(second != nullptr);
   LockGuard guard(*this);
   bindingInfos_.emplace_back(Ref<System::BindingInfo>(first), Ref<System::BindingInfo>(second));
}

void SessionMixin::GetAuthData(Ref<SessionAuthData>& out)
{
   LockGuard guard(*this);
   out = authData_;
}

int32_t SessionMixin::SetAuthData(SessionAuthData* authData)
{
   Ref<SessionAuthData> incoming(authData);
   Ref<SessionAuthData> previous;
   SessionObjectMap objects;
   {
      LockGuard guard(*this);
      ++authChangeCount_;
      if (incoming || authData_) {
         objects = sessionObjects_;
      }
      previous = std::move(authData_);
      authData_ = incoming;
   }
   bool authenticated = bool(incoming);
   std::string userName = authenticated ? incoming->GetUserName() : std::string();
   for (auto& entry : objects) {
      entry.second->OnAuthChanged(authenticated, userName);
   }
   LockGuard guard(*this);
   return authChangeCount_;
}

std::string SessionMixin::GetUserAgent()
{
   LockGuard guard(*this);
   return userAgent_;
}

void SessionMixin::SetUserAgent(const std::string& userAgent)
{
   LockGuard guard(*this);
   userAgent_ = userAgent;
}

std::string SessionMixin::GetClientInfo()
{
   LockGuard guard(*this);
   return clientInfo_;
}

void SessionMixin::SetClientInfo(const std::string& clientInfo)
{
   LockGuard guard(*this);
   clientInfo_ = clientInfo;
}

std::string SessionMixin::GetUserBinding()
{
   LockGuard guard(*this);
   return userBinding_;
}

void SessionMixin::SetUserBinding(const std::string& userBinding)
{
   LockGuard guard(*this);
   userBinding_ = userBinding;
}

void SessionMixin::GetSessionObject(const std::string& name, Ref<SessionObject>& out)
{
   LockGuard guard(*this);
   auto found = sessionObjects_.find(name);
   out = found != sessionObjects_.end() ? found->second : nullptr;
}

void SessionMixin::SetSessionObject(const std::string& name, SessionObject* object)
{
   Ref<SessionObject> removed;
   LockGuard guard(*this);
   if (closed_.load()) {
      throw InvalidStateException();
   }
   auto found = sessionObjects_.find(name);
   if (found == sessionObjects_.end()) {
      if (object != nullptr) {
         sessionObjects_.emplace(name, Ref<SessionObject>(object));
      }
      return;
   }
   if (object != nullptr) {
      throw AlreadyExistsException();
   }
   // Released after the guard lets the lock go (declared before it).
   removed = std::move(found->second);
   sessionObjects_.erase(found);
}

void SessionMixin::SetAttachment(Object* attachment)
{
   Ref<Object> previous;
   LockGuard guard(*this);
   previous = std::move(attachment_);
   attachment_ = attachment;
}

Ref<Object> SessionMixin::GetAttachment()
{
   LockGuard guard(*this);
   return attachment_;
}

int64_t SessionMixin::GetExpirationTime()
{
   int64_t timeout = idleTimeout_.load();
   float factor = pool_ ? pool_->GetIdleTimeoutFactor() : 1.0f;
   return ComputeSessionExpiration(lastAccess_.load(), timeout, IsInUse(), factor);
}

bool SessionMixin::IsExpired()
{
   int64_t expiration = GetExpirationTime();
   if (expiration == -1 || IsInUse()) {
      return false;
   }
   return expiration - GetSessionServices()->GetMonotonicTimeMicros() <= 0;
}

System::DateTime SessionMixin::GetLastActiveTime()
{
   LockGuard guard(*this);
   return lastActive_;
}

System::DateTime SessionMixin::GetCreationTime()
{
   LockGuard guard(*this);
   return creationTime_;
}

bool SessionMixin::IsAuthenticated()
{
   LockGuard guard(*this);
   return bool(authData_);
}

void SessionMixin::TrackUse(UseKind kind)
{
   enum { POOL_REGISTER, POOL_UPDATE, POOL_UNREGISTER } event = POOL_UPDATE;
   std::string id;
   bool tellPool;
   {
      LockGuard guard(*this);
      id = id_;
      lastActive_ = System::DateTime::GetUtcNow();
      lastAccess_.store(GetSessionServices()->GetMonotonicTimeMicros());
      if (kind == USE_END) {
         LATTIX_ASSERT(useCount_.load() > 0);
         if (useCount_.fetch_sub(1) == 1 && !authData_) {
            event = POOL_UNREGISTER;
         }
      } else if (kind == USE_BEGIN) {
         if (useCount_.fetch_add(1) == 0) {
            event = POOL_REGISTER;
         }
      }
      tellPool = pool_ && !closed_.load();
   }
   if (!tellPool) {
      return;
   }
   switch (event) {
   case POOL_REGISTER:
      pool_->RegisterSession(this);
      break;
   case POOL_UPDATE:
      pool_->UpdateExpiration(this);
      break;
   case POOL_UNREGISTER:
      pool_->UnregisterSession(id);
      break;
   }
}

void SessionMixin::NotifyClosed(const SessionObjectMap& objects, SessionAuthData* authData)
{
   for (auto& entry : objects) {
      entry.second->OnSessionClosed();
   }
   if (authData != nullptr) {
      authData->OnSessionClosed();
   }
}

void SessionMixin::CloseSession()
{
   Service::Logger* logger = Service::GetDefaultLogger();
   bool signedIn = false;
   {
      LockGuard guard(*this);
      signedIn = authData_.Get() != nullptr;
   }
   // The ID is the client's bearer secret: the line shows its digest. A caller
   // without credentials opens and ends sessions as often as it likes.
   static Service::LineThrottle uncredentialed;
   std::string prefix;
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE) && (signedIn || uncredentialed.Admit(prefix))) {
      Service::Logger::Log(logger, Service::LOG_VERBOSE, "%1CloseSession called for session; %2", prefix,
                           Describe(GetSessionLogId(id_)));
   }
   SessionObjectMap objects;
   Ref<SessionAuthData> authData;
   bool closedHere;
   {
      LockGuard guard(*this);
      objects.swap(sessionObjects_);
      authData = std::move(authData_);
      bool expected = false;
      closedHere = closed_.compare_exchange_strong(expected, true);
   }
   if (closedHere) {
      NotifyClosed(objects, authData.Get());
   }
}

void SessionMixin::CloseOnDestruction()
{
   bool expected = false;
   if (closed_.compare_exchange_strong(expected, true)) {
      NotifyClosed(sessionObjects_, authData_.Get());
   }
}

std::string SessionMixin::Describe(const std::string& identity) const
{
   std::string first;
   std::string second;
   {
      LockGuard guard(const_cast<SessionMixin&>(*this));
      const BindingPair* pair = FindBindingPair(typeid(System::TCPBindingInfo));
      if (pair == nullptr) {
         pair = FindBindingPair(typeid(System::NamedPipeBindingInfo));
      }
      if (pair != nullptr) {
         first = pair->first->ToString();
         second = pair->second->ToString();
      }
   }
   const char* separator = !first.empty() && !second.empty() ? ", " : "";
   return FormatToString("<%1, %2%3%4>", identity, first, separator, second);
}

SessionImpl::SessionImpl(const std::string& id, int64_t idleTimeoutMicros, SessionPool* pool)
   : SessionMixin(id, idleTimeoutMicros, pool), System::LockableObjectImpl(LOCK_RANK)
{
}

SessionImpl::~SessionImpl()
{
   CloseOnDestruction();
}

const std::string& CreateSession(const std::string& id, int64_t idleTimeoutMicros,
                                 Ref<Session>& out)
{
   Ref<SessionPool> pool;
   GetSessionServices()->GetSessionPool(pool);
   out = new SessionImpl(id, idleTimeoutMicros, pool.Get());
   return out->GetId();
}

} // namespace Lattix
