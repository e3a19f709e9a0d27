#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/Notification.h"
#include "lattix/main/Ref.h"

class YoxMutex;

namespace Ivex {
namespace Inventory {

class Vm;

// The inventory simulator: fake VMs on this host's locked datastores and, at
// the cluster's configured rates, power and resource operations on them, each
// queued to the inventory as a VM state change. Nothing reaches the host agent.
class Simulator : public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
                  public Lattix::ObjectImpl {
public:
   // A copy of the fields, taken under the simulator's lock.
   struct State {
      bool running = false;
      bool threadActive = false;
      int32_t vmCounter = 0;
      int32_t waitTime = 0;
      int32_t numPowerOps = 0;
      int32_t numResOps = 0;
      // The fake VMs' ids in creation order.
      std::vector<std::string> vmIds;
   };
   using RandomSource = std::function<uint32_t()>;

   // The fake VMs' memory overhead at creation: 42 MiB.
   static constexpr int64_t kInitialOverhead = 44040192;

   Simulator();

   // Creates the "Simulator" logger and the simulator, keeps it for the
   // process and adds it as a ClusterConfigChange listener. Once.
   static void Init();
   // Null before Init.
   static Lattix::Ref<Simulator> GetInstance();

   // Called by the inventory's Start; does nothing (a configuration change
   // starts the simulator).
   void Start();
   // Applies the simulator's options of the one change the notification holds.
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange>* notification) override;

   State GetState();
   // Waits, without a limit, until no run loop is active.
   void WaitForRunEnd();
   // The random draws; null restores the calling thread's generator.
   void SetRandomSource(const RandomSource& source);

   // A resource operation's new overhead: 10 MiB more for an odd draw, less for
   // an even one; a negative result is 42 MiB, one above 300 MiB is halved.
   static int64_t NextOverhead(int64_t overhead, uint32_t draw);

protected:
   ~Simulator() override;

private:
   void Run();
   // All four with lock held.
   void CreateVm();
   void DestroyVm();
   void DoPowerOp(Vm& vm);
   void DoResourceOp(Vm& vm);

   uint32_t NextRandom();

   Lattix::Ref<YoxMutex> lock;
   bool running = false;
   bool threadActive = false;
   int32_t vmCounter = 0;
   std::vector<Lattix::Ref<Vm>> vms;
   int32_t waitTime = 0;
   int32_t numPowerOps = 0;
   int32_t numResOps = 0;
   RandomSource randomSource;
   // Whether a run loop is scheduled or running, for WaitForRunEnd. Kept apart
   // from lock's condition: a waiter that comes later may take a broadcast
   // meant for the run loop.
   std::mutex loopStateLock;
   std::condition_variable loopEnded;
   bool loopActive = false;
};

} // namespace Inventory
} // namespace Ivex
