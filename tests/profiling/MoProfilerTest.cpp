#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/YoxPlexo.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "lattix/perfCounter/Metadata.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/perfCounter/Registry.h"
#include "plexo/schema/Pandl/yox.profiler.h"
#include "profiling/MoProfiler.h"
#include "profiling/MoProfilerRegistry.h"
#include "tests/common/ServingTestSupport.h"
#include "tests/support/CapturedLog.h"

// The profiler's served objects through API calls: the registry's queries by
// regular expression and by names, their results, their end, and the
// profiler's statistics texts.

namespace {

using Lattix::Ref;
using ServingTest::Client;
using ServingTest::Server;

// Used to construct the profiler and again to build the client's reference; the two must agree or
// the server will not find the object.
const char kProfilerId[] = "profiler-1";

// A profiler whose collection calls and one score call are answered with a fault, so the tests can
// serve it without giving these calls any behaviour.
class TestProfiler : public MoProfiler {
public:
   explicit TestProfiler(Lattix::Service::Logger* logger) : MoProfiler(kProfilerId, logger) {}
   void EnableCollection(Plexo::DataArray<Plexo::MoRef>*) override { Refuse(); }
   void DisableCollection(Plexo::DataArray<Plexo::MoRef>*) override { Refuse(); }
   // A function with a result may end without a return statement here because the helper is
   // declared not to return.
   std::string GetYoxaObjectScores(Plexo::MoRef*) override { Refuse(); }

protected:
   // A protected destructor keeps instances off the stack and out of reach of a plain delete; they
   // are held through Ref.
   ~TestProfiler() override = default;

private:
   [[noreturn]] static void Refuse()
   {
      Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
      // Has to leave by exception: returning from a function marked noreturn is undefined
      // behaviour.
      fault->Throw();
   }
};

// A counter whose value is given, or unset.
class FixedValue : public Lattix::PerfCounter::CounterValueSource, public Lattix::ObjectImpl {
public:
   explicit FixedValue(const Lattix::Optional<int64_t>& value) : value_(value) {}
   // The metadata is ignored, so one source answers with the same value whatever counter it is
   // registered for.
   Lattix::Optional<int64_t> GetValue(const Lattix::PerfCounter::Metadata&) override { return value_; }

private:
   // Private, so the object has to be created with new and is released through its reference
   // count.
   ~FixedValue() override = default;
   // Left unset, it plays a counter without a reading, which must reach the client as a result
   // without a value and not as zero.
   Lattix::Optional<int64_t> value_;
};

// Every name pushed, in order; values are not kept.
class PushRecorder : public Lattix::PerfCounter::LwStatsBuilder {
public:
   void PushName(const std::string& name) override { pushed.push_back(name); }
   // A name with a value is kept as one entry: key "Class" and value "X" are stored as "Class=X".
   void PushName(const std::string& key, const std::string& value) override { pushed.push_back(key + "=" + value); }
   // Pops and scopes leave no trace, so the record is a flat sequence that shows the order of
   // names but not their nesting.
   void PopName() override {}
   void PushScope() override {}
   void PopScope() override {}
   std::string GetCurrentPath() override { return "/"; }
   // Statistics code that asks this recorder for an accumulator gets null, here and from the merge
   // below.
   Lattix::PerfCounter::LwAccumulator* GetAccumulator(const std::string&, int64_t,
                                                      const Lattix::PerfCounter::FactoryBase&) override
   {
      return nullptr;
   }
   void AddCounter(const std::string&, int64_t) override {}
   Lattix::PerfCounter::LwAccumulator* MergeAccumulator(const std::string&, const Lattix::PerfCounter::LwAccumulator&,
                                                        const Lattix::PerfCounter::FactoryBase&) override
   {
      return nullptr;
   }

