/*
 * Drives the log service's manager directly and checks its effect on the framework's loggers:
 * levels set by exact name or by prefix, unknown level words ignored, and loggers listed in name
 * order. The first four tests use the fixture's own instance; the last goes through the global
 * initialise, get and register calls. Loggers are made as children of the default logger, and
 * their level field is written and read directly to set up a case or see its outcome.
 */
#include "agent/service/LogsvcManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/YoxPlexo.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"

// Level rules stay with the framework's log manager for the rest of the
// process: every test names loggers of its own.

namespace {

using Lattix::Ref;
using Lattix::Service::Logger;

using Listing = std::vector<std::pair<std::string, std::string>>;

// Keeps the array's own order, so a single comparison of listings checks names, levels and order
// together. The pointer is used unchecked, so callers pass a non-null array; an empty one gives an
// empty listing.
Listing ListingOf(Plexo::DataArray<Ivex::LogsvcManager::LogInfo>* infos)
{
   Listing listing;
   for (int32_t index = 0; index < infos->GetLength(); ++index) {
      listing.emplace_back(infos->GetAt(index)->GetName(), infos->GetAt(index)->GetLogLevel());
   }
   return listing;
}

class LogsvcManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Runs before each test, so both start-up calls have to bear being repeated in one process.
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      service = new LogsvcManager("logServiceUnderTest");
   }

   static Ref<Logger> MakeLogger(const std::string& name)
   {
      // A child whose name no rule covers starts at the default logger's level; the last check of
      // UnknownLevelNamesChangeNothing relies on this.
      return Lattix::Service::GetDefaultLogger()->CreateChild(name);
   }

   Ref<LogsvcManager> service;
};

TEST_F(LogsvcManagerTest, LevelGoesToTheNamedLoggerOrToEveryLoggerWithThePrefix)
{
   struct Case {
      std::string name;
      bool prefix;
      // Of the loggers below, after the call.
      std::vector<int32_t> levels;
   };
   using namespace Lattix::Service;
   // In the second case LvlProbe and LvlProbeChild both go from info to trivia. LvlProbeQuiet
   // starts with the same prefix yet stays quiet, because a prefix match passes over quiet
   // loggers.
   const std::vector<Case> cases = {
      {"LvlProbe", false, {LOG_TRIVIA, LOG_INFO, LOG_QUIET}},
      {"LvlProbe", true, {LOG_TRIVIA, LOG_TRIVIA, LOG_QUIET}},
      // Named exactly, a quiet logger takes the level.
      {"LvlProbeQuiet", false, {LOG_INFO, LOG_INFO, LOG_TRIVIA}},
      {"LvlProbeQuiet", true, {LOG_INFO, LOG_INFO, LOG_QUIET}},
      {"LvlProbeNone", true, {LOG_INFO, LOG_INFO, LOG_QUIET}},
   };
   std::vector<Ref<Logger>> loggers = {MakeLogger("LvlProbe"), MakeLogger("LvlProbeChild"),
                                       MakeLogger("LvlProbeQuiet")};
   const std::vector<int32_t> before = {LOG_INFO, LOG_INFO, LOG_QUIET};
   for (const Case& c : cases) {
      // The same three loggers serve each case, so their levels are put back first. Otherwise the
      // trivia left on LvlProbe by the second case would break the third, which expects info
      // there.
      for (size_t index = 0; index < loggers.size(); ++index) {
         loggers[index]->level = before[index];
      }
      service->SetLogLevel(c.name, "trivia", c.prefix);
      for (size_t index = 0; index < loggers.size(); ++index) {
         EXPECT_EQ(c.levels[index], loggers[index]->level)
            << c.name << " prefix=" << c.prefix << " " << loggers[index]->GetComponentName();
      }
   }
}

TEST_F(LogsvcManagerTest, SettingIsRememberedForLoggersMadeLater)
{
   // The rules are set before the loggers are made: LaterProbeOne then gets its level through the
   // prefix, LaterExact through its full name.
   service->SetLogLevel("LaterProbe", "error", true);
   service->SetLogLevel("LaterExact", "panic", false);
   EXPECT_EQ(Lattix::Service::LOG_ERROR, MakeLogger("LaterProbeOne")->level);
   EXPECT_EQ(Lattix::Service::LOG_PANIC, MakeLogger("LaterExact")->level);
}

