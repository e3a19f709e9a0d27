#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace MsgLib {

// The 8-byte header of every peer message, in the host's byte order (little-endian).
struct MsgHdr {
   int32_t length;  // the whole message, header included
   int32_t type;
};

constexpr int32_t kMinMsgLength = static_cast<int32_t>(sizeof(MsgHdr));
constexpr int32_t kMaxMsgLength = 2000000;
// The size of the listener table: valid types are 0 to 99.
constexpr uint32_t kMaxMsgTypes = 100;

// One peer message: header and payload in one block the message owns.
class Msg : public Lattix::ObjectImpl {
public:
   // The payload is left for the sender to fill.
   Msg(uint32_t payloadLength, int32_t type);
   // Takes over a whole message, header first; the header's length is the block's size.
   explicit Msg(std::unique_ptr<char[]> wholeMessage) : buffer_(std::move(wholeMessage)) {}

   MsgHdr* GetHdr() const { return reinterpret_cast<MsgHdr*>(buffer_.get()); }
   int32_t GetType() const { return GetHdr()->type; }
   int32_t GetLength() const { return GetHdr()->length; }
   char* GetData() const { return buffer_.get() + sizeof(MsgHdr); }
   uint32_t GetDataLength() const { return static_cast<uint32_t>(GetHdr()->length) - sizeof(MsgHdr); }
   // The whole message as it goes on the wire.
   const char* GetBuffer() const { return buffer_.get(); }

protected:
   ~Msg() override = default;

private:
   std::unique_ptr<char[]> buffer_;
};

} // namespace MsgLib
