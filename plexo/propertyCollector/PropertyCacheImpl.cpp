/*
 * Keeps a client-side copy of remote objects' properties and trims incoming change sets to what
 * really changed. ApplyUpdates sends each change down one of two paths: a whole assignment is
 * compared with the cached value and may be split into path-level changes, while a partial change
 * is applied inside the cached value. Partial changes that fail are retried once the rest of their
 * set has been applied. One lock covers the objects and the listeners, and is held during the
 * whole of ApplyUpdates. The change sets are edited while they are walked, so the helpers move the
 * caller's index to match.
 */
#include "plexo/propertyCollector/PropertyCacheImpl.h"

#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyPathChange.h"
#include "plexo/propertyCollector/PropertyPathResolution.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/ValueDiff.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;
using Change = Core::PropertyCollector::Change;
using ObjectUpdate = Core::PropertyCollector::ObjectUpdate;

// The level is checked before formatting, but the arguments are evaluated at every call, so costly
// ones are paid for even when the level is off.
template <class... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Logger* logger = GetPropertyCacheLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_WARNING;

// A partial change names something below a top-level property.
bool IsPartial(const std::string& path)
{
   // For example "config.name" and "disk[2]" are partial, while "config" is not.
   return path.find_first_of(".[") != std::string::npos;
}

// Searches by identity because erasures and replacements may have shifted positions since the
// change was deferred.
void EraseChange(DataArray<Change>* changeSet, const Change* change)
{
   for (int32_t i = 0; i < changeSet->GetLength(); ++i) {
      if (changeSet->GetAt(i) == change) {
         changeSet->EraseAt(i);
         return;
      }
   }
}

std::string TypeNameOf(const Any* value)
{
   return value != nullptr ? value->GetType()->GetName() : std::string("(null)");
}

} // namespace

PropertyCacheImpl::PropertyCacheImpl(bool coarseConversion) : coarseConversion_(coarseConversion)
{
   Lattix::System::SystemFactory* factory = Lattix::System::GetSystemFactory();
   factory->CreateMutex(factory->GetDefaultLockRank(), lock_);
}

// Leaves wait for a second pass, so an object that has both a leave and another update in one call
// ends up uncached, whichever came first.
void PropertyCacheImpl::ApplyUpdates(ObjectUpdateArray* updates)
{
   if (updates == nullptr) {
      return;
   }
   Lattix::System::LockGuard guard(*lock_);
   for (int32_t i = 0; i < updates->GetLength(); ++i) {
      ObjectUpdate* update = updates->GetAt(i);
      if (update != nullptr && update->GetKind() != ObjectUpdate::Kind::leave) {
         ApplyObjectUpdate(update);
      }
   }
   for (int32_t i = 0; i < updates->GetLength(); ++i) {
      ObjectUpdate* update = updates->GetAt(i);
      if (update == nullptr || update->GetKind() != ObjectUpdate::Kind::leave || update->GetObj() == nullptr) {
         continue;
      }
      const std::string& objectId = update->GetObj()->GetId();
      if (objects_.erase(objectId) != 0) {
         Log(LOG_TRIVIA, "Removed %1", objectId);
      }
   }
}

