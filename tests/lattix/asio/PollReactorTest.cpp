/*
 * Drives poll_reactor directly: a test queues scripted operations, runs the reactor, then checks
 * which operations came back and what was passed to poll(). The fixture installs a static poll
 * function that logs every call in one shared recorder and by default answers without blocking.
 * Operations that become ready come back through the queue given to run(), while cancelled ones
 * are posted to the io_context and complete when a test calls context_.poll(). A run with zero
 * wait and nothing queued makes no poll() call, so the number of calls is evidence too. Starting
 * the first operation of a queue raises the wake-up descriptor, so some tests run once beforehand
 * to clear it.
 */
#include "lattix/asio/PollReactor.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detail/chrono_time_traits.hpp>
#include <boost/asio/detail/timer_queue.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/wait_traits.hpp>

namespace {

using boost::asio::detail::op_queue;
using boost::asio::detail::operation;
using boost::asio::detail::poll_reactor;
using boost::asio::detail::reactor_op;
using boost::asio::detail::wait_op;

using SteadyTraits = boost::asio::detail::chrono_time_traits<std::chrono::steady_clock,
                                                             boost::asio::wait_traits<std::chrono::steady_clock>>;
using SteadyQueue = boost::asio::detail::timer_queue<SteadyTraits>;

// What one poll() call was asked for and what it answered.
struct PollCall {
   // Copied after poll() returned, so both the requested events and the answered revents can be
   // checked.
   std::vector<pollfd> entries;
   int timeoutMsec;
};

// Records every poll() of the reactor. Unless told to wait, it polls without
// blocking, so long time-outs can be checked at once.
class PollRecorder {
public:
   // One recorder for the process, because the hook is a plain function and has no way to carry an
   // object.
   static PollRecorder& Get()
   {
      static PollRecorder recorder;
      return recorder;
   }

   // The mutex is released around the real poll(); held across it, a blocked reactor would also
   // block a test that calls Calls() or NextEntry().
   static int Poll(pollfd* entries, nfds_t count, int timeoutMsec)
   {
      PollRecorder& self = Get();
      bool wait;
      {
         std::lock_guard<std::mutex> lock(self.mutex_);
         wait = self.waitForReal_;
         // The promise is dropped after use, since fulfilling it again on the next poll() would
         // throw.
         if (self.entered_) {
            self.entered_->set_value();
            self.entered_.reset();
         }
      }
      // The time-out is replaced only for the system call; the record keeps the requested one. A
      // run that asks for 300000 ms returns at once and is still logged with 300000.
      int result = ::poll(entries, count, wait ? timeoutMsec : 0);
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.calls_.push_back(PollCall{std::vector<pollfd>(entries, entries + count), timeoutMsec});
      return result;
   }

   // Also discards a promise that was not fulfilled yet, so NextEntry() has to be called after
   // Reset().
   void Reset(bool waitForReal)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.clear();
      waitForReal_ = waitForReal;
      entered_.reset();
   }

   // Fulfilled when the next poll() call begins.
   std::future<void> NextEntry()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      entered_.emplace();
      return entered_->get_future();
   }

   std::vector<PollCall> Calls()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return calls_;
   }

private:
   std::mutex mutex_;
   std::vector<PollCall> calls_;
   bool waitForReal_ = false;
   // Holds a value from NextEntry() until the next poll() begins.
   std::optional<std::promise<void>> entered_;
};

// A reactor operation that finishes or would block as the test says, and
// remembers whether it was performed, completed (and with what) or destroyed.
class TestOp : public reactor_op {
public:
   // The test owns the operation: completing or destroying it sets flags and frees nothing, so its
   // state can be read afterwards. With a null performed list, attempts are counted but their
   // order is not noted.
   TestOp(std::string name, std::vector<std::string>* performed)
      : reactor_op(boost::system::error_code(), &TestOp::DoPerform, &TestOp::DoComplete),
        name(std::move(name)),
        performed_(performed)
   {
   }

   std::string name;
   // While false, each attempt reports not_done, which makes the reactor keep the operation
   // queued.
   bool finishes = true;
   int attempts = 0;
   bool completed = false;
   bool destroyed = false;
   boost::system::error_code completedWith;

private:
   static status DoPerform(reactor_op* base)
   {
      auto* self = static_cast<TestOp*>(base);
      self->attempts += 1;
      if (self->performed_)
         self->performed_->push_back(self->name);
      return self->finishes ? done : not_done;
   }

