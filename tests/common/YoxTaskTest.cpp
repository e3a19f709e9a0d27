#include "common/YoxTask.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxLroList.h"
#include "common/YoxPlexo.h"
#include "common/YoxTls.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "plexo/propertyCollector/StaticPropertyPath.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/ManagedObject.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "profiling/YoxProfiler.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestTaskManager.h"

namespace {

using Lattix::Ref;
using State = Zeb::TaskInfo::State;

constexpr int64_t kSecond = 1000000;

// An operation a task can be attached to; counts the cancels that reach it.
class AttachedLro : public YoxLRO {
public:
   AttachedLro() : YoxLRO("op-attached") {}
   int cancels = 0;

protected:
   void OnCancel() override { ++cancels; }
};

Ref<YoxTask> NewTask(Plexo::MoRef* entity = nullptr, const std::string& descriptionId = "TestLRO")
{
   return Ref<YoxTask>(new YoxTask("", descriptionId, "", YoxTask::KIND_SYSTEM, entity, "entity-name"));
}

Ref<Plexo::Any> NewResult(const std::string& key)
{
   Ref<Plexo::LocalizableMessage> result(Plexo::LocalizableMessage::Create());
   result->SetKey(key);
   return result;
}

Ref<Plexo::MethodFault> NewFault()
{
   return Ref<Plexo::MethodFault>(Plexo::Fault::SystemError::Create());
}

// The published total of a property-change counter, this thread's additions merged first.
int64_t RecordedCount(const std::string& path)
{
   const std::string name =
      "/InventoryStats/PropertyStats/RecordAssign/Class='zeb.Task'/PropertyPath='" + path + "'/Count";
   YoxProfiler::GetProcessStatsBuilder();
   Ref<Lattix::PerfCounter::PublishedAccumulator> published =
      Lattix::PerfCounter::GetPublishedAccumulatorMap()->Find(name);
   return published.IsNull() ? 0 : static_cast<Lattix::PerfCounter::LwCounter*>(published->GetInner())->GetTotal();
}

// The position of each task's MoRef in the recent-task list, -1 when missing.
std::vector<int> PositionsInRecentTasks(const std::vector<YoxTask*>& tasks)
{
   Ref<Plexo::DataArray<Plexo::MoRef>> recent =
      OvoTest::TestTaskManager::Install()->GetRecentTask();
   std::vector<int> positions;
   for (YoxTask* task : tasks) {
      int position = -1;
      for (int32_t i = 0; i < recent->GetLength(); ++i) {
         if (recent->GetAt(i) == task->GetMoRef().Get()) {
            position = i;
            break;
         }
      }
      positions.push_back(position);
   }
   return positions;
}

bool InRunningSet(YoxTask* task)
{
   YoxMoMutexed* manager = OvoTest::TestTaskManager::Install();
   manager->LockWrite();
   bool found = YoxLroList::HasRunningTask(task);
   manager->Unlock();
   return found;
}

bool InQueuedSet(YoxTask* task)
{
   YoxMoMutexed* manager = OvoTest::TestTaskManager::Install();
   manager->LockWrite();
   bool found = YoxLroList::HasQueuedTask(task);
   manager->Unlock();
   return found;
}

template <class Fault>
bool Throws(const std::function<void()>& call)
{
   try {
      call();
   } catch (const typename Fault::Exception& exception) {
      return dynamic_cast<Fault*>(exception.GetFault()) != nullptr;
   }
   return false;
}

class YoxTaskTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      OvoTest::TestTaskManager::Install();
      // Once: task ids stay unique across the program's tests.
      static const bool started = (YoxTask::InitModule(), true);
      (void)started;
   }
   void TearDown() override { YoxPlexo::SetServerStarted(false); }

   OvoTest::TestClock clock_;
};

