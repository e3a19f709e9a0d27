/*
 * Lays out header and payload in one block; a 10-byte payload gives a header length of 18.
 */
#include "agent/interfaces/Msg.h"

#include <cstring>

namespace MsgLib {

Msg::Msg(uint32_t payloadLength, int32_t type) : buffer_(new char[payloadLength + sizeof(MsgHdr)])
{
   MsgHdr header;
   header.length = static_cast<int32_t>(payloadLength + sizeof(MsgHdr));
   header.type = type;
   memcpy(buffer_.get(), &header, sizeof header);
}

} // namespace MsgLib
