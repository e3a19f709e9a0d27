/*
 * Checks the scoped timer that measures a step from its construction to its destruction and
 * reports to a statistics builder and a log. The tests open an inner block, advance a test clock
 * inside it and look at the builder and the captured log after the block has closed. Further tests
 * cover which builder is current for a thread, when its samples are published, and the misuses
 * that end the process.
 */
#include "profiling/YoxProfiler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/YoxLRO.h"
#include "common/YoxTls.h"
#include "lattix/main/StaticInit.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/perfCounter/ThreadStats.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"

namespace {

using Lattix::PerfCounter::LwCounter;
using Lattix::PerfCounter::LwMeterAccumulator;
using Lattix::PerfCounter::LwStatsBuilderImpl;

// A test clock that counts its monotonic readings.
class CountingClock : public OvoTest::TestClock {
public:
   int64_t GetMonotonicTimeMicros() override
   {
      // The number of readings shows whether a disabled profiler leaves the clock alone.
      ++reads;
      return TestClock::GetMonotonicTimeMicros();
   }
   int reads = 0;
};

// Null means that the path is missing or that it holds another class of accumulator. The pointer
// belongs to the builder and is valid while the builder keeps the entry.
LwMeterAccumulator* Meter(LwStatsBuilderImpl& builder, const std::string& path)
{
   auto found = builder.GetAccumulators().find(path);
   return found == builder.GetAccumulators().end() ? nullptr
                                                   : dynamic_cast<LwMeterAccumulator*>(found->second.Get());
}

LwCounter* Counter(LwStatsBuilderImpl& builder, const std::string& path)
{
   auto found = builder.GetAccumulators().find(path);
   return found == builder.GetAccumulators().end() ? nullptr : dynamic_cast<LwCounter*>(found->second.Get());
}

int64_t PublishedSamples(const std::string& name)
{
   Lattix::Ref<Lattix::PerfCounter::PublishedAccumulator> published =
      Lattix::PerfCounter::GetPublishedAccumulatorMap()->Find(name);
   // An unpublished name counts as zero samples. The cast is unchecked, so the name must have been
   // published as a meter.
   return published.IsNull() ? 0 : static_cast<LwMeterAccumulator*>(published->GetInner())->GetNumSamples();
}

class YoxProfilerTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }
};

TEST_F(YoxProfilerTest, AStepIsRecordedAndReportedWhenSlow)
{
   struct Case {
      int64_t elapsedMicros;
      bool withBuilder;
      int64_t recordedMillis;  // -1: no sample
      bool warned;
   };
   // Times are cut to whole milliseconds and a warning needs more than the default limit of 2000.
   // So 2000999 microseconds become 2000 and stay quiet, while 2001000 become 2001 and are
   // reported. Without a builder there is no sample but the warning still comes, and a step of no
   // length is recorded as 0.
   const Case cases[] = {
      {1999999, true, 1999, false},
      {2000000, true, 2000, false},
      {2000999, true, 2000, false},
      {2001000, true, 2001, true},
      {2500000, false, -1, true},
      {0, true, 0, false},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      OvoTest::CapturedLog log;
      LwStatsBuilderImpl builder;
      // The pushed name becomes the first part of the path, so the sample is found under
      // "/Steps/TotalTime".
      builder.PushName("Steps");
      {
         // The block ends the profiler's life; sample and warning are produced by its destructor,
         // so they can be checked only after the closing brace.
         YoxProfiler profiler("Step", "TotalTime", c.withBuilder ? &builder : nullptr);
         clock.Advance(c.elapsedMicros);
      }
      LwMeterAccumulator* sample = Meter(builder, "/Steps/TotalTime");
      if (c.recordedMillis < 0) {
         EXPECT_TRUE(builder.GetAccumulators().empty()) << c.elapsedMicros;
      } else {
         ASSERT_NE(nullptr, sample) << c.elapsedMicros;
         EXPECT_EQ(1, sample->GetNumSamples());
         EXPECT_EQ(c.recordedMillis, sample->GetTotal());
      }
      // Built for the quiet rows too, where the same text must be missing from the log.
      std::string warning = Lattix::FormatToString("Step [TotalTime] took %1 ms", c.elapsedMicros / 1000);
      std::string text = log.Text();
      EXPECT_EQ(c.warned, text.find(warning) != std::string::npos) << text;
      if (c.warned) {
         EXPECT_NE(std::string::npos, text.find("warning")) << text;
         EXPECT_NE(std::string::npos, text.find("YoxProfiler]")) << text;
      }
   }
}

TEST_F(YoxProfilerTest, OwnerSettingsChangeWhatIsRecorded)
{
   struct Case {
      const char* what;
      bool enabled;
      bool failed;
      uint64_t thresholdMillis;
      bool sample;
      bool error;
      bool warned;
      int clockReads;
   };
   // A failed step adds to the error counter in place of a time sample but is still reported when
   // slow. A disabled profiler does nothing, failed or not. The step takes 3000 ms, above the
   // limit of 100 and below that of 5000, where the sample stays and the warning goes.
   const Case cases[] = {
      {"plain", true, false, 100, true, false, true, 2},
      {"failed", true, true, 100, false, true, true, 2},
      {"disabled", false, false, 100, false, false, false, 0},
      {"disabled and failed", false, true, 100, false, false, false, 0},
      {"higher threshold", true, false, 5000, true, false, false, 2},
   };
   for (const Case& c : cases) {
      CountingClock clock;
      OvoTest::CapturedLog log;
      LwStatsBuilderImpl builder;
      {
         YoxProfiler profiler("Owned", "TotalTime", &builder, c.thresholdMillis, YoxProfiler::GetLogger(),
                              c.enabled);
         // Set after construction and read when the profiler is destroyed, so a step can mark its
         // failure at any point within the block.
         profiler.failed = c.failed;
         clock.Advance(3000000);
      }
      // Two readings are the start and the end of the step.
      EXPECT_EQ(c.clockReads, clock.reads) << c.what;
      EXPECT_EQ(c.sample, Meter(builder, "/TotalTime") != nullptr) << c.what;
      LwCounter* error = Counter(builder, "/Error");
      EXPECT_EQ(c.error, error != nullptr) << c.what;
      if (error != nullptr) {
         EXPECT_EQ(1, error->GetTotal()) << c.what;
      }
      EXPECT_EQ(c.warned, log.Text().find("Owned [TotalTime] took 3000 ms") != std::string::npos) << c.what;
   }
}