   std::vector<std::string> pushed;
};

// Tells whether the wanted names occur in this order, with any others between them. For pushed {a,
// x, b} and wanted {a, b} the index goes 1, 1, 2 and the answer is true; for pushed {b, a} it
// stops at 1 and the answer is false. A repeated wanted name needs as many separate occurrences,
// and an empty wanted list is found in anything.
bool PushedInOrder(const std::vector<std::string>& pushed, const std::vector<std::string>& wanted)
{
   size_t next = 0;
   for (const std::string& name : pushed) {
      if (next < wanted.size() && name == wanted[next]) {
         ++next;
      }
   }
   return next == wanted.size();
}

// Keeps the order of the array, so comparisons with the result also check the listing order. A
// null array gives an empty list, the same as an array of length zero.
std::vector<std::string> Ids(Plexo::DataArray<Plexo::MoRef>* references)
{
   std::vector<std::string> ids;
   for (int32_t index = 0; references != nullptr && index < references->GetLength(); ++index) {
      ids.push_back(references->GetAt(index)->GetId());
   }
   return ids;
}

const char* TypeName(Yox::Profiler::CounterType type)
{
   // Value 1 maps to "gauge64" and any other value to "counter64", so an unexpected type would
   // also read as a counter.
   return static_cast<int32_t>(type) == 1 ? "gauge64" : "counter64";
}

// The profiler served for a test, its registry taken out again at the end.
class ServedProfiler {
public:
   // The logger member is declared before the profiler member and so is initialised first; the
   // profiler's constructor argument depends on that order.
   ServedProfiler()
      : logger_(Lattix::Service::GetDefaultLogger()->CreateChild("profilerTest")),
        profiler_(new TestProfiler(logger_.Get()))
   {
      logger_->level = Lattix::Service::LOG_VERBOSE;
      YoxPlexo::RegisterManagedObjectById(profiler_.Get());
   }
   // The counter registry is a managed object with a registration of its own. It is resolved
   // through the profiler and taken out first, while the profiler is still registered; if the
   // reference does not resolve, there is nothing to take out.
   ~ServedProfiler()
   {
      Lattix::Ref<Plexo::ManagedObject> registry;
      if (YoxPlexo::ResolveMoRef(profiler_->GetPerfCounterRegistry().Get(), registry)) {
         ServingTest::Unregister(dynamic_cast<YoxMoMutexed*>(registry.Get()));
      }
      ServingTest::Unregister(profiler_.Get());
   }
   // A copy would unregister the same objects a second time in its destructor.
   ServedProfiler(const ServedProfiler&) = delete;
   ServedProfiler& operator=(const ServedProfiler&) = delete;

   TestProfiler* Profiler() const { return profiler_.Get(); }
   Ref<Plexo::MoRef> Reference() const
   {
      // Built from type and id alone, as a remote caller would do it, without touching the
      // profiler object.
      return Plexo::MoRef::Create(ServingTest::ManagedType(Yox::Profiler::Profiler::GetStaticType()), kProfilerId);
   }

private:
   Ref<Lattix::Service::Logger> logger_;
   Ref<TestProfiler> profiler_;
};

class MoProfilerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::StartTaskModule(); }
};

