// Asio's reactor header is the way in: through the shadow directory it brings
// the scheduler first and then this class (see reactorShadow/boost/asio/detail).
#include <boost/asio/detail/reactor_fwd.hpp>
#if !defined(LATTIX_ASIO_REACTOR_SHADOWED)
#error "lattix/asio/reactorShadow must come ahead of the system include path"
#endif
#include <boost/asio/detail/reactor.hpp>

#ifndef LATTIX_ASIO_DYNAMIC_POLL_REACTOR_H
#define LATTIX_ASIO_DYNAMIC_POLL_REACTOR_H

#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/op_queue.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/detail/timer_queue.hpp>
#include <boost/asio/detail/timer_scheduler_fwd.hpp>
#include <boost/asio/detail/wait_op.hpp>
#include <boost/asio/execution_context.hpp>

#include "lattix/asio/PollReactor.h"
#include "lattix/asio/ReactorInterface.h"
#include "lattix/asio/ReactorTimerOperations.h"

namespace boost {
namespace asio {
namespace detail {

// The reactor of every Asio context of the process: Asio's epoll reactor when
// epoll accepts every kind of descriptor the framework uses, else the poll
// reactor. The choice is made once, at construction, and never shows outside.
class dynamic_poll_reactor : public execution_context_service_base<dynamic_poll_reactor> {
public:
   // write_op and connect_op share the value 1 because a pending connect finishes when the socket
   // becomes writable. The values run from 0 to 2, so max_ops is 3 although four operations are
   // named.
   enum op_types { read_op = 0, write_op = 1, connect_op = 1, except_op = 2, max_ops = 3 };

   // Asio's socket services reach this type through the reactor's name and keep one for each
   // socket. Every call below passes it on by reference, so one type has to fit whichever variant
   // was chosen.
   typedef reactor_interface::per_descriptor_data per_descriptor_data;

   // This signature is the one Asio's service registry needs: it builds the service when a context
   // first asks for it and hands over that context.
   explicit dynamic_poll_reactor(execution_context& context);
   ~dynamic_poll_reactor() override;

   // A context shuts down all its services before it destroys any of them, so other services may
   // still hold this object after the call.
   void shutdown() override;
   void notify_fork(execution_context::fork_event event) override;

   // Asio's services call this once they hold the reactor, so that the scheduler starts running it
   // as its task.
   void init_task() { interface_->init_task(); }

   // Asio's callers read the result as an error number, zero meaning success, so it has to be
   // returned unchanged.
   int register_descriptor(socket_type descriptor, per_descriptor_data& descriptor_data)
   {
      return interface_->register_descriptor(descriptor, descriptor_data);
   }

   // Unlike register_descriptor, this takes the first operation along with the descriptor. Asio
   // uses it for descriptors of its own, such as the pipe that carries signals.
   int register_internal_descriptor(int op_type, socket_type descriptor, per_descriptor_data& descriptor_data,
                                    reactor_op* op)
   {
      return interface_->register_internal_descriptor(op_type, descriptor, descriptor_data, op);
   }

   // The target comes before the source. Both have the same type, so swapped arguments would still
   // compile.
   void move_descriptor(socket_type descriptor, per_descriptor_data& target_descriptor_data,
                        per_descriptor_data& source_descriptor_data)
   {
      interface_->move_descriptor(descriptor, target_descriptor_data, source_descriptor_data);
   }

   void post_immediate_completion(reactor_op* op, bool is_continuation)
   {
      interface_->post_immediate_completion(op, is_continuation);
   }

   // allow_speculative lets the reactor try the operation at once before it waits for readiness.
   // It follows is_continuation, another bool, so the compiler would not notice the two being
   // exchanged.
   void start_op(int op_type, socket_type descriptor, per_descriptor_data& descriptor_data, reactor_op* op,
                 bool is_continuation, bool allow_speculative)
   {
      interface_->start_op(op_type, descriptor, descriptor_data, op, is_continuation, allow_speculative);
   }

   // Pending operations end with operation_aborted, but the descriptor stays registered and can be
   // used again.
   void cancel_ops(socket_type descriptor, per_descriptor_data& descriptor_data)
   {
      interface_->cancel_ops(descriptor, descriptor_data);
   }

   // closing says that the caller is about to close the descriptor. The kernel drops a closed
   // descriptor from an epoll set by itself, so the flag can spare an explicit removal.
   void deregister_descriptor(socket_type descriptor, per_descriptor_data& descriptor_data, bool closing)
   {
      interface_->deregister_descriptor(descriptor, descriptor_data, closing);
   }

