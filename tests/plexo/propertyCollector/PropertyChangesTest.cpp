/*
 * Checks what _GetChanges answers when a caller asks what changed since a journal version, and how
 * often property getters run to produce that answer. The usual path is that Make builds a machine
 * and attaches a listener, Base reads the journal version, Change records paths, and Ask queries
 * from that base and flattens the result into one string to compare. Base has to be read before
 * the Change under test, otherwise that change would not be newer than the base. The last tests
 * cover a query made while another thread holds the write lock, which objects count as traced, and
 * the panic on an empty path set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyPathChange.h"
#include "plexo/propertyCollector/PropertyProviderTaskTypes.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeMap.h"
#include "tests/plexo/propertyCollector/ProviderTestSupport.h"
#include "tests/plexo/service/HostApiTestPackage.h"
#include "tests/support/CapturedLog.h"

// Reporting changes since a journal version: which change paths are
// reported, with which operation and value, for which caller.

namespace {

using Lattix::Ref;
using Plexo::PropertyPathSet;
using Change = Plexo::Core::PropertyCollector::Change;
using MissingProperty = Plexo::Core::PropertyCollector::MissingProperty;
using namespace ProviderTest::Support;

// These are the operations a test records through Change. Answers carry Change::Op instead, and
// the two can differ: a recorded REMOVE of disks["d1"] comes back as indirectRemove when that path
// is queried from version 0.
constexpr int32_t ADD = Plexo::PROPERTY_CHANGE_ADD;
constexpr int32_t REMOVE = Plexo::PROPERTY_CHANGE_REMOVE;
constexpr int32_t ASSIGN = Plexo::PROPERTY_CHANGE_ASSIGN;

// Renders a value compactly for the expected strings: primitives as their content, a collection as
// its length in brackets, anything else as its type name. A two-element array gives "[2]", a
// Config gives "providertest.Config", so a change inside a data object does not show in the text.
std::string Show(const Plexo::Any* value)
{
   if (value == nullptr) {
      return "unset";
   }
   if (auto* text = dynamic_cast<const Plexo::Primitive<std::string>*>(value)) {
      return text->GetValue();
   }
   if (auto* number = dynamic_cast<const Plexo::Primitive<int32_t>*>(value)) {
      return std::to_string(number->GetValue());
   }
   if (auto* number = dynamic_cast<const Plexo::Primitive<int64_t>*>(value)) {
      return std::to_string(number->GetValue());
   }
   if (auto* array = dynamic_cast<const Plexo::Collection*>(value)) {
      return "[" + std::to_string(array->GetLength()) + "]";
   }
   return value->GetType()->GetName();
}

// What one query answered.
struct Answer {
   // The version _GetChanges returned. When nothing is reported it equals the version passed in,
   // even if the journal has moved on.
   int64_t version;
   // "path op value" per change, then "path!fault" per missing property.
   std::string entries;
   // True when both output arrays were filled in. It tells "nothing to report" apart from an
   // answer that carries arrays, since entries is empty in the first case.
   bool arraysSet;
};

struct Query {
   PropertyPathSet paths;
   bool filter = false;
   // Decides the level of the reported path. With "config" requested and config.name recorded,
   // true reports "config.name" with its own value, false reports "config" with the whole object.
   bool partial = false;
   const char* versionId = "2.0";
};

// Runs one query as a caller of the given version. Missing properties are appended after all
// changes, so the text keeps path order within each group but not across the two.
Answer Ask(Plexo::PropertyProviderMixin& object, int64_t since, const Query& query)
{
   // Has to be in place before _GetChanges runs, and stays in scope until the answer has been
   // turned into text.
   ServedCall call(object.GetMoRef().Get(), ProviderVersion(query.versionId));
   Ref<Plexo::DataArray<Change>> changes;
   Ref<Plexo::DataArray<MissingProperty>> missing;
   Answer answer;
   answer.version = object._GetChanges(since, query.paths, query.filter, query.partial, changes, missing);
   answer.arraysSet = !changes.IsNull() && !missing.IsNull();
   // With unset arrays there is nothing to walk; the version alone is the answer.
   if (!answer.arraysSet) {
      return answer;
   }
   auto add = [&](const std::string& part) { answer.entries += (answer.entries.empty() ? "" : ", ") + part; };
   for (int32_t index = 0; index < changes->GetLength(); ++index) {
      Change* change = changes->GetAt(index);
      std::string text = change->GetName() + " " + Plexo::GetChangeOpName(change->GetOp());
      // A plain remove without a value prints no value at all, while the other operations print
      // "unset" when the value is null. That is why expected texts read "remove" but
      // "indirectRemove unset".
      if (change->GetOp() != Change::Op::remove || change->IsSetVal()) {
         text += " " + Show(change->GetVal());
      }
      add(text);
   }
   for (int32_t index = 0; index < missing->GetLength(); ++index) {
      MissingProperty* entry = missing->GetAt(index);
      add(entry->GetPath() + "!" + entry->GetFault()->GetType()->GetName());
   }
   return answer;
}

class PropertyChangesTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      EnsureServing();
      machine = Make<ServedMachine>("m-changes");
   }

   // A machine with the test configuration, watched on every property.
   template <class T>
   Ref<T> Make(const std::string& id)
   {
      Ref<T> made(new T(id));
      made->name = "alpha";
      made->config = MakeConfig();
      made->AddChangeListener(listener.Get(), &watched);
      return made;
   }

   // The version a client holds after reading everything.
   int64_t Base(Plexo::PropertyProviderMixin& object) { return object.GetJournal()->GetVersion(); }

   // Declared before machine, as is the listener, so both are destroyed after the fixture has let
   // go of its machine. Make hands out the address of this set, so it must not be a local there.
   PropertyPathSet watched = Paths({"config", "disks", "disks2", "faulty", "name", "owner", "summary"});
   Ref<CountingListener> listener{new CountingListener()};
   Ref<ServedMachine> machine;
};

// Starting from version 0 with no recorded change, each requested path still comes back. The
// entries follow sorted path order, not request order: name is asked for first and reported last.
TEST_F(PropertyChangesTest, AFirstQueryAssignsEveryPathItsCurrentValue)
{
   Query query;
   query.paths = Paths({"name", "config.name", "config.disks[\"d2\"].capacity", "config.disks[\"d9\"]",
                        "disks[\"d1\"]"});
   Answer answer = Ask(*machine, 0, query);
   EXPECT_EQ(machine->GetJournal()->GetVersion(), answer.version);
   EXPECT_LT(0, answer.version);
   // A path that does not resolve is removed; below an unset array the value is an empty one.
   EXPECT_EQ("config.disks[\"d2\"].capacity assign 20, config.disks[\"d9\"] indirectRemove unset, "
             "config.name assign vm-a, disks[\"d1\"] indirectRemove [0], name assign alpha",
             answer.entries);
   // Three of the requested paths lie below config, yet its getter runs once and the single value
   // serves them all.
   EXPECT_EQ(1, machine->Calls("config"));
}

TEST_F(PropertyChangesTest, NothingChangedSinceTheVersionAnswersItUntouched)
{
   Query query;
   query.paths = Paths({"config", "name"});
   int64_t current = Ask(*machine, 0, query).version;
   Ref<Plexo::DataArray<Change>> changes(Change::CreateArray());
   Ref<Plexo::DataArray<MissingProperty>> missing(MissingProperty::CreateArray());
   Plexo::DataArray<Change>* heldChanges = changes.Get();
   {
      // The block ends this call context before Ask opens another one for the same machine.
      ServedCall call(machine->GetMoRef().Get());
      EXPECT_EQ(current, machine->_GetChanges(current, query.paths, false, false, changes, missing));
   }
   // The caller's own array must still be there, neither replaced nor filled.
   EXPECT_EQ(heldChanges, changes.Get());
   EXPECT_EQ(0, changes->GetLength());

   // A change elsewhere leaves these paths unchanged: the journal's quick test answers.
   machine->Change([](ServedMachine& m) { m.owner = Plexo::MoRef::Create(MachineType(), "other"); },
                   {{ASSIGN, "owner"}});
   Answer answer = Ask(*machine, current, query);
   EXPECT_EQ(current, answer.version);
   EXPECT_FALSE(answer.arraysSet);
   // Both counts come from the first query. Neither later query ran a getter, so an unchanged
   // answer costs no property reads.
   EXPECT_EQ(1, machine->Calls("config"));
   EXPECT_EQ(1, machine->Calls("name"));
}

// Each case records two paths in one Change and states the entries expected for a given mix of
// requested paths, filter and partial.
TEST_F(PropertyChangesTest, ChangesOfOneBatchAreReportedByTheirOutermostPath)
{
   struct Case {
      std::vector<std::pair<int32_t, std::string>> recorded;
      Query query;
      std::string entries;
   };
   Query nested;
   nested.paths = Paths({"config", "config.name"});
   Query nestedPartial = nested;
   nestedPartial.partial = true;
   Query filtered;
   filtered.paths = Paths({"config.cpu", "config.memory"});
   filtered.filter = true;
   filtered.partial = true;
   Query whole = filtered;
   whole.partial = false;
   Query nestedFiltered = nestedPartial;
   nestedFiltered.filter = true;
   // Recording config.name and config.uuid shows the difference: without partial they fold into
   // one "config" entry, with partial they stay two. For config.cpu.count under a request for
   // config.cpu, dropping partial lifts the entry to "config.cpu" with the whole Cpu.
   const Case cases[] = {
      {{{ASSIGN, "config"}, {ASSIGN, "config.name"}}, nested, "config assign providertest.Config"},
      {{{ASSIGN, "config.name"}, {ASSIGN, "config.uuid"}}, nested, "config assign providertest.Config"},
      {{{ASSIGN, "config.name"}, {ASSIGN, "config.uuid"}}, nestedPartial,
       "config.name assign vm-b, config.uuid assign u-1"},
      {{{ASSIGN, "config.cpu.count"}, {ASSIGN, "config.memory.size"}}, filtered,
       "config.cpu.count assign 4, config.memory.size assign 2048"},
      {{{ASSIGN, "config.cpu.count"}, {ASSIGN, "config.memory.size"}}, whole,
       "config.cpu assign providertest.Cpu, config.memory assign providertest.Memory"},
      {{{ASSIGN, "config.name"}, {ASSIGN, "config.uuid"}}, nestedFiltered,
       "config.name assign vm-b, config.uuid assign u-1"},
   };
   int32_t index = 0;
   for (const Case& c : cases) {
      // A new machine per case keeps the getter counts and the journal of one case out of the
      // next.
      Ref<ServedMachine> served = Make<ServedMachine>("m-batch-" + std::to_string(index++));
      int64_t base = Base(*served);
      // The callback alters just the name in every case; the recorded list decides what is
      // reported. Values such as 4 or u-1 come from the configuration Make installed.
      served->Change([](ServedMachine& m) { m.config->SetName("vm-b"); }, c.recorded);
      Answer answer = Ask(*served, base, c.query);
      EXPECT_LT(base, answer.version) << c.entries;
      EXPECT_EQ(c.entries, answer.entries);
      EXPECT_EQ(1, served->Calls("config")) << c.entries;
   }
}

TEST_F(PropertyChangesTest, ElementChangesAreAddedRemovedOrGone)
{
   Ref<Plexo::DataArray<ProviderTest::Disk>> disks(ProviderTest::Disk::CreateArray());
   disks->Append(MakeDisk("d1", 10).Get());
   disks->Append(MakeDisk("d2", 20).Get());
   machine->Change([&](ServedMachine& m) { m.disks = disks; }, {{ASSIGN, "disks"}});
   // Taken after the array is assigned, so the query sees the two element changes and not the
   // assignment of disks as a whole.
   int64_t base = Base(*machine);
   machine->Change(
      [](ServedMachine& m) {
         m.disks->EraseAt(0);
         m.disks->Append(MakeDisk("d3", 30).Get());
      },
      {{REMOVE, "disks[\"d1\"]"}, {ADD, "disks[\"d3\"]"}});
   Query query;
   query.paths = Paths({"disks"});
   query.partial = true;
   Answer answer = Ask(*machine, base, query);
   EXPECT_EQ("disks[\"d1\"] remove, disks[\"d3\"] add providertest.Disk", answer.entries);

   // A path asked for by itself whose element went away.
   query.paths = Paths({"disks[\"d1\"]", "disks[\"d2\"].capacity"});
   answer = Ask(*machine, 0, query);
   EXPECT_EQ("disks[\"d1\"] indirectRemove unset, disks[\"d2\"].capacity assign 20", answer.entries);
}

TEST_F(PropertyChangesTest, AFailingGetterMakesEveryReportedPathOfItsPropertyMissing)
{
   int64_t base = Base(*machine);
   machine->SetGetter("config", Getter::FRAMEWORK_EXCEPTION);
   // The callback does nothing; recording the paths is enough to make the query read these
   // properties.
   machine->Change([](ServedMachine&) {}, {{ASSIGN, "config.name"}, {ASSIGN, "config.uuid"}, {ASSIGN, "name"}});
   Query query;
   query.paths = Paths({"config", "name"});
   query.partial = true;
   Answer answer = Ask(*machine, base, query);
   EXPECT_LT(base, answer.version);
   EXPECT_EQ("name assign alpha, config.name!pandl.fault.SystemError, config.uuid!pandl.fault.SystemError",
             answer.entries);
   // One failed read of config accounts for both missing entries; the getter is not tried again
   // for the second path.
   EXPECT_EQ(1, machine->Calls("config"));

   // A refusing check does the same.
   EnsureServing()->validator->rules = {{"name", Check::REFUSE}};
   // Moving the base to the last answer leaves name as the one newer change. The config getter
   // still fails, but config has no change after this version and so does not appear.
   base = answer.version;
   machine->Change([](ServedMachine&) {}, {{ASSIGN, "name"}});
   EXPECT_EQ("name!pandl.fault.NotSupported", Ask(*machine, base, query).entries);
}

TEST_F(PropertyChangesTest, APathTheCallersVersionDoesNotKnowIsLeftOut)
{
   Query query;
   query.paths = Paths({"config", "name"});
   query.partial = true;
   int64_t base = Base(*machine);
   machine->Change([](ServedMachine& m) { m.config->SetAnnotation("later"); }, {{ASSIGN, "config.annotation"}});
   query.versionId = "1.0";
   Answer old = Ask(*machine, base, query);
   // For a 1.0 caller the annotation change does not count: it gets its own version back and no
   // arrays. The same base asked as 2.0 reports the change.
   EXPECT_EQ(base, old.version);
   EXPECT_FALSE(old.arraysSet);
   query.versionId = "2.0";
   EXPECT_EQ("config.annotation assign later", Ask(*machine, base, query).entries);

   machine->Change([](ServedMachine&) {}, {{ASSIGN, "name"}});
   query.versionId = "1.0";
   // The base still lies before both changes, so the 1.0 caller gets the name change with the
   // annotation silently left out.
   EXPECT_EQ("name assign alpha", Ask(*machine, base, query).entries);
}

// Fault mended: a property whose name is another's followed by a digit sorts
// among the other's paths ("disks", "disks2", "disks[...]"); it gets its
// own read and its own value.
TEST_F(PropertyChangesTest, APropertyNamedLikeAnotherWithADigitKeepsItsOwnValue)
{
   int64_t base = Base(*machine);
   machine->Change(
      [](ServedMachine& m) {
         m.disks = ProviderTest::Disk::CreateArray();
         m.disks->Append(MakeDisk("d1", 10).Get());
         m.disks2 = Plexo::Array<std::string>::FromList({"x", "y"});
      },
      {{ASSIGN, "disks"}, {ASSIGN, "disks2"}});
   Query query;
   query.paths = Paths({"disks", "disks2"});
   EXPECT_EQ("disks assign [1], disks2 assign [2]", Ask(*machine, base, query).entries);
   EXPECT_EQ(1, machine->Calls("disks"));
   EXPECT_EQ(1, machine->Calls("disks2"));

   base = Base(*machine);
   machine->Change([](ServedMachine&) {}, {{ASSIGN, "disks[\"d1\"].capacity"}, {ASSIGN, "disks2"}});
   query.partial = true;
   query.filter = true;
   // Paths compare character by character: after "disks" comes '2' (50) or '[' (91), so disks2
   // sorts between disks and disks["d1"]. Treating all paths that start with "disks" as one
   // property would give disks2 the wrong value.
   EXPECT_EQ("disks2 assign [2], disks[\"d1\"].capacity assign 10", Ask(*machine, base, query).entries);
}

// Holds the object's write lock on a thread of its own until released.
class WriteHolder {
public:
   // Returns once the lock is really held, so a caller can rely on it from the next statement on.
   // Locking and unlocking both happen on the helper thread, and the object must outlive this
   // holder.
   explicit WriteHolder(Plexo::PropertyProviderMixin& object)
      : thread_([this, &object] {
           object.LockWrite();
           std::unique_lock<std::mutex> lock(mutex_);
           held_ = true;
           changed_.notify_all();
           changed_.wait(lock, [this] { return released_; });
           lock.unlock();
           object.Unlock();
        })
   {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate covers both orders: if the thread has already set held_, the wait returns at
      // once and no notification is lost.
      changed_.wait(lock, [this] { return held_; });
   }
   ~WriteHolder()
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         released_ = true;
         changed_.notify_all();
      }
      // Joined after the inner block has given up mutex_. The thread needs that mutex to return
      // from its wait, so joining while holding it would deadlock.
      thread_.join();
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   bool held_ = false;
   bool released_ = false;
   // Has to stay the last member. Members are initialised in declaration order, and the thread
   // uses the mutex, the condition variable and both flags as soon as it starts.
   std::thread thread_;
};

TEST_F(PropertyChangesTest, ValuesCachedOnWriteAnswerWithoutTheLock)
{
   Ref<CachingMachine> cached = Make<CachingMachine>("m-cached");
   int64_t base = Base(*cached);
   cached->Change([](CachingMachine& m) { m.name = "beta"; }, {{ASSIGN, "name"}});
   // The getter ran during Change, before any query.
   EXPECT_EQ(1, cached->Calls("name"));
   Query query;
   query.paths = Paths({"name"});
   Answer answer;
   {
      std::unique_ptr<WriteHolder> holder(new WriteHolder(*cached));
      std::future<void> done = std::async(std::launch::async, [&] { answer = Ask(*cached, base, query); });
      EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
      // Released before waiting again: a query that did need the lock can then finish, and the
      // test fails on the timeout instead of hanging. The future's destructor would block in the
      // same way, as it runs before the holder's.
      holder.reset();
      done.wait();
   }
   EXPECT_EQ("name assign beta", answer.entries);
   // Still the one read made by Change, so the query was answered from the cached value.
   EXPECT_EQ(1, cached->Calls("name"));
   EXPECT_EQ(0, cached->UnlockedCalls());
}

TEST(PropertyChangesTracingTest, TasksAndTheTaskManagerAreTraced)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The statement runs in a child process, so the host API types registered there are unknown to
   // this one, which the check after it depends on. The combined result travels back as the exit
   // code.
   EXPECT_EXIT(
      {
         PlexoTest::RegisterHostApiTestPackage();
         EnsureServing();
         auto moRef = [](const char* type) {
            return Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType(type)),
                                        "x");
         };
         bool traced = Plexo::IsTracedObject(moRef("zeb.Task").Get()) &&
                       Plexo::IsTracedObject(moRef("zeb.TaskManager").Get()) &&
                       !Plexo::IsTracedObject(moRef("providertest.Machine").Get()) &&
                       !Plexo::IsTracedObject(nullptr);
         std::exit(traced ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
   // Without the host API's types nothing is traced.
   EnsureServing();
   EXPECT_FALSE(Plexo::IsTracedObject(Plexo::MoRef::Create(MachineType(), "y").Get()));
}

// A task of the host API's type, for the traced log level.
class TaskObject : public Plexo::ManagedObjectImpl {
public:
   explicit TaskObject(const std::string& id) : Plexo::ManagedObjectImpl(id, 0) {}
   Plexo::ManagedObjectType* GetManagedType() override
   {
      // The type is looked up by name on each call, so the host API package has to be registered
      // before a TaskObject is put to use.
      return Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType("zeb.Task"));
   }
};

TEST(PropertyChangesDeathTest, AnEmptyRequestIsFatalAndTasksLogAtVerbose)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The patterns follow log order: the call line, the error, then the assertion. For a task the
   // call line already appears at verbose level.
   OVO_EXPECT_PANIC(
      {
         PlexoTest::RegisterHostApiTestPackage();
         EnsureServing();
         Plexo::GetPropertyProviderLogger()->level = Lattix::Service::LOG_VERBOSE;
         Ref<TaskObject> task(new TaskObject("t-1"));
         Ref<Plexo::DataArray<Change>> changes;
         Ref<Plexo::DataArray<MissingProperty>> missing;
         task->_GetChanges(0, PropertyPathSet(), false, false, changes, missing);
      },
      "verbose .*\\[_GetChanges\\] _GetChanges called on t-1 with version 0.*"
      "error .*_GetChanges received an empty property set.*ASSERT .*PropertyProviderChanges.cpp");
   // An ordinary machine is not traced, so its call line is written at trivia level and the logger
   // has to be opened that far to see it.
   OVO_EXPECT_PANIC(
      {
         EnsureServing();
         Plexo::GetPropertyProviderLogger()->level = Lattix::Service::LOG_TRIVIA;
         Ref<ServedMachine> plain(new ServedMachine("m-plain"));
         Ref<Plexo::DataArray<Change>> changes;
         Ref<Plexo::DataArray<MissingProperty>> missing;
         plain->_GetChanges(3, PropertyPathSet(), false, false, changes, missing);
      },
      "trivia .*\\[_GetChanges\\] _GetChanges called on m-plain with version 3.*ASSERT .*PropertyProviderChanges.cpp");
}

} // namespace