TEST_F(YoxProfilerTest, TraceLinesOnlyAtTrivia)
{
   struct Case {
      int32_t level;
      bool failed;
      std::string line;
      bool logged;
   };
   // A step that succeeded is traced with its time, 5000 microseconds giving "5 ms"; a failed one
   // is traced with a 1 and no unit. One level up neither line appears.
   const Case cases[] = {
      {Lattix::Service::LOG_TRIVIA, false, "Ctr: TotalTime = 5 ms", true},
      {Lattix::Service::LOG_TRIVIA, true, "Ctr: TotalTime = 1", true},
      {Lattix::Service::LOG_VERBOSE, false, "Ctr: TotalTime = 5 ms", false},
      {Lattix::Service::LOG_VERBOSE, true, "Ctr: TotalTime = 1", false},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      OvoTest::CapturedLog log;
      OvoTest::RaisedLogLevel level(YoxProfiler::GetLogger(), c.level);
      LwStatsBuilderImpl builder;
      {
         YoxProfiler profiler("Traced", "TotalTime", &builder);
         profiler.failed = c.failed;
         clock.Advance(5000);
      }
      EXPECT_EQ(c.logged, log.Text().find(c.line) != std::string::npos) << c.line << " at " << c.level;
   }
}

TEST_F(YoxProfilerTest, TheCurrentBuilderIsTheOperationsOrTheProcesss)
{
   class Operation : public YoxLRO {
   public:
      Operation() : YoxLRO("op-5") {}
   } operation;
   YoxTls::Get()->currentLro = &operation;
   EXPECT_EQ(&operation.GetStatsBuilder(), YoxProfiler::GetCurrentStatsBuilder());
   // The operation is a local object, so the thread's record must not keep pointing at it. The
   // reset also brings about the case below, where no operation is current.
   YoxTls::Get()->currentLro = nullptr;

   Lattix::PerfCounter::LwStatsBuilder* process = YoxProfiler::GetCurrentStatsBuilder();
   EXPECT_EQ(Lattix::PerfCounter::GetStatsBuilderFor(Lattix::PerfCounter::GetPublishedAccumulatorMap()), process);
   // What the thread added is published by the next request for the builder.
   const std::string counter = "/ProfilerTest/Pending";
   // The published counters live as long as the process, so the test compares with the count found
   // at the start and does not expect zero.
   int64_t before = PublishedSamples(counter);
   process->PushName("ProfilerTest");
   // Adds one sample of 7 under the pushed name, which gives the path held in the counter name
   // above.
   process->GetAccumulator("Pending", 7, Lattix::PerfCounter::Factory<LwMeterAccumulator>());
   // The builder is shared, so the name must come off again or later paths would start with it.
   process->PopName();
   EXPECT_EQ(before, PublishedSamples(counter));
   // Called for its effect: asking for the process builder publishes what this thread has pending,
   // and the count rises by one.
   YoxProfiler::GetProcessStatsBuilder();
   EXPECT_EQ(before + 1, PublishedSamples(counter));
}

// The children start no application: a panic with a pool starting up can hang.
TEST(YoxProfilerDeathTest, MisuseIsFatal)
{
   struct Case {
      const char* name;
      void (*body)();
      const char* message;
   };
   // The bodies are plain functions that run in the child, where the profiler has not been
   // initialised. The first row therefore passes the default logger, since asking for the
   // profiler's own logger would already be fatal, as the last row shows.
   const Case cases[] = {
      {"label changed in scope",
       [] {
          // A writable array, so that the label can change while the profiler is alive. A label
          // has to keep its content until the profiler is destroyed.
          char label[] = "Step";
          LwStatsBuilderImpl builder;
          YoxProfiler profiler(label, "TotalTime", &builder, 2000, Lattix::Service::GetDefaultLogger(), true);
          label[0] = 'X';
       },
       "ASSERT profiling/yoxProfiler:360"},
      {"builder on a thread without a record",
       [] {
          // A new thread starts without the record that the main code relies on, so looking for
          // the current builder there is fatal.
          std::thread bare([] { YoxProfiler::GetCurrentStatsBuilder(); });
          bare.join();
       },
       "ASSERT common/YoxTls.cpp:[0-9]+"},
      {"second Init",
       [] {
          YoxProfiler::Init();
          YoxProfiler::Init();
       },
       "ASSERT profiling/YoxProfiler.cpp:[0-9]+"},
      {"logger before Init", [] { YoxProfiler::GetLogger(); }, "ASSERT profiling/YoxProfiler.cpp:[0-9]+"},
   };
   for (const Case& c : cases) {
      // The block runs in the child process, so completing static initialisation there does not
      // change the state of the parent.
      OVO_EXPECT_PANIC(
         {
            Lattix::SetStaticInitCompleted();
            c.body();
         },
         c.message)
         << c.name;
   }
}

} // namespace
