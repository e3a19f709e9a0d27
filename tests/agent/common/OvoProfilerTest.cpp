#include "agent/common/OvoProfiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/YoxConfig.h"
#include "common/YoxPlexo.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/perfCounter/Query.h"
#include "lattix/perfCounter/Registry.h"
#include "plexo/schema/Pandl/yox.profiler.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClock.h"

namespace {

using Lattix::Ref;

constexpr int64_t kMicrosPerSecond = 1000000;

// The current value of a registered counter; unset when there is none.
Lattix::Optional<int64_t> CounterValue(const std::string& name)
{
   Ref<Lattix::PerfCounter::Query> query;
   Lattix::PerfCounter::GetRegistry()->CreateNamesQuery({name}, query);
   Lattix::PerfCounter::QueryResultMap results;
   query->Execute(results);
   auto found = results.find(name);
   return found == results.end() ? Lattix::Optional<int64_t>() : found->second->GetValue();
}

// Waits, bounded, for the worker to have published the value.
bool WaitForCounter(const std::string& name, int64_t value)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   for (;;) {
      Lattix::Optional<int64_t> current = CounterValue(name);
      if (current.IsSet() && current.GetValue() == value) {
         return true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   }
}

std::vector<std::string> AllCounterNames()
{
   Ref<Lattix::PerfCounter::Query> query;
   Lattix::PerfCounter::GetRegistry()->CreateRegexQuery(".*", true, query);
   Lattix::PerfCounter::QueryResultMap results;
   query->Execute(results);
   std::vector<std::string> names;
   for (const auto& result : results) {
      names.push_back(result.first);
   }
   return names;
}

size_t Occurrences(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
   }
   return count;
}

// The queue runs its items in order: once the marker's count shows, every item
// queued before it has run.
class Settler {
public:
   explicit Settler(const std::string& marker) : name_("/OvoStats/Count/" + marker + "/total"), marker_(marker) {}

   bool Settle(OvoProfiler* profiler)
   {
      profiler->QueueCount(marker_, 1);
      return WaitForCounter(name_, ++count_);
   }

private:
   const std::string name_;
   const std::string marker_;
   int64_t count_ = 0;
};

class OvoProfilerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      // Counters are process-wide: each case starts from none.
      Lattix::PerfCounter::GetPublishedAccumulatorMap()->ClearAll();
      Configure("");
   }

   void TearDown() override { OvoTest::CommonTestApp::Get().Rewrite(""); }

   // The agent's settings, with the profile log in a directory of this test's.
   void Configure(const std::string& ovoSettings)
   {
      OvoTest::CommonTestApp::Get().Rewrite("<ovo>" + ovoSettings + "</ovo>");
      YoxConfig::SetString("log.directory", logDirectory.Path());
   }

   Ref<OvoProfiler> MakeInitialised(const std::string& ovoSettings)
   {
      Configure(ovoSettings);
      Ref<OvoProfiler> profiler(new OvoProfiler);
      profiler->Init();
      return profiler;
   }

   // What the rolling files of the profile log hold, oldest first.
   std::string ProfileLog() const
   {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(logDirectory.Path())) {
         const std::string name = entry.path().filename().string();
         if (name.rfind("ovo-profiler-", 0) == 0 && entry.is_regular_file() && !entry.is_symlink()) {
            files.push_back(entry.path());
         }
      }
      std::sort(files.begin(), files.end());
      std::string text;
      for (const auto& file : files) {
         text += OvoTest::TempDir::Read(file.string());
      }
      return text;
   }

   OvoTest::TempDir logDirectory;
};

TEST_F(OvoProfilerTest, NothingIsQueuedWhileProfilingIsOffOrBeforeInitialisation)
{
   OvoTest::TestClock clock;
   Settler settler("ProfOffMarker");
   Ref<OvoProfiler> uninitialised(new OvoProfiler);
   uninitialised->Enable();
   EXPECT_FALSE(uninitialised->IsEnabled());
   uninitialised->QueueCount("ProfOffEarly", 1);

   Ref<OvoProfiler> profiler = MakeInitialised("");
   EXPECT_FALSE(profiler->IsEnabled());
   profiler->QueueCount("ProfOffCount", 3);
   profiler->QueueTimer("ProfOffTimer", 4);
   profiler->QueueStartTimer("ProfOffPair", "uid-1");
   profiler->QueueStopTimer("ProfOffPair", "uid-1");

   profiler->Enable();
   EXPECT_TRUE(profiler->IsEnabled());
   ASSERT_TRUE(settler.Settle(profiler.Get()));
   for (const char* name : {"/OvoStats/Count/ProfOffEarly/total", "/OvoStats/Count/ProfOffCount/total",
                            "/OvoStats/ProfOffTimer/numSamples", "/OvoStats/ProfOffPair/numSamples"}) {
      EXPECT_FALSE(CounterValue(name).IsSet()) << name;
   }
   // Nor did the stop of a start that was dropped complain.
   EXPECT_EQ(std::string::npos, ProfileLog().find("Timer not available"));

   // Enabled before its initialisation had finished, the first one is on now.
   uninitialised->Init();
   EXPECT_TRUE(uninitialised->IsEnabled());
}

