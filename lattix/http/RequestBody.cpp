// The body readers of RequestImpl: Content-Length and chunked bodies, read
// synchronously or asynchronously, the bytes that came with the head first.
#include <algorithm>
#include <cstring>
#include <limits>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/Request.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"

namespace Lattix {
namespace Http {

namespace {

const char kClosedPrematurely[] = "The HTTP client closed the stream prematurely.";

int HexDigitValue(char byte)
{
   if (byte >= '0' && byte <= '9') {
      return byte - '0';
   }
   if (byte >= 'a' && byte <= 'f') {
      return byte - 'a' + 10;
   }
   if (byte >= 'A' && byte <= 'F') {
      return byte - 'A' + 10;
   }
   return -1;
}

bool IsControlByte(char byte)
{
   auto value = static_cast<unsigned char>(byte);
   return (value < 0x20 && value != '\t') || value == 0x7F;
}

} // namespace

void RequestImpl::WatchBody(const std::shared_ptr<ConnectionDeadlines::Watch>& watch)
{
   bodyWatch_ = watch;
   bodyWatch_->BodyStarted(prefetchCount_);
}

void RequestImpl::SetBodyEnded(bool ended)
{
   bodyEnded_ = ended;
   if (!ended || !bodyWatch_) {
      return;
   }
   std::shared_ptr<ConnectionDeadlines::Watch> watch = std::move(bodyWatch_);
   bodyWatch_ = nullptr;
   watch->Settle();
   watch->MarkServing(true);
}

void RequestImpl::NoteBodyWaitStarted()
{
   if (bodyWatch_) {
      bodyWatch_->BodyWaitStarted(System::GetMonotonicTimeMicros());
   }
}

void RequestImpl::NoteBodyWaitEnded(int32_t count)
{
   if (bodyWatch_) {
      bodyWatch_->BodyWaitEnded(System::GetMonotonicTimeMicros(), count > 0 ? static_cast<uint64_t>(count) : 0);
   }
}

bool RequestImpl::IsBodyComplete() const
{
   return bodyEnded_ && bodyError_ == nullptr;
}

uint32_t RequestImpl::TakeBytesPastBody(const char*& bytes)
{
   bytes = nullptr;
   if (!IsBodyComplete() || prefetchCount_ == 0) {
      return 0;
   }
   // The head buffer or the chunk buffer holds them: never more than a head.
   LATTIX_ASSERT(prefetchCount_ <= HEAD_LIMIT);
   bytes = prefetchData_;
   auto count = static_cast<uint32_t>(prefetchCount_);
   prefetchData_ = nullptr;
   prefetchCount_ = 0;
   return count;
}

uint64_t RequestImpl::TakePrefetched(char* destination, uint64_t count)
{
   uint64_t taken = std::min(count, prefetchCount_);
   if (taken == 0) {
      return 0;
   }
   if (destination != nullptr) {
      memcpy(destination, prefetchData_, taken);
   }
   prefetchData_ += taken;
   prefetchCount_ -= taken;
   if (bodyRemaining_ != 0) {
      bodyRemaining_ -= taken;
      SetBodyEnded(bodyRemaining_ == 0 && !moreChunks_);
   }
   return taken;
}

void RequestImpl::FailBody(const Exception& error)
{
   moreChunks_ = false;
   if (bodyWatch_) {
      // The connection ends with the failed body: nothing more is due.
      bodyWatch_->Settle();
      bodyWatch_ = nullptr;
   }
   if (&error != bodyError_.get()) {
      bodyError_.reset(error.Clone());
   }
}

int32_t RequestImpl::Read(void* destination, int32_t length)
{
   LATTIX_ASSERT(!readCompletion_);
   LATTIX_ASSERT(length >= 0);
   if (length == 0) {
      // Nothing asked, nothing stored: not the end of the body.
      return 0;
   }
   if (bodyError_) {
      bodyError_->Throw();
   }
   char* bytes = static_cast<char*>(destination);
   int32_t total = 0;
   // A failure recorded with bytes still to hand out ends the loop; the next Read reports it.
   while (total < length && !bodyError_) {
      int32_t got = 0;
      try {
         got = ReadSome(bytes + total, length - total);
      } catch (const Exception& error) {
         // A cut body is never reported as its end: the bytes stored now,
         // the failure at the next read.
         FailBody(error);
         if (total > 0) {
            break;
         }
         throw;
      }
      if (got <= 0) {
         break;
      }
      total += got;
   }
   return total > 0 ? total : -1;
}

int32_t RequestImpl::ReadSome(char* destination, int32_t length)
{
   LATTIX_ASSERT(!readCompletion_);
   if (bodyRemaining_ == 0) {
      if (!moreChunks_) {
         return -1;
      }
      StartChunkSizeLine();
      ReadChunkHeader();
   }
   uint64_t wanted = std::min(static_cast<uint64_t>(length), bodyRemaining_);
   if (wanted == 0) {
      // The trailer after the last chunk has been read.
      return -1;
   }
   uint64_t got = TakePrefetched(destination, wanted);
   if (got == wanted) {
      return static_cast<int32_t>(got);
   }
   NoteBodyWaitStarted();
   int32_t count = 0;
   try {
      count = stream_->Read(destination + got, static_cast<int32_t>(wanted - got));
   } catch (...) {
      NoteBodyWaitEnded(0);
      throw;
   }
   NoteBodyWaitEnded(count);
   if (count > 0) {
      got += static_cast<uint64_t>(count);
      bodyRemaining_ -= static_cast<uint64_t>(count);
      SetBodyEnded(bodyRemaining_ == 0 && !moreChunks_);
      return static_cast<int32_t>(got);
   }
   Exception closed(kClosedPrematurely);
   if (got == 0) {
      throw closed;
   }
   // The stream has ended: it is not read again, the next Read reports the cut.
   FailBody(closed);
   return static_cast<int32_t>(got);
}

void RequestImpl::StartChunkSizeLine()
{
   chunkState_ = chunkDataEnds_ ? ChunkState::DataEnd : ChunkState::SizeLine;
   chunkLineLength_ = 0;
   chunkLineCr_ = false;
   sizeLinePart_ = SizeLinePart::Number;
}

void RequestImpl::ReadChunkHeader()
{
   for (;;) {
      char byte = 0;
      if (TakePrefetched(&byte, 1) == 0) {
         NoteBodyWaitStarted();
         int32_t count = 0;
         try {
            count = stream_->Read(chunkReadBuffer_, static_cast<int32_t>(CHUNK_READ_SIZE));
         } catch (...) {
            NoteBodyWaitEnded(0);
            throw;
         }
         NoteBodyWaitEnded(count);
         if (count < 1) {
            throw Exception(kClosedPrematurely);
         }
         prefetchData_ = chunkReadBuffer_;
         prefetchCount_ = static_cast<uint64_t>(count);
         TakePrefetched(&byte, 1);
      }
      if (FeedChunkByte(byte)) {
         return;
      }
   }
}

// Every line of a chunked body ends with CR LF alone, and a chunk's data
// with CR LF: a proxy in front may take a lone CR or LF, or an empty line,
// for another end than the server does, and the bytes behind the body for a
// request of its own.
bool RequestImpl::FeedChunkByte(char byte)
{
   // A long size line counts every byte, its CR and LF too.
   if (chunkState_ == ChunkState::SkipLine) {
      ++chunkLineLength_;
      if (chunkLineLength_ >= CHUNK_READ_SIZE) {
         throw Exception("Malformed chunk header.");
      }
   }
   if (chunkLineCr_) {
      if (byte != '\n') {
         throw Exception("Malformed chunk header");
      }
      chunkLineCr_ = false;
      return EndChunkLine();
   }
   if (byte == '\r') {
      chunkLineCr_ = true;
      return false;
   }
   if (byte == '\n') {
      throw Exception("Malformed chunk header");
   }
   switch (chunkState_) {
   case ChunkState::DataEnd:
      throw Exception("Malformed chunk header");
   case ChunkState::SizeLine:
      CheckSizeLineByte(byte);
      chunkLine_[chunkLineLength_] = byte;
      ++chunkLineLength_;
      if (chunkLineLength_ == CHUNK_LINE_KEPT) {
         chunkLine_[CHUNK_LINE_KEPT] = '\0';
         chunkState_ = ChunkState::SkipLine;
      }
      return false;
   case ChunkState::SkipLine:
      CheckSizeLineByte(byte);
      return false;
   case ChunkState::Trailer:
      CheckTrailerByte(byte);
      ++trailerLineCount_;
      return false;
   }
   LATTIX_NOT_REACHED();
}

// A size line is its number, blanks (SP or HTAB), then extensions, each
// after a ';'. Other text after the number, or a number that goes on past
// the bytes kept of the line, is a size a proxy in front may read otherwise
// than the server does (31 zeros and then 27 is no last chunk).
void RequestImpl::CheckSizeLineByte(char byte)
{
   bool blank = byte == ' ' || byte == '\t';
   switch (sizeLinePart_) {
   case SizeLinePart::Number:
      if (HexDigitValue(byte) >= 0) {
         if (chunkState_ == ChunkState::SkipLine) {
            throw Exception("Malformed chunk header");
         }
         return;
      }
      break;
   case SizeLinePart::Blanks:
      if (blank) {
         return;
      }
      break;
   case SizeLinePart::Extensions:
      return;
   }
   if (blank) {
      sizeLinePart_ = SizeLinePart::Blanks;
      return;
   }
   if (byte != ';') {
      throw Exception("Malformed chunk header");
   }
   sizeLinePart_ = SizeLinePart::Extensions;
}

// Trailer lines are read and dropped, but framed as header lines are: no
// folding, a colon, no control byte but HTAB.
void RequestImpl::CheckTrailerByte(char byte)
{
   if (trailerLineCount_ == 0 && (byte == ' ' || byte == '\t')) {
      throw Exception("Malformed chunk trailer");
   }
   if (IsControlByte(byte)) {
      throw Exception("Malformed chunk trailer");
   }
   if (byte == ':') {
      trailerColon_ = true;
   }
}

bool RequestImpl::EndChunkLine()
{
   switch (chunkState_) {
   case ChunkState::DataEnd:
      chunkState_ = ChunkState::SizeLine;
      return false;
   case ChunkState::SizeLine:
      chunkLine_[chunkLineLength_] = '\0';
      return ParseChunkSize();
   case ChunkState::SkipLine:
      return ParseChunkSize();
   case ChunkState::Trailer:
      if (trailerLineCount_ == 0) {
         SetBodyEnded(true);
         return true;
      }
      if (!trailerColon_) {
         throw Exception("Malformed chunk trailer");
      }
      trailerLineCount_ = 0;
      trailerColon_ = false;
      return false;
   }
   LATTIX_NOT_REACHED();
}

bool RequestImpl::ParseChunkSize()
{
   const int64_t limit = std::numeric_limits<int64_t>::max();
   // A line without a size (empty, or an extension alone) is no last chunk.
   if (HexDigitValue(chunkLine_[0]) < 0) {
      throw Exception("Malformed chunk header");
   }
   // What follows the number was checked as it came.
   int64_t value = 0;
   for (uint32_t at = 0; at < CHUNK_LINE_KEPT && HexDigitValue(chunkLine_[at]) >= 0; ++at) {
      int digit = HexDigitValue(chunkLine_[at]);
      // A size beyond 64 bits is as malformed as any other bad digit.
      if (value > (limit - digit) / 16) {
         throw Exception("Malformed chunk header");
      }
      value = value * 16 + digit;
   }
   if (value > 0) {
      bodyRemaining_ = static_cast<uint64_t>(value);
      chunkDataEnds_ = true;
      return true;
   }
   moreChunks_ = false;
   chunkState_ = ChunkState::Trailer;
   trailerLineCount_ = 0;
   trailerColon_ = false;
   return false;
}

void RequestImpl::AsyncRead(void* destination, int32_t length, const ReadCompletion& completion)
{
   LATTIX_ASSERT(!readCompletion_);
   // A read of nothing would either claim the end or wait on the stream.
   LATTIX_ASSERT(length > 0);
   LATTIX_ASSERT(completion);
   readCompletion_ = completion;
   insideAsyncRead_ = true;
   char* bytes = static_cast<char*>(destination);
   if (bodyError_) {
      Deliver(bodyError_.get(), 0);
   } else if (bodyRemaining_ > 0) {
      ReadBodyAsync(bytes, static_cast<uint64_t>(length));
   } else if (moreChunks_) {
      StartChunkSizeLine();
      readDestination_ = bytes;
      readLength_ = static_cast<uint64_t>(length);
      ReadChunkHeaderAsync();
   } else {
      Deliver(nullptr, 0);
   }
}

void RequestImpl::ReadBodyAsync(char* destination, uint64_t length)
{
   uint64_t wanted = std::min(length, bodyRemaining_);
   uint64_t got = TakePrefetched(destination, wanted);
   if (got > 0) {
      Deliver(nullptr, static_cast<int32_t>(got));
      return;
   }
   Ref<RequestImpl> self(this);
   NoteBodyWaitStarted();
   stream_->AsyncRead(destination, static_cast<int32_t>(wanted),
                      [self](System::Stream*, Exception* error, int32_t count) {
                         self->OnBodyBytes(error, count);
                      });
}

void RequestImpl::OnBodyBytes(Exception* error, int32_t count)
{
   NoteBodyWaitEnded(count);
   if (error != nullptr) {
      FinishRead(error, count);
      return;
   }
   if (count > 0) {
      bodyRemaining_ -= static_cast<uint64_t>(count);
      SetBodyEnded(bodyRemaining_ == 0 && !moreChunks_);
      FinishRead(nullptr, count);
      return;
   }
   if (bodyRemaining_ > 0) {
      Exception closed(kClosedPrematurely);
      FinishRead(&closed, 0);
      return;
   }
   FinishRead(nullptr, 0);
}

void RequestImpl::ReadChunkHeaderAsync()
{
   std::unique_ptr<Exception> failure;
   for (;;) {
      char byte = 0;
      if (TakePrefetched(&byte, 1) == 0) {
         insideAsyncRead_ = false;
         Ref<RequestImpl> self(this);
         NoteBodyWaitStarted();
         stream_->AsyncRead(chunkReadBuffer_, static_cast<int32_t>(CHUNK_READ_SIZE),
                            [self](System::Stream*, Exception* error, int32_t count) {
                               self->OnChunkBytes(error, count);
                            });
         return;
      }
      bool done = false;
      try {
         done = FeedChunkByte(byte);
      } catch (const Exception& error) {
         failure.reset(error.Clone());
      }
      if (failure) {
         Deliver(failure.get(), 0);
         return;
      }
      if (!done) {
         continue;
      }
      if (bodyRemaining_ > 0) {
         ReadBodyAsync(readDestination_, readLength_);
      } else {
         Deliver(nullptr, 0);
      }
      return;
   }
}

void RequestImpl::OnChunkBytes(Exception* error, int32_t count)
{
   NoteBodyWaitEnded(count);
   if (error != nullptr) {
      FinishRead(error, count);
      return;
   }
   if (count <= 0) {
      Exception closed(kClosedPrematurely);
      FinishRead(&closed, 0);
      return;
   }
   prefetchData_ = chunkReadBuffer_;
   prefetchCount_ = static_cast<uint64_t>(count);
   ReadChunkHeaderAsync();
}

void RequestImpl::Deliver(Exception* error, int32_t count)
{
   if (!insideAsyncRead_) {
      FinishRead(error, count);
      return;
   }
   // The caller's completion never runs inside its own AsyncRead.
   insideAsyncRead_ = false;
   Ref<RequestImpl> self(this);
   try {
      CompletionPool()->ScheduleIOCompletion(
         error != nullptr ? error->Clone() : nullptr, count,
         [self](Exception* posted, int32_t postedCount) { self->FinishRead(posted, postedCount); });
   } catch (...) {
      readCompletion_ = nullptr;
      throw;
   }
}

void RequestImpl::FinishRead(Exception* error, int32_t count)
{
   if (error != nullptr) {
      FailBody(*error);
   }
   ReadCompletion completion = std::move(readCompletion_);
   readCompletion_ = nullptr;
   completion(this, error, count);
}

} // namespace Http
} // namespace Lattix
