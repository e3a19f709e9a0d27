// Reached through Asio's reactor header first, so the scheduler is complete
// before the reactor classes (see reactorShadow/boost/asio/detail/reactor.hpp).
#include <boost/asio/detail/reactor.hpp>

#ifndef LATTIX_ASIO_REACTOR_TIMER_OPERATIONS_H
#define LATTIX_ASIO_REACTOR_TIMER_OPERATIONS_H

#include <cstddef>
#include <cstdint>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/timer_queue.hpp>
#include <boost/asio/detail/wait_op.hpp>

#include "lattix/asio/PollReactor.h"
#include "lattix/asio/ReactorInterface.h"

namespace boost {
namespace asio {
namespace detail {

// The timer calls of the dynamic poll reactor, one class per call. Each lives
// on the caller's stack for the length of the call and runs on the chosen reactor.

template <typename Time_Traits>
class add_timer_queue_operation : public timer_operation_interface {
public:
   // Keeps only a reference, so the queue has to outlive this object. Nothing is registered until
   // one of the perform calls runs.
   explicit add_timer_queue_operation(timer_queue<Time_Traits>& queue) : queue_(queue) {}

   // Virtual functions cannot be templates, so the queue's time traits are fixed by the class.
   // That lets timer_operation_interface stay free of template parameters, and each override hands
   // the typed queue to its reactor.
   void perform_on_poll_reactor(poll_reactor& reactor) override { reactor.add_timer_queue(queue_); }
   void perform_on_epoll_reactor(epoll_reactor& reactor) override { reactor.add_timer_queue(queue_); }

private:
   timer_queue<Time_Traits>& queue_;
};

// Holds the queue by reference, as adding does, so the reactor is given the caller's own queue
// object and not a copy.
template <typename Time_Traits>
class remove_timer_queue_operation : public timer_operation_interface {
public:
   explicit remove_timer_queue_operation(timer_queue<Time_Traits>& queue) : queue_(queue) {}

   void perform_on_poll_reactor(poll_reactor& reactor) override { reactor.remove_timer_queue(queue_); }
   void perform_on_epoll_reactor(epoll_reactor& reactor) override { reactor.remove_timer_queue(queue_); }

private:
   timer_queue<Time_Traits>& queue_;
};

template <typename Time_Traits>
class schedule_timer_operation : public timer_operation_interface {
public:
   // Taken from the traits, so the unit is theirs: with ScheduledTimer::time_traits it is an
   // int64_t count of microseconds.
   typedef typename Time_Traits::time_type time_type;
   typedef typename timer_queue<Time_Traits>::per_timer_data per_timer_data;

   schedule_timer_operation(timer_queue<Time_Traits>& queue, const time_type& time, per_timer_data& timer,
                            wait_op* op)
      : queue_(queue), time_(time), timer_(timer), op_(op)
   {
   }

   void perform_on_poll_reactor(poll_reactor& reactor) override { perform(reactor); }
   void perform_on_epoll_reactor(epoll_reactor& reactor) override { perform(reactor); }

private:
   // One body serves both reactors; the template resolves the call at compile time for whichever
   // type the override passes in.
   template <typename Reactor>
   void perform(Reactor& reactor)
   {
      // Only the pointer to the wait operation is passed on; this class neither completes nor
      // deletes it.
      reactor.schedule_timer(queue_, time_, timer_, op_);
   }

   timer_queue<Time_Traits>& queue_;
   // A reference, not a copy: the caller's time value must still exist when perform runs. A
   // temporary given to the constructor is gone once that full expression ends.
   const time_type& time_;
   per_timer_data& timer_;
   wait_op* op_;
};

template <typename Time_Traits>
class cancel_timer_operation : public timer_operation_interface {
public:
   typedef typename timer_queue<Time_Traits>::per_timer_data per_timer_data;

   cancel_timer_operation(timer_queue<Time_Traits>& queue, per_timer_data& timer, uint64_t max_cancelled)
      : queue_(queue), timer_(timer), max_cancelled_(max_cancelled), cancelled_(0)
   {
   }

   void perform_on_poll_reactor(poll_reactor& reactor) override { perform(reactor); }
   void perform_on_epoll_reactor(epoll_reactor& reactor) override { perform(reactor); }

   // The number of waits cancelled, 0 until performed.
   std::size_t result() const { return static_cast<std::size_t>(cancelled_); }

private:
   template <typename Reactor>
   void perform(Reactor& reactor)
   {
      // The perform calls return void, so the count is stored here for result() to read
      // afterwards. If the reactor cancels 3 waits, cancelled_ holds 3 and result() widens it back
      // to std::size_t.
      cancelled_ = static_cast<int32_t>(reactor.cancel_timer(queue_, timer_, static_cast<std::size_t>(max_cancelled_)));
   }

   timer_queue<Time_Traits>& queue_;
   per_timer_data& timer_;
   uint64_t max_cancelled_;
   int32_t cancelled_;
};

// Asio's deadline-timer service moves pending waits when a timer is moved.
template <typename Time_Traits>
class move_timer_operation : public timer_operation_interface {
public:
   typedef typename timer_queue<Time_Traits>::per_timer_data per_timer_data;

   // Target comes before source, the order in which move_timer receives them. Both have the same
   // type, so the compiler would accept them swapped.
   move_timer_operation(timer_queue<Time_Traits>& queue, per_timer_data& target, per_timer_data& source)
      : queue_(queue), target_(target), source_(source)
   {
   }

   void perform_on_poll_reactor(poll_reactor& reactor) override { reactor.move_timer(queue_, target_, source_); }
   void perform_on_epoll_reactor(epoll_reactor& reactor) override { reactor.move_timer(queue_, target_, source_); }

private:
   timer_queue<Time_Traits>& queue_;
   per_timer_data& target_;
   per_timer_data& source_;
};

} // namespace detail
} // namespace asio
} // namespace boost

#endif // LATTIX_ASIO_REACTOR_TIMER_OPERATIONS_H
