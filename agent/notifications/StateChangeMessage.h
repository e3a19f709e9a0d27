#pragma once

#include <cstdint>
#include <string>

#include "agent/interfaces/Msg.h"
#include "lattix/main/Ref.h"

// The peer message that carries one record's text: the 8-byte header, the
// text's length as an int32 in the host's byte order, the text.

namespace Ivex {
namespace Notifications {

Lattix::Ref<MsgLib::Msg> MakeStateChangeMsg(int32_t type, const std::string& text);

// What the framing checks of a received state message found.
struct StateChangeMsgText {
   enum Result { Ok, Short, LengthMismatch };
   Result result = Short;
   // The bytes after the header.
   int64_t payloadLength = 0;
   // The text length as sent, plus its own 4 bytes.
   int64_t declaredLength = 0;
   std::string text;
};

// Fewer than 4 bytes after the header are Short; a text length that does not
// fill the rest exactly is LengthMismatch; the text only on Ok.
StateChangeMsgText ReadStateChangeMsgText(const MsgLib::Msg* message);

} // namespace Notifications
} // namespace Ivex
