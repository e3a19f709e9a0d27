#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyProviderSettings.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/plexo/propertyCollector/ProviderTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/FreshProcess.h"

// Reading property values: retrievals of path sets, single paths, the
// access checks on behalf of the served call, and the value cache.

namespace {

using Lattix::Ref;
using Plexo::PropertyPathSet;
using ObjectContent = Plexo::Core::PropertyCollector::ObjectContent;
using namespace ProviderTest::Support;

// A value as text: texts and numbers as they are, arrays as "[n]", a
// data object by its type's name, none as "unset".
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

// A fault as its type's name, with the reason of a SystemError or the name
// of an InvalidProperty.
std::string ShowFault(const Plexo::MethodFault* fault)
{
   std::string text = fault->GetType()->GetName();
   if (auto* system = dynamic_cast<const Plexo::Fault::SystemError*>(fault)) {
      text += "(" + system->GetReason() + ")";
   }
   if (auto* invalid = dynamic_cast<const Plexo::Core::InvalidProperty*>(fault)) {
      text += "(" + invalid->GetName() + ")";
   }
   return text;
}

// "path=value" per found property, then "path!fault" per missing one.
std::string ShowContent(const ObjectContent* content)
{
   std::string text;
   auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
   auto* found = content->GetPropSet();
   for (int32_t index = 0; index < found->GetLength(); ++index) {
      add(found->GetAt(index)->GetName() + "=" + Show(found->GetAt(index)->GetVal()));
   }
   auto* missing = content->GetMissingSet();
   for (int32_t index = 0; index < missing->GetLength(); ++index) {
      add(missing->GetAt(index)->GetPath() + "!" + ShowFault(missing->GetAt(index)->GetFault()));
   }
   return text;
}

class PropertyReadingTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      server = EnsureServing();
      machine = new ServedMachine("m-read");
      machine->name = "alpha";
      machine->config = MakeConfig();
   }

   std::string Retrieve(Plexo::PropertyProviderMixin& object, const PropertyPathSet& paths, bool allowMissing = false,
                        bool bypassRead = false)
   {
      ServedCall call(object.GetMoRef().Get());
      Ref<ObjectContent> content;
      object._RetrieveContents(paths, allowMissing, false, nullptr, bypassRead, content);
      EXPECT_EQ(object.GetMoRef().Get(), content->GetObj());
      return ShowContent(content.Get());
   }

   TestAdapterServer* server = nullptr;
   Ref<ServedMachine> machine;
};

TEST_F(PropertyReadingTest, ARetrievalReadsEachPropertyOnceAndResolvesEveryPath)
{
   struct Case {
      std::function<void(ServedMachine&)> setUp;
      PropertyPathSet paths;
      std::string expected;
   };
   const Case cases[] = {
      {nullptr, Paths({"config.name", "config.uuid"}), "config.name=vm-a, config.uuid=u-1"},
      {nullptr, Paths({"name", "config.cpu.count", "config.memory.size"}),
       "config.cpu.count=4, config.memory.size=2048, name=alpha"},
      {nullptr, Paths({"config.disks[\"d2\"].capacity", "config.disks[\"d9\"]", "config.nics[7].network"}),
       "config.disks[\"d2\"].capacity=20, config.nics[7].network=lan"},
      {nullptr, Paths({"config.disks.length", "config.bootDisk"}), "config.bootDisk=d1, config.disks.length=2"},
      // Data that is not there leaves the path out; an unset array reads as an empty one.
      {[](ServedMachine& m) { m.config = nullptr; }, Paths({"config", "config.name", "config.cpu.count"}), ""},
      {[](ServedMachine& m) { m.config->SetCpu(nullptr); }, Paths({"config.cpu.count", "config.uuid"}),
       "config.uuid=u-1"},
      {nullptr, Paths({"disks", "owner", "faulty"}), "disks=[0]"},
   };
   for (const Case& c : cases) {
      Ref<ServedMachine> served(new ServedMachine("m-paths"));
      served->name = "alpha";
      served->config = MakeConfig();
      if (c.setUp) {
         c.setUp(*served);
      }
      EXPECT_EQ(c.expected, Retrieve(*served, c.paths)) << c.expected;
      for (const char* property : {"config", "name", "disks", "owner"}) {
         EXPECT_GE(1, served->Calls(property)) << property;
      }
      EXPECT_EQ(0, served->UnlockedCalls());
   }
}

