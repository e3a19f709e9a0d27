#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyPathResolution.h"
#include "plexo/propertyCollector/PropertyProviderMixin.h"
#include "plexo/propertyCollector/PropertyProviderTaskTypes.h"
#include "plexo/propertyCollector/ProviderReadLock.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

// Reporting the changes of a set of paths since a journal version, with the
// current values of the changed properties.

namespace Plexo {

namespace {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::Logger;
using Change = Core::PropertyCollector::Change;
using MissingProperty = Core::PropertyCollector::MissingProperty;

constexpr size_t NAME_RESERVE = 54;

// The requested paths that a change lies under, and the last change
// reported under each.
struct RequestedEntry {
   const std::string* requested;
   const std::string* lastChange;
};

// Decides which of one property's change entries are reported.
class ChangeSelector {
public:
   ChangeSelector(const PropertyPathSet& paths, const std::string& propertyName, bool filterByRequestedPaths)
      : paths_(paths), cursor_(paths.lower_bound(propertyName)), filter_(filterByRequestedPaths)
   {
   }

   bool Select(const std::string& change)
   {
      return filter_ ? SelectUnderRequested(change) : SelectOutsideReported(change);
   }

private:
   // A change inside one already reported is covered by it.
   bool SelectOutsideReported(const std::string& change)
   {
      if (lastReported_ != nullptr && PropertyPath::HasPrefix(change, *lastReported_)) {
         return false;
      }
      lastReported_ = &change;
      return true;
   }

   // Requested paths and changes both come in path order: the requested
   // paths a change lies under are pushed as the walk reaches them.
   bool SelectUnderRequested(const std::string& change)
   {
      while (!stack_.empty() && !PropertyPath::HasPrefix(change, *stack_.back().requested)) {
         stack_.pop_back();
      }
      bool pushed = false;
      for (; cursor_ != paths_.end(); ++cursor_) {
         if (PropertyPath::HasPrefix(change, *cursor_)) {
            stack_.push_back(RequestedEntry{&*cursor_, &change});
            pushed = true;
         } else if (PropertyPath::Compare(*cursor_, change) >= 0) {
            break;
         }
      }
      // The journal reports only changes at or below requested paths.
      LATTIX_ASSERT(!stack_.empty());
      if (pushed) {
         return true;
      }
      RequestedEntry& top = stack_.back();
      if (PropertyPath::HasPrefix(change, *top.lastChange)) {
         return false;
      }
      top.lastChange = &change;
      return true;
   }

