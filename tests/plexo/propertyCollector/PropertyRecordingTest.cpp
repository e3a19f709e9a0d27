#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "plexo/propertyCollector/ChangeListener.h"
#include "plexo/propertyCollector/ManagedObjectImpl.h"
#include "plexo/propertyCollector/PropertyChangeMap.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyJournal.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/plexo/propertyCollector/ProviderTestSupport.h"
#include "tests/support/CapturedLog.h"

// Recording property changes: the change map of one write hold, the flush
// when the hold ends, changes sent at once, and values cached on write.

namespace {

using Lattix::Ref;
using Plexo::PropertyChangeMap;
using Plexo::PropertyJournal;
using Plexo::PropertyPathSet;
using namespace ProviderTest::Support;

constexpr int32_t ADD = Plexo::PROPERTY_CHANGE_ADD;
constexpr int32_t REMOVE = Plexo::PROPERTY_CHANGE_REMOVE;
constexpr int32_t ASSIGN = Plexo::PROPERTY_CHANGE_ASSIGN;

const char* const DISK_D1 = "disks[\"d1\"]";

// "path=OP" per entry, in map order.
std::string Describe(const PropertyChangeMap& changes)
{
   std::string text;
   for (const auto& change : changes) {
      text += (text.empty() ? "" : ", ") + change.first + "=" + Plexo::GetPropertyChangeOpName(change.second);
   }
   return text;
}

// The paths the journal recorded below the watched ones since the version.
std::string JournalChanges(Plexo::PropertyProviderMixin& object, int64_t since, const PropertyPathSet& paths)
{
   PropertyChangeMap changes;
   PropertyJournal::StoredValues values(MachineType()->GetPropertyList().size());
   object.GetJournal()->GetChanges(since, paths, true, changes, values);
   return Describe(changes);
}

// Counts notifications and whether the object was held for reading then.
class HoldCheckingListener : public CountingListener {
public:
   explicit HoldCheckingListener(Plexo::PropertyProviderMixin* object) : object_(object) {}

   void NotifyChange(Plexo::MoRef* moRef, bool destroyed) override
   {
      readHeld = object_->IsReadLocked() && !object_->IsWriteLocked();
      CountingListener::NotifyChange(moRef, destroyed);
   }

   bool readHeld = false;

private:
   Plexo::PropertyProviderMixin* object_;
};

// A machine whose "owner" changes may be recorded without the lock.
class OwnerWithoutLock : public ServedMachine {
public:
   using ServedMachine::ServedMachine;
   bool RequiresWriteLock(const std::string& propertyName) override { return propertyName != "owner"; }
};

// A machine that does not defer notifications (as objects without a lock of their own).
class NotDeferring : public ServedMachine {
public:
   using ServedMachine::ServedMachine;
   bool NotifiesBeforeWriteLockRelease() override { return false; }
};

class PropertyRecordingTest : public ::testing::Test {
protected:
   void SetUp() override { EnsureServing(); }

   // The listener watches every property of the object; answers the base version.
   int64_t Watch(Plexo::PropertyProviderMixin& object, Ref<CountingListener> counting = Ref<CountingListener>())
   {
      listener = counting.IsNull() ? Ref<CountingListener>(new CountingListener()) : counting;
      object.AddChangeListener(listener.Get(), &watched);
      return object.GetJournal()->GetVersion();
   }