TEST_F(PropertyReadingTest, APathThatNamesNoPropertyIsMissingWhenAllowed)
{
   EXPECT_EQ("name=alpha, nothing.deeper!pandl.query.InvalidProperty(nothing.deeper)",
             Retrieve(*machine, Paths({"name", "nothing.deeper"}), true));
}

TEST_F(PropertyReadingTest, GetterFailuresBecomeMissingEntriesOfEveryPathOfTheProperty)
{
   struct Case {
      Getter getter;
      std::string fault;
      std::string logged;
   };
   const Case cases[] = {
      {Getter::SECURITY_ERROR, "pandl.fault.SecurityError", ""},
      {Getter::OTHER_FAULT, "pandl.fault.SystemError(unexpected error reading property)",
       "Unexpected fault reading property: providertest.Machine, GetConfig: "},
      {Getter::FRAMEWORK_EXCEPTION, "pandl.fault.SystemError(unexpected error reading property)",
       "Unexpected exception reading property: providertest.Machine, GetConfig: "},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      Ref<ServedMachine> served(new ServedMachine("m-fail"));
      served->config = MakeConfig();
      served->SetGetter("config", c.getter);
      EXPECT_EQ("name=m, config.name!" + c.fault + ", config.uuid!" + c.fault,
                Retrieve(*served, Paths({"config.name", "config.uuid", "name"})));
      EXPECT_EQ(1, served->Calls("config"));
      if (!c.logged.empty()) {
         EXPECT_TRUE(Logged(log.Text(), "PropertyProvider", "error", c.logged)) << c.logged;
      }
   }
}

TEST_F(PropertyReadingTest, TheChecksRefuseOrFilterEachProperty)
{
   struct Case {
      std::map<std::string, Check> rules;
      bool filter;
      bool serverThrows;
      std::string expected;
   };
   const std::string refusedConfig = "config.name!pandl.fault.NotSupported, config.uuid!pandl.fault.NotSupported";
   const std::string brokenCheck = "pandl.fault.SystemError(unexpected error validating or filtering property)";
   const Case cases[] = {
      {{{"config", Check::REFUSE}}, false, false, "name=alpha, " + refusedConfig},
      {{{"config", Check::REFUSE}, {"name", Check::REFUSE}}, false, false,
       refusedConfig + ", name!pandl.fault.NotSupported"},
      // The server turns a validator's failure into its refusal.
      {{{"name", Check::THROW}}, false, false,
       "config.name=vm-a, config.uuid=u-1, name!pandl.fault.SystemError(check failed)"},
      {{}, true, false, "config.name=vm-a, config.uuid=u-1, name=filtered:alpha"},
      {{}, false, true, "config.name!" + brokenCheck + ", config.uuid!" + brokenCheck + ", name!" + brokenCheck},
   };
   for (const Case& c : cases) {
      EnsureServing();
      server->validator->rules = c.rules;
      server->filter->on = c.filter;
      server->throwing = c.serverThrows;
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.expected, Retrieve(*machine, Paths({"config.name", "config.uuid", "name"}))) << c.expected;
      // One check per property, not per path.
      EXPECT_EQ(c.serverThrows ? 0 : 2, server->validator->calls);
      EXPECT_EQ(c.serverThrows, Logged(log.Text(), "PropertyProvider", "error",
                                       "Unexpected fault validating or filtering property: providertest.Machine::name: "));
   }
}