void PropertyCacheImpl::ApplyObjectUpdate(ObjectUpdate* update)
{
   const MoRef* object = update->GetObj();
   if (object == nullptr) {
      Log(LOG_ERROR, "Ignoring an object update without its object");
      return;
   }
   const std::string& objectId = object->GetId();
   // Creates the entry for an object not seen before, even if its change set turns out to be
   // empty.
   ObjectEntry& entry = objects_[objectId];
   ChangeArray* changeSet = update->GetChangeSet();
   std::vector<Lattix::Ref<Change>> deferred;
   for (int32_t i = 0; i < changeSet->GetLength(); ++i) {
      Change* change = changeSet->GetAt(i);
      if (change == nullptr) {
         continue;
      }
      const std::string& name = change->GetName();
      if (!IsPartial(name)) {
         ApplyWholeChange(object, entry, changeSet, i);
         continue;
      }
      if (!coarseConversion_) {
         // Switches the whole cache over, not just this object, and nothing here switches it back.
         // Whole assignments handled earlier stay as they were sent.
         coarseConversion_ = true;
         Log(LOG_TRIVIA, "Enabling coarse conversion algorithm (%1:%2)", objectId, name);
      }
      bool changed = false;
      std::string error;
      if (!ApplyPartialChange(objectId, entry, change, changed, error)) {
         Log(LOG_TRIVIA, "Failed update for %1:%2, deferring.  Error: %3", objectId, name, error);
         // The base value may come later in the same set. With "config.name" before an assignment
         // of "config", the first try finds nothing cached, the assignment stores the value, and
         // the retry succeeds. The reference keeps the change alive meanwhile.
         deferred.emplace_back(change);
      } else if (!changed) {
         Log(LOG_TRIVIA, "Partial property %1:%2 unchanged, ignoring", objectId, name);
         // The next change slides into this slot, so the index steps back: after erasing at 2, i
         // becomes 1 and the loop returns to 2.
         changeSet->EraseAt(i--);
      }
   }
   RetryDeferred(objectId, entry, changeSet, deferred);
}

// A change that fails again contradicts what the cache holds: it leaves the
// set and the property's value goes until the next whole assignment.
void PropertyCacheImpl::RetryDeferred(const std::string& objectId, ObjectEntry& entry, ChangeArray* changeSet,
                                      const std::vector<Lattix::Ref<Change>>& deferred)
{
   for (const Lattix::Ref<Change>& change : deferred) {
      const std::string& name = change->GetName();
      bool changed = false;
      std::string error;
      if (ApplyPartialChange(objectId, entry, change.Get(), changed, error)) {
         if (!changed) {
            Log(LOG_TRIVIA, "Retried property %1:%2 unchanged, ignoring", objectId, name);
            EraseChange(changeSet, change.Get());
         }
         continue;
      }
      Log(LOG_ERROR, "Failed to apply partial update on %1:\n%2\nerror: %3", objectId, AnyArg(change.Get()), error);
      EraseChange(changeSet, change.Get());
      // The whole top-level value goes, not just the failed path: a failure at "config.name" drops
      // "config". Further deferred changes below it then fail as well, for want of a base value.
      std::string property = PropertyPath::GetFirstComponent(name, 0);
      if (entry.erase(property) != 0) {
         Log(LOG_TRIVIA, "Dropped cached property %1:%2", objectId, property);
      }
   }
}

// Returns false with a message in error when the change cannot be applied. True with changed still
// false means there was nothing to do, and both callers then remove the change from the set.
bool PropertyCacheImpl::ApplyPartialChange(const std::string& objectId, ObjectEntry& entry, const Change* change,
                                           bool& changed, std::string& error)
{
   changed = false;
   error.clear();
   const std::string& path = change->GetName();
   std::string property = PropertyPath::GetFirstComponent(path, 0);
   auto slot = entry.find(property);
   // Tested before the operation is looked at, so even an indirectRemove fails when its property
   // has no cached value.
   if (slot == entry.end() || !slot->second) {
      const char* format = slot == entry.end()
                              ? "Failed to apply partial update for property %1: no original value in cache"
                              : "Failed to apply partial update for property %1: original value in cache is empty";
      error = Lattix::FormatToString(format, property);
      Log(LOG_ERROR, "%1", error);
      return false;
   }
   if (change->GetOp() == Change::Op::indirectRemove) {
      Log(LOG_TRIVIA, "Ignoring indirectRemove for %1:%2", objectId, path);
      return true;
   }
   std::string walkError;
   if (!ApplyPathChange(slot->second.Get(), change, changed, walkError)) {
      error = "Failed to apply property path update: " + walkError;
      return false;
   }
   // Listeners get the whole top-level value, not the piece that the path names.
   NotifyListeners(slot->second.Get());
   Log(LOG_TRIVIA, "Applied partial update to property %1:%2 (%3):\n%4", objectId, path,
       GetChangeOpName(change->GetOp()), AnyArg(change->GetVal()));
   return true;
}

