/*
 * Drives a bounded operation queue against a scripted host and checks how many items run at once,
 * in what order they start and what each callback receives. A test enqueues items whose operations
 * call FakeHost, which records the call and leaves it outstanding until the test answers it or
 * ends its task. The queue then calls the item's result or failure callback, which Reports stores
 * as text under the item's index. Operations and callbacks may run on other threads, so FakeHost
 * and Reports each guard their state with a lock and let the test wait for a count. The publisher
 * must be set before a listener is built, since a listener binds to it in its constructor.
 */
#include "agent/inventory/operations/ZebOperationQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/TaskInfoListener.h"
#include "common/WorkItem.h"
#include "common/YoxLRO.h"
#include "common/YoxLroList.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestEvent.h"
#include "tests/support/TestTaskInfoPublisher.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Lattix::Ref;
using OvoTest::TestTaskInfoPublisher;
using State = Zeb::TaskInfo::State;

// The first number bounds the running items and the second the waiting ones. The second is far
// above the 10,000 items of the stress test, so that test cannot overflow the queue.
constexpr int32_t kInFlight = 32;
constexpr int32_t kQueued = 131072;

// The host whose tasks the test's listeners follow.
Ref<TestTaskInfoPublisher>& HostPublisher()
{
   // The Ref is allocated once and never deleted, so it stays usable while other static objects
   // are destroyed. Returning it by reference lets SetUp put in a new publisher for each test.
   static Ref<TestTaskInfoPublisher>* publisher = new Ref<TestTaskInfoPublisher>;
   return *publisher;
}

// The queue's listener type in these tests: bound to the test's host.
class TestTaskListener : public TaskInfoListener {
public:
   // The publisher is read at construction, so a listener built before SetUp has replaced it would
   // be bound to the earlier one.
   TestTaskListener() : TaskInfoListener(HostPublisher().Get()) {}
};

using Queue = Ivex::ZebOperationQueue<TestTaskListener>;

Ref<Plexo::MethodFault> MakeFault(const std::string& kind)
{
   if (kind == "HostNotReachable") {
      return Ref<Plexo::MethodFault>(Plexo::Fault::HostNotReachable::Create());
   }
   if (kind == "FileLocked") {
      return Ref<Plexo::MethodFault>(Zeb::Fault::FileLocked::Create());
   }
   // Any other kind ends up here, so a misspelt name gives InvalidState instead of an error.
   return Ref<Plexo::MethodFault>(Zeb::Fault::InvalidState::Create());
}

// What a failure callback got, as "failure:<fault type>" or "failure:<message>".
std::string DescribeFailure(Lattix::Exception* failure)
{
   // The cast separates exceptions that carry a fault from plain ones, which have just their
   // message: InvalidStateException becomes "failure:Invalid state".
   auto* carried = dynamic_cast<Plexo::MethodFault::Exception*>(failure);
   if (carried == nullptr) {
      return std::string("failure:") + failure->what();
   }
   std::string text = "failure:" + carried->GetFault()->GetType()->GetName();
   // The type name alone would not show why a SystemError was raised, so its reason is appended,
   // as in "failure:pandl.fault.SystemError:Too many outstanding operations".
   if (auto* system = dynamic_cast<Plexo::Fault::SystemError*>(carried->GetFault())) {
      text += ":" + system->GetReason();
   }
   return text;
}

// What a result callback got.
std::string DescribeResult(Plexo::Any* value)
{
   // Null is tested first because a dynamic_cast of null yields null, and the value would then be
   // described as "result:other".
   if (value == nullptr) {
      return "result:null";
   }
   if (auto* info = dynamic_cast<Zeb::TaskInfo*>(value)) {
      // A task in any state but success reads "unfinished", including one that ended in error.
      return "result:task " + info->GetKey() + (info->GetState() == State::success ? " success" : " unfinished");
   }
   if (auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(value)) {
      return "result:" + text->GetValue();
   }
   return "result:other";
}

// The host agent as the queue's operations reach it: every call stays
// outstanding until the host answers it (a plain call) or ends its task.
class FakeHost {
public:
   // A call that returns a task; the host ends it later.
   Ref<Plexo::MoRef> StartTask(int index)
   {
      Ref<Plexo::MoRef> task = OvoTest::HostTaskRef("task-" + std::to_string(index));
      {
         // The lock is released before Record, which takes the same non-recursive mutex. The task
         // is stored first because Record wakes WaitForCalls, and the woken test may look the task
         // up at once through TaskOf.
         std::lock_guard<std::mutex> guard(lock_);
         tasks_[index] = task;
      }
      Record(index);
      return task;
   }

