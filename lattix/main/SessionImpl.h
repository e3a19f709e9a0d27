#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Lockable.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Session.h"
#include "lattix/main/SessionPool.h"

namespace Lattix {

// Every operation of a session over the lock of the concrete class.
class SessionMixin : public virtual Session, public virtual System::LockableObject {
public:
   using SessionObjectMap = std::map<std::string, Ref<SessionObject>>;

   void CollectStats(PerfCounter::LwStatsBuilder& builder) override;
   const std::string& GetId() const override { return id_; }
   void GetBindingInfo(const std::type_info& kind, Ref<System::BindingInfo>& first,
                       Ref<System::BindingInfo>& second) override;
   void GetAuthData(Ref<SessionAuthData>& out) override;
   int32_t SetAuthData(SessionAuthData* authData) override;
   std::string GetUserAgent() override;
   void SetUserAgent(const std::string& userAgent) override;
   std::string GetClientInfo() override;
   void SetClientInfo(const std::string& clientInfo) override;
   std::string GetUserBinding() override;
   void SetUserBinding(const std::string& userBinding) override;
   void GetSessionObject(const std::string& name, Ref<SessionObject>& out) override;
   void SetSessionObject(const std::string& name, SessionObject* object) override;
   void SetAttachment(Object* attachment) override;
   Ref<Object> GetAttachment() override;
   bool IsExpired() override;
   int64_t GetExpirationTime() override;
   void Touch() override { TrackUse(USE_TOUCH); }
   int64_t GetLastAccessTime() override { return lastAccess_.load(); }
   System::DateTime GetLastActiveTime() override;
   System::DateTime GetCreationTime() override;
   void BeginUse() override { TrackUse(USE_BEGIN); }
   void EndUse() override { TrackUse(USE_END); }
   bool IsInUse() override { return useCount_.load() > 0; }
   void CloseSession() override;
   bool IsClosed() override { return closed_.load(); }
   bool IsAuthenticated() override;
   int64_t GetIdleTimeout() override { return idleTimeout_.load(); }
   void SetIdleTimeout(int64_t idleTimeoutMicros) override { idleTimeout_.store(idleTimeoutMicros); }
   const std::string& GetKey() const override { return id_; }

   // Both sides must be set.
   void AddBindingInfo(System::BindingInfo* first, System::BindingInfo* second);

protected:
   SessionMixin(const std::string& id, int64_t idleTimeoutMicros, SessionPool* pool);
   ~SessionMixin() override;

   // The text form around the given identity: "<id, A, B>".
   std::string Describe(const std::string& identity) const;
   // For the destructor of the concrete class: closes a session nobody closed,
   // without logging.
   void CloseOnDestruction();

private:
   enum UseKind { USE_END = -1, USE_TOUCH = 0, USE_BEGIN = 1 };
   using BindingPair = std::pair<Ref<System::BindingInfo>, Ref<System::BindingInfo>>;

   void TrackUse(UseKind kind);
   static void NotifyClosed(const SessionObjectMap& objects, SessionAuthData* authData);
   const BindingPair* FindBindingPair(const std::type_info& kind) const;

   Ref<SessionAuthData> authData_;
   std::string userAgent_;
   std::string clientInfo_;
   std::string userBinding_;
   SessionObjectMap sessionObjects_;
   Ref<Object> attachment_;
   std::vector<BindingPair> bindingInfos_;
   const std::string id_;
   int32_t authChangeCount_;
   std::atomic<int64_t> idleTimeout_;
   std::atomic<int64_t> lastAccess_;
   System::DateTime lastActive_;
   const System::DateTime creationTime_;
   std::atomic<int32_t> useCount_;
   Ref<SessionPool> pool_;
   std::atomic<bool> closed_;
};

class SessionImpl : public SessionMixin, public System::LockableObjectImpl {
public:
   static constexpr int32_t LOCK_RANK = 2000000101;

   SessionImpl(const std::string& id, int64_t idleTimeoutMicros, SessionPool* pool);

   std::string ToString() const override { return Describe(GetSessionLogId(GetId())); }

protected:
   ~SessionImpl() override;
};

} // namespace Lattix
