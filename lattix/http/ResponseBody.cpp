// The body path of the HTTP/1.1 response: buffering, framing and flushing.
#include "lattix/http/Response.h"

#include <cstdio>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/CharBuffer.h"
#include "lattix/http/DynamicCharBuffer.h"
#include "lattix/http/FixedCharBuffer.h"
#include "lattix/http/HttpConnection.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Panic.h"
#include "lattix/system/DateTime.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/WriteWaitGate.h"

namespace Lattix {
namespace Http {

namespace {

// Room left behind every block of a fixed buffer for the chunk's CR LF and
// the terminal chunk.
const int64_t kBlockTail = 16;
// With the terminal chunk this makes 2 + 5 = 7 bytes, which fit in the 16 kept free. Uses subtract
// 1 from sizeof to leave out the closing NUL.
const char kChunkEnd[] = "\r\n";
const char kTerminalChunk[] = "0\r\n\r\n";

template <typename... Arguments>
void LogAt(Service::Logger* logger, int32_t level, const char* format,
           const Arguments&... arguments)
{
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Service::Logger::Log(logger, level, format, arguments...);
   }
}

// HTTP allows no body with these statuses, so WriteHead does not compute a Content-Length for
// them.
bool StatusHasNoBody(int32_t code)
{
   return code == 100 || code == 101 || code == 204 || code == 304;
}

int64_t BufferedBytes(const CharBuffer& buffer)
{
   return static_cast<int64_t>(buffer.GetPosition() - buffer.GetStart());
}

} // namespace

// Runs before the first body byte, or from a flush that finds no buffer. It asks the connection
// what the client can handle, and the framing choices made later rest on these answers.
void ResponseImpl::PrepareBuffer()
{
   ArmWriteTimeout();
   ClientCapabilities capabilities;
   connection_->GetClientCapabilities(capabilities);
   canKeepAlive_ = capabilities.canKeepAlive;
   understandsChunking_ = capabilities.understandsChunking;
   needsContentLength_ = capabilities.needsContentLength;
   LogAt(logger_.Get(), Service::LOG_TRIVIA,
         "HTTP Response: Client: NeedsContentLength: %1 UnderstandsChunking: %2 CanKeepAlive: %3 "
         "(PresetContentLength %4)",
         needsContentLength_, understandsChunking_, canKeepAlive_, presetContentLength_);

   uint64_t size = static_cast<uint64_t>(GetResponseBufferSize());
   // The client must see a length and none was given, so the whole body has to be held until its
   // size is known. That takes a growing buffer; otherwise a fixed one is filled and flushed
   // repeatedly.
   wholeBodyBuffered_ = needsContentLength_ && presetContentLength_ < 0;
   if (wholeBodyBuffered_) {
      buffer_ = new DynamicCharBuffer(size, RESPONSE_HEAD_RESERVE);
   } else {
      buffer_ = new FixedCharBuffer(size, RESPONSE_HEAD_RESERVE);
   }

   bool hasConnection;
   {
      System::LockGuard guard(headerLock_);
      const char* value;
      size_t length;
      hasConnection = header_.FindField("Connection", value, length);
   }
   // A Connection field already present, such as the "close" of a canned answer, wins over the
   // client's ability. SetKeepAlive takes headerLock_ itself, hence the lookup in a scope of its
   // own.
   if (!hasConnection) {
      SetKeepAlive(canKeepAlive_);
   }
}

// Applies only when the whole body is held in memory. With a maximum of 1000 and 900 bytes
// buffered, 100 more pass and 101 throw. It runs before anything is appended, so a refused write
// leaves the body unchanged.
void ResponseImpl::CheckLimit(int64_t length)
{
   if (!wholeBodyBuffered_ || bodyBytes_ + length <= maxBufferedResponseBytes_) {
      return;
   }
   LogAt(logger_.Get(), Service::LOG_WARNING,
         "Response body length exceeds configured maximum, %1, for a client  that requires "
         "Content-Length; %2",
         maxBufferedResponseBytes_, static_cast<const Object*>(this));
   throw IOException("Write would exceeded maximum buffered response size");
}

// Takes what fits and returns that count, which may be 0 for a full fixed buffer; the caller then
// flushes and calls again. With 116 bytes up to the limit the room is 100, so 100 of 250 bytes are
// taken. A growing buffer takes everything.
int64_t ResponseImpl::AppendBody(const char* data, int64_t length)
{
   if (!wholeBodyBuffered_) {
      int64_t room = static_cast<int64_t>(buffer_->GetLimit() - buffer_->GetPosition()) - kBlockTail;
      if (length > room) {
         length = room > 0 ? room : 0;
      }
   }
   uint64_t taken = buffer_->Write(data, static_cast<uint64_t>(length));
   LATTIX_ASSERT(taken == static_cast<uint64_t>(length));
   // Counts the body over all blocks and is not lowered by a flush, unlike BufferedBytes, which
   // covers the current block.
   bodyBytes_ += length;
   return length;
}

void ResponseImpl::Write(const void* data, int32_t length)
{
   // Comes before the length check, so even an empty write throws once the response is complete.
   if (IsComplete()) {
      throw IOException("response has been sent already and completed; cannot write more");
   }
   LATTIX_ASSERT(!asyncCompletion_);
   LATTIX_ASSERT(length >= 0);
   if (length == 0) {
      return;
   }
   if (bodyBytes_ == 0) {
      PrepareBuffer();
   }
   CheckLimit(length);
   const char* bytes = static_cast<const char*>(data);
   int64_t taken = 0;
   // Flushes only when bytes are left over. A block that exactly fills the buffer stays there, and
   // may still go out as the last one.
   for (;;) {
      taken += AppendBody(bytes + taken, length - taken);
      if (taken == length) {
         break;
      }
      Flush(false);
   }
   // With a preset length of 10, writes of 6 and 4 bytes complete the response inside the second
   // one.
   if (presetContentLength_ >= 0 && bodyBytes_ >= presetContentLength_) {
      AutoComplete();
   }
}

void ResponseImpl::LogAutoComplete()
{
   // Every answer of a preset length writes it.
   static Service::LineThrottle throttle;
   Service::LogThrottled(throttle, logger_.Get(), Service::LOG_VERBOSE,
                         "HTTP Response: Auto-completing at %1/%2 bytes; %3", bodyBytes_, presetContentLength_,
                         static_cast<const Object*>(this));
}

// Leaves the response in STATE_COMPLETE, so a handler's own Complete afterwards does nothing.
void ResponseImpl::AutoComplete()
{
   LogAutoComplete();
   Flush(true);
   state_ = STATE_COMPLETE;
   TellCompleted();
}

void ResponseImpl::FlushToStream()
{
   LATTIX_ASSERT(!asyncCompletion_);
   // Sending now would put the head out before the length is known. Until PrepareBuffer has asked
   // the client this flag is false, but then there is no buffer and the next check returns.
   if (needsContentLength_) {
      LogAt(logger_.Get(), Service::LOG_TRIVIA,
            "HTTP Response: FlushToStream: Client needs a Content-Length header");
      return;
   }
   if (buffer_.IsNull() || BufferedBytes(*buffer_) == 0) {
      LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: FlushToStream: Empty buffer");
      return;
   }
   LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: FlushToStream ...");
   // If the preset length is reached this is the last block, but the connection is told only by a
   // later Complete.
   Flush(presetContentLength_ >= 0 && bodyBytes_ >= presetContentLength_);
}

void ResponseImpl::Flush(bool lastBlock)
{
   LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: Flush(lastBlock = %1)", lastBlock);
   // Returns quietly after a failure, where AsyncFlush throws.
   if (state_ == STATE_ERROR) {
      return;
   }
   if (IsComplete() || stream_.IsNull()) {
      throw IOException("Cannot flush -- Already flushed or output not set?");
   }
   if (buffer_.IsNull()) {
      PrepareBuffer();
   }
   // The size line must be made before the chunk end is appended, because it counts everything in
   // the buffer; the other order would add the CR LF to the chunk's size.
   PrepareFlush(lastBlock);
   AppendChunkEnd(lastBlock);
   WriteBufferToStream();
   if (lastBlock) {
      state_ = STATE_LAST_BLOCK_WRITTEN;
   }
}

// The first flush fixes the framing for the whole response. A first block that is also the last
// goes out with a Content-Length. Otherwise the body is chunked if the client understands that and
// no length is preset, or else streamed. Later blocks get a size line when chunked and nothing
// when streamed.
void ResponseImpl::PrepareFlush(bool lastBlock)
{
   LATTIX_ASSERT(!IsComplete());
   if (state_ == STATE_CHUNKED || state_ == STATE_STREAMED) {
      if (state_ == STATE_CHUNKED) {
         PrependChunkSize();
      }
      return;
   }
   if (lastBlock) {
      WriteHead(true);
      return;
   }
   bool chunked = understandsChunking_ && presetContentLength_ < 0;
   LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: Setting chunking to %1", chunked);
   if (!chunked) {
      // Without a length or chunks, only the closing of the connection shows the client where the
      // body ends, so keeping it open needs a preset length.
      SetKeepAlive(canKeepAlive_ && presetContentLength_ >= 0);
      WriteHead(false);
      // Set after WriteHead, since formatting the head may still call SetKeepAlive, which throws
      // once the header counts as sent.
      state_ = STATE_STREAMED;
      return;
   }
   state_ = STATE_CHUNKING_CHOSEN;
   {
      System::LockGuard guard(headerLock_);
      header_.SetField("Transfer-Encoding", "chunked");
   }
   std::string head;
   try {
      head = FormatHead();
      // The head and the first size line share the reserve.
      CheckHeadFits(head.size() + FormatChunkSize().size());
   } catch (...) {
      // Undoes the choice of chunking. Nothing has been prepended or sent yet, so the response can
      // still be reset and answered in another way.
      System::LockGuard guard(headerLock_);
      header_.RemoveField("Transfer-Encoding");
      state_ = STATE_OPEN;
      throw;
   }
   state_ = STATE_CHUNKED;
   // Both go in at the front, so the size line comes first and the head second; the stream then
   // sees head, size line, body. PrependChunkSize also asserts STATE_CHUNKED.
   PrependChunkSize();
   PrependHead(head);
}

// GetStart is the free space in front of the buffered bytes. The check has to precede the
// prepending, because PrependAll treats a shortfall as a fatal assertion, not as an exception.
// With 2048 bytes free and a first chunk of 1000 bytes, whose size line "3E8" plus CR LF takes 5,
// the head may have 2043.
void ResponseImpl::CheckHeadFits(size_t length)
{
   uint64_t room = buffer_->GetStart();
   if (length > room) {
      throw IOException(FormatToString("HTTP response head of %1 bytes exceeds the %2 bytes reserved for it",
                                       static_cast<uint64_t>(length), room));
   }
}

void ResponseImpl::WriteHead(bool lastBlock)
{
   LATTIX_ASSERT(!IsComplete());
   int64_t oldPreset = presetContentLength_;
   // The whole body is in the buffer, so its real size is known: a preset of 500 with 120 bytes
   // written becomes 120. If nothing was written a preset length stays, as an answer to HEAD
   // needs.
   if (lastBlock && !StatusHasNoBody(statusCode_)) {
      SetContentLength(bodyBytes_ == 0 && presetContentLength_ >= 0 ? presetContentLength_
                                                                     : bodyBytes_);
   }
   std::string head = FormatHead();
   try {
      CheckHeadFits(head.size());
   } catch (...) {
      // Puts back both the header field and the preset length, so a head that was refused leaves
      // no trace of the computed length.
      if (presetContentLength_ != oldPreset) {
         SetContentLength(oldPreset);
      }
      throw;
   }
   PrependHead(head);
}

void ResponseImpl::PrependHead(const std::string& head)
{
   PrependAll(head);
   LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: Header size is %1",
         static_cast<uint64_t>(head.size()));
}