   // A plain call the test answers later through Answer.
   void StartHeld(int index, const Queue::ResultFunction& result, const Queue::FailureFunction& failure)
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         // Both functions are copied, since the operation returns long before Answer uses them.
         // They are stored before Record for the same reason as in StartTask: a caller that sees
         // the call must be able to answer it.
         held_[index] = {result, failure};
      }
      Record(index);
   }

   // A plain call answered at once: outstanding only while it runs.
   void Visit(int index)
   {
      // Even this short stay raises the outstanding count, so it can show up in the peak that
      // MaxOutstanding returns.
      Record(index);
      Leave();
   }

   // Ends the index's task: success, or the fault's error.
   void EndTask(int index, Plexo::MethodFault* fault = nullptr)
   {
      Ref<Plexo::MoRef> task;
      {
         std::lock_guard<std::mutex> guard(lock_);
         // An index whose task has not started makes at() throw, so callers first wait for the
         // call.
         task = tasks_.at(index);
      }
      Ref<Zeb::TaskInfo> info = OvoTest::HostTaskInfo(task.Get(), fault == nullptr ? State::success : State::error);
      if (fault != nullptr) {
         info->SetError(fault);
      }
      // The call must be counted out before its end is published. Publishing can let the queue
      // start the next item on another thread, and with 32 running its Record would then count 33
      // and break the bound check.
      Leave();
      HostPublisher()->Run(task.Get(), TestTaskInfoPublisher::Update(info.Get()));
   }

   // Answers a held call with a value, or with the fault's exception.
   void Answer(int index, Plexo::Any* value, Plexo::MethodFault* fault = nullptr)
   {
      std::pair<Queue::ResultFunction, Queue::FailureFunction> answer;
      {
         std::lock_guard<std::mutex> guard(lock_);
         // The pair is taken out under the lock but called after it is released, because a
         // callback may lead to another host call, which needs this lock. Erasing the entry makes
         // a second Answer for the same index throw from at().
         answer = held_.at(index);
         held_.erase(index);
      }
      Leave();
      if (fault != nullptr) {
         // The exception lives on this stack frame, so the pointer given to the failure function
         // is valid only until that call returns.
         Plexo::MethodFault::Exception failure(fault);
         answer.second(&failure);
      } else {
         answer.first(value);
      }
   }

   Ref<Plexo::MoRef> TaskOf(int index)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return tasks_.at(index);
   }

   bool WaitForCalls(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      // The count covers all calls since the fixture was built, so tests with several cases wait
      // for a running total. After 30 seconds without enough calls the result is false and the
      // test fails instead of hanging.
      return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return calls_.size() >= count; });
   }
   std::vector<int> Calls()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return calls_;
   }
   int MaxOutstanding()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return maxOutstanding_;
   }

private:
   void Record(int index)
   {
      std::lock_guard<std::mutex> guard(lock_);
      calls_.push_back(index);
      // The count is raised before the comparison, so the new call is part of the peak: with 3
      // outstanding and a peak of 3, the next call makes both 4.
      maxOutstanding_ = std::max(maxOutstanding_, ++outstanding_);
      changed_.notify_all();
   }
   void Leave()
   {
      // No waiter is notified here, because WaitForCalls looks at calls_ alone, which this does
      // not change.
      std::lock_guard<std::mutex> guard(lock_);
      --outstanding_;
   }

   // Guards every container and counter below. It is not held while the queue's functions or the
   // publisher are called.
   std::mutex lock_;
   std::condition_variable changed_;
   // Indexes in the order the calls arrived. Entries are not removed, so back() is the latest call
   // and size() the total.
   std::vector<int> calls_;
   int outstanding_ = 0;
   int maxOutstanding_ = 0;
   // Entries stay after a task has ended, so TaskOf still finds them.
   std::map<int, Ref<Plexo::MoRef>> tasks_;
   std::map<int, std::pair<Queue::ResultFunction, Queue::FailureFunction>> held_;
};