TEST_F(LogsvcManagerTest, UnknownLevelNamesChangeNothing)
{
   Ref<Logger> exact = MakeLogger("BadLevelProbe");
   Ref<Logger> child = MakeLogger("BadLevelProbeChild");
   exact->level = Lattix::Service::LOG_WARNING;
   child->level = Lattix::Service::LOG_QUIET;
   // Level words must match exactly: the capital in "Trivia", the space in " info" and the number
   // "8" each make the word unknown, with a prefix and with an exact name alike.
   for (const char* level : {"loud", "Trivia", "", " info", "8"}) {
      service->SetLogLevel("BadLevelProbe", level, true);
      service->SetLogLevel("BadLevelProbe", level, false);
      EXPECT_EQ(Lattix::Service::LOG_WARNING, exact->level) << "'" << level << "'";
      EXPECT_EQ(Lattix::Service::LOG_QUIET, child->level) << "'" << level << "'";
   }
   // Nor is anything remembered for later loggers.
   EXPECT_EQ(Lattix::Service::GetDefaultLogger()->level, MakeLogger("BadLevelProbeLater")->level);
}

TEST_F(LogsvcManagerTest, LoggersAreListedByNameWithTheirLevels)
{
   // Made in the order C, A, B, so that a sorted listing cannot simply come from the order of
   // creation.
   std::vector<Ref<Logger>> loggers = {MakeLogger("ListProbeC"), MakeLogger("ListProbeA"), MakeLogger("ListProbeB")};
   loggers[0]->level = Lattix::Service::LOG_VERBOSE;
   loggers[1]->level = Lattix::Service::LOG_NONE;
   // Quiet loggers are still listed under a prefix, although setting a level by prefix skips them.
   loggers[2]->level = Lattix::Service::LOG_QUIET;

   Ref<Plexo::DataArray<Ivex::LogsvcManager::LogInfo>> listed = service->GetLoggers("ListProbe");
   ASSERT_FALSE(listed.IsNull());
   EXPECT_EQ((Listing{{"ListProbeA", "none"}, {"ListProbeB", "quiet"}, {"ListProbeC", "verbose"}}),
             ListingOf(listed.Get()));

   // When nothing matches, the result is an empty array and not null.
   Ref<Plexo::DataArray<Ivex::LogsvcManager::LogInfo>> none = service->GetLoggers("ListProbeZ");
   ASSERT_FALSE(none.IsNull());
   EXPECT_EQ(0, none->GetLength());

   // An empty prefix lists every logger, these among them, still by name.
   Listing all = ListingOf(service->GetLoggers("").Get());
   // Other loggers of the process may be listed too, so only the order and the presence of one
   // known entry are checked, not the whole content.
   EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                              [](const auto& left, const auto& right) { return left.first < right.first; }));
   EXPECT_NE(all.end(), std::find(all.begin(), all.end(), std::make_pair(std::string("ListProbeB"), std::string("quiet"))));
}

TEST_F(LogsvcManagerTest, InitialisationKeepsOneInstanceAndRegistrationServesIt)
{
   ASSERT_TRUE(InitLogsvcManager());
   Ref<LogsvcManager> first = GetLogsvcManager();
   ASSERT_FALSE(first.IsNull());
   // Registration is a step of its own after initialisation; only then can the reference be
   // resolved to the instance.
   ASSERT_TRUE(OvoRegisterLogServiceManager());
   Ref<Plexo::MoRef> reference = first->GetMoRef();
   EXPECT_EQ("ovoLogServiceManager", reference->GetId());
   Ref<Plexo::ManagedObject> found;
   ASSERT_TRUE(YoxPlexo::ResolveMoRef(reference.Get(), found));
   EXPECT_EQ(static_cast<Plexo::ManagedObject*>(first.Get()), found.Get());

   // A second initialisation releases the first, which leaves the registry.
   ASSERT_TRUE(InitLogsvcManager());
   Ref<LogsvcManager> second = GetLogsvcManager();
   // The first instance is still held here, so its address cannot have been reused and differing
   // pointers do mean a new object.
   EXPECT_NE(first.Get(), second.Get());
   // Between the second initialisation and the next registration, the old reference resolves to
   // nothing.
   EXPECT_FALSE(YoxPlexo::ResolveMoRef(reference.Get(), found));
   ASSERT_TRUE(OvoRegisterLogServiceManager());
   ASSERT_TRUE(YoxPlexo::ResolveMoRef(second->GetMoRef().Get(), found));
   EXPECT_EQ(static_cast<Plexo::ManagedObject*>(second.Get()), found.Get());
}

} // namespace
