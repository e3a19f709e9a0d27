#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyJournal.h"
#include "plexo/propertyCollector/PropertyJournalSetting.h"

namespace Plexo {

class ManagedObjectType;

class PropertyJournalImpl : public PropertyJournal, public Lattix::System::LockableObjectImpl {
public:
   static constexpr int32_t kLockRank = 1000000101;

   // The process's settings unless the caller gives others.
   explicit PropertyJournalImpl(MoRef* object, PropertyJournalSetting* settings = nullptr);

   void CollectStats(Lattix::PerfCounter::LwStatsBuilder& builder) override;
   void AddListener(ChangeListener* listener, const PropertyPathSet* watchedPaths) override;
   void RemoveListener(ChangeListener* listener) override;
   void NotifyDestroyed() override;
   void RecordAndNotifyChange(const std::string& path, int32_t op) override;
   void RecordOp(int32_t op, const std::string& path) override;
   void RecordInvalidate() override;
   void FlushChanges(const PropertyChangeMap& changes, const IndexedValues* values) override;
   void CopyStoredValues(const PropertyPathSet& paths, StoredValues& out) override;
   StoredValue GetStoredValue(const ManagedProperty* property) override;
   void SetStoredValue(const ManagedProperty* property, const StoredValue& value) override;
   void UpdateValues(const IndexedValues& values) override;
   int64_t GetChanges(int64_t since, const PropertyPathSet& watchedPaths, bool partial, PropertyChangeMap& changes,
                      StoredValues& values) override;
   bool MayHaveChanged(int64_t since, const PropertyPathSet& watchedPaths) override;
   int64_t GetVersion() override;
   MoRef* GetMoRef() override { return object_.Get(); }

protected:
   ~PropertyJournalImpl() override;

private:
   struct HistoryEntry {
      int32_t op;
      int64_t version;
   };

   // What one history tells a client at a version.
   struct ChangeSince {
      bool changed;
      int32_t op;
      bool truncated;
   };

   // One path's changes in ascending version order; changes at or before
   // the base version are no longer known.
   struct History {
      std::vector<HistoryEntry> entries;
      int64_t baseVersion = 0;

      int32_t GetLastOp() const { return entries.empty() ? PROPERTY_CHANGE_EMPTY : entries.back().op; }
      int64_t GetLastVersion() const { return entries.empty() ? baseVersion : entries.back().version; }
      void Append(int32_t op, int64_t version, int32_t entryLimit);
      void Compact();
      ChangeSince GetChangeSince(int64_t since) const;
   };

   typedef std::map<std::string, History, PropertyPathLess> JournalEntries;

   int32_t GetTraceLevel() const;
   // The index of the property that the path's first component names, -1
   // when the type has none.
   int32_t FindPropertyIndex(const std::string& path) const;
   int32_t GetPropertyIndex(const std::string& path) const;
   void ResetStoredValue(int32_t index);
   void UpdateValuesInt(const IndexedValues& values);
   int64_t GetVersionLocked();
   // Forgets every recorded change; clients older than now read everything again.
   void ClearJournal();
   // Whether a watched path lies at or below the changed path's property.
   bool IsInterested(const PropertyPathSet& watchedPaths, const std::string& property) const;
   void RecordOpInt(int32_t op, const std::string& path);
   // False when a parent's change in this version covers the path.
   bool RecordAncestors(const std::string& path, const std::vector<size_t>& ancestors);
   void RecordPath(int32_t op, const std::string& path, const std::vector<size_t>& ancestors);
   void ValidateOp(const std::string& path, const std::vector<size_t>& ancestors, const History& history,
                   int32_t op) const;
   bool HasAncestorChangeSince(const std::string& path, const std::vector<size_t>& ancestors,
                               int64_t version) const;
   void Prune();
   bool GetPathChanges(const std::string& path, int64_t since, bool partial, PropertyChangeMap& changes);
   bool GetChildChanges(JournalEntries::const_iterator parent, int64_t since, PropertyChangeMap& changes);
   // Copies the property's valid stored value unless the last path copied
   // had the same property.
   void CopyStoredValue(const std::string& path, std::string& lastProperty, StoredValues& values) const;
   void SendDeferredNotifications(const PropertyChangeMap& changes);
   size_t GetEntryVersionCount() const;
   int64_t GetTotalSize() const;

   Lattix::Ref<MoRef> object_;
   ManagedObjectType* type_;
   StoredValues storedValues_;
   JournalEntries journalEntries_;
   std::map<std::string, int64_t, PropertyPathLess> consolidationPoints_;
   bool observed_;
   int64_t version_;
   int64_t overflows_;
   std::unordered_map<Lattix::Ref<ChangeListener>, const PropertyPathSet*> listeners_;
   std::vector<Lattix::Ref<ChangeListener>> deferredListeners_;
   Lattix::Ref<PropertyJournalSetting> settings_;
   // Clients at a version below this read every watched path again.
   int64_t clearedBefore_;
   bool traced_;
};

} // namespace Plexo
