#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/http/ConnectionTable.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"

namespace Lattix {
namespace Http {

// The deadlines of a service's HTTP/1.1 requests: a head must arrive whole
// within its time from its first bytes, and a body must keep the least rate
// while its handler waits for it. One timer of the service checks every
// connection in turn, so that a request only stores its progress and arms no
// timer of its own: the read time-out alone would re-arm with every byte.
class ConnectionDeadlines : public std::enable_shared_from_this<ConnectionDeadlines> {
public:
   // What one connection's client owes: stored by the connection's own
   // thread (one step at a time), read by the service's timer.
   class Watch {
   public:
      Watch(const Ref<System::Stream>& stream, const Ref<Service::Logger>& logger,
            const std::shared_ptr<ConnectionMark>& mark);

      // The first bytes of a head came at nowUs: the request is arriving.
      void HeadStarted(int64_t nowUs);
      // The head is whole and its body still to come (still arriving);
      // arrivedBytes of it came with the head.
      void BodyStarted(uint64_t arrivedBytes);
      // A read of the body waits on the client from nowUs, until nowUs, when
      // arrivedBytes of it (its chunk lines too) came: only that time counts
      // against the rate, not the time the handler takes to ask.
      void BodyWaitStarted(int64_t nowUs);
      void BodyWaitEnded(int64_t nowUs, uint64_t arrivedBytes);
      // Nothing is due from the client: its head or body is whole, or its
      // request is answered.
      void Settle();

      // Whether the connection serves a request (a newcomer at the service's
      // connection bound may not close it) or has none under way; nothing for
      // an unbounded service.
      void MarkServing(bool serving) { Mark(serving ? CONNECTION_SERVING : CONNECTION_IDLE); }
      // A whole request of a caller without credentials that waits for a
      // handler's thread.
      void MarkQueued() { Mark(CONNECTION_QUEUED); }

   private:
      friend class ConnectionDeadlines;

      void Mark(ConnectionState state)
      {
         if (mark_) {
            mark_->store(state, std::memory_order_relaxed);
         }
      }

      Ref<System::Stream> stream_;
      Ref<Service::Logger> logger_;
      std::shared_ptr<ConnectionMark> mark_;
      // The phase, a waiting flag and a time in microseconds in one word, so
      // that the timer never reads one half of a step.
      std::atomic<uint64_t> state_;
      std::atomic<uint64_t> bodyBytes_{0};
      // Its place in the service's list; under the list's lock.
      size_t index_ = 0;
   };

   ConnectionDeadlines(int64_t headTimeoutUs, const MinBodyRate& minBodyRate);

   // A watch for a new connection, checked by the timer until Unregister.
   std::shared_ptr<Watch> Register(const Ref<System::Stream>& stream, const Ref<Service::Logger>& logger,
                                   const std::shared_ptr<ConnectionMark>& mark);
   void Unregister(const std::shared_ptr<Watch>& watch);

   // Closes, with its log line, every connection past a deadline at nowUs.
   void Check(int64_t nowUs);

private:
   struct Overdue {
      std::shared_ptr<Watch> watch;
      bool head;
      uint64_t bytes;
      int64_t elapsedUs;
   };

   // The outcome for one watch at nowUs; true when it is overdue.
   bool IsOverdue(Watch& watch, int64_t nowUs, Overdue& out) const;
   void ScheduleTickLocked();
   void Tick();

   const int64_t headTimeoutUs_;
   const MinBodyRate minBodyRate_;
   // How often the timer looks: an eighth of the shorter bound, between 10 ms
   // and 1 s, so that a deadline is met within that much.
   const int64_t tickUs_;
   std::mutex lock_;  // a leaf: never held while a stream or logger is called
   std::vector<std::shared_ptr<Watch>> watches_;
   Ref<System::ScheduledItem> timer_;
};

} // namespace Http
} // namespace Lattix