   // Asio passes a null owner when an operation is to be thrown away without running its handler.
   // The error is taken from ec_, where the reactor stores its result, and not from the argument.
   static void DoComplete(void* owner, operation* base, const boost::system::error_code&, std::size_t)
   {
      auto* self = static_cast<TestOp*>(base);
      if (owner == nullptr) {
         self->destroyed = true;
         return;
      }
      self->completed = true;
      self->completedWith = self->ec_;
   }

   std::vector<std::string>* performed_;
};

// A timer wait owned by the test. Being destroyed (null owner) leaves it uncompleted and is not
// recorded separately.
class TestWait : public wait_op {
public:
   TestWait() : wait_op(&TestWait::DoComplete) {}

   bool completed = false;
   boost::system::error_code completedWith;

private:
   static void DoComplete(void* owner, operation* base, const boost::system::error_code&, std::size_t)
   {
      auto* self = static_cast<TestWait*>(base);
      if (owner != nullptr) {
         self->completed = true;
         self->completedWith = self->ec_;
      }
   }
};

class SocketPair {
public:
   SocketPair()
   {
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends_) != 0)
         throw std::runtime_error("socketpair failed");
   }
   // An end set to -1 is no longer owned. Closing its number again could hit an unrelated
   // descriptor that has since been given the same number.
   ~SocketPair()
   {
      for (int end : ends_) {
         if (end != -1)
            ::close(end);
      }
   }
   int First() const { return ends_[0]; }
   int Second() const { return ends_[1]; }
   void CloseSecond()
   {
      ::close(ends_[1]);
      ends_[1] = -1;
   }
   // For a test that closed the descriptor itself; this closes nothing.
   void ReleaseFirst() { ends_[0] = -1; }

private:
   int ends_[2];
};

// Works for queues that hold nothing but TestOp, because of the cast. Emptying the queue matters:
// an op_queue destroys the operations left in it, which would set their destroyed flag.
std::vector<std::string> TakeNames(op_queue<operation>& ops)
{
   std::vector<std::string> names;
   while (operation* op = ops.front()) {
      ops.pop();
      names.push_back(static_cast<TestOp*>(op)->name);
   }
   return names;
}

// Returns a copy, or nullopt if the descriptor was not in the polled set.
std::optional<pollfd> FindEntry(const PollCall& call, int descriptor)
{
   for (const pollfd& entry : call.entries) {
      if (entry.fd == descriptor)
         return entry;
   }
   return std::nullopt;
}

class PollReactorTest : public ::testing::Test {
protected:
   // The hook belongs to the class and not to reactor_, so the destructor has to clear it or it
   // would outlast this test.
   PollReactorTest()
   {
      PollRecorder::Get().Reset(false);
      poll_reactor::set_poll_function_for_testing(&PollRecorder::Poll);
   }
   ~PollReactorTest() override { poll_reactor::set_poll_function_for_testing(nullptr); }

   TestOp& MakeOp(const std::string& name)
   {
      // A deque keeps references to earlier elements valid when it grows; the reactor and the
      // tests hold pointers to these operations.
      operations_.emplace_back(name, &performed_);
      return operations_.back();
   }

   // The last two arguments are Asio's is_continuation and allow_speculative flags. Nothing is
   // performed here even so: the first attempt is made by the next run.
   void Start(int opType, int descriptor, TestOp& op) { reactor_.start_op(opType, descriptor, data_, &op, false, true); }

   // One non-blocking run; returns the names of the operations it handed back.
   std::vector<std::string> RunOnce()
   {
      op_queue<operation> ops;
      reactor_.run(0, ops);
      return TakeNames(ops);
   }

   PollCall LastCall()
   {
      // With no call recorded the result has no entries, so FindEntry() finds nothing and
      // LastPollWasWoken() is false. After a run that did not poll, this is still the previous
      // call.
      std::vector<PollCall> calls = PollRecorder::Get().Calls();
      return calls.empty() ? PollCall{} : calls.back();
   }

   std::size_t CallCount() { return PollRecorder::Get().Calls().size(); }

   // Whether the wake-up descriptor (always the first entry) was readable in the last poll().
   bool LastPollWasWoken()
   {
      PollCall call = LastCall();
      return !call.entries.empty() && (call.entries[0].revents & POLLIN) != 0;
   }