// Every callback call, per item.
class Reports {
public:
   Queue::ResultFunction Result(int index)
   {
      // The callback holds a plain pointer to this object, so the Reports must outlive every item
      // that was given one.
      return [this, index](Plexo::Any* value) { Add(index, DescribeResult(value)); };
   }
   Queue::FailureFunction Failure(int index)
   {
      return [this, index](Lattix::Exception* failure) { Add(index, DescribeFailure(failure)); };
   }

   bool WaitForItems(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      // Counts items with at least one report, not reports: an item that reports twice still adds
      // one. Duplicates are caught by comparing the whole list from Of.
      return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return reports_.size() >= count; });
   }
   std::vector<std::string> Of(int index)
   {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = reports_.find(index);
      // An item that has not reported gives an empty list, which differs from any expected report.
      return found != reports_.end() ? found->second : std::vector<std::string>();
   }
   std::map<int, std::vector<std::string>> All()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return reports_;
   }

private:
   void Add(int index, const std::string& report)
   {
      std::lock_guard<std::mutex> guard(lock_);
      reports_[index].push_back(report);
      changed_.notify_all();
   }

   std::mutex lock_;
   std::condition_variable changed_;
   std::map<int, std::vector<std::string>> reports_;
};

// Waits until the pool has taken up everything posted before this call.
void DrainPool()
{
   // Tests call this before asserting that nothing more has started: an extra item posted to the
   // pool would have been taken up by then. The ASSERT leaves only this helper, not the calling
   // test.
   OvoTest::TestEvent drained;
   ScheduleWorkItem([&drained]() { drained.Raise(); });
   ASSERT_TRUE(drained.WaitFor());
}

// Gives each test a fresh host, report store and publisher, plus helpers that enqueue the two
// kinds of item.
class ZebOperationQueueTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::StartTaskModule(); }

   void SetUp() override
   {
      OvoTest::StartLroPool();
      // Must come before the keeper below and before any queue is used, so that their listeners
      // bind to this test's publisher.
      HostPublisher() = new TestTaskInfoPublisher("host-7");
      // Keeps the host's publisher connected between the items' own listeners.
      keeper_ = std::make_shared<TestTaskListener>();
   }

   void TearDown() override
   {
      // The workers are waited out first, so that the worker entry and the keeper are not
      // withdrawn while one is still busy.
      EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
      YoxLroList::SetWorkerEntry(nullptr);
      keeper_.reset();
   }

   // A task item whose host call is the fake host's task for index.
   void EnqueueHostTask(Queue* queue, int index)
   {
      FakeHost* host = &host_;
      // The lambda may run after this method has returned, so it copies the pointer and the index.
      // The Ref returned by StartTask is a temporary that lives until onTask returns, which keeps
      // the raw pointer valid for the call.
      queue->EnqueueTask([host, index](const Queue::TaskFunction& onTask,
                                       const Queue::FailureFunction&) { onTask(host->StartTask(index).Get()); },
                         "VmPowerOn", reports_.Result(index), reports_.Failure(index));
   }

   // A plain item whose host call the test answers.
   void EnqueueHeld(Queue* queue, int index)
   {
      FakeHost* host = &host_;
      // The operation calls neither function itself, so the item keeps its place until the test
      // calls Answer.
      auto call = [host, index](const Queue::ResultFunction& onResult, const Queue::FailureFunction& onFailure) {
         host->StartHeld(index, onResult, onFailure);
      };
      queue->Enqueue(call, reports_.Result(index), reports_.Failure(index));
   }

   // True once the index's item follows its task on the host.
   bool Tracking(int index) { return HostPublisher()->WaitForWaiters(host_.TaskOf(index).Get(), 1); }

   OvoTest::TestClock clock_;
   FakeHost host_;
   Reports reports_;
   std::shared_ptr<TestTaskListener> keeper_;
};

