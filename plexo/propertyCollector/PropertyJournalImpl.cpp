/*
 * Keeps, for one object, a sorted map from property path to a short history of versioned changes,
 * and answers from it what changed since the version a client holds. Recording a change also marks
 * the path's ancestors as CHILD, so a query walks from the top property down and can stop at the
 * first level that did not change. Handing out a version moves the counter on, so that later
 * changes compare as newer. Limits on size are met by giving up detail, after which clients see a
 * broader change or read everything again. Stored values and listeners share the journal's lock.
 */
#include "plexo/propertyCollector/PropertyJournalImpl.h"

#include <algorithm>
#include <set>
#include <utility>

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyPathSubtree.h"
#include "plexo/propertyCollector/PropertyProviderTaskTypes.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {

namespace {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Lattix::Service::Logger;

// The level is tested here, but the caller has evaluated the arguments by then, so a costly
// argument is paid for even when the message is dropped.
template <typename... Arguments>
void LogAt(Logger* logger, int32_t level, const char* format, const Arguments&... arguments)
{
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

Logger* JournalLog()
{
   return GetPropertyJournalLogger();
}

Logger* ProviderLog()
{
   return GetPropertyProviderLogger();
}

const char* OpName(int32_t op)
{
   return GetPropertyChangeOpName(op);
}

// The constructor sizes the stored values from this type's property list, so a null object or type
// has to stop here. That also means type_ must stay declared before storedValues_ in the class.
ManagedObjectType* GetObjectType(MoRef* object)
{
   LATTIX_ASSERT(object != nullptr && object->GetManagedType() != nullptr);
   return object->GetManagedType();
}

std::string GetFirstComponent(const std::string& path)
{
   std::string name;
   return PropertyPath::CopyComponentAt(path, 0, name);
}

// The merge of two real changes of one path, in order.
int32_t MergeOps(int32_t op, int32_t next)
{
   // ADD then REMOVE cancels out to EMPTY, REMOVE then ADD becomes ASSIGN because the path exists
   // at both ends, and ASSIGN after ADD stays ADD. After a cancelled pair the next op counts as
   // the first one, so ADD, REMOVE, ADD gives ADD. CHILD and DERIVED must be filtered out by the
   // caller.
   switch (op) {
   case PROPERTY_CHANGE_EMPTY:
      return next;
   case PROPERTY_CHANGE_ADD:
      return next == PROPERTY_CHANGE_REMOVE ? PROPERTY_CHANGE_EMPTY : PROPERTY_CHANGE_ADD;
   case PROPERTY_CHANGE_REMOVE:
      return next == PROPERTY_CHANGE_ADD ? PROPERTY_CHANGE_ASSIGN : next;
   case PROPERTY_CHANGE_ASSIGN:
      return next;
   default:
      LATTIX_NOT_REACHED();
   }
}

// Both sides are widened to a signed type, so a negative limit is below every size instead of
// turning into a huge unsigned number.
bool IsAtMost(size_t size, int32_t limit)
{
   return static_cast<int64_t>(size) <= static_cast<int64_t>(limit);
}

} // namespace

// --- History ---

void PropertyJournalImpl::History::Append(int32_t op, int64_t version, int32_t entryLimit)
{
   // Repeating the last op just moves its version: ASSIGN at 3 followed by ASSIGN at 5 leaves one
   // ASSIGN at 5, and a client at 2 or at 4 still reads ASSIGN. Versions must not decrease from
   // one call to the next, because GetChangeSince does a binary search on them.
   if (!entries.empty() && entries.back().op == op) {
      entries.back().version = version;
   } else {
      entries.push_back(HistoryEntry{op, version});
   }
   // The dropped entry's version becomes the base. With a limit of 2 and entries at 3, 5 and 7,
   // the entry at 3 goes and baseVersion is 3: a client at 3 can still be answered from 5 and 7, a
   // client at 2 cannot.
   if (!IsAtMost(entries.size(), entryLimit)) {
      baseVersion = entries.front().version;
      entries.erase(entries.begin());
   }
}

// Called once the entries below this path are erased. A CHILD entry would then point at detail
// that is gone, so it becomes an ASSIGN of the whole path, and neighbouring ASSIGNs join under the
// later version. ADD at 2, CHILD at 3, ASSIGN at 5 becomes ADD at 2, ASSIGN at 5.
void PropertyJournalImpl::History::Compact()
{
   if (entries.size() == 1 && entries.front().op != PROPERTY_CHANGE_CHILD) {
      return;
   }
   std::vector<HistoryEntry> compacted;
   for (const HistoryEntry& entry : entries) {
      int32_t op = entry.op == PROPERTY_CHANGE_CHILD ? PROPERTY_CHANGE_ASSIGN : entry.op;
      if (op == PROPERTY_CHANGE_ASSIGN && !compacted.empty() && compacted.back().op == PROPERTY_CHANGE_ASSIGN) {
         compacted.back().version = entry.version;
      } else {
         compacted.push_back(HistoryEntry{op, entry.version});
      }
   }
   entries.swap(compacted);
}

PropertyJournalImpl::ChangeSince PropertyJournalImpl::History::GetChangeSince(int64_t since) const
{
   // An entry newer than the client's version has been dropped, so merging the remaining ones
   // could give a wrong op. The caller gets INDIRECT with the truncated flag instead.
   if (since < baseVersion) {
      return ChangeSince{true, PROPERTY_CHANGE_INDIRECT, true};
   }
   Logger* logger = JournalLog();
   // Finds the first entry with a version strictly greater than since; a change carrying exactly
   // that version is one the client has already seen.
   auto newer = std::upper_bound(entries.begin(), entries.end(), since,
                                 [](int64_t version, const HistoryEntry& entry) { return version < entry.version; });
   if (newer == entries.end()) {
      LogAt(logger, LOG_TRIVIA, "Upper_bound return null, op=%1, return FALSE", OpName(PROPERTY_CHANGE_EMPTY));
      return ChangeSince{false, PROPERTY_CHANGE_EMPTY, false};
   }
   auto real = std::find_if(newer, entries.end(), [](const HistoryEntry& entry) {
      return IsRealPropertyChange(entry.op);
   });
   // Only marks such as CHILD or DERIVED are newer, and the last of them tells the caller whether
   // to look further down or to report a derived change.
   if (real == entries.end()) {
      int32_t last = entries.back().op;
      LogAt(logger, LOG_TRIVIA, "No real change, op=%1, return TRUE", OpName(last));
      return ChangeSince{true, last, false};
   }
   int32_t op = real->op;
   LogAt(logger, LOG_TRIVIA, "Initial real change op=%1", OpName(op));
   for (auto next = std::next(real); next != entries.end(); ++next) {
      if (IsRealPropertyChange(next->op)) {
         LogAt(logger, LOG_TRIVIA, "Merge op=%1 and nextOp=%2", OpName(op), OpName(next->op));
         op = MergeOps(op, next->op);
      }
   }
   // A path added and removed again after the client's version merges to EMPTY and counts as
   // unchanged. With ADD at 4, ASSIGN at 5 and REMOVE at 6, a client at 3 sees nothing, while a
   // client at 4 sees REMOVE.
   bool changed = op != PROPERTY_CHANGE_EMPTY;
   LogAt(logger, LOG_TRIVIA, "After while-loop, op=%1, return %2", OpName(op), changed ? "TRUE" : "FALSE");
   return ChangeSince{changed, op, false};
}

// --- PropertyJournalImpl ---

PropertyJournalImpl::PropertyJournalImpl(MoRef* object, PropertyJournalSetting* settings)
   : LockableObjectImpl(kLockRank),
     object_(object),
     type_(GetObjectType(object)),
     storedValues_(type_->GetPropertyList().size()),
     observed_(false),
     version_(1),
     overflows_(0),
     settings_(settings != nullptr ? settings : PropertyJournalSetting::Get()),
     clearedBefore_(0),
     traced_(IsTracedObject(object))
{
   listeners_.max_load_factor(1.0f);
}

PropertyJournalImpl::~PropertyJournalImpl()
{
}

void CreatePropertyJournal(MoRef* object, Lattix::Ref<PropertyJournal>& out)
{
   out = new PropertyJournalImpl(object);
}

int32_t PropertyJournalImpl::GetTraceLevel() const
{
   return traced_ ? LOG_VERBOSE : LOG_TRIVIA;
}

// Looks at the first component alone, so "a", "a.b" and "a.b.c" share the index of "a". Answers -1
// for a name the type does not have, which the lookup of watched paths tolerates and
// GetPropertyIndex does not.
int32_t PropertyJournalImpl::FindPropertyIndex(const std::string& path) const
{
   ManagedPropertyImpl* property = type_->FindProperty(GetFirstComponent(path));
   if (property == nullptr) {
      return -1;
   }
   int32_t index = property->GetIndex();
   LATTIX_ASSERT(index >= 0 && static_cast<size_t>(index) < storedValues_.size());
   return index;
}

int32_t PropertyJournalImpl::GetPropertyIndex(const std::string& path) const
{
   int32_t index = FindPropertyIndex(path);
   LATTIX_ASSERT(index >= 0);
   return index;
}

void PropertyJournalImpl::ResetStoredValue(int32_t index)
{
   LATTIX_ASSERT(index >= 0 && static_cast<size_t>(index) < storedValues_.size());
   storedValues_[static_cast<size_t>(index)] = StoredValue();
}

// Answers the version before the current one and makes sure that nothing recorded so far carries a
// larger one. From version_ 1 the first call moves it to 2 and answers 1; a second call without a
// change in between answers 1 again. A change recorded next carries 2, and the call after it
// answers 2. The answer is at least 1, which leaves 0 free to mean that the client has no base.
int64_t PropertyJournalImpl::GetVersionLocked()
{
   if (!observed_) {
      ++version_;
      observed_ = true;
   }
   return version_ - 1;
}

void PropertyJournalImpl::ClearJournal()
{
   journalEntries_.clear();
   // A point names an entry that pruning must find.
   consolidationPoints_.clear();
   // Clients holding a smaller version are sent to a full read by GetChanges. Callers clear
   // observed_ first, so the next version handed out is not below this mark and can serve as a
   // base again.
   clearedBefore_ = version_;
}

bool PropertyJournalImpl::IsInterested(const PropertyPathSet& watchedPaths, const std::string& property) const
{
   // Starts at the property itself and walks its subtree in path order, so watching "a.b" counts
   // as interest in "a". The test is by property: a listener on "a.b" is also told of a change to
   // "a.c", and GetChanges then sorts out which watched paths really changed.
   for (auto watched = watchedPaths.lower_bound(property);
        watched != watchedPaths.end() && !IsPastSubtree(*watched, property); ++watched) {
      if (PropertyPath::HasPrefix(*watched, property)) {
         return true;
      }
   }
   return false;
}

// --- Recording ---

void PropertyJournalImpl::RecordOpInt(int32_t op, const std::string& path)
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   LogAt(ProviderLog(), LOG_TRIVIA, "RecordOpInt called for %1.", path);
   // Done before any return, so that even a change that leaves no entry gets a new version from
   // the next GetVersionLocked.
   observed_ = false;
   // The empty path stands for the whole object. Forgetting everything makes clients read all
   // their paths again, so the op itself is not used.
   if (path.empty()) {
      LogAt(JournalLog(), LOG_TRIVIA, "propPath empty; _journalEntries.clear()");
      ClearJournal();
      return;
   }
   std::vector<size_t> ancestors;
   GetAncestorLengths(path, ancestors);
   if (listeners_.empty()) {
      LogAt(JournalLog(), GetTraceLevel(), "%1 _listeners.empty(), RETURN", path);
      return;
   }
   // At the limit on paths the journal starts over. The change being recorded is not entered
   // either: clearing at version 5 sends every client below 5 to a full read, which covers it, and
   // recording goes on at 6.
   if (static_cast<int64_t>(journalEntries_.size()) >= settings_->GetMaxChange()) {
      LogAt(JournalLog(), GetTraceLevel(), "Clearing journal: Unbounded growth detected during RecordOp: %1, %2",
            OpName(op), path);
      ClearJournal();
      ++version_;
      return;
   }
   // An ancestor already has a change of its own in this version, which covers this path, so there
   // is nothing to add.
   if (!RecordAncestors(path, ancestors)) {
      return;
   }
   RecordPath(op, path, ancestors);
   if ((op == PROPERTY_CHANGE_ADD || op == PROPERTY_CHANGE_REMOVE) && !ancestors.empty()) {
      // An element change also changes the array's length.
      RecordOpInt(PROPERTY_CHANGE_DERIVED, path.substr(0, ancestors.back()) + ".length");
   }
   Prune();
}

