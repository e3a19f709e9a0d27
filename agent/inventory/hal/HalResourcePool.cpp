#include "agent/inventory/hal/HalResourcePool.h"

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalVm.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/MoRef.h"

namespace {

using Lattix::Ref;
using Plexo::Core::PropertyCollector;

// The root pool's reservation figures, in the order the filter asks for them.
const char* const kPoolPaths[] = {
   "summary.runtime.cpu.reservationUsedForVm",
   "summary.runtime.cpu.unreservedForVm",
   "summary.runtime.memory.reservationUsedForVm",
   "summary.runtime.memory.unreservedForVm",
};

} // namespace

HalResourcePool::HalResourcePool(MonitorSink sink) : sink_(std::move(sink)) {}

OvoHalPropertyListener* HalResourcePool::GetListener()
{
   static HalResourcePool* listener = [] {
      auto* made = new HalResourcePool;
      made->IncRef();
      return made;
   }();
   return listener;
}

void HalResourcePool::ProcessUpdates(ObjectUpdates* updates)
{
   LATTIX_ASSERT(updates != nullptr);
   if (sink_) {
      sink_(updates);
      return;
   }
   Ivex::HalHostMonitor::GetInstance().Notify(updates);
}

void HalResourcePool::GetFilterSpec(Ref<PropertyCollector::FilterSpec>& spec)
{
   Ref<Plexo::MoRef> pool = OvoInvtHost::ReferenceOf(HalCnx::GetManagers().resourcePool.Get());
   if (!pool) {
      OvoInvtHost::ThrowHostCommunication("No root resource pool");
   }
   Ref<PropertyCollector::ObjectSpec> object(PropertyCollector::ObjectSpec::Create());
   object->SetObj(pool.Get());
   object->SetSkip(false);

   const std::vector<std::string> paths(std::begin(kPoolPaths), std::end(kPoolPaths));
   OvoInvtHost::MakeFilterSpec(object.Get(), Zeb::ResourcePool::GetStaticType(), paths, spec);
}