// 40 task operations at once: the first 32 reach the host, and each further
// one, in arrival order, only when an earlier one's task has ended.
TEST_F(ZebOperationQueueTest, AtMostThirtyTwoRunAndTheRestFollowInArrivalOrder)
{
   Ref<Queue> queue(new Queue(kInFlight, kQueued));
   const int total = 40;
   for (int index = 0; index < total; ++index) {
      EnqueueHostTask(queue.Get(), index);
   }
   ASSERT_TRUE(host_.WaitForCalls(kInFlight));
   for (int index : host_.Calls()) {
      ASSERT_TRUE(Tracking(index)) << index;
   }
   // Without the drain, a 33rd item that was posted but not yet run would go unnoticed by the
   // count below.
   DrainPool();
   std::vector<int> first = host_.Calls();
   ASSERT_EQ(static_cast<size_t>(kInFlight), first.size());
   // Pool threads may reach the host in any order, so the first 32 are compared as a set.
   std::sort(first.begin(), first.end());
   for (int index = 0; index < kInFlight; ++index) {
      EXPECT_EQ(index, first[index]);
   }
   EXPECT_TRUE(reports_.All().empty());

   // Ending any running task lets exactly the oldest waiting item start.
   const int endOrder[] = {17, 0, 31, 5, 9, 22, 3, 12};
   // Step 0 ends task 17 and item 32 must start; step 7 ends task 12 and item 39 must start. The
   // waiting item's index therefore follows the step, not the index of the task that ended.
   for (size_t step = 0; step < sizeof endOrder / sizeof endOrder[0]; ++step) {
      host_.EndTask(endOrder[step]);
      ASSERT_TRUE(host_.WaitForCalls(kInFlight + step + 1));
      const int started = kInFlight + static_cast<int>(step);
      EXPECT_EQ(started, host_.Calls().back());
      ASSERT_TRUE(Tracking(started));
      DrainPool();
      // One ended task must start one item, so the total is checked again once the pool has been
      // drained.
      EXPECT_EQ(kInFlight + step + 1, host_.Calls().size());
   }
   for (int index = 0; index < total; ++index) {
      // The 32 tasks still running are ended here: 24 of the first batch and the 8 that started
      // later.
      if (std::find(std::begin(endOrder), std::end(endOrder), index) == std::end(endOrder)) {
         host_.EndTask(index);
      }
   }
   ASSERT_TRUE(reports_.WaitForItems(total));
   for (int index = 0; index < total; ++index) {
      EXPECT_EQ(std::vector<std::string>{"result:task task-" + std::to_string(index) + " success"},
                reports_.Of(index));
   }
   // Equality checks both sides: the bound was not exceeded, and all 32 places were in use at
   // once.
   EXPECT_EQ(kInFlight, host_.MaxOutstanding());
}

// What each kind of item hands its callbacks.
TEST_F(ZebOperationQueueTest, EachOutcomeReachesItsOwnCallback)
{
   struct Case {
      const char* name;
      bool task;
      const char* fault;
      const char* expected;
   };
   const Case cases[] = {
      {"task ends well", true, nullptr, "result:task task-0 success"},
      {"task ends in error", true, "FileLocked", "failure:zeb.fault.FileLocked"},
      {"plain call answers", false, nullptr, "result:answer"},
      {"plain call fails", false, "HostNotReachable", "failure:pandl.fault.HostNotReachable"},
   };
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Queue> queue(new Queue(1, 4));
      if (c.task) {
         EnqueueHostTask(queue.Get(), index);
      } else {
         EnqueueHeld(queue.Get(), index);
      }
      // The host and the reports are shared by the cases, so both waits use running totals: the
      // third case has index 2 and waits for 3.
      ASSERT_TRUE(host_.WaitForCalls(index + 1));
      Ref<Plexo::MethodFault> fault = c.fault != nullptr ? MakeFault(c.fault) : nullptr;
      if (c.task) {
         ASSERT_TRUE(Tracking(index));
         host_.EndTask(index, fault.Get());
      } else {
         Ref<Plexo::Primitive<std::string>> answer(Plexo::Primitive<std::string>::Create("answer"));
         host_.Answer(index, answer.Get(), fault.Get());
      }
      ASSERT_TRUE(reports_.WaitForItems(index + 1));
      // The task's name contains the running index, so the success text is rebuilt here. The other
      // texts do not depend on the index.
      std::string expected = c.expected;
      if (c.task && c.fault == nullptr) {
         expected = "result:task task-" + std::to_string(index) + " success";
      }
      EXPECT_EQ(std::vector<std::string>{expected}, reports_.Of(index));
      // Lets the workers finish with this case before its queue goes out of scope.
      EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
      ++index;
   }
}