// Marks each ancestor as CHILD in the current version, from the top property down, which is the
// trail that GetPathChanges follows. Answers false when an ancestor was itself added, removed or
// assigned in this version. The marks must be in place before the path's own entry is of use,
// because a query stops at a level without a newer entry.
bool PropertyJournalImpl::RecordAncestors(const std::string& path, const std::vector<size_t>& ancestors)
{
   std::string ancestor;
   for (size_t depth = 0; depth < ancestors.size(); ++depth) {
      ancestor.assign(path, 0, ancestors[depth]);
      History& history = journalEntries_[ancestor];
      if (history.GetLastVersion() == version_) {
         if (history.GetLastOp() == PROPERTY_CHANGE_CHILD) {
            continue;
         }
         if (traced_) {
            LogAt(JournalLog(), LOG_VERBOSE, "Found %1 change on parent path %2.", OpName(history.GetLastOp()),
                  ancestor);
         }
         return false;
      }
      ValidateOp(ancestor, ancestors, history, PROPERTY_CHANGE_CHILD);
      history.Append(PROPERTY_CHANGE_CHILD, version_, settings_->GetChangeEntryLimit());
      // Pruning works on whole top-level properties, so these alone get a point, holding the
      // version of their latest change.
      if (depth == 0) {
         consolidationPoints_[ancestor] = version_;
      }
   }
   return true;
}

