/*
 * Tracks each connection's progress in one atomic word, which the connection's thread advances and
 * a shared timer reads. The step methods compute the next word from the current one and install it
 * by compare-and-swap, so a step loses against a timer that has just set ENDED, and no step leaves
 * that phase. Check collects overdue watches under the list lock, then logs and closes them after
 * releasing it. The first Register that finds no timer starts the ticking, and Tick re-arms it
 * while watches remain. The object must be owned by a shared_ptr, because scheduling calls
 * shared_from_this.
 */
#include "lattix/http/ConnectionDeadlines.h"

#include <algorithm>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Http {

using Service::Logger;

namespace {

// The state word: the phase in the top two bits, then the waiting flag, then
// microseconds: the head's start (Head), the body's waited time (Body), or
// while a read waits the moment the waited time counts from (Body, waiting).
enum Phase : uint64_t { IDLE = 0, HEAD = 1, BODY = 2, ENDED = 3 };
constexpr int kPhaseShift = 62;
// Bit 61 sits just below the two phase bits, which leaves bits 0 to 60 for the microseconds.
constexpr uint64_t kWaiting = uint64_t(1) << 61;
constexpr uint64_t kValueMask = kWaiting - 1;

constexpr int64_t kMinTickUs = 10000;
constexpr int64_t kMaxTickUs = 1000000;

uint64_t PhaseOf(uint64_t state)
{
   return state >> kPhaseShift;
}

// A negative time becomes 0 and a larger one is masked, so the value can't spill into the flag or
// the phase.
uint64_t Make(uint64_t phase, int64_t micros, bool waiting = false)
{
   uint64_t value = micros < 0 ? 0 : static_cast<uint64_t>(micros) & kValueMask;
   return phase << kPhaseShift | (waiting ? kWaiting : 0) | value;
}

int64_t ValueOf(uint64_t state)
{
   return static_cast<int64_t>(state & kValueMask);
}

// A bound that is off doesn't take part. A head time-out of 400000 gives a tick of 50000, one of
// 40000 gives 5000 and is raised to 10000, and with both bounds off the start value yields
// 1000000.
int64_t TickFor(int64_t headTimeoutUs, const MinBodyRate& rate)
{
   int64_t shortest = kMaxTickUs * 8;
   if (headTimeoutUs >= 0) {
      shortest = std::min(shortest, headTimeoutUs);
   }
   if (rate.Enabled()) {
      shortest = std::min(shortest, rate.graceUs);
   }
   return std::max(kMinTickUs, std::min(kMaxTickUs, shortest / 8));
}

} // namespace

ConnectionDeadlines::Watch::Watch(const Ref<System::Stream>& stream, const Ref<Logger>& logger,
                                  const std::shared_ptr<ConnectionMark>& mark)
   : stream_(stream), logger_(logger), mark_(mark), state_(Make(IDLE, 0))
{
}

// Each step replaces the state the connection left, unless the timer ended
// the connection meanwhile: only the timer writes besides the connection.
void ConnectionDeadlines::Watch::HeadStarted(int64_t nowUs)
{
   Mark(CONNECTION_ARRIVING);
   uint64_t state = state_.load(std::memory_order_relaxed);
   if (PhaseOf(state) != ENDED) {
      state_.compare_exchange_strong(state, Make(HEAD, nowUs), std::memory_order_release);
   }
}

void ConnectionDeadlines::Watch::BodyStarted(uint64_t arrivedBytes)
{
   Mark(CONNECTION_ARRIVING);
   uint64_t state = state_.load(std::memory_order_relaxed);
   if (PhaseOf(state) != ENDED) {
      bodyBytes_.store(arrivedBytes, std::memory_order_relaxed);
      state_.compare_exchange_strong(state, Make(BODY, 0), std::memory_order_release);
   }
}

void ConnectionDeadlines::Watch::BodyWaitStarted(int64_t nowUs)
{
   uint64_t state = state_.load(std::memory_order_relaxed);
   if (PhaseOf(state) != BODY || (state & kWaiting) != 0) {
      return;
   }
   // Stores now minus the time already waited, so the timer gets the total by one subtraction.
   // With 300 waited and a wait starting at 1000 the word holds 700; at 1500 the total is 800,
   // which BodyWaitEnded stores back as the waited time.
   state_.compare_exchange_strong(state, Make(BODY, nowUs - ValueOf(state), true), std::memory_order_release);
}

void ConnectionDeadlines::Watch::BodyWaitEnded(int64_t nowUs, uint64_t arrivedBytes)
{
   // Counted before the state moves, so the timer that sees the wait end sees its bytes.
   bodyBytes_.store(bodyBytes_.load(std::memory_order_relaxed) + arrivedBytes, std::memory_order_relaxed);
   uint64_t state = state_.load(std::memory_order_relaxed);
   if (PhaseOf(state) != BODY || (state & kWaiting) == 0) {
      return;
   }
   state_.compare_exchange_strong(state, Make(BODY, nowUs - ValueOf(state)), std::memory_order_release);
}

// Going back to IDLE also drops the waited time; the next BodyStarted begins again from 0.
void ConnectionDeadlines::Watch::Settle()
{
   uint64_t state = state_.load(std::memory_order_relaxed);
   if (PhaseOf(state) != IDLE && PhaseOf(state) != ENDED) {
      state_.compare_exchange_strong(state, Make(IDLE, 0), std::memory_order_release);
   }
}

ConnectionDeadlines::ConnectionDeadlines(int64_t headTimeoutUs, const MinBodyRate& minBodyRate)
   : headTimeoutUs_(headTimeoutUs), minBodyRate_(minBodyRate), tickUs_(TickFor(headTimeoutUs, minBodyRate))
{
}