TEST_F(PropertyReadingTest, TheChecksRunAsTheServedCall)
{
   Ref<ServedMachine> attachment(new ServedMachine("attached"));
   struct Case {
      bool attach;
      bool bypassRead;
      uint8_t mode;
   };
   for (const Case& c : {Case{false, false, 0}, Case{true, true, 1}}) {
      EnsureServing();
      ServedCall call(machine->GetMoRef().Get());
      call.Get()->SetInherited(true);
      Ref<ObjectContent> content;
      machine->_RetrieveContents(Paths({"name"}), false, c.attach, attachment.Get(), c.bypassRead, content);
      EXPECT_EQ(c.mode, server->validator->lastMode);
      EXPECT_EQ(c.attach ? static_cast<Lattix::Object*>(attachment.Get()) : nullptr, server->validator->lastAttached);
      EXPECT_TRUE(server->validator->lastInherited);
      EXPECT_EQ(static_cast<Plexo::ManagedObject*>(machine.Get()), server->validator->lastTarget);
   }
   for (bool bypassAll : {false, true}) {
      EnsureServing();
      ServedCall call(machine->GetMoRef().Get());
      Ref<Plexo::Any> value;
      machine->_FetchPropertyPath("name", true, attachment.Get(), bypassAll, value);
      EXPECT_EQ(bypassAll ? 2 : 0, server->validator->lastMode);
      EXPECT_EQ(static_cast<Lattix::Object*>(attachment.Get()), server->validator->lastAttached);
   }
}

TEST_F(PropertyReadingTest, OnePathIsReadAfterTheChecks)
{
   struct Case {
      std::string path;
      std::map<std::string, Check> rules;
      bool found;
      std::string value;
   };
   const Case cases[] = {
      {"name", {}, true, "alpha"},
      {"config.cpu.count", {}, true, "4"},
      {"config.disks[\"d9\"]", {}, false, "unset"},
      // The property alone is its value as the getter gave it.
      {"disks", {}, true, "unset"},
      {"config.disks", {}, true, "[2]"},
   };
   for (const Case& c : cases) {
      EnsureServing();
      server->validator->rules = c.rules;
      ServedCall call(machine->GetMoRef().Get());
      Ref<Plexo::Any> value;
      EXPECT_EQ(c.found, machine->_FetchPropertyPath(c.path, false, nullptr, false, value)) << c.path;
      EXPECT_EQ(c.value, Show(value.Get())) << c.path;
   }
   EnsureServing();
   ServedCall call(machine->GetMoRef().Get());
   Ref<Plexo::Any> value;
   server->filter->on = true;
   machine->_FetchPropertyPath("name", false, nullptr, false, value);
   EXPECT_EQ("filtered:alpha", Show(value.Get()));
   for (const char* path : {"", "nothing", "name[", "config.missing"}) {
      try {
         machine->_FetchPropertyPath(path, false, nullptr, false, value);
         ADD_FAILURE() << path;
      } catch (const Plexo::Core::InvalidProperty::Exception& failure) {
         EXPECT_EQ(path, static_cast<Plexo::Core::InvalidProperty*>(failure.GetFault())->GetName());
      }
   }
   server->validator->rules = {{"config", Check::REFUSE}};
   EXPECT_THROW(machine->_FetchPropertyPath("config.name", false, nullptr, false, value),
                Plexo::Fault::NotSupported::Exception);
   // The getter's own failure reaches the caller unchanged.
   machine->SetGetter("name", Getter::FRAMEWORK_EXCEPTION);
   EXPECT_THROW(machine->_FetchPropertyPath("name", false, nullptr, false, value), Lattix::IOException);
}

// Holds the object's write lock on a thread of its own until released.
class WriteHolder {
public:
   explicit WriteHolder(Plexo::PropertyProviderMixin& object)
      : thread_([this, &object] {
           object.LockWrite();
           {
              std::unique_lock<std::mutex> lock(mutex_);
              held_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return released_; });
           }
           object.Unlock();
        })
   {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return held_; });
   }
   ~WriteHolder()
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         released_ = true;
         changed_.notify_all();
      }
      thread_.join();
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   bool held_ = false;
   bool released_ = false;
   std::thread thread_;
};

