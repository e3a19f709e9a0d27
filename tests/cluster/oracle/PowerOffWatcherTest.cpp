/*
 * Runs a PowerOffWatcher over temporary VM directories and compares the events it records with the
 * file operations made there. The main test makes, deletes and renames power-off files in a fixed
 * order, waiting between steps so that event times can be compared with its own clock readings.
 * The other test checks that Start fails as a whole when one directory cannot be watched.
 */
#include "tests/cluster/harness/oracle/PowerOffWatcher.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/support/TempDir.h"

namespace OvoCluster {
namespace Oracle {
namespace {

using Kind = PowerOffEvent::Kind;

TEST(PowerOffWatcher, StampsEachPowerOffFileOfTheVmsDirectories)
{
   OvoTest::TempDir directory;
   const std::string vm1 = directory.File("vm-1");
   const std::string vm2 = directory.File("vm-2");
   std::filesystem::create_directories(vm1);
   std::filesystem::create_directories(vm2);
   // Written before Start, so it must be reported as Present and not as Created.
   OvoTest::TempDir::WriteFile(vm2 + "/.PalisorHA-poweroff", "fd-1");

   PowerOffWatcher watcher;
   std::string error;
   const int64_t start = MonotonicMicros();
   ASSERT_TRUE(watcher.Start({{vm1, "vm-1"}, {vm2, "vm-2"}}, error)) << error;

   // Another file of the directory is not one.
   OvoTest::TempDir::WriteFile(vm1 + "/vm-1.cfg.lck", "");
   OvoTest::TempDir::WriteFile(vm1 + "/.PalisorHA-poweroff", "fd-1");
   // Both events have to be in before the clock is read into made, or the Created event could not
   // be held to a time before it and the Deleted event to one after.
   ASSERT_TRUE(watcher.WaitFor([](const std::vector<PowerOffEvent>& events) { return events.size() >= 2; }, 10000));
   const int64_t made = MonotonicMicros();
   ASSERT_EQ(std::remove((vm1 + "/.PalisorHA-poweroff").c_str()), 0);
   // Renames count by the name they leave or reach: this one gives MovedOut, the one from
   // poweroff.tmp gives MovedIn, and the names gone and poweroff.tmp give nothing. With Present,
   // Created and Deleted that makes five events.
   ASSERT_EQ(std::rename((vm2 + "/.PalisorHA-poweroff").c_str(), (vm2 + "/gone").c_str()), 0);
   OvoTest::TempDir::WriteFile(vm2 + "/poweroff.tmp", "fd-1");
   ASSERT_EQ(std::rename((vm2 + "/poweroff.tmp").c_str(), (vm2 + "/.PalisorHA-poweroff").c_str()), 0);
   ASSERT_TRUE(watcher.WaitFor([](const std::vector<PowerOffEvent>& events) { return events.size() >= 5; }, 10000));
   watcher.Stop();

   std::vector<PowerOffEvent> events = watcher.Events();
   struct Expected {
      std::string vm;
      Kind kind;
   } expected[] = {
      {"vm-2", Kind::Present}, {"vm-1", Kind::Created}, {"vm-1", Kind::Deleted},
      {"vm-2", Kind::MovedOut}, {"vm-2", Kind::MovedIn},
   };
   // Asserted, as the loop indexes expected, which has five entries, by the position of the event.
   ASSERT_EQ(events.size(), 5u);
   for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(events[i].vm, expected[i].vm);
      EXPECT_STREQ(KindName(events[i].kind), KindName(expected[i].kind));
      EXPECT_GE(events[i].micros, i == 0 ? start : events[i - 1].micros);
   }
   EXPECT_LE(events[1].micros, made);
   EXPECT_GE(events[2].micros, made);
   EXPECT_TRUE(events[1].Exists());
   EXPECT_FALSE(events[2].Exists());
   EXPECT_EQ(watcher.EventsOf("vm-1").size(), 2u);
   EXPECT_FALSE(watcher.Overflowed());
}

TEST(PowerOffWatcher, RefusesADirectoryItCannotWatch)
{
   OvoTest::TempDir directory;
   std::filesystem::create_directories(directory.File("vm-1"));
   const std::string file = directory.Write("file", "");
   // One path does not exist and the other is a plain file. The vm-1 directory before it can be
   // watched, so the error must name the second path.
   for (const std::string& path : {directory.File("missing"), file}) {
      SCOPED_TRACE(path);
      PowerOffWatcher watcher;
      std::string error;
      EXPECT_FALSE(watcher.Start({{directory.File("vm-1"), "vm-1"}, {path, "vm-2"}}, error));
      EXPECT_NE(error.find("cannot watch " + path), std::string::npos) << error;
   }
}

} // namespace
} // namespace Oracle
} // namespace OvoCluster
