#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {
class MasterConnection;
}

namespace Notifications {

// The base of the records that can be written as text and sent between
// agents. The defaults end the process: a record that travels overrides the
// ones it uses.
class Change : public Lattix::ObjectImpl {
public:
   // The text form replaces out.
   virtual void Serialize(std::string& out);
   // Reads the text form into an empty record; false for a text that does not read.
   virtual bool Deserialize(const std::string& text);
   // The peer message type that carries the record.
   virtual int32_t GetMsgType();
   // One line for logs. The object's own text form stays reachable on a constant record.
   virtual std::string ToString();
   using Lattix::ObjectImpl::ToString;
   // Applies the record to this agent's inventory; true when it changed.
   virtual bool Apply();

   // Sends the record to master, or, when master is null, to the cluster
   // manager's current master; with no master nothing is sent. A failed send
   // is logged and the record dropped.
   void SendToMaster(const Lattix::Ref<Cluster::MasterConnection>& master);
   void SendToMaster();

protected:
   Change() = default;
   ~Change() override = default;
};

} // namespace Notifications
} // namespace Ivex
