/*
 * Checks how events are built, logged and posted, against an event manager that records its calls
 * and delivers nothing. The fixture installs a new one through Ivex::SetEventManager before each
 * test and removes it afterwards, so BuildEvent and OvoPostEvent find it without being handed it.
 * BuildEvent is expected to log the event before setting its VM, and OvoPostEvent to post that
 * same event afterwards. One test builds its event on a worker of the long-running-operation pool
 * to see the operation's tag; it starts the pool itself and must wait until the workers are gone
 * before it ends.
 */
#include "agent/interfaces/OvoPostEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/interfaces/EventManager.h"
#include "common/YoxLRO.h"
#include "common/YoxLroList.h"
#include "common/YoxTask.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/TestEvent.h"
#include "tests/support/TestTaskManager.h"

namespace {

using Lattix::Ref;
using Arguments = Plexo::DataArray<Plexo::KeyAnyValue>;

// The event manager as the modules see it: it stamps this host on what it is
// given to log, as the real one does once it knows the host id, and records
// what it is given to post.
class RecordingEventManager : public EventManager, public Lattix::ObjectImpl {
public:
   void SetLocalHostId(const std::string& hostId) override { hostId_ = hostId; }

   void LogEvent(Zeb::Event::Event* event) override
   {
      // Both methods write to one list, so a test can check the order of logging and posting as
      // well as their number.
      calls.push_back("log");
      // Noted during the call, because the VM is set on the same event later and the order could
      // not be told from the finished event.
      vmSetWhenLogged = event->IsSetVm();
      // The call is recorded even when there is no host id; only the stamping is left out, and the
      // event's host stays unset.
      if (hostId_.empty()) {
         return;
      }
      Ref<Zeb::Event::HostEventArgument> host(Zeb::Event::HostEventArgument::Create());
      host->SetName("");
      // The reference wants a managed object type, so the general type from GetStaticType is
      // narrowed first.
      host->SetHost(Plexo::MoRef::Create(
                       Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::HostSystem::GetStaticType()), hostId_)
                       .Get());
      event->SetHost(host.Get());
   }

   void PostEvent(Zeb::Event::Event* event) override
   {
      calls.push_back("post");
      // Holds a reference, so the event is still there to be examined after OvoPostEvent has
      // returned.
      posted.emplace_back(event);
   }

   std::vector<std::string> calls;
   std::vector<Ref<Zeb::Event::Event>> posted;
   // Tells of the latest LogEvent only; each call overwrites it.
   bool vmSetWhenLogged = false;

private:
   std::string hostId_;
};

// The "<unset>" keeps an event without a VM apart from one whose VM has an empty id. The first
// GetVm gives the event's argument, the second the object reference within it.
std::string VmIdOf(const Zeb::Event::Event* event)
{
   return event->IsSetVm() ? event->GetVm()->GetVm()->GetId() : std::string("<unset>");
}

std::string HostIdOf(const Zeb::Event::Event* event)
{
   return event->IsSetHost() ? event->GetHost()->GetHost()->GetId() : std::string("<unset>");
}

// Tests compare the returned array by pointer, so they also notice if an event carries a copy
// instead of the array it was given.
Ref<Arguments> OneArgument(const std::string& key, const std::string& value)
{
   Ref<Arguments> arguments(Arguments::Create());
   Ref<Plexo::KeyAnyValue> argument(Plexo::KeyAnyValue::Create());
   argument->SetKey(key);
   argument->SetValue(Plexo::Primitive<std::string>::Create(value));
   arguments->Append(argument.Get());
   return arguments;
}

