#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/cluster/MasterConnection.h"
#include "agent/cluster/msg/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/inventory/notifications/VmReservationRequest.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/App.h"
#include "lattix/main/Ref.h"
#include "tests/support/PeerListener.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/statechange/StateChangeDecoder.h"

// The master's end of a slave's master connection, on loopback TLS: what the
// inventory sends to its master arrives here as bytes, read whole and
// decoded with the test's own reader.

namespace OvoTest {
namespace Inventory {

// The application's TLS contexts and the peer transport, once per process.
inline void StartMasterPeerTransport()
{
   static bool started = [] {
      StartPeerTransportApp();
      MsgLib::Initialize(true);
      MsgLib::Start();
      return true;
   }();
   (void)started;
}

class MasterPeer {
public:
   explicit MasterPeer(const std::string& masterHostId = "host-master")
   {
      StartMasterPeerTransport();
      // The transport connects from a pool thread only.
      auto result = std::make_shared<std::promise<Lattix::Ref<MsgConnection>>>();
      std::future<Lattix::Ref<MsgConnection>> connecting = result->get_future();
      const uint32_t port = static_cast<uint32_t>(listener_.Port());
      Lattix::Service::GetApp()->GetThreadPool()->GetDefaultLongTaskQueue()->Post([result, port, masterHostId]() {
         Lattix::Ref<MsgConnection> connection;
         try {
            MsgLib::Connect(masterHostId, HostThumbprint(), "127.0.0.1", port, 10000, [](MsgConnection*) {},
                            connection);
         } catch (const std::exception& failure) {
            ADD_FAILURE() << "connect: " << failure.what();
         }
         result->set_value(connection);
      });
      peer_ = listener_.Accept("server");
      connection_ = connecting.get();
      if (connection_) {
         connection_->AsyncRead();
         master_ = new Ivex::Cluster::MasterConnection(connection_.Get(), masterHostId);
      }
   }
   ~MasterPeer()
   {
      if (connection_) {
         connection_->CloseAndWait();
      }
   }
   MasterPeer(const MasterPeer&) = delete;
   MasterPeer& operator=(const MasterPeer&) = delete;

   // Null when the connection failed (the failure is reported).
   const Lattix::Ref<Ivex::Cluster::MasterConnection>& Connection() const { return master_; }

   // One whole message as the master reads it; not framed when the stream ended.
   StateChange::DecodedMessage Read()
   {
      std::string header = peer_->ReadExactly(8);
      if (header.size() != 8) {
         return StateChange::DecodedMessage();
      }
      int32_t total = 0;
      std::memcpy(&total, header.data(), sizeof total);
      if (total < 8) {
         return StateChange::DecodedMessage();
      }
      return StateChange::DecodeMessage(header + peer_->ReadExactly(static_cast<size_t>(total) - 8));
   }

   // Sends a marker request behind whatever was sent before and returns the
   // messages that arrived ahead of it, so that "nothing sent" can be told
   // without waiting for a time-out.
   std::vector<StateChange::DecodedMessage> ReadUntilMarker()
   {
      Ivex::Notifications::VmReservationRequest::PlacementTypes marker{{kMarkerId, 0}};
      Lattix::Ref<Ivex::Notifications::VmReservationRequest> request(
         new Ivex::Notifications::VmReservationRequest(marker, "marker", 0));
      request->SendToMaster(master_);
      std::vector<StateChange::DecodedMessage> messages;
      for (;;) {
         StateChange::DecodedMessage message = Read();
         if (!message.framed) {
            ADD_FAILURE() << "the stream ended before the marker";
            return messages;
         }
         if (message.type == 28 && message.record.Get("entry") == std::string(kMarkerId) + "=0") {
            return messages;
         }
         messages.push_back(message);
      }
   }

private:
   static constexpr const char* kMarkerId = "/ulmo/volumes/marker/marker.cfg";

   PeerListener listener_;
   std::unique_ptr<AcceptedPeer> peer_;
   Lattix::Ref<MsgConnection> connection_;
   Lattix::Ref<Ivex::Cluster::MasterConnection> master_;
};

// The record types of the messages, in arrival order.
inline std::vector<int32_t> TypesOf(const std::vector<StateChange::DecodedMessage>& messages)
{
   std::vector<int32_t> types;
   for (const StateChange::DecodedMessage& message : messages) {
      types.push_back(message.type);
   }
   return types;
}

} // namespace Inventory
} // namespace OvoTest
