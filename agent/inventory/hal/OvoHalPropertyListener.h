#pragma once

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "plexo/typeSystem/DataArray.h"

// A follower of host-agent objects: it describes one property filter and
// gets the object updates that arrive for it, one update set at a time,
// under the connection's listener lock.
class OvoHalPropertyListener : public virtual Lattix::Object {
public:
   using ObjectUpdates = Plexo::DataArray<Plexo::Core::PropertyCollector::ObjectUpdate>;

   // The object updates of the listener's filter in one update set; never null.
   virtual void ProcessUpdates(ObjectUpdates* updates) = 0;
   // What the listener's filter follows; never null.
   virtual void GetFilterSpec(Lattix::Ref<Plexo::Core::PropertyCollector::FilterSpec>& spec) = 0;
   // The partialUpdates argument of the filter's creation.
   virtual bool WantsPartialUpdates() = 0;

protected:
   virtual ~OvoHalPropertyListener() = default;
};
