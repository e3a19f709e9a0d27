/*
 * Drives the VM side of the host layer in three ways and checks what comes out of it. Handmade
 * property updates go through ProcessUpdates into a recording cache and a monitor callback, and
 * the cached configuration is then read back. Single operations run against an adapter that holds
 * prepared answers and faults by call name and records each call it gets. The memory overhead
 * query also depends on the process-wide host object, which has to be installed and given a
 * capability before the query can reach the adapter. The helpers at the top build the updates that
 * the listener and overhead fixtures feed in.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/inventory/hal/HalHost.h"
#include "agent/inventory/hal/HalVm.h"
#include "common/YoxConfig.h"
#include "plexo/propertyCollector/PropertyCache.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/hal/HalConnectionFixture.h"

namespace {

using HalTest::ReadOf;
using HalTest::RefOf;
using Lattix::Ref;
using Plexo::Core::PropertyCollector;
using Kind = PropertyCollector::ObjectUpdate::Kind;
using Op = PropertyCollector::Change::Op;
using Updates = OvoHalPropertyListener::ObjectUpdates;

// Without a value the change's val field is left unset rather than set to null. ReportCapability
// relies on this to report a capability that is not there.
Ref<PropertyCollector::Change> MakeChange(const std::string& name, Op op, Plexo::Any* value = nullptr)
{
   Ref<PropertyCollector::Change> change(PropertyCollector::Change::Create());
   change->SetName(name);
   change->SetOp(op);
   if (value != nullptr) {
      change->SetVal(value);
   }
   return change;
}

// The change set is set even when changes is empty, while the missing set is set only when there
// are paths for it. A case that needs an update with no change set at all therefore has to unset
// it afterwards, as the vm-5 case does.
Ref<PropertyCollector::ObjectUpdate> MakeUpdate(Kind kind, const std::string& moId,
                                                const std::vector<Ref<PropertyCollector::Change>>& changes,
                                                const std::vector<std::string>& missing = {})
{
   Ref<PropertyCollector::ObjectUpdate> update(PropertyCollector::ObjectUpdate::Create());
   update->SetKind(kind);
   update->SetObj(RefOf<Zeb::VirtualMachine>(moId).Get());
   Ref<Plexo::DataArray<PropertyCollector::Change>> set(Plexo::DataArray<PropertyCollector::Change>::Create());
   for (const auto& change : changes) {
      set->Append(change.Get());
   }
   update->SetChangeSet(set.Get());
   if (!missing.empty()) {
      Ref<Plexo::DataArray<PropertyCollector::MissingProperty>> absent(
         Plexo::DataArray<PropertyCollector::MissingProperty>::Create());
      for (const std::string& path : missing) {
         Ref<PropertyCollector::MissingProperty> property(PropertyCollector::MissingProperty::Create());
         property->SetPath(path);
         // A missing property carries a fault beside its path. The recording cache reads neither
         // of them, it only counts the entries.
         Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
         property->SetFault(fault.Get());
         absent->Append(property.Get());
      }
      update->SetMissingSet(absent.Get());
   }
   return update;
}

Ref<Zeb::Vm::ConfigInfo> MakeConfig(const std::string& name)
{
   Ref<Zeb::Vm::ConfigInfo> config(Zeb::Vm::ConfigInfo::Create());
   config->SetName(name);
   return config;
}

// The names of an update's changes, in order.
std::vector<std::string> NamesOf(PropertyCollector::ObjectUpdate* update)
{
   std::vector<std::string> names;
   // An unset change set and an empty one both come back as an empty list, so a comparison of
   // names cannot tell them apart.
   if (!update->IsSetChangeSet()) {
      return names;
   }
   for (int32_t i = 0; i < update->GetChangeSet()->GetLength(); ++i) {
      names.push_back(update->GetChangeSet()->GetAt(i)->GetName());
   }
   return names;
}

// A real cache that remembers what each ApplyUpdates got, as it got it.
class RecordingCache : public Plexo::PropertyCache, public Lattix::ObjectImpl {
public:
   // CreatePropertyCache hands the cache back through its second argument. The reads, updates and
   // listeners below are forwarded to it, so a configuration fed in by an update can really be
   // read back.
   RecordingCache() { Plexo::CreatePropertyCache(true, real_); }

   // Writes one line of text per update: object id, kind as a number, change names, then the count
   // of missing properties. A modify of vm-2 that holds only config gives "vm-2 0 config", an
   // enter of vm-5 without changes gives "vm-5 1", and a leave of vm-2 gives "vm-2 2". The text is
   // made before the batch is forwarded, so nothing the real cache does to the updates can show in
   // it.
   void ApplyUpdates(ObjectUpdateArray* updates) override
   {
      std::vector<std::string> batch;
      for (int32_t i = 0; i < updates->GetLength(); ++i) {
         PropertyCollector::ObjectUpdate* update = updates->GetAt(i);
         std::string text = update->GetObj()->GetId() + " " + std::to_string(static_cast<int32_t>(update->GetKind()));
         for (const std::string& name : NamesOf(update)) {
            text += " " + name;
         }
         if (update->IsSetMissingSet()) {
            text += " missing:" + std::to_string(update->GetMissingSet()->GetLength());
         }
         batch.push_back(text);
      }
      applied.push_back(batch);
      real_->ApplyUpdates(updates);
   }

   // While substitute is set it answers for every object and property, whatever the real cache
   // holds. That is how a test puts a value of the wrong type under a path.
   void GetProperty(const std::string& objectId, const std::string& propertyName, Ref<Plexo::Any>& out) override
   {
      if (substitute) {
         out = substitute;
         return;
      }
      real_->GetProperty(objectId, propertyName, out);
   }

   void AddListener(const Listener& listener) override { real_->AddListener(listener); }

   // One entry per ApplyUpdates call, each with one line per update. An empty outer list thus
   // means the cache was not called, which differs from a call with an empty batch.
   std::vector<std::vector<std::string>> applied;
   Ref<Plexo::Any> substitute;

protected:
   // Protected, so that code outside the class can neither put the object on the stack nor delete
   // it directly; the fixture holds it through a Ref.
   ~RecordingCache() override = default;

private:
   Ref<Plexo::PropertyCache> real_;
};

// Gives each test its own HalVmImpl over a recording cache, apart from the process's VM object, so
// cached values do not pass from one test to the next. Tests that go through HalVm::GetListener
// use the shared object instead.
class HalVmListenerTest : public HalTest::HalConnectionTest {
protected:
   void SetUp() override
   {
      HalConnectionTest::SetUp();
      cache_ = new RecordingCache;
      // The callback keeps the batch itself, so that it can be compared by pointer later, and also
      // copies its change names at once. The copy shows what the monitor saw during the call, even
      // if the batch were changed afterwards. Both lists grow together, so equal indexes belong to
      // the same batch.
      vm_ = new HalVmImpl(cache_.Get(), [this](Updates* updates) {
         monitored_.push_back(Ref<Updates>(updates));
         std::vector<std::vector<std::string>> names;
         for (int32_t i = 0; i < updates->GetLength(); ++i) {
            names.push_back(NamesOf(updates->GetAt(i)));
         }
         monitoredNames_.push_back(names);
      });
   }

   // Callers often pass Batch(...).Get() straight to ProcessUpdates. The temporary Ref lives until
   // that full expression ends, so the batch stays valid for the whole call.
   Ref<Updates> Batch(const std::vector<Ref<PropertyCollector::ObjectUpdate>>& updates)
   {
      Ref<Updates> batch(Updates::Create());
      for (const auto& update : updates) {
         batch->Append(update.Get());
      }
      return batch;
   }

   Ref<RecordingCache> cache_;
   Ref<HalVmImpl> vm_;
   std::vector<Ref<Updates>> monitored_;
   std::vector<std::vector<std::vector<std::string>>> monitoredNames_;
};

TEST_F(HalVmListenerTest, TheFilterFollowsEveryVmOfTheFolderWithTenPaths)
{
   Ref<PropertyCollector::FilterSpec> spec;
   HalVm::GetListener()->GetFilterSpec(spec);
   ASSERT_TRUE(spec);
   // The length is asserted before GetAt(0), here and for the object and select sets below, so
   // that a wrong count ends the test instead of reading past the end.
   ASSERT_EQ(1, spec->GetPropSet()->GetLength());
   PropertyCollector::PropertySpec* property = spec->GetPropSet()->GetAt(0);
   EXPECT_EQ("VirtualMachine", property->GetTypeField());
   EXPECT_FALSE(property->GetAll());
   const std::vector<std::string> paths = {"runtime",
                                           "config",
                                           "capability",
                                           "guestHeartbeatStatus",
                                           "storage.perDatastoreUsage",
                                           "guest",
                                           "guest.appHeartbeatStatus",
                                           "runtime.onlineStandby",
                                           "guest.appState",
                                           "guest.guestKernelCrashed"};
   // Count and order are both compared, so adding, dropping or moving a path in the filter means
   // changing this list as well.
   ASSERT_EQ(static_cast<int32_t>(paths.size()), property->GetPathSet()->GetLength());
   for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(paths[i], property->GetPathSet()->GetAt(static_cast<int32_t>(i))) << i;
   }

   ASSERT_EQ(1, spec->GetObjectSet()->GetLength());
   PropertyCollector::ObjectSpec* object = spec->GetObjectSet()->GetAt(0);
   EXPECT_EQ("group-v3", object->GetObj()->GetId());
   EXPECT_EQ(Zeb::Folder::GetStaticType(), object->GetObj()->GetManagedType());
   // The folder is skipped and the traversal along childEntity is not, so the filter selects the
   // children of the folder and not the folder itself.
   EXPECT_TRUE(object->GetSkip());
   ASSERT_EQ(1, object->GetSelectSet()->GetLength());
   // The select set holds a more general type. The cast gives null for any other kind of
   // selection, which the assertion catches before the fields are read.
   auto* traversal = dynamic_cast<PropertyCollector::TraversalSpec*>(object->GetSelectSet()->GetAt(0));
   ASSERT_NE(nullptr, traversal);
   EXPECT_EQ("children", traversal->GetName());
   EXPECT_EQ("Folder", traversal->GetTypeField());
   EXPECT_EQ("childEntity", traversal->GetPath());
   EXPECT_FALSE(traversal->GetSkip());
   // Empty: the traversal does not recurse.
   EXPECT_TRUE(!traversal->IsSetSelectSet() || traversal->GetSelectSet()->GetLength() == 0);

   // Built anew each time: a second filter description is another object.
   Ref<PropertyCollector::FilterSpec> again;
   HalVm::GetListener()->GetFilterSpec(again);
   EXPECT_NE(spec.Get(), again.Get());
}

// The process's VM object is the listener the connection registers, so what
// the filter brings is what the cached read answers.
TEST_F(HalVmListenerTest, TheProcessObjectIsBothListenerAndOperations)
{
   // The VM object is reached here as HalVm and there as a listener. The cast finds the listener
   // part of the same object, so equal pointers prove that there is one object and not a pair that
   // would have to share a cache.
   HalVm& vm = HalVm::GetInstance();
   EXPECT_EQ(HalVm::GetListener(), dynamic_cast<OvoHalPropertyListener*>(&vm));
   EXPECT_EQ(HalVm::GetListener(), HalVm::GetListener());
   EXPECT_EQ(HalHost::GetListener(), dynamic_cast<OvoHalPropertyListener*>(&HalHost::GetInstance()));

   // This goes into the object shared by the whole process, so what it caches may outlive the
   // test. The id vm-process-1 is used by no other case here.
   Ref<Zeb::Vm::ConfigInfo> config = MakeConfig("through the process object");
   HalVm::GetListener()->ProcessUpdates(
      Batch({MakeUpdate(Kind::enter, "vm-process-1", {MakeChange("config", Op::assign, config.Get())})}).Get());
   Ref<Zeb::Vm::ConfigInfo> out;
   vm.GetCachedConfig("vm-process-1", out);
   ASSERT_TRUE(out);
   EXPECT_EQ("through the process object", out->GetName());
}

// The listener reads the setting at each call: the same pointer changes its answer as soon as the
// string changes. The first check runs before anything is set here and expects true, and the last
// SetString puts true back for the tests that follow.
TEST_F(HalVmListenerTest, PartialUpdatesFollowTheConfiguration)
{
   OvoHalPropertyListener* listener = HalVm::GetListener();
   EXPECT_TRUE(listener->WantsPartialUpdates());
   YoxConfig::SetString("ovo.partialVmUpdates", "false");
   EXPECT_FALSE(listener->WantsPartialUpdates());
   YoxConfig::SetString("ovo.partialVmUpdates", "true");
   EXPECT_TRUE(listener->WantsPartialUpdates());
}

// The filter needs the connection to find the VM folder. The fault is HostCommunication here,
// while the operations on a VM throw HostNotReachable in the same state, so a caller cannot catch
// one type for both.
TEST_F(HalVmListenerTest, TheFilterSpecWithoutAFolderIsACommunicationFault)
{
   Disconnect();
   Ref<PropertyCollector::FilterSpec> spec;
   EXPECT_THROW(HalVm::GetListener()->GetFilterSpec(spec), Plexo::Fault::HostCommunication::Exception);
}

// What reaches the cache per batch; the monitor always gets the batch itself.
TEST_F(HalVmListenerTest, PerDatastoreUsageStaysOutOfTheCache)
{
   // The storage value stands for the parent path, which must pass whole although it is a prefix
   // of the filtered one.
   Ref<Zeb::Vm::StorageInfo> storage(Zeb::Vm::StorageInfo::Create());
   Ref<Zeb::Vm::ConfigInfo> config = MakeConfig("vm one");
   struct Case {
      const char* name;
      std::vector<Ref<PropertyCollector::ObjectUpdate>> updates;
      // One line per update the cache got; no batch at all when empty.
      std::vector<std::string> cached;
   };
   // A change is held back when its path is storage.perDatastoreUsage or continues it with a
   // bracket or a dot. Of the three changes for vm-2 two go, which leaves "vm-2 0 config". An
   // update that loses all its changes is dropped too, as vm-1 and vm-6 are, unless it is a leave
   // or has missing properties. If no update remains, the cache is not called at all.
   const std::vector<Case> cases = {
      {"only per-datastore usage, modify",
       {MakeUpdate(Kind::modify, "vm-1", {MakeChange("storage.perDatastoreUsage", Op::assign)})},
       {}},
      {"indexed and dotted sub-paths",
       {MakeUpdate(Kind::modify, "vm-2",
                   {MakeChange("storage.perDatastoreUsage[\"ds-1\"]", Op::assign),
                    MakeChange("storage.perDatastoreUsage.committed", Op::assign),
                    MakeChange("config", Op::assign, config.Get())})},
       {"vm-2 0 config"}},
      {"the whole storage passes",
       {MakeUpdate(Kind::enter, "vm-3", {MakeChange("storage", Op::assign, storage.Get())})},
       {"vm-3 1 storage"}},
      {"a leave still reaches the cache, empty",
       {MakeUpdate(Kind::leave, "vm-2", {MakeChange("storage.perDatastoreUsage", Op::remove)})},
       {"vm-2 2"}},
      {"missing properties keep the update",
       {MakeUpdate(Kind::modify, "vm-4", {MakeChange("storage.perDatastoreUsage", Op::assign)}, {"guest"})},
       {"vm-4 0 missing:1"}},
      {"an update without a change set passes",
       {[] {
          // MakeUpdate has set an empty change set, which is removed here. The case then shows
          // that an update that never had changes is not taken for one whose changes were all
          // filtered out.
          Ref<PropertyCollector::ObjectUpdate> update = MakeUpdate(Kind::enter, "vm-5", {});
          update->UnsetChangeSet();
          return update;
       }()},
       {"vm-5 1"}},
      {"a mixed set keeps the others",
       {MakeUpdate(Kind::modify, "vm-6", {MakeChange("storage.perDatastoreUsage", Op::assign)}),
        MakeUpdate(Kind::enter, "vm-7", {MakeChange("config", Op::assign, config.Get())})},
       {"vm-7 1 config"}},
   };
   for (const Case& entry : cases) {
      // The recordings are emptied for each case so that the counts of one below concern this
      // batch alone. The real cache behind them is not reset and keeps what earlier cases put in.
      cache_->applied.clear();
      monitored_.clear();
      monitoredNames_.clear();
      Ref<Updates> batch = Batch(entry.updates);
      // The names are read before the call, since filtering in place would change the very objects
      // that entry.updates refers to.
      std::vector<std::vector<std::string>> before;
      for (const auto& update : entry.updates) {
         before.push_back(NamesOf(update.Get()));
      }
      vm_->ProcessUpdates(batch.Get());

      if (entry.cached.empty()) {
         EXPECT_TRUE(cache_->applied.empty()) << entry.name;
      } else {
         // Asserted rather than expected, because the next line indexes the first batch.
         ASSERT_EQ(1u, cache_->applied.size()) << entry.name;
         EXPECT_EQ(entry.cached, cache_->applied[0]) << entry.name;
      }
      ASSERT_EQ(1u, monitored_.size()) << entry.name;
      EXPECT_EQ(batch.Get(), monitored_[0].Get()) << entry.name;
      // The batch the monitor gets is the one that came, untouched by the cache.
      EXPECT_EQ(before, monitoredNames_[0]) << entry.name;
      // The callback saw the batch in the middle of the call; this looks again after it has
      // returned, so changes made late in ProcessUpdates are caught as well.
      for (int32_t i = 0; i < batch->GetLength(); ++i) {
         EXPECT_EQ(before[static_cast<size_t>(i)], NamesOf(batch->GetAt(i))) << entry.name;
      }
   }
}

TEST_F(HalVmListenerTest, FilteredChangesAreLoggedAtTrivia)
{
   // The capture has to exist before the updates are processed. The changes carry no values, so
   // logging must also cope with a change whose val is unset.
   OvoTest::CapturedLog log;
   Ref<Updates> batch = Batch({MakeUpdate(Kind::modify, "vm-1",
                                          {MakeChange("runtime.powerState", Op::assign),
                                           MakeChange("storage.perDatastoreUsage", Op::assign)})});
   vm_->ProcessUpdates(batch.Get());
   // Op::assign prints as 2. Both incoming paths are logged before the line about the filtered
   // one, and the check after this makes sure that runtime.powerState gets no such line.
   HalTest::ExpectLinesInOrder(log.Text(),
                               {"propertyPath runtime.powerState with op 2 ",
                                "propertyPath storage.perDatastoreUsage with op 2 ",
                                "Filtered propertyPath storage.perDatastoreUsage with op 2 "},
                               "trivia");
   EXPECT_EQ(std::string::npos, log.Text().find("Filtered propertyPath runtime"));
}

TEST_F(HalVmListenerTest, TheCachedConfigIsTheLastOneTheFilterBrought)
{
   Ref<Zeb::Vm::ConfigInfo> first = MakeConfig("first");
   Ref<Zeb::Vm::ConfigInfo> second = MakeConfig("second");
   // Enter puts the first configuration in the cache, and the modify for the same id then replaces
   // it as a whole, because its path is config and not a part of it.
   vm_->ProcessUpdates(Batch({MakeUpdate(Kind::enter, "vm-8", {MakeChange("config", Op::assign, first.Get())})}).Get());
   vm_->ProcessUpdates(
      Batch({MakeUpdate(Kind::modify, "vm-8", {MakeChange("config", Op::assign, second.Get())})}).Get());

   Ref<Zeb::Vm::ConfigInfo> out;
   vm_->GetCachedConfig("vm-8", out);
   ASSERT_TRUE(out);
   EXPECT_EQ("second", out->GetName());
   // The cached read gives an equal configuration but not the object the update carried, so
   // callers must compare contents and not pointers.
   EXPECT_NE(second.Get(), out.Get());

   // Nothing cached: the caller's value stays.
   Ref<Zeb::Vm::ConfigInfo> kept = MakeConfig("kept");
   // Both refs point to one object, so the pointer comparison shows whether the call replaced or
   // cleared the caller's ref. A caller that needs to notice a missing configuration has to pass
   // in an empty one.
   Ref<Zeb::Vm::ConfigInfo> unknown = kept;
   vm_->GetCachedConfig("vm-unknown", unknown);
   EXPECT_EQ(kept.Get(), unknown.Get());

   // A value of another type is a type mismatch.
   cache_->substitute = Plexo::BoxValue(std::string("not a config"));
   EXPECT_THROW(vm_->GetCachedConfig("vm-8", out), Lattix::TypeMismatchException);
}

// The VM object is made without a cache or a monitor callback here, since the operations tested go
// to the host and not to cached properties.
class HalVmOperationsTest : public HalTest::HalConnectionTest {
protected:
   void SetUp() override
   {
      HalConnectionTest::SetUp();
      vm_ = new HalVmImpl;
   }

   Ref<HalVmImpl> vm_;
};

TEST_F(HalVmOperationsTest, EachOperationMakesItsOneCall)
{
   // These objects are the answers the adapter gives. The checks compare pointers, so an operation
   // must hand on the very object it received. The table below captures the locals by reference,
   // so they are declared before it.
   Ref<Plexo::MoRef> hostTask = RefOf<Zeb::Task>("task-17");
   Ref<Zeb::Vm::ConfigSpec> spec(Zeb::Vm::ConfigSpec::Create());
   spec->SetName("renamed");
   Ref<Zeb::Vm::RuntimeInfo> runtime(Zeb::Vm::RuntimeInfo::Create());
   Ref<Zeb::Vm::StorageInfo> storage(Zeb::Vm::StorageInfo::Create());
   Ref<Zeb::Vm::Summary> summary(Zeb::Vm::Summary::Create());
   Ref<Zeb::Vm::ConfigInfo> config = MakeConfig("read");
   Ref<Plexo::MoRef> pool = RefOf<Zeb::ResourcePool>("resgroup-4");

   Ref<Plexo::MoRef> task;
   Ref<Plexo::Any> configOut;
   Ref<Plexo::MoRef> poolOut;
   Ref<Zeb::Vm::RuntimeInfo> runtimeOut;
   Ref<Zeb::Vm::StorageInfo> storageOut;
   Ref<Zeb::Vm::Summary> summaryOut;
   // The wire text is the key under which the answer is stored and must also appear in the
   // recorded call. The result function runs after the call and looks at the out variable that the
   // call filled.
   struct Case {
      const char* name;
      std::string wire;
      Plexo::Any* answer;
      std::function<void()> call;
      // Pieces of the call's dump, in order; each argument as sent.
      std::vector<std::string> arguments;
      std::function<bool()> result;
   };
   const std::vector<Case> cases = {
      {"power on without a host", "PowerOnVM_Task", hostTask.Get(), [&] { vm_->PowerOn("vm-1", task); },
       {"host: (null)"}, [&] { return task.Get() == hostTask.Get(); }},
      {"power off", "PowerOffVM_Task", hostTask.Get(), [&] { vm_->PowerOff("vm-1", task); }, {},
       [&] { return task.Get() == hostTask.Get(); }},
      {"reset", "ResetVM_Task", hostTask.Get(), [&] { vm_->Reset("vm-1", task); }, {},
       [&] { return task.Get() == hostTask.Get(); }},
      {"screenshot", "CreateScreenshot_Task", hostTask.Get(), [&] { vm_->CreateScreenshot("vm-1", task); }, {},
       [&] { return task.Get() == hostTask.Get(); }},
      {"reconfigure", "ReconfigVM_Task", hostTask.Get(), [&] { vm_->Reconfigure("vm-1", spec.Get(), task); },
       {"spec: ", "renamed"}, [&] { return task.Get() == hostTask.Get(); }},
      {"guest shutdown nulls the task", "ShutdownGuest", nullptr,
       [&] {
          // The loop clears task before each call. Without this line the result would be null even
          // if ShutdownGuest left the argument alone.
          task = hostTask;
          vm_->ShutdownGuest("vm-1", task);
       },
       {}, [&] { return !task; }},
      {"guest shutdown without a task", "ShutdownGuest", nullptr, [&] { vm_->ShutdownGuest("vm-1"); }, {},
       [] { return true; }},
      {"terminate", "TerminateVM", nullptr, [&] { vm_->Terminate("vm-1"); }, {}, [] { return true; }},
      {"unregister", "UnregisterVM", nullptr, [&] { vm_->Unregister("vm-1"); }, {}, [] { return true; }},
      {"failover completed", "ReportFailoverCompleted", nullptr, [&] { vm_->ReportFailoverCompleted("vm-1"); }, {},
       [] { return true; }},
      {"answer", "AnswerVM", nullptr, [&] { vm_->AnswerQuestion("vm-1", "question-3", "choice 1"); },
       {"questionId: ", "question-3", "answerChoice: ", "choice 1"}, [] { return true; }},
      {"reload", "Reload", nullptr, [&] { vm_->Reload("vm-1"); }, {}, [] { return true; }},
      {"runtime", ReadOf<Zeb::VirtualMachine>("runtime"), runtime.Get(), [&] { vm_->GetRuntime("vm-1", runtimeOut); },
       {}, [&] { return runtimeOut.Get() == runtime.Get(); }},
      {"storage", ReadOf<Zeb::VirtualMachine>("storage"), storage.Get(), [&] { vm_->GetStorage("vm-1", storageOut); },
       {}, [&] { return storageOut.Get() == storage.Get(); }},
      {"summary", ReadOf<Zeb::VirtualMachine>("summary"), summary.Get(), [&] { vm_->GetSummary("vm-1", summaryOut); },
       {}, [&] { return summaryOut.Get() == summary.Get(); }},
      {"config", ReadOf<Zeb::VirtualMachine>("config"), config.Get(), [&] { vm_->GetConfig("vm-1", configOut); }, {},
       [&] { return configOut.Get() == config.Get(); }},
      {"resource pool", ReadOf<Zeb::VirtualMachine>("resourcePool"), pool.Get(),
       [&] { vm_->GetResourcePool("vm-1", poolOut); }, {}, [&] { return poolOut.Get() == pool.Get(); }},
   };
   for (const Case& entry : cases) {
      // Old calls go first, because OnlyCall is meant for a single recorded call, and the answer
      // must be in place before the operation runs. Clearing task keeps the reference from power
      // off, for example, from making the reset case pass.
      adapter_->ClearCalls();
      adapter_->Answer(entry.wire, entry.answer);
      task = nullptr;
      entry.call();
      std::string call = OnlyCall();
      // Position 0 means that the dump starts with the object id. The space after it keeps an id
      // such as vm-10 from matching, and the quotes in the next check do the same for longer call
      // names.
      EXPECT_EQ(0u, call.find("vm-1 ")) << entry.name << ": " << call;
      EXPECT_NE(std::string::npos, call.find("\"" + entry.wire + "\"")) << entry.name << ": " << call;
      HalTest::ExpectLinesInOrder(call, entry.arguments, entry.name);
      EXPECT_TRUE(entry.result()) << entry.name;
   }
}

// The fault type set on the host comes through unchanged, both for a call that returns a task and
// for one that returns nothing. The task ref stays empty when the call throws.
TEST_F(HalVmOperationsTest, HostFaultsReachTheCallerAsTheirOwn)
{
   Ref<Zeb::Fault::InvalidPowerState> fault(Zeb::Fault::InvalidPowerState::Create());
   adapter_->Fault("PowerOnVM_Task", fault.Get());
   Ref<Plexo::MoRef> task;
   EXPECT_THROW(vm_->PowerOn("vm-1", task), Zeb::Fault::InvalidPowerState::Exception);
   EXPECT_FALSE(task);
   adapter_->Fault("UnregisterVM", fault.Get());
   EXPECT_THROW(vm_->Unregister("vm-1"), Zeb::Fault::InvalidPowerState::Exception);
}

TEST_F(HalVmOperationsTest, TheGuestHeartbeatReadKeepsUnsetFieldsUnset)
{
   // The overall status and the guest information are two separate reads, so each needs its own
   // answer.
   adapter_->Answer(ReadOf<Zeb::VirtualMachine>("guestHeartbeatStatus"),
                    Plexo::BoxValue(Zeb::ManagedEntity::Status::yellow).Get());
   Ref<Zeb::Vm::GuestInfo> guest(Zeb::Vm::GuestInfo::Create());
   guest->SetAppHeartbeatStatus("appStatusGreen");
   guest->SetGuestKernelCrashed(false);
   adapter_->Answer(ReadOf<Zeb::VirtualMachine>("guest"), guest.Get());

   // The starting values differ from the expected ones, so that each assignment shows. The guest
   // information sets only the heartbeat and the crash flag: tools goes from 4 to empty and
   // appState loses "stale". The crash flag must come back as a set false, which is not the same
   // as unset.
   Zeb::ManagedEntity::Status status = Zeb::ManagedEntity::Status::gray;
   std::optional<std::string> appHeartbeat;
   std::optional<int32_t> tools = 4;
   std::optional<std::string> appState = std::string("stale");
   std::optional<bool> crashed;
   vm_->GetGuestHeartbeatInfo("vm-1", status, appHeartbeat, tools, appState, crashed);
   EXPECT_EQ(Zeb::ManagedEntity::Status::yellow, status);
   EXPECT_EQ(std::optional<std::string>("appStatusGreen"), appHeartbeat);
   EXPECT_FALSE(tools);
   EXPECT_FALSE(appState);
   EXPECT_EQ(std::optional<bool>(false), crashed);

   // Without guest information the caller's values stay.
   adapter_->Answer(ReadOf<Zeb::VirtualMachine>("guest"), nullptr);
   // The first call emptied these two, so they are filled again to show that a null guest leaves
   // them alone. The heartbeat still holds the value of the first call.
   tools = 4;
   appState = std::string("stale");
   vm_->GetGuestHeartbeatInfo("vm-1", status, appHeartbeat, tools, appState, crashed);
   EXPECT_EQ(std::optional<int32_t>(4), tools);
   EXPECT_EQ(std::optional<std::string>("stale"), appState);
   EXPECT_EQ(std::optional<std::string>("appStatusGreen"), appHeartbeat);
}

TEST_F(HalVmOperationsTest, EveryOperationWhileDisconnectedFailsBeforeAnyTraffic)
{
   Disconnect();
   Ref<Plexo::MoRef> task;
   Ref<Plexo::Any> config;
   Ref<Plexo::MoRef> pool;
   Ref<Zeb::Vm::RuntimeInfo> runtime;
   Ref<Zeb::Vm::StorageInfo> storage;
   Ref<Zeb::Vm::Summary> summary;
   Ref<Zeb::Vm::Summary::ConfigSummary> configSummary;
   Zeb::ManagedEntity::Status status;
   std::optional<std::string> text;
   std::optional<int32_t> number;
   std::optional<bool> flag;
   // The null spec for Reconfigure still ends in HostNotReachable like the rest, so the missing
   // connection counts before the arguments do. GetVmStub is listed too, since it must refuse in
   // the same way.
   const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"PowerOn", [&] { vm_->PowerOn("vm-1", task); }},
      {"PowerOff", [&] { vm_->PowerOff("vm-1", task); }},
      {"Reset", [&] { vm_->Reset("vm-1", task); }},
      {"CreateScreenshot", [&] { vm_->CreateScreenshot("vm-1", task); }},
      {"Reconfigure", [&] { vm_->Reconfigure("vm-1", nullptr, task); }},
      {"ShutdownGuest", [&] { vm_->ShutdownGuest("vm-1", task); }},
      {"Terminate", [&] { vm_->Terminate("vm-1"); }},
      {"Unregister", [&] { vm_->Unregister("vm-1"); }},
      {"ReportFailoverCompleted", [&] { vm_->ReportFailoverCompleted("vm-1"); }},
      {"AnswerQuestion", [&] { vm_->AnswerQuestion("vm-1", "q", "0"); }},
      {"Reload", [&] { vm_->Reload("vm-1"); }},
      {"GetRuntime", [&] { vm_->GetRuntime("vm-1", runtime); }},
      {"GetStorage", [&] { vm_->GetStorage("vm-1", storage); }},
      {"GetSummary", [&] { vm_->GetSummary("vm-1", summary); }},
      {"GetConfig", [&] { vm_->GetConfig("vm-1", config); }},
      {"GetResourcePool", [&] { vm_->GetResourcePool("vm-1", pool); }},
      {"GetVmConfigSummary", [&] { vm_->GetVmConfigSummary("vm-1", configSummary); }},
      {"GetGuestHeartbeatInfo", [&] { vm_->GetGuestHeartbeatInfo("vm-1", status, text, number, text, flag); }},
      {"GetVmStub", [&] { HalVm::GetVmStub("vm-1"); }},
   };
   for (const auto& entry : cases) {
      EXPECT_THROW(entry.second(), Plexo::Fault::HostNotReachable::Exception) << entry.first;
   }
   // The faults have to come from the layer itself: if a call had reached the adapter before
   // failing, it would be recorded here.
   EXPECT_TRUE(adapter_->Calls().empty());
}

// The overhead query takes the capability from HalHost, so this fixture installs a host object of
// its own and feeds it updates the way a connection would. Its callback does nothing, as no test
// here looks at host updates.
class MemoryOverheadTest : public HalTest::HalConnectionTest {
protected:
   void SetUp() override
   {
      HalConnectionTest::SetUp();
      host_ = new HalHostImpl([](OvoHalPropertyListener::ObjectUpdates*) {});
      HalHost::SetInstance(host_.Get());
      vm_ = new HalVmImpl;
   }

   void TearDown() override
   {
      // Takes the host object out of the process-wide slot before the fixture releases it, so that
      // later tests do not get this one.
      HalHost::SetInstance(nullptr);
      HalConnectionTest::TearDown();
   }

   // Three states are possible: true, false, or no value at all. For the last one the capability
   // ref stays null and the change is sent without a value, so the listener still gets an update.
   void ReportCapability(std::optional<bool> supported)
   {
      Ref<Zeb::Host::Capability> capability;
      if (supported) {
         capability = Zeb::Host::Capability::Create();
         capability->SetCpuMemoryResourceConfigurationSupported(*supported);
      }
      Ref<Updates> batch(Updates::Create());
      Ref<PropertyCollector::ObjectUpdate> update(PropertyCollector::ObjectUpdate::Create());
      update->SetKind(Kind::modify);
      // The overhead query must be addressed to this same id, as the test checks at the start of
      // the recorded call.
      update->SetObj(RefOf<Zeb::HostSystem>("host-9").Get());
      Ref<Plexo::DataArray<PropertyCollector::Change>> changes(Plexo::DataArray<PropertyCollector::Change>::Create());
      changes->Append(MakeChange("capability", Op::assign, capability.Get()).Get());
      update->SetChangeSet(changes.Get());
      batch->Append(update.Get());
      host_->ProcessUpdates(batch.Get());
   }

   Ref<HalHostImpl> host_;
   Ref<HalVmImpl> vm_;
};

TEST_F(MemoryOverheadTest, TheQueryNeedsACapabilityThatAllowsIt)
{
   Ref<Zeb::Vm::ConfigInfo> config = MakeConfig("sized");
   Ref<Zeb::Fault::InvalidState> fault(Zeb::Fault::InvalidState::Create());
   struct Case {
      const char* name;
      std::optional<bool> supported;
      bool withConfig;
      bool hostFails;
      std::optional<int64_t> expected;
      size_t calls;
      const char* log;
   };
   // The query goes out only if there is a capability, it allows the query and a configuration was
   // passed; the first three cases each miss one of these and make no call. The expected
   // 123456789012 does not fit in 32 bits, so it would be damaged by any narrower step on the way.
   const std::vector<Case> cases = {
      {"no capability yet", std::nullopt, true, false, std::nullopt, 0, "Unable to get host capability"},
      {"not supported", false, true, false, std::nullopt, 0, nullptr},
      {"no configuration", true, false, false, std::nullopt, 0, nullptr},
      {"supported", true, true, false, 123456789012, 1, nullptr},
      {"the host refuses", true, true, true, std::nullopt, 1, "occured while invoking queryOverheadEx"},
   };
   for (const Case& entry : cases) {
      ReportCapability(entry.supported);
      // Cleared after the capability report, so that only calls made by the query count. The log
      // capture also starts after the report for the same reason.
      adapter_->ClearCalls();
      if (entry.hostFails) {
         // The last case follows one that stored an answer for the same call name, and the fault
         // has to take its place.
         adapter_->Fault("QueryMemoryOverheadEx", fault.Get());
      } else {
         adapter_->Answer("QueryMemoryOverheadEx", Plexo::BoxValue<int64_t>(123456789012).Get());
      }
      OvoTest::CapturedLog log;
      // Starts with a value, so that the cases expecting nothing prove that the query empties it,
      // also when it stops early or the host refuses.
      std::optional<int64_t> out = 5;
      vm_->QueryMemoryOverhead(entry.withConfig ? config.Get() : nullptr, out);
      EXPECT_EQ(entry.expected, out) << entry.name;
      EXPECT_EQ(entry.calls, adapter_->Calls().size()) << entry.name;
      if (entry.calls == 1) {
         std::string call = OnlyCall();
         EXPECT_EQ(0u, call.find("host-9 ")) << entry.name << ": " << call;
         // The text "sized" is the name of the configuration, which shows that the caller's
         // configuration went along with the call.
         EXPECT_NE(std::string::npos, call.find("sized")) << entry.name << ": " << call;
      }
      if (entry.log != nullptr) {
         EXPECT_NE(std::string::npos, log.Text().find(entry.log)) << entry.name << "\n" << log.Text();
      } else {
         // A host without support and a missing configuration are ordinary outcomes, and so is
         // success: none of them may leave either of these messages in the log.
         EXPECT_EQ(std::string::npos, log.Text().find("queryOverheadEx")) << entry.name;
         EXPECT_EQ(std::string::npos, log.Text().find("Unable to get host capability")) << entry.name;
      }
   }
}

} // namespace
