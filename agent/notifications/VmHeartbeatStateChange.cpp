/*
 * Carries a VM's heartbeat signals as one line of text and hands a received record to the change
 * applier. The fields have no names in the text, so Serialize and Deserialize must go through them
 * in the same order.
 */
#include "agent/notifications/VmHeartbeatStateChange.h"

#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/StateChangeText.h"
#include "lib/misc/FuzzReach.h"

namespace Ivex {
namespace Notifications {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;

bool VmHeartbeatStateChange::Create(const std::string& text, Lattix::Ref<VmHeartbeatStateChange>& out)
{
   FUZZ_REACHED("VmHeartbeatStateChange::Create");
   // Starts with its signals unset, which matters because a signal marked absent in the text
   // leaves its member as it was.
   out = new VmHeartbeatStateChange(std::string());
   return out->Deserialize(text);
}

void VmHeartbeatStateChange::Serialize(std::string& out)
{
   StateChangeWriter writer;
   writer.String(vmId);
   writer.OptionalField(guestHB);
   // Unset gives " 0", false " 1 0" and true " 1 1".
   writer.TriStateField(guestKernelCrashed);
   writer.OptionalField(appHB);
   writer.OptionalField(toolsStatus);
   writer.TriStateField(onlineStandby);
   out = writer.Text();
   InvtLog(LOG_TRIVIA, "VmHeartbeatStateChange String %1", out);
}

bool VmHeartbeatStateChange::Deserialize(const std::string& text)
{
   InvtLog(LOG_TRIVIA, "%1 Deserializing VmHeartbeatStateChange : %1", text);
   StateChangeReader reader(text);
   if (!reader.String(vmId)) {
      InvtLog(LOG_ERROR, "Error deserializing vmId from VmHeartbeatChange : %1 (%2)", vmId, text);
      return false;
   }
   // The status numbers have no error text of their own: a failed one shows
   // in the last check. The crash and standby values read as numbers, any
   // other than 0 being true.
   reader.Optional(guestHB);
   // Skipped after an earlier failure, so that a bad guestHB is not logged as a bad
   // guestKernelCrashed but reaches the last check.
   if (!reader.Failed() && !reader.TriStateNumber(guestKernelCrashed)) {
      InvtLog(LOG_ERROR, "Error deserializing guestKernelCrashed: %1 (%2)", TriStateText(guestKernelCrashed), text);
      return false;
   }
   // On a stream that has already failed these reads change nothing, so they need no guard.
   reader.Optional(appHB);
   reader.Optional(toolsStatus);
   if (!reader.Failed() && !reader.TriStateNumber(onlineStandby)) {
      InvtLog(LOG_ERROR, "Error deserializing onlineStandby: %1 (%2)", TriStateText(onlineStandby), text);
      return false;
   }
   if (reader.Failed()) {
      InvtLog(LOG_ERROR, "Error deserializing VmHeartbeatStateChange message: %1", text);
      return false;
   }
   return true;
}

bool VmHeartbeatStateChange::Apply()
{
   // The applier gets the whole record, unset signals included, and its result is returned
   // unchanged.
   return Hal::GetChangeApplier().ApplyVmHeartbeatChange(*this);
}

} // namespace Notifications
} // namespace Ivex
