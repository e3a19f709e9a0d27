#include "plexo/featureStateHelper/FeatureStateHelper.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "lattix/main/StaticInit.h"
#include "tests/support/CapturedLog.h"

namespace {

size_t CountOf(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

TEST(FeatureStateHelperTest, AnswersCachesAndLogsEveryQuery)
{
   Lattix::SetStaticInitCompleted();
   struct Case {
      std::string name;
      bool state;
      bool unknown;
   };
   const Case cases[] = {
      {"ElectionOverIPv6", true, false},
      {"ConfigStorePhase2", false, false},
      {"NoSuchFeatureForTypeOps", false, true},
      {"", false, true},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.state, Plexo::IsFeatureEnabled(c.name)) << c.name;
      EXPECT_EQ(c.state, Plexo::IsFeatureEnabled(c.name)) << c.name;
      std::string text = log.Text();
      std::string stateRecord =
         "Feature '" + c.name + "' state: " + (c.state ? "enabled" : "disabled");
      EXPECT_EQ(2u, CountOf(text, stateRecord)) << text;
      std::string unknownRecord = "Unknown feature '" + c.name + "'. ASSUMING DISABLED";
      EXPECT_EQ(c.unknown ? 1u : 0u, CountOf(text, unknownRecord)) << text;
   }
}

// A fresh process whose first query comes once the plug-ins are initialised, as an agent's
// first query after start does.
TEST(FeatureStateHelperTest, FirstQueryAfterThePluginsAreInitialisedIsAnswered)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   EXPECT_EXIT(
      {
         Lattix::SetStaticInitCompleted();
         Lattix::SetPluginInitCompleted();
         bool unknown = Plexo::IsFeatureEnabled("NoSuchFeatureForTypeOps");
         _exit(unknown ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FeatureStateHelperTest, SecondInstallationIsFatal)
{
   OVO_EXPECT_PANIC(Plexo::InstallFeatureStateHelper(), "ASSERT plexo/typeSystem/TypeSystemInit\\.cpp:");
}

} // namespace