// The order matters: the diff needs the old cached value, so the new one is stored last. The index
// is left on the last change dealt with, or one before the gap if the change was erased, so that
// the caller's increment lands on the next unread change.
void PropertyCacheImpl::ApplyWholeChange(const MoRef* object, ObjectEntry& entry, ChangeArray* changeSet,
                                         int32_t& index)
{
   const std::string& objectId = object->GetId();
   // Held: the change may leave the set below.
   Lattix::Ref<Change> change(changeSet->GetAt(index));
   const std::string& name = change->GetName();
   // Other operations stay in the set for consumers and leave the cached value as it is.
   if (change->GetOp() != Change::Op::assign) {
      Log(LOG_TRIVIA, "Passing on %1 of whole property %2:%3 uncached", GetChangeOpName(change->GetOp()), objectId,
          name);
      return;
   }
   Any* newValue = change->GetVal();
   NotifyListeners(newValue);
   ManagedObjectType* type = object->GetManagedType();
   const ManagedProperty* property = type != nullptr ? type->FindProperty(name) : nullptr;
   if (property == nullptr) {
      Log(LOG_TRIVIA, "Passing on property %1:%2 uncached: not a property of %3", objectId, name,
          type != nullptr ? type->GetName() : std::string("(no type)"));
      return;
   }

   // A property not seen before gets an empty slot here, so the diff runs against null. If the new
   // value does not differ from that, the slot stays empty.
   Lattix::Ref<Any>& cached = entry[name];
   // Holds added, removed and assigned paths, in that order; LIST_OPS in ReplaceChange relies on
   // the same order.
   std::deque<std::string> lists[3];
   try {
      DiffManagedProperty(property, cached.Get(), newValue, lists[0], lists[1], lists[2]);
   } catch (const Lattix::TypeMismatchException&) {
      Log(LOG_ERROR, "Failed to diff %1:%2, had %3, got %4", objectId, name, TypeNameOf(cached.Get()),
          TypeNameOf(newValue));
      // A diff that stopped midway may have left paths behind. They are discarded and the change
      // counts as one assignment of the whole property.
      for (std::deque<std::string>& list : lists) {
         list.clear();
      }
      lists[2].push_back(name);
   }
   if (lists[0].empty() && lists[1].empty() && lists[2].empty()) {
      Log(LOG_TRIVIA, "Property %1:%2 unchanged, ignoring", objectId, name);
      changeSet->EraseAt(index--);
      return;
   }
   // If the only difference is an assignment of the property itself, the original change already
   // says so and needs no rewriting.
   bool wholeOnly = lists[0].empty() && lists[1].empty() && lists[2].size() == 1 &&
                    PropertyPath::Compare(lists[2].front(), name) == 0;
   if (!wholeOnly && coarseConversion_) {
      ReplaceChange(objectId, property, changeSet, index, lists);
   }
   // Uses the reference held above, since ReplaceChange may have taken the change out of the set.
   // The full value is cached whether or not the set was rewritten.
   Store(objectId, entry, change.Get());
}

