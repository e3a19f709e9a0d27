#include "agent/inventory/hal/HalPerfManager.h"

#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalInstance.h"

namespace {

// The performance manager while no host agent exists: nobody to ask.
class NeverConnectedPerfManager final : public HalPerfManager {
public:
   void QueryPerf(const std::string&, const Lattix::System::DateTime&, const Lattix::System::DateTime&,
                  const std::optional<int32_t>&, const MetricIds&,
                  Lattix::Ref<Zeb::PerformanceManager::EntityMetric>&) override
   {
      NoManager();
   }
   int32_t QueryRefreshRate() override { NoManager(); }
   void QueryLatestSamples(const MetricIds&, const std::vector<std::string>&, const MetricIds&, int32_t,
                           LatestSamples&) override
   {
      NoManager();
   }

private:
   [[noreturn]] static void NoManager()
   {
      OvoInvtHost::ThrowHostCommunication("No performance manager of a host agent");
   }
};

OvoInvtHost::Detail::InstanceSlot<HalPerfManager, NeverConnectedPerfManager>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalPerfManager, NeverConnectedPerfManager> slot;
   return slot;
}

} // namespace

HalPerfManager& HalPerfManager::GetInstance()
{
   return Slot().Get();
}

void HalPerfManager::SetInstance(HalPerfManager* manager)
{
   Slot().Set(manager);
}
