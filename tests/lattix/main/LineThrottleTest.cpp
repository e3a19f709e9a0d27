#include "lattix/main/LineThrottle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/LogOutput.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"

// A reason's lines: a burst in each interval, the rest counted, and the next
// line written says how many occurrences it stands for; a flood from many
// threads writes no more than the burst.

namespace {

using Lattix::Ref;
using Lattix::Service::LineThrottle;

constexpr int64_t kInterval = LineThrottle::INTERVAL_US;

TEST(LineThrottleTest, BurstPerIntervalThenOneLineStandsForTheLeftOut)
{
   struct Step {
      int64_t atUs;
      int occurrences;
      int written;
      std::string firstPrefix;
   };
   const Step steps[] = {
      {1000, 25, 10, ""},
      // Still the first interval: nothing more.
      {1000 + kInterval - 1, 5, 0, ""},
      // The next interval: its first line stands for itself and the 20 left out.
      {1000 + kInterval, 3, 3, "[21 times] "},
      // The clock stepped back: a new interval, not a silence.
      {500, 12, 10, ""},
   };
   LineThrottle throttle;
   for (const Step& step : steps) {
      SCOPED_TRACE(step.atUs);
      int written = 0;
      std::string first;
      for (int i = 0; i < step.occurrences; ++i) {
         std::string prefix;
         if (throttle.Admit(step.atUs, prefix)) {
            if (written++ == 0) {
               first = prefix;
            }
         }
      }
      EXPECT_EQ(step.written, written);
      EXPECT_EQ(step.firstPrefix, first);
   }
}

TEST(LineThrottleTest, FloodFromManyThreadsWritesOneBurst)
{
   Lattix::SetStaticInitCompleted();
   Ref<Lattix::StringWriter> text = Lattix::CreateStringWriter();
   Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
   logger->GetOutput()->AddWriter("throttle-test",
                                  Lattix::Service::CreateFileLogWriter(Ref<Lattix::Writer>(text.Get()),
                                                                       Lattix::Service::LOG_TRIVIA));
   LineThrottle throttle;
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&throttle, logger] {
         for (int i = 0; i < 5000; ++i) {
            Lattix::Service::LogThrottled(throttle, logger, Lattix::Service::LOG_WARNING, "Flooded line %1", i);
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   Ref<Lattix::Service::LogWriter> removed;
   logger->GetOutput()->RemoveWriter("throttle-test", removed);
   std::string all = text->GetString();
   size_t lines = 0;
   for (size_t at = all.find("Flooded line"); at != std::string::npos; at = all.find("Flooded line", at + 1)) {
      ++lines;
   }
   // One burst, or two should the run straddle an interval.
   EXPECT_GE(lines, LineThrottle::BURST);
   EXPECT_LE(lines, 2 * LineThrottle::BURST);
}

TEST(LineThrottleTest, ReasonsNamedAtRunTimeAreBoundedInNumber)
{
   LineThrottle& first = Lattix::Service::GetLineThrottle("reason 0");
   EXPECT_EQ(&first, &Lattix::Service::GetLineThrottle("reason 0"));
   std::vector<LineThrottle*> seen;
   for (size_t i = 0; i < 3 * Lattix::Service::MAX_NAMED_REASONS; ++i) {
      seen.push_back(&Lattix::Service::GetLineThrottle("reason " + std::to_string(i)));
   }
   // Past the bound every new text shares one throttle.
   EXPECT_EQ(seen[seen.size() - 1], seen[seen.size() - 2]);
   EXPECT_NE(seen[0], seen[1]);
}

} // namespace
