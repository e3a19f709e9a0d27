#pragma once

namespace Ivex {

// The host monitor: turns the host agent's host properties into host state
// changes (their apply is the layer's ChangeApplier).
class HalHostMonitor {
public:
   virtual ~HalHostMonitor() = default;

   // The installed monitor; the default decides from the host connection's
   // about record.
   static HalHostMonitor& GetInstance();
   // Null restores the default. The monitor must outlive every use of it.
   static void SetInstance(HalHostMonitor* monitor);

   // Decided once, under the monitor's lock, from the host agent's product
   // version; false, and not remembered, while the version is unknown.
   virtual bool IsVrekSupportedHost() = 0;

};

} // namespace Ivex
