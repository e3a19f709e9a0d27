/*
 * Resolves a VM's fault-tolerance pairing into placement requests, finds the local VMs that a
 * datastore failure concerns, and builds and sends the events that policies report with.
 * GetPlacementRequests rests on GetFtPair, and PostStorageFailureClearedEvent on
 * GetVmsUsingDatastores; both lookups hand their results back through reference parameters. A pair
 * that cannot be resolved does not stop a placement: the VM is then placed alone. Issue stands
 * apart from the rest and turns what a request throws into a callback.
 */
#include "agent/policies/PolicyUtils.h"

#include <optional>

#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/OvoMakeEvent.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "agent/interfaces/EventManager.h"
#include "common/YoxLRO.h"
#include "lattix/main/Panic.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/EnumType.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Policies {

namespace {

const char kStorageFailureClearedEvent[] = "com.quandrel.dw.HA.DaktStorageFailureCleared";
using VmOperations::kFtRestartSecondary;
using VmOperations::kVmFailover;

// The inventory manager has to exist before a helper that needs it runs; the assert catches a null
// one here rather than at a later dereference.
Ref<Inventory::InventoryManager> TheInventory()
{
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   LATTIX_ASSERT(inventory);
   return inventory;
}

// The value name of the management API's fault-tolerance state; the number
// for a value outside the enumeration.
std::string FtStateName(int32_t ftState)
{
   // The cast gives null when the registered type is no enumeration type. That case, a negative
   // state and a state at or past the value count all fall back to the number: with a count of 6,
   // state 5 gives a name and state 6 gives the text "6".
   const auto* type = dynamic_cast<const Plexo::EnumType*>(
      Plexo::StaticType<Zeb::VirtualMachine::FaultToleranceState>::Get());
   if (type == nullptr || ftState < 0 || ftState >= type->GetValueCount()) {
      return std::to_string(ftState);
   }
   return type->GetValueName(ftState);
}

// The inventory holds the FT state as a plain integer, so the two enumeration values are converted
// once for the comparisons below.
constexpr int32_t kNeedSecondary = static_cast<int32_t>(Zeb::VirtualMachine::FaultToleranceState::needSecondary);
constexpr int32_t kEnabled = static_cast<int32_t>(Zeb::VirtualMachine::FaultToleranceState::enabled);

bool IsPoweredOn(const Inventory::Vm& vm)
{
   // Tests for on, not for off: a state other than POWERED_ON, such as unknown, counts as not
   // running.
   return vm.powerState == Inventory::POWERED_ON;
}

// The eight arguments of the pair's info lines: the VM's four, then the pair's.
void LogPair(const char* format, const Inventory::Vm& vm, const Inventory::Vm& pair)
{
   // The arguments fill %1 to %8 by position, so a format passed in has to name the VM's id, power
   // state, role and FT state first and the pair's after them.
   PolicyLog(LOG_INFO, format, vm.id, Inventory::PowerStateToString(vm.powerState),
             Inventory::FtRoleName(vm.ftRole), FtStateName(vm.ftState), pair.id,
             Inventory::PowerStateToString(pair.powerState), Inventory::FtRoleName(pair.ftRole),
             FtStateName(pair.ftState));
}

} // namespace

int32_t GetFtPair(const std::string& vmId, Ref<Inventory::Vm>& vm, Ref<Inventory::Vm>& pairVm)
{
   vm = nullptr;
   pairVm = nullptr;
   Ref<Inventory::InventoryManager> inventory = TheInventory();
   // Whatever a failed lookup left in vm is dropped again, so FT_PAIR_NOT_FT comes with both
   // references null.
   if (!inventory->GetFtVm(vmId, vm)) {
      vm = nullptr;
      PolicyLog(LOG_TRIVIA, "VM ID %1 is not an FT VM", vmId);
      return FT_PAIR_NOT_FT;
   }
   // From here on a failure leaves vm set and only pairVm null, so the caller can still tell which
   // FT VM has no usable pair.
   if (!vm->ftPair) {
      PolicyLog(LOG_ERROR, "FT VM ID %1: does not have information about its FT pair", vmId);
      return FT_PAIR_NO_PAIR_ID;
   }
   if (!inventory->GetVmCopy(*vm->ftPair, pairVm)) {
      pairVm = nullptr;
      PolicyLog(LOG_ERROR, "VM ID %1: FT pair %2 is not in inventory", vmId, *vm->ftPair);
      return FT_PAIR_NOT_IN_INVENTORY;
   }
   LATTIX_ASSERT(vm && pairVm);
   return FT_PAIR_FOUND;
}