// An item that reports twice calls only the first outcome's callback and frees
// one place: with one place, the two held items behind it run one at a time.
TEST_F(ZebOperationQueueTest, OnlyTheFirstCompletionOfAnItemCounts)
{
   Ref<Plexo::MethodFault> refused = MakeFault("HostNotReachable");
   Plexo::MethodFault::Exception failure(refused.Get());
   Ref<Plexo::MoRef> lateTask = OvoTest::HostTaskRef("late-task");
   struct Case {
      const char* name;
      // Each case fills one of the two functions and leaves the other empty; the loop tests plain
      // to choose between Enqueue and EnqueueTask.
      Queue::Operation plain;
      Queue::TaskOperation task;
      const char* expected;
   };
   const Case cases[] = {
      {"result then failure",
       [&](const Queue::ResultFunction& onResult, const Queue::FailureFunction& onFailure) {
          onResult(nullptr);
          onFailure(&failure);
       },
       nullptr, "result:null"},
      {"failure then result",
       [&](const Queue::ResultFunction& onResult, const Queue::FailureFunction& onFailure) {
          onFailure(&failure);
          onResult(nullptr);
       },
       nullptr, "failure:pandl.fault.HostNotReachable"},
      {"failure then a task", nullptr,
       [&](const Queue::TaskFunction& onTask, const Queue::FailureFunction& onFailure) {
          onFailure(&failure);
          onTask(lateTask.Get());
       },
       "failure:pandl.fault.HostNotReachable"},
   };
   int next = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Queue> queue(new Queue(1, 8));
      // Each case uses three indexes, 0 to 2, then 3 to 5, then 6 to 8, so that its reports stay
      // apart from those of earlier cases.
      const int twice = next++;
      if (c.plain) {
         queue->Enqueue(c.plain, reports_.Result(twice), reports_.Failure(twice));
      } else {
         queue->EnqueueTask(c.task, "VmPowerOff", reports_.Result(twice), reports_.Failure(twice));
      }
      const int first = next++;
      const int second = next++;
      // The twice-reporting item does not touch the host, so this is 0, 2 and 4 in the three cases
      // whether or not that item has run.
      const size_t callsBefore = host_.Calls().size();
      EnqueueHeld(queue.Get(), first);
      EnqueueHeld(queue.Get(), second);
      ASSERT_TRUE(host_.WaitForCalls(callsBefore + 1));
      DrainPool();
      // If the second completion had freed another place, both held items would have started and
      // the count would be callsBefore + 2.
      ASSERT_EQ(callsBefore + 1, host_.Calls().size());
      EXPECT_EQ(first, host_.Calls().back());
      host_.Answer(first, nullptr);
      ASSERT_TRUE(host_.WaitForCalls(callsBefore + 2));
      EXPECT_EQ(second, host_.Calls().back());
      host_.Answer(second, nullptr);
      ASSERT_TRUE(reports_.WaitForItems(second + 1));
      EXPECT_EQ(std::vector<std::string>{c.expected}, reports_.Of(twice));
      EXPECT_EQ(std::vector<std::string>{"result:null"}, reports_.Of(first));
      EXPECT_EQ(std::vector<std::string>{"result:null"}, reports_.Of(second));
      // A task reported after the failure is not followed.
      EXPECT_TRUE(HostPublisher()->FindChannel(lateTask.Get()).IsNull());
      // The late task must not have left an entry in the operation list either.
      EXPECT_EQ(0, YoxLroList::QueuedCount());
   }
   EXPECT_EQ(1, host_.MaxOutstanding());
}

