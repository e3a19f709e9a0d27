/*
 * Checks how the process-wide log manager turns level rules into logger levels. A rule is a name
 * or a name prefix with a level; it changes loggers that exist and is kept for those created
 * later, which otherwise start at the default logger's level. Rules come in through SetLoggerLevel
 * or from a configuration, and the tests read the result from the level of freshly created
 * loggers.
 */
#include "lattix/main/LogManager.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/Config.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"

namespace {

using namespace Lattix;
using namespace Lattix::Service;

// Every test uses names of its own: the manager and its rules live for the
// whole process.
class LogManagerTest : public testing::Test {
protected:
   // GetDefaultLogger aborts the process until this mark is set.
   void SetUp() override { SetStaticInitCompleted(); }

   LogManager* manager = LogManager::Get();
};

// A prefix is compared as plain text and not by dotted parts: "PfxIO" covers "PfxIO.Http" and also
// "PfxIOWorker", while "PfxOther" keeps its level.
TEST_F(LogManagerTest, PrefixRuleCoversExistingAndLaterLoggers)
{
   Ref<Logger> io = CreateLogger("PfxIO");
   Ref<Logger> http = CreateLogger("PfxIO.Http");
   Ref<Logger> worker = CreateLogger("PfxIOWorker");
   Ref<Logger> other = CreateLogger("PfxOther");
   int32_t otherLevel = other->level;
   manager->SetLoggerLevel("PfxIO", "trivia", true);
   EXPECT_EQ(LOG_TRIVIA, io->level);
   EXPECT_EQ(LOG_TRIVIA, http->level);
   EXPECT_EQ(LOG_TRIVIA, worker->level);
   EXPECT_EQ(otherLevel, other->level);

   // Moves the default away from trivia, so that trivia on the next logger can come only from the
   // stored rule. The default logger is shared by the process, hence the reset at the end.
   GetDefaultLogger()->level = LOG_INFO;
   Ref<Logger> later = CreateLogger("PfxIO.Http");
   EXPECT_EQ(LOG_TRIVIA, later->level);
   GetDefaultLogger()->level = LOG_VERBOSE;
}

TEST_F(LogManagerTest, QuietIsStickyAgainstPrefixRulesOnly)
{
   // Quiet from its creation, as a static logger made with that level is; made the way any time
   // allows, since a static logger can no longer be made once an application in the process
   // has initialised its plug-ins.
   Ref<Logger> quiet = CreateLogger("QuietIO");
   quiet->level = LOG_QUIET;
   // The prefix "Quiet" matches "QuietIO" but leaves a quiet logger alone; the exact rule below
   // names the logger itself and does lift it to error.
   manager->SetLoggerLevel("Quiet", "trivia", true);
   EXPECT_EQ(LOG_QUIET, quiet->level);
   manager->SetLoggerLevel("QuietIO", "error", false);
   EXPECT_EQ(LOG_ERROR, quiet->level);
}

TEST_F(LogManagerTest, ExactRuleEarlierInTheListEndsTheWalk)
{
   // New loggers walk the rules in list order. "OrdCluster" meets its exact rule first and stops
   // at error, before the "OrdClu" prefix could set info; "OrdClub" matches the prefix rule alone.
   manager->SetLoggerLevel("OrdCluster", "error", false);
   manager->SetLoggerLevel("OrdClu", "info", true);
   EXPECT_EQ(LOG_ERROR, CreateLogger("OrdCluster")->level);
   EXPECT_EQ(LOG_INFO, CreateLogger("OrdClub")->level);
   // The exact rule's level changes in place.
   manager->SetLoggerLevel("OrdCluster", "warning", false);
   EXPECT_EQ(LOG_WARNING, CreateLogger("OrdCluster")->level);
}

TEST_F(LogManagerTest, WiderPrefixReplacesTheRulesItCovers)
{
   manager->SetLoggerLevel("WideAB", "error", true);
   manager->SetLoggerLevel("WideAC", "warning", true);
   // "WideA" covers both "WideAB" and "WideAC", so those two rules are dropped when it is stored.
   manager->SetLoggerLevel("WideA", "info", true);
   // Were AB still stored after A, it would win for this logger.
   EXPECT_EQ(LOG_INFO, CreateLogger("WideABx")->level);
   // Giving the same prefix again replaces its level, and "WideACx" shows that the "WideAC" rule
   // is gone too.
   manager->SetLoggerLevel("WideA", "verbose", true);
   EXPECT_EQ(LOG_VERBOSE, CreateLogger("WideACx")->level);
}

TEST_F(LogManagerTest, InvalidLevelNameChangesNothing)
{
   Ref<Logger> logger = CreateLogger("LoudX");
   int32_t before = logger->level;
   // An unknown level name is refused for an exact rule and for a prefix rule alike: the live
   // logger keeps its level, and no rule is left behind for the logger created afterwards.
   manager->SetLoggerLevel("LoudX", "loud", false);
   manager->SetLoggerLevel("Loud", "loud", true);
   EXPECT_EQ(before, logger->level);
   EXPECT_EQ(before, CreateLogger("LoudX")->level);
}

TEST_F(LogManagerTest, GetLoggersListsLiveLoggersByName)
{
   Ref<Logger> b = CreateLogger("ListB");
   Ref<Logger> a1 = CreateLogger("ListA");
   // Names need not be unique; two live loggers called "ListA" give two entries.
   Ref<Logger> a2 = CreateLogger("ListA");
   {
      // The last reference goes at the end of this block, so "ListC" must be missing below: the
      // manager does not keep a logger alive.
      Ref<Logger> gone = CreateLogger("ListC");
   }
   a1->level = LOG_ERROR;
   a2->level = LOG_ERROR;
   b->level = LOG_TRIVIA;
   std::vector<std::pair<std::string, std::string>> expected = {
      {"ListA", "error"}, {"ListA", "error"}, {"ListB", "trivia"}};
   EXPECT_EQ(expected, manager->GetLoggers("List"));

   auto all = manager->GetLoggers("");
   EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                              [](const auto& left, const auto& right) {
                                 // Compares names alone, since the order among loggers of one name
                                 // is left open.
                                 return left.first < right.first;
                              }));
   EXPECT_EQ(3, std::count_if(all.begin(), all.end(), [](const auto& entry) {
                return entry.first.compare(0, 4, "List") == 0;
             }));
}

