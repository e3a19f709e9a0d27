#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "plexo/propertyCollector/ChangeListener.h"
#include "plexo/propertyCollector/PropertyJournal.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "plexo/typeSystem/DataArray.h"

namespace Plexo {

class Any;
class ManagedProperty;

// The property-reading side of a served object: what the property
// collector, the contents retriever and the object browser ask of it. Read
// failures and access refusals of single properties come back as
// MissingProperty entries, never as failures of the whole call.
class PropertyProvider : public virtual Lattix::Object {
public:
   using ObjectContent = Core::PropertyCollector::ObjectContent;
   using Change = Core::PropertyCollector::Change;
   using MissingProperty = Core::PropertyCollector::MissingProperty;

   // The listener hears of changes of the watched paths' properties; the
   // set stays the caller's and must outlive the registration. A second
   // registration replaces the set.
   virtual void AddChangeListener(ChangeListener* listener, const PropertyPathSet* watchedPaths) = 0;
   virtual void RemoveChangeListener(ChangeListener* listener) = 0;
   // The object's values at the paths, after the access checks of the call
   // being served. A path that names no property is fatal unless
   // allowMissing; attached goes to the checks' activation when attach is
   // set; bypassRead lets the checks count "System.Read" as held.
   virtual void _RetrieveContents(const PropertyPathSet& paths, bool allowMissing, bool attach,
                                  Lattix::Object* attached, bool bypassRead, Lattix::Ref<ObjectContent>& out) = 0;
   // The changes of the paths since the journal version (0: everything),
   // with their current values. Answers the version to ask from next time;
   // the given one, the arrays untouched, when there is nothing to report.
   // With filterByRequestedPaths each change is matched to the requested
   // paths it lies under; partial goes to the journal's query.
   virtual int64_t _GetChanges(int64_t version, const PropertyPathSet& paths, bool filterByRequestedPaths,
                               bool partial, Lattix::Ref<DataArray<Change>>& changes,
                               Lattix::Ref<DataArray<MissingProperty>>& missing) = 0;
   // False only when no path can have changed since the version.
   virtual bool HasChangesSince(int64_t version, const PropertyPathSet& paths) = 0;
   // The value at one path after the access checks (bypassAll skips every
   // privilege check); false when data on the way is absent. A refusal
   // throws the checks' fault; a path that names no property throws the
   // InvalidProperty fault.
   virtual bool _FetchPropertyPath(const std::string& path, bool attach, Lattix::Object* attached, bool bypassAll,
                                   Lattix::Ref<Any>& out) = 0;
   // One top-level property's value; the getter's failure reaches the caller.
   virtual void FetchProperty(const ManagedProperty* property, Lattix::Ref<Any>& out) = 0;
   // The provider's statistics (its change journal's sizes).
   virtual void ReportStats(Lattix::PerfCounter::LwStatsBuilder& builder) = 0;

protected:
   virtual ~PropertyProvider() = default;
};

} // namespace Plexo
