/*
 * Drives the creation, check, removal and cancelling of a VM's power-off file against real files
 * in a temporary directory. An accepted request only queues I/O with the fake manager; RunIo()
 * then carries it out and leads to the callbacks, which collect in a list guarded by a mutex. The
 * time-out tests run that I/O on a second thread and hold its open in a system-call gate, while
 * the test thread moves the clock and runs the slave's lock check. The gate has to be let go
 * before the thread is joined.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/notifications/NotificationSupport.h"
#include "common/YoxConfig.h"
#include "tests/agent/cluster/datastore/DatastoreTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClock.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/clusterfiles/SyscallGate.h"

namespace {

using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterFileIO;
using Ivex::Cluster::ClusterManager;
using Lattix::Ref;

// The tests plant and look up files under this name themselves, so it must equal the name the
// datastore uses.
constexpr const char* kFileName = ".PalisorHA-poweroff";
// The test clock counts in microseconds.
constexpr int64_t kSecond = 1000000;

class PowerOffFileTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      Ivex::Notifications::InitModule();
   }
   void SetUp() override
   {
      ClusterFileIO::Create();
      // The second argument selects the kind of datastore: 1 here takes power-off files, while the
      // 4 of the Lodex test refuses them.
      datastore = new ClusterDatastore(root.Path(), 1, "datastore-1", 0);
      datastore->SetMountedLocally(true, true);
   }
   // The setting outlives a test, so the one that sets it to 0 would otherwise switch off the
   // time-out for the tests after it, which count on 30 seconds.
   void TearDown() override { YoxConfig::SetString("ovo.powerOffFileCreateTimeout", "30"); }

   // The VM's directory and configuration path.
   std::string MakeVm(const std::string& name)
   {
      // Only the directory is made. The configuration file itself never exists, since the tests
      // need no more than its path.
      mkdir(root.File(name).c_str(), 0700);
      return root.File(name) + "/" + name + ".cfg";
   }
   std::string PowerOffPath(const std::string& name) { return root.File(name) + "/" + kFileName; }

   struct Report {
      std::string vmPath;
      int32_t status;
   };
   // The callback holds a plain pointer to the fixture, so it must not run after the test has
   // ended. It takes the lock because a creation's report comes from whichever thread runs the
   // I/O, which in the time-out tests is not the thread that reads the reports.
   ClusterDatastore::PowerOffFileCallback Recorder()
   {
      return [this](const std::string& vmPath, int32_t status) {
         std::lock_guard<std::mutex> guard(reportsLock);
         reports.push_back({vmPath, status});
      };
   }
   // Hands out a copy, so a caller can index the result after the lock is released.
   std::vector<Report> Reports()
   {
      std::lock_guard<std::mutex> guard(reportsLock);
      return reports;
   }

   // Raised for the whole test because many expectations search the captured log text.
   OvoTest::RaisedLogLevel level{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   // Declared before the datastore, so it is built first and destroyed after the fixture's
   // reference to the datastore is dropped.
   OvoTest::FakeDatastoreManager manager;
   OvoTest::TempDir root;
   Ref<ClusterDatastore> datastore;
   std::mutex reportsLock;
   std::vector<Report> reports;
};

// Walks one check through each outcome. A file of another fault domain counts as not found, while
// a path that cannot be opened or read counts as failed, so a caller can tell "no file" from
// "don't know".
TEST_F(PowerOffFileTest, TheCheckTellsACurrentFileFromAStaleMissingOrUnreadableOne)
{
   enum Setup { CurrentFile, OtherDomain, Missing, Unreadable, NoDirectoryInPath, NotADirectory };
   struct Case {
      const char* what;
      Setup setup;
      int32_t status;
      const char* line;
   };
   const Case cases[] = {
      {"this fault domain", CurrentFile, ClusterManager::POWER_OFF_OP_EXISTS, "exists"},
      {"another fault domain", OtherDomain, ClusterManager::POWER_OFF_OP_NOT_FOUND,
       "with faultDomainId=fd-0 - treating as not found"},
      {"missing", Missing, ClusterManager::POWER_OFF_OP_NOT_FOUND, "not found"},
      {"unreadable", Unreadable, ClusterManager::POWER_OFF_OP_FAILED, "Failed to read power off file"},
      {"no directory in the VM path", NoDirectoryInPath, ClusterManager::POWER_OFF_OP_FAILED,
       "Error getting power off path for vm.cfg"},
      {"a file where the directory belongs", NotADirectory, ClusterManager::POWER_OFF_OP_FAILED,
       "Error opening power off file at"},
   };
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // A new name for each case keeps one case's leftovers, such as a directory in the file's
      // place, out of the next.
      const std::string name = "vm" + std::to_string(index++);
      std::string vmPath = MakeVm(name);
      switch (c.setup) {
      case CurrentFile:
         OvoTest::TempDir::WriteFile(PowerOffPath(name), "fd-1");
         break;
      case OtherDomain:
         OvoTest::TempDir::WriteFile(PowerOffPath(name), "fd-0");
         break;
      case Missing:
         break;
      case Unreadable:
         // A directory can be opened for reading but read() on it fails with EISDIR, so this case
         // gets past the open and reaches the read error.
         mkdir(PowerOffPath(name).c_str(), 0700);
         break;
      case NoDirectoryInPath:
         // Without a slash there is no directory to derive the file's path from.
         vmPath = "vm.cfg";
         break;
      case NotADirectory:
         // The empty directory must go first to free its name for a plain file. The open then
         // fails with ENOTDIR rather than ENOENT, and so is an error and not a missing file.
         rmdir(root.File(name).c_str());
         OvoTest::TempDir::WriteFile(root.File(name), "plain");
         break;
      }
      OvoTest::CapturedLog log;
      reports.clear();
      datastore->CheckIfPowerOffFileExists(vmPath, Recorder());
      // Fatal on failure, because the next line indexes the queue.
      ASSERT_EQ(1u, manager.QueuedIoCount());
      EXPECT_FALSE(manager.io[0].retry);
      // The callback must wait for the queued I/O and not run inside the request.
      EXPECT_TRUE(Reports().empty());
      manager.RunIo();
      ASSERT_EQ(1u, Reports().size());
      EXPECT_EQ(vmPath, Reports()[0].vmPath);
      EXPECT_EQ(c.status, Reports()[0].status);
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      // The check must leave the file closed whatever its outcome, including after a failed read.
      EXPECT_FALSE(ClusterFileIO::GetInstance()->IsOpen(PowerOffPath(name)));
   }
}

// Asks twice for the same VM before any I/O runs. The second request is dropped along with its
// callback, so only one report arrives.
TEST_F(PowerOffFileTest, ACreatedFileHoldsTheFaultDomainIdAndIsPrivate)
{
   const std::string vmPath = MakeVm("vm");
   datastore->CreatePowerOffFile(vmPath, Recorder());
   OvoTest::CapturedLog log;
   datastore->CreatePowerOffFile(vmPath, Recorder());
   EXPECT_EQ(1u, datastore->GetPendingPowerOffFileCount()) << "one pending creation per VM";
   EXPECT_NE(std::string::npos, log.Text().find(vmPath + " already pending for power off file"));
   manager.RunIo();
   ASSERT_EQ(1u, Reports().size());
   EXPECT_EQ(ClusterManager::POWER_OFF_OP_EXISTS, Reports()[0].status);
   EXPECT_EQ("fd-1", OvoTest::TempDir::Read(PowerOffPath("vm")));
   struct stat status;
   ASSERT_EQ(0, stat(PowerOffPath("vm").c_str(), &status));
   // Compares all permission bits, so access for group or others fails the test as surely as a
   // missing owner bit.
   EXPECT_EQ(0600u, status.st_mode & 0777);
   EXPECT_EQ(0u, datastore->GetPendingPowerOffFileCount());
   // A cancel answers 1 when nothing is pending for the VM, 0 when it withdrew a queued creation
   // and 2 when the creation is already under way.
   EXPECT_EQ(1, datastore->CancelPowerOffFileStatus(vmPath));
}

// One pass serves all queued creations in order and stops at the first failure. Creations finished
// before it keep their success; the failed one and those behind it are all reported as failed.
TEST_F(PowerOffFileTest, AFailedCreationFailsEveryQueuedOneAndEmptiesTheQueue)
{
   struct Case {
      const char* what;
      // Which of the three VMs has no directory for its file.
      int broken;
      std::vector<int32_t> statuses;
      const char* line;
   };
   // The count in the log line includes the creation that failed: with the second of three broken,
   // the first succeeds and 3 - 1 = 2 are failed.
   const Case cases[] = {
      {"the first cannot be opened", 0, {2, 2, 2}, "Failing 3 pending power offs because of error"},
      {"the second cannot be opened", 1, {0, 2, 2}, "Failing 2 pending power offs because of error"},
   };
   int round = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      reports.clear();
      std::vector<std::string> vms;
      for (int i = 0; i < 3; ++i) {
         const std::string name = "vm" + std::to_string(round) + std::to_string(i);
         // The broken VM gets a path but no directory, so the open that should create its file
         // fails.
         vms.push_back(i == c.broken ? root.File(name) + "/" + name + ".cfg" : MakeVm(name));
      }
      ++round;
      OvoTest::CapturedLog log;
      for (const std::string& vm : vms) {
         datastore->CreatePowerOffFile(vm, Recorder());
      }
      // Three requests share one queued pass.
      EXPECT_EQ(1u, manager.QueuedIoCount());
      manager.RunIo();
      ASSERT_EQ(3u, Reports().size());
      for (int i = 0; i < 3; ++i) {
         EXPECT_EQ(vms[i], Reports()[i].vmPath);
         EXPECT_EQ(c.statuses[i], Reports()[i].status) << i;
         // An answer of 1 shows that the failed creations were taken off the queue and not left
         // for a later pass.
         EXPECT_EQ(1, datastore->CancelPowerOffFileStatus(vms[i])) << "nothing left queued";
      }
      EXPECT_EQ(0u, datastore->GetPendingPowerOffFileCount());
      EXPECT_NE(std::string::npos, log.Text().find("Error creating power off file at")) << log.Text();
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
   }
}

// Creation writes the whole id however long it is, but the check compares at most 512 bytes. Two
// ids that differ only beyond that point therefore count as the same.
TEST_F(PowerOffFileTest, ALongFaultDomainIdIsWrittenWholeWithAWarning)
{
   const std::string vmPath = MakeVm("vm");
   manager.faultDomainId = std::string(600, 'f');
   OvoTest::CapturedLog log;
   datastore->CreatePowerOffFile(vmPath, Recorder());
   manager.RunIo();
   ASSERT_EQ(1u, Reports().size());
   EXPECT_EQ(ClusterManager::POWER_OFF_OP_EXISTS, Reports()[0].status);
   EXPECT_EQ(manager.faultDomainId, OvoTest::TempDir::Read(PowerOffPath("vm")));
   EXPECT_NE(std::string::npos, log.Text().find("Fault domain id is too long: " + manager.faultDomainId +
                                                " - only first 512 bytes will be read in"));

   // The check reads the first 512 bytes and compares them with as many of the id.
   std::string otherTail = manager.faultDomainId;
   // Index 550 lies past the 512 bytes the check reads, so this change goes unnoticed, while index
   // 100 below lies within them.
   otherTail[550] = 'x';
   std::string otherHead = manager.faultDomainId;
   otherHead[100] = 'x';
   // The last case shows that a file shorter than the compared length does not match even though
   // all 511 of its bytes agree with the id.
   const struct {
      const char* what;
      std::string content;
      int32_t status;
   } cases[] = {
      {"the file as written", manager.faultDomainId, ClusterManager::POWER_OFF_OP_EXISTS},
      {"the first 512 bytes alone", manager.faultDomainId.substr(0, 512), ClusterManager::POWER_OFF_OP_EXISTS},
      {"another id past 512 bytes", otherTail, ClusterManager::POWER_OFF_OP_EXISTS},
      {"another id within 512 bytes", otherHead, ClusterManager::POWER_OFF_OP_NOT_FOUND},
      {"511 bytes of it", manager.faultDomainId.substr(0, 511), ClusterManager::POWER_OFF_OP_NOT_FOUND},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      OvoTest::TempDir::WriteFile(PowerOffPath("vm"), c.content);
      reports.clear();
      datastore->CheckIfPowerOffFileExists(vmPath, Recorder());
      manager.RunIo();
      ASSERT_EQ(1u, Reports().size());
      EXPECT_EQ(c.status, Reports()[0].status);
   }
}

// On this kind of datastore each request is refused before any I/O is queued.
TEST_F(PowerOffFileTest, LodexDatastoresUseNoPowerOffFiles)
{
   Ref<ClusterDatastore> lodex(new ClusterDatastore(root.Path(), 4, "datastore-2", 0));
   lodex->SetMountedLocally(true, true);
   const std::string vmPath = MakeVm("vm");
   // Planted so that a request that did reach the disk would show: the check would find a current
   // file and the removal would delete it.
   OvoTest::TempDir::WriteFile(PowerOffPath("vm"), "fd-1");
   OvoTest::CapturedLog log;
   lodex->CheckIfPowerOffFileExists(vmPath, Recorder());
   lodex->RemovePowerOffFile(vmPath);
   lodex->CreatePowerOffFile(vmPath, Recorder());
   EXPECT_EQ(0u, manager.QueuedIoCount());
   // A refused check or creation does not call back, so a caller cannot count on a report here.
   EXPECT_TRUE(Reports().empty());
   // Here the answer is 0 although nothing was queued, unlike the 1 an unknown VM gets on the
   // other kind of datastore.
   EXPECT_EQ(0, lodex->CancelPowerOffFileStatus(vmPath));
   EXPECT_NE(std::string::npos, log.Text().find("PowerOff files are not created on a Lodex datastore"));
   EXPECT_NE(std::string::npos, log.Text().find("Ignoring PowerOff file removal on Lodex datastore"));
   EXPECT_NE(std::string::npos, log.Text().find("Ignoring PowerOff file creation on Lodex datastore " + root.Path()));
   EXPECT_EQ("fd-1", OvoTest::TempDir::Read(PowerOffPath("vm")));
}

// Removals also share one pass that stops at the first real failure. Those behind the failed one
// are dropped with a log line, not kept for later.
TEST_F(PowerOffFileTest, AFailedRemovalAbortsTheRemovalsQueuedAfterIt)
{
   const std::string first = MakeVm("first");
   const std::string second = MakeVm("second");
   const std::string third = MakeVm("third");
   const std::string gone = MakeVm("gone");
   OvoTest::TempDir::WriteFile(PowerOffPath("first"), "fd-1");
   // A directory in the file's place cannot be unlinked.
   mkdir(PowerOffPath("second").c_str(), 0700);
   OvoTest::TempDir::WriteFile(PowerOffPath("third"), "fd-1");

   OvoTest::CapturedLog log;
   // This VM has no power-off file. It goes first to show that a missing file does not stop the
   // pass, as the next one is still removed.
   datastore->RemovePowerOffFile(gone);
   datastore->RemovePowerOffFile(first);
   datastore->RemovePowerOffFile(second);
   datastore->RemovePowerOffFile(third);
   EXPECT_EQ(1u, manager.QueuedIoCount()) << "one pass for every queued removal";
   manager.RunIo();

   EXPECT_NE(0, access(PowerOffPath("first").c_str(), F_OK));
   EXPECT_EQ(0, access(PowerOffPath("second").c_str(), F_OK));
   // Still there with its content: the pass did not go on past the failure.
   EXPECT_EQ("fd-1", OvoTest::TempDir::Read(PowerOffPath("third")));
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Removed power off file " + PowerOffPath("first")));
   EXPECT_NE(std::string::npos, text.find("Removal of " + PowerOffPath("second") + " failed with error"));
   EXPECT_NE(std::string::npos, text.find("Aborting remove of power off " + third));
   // The removal that failed is logged as failed, not as aborted; only those behind it are
   // aborted.
   EXPECT_EQ(std::string::npos, text.find("Aborting remove of power off " + second));

   // The pass is over: a new removal schedules a new one.
   datastore->RemovePowerOffFile(third);
   EXPECT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();
   EXPECT_NE(0, access(PowerOffPath("third").c_str(), F_OK));
}

// A removal takes no callback, so the log line is the only sign that the request was dropped.
TEST_F(PowerOffFileTest, NoRemovalIsQueuedWhileTheDatastoreIsInaccessible)
{
   const std::string vmPath = MakeVm("vm");
   OvoTest::TempDir::WriteFile(PowerOffPath("vm"), "fd-1");
   datastore->SetAccessibility("", false);
   OvoTest::CapturedLog log;
   datastore->RemovePowerOffFile(vmPath);
   EXPECT_EQ(0u, manager.QueuedIoCount());
   EXPECT_NE(std::string::npos,
             log.Text().find("Can't remove power off file for " + vmPath + " because datastore is not accessible"));
}

// A creation that hangs: its open is held at the kernel's door until the
// test lets it go. The test clock stands still meanwhile.
class PowerOffTimeoutTest : public PowerOffFileTest {
protected:
   // Starts the creation pass on a thread of its own; returns once the
   // creation has started and its open is held.
   void StartHungCreation(const std::string& name)
   {
      vmPath = MakeVm(name);
      filePath = PowerOffPath(name);
      // Queued on the test's thread; only the pass that carries it out runs on the other one.
      datastore->CreatePowerOffFile(vmPath, Recorder());
      ASSERT_EQ(1u, manager.QueuedIoCount());
      pass = std::thread([this]() {
         OvoTest::YoxThreadContext context;
         // Both calls are trapped because a C library may open a file through either. If the trap
         // cannot be set, the thread ends without running the I/O and the join below returns.
         if (gate.TrapThisThread({SYS_openat, SYS_open})) {
            manager.RunIo();
         }
      });
      if (!gate.WaitTrapped()) {
         // Joined before skipping, since destroying a std::thread that is still joinable ends the
         // process.
         pass.join();
         // The skip, like a failed ASSERT, leaves only this helper. Each caller must therefore
         // test IsSkipped() and HasFatalFailure() before it goes on.
         GTEST_SKIP() << "this kernel offers no system-call listener";
      }
      ASSERT_TRUE(gate.Next(hungOpen));
   }
   // Lets the creation's open go, waits for the pass and reads the file.
   std::string FinishCreation()
   {
      // First the held open, then any later ones. Both must come before the join, or the pass
      // could stay blocked in an open and the join would not return.
      gate.Let(hungOpen);
      gate.LetAll();
      pass.join();
      // Read only after the join, when the pass has finished writing.
      return OvoTest::TempDir::Read(filePath);
   }
   // Time-outs are looked for in the datastore's regular check as a slave. The manager's work
   // items run right after it, so the reports are in place when this returns.
   void CheckLockAsSlave()
   {
      datastore->CheckLockAsSlave();
      manager.RunWorkItems();
   }

   // Built before SetUp() creates the datastore, so the creations are timed by this clock.
   OvoTest::TestClock clock;
   OvoTest::ClusterFiles::SyscallGate gate;
   OvoTest::ClusterFiles::SyscallGate::Call hungOpen;
   std::string vmPath;
   std::string filePath;
   // Must be joined on every way out of a test.
   std::thread pass;
   std::thread letter;
};

// A time-out takes the creation off the pending count and reports it, but does not stop the I/O:
// the file is still written once the open returns.
TEST_F(PowerOffTimeoutTest, AHungCreationTimesOutOnceAndIsNotReportedAgainWhenItEnds)
{
   StartHungCreation("vm");
   if (IsSkipped() || HasFatalFailure()) {
      return;
   }
   clock.Advance(30 * kSecond);
   CheckLockAsSlave();
   EXPECT_TRUE(Reports().empty()) << "not more than the time-out yet";
   OvoTest::CapturedLog log;
   // The limit is exclusive: exactly 30 seconds is still in time, and one microsecond more is not.
   clock.Advance(1);
   CheckLockAsSlave();
   ASSERT_EQ(1u, Reports().size());
   EXPECT_EQ(vmPath, Reports()[0].vmPath);
   EXPECT_EQ(ClusterManager::POWER_OFF_OP_TIMED_OUT, Reports()[0].status);
   EXPECT_NE(std::string::npos, log.Text().find("Timeout of power-off file creation for " + vmPath));
   EXPECT_EQ(0u, datastore->GetPendingPowerOffFileCount());

   EXPECT_EQ("fd-1", FinishCreation());
   EXPECT_EQ(1u, Reports().size()) << "the late completion is not reported";
}

TEST_F(PowerOffTimeoutTest, AVmWhoseQueuedCreationTimedOutCanAskAgain)
{
   StartHungCreation("vm");
   if (IsSkipped() || HasFatalFailure()) {
      return;
   }
   const std::string queued = MakeVm("queued");
   datastore->CreatePowerOffFile(queued, Recorder());
   // The clock stood still between the two requests, so both are 31 seconds old and time out in
   // the same check, the hung one first.
   clock.Advance(31 * kSecond);
   CheckLockAsSlave();
   ASSERT_EQ(2u, Reports().size());
   EXPECT_EQ(queued, Reports()[1].vmPath);
   EXPECT_EQ(ClusterManager::POWER_OFF_OP_TIMED_OUT, Reports()[1].status);
   EXPECT_EQ(1, datastore->CancelPowerOffFileStatus(queued)) << "nothing pending for it any more";
   EXPECT_EQ(2, datastore->CancelPowerOffFileStatus(vmPath)) << "the hung one is still in progress";
   EXPECT_EQ("fd-1", FinishCreation());

   // A new request for either VM is taken and run.
   OvoTest::CapturedLog log;
   datastore->CreatePowerOffFile(queued, Recorder());
   EXPECT_EQ(1u, datastore->GetPendingPowerOffFileCount());
   EXPECT_EQ(std::string::npos, log.Text().find("already pending")) << log.Text();
   manager.RunIo();
   // Two time-outs and the new success. The late end of the hung creation added nothing.
   ASSERT_EQ(3u, Reports().size());
   EXPECT_EQ(queued, Reports()[2].vmPath);
   EXPECT_EQ(ClusterManager::POWER_OFF_OP_EXISTS, Reports()[2].status);
}

TEST_F(PowerOffTimeoutTest, ACancelTellsQueuedFromInProgressFromUnknown)
{
   StartHungCreation("vm");
   if (IsSkipped() || HasFatalFailure()) {
      return;
   }
   const std::string queued = MakeVm("queued");
   datastore->CreatePowerOffFile(queued, Recorder());
   // Still waiting behind the hung creation, so it can be withdrawn.
   EXPECT_EQ(0, datastore->CancelPowerOffFileStatus(queued));
   // Already at its open, so it cannot be withdrawn; it runs to its end and is reported as usual.
   EXPECT_EQ(2, datastore->CancelPowerOffFileStatus(vmPath));
   EXPECT_EQ(1, datastore->CancelPowerOffFileStatus(MakeVm("never")));
   EXPECT_EQ(1, datastore->CancelPowerOffFileStatus(queued)) << "cancelled once";
   EXPECT_EQ("fd-1", FinishCreation());
   ASSERT_EQ(1u, Reports().size()) << "a cancelled creation is never reported";
   EXPECT_EQ(vmPath, Reports()[0].vmPath);
   // The pass went on after the hung creation but made no file for the withdrawn one.
   EXPECT_NE(0, access(PowerOffPath("queued").c_str(), F_OK));
}

// A creation held at its open past the time-out, then completed: the late
// success is not reported, and the VM may ask again.
TEST_F(PowerOffTimeoutTest, AVmWhoseCreationTimedOutInFlightCanAskAgainOnceItEnds)
{
   vmPath = MakeVm("late");
   datastore->CreatePowerOffFile(vmPath, Recorder());
   pass = std::thread([this]() {
      OvoTest::YoxThreadContext context;
      if (gate.TrapThisThread({SYS_openat, SYS_open})) {
         manager.RunIo();
      }
   });
   if (!gate.WaitTrapped()) {
      pass.join();
      // In the test body itself the skip ends the test, so no further check is needed as after the
      // helper.
      GTEST_SKIP() << "this kernel offers no system-call listener";
   }
   OvoTest::ClusterFiles::SyscallGate::Call held;
   ASSERT_TRUE(gate.Next(held));
   clock.Advance(31 * kSecond);
   CheckLockAsSlave();
   ASSERT_EQ(1u, Reports().size());
   EXPECT_EQ(ClusterManager::POWER_OFF_OP_TIMED_OUT, Reports()[0].status);
   // The time-out was reported, yet the creation still counts as in progress until its pass ends.
   EXPECT_EQ(2, datastore->CancelPowerOffFileStatus(vmPath));
   gate.Let(held);
   // Runs beside the join, so the test does not depend on which of the two returns first.
   letter = std::thread([this]() { gate.LetAll(); });
   pass.join();
   letter.join();
   EXPECT_EQ("fd-1", OvoTest::TempDir::Read(PowerOffPath("late")));
   EXPECT_EQ(1u, Reports().size()) << "the late success is not reported";

   OvoTest::CapturedLog log;
   datastore->CreatePowerOffFile(vmPath, Recorder());
   EXPECT_EQ(std::string::npos, log.Text().find("already pending")) << log.Text();
   manager.RunIo();
   // One time-out and one success: creating the file again where the late one already exists also
   // reports success.
   ASSERT_EQ(2u, Reports().size());
   EXPECT_EQ(ClusterManager::POWER_OFF_OP_EXISTS, Reports()[1].status);
}

// Zero switches the time-out off; it does not make a creation expire at once.
TEST_F(PowerOffTimeoutTest, WithTheTimeoutAtZeroACreationNeverTimesOut)
{
   YoxConfig::SetString("ovo.powerOffFileCreateTimeout", "0");
   StartHungCreation("vm");
   if (IsSkipped() || HasFatalFailure()) {
      return;
   }
   clock.Advance(3600 * kSecond);
   CheckLockAsSlave();
   EXPECT_TRUE(Reports().empty());
   EXPECT_EQ(1u, datastore->GetPendingPowerOffFileCount());
   EXPECT_EQ("fd-1", FinishCreation());
   ASSERT_EQ(1u, Reports().size());
   EXPECT_EQ(ClusterManager::POWER_OFF_OP_EXISTS, Reports()[0].status);
}

TEST_F(PowerOffTimeoutTest, ACreationCompletedBeforeItsTimeoutIsReportedOnce)
{
   StartHungCreation("vm");
   if (IsSkipped() || HasFatalFailure()) {
      return;
   }
   clock.Advance(10 * kSecond);
   EXPECT_EQ("fd-1", FinishCreation());
   ASSERT_EQ(1u, Reports().size());
   EXPECT_EQ(ClusterManager::POWER_OFF_OP_EXISTS, Reports()[0].status);
   // Now 70 seconds after the request, well past the limit of 30, so an entry left behind by the
   // finished creation would be reported a second time.
   clock.Advance(60 * kSecond);
   CheckLockAsSlave();
   EXPECT_EQ(1u, Reports().size());
   EXPECT_EQ(0u, manager.WorkItemCount());
}

} // namespace