TEST_F(LogManagerTest, LevelRulesFromTheConfiguration)
{
   // Rule 0 has no prefix element and so is exact: "CfgExactly" does not match it. Rules 2 and 3,
   // with a missing and an unknown level, leave their loggers at the default level.
   std::string xml =
      "<ConfigRoot>"
      "<level id='0'><logName>CfgExact</logName><logLevel>error</logLevel></level>"
      "<level id='1'><logName>CfgPfx</logName><logLevel>trivia</logLevel><prefix>true</prefix></level>"
      "<level id='2'><logName>CfgNoLevel</logName></level>"
      "<level id='3'><logName>CfgBad</logName><logLevel>loud</logLevel></level>"
      "</ConfigRoot>";
   Ref<Config> configuration;
   CreateXmlConfigFromString(xml, configuration);
   configuration->Load();
   // Info differs from the levels in the two valid rules, so a logger at info shows that no rule
   // reached it.
   GetDefaultLogger()->level = LOG_INFO;
   manager->ReadLevelRules(configuration.Get());
   EXPECT_EQ(LOG_ERROR, CreateLogger("CfgExact")->level);
   EXPECT_EQ(LOG_INFO, CreateLogger("CfgExactly")->level);
   EXPECT_EQ(LOG_TRIVIA, CreateLogger("CfgPfx.Sub")->level);
   EXPECT_EQ(LOG_INFO, CreateLogger("CfgNoLevel")->level);
   EXPECT_EQ(LOG_INFO, CreateLogger("CfgBad")->level);
   GetDefaultLogger()->level = LOG_VERBOSE;
}

} // namespace
