#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/main/Lockable.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyCache.h"

namespace Plexo {

class ManagedProperty;

class PropertyCacheImpl : public virtual PropertyCache, public Lattix::ObjectImpl {
public:
   explicit PropertyCacheImpl(bool coarseConversion);

   void ApplyUpdates(ObjectUpdateArray* updates) override;
   void GetProperty(const std::string& objectId, const std::string& propertyName, Lattix::Ref<Any>& out) override;
   void AddListener(const Listener& listener) override;

private:
   using Change = Core::PropertyCollector::Change;
   using ChangeArray = DataArray<Change>;
   // Top-level property name -> the cached value (may be null).
   using ObjectEntry = std::unordered_map<std::string, Lattix::Ref<Any>>;

   ~PropertyCacheImpl() override = default;

   void ApplyObjectUpdate(Core::PropertyCollector::ObjectUpdate* update);
   // A change below a top-level property, applied to its cached value.
   bool ApplyPartialChange(const std::string& objectId, ObjectEntry& entry, const Change* change, bool& changed,
                           std::string& error);
   // A change of a whole top-level property; index moves back when the
   // change leaves the set and onto the last change put in its place.
   void ApplyWholeChange(const MoRef* object, ObjectEntry& entry, ChangeArray* changeSet, int32_t& index);
   // Puts the path-level changes in place of the change at index; false (the
   // set untouched) when a value is not found at one of the paths.
   bool ReplaceChange(const std::string& objectId, const ManagedProperty* property, ChangeArray* changeSet,
                      int32_t& index, const std::deque<std::string>* lists);
   void RetryDeferred(const std::string& objectId, ObjectEntry& entry, ChangeArray* changeSet,
                      const std::vector<Lattix::Ref<Change>>& deferred);
   void Store(const std::string& objectId, ObjectEntry& entry, const Change* change);
   void NotifyListeners(Any* value);

   std::unordered_map<std::string, ObjectEntry> objects_;
   bool coarseConversion_;
   std::vector<Listener> listeners_;
   Lattix::Ref<Lattix::System::LockableObject> lock_;
};

} // namespace Plexo
