#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "tests/agent/inventory/InventoryTestSupport.h"

namespace OvoTest {
namespace Inventory {

// The cluster manager of the apply tests: records the power-off file entries
// it was asked to remove.
class PowerOffFileClusterManager : public FakeClusterManager {
public:
   bool RemovePowerOffFile(const std::string& vmPath) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      removed_.push_back(vmPath);
      return true;
   }
   std::vector<std::string> Removed()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return removed_;
   }

protected:
   ~PowerOffFileClusterManager() override = default;

private:
   std::mutex lock_;
   std::vector<std::string> removed_;
};

// An inventory under the host layer's own apply rules: the default applier,
// a live local host, hosts "host-2" and "host-3" live, masking off unless a
// test turns it on.
class ApplyFixture : public InventoryFixture {
public:
   static constexpr const char* kVm = "/ulmo/volumes/ds1/vm1/vm1.cfg";

protected:
   ApplyFixture() : powerOffFiles_(new PowerOffFileClusterManager)
   {
      Ivex::Hal::SetChangeApplier(nullptr);
      Ivex::Cluster::SetClusterManager(powerOffFiles_);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->hosts[Ivex::Inventory::kLocalHostKey]->state = Ivex::Inventory::SLAVE_LIVE;
      for (const char* id : {"host-2", "host-3"}) {
         Lattix::Ref<Ivex::Inventory::Host> host(new Ivex::Inventory::Host(id));
         host->state = Ivex::Inventory::SLAVE_LIVE;
         manager_->hosts[id] = host;
      }
      manager_->maskCleanShutdownForInaccessibleVms = false;
   }

   // ApplyEx under the inventory lock: its result and the NIC flag.
   std::pair<bool, bool> Apply(Ivex::Notifications::VmStateChange& change)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      bool vnicResvDec = true;
      const bool result = change.ApplyEx(vnicResvDec);
      return {result, vnicResvDec};
   }
   bool ApplyResult(Ivex::Notifications::VmStateChange& change) { return Apply(change).first; }

   Lattix::Ref<Ivex::Inventory::Vm> Entry(const std::string& vmId = kVm)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return manager_->LookupEntry(vmId);
   }

   // A protected VM powered on on the hosts given (the local host key with a
   // local power state of powered on), as the rules leave one.
   Lattix::Ref<Ivex::Inventory::Vm> RunningVm(const std::vector<std::string>& hosts, const std::string& vmId = kVm)
   {
      Lattix::Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm(vmId));
      vm->powerState = Ivex::Inventory::POWERED_ON;
      vm->desiredProtected = true;
      vm->actualProtected = true;
      vm->ftRole = Ivex::Inventory::NON_FT;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      for (const std::string& host : hosts) {
         if (host == Ivex::Inventory::kLocalHostKey) {
            vm->localPowerState = Ivex::Inventory::POWERED_ON;
            vm->moId = "vm-17";
         }
         manager_->AddVm(vm, host, "vm-17");
      }
      if (hosts.empty()) {
         manager_->AddVm(vm, std::string(), std::string());
      }
      return vm;
   }

   // A record about the VM from the host given (empty: this host).
   static Lattix::Ref<Ivex::Notifications::VmStateChange> Record(const std::string& host = std::string(),
                                                                  const std::string& vmId = kVm)
   {
      return Lattix::Ref<Ivex::Notifications::VmStateChange>(new Ivex::Notifications::VmStateChange(vmId, host));
   }

   Lattix::Ref<PowerOffFileClusterManager> powerOffFiles_;
};

} // namespace Inventory
} // namespace OvoTest
