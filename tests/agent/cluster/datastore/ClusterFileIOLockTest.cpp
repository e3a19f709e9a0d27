#include "agent/cluster/datastore/ClusterFileIO.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CommonTestApp.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Ivex::Cluster::ClusterFileIO;
using Lattix::Ref;

constexpr int kLock = ClusterFileIO::kHostLockFlag;

// Two holders in one process: each registry opens its own descriptions, as two
// agents would.
class HostLockTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      holder = new ClusterFileIO;
      other = new ClusterFileIO;
   }

   Ref<ClusterFileIO> holder;
   Ref<ClusterFileIO> other;
   OvoTest::TempDir directory;
};

TEST_F(HostLockTest, AHeldFileRefusesEveryOpenWithTheFlagAndKeepsItsContents)
{
   struct Case {
      const char* what;
      int flags;
      int expected;
   };
   const std::vector<Case> cases = {
      {"read-only with the flag", O_RDONLY | kLock, EBUSY},
      {"read-write with the flag", O_RDWR | kLock, EBUSY},
      {"truncating with the flag", O_RDWR | O_TRUNC | kLock, EBUSY},
      {"creating with the flag", O_RDWR | O_CREAT | O_TRUNC | kLock, EBUSY},
      {"read-only without the flag", O_RDONLY, 0},
   };
   std::string path = directory.Write("protectedlist", "slots");
   Ref<ClusterFileIO::File> held;
   ASSERT_EQ(0, holder->OpenFile(path, O_RDWR | kLock, 0666, held));
   for (const Case& c : cases) {
      Ref<ClusterFileIO::File> file;
      EXPECT_EQ(c.expected, other->OpenFile(path, c.flags, 0666, file)) << c.what;
      EXPECT_EQ(c.expected == 0, other->IsOpen(path)) << c.what;
      EXPECT_EQ("slots", OvoTest::TempDir::Read(path)) << c.what;
      if (file) {
         file->Close();
      }
   }
   EXPECT_EQ(0, held->Close());
   Ref<ClusterFileIO::File> file;
   EXPECT_EQ(0, other->OpenFile(path, O_RDONLY | kLock, 0, file));
}

TEST_F(HostLockTest, TruncationWaitsForTheLock)
{
   std::string path = directory.Write("host-1-hb", "old heartbeat");
   Ref<ClusterFileIO::File> file;
   ASSERT_EQ(0, holder->OpenFile(path, O_RDWR | O_TRUNC | kLock, 0666, file));
   EXPECT_EQ("", OvoTest::TempDir::Read(path));
   ASSERT_EQ(0, file->Write("new", 3));
   Ref<ClusterFileIO::File> refused;
   EXPECT_EQ(EBUSY, other->OpenFile(path, O_RDWR | O_TRUNC | kLock, 0666, refused));
   EXPECT_EQ("new", OvoTest::TempDir::Read(path));

   std::string created = directory.File("host-2-poweron");
   Ref<ClusterFileIO::File> fresh;
   EXPECT_EQ(0, other->OpenFile(created, O_RDWR | O_CREAT | O_TRUNC | kLock, 0666, fresh));
   EXPECT_EQ(EBUSY, holder->OpenFile(created, O_RDWR | kLock, 0666, refused));
}

TEST_F(HostLockTest, DescriptorsAreCloseOnExec)
{
   std::string path = directory.Write("file", "x");
   for (int flags : {O_RDONLY, O_RDWR | kLock}) {
      Ref<ClusterFileIO::File> file;
      ASSERT_EQ(0, holder->OpenFile(path, flags, 0, file));
      EXPECT_NE(0, fcntl(file->GetDescriptor(), F_GETFD) & FD_CLOEXEC) << flags;
      EXPECT_EQ(0, fcntl(file->GetDescriptor(), F_GETFL) & kLock) << flags;
   }
}

TEST_F(HostLockTest, ARenameOntoAFileAnotherHolderLocksIsRefused)
{
   std::string path = directory.Write("protectedlist", "current");
   std::string temporary = directory.Write("protectedlist_", "next");
   Ref<ClusterFileIO::File> held;
   ASSERT_EQ(0, holder->OpenFile(path, O_RDWR | kLock, 0666, held));
   EXPECT_EQ(EBUSY, other->Rename(temporary, path));
   EXPECT_EQ("current", OvoTest::TempDir::Read(path));
   EXPECT_EQ("next", OvoTest::TempDir::Read(temporary));
   // The holder itself may replace its own file, and anyone may once it is released.
   EXPECT_EQ(0, holder->Rename(temporary, path));
   EXPECT_EQ("next", OvoTest::TempDir::Read(path));
   held->Close();
   std::string again = directory.Write("protectedlist_", "after");
   Ref<ClusterFileIO::File> plain;
   ASSERT_EQ(0, other->OpenFile(path, O_RDONLY, 0, plain));
   EXPECT_EQ(0, holder->Rename(again, path));
   EXPECT_EQ("after", OvoTest::TempDir::Read(path));
   // Onto a path that does not exist.
   std::string last = directory.Write("power_", "p");
   EXPECT_EQ(0, other->Rename(last, directory.File("power")));
}

std::string NetworkNamespace()
{
   char target[128] = "";
   ssize_t length = readlink("/proc/self/ns/net", target, sizeof target - 1);
   return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

// In the child: moves it into network and mount namespaces of its own, as an
// agent of another host in the harness runs. Exits 98 when that fails.
void EnterOwnNamespaces()
{
   std::string before = NetworkNamespace();
   if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || NetworkNamespace() == before) {
      _exit(98);
   }
}

