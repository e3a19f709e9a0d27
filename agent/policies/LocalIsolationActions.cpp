// The isolation response's actions on single VMs: power-off, terminate and
// guest shutdown with its time-out, and the events that tell what was done.
#include <exception>
#include <functional>
#include <set>
#include <unordered_map>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/policies/LocalIsolationPolicy.h"
#include "agent/policies/PolicyClock.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/PolicyUtils.h"
#include "common/ClusterConfigValues.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.event.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Policies {

namespace {

// Results told in the shutdown event: this one when the guest itself went down, the next when the
// policy powered the VM off because the shutdown could not be started or ran out of time.
const char kGuestShutDown[] = "shutdown";
const char kPoweredOffInstead[] = "poweredOff";

// Asserts that there is an inventory manager, so callers use the result unchecked. IsPoweredOff
// tests for null itself instead.
Ref<Inventory::InventoryManager> TheInventory()
{
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   LATTIX_ASSERT(inventory.Get() != nullptr);
   return inventory;
}

Ref<Inventory::InventoryOperationProvider> OperationProvider()
{
   Ref<Inventory::InventoryOperationProvider> provider = TheInventory()->GetOperationProvider();
   LATTIX_ASSERT(provider.Get() != nullptr);
   return provider;
}

// This host, as the isolated host of an event; made afresh for each one.
Ref<Zeb::Event::HostEventArgument> IsolatedHost()
{
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   LATTIX_ASSERT(cluster.Get() != nullptr);
   std::string hostId;
   cluster->GetHostId(hostId);
   Ref<Zeb::Event::HostEventArgument> host(Zeb::Event::HostEventArgument::Create());
   host->SetName("");
   host->SetHost(MakeHostMoRef(hostId).Get());
   return host;
}

// Also tells of a successful terminate: DoVmTerminate posts the same event as a plain power-off.
void PostPowerOffOnIsolation(const std::string& vmId)
{
   Ref<Zeb::Event::VmPowerOffOnIsolationEvent> event(Zeb::Event::VmPowerOffOnIsolationEvent::Create());
   event->SetIsolatedHost(IsolatedHost().Get());
   LogAndPostVmEvent(*event, vmId);
}

void PostShutdownOnIsolation(const std::string& vmId, const char* result)
{
   Ref<Zeb::Event::VmShutdownOnIsolationEvent> event(Zeb::Event::VmShutdownOnIsolationEvent::Create());
   event->SetIsolatedHost(IsolatedHost().Get());
   event->SetShutdownResult(result);
   LogAndPostVmEvent(*event, vmId);
}

// As the inventory has the VM now; false when it does not know it.
bool IsPoweredOff(const std::string& vmId)
{
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   Ref<Inventory::Vm> vm;
   return inventory.Get() != nullptr && inventory->GetVmCopy(vmId, vm) && vm.Get() != nullptr &&
          vm->powerState == Inventory::POWERED_OFF;
}

// A failed power-off leaves the VM running here: its entry in the power-off
// file goes, so that the master does not restart it elsewhere. A VM found
// off (its guest went down as the power-off went out) keeps the entry, so
// that it is restarted.
void OnPowerOffFailed(const std::string& vmId, const Lattix::Exception* error)
{
   PolicyLog(LOG_ERROR, "Power off vm %1 failed: %2", vmId, error);
   // The test is false for a VM the inventory does not know, so such a VM loses its power-off file
   // too.
   if (IsPoweredOff(vmId)) {
      PolicyLog(LOG_INFO, "Vm %1 is powered off; keeping its power-off file", vmId);
      return;
   }
   PolicyLog(LOG_INFO, "Vm %1 is not powered off; removing its power-off file", vmId);
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   LATTIX_ASSERT(cluster.Get() != nullptr);
   cluster->RemovePowerOffFile(vmId);
}

// Only logs. A terminate is chosen where no power-off file was confirmed, so none is taken back
// here as OnPowerOffFailed does.
void OnTerminateFailed(const std::string& vmId, const Lattix::Exception* error)
{
   PolicyLog(LOG_ERROR, "Terminate for %1 failed: %2", vmId, error);
}

} // namespace

