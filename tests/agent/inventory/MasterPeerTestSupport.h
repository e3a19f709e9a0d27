#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/interfaces/MasterConnection.h"
#include "agent/notifications/VmReservationRequest.h"
#include "lattix/main/Ref.h"
#include "tests/support/PeerLink.h"
#include "tests/support/statechange/StateChangeDecoder.h"

// The master's end of a slave's master connection, on loopback TLS: what the
// inventory sends to its master arrives here as bytes, read whole and
// decoded with the test's own reader.

namespace OvoTest {
namespace Inventory {

class MasterPeer : public PeerLink {
public:
   explicit MasterPeer(const std::string& masterHostId = "host-master") : PeerLink(masterHostId)
   {
      if (PeerLink::Connection() != nullptr) {
         master_ = AsMaster();
      }
   }

   // Null when the connection failed (the failure is reported).
   const Lattix::Ref<Ivex::Cluster::MasterConnection>& Connection() const { return master_; }

   // One whole message as the master reads it; not framed when the stream ended.
   StateChange::DecodedMessage Read()
   {
      std::string header = ReadExactly(8);
      if (header.size() != 8) {
         return StateChange::DecodedMessage();
      }
      int32_t total = 0;
      std::memcpy(&total, header.data(), sizeof total);
      if (total < 8) {
         return StateChange::DecodedMessage();
      }
      return StateChange::DecodeMessage(header + ReadExactly(static_cast<size_t>(total) - 8));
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