   // Outlive the reactor and the context, which destroy what they still hold.
   std::deque<TestOp> operations_;
   // The order of attempts across all operations made by MakeOp().
   std::vector<std::string> performed_;
   boost::asio::io_context context_;
   poll_reactor reactor_{context_};
   // Handed to the reactor where Asio's interface asks for it; it stays null, as the internal
   // descriptor test checks.
   poll_reactor::per_descriptor_data data_ = nullptr;
};

TEST_F(PollReactorTest, PollTimeoutFollowsTheRequestedWait)
{
   struct Case {
      long usec;
      bool polls;
      int timeoutMsec;
   };
   // Microseconds are rounded up to milliseconds, so 1 becomes 1 and 1001 becomes 2; rounding down
   // would turn a short wait into a busy loop. Ten minutes (600000 ms) and the unlimited wait -1
   // are both capped at 300000 ms.
   const Case cases[] = {
      {0, false, 0},
      {1, true, 1},
      {1000, true, 1},
      {1001, true, 2},
      {10L * 60 * 1000 * 1000, true, 300000},
      {-1, true, 300000},
   };
   for (const Case& c : cases) {
      PollRecorder::Get().Reset(false);
      op_queue<operation> ops;
      reactor_.run(c.usec, ops);
      std::vector<PollCall> calls = PollRecorder::Get().Calls();
      ASSERT_EQ(c.polls ? 1u : 0u, calls.size()) << c.usec;
      if (c.polls) {
         EXPECT_EQ(c.timeoutMsec, calls[0].timeoutMsec) << c.usec;
         ASSERT_EQ(1u, calls[0].entries.size()) << "only the wake-up descriptor";
         EXPECT_EQ(POLLIN, calls[0].entries[0].events);
      }
      EXPECT_TRUE(ops.empty());
   }
}

TEST_F(PollReactorTest, PendingTimersShortenTheWaitAndExpireIntoTheRun)
{
   SteadyQueue queue;
   // The reactor considers the timers of registered queues, so this comes before the runs.
   reactor_.add_timer_queue(queue);
   struct Case {
      const char* name;
      std::chrono::milliseconds fromNow;
      long usec;
      int minMsec;
      int maxMsec;
      bool expires;
   };
   // The range allows for time passing between scheduling and polling: a timer 50000 ms away may
   // give a slightly smaller time-out. In the second case the requested 1000 microseconds is the
   // smaller bound and wins, giving 1 ms.
   const Case cases[] = {
      {"later timer lowers the block", std::chrono::milliseconds(50000), -1, 49000, 50000, false},
      {"later timer does not raise a short wait", std::chrono::milliseconds(50000), 1000, 1, 1, false},
      {"expired timer polls without waiting", std::chrono::milliseconds(-10), -1, 0, 0, true},
      {"a pending timer makes a zero wait poll", std::chrono::milliseconds(50000), 0, 0, 0, false},
   };
   for (const Case& c : cases) {
      PollRecorder::Get().Reset(false);
      SteadyQueue::per_timer_data timer;
      TestWait wait;
      reactor_.schedule_timer(queue, std::chrono::steady_clock::now() + c.fromNow, timer, &wait);
      op_queue<operation> ops;
      reactor_.run(c.usec, ops);
      ASSERT_EQ(1u, CallCount()) << c.name;
      EXPECT_GE(LastCall().timeoutMsec, c.minMsec) << c.name;
      EXPECT_LE(LastCall().timeoutMsec, c.maxMsec) << c.name;
      // front() is null when nothing expired, so one comparison covers both outcomes.
      EXPECT_EQ(c.expires, ops.front() == &wait) << c.name;
      while (ops.front())
         ops.pop();
      // A wait that is still pending is posted to the context by the cancel and has to complete
      // there before timer and wait go out of scope. The restart is needed because a context that
      // ran out of work is stopped, and poll() would then return without running anything.
      reactor_.cancel_timer(queue, timer);
      context_.restart();
      context_.poll();
   }
   // The queue is local while the reactor lives on in the fixture, so it must be unregistered
   // first.
   reactor_.remove_timer_queue(queue);
}

