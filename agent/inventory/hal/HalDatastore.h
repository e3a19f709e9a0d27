#pragma once

#include <functional>
#include <string>

#include "agent/inventory/hal/OvoHalPropertyListener.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"

// The listener of the datastores mounted on the local host: it describes
// their filter and hands every batch, unchanged, to the datastore monitor.
class HalDatastore : public Lattix::ObjectImpl, public OvoHalPropertyListener {
public:
   // Gets every update batch as it arrived.
   using MonitorSink = std::function<void(ObjectUpdates* updates)>;

   // The sink stands where the datastore monitor's hand-over goes once the monitor takes batches.
   explicit HalDatastore(MonitorSink sink = MonitorSink());

   // The process's datastore listener, made once.
   static OvoHalPropertyListener* GetListener();
   // The datastore's stub on the current connection; Plexo::Fault::HostNotReachable
   // without one, Plexo::Fault::HostCommunication when none can be made.
   static Lattix::Ref<Zeb::Datastore> GetDatastoreStub(const std::string& moId);

   void ProcessUpdates(ObjectUpdates* updates) override;
   // "info" is asked for only from a host agent that has it (7.0.1 on).
   void GetFilterSpec(Lattix::Ref<Plexo::Core::PropertyCollector::FilterSpec>& spec) override;
   bool WantsPartialUpdates() override { return false; }

protected:
   ~HalDatastore() override = default;

private:
   MonitorSink sink_;
};