void PropertyJournalImpl::RecordPath(int32_t op, const std::string& path, const std::vector<size_t>& ancestors)
{
   auto entry = journalEntries_.find(path);
   if (entry == journalEntries_.end()) {
      entry = journalEntries_.emplace(path, History()).first;
   }
   // Has to come before Append, as it compares the new op with the last one in the history. It
   // just logs a wrong sequence; the op is recorded all the same.
   ValidateOp(path, ancestors, entry->second, op);
   entry->second.Append(op, version_, settings_->GetChangeEntryLimit());
   if (ancestors.empty()) {
      consolidationPoints_[path] = version_;
   }
   // The path's change in this version covers what changed below it.
   for (auto below = std::next(entry); below != journalEntries_.end() && !IsPastSubtree(below->first, path);) {
      History& history = below->second;
      if (IsBelowPath(below->first, path) && !history.entries.empty() && history.GetLastVersion() == version_) {
         // If "a.b" was assigned in version 5 and then "a" is assigned in 5 too, a client below 5
         // meets the change of "a" first and needs no entry for "a.b". Histories left empty are
         // erased; they lie below a top-level property, so no consolidation point loses its entry.
         history.entries.pop_back();
         if (history.entries.empty()) {
            below = journalEntries_.erase(below);
            continue;
         }
      }
      ++below;
   }
}