TEST_F(PollReactorTest, EachDescriptorIsPolledOnceForTheUnionOfItsQueues)
{
   SocketPair pair;
   TestOp& read = MakeOp("read");
   TestOp& write = MakeOp("write");
   TestOp& except = MakeOp("except");
   // Three operations on two descriptors: with the wake-up descriptor that makes three entries,
   // not four.
   Start(poll_reactor::read_op, pair.First(), read);
   Start(poll_reactor::write_op, pair.First(), write);
   Start(poll_reactor::except_op, pair.Second(), except);

   // Nothing was sent, so neither the read nor the except operation is ready, while an empty send
   // buffer makes the write ready.
   EXPECT_EQ(std::vector<std::string>{"write"}, RunOnce()) << "only the writable side was ready";
   PollCall call = LastCall();
   ASSERT_EQ(3u, call.entries.size());
   EXPECT_EQ(POLLIN, call.entries[0].events) << "the wake-up descriptor comes first";
   EXPECT_EQ(pair.First(), call.entries[1].fd);
   EXPECT_EQ(POLLIN | POLLOUT, call.entries[1].events);
   EXPECT_EQ(pair.Second(), call.entries[2].fd);
   EXPECT_EQ(POLLPRI, call.entries[2].events);
   // The interrupt came from Start(), before the poll, and is still seen by it.
   EXPECT_TRUE(LastPollWasWoken()) << "the first operation of a queue interrupts";

   // The write is done: the next set asks only for what is still queued.
   RunOnce();
   call = LastCall();
   ASSERT_EQ(3u, call.entries.size());
   EXPECT_EQ(POLLIN, call.entries[1].events);
   EXPECT_FALSE(LastPollWasWoken());

   // Queuing behind an operation of the same type and descriptor wakes nobody.
   TestOp& secondRead = MakeOp("second read");
   // The descriptor is already polled for POLLIN, so a thread blocked in poll() would notice
   // readiness for this operation as well.
   Start(poll_reactor::read_op, pair.First(), secondRead);
   RunOnce();
   EXPECT_FALSE(LastPollWasWoken());
}

TEST_F(PollReactorTest, HangUpPerformsExceptThenReadThenWrite)
{
   SocketPair pair;
   TestOp& write = MakeOp("write");
   TestOp& read = MakeOp("read");
   TestOp& except = MakeOp("except");
   // Started in the opposite order to the expected one for except, to show that the type of
   // operation decides and not the order of starting.
   Start(poll_reactor::write_op, pair.First(), write);
   Start(poll_reactor::read_op, pair.First(), read);
   Start(poll_reactor::except_op, pair.First(), except);
   pair.CloseSecond();

   // Except operations go first so that out-of-band data is taken before normal data.
   const std::vector<std::string> expected{"except", "read", "write"};
   EXPECT_EQ(expected, RunOnce());
   const std::optional<pollfd> entry = FindEntry(LastCall(), pair.First());
   ASSERT_TRUE(entry);
   // poll() reports POLLHUP without being asked. The reactor treats it as readiness for all three
   // queues, otherwise an operation waiting for POLLPRI could stay queued on a dead connection.
   EXPECT_NE(0, entry->revents & POLLHUP);
   EXPECT_EQ(0u, RunOnce().size());
   EXPECT_EQ(1u, CallCount()) << "nothing left to poll";
}

TEST_F(PollReactorTest, OperationThatWouldBlockStaysFirstInLine)
{
   SocketPair pair;
   // The operations never read this byte, so the descriptor is still readable in the second run.
   ASSERT_EQ(1, ::write(pair.Second(), "x", 1));
   TestOp& first = MakeOp("first");
   TestOp& second = MakeOp("second");
   first.finishes = false;
   Start(poll_reactor::read_op, pair.First(), first);
   Start(poll_reactor::read_op, pair.First(), second);

   // The first operation is tried, reports not_done and ends the pass over its queue.
   EXPECT_TRUE(RunOnce().empty());
   EXPECT_EQ(1, first.attempts);
   EXPECT_EQ(0, second.attempts) << "operations behind a blocked one wait";

   first.finishes = true;
   const std::vector<std::string> expected{"first", "second"};
   // One readiness report serves the queue until it is empty or an operation would block, so both
   // finish in the same run.
   EXPECT_EQ(expected, RunOnce());
   const std::optional<pollfd> entry = FindEntry(LastCall(), pair.First());
   ASSERT_TRUE(entry) << "the blocked read kept the descriptor in the set";
   EXPECT_EQ(POLLIN, entry->events);
}