// An operation that throws instead of calling its failure function still
// completes its item with that failure and frees its place for the next one.
TEST_F(ZebOperationQueueTest, AThrowOutsideTheFailureFunctionCompletesTheItem)
{
   Ref<Plexo::MethodFault> unreachable = MakeFault("HostNotReachable");
   struct Case {
      const char* name;
      // As in the test above, the empty function decides which enqueue method is used.
      Queue::Operation plain;
      Queue::TaskOperation task;
      const char* expected;
   };
   const Case cases[] = {
      {"plain call throws a fault",
       [&](const Queue::ResultFunction&, const Queue::FailureFunction&) { unreachable->Throw(); }, nullptr,
       "failure:pandl.fault.HostNotReachable"},
      {"task call throws a fault", nullptr,
       [&](const Queue::TaskFunction&, const Queue::FailureFunction&) { unreachable->Throw(); },
       "failure:pandl.fault.HostNotReachable"},
      {"plain call throws a framework error",
       [](const Queue::ResultFunction&, const Queue::FailureFunction&) { throw Lattix::InvalidStateException(); },
       nullptr, "failure:Invalid state"},
      {"task call throws a standard error", nullptr,
       [](const Queue::TaskFunction&, const Queue::FailureFunction&) { throw std::runtime_error("no memory left"); },
       "failure:no memory left"},
   };
   int next = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Queue> queue(new Queue(1, 4));
      const int thrower = next++;
      if (c.plain) {
         queue->Enqueue(c.plain, reports_.Result(thrower), reports_.Failure(thrower));
      } else {
         queue->EnqueueTask(c.task, "VmReset", reports_.Result(thrower), reports_.Failure(thrower));
      }
      const int after = next++;
      const size_t callsBefore = host_.Calls().size();
      EnqueueHeld(queue.Get(), after);
      // The held item cannot report before it is answered below, so this count can be reached only
      // through the item that throws.
      ASSERT_TRUE(reports_.WaitForItems(thrower + 1));
      EXPECT_EQ(std::vector<std::string>{c.expected}, reports_.Of(thrower));
      // The queue has one place, so this call shows that the throwing item gave it back.
      ASSERT_TRUE(host_.WaitForCalls(callsBefore + 1));
      ASSERT_EQ(after, host_.Calls().back());
      host_.Answer(after, nullptr);
      ASSERT_TRUE(reports_.WaitForItems(after + 1));
   }
}

// The long-running-operation list refuses the item's tracking: the task's
// item fails with the refusal and its place goes to the next item.
TEST_F(ZebOperationQueueTest, ARefusedTrackingFailsTheItemAndFreesItsPlace)
{
   // The limit is rewritten before Init sets up the list under it. With this setting the test
   // expects two tasks to be followed and a third to be refused.
   OvoTest::CommonTestApp::Get().Rewrite("<task><limit><long>1</long></limit></task>");
   YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
   // Three places let all three task items run together, so the refusal comes from the operation
   // list and not from a full queue.
   Ref<Queue> queue(new Queue(3, 8));
   EnqueueHostTask(queue.Get(), 0);
   EnqueueHostTask(queue.Get(), 1);
   ASSERT_TRUE(host_.WaitForCalls(2));
   // Items 0 and 1 must be followed before item 2 is queued; otherwise either of them could be the
   // one refused.
   ASSERT_TRUE(Tracking(0));
   ASSERT_TRUE(Tracking(1));
   EnqueueHostTask(queue.Get(), 2);
   ASSERT_TRUE(reports_.WaitForItems(1));
   EXPECT_EQ(std::vector<std::string>{"failure:pandl.fault.SystemError:Too many outstanding operations"},
             reports_.Of(2));
   // Items 0 and 1 still hold their places; the refused one's is free.
   EnqueueHeld(queue.Get(), 3);
   // The refused item had already started its task on the host, so the calls are 0, 1, 2 and now
   // 3. With two of three places taken, item 3 can run only in the place item 2 gave back.
   ASSERT_TRUE(host_.WaitForCalls(4));
   EXPECT_EQ(3, host_.Calls().back());
   host_.Answer(3, nullptr);
   host_.EndTask(0);
   host_.EndTask(1);
   ASSERT_TRUE(reports_.WaitForItems(4));
   EXPECT_EQ(std::vector<std::string>{"result:task task-0 success"}, reports_.Of(0));
   EXPECT_EQ(std::vector<std::string>{"result:task task-1 success"}, reports_.Of(1));
   EXPECT_EQ(std::vector<std::string>{"result:null"}, reports_.Of(3));
}

