#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Lockable.h"
#include "lattix/main/RWLockableNotifiedObject.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "plexo/propertyCollector/ChangeListener.h"
#include "plexo/typeSystem/ManagedObject.h"

namespace Plexo {

// The property-reading side of a served object.
class PropertyProvider : public virtual Lattix::Object {
public:
   // Reports the provider's named values (its change journal's sizes).
   virtual void ReportStats(Lattix::PerfCounter::LwStatsBuilder& builder) = 0;
};

// The base of every managed object published to the property collector: its
// identity and the recording of its property changes. Changes recorded under
// the object's write lock are kept until the write hold ends and then handed
// on in one batch.
//
// No change journal exists yet, so nothing follows an object's changes: a
// batch is dropped when it is handed on, a change recorded outside a write
// hold reaches nobody, and there are no values to report.
class PropertyProviderMixin : public PropertyProvider,
                              public virtual ManagedObject,
                              public virtual Lattix::System::RWLockableNotifiedObject {
public:
   // Made from the managed type and the object id on the first call; null
   // while the object has no managed type.
   Lattix::Ref<MoRef> GetMoRef() override;
   void ReleaseChangeListeners() override;
   void ReportStats(Lattix::PerfCounter::LwStatsBuilder& builder) override;
   // Hands on the changes recorded under the ending write hold.
   void BeforeWriteLockRelease() override;
   // Whether changes of the property may be recorded only under the write lock.
   virtual bool RequiresWriteLock(const std::string& propertyName);
   // Keeps the change while the calling thread holds the write lock, else
   // passes it on at once.
   virtual void RecordOp(int32_t op, const std::string& path);

   void RecordAdd(const std::string& path) { RecordOp(PROPERTY_CHANGE_ADD, path); }
   void RecordRemove(const std::string& path) { RecordOp(PROPERTY_CHANGE_REMOVE, path); }
   void RecordAssign(const std::string& path) { RecordOp(PROPERTY_CHANGE_ASSIGN, path); }

   const std::string& GetObjectId() const { return objectId_; }
   bool IsCacheOnRead() const { return cacheOnRead_; }
   bool IsCacheValuesOnWrite() const { return cacheValuesOnWrite_; }
   // The changes recorded under the current write hold; for the holder only.
   size_t GetPendingChangeCount() const { return pendingChanges_.size(); }

protected:
   // Both value-caching switches take cacheValues.
   PropertyProviderMixin(const std::string& objectId, bool cacheValues);
   virtual ~PropertyProviderMixin();
   PropertyProviderMixin(const PropertyProviderMixin&) = delete;
   PropertyProviderMixin& operator=(const PropertyProviderMixin&) = delete;

private:
   struct RecordedChange {
      std::string path;
      int32_t op;
   };

   std::vector<RecordedChange> pendingChanges_;
   std::string objectId_;
   std::atomic<MoRef*> moRef_{nullptr};
   bool cacheOnRead_;
   bool cacheValuesOnWrite_;
};

} // namespace Plexo