TEST_F(OvoProfilerTest, CountsAddUpAndDurationsAreSamplesInMilliseconds)
{
   Ref<OvoProfiler> profiler = MakeInitialised("");
   profiler->Enable();
   profiler->QueueCount("ProfFeed/Count", 2);
   profiler->QueueCount("ProfFeed/Count", 5);
   profiler->QueueTimer("ProfFeed/Timer", 30);
   profiler->QueueTimer("ProfFeed/Timer", 10);
   // A name the statistics builder refuses is made valid, not fatal.
   profiler->QueueCount("profFeedLower", 1);

   ASSERT_TRUE(WaitForCounter("/OvoStats/Count/ProfFeed/Count/total", 7));
   ASSERT_TRUE(WaitForCounter("/OvoStats/ProfFeed/Timer/numSamples", 2));
   EXPECT_EQ(40, CounterValue("/OvoStats/ProfFeed/Timer/total").GetValue());
   EXPECT_EQ(10, CounterValue("/OvoStats/ProfFeed/Timer/min").GetValue());
   EXPECT_EQ(30, CounterValue("/OvoStats/ProfFeed/Timer/max").GetValue());
   EXPECT_TRUE(WaitForCounter("/OvoStats/Count/ProfFeedLower/total", 1));
}

TEST_F(OvoProfilerTest, StoppedTimersRecordWholeMillisecondsSinceTheLaterStart)
{
   OvoTest::TestClock clock;
   Settler settler("ProfPairMarker");
   Ref<OvoProfiler> profiler = MakeInitialised("");
   profiler->Enable();

   profiler->QueueStartTimer("ProfPair", "vm-1");
   ASSERT_TRUE(settler.Settle(profiler.Get()));
   clock.Advance(7000);
   // Started again: the later start counts.
   profiler->QueueStartTimer("ProfPair", "vm-1");
   // Another uid is another timer of the same counter.
   profiler->QueueStartTimer("ProfPair", "vm-2");
   ASSERT_TRUE(settler.Settle(profiler.Get()));
   clock.Advance(2500);
   profiler->QueueStopTimer("ProfPair", "vm-1");
   ASSERT_TRUE(WaitForCounter("/OvoStats/ProfPair/numSamples", 1));
   EXPECT_EQ(2, CounterValue("/OvoStats/ProfPair/total").GetValue());

   clock.Advance(999);
   profiler->QueueStopTimer("ProfPair", "vm-2");
   ASSERT_TRUE(WaitForCounter("/OvoStats/ProfPair/numSamples", 2));
   EXPECT_EQ(5, CounterValue("/OvoStats/ProfPair/total").GetValue());

   // Each start is used once.
   profiler->QueueStopTimer("ProfPair", "vm-1");
   ASSERT_TRUE(settler.Settle(profiler.Get()));
   EXPECT_EQ(2, CounterValue("/OvoStats/ProfPair/numSamples").GetValue());
   const std::string log = ProfileLog();
   EXPECT_EQ(1u, Occurrences(log, "[OvoProfiler::ProcessStartTimer] Overriding StartTimer for perfCntr=ProfPair uid=vm-1"));
   EXPECT_EQ(1u, Occurrences(log, "[OvoProfiler::ProcessStopTimer] Timer not available for perfCntr=ProfPair uid=vm-1"));
}

