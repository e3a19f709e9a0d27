// The agent's host-agent connection against the stand-in host agent (a child
// process on loopback): login to the last VM at the VM listener for 100 and
// 1,000 VMs, and a power-on to its task's success at a task-information
// listener; beside them, as the plain floor, a bare RetrieveContent round trip
// on the same stand-in and connection. Prints its own table.
//
// --runs=N   logins per inventory size and power-ons (5 and 20 by default:
//            N and 4 N)
#include "tests/agent/inventory/hal/HalStandinFixture.h"

#include <algorithm>
#include <cstdlib>

namespace {

using HalStandin::HalStandinTest;
using HalStandin::Standin;
using Lattix::Ref;
using Clock = std::chrono::steady_clock;

int runs = 5;

struct Row {
   std::string name;
   std::vector<double> millis;
};
std::vector<Row> rows;

double Millis(Clock::duration elapsed)
{
   return std::chrono::duration<double, std::milli>(elapsed).count();
}

void Report()
{
   std::printf("%-44s %10s %10s %10s %6s\n", "hal-standin", "median ms", "min ms", "max ms", "runs");
   for (Row& row : rows) {
      if (row.millis.empty()) {
         std::printf("%-44s %10s\n", row.name.c_str(), "failed");
         continue;
      }
      std::sort(row.millis.begin(), row.millis.end());
      std::printf("%-44s %10.3f %10.3f %10.3f %6zu\n", row.name.c_str(), row.millis[row.millis.size() / 2],
                  row.millis.front(), row.millis.back(), row.millis.size());
   }
}

TEST_F(HalStandinTest, Bench)
{
   // Login to the last VM: from the first attempt to the last VM at the listener.
   for (int count : {100, 1000}) {
      Row row{"login to the last VM, " + std::to_string(count) + " VMs", {}};
      std::vector<std::string> vms = Vms(count);
      for (int run = 0; run < runs; ++run) {
         Standin& standin = Start(vms);
         ASSERT_TRUE(standin.ready);
         OvoTest::CapturedLog log;
         const Clock::time_point started = Clock::now();
         Listen();
         const bool seen = KelpdTest::Eventually([&] { return batches_->SeenCount() == static_cast<size_t>(count); },
                                                 std::chrono::milliseconds(120000));
         const Clock::time_point done = Clock::now();
         ASSERT_TRUE(seen) << log.Text();
         row.millis.push_back(Millis(done - started));
         Drop(log);
      }
      rows.push_back(row);
   }

   // A power-on to its task's success at its listener, the host's task as
   // short as it goes (1 ms); each followed by a power-off, not timed.
   Standin& standin = Start([&] {
      std::vector<std::string> extra = Vms(1);
      extra.insert(extra.end(), {"--task-delay", "1"});
      return extra;
   }());
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(1, log));
   const std::string vm = SeenVms()[0];
   Row powerOn{"PowerOn to success at its listener (1 ms task)", {}};
   for (int run = 0; run < 4 * runs; ++run) {
      Ref<Plexo::MoRef> task;
      const Clock::time_point started = Clock::now();
      vm_->PowerOn(vm, task);
      ASSERT_TRUE(task);
      Ref<Zeb::TaskInfo> info = FollowTask(task.Get());
      const Clock::time_point done = Clock::now();
      ASSERT_TRUE(info && info->GetState() == Zeb::TaskInfo::State::success) << standin.Journal();
      powerOn.millis.push_back(Millis(done - started));
      vm_->PowerOff(vm, task);
      ASSERT_TRUE(task);
      FollowTask(task.Get());
   }
   rows.push_back(powerOn);

   // The floor: one bare request and answer on the same connection.
   Ref<Plexo::StubAdapter> adapter;
   ASSERT_TRUE(HalCnx::GetStubAdapter(adapter));
   Ref<Zeb::ServiceInstance> instance = HalCnx::GetStub<Zeb::ServiceInstance>(adapter.Get(), "ServiceInstance");
   ASSERT_TRUE(instance);
   Row plain{"plain: RetrieveContent round trip", {}};
   for (int run = 0; run < 40 * runs; ++run) {
      const Clock::time_point started = Clock::now();
      Ref<Zeb::ServiceInstanceContent> content = instance->RetrieveContent();
      const Clock::time_point done = Clock::now();
      ASSERT_TRUE(content);
      plain.millis.push_back(Millis(done - started));
   }
   rows.push_back(plain);
}

} // namespace

int main(int argc, char** argv)
{
   for (int i = 1; i < argc; ++i) {
      const std::string argument = argv[i];
      if (argument.rfind("--runs=", 0) == 0) {
         runs = std::max(1, std::atoi(argument.c_str() + 7));
      }
   }
   ::testing::InitGoogleTest(&argc, argv);
   const int status = RUN_ALL_TESTS();
   Report();
   return status;
}