struct Placement {
   const char* what;
   bool ownNamespaces;
};

const std::vector<Placement> kPlacements = {
   {"same namespaces", false},
   {"own network and mount namespaces", true},
};

bool SkipPlacement(const Placement& placement)
{
   return placement.ownNamespaces && geteuid() != 0;
}

// Each child is a fresh process (the test program run again), sharing the
// parent's directory.
class HostLockProcessDeathTest : public HostLockTest {
protected:
   void SetUp() override
   {
      savedStyle_ = GTEST_FLAG_GET(death_test_style);
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      HostLockTest::SetUp();
      shared.reset(new OvoTest::DeathTestDirectory);
   }
   void TearDown() override { GTEST_FLAG_SET(death_test_style, savedStyle_); }

   std::unique_ptr<OvoTest::DeathTestDirectory> shared;

private:
   std::string savedStyle_;
};

TEST_F(HostLockProcessDeathTest, AnotherProcessSeesTheLock)
{
   std::string path = shared->File("locked-by-parent");
   std::string temporary = path + "_";
   Ref<ClusterFileIO::File> held;
   if (!::testing::internal::InDeathTestChild()) {
      OvoTest::TempDir::WriteFile(path, "parent");
      ASSERT_EQ(0, holder->OpenFile(path, O_RDWR | kLock, 0666, held));
   }
   for (const Placement& placement : kPlacements) {
      if (SkipPlacement(placement)) {
         std::cout << "[ SKIPPED  ] " << placement.what << ": needs root\n";
         continue;
      }
      // Each child opens, renames and opens without the flag; its exit code tells.
      EXPECT_EXIT(
         {
            if (placement.ownNamespaces) {
               EnterOwnNamespaces();
            }
            Ref<ClusterFileIO> io(new ClusterFileIO);
            Ref<ClusterFileIO::File> file;
            int locked = io->OpenFile(path, O_RDONLY | kLock, 0, file);
            OvoTest::TempDir::WriteFile(temporary, "child");
            int renamed = io->Rename(temporary, path);
            int plain = io->OpenFile(path, O_RDONLY, 0, file);
            _exit(locked == EBUSY && renamed == EBUSY && plain == 0 ? 16 : 1);
         },
         ::testing::ExitedWithCode(16), "")
         << placement.what;
      if (!::testing::internal::InDeathTestChild()) {
         EXPECT_EQ("parent", OvoTest::TempDir::Read(path)) << placement.what;
      }
   }
}

// Waits (ten seconds at most) for the child's line on the FIFO.
std::string ReadLineFrom(const std::string& fifo)
{
   // Read-write: with no writer yet, a reader alone would see the end at once.
   int descriptor = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
   if (descriptor < 0) {
      return "";
   }
   std::string line;
   struct pollfd ready = {descriptor, POLLIN, 0};
   while (line.find('\n') == std::string::npos && poll(&ready, 1, 10000) > 0) {
      char buffer[64];
      ssize_t count = read(descriptor, buffer, sizeof buffer);
      if (count <= 0) {
         break;
      }
      line.append(buffer, static_cast<size_t>(count));
   }
   close(descriptor);
   return line;
}

TEST_F(HostLockProcessDeathTest, ADeadHoldersLockGoesWithIt)
{
   std::string path = shared->File("locked-by-child");
   std::string fifo = shared->File("child-ready");
   for (const Placement& placement : kPlacements) {
      if (SkipPlacement(placement)) {
         std::cout << "[ SKIPPED  ] " << placement.what << ": needs root\n";
         continue;
      }
      int whileHeld = -1;
      std::string report;
      std::thread prober;
      if (!::testing::internal::InDeathTestChild()) {
         unlink(fifo.c_str());
         ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
         // While the child holds the file: try it, then kill the child.
         prober = std::thread([&] {
            OvoTest::YoxThreadContext context;
            report = ReadLineFrom(fifo);
            Ref<ClusterFileIO::File> file;
            whileHeld = other->OpenFile(path, O_RDWR | kLock, 0666, file);
            pid_t child = static_cast<pid_t>(atoi(report.c_str()));
            if (child > 0) {
               kill(child, SIGKILL);
            }
         });
      }
      EXPECT_EXIT(
         {
            if (placement.ownNamespaces) {
               EnterOwnNamespaces();
            }
            Ref<ClusterFileIO> io(new ClusterFileIO);
            Ref<ClusterFileIO::File> file;
            int result = io->OpenFile(path, O_RDWR | O_CREAT | kLock, 0666, file);
            int ready = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            std::string line = (result == 0 ? std::to_string(getpid()) : "failed " + std::to_string(result)) + "\n";
            if (ready < 0 || write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
               _exit(2);
            }
            if (result != 0) {
               _exit(3);
            }
            for (;;) {
               pause();
            }
         },
         ::testing::KilledBySignal(SIGKILL), "")
         << placement.what;
      if (::testing::internal::InDeathTestChild()) {
         continue;
      }
      prober.join();
      EXPECT_EQ(EBUSY, whileHeld) << placement.what << ", child said " << report;
      Ref<ClusterFileIO::File> file;
      EXPECT_EQ(0, other->OpenFile(path, O_RDWR | kLock, 0666, file)) << placement.what;
   }
}

} // namespace
