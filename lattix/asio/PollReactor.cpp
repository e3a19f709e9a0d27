#include "lattix/asio/PollReactor.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/detail/hash_map.hpp>

namespace boost {
namespace asio {
namespace detail {

namespace {

std::atomic<poll_reactor::poll_function> pollFunction{&::poll};

// The reactor looks at its timers at least this often.
const long maxWaitMsec = 5 * 60 * 1000;

const short eventOfType[poll_reactor::max_ops] = {POLLIN, POLLOUT, POLLPRI};

// The poll() entries of one run, one per descriptor, asking for the union of
// the events of the descriptor's queued operation types.
class PollSet {
public:
   void Add(int descriptor, int opType)
   {
      auto inserted = positions_.insert(hash_map<int, std::size_t>::value_type(descriptor, entries_.size()));
      if (inserted.second)
         entries_.push_back(pollfd{descriptor, 0, 0});
      entries_[inserted.first->second].events |= eventOfType[opType];
   }

   pollfd* Entries() { return entries_.data(); }
   std::size_t Size() const { return entries_.size(); }
   const pollfd& operator[](std::size_t position) const { return entries_[position]; }

private:
   std::vector<pollfd> entries_;
   hash_map<int, std::size_t> positions_;
};

} // namespace

poll_reactor::poll_reactor(execution_context& context)
   : execution_context_service_base<poll_reactor>(context),
     scheduler_(use_service<scheduler>(context)),
     mutex_(),
     interrupter_(),
     shutdown_(false)
{
}

poll_reactor::~poll_reactor()
{
   shutdown();
}

void poll_reactor::shutdown()
{
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   shutdown_ = true;
   lock.unlock();

   op_queue<operation> ops;
   for (auto& queue : op_queue_)
      queue.get_all_operations(ops);
   timer_queues_.get_all_timers(ops);
   scheduler_.abandon_operations(ops);
}

void poll_reactor::notify_fork(execution_context::fork_event event)
{
   // Nothing is registered with the kernel; only the wake-up descriptors are shared with the parent.
   if (event == execution_context::fork_child)
      interrupter_.recreate();
}

void poll_reactor::init_task()
{
   scheduler_.init_task();
}

int poll_reactor::register_descriptor(socket_type, per_descriptor_data&)
{
   return 0;
}

int poll_reactor::register_internal_descriptor(int op_type, socket_type descriptor, per_descriptor_data&,
                                               reactor_op* op)
{
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   op_queue_[op_type].enqueue_operation(descriptor, op);
   interrupter_.interrupt();
   return 0;
}

void poll_reactor::move_descriptor(socket_type, per_descriptor_data&, per_descriptor_data&)
{
}

void poll_reactor::post_immediate_completion(reactor_op* op, bool is_continuation)
{
   scheduler_.post_immediate_completion(op, is_continuation);
}

void poll_reactor::start_op(int op_type, socket_type descriptor, per_descriptor_data&, reactor_op* op,
                            bool is_continuation, bool)
{
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   if (shutdown_) {
      scheduler_.post_immediate_completion(op, is_continuation);
      return;
   }
   const bool first = op_queue_[op_type].enqueue_operation(descriptor, op);
   scheduler_.work_started();
   // The descriptor's poll interest grew: the thread in poll() must rebuild its set.
   if (first)
      interrupter_.interrupt();
}

void poll_reactor::cancel_ops(socket_type descriptor, per_descriptor_data&)
{
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   cancel_ops_unlocked(descriptor, boost::asio::error::operation_aborted);
}

void poll_reactor::deregister_descriptor(socket_type descriptor, per_descriptor_data&, bool)
{
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   cancel_ops_unlocked(descriptor, boost::asio::error::operation_aborted);
}

void poll_reactor::deregister_internal_descriptor(socket_type descriptor, per_descriptor_data&)
{
   // The operations are destroyed with this queue, not completed.
   op_queue<operation> ops;
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   for (auto& queue : op_queue_)
      queue.cancel_operations(descriptor, ops);
}

void poll_reactor::cleanup_descriptor_data(per_descriptor_data&)
{
}

void poll_reactor::run(long usec, op_queue<operation>& ops)
{
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   if (usec == 0 && nothing_queued())
      return;

   PollSet pollSet;
   pollSet.Add(interrupter_.read_descriptor(), read_op);
   for (int opType = 0; opType < max_ops; ++opType) {
      for (auto& entry : op_queue_[opType])
         pollSet.Add(entry.first, opType);
   }
   const int timeoutMsec = poll_timeout_msec(usec);

   lock.unlock();
   int readyCount = pollFunction.load()(pollSet.Entries(), pollSet.Size(), timeoutMsec);
   lock.lock();

   for (std::size_t position = 0; position < pollSet.Size() && readyCount > 0; ++position) {
      const pollfd& entry = pollSet[position];
      if (entry.revents == 0)
         continue;
      --readyCount;
      if (position == 0) {
         if (!interrupter_.reset())
            interrupter_.recreate();
         continue;
      }
      perform_ready_descriptor(entry, ops);
   }
   timer_queues_.get_ready_timers(ops);
}

void poll_reactor::interrupt()
{
   interrupter_.interrupt();
}

void poll_reactor::set_poll_function_for_testing(poll_function function)
{
   pollFunction.store(function != nullptr ? function : &::poll);
}

bool poll_reactor::nothing_queued() const
{
   for (const auto& queue : op_queue_) {
      if (!queue.empty())
         return false;
   }
   return timer_queues_.all_empty();
}

int poll_reactor::poll_timeout_msec(long usec) const
{
   if (usec == 0)
      return 0;
   const long msec = usec < 0 ? maxWaitMsec : std::min((usec - 1) / 1000 + 1, maxWaitMsec);
   return static_cast<int>(timer_queues_.wait_duration_msec(msec));
}

void poll_reactor::perform_ready_descriptor(const pollfd& entry, op_queue<operation>& ops)
{
   // A descriptor closed under its queued operations: they end with EBADF.
   if ((entry.revents & POLLNVAL) != 0) {
      for (int opType : {except_op, read_op, write_op})
         op_queue_[opType].cancel_operations(entry.fd, ops, boost::asio::error::bad_descriptor);
      return;
   }
   // Exception operations first, so out-of-band data is read before normal data.
   if ((entry.revents & (POLLPRI | POLLERR | POLLHUP)) != 0)
      op_queue_[except_op].perform_operations(entry.fd, ops);
   if ((entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0)
      op_queue_[read_op].perform_operations(entry.fd, ops);
   if ((entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0)
      op_queue_[write_op].perform_operations(entry.fd, ops);
}

void poll_reactor::cancel_ops_unlocked(socket_type descriptor, const boost::system::error_code& error)
{
   bool cancelledAny = false;
   op_queue<operation> ops;
   for (auto& queue : op_queue_)
      cancelledAny = queue.cancel_operations(descriptor, ops, error) || cancelledAny;
   scheduler_.post_deferred_completions(ops);
   // The thread in poll() drops the descriptor from its set.
   if (cancelledAny)
      interrupter_.interrupt();
}

} // namespace detail
} // namespace asio
} // namespace boost