// Queries by regular expression and by names, numbered by one counter; their
// results; and a destroyed query gone from the registry and the server.
TEST_F(MoProfilerTest, QueriesAreMadeExecutedListedAndDestroyedThroughTheApi)
{
   // The order of these three matters at the end of the test: they are destroyed in reverse, so
   // the client goes first, then the profiler is unregistered, and the server goes last.
   Server server;
   ServedProfiler served;
   Client client(server.port);
   Ref<Yox::Profiler::ProfilerStub> profiler(
      new Yox::Profiler::ProfilerStub(served.Reference().Get(), client.Adapter(), nullptr));
   Ref<Plexo::MoRef> registryRef = profiler->GetPerfCounterRegistry();
   ASSERT_TRUE(registryRef);
   EXPECT_EQ("internal-profiler-registry", registryRef->GetId());
   Ref<Yox::Profiler::RegistryStub> registry(
      new Yox::Profiler::RegistryStub(registryRef.Get(), client.Adapter(), nullptr));

   // The kind given here decides the type the client sees: a sampled counter arrives as "gauge64"
   // and a cumulative one as "counter64".
   Ref<Lattix::PerfCounter::Metadata> gauge(
      new Lattix::PerfCounter::Metadata("/MoProfilerTest/gauge", Lattix::PerfCounter::COUNTER_SAMPLED));
   Ref<Lattix::PerfCounter::Metadata> cumulative(
      new Lattix::PerfCounter::Metadata("/MoProfilerTest/total", Lattix::PerfCounter::COUNTER_CUMULATIVE));
   Ref<Lattix::PerfCounter::RegistryItem> gaugeItem;
   Ref<Lattix::PerfCounter::RegistryItem> totalItem;
   // The item filled in here is the handle with which the counter is unregistered at the end of
   // the test.
   Lattix::PerfCounter::GetRegistry()->RegisterCounter(*gauge, new FixedValue(Lattix::Optional<int64_t>(42)),
                                                       gaugeItem);
   Lattix::PerfCounter::GetRegistry()->RegisterCounter(*cumulative, new FixedValue(Lattix::Optional<int64_t>()),
                                                       totalItem);

   OvoTest::CapturedLog log;
   Ref<Plexo::MoRef> regex = registry->CreateRegexQuery("/nothing/matches", true);
   ASSERT_TRUE(regex);
   EXPECT_EQ("internal-profiler-query-regex0", regex->GetId());
   // Asked for with the total first; the results below are expected with the gauge first, so they
   // do not follow the order of the request.
   Ref<Plexo::Array<std::string>> names(Plexo::Array<std::string>::FromList({"/MoProfilerTest/total",
                                                                             "/MoProfilerTest/gauge"}));
   Ref<Plexo::MoRef> named = registry->CreateNamesQuery(names.Get());
   ASSERT_TRUE(named);
   EXPECT_EQ("internal-profiler-query-names1", named->GetId());
   // The regex query comes before the names query, which is the order in which they were made and
   // not the alphabetical order of their ids.
   EXPECT_EQ((std::vector<std::string>{regex->GetId(), named->GetId()}), Ids(registry->GetQuery().Get()));

   Ref<Yox::Profiler::QueryStub> nothing(new Yox::Profiler::QueryStub(regex.Get(), client.Adapter(), nullptr));
   Ref<Plexo::DataArray<Yox::Profiler::QueryResult>> empty = nothing->Execute();
   ASSERT_TRUE(empty);
   // A query that matches no counter gives an array of length zero, not a null reference.
   EXPECT_EQ(0, empty->GetLength());
   EXPECT_NE(std::string::npos, log.Text().find("Executed query with 0 results")) << log.Text();
   Ref<Yox::Profiler::Query::Info> info = nothing->GetInfo();
   // The call returns the base class; the class of the object received tells which kind of query
   // it describes.
   auto* regexInfo = dynamic_cast<Yox::Profiler::Query::RegexInfo*>(info.Get());
   ASSERT_NE(nullptr, regexInfo);
   EXPECT_EQ("/nothing/matches", regexInfo->GetRegex());
   EXPECT_TRUE(regexInfo->GetCaseSensitive());

   Ref<Yox::Profiler::QueryStub> both(new Yox::Profiler::QueryStub(named.Get(), client.Adapter(), nullptr));
   Ref<Plexo::DataArray<Yox::Profiler::QueryResult>> results = both->Execute();
   ASSERT_TRUE(results);
   // Fatal on another length, because the loop below reads positions 0 and 1.
   ASSERT_EQ(2, results->GetLength());
   struct Expected {
      const char* name;
      const char* type;
      bool hasValue;
      int64_t value;
   };
   const Expected expected[] = {{"/MoProfilerTest/gauge", "gauge64", true, 42},
                                {"/MoProfilerTest/total", "counter64", false, 0}};
   for (int32_t index = 0; index < 2; ++index) {
      SCOPED_TRACE(expected[index].name);
      Yox::Profiler::QueryResult* result = results->GetAt(index);
      ASSERT_NE(nullptr, result->GetMetadata());
      EXPECT_EQ(expected[index].name, result->GetMetadata()->GetName());
      EXPECT_STREQ(expected[index].type, TypeName(result->GetMetadata()->GetTypeField()));
      // The counters were registered with a name and a kind alone, so no bounds may appear in the
      // metadata.
      EXPECT_FALSE(result->GetMetadata()->IsSetMinValue());
      EXPECT_FALSE(result->GetMetadata()->IsSetMaxValue());
      // The counter without a reading still has its result with full metadata; just the value is
      // missing.
      EXPECT_EQ(expected[index].hasValue, result->IsSetValue());
      if (expected[index].hasValue) {
         EXPECT_EQ(expected[index].value, result->GetValue());
      }
   }

   nothing->Destroy();
   EXPECT_EQ((std::vector<std::string>{named->GetId()}), Ids(registry->GetQuery().Get()));
   // The stub still holds its reference, but the server no longer finds an object for it and
   // answers with a fault.
   EXPECT_EQ("pandl.fault.ManagedObjectNotFound", ServingTest::FaultOf([&] { nothing->Execute(); }));
   both->Destroy();
   EXPECT_TRUE(Ids(registry->GetQuery().Get()).empty());
   // The counter registry outlives the test, so without these calls both counters would stay
   // registered for later tests.
   gaugeItem->Unregister();
   totalItem->Unregister();
}

