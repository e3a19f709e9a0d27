/*
 * Queues bytes in a chain of equal chunks, addressed by three offsets that run across all chunks:
 * start, position and limit. Write appends at position, Prepend fills backwards from start, and
 * Flip turns the span between them into unread bytes. Read and the two write-outs consume that
 * span; Compact or Clear makes the buffer ready for filling again. An asynchronous write-out
 * passes on one piece at a time, and each continuation measures its piece anew, so position and
 * limit must not change until the completion runs.
 */
#include "lattix/http/DynamicCharBuffer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Http {

// The reserve is checked first: sizes 0 and 5 report the reserve, 0 and 0 the allocation size.
// Zero is refused because offsets are divided by the allocation size.
DynamicCharBuffer::DynamicCharBuffer(uint64_t allocationSize, uint64_t prependReserve)
   : allocationSize_(allocationSize),
     prependReserve_(prependReserve),
     position_(prependReserve),
     start_(prependReserve),
     limit_(allocationSize)
{
   if (prependReserve_ > allocationSize_) {
      throw InvalidArgumentException("Prepend reserve exceeds allocation size");
   }
   if (allocationSize_ == 0) {
      throw InvalidArgumentException("Allocation size must be non-zero");
   }
   AppendChunk();
}

DynamicCharBuffer::~DynamicCharBuffer() = default;

uint64_t DynamicCharBuffer::GetCapacity() const
{
   return chunks_.size() * allocationSize_;
}

uint64_t DynamicCharBuffer::GetPrependReserve() const
{
   return prependReserve_;
}

uint64_t DynamicCharBuffer::GetPosition() const
{
   return position_;
}

uint64_t DynamicCharBuffer::GetStart() const
{
   return start_;
}

uint64_t DynamicCharBuffer::GetLimit() const
{
   return limit_;
}

// The offset must lie below the capacity. With chunks of 100, offset 250 is byte 50 of chunk 2.
char* DynamicCharBuffer::At(uint64_t offset) const
{
   return chunks_[offset / allocationSize_].get() + offset % allocationSize_;
}

uint64_t DynamicCharBuffer::PieceAtPosition() const
{
   return std::min(allocationSize_ - position_ % allocationSize_, limit_ - position_);
}

void DynamicCharBuffer::AppendChunk()
{
   chunks_.emplace_back(new char[allocationSize_]);
}

void DynamicCharBuffer::CopyIn(uint64_t offset, const char* data, uint64_t count)
{
   while (count > 0) {
      uint64_t piece = std::min(allocationSize_ - offset % allocationSize_, count);
      std::memcpy(At(offset), data, piece);
      offset += piece;
      data += piece;
      count -= piece;
   }
}

void DynamicCharBuffer::CopyOut(uint64_t offset, char* destination, uint64_t count) const
{
   while (count > 0) {
      uint64_t piece = std::min(allocationSize_ - offset % allocationSize_, count);
      std::memcpy(destination, At(offset), piece);
      offset += piece;
      destination += piece;
      count -= piece;
   }
}

void DynamicCharBuffer::Clear()
{
   while (chunks_.size() > 1) {
      chunks_.pop_back();
   }
   position_ = prependReserve_;
   start_ = prependReserve_;
   limit_ = allocationSize_;
}

void DynamicCharBuffer::Flip()
{
   limit_ = position_;
   position_ = start_;
}

// With chunks of 100, a reserve of 10, position 250 and limit 280, two chunks go, leaving start
// 50, position 80 and limit 100. Without a reserve, the strict comparison keeps the only chunk
// when position and limit are both 100.
void DynamicCharBuffer::Compact()
{
   // Whole chunks in front go; at least the reserve stays before the unread bytes.
   while (position_ > allocationSize_ && position_ >= allocationSize_ + prependReserve_) {
      chunks_.pop_front();
      position_ -= allocationSize_;
      limit_ -= allocationSize_;
   }
   start_ = position_;
   position_ = limit_;
   limit_ = GetCapacity();
}

