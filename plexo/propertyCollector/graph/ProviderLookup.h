#pragma once

#include <cstdint>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/ChangeListener.h"
#include "plexo/propertyCollector/PropertyJournal.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "plexo/typeSystem/DataArray.h"

namespace Plexo {

class MoRef;

namespace PropertyProviderGraph {

// An object's property provider as the update checker uses it: the listener
// registration with the object's journal and the changes since a version.
class CheckedProvider : public virtual Lattix::Object {
public:
   using ChangeArray = DataArray<Core::PropertyCollector::Change>;
   using MissingPropertyArray = DataArray<Core::PropertyCollector::MissingProperty>;

   // The path set stays the caller's and must outlive the registration; a
   // second call replaces the set.
   virtual void AddChangeListener(ChangeListener* listener, const PropertyPathSet* watchedPaths) = 0;
   virtual void RemoveChangeListener(ChangeListener* listener) = 0;
   // The changes of the watched paths since the version, in property-path
   // order, and the version to ask from next time. Nothing changed: the
   // version comes back and both arrays are left as they are; otherwise both
   // are filled (never null). Since version 0 means every watched path.
   // filterByPaths: the watched paths nest, so changes are reported under
   // each; partial: element-level changes rather than whole properties.
   virtual int64_t _GetChanges(int64_t since, const PropertyPathSet& watchedPaths, bool filterByPaths, bool partial,
                               Lattix::Ref<ChangeArray>& changes, Lattix::Ref<MissingPropertyArray>& missing) = 0;
};

// Finds the provider of a served object.
class ProviderLookup : public virtual Lattix::Object {
public:
   // Null when the object is not served; may throw Lattix::Exception.
   virtual void GetPropertyProvider(MoRef* object, Lattix::Ref<CheckedProvider>& out) = 0;
};

} // namespace PropertyProviderGraph
} // namespace Plexo
