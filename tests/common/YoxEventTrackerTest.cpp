#include "common/YoxEventTracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/YoxLog.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StaticInit.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

// For the assertion messages of the tables.
inline void PrintTo(const YoxEventTracker::Position& position, std::ostream* out)
{
   *out << position.version << "/" << position.key;
}

namespace {

using Position = YoxEventTracker::Position;

std::optional<Position> Entry(const YoxEventTracker::PositionMap& positions, const std::string& hostId)
{
   auto found = positions.find(hostId);
   if (found == positions.end()) {
      return std::nullopt;
   }
   return found->second;
}

// The record line holding text, or "" when none does.
std::string LineWith(const std::string& log, const std::string& text)
{
   size_t at = log.find(text);
   if (at == std::string::npos) {
      return "";
   }
   size_t start = log.rfind('\n', at);
   start = start == std::string::npos ? 0 : start + 1;
   size_t end = log.find('\n', at);
   return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The line exists, at the level, on the HA logger.
void ExpectLine(const std::string& log, const std::string& text, const std::string& level)
{
   std::string line = LineWith(log, text);
   ASSERT_FALSE(line.empty()) << "no \"" << text << "\" in:\n" << log;
   EXPECT_NE(std::string::npos, line.find(" " + level + " ")) << line;
   EXPECT_NE(std::string::npos, line.find("sub=yoxQav")) << line;
}

Lattix::Ref<Zeb::Event::Event> MakeEvent(const std::optional<std::string>& tag)
{
   Lattix::Ref<Zeb::Event::Event> event(Zeb::Event::VmPoweredOffEvent::Create());
   if (tag) {
      event->SetChangeTag(*tag);
   }
   return event;
}

class YoxEventTrackerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      Plexo::Schema::RegisterPandlPackage();
      Plexo::InitTypeSystem();
   }

   // The agent service's order of calls over one batch; the events accepted.
   std::vector<bool> RunBatch(const std::vector<std::string>& tags)
   {
      YoxEventTracker::PositionMap pendingUpdates;
      YoxEventTracker::PositionMap latestPositions;
      YoxEventTracker::HostSet confirmedHosts;
      std::vector<bool> accepted;
      for (const std::string& tag : tags) {
         std::string hostId;
         int32_t version = 0;
         int32_t key = 0;
         if (!YoxEventTracker::ParseChangeTag(MakeEvent(tag).Get(), hostId, version, key)) {
            accepted.push_back(false);
            continue;
         }
         int32_t trackedVersion = 0;
         int32_t trackedKey = 0;
         if (!tracker_->GetHostVersion(hostId, trackedVersion, trackedKey)) {
            tracker_->SetHost(version, key, hostId);
            accepted.push_back(true);
            continue;
         }
         if (YoxEventTracker::ShouldIgnore(pendingUpdates, latestPositions, confirmedHosts, trackedVersion,
                                           trackedKey, version, key, hostId)) {
            accepted.push_back(false);
            continue;
         }
         tracker_->UpdateHost(latestPositions, latestPositions.at(hostId), hostId);
         accepted.push_back(true);
      }
      return accepted;
   }

   std::optional<Position> Tracked(const std::string& hostId) const
   {
      Position position{0, 0};
      if (!tracker_->GetHostVersion(hostId, position.version, position.key)) {
         return std::nullopt;
      }
      return position;
   }

   Lattix::Ref<YoxEventTracker> tracker_{new YoxEventTracker};
};

TEST_F(YoxEventTrackerTest, WellFormedTagsGiveHostVersionAndKey)
{
   struct Case {
      std::string tag;
      std::string hostId;
      int32_t version;
      int32_t key;
   };
   const Case cases[] = {
      {"h1:3:7", "h1", 3, 7},
      {"host-22:0:0", "host-22", 0, 0},
      {"h1:2147483647:-2147483648", "h1", std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()},
      {"h1:+4:-1", "h1", 4, -1},
   };
   for (const Case& c : cases) {
      std::string hostId;
      int32_t version = -99;
      int32_t key = -99;
      ASSERT_TRUE(YoxEventTracker::ParseChangeTag(MakeEvent(c.tag).Get(), hostId, version, key)) << c.tag;
      EXPECT_EQ(c.hostId, hostId) << c.tag;
      EXPECT_EQ(c.version, version) << c.tag;
      EXPECT_EQ(c.key, key) << c.tag;
   }
}

TEST_F(YoxEventTrackerTest, MalformedTagsAreLoggedWithTheEventsTypeAndSkipped)
{
   struct Case {
      std::optional<std::string> tag;
      std::string shown;
   };
   const Case cases[] = {
      {"h1:3", "h1:3"},
      {"h1:3:7:9", "h1:3:7:9"},
      {"h1:x:7", "h1:x:7"},
      {"h1:3:7a", "h1:3:7a"},
      {"h1::7", "h1::7"},
      {"h1:3: 7", "h1:3: 7"},
      {"h1:2147483648:7", "h1:2147483648:7"},
      {"h1:3:-", "h1:3:-"},
      {"h1", "h1"},
      {std::nullopt, ""},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      std::string hostId = "unchanged";
      int32_t version = 0;
      int32_t key = 0;
      EXPECT_FALSE(YoxEventTracker::ParseChangeTag(MakeEvent(c.tag).Get(), hostId, version, key)) << c.shown;
      ExpectLine(log.Text(), "Invalid change tag for event zeb.event.VmPoweredOffEvent: " + c.shown + " - skipping event",
                 "error");
   }
}