// Issues the power-off and returns without waiting for its outcome. A failure told by the provider
// and an error met while issuing both end in OnPowerOffFailed, so the power-off file is treated
// alike. `afterShutdown` changes nothing but the event posted on success.
void LocalIsolationPolicy::DoVmPowerOff(const std::string& vmId, bool afterShutdown)
{
   Ref<Inventory::InventoryOperationProvider> provider = OperationProvider();
   // Held by the success callback, so that the policy outlives the asynchronous operation.
   Ref<LocalIsolationPolicy> self(this);
   PolicyLog(LOG_VERBOSE, "Powering off %1", vmId);
   Issue(
      [&]() {
         provider->PowerOffAsync(
            vmId, [self, vmId, afterShutdown]() { self->PowerOffCompleteCallback(vmId, afterShutdown); },
            [vmId](Lattix::Exception* failure) { OnPowerOffFailed(vmId, failure); });
      },
      [&](const Lattix::Exception& error) { OnPowerOffFailed(vmId, &error); });
}

void LocalIsolationPolicy::PowerOffCompleteCallback(const std::string& vmId, bool afterShutdown)
{
   PolicyLog(LOG_INFO, "Power off vm %1 completed", vmId);
   // A power-off that stands in for a guest shutdown is told as that shutdown's result, not as a
   // power-off of its own.
   if (afterShutdown) {
      PostShutdownOnIsolation(vmId, kPoweredOffInstead);
   } else {
      PostPowerOffOnIsolation(vmId);
   }
}

void LocalIsolationPolicy::DoVmTerminate(const std::string& vmId)
{
   Ref<Inventory::InventoryOperationProvider> provider = OperationProvider();
   PolicyLog(LOG_VERBOSE, "Terminating %1", vmId);
   Issue(
      [&]() {
         // The callbacks hold the VM id by value, since they can run after this method has
         // returned. They need no reference to the policy because they call free functions only.
         provider->TerminateAsync(
            vmId,
            [vmId]() {
               PolicyLog(LOG_INFO, "Terminate for %1 succeeded", vmId);
               PostPowerOffOnIsolation(vmId);
            },
            [vmId](Lattix::Exception* failure) { OnTerminateFailed(vmId, failure); });
      },
      [&](const Lattix::Exception& error) { OnTerminateFailed(vmId, &error); });
}

void LocalIsolationPolicy::TerminateVms(const std::list<Ref<VmIsolationInfo>>& vms)
{
   PolicyLog(LOG_INFO, "Terminating %1 vms", vms.size());
   for (const Ref<VmIsolationInfo>& info : vms) {
      LATTIX_ASSERT(info.Get() != nullptr && info->vm.Get() != nullptr);
      DoVmTerminate(info->vm->id);
   }
}

// True means the request went out and `out` holds the record that the caller must put into
// `_shutdownVms` to have it watched. False means it could not be issued: `out` is null and a
// power-off has been started instead, so the caller has nothing left to do for the VM.
bool LocalIsolationPolicy::InitiateVmGuestShutdown(const Ref<Inventory::Vm>& vm, Ref<VmShutdownInfo>& out)
{
   LATTIX_ASSERT(vm.Get() != nullptr);
   Ref<Inventory::InventoryOperationProvider> provider = OperationProvider();
   Ref<VmShutdownInfo> info(new VmShutdownInfo());
   info->vm = vm;
   // Taken before the request goes out, so the time-out also covers the time the request itself
   // needs.
   info->startTime = NowMicros();
   out = info;
   const std::string vmId = vm->id;
   Ref<LocalIsolationPolicy> self(this);
   PolicyLog(LOG_VERBOSE, "Shutting down %1", vmId);
   // Set by the error lambda and read right after Issue, which therefore has to run its lambdas
   // before it returns.
   bool issued = true;
   Issue(
      [&]() {
         // Success here means only that the guest was asked to shut down. That the VM is really
         // off is found by CheckVmGuestShutdown, which polls its power state.
         provider->ShutdownGuestAsync(
            vmId, [self, info]() { self->ProcessShutdownGuestResult(info); },
            [self, info](Lattix::Exception* failure) {
               PolicyLog(LOG_ERROR, "Failed to initiate shutdown of vm %1, %2", info->vm->id, failure);
               // Set before the power-off starts: once the VM is off, CheckVmGuestShutdown must
               // not report a guest shutdown, as PowerOffCompleteCallback posts the event for it.
               info->failed.store(true);
               self->DoVmPowerOff(info->vm->id, true);
            });
      },
      [&](const Lattix::Exception& error) {
         PolicyLog(LOG_ERROR, "Failed to issue ShutdownGuestAsync operation for %1: %2", vmId, error);
         issued = false;
      });
   if (!issued) {
      out = nullptr;
      DoVmPowerOff(vmId, true);
   }
   return issued;
}