// Can change the Connection field, so it must run while the header still counts as unsent.
// SetKeepAlive is called before the lock is taken because it takes the same lock.
std::string ResponseImpl::FormatHead()
{
   // Unread body bytes would be taken for the next request: a head that goes out
   // before the body's end says the connection closes, and it does.
   if (connection_->IsRequestBodyUnread()) {
      SetKeepAlive(false);
   }
   std::string block;
   {
      System::LockGuard guard(headerLock_);
      block = header_.ToString();
   }
   System::DateTime now = System::DateTime::GetUtcNow();
   return FormatToString("%1 %2 %3\r\nDate: %4\r\n%5", "HTTP/1.1", statusCode_, reason_,
                         MakeHttpDateArg(now), block);
}

// 300 buffered bytes give "12C" and CR LF. An empty buffer gives no line at all, as a chunk of
// size 0 would end the body.
std::string ResponseImpl::FormatChunkSize() const
{
   int64_t length = BufferedBytes(*buffer_);
   if (length == 0) {
      return std::string();
   }
   char line[32];
   int printed = snprintf(line, sizeof(line), "%zX\r\n", static_cast<size_t>(length));
   return std::string(line, static_cast<size_t>(printed));
}

void ResponseImpl::PrependChunkSize()
{
   LATTIX_ASSERT(state_ == STATE_CHUNKED);
   std::string line = FormatChunkSize();
   if (line.empty()) {
      return;
   }
   PrependAll(line);
   LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: Prepend chunk header (%1 bytes)",
         static_cast<uint64_t>(line.size()));
}