void PropertyJournalImpl::ValidateOp(const std::string& path, const std::vector<size_t>& ancestors,
                                     const History& history, int32_t op) const
{
   int64_t lastVersion = history.GetLastVersion();
   LATTIX_ASSERT(version_ >= lastVersion);
   int32_t last = history.GetLastOp();
   if (last == PROPERTY_CHANGE_EMPTY) {
      return;
   }
   // ADD has to follow REMOVE, and nothing but ADD may follow REMOVE. A sequence that breaks this
   // is excused when an ancestor was really changed since, because that may have created or
   // removed the path without an entry of its own.
   bool broken = op == PROPERTY_CHANGE_ADD ? last != PROPERTY_CHANGE_REMOVE : last == PROPERTY_CHANGE_REMOVE;
   if (!broken || HasAncestorChangeSince(path, ancestors, lastVersion)) {
      return;
   }
   Logger* logger = JournalLog();
   if (op != PROPERTY_CHANGE_ADD) {
      LogAt(logger, LOG_ERROR,
            "No other operation except ADD can follow REMOVE: invalid operations on path %1: last=%2, this=%3", path,
            OpName(last), OpName(op));
      return;
   }
   LogAt(logger, LOG_ERROR, "ADD can only follow REMOVE: invalid operations on path %1: last=%2, this=%3", path,
         OpName(last), OpName(op));
   auto entry = journalEntries_.find(path);
   if (entry == journalEntries_.end()) {
      return;
   }
   // Lists the changes below the path that are newer than its last one, to help find the provider
   // call that went wrong.
   for (auto below = std::next(entry); below != journalEntries_.end() && !IsPastSubtree(below->first, path);
        ++below) {
      const History& belowHistory = below->second;
      if (IsBelowPath(below->first, path) && belowHistory.GetLastVersion() > lastVersion) {
         LogAt(logger, LOG_ERROR,
               "INVALID operations on path %1: last=%2@v%3, this=%4@v%5 - there was operation %6@v%7 on subproperty "
               "%8",
               path, OpName(last), lastVersion, OpName(op), version_, OpName(belowHistory.GetLastOp()),
               belowHistory.GetLastVersion(), below->first);
      }
   }
}

// Only the ancestors of the path itself count: the path may be one of the
// ancestors of the path being recorded.
bool PropertyJournalImpl::HasAncestorChangeSince(const std::string& path, const std::vector<size_t>& ancestors,
                                                 int64_t version) const
{
   std::string ancestor;
   for (size_t length : ancestors) {
      if (length >= path.size()) {
         break;
      }
      ancestor.assign(path, 0, length);
      auto entry = journalEntries_.find(ancestor);
      if (entry == journalEntries_.end()) {
         continue;
      }
      for (const HistoryEntry& change : entry->second.entries) {
         // The comparison includes the version itself, since changes within one version share a
         // number and the ancestor's change may have come after the path's.
         if (IsRealPropertyChange(change.op) && change.version >= version) {
            return true;
         }
      }
   }
   return false;
}