// Sorts by the two power states first and by the FT states second. Both off gives two failovers;
// both on gives a secondary restart for a half in needSecondary, or nothing; one on gives a
// secondary restart when either half is enabled or in needSecondary. vmIds is appended to, not
// cleared, and type stays unwritten when the answer is false.
bool GetPlacementRequests(const std::string& vmId, std::vector<std::string>& vmIds, Ivex::PlacementType& type)
{
   Ref<Inventory::Vm> vm;
   Ref<Inventory::Vm> pair;
   // Every result but FT_PAIR_FOUND ends here, so an FT VM whose pair id or pair record is absent
   // is also placed alone, as a failover.
   if (GetFtPair(vmId, vm, pair) != FT_PAIR_FOUND) {
      vmIds.push_back(vmId);
      type = kVmFailover;
      PolicyLog(LOG_TRIVIA, "Placement of a non-FT VM %1", vmId);
      return true;
   }
   const bool vmOn = IsPoweredOn(*vm);
   const bool pairOn = IsPoweredOn(*pair);
   if (!vmOn && !pairOn) {
      LogPair("VM %1 (power state='%2', type='%3', ft state='%4') and its pair VM %5 (power state='%6', "
              "type='%7', ft state='%8') are both off/unknown. Returning placement requests for both halves of "
              "the pair",
              *vm, *pair);
      vmIds.push_back(vmId);
      vmIds.push_back(pair->id);
      type = kVmFailover;
      return true;
   }
   if (vmOn && pairOn) {
      const bool vmNeedsSecondary = vm->ftState == kNeedSecondary;
      const bool pairNeedsSecondary = pair->ftState == kNeedSecondary;
      if (!vmNeedsSecondary && !pairNeedsSecondary) {
         LogPair("VM %1 (power state='%2', type='%3', ft state='%4') and its pair VM %5 (power state='%6', "
                 "type='%7', ft state='%8') are powered on and not in need secondary state. Not returning any "
                 "placement requests",
                 *vm, *pair);
         return false;
      }
      LogPair("VM %1 (power state='%2', type='%3', ft state='%4') or its pair VM %5 (power state='%6', "
              "type='%7', ft state='%8') is in need secondary state. Returning a placement request for the one "
              "that is in need secondary state",
              *vm, *pair);
      if (vmNeedsSecondary && pairNeedsSecondary) {
         PolicyLog(LOG_INFO, "Both the VMs are in needSecondary state here and hence the primary VM's placement "
                             "request is aborted");
      }
      // One request goes out even when both halves need a secondary, and then it carries the VM
      // asked about. If only the pair is in needSecondary, the pair's id goes out instead.
      vmIds.push_back(vmNeedsSecondary ? vmId : pair->id);
      type = kFtRestartSecondary;
      return true;
   }
   auto needsOrEnabled = [](int32_t ftState) { return ftState == kEnabled || ftState == kNeedSecondary; };
   // One suitable half is enough: with the VM enabled and the pair in some other state, the
   // request is still made.
   if (!needsOrEnabled(vm->ftState) && !needsOrEnabled(pair->ftState)) {
      LogPair("VM %1 (power state='%2', type='%3', ft state='%4') and its pair VM %5 (power state='%6', "
              "type='%7', ft state='%8') differ in power state. However neither needs a secondary or is enabled, "
              "so not returning any placement requests",
              *vm, *pair);
      return false;
   }
   LogPair("VM %1 (power state='%2', type='%3', ft state='%4') or its pair VM %5 (power state='%6', type='%7', "
           "ft state='%8') differ in power state. Returning a placement request to restart the one that is not "
           "powered on as a FT secondary",
           *vm, *pair);
   // The secondary is always restarted from the running half.
   vmIds.push_back(vmOn ? vmId : pair->id);
   type = kFtRestartSecondary;
   return true;
}