   const PropertyPathSet& paths_;
   PropertyPathSet::const_iterator cursor_;
   bool filter_;
   const std::string* lastReported_ = nullptr;
   std::vector<RequestedEntry> stack_;
};

Change::Op MapOp(int32_t op, bool resolved)
{
   switch (op) {
   case PROPERTY_CHANGE_ADD:
      return Change::Op::add;
   case PROPERTY_CHANGE_REMOVE:
      return Change::Op::remove;
   case PROPERTY_CHANGE_ASSIGN:
      return Change::Op::assign;
   case PROPERTY_CHANGE_INDIRECT:
      return resolved ? Change::Op::assign : Change::Op::indirectRemove;
   default:
      LATTIX_NOT_REACHED();
   }
}

const std::string& GetPropertyName(const std::string& path, std::string& name)
{
   return PropertyPath::CopyComponentAt(path, 0, name);
}

} // namespace

int64_t PropertyProviderMixin::_GetChanges(int64_t version, const PropertyPathSet& paths, bool filterByRequestedPaths,
                                           bool partial, Lattix::Ref<DataArray<Change>>& changes,
                                           Lattix::Ref<DataArray<MissingProperty>>& missing)
{
   Logger* logger = GetPropertyProviderLogger();
   int32_t traceLevel = IsTracedObject(GetMoRef().Get()) ? LOG_VERBOSE : LOG_TRIVIA;
   if (LATTIX_LOG_ENABLED(logger, traceLevel)) {
      Logger::Log(logger, traceLevel, "[_GetChanges] _GetChanges called on %1 with version %2", objectId_, version);
   }
   if (paths.empty()) {
      Logger* defaultLogger = Lattix::Service::GetDefaultLogger();
      if (LATTIX_LOG_ENABLED(defaultLogger, LOG_ERROR)) {
         Logger::Log(defaultLogger, LOG_ERROR, "_GetChanges received an empty property set");
      }
      LATTIX_ASSERT(!paths.empty());
   }
   if (!IsCaching() && !GetJournal()->MayHaveChanged(version, paths)) {
      return version;
   }
   size_t propertyCount = GetManagedType()->GetPropertyList().size();
   PropertyRecords records;
   records.reserve(paths.size());
   PropertyJournal::StoredValues stored(propertyCount);
   PropertyChangeMap journalChanges;
   // The record of each change entry, in path order.
   std::vector<size_t> entryRecords;
   bool locked = !IsCaching();
   std::optional<ProviderReadLock> lock;
   int64_t newVersion = version;
   for (;;) {
      if (locked) {
         lock.emplace(*this, "Get properties: took %1 microseconds, %2 (hh:mm:ss.us), to lock %3");
      }
      newVersion = GetJournal()->GetChanges(version, paths, partial, journalChanges, stored);
      if (newVersion == version) {
         if (LATTIX_LOG_ENABLED(logger, LOG_TRIVIA)) {
            Logger::Log(logger, LOG_TRIVIA, "No new chages, bailing out.");
         }
         return version;
      }
      if (FillChangeRecords(journalChanges, locked, stored, records, entryRecords)) {
         break;
      }
      journalChanges.clear();
      records.clear();
      entryRecords.clear();
      stored.assign(propertyCount, PropertyJournal::StoredValue());
      locked = true;
   }
   PropertyJournal::IndexedValues values;
   FetchPropertyValues(*this, records, locked, values);
   if (cacheOnRead_ && !values.empty()) {
      GetJournal()->UpdateValues(values);
   }
   lock.reset();
   AdapterServer* server = GetManagedObjectResolver();
   LATTIX_ASSERT(server != nullptr);
   ValidateAndFilterValues(*this, server, false, nullptr, false, records);

   Lattix::Ref<DataArray<Change>> changeSet;
   Lattix::Ref<DataArray<MissingProperty>> missingSet;
   if (!ReportChanges(journalChanges, records, entryRecords, paths, filterByRequestedPaths, changeSet, missingSet)) {
      return version;
   }
   changes = changeSet;
   missing = missingSet;
   return newVersion;
}

bool PropertyProviderMixin::ReportChanges(const PropertyChangeMap& journalChanges, const PropertyRecords& records,
                                          const std::vector<size_t>& entryRecords, const PropertyPathSet& paths,
                                          bool filterByRequestedPaths, Lattix::Ref<DataArray<Change>>& changes,
                                          Lattix::Ref<DataArray<MissingProperty>>& missing)
{
   changes = Change::CreateArray();
   changes->Reserve(static_cast<int32_t>(journalChanges.size()));
   missing = MissingProperty::CreateArray();
   Activation* current = GetCurrentSession();
   const Version* versionFilter = current != nullptr ? current->GetVersion() : nullptr;
   std::vector<ChangeSelector> selectors;
   selectors.reserve(records.size());
   for (const PropertyRecord& record : records) {
      selectors.emplace_back(paths, record.property->GetName(), filterByRequestedPaths);
   }
   // In path order, each entry with its property's record.
   size_t entryIndex = 0;
   for (const auto& change : journalChanges) {
      size_t recordIndex = entryRecords[entryIndex++];
      if (selectors[recordIndex].Select(change.first)) {
         ReportChange(records[recordIndex], change.first, change.second, versionFilter, *changes, *missing);
      }
   }
   return changes->GetLength() != 0 || missing->GetLength() != 0;
}

bool PropertyProviderMixin::FillChangeRecords(const PropertyChangeMap& journalChanges, bool locked,
                                              const PropertyJournal::StoredValues& stored, PropertyRecords& records,
                                              std::vector<size_t>& entryRecords)
{
   Logger* logger = GetPropertyProviderLogger();
   ManagedObjectType* type = GetManagedType();
   std::string name;
   name.reserve(NAME_RESERVE);
   // One record per property, also for a property whose name continues
   // another's with a digit: its entries sort among the other's.
   std::unordered_map<const ManagedProperty*, size_t> recordOf;
   entryRecords.reserve(journalChanges.size());
   for (const auto& entry : journalChanges) {
      if (LATTIX_LOG_ENABLED(logger, LOG_TRIVIA)) {
         Logger::Log(logger, LOG_TRIVIA, "Found %1 change on property %2", GetPropertyChangeOpName(entry.second),
                     entry.first);
      }
      LATTIX_ASSERT(!entry.first.empty());
      const ManagedProperty* property = type->FindProperty(GetPropertyName(entry.first, name));
      LATTIX_ASSERT(property != nullptr);
      auto known = recordOf.emplace(property, records.size());
      entryRecords.push_back(known.first->second);
      if (!known.second) {
         continue;
      }
      records.emplace_back();
      PropertyRecord& record = records.back();
      record.property = property;
      const PropertyJournal::StoredValue& cached = stored[static_cast<size_t>(property->GetIndex())];
      if (cached.valid) {
         record.Resolve(cached);
      } else if (!locked) {
         return false;
      }
   }
   return true;
}

void PropertyProviderMixin::ReportChange(const PropertyRecord& record, const std::string& path, int32_t op,
                                         const Version* versionFilter, DataArray<Change>& changes,
                                         DataArray<MissingProperty>& missing)
{
   if (!record.fault.IsNull()) {
      Lattix::Ref<MissingProperty> entry(MissingProperty::Create());
      entry->SetPath(path);
      entry->SetFault(record.fault.Get());
      missing.Append(entry.Get());
      return;
   }
   Lattix::Ref<Any> value;
   bool resolved = false;
   try {
      resolved = ResolvePathValue(record.value.Get(), record.property, path, versionFilter, value,
                                  op == PROPERTY_CHANGE_REMOVE);
   } catch (const InvisiblePropertyException&) {
      // Hidden from the caller's version.
      return;
   } catch (const Core::InvalidProperty::Exception&) {
      // The journal records only paths that fit the schema.
      LATTIX_NOT_REACHED();
   }
   Lattix::Ref<Change> entry(Change::Create());
   entry->SetName(path);
   entry->SetOp(MapOp(op, resolved));
   if (op != PROPERTY_CHANGE_REMOVE) {
      entry->SetVal(value.Get());
   }
   changes.Append(entry.Get());
}

} // namespace Plexo
