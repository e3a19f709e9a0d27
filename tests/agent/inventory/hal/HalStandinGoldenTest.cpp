// The requests the agent sends the host agent, byte for byte as the stand-in
// received them, against hand-written golden requests, compared by a
// standard-library Python script in a child process.
#include "tests/agent/inventory/hal/HalStandinFixture.h"

#include "tests/support/RunCommand.h"

#include <algorithm>
#include <optional>

namespace {

using HalStandin::HalStandinTest;
using HalStandin::Standin;
using KelpdTest::Eventually;
using Lattix::Ref;

// The source tree, read from the build tree's cache beside the stand-in program.
std::string SourceDir()
{
   std::string build = KELPD_STANDIN_PROGRAM;
   build = build.substr(0, build.rfind('/'));
   build = build.substr(0, build.rfind('/'));
   std::ifstream cache(build + "/CMakeCache.txt");
   const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
   std::string line;
   while (std::getline(cache, line)) {
      if (line.rfind(key, 0) == 0) {
         return line.substr(key.size());
      }
   }
   return std::string();
}

// A session on a host of 7.0.1 (so a registration is "RegisterVM_Task"):
// login, filters, the first waits, a power-on and a registration; every
// captured request named in the goldens equals its golden.
TEST_F(HalStandinTest, TheCapturedRequestsEqualTheGoldens)
{
   const std::string goldens = SourceDir() + "/tests/agent/inventory/hal/goldens";
   ASSERT_TRUE(std::filesystem::exists(goldens + "/compare.py")) << goldens;
   const std::string capture = base_.Path() + "/capture";
   std::filesystem::create_directories(capture);
   std::vector<std::string> extra = Vms(1);
   extra.insert(extra.end(), {"--version", "7.0.1", "--capture-dir", capture});
   Standin& standin = Start(extra);
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(1, log));
   const std::string vm = SeenVms()[0];

   Ref<Plexo::MoRef> task;
   vm_->PowerOn(vm, task);
   ASSERT_TRUE(task);
   EXPECT_EQ(Zeb::TaskInfo::State::success, FollowTask(task.Get())->GetState());
   std::filesystem::create_directories(volumes_ + "/ds1/new");
   std::ofstream(volumes_ + "/ds1/new/new.cfg") << "config";
   HalHost::GetInstance().RegisterVm(volumes_ + "/ds1/new/new.cfg", std::nullopt, nullptr, task);
   ASSERT_TRUE(task);
   FollowTask(task.Get());

   const std::string output =
      OvoTest::RunCommand("/usr/bin/python3 " + goldens + "/compare.py " + capture + " " + goldens + " 2>&1; echo $?");
   EXPECT_EQ("0\n", output.substr(output.rfind('\n', output.size() - 2) + 1)) << output;
   EXPECT_EQ(9, std::count(output.begin(), output.end(), '\n')) << output;
}

} // namespace
