#include "plexo/propertyCollector/PropertyProviderMixin.h"

#include "plexo/typeSystem/MoRef.h"

namespace Plexo {

PropertyProviderMixin::PropertyProviderMixin(const std::string& objectId, bool cacheValues)
   : objectId_(objectId), cacheOnRead_(cacheValues), cacheValuesOnWrite_(cacheValues)
{
}

PropertyProviderMixin::~PropertyProviderMixin()
{
   MoRef* moRef = moRef_.load(std::memory_order_acquire);
   if (moRef != nullptr) {
      moRef->DecRef();
   }
}

Lattix::Ref<MoRef> PropertyProviderMixin::GetMoRef()
{
   MoRef* installed = moRef_.load(std::memory_order_acquire);
   if (installed != nullptr) {
      return Lattix::Ref<MoRef>(installed);
   }
   ManagedObjectType* type = GetManagedType();
   if (type == nullptr) {
      return Lattix::Ref<MoRef>();
   }
   Lattix::Ref<MoRef> made = MoRef::Create(type, objectId_);
   made->IncRef();
   if (!moRef_.compare_exchange_strong(installed, made.Get(), std::memory_order_acq_rel)) {
      made->DecRef();
      return Lattix::Ref<MoRef>(installed);
   }
   return made;
}

void PropertyProviderMixin::ReleaseChangeListeners()
{
}

void PropertyProviderMixin::ReportStats(Lattix::PerfCounter::LwStatsBuilder&)
{
}

void PropertyProviderMixin::BeforeWriteLockRelease()
{
   pendingChanges_.clear();
}

bool PropertyProviderMixin::RequiresWriteLock(const std::string&)
{
   return true;
}

void PropertyProviderMixin::RecordOp(int32_t op, const std::string& path)
{
   if (IsWriteLocked()) {
      pendingChanges_.push_back(RecordedChange{path, op});
   }
}

} // namespace Plexo