TEST_F(PollReactorTest, CancelCompletesQueuedOperationsWithOperationAborted)
{
   SocketPair pair;
   SocketPair other;
   TestOp& read = MakeOp("read");
   TestOp& except = MakeOp("except");
   TestOp& elsewhere = MakeOp("elsewhere");
   Start(poll_reactor::read_op, pair.First(), read);
   Start(poll_reactor::except_op, pair.First(), except);
   Start(poll_reactor::read_op, other.First(), elsewhere);
   // Clears the wake-up raised by the starts, so that the one seen below can come only from the
   // cancel.
   RunOnce();

   reactor_.cancel_ops(pair.First(), data_);
   RunOnce();
   EXPECT_TRUE(LastPollWasWoken());
   EXPECT_FALSE(FindEntry(LastCall(), pair.First()));
   // Cancelled operations are not returned by run(); they wait in the context until it is polled.
   context_.poll();
   for (TestOp* op : {&read, &except}) {
      EXPECT_TRUE(op->completed) << op->name;
      EXPECT_EQ(boost::asio::error::operation_aborted, op->completedWith) << op->name;
      EXPECT_EQ(ECANCELED, op->completedWith.value()) << op->name;
   }
   // Cancelling goes by descriptor, so the read on the other pair stays queued.
   EXPECT_FALSE(elsewhere.completed);

   // Nothing queued for the descriptor: nobody is woken.
   reactor_.cancel_ops(pair.First(), data_);
   reactor_.deregister_descriptor(pair.First(), data_, true);
   RunOnce();
   EXPECT_FALSE(LastPollWasWoken());
}

TEST_F(PollReactorTest, CancelWakesTheThreadBlockedInPoll)
{
   // A real wait is needed here, or the thread would never block.
   PollRecorder::Get().Reset(true);
   SocketPair pair;
   TestOp& read = MakeOp("read");
   Start(poll_reactor::read_op, pair.First(), read);
   // Without this run the wake-up left by Start() would end the blocked poll by itself and the
   // test would prove nothing.
   RunOnce();

   // Taken after the run above, which would have used up the promise, and before the thread
   // starts, whose poll() could otherwise be missed.
   std::future<void> entered = PollRecorder::Get().NextEntry();
   auto blocked = std::async(std::launch::async, [this]() {
      op_queue<operation> ops;
      reactor_.run(-1, ops);
      return TakeNames(ops);
   });
   // The signal comes just before the system call. If the cancel falls into that gap, the wake-up
   // descriptor is already readable and poll() returns at once.
   ASSERT_EQ(std::future_status::ready, entered.wait_for(std::chrono::seconds(10)));
   reactor_.cancel_ops(pair.First(), data_);
   const bool woke = blocked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
   // Releases the thread after a failure; get() below could otherwise wait for the full five
   // minutes.
   if (!woke)
      reactor_.interrupt();
   EXPECT_TRUE(woke);
   EXPECT_TRUE(blocked.get().empty());
   EXPECT_EQ(300000, LastCall().timeoutMsec);
   context_.poll();
   EXPECT_TRUE(read.completed);
   EXPECT_EQ(boost::asio::error::operation_aborted, read.completedWith);
}

TEST_F(PollReactorTest, ClosedDescriptorCompletesWithBadDescriptor)
{
   SocketPair pair;
   TestOp& read = MakeOp("read");
   TestOp& write = MakeOp("write");
   // Both operations wait on a descriptor that is then closed without telling the reactor, so
   // poll() answers POLLNVAL for it.
   Start(poll_reactor::read_op, pair.First(), read);
   Start(poll_reactor::write_op, pair.First(), write);
   ::close(pair.First());
   pair.ReleaseFirst();

   op_queue<operation> ops;
   // Run directly instead of through RunOnce(), because the stored error is checked on each
   // operation before any completion is called.
   reactor_.run(0, ops);
   for (TestOp* op : {&read, &write}) {
      ASSERT_EQ(op, ops.front()) << op->name;
      ops.pop();
      EXPECT_EQ(boost::asio::error::bad_descriptor, op->ec_) << op->name;
      // The operations fail without being attempted.
      EXPECT_EQ(0, op->attempts) << op->name;
   }
   EXPECT_TRUE(ops.empty());
   EXPECT_TRUE(RunOnce().empty());
   // A closed descriptor left in the set would make each later poll() return immediately. The
   // second run finds nothing queued and does not poll.
   EXPECT_EQ(1u, CallCount()) << "the entry was dropped";
}