// What every event has, whatever it was given.
void ExpectFixedFields(const Zeb::Event::EventEx* event, const Lattix::System::DateTime& before,
                       const Lattix::System::DateTime& after)
{
   EXPECT_EQ(0, event->GetKey());
   EXPECT_EQ(0, event->GetChainId());
   // The caller reads the clock right before and right after the build, and the event's time must
   // lie between the two, ends included.
   EXPECT_LE(before.ToMicros(), event->GetCreatedTime().ToMicros());
   EXPECT_LE(event->GetCreatedTime().ToMicros(), after.ToMicros());
   EXPECT_EQ("", event->GetUserName());
   EXPECT_FALSE(event->IsSetDatacenter());
   EXPECT_FALSE(event->IsSetComputeResource());
   EXPECT_FALSE(event->IsSetDs());
   EXPECT_FALSE(event->IsSetNet());
   EXPECT_FALSE(event->IsSetDvs());
   EXPECT_FALSE(event->IsSetFullFormattedMessage());
   EXPECT_TRUE(event->IsSetSeverity());
}

// The lock guards no data of its own. It orders a worker's notice against the waiting test: the
// notice cannot fall between the test's look at the thread count and its going to sleep, where it
// would be lost.
std::mutex workerLock;
std::condition_variable workerChanged;

// Stands in as the pool's worker entry: it runs the pool's own loop and gives notice once that has
// returned, so that a test can wait for the thread count to reach zero.
void Worker()
{
   YoxLroList::ThreadMainEntry();
   std::lock_guard<std::mutex> guard(workerLock);
   workerChanged.notify_all();
}

// An operation with a task of its own that builds an event while it runs.
class EventBuildingLro : public YoxLRO {
public:
   explicit EventBuildingLro(const std::string& changeTag)
      : YoxLRO(changeTag, false, "EventBuildingLRO", "", ScheduleKey("test", "event"), TASK_SYSTEM, false, nullptr,
               QUEUE_SHORT_RUNNING)
   {
   }

   // Written on the worker before done is raised and read by the test only after waiting for done,
   // so it needs no lock.
   Ref<Zeb::Event::EventEx> built;
   OvoTest::TestEvent done;

protected:
   void Run() override
   {
      // The tag is not among the arguments, so the one found on the event can only come from the
      // running operation.
      built = Ivex::Execution::BuildEvent("", "com.quandrel.dw.HA.ConnectedToMaster", "info", std::nullopt, nullptr,
                                          std::nullopt, std::nullopt, std::nullopt, nullptr);
      // Must come last, since the test reads the event as soon as it wakes.
      done.Raise();
   }
};

class OvoPostEventTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   void SetUp() override
   {
      // A new manager for each test means that calls and posted start out empty; "host-7" is the
      // id expected on each stamped event.
      manager_ = new RecordingEventManager;
      manager_->SetLocalHostId("host-7");
      Ivex::SetEventManager(manager_.Get());
   }

   // Ends the global use of this manager, so that nothing later reaches one that belongs to a
   // finished test.
   void TearDown() override { Ivex::SetEventManager(nullptr); }

   Ref<RecordingEventManager> manager_;
};

