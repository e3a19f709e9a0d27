/*
 * Packs a record's text into a peer message behind an int32 length, and unpacks it again after
 * checking that this length fills the payload exactly.
 */
#include "agent/notifications/StateChangeMessage.h"

#include <cstring>

namespace Ivex {
namespace Notifications {

Lattix::Ref<MsgLib::Msg> MakeStateChangeMsg(int32_t type, const std::string& text)
{
   const int32_t textLength = static_cast<int32_t>(text.size());
   // The size given here leaves out the header: "abc" takes 4 + 3 = 7 bytes.
   Lattix::Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(sizeof textLength + text.size()), type));
   std::memcpy(message->GetData(), &textLength, sizeof textLength);
   std::memcpy(message->GetData() + sizeof textLength, text.data(), text.size());
   return message;
}

StateChangeMsgText ReadStateChangeMsgText(const MsgLib::Msg* message)
{
   StateChangeMsgText read;
   // Signed, so a message shorter than its header gives a negative length and ends as Short.
   read.payloadLength = static_cast<int64_t>(message->GetLength()) - static_cast<int64_t>(sizeof(MsgLib::MsgHdr));
   int32_t textLength = 0;
   if (read.payloadLength < static_cast<int64_t>(sizeof textLength)) {
      read.result = StateChangeMsgText::Short;
      return read;
   }
   std::memcpy(&textLength, message->GetData(), sizeof textLength);
   // In 64 bits: a text length near 2^31 must not wrap into a match.
   read.declaredLength = static_cast<int64_t>(textLength) + static_cast<int64_t>(sizeof textLength);
   // A sent length of -1 declares 3 bytes, which no payload of 4 or more matches, so the length
   // used below is never negative.
   if (read.declaredLength != read.payloadLength) {
      read.result = StateChangeMsgText::LengthMismatch;
      return read;
   }
   read.text.assign(message->GetData() + sizeof textLength, static_cast<size_t>(textLength));
   read.result = StateChangeMsgText::Ok;
   return read;
}

} // namespace Notifications
} // namespace Ivex
