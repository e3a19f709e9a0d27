// Reached through Asio's reactor header first, so the scheduler is complete
// before the reactor classes (see reactorShadow/boost/asio/detail/reactor.hpp).
#include <boost/asio/detail/reactor.hpp>

#ifndef LATTIX_ASIO_REACTOR_INTERFACE_IMPL_H
#define LATTIX_ASIO_REACTOR_INTERFACE_IMPL_H

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/execution_context.hpp>

#include "lattix/asio/PollReactor.h"
#include "lattix/asio/ReactorInterface.h"

namespace boost {
namespace asio {
namespace detail {

// The interface over one concrete reactor, held by value. The reactor belongs to
// the context but is not in its service registry: only the interface reaches it.
template <typename Reactor>
class reactor_interface_impl : public reactor_interface {
public:
   explicit reactor_interface_impl(execution_context& context) : reactor_(context) {}

   Reactor& concrete_reactor() { return reactor_; }

   void shutdown() override { reactor_.shutdown(); }
   void notify_fork(execution_context::fork_event event) override { reactor_.notify_fork(event); }
   void init_task() override { reactor_.init_task(); }

   int register_descriptor(socket_type descriptor, per_descriptor_data& descriptor_data) override
   {
      return reactor_.register_descriptor(descriptor, descriptor_data);
   }

   int register_internal_descriptor(int op_type, socket_type descriptor, per_descriptor_data& descriptor_data,
                                    reactor_op* op) override
   {
      return reactor_.register_internal_descriptor(op_type, descriptor, descriptor_data, op);
   }

   void move_descriptor(socket_type descriptor, per_descriptor_data& target_descriptor_data,
                        per_descriptor_data& source_descriptor_data) override
   {
      reactor_.move_descriptor(descriptor, target_descriptor_data, source_descriptor_data);
   }

   void post_immediate_completion(reactor_op* op, bool is_continuation) override
   {
      reactor_.post_immediate_completion(op, is_continuation);
   }

   void start_op(int op_type, socket_type descriptor, per_descriptor_data& descriptor_data, reactor_op* op,
                 bool is_continuation, bool allow_speculative) override
   {
      reactor_.start_op(op_type, descriptor, descriptor_data, op, is_continuation, allow_speculative);
   }

   void cancel_ops(socket_type descriptor, per_descriptor_data& descriptor_data) override
   {
      reactor_.cancel_ops(descriptor, descriptor_data);
   }

   void deregister_descriptor(socket_type descriptor, per_descriptor_data& descriptor_data, bool closing) override
   {
      reactor_.deregister_descriptor(descriptor, descriptor_data, closing);
   }

   void deregister_internal_descriptor(socket_type descriptor, per_descriptor_data& descriptor_data) override
   {
      reactor_.deregister_internal_descriptor(descriptor, descriptor_data);
   }

   void cleanup_descriptor_data(per_descriptor_data& descriptor_data) override
   {
      reactor_.cleanup_descriptor_data(descriptor_data);
   }

   void add_timer_queue(timer_operation_interface& operation) override { perform(operation, reactor_); }
   void remove_timer_queue(timer_operation_interface& operation) override { perform(operation, reactor_); }
   void schedule_timer(timer_operation_interface& operation) override { perform(operation, reactor_); }
   void cancel_timer(timer_operation_interface& operation) override { perform(operation, reactor_); }
   void move_timer(timer_operation_interface& operation) override { perform(operation, reactor_); }

   void run(long usec, op_queue<operation>& ops) override { reactor_.run(usec, ops); }
   void interrupt() override { reactor_.interrupt(); }

private:
   static void perform(timer_operation_interface& operation, poll_reactor& reactor)
   {
      operation.perform_on_poll_reactor(reactor);
   }

   static void perform(timer_operation_interface& operation, epoll_reactor& reactor)
   {
      operation.perform_on_epoll_reactor(reactor);
   }

   Reactor reactor_;
};

} // namespace detail
} // namespace asio
} // namespace boost

#endif // LATTIX_ASIO_REACTOR_INTERFACE_IMPL_H