TEST_F(OvoProfilerTest, WithoutProfileLogMessagesGoToTheComponentLoggerAndNoDumpIsWritten)
{
   OvoTest::CapturedLog log;
   Settler settler("ProfNoLogMarker");
   // A file stands where the log directory should be.
   Configure("");
   YoxConfig::SetString("log.directory", logDirectory.Write("plain", "") + "/logs");
   Ref<OvoProfiler> profiler(new OvoProfiler);
   profiler->Init();
   EXPECT_NE(std::string::npos,
             log.Text().find("[CreateOvoProfileLogger] failed to create rollover log writer. Exception: "));
   EXPECT_EQ("OvoProfiler", profiler->GetLogger()->GetComponentName());

   profiler->Enable();
   EXPECT_TRUE(profiler->IsEnabled());
   profiler->QueueStopTimer("ProfNeverStarted", "uid-7");
   ASSERT_TRUE(settler.Settle(profiler.Get()));
   EXPECT_NE(std::string::npos,
             log.Text().find("[OvoProfiler::ProcessStopTimer] Timer not available for perfCntr=ProfNeverStarted uid=uid-7"));
   EXPECT_FALSE(CounterValue("/OvoStats/ProfNeverStarted/numSamples").IsSet());

   profiler->Disable();
   EXPECT_EQ(std::string::npos, log.Text().find("BEGIN: Profile data"));
}

TEST_F(OvoProfilerTest, ScopedTimerWarnsOfScopesLongerThanSixtySeconds)
{
   struct Case {
      int64_t micros;
      bool warned;
      int64_t millis;
   };
   const std::vector<Case> cases = {
      {59999999, false, 59999},
      {60000999, false, 60000},
      {60001000, true, 60001},
      {90000500, true, 90000},
   };
   OvoTest::CapturedLog log;
   OvoTest::TestClock clock;
   // Not initialised, so profiling is off: the warning comes all the same.
   Ref<OvoProfiler> profiler(new OvoProfiler);
   for (const Case& c : cases) {
      const std::string name = "ProfScope" + std::to_string(c.micros);
      {
         OvoProfiler::ScopedTimer timer(profiler.Get(), name);
         clock.Advance(c.micros);
      }
      const std::string warning = name + " took " + std::to_string(c.millis) + " milliseconds";
      EXPECT_EQ(c.warned ? 1u : 0u, Occurrences(log.Text(), warning)) << c.micros;
      EXPECT_EQ(c.warned ? 1u : 0u, Occurrences(log.Text(), name + " took ")) << c.micros;
   }
}

TEST_F(OvoProfilerTest, ScopedTimerRecordsTheScopeOnTheRealClock)
{
   Ref<OvoProfiler> profiler = MakeInitialised("");
   profiler->Enable();
   const auto started = std::chrono::steady_clock::now();
   {
      OvoProfiler::ScopedTimer timer(profiler.Get(), "ProfRealScope");
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
   }
   const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
   ASSERT_TRUE(WaitForCounter("/OvoStats/ProfRealScope/numSamples", 1));
   const int64_t recorded = CounterValue("/OvoStats/ProfRealScope/total").GetValue();
   EXPECT_GE(recorded, 25);
   EXPECT_LE(recorded, elapsed);
   EXPECT_EQ(std::string::npos, ProfileLog().find("ProfRealScope took"));
}

TEST_F(OvoProfilerTest, DumpIntervalComesFromTheSettingInWholeSeconds)
{
   struct Case {
      std::string setting;
      int32_t seconds;
      int64_t delayMicros;
   };
   const std::vector<Case> cases = {
      {"", 300, 300 * kMicrosPerSecond},
      {"<dumpProfileInterval>0</dumpProfileInterval>", 300, 300 * kMicrosPerSecond},
      {"<dumpProfileInterval>5000</dumpProfileInterval>", 5000, 5000000000LL},
      {"<dumpProfileInterval>7</dumpProfileInterval>", 7, 7 * kMicrosPerSecond},
      {"<dumpProfileInterval>2147483647</dumpProfileInterval>", 2147483647, 2147483647LL * kMicrosPerSecond},
      // A negative interval would dump without pause.
      {"<dumpProfileInterval>-5</dumpProfileInterval>", 300, 300 * kMicrosPerSecond},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      const int64_t now = clock.GetMonotonicTimeMicros();
      // Enabled by the setting: the first dump is one interval after the start.
      Ref<OvoProfiler> profiler = MakeInitialised(c.setting + "<profile><enabled>true</enabled></profile>");
      EXPECT_TRUE(profiler->IsEnabled()) << c.setting;
      EXPECT_EQ(c.seconds, profiler->GetDumpIntervalSec()) << c.setting;
      EXPECT_EQ(std::vector<int64_t>{now + c.delayMicros}, clock.PendingDueTimes()) << c.setting;
      EXPECT_NE(std::string::npos,
                ProfileLog().find("[OvoProfiler::Enable] OVO profiling enabled. Dump profile data every " +
                                  std::to_string(c.seconds) + " seconds"))
         << c.setting;
   }
}

