/*
 * Copies received bytes into a growing block until it holds the length its header declares, then
 * hands the block on as a message and continues with the bytes left over. The caller reads into
 * FreeSpace and then calls Received; a half-arrived message stays in the members between calls.
 * Nothing here locks, so only one thread at a time may drive a reader.
 */
#include "agent/cluster/msg/MsgFrameReader.h"

#include <algorithm>
#include <cstring>

#include "agent/cluster/msg/MsgLog.h"
#include "lattix/main/Exception.h"
#include "lib/misc/FuzzReach.h"

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;

namespace MsgLib {

namespace {

// The least block a message starts with: small messages get theirs at once.
constexpr uint32_t kMinFrameCapacity = 4096;

} // namespace

MsgFrameReader::MsgFrameReader() : readBuffer_(new char[kReadCapacity]) {}

bool MsgFrameReader::Received(int32_t count, const Dispatch& dispatch)
{
   readLimit_ += static_cast<uint32_t>(count);
   for (;;) {
      uint32_t available = readLimit_ - readPos_;
      if (frameLength_ == 0) {
         if (available < sizeof(MsgHdr)) {
            Log(LOG_INFO, "ReadCompleteAsync: bytesAvailable %1 < sizeof(MsgLib::MsgHdr)", available);
            MakeRoom(sizeof(MsgHdr));
            return true;
         }
         // Copied out because readPos_ may stand at any alignment. The header is not consumed
         // here: its bytes go into the block with the rest, so frameLength_ counts them. A length
         // of 4 wraps round in the subtraction below and is refused too.
         MsgHdr header;
         memcpy(&header, readBuffer_.get() + readPos_, sizeof header);
         // Unsigned, so that negative lengths fail too.
         if (static_cast<uint32_t>(header.length) - sizeof(MsgHdr) >
             static_cast<uint32_t>(kMaxMsgLength) - sizeof(MsgHdr)) {
            Log(LOG_ERROR, "MsgStream::ReadComplete: message of length %1 > %2", header.length, kMaxMsgLength);
            throw Lattix::NotSupportedException();
         }
         frameLength_ = static_cast<uint32_t>(header.length);
         frameFilled_ = 0;
      }
      uint32_t taken = std::min(frameLength_ - frameFilled_, available);
      ReserveFrame(frameFilled_ + taken);
      memcpy(frame_.get() + frameFilled_, readBuffer_.get() + readPos_, taken);
      readPos_ += taken;
      frameFilled_ += taken;
      if (readPos_ == readLimit_) {
         readPos_ = 0;
         readLimit_ = 0;
      }
      if (frameFilled_ < frameLength_) {
         Log(LOG_TRIVIA, "ReadCompleteAsync: _nextMsg->GetDataLength() %1 > _nextMsgOffset %2",
             frameLength_ - static_cast<uint32_t>(sizeof(MsgHdr)), frameFilled_ - static_cast<uint32_t>(sizeof(MsgHdr)));
         MakeRoom(frameLength_ - frameFilled_);
         return true;
      }
      // The move leaves frame_ null, so frameCapacity_ must drop to 0 with it, or the next message
      // would be copied to a null block. The reset precedes dispatch, which thus finds this
      // message already finished and counted.
      Lattix::Ref<Msg> complete(new Msg(std::move(frame_)));
      frameLength_ = 0;
      frameCapacity_ = 0;
      frameFilled_ = 0;
      ++completed_;
      if (allowance_) {
         allowance_(0);
      }
      FUZZ_REACHED("MsgFrameReader::Received");
      if (!dispatch(complete)) {
         return false;
      }
      uint32_t remaining = readLimit_ - readPos_;
      if (remaining == 0) {
         return true;
      }
      if (remaining < sizeof(MsgHdr)) {
         // With readPos_ at 9996 and readLimit_ at 10000 there is no free space; moving the 4
         // bytes to the front leaves 9996 for the next read.
         MakeRoom(sizeof(MsgHdr));
         return true;
      }
      Log(LOG_TRIVIA, "ReadCompleteAsync: hdr->length %1 < bytesAvailable %2", static_cast<uint32_t>(sizeof(MsgHdr)),
          remaining);
   }
}

void MsgFrameReader::ReserveFrame(uint32_t count)
{
   if (count <= frameCapacity_) {
      return;
   }
   // If 9000 bytes are declared and 5000 are here, the block gets 5000; when the rest comes,
   // doubling gives 10000 and the declared length caps it at 9000.
   uint32_t capacity = std::min(frameLength_, std::max({count, 2 * frameCapacity_, kMinFrameCapacity}));
   if (allowance_ && !allowance_(capacity)) {
      throw Lattix::NotSupportedException();
   }
   std::unique_ptr<char[]> grown(new char[capacity]);
   if (frameFilled_ != 0) {
      memcpy(grown.get(), frame_.get(), frameFilled_);
   }
   frame_ = std::move(grown);
   frameCapacity_ = capacity;
}

void MsgFrameReader::MakeRoom(uint32_t count)
{
   if (static_cast<uint32_t>(kReadCapacity) - readPos_ >= count) {
      return;
   }
   memmove(readBuffer_.get(), readBuffer_.get() + readPos_, readLimit_ - readPos_);
   readLimit_ -= readPos_;
   readPos_ = 0;
}

} // namespace MsgLib