// Items without callbacks still complete and free their places.
TEST_F(ZebOperationQueueTest, ItemsWithoutCallbacksStillFreeTheirPlaces)
{
   // With a single place, each later host call proves that the item before it has completed.
   Ref<Queue> queue(new Queue(1, 4));
   FakeHost* host = &host_;
   queue->Enqueue([host](const Queue::ResultFunction& onResult,
                         const Queue::FailureFunction&) {
                     host->Visit(0);
                     onResult(nullptr);
                  },
                  Queue::ResultFunction(), Queue::FailureFunction());
   queue->EnqueueTask([host](const Queue::TaskFunction& onTask,
                             const Queue::FailureFunction&) { onTask(host->StartTask(1).Get()); },
                      "VmReconfigure", Queue::ResultFunction(), Queue::FailureFunction());
   EnqueueHeld(queue.Get(), 2);
   ASSERT_TRUE(host_.WaitForCalls(2));
   ASSERT_TRUE(Tracking(1));
   Ref<Plexo::MethodFault> fault = MakeFault("InvalidState");
   // Ends the task in error, so the path without a failure callback is covered as well as the one
   // without a result callback.
   host_.EndTask(1, fault.Get());
   ASSERT_TRUE(host_.WaitForCalls(3));
   EXPECT_EQ((std::vector<int>{0, 1, 2}), host_.Calls());
   host_.Answer(2, nullptr);
   // Item 2 is the only one with callbacks, so one reporting item is all there can be.
   ASSERT_TRUE(reports_.WaitForItems(1));
   EXPECT_EQ(std::vector<std::string>{"result:null"}, reports_.Of(2));
}

// The fixture has already started pool threads, so the "threadsafe" style is used: it runs the
// test binary again for the child process instead of relying on a fork alone.
TEST_F(ZebOperationQueueTest, AnOverflowingQueueLogsAndEndsTheProcess)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The expected text is matched against the child's standard error, so panics have to be sent
   // there before the queue overflows.
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Ref<Queue> queue(new Queue(1, 2));
         // The first holds the only place; two may wait; the fourth is one too many.
         for (int index = 0; index < 4; ++index) {
            EnqueueHeld(queue.Get(), index);
         }
      },
      "\\[ZebOperationQueue::EnqueueInt\\] Queue overflow \\(max size is 2\\)");
}