void ResponseImpl::PrependAll(const std::string& text)
{
   uint64_t taken = buffer_->Prepend(text.data(), text.size());
   LATTIX_ASSERT(taken == text.size());
}

// Used for framing, so unlike AppendBody it neither adds to bodyBytes_ nor stops short of the
// reserved tail.
void ResponseImpl::AppendAll(const char* data, int64_t length)
{
   uint64_t taken = buffer_->Write(data, static_cast<uint64_t>(length));
   LATTIX_ASSERT(taken == static_cast<uint64_t>(length));
}

void ResponseImpl::AppendChunkEnd(bool lastBlock)
{
   LATTIX_ASSERT(!IsComplete());
   if (state_ != STATE_CHUNKED) {
      return;
   }
   // A last block without body bytes carries only the terminal chunk; one with 300 bytes gets CR
   // LF and then the terminal chunk.
   if (BufferedBytes(*buffer_) > 0) {
      AppendAll(kChunkEnd, sizeof(kChunkEnd) - 1);
      LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: Footer (%1 bytes)",
            static_cast<int64_t>(sizeof(kChunkEnd) - 1));
   }
   if (lastBlock) {
      AppendAll(kTerminalChunk, sizeof(kTerminalChunk) - 1);
      LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: Terminal chunk (%1 bytes)",
            static_cast<int64_t>(sizeof(kTerminalChunk) - 1));
   }
}

