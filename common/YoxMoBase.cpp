#include "common/YoxMoBase.h"

#include "common/YoxConfig.h"
#include "common/YoxMutex.h"
#include "common/YoxPlexo.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "profiling/YoxProfiler.h"

namespace {

const char* const kPropertyStats = "/PropertyStats/";

std::atomic<bool> propCacheRead{false};
std::atomic<bool> propCacheEnabled{true};

const char* GetRecordName(int32_t op)
{
   switch (op) {
   case Plexo::PROPERTY_CHANGE_ADD:
      return "RecordAdd";
   case Plexo::PROPERTY_CHANGE_REMOVE:
      return "RecordRemove";
   case Plexo::PROPERTY_CHANGE_ASSIGN:
      return "RecordAssign";
   default:
      LATTIX_NOT_REACHED();
   }
}

} // namespace

YoxMoBase::YoxMoBase(const std::string& objectId, bool cacheWish)
   : Plexo::PropertyProviderMixin(objectId, IsPropCacheEnabled() && cacheWish)
{
}

YoxMoBase::~YoxMoBase() = default;

void YoxMoBase::RecordOp(int32_t op, const std::string& path)
{
   if (!YoxPlexo::IsServerStarted()) {
      return;
   }
   // Checked before anything is recorded: an unknown code is fatal.
   std::string counterName = std::string(kInventoryStats) + kPropertyStats + GetRecordName(op);
   Plexo::PropertyProviderMixin::RecordOp(op, path);

   Plexo::ManagedObjectType* type = GetManagedType();
   Lattix::PerfCounter::LwStatsBuilder* builder = YoxProfiler::GetCurrentStatsBuilder();
   Lattix::PerfCounter::StatsScopeGuard scope(*builder);
   Lattix::PerfCounter::StatsNameGuard operation(*builder, counterName);
   {
      Lattix::PerfCounter::StatsNameGuard className(*builder, "Class", type != nullptr ? type->GetName() : "");
      Lattix::PerfCounter::StatsNameGuard propertyPath(*builder, "PropertyPath", GetCountedPropertyPath(path));
      builder->AddCounter("Count", 1);
   }
   builder->AddCounter("Count", 1);
}

void YoxMoBase::BeforeWriteLockRelease()
{
   if (YoxPlexo::IsServerStarted()) {
      Plexo::PropertyProviderMixin::BeforeWriteLockRelease();
   }
}

void YoxMoBase::ReleaseChangeListeners()
{
   LATTIX_ASSERT(GetRegistrationState() == REGISTERED);
   Plexo::PropertyProviderMixin::ReleaseChangeListeners();
   registrationState_.store(DESTROYED, std::memory_order_release);
}

void YoxMoBase::MarkRegistered()
{
   RegistrationState expected = CREATED;
   LATTIX_ASSERT(registrationState_.compare_exchange_strong(expected, REGISTERED, std::memory_order_acq_rel));
}

bool YoxMoBase::IsPropCacheEnabled()
{
   // Read on first use without a lock: concurrent first reads read the same setting.
   if (!propCacheRead.load(std::memory_order_acquire)) {
      propCacheEnabled.store(YoxConfig::GetBool(true, "yoxd/enablePropCache"), std::memory_order_relaxed);
      propCacheRead.store(true, std::memory_order_release);
   }
   return propCacheEnabled.load(std::memory_order_relaxed);
}

std::string YoxMoBase::GetCountedPropertyPath(const std::string& path)
{
   std::string counted = path;
   size_t from = 0;
   for (;;) {
      size_t open = counted.find('[', from);
      if (open == std::string::npos) {
         break;
      }
      size_t close = counted.find(']', open + 1);
      if (close == std::string::npos) {
         break;
      }
      counted.erase(open + 1, close - open - 1);
      from = open + 1;
   }
   return counted;
}

YoxMoMutexed::YoxMoMutexed(const std::string& objectId, int32_t lockRank, bool mutexFlag, bool cacheWish)
   : YoxMoBase(objectId, cacheWish), lockRank_(lockRank), mutexFlag_(mutexFlag)
{
}

YoxMoMutexed::~YoxMoMutexed()
{
   Lattix::ObjectImpl::DecRefIfSet(mutex_.load(std::memory_order_acquire));
}

YoxMutex* YoxMoMutexed::GetMutex()
{
   YoxMutex* installed = mutex_.load(std::memory_order_acquire);
   if (installed != nullptr) {
      return installed;
   }
   Lattix::Ref<Plexo::MoRef> moRef = GetMoRef();
   LATTIX_ASSERT(moRef.Get() != nullptr);
   std::string name = "YoxMoMutexed(" + moRef->GetManagedType()->GetName() + ")#" + moRef->GetId();
   YoxMutex* made = new YoxMutex(name, lockRank_, mutexFlag_ ? 0 : 1, 0);
   made->IncRef();
   if (!mutex_.compare_exchange_strong(installed, made, std::memory_order_acq_rel)) {
      made->DecRef();
      return installed;
   }
   return made;
}

void YoxMoMutexed::Lock()
{
   YoxMutex* mutex = GetMutex();
   // Re-entry never reaches the mutex, so rank rules apply to the first hold only.
   if (mutex->IsLockedByCurrentThread()) {
      ++recursionCount_;
      return;
   }
   mutex->Lock();
}

void YoxMoMutexed::LockRead()
{
   Lock();
}

void YoxMoMutexed::LockWrite()
{
   Lock();
}

void YoxMoMutexed::Unlock()
{
   YoxMutex* mutex = GetMutex();
   LATTIX_ASSERT(mutex->IsLockedByCurrentThread());
   if (recursionCount_ > 0) {
      --recursionCount_;
      return;
   }
   BeforeWriteLockRelease();
   mutex->Unlock();
}

bool YoxMoMutexed::TryUpgrade()
{
   Lattix::Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
}

void YoxMoMutexed::Downgrade()
{
}

bool YoxMoMutexed::IsReadLocked()
{
   return GetMutex()->IsLockedByCurrentThread();
}

bool YoxMoMutexed::IsWriteLocked()
{
   return GetMutex()->IsLockedByCurrentThread();
}

bool YoxMoMutexed::IsNotLocked()
{
   return !GetMutex()->IsLockedByCurrentThread();
}

bool YoxMoMutexed::NotifiesBeforeWriteLockRelease()
{
   return true;
}
