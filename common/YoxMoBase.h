#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lattix/main/Object.h"
#include "plexo/propertyCollector/PropertyProviderMixin.h"

class YoxMutex;

// The base of every object the agent serves through its own API: its
// registration state towards the managed-object registry, and the recording
// and counting of its property changes once the API server has started.
class YoxMoBase : public Plexo::PropertyProviderMixin, public Lattix::ObjectImpl {
public:
   enum RegistrationState : uint8_t {
      CREATED = 0,
      REGISTERED = 1,
      DESTROYED = 2,
   };

   // Records (and counts under "InventoryStats/PropertyStats/...") a change;
   // before the server has started nothing happens.
   void RecordOp(int32_t op, const std::string& path) override;
   // The flush of what the ending write hold recorded; nothing before the start.
   void BeforeWriteLockRelease() override;
   // The object goes out of service; it must be registered.
   void ReleaseChangeListeners() override;
   void NotifyDestroyed() { ReleaseChangeListeners(); }

   RegistrationState GetRegistrationState() const { return registrationState_.load(std::memory_order_acquire); }
   // By the registry: created -> registered.
   void MarkRegistered();

   // "yoxd/enablePropCache" (default true), read once per process.
   static bool IsPropCacheEnabled();
   // The counted form of a property path: each selector emptied, vm[key].state -> vm[].state.
   static std::string GetCountedPropertyPath(const std::string& path);

protected:
   // The object caches its property values when it wishes to and the setting allows it.
   YoxMoBase(const std::string& objectId, bool cacheWish);
   ~YoxMoBase() override;

private:
   std::atomic<RegistrationState> registrationState_{CREATED};
};

// The served-object base with its lock: one named YoxMutex per object, made on
// first use, and a recursion count for the holder's re-entries. There is no
// shared mode: readers exclude each other too.
class YoxMoMutexed : public YoxMoBase {
public:
   void LockRead() override;
   void LockWrite() override;
   void Unlock() override;
   // Fatal: the lock has no shared mode to upgrade from.
   bool TryUpgrade() override;
   void Downgrade() override;
   bool IsReadLocked() override;
   bool IsWriteLocked() override;
   bool IsNotLocked() override;
   bool NotifiesBeforeWriteLockRelease() override;

   // "YoxMoMutexed(<managed type>)#<id>" with the object's lock rank.
   YoxMutex* GetMutex();

protected:
   // mutexFlag: the mutex is made with its negation as owner flag.
   YoxMoMutexed(const std::string& objectId, int32_t lockRank, bool mutexFlag, bool cacheWish);
   ~YoxMoMutexed() override;

private:
   void Lock();

   // Written only by the thread that holds the mutex.
   int32_t recursionCount_ = 0;
   int32_t lockRank_;
   bool mutexFlag_;
   std::atomic<YoxMutex*> mutex_{nullptr};
};