TEST_F(YoxEventTrackerTest, ExtendedEventsAreNamedByTheirEventTypeId)
{
   Lattix::Ref<Zeb::Event::EventEx> event(Zeb::Event::EventEx::Create());
   event->SetEventTypeId("com.quandrel.qav.VmRestartedEvent");
   event->SetChangeTag("h1:3");
   OvoTest::CapturedLog log;
   std::string hostId;
   int32_t version = 0;
   int32_t key = 0;
   EXPECT_FALSE(YoxEventTracker::ParseChangeTag(event.Get(), hostId, version, key));
   ExpectLine(log.Text(), "Invalid change tag for event com.quandrel.qav.VmRestartedEvent: h1:3 - skipping event",
              "error");
}

TEST(YoxEventTrackerDeathTest, AbsentEventIsFatal)
{
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         std::string hostId;
         int32_t version = 0;
         int32_t key = 0;
         YoxEventTracker::ParseChangeTag(nullptr, hostId, version, key);
      },
      "ASSERT common/YoxEventTracker.cpp:[0-9]+");
}

TEST_F(YoxEventTrackerTest, AcceptRuleAgainstTheTrackedPositionAndTheBatch)
{
   struct Case {
      const char* name;
      Position tracked;
      Position event;
      bool confirmedBefore;
      std::optional<Position> latestBefore;
      bool ignored;
      bool confirmedAfter;
      std::optional<Position> latestAfter;
      std::optional<Position> pendingAfter;
   };
   const Case cases[] = {
      {"same version, key seen", {3, 7}, {3, 7}, false, std::nullopt, true, true, std::nullopt, std::nullopt},
      {"same version, older key", {3, 7}, {3, 2}, false, std::nullopt, true, true, std::nullopt, std::nullopt},
      {"same version, newer key", {3, 6}, {3, 7}, false, std::nullopt, false, true, Position{3, 7}, Position{3, 7}},
      {"other version, host unconfirmed", {3, 7}, {2, 9}, false, std::nullopt, false, false, Position{2, 9},
       Position{2, 9}},
      {"other version, host confirmed", {3, 7}, {2, 9}, true, std::nullopt, true, true, std::nullopt, std::nullopt},
      {"newer version, host confirmed", {3, 7}, {4, 1}, true, std::nullopt, true, true, std::nullopt, std::nullopt},
      {"second acceptance of the batch", {3, 7}, {3, 9}, true, Position{3, 8}, false, true, Position{3, 9},
       std::nullopt},
   };
   for (const Case& c : cases) {
      YoxEventTracker::PositionMap pendingUpdates;
      YoxEventTracker::PositionMap latestPositions;
      YoxEventTracker::HostSet confirmedHosts;
      if (c.confirmedBefore) {
         confirmedHosts.insert("h1");
      }
      if (c.latestBefore) {
         latestPositions["h1"] = *c.latestBefore;
      }
      bool ignored = YoxEventTracker::ShouldIgnore(pendingUpdates, latestPositions, confirmedHosts, c.tracked.version,
                                                   c.tracked.key, c.event.version, c.event.key, "h1");
      EXPECT_EQ(c.ignored, ignored) << c.name;
      EXPECT_EQ(c.confirmedAfter, confirmedHosts.count("h1") == 1) << c.name;
      EXPECT_EQ(c.latestAfter, Entry(latestPositions, "h1")) << c.name;
      EXPECT_EQ(c.pendingAfter, Entry(pendingUpdates, "h1")) << c.name;
   }
}

TEST_F(YoxEventTrackerTest, IgnoredEventsAreLoggedAtVerbose)
{
   OvoTest::RaisedLogLevel verbose(YoxLog::GetQavLogger(), Lattix::Service::LOG_VERBOSE);
   OvoTest::CapturedLog log;
   YoxEventTracker::PositionMap pendingUpdates;
   YoxEventTracker::PositionMap latestPositions;
   YoxEventTracker::HostSet confirmedHosts;
   EXPECT_TRUE(YoxEventTracker::ShouldIgnore(pendingUpdates, latestPositions, confirmedHosts, 3, 7, 3, 5, "h1"));
   EXPECT_TRUE(YoxEventTracker::ShouldIgnore(pendingUpdates, latestPositions, confirmedHosts, 3, 7, 2, 9, "h1"));
   std::string text = log.Text();
   ExpectLine(text,
              "Ignoring event which we've seen before from host h1: currentVersion=3, version=3, currentKey=7, "
              "newKey=5",
              "verbose");
   ExpectLine(text, "Ignoring event from host h1 with version 2 since it comes before current version 3", "verbose");
}

