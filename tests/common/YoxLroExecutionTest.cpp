/*
 * Runs operations through the real queues and worker threads and checks what the run leaves
 * behind: outcome, log lines, spans, task state and counts. A test gives an operation its body,
 * starts it and waits for an event; the task-change hook wakes those waits. Operations that set
 * the tracking flag go back to their queue after the body and are finished by a continuation.
 * After each test the fixture requires that no worker, queued operation or unexplained context is
 * left, so a test has to see its operations to their end.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/YoxConfig.h"
#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxLroList.h"
#include "common/YoxMoBase.h"
#include "common/YoxMutex.h"
#include "common/YoxPlexo.h"
#include "common/YoxTask.h"
#include "common/lro/YoxNerlHandler.h"
#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Tracing.h"
#include "lattix/main/TransparentSpan.h"
#include "lattix/posix/ThreadId.h"
#include "lattix/system/ThreadState.h"
#include "plexo/misc/ValueText.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/InstalledTracer.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/TestClock.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Lattix::Ref;
using State = Zeb::TaskInfo::State;

// The test clock counts microseconds.
constexpr int64_t kSecond = 1000000;

// An operation whose body, preparation and after-run step the test gives.
class BodyLro : public YoxLRO {
public:
   BodyLro(const std::string& name, const std::string& key, Plexo::MoRef* entity = nullptr,
           int32_t queueKind = QUEUE_SHORT_RUNNING)
      : YoxLRO("", true, name, "", ScheduleKey("exec", key), TASK_SYSTEM, false, entity, queueKind)
   {
   }

   // Both functions are set before Start, because a worker may call them as soon as the operation
   // is queued. Either may stay empty: the run then does nothing at that step.
   std::function<void(BodyLro*)> body;
   std::function<void(BodyLro*)> afterRun;
   // Counted on a worker and read by the test thread, hence atomic. They show that preparation and
   // after-run happen once per operation, however often it is resumed.
   std::atomic<int32_t> prepared{0};
   std::atomic<int32_t> afterRuns{0};

protected:
   void PrepareRun() override { ++prepared; }
   void Run() override
   {
      if (body) {
         body(this);
      }
   }
   // Counts before calling the test's function, so a step that throws is still counted.
   void AfterRun() override
   {
      ++afterRuns;
      if (afterRun) {
         afterRun(this);
      }
   }
};

// A managed entity with a name, for the object an operation's lines name.
class TestEntity : public Zeb::ManagedEntity, public YoxMoMutexed {
public:
   // Joins the schema's abstract entity with the registration and lock base. Only the type and the
   // name have real answers here; the other overrides throw NotSupported, so a code path that
   // starts to use one shows itself as a fault.
   TestEntity(const std::string& id, const std::string& name) : YoxMoMutexed(id, 5, true, true), name_(name) {}

   Plexo::ManagedObjectType* GetManagedType() override
   {
      return dynamic_cast<Plexo::ManagedObjectType*>(Zeb::ManagedEntity::GetStaticType());
   }
   std::string GetName() override { return name_; }

   Lattix::Ref<Plexo::DataArrayBase> GetValue() override { Refuse(); }
   Lattix::Ref<Plexo::DataArrayBase> GetAvailableField() override { Refuse(); }
   void SetCustomValue(const std::string&, const std::string&) override { Refuse(); }
   Lattix::Ref<Plexo::MoRef> GetParent() override { Refuse(); }
   Lattix::Ref<Plexo::DataArrayBase> GetCustomValue() override { Refuse(); }
   Zeb::ManagedEntity::Status GetOverallStatus() override { Refuse(); }
   Zeb::ManagedEntity::Status GetConfigStatus() override { Refuse(); }
   Lattix::Ref<Plexo::DataArray<Zeb::Event::Event>> GetConfigIssue() override { Refuse(); }
   Lattix::Ref<Plexo::Array<int32_t>> GetEffectiveRole() override { Refuse(); }
   Lattix::Ref<Plexo::DataArrayBase> GetPermission() override { Refuse(); }
   Lattix::Ref<Plexo::Array<Plexo::MethodName>> GetDisabledMethod() override { Refuse(); }
   Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> GetRecentTask() override { Refuse(); }
   Lattix::Ref<Plexo::DataArrayBase> GetDeclaredAlarmState() override { Refuse(); }
   Lattix::Ref<Plexo::DataArrayBase> GetTriggeredAlarmState() override { Refuse(); }
   Plexo::Schema::OptionalValue<bool> IsAlarmActionsEnabled() override { Refuse(); }
   Lattix::Ref<Plexo::DataArrayBase> GetTag() override { Refuse(); }
   void Reload() override { Refuse(); }
   void Rename(const std::string&) override { Refuse(); }
   void Destroy() override { Refuse(); }
   void AddTag() override { Refuse(); }
   void RemoveTag() override { Refuse(); }
   Lattix::Ref<Plexo::DataArrayBase> RetrieveCustomValues(Plexo::Array<int32_t>*) override { Refuse(); }

private:
   // Being noreturn is what allows the overrides with a return type to have no return statement.
   [[noreturn]] static void Refuse()
   {
      Lattix::Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
      fault->Throw();
   }

   std::string name_;
};

// A tracking request as the operation keeps it.
class OpenRequest : public Lattix::ObjectImpl {};

// The thread-state markers the calling thread shows now.
std::set<std::string> OwnMarkers()
{
   // Registry entries are weak: one whose thread state is already gone fails GetStrongRef and is
   // passed over, as are other threads' entries. Called from a body, this lists the markers of the
   // worker that runs it.
   const int64_t threadId = Lattix::System::GetCurrentThreadId();
   std::set<std::string> names;
   for (const auto& entry : Lattix::System::GetThreadStateRegistry()->GetEntries()) {
      Ref<Lattix::System::ThreadState> state;
      if (entry.first != threadId || !entry.second->GetStrongRef(state)) {
         continue;
      }
      Lattix::System::ThreadState::Slot slots[Lattix::System::kThreadStateSlots];
      uint64_t overflow = 0;
      // ReadSnapshot reports false when it could not take a consistent copy, so it is repeated
      // until it can.
      while (!state->ReadSnapshot(slots, overflow)) {
      }
      for (const auto& slot : slots) {
         // A sequence of 0 marks a slot that is not in use.
         if (slot.sequence != 0) {
            names.insert(slot.name);
         }
      }
   }
   return names;
}

// Lets the LRO logger's lines down to the level through for the scope.
class LroLogLevel {
public:
   // As the level belongs to the shared logger, it is saved before the change and restored at the
   // end of the scope, also when an assertion leaves the test early.
   explicit LroLogLevel(int32_t level) : level_(YoxLog::GetLroLogger()->level)
   {
      YoxLog::GetLroLogger()->level = level;
   }
   ~LroLogLevel() { YoxLog::GetLroLogger()->level = level_; }

private:
   int32_t level_;
};

std::string FaultTypeName(Plexo::MethodFault* fault)
{
   int status = 0;
   // __cxa_demangle returns memory from malloc, so the pointer is released with free, not delete.
   // typeid of the dereferenced fault gives its run-time class, such as Zeb::Fault::InvalidState.
   std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(*fault).name(), nullptr, nullptr, &status),
                                               std::free);
   return status == 0 ? std::string(name.get()) : std::string();
}

// The threads the process has now.
int32_t ProcessThreads()
{
   int32_t count = 0;
   // Linux lists one directory per thread here; the names starting with a dot are the directory's
   // own entries. If it cannot be opened the count is 0.
   if (DIR* tasks = opendir("/proc/self/task")) {
      while (const dirent* entry = readdir(tasks)) {
         count += entry->d_name[0] != '.' ? 1 : 0;
      }
      closedir(tasks);
   }
   return count;
}

size_t Occurrences(const std::string& text, const std::string& part)
{
   size_t count = 0;
   // Continues behind the whole match, so matches do not overlap.
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
   }
   return count;
}

// Called from a body, this makes the operation outlive it: instead of finishing, it is requeued to
// wait for a continuation.
void SetTracking(YoxLRO* lro)
{
   YoxMutex::ScopedLock hold(lro->GetLock());
   lro->SetTrackingFlag();
}

void SetIntResult(YoxLRO* lro, int32_t value)
{
   Ref<Plexo::Any> result(Plexo::Primitive<int32_t>::Create(value));
   // The result object is made before the lock is taken, which keeps the hold short.
   YoxMutex::ScopedLock hold(lro->GetLock());
   lro->SetResult(result.Get());
}

int32_t IntResult(YoxLRO* lro)
{
   Ref<Plexo::Any> result = lro->GetResult();
   auto* value = dynamic_cast<Plexo::Primitive<int32_t>*>(result.Get());
   // -1 stands for no result or one that is not an int, so tests use other values for real
   // results.
   return value != nullptr ? value->GetValue() : -1;
}

std::string SystemErrorReason(YoxLRO* lro)
{
   Ref<Plexo::MethodFault> fault = lro->GetFault();
   auto* error = dynamic_cast<Plexo::Fault::SystemError*>(fault.Get());
   // The placeholder text makes a failed comparison show that the fault had another type, rather
   // than an empty reason.
   return error != nullptr ? error->GetReason() : std::string("<no SystemError>");
}

class YoxLroExecutionTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::StartTaskModule();
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
   }

   void SetUp() override
   {
      // The order counts. Default settings come first, then the context counts are recorded for
      // the comparison in TearDown, and the worker entry is set last, so that no worker can start
      // before the hook that wakes the waits is in place.
      Reinit("");
      for (int32_t kind = 0; kind < YoxLroList::kQueueCount; ++kind) {
         contexts_[kind] = YoxLroList::GetContextCount(kind);
      }
      YoxLroList::SetTaskChangeHook([](YoxTask*, bool) { OvoTest::NotifyLroWaiters(); });
      YoxLroList::SetWorkerEntry(&OvoTest::LroWorker);
   }

   void TearDown() override
   {
      // A finished operation's worker may still be on its way out, so the thread count is waited
      // for before the entry and hook are taken away and the counters compared.
      EXPECT_TRUE(OvoTest::WaitForLroEvent([] { return YoxLroList::GetTotalThreads() == 0; }));
      YoxLroList::SetWorkerEntry(nullptr);
      YoxLroList::SetTaskChangeHook(YoxLroList::TaskChangeHook());
      EXPECT_EQ(0, YoxLroList::QueuedCount());
      for (int32_t kind = 0; kind < YoxLroList::kQueueCount; ++kind) {
         EXPECT_EQ(0, YoxLroList::GetActiveCount(kind)) << kind;
         EXPECT_EQ(contexts_[kind], YoxLroList::GetContextCount(kind)) << kind;
      }
      Reinit("");
   }

   static void Reinit(const std::string& settings)
   {
      // Rewriting the configuration is not enough on its own: Init is called again to have the
      // list take up the new settings.
      OvoTest::CommonTestApp::Get().Rewrite(settings);
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
   }

   // A key no earlier run used: a requeued operation's key keeps a context.
   static std::string FreshKey(const char* base)
   {
      // The counter lives as long as the process, so tests and loop rounds get different keys from
      // the same base, such as tracked-1 and tracked-2.
      static int run = 0;
      return std::string(base) + "-" + std::to_string(++run);
   }

   static bool WaitFinished(YoxLRO* lro)
   {
      return OvoTest::WaitForLroEvent([lro] { return lro->GetQueueState() == YoxLRO::FINISHED; });
   }

   // The operation ran its body, was requeued to wait, and its worker left.
   static bool WaitWaiting(YoxLRO* lro)
   {
      // Both conditions are needed. RESCHEDULED can already be seen while the body runs, if a
      // continuation was scheduled from inside it; that no worker is left shows the operation is
      // really waiting.
      return OvoTest::WaitForLroEvent([lro] {
         return lro->GetQueueState() == YoxLRO::RESCHEDULED && YoxLroList::GetTotalThreads() == 0;
      });
   }

   // An operation requeued for a continuation leaves its key's context a
   // level up; the test that made it says so here.
   void KeepsContext(int32_t kind) { contexts_[kind] += 1; }

   OvoTest::TestClock clock_;
   // The context count per queue at the start of the test, raised by KeepsContext. TearDown
   // compares for equality, so a context too few fails as well as one too many.
   size_t contexts_[YoxLroList::kQueueCount] = {};
};

TEST_F(YoxLroExecutionTest, TheBodyRunsBetweenBeginAndFinishAndItsOutcomeEndsTheTask)
{
   struct Case {
      const char* what;
      std::function<void(BodyLro*)> body;
      std::function<void(BodyLro*)> afterRun;
      int32_t completion;
      State taskState;
      int32_t result;
      const char* faultType;
      const char* faultName;
      const char* reason;
      const char* logged;
   };
   // A method fault is kept as it is, while a framework exception is wrapped in a SystemError
   // whose reason is its text. In the last row the result is already set when the after-run step
   // throws, so the operation stays successful and the exception is just logged.
   const Case cases[] = {
      {"sets nothing", [](BodyLro*) {}, nullptr, YoxLRO::SUCCEEDED, State::success, -1, nullptr, nullptr, nullptr,
       nullptr},
      {"sets a result", [](BodyLro* lro) { SetIntResult(lro, 7); }, nullptr, YoxLRO::SUCCEEDED, State::success, 7,
       nullptr, nullptr, nullptr, nullptr},
      {"throws a framework exception",
       [](BodyLro*) { throw Lattix::NotFoundException("the datastore is gone"); }, nullptr, YoxLRO::FAILED,
       State::error, -1, "Plexo::Fault::SystemError", "(pandl.fault.SystemError) {", "the datastore is gone",
       "[YoxLRO] Unhandled exception: the datastore is gone"},
      {"throws a method fault",
       [](BodyLro*) {
          Ref<Zeb::Fault::InvalidState> fault(Zeb::Fault::InvalidState::Create());
          fault->Throw();
       },
       nullptr, YoxLRO::FAILED, State::error, -1, "Zeb::Fault::InvalidState", "(zeb.fault.InvalidState) {", nullptr,
       "[YoxLRO] Unexpected Exception: "},
      {"sets a result, then its after-run step throws", [](BodyLro* lro) { SetIntResult(lro, 3); },
       [](BodyLro*) { throw Lattix::IOException("late failure"); }, YoxLRO::SUCCEEDED, State::success, 3, nullptr,
       nullptr, nullptr, "[YoxLRO] Unhandled exception: late failure"},
   };
   LroLogLevel level(Lattix::Service::LOG_INFO);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      OvoTest::CapturedLog log;
      Ref<BodyLro> lro(new BodyLro("TestLRO", "outcome"));
      lro->body = c.body;
      lro->afterRun = c.afterRun;
      lro->Start();
      ASSERT_TRUE(WaitFinished(lro.Get()));
      EXPECT_EQ(c.completion, lro->GetCompletionState());
      EXPECT_EQ(c.taskState, lro->GetTask()->GetState());
      EXPECT_EQ(c.result, IntResult(lro.Get()));
      // Both steps run once in each row, also when the body throws.
      EXPECT_EQ(1, lro->prepared.load());
      EXPECT_EQ(1, lro->afterRuns.load());
      const std::string id = lro->GetId();
      const std::string text = log.Text();
      // The empty stretch between the dashes is the entity's place, as this operation has none.
      // The newline at the end proves that nothing follows the name.
      EXPECT_EQ(1u, Occurrences(text, "[YoxLRO] -- BEGIN " + id + " --  -- TestLRO -- \n")) << text;
      EXPECT_EQ(1u, Occurrences(text, "[YoxLRO] -- FINISH " + id + "\n")) << text;
      EXPECT_LT(text.find("-- BEGIN " + id), text.find("-- FINISH " + id));
      if (c.logged != nullptr) {
         EXPECT_NE(std::string::npos, text.find(c.logged)) << text;
      }
      Ref<Plexo::MethodFault> fault = lro->GetFault();
      if (c.faultType == nullptr) {
         EXPECT_EQ(nullptr, fault.Get());
         EXPECT_EQ(std::string::npos, text.find("-- ERROR ")) << text;
         // Successful rows end here; what follows takes the error line apart.
         continue;
      }
      ASSERT_NE(nullptr, fault.Get());
      EXPECT_EQ(c.faultType, FaultTypeName(fault.Get()));
      if (c.reason != nullptr) {
         EXPECT_EQ(c.reason, SystemErrorReason(lro.Get()));
      }
      // Session second, then object and operation; no arguments for an internal operation.
      // The log marks the line's continuations with "--> ".
      const std::string error = "[YoxLRO] -- ERROR " + id + " --  --  -- TestLRO: :" + c.faultType + "\n--> Result:\n";
      const size_t at = text.find(error);
      ASSERT_NE(std::string::npos, at) << text;
      const size_t args = text.find("\n--> Args:\n", at);
      ASSERT_NE(std::string::npos, args) << text;
      // Cuts out what lies between the Result and Args headings, so that the fault's name and
      // reason are looked for inside the dumped fault and not elsewhere in the log.
      const std::string faultText = text.substr(at + error.size(), args - at - error.size());
      EXPECT_NE(std::string::npos, faultText.find(c.faultName)) << faultText;
      if (c.reason != nullptr) {
         EXPECT_NE(std::string::npos, faultText.find(std::string("reason = \"") + c.reason + "\"")) << faultText;
      }
   }
}

// An operation's message handler collects its fault's messages; one that succeeds ends with
// none, and the finished operation lets its handler go.
TEST_F(YoxLroExecutionTest, TheMessageHandlerKeepsAFaultsMessagesAndIsClearedOnSuccess)
{
   auto message = [](const char* key) {
      Ref<Plexo::LocalizableMessage> made(Plexo::LocalizableMessage::Create());
      made->SetKey(key);
      return made;
   };
   struct Case {
      const char* what;
      bool fails;
      std::vector<std::string> keys;
   };
   const Case cases[] = {
      {"fails with two messages", true, {"first", "second"}},
      {"succeeds after collecting one", false, {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<BodyLro> lro(new BodyLro("TestLRO", "messages"));
      // Fetched before Start, because the finished operation gives its handler up and returns
      // null. The reference held here keeps the handler readable after that.
      Ref<Yox::Common::Lro::YoxNerlHandler> handler = lro->GetNerlHandler();
      ASSERT_NE(nullptr, handler.Get());
      if (c.fails) {
         // The lambda message is captured by reference, which holds because the test waits for the
         // operation to finish before message goes out of scope.
         lro->body = [&message](BodyLro*) {
            Ref<Zeb::Fault::InvalidState> fault(Zeb::Fault::InvalidState::Create());
            fault->GetFaultMessage()->AppendElement(message("first").Get());
            fault->GetFaultMessage()->AppendElement(message("second").Get());
            fault->Throw();
         };
      } else {
         // Puts a message in before the run, so an empty list afterwards means that success
         // cleared it and not that there was nothing to clear.
         Ref<Plexo::DataArray<Plexo::LocalizableMessage>> earlier(Plexo::LocalizableMessage::CreateArray());
         earlier->AppendElement(message("earlier").Get());
         handler->AddMessages(earlier.Get());
         lro->body = [](BodyLro*) {};
      }
      lro->Start();
      ASSERT_TRUE(WaitFinished(lro.Get()));
      std::vector<std::string> keys;
      for (const Ref<Plexo::Any>& held : handler->GetMessages()) {
         keys.push_back(static_cast<Plexo::LocalizableMessage*>(held.Get())->GetKey());
      }
      EXPECT_EQ(c.keys, keys);
      EXPECT_EQ(nullptr, lro->GetNerlHandler().Get());
   }
}

TEST_F(YoxLroExecutionTest, TheHostSyncOperationLogsItsLinesAtVerboseLevelAndOthersAtInfo)
{
   struct Case {
      const char* name;
      int32_t loggerLevel;
      bool written;
   };
   // The same logger level gives opposite results for the two names: at info the ordinary
   // operation writes its lines and the host sync one does not. Its lines appear once the logger
   // is at verbose.
   const Case cases[] = {
      {"TestLRO", Lattix::Service::LOG_INFO, true},
      {"TestLRO", Lattix::Service::LOG_WARNING, false},
      {"YoxdInvtHostSyncHostLRO", Lattix::Service::LOG_INFO, false},
      {"YoxdInvtHostSyncHostLRO", Lattix::Service::LOG_VERBOSE, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.loggerLevel));
      LroLogLevel level(c.loggerLevel);
      OvoTest::CapturedLog log;
      Ref<BodyLro> lro(new BodyLro(c.name, "levels"));
      lro->Start();
      ASSERT_TRUE(WaitFinished(lro.Get()));
      EXPECT_EQ(YoxLRO::SUCCEEDED, lro->GetCompletionState());
      const std::string text = log.Text();
      const std::string id = lro->GetId();
      EXPECT_EQ(c.written, text.find("[YoxLRO] -- BEGIN " + id + " --  -- " + c.name) != std::string::npos) << text;
      EXPECT_EQ(c.written, text.find("[YoxLRO] -- FINISH " + id) != std::string::npos) << text;
   }
}

TEST_F(YoxLroExecutionTest, TheBodyRunsInItsScopeUnderTheTaskMarkerNamingItsEntity)
{
   Ref<TestEntity> entity(new TestEntity("rack-exec-7", "rack 7"));
   // The operation is given a reference, not the entity, so the entity is registered before the
   // operation is made for its name to be found.
   YoxPlexo::RegisterManagedObjectById(entity.Get());
   Ref<BodyLro> lro(new BodyLro("TestLRO", "marker", entity->GetMoRef().Get()));
   // These locals are filled on the worker and read here after WaitFinished, when the body is
   // over.
   std::set<std::string> markers;
   YoxLRO* current = nullptr;
   std::string currentOpId;
   State taskState = State::queued;
   lro->body = [&](BodyLro* self) {
      markers = OwnMarkers();
      current = YoxLRO::GetCurrent();
      currentOpId = YoxLRO::GetCurrentOpId();
      taskState = self->GetTask()->GetState();
   };
   lro->Start();
   ASSERT_TRUE(WaitFinished(lro.Get()));
   EXPECT_EQ("rack 7", lro->GetEntityName());
   // The parts are the operation's id, the entity's name and the operation's name; the last part
   // is empty here.
   EXPECT_EQ(1u, markers.count("Task::" + lro->GetId() + "::rack 7::TestLRO::")) << ::testing::PrintToString(markers);
   EXPECT_EQ(lro.Get(), current);
   EXPECT_EQ(lro->GetOpId(), currentOpId);
   EXPECT_EQ(State::running, taskState);
   EXPECT_EQ(YoxLRO::SUCCEEDED, lro->GetCompletionState());
   // The entity's write lock is held around the unregistration, which is why LockWrite and Unlock
   // frame the call.
   entity->LockWrite();
   YoxPlexo::UnregisterManagedObject(entity.Get());
   entity->Unlock();
}

TEST_F(YoxLroExecutionTest, ATrackingOperationWaitsInItsQueueUntilAContinuationFinishesIt)
{
   LroLogLevel level(Lattix::Service::LOG_VERBOSE);
   OvoTest::CapturedLog log;
   const std::string key = FreshKey("tracked");
   Ref<BodyLro> tracked(new BodyLro("TestLRO", key));
   tracked->body = [](BodyLro* self) { SetTracking(self); };
   tracked->Start();
   ASSERT_TRUE(WaitWaiting(tracked.Get()));
   const std::string id = tracked->GetId();
   EXPECT_EQ(1u, Occurrences(log.Text(), "[YoxLRO] Task " + id + " has been requeued"));
   EXPECT_EQ(YoxLRO::STARTED, tracked->GetCompletionState());
   EXPECT_EQ(State::running, tracked->GetTask()->GetState());
   // While waiting it counts as queued but not as active, so it does not take up a place of its
   // queue, and completion and task still say started and running.
   EXPECT_EQ(1, YoxLroList::QueuedCount());
   EXPECT_EQ(0, YoxLroList::GetActiveCount(YoxLRO::QUEUE_SHORT_RUNNING));

   // Another operation of its key runs past it.
   Ref<BodyLro> other(new BodyLro("TestLRO", key));
   // Shares the key with the waiting operation. It finishes, so a waiting operation does not block
   // its key, and the log shows that the passing worker did not resume it either.
   other->Start();
   ASSERT_TRUE(WaitFinished(other.Get()));
   ASSERT_TRUE(WaitWaiting(tracked.Get()));
   EXPECT_EQ(1, tracked->prepared.load());
   EXPECT_EQ(std::string::npos, log.Text().find("LRO " + id + " has been resumed"));

   // A continuation that does not finish sends it back to wait.
   std::atomic<int32_t> calls{0};
   // Returning false means not done yet: the operation is requeued and a later continuation can
   // still finish it.
   tracked->ScheduleContinuation([&calls] {
      ++calls;
      return false;
   });
   // Waiting for the call comes first. Until a worker picks the continuation up, the operation
   // still looks as it did before, and WaitWaiting alone could return at once.
   ASSERT_TRUE(OvoTest::WaitForLroEvent([&] { return calls.load() == 1; }));
   ASSERT_TRUE(WaitWaiting(tracked.Get()));
   std::string text = log.Text();
   EXPECT_EQ(1u, Occurrences(text, "[YoxLRO] Task " + id + " has been rescheduled"));
   EXPECT_EQ(1u, Occurrences(text, "[YoxLRO] LRO " + id + " has been resumed"));
   EXPECT_EQ(1u, Occurrences(text, "[YoxLRO] LRO " + id + " has been descheduled"));
   // Once after the body and once after the continuation that returned false.
   EXPECT_EQ(2u, Occurrences(text, "[YoxLRO] Task " + id + " has been requeued"));
   EXPECT_EQ(YoxLRO::STARTED, tracked->GetCompletionState());

   YoxLRO* running = nullptr;
   // Returning true completes the operation with the result set inside. The current operation is
   // recorded to show that a continuation runs in its operation's scope, as the body does.
   tracked->ScheduleContinuation([&tracked, &running] {
      running = YoxLRO::GetCurrent();
      SetIntResult(tracked.Get(), 11);
      return true;
   });
   ASSERT_TRUE(WaitFinished(tracked.Get()));
   EXPECT_EQ(tracked.Get(), running);
   EXPECT_EQ(YoxLRO::SUCCEEDED, tracked->GetCompletionState());
   EXPECT_EQ(State::success, tracked->GetTask()->GetState());
   EXPECT_EQ(11, IntResult(tracked.Get()));
   text = log.Text();
   // BEGIN and after-run belong to the operation as a whole: three separate turns on a worker
   // still give one of each.
   EXPECT_EQ(1u, Occurrences(text, "[YoxLRO] -- BEGIN " + id + " "));
   EXPECT_EQ(1u, Occurrences(text, "[YoxLRO] -- FINISH " + id + "\n"));
   EXPECT_EQ(1, tracked->afterRuns.load());
   KeepsContext(YoxLRO::QUEUE_SHORT_RUNNING);
}

TEST_F(YoxLroExecutionTest, AContinuationScheduledWhileTheBodyRunsRunsRightAfterIt)
{
   LroLogLevel level(Lattix::Service::LOG_VERBOSE);
   OvoTest::CapturedLog log;
   std::mutex orderLock;
   std::vector<std::string> order;
   int32_t stateInBody = -1;
   Ref<BodyLro> lro(new BodyLro("TestLRO", FreshKey("early")));
   lro->body = [&](BodyLro* self) {
      SetTracking(self);
      // The continuation is handed over while this worker is still inside the body. It must wait
      // until the body has returned; the order vector and the log positions below both show that.
      self->ScheduleContinuation([&] {
         std::lock_guard<std::mutex> guard(orderLock);
         order.push_back("continuation");
         return true;
      });
      {
         // The test already holds the lock here, so it reads the state through the Locked form.
         // RESCHEDULED in the middle of the body is the mark left by the early continuation.
         YoxMutex::ScopedLock hold(self->GetLock());
         stateInBody = self->GetQueueStateLocked();
      }
      std::lock_guard<std::mutex> guard(orderLock);
      order.push_back("body");
   };
   lro->Start();
   ASSERT_TRUE(WaitFinished(lro.Get()));
   EXPECT_EQ(YoxLRO::RESCHEDULED, stateInBody);
   EXPECT_EQ((std::vector<std::string>{"body", "continuation"}), order);
   EXPECT_EQ(YoxLRO::SUCCEEDED, lro->GetCompletionState());
   const std::string text = log.Text();
   const std::string id = lro->GetId();
   const size_t requeued = text.find("[YoxLRO] Task " + id + " has been requeued");
   ASSERT_NE(std::string::npos, requeued) << text;
   // The rescheduled line comes from the call inside the body, the requeued line from the end of
   // the body and the resumed line from the continuation's turn.
   EXPECT_LT(text.find("[YoxLRO] Task " + id + " has been rescheduled"), requeued);
   EXPECT_LT(requeued, text.find("[YoxLRO] LRO " + id + " has been resumed"));
   KeepsContext(YoxLRO::QUEUE_SHORT_RUNNING);
}

// Continuations arrive from other threads while the bodies still run or once
// they wait, and workers come and go meanwhile: every operation resumes.
TEST_F(YoxLroExecutionTest, ContinuationsFromOtherThreadsResumeEveryTrackingOperation)
{
   constexpr int32_t kCount = 400;
   constexpr int32_t kThreads = 4;
   const std::string key = FreshKey("resumed");
   std::vector<Ref<BodyLro>> lros;
   // Sized at construction and not resized, as atomics cannot be moved.
   std::vector<std::atomic<bool>> tracking(kCount);
   for (int32_t i = 0; i < kCount; ++i) {
      lros.emplace_back(new BodyLro("TestLRO", key));
      lros.back()->body = [&tracking, i](BodyLro* self) {
         SetTracking(self);
         // Set after the tracking flag, so a thread that sees it may schedule a continuation. The
         // body may not have returned yet, and that overlap is what the test is after.
         tracking[i] = true;
         OvoTest::NotifyLroWaiters();
      };
   }
   for (auto& lro : lros) {
      lro->Start();
   }
   std::vector<std::thread> threads;
   for (int32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
         OvoTest::YoxThreadContext context;
         // The threads share the operations out by stride: thread 1 takes 1, 5, 9 and so on, 100
         // of the 400 each, so no operation gets two continuations.
         for (int32_t i = t; i < kCount; i += kThreads) {
            if (!OvoTest::WaitForLroEvent([&] { return tracking[i].load(); })) {
               ADD_FAILURE() << "operation " << i << " never ran";
               return;
            }
            YoxLRO* lro = lros[i].Get();
            lro->ScheduleContinuation([lro, i] {
               SetIntResult(lro, i);
               return true;
            });
         }
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   for (int32_t i = 0; i < kCount; ++i) {
      ASSERT_TRUE(WaitFinished(lros[i].Get())) << i;
      EXPECT_EQ(YoxLRO::SUCCEEDED, lros[i]->GetCompletionState()) << i;
      // The index as the result shows that each operation was ended by its own continuation, not
      // by one meant for another.
      EXPECT_EQ(i, IntResult(lros[i].Get()));
      EXPECT_EQ(State::success, lros[i]->GetTask()->GetState()) << i;
   }
   // One call is enough for 400 operations, since they share one key and so one context.
   KeepsContext(YoxLRO::QUEUE_SHORT_RUNNING);
}

TEST_F(YoxLroExecutionTest, AContinuationIsRefusedWhileATrackingRequestIsOpen)
{
   Ref<BodyLro> lro(new BodyLro("TestLRO", FreshKey("open")));
   lro->body = [](BodyLro* self) {
      SetTracking(self);
      Ref<OpenRequest> request(new OpenRequest);
      // An open request means that an answer is still expected from elsewhere; while it is kept,
      // the operation waits but cannot be given a continuation.
      self->AddTrackingRequest("host-3:task-41", request.Get());
   };
   lro->Start();
   ASSERT_TRUE(WaitWaiting(lro.Get()));
   bool ran = false;
   // The lambda's assignment both records the call and yields true. The refusal has to come from
   // ScheduleContinuation itself and start no worker, so the operation is found waiting as before.
   EXPECT_THROW(lro->ScheduleContinuation([&ran] { return ran = true; }), Lattix::InvalidStateException);
   EXPECT_EQ(YoxLRO::RESCHEDULED, lro->GetQueueState());
   EXPECT_EQ(0, YoxLroList::GetTotalThreads());

   // Returns true because the request was there. With the last one gone, the same continuation is
   // accepted.
   EXPECT_TRUE(lro->RemoveTrackingRequest("host-3:task-41"));
   EXPECT_FALSE(lro->HasTrackingRequests());
   lro->ScheduleContinuation([&ran] { return ran = true; });
   ASSERT_TRUE(WaitFinished(lro.Get()));
   EXPECT_TRUE(ran);
   EXPECT_EQ(YoxLRO::SUCCEEDED, lro->GetCompletionState());
   KeepsContext(YoxLRO::QUEUE_SHORT_RUNNING);
}

TEST_F(YoxLroExecutionTest, AContinuationsExceptionBecomesTheOperationsFault)
{
   struct Case {
      const char* what;
      std::function<bool()> continuation;
      const char* faultType;
      const char* reason;
      const char* logged;
   };
   // The return after each throw is not reached; it gives the lambda the bool return type that a
   // continuation needs.
   const Case cases[] = {
      {"a method fault",
       [] {
          Ref<Zeb::Fault::InvalidState> fault(Zeb::Fault::InvalidState::Create());
          fault->Throw();
          return true;
       },
       "Zeb::Fault::InvalidState", nullptr, "[LroMainContinuation] Unexpected Exception: "},
      {"a framework exception",
       [] {
          throw Lattix::TimeoutException("the host stopped answering");
          return true;
       },
       "Plexo::Fault::SystemError", "the host stopped answering",
       "[LroMainContinuation] Unhandled exception: the host stopped answering"},
      {"a standard exception while crashOnError is off",
       [] {
          throw std::runtime_error("plain failure");
          return true;
       },
       "Plexo::Fault::SystemError", "plain failure", "[LroMainContinuation] Unhandled exception: plain failure"},
   };
   // The third row depends on this setting: with crashOnError on, a standard exception ends the
   // process instead of becoming a fault. TearDown returns to the empty settings.
   Reinit("<debug><crashOnError>false</crashOnError></debug>");
   ASSERT_FALSE(YoxConfig::GetBool(true, "debug.crashOnError")) << "the setting must reach the continuations";
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      OvoTest::CapturedLog log;
      Ref<BodyLro> lro(new BodyLro("TestLRO", FreshKey("throwing")));
      lro->body = [](BodyLro* self) { SetTracking(self); };
      lro->Start();
      ASSERT_TRUE(WaitWaiting(lro.Get()));
      lro->ScheduleContinuation(c.continuation);
      ASSERT_TRUE(WaitFinished(lro.Get()));
      EXPECT_EQ(YoxLRO::FAILED, lro->GetCompletionState());
      EXPECT_EQ(State::error, lro->GetTask()->GetState());
      Ref<Plexo::MethodFault> fault = lro->GetFault();
      ASSERT_NE(nullptr, fault.Get());
      EXPECT_EQ(c.faultType, FaultTypeName(fault.Get()));
      if (c.reason != nullptr) {
         EXPECT_EQ(c.reason, SystemErrorReason(lro.Get()));
      }
      const std::string text = log.Text();
      EXPECT_NE(std::string::npos, text.find(c.logged)) << text;
      EXPECT_NE(std::string::npos, text.find("[YoxLRO] -- ERROR " + lro->GetId() + " -- ")) << text;
      // Called in each round, because each round's fresh key leaves a context of its own.
      KeepsContext(YoxLRO::QUEUE_SHORT_RUNNING);
   }
}

TEST_F(YoxLroExecutionTest, AStandardExceptionOfAContinuationEndsTheProcessWhileCrashOnErrorIsOn)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // Runs in a child with the empty settings from SetUp, under which crashOnError is on. Panics
   // are sent to standard error because that is where EXPECT_DEATH looks for the text. The final
   // wait keeps the child alive until the worker has met the exception; a child that reached its
   // end would fail the test.
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Ref<BodyLro> lro(new BodyLro("TestLRO", FreshKey("panic")));
         lro->body = [](BodyLro* self) { SetTracking(self); };
         lro->Start();
         WaitWaiting(lro.Get());
         lro->ScheduleContinuation([]() -> bool { throw std::runtime_error("plain failure"); });
         WaitFinished(lro.Get());
      },
      "PANIC common/YoxLroExecution.cpp:");
}

// The real run with a recording tracer: the finish step tags the failed
// operation's span with its fault's type and text. Without a tracer the
// operation has no span, not even the one current where it was made.
TEST_F(YoxLroExecutionTest, AFailedOperationsSpanCarriesItsFaultAndWithoutATracerThereIsNone)
{
   struct Case {
      const char* what;
      bool traced;
      std::function<void(BodyLro*)> body;
      const char* faultType;
      const char* faultText;
   };
   const Case cases[] = {
      {"a method fault",
       true,
       [](BodyLro*) {
          Ref<Zeb::Fault::InvalidState> fault(Zeb::Fault::InvalidState::Create());
          fault->Throw();
       },
       "Zeb::Fault::InvalidState", "(zeb.fault.InvalidState) {"},
      {"a framework exception", true, [](BodyLro*) { throw Lattix::NotFoundException("the datastore is gone"); },
       "Plexo::Fault::SystemError", "reason = \"the datastore is gone\""},
      {"no tracer", false, [](BodyLro*) { throw Lattix::NotFoundException("the datastore is gone"); }, nullptr,
       nullptr},
   };
   LroLogLevel level(Lattix::Service::LOG_INFO);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      OvoTest::CapturedLog log;
      // Null in the untraced row, so that no tracer is installed there; otherwise the tracer stays
      // installed until the end of the round.
      std::unique_ptr<OvoTest::InstalledTracer> installed(c.traced ? new OvoTest::InstalledTracer : nullptr);
      OvoTest::TestTracer elsewhere;
      std::unique_ptr<Kwl::TransparentSpan> request = Kwl::StartSpan(elsewhere, "Request", nullptr, 0);
      // A span of an unrelated tracer is current just while the operation is made. This sets up
      // the untraced row, where the operation must not go on using that span.
      Kwl::SetCurrentSpan(request.get());
      Ref<BodyLro> lro(new BodyLro("TracedLRO", "traced"));
      Kwl::SetCurrentSpan(nullptr);
      ASSERT_NE(nullptr, lro->GetSpan());
      bool spanWhileRunning = false;
      lro->body = [&](BodyLro* self) {
         // Recorded on the worker, since what counts is the state during the run: GetSpan is not
         // null right after construction in both kinds of row, but in the untraced one it is null
         // by the time the body starts.
         spanWhileRunning = self->GetSpan() != nullptr;
         c.body(self);
      };
      lro->Start();
      ASSERT_TRUE(WaitFinished(lro.Get()));
      // The worker is gone before its tracer.
      ASSERT_TRUE(OvoTest::WaitForLroEvent([] { return YoxLroList::GetTotalThreads() == 0; }));
      EXPECT_EQ(YoxLRO::FAILED, lro->GetCompletionState());
      const std::string text = log.Text();
      EXPECT_EQ(1u, Occurrences(text, "[YoxLRO] -- BEGIN " + lro->GetId() + " --  -- TracedLRO -- \n")) << text;
      EXPECT_EQ(c.traced, spanWhileRunning);
      if (!c.traced) {
         EXPECT_EQ(nullptr, lro->GetSpan());
         // Nobody ends the request span before this point, so a finished span here would mean that
         // the operation had ended one it did not own.
         EXPECT_TRUE(elsewhere.Finished().empty());
         continue;
      }
      // The span is named after the operation with ".lro" added.
      const OvoTest::RecordedSpan* recorded = installed->Find("TracedLRO.lro");
      ASSERT_NE(nullptr, recorded);
      EXPECT_EQ(lro->GetId(), OvoTest::SpanTag(*recorded, "lro"));
      ASSERT_EQ(1u, recorded->tags.count("error"));
      EXPECT_TRUE(recorded->tags.at("error").get<bool>());
      EXPECT_EQ(c.faultType, OvoTest::SpanTag(*recorded, "error.type"));
      ASSERT_EQ(1u, recorded->logs.size());
      ASSERT_EQ(1u, recorded->logs[0].fields.size());
      EXPECT_EQ("error.what", recorded->logs[0].fields[0].first);
      const std::string what = recorded->logs[0].fields[0].second.get<std::string>();
      // The span carries the fault in the same text form as SerializeAsText gives with secrets
      // hidden, so the two are compared whole.
      EXPECT_EQ(Plexo::SerializeAsText(lro->GetFault().Get(), Plexo::TEXT_HIDE_SECRETS), what);
      EXPECT_NE(std::string::npos, what.find(c.faultText)) << what;
   }
}

// What SetState could change on a task, with its place in the task sets.
std::string TaskSnapshot(YoxTask* task)
{
   // The queued and running sets are looked up under the task manager's write lock, in one hold,
   // so both answers belong to the same moment. The task's info is read after the unlock.
   YoxMoMutexed* manager = YoxLRO::GetTaskManager();
   manager->LockWrite();
   const bool queuedSet = YoxLroList::HasQueuedTask(task);
   const bool runningSet = YoxLroList::HasRunningTask(task);
   manager->Unlock();
   Ref<Zeb::TaskInfo> info = task->GetInfo();
   return Lattix::FormatToString("state %1 queued set %2 running set %3 result %4 error %5 start %6 complete %7",
                                 static_cast<int32_t>(info->GetState()), queuedSet, runningSet,
                                 info->GetResult() != nullptr, info->GetError() != nullptr, info->IsSetStartTime(),
                                 info->IsSetCompleteTime());
}

// SetState is served on the task the queues attach to every started
// operation: while it waits and while its body runs, every state is refused
// and nothing changes; the operation then ends its task as ever.
TEST_F(YoxLroExecutionTest, SetStateIsRefusedOnTheTaskOfAQueuedOrRunningOperation)
{
   Ref<Plexo::Any> result(Plexo::Primitive<int32_t>::Create(5));
   Ref<Plexo::MethodFault> fault(Plexo::Fault::SystemError::Create());
   // The number of calls not refused with InvalidState.
   auto setEveryState = [&](YoxTask* task) {
      // Covers the four states, and success both with and without a result, so a refusal cannot
      // depend on the arguments being badly matched.
      const std::pair<State, bool> calls[] = {
         {State::queued, false}, {State::running, false}, {State::success, true}, {State::success, false},
         {State::error, false}};
      int32_t notRefused = 0;
      for (const auto& call : calls) {
         try {
            task->SetState(call.first, call.second ? result.Get() : nullptr,
                           call.first == State::error ? fault.Get() : nullptr);
            ++notRefused;
         } catch (const Zeb::Fault::InvalidState::Exception&) {
         } catch (...) {
            // Another kind of exception counts as not refused too: the answer has to be
            // InvalidState and nothing else.
            ++notRefused;
         }
      }
      return notRefused;
   };

   // No worker yet: the operation waits in its queue.
   YoxLroList::SetWorkerEntry(nullptr);
   Ref<BodyLro> lro(new BodyLro("TestLRO", "set-state"));
   std::string runningBefore;
   std::string runningAfter;
   State stateInBody = State::queued;
   // Starts at -1, so the later comparison with 0 also fails if the body did not run.
   int32_t notRefusedRunning = -1;
   lro->body = [&](BodyLro* self) {
      stateInBody = self->GetTask()->GetState();
      runningBefore = TaskSnapshot(self->GetTask());
      notRefusedRunning = setEveryState(self->GetTask());
      runningAfter = TaskSnapshot(self->GetTask());
      SetIntResult(self, 7);
   };
   lro->Start();
   YoxTask* task = lro->GetTask();
   ASSERT_EQ(YoxLRO::QUEUED, lro->GetQueueState());
   ASSERT_EQ(lro.Get(), task->GetLro().Get());
   const std::string queuedBefore = TaskSnapshot(task);
   EXPECT_EQ(0, setEveryState(task));
   EXPECT_EQ(queuedBefore, TaskSnapshot(task));
   EXPECT_EQ(YoxLRO::QUEUED, lro->GetQueueState());
   EXPECT_EQ(1, YoxLroList::QueuedCount());

   YoxLroList::SetWorkerEntry(&OvoTest::LroWorker);
   // Start found no entry to run, so the worker has to be asked for once the entry is back;
   // setting the entry alone is not relied on to start one.
   YoxLroList::ScheduleWorker();
   ASSERT_TRUE(WaitFinished(lro.Get()));
   EXPECT_EQ(0, notRefusedRunning);
   EXPECT_EQ(runningBefore, runningAfter);
   EXPECT_EQ(State::running, stateInBody);
   EXPECT_EQ(YoxLRO::SUCCEEDED, lro->GetCompletionState());
   Ref<Zeb::TaskInfo> info = task->GetInfo();
   EXPECT_EQ(State::success, info->GetState());
   EXPECT_EQ(7, IntResult(lro.Get()));
   // The task's stored result is checked apart from the operation's, to show that none of the
   // refused calls left its own value, 5, behind.
   auto* stored = dynamic_cast<Plexo::Primitive<int32_t>*>(info->GetResult());
   ASSERT_NE(nullptr, stored);
   EXPECT_EQ(7, stored->GetValue());
   EXPECT_EQ(nullptr, info->GetError());
}

// Eight threads queue operations with tasks on every queue, report progress
// and cancel each other's; everything ends final, is reaped and unregistered.
TEST_F(YoxLroExecutionTest, StressOfEightThreadsRunsCancelsReapsAndUnregistersEveryOperation)
{
   constexpr int32_t kThreads = 8;
   constexpr int32_t kPerThread = 250;
   const int32_t maxThreads = YoxLroList::GetSettings().maxThreads;
   // The pool grown by the agent's budget, once per process as its start-up does;
   // the operations add no thread beyond the workers the pool may start.
   static const bool grown = [] {
      YoxLroList::LroThreadUseDescriptor descriptor;
      uint32_t budgetMin = 4;
      uint32_t budgetMax = 0;
      YoxLRO::ComputeThreadBudget(128, descriptor, budgetMin, budgetMax);
      YoxLroList::GrowThreadPool(budgetMin, budgetMax);
      return true;
   }();
   (void)grown;
   auto* pool = dynamic_cast<Lattix::System::ThreadPoolFair*>(Lattix::Service::GetApp()->GetThreadPool());
   ASSERT_NE(nullptr, pool);
   const int32_t poolMaxWorkers = pool->GetMaxWorkers();
   // The threads there are now, the eight of this test, and the workers the pool may still start.
   // max keeps the last part from going negative if more workers run than the pool's maximum.
   const int32_t threadLimit =
      ProcessThreads() + kThreads + std::max(0, poolMaxWorkers - pool->GetRunningWorkers());
   std::atomic<int32_t> mostPoolWorkers{0};
   std::atomic<int32_t> mostProcessThreads{0};
   std::atomic<int32_t> mostRunning{0};
   std::atomic<int32_t> mostTotal{0};
   std::atomic<int32_t> bodies{0};
   std::atomic<int32_t> wrongProgress{0};
   // Sized before the threads start, and each thread appends to its own list, so no lock is
   // needed.
   std::vector<std::vector<Ref<BodyLro>>> made(kThreads);
   std::atomic<int32_t> cancelled{0};
   std::atomic<int32_t> refused{0};
   // Raises a shared maximum. When the exchange fails, compare_exchange_weak loads the current
   // value into seen, so the loop ends as soon as another thread has stored something at least as
   // large: with 5 stored, a late 4 changes nothing.
   auto raise = [](std::atomic<int32_t>& most, int32_t value) {
      int32_t seen = most.load();
      while (value > seen && !most.compare_exchange_weak(seen, value)) {
      }
   };
   std::vector<std::thread> threads;
   for (int32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
         OvoTest::YoxThreadContext context;
         for (int32_t i = 0; i < kPerThread; ++i) {
            // Five keys and all the queue kinds are spread by t + i, so threads meet on the same
            // keys and the scheduling by key is put under load as well.
            Ref<BodyLro> lro(new BodyLro("StressLRO", "s" + std::to_string((t + i) % 5), nullptr,
                                         (t + i) % YoxLroList::kQueueCount));
            lro->body = [&](BodyLro* self) {
               raise(mostRunning, YoxLroList::GetRunningThreads());
               raise(mostTotal, YoxLroList::GetTotalThreads());
               raise(mostPoolWorkers, pool->GetRunningWorkers());
               raise(mostProcessThreads, ProcessThreads());
               self->SetPhasePercentDone(40);
               self->SetPhasePercentDone(90);
               // The task must show the second report as soon as the call returns, with other
               // operations reporting at the same time. Mismatches are counted and checked at the
               // end of the test.
               if (self->GetTask()->GetInfo()->GetProgress() != 90) {
                  ++wrongProgress;
               }
               ++bodies;
            };
            lro->Start();
            made[t].push_back(lro);
            // With i = 3, 7, 11 and so on, the thread cancels the operation it made two steps
            // earlier: index 1, 5, 9. No operation is cancelled twice, and each has had a little
            // time to get started.
            if (i % 4 == 3) {
               // Queued ones end cancelled; running or finished ones refuse.
               try {
                  made[t][i - 2]->Cancel();
                  ++cancelled;
               } catch (const Plexo::Fault::NotSupported::Exception&) {
                  ++refused;
               } catch (const Zeb::Fault::InvalidState::Exception&) {
                  ++refused;
               }
            }
         }
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   std::vector<Ref<BodyLro>> all;
   for (auto& list : made) {
      all.insert(all.end(), list.begin(), list.end());
   }
   for (auto& lro : all) {
      ASSERT_TRUE(WaitFinished(lro.Get()));
   }
   ASSERT_TRUE(OvoTest::WaitForLroEvent([] { return YoxLroList::GetTotalThreads() == 0; }));
   // 250 / 4 is 62 in whole numbers, so the eight threads make 496 attempts, each of them either
   // taken or refused.
   EXPECT_EQ(kThreads * (kPerThread / 4), cancelled.load() + refused.load());
   // A cancelled operation never ran its body and each of the others ran it once, so the two
   // counts add up to the 2000 operations. A body run twice or lost would break the sum.
   EXPECT_EQ(kThreads * kPerThread, bodies.load() + cancelled.load());
   EXPECT_LE(mostRunning.load(), maxThreads);
   EXPECT_LE(mostTotal.load(), maxThreads);
   EXPECT_LE(mostPoolWorkers.load(), poolMaxWorkers);
   EXPECT_LE(mostProcessThreads.load(), threadLimit);
   int32_t failed = 0;
   for (auto& lro : all) {
      State state = lro->GetTask()->GetState();
      EXPECT_TRUE(state == State::success || state == State::error);
      failed += state == State::error ? 1 : 0;
   }
   EXPECT_EQ(0, wrongProgress.load());
   // No body here throws, so the failed tasks are exactly those whose cancel was taken.
   EXPECT_EQ(cancelled.load(), failed);
   RecordProperty("cancelled", cancelled.load());

   // Everything completed is reaped, then unregistered.
   clock_.Advance(1000000 * kSecond);
   YoxLroList::ReapCompletedTask();
   EXPECT_EQ(0u, YoxLroList::GetCompletedTaskCount());
   // One call may leave tasks for the next, so it is repeated until the count is zero.
   while (YoxLroList::GetUnregisterTaskCount() != 0) {
      YoxLroList::UnregisterTasks();
   }
   for (auto& lro : all) {
      // The operations are still held by this test, so their tasks can be asked for their state
      // after they have been unregistered.
      EXPECT_EQ(YoxMoBase::DESTROYED, lro->GetTask()->GetRegistrationState());
   }
}

} // namespace