std::shared_ptr<ConnectionDeadlines::Watch> ConnectionDeadlines::Register(
   const Ref<System::Stream>& stream, const Ref<Logger>& logger, const std::shared_ptr<ConnectionMark>& mark)
{
   auto watch = std::make_shared<Watch>(stream, logger, mark);
   if (headTimeoutUs_ < 0 && !minBodyRate_.Enabled()) {
      // Nothing to check: the timer never runs for it.
      return watch;
   }
   std::lock_guard<std::mutex> guard(lock_);
   watch->index_ = watches_.size();
   watches_.push_back(watch);
   if (timer_.IsNull()) {
      ScheduleTickLocked();
   }
   return watch;
}

void ConnectionDeadlines::Unregister(const std::shared_ptr<Watch>& watch)
{
   // Declared before the guard, so it is destroyed after the lock is released; if this is the last
   // reference, the stream and logger references are not dropped under the lock.
   std::shared_ptr<Watch> released;
   std::lock_guard<std::mutex> guard(lock_);
   size_t index = watch->index_;
   // Covers a second call and a watch that Register never listed: its index is then out of range
   // or names another watch's slot.
   if (index >= watches_.size() || watches_[index] != watch) {
      return;
   }
   released.swap(watches_[index]);
   // The last watch fills the gap and takes over its index, which makes removal constant-time but
   // changes the list's order.
   if (index + 1 != watches_.size()) {
      watches_[index].swap(watches_.back());
      watches_[index]->index_ = index;
   }
   watches_.pop_back();
}

bool ConnectionDeadlines::IsOverdue(Watch& watch, int64_t nowUs, Overdue& out) const
{
   // Acquire pairs with the release in the step methods, so the byte count read below is at least
   // as new as this state.
   uint64_t state = watch.state_.load(std::memory_order_acquire);
   switch (PhaseOf(state)) {
   case HEAD:
      if (headTimeoutUs_ < 0) {
         return false;
      }
      out.head = true;
      out.bytes = 0;
      out.elapsedUs = nowUs - ValueOf(state);
      if (out.elapsedUs < headTimeoutUs_) {
         return false;
      }
      break;
   case BODY:
      if (!minBodyRate_.Enabled()) {
         return false;
      }
      out.head = false;
      out.bytes = watch.bodyBytes_.load(std::memory_order_relaxed);
      // During a wait the total grows with nowUs; between waits it stands still, so a slow handler
      // doesn't bring the deadline nearer.
      out.elapsedUs = (state & kWaiting) != 0 ? nowUs - ValueOf(state) : ValueOf(state);
      if (out.elapsedUs < minBodyRate_.AllowanceUs(out.bytes)) {
         return false;
      }
      break;
   default:
      return false;
   }
   // The connection may have moved on meanwhile; then it is not overdue.
   return watch.state_.compare_exchange_strong(state, Make(ENDED, 0), std::memory_order_relaxed);
}

void ConnectionDeadlines::Check(int64_t nowUs)
{
   // Each entry holds a shared_ptr, so its watch outlives an Unregister that runs once the lock is
   // released.
   std::vector<Overdue> overdue;
   {
      std::lock_guard<std::mutex> guard(lock_);
      for (const std::shared_ptr<Watch>& watch : watches_) {
         Overdue found;
         if (IsOverdue(*watch, nowUs, found)) {
            found.watch = watch;
            overdue.push_back(std::move(found));
         }
      }
   }
   // Heads and bodies are throttled apart; being static, both throttles are shared by all
   // instances.
   static Service::LineThrottle lateHeads;
   static Service::LineThrottle lateBodies;
   for (const Overdue& item : overdue) {
      Logger* logger = item.watch->logger_.Get();
      const Object* stream = item.watch->stream_.Get();
      if (item.head) {
         Service::LogThrottled(lateHeads, logger, Service::LOG_WARNING,
                               "Request head not complete within %1 ms; closing %2", headTimeoutUs_ / 1000, stream);
      } else {
         Service::LogThrottled(lateBodies, logger, Service::LOG_WARNING,
                               "Request body slower than %1 bytes a second (%2 bytes in %3 ms); closing %4",
                               minBodyRate_.bytesPerSecond, item.bytes, item.elapsedUs / 1000, stream);
      }
      item.watch->stream_->Close();
   }
}

void ConnectionDeadlines::ScheduleTickLocked()
{
   // The calling thread's pool, else the application's; without either (a
   // test that checks by hand) nothing ticks.
   System::ThreadPool* pool = System::GetThreadPool();
   if (pool == nullptr && Service::IsAppInitialized()) {
      pool = Service::GetApp()->GetThreadPool();
   }
   if (pool == nullptr) {
      return;
   }
   // A weak reference lets the object be destroyed while a tick is pending; that tick then does
   // nothing and schedules no other.
   std::weak_ptr<ConnectionDeadlines> self = shared_from_this();
   pool->ScheduleIO(
      [self](System::ScheduledItem*) {
         std::shared_ptr<ConnectionDeadlines> deadlines = self.lock();
         if (deadlines) {
            deadlines->Tick();
         }
      },
      tickUs_, timer_);
}

void ConnectionDeadlines::Tick()
{
   Check(System::GetMonotonicTimeMicros());
   std::lock_guard<std::mutex> guard(lock_);
   // Cleared only after Check, under the lock: a Register in between sees a timer and schedules
   // none, and the test below picks up its watch. With an empty list the null lets the next
   // Register start the ticking again.
   timer_ = nullptr;
   if (!watches_.empty()) {
      ScheduleTickLocked();
   }
}

} // namespace Http
} // namespace Lattix
