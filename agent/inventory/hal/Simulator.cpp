#include "agent/inventory/hal/Simulator.h"

#include <mutex>

#include "lattix/main/Logger.h"

namespace Ivex {
namespace Inventory {

namespace {

struct SimulatorSlot {
   std::mutex lock;
   Lattix::Ref<Simulator> simulator;
};

SimulatorSlot& Slot()
{
   static SimulatorSlot* slot = new SimulatorSlot;
   return *slot;
}

Lattix::Service::Logger* simulatorLogger = nullptr;

} // namespace

void Simulator::Init()
{
   Lattix::Ref<Simulator> created;
   {
      SimulatorSlot& slot = Slot();
      std::lock_guard<std::mutex> guard(slot.lock);
      if (slot.simulator) {
         return;
      }
      // Never released: the simulator logs until the process ends.
      simulatorLogger = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("Simulator").Detach();
      slot.simulator = new Simulator;
      created = slot.simulator;
   }
   Notifications::Notification<Notifications::ClusterConfigChange>::AddListener(created.Get());
}

Lattix::Ref<Simulator> Simulator::GetInstance()
{
   SimulatorSlot& slot = Slot();
   std::lock_guard<std::mutex> guard(slot.lock);
   return slot.simulator;
}

void Simulator::Start() {}

// The simulated host is off until the cluster options switch it on, which
// comes with the host layer.
void Simulator::Handle(const Notifications::Notification<Notifications::ClusterConfigChange>*) {}

} // namespace Inventory
} // namespace Ivex