void ResponseImpl::WriteBufferToStream()
{
   LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: Writing %1 bytes to stream",
         BufferedBytes(*buffer_));
   buffer_->Flip();
   // A reference of its own keeps the stream alive for the whole write.
   Ref<System::Stream> stream = stream_;
   System::WriteWaitScope gate(WriteGate());
   try {
      buffer_->WriteOut([stream](const char* data, int32_t length) {
         if (length > 0) {
            stream->Write(data, length);
         }
      });
   } catch (const SystemException& error) {
      // Mostly the caller's reset; it can repeat it at will.
      static Service::LineThrottle failures;
      Service::LogThrottled(failures, logger_.Get(), Service::LOG_ERROR, "Failed to write to response stream; %1, %2",
                            static_cast<const Object*>(this), error);
      // Callers of the write path get the same exception type as for misuse of the response; the
      // system's error id survives in the text.
      throw IOException(FormatToString(
         "System exception while transmitting HTTP Response:\nerror id = %1\n", error.GetErrorCode()));
   }
   // Makes room for the next block. It is not reached when the write throws.
   buffer_->Clear();
}

// Asynchronous twin of Write. A pending asyncCompletion_ marks the response as busy, and Write,
// Complete and the resets assert that it is empty. Only the pointer to the data is kept, so the
// caller's bytes must stay valid until the completion runs.
void ResponseImpl::AsyncWrite(const void* data, int32_t length,
                              const AsyncWriteCompletion& completion)
{
   LATTIX_ASSERT(length >= 0);
   LATTIX_ASSERT(!asyncCompletion_);
   LATTIX_ASSERT(completion);
   asyncCompletion_ = completion;
   if (IsComplete()) {
      IOException error("response has been sent already and completed; cannot write more");
      FinishThroughPool(&error);
      return;
   }
   if (length == 0) {
      FinishThroughPool(nullptr);
      return;
   }
   try {
      if (bodyBytes_ == 0) {
         PrepareBuffer();
      }
      CheckLimit(length);
   } catch (Exception& error) {
      FinishThroughPool(&error);
      return;
   }
   asyncData_ = static_cast<const char*>(data);
   asyncRemaining_ = static_cast<uint64_t>(length);
   asyncTotal_ = static_cast<uint64_t>(length);
   // This first step still runs inside the caller's AsyncWrite, so an outcome known at once has to
   // go through the pool.
   AsyncWriteStep(&ResponseImpl::FinishThroughPool);
}