TEST_F(OvoProfilerTest, DumpsFollowEachOtherUntilDisableWritesTheLastOne)
{
   OvoTest::TestClock clock;
   Ref<OvoProfiler> profiler =
      MakeInitialised("<dumpProfileInterval>10</dumpProfileInterval><profile><enabled>true</enabled></profile>");
   profiler->QueueCount("ProfDump/Count", 7);
   profiler->QueueTimer("ProfDump/Timer", 12);
   ASSERT_TRUE(WaitForCounter("/OvoStats/Count/ProfDump/Count/total", 7));
   ASSERT_TRUE(WaitForCounter("/OvoStats/ProfDump/Timer/numSamples", 1));
   const std::vector<std::string> namesBefore = AllCounterNames();

   clock.Advance(10 * kMicrosPerSecond - 1);
   EXPECT_EQ(0u, Occurrences(ProfileLog(), "BEGIN: Profile data"));
   clock.Advance(1);
   EXPECT_EQ(1u, Occurrences(ProfileLog(), "BEGIN: Profile data"));
   clock.Advance(10 * kMicrosPerSecond);
   EXPECT_EQ(2u, Occurrences(ProfileLog(), "BEGIN: Profile data"));
   EXPECT_EQ(1u, clock.PendingDueTimes().size());

   profiler->Disable();
   const std::string log = ProfileLog();
   EXPECT_EQ(3u, Occurrences(log, "BEGIN: Profile data"));
   EXPECT_NE(std::string::npos, log.find("[OvoProfiler::Disable] OVO profiling disabled"));
   // The chain's next run finds profiling off and writes nothing.
   clock.Advance(60 * kMicrosPerSecond);
   EXPECT_EQ(log, ProfileLog());
   EXPECT_TRUE(clock.PendingDueTimes().empty());

   // The last record: the counters one a line, by name, between the two marks.
   const size_t begin = log.rfind("BEGIN: Profile data\n");
   const size_t end = log.find("END: Profile data\n", begin);
   ASSERT_NE(std::string::npos, end);
   std::istringstream lines(log.substr(begin, end - begin));
   std::string line;
   std::getline(lines, line);
   EXPECT_EQ("BEGIN: Profile data", line);
   std::vector<std::string> names;
   std::vector<std::string> ours;
   while (std::getline(lines, line)) {
      // A record's later lines carry the log's continuation mark.
      ASSERT_EQ(0u, line.rfind("--> ", 0)) << line;
      line = line.substr(4);
      if (line.empty()) {
         continue;
      }
      const size_t blank = line.rfind(' ');
      ASSERT_NE(std::string::npos, blank) << line;
      EXPECT_EQ(std::to_string(std::stoll(line.substr(blank + 1))), line.substr(blank + 1)) << line;
      names.push_back(line.substr(0, blank));
      if (line.find("/ProfDump/") != std::string::npos) {
         ours.push_back(line);
      }
   }
   EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
   EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
   for (const std::string& name : namesBefore) {
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name)) << name;
   }
   EXPECT_EQ((std::vector<std::string>{
                "/OvoStats/Count/ProfDump/Count/total 7",
                "/OvoStats/ProfDump/Timer/max 12",
                "/OvoStats/ProfDump/Timer/mean 12",
                "/OvoStats/ProfDump/Timer/min 12",
                "/OvoStats/ProfDump/Timer/numSamples 1",
                "/OvoStats/ProfDump/Timer/total 12",
             }),
             ours);
}

TEST_F(OvoProfilerTest, EnablingAgainRestartsTheChainInsteadOfAddingOne)
{
   OvoTest::TestClock clock;
   Ref<OvoProfiler> profiler = MakeInitialised("<dumpProfileInterval>10</dumpProfileInterval>");
   profiler->Enable();
   clock.Advance(4 * kMicrosPerSecond);
   profiler->Enable();
   clock.Advance(6 * kMicrosPerSecond);
   EXPECT_EQ(0u, Occurrences(ProfileLog(), "BEGIN: Profile data"));
   clock.Advance(4 * kMicrosPerSecond);
   EXPECT_EQ(1u, Occurrences(ProfileLog(), "BEGIN: Profile data"));
   clock.Advance(10 * kMicrosPerSecond);
   EXPECT_EQ(2u, Occurrences(ProfileLog(), "BEGIN: Profile data"));
   profiler->Disable();
}

