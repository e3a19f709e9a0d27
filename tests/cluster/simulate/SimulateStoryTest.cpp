#include "tests/cluster/simulate/SimulateStory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"

namespace OvoCluster {
namespace Simulate {
namespace {

using Failover::Restart;

Restart At(const std::string& name, int64_t micros)
{
   Restart restart;
   restart.vm = "/ulmo/volumes/ds1/" + name.substr(0, name.size() - 4) + "/" + name;
   restart.afterMicros = micros;
   return restart;
}

std::vector<std::string> Names(const std::vector<Restart>& restarts)
{
   std::vector<std::string> names;
   for (const Restart& restart : restarts) {
      names.push_back(restart.vm.substr(restart.vm.rfind('/') + 1));
   }
   return names;
}

// Two runs of one seed see the same restarts a few milliseconds apart: the
// order printed must not depend on those milliseconds.
TEST(SimulateStory, RestartsWithinOnePrintedTenthComeByName)
{
   struct Case {
      const char* name;
      std::vector<Restart> restarts;
      std::vector<std::string> order;
   };
   const Case cases[] = {
      {"a tie at +50.8 s, either way",
       {At("vm-b.cfg", 50'760'000), At("vm-a.cfg", 50'790'000), At("vm-c.cfg", 50'700'000)},
       {"vm-c.cfg", "vm-a.cfg", "vm-b.cfg"}},
      {"the same tie the other way",
       {At("vm-a.cfg", 50'820'000), At("vm-b.cfg", 50'751'000), At("vm-c.cfg", 50'700'000)},
       {"vm-c.cfg", "vm-a.cfg", "vm-b.cfg"}},
      // Rounded as printed: 50.849 s is +50.8, 50.851 s is +50.9.
      {"the tenth as printed",
       {At("vm-a.cfg", 50'851'000), At("vm-b.cfg", 50'849'000)},
       {"vm-b.cfg", "vm-a.cfg"}},
      {"by time first", {At("vm-a.cfg", 51'600'000), At("vm-z.cfg", 50'700'000)}, {"vm-z.cfg", "vm-a.cfg"}},
      {"by the file's name, not its path",
       {At("vm-b.cfg", 50'800'000), At("vm-a.cfg", 50'800'000)},
       {"vm-a.cfg", "vm-b.cfg"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<Restart> restarts = c.restarts;
      OrderRestarts(restarts);
      EXPECT_EQ(Names(restarts), c.order);
   }
   // A path whose datastore sorts the other way does not decide.
   std::vector<Restart> restarts = {At("vm-b.cfg", 50'800'000), At("vm-a.cfg", 50'800'000)};
   restarts[0].vm = "/ulmo/volumes/ds1/vm-b/vm-b.cfg";
   restarts[1].vm = "/ulmo/volumes/ds2/vm-a/vm-a.cfg";
   OrderRestarts(restarts);
   EXPECT_EQ(Names(restarts), (std::vector<std::string>{"vm-a.cfg", "vm-b.cfg"}));
}

// A kept run's host directories, as the harness names them: "h<index>", each
// holding a file that says whose it is.
std::vector<std::string> MakeHosts(const OvoTest::TempDir& run, int count)
{
   std::vector<std::string> directories;
   for (int index = 0; index < count; ++index) {
      const std::string directory = run.File("h" + std::to_string(index));
      EXPECT_EQ(mkdir(directory.c_str(), 0755), 0);
      OvoTest::TempDir::WriteFile(directory + "/whose", "index " + std::to_string(index));
      directories.push_back(directory);
   }
   return directories;
}

TEST(SimulateStory, KeptHostDirectoriesTakeTheStorysLabels)
{
   // By label: h1 started third, h2 first, h3 fourth, h4 second.
   const std::vector<int> indexOfLabel = {2, 0, 3, 1};
   OvoTest::TempDir run;
   const std::vector<std::string> byIndex = MakeHosts(run, 4);
   std::vector<std::pair<std::string, std::string>> renames;
   for (size_t label = 0; label < indexOfLabel.size(); ++label) {
      renames.emplace_back(byIndex[static_cast<size_t>(indexOfLabel[label])], "h" + std::to_string(label + 1));
   }
   std::string why;
   ASSERT_TRUE(RenameDirectories(renames, why)) << why;
   for (size_t label = 0; label < indexOfLabel.size(); ++label) {
      SCOPED_TRACE(label);
      EXPECT_EQ(renames[label].first, run.File("h" + std::to_string(label + 1)));
      EXPECT_EQ(OvoTest::TempDir::Read(renames[label].first + "/whose"),
                "index " + std::to_string(indexOfLabel[label]));
   }
   // No start-order name and nothing set aside is left.
   struct stat status {};
   EXPECT_NE(stat(run.File("h0").c_str(), &status), 0);
   EXPECT_NE(stat(run.File(".rename-0").c_str(), &status), 0);
}

TEST(SimulateStory, KeptHostDirectoriesStayWhenANameIsTaken)
{
   struct Case {
      const char* name;
      std::vector<std::pair<int, std::string>> renames;  // by index
      std::string why;
   };
   const Case cases[] = {
      // A host outside the list (an agentless one, say) holds the name.
      {"taken by another directory", {{0, "h1"}, {1, "h4"}}, "/h4 is there already"},
      {"wanted twice", {{0, "h7"}, {1, "h7"}}, "/h7 is wanted twice"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::TempDir run;
      const std::vector<std::string> byIndex = MakeHosts(run, 5);
      std::vector<std::pair<std::string, std::string>> renames;
      for (const auto& [index, name] : c.renames) {
         renames.emplace_back(byIndex[static_cast<size_t>(index)], name);
      }
      const auto before = renames;
      std::string why;
      EXPECT_FALSE(RenameDirectories(renames, why));
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      EXPECT_EQ(renames, before);
      for (int index = 0; index < 5; ++index) {
         EXPECT_EQ(OvoTest::TempDir::Read(byIndex[static_cast<size_t>(index)] + "/whose"),
                   "index " + std::to_string(index));
      }
   }
}

} // namespace
} // namespace Simulate
} // namespace OvoCluster