// Folds whole properties until the map is within the threshold: the entries below a property are
// erased and its own history is compacted. If "a" had CHILD at 3 because of "a.b", it ends up with
// ASSIGN at 3, and a client at 2 watching "a.b" or "a.c" reads ASSIGN. This can report more than
// what changed but does not lose the change.
void PropertyJournalImpl::Prune()
{
   int32_t threshold = settings_->GetNumPruneThreshold();
   if (IsAtMost(journalEntries_.size(), threshold)) {
      return;
   }
   // The least recently recorded or consolidated subtrees first.
   std::vector<std::pair<int64_t, std::string>> points;
   points.reserve(consolidationPoints_.size());
   for (const auto& point : consolidationPoints_) {
      points.emplace_back(point.second, point.first);
   }
   std::stable_sort(points.begin(), points.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
   Logger* logger = JournalLog();
   for (const auto& point : points) {
      if (IsAtMost(journalEntries_.size(), threshold)) {
         return;
      }
      const std::string& path = point.second;
      auto entry = journalEntries_.find(path);
      LATTIX_ASSERT(entry != journalEntries_.end());
      size_t before = journalEntries_.size();
      for (auto below = std::next(entry); below != journalEntries_.end() && !IsPastSubtree(below->first, path);) {
         below = IsBelowPath(below->first, path) ? journalEntries_.erase(below) : std::next(below);
      }
      entry->second.Compact();
      // The property now counts as just consolidated, which puts it behind the others in the next
      // pruning.
      consolidationPoints_[path] = version_;
      LogAt(logger, GetTraceLevel(), "PRUNE(in_cur%1, _journal.size:=%2->%3); consolidated (%4, %5)", version_, before,
            journalEntries_.size(), path, point.first);
   }
   // Even with one entry per property the map is too big, so the whole journal is given up.
   if (!IsAtMost(journalEntries_.size(), threshold)) {
      LogAt(logger, GetTraceLevel(), "PRUNE(in_cur%1, _journal.size:=%2->0)", version_, journalEntries_.size());
      ClearJournal();
   }
}

void PropertyJournalImpl::RecordAndNotifyChange(const std::string& path, int32_t op)
{
   std::string property = GetFirstComponent(path);
   int32_t index = GetPropertyIndex(property);
   // A malformed path fails before anyone is told of it.
   std::vector<size_t> ancestors;
   GetAncestorLengths(path, ancestors);
   Lattix::System::LockGuard guard(*this);
   if (listeners_.empty()) {
      LogAt(ProviderLog(), GetTraceLevel(), "[RecordAndNotifyChangeInt] No listeners on %1 - bailing out",
            object_->GetId());
   } else {
      LogAt(JournalLog(), LOG_TRIVIA, "Looking for listeners on %1 for path \"%2\", base \"%3\"", object_->GetId(),
            path, property);
      // Listeners are called with the lock held and before the change is recorded; another thread
      // that reacts by asking for changes waits for the lock and then finds it. A listener must
      // not add or remove listeners from inside the call, as this loop is walking the map.
      for (const auto& listener : listeners_) {
         if (IsInterested(*listener.second, property)) {
            listener.first->NotifyChange(object_.Get(), false);
            LogAt(JournalLog(), GetTraceLevel(), "Notified a listener on %1 for path \"%2\"", object_->GetId(), path);
         }
      }
      RecordOpInt(op, path);
   }
   LogAt(ProviderLog(), LOG_TRIVIA, "[RecordAndNotifyChange] Removing stored value for property %1", property);
   // Done with or without listeners, because GetStoredValue would otherwise go on handing out the
   // value from before the change.
   ResetStoredValue(index);
}

// Records the op on the top-level property, not on the path given: an ASSIGN of "a.b.c" is entered
// as ASSIGN of "a". With no ancestors involved, an ADD or REMOVE recorded here brings no change of
// a length.
void PropertyJournalImpl::RecordOp(int32_t op, const std::string& path)
{
   std::string property = GetFirstComponent(path);
   int32_t index = GetPropertyIndex(property);
   Lattix::System::LockGuard guard(*this);
   RecordOpInt(op, property);
   LogAt(ProviderLog(), LOG_TRIVIA, "[RecordOp] Removing stored value for property %1", property);
   ResetStoredValue(index);
}

void PropertyJournalImpl::RecordInvalidate()
{
   Lattix::System::LockGuard guard(*this);
   RecordOpInt(PROPERTY_CHANGE_ASSIGN, std::string());
   LogAt(ProviderLog(), LOG_TRIVIA, "[RecordInvalidate] Removing all stored property values");
   for (StoredValue& stored : storedValues_) {
      stored = StoredValue();
   }
}

void PropertyJournalImpl::FlushChanges(const PropertyChangeMap& changes, const IndexedValues* values)
{
   // Every path is checked before anything is recorded.
   std::set<int32_t> indexes;
   std::vector<size_t> ancestors;
   for (const auto& change : changes) {
      GetAncestorLengths(change.first, ancestors);
      indexes.insert(GetPropertyIndex(change.first));
   }
   Lattix::System::LockGuard guard(*this);
   Logger* logger = ProviderLog();
   if (values == nullptr) {
      LogAt(logger, LOG_TRIVIA, "Preparing properties to invalidate");
      for (const auto& change : changes) {
         LogAt(logger, LOG_TRIVIA, "Will invalidate property %1", change.first);
      }
      for (int32_t index : indexes) {
         LogAt(logger, LOG_TRIVIA, "[RecordInvalidateNotLocked] Removing stored value for property at index %1", index);
         ResetStoredValue(index);
      }
   } else {
      // The values go in before the notifications and under the same lock, so a client that reacts
      // to the notification finds the new values together with the changes.
      LogAt(logger, LOG_TRIVIA, "Updating cached values");
      UpdateValuesInt(*values);
   }
   SendDeferredNotifications(changes);
}

// Works in two passes. The first records the changes and collects the interested listeners, each
// one once, so a listener watching three changed paths gets a single call. The second notifies
// them, when all the changes of the map are in the journal.
void PropertyJournalImpl::SendDeferredNotifications(const PropertyChangeMap& changes)
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   if (listeners_.empty()) {
      LogAt(ProviderLog(), GetTraceLevel(), "[RecordAndNotifyChangeInt] No listeners on %1 - bailing out",
            object_->GetId());
      return;
   }
   Logger* logger = JournalLog();
   for (const auto& change : changes) {
      std::string property = GetFirstComponent(change.first);
      LogAt(logger, LOG_TRIVIA, "Looking for listeners on %1 for path \"%2\", base \"%3\"", object_->GetId(),
            change.first, property);
      for (const auto& listener : listeners_) {
         if (!IsInterested(*listener.second, property)) {
            continue;
         }
         if (std::find(deferredListeners_.begin(), deferredListeners_.end(), listener.first) ==
             deferredListeners_.end()) {
            deferredListeners_.push_back(listener.first);
         }
         LogAt(logger, LOG_TRIVIA, "Deferred notified for a listener on %1 for path \"%2\"", object_->GetId(),
               change.first);
      }
      RecordOpInt(change.second, change.first);
   }
   LogAt(logger, LOG_TRIVIA, "[SendDeferredNotifications] %1.",
         deferredListeners_.empty() ? "No deferred notifications" : "Sending deferred notifications");
   for (const Lattix::Ref<ChangeListener>& listener : deferredListeners_) {
      listener->NotifyChange(object_.Get(), false);
   }
   deferredListeners_.clear();
}

