#include "plexo/service/ServiceConstants.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "plexo/typeSystem/NamespaceMap.h"
#include "tests/plexo/service/HostApiTestPackage.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

TEST(ServiceConstantsTest, HostApiIndexWithoutAHostPackage)
{
   TypeOpsTest::EnsureTypeSystem();
   EXPECT_EQ(-1, Plexo::GetHostApiNamespaceIndex());
}

TEST(ServiceConstantsDeathTest, HostApiIndexIsSetOnceTheTypesAreReady)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   EXPECT_EXIT(
      {
         PlexoTest::RegisterHostApiTestPackage();
         bool unsetBefore = Plexo::GetHostApiNamespaceIndex() == -1;
         TypeOpsTest::EnsureTypeSystem();
         int32_t index = Plexo::GetHostApiNamespaceIndex();
         Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->FindByPackageName("zeb");
         std::exit(unsetBefore && index >= 0 && entry != nullptr && entry->index == index ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
