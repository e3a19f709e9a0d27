#include "common/YoxQavDirectories.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(YoxQavDirectories, RootAndClusterIdAreOnlyConcatenated)
{
   struct Case {
      std::string root;
      std::string clusterId;
      std::string haDirectory;
      std::string clusterDirectory;
   };
   const Case cases[] = {
      {"/ulmo/volumes/ds1", "c-42", "/ulmo/volumes/ds1/.Palisor-HA", "/ulmo/volumes/ds1/.Palisor-HA/OVO-c-42"},
      {"/ulmo/volumes/ds1/", "c-42", "/ulmo/volumes/ds1//.Palisor-HA", "/ulmo/volumes/ds1//.Palisor-HA/OVO-c-42"},
      {"", "c", "/.Palisor-HA", "/.Palisor-HA/OVO-c"},
      {"R", "", "R/.Palisor-HA", "R/.Palisor-HA/OVO-"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.haDirectory, YoxQav::GetHaDirectory(c.root)) << c.root;
      EXPECT_EQ(c.clusterDirectory, YoxQav::GetClusterDirectory(c.root, c.clusterId)) << c.root;
   }
}

} // namespace