// --- Listeners ---

void PropertyJournalImpl::AddListener(ChangeListener* listener, const PropertyPathSet* watchedPaths)
{
   // The map holds a reference to the listener but a bare pointer to its path set. Adding a
   // listener again replaces that pointer, so the earlier set is no longer used afterwards.
   LATTIX_ASSERT(listener != nullptr && watchedPaths != nullptr);
   Lattix::System::LockGuard guard(*this);
   listeners_[Lattix::Ref<ChangeListener>(listener)] = watchedPaths;
}

// A listener that is not registered is ignored. The local reference keeps the listener alive until
// both containers have let go of it.
void PropertyJournalImpl::RemoveListener(ChangeListener* listener)
{
   Lattix::System::LockGuard guard(*this);
   Lattix::Ref<ChangeListener> key(listener);
   deferredListeners_.erase(std::remove(deferredListeners_.begin(), deferredListeners_.end(), key),
                            deferredListeners_.end());
   listeners_.erase(key);
}

void PropertyJournalImpl::NotifyDestroyed()
{
   Lattix::System::LockGuard guard(*this);
   for (const auto& listener : listeners_) {
      // The flag tells the listener that the object is gone, where the other notifications pass
      // false.
      listener.first->NotifyChange(object_.Get(), true);
   }
   listeners_.clear();
   deferredListeners_.clear();
}

// --- Stored values ---

void PropertyJournalImpl::UpdateValuesInt(const IndexedValues& values)
{
   // The caller holds the lock. Storing a value neither records a change nor notifies anyone; when
   // an index occurs twice, the later value stays.
   for (const auto& value : values) {
      LATTIX_ASSERT(value.second.valid);
      LATTIX_ASSERT(value.first >= 0 && static_cast<size_t>(value.first) < storedValues_.size());
      LogAt(ProviderLog(), LOG_TRIVIA, "[UpdateValuesInt] Updating stored value for property at index %1",
            value.first);
      storedValues_[static_cast<size_t>(value.first)] = value.second;
   }
}

void PropertyJournalImpl::CopyStoredValues(const PropertyPathSet& paths, StoredValues& out)
{
   LATTIX_ASSERT(out.size() == storedValues_.size());
   Lattix::System::LockGuard guard(*this);
   std::string lastProperty;
   for (const std::string& path : paths) {
      CopyStoredValue(path, lastProperty, out);
   }
}

// The path set is sorted, so paths of one property come one after another and remembering the last
// name is enough to copy each value once: for "a.b", "a.c", "d" it copies "a" and "d". An unknown
// property or one without a valid value leaves the caller's entry as it was.
void PropertyJournalImpl::CopyStoredValue(const std::string& path, std::string& lastProperty,
                                          StoredValues& values) const
{
   std::string property = GetFirstComponent(path);
   if (property == lastProperty) {
      return;
   }
   lastProperty = property;
   int32_t index = FindPropertyIndex(property);
   if (index >= 0 && storedValues_[static_cast<size_t>(index)].valid) {
      values[static_cast<size_t>(index)] = storedValues_[static_cast<size_t>(index)];
   }
}

