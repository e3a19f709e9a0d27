#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace Lattix {
namespace Http {

// The handler threads that requests of callers without credentials take on
// one service: a few run at once; any other waits, holding no thread, until
// one of those returns, and then runs on a pool thread, in the order they
// came. The connection of a waiting request reads nothing further meanwhile,
// so that such callers, however many requests they send, keep the rest of
// the threads for signed-in callers and logins.
class StrangerDispatches final : public std::enable_shared_from_this<StrangerDispatches> {
public:
   static constexpr int32_t DEFAULT_LIMIT = 8;
   // waited: it did not run at once, but later on a pool thread.
   using Work = std::function<void(bool waited)>;
   // Runs work on a pool thread; the default posts it to the process's pool.
   using Poster = std::function<void(const std::function<void()>& work)>;

   explicit StrangerDispatches(int32_t limit = DEFAULT_LIMIT, Poster post = Poster());
   StrangerDispatches(const StrangerDispatches&) = delete;
   StrangerDispatches& operator=(const StrangerDispatches&) = delete;

   // Runs dispatch at once on this thread when fewer than the limit run
   // (what it throws then leaves Run), else once a place is free, when it
   // must not throw. Owned by a shared_ptr, which a waiting dispatch's post
   // holds.
   void Run(const Work& dispatch);

   // Lets go of what waits, never to run: at the service's stop, so that
   // the connections it holds do not outlive their service.
   void DropWaiting();

   int32_t GetRunning();
   size_t GetWaiting();
   int32_t GetLimit() const { return limit_; }

private:
   void RunHere(const Work& dispatch, bool waited);
   // The place of a dispatch that returned: to the first waiting one, else free.
   void Leave();

   const int32_t limit_;
   const Poster post_;
   std::mutex lock_;
   int32_t running_ = 0;
   std::deque<Work> waiting_;
};

} // namespace Http
} // namespace Lattix