// The event carries what it was given, the event manager's host and the VM
// of the id; the texts the caller leaves out stay unset, and so does the VM
// of an empty id.
TEST_F(OvoPostEventTest, ABuiltEventCarriesWhatItWasGiven)
{
   Ref<Plexo::MethodFault> fault(Zeb::Fault::FileLocked::Create());
   // For the texts, nullopt means left out and an empty string means set to empty; for arguments
   // and fault, null means left out.
   struct Case {
      const char* name;
      std::string vmId;
      std::optional<std::string> message;
      Ref<Arguments> arguments;
      std::optional<std::string> objectId;
      std::optional<std::string> objectType;
      std::optional<std::string> objectName;
      Ref<Plexo::MethodFault> fault;
   };
   // The third case tells empty from absent: its four texts are set though empty. The VM id goes
   // by another rule, where empty means that no VM is set.
   const Case cases[] = {
      {"everything given", "/ulmo/volumes/ds1/vm1/vm1.cfg", std::string("a message"),
       OneArgument("masterHostName", "host-1"), std::string("object-1"), std::string("VirtualMachine"),
       std::string("vm1"), fault},
      {"nothing optional", "/ulmo/volumes/ds1/vm2/vm2.cfg", std::nullopt, nullptr, std::nullopt, std::nullopt,
       std::nullopt, nullptr},
      {"empty texts are still set", "", std::string(""), nullptr, std::string(""), std::string(""), std::string(""),
       nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The cases share one manager, so the calls of the case before are dropped.
      manager_->calls.clear();
      const Lattix::System::DateTime before = Lattix::System::DateTime::GetLocalNow();
      Ref<Zeb::Event::EventEx> event =
         Ivex::Execution::BuildEvent(c.vmId, "com.quandrel.dw.HA.TestEvent", "warning", c.message, c.arguments,
                                     c.objectId, c.objectType, c.objectName, c.fault);
      const Lattix::System::DateTime after = Lattix::System::DateTime::GetLocalNow();
      ASSERT_TRUE(event);
      ExpectFixedFields(event.Get(), before, after);
      EXPECT_EQ("com.quandrel.dw.HA.TestEvent", event->GetEventTypeId());
      EXPECT_EQ("warning", event->GetSeverity());
      // Outside an operation the tag is set all the same, but empty.
      EXPECT_TRUE(event->IsSetChangeTag());
      EXPECT_EQ("", event->GetChangeTag());
      // The flag is checked fatally before the value, so that the getter is not called on a field
      // whose state is already wrong.
      ASSERT_EQ(c.message.has_value(), event->IsSetMessage());
      if (c.message) {
         EXPECT_EQ(*c.message, event->GetMessage());
      }
      ASSERT_EQ(c.objectId.has_value(), event->IsSetObjectId());
      if (c.objectId) {
         EXPECT_EQ(*c.objectId, event->GetObjectId());
      }
      ASSERT_EQ(c.objectType.has_value(), event->IsSetObjectType());
      if (c.objectType) {
         EXPECT_EQ(*c.objectType, event->GetObjectType());
      }
      ASSERT_EQ(c.objectName.has_value(), event->IsSetObjectName());
      if (c.objectName) {
         EXPECT_EQ(*c.objectName, event->GetObjectName());
      }
      ASSERT_EQ(static_cast<bool>(c.arguments), event->IsSetArguments());
      if (c.arguments) {
         // Compared by address: the event takes over the very array it was given.
         EXPECT_EQ(c.arguments.Get(), event->GetArguments());
      }
      EXPECT_EQ(static_cast<bool>(c.fault), event->IsSetFault());
      // Also covers the cases without a fault, where both sides are null.
      EXPECT_EQ(c.fault.Get(), event->GetFault());
      // Logged (stamped with this host) before its VM is set; not posted.
      EXPECT_EQ(std::vector<std::string>{"log"}, manager_->calls);
      EXPECT_FALSE(manager_->vmSetWhenLogged);
      EXPECT_EQ("host-7", HostIdOf(event.Get()));
      EXPECT_EQ(c.vmId.empty() ? "<unset>" : c.vmId, VmIdOf(event.Get()));
      if (!c.vmId.empty()) {
         // The VM is known by its reference alone; its name is left empty.
         EXPECT_EQ("", event->GetVm()->GetName());
         EXPECT_EQ(Zeb::VirtualMachine::GetStaticType(), event->GetVm()->GetVm()->GetManagedType());
      }
   }
}

// Posting builds the event without texts, logs it, then hands that same event
// over for delivery.
TEST_F(OvoPostEventTest, APostedEventIsLoggedThenQueued)
{
   Ref<Arguments> arguments = OneArgument("masterHostName", "host-1");
   Ref<Plexo::MethodFault> fault(Zeb::Fault::InvalidState::Create());
   OvoPostEvent("/ulmo/volumes/ds1/vm1/vm1.cfg", "com.quandrel.dw.HA.ConnectedToMaster", "info", arguments, fault);
   // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
   EXPECT_EQ((std::vector<std::string>{"log", "post"}), manager_->calls);
   ASSERT_EQ(1u, manager_->posted.size());
   // The manager is handed the base type, and the type id, message and object fields checked below
   // belong to EventEx.
   auto* event = dynamic_cast<Zeb::Event::EventEx*>(manager_->posted[0].Get());
   ASSERT_NE(nullptr, event);
   EXPECT_EQ("com.quandrel.dw.HA.ConnectedToMaster", event->GetEventTypeId());
   EXPECT_EQ("info", event->GetSeverity());
   EXPECT_FALSE(event->IsSetMessage());
   EXPECT_FALSE(event->IsSetObjectId());
   EXPECT_FALSE(event->IsSetObjectType());
   EXPECT_FALSE(event->IsSetObjectName());
   EXPECT_EQ(arguments.Get(), event->GetArguments());
   EXPECT_EQ(fault.Get(), event->GetFault());
   // The host is stamped during logging, so finding it here shows that the posted event is the one
   // that was logged.
   EXPECT_EQ("host-7", HostIdOf(event));
   EXPECT_EQ("/ulmo/volumes/ds1/vm1/vm1.cfg", VmIdOf(event));
}

// Inside a long-running operation the event carries the operation's tag;
// without a host id the event manager leaves the host unset.
TEST_F(OvoPostEventTest, AnEventBuiltInsideAnOperationCarriesItsTag)
{
   OvoTest::TestTaskManager::Install();
   // A static local, so the module is started once per process even if the test is repeated.
   static const bool started = (YoxTask::InitModule(), true);
   (void)started;
   YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
   // Set before the operation starts, so that the thread running it goes through Worker and
   // reports its end.
   YoxLroList::SetWorkerEntry(&Worker);
   // Replaces the "host-7" from SetUp, which leads the manager to skip the stamping.
   manager_->SetLocalHostId("");

   Ref<EventBuildingLro> lro(new EventBuildingLro("tag-17"));
   lro->Start();
   ASSERT_TRUE(lro->done.WaitFor());
   ASSERT_TRUE(lro->built);
   EXPECT_TRUE(lro->built->IsSetChangeTag());
   EXPECT_EQ("tag-17", lro->built->GetChangeTag());
   EXPECT_EQ("<unset>", HostIdOf(lro->built.Get()));
   EXPECT_EQ("<unset>", VmIdOf(lro->built.Get()));
   {
      std::unique_lock<std::mutex> guard(workerLock);
      // The count is looked at before any waiting, so workers that have already ended cost no
      // time. Only after this may the entry be reset, since a worker still running would notify
      // after the test has ended.
      EXPECT_TRUE(workerChanged.wait_for(guard, std::chrono::seconds(30),
                                         [] { return YoxLroList::GetTotalThreads() == 0; }));
   }
   YoxLroList::SetWorkerEntry(nullptr);
}

// Setting the VM of an empty id keeps the VM the event had.
TEST_F(OvoPostEventTest, AnEmptyVmIdKeepsTheEventsVm)
{
   // Created directly and not by BuildEvent, so only SetEventVm touches its VM: set, kept on an
   // empty id, then replaced.
   Ref<Zeb::Event::EventEx> event(Zeb::Event::EventEx::Create());
   Ivex::SetEventVm(event.Get(), "/ulmo/volumes/ds1/vm1/vm1.cfg");
   Ivex::SetEventVm(event.Get(), "");
   EXPECT_EQ("/ulmo/volumes/ds1/vm1/vm1.cfg", VmIdOf(event.Get()));
   Ivex::SetEventVm(event.Get(), "/ulmo/volumes/ds2/vm3/vm3.cfg");
   EXPECT_EQ("/ulmo/volumes/ds2/vm3/vm3.cfg", VmIdOf(event.Get()));
}

// The threadsafe style runs the test binary anew for the child process instead of going on from a
// mere fork, which matters once earlier tests have started threads.
TEST_F(OvoPostEventTest, AskingForTheEventManagerBeforeOneExistsIsFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The block runs in the child, so clearing the manager there leaves this process as it is. The
   // pattern is matched against the child's standard error, which is why panics are sent there
   // first.
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Ivex::SetEventManager(nullptr);
         Ivex::GetEventManager();
      },
      "ASSERT agent/interfaces/EventManager.cpp");
}

} // namespace