// 10,000 operations from 8 threads with random outcomes: every item reports
// exactly once, with the outcome its host call had, and the host never has
// more than 32 calls outstanding.
TEST_F(ZebOperationQueueTest, StressEveryItemReportsOnceWithinTheBound)
{
   // COUNT is not an outcome but the number of them, and random() % COUNT picks one of the seven
   // before it.
   enum Outcome { ANSWER_LATER, FAIL_AT_ONCE, THROW, TASK_SUCCESS, TASK_ERROR, FAIL_BEFORE_TASK, TASK_THROW, COUNT };
   const int producers = 8;
   const int perProducer = 1250;
   const int total = producers * perProducer;

   // The host's own thread ends tasks and answers calls in the order they came.
   std::mutex hostLock;
   std::condition_variable hostChanged;
   std::deque<std::function<void()>> hostWork;
   bool stopHost = false;
   // Called from the threads that run the operations. Copies of this lambda still refer to the
   // locals above, which must outlive the last operation.
   auto later = [&](std::function<void()> work) {
      std::lock_guard<std::mutex> guard(hostLock);
      hostWork.push_back(std::move(work));
      hostChanged.notify_all();
   };
   std::thread hostThread([&] {
      OvoTest::YoxThreadContext context;
      for (;;) {
         std::function<void()> work;
         {
            std::unique_lock<std::mutex> guard(hostLock);
            hostChanged.wait(guard, [&] { return stopHost || !hostWork.empty(); });
            // The thread stops only when no work is left, so whatever was posted before stopHost
            // was set is still carried out.
            if (hostWork.empty()) {
               return;
            }
            work = std::move(hostWork.front());
            hostWork.pop_front();
         }
         // Runs without hostLock, because ending a call may start another item whose operation
         // calls later and needs that lock.
         work();
      }
   });

   Ref<Queue> queue(new Queue(kInFlight, kQueued));
   Ref<Plexo::MethodFault> fault = MakeFault("FileLocked");
   // Sized in advance so that each producer writes only its own elements and needs no lock. The
   // test reads them after the producers have been joined.
   std::vector<Outcome> planned(total);
   FakeHost* host = &host_;
   auto produce = [&](int producer) {
      OvoTest::YoxThreadContext context;
      // A fixed seed for each producer repeats the same outcomes on every run; only the timing
      // between threads varies.
      std::mt19937 random(1000 + producer);
      for (int slot = 0; slot < perProducer; ++slot) {
         // Gives each producer its own range: producer 3, slot 10 becomes 3 * 1250 + 10 = 3760.
         const int index = producer * perProducer + slot;
         const Outcome outcome = static_cast<Outcome>(random() % COUNT);
         planned[index] = outcome;
         Queue::Operation plain;
         Queue::TaskOperation task;
         switch (outcome) {
         case ANSWER_LATER:
            plain = [host, index, later](const Queue::ResultFunction& onResult,
                                        const Queue::FailureFunction& onFailure) {
               host->StartHeld(index, onResult, onFailure);
               // Posted after StartHeld, because the host thread may run it at once and Answer
               // throws if the call is not yet stored.
               later([host, index] { host->Answer(index, nullptr); });
            };
            break;
         case FAIL_AT_ONCE:
            plain = [host, index, fault](const Queue::ResultFunction&, const Queue::FailureFunction& onFailure) {
               host->Visit(index);
               Plexo::MethodFault::Exception failure(fault.Get());
               onFailure(&failure);
            };
            break;
         case THROW:
            plain = [host, index, fault](const Queue::ResultFunction&, const Queue::FailureFunction&) {
               host->Visit(index);
               fault->Throw();
            };
            break;
         case TASK_SUCCESS:
         case TASK_ERROR:
            task = [host, index, later, outcome, fault](const Queue::TaskFunction& onTask,
                                                        const Queue::FailureFunction&) {
               Ref<Plexo::MoRef> started = host->StartTask(index);
               Ref<Plexo::MethodFault> ending = outcome == TASK_ERROR ? fault : nullptr;
               // Posted before onTask, so the host may end the task before the queue has been told
               // of it. The item must report correctly in either order.
               later([host, index, ending] { host->EndTask(index, ending.Get()); });
               onTask(started.Get());
            };
            break;
         case FAIL_BEFORE_TASK:
            task = [host, index, fault](const Queue::TaskFunction&, const Queue::FailureFunction& onFailure) {
               host->Visit(index);
               Plexo::MethodFault::Exception failure(fault.Get());
               onFailure(&failure);
            };
            break;
         case TASK_THROW:
            task = [host, index, fault](const Queue::TaskFunction&, const Queue::FailureFunction&) {
               host->Visit(index);
               fault->Throw();
            };
            break;
         case COUNT:
            break;
         }
         if (plain) {
            queue->Enqueue(plain, reports_.Result(index), reports_.Failure(index));
         } else {
            queue->EnqueueTask(task, "VmPowerOn", reports_.Result(index), reports_.Failure(index));
         }
      }
   };
   std::vector<std::thread> threads;
   for (int producer = 0; producer < producers; ++producer) {
      threads.emplace_back(produce, producer);
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   // The result is kept and asserted only after hostThread is joined. An ASSERT that returned here
   // would destroy a joinable std::thread, which terminates the process.
   const bool allReported = reports_.WaitForItems(total);
   {
      std::lock_guard<std::mutex> guard(hostLock);
      stopHost = true;
      hostChanged.notify_all();
   }
   hostThread.join();
   ASSERT_TRUE(allReported);

   std::map<int, std::vector<std::string>> all = reports_.All();
   int wrong = 0;
   // Stops after five wrong items, so that a general failure does not flood the log.
   for (int index = 0; index < total && wrong < 5; ++index) {
      // An item that did not report gets an empty list here and is counted as wrong, shown as "0
      // times, first -".
      const std::vector<std::string>& got = all[index];
      // Five of the seven outcomes end with this fault, so only the two successful ones need their
      // own text.
      std::string expected = "failure:zeb.fault.FileLocked";
      if (planned[index] == ANSWER_LATER) {
         expected = "result:null";
      } else if (planned[index] == TASK_SUCCESS) {
         expected = "result:task task-" + std::to_string(index) + " success";
      }
      // Comparing the whole list also catches an item that reported the right outcome twice.
      if (got != std::vector<std::string>{expected}) {
         ++wrong;
         ADD_FAILURE() << "item " << index << " reported " << got.size() << " times, first "
                       << (got.empty() ? std::string("-") : got.front()) << ", expected " << expected;
      }
   }
   EXPECT_EQ(static_cast<size_t>(total), host_.Calls().size());
   // The peak depends on timing, so the test checks the upper bound and does not require that 32
   // was reached.
   EXPECT_LE(host_.MaxOutstanding(), kInFlight);
}

} // namespace
