/*
 * Writes guest, tools and application health records into the VM's inventory entry, posts events
 * for application changes and answers whether listeners get the record. Values are compared with
 * the entry first, so a repeated report has no effect. Some changes are stored and logged without
 * being published. Both entry points need the inventory lock and ignore a VM that has no entry.
 */
#include <string>

#include "agent/interfaces/OvoPostEvent.h"
#include "agent/inventory/InventoryApply.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/types/EnumType.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_VERBOSE;
using Notifications::InvtLog;

namespace {

constexpr int32_t kAppStatusRed = 2;

// The name of an index into the enumeration; empty outside it.
template <class Enum>
std::string EnumName(int32_t value)
{
   // The range test keeps a number the enumeration does not have away from GetValueName.
   const auto* type = dynamic_cast<const Plexo::EnumType*>(Plexo::StaticType<Enum>::Get());
   if (type == nullptr || value < 0 || value >= type->GetValueCount()) {
      return std::string();
   }
   return type->GetValueName(value);
}

// With a null key the event goes out without arguments and value is ignored; otherwise it carries
// that one pair.
void PostEvent(const std::string& vmId, const char* typeId, const char* level, const char* key,
               const std::string& value)
{
   Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments;
   if (key != nullptr) {
      Ref<Plexo::KeyAnyValue> argument(Plexo::KeyAnyValue::Create());
      argument->SetKey(key);
      argument->SetValue(Plexo::Primitive<std::string>::Create(value));
      arguments = Plexo::KeyAnyValue::CreateArray();
      arguments->Append(argument.Get());
   }
   OvoPostEvent(vmId, typeId, level, arguments, Ref<Plexo::MethodFault>());
}

} // namespace

bool ApplyVmHeartbeatStateChange(Notifications::VmHeartbeatStateChange& change)
{
   Ref<InventoryManagerImpl> manager = GetInventoryManagerImpl();
   if (!manager) {
      return false;
   }
   manager->AssertLockHeld();
   Ref<Vm> entry = manager->LookupEntry(change.vmId);
   if (!entry) {
      return false;
   }
   std::string text;
   // Stored and logged, but result is left alone: a new tools status by itself does not publish
   // the record.
   if (change.toolsStatus && change.toolsStatus != entry->toolsStatus) {
      entry->toolsStatus = change.toolsStatus;
      text += "toolsStatus=" + EnumName<Zeb::Vm::GuestInfo::ToolsStatus>(*change.toolsStatus);
   }
   // Taken before the update, with an unset status read as 0. A first report of 0 is therefore
   // stored but not published, while a first report of 1 is (0 before, 1 after).
   const int32_t guestBefore = entry->guestHB.value_or(0);
   if (change.guestHB && change.guestHB != entry->guestHB) {
      text += " guestHB=" + EnumName<Zeb::ManagedEntity::Status>(*change.guestHB);
      entry->guestHB = change.guestHB;
   }
   // Listeners always see the VM's guest heartbeat status.
   change.guestHB = entry->guestHB.value_or(0);
   bool result = *change.guestHB != guestBefore;
   if (change.appHB && change.appHB != entry->appHB) {
      const bool hadValue = entry->appHB.has_value();
      entry->appHB = change.appHB;
      const std::string name = EnumName<Zeb::VirtualMachine::AppHeartbeatStatusType>(*change.appHB);
      text += " appHB=" + name;
      result = true;
      // The first value only sets the starting point and posts no event, not even for
      // kAppStatusRed; a later change does.
      if (hadValue) {
         PostEvent(change.vmId, "com.quandrel.dw.vmam.VmAppHealthMonitoringStateChangedEvent", "info", "status",
                   name);
         if (*change.appHB == kAppStatusRed) {
            PostEvent(change.vmId, "com.quandrel.dw.vmam.VmQavAppHeartbeatFailedEvent", "warning", nullptr,
                      std::string());
         }
      }
   }
   // TRI_STATE_UNSET means the record says nothing about the flag, so the entry keeps its value.
   if (change.guestKernelCrashed != TRI_STATE_UNSET && change.guestKernelCrashed != entry->guestKernelCrashed) {
      const bool value = change.guestKernelCrashed == 1;
      InvtLog(LOG_VERBOSE, "Vm %1 Updating inventory with new GuestKernelCrashed value %2", change.vmId, value);
      text += std::string(" guestKernelCrashed=") + (value ? "1" : "0");
      entry->guestKernelCrashed = change.guestKernelCrashed;
      result = true;
   }
   // Like the tools status, this is stored without asking for the record to be published.
   if (change.onlineStandby != TRI_STATE_UNSET && change.onlineStandby != entry->onlineStandby) {
      text += std::string(" onlineStandby=") + (change.onlineStandby == 1 ? "1" : "0");
      entry->onlineStandby = change.onlineStandby;
   }
   if (!text.empty()) {
      InvtLog(LOG_VERBOSE, "Vm %1 changed %2", change.vmId, text);
   }
   return result;
}

bool ApplyVmAppStateChange(Notifications::VmAppStateChange& change)
{
   Ref<InventoryManagerImpl> manager = GetInventoryManagerImpl();
   if (!manager) {
      return false;
   }
   manager->AssertLockHeld();
   Ref<Vm> entry = manager->LookupEntry(change.vmId);
   // An unset state is no report, and an equal one is no change; neither is published.
   if (!entry || !change.appState || change.appState == entry->appState) {
      return false;
   }
   // Must be read before the assignment, which would make it true even for the first report.
   const bool hadValue = entry->appState.has_value();
   entry->appState = change.appState;
   const std::string name = EnumName<Zeb::Vm::GuestInfo::AppStateType>(*change.appState);
   if (hadValue) {
      PostEvent(change.vmId, "com.quandrel.dw.vmam.VmAppHealthStateChangedEvent", "info", "state", name);
   }
   InvtLog(LOG_VERBOSE, "Vm %1 changed %2", change.vmId, " appState =" + name);
   return true;
}

} // namespace Inventory
} // namespace Ivex