   PropertyPathSet watched = Paths({"config", "disks", "disks2", "faulty", "name", "owner", "summary"});
   Ref<CountingListener> listener;
};

TEST_F(PropertyRecordingTest, OneHoldMergesItsChangesBeforeTheJournalSeesThem)
{
   struct Case {
      std::vector<std::pair<int32_t, std::string>> recorded;
      std::string held;
      int32_t notifications;
   };
   const Case cases[] = {
      {{{ASSIGN, "config.name"}, {ASSIGN, "config"}}, "config=ASSIGN", 1},
      {{{ASSIGN, "config"}, {ASSIGN, "config.name"}}, "config=ASSIGN", 1},
      {{{ADD, DISK_D1}, {REMOVE, DISK_D1}}, "", 0},
      {{{REMOVE, DISK_D1}, {ADD, DISK_D1}}, std::string(DISK_D1) + "=ASSIGN", 1},
      {{{ADD, DISK_D1}, {ASSIGN, DISK_D1}}, std::string(DISK_D1) + "=ADD", 1},
      {{{ASSIGN, "config.cpu.count"}, {ASSIGN, "config.memory"}, {ASSIGN, "config.cpu"}},
       "config.cpu=ASSIGN, config.memory=ASSIGN", 1},
   };
   int32_t index = 0;
   for (const Case& c : cases) {
      Ref<ServedMachine> machine(new ServedMachine("merge-" + std::to_string(index++)));
      int64_t base = Watch(*machine);
      machine->LockWrite();
      for (const auto& record : c.recorded) {
         machine->RecordOp(record.first, record.second);
      }
      EXPECT_EQ(c.held, Describe(machine->GetPendingChanges())) << c.held;
      EXPECT_EQ(0, listener->changedCalls.load());
      machine->Unlock();
      EXPECT_EQ(0u, machine->GetPendingChangeCount());
      EXPECT_EQ(c.notifications, listener->changedCalls.load()) << c.held;
      if (c.notifications != 0) {
         EXPECT_EQ(c.held, JournalChanges(*machine, base, watched)) << c.held;
      }
   }
}

TEST_F(PropertyRecordingTest, TwoPropertiesOfOneHoldReachTheListenerOnceAtItsEnd)
{
   Ref<ServedMachine> machine(new ServedMachine("two"));
   int64_t base = Watch(*machine);
   machine->LockWrite();
   machine->RecordAssign("name");
   machine->RecordAssign("config");
   EXPECT_EQ(0, listener->changedCalls.load());
   machine->Unlock();
   EXPECT_EQ(1, listener->changedCalls.load());
   EXPECT_EQ("config=ASSIGN, name=ASSIGN", JournalChanges(*machine, base, watched));
   EXPECT_TRUE(machine->IsNotLocked());
}

TEST_F(PropertyRecordingTest, ListenersAreToldAtTheDowngradeInsideTheReadHold)
{
   Ref<ServedMachine> machine(new ServedMachine("downgrade"));
   Ref<HoldCheckingListener> checking(new HoldCheckingListener(machine.Get()));
   int64_t base = Watch(*machine, checking);
   machine->LockWrite();
   machine->RecordAssign("name");
   machine->Downgrade();
   EXPECT_EQ(1, checking->changedCalls.load());
   EXPECT_TRUE(checking->readHeld);
   EXPECT_TRUE(machine->IsReadLocked());
   EXPECT_EQ("name=ASSIGN", JournalChanges(*machine, base, watched));
   machine->Unlock();
   EXPECT_EQ(1, checking->changedCalls.load());
   EXPECT_TRUE(machine->IsNotLocked());

   // A plain unlock of a write hold flushes inside the read hold too.
   checking->readHeld = false;
   machine->LockWrite();
   machine->RecordAssign("config");
   machine->Unlock();
   EXPECT_EQ(2, checking->changedCalls.load());
   EXPECT_TRUE(checking->readHeld);
}

TEST_F(PropertyRecordingTest, ChangesThatNeedNoWriteLockAreSentAtOnce)
{
   OvoTest::RaisedLogLevel level(Plexo::GetPropertyProviderLogger(), Lattix::Service::LOG_VERBOSE);
   OvoTest::CapturedLog log;
   Ref<OwnerWithoutLock> machine(new OwnerWithoutLock("at-once"));
   int64_t base = Watch(*machine);
   machine->RecordAssign("owner");
   EXPECT_EQ(1, listener->changedCalls.load());
   EXPECT_EQ("owner=ASSIGN", JournalChanges(*machine, base, watched));
   EXPECT_TRUE(Logged(log.Text(), "PropertyProvider", "verbose",
                      "RecordOp ASSIGN: owner, at-once. Sent notification immediately."));

   // Under the write lock the same change waits for the hold's end.
   machine->LockWrite();
   machine->RecordAssign("owner");
   EXPECT_EQ(1, listener->changedCalls.load());
   machine->Unlock();
   EXPECT_EQ(2, listener->changedCalls.load());
   EXPECT_TRUE(Logged(log.Text(), "PropertyProvider", "verbose",
                      "RecordOp ASSIGN: owner, at-once. Applied change to temp map."));

   // An object that does not defer sends even under its write lock.
   Ref<NotDeferring> plain(new NotDeferring("not-deferring"));
   Watch(*plain);
   plain->LockWrite();
   plain->RecordAssign("name");
   EXPECT_EQ(1, listener->changedCalls.load());
   EXPECT_EQ(0u, plain->GetPendingChangeCount());
   plain->Unlock();
   EXPECT_EQ(1, listener->changedCalls.load());
}

TEST_F(PropertyRecordingTest, AHoldThatRecordsNothingLeavesTheJournalAlone)
{
   OvoTest::RaisedLogLevel level(Plexo::GetPropertyProviderLogger(), Lattix::Service::LOG_TRIVIA);
   Ref<ServedMachine> machine(new ServedMachine("quiet"));
   Watch(*machine);
   {
      OvoTest::CapturedLog log;
      machine->LockWrite();
      machine->Unlock();
      EXPECT_TRUE(Logged(log.Text(), "PropertyProvider", "trivia",
                         "BeforeWriteLockRelease called on quiet with no changes and _cacheValuesOnWrite = false."));
      // The journal's flush logs this before anything else.
      EXPECT_FALSE(Logged(log.Text(), "PropertyProvider", "trivia", "Preparing properties to invalidate"));
   }
   OvoTest::CapturedLog log;
   machine->LockWrite();
   machine->RecordAssign("name");
   machine->Unlock();
   EXPECT_TRUE(Logged(log.Text(), "PropertyProvider", "trivia",
                      "BeforeWriteLockRelease called on quiet with some changes and _cacheValuesOnWrite = false."));
   EXPECT_TRUE(Logged(log.Text(), "PropertyProvider", "trivia", "Preparing properties to invalidate"));
   EXPECT_EQ(1, listener->changedCalls.load());
}

TEST_F(PropertyRecordingTest, ValuesCachedOnWriteAreReadOncePerPropertyAndKeepFaults)
{
   struct Case {
      Getter getter;
      // The stored fault's type, or null for the value itself.
      const char* faultType;
      std::string reason;
   };
   const Case cases[] = {
      {Getter::VALUE, nullptr, ""},
      {Getter::SECURITY_ERROR, "pandl.fault.SecurityError", ""},
      {Getter::OTHER_FAULT, "pandl.fault.InvalidRequest", ""},
      {Getter::FRAMEWORK_EXCEPTION, "pandl.fault.SystemError",
       "Error fetching property providertest.Machine:cached-3.config: disk gone"},
   };
   int32_t index = 0;
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      Ref<CachingMachine> machine(new CachingMachine("cached-" + std::to_string(index++)));
      machine->config = MakeConfig();
      machine->SetGetter("config", c.getter);
      int64_t base = Watch(*machine);
      machine->LockWrite();
      machine->RecordAssign("config.name");
      machine->RecordAssign("config.uuid");
      machine->Unlock();
      // The change is reported whatever the read gave.
      EXPECT_EQ(1, listener->changedCalls.load());
      EXPECT_EQ("config.name=ASSIGN, config.uuid=ASSIGN", JournalChanges(*machine, base, watched));
      EXPECT_EQ(1, machine->Calls("config"));
      PropertyJournal::StoredValue stored = machine->GetJournal()->GetStoredValue(MachineProperty("config"));
      ASSERT_TRUE(stored.valid);
      EXPECT_EQ(c.faultType != nullptr, stored.isFault);
      if (c.faultType == nullptr) {
         EXPECT_EQ(machine->config.Get(), stored.value.Get());
         continue;
      }
      EXPECT_EQ(c.faultType, stored.value->GetType()->GetName());
      if (!c.reason.empty()) {
         EXPECT_EQ(c.reason, static_cast<Plexo::Fault::SystemError*>(stored.value.Get())->GetReason());
         // The log line shows the exception itself after the same text.
         EXPECT_TRUE(Logged(log.Text(), "PropertyProvider", "error", c.reason.substr(0, c.reason.rfind(':') + 2)));
      }
   }
}

