#pragma once

#include <functional>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"

namespace Plexo {

class Any;

// The client-side copy of another server's objects, kept from the update
// sets of its property collector: the last value of every top-level
// property of every object seen, by object id and property name.
class PropertyCache : public virtual Lattix::Object {
public:
   using ObjectUpdateArray = DataArray<Core::PropertyCollector::ObjectUpdate>;
   // Told of every new or changed top-level property value.
   using Listener = std::function<void(Any* value)>;

   // Applies the updates and rewrites their change sets in place, so that
   // consumers see only real changes; with coarse conversion a whole-property
   // assignment becomes the path-level changes that make the new value.
   // Objects leave after every other update's changes. A change path that
   // does not fit the schema throws the InvalidProperty fault.
   virtual void ApplyUpdates(ObjectUpdateArray* updates) = 0;
   // A copy of the cached value, or null.
   virtual void GetProperty(const std::string& objectId, const std::string& propertyName,
                            Lattix::Ref<Any>& out) = 0;
   // Listeners run on the applying thread with the cache locked: they must
   // not call back into the cache.
   virtual void AddListener(const Listener& listener) = 0;
};

// A new empty cache; coarse conversion from the start when the flag is set,
// else from the first partial change on.
void CreatePropertyCache(bool coarseConversion, Lattix::Ref<PropertyCache>& out);

} // namespace Plexo