// Whether the read finishes within the time while another thread holds the
// write lock; the holder lets go afterwards either way.
bool FinishesWhileWriteHeld(Plexo::PropertyProviderMixin& object, const std::function<void()>& read,
                            std::chrono::milliseconds limit = std::chrono::seconds(10))
{
   std::unique_ptr<WriteHolder> holder(new WriteHolder(object));
   std::future<void> done = std::async(std::launch::async, read);
   bool finished = done.wait_for(limit) == std::future_status::ready;
   holder.reset();
   done.wait();
   return finished;
}

TEST_F(PropertyReadingTest, CachedValuesAreReadWithoutTheLock)
{
   Ref<CachingMachine> cached(new CachingMachine("m-cached"));
   cached->name = "alpha";
   cached->config = MakeConfig();
   cached->SetGetter("owner", Getter::SECURITY_ERROR);
   const PropertyPathSet paths = Paths({"config.name", "name", "owner"});
   EXPECT_EQ("config.name=vm-a, name=alpha, owner!pandl.fault.SecurityError", Retrieve(*cached, paths));

   std::string again;
   EXPECT_TRUE(FinishesWhileWriteHeld(*cached, [&] { again = Retrieve(*cached, paths); }));
   EXPECT_EQ("config.name=vm-a, name=alpha, owner!pandl.fault.SecurityError", again);
   Ref<Plexo::Any> value;
   EXPECT_TRUE(FinishesWhileWriteHeld(*cached, [&] { cached->FetchProperty(MachineProperty("name"), value); }));
   EXPECT_EQ("alpha", Show(value.Get()));
   EXPECT_THROW(cached->FetchProperty(MachineProperty("owner"), value), Plexo::Fault::SecurityError::Exception);
   for (const char* property : {"config", "name", "owner"}) {
      EXPECT_EQ(1, cached->Calls(property)) << property;
   }

   // One property not stored: the locked pass reads only that one.
   EXPECT_EQ("config.uuid=u-1, disks2=[0], name=alpha", Retrieve(*cached, Paths({"config.uuid", "disks2", "name"})));
   EXPECT_EQ(1, cached->Calls("disks2"));
   EXPECT_EQ(1, cached->Calls("config"));
   EXPECT_EQ(1, cached->Calls("name"));
   EXPECT_EQ(0, cached->UnlockedCalls());

   // Without caching every read takes the lock.
   EXPECT_FALSE(FinishesWhileWriteHeld(
      *machine, [&] { machine->FetchProperty(MachineProperty("name"), value); }, std::chrono::milliseconds(200)));
}

TEST(PropertyProviderSettingsTest, TheSettingsAreReadOnceWithTheirDefaults)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   struct Case {
      const char* config;
      int64_t lockWait;
      int64_t propFetch;
      bool stats;
   };
   const Case cases[] = {
      {"<ConfigRoot/>", 10000000, 1000000, false},
      {"<ConfigRoot><propertyProvider><lockWaitWarningThresholdUS>5</lockWaitWarningThresholdUS>"
       "<propFetchWarningThresholdUS>7</propFetchWarningThresholdUS></propertyProvider>"
       "<lattix><extendedPropStats>true</extendedPropStats></lattix></ConfigRoot>",
       5, 7, true},
      {"<ConfigRoot><propertyProvider><lockWaitWarningThresholdUS>soon</lockWaitWarningThresholdUS>"
       "</propertyProvider></ConfigRoot>",
       10000000, 1000000, false},
   };
   for (const Case& c : cases) {
      EXPECT_EXIT(
         {
            EnsureServing();
            TypeOpsTest::SetAppConfig(c.config);
            bool first = Plexo::GetLockWaitWarningThresholdMicros() == c.lockWait &&
                         Plexo::GetPropFetchWarningThresholdMicros() == c.propFetch &&
                         Plexo::IsExtendedPropStatsEnabled() == c.stats;
            // Read once: a later configuration changes nothing.
            TypeOpsTest::SetAppConfig("<ConfigRoot><propertyProvider><lockWaitWarningThresholdUS>1"
                                      "</lockWaitWarningThresholdUS></propertyProvider></ConfigRoot>");
            bool kept = Plexo::GetLockWaitWarningThresholdMicros() == c.lockWait;
            std::exit(first && kept ? 0 : 1);
         },
         ::testing::ExitedWithCode(0), "")
         << c.config;
   }
}