TEST_F(PropertyRecordingTest, TheObjectsListenersAreToldItIsGoneAndCanLeave)
{
   Ref<ServedMachine> machine(new ServedMachine("gone"));
   Watch(*machine);
   Ref<CountingListener> first = listener;
   Watch(*machine);
   machine->RemoveChangeListener(first.Get());
   machine->Change([](ServedMachine&) {}, {{ASSIGN, "name"}});
   EXPECT_EQ(0, first->changedCalls.load());
   EXPECT_EQ(1, listener->changedCalls.load());
   machine->ReleaseChangeListeners();
   EXPECT_EQ(1, listener->destroyedCalls.load());
   machine->Change([](ServedMachine&) {}, {{ASSIGN, "name"}});
   EXPECT_EQ(1, listener->changedCalls.load());
   EXPECT_EQ(0, first->destroyedCalls.load());

   // An object nobody watched has nobody to tell.
   Ref<ServedMachine> unwatched(new ServedMachine("unwatched"));
   unwatched->ReleaseChangeListeners();
   unwatched->RemoveChangeListener(first.Get());

   Lattix::PerfCounter::LwStatsBuilderImpl builder;
   builder.PushScope();
   machine->ReportStats(builder);
   builder.PopScope();
   EXPECT_EQ(1u, builder.GetAccumulators().count("/PropertyJournal/Listeners"));
}

