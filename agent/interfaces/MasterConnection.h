#pragma once

#include <string>

#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// A slave's record of its master: the peer connection ConnectToMaster opened
// and the master's host id.
class MasterConnection : public Lattix::ObjectImpl {
public:
   MasterConnection(MsgConnection* connection, const std::string& masterHostId)
      : connection_(connection), masterHostId_(masterHostId)
   {
   }

   void Send(const Lattix::Ref<MsgLib::Msg>& message) { connection_->Send(message); }
   const std::string& GetHostId() const { return masterHostId_; }
   MsgConnection* GetConnection() const { return connection_.Get(); }

private:
   ~MasterConnection() override = default;

   const Lattix::Ref<MsgConnection> connection_;
   const std::string masterHostId_;
};

} // namespace Cluster
} // namespace Ivex
