/*
 * Turns a datastore's change to and from text and passes it on for application. Serialize and
 * Deserialize handle the same seven fields in the same order, so a change to one side has to be
 * made in the other. Deserialize writes straight into the object's fields, stops at the first one
 * it can't read and returns false. Apply hands the object to the process's change applier and
 * returns its answer.
 */
#include "agent/inventory/notifications/DsStateChange.h"

#include "agent/inventory/hal/ChangeApplier.h"
#include "agent/inventory/notifications/InventoryLog.h"
#include "agent/inventory/notifications/StateChangeText.h"

namespace Ivex {
namespace Notifications {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;

// The object is assigned before parsing, so on false out holds a partly filled change rather than
// null. Callers must check the result before using it.
bool DsStateChange::Create(const std::string& text, Lattix::Ref<DsStateChange>& out)
{
   out = new DsStateChange;
   return out->Deserialize(text);
}

// recheckLodexProtection and mountHost are not written, so they don't survive a round trip through
// text.
void DsStateChange::Serialize(std::string& out)
{
   StateChangeWriter writer;
   writer.String(path);
   writer.OptionalField(kelpdMoId);
   writer.NumberField(changeType);
   writer.OptionalField(datastoreType);
   writer.OptionalField(lodexType);
   writer.OptionalField(headPartitionPath);
   writer.OptionalField(accessible);
   out = writer.Text();
}

bool DsStateChange::Deserialize(const std::string& text)
{
   InvtLog(LOG_TRIVIA, "Deserializing datastore state message: %1", text);
   StateChangeReader reader(text);
   // Each field is read into place, so a failure further down leaves the earlier fields already
   // overwritten.
   if (!reader.String(path)) {
      InvtLog(LOG_ERROR, "Error deserializing datastore path: %1 (%2)", path, text);
      return false;
   }
   if (!reader.Optional(kelpdMoId)) {
      InvtLog(LOG_ERROR, "Error deserializing datastore kelpdMoId: %1 (%2), ignore update", ValueText(kelpdMoId),
              text);
      return false;
   }
   // Unlike the optional fields around it, changeType must be present as a number.
   if (!reader.Number(changeType)) {
      InvtLog(LOG_ERROR, "Invalid input stream: changeType");
      return false;
   }
   if (!reader.Optional(datastoreType)) {
      InvtLog(LOG_ERROR, "Error deserializing datastore datastoreType: %1 (%2), ignore update",
              ValueText(datastoreType), text);
      return false;
   }
   if (!reader.Optional(lodexType)) {
      InvtLog(LOG_ERROR, "Error deserializing datastore lodexType: %1 (%2), ignore update", ValueText(lodexType),
              text);
      return false;
   }
   if (!reader.Optional(headPartitionPath)) {
      InvtLog(LOG_ERROR, "Error deserializing datastore headPartitionPath: %1 (%2), ignore update",
              ValueText(headPartitionPath), text);
      return false;
   }
   if (!reader.Optional(accessible)) {
      InvtLog(LOG_ERROR, "Error deserializing datastore accessible: %1 (%2), ignore update", ValueText(accessible),
              text);
      return false;
   }
   return true;
}

bool DsStateChange::Apply()
{
   return Hal::GetChangeApplier().ApplyDsChange(*this);
}

} // namespace Notifications
} // namespace Ivex
