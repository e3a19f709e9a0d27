/*
 * Tests the bridge that carries lines of the C library's log facility into the Lattix loggers. A
 * line arrives at LibLogCallback with a numeric level; the level is mapped, the line's prefix
 * selects a logger or drops the line, and the logger's own level decides whether a record is
 * written. The tests check these steps one by one and then together on captured log text,
 * including first use from several threads and a warning issued before any output exists. The last
 * test covers reading keep-alive settings from a configuration node.
 */
#include "lattix/main/LibLogBridge.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "lib/log/LogFacility.h"
#include "tests/support/CapturedLog.h"

namespace {

using namespace Lattix;
using namespace Lattix::Service;

class LibLogBridgeTest : public testing::Test {
protected:
   void SetUp() override { SetStaticInitCompleted(); }
};

// The captured records: each line of the text that holds the marker.
std::vector<std::string> RecordsWith(const std::string& text, const std::string& marker)
{
   // The text "a x\nb\nc x" with the marker "x" gives "a x" and "c x". Records come back without
   // their newline, so a marker must not contain one.
   std::vector<std::string> found;
   size_t start = 0;
   while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
         // A last line without a newline ends at the end of the text; start then moves past the
         // size and the loop stops.
         end = text.size();
      }
      std::string line = text.substr(start, end - start);
      if (line.find(marker) != std::string::npos) {
         found.push_back(line);
      }
      start = end + 1;
   }
   return found;
}

TEST_F(LibLogBridgeTest, LevelMapping)
{
   // Levels 1 to 3 map to panic, error and warning, and 7 and above to trivia. Zero and negative
   // values are treated as info.
   struct Case {
      int libLevel;
      int32_t level;
   } cases[] = {
      {0, LOG_INFO},    {1, LOG_PANIC},   {2, LOG_ERROR},   {3, LOG_WARNING},
      {4, LOG_INFO},    {5, LOG_INFO},    {6, LOG_VERBOSE}, {7, LOG_TRIVIA},
      {8, LOG_TRIVIA},  {12, LOG_TRIVIA}, {23, LOG_TRIVIA}, {-1, LOG_INFO},
      {-100, LOG_INFO},
   };
   for (const Case& test : cases) {
      EXPECT_EQ(test.level, MapLibLogLevel(test.libLevel)) << test.libLevel;
   }
}

TEST_F(LibLogBridgeTest, LinesGoToTheLoggerOfTheirPrefix)
{
   // The bare word "DISKLIB" falls to the general "Libs" logger, so the word alone does not select
   // DiskLib. An empty line also has a route.
   struct Case {
      const char* line;
      const char* logger;  // null: dropped
   } cases[] = {
      {"DISKLIB-LINK : open failed\n", "DiskLib"},
      {"OvhdMem busMem PGAR is 2 level with 12 pages\n", nullptr},
      {"OvhdMem busMem PGAR is 1 level with 3 pages\n", nullptr},
      {"DISKLIB\n", "Libs"},
      {"FILE: lock taken\n", "Libs"},
      {"", "Libs"},
   };
   for (const Case& test : cases) {
      Ref<Logger> logger = GetLibLogRouteLogger(test.line);
      if (test.logger == nullptr) {
         EXPECT_TRUE(logger.IsNull()) << test.line;
      } else {
         ASSERT_FALSE(logger.IsNull()) << test.line;
         EXPECT_EQ(test.logger, logger->GetComponentName()) << test.line;
      }
   }
   // One logger per entry, shared by every line of it.
   EXPECT_EQ(GetLibLogRouteLogger("a").Get(), GetLibLogRouteLogger("b").Get());
}

TEST_F(LibLogBridgeTest, RecordsCarryTheMappedLevelWithoutTheNewline)
{
   // The capture has to exist before the callbacks run, or their records would not be in it.
   OvoTest::CapturedLog log;
   LibLogCallback(2, "DISKLIB-LINK : open of disk-1 failed\n");
   LibLogCallback(3, "OvhdMem busMem PGAR is 2 level with 12 pages\n");
   std::vector<std::string> records = RecordsWith(log.Text(), "open of disk-1 failed");
   ASSERT_EQ(1u, records.size()) << log.Text();
   EXPECT_NE(std::string::npos, records[0].find("error")) << records[0];
   EXPECT_NE(std::string::npos, records[0].find("DiskLib")) << records[0];
   // The dropped line came in as a warning, so it is missing because of its prefix and not its
   // level.
   EXPECT_EQ(std::string::npos, log.Text().find("OvhdMem")) << log.Text();
   // A newline kept from the library's line would be followed by the one that ends the record.
   EXPECT_EQ(std::string::npos, log.Text().find("failed\n\n")) << "newline kept";
}

