/*
 * Supplies the defaults of the change records and the one path that sends a record to the master.
 * SendToMaster picks a connection, then calls the record's own Serialize and GetMsgType to build
 * the message, so a record that is sent must override both. The other defaults likewise end the
 * process when reached.
 */
#include "agent/notifications/Change.h"

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/StateChangeMessage.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Notifications {

namespace {

const char kNotificationSource[] = "ovoNotification";

// The line passed in tells which default was reached. Being noreturn, it lets the callers that
// have a result type end without a return statement.
[[noreturn]] void NotImplemented(int line)
{
   Lattix::Panic("NOT_IMPLEMENTED %s:%d\n", kNotificationSource, line);
}

} // namespace

Lattix::Service::Logger* GetInvtLogger()
{
   // Never released: the inventory logs until the process ends.
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("Invt").Detach();
   return logger;
}

void Change::Serialize(std::string&)
{
   NotImplemented(__LINE__);
}

bool Change::Deserialize(const std::string&)
{
   NotImplemented(__LINE__);
}

int32_t Change::GetMsgType()
{
   NotImplemented(__LINE__);
}

std::string Change::ToString()
{
   NotImplemented(__LINE__);
}

bool Change::Apply()
{
   NotImplemented(__LINE__);
}

void Change::SendToMaster()
{
   SendToMaster(Lattix::Ref<Cluster::MasterConnection>());
}

void Change::SendToMaster(const Lattix::Ref<Cluster::MasterConnection>& master)
{
   Lattix::Ref<Cluster::MasterConnection> connection = master;
   if (!connection) {
      Lattix::Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
      if (manager) {
         manager->GetMaster(connection);
      }
   }
   // Checked before Serialize and GetMsgType, so without a master neither is called.
   if (!connection) {
      return;
   }
   std::string text;
   Serialize(text);
   Lattix::Ref<MsgLib::Msg> message = MakeStateChangeMsg(GetMsgType(), text);
   // Only the send is guarded; an exception from Serialize or GetMsgType reaches the caller.
   try {
      connection->Send(message);
   } catch (const Lattix::Exception& failure) {
      InvtLog(Lattix::Service::LOG_ERROR, "[Change::SendToMaster] Failed to send vm state update to master: %1",
              failure);
   }
}

} // namespace Notifications
} // namespace Ivex
