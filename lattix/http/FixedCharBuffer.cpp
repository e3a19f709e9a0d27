/*
 * Keeps bytes in one array that never grows, with start, position and limit marking the content.
 * Write and Prepend fill it, Flip opens the content for Read or a write-out, and Compact moves
 * what is left back to the reserve so that filling can go on. Since the content is contiguous, a
 * write-out needs a single writer call, and only one asynchronous write-out may be pending at a
 * time.
 */
#include "lattix/http/FixedCharBuffer.h"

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

// A capacity of 0 is accepted together with a reserve of 0; writes then take nothing.
FixedCharBuffer::FixedCharBuffer(uint64_t capacity, uint64_t prependReserve)
   : capacity_(capacity),
     prependReserve_(prependReserve),
     position_(prependReserve),
     start_(prependReserve),
     limit_(capacity),
     data_(new char[capacity])
{
   if (prependReserve_ > capacity_) {
      throw InvalidArgumentException("Prepend reserve exceeds capacity");
   }
}

FixedCharBuffer::~FixedCharBuffer() = default;

uint64_t FixedCharBuffer::GetCapacity() const
{
   return capacity_;
}

uint64_t FixedCharBuffer::GetPrependReserve() const
{
   return prependReserve_;
}

uint64_t FixedCharBuffer::GetPosition() const
{
   return position_;
}

uint64_t FixedCharBuffer::GetStart() const
{
   return start_;
}

uint64_t FixedCharBuffer::GetLimit() const
{
   return limit_;
}

void FixedCharBuffer::Clear()
{
   position_ = prependReserve_;
   start_ = prependReserve_;
   limit_ = capacity_;
}

void FixedCharBuffer::Flip()
{
   limit_ = position_;
   position_ = start_;
}

// With capacity 128, reserve 10, position 40 and limit 100, the 60 unread bytes move to offset 10,
// leaving start 10, position 70 and limit 128. Source and target may overlap, hence memmove.
// Content that begins at or before the reserve stays where it is.
void FixedCharBuffer::Compact()
{
   if (prependReserve_ < position_) {
      std::memmove(data_.get() + prependReserve_, data_.get() + position_, limit_ - position_);
      limit_ -= position_ - prependReserve_;
      position_ = prependReserve_;
   }
   start_ = position_;
   position_ = limit_;
   limit_ = capacity_;
}

// At position 12 of 16, a count of 10 stores 4 bytes and returns 4, so callers must look at the
// result.
uint64_t FixedCharBuffer::Write(const char* data, uint64_t count)
{
   // Bounded by the capacity, not by limit.
   uint64_t taken = std::min(count, capacity_ - position_);
   std::memcpy(data_.get() + position_, data, taken);
   position_ += taken;
   return taken;
}

uint64_t FixedCharBuffer::Prepend(const char* data, uint64_t count)
{
   uint64_t taken = std::min(count, start_);
   start_ -= taken;
   std::memcpy(data_.get() + start_, data, taken);
   return taken;
}

uint64_t FixedCharBuffer::Read(char* destination, uint64_t count)
{
   uint64_t copied = std::min(count, limit_ - position_);
   std::memcpy(destination, data_.get() + position_, copied);
   position_ += copied;
   start_ = position_;
   return copied;
}

// The writer is called even when nothing is unread, with a length of 0. The offsets move after it
// returns, so a throw leaves all the content unread.
void FixedCharBuffer::WriteOut(const SyncWriter& writer)
{
   writer(data_.get() + position_, static_cast<int32_t>(limit_ - position_));
   position_ = limit_;
   start_ = limit_;
}

void FixedCharBuffer::AsyncWriteOut(const AsyncWriter& writer, const Completion& completion)
{
   LATTIX_ASSERT(writer);
   LATTIX_ASSERT(!pendingCompletion_);
   pendingCompletion_ = completion;
   Ref<FixedCharBuffer> self(this);
   // The captured reference keeps the buffer, and so the array the writer reads from, alive until
   // the continuation is gone.
   Continuation continuation = [self](System::Stream*, Exception* exception) { self->OnWritten(exception); };
   std::unique_ptr<Exception> failure;
   try {
      writer(data_.get() + position_, static_cast<int32_t>(limit_ - position_), continuation);
      return;
   } catch (const Exception& exception) {
      failure.reset(exception.Clone());
   }
   // The completion must not run inside this call.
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
      throw;
   }
}

// After a failure the offsets stay put and the whole content is still unread.
void FixedCharBuffer::OnWritten(Exception* exception)
{
   if (exception == nullptr) {
      position_ = limit_;
      start_ = limit_;
   }
   CompleteWriteOut(exception);
}

void FixedCharBuffer::CompleteWriteOut(Exception* exception)
{
   LATTIX_ASSERT(pendingCompletion_);
   // Emptied before the call, so that the completion itself can start another write-out.
   Completion completion = std::move(pendingCompletion_);
   pendingCompletion_ = nullptr;
   completion(nullptr, exception);
}

} // namespace Http
} // namespace Lattix
