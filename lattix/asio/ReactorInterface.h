// Reached through Asio's reactor header first, so the scheduler is complete
// before the reactor classes (see reactorShadow/boost/asio/detail/reactor.hpp).
#include <boost/asio/detail/reactor.hpp>

#ifndef LATTIX_ASIO_REACTOR_INTERFACE_H
#define LATTIX_ASIO_REACTOR_INTERFACE_H

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/op_queue.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/execution_context.hpp>

namespace boost {
namespace asio {
namespace detail {

class poll_reactor;

// One timer call of the dynamic poll reactor. Timer calls are templates on the
// time traits and cannot be virtual, so the call travels as an object that the
// chosen reactor hands back to itself.
class timer_operation_interface {
public:
   virtual ~timer_operation_interface() = default;
   virtual void perform_on_poll_reactor(poll_reactor& reactor) = 0;
   virtual void perform_on_epoll_reactor(epoll_reactor& reactor) = 0;
};

// The operations the dynamic poll reactor forwards to the reactor it chose.
class reactor_interface {
public:
   // The epoll variant keeps its descriptor state here; the poll variant ignores it.
   typedef epoll_reactor::per_descriptor_data per_descriptor_data;

   virtual ~reactor_interface() = default;
   virtual void shutdown() = 0;
   virtual void notify_fork(execution_context::fork_event event) = 0;
   virtual void init_task() = 0;
   virtual int register_descriptor(socket_type descriptor, per_descriptor_data& descriptor_data) = 0;
   virtual int register_internal_descriptor(int op_type, socket_type descriptor,
                                            per_descriptor_data& descriptor_data, reactor_op* op) = 0;
   virtual void move_descriptor(socket_type descriptor, per_descriptor_data& target_descriptor_data,
                                per_descriptor_data& source_descriptor_data) = 0;
   virtual void post_immediate_completion(reactor_op* op, bool is_continuation) = 0;
   virtual void start_op(int op_type, socket_type descriptor, per_descriptor_data& descriptor_data,
                         reactor_op* op, bool is_continuation, bool allow_speculative) = 0;
   virtual void cancel_ops(socket_type descriptor, per_descriptor_data& descriptor_data) = 0;
   virtual void deregister_descriptor(socket_type descriptor, per_descriptor_data& descriptor_data,
                                      bool closing) = 0;
   virtual void deregister_internal_descriptor(socket_type descriptor,
                                               per_descriptor_data& descriptor_data) = 0;
   virtual void cleanup_descriptor_data(per_descriptor_data& descriptor_data) = 0;
   virtual void add_timer_queue(timer_operation_interface& operation) = 0;
   virtual void remove_timer_queue(timer_operation_interface& operation) = 0;
   virtual void schedule_timer(timer_operation_interface& operation) = 0;
   virtual void cancel_timer(timer_operation_interface& operation) = 0;
   virtual void move_timer(timer_operation_interface& operation) = 0;
   virtual void run(long usec, op_queue<operation>& ops) = 0;
   virtual void interrupt() = 0;
};

} // namespace detail
} // namespace asio
} // namespace boost

#endif // LATTIX_ASIO_REACTOR_INTERFACE_H