   void deregister_internal_descriptor(socket_type descriptor, per_descriptor_data& descriptor_data)
   {
      interface_->deregister_internal_descriptor(descriptor, descriptor_data);
   }

   // Belongs after deregistration: Asio keeps the descriptor's state until this separate step so
   // that the caller can finish with it first.
   void cleanup_descriptor_data(per_descriptor_data& descriptor_data)
   {
      interface_->cleanup_descriptor_data(descriptor_data);
   }

   // A member template cannot be virtual, so the time type is wrapped in an operation object
   // before the call crosses the interface. The object is a local of this method, and the
   // interface has to finish with it before returning. The other timer methods work the same way.
   template <typename Time_Traits>
   void add_timer_queue(timer_queue<Time_Traits>& queue)
   {
      add_timer_queue_operation<Time_Traits> operation(queue);
      interface_->add_timer_queue(operation);
   }

   template <typename Time_Traits>
   void remove_timer_queue(timer_queue<Time_Traits>& queue)
   {
      remove_timer_queue_operation<Time_Traits> operation(queue);
      interface_->remove_timer_queue(operation);
   }

   template <typename Time_Traits>
   void schedule_timer(timer_queue<Time_Traits>& queue, const typename Time_Traits::time_type& time,
                       typename timer_queue<Time_Traits>::per_timer_data& timer, wait_op* op)
   {
      schedule_timer_operation<Time_Traits> operation(queue, time, timer, op);
      interface_->schedule_timer(operation);
   }

   // The default limit cancels every wait on the timer; with three waits pending and a limit of 1,
   // Asio expects one cancelled and 1 returned. The count comes back inside the operation object,
   // so it is valid only after the interface call. The parentheses around max keep a macro of that
   // name from expanding.
   template <typename Time_Traits>
   std::size_t cancel_timer(timer_queue<Time_Traits>& queue, typename timer_queue<Time_Traits>::per_timer_data& timer,
                            std::size_t max_cancelled = (std::numeric_limits<std::size_t>::max)())
   {
      cancel_timer_operation<Time_Traits> operation(queue, timer, max_cancelled);
      interface_->cancel_timer(operation);
      return operation.result();
   }

   template <typename Time_Traits>
   void move_timer(timer_queue<Time_Traits>& queue, typename timer_queue<Time_Traits>::per_timer_data& target,
                   typename timer_queue<Time_Traits>::per_timer_data& source)
   {
      move_timer_operation<Time_Traits> operation(queue, target, source);
      interface_->move_timer(operation);
   }

   // In Asio's convention a negative usec blocks, zero only polls, and finished operations are
   // added to ops for the scheduler to run.
   void run(long usec, op_queue<operation>& ops) { interface_->run(usec, ops); }
   // Wakes a thread that is blocked in run, for instance when the scheduler has other work for it.
   void interrupt() { interface_->interrupt(); }

   // Test seam: reactors constructed after the call use the poll variant when true.
   static void force_poll_for_testing(bool force);
   bool uses_epoll() const;

private:
   static std::unique_ptr<reactor_interface> create_epoll_interface(execution_context& context);

   // Set in the constructor, never null and never replaced afterwards.
   std::unique_ptr<reactor_interface> interface_;
};

// Every unit that uses Asio must run this class, or two reactors meet in one program.
static_assert(std::is_same<reactor, dynamic_poll_reactor>::value, "Asio's reactor is not the dynamic poll reactor");
// Asio names its timer scheduler separately from its reactor. Both must be this class, so that one
// run call waits for descriptors and timers together.
static_assert(std::is_same<timer_scheduler, dynamic_poll_reactor>::value,
              "Asio's timer scheduler is not the dynamic poll reactor");

// Asio's services pass these numbers through to either variant unchanged.
constexpr bool same_op_type(int dynamic_type, int poll_type, int epoll_type)
{
   // Two comparisons are enough, since both other numbers are held against the epoll one: 1, 1, 1
   // passes and 1, 2, 1 fails.
   return dynamic_type == epoll_type && poll_type == epoll_type;
}
static_assert(same_op_type(dynamic_poll_reactor::read_op, poll_reactor::read_op, epoll_reactor::read_op),
              "read operation type differs");
static_assert(same_op_type(dynamic_poll_reactor::write_op, poll_reactor::write_op, epoll_reactor::write_op),
              "write operation type differs");
static_assert(same_op_type(dynamic_poll_reactor::except_op, poll_reactor::except_op, epoll_reactor::except_op),
              "except operation type differs");

} // namespace detail
} // namespace asio
} // namespace boost

#endif // LATTIX_ASIO_DYNAMIC_POLL_REACTOR_H
