#include "plexo/propertyCollector/StaticPropertyPath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

Plexo::Type* HostType()
{
   return TypeOpsTest::GetHostType();
}

class StaticPropertyPathTest : public ::testing::Test {
protected:
   void SetUp() override { TypeOpsTest::EnsureTypeSystem(); }
};

TEST_F(StaticPropertyPathTest, StaticPathsAreKeptOnceTheTypesAreReady)
{
   Plexo::RegisterStaticPropertyPath(&HostType, "recentTask[]");
   auto paths = Plexo::GetStaticPropertyPaths();
   ASSERT_FALSE(paths.empty());
   EXPECT_EQ(TypeOpsTest::GetHostType(), paths.back().first);
   EXPECT_EQ("recentTask[]", paths.back().second);
}

TEST(StaticPropertyPathStartTest, StaticPathsRegisteredEarlyWaitForTheTypes)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The child starts afresh: its types are not ready before EnsureTypeSystem.
   EXPECT_EXIT(
      {
         bool early = !Plexo::AreTypesReady();
         Plexo::RegisterStaticPropertyPath(&HostType, "info.state");
         Plexo::RegisterStaticPropertyPath(&HostType, "info.progress");
         bool waited = Plexo::GetStaticPropertyPaths().empty();
         TypeOpsTest::EnsureTypeSystem();
         auto paths = Plexo::GetStaticPropertyPaths();
         bool resolved = paths.size() == 2 && paths[0].first == TypeOpsTest::GetHostType() &&
                         paths[0].second == "info.state" && paths[1].second == "info.progress";
         _exit(early && waited && resolved ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
