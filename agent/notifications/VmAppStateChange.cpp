/*
 * Turns a VM's application state into one line of text and back, and hands a received record to
 * the change applier. Serialize and Deserialize must keep the same order: the VM id, then the
 * optional state.
 */
#include "agent/notifications/VmAppStateChange.h"

#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/StateChangeText.h"
#include "lib/misc/FuzzReach.h"

namespace Ivex {
namespace Notifications {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;

bool VmAppStateChange::Create(const std::string& text, Lattix::Ref<VmAppStateChange>& out)
{
   FUZZ_REACHED("VmAppStateChange::Create");
   // Replaced before the text is read, so after a false result it holds a partly read record.
   out = new VmAppStateChange(std::string(), std::nullopt);
   return out->Deserialize(text);
}

void VmAppStateChange::Serialize(std::string& out)
{
   StateChangeWriter writer;
   writer.String(vmId);
   // A state of 3 adds " 1 3", an absent one " 0".
   writer.OptionalField(appState);
   out = writer.Text();
   InvtLog(LOG_TRIVIA, "VmAppStateChange String %1", out);
}

bool VmAppStateChange::Deserialize(const std::string& text)
{
   InvtLog(LOG_TRIVIA, "%1 Deserializing VmAppStateChange : %1", text);
   StateChangeReader reader(text);
   if (!reader.String(vmId)) {
      InvtLog(LOG_ERROR, "Error deserializing vmId from VmAppStateChange : %1 (%2)", vmId, text);
      return false;
   }
   // The result can be ignored because a failed read leaves the stream failed, which the next
   // check sees.
   reader.Optional(appState);
   if (reader.Failed()) {
      InvtLog(LOG_ERROR, "Error deserializing VmAppStateChange message: %1", text);
      return false;
   }
   return true;
}

bool VmAppStateChange::Apply()
{
   return Hal::GetChangeApplier().ApplyVmAppChange(*this);
}

} // namespace Notifications
} // namespace Ivex