TEST_F(LibLogBridgeTest, LoggerLevelFiltersMappedLevels)
{
   Ref<Logger> libs = GetLibLogRouteLogger("any line");
   // The logger is shared by the whole process, so its level is put back at the end for the tests
   // that follow.
   int32_t saved = libs->level;
   struct Case {
      int32_t loggerLevel;
      int libLevel;
      // Level 4 maps to info, which a logger set to warning holds back. Level 12 maps to trivia,
      // which is too detailed even for verbose.
      bool logged;
   } cases[] = {
      {LOG_INFO, 4, true},
      {LOG_WARNING, 4, false},
      {LOG_WARNING, 3, true},
      {LOG_VERBOSE, 12, false},
      {LOG_TRIVIA, 12, true},
   };
   int serial = 0;
   for (const Case& test : cases) {
      OvoTest::CapturedLog log;
      libs->level = test.loggerLevel;
      // The serial number gives each case its own text, so a record cannot be mistaken for one of
      // another case.
      std::string text = "level check " + std::to_string(++serial) + "\n";
      LibLogCallback(test.libLevel, text.c_str());
      // The trailing newline is cut off because RecordsWith searches lines that no longer have
      // one.
      bool logged = !RecordsWith(log.Text(), text.substr(0, text.size() - 1)).empty();
      EXPECT_EQ(test.logged, logged) << test.loggerLevel << " " << test.libLevel;
   }
   libs->level = saved;
}

TEST_F(LibLogBridgeTest, FirstLinesFromManyThreadsShareOneLogger)
{
   // Sized in advance and not resized, so each thread can write its own slot without a lock.
   std::vector<Logger*> seen(8, nullptr);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < seen.size(); ++i) {
      // The index is captured by value; the loop changes i while the threads are running.
      threads.emplace_back([&seen, i] {
         LibLogCallback(7, "DISKLIB-THREAD racing\n");
         seen[i] = GetLibLogRouteLogger("DISKLIB-THREAD").Get();
      });
   }
   // Joining first makes the slots safe to read. The pointers are merely compared, not followed.
   for (std::thread& thread : threads) {
      thread.join();
   }
   for (Logger* logger : seen) {
      EXPECT_EQ(seen[0], logger);
   }
}

// In a fresh process: the facility has no output yet when the warning is logged.
TEST_F(LibLogBridgeTest, EarlyWarningIsReplayedBeforeLaterLines)
{
   // This style starts the test program anew for the child, so nothing that earlier tests set up
   // in the log facility is present.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The order of steps is the point: warning first, then the capture, then the custom output,
   // then another line. The warning must reach standard error at once, which the final pattern
   // checks, and also be replayed through the callback ahead of "later line".
   EXPECT_EXIT(
      {
         LogFacility_Warning("early warning %d\n", 7);
         OvoTest::CapturedLog log;
         ::LogOutput* output = LogFacility_CreateCustomOutput(LibLogCallback, LOG_LEVEL_VERBOSE);
         LogFacility_Log("later line\n");
         std::string text = log.Text();
         size_t early = text.find("early warning 7");
         size_t later = text.find("later line");
         bool ordered = output != nullptr && early != std::string::npos &&
                        later != std::string::npos && early < later &&
                        RecordsWith(text, "early warning 7").at(0).find("Libs") != std::string::npos;
         if (!ordered) {
            // Shows what was captured when the order is wrong; the exit code of 1 is what fails
            // the test.
            fprintf(stderr, "captured:\n%s\n", text.c_str());
         }
         exit(ordered ? 0 : 1);
      },
      testing::ExitedWithCode(0), "early warning 7\n");
}

TEST_F(LibLogBridgeTest, KeepAliveSettings)
{
   // Times are configured in seconds and expected in microseconds: "60" becomes 60000000. "7200"
   // becomes 7200000000, which no longer fits in 32 bits. The probe count is taken as it is, and
   // absent keys leave false or 0.
   struct Case {
      const char* name;
      std::vector<std::pair<const char*, const char*>> keys;
      KeepAliveSettings expected;
      const char* error;
   } cases[] = {
      {"idle only", {{"idleTimeSec", "60"}}, {false, 60000000, 0, 0}, nullptr},
      {"every key",
       {{"isEnabled", "true"}, {"idleTimeSec", "7200"}, {"probeTimeSec", "75"}, {"probeCount", "9"}},
       {true, 7200000000LL, 75000000, 9},
       nullptr},
      {"empty node", {}, {false, 0, 0, 0}, nullptr},
      {"idle not a number", {{"idleTimeSec", "soon"}}, {}, "Config Value not an integer"},
      {"flag not a boolean", {{"isEnabled", "maybe"}}, {}, "Config Value not a boolean"},
   };
   for (const Case& test : cases) {
      Ref<Config> config;
      CreateScratchConfig(config);
      Ref<Config::View> root;
      config->GetRootView(root);
      for (const auto& key : test.keys) {
         root->Set(std::string("keepAlive/") + key.first, key.second);
      }
      Ref<Config::View> node;
      // In the "empty node" case no key was set below this path, and the view must still be usable
      // for reading.
      root->GetView("keepAlive", node);
      KeepAliveSettings settings = {};
      std::string error;
      try {
         ReadKeepAliveSettings(node.Get(), settings);
      } catch (const NumberFormatException& e) {
         // A bad boolean is reported by the same exception class as a bad number, so this one
         // handler serves both failing cases.
         error = e.what();
      }
      if (test.error != nullptr) {
         // The message is searched for the expected part, since it may hold more around it. The
         // settings are not compared after a failure.
         EXPECT_NE(std::string::npos, error.find(test.error)) << test.name << ": " << error;
         continue;
      }
      EXPECT_EQ("", error) << test.name;
      EXPECT_EQ(test.expected.enabled, settings.enabled) << test.name;
      EXPECT_EQ(test.expected.idleTime, settings.idleTime) << test.name;
      EXPECT_EQ(test.expected.probeInterval, settings.probeInterval) << test.name;
      EXPECT_EQ(test.expected.probeCount, settings.probeCount) << test.name;
   }
}

} // namespace
