#pragma once

#include <cstdint>

namespace Lattix {
class Writer;
}

namespace Ivex {

// The VM monitor: turns the host agent's VM properties into VM, heartbeat and
// application state changes.
class HalVmMonitor {
public:
   virtual ~HalVmMonitor() = default;

   // The installed monitor; the default knows no VM.
   static HalVmMonitor& GetInstance();
   // Null restores the default. The monitor must outlive every use of it.
   static void SetInstance(HalVmMonitor* monitor);

   // Under the monitor's lock empties its VM map, so that every VM is
   // reported again.
   virtual void Clear() = 0;
   // The monitor's own table; reason as a DumpStateChange's.
   virtual void DumpState(Lattix::Writer* writer, int32_t reason) = 0;

};

} // namespace Ivex