PropertyJournal::StoredValue PropertyJournalImpl::GetStoredValue(const ManagedProperty* property)
{
   // An index has a meaning only within the object's own type, so the property must be declared by
   // that type or by one it derives from.
   LATTIX_ASSERT(property != nullptr && type_->IsSubtypeOf(property->GetDeclaringType()));
   int32_t index = property->GetIndex();
   Lattix::System::LockGuard guard(*this);
   LATTIX_ASSERT(index >= 0 && static_cast<size_t>(index) < storedValues_.size());
   return storedValues_[static_cast<size_t>(index)];
}

void PropertyJournalImpl::SetStoredValue(const ManagedProperty* property, const StoredValue& value)
{
   LATTIX_ASSERT(property != nullptr && type_->IsSubtypeOf(property->GetDeclaringType()));
   Lattix::System::LockGuard guard(*this);
   UpdateValuesInt(IndexedValues{{property->GetIndex(), value}});
}

void PropertyJournalImpl::UpdateValues(const IndexedValues& values)
{
   Lattix::System::LockGuard guard(*this);
   UpdateValuesInt(values);
}

// --- Queries ---

int64_t PropertyJournalImpl::GetChanges(int64_t since, const PropertyPathSet& watchedPaths, bool partial,
                                        PropertyChangeMap& changes, StoredValues& values)
{
   LATTIX_ASSERT(values.size() == storedValues_.size());
   Lattix::System::LockGuard guard(*this);
   std::string lastProperty;
   // A version from before a clear, or from another journal of a reused
   // identifier, is no base for a delta.
   if (since == 0 || journalEntries_.empty() || since < clearedBefore_ || since > version_) {
      for (const std::string& path : watchedPaths) {
         LATTIX_ASSERT(!path.empty());
         changes.Apply(path, PROPERTY_CHANGE_INDIRECT);
         CopyStoredValue(path, lastProperty, values);
      }
      return GetVersionLocked();
   }
   // No entry carries a version above version_, so nothing can be newer than what the client has.
   if (since == version_) {
      return since;
   }
   for (const std::string& path : watchedPaths) {
      if (GetPathChanges(path, since, partial, changes)) {
         CopyStoredValue(path, lastProperty, values);
      }
   }
   // With nothing to report the client keeps its version and the counter stays where it is.
   // Otherwise, for a client at 1 that reads an ASSIGN recorded at 2, version_ moves to 3 and the
   // answer is 2.
   return changes.empty() ? since : GetVersionLocked();
}

bool PropertyJournalImpl::GetPathChanges(const std::string& path, int64_t since, bool partial,
                                         PropertyChangeMap& changes)
{
   LATTIX_ASSERT(!path.empty());
   std::vector<size_t> lengths;
   GetAncestorLengths(path, lengths);
   lengths.push_back(path.size());
   std::string prefix;
   // Goes from the top property to the path itself. A missing or unchanged level ends the search,
   // because a recorded change marks every level above it. If "a" has CHILD at 5 and "a.b" has
   // ASSIGN at 5, a client at 4 watching "a.b.c" gets ASSIGN from the second step, without a look
   // at "a.b.c".
   for (size_t length : lengths) {
      bool whole = length == path.size();
      prefix.assign(path, 0, length);
      auto entry = journalEntries_.find(prefix);
      if (entry == journalEntries_.end()) {
         return false;
      }
      ChangeSince change = entry->second.GetChangeSince(since);
      if (change.truncated) {
         ++overflows_;
         changes.Apply(path, PROPERTY_CHANGE_INDIRECT);
         return true;
      }
      if (!change.changed) {
         return false;
      }
      if (change.op == PROPERTY_CHANGE_DERIVED) {
         LATTIX_ASSERT(whole);
         changes.Apply(path, PROPERTY_CHANGE_ASSIGN);
         return true;
      }
      if (change.op != PROPERTY_CHANGE_CHILD) {
         // A change of an ancestor reaches the path as ASSIGN whatever the op was; the op itself
         // is reported when it was recorded on the path.
         changes.Apply(path, whole ? change.op : PROPERTY_CHANGE_ASSIGN);
         return true;
      }
      if (whole) {
         // Something below the watched path changed. A client that does not take partial updates
         // gets the whole path as assigned, others get the changed paths below it.
         if (!partial) {
            changes.Apply(path, PROPERTY_CHANGE_ASSIGN);
            return true;
         }
         return GetChildChanges(entry, since, changes);
      }
   }
   LATTIX_NOT_REACHED();
}

