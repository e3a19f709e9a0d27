#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "plexo/propertyCollector/ChangeListener.h"
#include "plexo/propertyCollector/PropertyChangeMap.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/Primitive.h"

namespace Plexo {

class ManagedProperty;
class MoRef;

// A set of property paths in property-path order.
typedef std::set<std::string, PropertyPathLess> PropertyPathSet;

// The change history of one served object's property paths, the registry
// of the listeners that watch them, and the object's stored property values.
// Every operation but GetMoRef takes the journal's mutex.
class PropertyJournal : public virtual Lattix::Object, public Lattix::PerfCounter::LwStatsProvider {
public:
   // One property's stored value: its value, or the fault reading it gave.
   struct StoredValue {
      Lattix::Ref<Any> value;
      bool isFault = false;
      bool valid = false;
   };
   // One entry per property of the object's type, by property index.
   typedef std::vector<StoredValue> StoredValues;
   // Values to store, each at its property index.
   typedef std::vector<std::pair<int32_t, StoredValue>> IndexedValues;

   void GetStats(Lattix::PerfCounter::LwStatsBuilder& builder) override { CollectStats(builder); }

   // "NumJournalEntries", "TotalEntryVersions", "TotalSize", "Listeners" and
   // "Overflows" under "PropertyJournal".
   virtual void CollectStats(Lattix::PerfCounter::LwStatsBuilder& builder) = 0;
   // Registers the listener, or gives it a new path set; the set stays the
   // caller's and must outlive the registration.
   virtual void AddListener(ChangeListener* listener, const PropertyPathSet* watchedPaths) = 0;
   virtual void RemoveListener(ChangeListener* listener) = 0;
   // Tells every listener that the object is gone and forgets them all.
   virtual void NotifyDestroyed() = 0;
   // Records the change and notifies the interested listeners at once; the
   // path's property loses its stored value.
   virtual void RecordAndNotifyChange(const std::string& path, int32_t op) = 0;
   // Records a change of the path's property, without notifying.
   virtual void RecordOp(int32_t op, const std::string& path) = 0;
   // Forgets every recorded change and every stored value: every client
   // reads all its paths again.
   virtual void RecordInvalidate() = 0;
   // The end of a provider's write-locked section: records the map's
   // changes and notifies each interested listener once. With values
   // (non-null) they are stored; without, the changed properties lose
   // their stored values.
   virtual void FlushChanges(const PropertyChangeMap& changes, const IndexedValues* values) = 0;
   // The valid stored values of the paths' properties, at their indexes;
   // out holds one entry per property.
   virtual void CopyStoredValues(const PropertyPathSet& paths, StoredValues& out) = 0;
   virtual StoredValue GetStoredValue(const ManagedProperty* property) = 0;
   // The value must be valid.
   virtual void SetStoredValue(const ManagedProperty* property, const StoredValue& value) = 0;
   virtual void UpdateValues(const IndexedValues& values) = 0;
   // The watched paths that changed since the version, into changes, in
   // property-path order, and the valid stored values of their properties
   // into values (one entry per property); answers the version to ask from
   // next time, the given one (changes untouched) when nothing changed.
   // Since version 0, and since a version from before the journal forgot
   // its changes, every watched path reads "INDIRECT_CHANGE".
   virtual int64_t GetChanges(int64_t since, const PropertyPathSet& watchedPaths, bool partial,
                              PropertyChangeMap& changes, StoredValues& values) = 0;
   // False only when no watched path can have changed since the version.
   virtual bool MayHaveChanged(int64_t since, const PropertyPathSet& watchedPaths) = 0;
   // A version covering every change recorded so far; later changes carry
   // larger ones.
   virtual int64_t GetVersion() = 0;
   // Without locking.
   virtual MoRef* GetMoRef() = 0;
};

// A new journal for a served object (a managed object's reference).
void CreatePropertyJournal(MoRef* object, Lattix::Ref<PropertyJournal>& out);

} // namespace Plexo
