#include "agent/inventory/hal/Simulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "agent/interfaces/ClusterManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/VmStateChange.h"
#include "common/WorkItem.h"
#include "common/YoxClock.h"
#include "common/YoxMutex.h"
#include "common/YoxTls.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"

namespace Ivex {
namespace Inventory {

namespace {

constexpr int64_t kTenMiB = 10485760;
constexpr int64_t kMaxOverhead = 314572800;
constexpr float kMillisPerMinute = 60000.0f;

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

template <typename... Arguments>
void SimLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger =
      simulatorLogger != nullptr ? simulatorLogger : Lattix::Service::GetDefaultLoggerAtAnyStage();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

// A cycle's share of a per-minute rate, halves away from zero.
int32_t CycleShare(int32_t ratePerMinute, float cycleMillis)
{
   float share = std::round(static_cast<float>(ratePerMinute) * cycleMillis / kMillisPerMinute);
   if (!(share > 0.0f)) {
      return 0;
   }
   if (share >= 2147483520.0f) {
      return std::numeric_limits<int32_t>::max();
   }
   return static_cast<int32_t>(share);
}

void Queue(const Lattix::Ref<Notifications::VmStateChange>& change)
{
   Lattix::Ref<InventoryManagerImpl> manager = GetInventoryManagerImpl();
   if (manager) {
      manager->QueueVmChanges({change});
   }
}

} // namespace

Simulator::Simulator() : lock(new YoxMutex("SimulatorLock", 12)) {}

Simulator::~Simulator() = default;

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

void Simulator::Handle(const Notifications::Notification<Notifications::ClusterConfigChange>* notification)
{
   const Cluster::ClusterConfigValues& values = notification->GetChange()->values;
   SimLog(Lattix::Service::LOG_VERBOSE,
          "Processing cluster config: numPowerOpsPerMinute=%1, numResOpsPerMinute=%2, sendInterval=%3",
          values.simPowerOpsPerMinute, values.simResourceOpsPerMinute, values.simSendInterval);

   float cycleMillis = 0.0f;
   if (values.simSendInterval > 0) {
      cycleMillis = static_cast<float>(values.simSendInterval) * 1000.0f;
   } else {
      int32_t larger = std::max(values.simPowerOpsPerMinute, values.simResourceOpsPerMinute);
      cycleMillis = kMillisPerMinute / static_cast<float>(larger < 2 ? 1 : larger);
   }

   YoxMutex::ScopedLock hold(lock.Get());
   // The options keep it within a minute; the bound only guards the conversion.
   int32_t truncated = cycleMillis >= 1.0f ? static_cast<int32_t>(std::min(cycleMillis, 2147483520.0f)) : 0;
   if (truncated <= 0) {
      SimLog(Lattix::Service::LOG_ERROR, "waitTime is non-positive: %1", truncated);
      return;
   }
   waitTime = truncated;
   numPowerOps = CycleShare(values.simPowerOpsPerMinute, cycleMillis);
   numResOps = CycleShare(values.simResourceOpsPerMinute, cycleMillis);
   SimLog(Lattix::Service::LOG_VERBOSE, "waitTime=%1, numPowerOps=%2, numResOps=%3", waitTime, numPowerOps,
          numResOps);

   const bool wasRunning = running;
   running = values.simEnabled;
   if (running) {
      int64_t difference = static_cast<int64_t>(values.simNumVms) - static_cast<int64_t>(vms.size());
      if (difference > 0) {
         SimLog(Lattix::Service::LOG_VERBOSE, "Creating %1 vms", difference);
         for (int64_t i = 0; i < difference; ++i) {
            CreateVm();
         }
      } else if (difference < 0) {
         SimLog(Lattix::Service::LOG_VERBOSE, "Destroying %1 vms", -difference);
         for (int64_t i = 0; i < -difference; ++i) {
            DestroyVm();
         }
      }
      if (!wasRunning && !threadActive) {
         SimLog(Lattix::Service::LOG_INFO, "Starting simulator");
         threadActive = true;
         {
            std::lock_guard<std::mutex> guard(loopStateLock);
            loopActive = true;
         }
         Lattix::Ref<Simulator> self(this);
         ScheduleWorkItem([self]() { self->Run(); });
      }
   } else if (wasRunning) {
      SimLog(Lattix::Service::LOG_INFO, "Stopping simulator");
      while (!vms.empty()) {
         DestroyVm();
      }
   }
   lock->Broadcast();
}

Simulator::State Simulator::GetState()
{
   YoxMutex::ScopedLock hold(lock.Get());
   State state;
   state.running = running;
   state.threadActive = threadActive;
   state.vmCounter = vmCounter;
   state.waitTime = waitTime;
   state.numPowerOps = numPowerOps;
   state.numResOps = numResOps;
   for (const Lattix::Ref<Vm>& vm : vms) {
      state.vmIds.push_back(vm->id);
   }
   return state;
}

void Simulator::WaitForRunEnd()
{
   std::unique_lock<std::mutex> guard(loopStateLock);
   loopEnded.wait(guard, [this]() { return !loopActive; });
}

void Simulator::SetRandomSource(const RandomSource& source)
{
   YoxMutex::ScopedLock hold(lock.Get());
   randomSource = source;
}

uint32_t Simulator::NextRandom()
{
   return randomSource ? randomSource() : YoxTls::NextRandom();
}

int64_t Simulator::NextOverhead(int64_t overhead, uint32_t draw)
{
   int64_t result = (draw % 2 == 1) ? overhead + kTenMiB : overhead - kTenMiB;
   if (result < 0) {
      return kInitialOverhead;
   }
   if (result > kMaxOverhead) {
      return result / 2;
   }
   return result;
}

void Simulator::Run()
{
   for (;;) {
      YoxMutex::ScopedLock hold(lock.Get());
      if (!running) {
         threadActive = false;
         {
            std::lock_guard<std::mutex> guard(loopStateLock);
            loopActive = false;
         }
         loopEnded.notify_all();
         return;
      }
      while (vms.empty() && running) {
         lock->Wait(0);
      }
      const int64_t startMicros = GetYoxClock()->GetMonotonicTimeMicros();
      int64_t powerOpsDone = 0;
      int64_t resOpsDone = 0;
      while (running && !vms.empty()) {
         const int32_t powerOps = numPowerOps;
         const int32_t resOps = numResOps;
         for (int32_t i = 0; i < powerOps; ++i) {
            DoPowerOp(*vms[NextRandom() % vms.size()]);
         }
         for (int32_t i = 0; i < resOps; ++i) {
            DoResourceOp(*vms[NextRandom() % vms.size()]);
         }
         const int64_t cycleEndMicros = GetYoxClock()->GetMonotonicTimeMicros();
         while (running) {
            int64_t leftMicros =
               cycleEndMicros + static_cast<int64_t>(waitTime) * 1000 - GetYoxClock()->GetMonotonicTimeMicros();
            if (leftMicros <= 0) {
               break;
            }
            // Rounded up: a wait of 0 ms would have no limit.
            lock->Wait((leftMicros + 999) / 1000);
         }
         powerOpsDone += std::max(powerOps, 0);
         resOpsDone += std::max(resOps, 0);
      }
      const int64_t endMicros = GetYoxClock()->GetMonotonicTimeMicros();
      SimLog(Lattix::Service::LOG_VERBOSE, "Runtime=%1s, Power ops=%2, Resource ops=%3",
             endMicros / 1000000 - startMicros / 1000000, powerOpsDone, resOpsDone);
   }
}

void Simulator::CreateVm()
{
   Lattix::Ref<InventoryManagerImpl> manager = GetInventoryManagerImpl();
   DatastoreList datastores;
   if (manager) {
      manager->GetLocalDatastores(datastores);
   }
   if (datastores.empty()) {
      SimLog(Lattix::Service::LOG_WARNING, "CreateVm: no datastores");
      return;
   }
   DatastoreList owned;
   for (const Lattix::Ref<Datastore>& datastore : datastores) {
      if (datastore->masterOwned) {
         owned.push_back(datastore);
      }
   }
   if (owned.empty()) {
      SimLog(Lattix::Service::LOG_WARNING, "CreateVm: no owned datastores");
      return;
   }
   const Lattix::Ref<Datastore>& datastore = owned[NextRandom() % owned.size()];
   std::string hostId;
   Lattix::Ref<Cluster::ClusterManager> clusterManager = Cluster::GetClusterManager();
   if (clusterManager) {
      clusterManager->GetHostId(hostId);
   }
   std::string vmId = Lattix::FormatToString("%1/%2-%3.hyl", datastore->id, hostId, vmCounter);
   ++vmCounter;
   SimLog(Lattix::Service::LOG_VERBOSE, "Creating fake vm %1", vmId);

   Lattix::Ref<Vm> vm(new Vm(vmId));
   vm->powerState = POWERED_ON;
   vm->hostMoIds[kLocalHostKey] = std::string();
   vm->memRes = 0;
   vm->cpuRes = 0;
   vm->memOvrd = kInitialOverhead;
   vm->ftState = 1;
   vms.push_back(vm);

   Lattix::Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(vmId));
   change->moId = vmId;
   change->pwrState = POWERED_ON;
   change->memRes = std::optional<int64_t>(0);
   change->cpuRes = std::optional<int64_t>(0);
   change->overhead = kInitialOverhead;
   change->ftState = 1;
   Queue(change);
}

void Simulator::DestroyVm()
{
   Lattix::Ref<Vm> vm = vms.back();
   vms.pop_back();
   Lattix::Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(vm->id));
   change->removed = 1;
   Queue(change);
}

void Simulator::DoPowerOp(Vm& vm)
{
   Lattix::Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(vm.id));
   int32_t newState = POWERED_ON;
   if (vm.powerState == POWERED_ON) {
      newState = POWERED_OFF;
      change->cleanPwrOff = std::optional<bool>(true);
   }
   change->pwrState = newState;
   Queue(change);
   vm.powerState = newState;
}

void Simulator::DoResourceOp(Vm& vm)
{
   int64_t overhead = NextOverhead(vm.memOvrd, NextRandom());
   Lattix::Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(vm.id));
   change->overhead = overhead;
   Queue(change);
   vm.memOvrd = overhead;
}

} // namespace Inventory
} // namespace Ivex