bool PropertyJournalImpl::GetChildChanges(JournalEntries::const_iterator parent, int64_t since,
                                          PropertyChangeMap& changes)
{
   const std::string& root = parent->first;
   bool entered = false;
   // The entries whose subtrees need no further look, innermost last.
   std::vector<const std::string*> skipped;
   // Reports the topmost changed paths below the root. With "a.b" and "a.b.c" both assigned and
   // "a.d" added, a walk from "a" reports "a.b" and "a.d". CHILD entries are passed through, as
   // their detail follows later in the order. The pointers in skipped refer to keys of the map, so
   // the map must not change during the walk.
   for (auto entry = std::next(parent); entry != journalEntries_.end() && !IsPastSubtree(entry->first, root);
        ++entry) {
      const std::string& path = entry->first;
      if (!IsBelowPath(path, root)) {
         continue;
      }
      while (!skipped.empty() && IsPastSubtree(path, *skipped.back())) {
         skipped.pop_back();
      }
      auto isBelow = [&](const std::string* top) { return IsBelowPath(path, *top); };
      if (std::any_of(skipped.begin(), skipped.end(), isBelow)) {
         continue;
      }
      ChangeSince change = entry->second.GetChangeSince(since);
      if (change.truncated) {
         ++overflows_;
      }
      if (!change.changed || change.op == PROPERTY_CHANGE_DERIVED) {
         skipped.push_back(&path);
         continue;
      }
      if (change.op == PROPERTY_CHANGE_CHILD) {
         continue;
      }
      // Overlapping watched paths, such as "a" and "a.b", can lead to the same entry twice; the
      // first report stands.
      if (changes.find(path) == changes.end()) {
         changes.Apply(path, change.op);
         entered = true;
      }
      skipped.push_back(&path);
   }
   return entered;
}

bool PropertyJournalImpl::MayHaveChanged(int64_t since, const PropertyPathSet& watchedPaths)
{
   Lattix::System::LockGuard guard(*this);
   if (version_ < since) {
      LogAt(JournalLog(), LOG_WARNING, "Possible moId reuse: (base%1, cur%2)", since, version_);
      return true;
   }
   if (since == 0 || journalEntries_.empty() || since < clearedBefore_) {
      return true;
   }
   // Answering true is merely a maybe: it costs the client a call to GetChanges, which may well
   // find nothing.
   if (since == version_) {
      LogAt(JournalLog(), LOG_TRIVIA, "base == cur; return TRUE: (base%1, cur%2)", since, version_);
      return true;
   }
   std::vector<size_t> lengths;
   std::string prefix;
   for (const std::string& path : watchedPaths) {
      GetAncestorLengths(path, lengths);
      lengths.push_back(path.size());
      for (size_t length : lengths) {
         prefix.assign(path, 0, length);
         auto entry = journalEntries_.find(prefix);
         // Compares the last versions and does not merge ops, so an ADD and REMOVE that cancel out
         // still give true. Changes below a watched path need no search of their own, since they
         // leave a mark on the path.
         if (entry != journalEntries_.end() && entry->second.GetLastVersion() > since) {
            return true;
         }
      }
   }
   return false;
}

int64_t PropertyJournalImpl::GetVersion()
{
   Lattix::System::LockGuard guard(*this);
   return GetVersionLocked();
}

// --- Statistics ---

size_t PropertyJournalImpl::GetEntryVersionCount() const
{
   size_t count = 0;
   for (const auto& entry : journalEntries_) {
      count += entry.second.entries.size();
   }
   return count;
}

// A rough figure: the capacity of each key plus fixed amounts per entry, version and point. Stored
// values and listeners are not included.
int64_t PropertyJournalImpl::GetTotalSize() const
{
   int64_t size = 0;
   for (const auto& entry : journalEntries_) {
      size += static_cast<int64_t>(entry.first.capacity() + 16 * entry.second.entries.size() + 48);
   }
   for (const auto& point : consolidationPoints_) {
      size += static_cast<int64_t>(point.first.capacity() + 24);
   }
   return size;
}

void PropertyJournalImpl::CollectStats(Lattix::PerfCounter::LwStatsBuilder& builder)
{
   int64_t entries;
   int64_t entryVersions;
   int64_t totalSize;
   int64_t listeners;
   int64_t overflows;
   {
      // The figures are taken together under the lock, so they belong to one state, and are handed
      // to the builder after it is released, which keeps the builder's work out of the locked
      // section.
      Lattix::System::LockGuard guard(*this);
      entries = static_cast<int64_t>(journalEntries_.size());
      entryVersions = static_cast<int64_t>(GetEntryVersionCount());
      totalSize = GetTotalSize();
      listeners = static_cast<int64_t>(listeners_.size());
      overflows = overflows_;
   }
   Lattix::PerfCounter::StatsNameGuard name(builder, PROPERTY_JOURNAL_STATS_GROUP);
   builder.AddCounter("NumJournalEntries", entries);
   builder.AddCounter("TotalEntryVersions", entryVersions);
   builder.AddCounter("TotalSize", totalSize);
   builder.AddCounter("Listeners", listeners);
   builder.AddCounter("Overflows", overflows);
}

} // namespace Plexo
