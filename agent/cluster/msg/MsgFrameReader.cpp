#include "agent/cluster/msg/MsgFrameReader.h"

#include <algorithm>
#include <cstring>

#include "agent/cluster/msg/MsgLog.h"
#include "lattix/main/Exception.h"

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;

namespace MsgLib {

MsgFrameReader::MsgFrameReader() : readBuffer_(new char[kReadCapacity]) {}

bool MsgFrameReader::Received(int32_t count, const Dispatch& dispatch)
{
   readLimit_ += static_cast<uint32_t>(count);
   for (;;) {
      uint32_t available = readLimit_ - readPos_;
      if (nextMsg_.IsNull()) {
         if (available < sizeof(MsgHdr)) {
            Log(LOG_INFO, "ReadCompleteAsync: bytesAvailable %1 < sizeof(MsgLib::MsgHdr)", available);
            MakeRoom(sizeof(MsgHdr));
            return true;
         }
         MsgHdr header;
         memcpy(&header, readBuffer_.get() + readPos_, sizeof header);
         // Unsigned, so that negative lengths fail too.
         if (static_cast<uint32_t>(header.length) - sizeof(MsgHdr) >
             static_cast<uint32_t>(kMaxMsgLength) - sizeof(MsgHdr)) {
            Log(LOG_ERROR, "MsgStream::ReadComplete: message of length %1 > %2", header.length, kMaxMsgLength);
            throw Lattix::NotSupportedException();
         }
         nextMsg_ = new Msg(static_cast<uint32_t>(header.length) - sizeof(MsgHdr), header.type);
         nextMsgOffset_ = 0;
         readPos_ += sizeof(MsgHdr);
         available -= sizeof(MsgHdr);
      }
      uint32_t missing = nextMsg_->GetDataLength() - nextMsgOffset_;
      uint32_t taken = std::min(missing, available);
      memcpy(nextMsg_->GetData() + nextMsgOffset_, readBuffer_.get() + readPos_, taken);
      readPos_ += taken;
      nextMsgOffset_ += taken;
      if (readPos_ == readLimit_) {
         readPos_ = 0;
         readLimit_ = 0;
      }
      if (nextMsgOffset_ < nextMsg_->GetDataLength()) {
         Log(LOG_TRIVIA, "ReadCompleteAsync: _nextMsg->GetDataLength() %1 > _nextMsgOffset %2",
             nextMsg_->GetDataLength(), nextMsgOffset_);
         MakeRoom(nextMsg_->GetDataLength() - nextMsgOffset_);
         return true;
      }
      Lattix::Ref<Msg> complete = std::move(nextMsg_);
      nextMsg_ = nullptr;
      if (!dispatch(complete)) {
         return false;
      }
      uint32_t remaining = readLimit_ - readPos_;
      if (remaining == 0) {
         return true;
      }
      if (remaining < sizeof(MsgHdr)) {
         MakeRoom(sizeof(MsgHdr));
         return true;
      }
      Log(LOG_TRIVIA, "ReadCompleteAsync: hdr->length %1 < bytesAvailable %2", static_cast<uint32_t>(sizeof(MsgHdr)),
          remaining);
   }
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