// The settings are read on first use, once per process: no provider may have
// read them before, so the case runs in a process of its own.
void SlowReadsAndLockWaitsAreWarnedAndReadsTimedWhenAsked()
{
   EnsureServing();
   TypeOpsTest::SetAppConfig("<ConfigRoot><propertyProvider><lockWaitWarningThresholdUS>0"
                             "</lockWaitWarningThresholdUS><propFetchWarningThresholdUS>0"
                             "</propFetchWarningThresholdUS></propertyProvider><lattix><extendedPropStats>true"
                             "</extendedPropStats></lattix></ConfigRoot>");
   Ref<ServedMachine> slow(new ServedMachine("m-slow"));
   slow->SetGetter("name", Getter::SLOW);
   OvoTest::CapturedLog log;
   Ref<Plexo::Any> value;
   {
      // The holder lets go only after the reader has started waiting.
      std::unique_ptr<WriteHolder> holder(new WriteHolder(*slow));
      std::thread reader([&] { slow->FetchProperty(MachineProperty("name"), value); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      holder.reset();
      reader.join();
   }
   EXPECT_EQ("m", Show(value.Get()));
   std::string text = log.Text();
   EXPECT_TRUE(Logged(text, "PropertyProvider", "warning", "Fetching property: took ")) << text;
   EXPECT_TRUE(Logged(text, "PropertyProvider", "warning", " (hh:mm:ss.us), to lock providertest.Machine:m-slow"));
   EXPECT_TRUE(Logged(text, "PropertyProvider", "warning",
                      " (hh:mm:ss.us), to get property name for providertest.Machine:m-slow"));
   Ref<Lattix::PerfCounter::PublishedAccumulator> stats = Lattix::PerfCounter::GetPublishedAccumulatorMap()->Find(
      "/PropertyStats/Prop='providertest.Machine.name'/TotalTime");
   ASSERT_FALSE(stats.IsNull());
   EXPECT_EQ(1, static_cast<Lattix::PerfCounter::LwMeterAccumulator*>(stats->GetInner())->GetNumSamples());
}

TEST(PropertyReadingSettingsTest, SlowReadsAndLockWaitsAreWarnedAndReadsTimedWhenAsked)
{
   OVO_IN_FRESH_PROCESS(SlowReadsAndLockWaitsAreWarnedAndReadsTimedWhenAsked);
}

using PropertyReadingDeathTest = PropertyReadingTest;

TEST_F(PropertyReadingDeathTest, MisuseIsFatal)
{
   // A name that is not a property, without allowMissing.
   OVO_EXPECT_PANIC(Retrieve(*machine, Paths({"nothing"})), "ASSERT .*PropertyProviderFetch.cpp");
   // No call being served.
   OVO_EXPECT_PANIC(
      {
         Ref<ObjectContent> content;
         machine->_RetrieveContents(Paths({"name"}), false, false, nullptr, false, content);
      },
      "ASSERT .*PropertyProviderFetch.cpp");
   // A read outside the locked pass.
   OVO_EXPECT_PANIC(
      {
         Plexo::PropertyProviderMixin::PropertyRecords records(1);
         records[0].property = MachineProperty("name");
         Plexo::PropertyJournal::IndexedValues values;
         Plexo::PropertyProviderMixin::FetchPropertyValues(*machine, records, false, values);
      },
      "ASSERT .*PropertyProviderFetch.cpp");
   // A refusal without a fault, after one with a fault: the responder was cleared.
   server->validator->rules = {{"config", Check::REFUSE}, {"name", Check::REFUSE_SILENTLY}};
   OVO_EXPECT_PANIC(Retrieve(*machine, Paths({"config.name", "name"})), "ASSERT .*PropertyProviderFetch.cpp");
}

} // namespace