// Takes the whole count. With chunks of 4 and position 1, six bytes end at offset 7, so a second
// chunk raises limit to 8 and the bytes split three and three.
uint64_t DynamicCharBuffer::Write(const char* data, uint64_t count)
{
   while (position_ + count > limit_) {
      AppendChunk();
      limit_ = GetCapacity();
   }
   CopyIn(position_, data, count);
   position_ += count;
   return count;
}

// Moves start only, so the added bytes become readable at the next Flip. With start at 10, a count
// of 12 stores the first 10 bytes and returns 10.
uint64_t DynamicCharBuffer::Prepend(const char* data, uint64_t count)
{
   uint64_t taken = std::min(count, start_);
   start_ -= taken;
   CopyIn(start_, data, taken);
   return taken;
}

uint64_t DynamicCharBuffer::Read(char* destination, uint64_t count)
{
   uint64_t copied = std::min(count, limit_ - position_);
   CopyOut(position_, destination, copied);
   position_ += copied;
   start_ = position_;
   return copied;
}

// Makes no writer call for an empty span. If the writer throws, position stays at the piece that
// failed.
void DynamicCharBuffer::WriteOut(const SyncWriter& writer)
{
   while (position_ < limit_) {
      uint64_t piece = PieceAtPosition();
      writer(At(position_), static_cast<int32_t>(piece));
      position_ += piece;
   }
   start_ = position_;
}

void DynamicCharBuffer::AsyncWriteOut(const AsyncWriter& writer, const Completion& completion)
{
   LATTIX_ASSERT(writer);
   LATTIX_ASSERT(!pendingCompletion_);
   pendingCompletion_ = completion;
   pendingWriter_ = writer;
   WriteNextChunk(true);
}

// AsyncWriteOut passes true, so that an empty span or a throwing writer completes through the pool
// and not inside the caller's call. Continuations pass false and complete directly.
void DynamicCharBuffer::WriteNextChunk(bool finishThroughPool)
{
   std::unique_ptr<Exception> failure;
   if (position_ < limit_) {
      Ref<DynamicCharBuffer> self(this);
      Continuation continuation = [self](System::Stream*, Exception* exception) { self->OnWritten(exception); };
      // A copy: the writer may complete the write-out, which empties pendingWriter_, before it returns.
      AsyncWriter writer = pendingWriter_;
      try {
         writer(At(position_), static_cast<int32_t>(PieceAtPosition()), continuation);
         return;
      } catch (const Exception& exception) {
         failure.reset(exception.Clone());
      }
   } else {
      start_ = position_;
   }
   if (!finishThroughPool) {
      // The clone is destroyed on return, so the completion may use it only during its call.
      CompleteWriteOut(failure.get());
      return;
   }
   Ref<DynamicCharBuffer> self(this);
   System::ThreadPool* pool = System::GetThreadPool();
   try {
      if (pool == nullptr) {
         throw WrongThreadException();
      }
      pool->ScheduleIOCompletion(failure.release(), 0,
                                 [self](Exception* exception, int32_t) { self->CompleteWriteOut(exception); });
   } catch (...) {
      // Nothing was queued: the caller gets the failure and the buffer takes the next write-out.
      pendingCompletion_ = nullptr;
      pendingWriter_ = nullptr;
      throw;
   }
}

void DynamicCharBuffer::OnWritten(Exception* exception)
{
   if (exception != nullptr) {
      CompleteWriteOut(exception);
      return;
   }
   // The writer reports no count: the piece just written is the one at position.
   position_ += PieceAtPosition();
   WriteNextChunk(false);
}

void DynamicCharBuffer::CompleteWriteOut(Exception* exception)
{
   LATTIX_ASSERT(pendingCompletion_);
   // The members are emptied before the call because the completion may start the next write-out,
   // which asserts that none is pending.
   Completion completion = std::move(pendingCompletion_);
   pendingCompletion_ = nullptr;
   pendingWriter_ = nullptr;
   completion(nullptr, exception);
}

} // namespace Http
} // namespace Lattix