void LocalIsolationPolicy::ProcessShutdownGuestResult(const Ref<VmShutdownInfo>& info)
{
   LATTIX_ASSERT(info.Get() != nullptr);
   PolicyLog(LOG_VERBOSE, "Initiated guest OS shutdown for %1", info->vm->id);
}

// Runs once in each pass of RunNetworkIsolation and settles the watched shutdowns: a VM that is
// off gets its event, one that is out of time is powered off, and the others stay for the next
// pass.
void LocalIsolationPolicy::CheckVmGuestShutdown()
{
   const int64_t now = NowMicros();
   Cluster::ClusterConfigValues values;
   _clusterConfigCache->GetClusterConfigValues(values);
   // Read anew on each call, so a changed time-out also applies to shutdowns under way. Widening
   // comes before the multiplication: 3000 seconds are 3,000,000,000 microseconds, more than a
   // signed 32-bit value holds.
   const int64_t timeout = static_cast<int64_t>(values.isolationShutdownTimeout) * kMicrosPerSecond;

   std::unordered_map<std::string, Ref<VmShutdownInfo>> shutdowns;
   {
      // Works on a copy, so that inventory lookups, events and power-offs run without `_lock`
      // while ApplyIsolationResponse can add records.
      YoxMutex::ScopedLock hold(_lock.Get());
      shutdowns = _shutdownVms;
   }
   // Only the record that was copied goes: a shutdown started again since
   // then stays watched.
   auto forget = [this](const std::string& vmId, const Ref<VmShutdownInfo>& info) {
      YoxMutex::ScopedLock hold(_lock.Get());
      auto found = _shutdownVms.find(vmId);
      if (found != _shutdownVms.end() && found->second.Get() == info.Get()) {
         _shutdownVms.erase(found);
      }
   };
   Ref<Inventory::InventoryManager> inventory = TheInventory();
   std::set<std::string> completed;
   std::set<std::string> timedOut;
   for (const auto& entry : shutdowns) {
      const std::string& vmId = entry.first;
      const Ref<VmShutdownInfo>& info = entry.second;
      Ref<Inventory::Vm> vm;
      // A VM gone from the inventory is dropped without event or power-off; kept, its record would
      // hold the run open.
      if (!inventory->GetVmCopy(vmId, vm) || vm.Get() == nullptr) {
         PolicyLog(LOG_WARNING, "Cannot find vm %1, skipping isolation response!", vmId);
         forget(vmId, info);
         continue;
      }
      // Tested before the time-out, so a VM found off late still counts as shut down: with a limit
      // of 300 seconds, one seen off after 301 is not powered off.
      if (vm->powerState == Inventory::POWERED_OFF) {
         forget(vmId, info);
         if (!info->failed.load()) {
            completed.insert(vmId);
         }
         continue;
      }
      if (now - info->startTime > timeout) {
         timedOut.insert(vmId);
         // Forgotten as soon as it is out of time, so the next pass does not power it off again
         // for the same record.
         forget(vmId, info);
      }
   }
   for (const std::string& vmId : completed) {
      PostShutdownOnIsolation(vmId, kGuestShutDown);
   }
   for (const std::string& vmId : timedOut) {
      DoVmPowerOff(vmId, true);
   }
}

} // namespace Policies
} // namespace Ivex
