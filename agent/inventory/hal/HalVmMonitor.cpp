#include "agent/inventory/hal/HalVmMonitor.h"

#include "agent/inventory/hal/HalInstance.h"
#include "common/YoxMutex.h"
#include "lattix/main/Format.h"
#include "lattix/main/Writer.h"

namespace Ivex {

namespace {

constexpr int32_t kUserDump = 0;

// The monitor while no host agent exists: it has seen no VM.
class DefaultVmMonitor final : public HalVmMonitor {
public:
   void Clear() override { YoxMutex::ScopedLock hold(lock_.Get()); }

   void DumpState(Lattix::Writer* writer, int32_t reason) override
   {
      if (reason != kUserDump) {
         return;
      }
      YoxMutex::ScopedLock hold(lock_.Get());
      Lattix::FormatToWriter(writer, "\nHalVmMonitor state\n");
      Lattix::FormatToWriter(writer, "moIdToPath (%1)\n", 0);
   }

private:
   Lattix::Ref<YoxMutex> lock_{new YoxMutex("HalVmMonitor", 6)};
};

OvoInvtHost::Detail::InstanceSlot<HalVmMonitor, DefaultVmMonitor>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalVmMonitor, DefaultVmMonitor> slot;
   return slot;
}

} // namespace

HalVmMonitor& HalVmMonitor::GetInstance()
{
   return Slot().Get();
}

void HalVmMonitor::SetInstance(HalVmMonitor* monitor)
{
   Slot().Set(monitor);
}

} // namespace Ivex