// One round of the write loop: append what fits, then start a flush and return. OnBufferWritten
// begins the next round. If 100 of 250 bytes were taken, 150 remain and the next round starts at
// offset 250 - 150 = 100. An exception from appending or from starting the flush ends the write
// through finish.
void ResponseImpl::AsyncWriteStep(Finish finish)
{
   try {
      if (asyncRemaining_ > 0) {
         int64_t taken = AppendBody(asyncData_ + (asyncTotal_ - asyncRemaining_),
                                    static_cast<int64_t>(asyncRemaining_));
         asyncRemaining_ -= static_cast<uint64_t>(taken);
         if (asyncRemaining_ > 0) {
            AsyncFlush(false);
            return;
         }
         if (presetContentLength_ >= 0 && bodyBytes_ >= presetContentLength_) {
            LogAutoComplete();
            AsyncFlush(true);
            return;
         }
      }
   } catch (Exception& error) {
      (this->*finish)(&error);
      return;
   }
   (this->*finish)(nullptr);
}

void ResponseImpl::AsyncFlush(bool lastBlock)
{
   LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: AsyncFlush(lastBlock = %1)",
         lastBlock);
   if (state_ == STATE_ERROR) {
      throw IOException("Cannot flush -- stream in error state");
   }
   if (IsComplete() || stream_.IsNull()) {
      throw IOException("Cannot flush -- Already flushed or output not set?");
   }
   if (buffer_.IsNull()) {
      PrepareBuffer();
   }
   PrepareFlush(lastBlock);
   AppendChunkEnd(lastBlock);
   // Stored before the write starts, because OnBufferWritten reads it to tell whether another
   // round follows.
   asyncLastBlock_ = lastBlock;
   LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: AsyncWriting %1 bytes to stream",
         BufferedBytes(*buffer_));
   buffer_->Flip();
   Ref<System::Stream> stream = stream_;
   // Captured by the completion, so the response lives until the stream has finished with its
   // buffer.
   Ref<ResponseImpl> self(this);
   buffer_->AsyncWriteOut(
      [stream](const char* data, int32_t length, const CharBuffer::Continuation& continuation) {
         stream->AsyncWrite(data, length, continuation);
      },
      [self](System::Stream*, Exception* error) { self->OnBufferWritten(error); });
}

void ResponseImpl::OnBufferWritten(Exception* error)
{
   if (error != nullptr) {
      // From here on IsComplete is true, so later writes are refused.
      state_ = STATE_ERROR;
      FinishAtOnce(error);
      return;
   }
   buffer_->Clear();
   if (!asyncLastBlock_) {
      // This already runs in a stream completion, outside the AsyncWrite call, so the result may
      // be handed over directly.
      AsyncWriteStep(&ResponseImpl::FinishAtOnce);
      return;
   }
   state_ = STATE_COMPLETE;
   // The connection hears of the end before the handler's completion runs.
   TellCompleted();
   FinishAtOnce(nullptr);
}

void ResponseImpl::FinishThroughPool(Exception* error)
{
   Ref<ResponseImpl> self(this);
   System::ThreadPool* pool = System::GetThreadPool();
   try {
      if (pool == nullptr) {
         throw WrongThreadException();
      }
      // The error may be a local object of the caller or one being handled in a catch block, gone
      // before the pool gets to it; hence the clone.
      pool->ScheduleIOCompletion(error != nullptr ? error->Clone() : nullptr, 0,
                                 [self](Exception* posted, int32_t) { self->FinishAtOnce(posted); });
   } catch (...) {
      // Nothing was queued: the caller of AsyncWrite gets the failure.
      asyncCompletion_ = nullptr;
      throw;
   }
}

void ResponseImpl::FinishAtOnce(Exception* error)
{
   AsyncWriteCompletion completion = std::move(asyncCompletion_);
   // Emptied before the call, so that the completion can start the next AsyncWrite. The explicit
   // reset is needed because a moved-from std::function has no specified content.
   asyncCompletion_ = nullptr;
   completion(this, error);
}

} // namespace Http
} // namespace Lattix
