#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/interfaces/Msg.h"
#include "lattix/main/Ref.h"

namespace MsgLib {

// Cuts the byte stream of one connection into messages: a receive buffer of
// fixed size that the next read fills at FreeSpace(), and the message being
// assembled. The message's block grows with the bytes that arrived (doubling,
// up to the length its header declares), so a header alone costs no more than
// what followed it; the complete block becomes the message without a copy.
class MsgFrameReader {
public:
   static constexpr int32_t kReadCapacity = 10000;

   // Called with each complete message; false stops reading (the connection closed).
   using Dispatch = std::function<bool(const Lattix::Ref<Msg>& message)>;

   // Asked before the message's block grows to bytes, and with 0 once the message is
   // complete; false refuses the growth, and Received throws NotSupportedException.
   using Allowance = std::function<bool(uint32_t bytes)>;

   MsgFrameReader();
   MsgFrameReader(const MsgFrameReader&) = delete;
   MsgFrameReader& operator=(const MsgFrameReader&) = delete;

   char* FreeSpace() { return readBuffer_.get() + readLimit_; }
   int32_t FreeLength() const { return kReadCapacity - static_cast<int32_t>(readLimit_); }

   // count bytes (1 to FreeLength()) arrived at FreeSpace(). Dispatches every
   // message they complete; true when the next read should start. A header with
   // a length outside 8..2,000,000, or a block the allowance refuses, throws
   // NotSupportedException.
   bool Received(int32_t count, const Dispatch& dispatch);

   uint32_t GetReadPos() const { return readPos_; }
   uint32_t GetReadLimit() const { return readLimit_; }
   // A message has begun (some of its header or more) and is not complete.
   bool InMessage() const { return frameLength_ != 0 || readLimit_ != readPos_; }
   // Messages completed so far.
   uint64_t GetCompletedCount() const { return completed_; }
   void SetAllowance(const Allowance& allowance) { allowance_ = allowance; }

private:
   // Moves the unconsumed bytes to the front when fewer than count bytes of room remain after them.
   void MakeRoom(uint32_t count);
   // Room for at least count bytes of the message, its header included.
   void ReserveFrame(uint32_t count);

   std::unique_ptr<char[]> readBuffer_;
   uint32_t readPos_ = 0;
   uint32_t readLimit_ = 0;
   // The message being assembled, header first; frameLength_ is 0 between messages.
   std::unique_ptr<char[]> frame_;
   uint32_t frameLength_ = 0;
   uint32_t frameCapacity_ = 0;
   uint32_t frameFilled_ = 0;
   uint64_t completed_ = 0;
   Allowance allowance_;
};

} // namespace MsgLib