TEST_F(PollReactorTest, ShutdownAbandonsQueuedWorkAndCompletesLaterWorkAtOnce)
{
   SocketPair pair;
   SteadyQueue queue;
   reactor_.add_timer_queue(queue);
   TestOp& queued = MakeOp("queued");
   Start(poll_reactor::read_op, pair.First(), queued);
   SteadyQueue::per_timer_data queuedTimer;
   TestWait queuedWait;
   // An hour away, so the timer cannot expire during the test.
   reactor_.schedule_timer(queue, std::chrono::steady_clock::now() + std::chrono::hours(1), queuedTimer, &queuedWait);

   // Queued work is destroyed and not completed, so no handler runs during shutdown.
   reactor_.shutdown();
   EXPECT_TRUE(queued.destroyed);
   EXPECT_FALSE(queued.completed);
   EXPECT_TRUE(queue.empty());

   TestOp& late = MakeOp("late");
   Start(poll_reactor::read_op, pair.First(), late);
   SteadyQueue::per_timer_data lateTimer;
   TestWait lateWait;
   // After shutdown, new operations and waits skip the reactor's queues and are posted to the
   // context, where they complete without an attempt.
   reactor_.schedule_timer(queue, std::chrono::steady_clock::now() + std::chrono::hours(1), lateTimer, &lateWait);
   EXPECT_TRUE(queue.empty()) << "a wait after shutdown is not queued";
   EXPECT_TRUE(RunOnce().empty());
   EXPECT_EQ(0u, CallCount()) << "nothing was queued";
   context_.poll();
   EXPECT_TRUE(late.completed);
   // No error was stored, so the late operation completes as a success.
   EXPECT_FALSE(late.completedWith);
   EXPECT_TRUE(lateWait.completed);
   reactor_.remove_timer_queue(queue);
}

TEST_F(PollReactorTest, InternalDescriptorOperationsAreDestroyedOnDeregistration)
{
   SocketPair pair;
   TestOp& internal = MakeOp("internal");
   // Keeps the operation in the queue even if it is attempted.
   internal.finishes = false;
   EXPECT_EQ(0, reactor_.register_internal_descriptor(poll_reactor::read_op, pair.First(), data_, &internal));
   RunOnce();
   EXPECT_TRUE(LastPollWasWoken());
   ASSERT_TRUE(FindEntry(LastCall(), pair.First()));

   // Destroys the operation within the call; no context_.poll() is needed and no completion runs.
   reactor_.deregister_internal_descriptor(pair.First(), data_);
   EXPECT_TRUE(internal.destroyed);
   EXPECT_FALSE(internal.completed);
   EXPECT_EQ(nullptr, data_) << "the descriptor data is never touched";
}

TEST_F(PollReactorTest, ForkChildGetsNewWakeUpDescriptorsAndKeepsItsQueues)
{
   SocketPair pair;
   TestOp& read = MakeOp("read");
   Start(poll_reactor::read_op, pair.First(), read);
   // Drains the wake-up raised by Start(), which would otherwise still be readable on the
   // duplicate checked below.
   RunOnce();
   // The duplicate keeps the old wake-up channel open and observable after the reactor has
   // replaced its own descriptors.
   const int oldWakeUp = ::dup(LastCall().entries.at(0).fd);
   ASSERT_NE(-1, oldWakeUp);

   // Both notifications are sent in this one process; no fork takes place.
   reactor_.notify_fork(boost::asio::execution_context::fork_prepare);
   reactor_.notify_fork(boost::asio::execution_context::fork_child);
   // Has to reach the new descriptors. After a real fork the old ones are shared, and using them
   // would wake the parent.
   reactor_.interrupt();
   pollfd old{oldWakeUp, POLLIN, 0};
   EXPECT_EQ(0, ::poll(&old, 1, 0)) << "the parent's wake-up descriptor is left alone";
   ::close(oldWakeUp);

   RunOnce();
   EXPECT_TRUE(LastPollWasWoken());
   EXPECT_TRUE(FindEntry(LastCall(), pair.First())) << "queued operations stay queued";
}

} // namespace