TEST_F(YoxTaskTest, TaskIdsCountFromOneAfterStartUp)
{
   // In a process of its own, where the start-up is the first.
   std::string style = ::testing::FLAGS_gtest_death_test_style;
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   EXPECT_EXIT(
      {
         YoxTask::InitModule();
         Ref<YoxTask> first = NewTask();
         Ref<YoxTask> second = NewTask();
         bool counted = first->GetKey() == "task-1" && second->GetKey() == "task-2" &&
                        second->GetMoRef()->GetId() == "task-2";
         _exit(counted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
   ::testing::FLAGS_gtest_death_test_style = style;

   Ref<YoxTask> first = NewTask();
   Ref<YoxTask> second = NewTask();
   int number = std::stoi(first->GetKey().substr(5));
   EXPECT_EQ("task-" + std::to_string(number + 1), second->GetKey());
   EXPECT_EQ("zeb.Task", second->GetMoRef()->GetManagedType()->GetName());
   EXPECT_EQ("YoxMoMutexed(zeb.Task)#task-1", first->GetMutex()->GetName());
   EXPECT_EQ(1, first->GetMutex()->GetRank());
}

TEST_F(YoxTaskTest, ANewTaskIsQueuedCancelableAndASystemTask)
{
   Ref<YoxTask> task(new YoxTask("named", "Yox.Op", "tag-3", YoxTask::KIND_SYSTEM, nullptr, ""));
   Ref<Zeb::TaskInfo> info = task->GetInfo();
   EXPECT_EQ(State::queued, info->GetState());
   EXPECT_TRUE(info->GetCancelable());
   EXPECT_FALSE(info->GetCancelled());
   EXPECT_EQ("named", info->GetName());
   EXPECT_EQ("Yox.Op", info->GetDescriptionId());
   EXPECT_EQ("tag-3", info->GetChangeTag());
   EXPECT_EQ(task->GetKey(), info->GetTask()->GetId());
   EXPECT_EQ(clock_.GetUtcTimeMicros(), info->GetQueueTime().ToMicros());
   EXPECT_NE(nullptr, dynamic_cast<Zeb::TaskReasonSystem*>(info->GetReason()));
   EXPECT_FALSE(info->IsSetStartTime() || info->IsSetCompleteTime() || info->IsSetProgress());

   Ref<YoxTask> unnamed = NewTask();
   EXPECT_FALSE(unnamed->GetInfo()->IsSetName());
   EXPECT_FALSE(unnamed->GetInfo()->IsSetChangeTag());
}

// The served base and both generated interfaces share one managed object,
// whose type the task's own interface gives.
TEST_F(YoxTaskTest, ATaskIsOneManagedObjectOfTheTaskType)
{
   Ref<YoxTask> task = NewTask();
   Plexo::ManagedObject* viaTask = static_cast<Zeb::Task*>(task.Get());
   Plexo::ManagedObject* viaExtensible = static_cast<Zeb::ExtensibleManagedObject*>(task.Get());
   Plexo::ManagedObject* viaServedBase = static_cast<YoxMoBase*>(task.Get());
   EXPECT_EQ(viaServedBase, viaTask);
   EXPECT_EQ(viaServedBase, viaExtensible);
   EXPECT_EQ(Zeb::Task::GetStaticType(), viaTask->GetManagedType());
   EXPECT_EQ(Zeb::Task::GetStaticType(), static_cast<Zeb::ExtensibleManagedObject*>(task.Get())->GetType());
   EXPECT_EQ(Zeb::Task::GetStaticType(), task->GetMoRef()->GetManagedType());
}

TEST_F(YoxTaskTest, SetStateRefusesWhatItCannotDoAndKeepsTheTask)
{
   struct Case {
      const char* what;
      State from;
      State to;
      bool withResult;
      bool withFault;
      bool invalidArgument;  // else InvalidState
   };
   const Case cases[] = {
      {"error without a fault", State::running, State::error, false, false, true},
      {"result with running", State::running, State::running, true, false, false},
      {"result with error", State::queued, State::error, true, true, false},
      {"fault with success", State::running, State::success, false, true, false},
      {"fault with running", State::queued, State::running, false, true, false},
      {"out of success", State::success, State::running, false, false, false},
      {"out of error", State::error, State::queued, false, false, false},
   };
   for (const Case& c : cases) {
      Ref<YoxTask> task = NewTask();
      if (c.from == State::running) {
         task->SetState(State::running, nullptr, nullptr);
      } else if (c.from == State::success) {
         task->SetState(State::success, nullptr, nullptr);
      } else if (c.from == State::error) {
         task->SetState(State::error, nullptr, NewFault().Get());
      }
      Ref<Zeb::TaskInfo> before = task->GetInfo();
      Ref<Plexo::Any> result = c.withResult ? NewResult("r") : nullptr;
      Ref<Plexo::MethodFault> fault = c.withFault ? NewFault() : nullptr;
      auto call = [&] { task->SetState(c.to, result.Get(), fault.Get()); };
      if (c.invalidArgument) {
         try {
            call();
            ADD_FAILURE() << c.what;
         } catch (const Plexo::Fault::InvalidArgument::Exception& exception) {
            EXPECT_EQ("fault", static_cast<Plexo::Fault::InvalidArgument*>(exception.GetFault())->GetInvalidProperty());
         }
      } else {
         EXPECT_TRUE(Throws<Zeb::Fault::InvalidState>(call)) << c.what;
      }
      EXPECT_EQ(c.from, task->GetState()) << c.what;
      EXPECT_TRUE(before->Equals(task->GetInfo().Get(), false)) << c.what;
   }
}

TEST_F(YoxTaskTest, AResultGivenWithAFaultStaysStored)
{
   Ref<YoxTask> task = NewTask();
   task->SetState(State::running, nullptr, nullptr);
   Ref<Plexo::Any> result = NewResult("kept");
   EXPECT_TRUE(Throws<Zeb::Fault::InvalidState>(
      [&] { task->SetState(State::success, result.Get(), NewFault().Get()); }));
   EXPECT_EQ(State::running, task->GetState());
   task->SetState(State::success, nullptr, nullptr);
   Ref<Zeb::TaskInfo> info = task->GetInfo();
   EXPECT_EQ(result.Get(), info->GetResult());
   EXPECT_FALSE(info->IsSetError());
}

TEST_F(YoxTaskTest, StartAndCompleteTimesAreSetOnce)
{
   Ref<YoxTask> task = NewTask();
   clock_.Advance(5 * kSecond);
   int64_t started = clock_.GetUtcTimeMicros();
   task->SetState(State::running, nullptr, nullptr);
   clock_.Advance(5 * kSecond);
   task->SetState(State::running, nullptr, nullptr);
   EXPECT_EQ(started, task->GetInfo()->GetStartTime().ToMicros());
   EXPECT_TRUE(InRunningSet(task.Get()));

   clock_.Advance(5 * kSecond);
   int64_t completed = clock_.GetUtcTimeMicros();
   size_t completedBefore = YoxLroList::GetCompletedTaskCount();
   task->SetState(State::success, NewResult("done").Get(), nullptr);
   EXPECT_EQ(completed, task->GetCompleteTime().ToMicros());
   EXPECT_EQ(completed, task->GetInfo()->GetCompleteTime().ToMicros());
   EXPECT_EQ(started, task->GetInfo()->GetStartTime().ToMicros());
   EXPECT_FALSE(InRunningSet(task.Get()));
   EXPECT_EQ(completedBefore + 1, YoxLroList::GetCompletedTaskCount());
}

TEST_F(YoxTaskTest, SetStateMovesATaskWithoutAnOperationBetweenTheSets)
{
   struct Step {
      State to;
      bool queued;
      bool running;
   };
   const Step steps[] = {
      {State::queued, true, false},
      {State::running, false, true},
      {State::queued, true, false},
      // The start time is set already: a second run is not listed again.
      {State::running, false, false},
      {State::error, false, false},
   };
   Ref<YoxTask> task = NewTask();
   for (const Step& step : steps) {
      task->SetState(step.to, nullptr, step.to == State::error ? NewFault().Get() : nullptr);
      EXPECT_EQ(step.queued, InQueuedSet(task.Get())) << static_cast<int>(step.to);
      EXPECT_EQ(step.running, InRunningSet(task.Get())) << static_cast<int>(step.to);
   }
   EXPECT_EQ(State::error, task->GetState());
}

TEST_F(YoxTaskTest, SetStateOnATaskItsOperationDrivesIsRefused)
{
   struct Case {
      const char* what;
      bool running;
      State to;
   };
   const Case cases[] = {
      {"queued -> running", false, State::running},
      {"queued -> error", false, State::error},
      {"running -> success", true, State::success},
      {"running -> queued", true, State::queued},
   };
   for (const Case& c : cases) {
      Ref<AttachedLro> lro(new AttachedLro);
      Ref<YoxTask> task = NewTask();
      task->AttachLro(lro.Get());
      if (c.running) {
         task->ForceState(State::running);
      }
      State before = task->GetState();
      Ref<Plexo::MethodFault> fault = NewFault();
      EXPECT_TRUE(Throws<Zeb::Fault::InvalidState>(
         [&] { task->SetState(c.to, nullptr, c.to == State::error ? fault.Get() : nullptr); }))
         << c.what;
      EXPECT_EQ(before, task->GetState()) << c.what;
      EXPECT_FALSE(InQueuedSet(task.Get()) || InRunningSet(task.Get())) << c.what;
      EXPECT_FALSE(task->GetInfo()->IsSetStartTime()) << c.what;

      // The operation then ends its task as it always does.
      if (c.running) {
         task->SetResult(NewResult("ok").Get());
         EXPECT_EQ(State::success, task->GetState()) << c.what;
      } else {
         task->SetError(fault.Get(), nullptr, "op-attached");
         EXPECT_EQ(State::error, task->GetState()) << c.what;
         EXPECT_NE(fault.Get(), task->GetInfo()->GetError()) << "stored as a copy";
      }
      task->DetachLro();
      EXPECT_EQ(nullptr, task->GetLro().Get());
   }
}

TEST_F(YoxTaskTest, ProgressIsClampedAndOnlyTakenWhileRunning)
{
   Ref<YoxTask> task = NewTask();
   EXPECT_TRUE(Throws<Zeb::Fault::InvalidState>([&] { task->UpdateProgress(10); }));
   task->SetState(State::running, nullptr, nullptr);
   struct Case {
      int32_t given;
      int32_t stored;
   };
   const Case cases[] = {{150, 100}, {-5, 0}, {42, 42}, {0, 0}, {100, 100}};
   for (const Case& c : cases) {
      task->UpdateProgress(c.given);
      EXPECT_EQ(c.stored, task->GetInfo()->GetProgress()) << c.given;
   }
}

TEST_F(YoxTaskTest, InfoReportsWhatTheStateHas)
{
   struct Case {
      const char* what;
      State state;
      bool withResult;
      bool progress;
      bool result;
      bool error;
   };
   const Case cases[] = {
      {"queued", State::queued, false, false, false, false},
      {"running", State::running, false, true, false, false},
      {"success", State::success, true, false, true, false},
      {"error", State::error, false, false, false, true},
   };
   for (const Case& c : cases) {
      Ref<YoxTask> task = NewTask();
      task->SetState(State::running, nullptr, nullptr);
      task->UpdateProgress(30);
      if (c.state == State::queued) {
         task->SetState(State::queued, nullptr, nullptr);
      } else if (c.state != State::running) {
         task->SetState(c.state, c.withResult ? NewResult("r").Get() : nullptr,
                        c.state == State::error ? NewFault().Get() : nullptr);
      }
      Ref<Zeb::TaskInfo> info = task->GetInfo();
      EXPECT_EQ(c.state, info->GetState()) << c.what;
      EXPECT_EQ(c.progress, info->IsSetProgress()) << c.what;
      EXPECT_EQ(c.result, info->IsSetResult()) << c.what;
      EXPECT_EQ(c.error, info->IsSetError()) << c.what;
      if (c.progress) {
         EXPECT_EQ(30, info->GetProgress());
      }
   }
}

TEST_F(YoxTaskTest, CancelMarksACancelableTaskAndAsksItsOperation)
{
   Ref<YoxTask> refused = NewTask();
   refused->SetCancelable(false, false);
   EXPECT_TRUE(Throws<Plexo::Fault::NotSupported>([&] { refused->Cancel(); }));
   EXPECT_FALSE(refused->IsCancelled());

   Ref<AttachedLro> lro(new AttachedLro);
   Ref<YoxTask> task = NewTask();
   task->AttachLro(lro.Get());
   task->ForceState(State::running);
   task->Cancel();
   EXPECT_TRUE(task->IsCancelled());
   EXPECT_TRUE(task->GetInfo()->GetCancelled());
   EXPECT_EQ(State::running, task->GetState());
   EXPECT_EQ(1, lro->cancels);
   // The operation ends the task with its own fault.
   task->SetError(Plexo::Fault::RequestCanceled::Create(), nullptr, "op-attached");
   EXPECT_EQ(State::error, task->GetState());
   task->DetachLro();

   Ref<YoxTask> alone = NewTask();
   alone->Cancel();
   EXPECT_TRUE(alone->IsCancelled());
   EXPECT_EQ(State::queued, alone->GetState());
   EXPECT_TRUE(Throws<Plexo::Fault::RequestCanceled>([&] { alone->SetCancelable(false, true); }));
   EXPECT_TRUE(alone->GetInfo()->GetCancelable());
}

TEST_F(YoxTaskTest, KeepAliveIsSentAtOnceThenOncePer61Seconds)
{
   Lattix::Service::Logger* logger = YoxLog::GetLroLogger();
   int32_t level = logger->level;
   logger->level = Lattix::Service::LOG_VERBOSE;
   YoxPlexo::SetServerStarted(true);
   Ref<YoxTask> task = NewTask();
   task->SetState(State::running, nullptr, nullptr);
   OvoTest::CapturedLog log;
   std::vector<int> sentAt;
   for (int second = 0; second <= 130; ++second) {
      int64_t before = RecordedCount("info.progress");
      task->SendKeepAlive();
      if (RecordedCount("info.progress") != before) {
         sentAt.push_back(second);
      }
      clock_.Advance(kSecond);
   }
   logger->level = level;
   EXPECT_EQ((std::vector<int>{0, 61, 122}), sentAt);
   const std::string line = "Keep-alive sent for task: " + task->GetKey();
   std::string text = log.Text();
   size_t lines = 0;
   for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++lines;
   }
   EXPECT_EQ(3u, lines);

   // Reported progress counts as a publication.
   Ref<YoxTask> reporting = NewTask();
   reporting->SetState(State::running, nullptr, nullptr);
   reporting->UpdateProgress(5);
   clock_.Advance(60 * kSecond);
   int64_t before = RecordedCount("info.progress");
   reporting->SendKeepAlive();
   EXPECT_EQ(before, RecordedCount("info.progress"));
}

TEST_F(YoxTaskTest, CompletionIsTimedUnderTheEntitysMethod)
{
   Plexo::ManagedObjectType* type = dynamic_cast<Plexo::ManagedObjectType*>(Zeb::HostSystem::GetStaticType());
   std::string taskMethod;
   std::string plainMethod;
   for (const auto& entry : type->GetMethodMap()) {
      if (type->FindProperty(entry.first) != nullptr) {
         continue;
      }
      std::string& slot = entry.second->IsTask() ? taskMethod : plainMethod;
      if (slot.empty()) {
         slot = entry.first;
      }
   }
   ASSERT_FALSE(taskMethod.empty());
   ASSERT_FALSE(plainMethod.empty());
   Ref<Plexo::MoRef> host(Plexo::MoRef::Create(type, "host-7"));

   struct Case {
      std::string descriptionId;
      Plexo::MoRef* entity;
      std::string counter;  // empty: nothing timed
   };
   const Case cases[] = {
      {"Yox.HostLRO." + taskMethod, host.Get(),
       "/ActivationStats/Task/Actv='zeb.HostSystem." + taskMethod + "'/TotalTime"},
      {plainMethod, host.Get(), "/ActivationStats/Actv='zeb.HostSystem." + plainMethod + "'/TotalTime"},
      {"Yox.HostLRO.noSuchMethod", host.Get(), ""},
      {"Yox.HostLRO." + taskMethod, nullptr, ""},
   };
   for (const Case& c : cases) {
      AttachedLro current;
      YoxTls::Get()->currentLro = &current;
      Ref<YoxTask> task = NewTask(c.entity, c.descriptionId);
      task->SetState(State::running, nullptr, nullptr);
      clock_.Advance(250000);
      task->SetState(State::success, nullptr, nullptr);
      YoxTls::Get()->currentLro = nullptr;
      const auto& accumulators = current.GetStatsBuilder().GetAccumulators();
      if (c.counter.empty()) {
         EXPECT_TRUE(accumulators.empty()) << c.descriptionId;
         continue;
      }
      auto found = accumulators.find(c.counter);
      ASSERT_NE(accumulators.end(), found) << c.counter;
      auto* meter = dynamic_cast<Lattix::PerfCounter::LwMeterAccumulator*>(found->second.Get());
      ASSERT_NE(nullptr, meter);
      EXPECT_EQ(1, meter->GetNumSamples());
      EXPECT_EQ(250, meter->GetTotal());
   }
}

TEST_F(YoxTaskTest, TheInfoPathsAreRegisteredAtStartUp)
{
   std::vector<std::string> paths;
   for (const auto& entry : Plexo::GetStaticPropertyPaths()) {
      if (entry.first == Zeb::Task::GetStaticType()) {
         paths.push_back(entry.second);
      }
   }
   const std::vector<std::string> expected = {
      "info",          "info.state",        "info.progress", "info.cancelable", "info.cancelled",
      "info.error",    "info.result",       "info.queueTime", "info.startTime", "info.completeTime",
      "info.reason",   "info.eventChainId", "info.entity",   "info.entityName", "info.description",
   };
   EXPECT_EQ(expected, paths);
}

TEST_F(YoxTaskTest, ChangesAreRecordedUnderTheirInfoPathsOnceTheServerHasStarted)
{
   struct Case {
      const char* what;
      std::function<void(YoxTask&)> change;
      std::vector<std::string> paths;
   };
   const Case cases[] = {
      {"start", [](YoxTask& t) { t.SetState(State::running, nullptr, nullptr); },
       {"info.startTime", "info.state", "info.cancelable"}},
      {"progress", [](YoxTask& t) { t.UpdateProgress(20); }, {"info.progress"}},
      {"cancel", [](YoxTask& t) { t.Cancel(); }, {"info.cancelled"}},
      {"description",
       [](YoxTask& t) {
          Ref<Plexo::LocalizableMessage> message(Plexo::LocalizableMessage::Create());
          message->SetKey("com.quandrel.zeb.yoxd.step");
          t.UpdateDescription(message.Get());
       },
       {"info.description"}},
      {"reason", [](YoxTask& t) { t.SetReason(Zeb::TaskReasonUser::Create()); }, {"info.reason"}},
      {"cancelable", [](YoxTask& t) { t.SetCancelable(false, false); }, {"info.cancelable"}},
      {"success", [](YoxTask& t) { t.SetState(State::success, NewResult("r").Get(), nullptr); },
       {"info.result", "info.completeTime", "info.state", "info.cancelable"}},
   };
   for (bool started : {false, true}) {
      YoxPlexo::SetServerStarted(started);
      Ref<YoxTask> task = NewTask();
      for (const Case& c : cases) {
         std::vector<int64_t> before;
         for (const std::string& path : c.paths) {
            before.push_back(RecordedCount(path));
         }
         c.change(*task);
         for (size_t i = 0; i < c.paths.size(); ++i) {
            EXPECT_EQ(before[i] + (started ? 1 : 0), RecordedCount(c.paths[i])) << c.what << " " << c.paths[i];
         }
      }
   }
}

TEST_F(YoxTaskTest, RecentTasksListRunningThenCompletedThenQueued)
{
   Ref<YoxTask> queued = NewTask();
   Ref<YoxTask> running = NewTask();
   Ref<YoxTask> completed = NewTask();
   queued->SetState(State::queued, nullptr, nullptr);
   running->SetState(State::running, nullptr, nullptr);
   completed->SetState(State::running, nullptr, nullptr);
   completed->SetState(State::success, nullptr, nullptr);
   std::vector<int> positions = PositionsInRecentTasks({running.Get(), completed.Get(), queued.Get()});
   ASSERT_TRUE(std::none_of(positions.begin(), positions.end(), [](int p) { return p < 0; }));
   EXPECT_LT(positions[0], positions[1]);
   EXPECT_LT(positions[1], positions[2]);

   // Put back so that later tests see these sets as they found them.
   queued->SetState(State::error, nullptr, NewFault().Get());
   running->SetState(State::error, nullptr, NewFault().Get());
}

TEST_F(YoxTaskTest, TheExtensibleOperationsAreNotSupported)
{
   Ref<YoxTask> task = NewTask();
   EXPECT_TRUE(Throws<Plexo::Fault::NotSupported>([&] { task->GetValue(); }));
   EXPECT_TRUE(Throws<Plexo::Fault::NotSupported>([&] { task->GetAvailableField(); }));
   EXPECT_TRUE(Throws<Plexo::Fault::NotSupported>([&] { task->SetCustomValue("k", "v"); }));
}

TEST_F(YoxTaskTest, TheTaskManagerIsTheLockBeforeEveryTask)
{
   YoxMoMutexed* manager = OvoTest::TestTaskManager::Install();
   EXPECT_EQ(manager, YoxLRO::GetTaskManager());
   EXPECT_EQ("YoxMoMutexed(zeb.TaskManager)#ovoTaskManager", manager->GetMutex()->GetName());
   EXPECT_EQ(3, manager->GetMutex()->GetRank());
   EXPECT_FALSE(manager->RequiresWriteLock("recentTask"));
   EXPECT_TRUE(manager->RequiresWriteLock("description"));
   // Recording the recent tasks needs no hold.
   YoxPlexo::SetServerStarted(true);
   manager->RecordAdd("recentTask[\"task-9\"]");
}

} // namespace
