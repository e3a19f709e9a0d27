/*
 * Closes streams whose read or write has been in progress for too many ticks. While streams are
 * registered, one pending timer item drives Tick, which counts down their running operations,
 * drops the streams it closed and schedules the next tick. The ticker's lock guards the set and
 * the timer, and CheckDirection takes the stream's lock inside it, so code that waits for the
 * ticker's lock while holding a stream's can deadlock.
 */
#include "lattix/system/TimeoutTicker.h"

#include <atomic>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Logger.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

std::atomic<TimeoutTicker*> tickerSlot{nullptr};

// Counts down one period unless nothing is left; the value before the step.
int32_t CountDown(std::atomic<int32_t>& remaining)
{
   int32_t value = remaining.load();
   // A failed exchange reloads value, so the loop retries with the current count and stops at
   // zero.
   while (value > 0 && !remaining.compare_exchange_weak(value, value - 1)) {
   }
   return value;
}

} // namespace

TimeoutTicker::TimeoutTicker() : LockableObjectImpl(kLockRank)
{
   streams_.max_load_factor(1.0f);
}

TimeoutTicker::~TimeoutTicker()
{
   if (timer_) {
      timer_->Cancel();
      timer_.Release();
   }
   streams_.clear();
}

void TimeoutTicker::RegisterStream(StreamBase* stream)
{
   LockGuard guard(*this);
   // Scheduled first, so that a failure leaves no stream in the set without a tick.
   if (timer_.IsNull()) {
      ScheduleTick();
   }
   streams_.insert(stream);
}

void TimeoutTicker::UnregisterStream(StreamBase* stream)
{
   LockGuard guard(*this);
   streams_.erase(stream);
   if (streams_.empty() && timer_) {
      // A tick already waiting for the lock then finds that timer_ no longer holds its item, and
      // returns.
      timer_->Cancel();
      timer_.Release();
   }
}

bool TimeoutTicker::IsRegistered(StreamBase* stream)
{
   LockGuard guard(*this);
   return streams_.count(stream) != 0;
}

bool TimeoutTicker::IsTickPending()
{
   LockGuard guard(*this);
   return !timer_.IsNull();
}

void TimeoutTicker::ScheduleTick()
{
   ThreadPool* pool = GetThreadPool();
   if (pool == nullptr) {
      // RegisterStream therefore fails off a pool thread when it has to start the tick.
      throw WrongThreadException();
   }
   Ref<TimeoutTicker> self(this);
   // The captured reference keeps the ticker alive for as long as the callback exists.
   pool->Schedule([self](ScheduledItem* fired) { self->Tick(fired); }, kTickMicros, timer_);
}

void TimeoutTicker::Tick(ScheduledItem* firedTick)
{
   LockGuard guard(*this);
   // A tick whose cancellation came too late; the pending one is newer.
   if (timer_.Get() != firedTick) {
      return;
   }
   for (auto it = streams_.begin(); it != streams_.end();) {
      if (CheckStream(*it)) {
         it = streams_.erase(it);
      } else {
         ++it;
      }
   }
   if (streams_.empty()) {
      // An empty timer_ makes the next RegisterStream start a new tick.
      timer_.Release();
      return;
   }
   ScheduleTick();
}

bool TimeoutTicker::CheckStream(StreamBase* stream)
{
   if (CheckDirection(stream, stream->writeOp_, "Write")) {
      // The stream is already closed here, so its read needs no check.
      return true;
   }
   return CheckDirection(stream, stream->readOp_, "Read");
}

bool TimeoutTicker::CheckDirection(StreamBase* stream, StreamBase::OperationState& record,
                                   const char* name)
{
   if (record.state.load() != StreamBase::OperationState::InProgress) {
      return false;
   }
   // Only the step from 1 to 0 times out: a count of 3 is seen as 3, 2, 1 and expires on the third
   // tick.
   if (CountDown(record.remaining) != 1) {
      return false;
   }
   LockGuard streamGuard(*stream);
   // The operation may have ended between the first check and the lock; its full count is then
   // restored and the stream stays open.
   if (record.state.load() != StreamBase::OperationState::InProgress) {
      record.remaining.store(record.ticks);
      return false;
   }
   record.state.store(StreamBase::OperationState::TimedOut);
   Service::Logger* logger = Service::GetDefaultLogger();
   std::string prefix;
   // Silent peers time out as often as they connect: through the throttle of the description.
   if (LATTIX_LOG_ENABLED(logger, stream->logLevel_) &&
       Service::GetLineThrottle(stream->description_).Admit(prefix)) {
      const std::string& text = stream->description_;
      const char* separator = text.empty() ? "" : " : ";
      int64_t millis = static_cast<int64_t>(record.ticks) * 5000;
      Service::Logger::Log(logger, stream->logLevel_,
                           "%1%2%3%4 timeout after approximately %5ms. Closing stream %6", prefix, text,
                           separator, name, millis, static_cast<const Object*>(stream));
   }
   stream->CloseLocked();
   return true;
}

TimeoutTicker* GetTimeoutTickerChecker()
{
   TimeoutTicker* current = tickerSlot.load(std::memory_order_acquire);
   if (current != nullptr) {
      return current;
   }
   Ref<TimeoutTicker> created(new TimeoutTicker());
   // This extra reference belongs to tickerSlot. If another thread won the exchange, it is given
   // back and releasing created destroys the spare ticker.
   created->IncRef();
   TimeoutTicker* expected = nullptr;
   if (!tickerSlot.compare_exchange_strong(expected, created.Get())) {
      created->DecRef();
   }
   created.Release();
   return tickerSlot.load(std::memory_order_acquire);
}

} // namespace System
} // namespace Lattix
