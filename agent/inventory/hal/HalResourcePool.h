#pragma once

#include <functional>

#include "agent/inventory/hal/OvoHalPropertyListener.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

// The listener of the reservation figures of the host's root resource pool:
// it describes their filter and hands every batch, unchanged, to the host monitor.
class HalResourcePool : public Lattix::ObjectImpl, public OvoHalPropertyListener {
public:
   // Gets every update batch as it arrived.
   using MonitorSink = std::function<void(ObjectUpdates* updates)>;

   // The sink stands where the host monitor's hand-over goes once the monitor takes batches.
   explicit HalResourcePool(MonitorSink sink = MonitorSink());

   // The process's resource-pool listener, made once.
   static OvoHalPropertyListener* GetListener();

   void ProcessUpdates(ObjectUpdates* updates) override;
   void GetFilterSpec(Lattix::Ref<Plexo::Core::PropertyCollector::FilterSpec>& spec) override;
   bool WantsPartialUpdates() override { return false; }

protected:
   ~HalResourcePool() override = default;

private:
   MonitorSink sink_;
};