// The profiler's texts: no reference-tracker scores, an empty heap report, and
// the object scores of the served objects, sessions and system.
TEST_F(MoProfilerTest, TheProfilerReportsItsScoresAsText)
{
   Server server;
   ServedProfiler served;
   Client client(server.port);
   Ref<Yox::Profiler::ProfilerStub> profiler(
      new Yox::Profiler::ProfilerStub(served.Reference().Get(), client.Adapter(), nullptr));
   EXPECT_EQ("", profiler->GetRefTrackerScores());
   EXPECT_EQ("", profiler->GetHeapInformation());
   const std::string scores = profiler->GetObjectScores();
   // The operation queues' statistics open a naming scope of their own.
   const std::vector<std::string> parts = {
      "/MoRegistryStats/Class='N11ServingTest13ServedCounterE'/InstanceCount/total 1\n",
      "/MoRegistryStats/Class='N12_GLOBAL__N_112TestProfilerE'/InstanceCount/total 1\n",
      "/MoRegistryStats/EntryCount/total ",
      "/MoRegistryStats/PropJournalStats/TotalCount/total ",
      "/MoRegistryStats/ERProviderMixin/TotalVersionMappingCount/total ",
      "/SessionStats/SessionPool/NumSessions/total ",
      "/SystemStats/ThreadPool/Lattix/BusyThreads/total ",
      "/ThreadPool/YoxLro/ShortRunning/Running/total ",
      "/SystemStats/HttpClientConnectionPool/Default/Hits/total ",
   };
   // The first two parts contain mangled class names. In the second, "12TestProfiler" is the
   // length and name of the class and the piece before it stands for the unnamed namespace, so
   // renaming or moving the class changes the expected text. Both end in an exact count of 1; the
   // other parts stop before the number because it depends on the state of the process.
   for (const std::string& part : parts) {
      EXPECT_NE(std::string::npos, scores.find(part)) << part << "\n" << scores;
   }
   // The heap walk setting is not turned on in this test, so the word must be missing from the
   // whole text.
   EXPECT_EQ(std::string::npos, scores.find("Heap"));
}

// With "debug.heapWalkEnabled" the report pushes "SystemStats" and "Heap" for
// the (empty) heap walk before the system's statistics.
TEST_F(MoProfilerTest, TheHeapWalkSettingAddsTheHeapScope)
{
   OvoTest::CommonTestApp::Get().Rewrite("<debug><heapWalkEnabled>true</heapWalkEnabled></debug>");
   ServedProfiler served;
   PushRecorder recorder;
   // Called directly and not through a stub, because the recorder has to be handed in as the
   // builder.
   served.Profiler()->GetStats(recorder);
   // "SystemStats" is wanted twice, once on each side of "Heap". A report that pushed it a single
   // time would stop the match at the second one.
   EXPECT_TRUE(PushedInOrder(recorder.pushed, {"MoRegistryStats", "SessionStats", "SystemStats", "Heap",
                                               "SystemStats", "ThreadPool", "YoxLro"}))
      << ::testing::PrintToString(recorder.pushed);

   // Takes the setting away again, both for the second half of this test and for the tests that
   // run later in the process.
   OvoTest::CommonTestApp::Get().Rewrite("");
   // A new recorder, since the first one still holds the names of the report with the heap scope.
   PushRecorder without;
   served.Profiler()->GetStats(without);
   EXPECT_FALSE(PushedInOrder(without.pushed, {"Heap"}));
}

// ClearAll unpublishes every published counter.
TEST_F(MoProfilerTest, ClearAllUnpublishesEveryCounter)
{
   Server server;
   ServedProfiler served;
   Client client(server.port);
   Ref<Yox::Profiler::ProfilerStub> profiler(
      new Yox::Profiler::ProfilerStub(served.Reference().Get(), client.Adapter(), nullptr));
   Ref<Yox::Profiler::RegistryStub> registry(
      new Yox::Profiler::RegistryStub(profiler->GetPerfCounterRegistry().Get(), client.Adapter(), nullptr));
   const std::string name = "/MoProfilerTest/published/Count";
   // Creating the accumulator in this map is what publishes it; the map is shared by the process
   // and is a different place from the registry used for the gauge and the total.
   Lattix::PerfCounter::GetPublishedAccumulatorMap()->GetOrCreate(
      name, Lattix::PerfCounter::Factory<Lattix::PerfCounter::LwCounter>());
   // Makes sure the counter was there to begin with; otherwise its absence after the call would
   // prove nothing.
   ASSERT_FALSE(Lattix::PerfCounter::GetPublishedAccumulatorMap()->Find(name).IsNull());
   // The published counter's paths are enumerated below its name.
   Ref<Plexo::Array<std::string>> children = registry->EnumeratePath("/MoProfilerTest/published/");
   ASSERT_TRUE(children);
   EXPECT_LT(0, children->GetLength());
   registry->ClearAll();
   EXPECT_TRUE(Lattix::PerfCounter::GetPublishedAccumulatorMap()->Find(name).IsNull());
   // The length is read straight from the returned reference, so an emptied path must still give
   // an array.
   EXPECT_EQ(0, registry->EnumeratePath("/MoProfilerTest/published/")->GetLength());
}

} // namespace
