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
#include "plexo/propertyCollector/PropertyChangeMap.h"
#include "plexo/propertyCollector/PropertyJournal.h"
#include "plexo/propertyCollector/PropertyProvider.h"
#include "plexo/typeSystem/ManagedObject.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Plexo {

class AdapterServer;
class ManagedProperty;
class Version;

// The base of every managed object published to the property collector: its
// identity, its change journal, the recording of its property changes and
// the reading of its property values.
//
// Changes of ordinary properties are recorded under the object's write
// lock: they are merged in a change map and handed to the journal in one
// batch when the write hold ends (BeforeWriteLockRelease, called by the lock
// with the hold turned into a read hold). A change recorded without the
// write lock, where RequiresWriteLock allows it, reaches the journal at once.
class PropertyProviderMixin : public PropertyProvider,
                              public virtual ManagedObject,
                              public virtual Lattix::System::RWLockableNotifiedObject {
public:
   // What a read knows of one requested path (retrieval) or of one changed
   // property (change reporting).
   struct PropertyRecord {
      // Null when the path names no property of the type.
      const ManagedProperty* property = nullptr;
      Lattix::Ref<Any> value;
      Lattix::Ref<MethodFault> fault;
      // Value or fault known.
      bool resolved = false;
      // The requested path of a retrieval.
      const std::string* path = nullptr;

      // Resolved with the stored value or fault.
      void Resolve(const PropertyJournal::StoredValue& stored)
      {
         if (stored.isFault) {
            fault = static_cast<MethodFault*>(stored.value.Get());
         } else {
            value = stored.value;
         }
         resolved = true;
      }
   };
   typedef std::vector<PropertyRecord> PropertyRecords;

   // Made from the managed type and the object id on the first call; null
   // while the object has no managed type.
   Lattix::Ref<MoRef> GetMoRef() override;
   // Every listener is told that the object is gone and forgotten.
   void ReleaseChangeListeners() override;

   void AddChangeListener(ChangeListener* listener, const PropertyPathSet* watchedPaths) override;
   void RemoveChangeListener(ChangeListener* listener) override;
   bool HasChangesSince(int64_t version, const PropertyPathSet& paths) override;
   void ReportStats(Lattix::PerfCounter::LwStatsBuilder& builder) override;

   void FetchProperty(const ManagedProperty* property, Lattix::Ref<Any>& out) override;
   bool _FetchPropertyPath(const std::string& path, bool attach, Lattix::Object* attached, bool bypassAll,
                           Lattix::Ref<Any>& out) override;
   void _RetrieveContents(const PropertyPathSet& paths, bool allowMissing, bool attach, Lattix::Object* attached,
                          bool bypassRead, Lattix::Ref<ObjectContent>& out) override;
   int64_t _GetChanges(int64_t version, const PropertyPathSet& paths, bool filterByRequestedPaths, bool partial,
                       Lattix::Ref<DataArray<Change>>& changes,
                       Lattix::Ref<DataArray<MissingProperty>>& missing) override;

   // Hands the changes recorded under the ending write hold to the journal,
   // with the changed properties' values when values are cached on write.
   void BeforeWriteLockRelease() override;
   // Whether changes of the property may be recorded only under the write
   // lock; true here.
   virtual bool RequiresWriteLock(const std::string& propertyName);
   // Keeps the change while the calling thread holds the write lock of an
   // object that defers its notifications, else hands it to the journal at
   // once. Recording an ordinary property without the write lock is fatal.
   virtual void RecordOp(int32_t op, const std::string& path);

   void RecordAdd(const std::string& path) { RecordOp(PROPERTY_CHANGE_ADD, path); }
   void RecordRemove(const std::string& path) { RecordOp(PROPERTY_CHANGE_REMOVE, path); }
   void RecordAssign(const std::string& path) { RecordOp(PROPERTY_CHANGE_ASSIGN, path); }

   // Reads the unresolved records' properties (each property once for a run
   // of records that share it), appending a stored value per read. A read
   // without the object's lock (locked false) is fatal.
   static void FetchPropertyValues(PropertyProviderMixin& object, PropertyRecords& records, bool locked,
                                   PropertyJournal::IndexedValues& out);
   // The validators and result filters of the server over the records, on
   // behalf of the call being served (fatal without one): a refusal
   // replaces the value by the validator's fault.
   static void ValidateAndFilterValues(PropertyProviderMixin& object, AdapterServer* server, bool attach,
                                       Lattix::Object* attached, bool bypassRead, PropertyRecords& records);

   const std::string& GetObjectId() const { return objectId_; }
   bool IsCacheOnRead() const { return cacheOnRead_; }
   bool IsCacheValuesOnWrite() const { return cacheValuesOnWrite_; }
   // The changes recorded under the current write hold; for the holder only.
   size_t GetPendingChangeCount() const { return pendingChanges_.size(); }
   const PropertyChangeMap& GetPendingChanges() const { return pendingChanges_; }
   // The object's journal, made for its reference on first use.
   PropertyJournal* GetJournal();
   // The reference's text form for log lines ("null" without one).
   std::string GetMoRefText();

protected:
   // Both value-caching switches take cacheValues.
   PropertyProviderMixin(const std::string& objectId, bool cacheValues);
   virtual ~PropertyProviderMixin();
   PropertyProviderMixin(const PropertyProviderMixin&) = delete;
   PropertyProviderMixin& operator=(const PropertyProviderMixin&) = delete;

private:
   bool IsCaching() const { return cacheOnRead_ || cacheValuesOnWrite_; }
   // The journal once made, else null.
   PropertyJournal* FindJournal() const { return journal_.load(std::memory_order_acquire); }
   // Invokes the property's getter on this object: timed into its
   // statistics when they are on, a slow read logged.
   void ReadPropertyValue(const ManagedProperty* property, Lattix::Ref<Any>& out);
   // The values of the changed properties, one read per property.
   void ReadChangedValues(const PropertyChangeMap& changes, PropertyJournal::IndexedValues& values);
   // One record per path; false, in the pass without the lock, at the first
   // property without a stored value.
   bool FillRetrievalRecords(const PropertyPathSet& paths, bool allowMissing, bool locked,
                             const PropertyJournal::StoredValues& stored, PropertyRecords& records);
   static Lattix::Ref<ObjectContent> BuildContents(MoRef* moRef, const PropertyRecords& records, bool allowMissing);
   // One record per changed property and the record of each change entry;
   // false, in the pass without the lock, at the first property without a
   // stored value.
   bool FillChangeRecords(const PropertyChangeMap& journalChanges, bool locked,
                          const PropertyJournal::StoredValues& stored, PropertyRecords& records,
                          std::vector<size_t>& entryRecords);
   // The entries of the changes the caller is to hear of; false when there
   // is none.
   static bool ReportChanges(const PropertyChangeMap& journalChanges, const PropertyRecords& records,
                             const std::vector<size_t>& entryRecords, const PropertyPathSet& paths,
                             bool filterByRequestedPaths, Lattix::Ref<DataArray<Change>>& changes,
                             Lattix::Ref<DataArray<MissingProperty>>& missing);
   // The change or missing entry of one reported change path.
   static void ReportChange(const PropertyRecord& record, const std::string& path, int32_t op,
                            const Version* versionFilter, DataArray<Change>& changes,
                            DataArray<MissingProperty>& missing);

   PropertyChangeMap pendingChanges_;
   std::string objectId_;
   std::atomic<MoRef*> moRef_{nullptr};
   std::atomic<PropertyJournal*> journal_{nullptr};
   bool cacheOnRead_;
   bool cacheValuesOnWrite_;
};

} // namespace Plexo