void GetVmsUsingDatastores(const std::set<std::string>& datastoreKeys, VmSnapshotSet& vms)
{
   if (datastoreKeys.empty()) {
      return;
   }
   Ref<Inventory::InventoryManager> inventory = TheInventory();
   const std::string localHost = inventory->GetLocalHostKey();
   Inventory::VmList localVms;
   inventory->GetVmsOfHost(localHost, localVms);
   for (const Ref<Inventory::Vm>& vm : localVms) {
      // Only a local power state known to be POWERED_OFF rules a VM out. An unset one stays in,
      // since nothing shows that the VM is off on this host.
      if (vm->localPowerState && *vm->localPowerState == Inventory::POWERED_OFF) {
         continue;
      }
      if (!vm->datastoresInUse || vm->datastoresInUse->empty()) {
         PolicyLog(LOG_ERROR, "Empty datastoresInUse for VM %1", vm->id);
         continue;
      }
      for (const auto& entry : *vm->datastoresInUse) {
         LATTIX_ASSERT(entry.first);
         if (datastoreKeys.count(entry.first->GetKey()) == 0) {
            continue;
         }
         // The reach test covers the VM's datastores as a whole, not just the matching one, so the
         // first match settles the VM. One that uses two of the given datastores is tested once,
         // and the break below ends its loop whatever the answer.
         if (inventory->CanHostReachVmDatastores(localHost, vm->id)) {
            vms[vm->id] = vm;
         }
         break;
      }
   }
}

void PostStorageFailureClearedEvent(const std::string& datastoreKey, const std::string& datastoreId)
{
   // The event is posted even when no VM matches; its vmList is then empty.
   VmSnapshotSet vms;
   GetVmsUsingDatastores({datastoreKey}, vms);
   // Append checks every id as UTF-8.
   Ref<Plexo::Array<std::string>> vmList(Plexo::Array<std::string>::Create());
   for (const auto& entry : vms) {
      vmList->Append(entry.first);
   }
   Ref<Plexo::KeyAnyValue> argument(Plexo::KeyAnyValue::Create());
   argument->SetKey("vmList");
   argument->SetValue(vmList.Get());
   Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments(Plexo::KeyAnyValue::CreateArray());
   arguments->Append(argument.Get());
   Ref<Zeb::Event::EventEx> event =
      OvoMakeEvent(std::string(), kStorageFailureClearedEvent, "info", arguments, std::nullopt);
   // The event takes the datastore's id while the search above takes its key, so the two
   // parameters must not be swapped.
   SetEventDatastore(event.Get(), datastoreId);
   GetEventManager()->PostEvent(event.Get());
   PolicyLog(LOG_VERBOSE,
             "Datastore %1 access failure cleared, and it is accessible now. Due to this accessibility change, %2 "
             "VMs recovered from datastore access failure",
             datastoreId, vms.size());
}

void LogAndPostVmEvent(Zeb::Event::VmEvent& event, const std::string& vmId)
{
   event.SetKey(0);
   event.SetChainId(0);
   event.SetCreatedTime(Lattix::System::DateTime::GetLocalNow());
   event.SetUserName("");
   YoxLRO* current = YoxLRO::GetCurrent();
   event.SetChangeTag(current != nullptr ? current->GetEventTag() : std::string());
   event.SetTemplate(false);
   // The same event object passes through all three calls, so their order matters: PostEvent comes
   // last so that what it queues already has its VM set.
   GetEventManager()->LogEvent(&event);
   SetEventVm(&event, vmId);
   GetEventManager()->PostEvent(&event);
}

// Runs the request on the calling thread and calls onThrown at most once, before returning. An
// exception that fits neither handler, or one thrown by onThrown itself, goes on to the caller.
void Issue(const std::function<void()>& request, const std::function<void(const Lattix::Exception&)>& onThrown)
{
   try {
      request();
   } catch (const Lattix::Exception& error) {
      onThrown(error);
   } catch (const std::exception& error) {
      // Only the message of a standard exception survives the wrapping; its type is lost to
      // onThrown.
      onThrown(Lattix::Exception(error.what()));
   }
}

} // namespace Policies
} // namespace Ivex