// Builds every replacement before it touches the set, so a path that cannot be resolved returns
// false with the original whole assignment still in place. On success the replacements stand where
// that change stood: adds, then removes, then assigns.
bool PropertyCacheImpl::ReplaceChange(const std::string& objectId, const ManagedProperty* property,
                                      ChangeArray* changeSet, int32_t& index, const std::deque<std::string>* lists)
{
   static const Change::Op LIST_OPS[3] = {Change::Op::add, Change::Op::remove, Change::Op::assign};
   Lattix::Ref<Change> replaced(changeSet->GetAt(index));
   const std::string& name = replaced->GetName();
   Any* newValue = replaced->GetVal();
   Log(LOG_TRIVIA, "Replacing change %1:%2 with:", objectId, name);

   std::vector<Lattix::Ref<Change>> replacements;
   for (int32_t list = 0; list < 3; ++list) {
      for (const std::string& path : lists[list]) {
         Lattix::Ref<Change> replacement(Change::Create());
         replacement->SetName(path);
         replacement->SetOp(LIST_OPS[list]);
         // A removed path has no value in the new state, so its replacement carries only the name
         // and operation.
         if (LIST_OPS[list] != Change::Op::remove) {
            Lattix::Ref<Any> found;
            bool resolved = false;
            try {
               resolved = ResolvePathValue(newValue, property, path, found);
            } catch (const Lattix::Exception&) {
               // The path came from the diff of this very value: send the whole value.
            }
            if (!resolved) {
               Log(LOG_WARNING, "Failed to find path %1 (%2) in %3:%4:\n%5", path, list, objectId, name,
                   AnyArg(newValue));
               Log(LOG_WARNING, "Sending full property update.");
               return false;
            }
            replacement->SetVal(found.Get());
         }
         replacements.push_back(std::move(replacement));
      }
   }

   // Collected as references first, so that the changes survive Clear below.
   std::vector<Lattix::Ref<Change>> rewritten;
   rewritten.reserve(static_cast<size_t>(changeSet->GetLength()) + replacements.size());
   for (int32_t i = 0; i < changeSet->GetLength(); ++i) {
      if (i != index) {
         rewritten.emplace_back(changeSet->GetAt(i));
         continue;
      }
      for (const Lattix::Ref<Change>& replacement : replacements) {
         Log(LOG_TRIVIA, "%1", AnyArg(replacement.Get()));
         rewritten.push_back(replacement);
      }
   }
   changeSet->Clear();
   changeSet->Reserve(static_cast<int32_t>(rewritten.size()));
   for (const Lattix::Ref<Change>& change : rewritten) {
      changeSet->Append(change.Get());
   }
   // Points at the last replacement, so the caller does not apply these paths again as partial
   // changes. A change at 2 replaced by three gives 2 + 3 - 1 = 4, and the loop goes on at 5.
   index += static_cast<int32_t>(replacements.size()) - 1;
   return true;
}

void PropertyCacheImpl::Store(const std::string& objectId, ObjectEntry& entry, const Change* change)
{
   const std::string& name = change->GetName();
   entry[name] = change->GetVal();
   Log(LOG_TRIVIA, "Updated whole property %1:%2 (%3):\n%4", objectId, name, GetChangeOpName(change->GetOp()),
       AnyArg(change->GetVal()));
}

// Runs with lock_ held by ApplyUpdates. A whole assignment's value is passed on as it came, null
// included.
void PropertyCacheImpl::NotifyListeners(Any* value)
{
   for (const Listener& listener : listeners_) {
      listener(value);
   }
}

// out is null when the object or property is unknown, the slot is empty or cloning fails; the
// empty slot is the one case that logs nothing.
void PropertyCacheImpl::GetProperty(const std::string& objectId, const std::string& propertyName,
                                    Lattix::Ref<Any>& out)
{
   Lattix::System::LockGuard guard(*lock_);
   out = nullptr;
   auto object = objects_.find(objectId);
   if (object == objects_.end()) {
      Log(LOG_TRIVIA, "Failed to find moid: %1", objectId);
      return;
   }
   auto property = object->second.find(propertyName);
   if (property == object->second.end()) {
      Log(LOG_TRIVIA, "Failed to find property: %1.%2", objectId, propertyName);
      return;
   }
   if (!property->second) {
      return;
   }
   // A clone, because later partial changes modify the cached value in place while the caller may
   // still be reading.
   out = property->second->Clone();
   if (!out) {
      Log(LOG_TRIVIA, "Failed to clone property: %1.%2", objectId, propertyName);
   }
}

// Values already cached are not replayed; the listener hears only of updates applied after this
// call. Waits while another thread is applying updates.
void PropertyCacheImpl::AddListener(const Listener& listener)
{
   Lattix::System::LockGuard guard(*lock_);
   listeners_.push_back(listener);
}

void CreatePropertyCache(bool coarseConversion, Lattix::Ref<PropertyCache>& out)
{
   out = new PropertyCacheImpl(coarseConversion);
}

} // namespace Plexo
