/*
 * Converts a datastore change to and from the text that peers exchange, and hands the record to
 * the inventory. Create makes an empty record and fills it through Deserialize, which reads the
 * fields in the order Serialize writes them and stops at the first one that does not read. Apply
 * then passes the record to the change applier. Fields outside the text form, such as mountHost,
 * keep their defaults after a read.
 */
#include "agent/notifications/DsStateChange.h"

#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/StateChangeText.h"
#include "lib/misc/FuzzReach.h"

namespace Ivex {
namespace Notifications {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

bool DsStateChange::Create(const std::string& text, Lattix::Ref<DsStateChange>& out)
{
   FUZZ_REACHED("DsStateChange::Create");
   // The new record replaces out before the text is read, so after a false return out holds a
   // partly filled record, not null. Callers must go by the result.
   out = new DsStateChange;
   return out->Deserialize(text);
}

void DsStateChange::Serialize(std::string& out)
{
   // The writer is given values without field names, so position alone tells the fields apart. A
   // field added or moved here needs the same step in Deserialize.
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
   if (!reader.String(path)) {
      InvtLog(LOG_ERROR, "Error deserializing datastore path: %1 (%2)", path, text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "path=%1", path);
   if (!reader.Optional(kelpdMoId)) {
      InvtLog(LOG_ERROR, "Error deserializing datastore kelpdMoId: %1 (%2), ignore update", ValueText(kelpdMoId),
              text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "kelpdMoId=%1", ValueText(kelpdMoId));
   if (!reader.Number(changeType)) {
      InvtLog(LOG_ERROR, "Invalid input stream: changeType");
      return false;
   }
   InvtLog(LOG_TRIVIA, "changeType=%1", changeType);
   // The two types have no error text of their own.
   if (!reader.Optional(datastoreType)) {
      return false;
   }
   InvtLog(LOG_VERBOSE, "datastoreType=%1", ValueText(datastoreType));
   if (!reader.Optional(lodexType)) {
      return false;
   }
   InvtLog(LOG_VERBOSE, "lodexDatastoreType=%1", ValueText(lodexType));
   if (!reader.Optional(headPartitionPath)) {
      InvtLog(LOG_ERROR, "Error deserializing datastore headPartitionPath: %1 (%2), ignore update",
              ValueText(headPartitionPath), text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "headPartitionPath=%1", ValueText(headPartitionPath));
   if (!reader.Optional(accessible)) {
      InvtLog(LOG_ERROR, "Error deserializing datastore accessible: %1 (%2), ignore update", ValueText(accessible),
              text);
      return false;
   }
   InvtLog(LOG_TRIVIA, "accessible=%1", ValueText(accessible));
   return true;
}

bool DsStateChange::Apply()
{
   return Hal::GetChangeApplier().ApplyDsChange(*this);
}

} // namespace Notifications
} // namespace Ivex
