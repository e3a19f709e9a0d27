/*
 * Bounds how many dispatches run at once and queues the rest in arrival order. Run either takes a
 * place and calls the dispatch on the caller's thread, or stores it and returns. When a dispatch
 * ends, Leave hands its place to the first in the queue through the poster, or lowers the count.
 * One mutex guards the count and the queue.
 */
#include "lattix/http/StrangerDispatches.h"

#include <utility>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Http {

namespace {

void PostToThePool(const std::function<void()>& work)
{
   System::ThreadPool* pool = System::GetThreadPool();
   if (pool == nullptr) {
      pool = Service::GetApp()->GetThreadPool();
   }
   pool->ScheduleIOCompletion(nullptr, 0, [work](Exception*, int32_t) { work(); });
}

// Gives the place back however the dispatch ends.
class PlaceHeld {
public:
   explicit PlaceHeld(const std::function<void()>& leave) : leave_(leave) {}
   ~PlaceHeld() { leave_(); }
   PlaceHeld(const PlaceHeld&) = delete;
   PlaceHeld& operator=(const PlaceHeld&) = delete;

private:
   const std::function<void()>& leave_;
};

} // namespace

StrangerDispatches::StrangerDispatches(int32_t limit, Poster post)
   : limit_(limit), post_(post ? std::move(post) : Poster(PostToThePool))
{
}

void StrangerDispatches::Run(const Work& dispatch)
{
   {
      // The guard ends before the dispatch runs, since Leave takes the same non-recursive mutex
      // and would deadlock.
      std::lock_guard<std::mutex> guard(lock_);
      if (running_ >= limit_) {
         waiting_.push_back(dispatch);
         return;
      }
      ++running_;
   }
   RunHere(dispatch, false);
}

void StrangerDispatches::RunHere(const Work& dispatch, bool waited)
{
   // Declared before held, which keeps only a reference to it and calls it while being destroyed.
   const std::function<void()> leave = [this] { Leave(); };
   PlaceHeld held(leave);
   dispatch(waited);
}

void StrangerDispatches::Leave()
{
   Work next;
   {
      std::lock_guard<std::mutex> guard(lock_);
      if (waiting_.empty()) {
         --running_;
         return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
   }
   // The place goes with it: running_ stays.
   std::shared_ptr<StrangerDispatches> self = shared_from_this();
   // Leave runs inside a destructor, where an exception that escaped would end the process.
   try {
      post_([self, next] { self->RunHere(next, true); });
   } catch (...) {
      // The pool takes no more work: what waits is let go, outside the lock.
      std::deque<Work> dropped;
      {
         std::lock_guard<std::mutex> guard(lock_);
         dropped.swap(waiting_);
         --running_;
      }
   }
}

void StrangerDispatches::DropWaiting()
{
   // Declared before the guard, so the dropped work is destroyed after the unlock.
   std::deque<Work> dropped;
   std::lock_guard<std::mutex> guard(lock_);
   dropped.swap(waiting_);
}

int32_t StrangerDispatches::GetRunning()
{
   std::lock_guard<std::mutex> guard(lock_);
   return running_;
}

size_t StrangerDispatches::GetWaiting()
{
   std::lock_guard<std::mutex> guard(lock_);
   return waiting_.size();
}

} // namespace Http
} // namespace Lattix