TEST_F(OvoProfilerTest, ClearWithdrawsTheCountersWhichStartAgainFromZero)
{
   Ref<OvoProfiler> profiler = MakeInitialised("");
   profiler->Enable();
   profiler->QueueCount("ProfCleared", 5);
   ASSERT_TRUE(WaitForCounter("/OvoStats/Count/ProfCleared/total", 5));

   profiler->Clear();
   EXPECT_FALSE(CounterValue("/OvoStats/Count/ProfCleared/total").IsSet());
   profiler->QueueCount("ProfCleared", 2);
   EXPECT_TRUE(WaitForCounter("/OvoStats/Count/ProfCleared/total", 2));
}

// The process-wide objects as the module start makes them; made once for the
// whole test program.
class ProfilerModuleTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      static const bool started = InitMoProfiler() && InitProfiler();
      (void)started;
      Lattix::PerfCounter::GetPublishedAccumulatorMap()->ClearAll();
   }

   template <typename T>
   static T* Resolve(Plexo::MoRef* reference)
   {
      Ref<Plexo::ManagedObject> found;
      if (reference == nullptr || !YoxPlexo::ResolveMoRef(reference, found)) {
         return nullptr;
      }
      return dynamic_cast<T*>(found.Get());
   }
};

TEST_F(ProfilerModuleTest, ManagedObjectProfilerRefusesCollectionAndScores)
{
   Ref<Plexo::MoRef> reference = OvoGetProfilerRef();
   ASSERT_FALSE(reference.IsNull());
   EXPECT_EQ("yoxa-profiler", reference->GetId());
   OvoMoProfiler* profiler = Resolve<OvoMoProfiler>(reference.Get());
   ASSERT_NE(nullptr, profiler);
   Ref<Plexo::DataArray<Plexo::MoRef>> none(Plexo::DataArray<Plexo::MoRef>::Create());
   EXPECT_THROW(profiler->EnableCollection(none.Get()), Plexo::Fault::NotImplemented::Exception);
   EXPECT_THROW(profiler->DisableCollection(none.Get()), Plexo::Fault::NotImplemented::Exception);
   EXPECT_THROW(profiler->GetYoxaObjectScores(reference.Get()), Plexo::Fault::NotImplemented::Exception);
   // The shared library's part still answers.
   EXPECT_FALSE(profiler->GetPerfCounterRegistry().IsNull());

   OVO_EXPECT_PANIC(InitMoProfiler(), "ASSERT ");
}

TEST_F(ProfilerModuleTest, ProfileManagerSwitchesTheProcessProfiler)
{
   ASSERT_TRUE(InitProfileManager());
   Ref<Plexo::MoRef> reference = OvoGetProfileManagerRef();
   ASSERT_FALSE(reference.IsNull());
   EXPECT_EQ("ovoProfileManager", reference->GetId());
   Ref<OvoProfileManager> manager(Resolve<OvoProfileManager>(reference.Get()));
   ASSERT_FALSE(manager.IsNull());

   EXPECT_FALSE(manager->IsEnabled());
   manager->Enable();
   EXPECT_TRUE(manager->IsEnabled());
   EXPECT_TRUE(OvoProfiler::GetInstance()->IsEnabled());
   OvoProfiler::GetInstance()->QueueCount("ProfManaged", 4);
   ASSERT_TRUE(WaitForCounter("/OvoStats/Count/ProfManaged/total", 4));
   manager->Clear();
   EXPECT_FALSE(CounterValue("/OvoStats/Count/ProfManaged/total").IsSet());
   manager->Disable();
   EXPECT_FALSE(manager->IsEnabled());
   EXPECT_FALSE(OvoProfiler::GetInstance()->IsEnabled());

   // Made again, the manager leaves the registry to its successor.
   ASSERT_TRUE(InitProfileManager());
   OvoProfileManager* successor = Resolve<OvoProfileManager>(OvoGetProfileManagerRef().Get());
   ASSERT_NE(nullptr, successor);
   EXPECT_NE(manager.Get(), successor);
   EXPECT_EQ(YoxMoBase::DESTROYED, manager->GetRegistrationState());
}

} // namespace
