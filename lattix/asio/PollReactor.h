// Reached through Asio's reactor header first, so the scheduler is complete
// before the reactor classes (see reactorShadow/boost/asio/detail/reactor.hpp).
#include <boost/asio/detail/reactor.hpp>

#ifndef LATTIX_ASIO_POLL_REACTOR_H
#define LATTIX_ASIO_POLL_REACTOR_H

#include <poll.h>

#include <cstddef>
#include <limits>

#include <boost/asio/detail/eventfd_select_interrupter.hpp>
#include <boost/asio/detail/mutex.hpp>
#include <boost/asio/detail/op_queue.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/reactor_op_queue.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/detail/timer_queue.hpp>
#include <boost/asio/detail/timer_queue_set.hpp>
#include <boost/asio/detail/wait_op.hpp>
#include <boost/asio/execution_context.hpp>

#include "lattix/asio/ReactorInterface.h"

namespace boost {
namespace asio {
namespace detail {

// The reactor on poll(): no kernel registration, every run builds its poll set
// from the operations queued at that moment. One mutex guards all state.
class poll_reactor : public execution_context_service_base<poll_reactor> {
public:
   enum op_types { read_op = 0, write_op = 1, connect_op = 1, except_op = 2, max_ops = 3 };

   typedef reactor_interface::per_descriptor_data per_descriptor_data;
   typedef int (*poll_function)(pollfd* entries, nfds_t count, int timeout_msec);

   explicit poll_reactor(execution_context& context);
   ~poll_reactor() override;

   void shutdown() override;
   void notify_fork(execution_context::fork_event event) override;

   void init_task();
   int register_descriptor(socket_type descriptor, per_descriptor_data& descriptor_data);
   int register_internal_descriptor(int op_type, socket_type descriptor, per_descriptor_data& descriptor_data,
                                    reactor_op* op);
   void move_descriptor(socket_type descriptor, per_descriptor_data& target_descriptor_data,
                        per_descriptor_data& source_descriptor_data);
   void post_immediate_completion(reactor_op* op, bool is_continuation);
   void start_op(int op_type, socket_type descriptor, per_descriptor_data& descriptor_data, reactor_op* op,
                 bool is_continuation, bool allow_speculative);
   void cancel_ops(socket_type descriptor, per_descriptor_data& descriptor_data);
   void deregister_descriptor(socket_type descriptor, per_descriptor_data& descriptor_data, bool closing);
   void deregister_internal_descriptor(socket_type descriptor, per_descriptor_data& descriptor_data);
   void cleanup_descriptor_data(per_descriptor_data& descriptor_data);

   template <typename Time_Traits>
   void add_timer_queue(timer_queue<Time_Traits>& queue);

   template <typename Time_Traits>
   void remove_timer_queue(timer_queue<Time_Traits>& queue);

   template <typename Time_Traits>
   void schedule_timer(timer_queue<Time_Traits>& queue, const typename Time_Traits::time_type& time,
                       typename timer_queue<Time_Traits>::per_timer_data& timer, wait_op* op);

   template <typename Time_Traits>
   std::size_t cancel_timer(timer_queue<Time_Traits>& queue, typename timer_queue<Time_Traits>::per_timer_data& timer,
                            std::size_t max_cancelled = (std::numeric_limits<std::size_t>::max)());

   template <typename Time_Traits>
   void move_timer(timer_queue<Time_Traits>& queue, typename timer_queue<Time_Traits>::per_timer_data& target,
                   typename timer_queue<Time_Traits>::per_timer_data& source);

   // Waits up to usec microseconds (0: not at all, negative: until woken or a
   // timer expires) and appends every operation that can complete.
   void run(long usec, op_queue<operation>& ops);
   void interrupt();

   // Tests watch the poll() calls through this; null restores poll().
   static void set_poll_function_for_testing(poll_function function);

private:
   bool nothing_queued() const;
   int poll_timeout_msec(long usec) const;
   void perform_ready_descriptor(const pollfd& entry, op_queue<operation>& ops);
   void cancel_ops_unlocked(socket_type descriptor, const boost::system::error_code& error);

   scheduler& scheduler_;
   boost::asio::detail::mutex mutex_;
   eventfd_select_interrupter interrupter_;
   reactor_op_queue<socket_type> op_queue_[max_ops];
   timer_queue_set timer_queues_;
   bool shutdown_;
};

template <typename Time_Traits>
void poll_reactor::add_timer_queue(timer_queue<Time_Traits>& queue)
{
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   timer_queues_.insert(&queue);
}

template <typename Time_Traits>
void poll_reactor::remove_timer_queue(timer_queue<Time_Traits>& queue)
{
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   timer_queues_.erase(&queue);
}

template <typename Time_Traits>
void poll_reactor::schedule_timer(timer_queue<Time_Traits>& queue, const typename Time_Traits::time_type& time,
                                  typename timer_queue<Time_Traits>::per_timer_data& timer, wait_op* op)
{
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   if (shutdown_) {
      scheduler_.post_immediate_completion(op, false);
      return;
   }
   const bool earliest = queue.enqueue_timer(time, timer, op);
   scheduler_.work_started();
   // The thread in poll() recomputes its timeout.
   if (earliest)
      interrupter_.interrupt();
}

template <typename Time_Traits>
std::size_t poll_reactor::cancel_timer(timer_queue<Time_Traits>& queue,
                                       typename timer_queue<Time_Traits>::per_timer_data& timer,
                                       std::size_t max_cancelled)
{
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   op_queue<operation> ops;
   const std::size_t cancelled = queue.cancel_timer(timer, ops, max_cancelled);
   lock.unlock();
   scheduler_.post_deferred_completions(ops);
   return cancelled;
}

template <typename Time_Traits>
void poll_reactor::move_timer(timer_queue<Time_Traits>& queue,
                              typename timer_queue<Time_Traits>::per_timer_data& target,
                              typename timer_queue<Time_Traits>::per_timer_data& source)
{
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   op_queue<operation> ops;
   queue.cancel_timer(target, ops);
   queue.move_timer(target, source);
   lock.unlock();
   scheduler_.post_deferred_completions(ops);
}

} // namespace detail
} // namespace asio
} // namespace boost

#endif // LATTIX_ASIO_POLL_REACTOR_H