TEST_F(YoxEventTrackerTest, BatchesDropDuplicatesAndOlderRuns)
{
   struct Case {
      const char* name;
      std::optional<Position> trackedBefore;
      std::vector<std::string> tags;
      std::vector<bool> accepted;
      Position trackedAfter;
   };
   const Case cases[] = {
      {"untracked host starts at its first event", std::nullopt, {"h1:3:7"}, {true}, {3, 7}},
      {"seen before", Position{3, 7}, {"h1:3:7"}, {false}, {3, 7}},
      {"next key", Position{3, 6}, {"h1:3:7"}, {true}, {3, 7}},
      {"older version after the tracked one in the batch", Position{3, 7}, {"h1:3:8", "h1:2:5"}, {true, false},
       {3, 8}},
      {"older version alone", Position{3, 7}, {"h1:2:5"}, {true}, {2, 5}},
      {"repeat within the batch", Position{3, 7}, {"h1:3:8", "h1:3:8", "h1:3:9"}, {true, false, true}, {3, 9}},
      {"malformed tag in between", Position{3, 7}, {"h1:3:8", "h1:3", "h1:3:9"}, {true, false, true}, {3, 9}},
   };
   for (const Case& c : cases) {
      tracker_ = new YoxEventTracker;
      if (c.trackedBefore) {
         tracker_->SetHost(c.trackedBefore->version, c.trackedBefore->key, "h1");
      }
      EXPECT_EQ(c.accepted, RunBatch(c.tags)) << c.name;
      EXPECT_EQ(c.trackedAfter, Tracked("h1")) << c.name;
   }
}

TEST_F(YoxEventTrackerTest, SetHostCreatesOrReplacesOneHostsEntry)
{
   EXPECT_EQ(std::nullopt, Tracked("h1"));
   tracker_->SetHost(3, 7, "h1");
   tracker_->SetHost(1, 1, "h2");
   EXPECT_EQ((Position{3, 7}), Tracked("h1"));
   tracker_->SetHost(4, 0, "h1");
   EXPECT_EQ((Position{4, 0}), Tracked("h1"));
   EXPECT_EQ((Position{1, 1}), Tracked("h2"));
}

TEST_F(YoxEventTrackerTest, ClearHistoryForgetsOneHostOrAll)
{
   OvoTest::RaisedLogLevel verbose(YoxLog::GetQavLogger(), Lattix::Service::LOG_VERBOSE);
   tracker_->SetHost(3, 7, "h1");
   tracker_->SetHost(1, 1, "h2");
   {
      OvoTest::CapturedLog log;
      tracker_->ClearHistory("h9");
      ExpectLine(log.Text(), "Cannot find hostId h9", "verbose");
      EXPECT_EQ((Position{3, 7}), Tracked("h1"));
      EXPECT_EQ((Position{1, 1}), Tracked("h2"));
   }
   {
      OvoTest::CapturedLog log;
      tracker_->ClearHistory("h1");
      ExpectLine(log.Text(), "Clearing out event tracking history for hostId h1", "verbose");
      EXPECT_EQ(std::nullopt, Tracked("h1"));
      EXPECT_EQ((Position{1, 1}), Tracked("h2"));
   }
   {
      OvoTest::CapturedLog log;
      tracker_->SetHost(5, 5, "h3");
      tracker_->ClearHistory("");
      ExpectLine(log.Text(),
                 "Clearing out all the event tracking history since the host has transitioned to a non-master state",
                 "verbose");
      EXPECT_EQ(std::nullopt, Tracked("h2"));
      EXPECT_EQ(std::nullopt, Tracked("h3"));
   }
}

TEST_F(YoxEventTrackerTest, UpdateHostSetsTheTrackedPosition)
{
   tracker_->SetHost(3, 7, "h1");
   YoxEventTracker::PositionMap latestPositions{{"h1", Position{3, 9}}};
   tracker_->UpdateHost(latestPositions, Position{3, 9}, "h1");
   EXPECT_EQ((Position{3, 9}), Tracked("h1"));
}

// UpdateHost for a host tracked or not, with a latest position in the batch or not.
void UpdateHostAfter(bool tracked, bool inBatch)
{
   Lattix::Ref<YoxEventTracker> tracker(new YoxEventTracker);
   if (tracked) {
      tracker->SetHost(3, 7, "h1");
   }
   YoxEventTracker::PositionMap latestPositions;
   if (inBatch) {
      latestPositions["h1"] = Position{3, 8};
   }
   tracker->UpdateHost(latestPositions, Position{3, 8}, "h1");
}

TEST(YoxEventTrackerDeathTest, UpdateHostOutOfOrderIsFatal)
{
   struct Case {
      const char* name;
      bool tracked;
      bool inBatch;
   };
   const Case cases[] = {
      {"untracked host", false, true},
      {"no latest position in the batch", true, false},
   };
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(
         {
            Lattix::SetStaticInitCompleted();
            UpdateHostAfter(c.tracked, c.inBatch);
         },
         "ASSERT common/YoxEventTracker.cpp:[0-9]+")
         << c.name;
   }
}

} // namespace