TEST_F(PropertyRecordingTest, TheBaseInvokesItsOwnMethodsAndIsNamedByItsReference)
{
   Ref<ServedMachine> machine(new ServedMachine("base-1"));
   machine->name = "alpha";
   Ref<Plexo::Any> result;
   MachineProperty("name")->GetAccessor()->Invoke(machine.Get(), Plexo::MethodArguments(), result);
   EXPECT_EQ("alpha", dynamic_cast<Plexo::Primitive<std::string>&>(*result).GetValue());
   EXPECT_EQ("providertest.Machine:base-1", machine->ToString());
   EXPECT_EQ(machine->GetMoRef().Get(), Plexo::MoRef::Create(MachineType(), "base-1").Get());
   EXPECT_FALSE(machine->IsCacheOnRead());
   EXPECT_FALSE(machine->IsCacheValuesOnWrite());
   EXPECT_TRUE(machine->NotifiesBeforeWriteLockRelease());
}

using PropertyRecordingDeathTest = PropertyRecordingTest;

TEST_F(PropertyRecordingDeathTest, AnOrdinaryChangeWithoutTheWriteLockIsFatal)
{
   Ref<ServedMachine> machine(new ServedMachine("unlocked"));
   OVO_EXPECT_PANIC(machine->RecordAssign("name"), "ASSERT .*PropertyProviderMixin.cpp");
   OVO_EXPECT_PANIC(
      {
         machine->LockRead();
         machine->RecordAssign("config.name");
      },
      "ASSERT .*PropertyProviderMixin.cpp");
}

TEST_F(PropertyRecordingDeathTest, AGetterFailingOutsideTheFrameworkStopsTheFlush)
{
   Ref<CachingMachine> machine(new CachingMachine("broken"));
   machine->SetGetter("config", Getter::OTHER_EXCEPTION);
   OVO_EXPECT_PANIC(machine->Change([](CachingMachine&) {}, {{ASSIGN, "config"}}),
                    "Unexpected error fetching property providertest.Machine:broken.config");
}

} // namespace
