// The host-layer stand-in: its VM lock across hosts and processes and the
// lock's owner record, its journal (also of a killed process) and its power
// operation lines, its task and operation delays and its guest shutdown, its
// injected and standing faults, its connection that comes and goes, the host
// agent's own changes that it reports, and what a failover asks of it:
// registration, runtime, questions, reconfiguration, switch ports and the
// secondary start.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "common/TaskInfoListener.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/Pandl/zeb.vm.device.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/Type.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/HostListFile.h"
#include "tests/support/LockOwnerRecord.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TaskInfoWaiter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestEvent.h"
#include "tests/support/standin/StandinJournal.h"
#include "tests/support/standin/hal/FakeHost.h"
#include "tests/support/standin/hal/FakePerfManager.h"

namespace {

using Lattix::Ref;
using OvoStandin::Hal::DatastoreReport;
using OvoStandin::Hal::FakeHost;
using OvoStandin::Hal::FaultAt;
using OvoStandin::Hal::InjectedFault;
using OvoStandin::Hal::MonitorReport;
namespace Op = OvoStandin::Hal::Op;

// Five seconds in microseconds, the unit of the clock's Advance. HostOptions gives it to each host
// as its task delay, so the tests count time in whole kDelays and probe an edge with
// Advance(kDelay - 1) followed by Advance(1).
constexpr int64_t kDelay = 5 * 1000000LL;
// Environment variables through which a parent test hands its volumes directory and VM ids to a
// child run of this same binary. The child tests assert that theirs are set, so running one by
// hand without them fails at once.
constexpr const char* kChildVolumes = "OVO_FAKE_HOST_CHILD_VOLUMES";
constexpr const char* kChildVm = "OVO_FAKE_HOST_CHILD_VM";
constexpr const char* kChildLocalVm = "OVO_FAKE_HOST_CHILD_LOCAL_VM";

// Returns the whole first line that holds the part, or an empty string when none does. Callers
// compare the result with "", so a failed check also prints what was found.
std::string Contains(const std::vector<std::string>& lines, const std::string& part)
{
   for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos) {
         return line;
      }
   }
   return std::string();
}

// The dotted type of the fault the call throws, "ok" when it returns.
std::string Outcome(const std::function<void()>& call)
{
   // Only Plexo method faults become text. Another kind of exception passes through and fails the
   // running test, so it can't be mistaken for an expected outcome.
   try {
      call();
   } catch (const Plexo::MethodFault::Exception& error) {
      return error.GetFault()->GetType()->GetName();
   }
   return "ok";
}

// Follows one host's tasks through its publisher, as the agent's tracking
// does: the listener exists before the call.
class TaskFollower {
public:
   // The listener is bound to the publisher of this one host, so a follower can't be used for the
   // tasks of another host.
   explicit TaskFollower(FakeHost& host) : listener_(std::make_shared<TaskInfoListener>(host.GetTaskInfoPublisher()))
   {
   }

   // The next information of the task newer than the last seen, or the
   // wait's failure; false when neither came within ten seconds.
   bool Next(Plexo::MoRef* task, OvoTest::TaskInfoWaiter& waiter)
   {
      // The channel carries the position within one task's updates, so it is kept between calls
      // for the same task and dropped for another. Tasks are compared by id because two references
      // to the same task need not be the same object.
      if (!task_ || task_->GetId() != task->GetId()) {
         channel_ = nullptr;
         task_ = task;
      }
      // Shared with both callbacks by value, so the event still exists if one of them runs only
      // after this call has given up waiting.
      auto heard = std::make_shared<OvoTest::TestEvent>();
      TaskInfoChannel::UpdateFunctor updated = waiter.OnUpdate();
      TaskInfoChannel::ErrorFunctor failed = waiter.OnError();
      listener_->WaitForTaskInfo(
         task, 0, false, channel_, &waiter.out,
         [updated, heard]() {
            // The waiter records the update before the event is raised. In the other order the
            // waiting test could wake and look at the waiter too early.
            updated();
            heard->Raise();
         },
         [failed, heard](Plexo::MethodFault* fault) {
            // Same order as for an update: the fault must be recorded before the waiting test
            // wakes.
            failed(fault);
            heard->Raise();
         });
      // True covers both news and a failed wait. The caller tells them apart by the waiter's
      // failed count, as End does.
      return heard->WaitFor();
   }

   // "success" or the task's fault, seen through the publisher.
   std::string End(Plexo::MoRef* task)
   {
      // Goes round until the task reaches success or error; a running state only leads to the next
      // wait. This doesn't move the test clock, so the caller must first advance it past the
      // task's delay, or the wait runs out and the answer is "no update".
      for (;;) {
         // A new waiter for each round, so the failure count and the information of an earlier
         // round can't be taken for this one's.
         OvoTest::TaskInfoWaiter waiter;
         if (!Next(task, waiter)) {
            return "no update";
         }
         // A failed wait is not a failed task. The prefix keeps them apart: "wait failed:
         // pandl.fault.HostCommunication" means that the following broke off, while a bare fault
         // name is the end of the task itself.
         if (waiter.failed.Count() > 0) {
            return "wait failed: " + waiter.Fault()->GetType()->GetName();
         }
         Zeb::TaskInfo::State state = waiter.out->GetState();
         if (state == Zeb::TaskInfo::State::success) {
            return "success";
         }
         if (state == Zeb::TaskInfo::State::error) {
            return waiter.out->GetError()->GetType()->GetName();
         }
      }
   }

private:
   std::shared_ptr<TaskInfoListener> listener_;
   // Null until the first wait and again after a change of task. Passing it back in is what makes
   // the next wait skip information already seen.
   Ref<TaskInfoChannel> channel_;
   Ref<Plexo::MoRef> task_;
};

// What a host's monitors reported, in order.
class ReportLog {
public:
   // The sink holds a plain pointer to this log, so reports may be delivered only while the log
   // lives.
   OvoStandin::Hal::ReportSink Sink()
   {
      return [this](const MonitorReport& report) {
         // Guards the list between the host's reporting and the test's reading.
         std::lock_guard<std::mutex> guard(lock_);
         reports_.push_back(report);
      };
   }

   // Returns a copy, so the test can look through it while further reports arrive. Each call takes
   // a new snapshot: don't keep a reference into the temporary result past the statement.
   std::vector<MonitorReport> Reports()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return reports_;
   }

private:
   std::mutex lock_;
   std::vector<MonitorReport> reports_;
};

// Gives each test a clock that it moves by hand and one volumes directory shared by all the hosts
// it creates. The sharing is what lets two hosts meet at the same VM files and locks. Hosts are
// locals of the test body, so they are gone before the clock and the directory are.
class FakeHostTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      volumes_ = temp_.Path() + "/volumes";
      mkdir(volumes_.c_str(), 0755);
   }

   // A host journalling in a directory of its own.
   FakeHost::Options HostOptions(const std::string& hostId)
   {
      // Hosts share the volumes but not the journal: each writes under its own id, so a test that
      // looks at the last line of a journal sees only that host's lines. Asking twice for the same
      // id reuses the directory.
      FakeHost::Options options;
      options.hostId = hostId;
      options.volumesDirectory = volumes_;
      options.journalDirectory = temp_.Path() + "/" + hostId;
      mkdir(options.journalDirectory.c_str(), 0755);
      options.taskDelayMicros = kDelay;
      return options;
   }

   // Runs one task call to its end on the test clock.
   std::string RunTask(FakeHost& host, const std::function<void(Ref<Plexo::MoRef>&)>& call)
   {
      // The follower comes first so that it is listening when the task starts. The result folds
      // three ends into one string: the fault thrown by the call itself, the fault in which the
      // task ended, or "success".
      TaskFollower follower(host);
      Ref<Plexo::MoRef> task;
      std::string called = Outcome([&]() { call(task); });
      // A refused call has no task to follow, and the clock is left where it was.
      if (called != "ok") {
         return called;
      }
      // Advances by the host's general task delay only. An operation with a longer delay of its
      // own would still be running afterwards, which is why EachTaskOperationTakesItsOwnDelay
      // steps the clock itself.
      clock_.Advance(host.GetTaskDelayMicros());
      return follower.End(task.Get());
   }

   // Runs one VM task call to its end on the test clock.
   std::string RunVmTask(FakeHost& host, const char* op, const std::string& moId)
   {
      TaskFollower follower(host);
      Ref<Plexo::MoRef> task;
      std::string called = Outcome([&]() {
         // Compared as text, not as a pointer. An operation other than PowerOn is run as a
         // power-off, so pass only these two.
         if (std::string(op) == Op::PowerOn) {
            host.GetVm().PowerOn(moId, task);
         } else {
            host.GetVm().PowerOff(moId, task);
         }
      });
      if (called != "ok") {
         return called;
      }
      clock_.Advance(host.GetTaskDelayMicros());
      return follower.End(task.Get());
   }

   // Time stands still for the hosts between calls of Advance, which makes "one microsecond
   // before" and "exactly at" testable.
   OvoTest::TestClock clock_;
   OvoTest::TempDir temp_;
   std::string volumes_;
};

// Plays one VM file between two hosts. The lock must follow the power state: taken by a power-on,
// kept while the VM runs and released by the power-off, after which the other host can take it and
// the first is shut out in turn.
TEST_F(FakeHostTest, APoweredOnVmIsLockedAgainstOtherHosts)
{
   FakeHost first(HostOptions("host-a"));
   FakeHost second(HostOptions("host-b"));
   std::string vmId = first.CreateVmFiles("ds1", "vm1");
   std::string onFirst = first.AddRegisteredVm(vmId);
   std::string onSecond = second.AddRegisteredVm(vmId);
   ASSERT_TRUE(first.GetConnection().Connect());
   ASSERT_TRUE(second.GetConnection().Connect());

   struct Step {
      FakeHost* host;
      const char* op;
      const char* expected;
   };
   // The steps build on each other. The third shows that a host looks at its own power state
   // before the lock: host-a holds the lock itself, and the answer is InvalidPowerState, not
   // FileLocked.
   const Step steps[] = {
      {&first, Op::PowerOn, "success"},
      {&second, Op::PowerOn, "zeb.fault.FileLocked"},
      {&first, Op::PowerOn, "zeb.fault.InvalidPowerState"},
      {&first, Op::PowerOff, "success"},
      {&second, Op::PowerOn, "success"},
      {&first, Op::PowerOn, "zeb.fault.FileLocked"},
   };
   int index = 0;
   for (const Step& step : steps) {
      // The VM has one id, its file path, but a moId for each host that registered it, and a call
      // must use the moId of the host it goes to.
      const std::string& moId = step.host == &first ? onFirst : onSecond;
      EXPECT_EQ(step.expected, RunVmTask(*step.host, step.op, moId)) << "step " << index;
      ++index;
   }
   // The refused last step must leave the states alone: host-b still runs the VM and host-a
   // doesn't.
   EXPECT_FALSE(first.IsPoweredOn(vmId));
   EXPECT_TRUE(second.IsPoweredOn(vmId));
}

// Run only as the child of LockHoldsAcrossProcesses: powers the VM on from a
// host of its own and prints the task's end.
TEST(FakeHostChild, DISABLED_PowerOn)
{
   // The parent hands over these two values in the command's environment.
   const char* volumes = getenv(kChildVolumes);
   const char* vmId = getenv(kChildVm);
   ASSERT_NE(nullptr, volumes);
   ASSERT_NE(nullptr, vmId);
   OvoTest::CommonTestApp::Get();
   OvoTest::StartApiTypes();
   FakeHost::Options options;
   options.hostId = "host-child";
   options.volumesDirectory = volumes;
   FakeHost host(options);
   std::string moId = host.AddRegisteredVm(vmId);
   ASSERT_TRUE(host.GetConnection().Connect());
   TaskFollower follower(host);
   Ref<Plexo::MoRef> task;
   // No TestClock exists in this process, so the task delay passes by itself and End simply waits
   // for it.
   host.GetVm().PowerOn(moId, task);
   // The parent searches the output for this exact prefix, because the test framework prints its
   // own lines to the same stream.
   printf("child-result=%s\n", follower.End(task.Get()).c_str());
   // _exit doesn't flush stdio, and output that goes to a pipe is buffered; without the flush the
   // parent would read "no result".
   fflush(stdout);
   // The process ends with the VM on: its lock goes with the process.
   _exit(0);
}

// Starts this test binary again through the shell, limited to the one disabled test, and returns
// the outcome that the child printed. "no program" and "no result" stand for a child that could
// not be named or printed nothing usable. The values are put in single quotes, so the paths must
// not contain one.
std::string RunChildPowerOn(const std::string& volumes, const std::string& vmId)
{
   // readlink doesn't terminate what it writes. The zeroed buffer and the size less one together
   // guarantee a final zero.
   char self[PATH_MAX] = {};
   ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
   if (length <= 0) {
      return "no program";
   }
   std::string output = OvoTest::RunCommand(std::string(kChildVolumes) + "='" + volumes + "' " + kChildVm + "='" +
                                            vmId + "' '" + self +
                                            "' --gtest_filter=FakeHostChild.DISABLED_PowerOn"
                                            " --gtest_also_run_disabled_tests 2>/dev/null");
   size_t at = output.find("child-result=");
   if (at == std::string::npos) {
      return "no result";
   }
   size_t end = output.find('\n', at);
   // 13 is the length of "child-result=". For "child-result=success" at position 0 the line ends
   // at 20, and the seven characters from 13 are returned. Should the newline be missing, the
   // length is far too large and substr stops at the end of the text.
   return output.substr(at + 13, end - at - 13);
}

// A second process sees nothing of this host but the files under the volumes directory, so its
// refusal shows that the lock is held there and not just in memory.
TEST_F(FakeHostTest, LockHoldsAcrossProcesses)
{
   FakeHost host(HostOptions("host-a"));
   std::string vmId = host.CreateVmFiles("ds1", "vm1");
   std::string moId = host.AddRegisteredVm(vmId);
   ASSERT_TRUE(host.GetConnection().Connect());

   ASSERT_EQ("success", RunVmTask(host, Op::PowerOn, moId));
   // The child must be refused while this process runs the VM, and accepted below once it has been
   // powered off.
   EXPECT_EQ("zeb.fault.FileLocked", RunChildPowerOn(volumes_, vmId));
   ASSERT_EQ("success", RunVmTask(host, Op::PowerOff, moId));
   // The child exits holding the VM; a dead holder's lock is gone with it.
   EXPECT_EQ("success", RunChildPowerOn(volumes_, vmId));
   // Proves from this side too that the child left no lock behind when it ended with its VM still
   // on.
   EXPECT_EQ("success", RunVmTask(host, Op::PowerOn, moId));
}

// Follows one power-on over three delays. The connection's complete report arrives at 1 delay and
// the call is made then; the VM goes on at 2 and the monitors report it at 3.
TEST_F(FakeHostTest, ATaskEndsOneDelayLaterThroughThePublisher)
{
   FakeHost host(HostOptions("host-a"));
   std::string vmId = host.CreateVmFiles("ds1", "vm1");
   std::string moId = host.AddRegisteredVm(vmId);
   ASSERT_TRUE(host.GetConnection().Connect());
   ReportLog reports;
   host.SetReportSink(reports.Sink());
   // Lets the complete report of the new connection arrive first, so that the counts below start
   // from one known report.
   clock_.Advance(kDelay);
   ASSERT_EQ(1u, reports.Reports().size());

   TaskFollower follower(host);
   Ref<Plexo::MoRef> task;
   host.GetVm().PowerOn(moId, task);
   ASSERT_TRUE(task);
   OvoTest::TaskInfoWaiter running;
   // The running state is published without a step of the clock. Taking it here makes the second
   // Next wait for the end of the task.
   ASSERT_TRUE(follower.Next(task.Get(), running));
   EXPECT_EQ(Zeb::TaskInfo::State::running, running.out->GetState());

   OvoTest::TaskInfoWaiter ended;
   // The VM must still be off one microsecond before the delay is over and on exactly when it is.
   clock_.Advance(kDelay - 1);
   EXPECT_FALSE(host.IsPoweredOn(vmId));
   clock_.Advance(1);
   ASSERT_TRUE(follower.Next(task.Get(), ended));
   EXPECT_EQ(Zeb::TaskInfo::State::success, ended.out->GetState());
   EXPECT_TRUE(host.IsPoweredOn(vmId));
   // The monitors tell of it one delay later still.
   EXPECT_EQ(1u, reports.Reports().size());
   clock_.Advance(kDelay);
   ASSERT_EQ(2u, reports.Reports().size());
   MonitorReport report = reports.Reports().back();
   // After the complete report of the connection the monitors send only changes, so this report
   // carries the one VM that changed.
   EXPECT_FALSE(report.complete);
   ASSERT_EQ(1u, report.vms.size());
   EXPECT_EQ(vmId, report.vms[0].vmId);
   EXPECT_EQ(moId, report.vms[0].moId);
   EXPECT_TRUE(report.vms[0].poweredOn);
}

// A registration takes effect in two stages: the VM gets its moId when the task ends, and the
// monitors hear of it a further delay later.
TEST_F(FakeHostTest, ARegisteredVmIsReportedOnlyAfterItsTask)
{
   FakeHost host(HostOptions("host-a"));
   std::string vmId = host.CreateVmFiles("ds1", "vm1");
   ASSERT_TRUE(host.GetConnection().Connect());
   // The connection's complete report passes here, before the sink is set, so the log below starts
   // empty.
   clock_.Advance(kDelay);
   ReportLog reports;
   host.SetReportSink(reports.Sink());

   TaskFollower follower(host);
   Ref<Plexo::MoRef> task;
   host.GetHost().RegisterVm(vmId, std::string("vm1"), nullptr, task);
   // The call alone assigns no moId; until the task ends the host doesn't know the VM.
   EXPECT_TRUE(host.GetMoId(vmId).empty());
   clock_.Advance(kDelay);
   EXPECT_EQ("success", follower.End(task.Get()));
   std::string moId = host.GetMoId(vmId);
   EXPECT_FALSE(moId.empty());
   EXPECT_TRUE(reports.Reports().empty());
   clock_.Advance(kDelay);
   ASSERT_EQ(1u, reports.Reports().size());
   ASSERT_EQ(1u, reports.Reports()[0].vms.size());
   EXPECT_EQ(vmId, reports.Reports()[0].vms[0].vmId);
   EXPECT_EQ(moId, reports.Reports()[0].vms[0].moId);
   EXPECT_FALSE(reports.Reports()[0].vms[0].poweredOn);

   struct Case {
      std::string path;
      const char* expected;
   };
   // In order: a file already registered, a file that doesn't exist, a path that climbs out of the
   // volumes with "..", and a path outside the volumes root. The last two are answered like a
   // missing file.
   const Case refused[] = {
      {vmId, "zeb.fault.AlreadyExists"},
      {"/ulmo/volumes/ds1/none/none.cfg", "zeb.fault.FileNotFound"},
      {"/ulmo/volumes/ds1/../../escape.cfg", "zeb.fault.FileNotFound"},
      {"/elsewhere/vm1/vm1.cfg", "zeb.fault.FileNotFound"},
   };
   for (const Case& entry : refused) {
      TaskFollower refusedFollower(host);
      Ref<Plexo::MoRef> refusedTask;
      // Not wrapped in Outcome: the call is expected to return a task in each of these cases, and
      // the refusal is read from how that task ends.
      host.GetHost().RegisterVm(entry.path, std::nullopt, nullptr, refusedTask);
      clock_.Advance(kDelay);
      EXPECT_EQ(entry.expected, refusedFollower.End(refusedTask.Get())) << entry.path;
   }
   clock_.Advance(kDelay);
   // A refused registration changes nothing, so a further delay must bring no report.
   EXPECT_EQ(1u, reports.Reports().size());
}

// Checks the order that a reader of the journal depends on: by the time a callback hears of a
// result, its line can already be read. Each callback therefore looks into the journal itself, at
// the moment it runs.
TEST_F(FakeHostTest, EveryResultIsJournalledBeforeItIsReported)
{
   FakeHost host(HostOptions("host-a"));
   std::string vmId = host.CreateVmFiles("ds1", "vm1");
   std::string moId = host.AddRegisteredVm(vmId);
   const std::string connected = "HalConnection host=host-a state=Connected";
   const std::string taskEnded = "HalTask host=host-a op=PowerOn task=";
   const std::string reported = "HalReport host=host-a vm=" + vmId + " moId=" + moId + " on=1";
   std::mutex lock;
   std::vector<std::string> seenAtCallback;
   // Records the expected text if the journal holds it now, else the same text marked "missing: ".
   // One comparison at the end then checks both the presence of the lines and the order of the
   // callbacks.
   auto note = [&](const std::string& expected) {
      std::string line = Contains(host.ReadJournal(), expected);
      std::lock_guard<std::mutex> guard(lock);
      seenAtCallback.push_back(line.empty() ? "missing: " + expected : expected);
   };
   host.GetConnection().SetConnectStateCallback([&](OvoInvtHost::ConnectState) { note(connected); });
   clock_.Advance(kDelay);
   // The first advance brings the connection and this one its complete report, which goes by
   // before the sink is set.
   clock_.Advance(kDelay);
   host.SetReportSink([&](const MonitorReport& report) {
      // Only the report of the power-on is of interest; a complete one would add an entry that the
      // final list doesn't have.
      if (!report.complete) {
         note(reported);
      }
   });

   // A plain listener instead of a TaskFollower, because the journal has to be read inside the
   // update callback and not after a wait has returned.
   auto listener = std::make_shared<TaskInfoListener>(host.GetTaskInfoPublisher());
   Ref<Plexo::MoRef> task;
   host.GetVm().PowerOn(moId, task);
   // The line of the call, with the id of its task, must be there as soon as the call returns,
   // long before the task ends.
   EXPECT_NE("", Contains(host.ReadJournal(), "HalCall host=host-a op=PowerOn target=" + moId +
                                                 " task=" + task->GetId()));
   clock_.Advance(kDelay);
   OvoTest::TestEvent ended;
   Ref<TaskInfoChannel> channel;
   Ref<Zeb::TaskInfo> info;
   std::function<void()> wait;
   // Calls itself again from its own callback, so the function object, the channel and the
   // information are captured by reference and must outlive the wait; ended.WaitFor() below keeps
   // the test here until then.
   wait = [&]() {
      listener->WaitForTaskInfo(
         task.Get(), 0, false, channel, &info,
         [&]() {
            // An update may still tell of the running state. Waiting again on the same channel
            // then brings the next one.
            if (info->GetState() != Zeb::TaskInfo::State::success) {
               wait();
               return;
            }
            note(taskEnded + task->GetId() + " result=success");
            ended.Raise();
         },
         nullptr);
   };
   wait();
   ASSERT_TRUE(ended.WaitFor());
   clock_.Advance(kDelay);

   EXPECT_EQ("ok", Outcome([&]() { host.GetHost().SyncConfiguration(); }));
   EXPECT_NE("", Contains(host.ReadJournal(), "HalCall host=host-a op=SyncConfiguration result=ok"));
   std::lock_guard<std::mutex> guard(lock);
   // The three callbacks came in this order, and none of the entries is marked missing.
   EXPECT_EQ((std::vector<std::string>{connected, taskEnded + task->GetId() + " result=success", reported}),
             seenAtCallback);
}

// Runs each injectable fault through both kinds of call. All cases use the same host and VM, which
// works because a failed power-on leaves the VM off and an injected fault is used up by one call.
TEST_F(FakeHostTest, InjectedFaultsEndTheNextCallOfTheirOperation)
{
   FakeHost host(HostOptions("host-a"));
   std::string vmId = host.CreateVmFiles("ds1", "vm1");
   std::string moId = host.AddRegisteredVm(vmId);
   ASSERT_TRUE(host.GetConnection().Connect());
   struct Case {
      InjectedFault fault;
      const char* expected;
   };
   const Case cases[] = {
      {InjectedFault::HostNotReachable, "pandl.fault.HostNotReachable"},
      {InjectedFault::HostCommunication, "pandl.fault.HostCommunication"},
      {InjectedFault::InvalidKey, "zeb.fault.InvalidKey"},
      {InjectedFault::AlreadyExists, "zeb.fault.AlreadyExists"},
      {InjectedFault::TooManyWrites, "zeb.fault.TooManyWrites"},
      {InjectedFault::TaskInProgress, "zeb.fault.TaskInProgress"},
      {InjectedFault::HostConnect, "zeb.fault.HostConnectFault"},
      {InjectedFault::InvalidOperationOnSecondaryVm, "zeb.fault.InvalidOperationOnSecondaryVm"},
      {InjectedFault::ManagedObjectNotFound, "pandl.fault.ManagedObjectNotFound"},
      {InjectedFault::CannotAccessVmComponent, "zeb.fault.CannotAccessVmComponent"},
      {InjectedFault::InvalidPowerState, "zeb.fault.InvalidPowerState"},
   };
   for (const Case& entry : cases) {
      // An immediate call throws it, once.
      host.InjectFault(Op::SyncConfiguration, entry.fault);
      EXPECT_EQ(entry.expected, Outcome([&]() { host.GetHost().SyncConfiguration(); }));
      // The second call must succeed. It shows that the fault is gone after one use and that even
      // HostNotReachable, when injected, doesn't drop the connection.
      EXPECT_EQ("ok", Outcome([&]() { host.GetHost().SyncConfiguration(); }));

      // A task call throws it at the call, or returns its task that ends in it.
      host.InjectFault(Op::PowerOn, entry.fault, FaultAt::Call);
      // Two faults are now queued for the same operation and are spent in the order of injection:
      // the first power-on throws, the second returns a task that ends in the fault.
      host.InjectFault(Op::PowerOn, entry.fault, FaultAt::Task);
      // RunVmTask reports a thrown fault and a task's fault as the same name, so both lines expect
      // the same text.
      EXPECT_EQ(entry.expected, RunVmTask(host, Op::PowerOn, moId));
      EXPECT_EQ(entry.expected, RunVmTask(host, Op::PowerOn, moId));
      EXPECT_FALSE(host.IsPoweredOn(vmId));
   }
   // Would fail if one fault of the cases above were still queued.
   EXPECT_EQ("success", RunVmTask(host, Op::PowerOn, moId));
   std::vector<std::string> journal = host.ReadJournal();
   EXPECT_NE("", Contains(journal, "HalCall host=host-a op=SyncConfiguration result=zeb.fault.TooManyWrites"));
   EXPECT_NE("", Contains(journal, "op=PowerOn task=task-"));
   EXPECT_NE("", Contains(journal, "result=zeb.fault.TaskInProgress"));
}

// The performance manager answers the VM's scripted series, each cut to
// the last samples asked for, and only over the connection.
TEST_F(FakeHostTest, ThePerformanceManagerAnswersTheScriptedSeries)
{
   FakeHost host(HostOptions("host-a"));
   // No VM file is created or registered. The series are scripted under the VM id alone, and that
   // is all the query needs.
   const std::string vmId = "/ulmo/volumes/ds1/vm1/vm1.cfg";
   // The first series is answered as integers. The false at the end of the second has it answered
   // as comma-separated text, which the casts below check.
   host.GetPerfManager().SetSeries(vmId, std::vector<OvoStandin::Hal::PerfSeries>{
                                            {196608, "", {1, 2, 3, 4}}, {589826, "scsi0:0", {5, 6}, false}});
   // Asks for one counter only, yet the answer below holds both scripted series: the ids are
   // journalled but don't filter the answer.
   Ref<HalPerfManager::MetricIds> ids(HalPerfManager::MetricIds::Create());
   Ref<Zeb::PerformanceManager::MetricId> id(Zeb::PerformanceManager::MetricId::Create());
   id->SetCounterId(196608);
   id->SetInstance("");
   ids->Append(id.Get());
   // The two times lie 120,000,000 microseconds apart, the "seconds=120" of the journal lines
   // below.
   const Lattix::System::DateTime end = Lattix::System::DateTime::FromMicros(1700000120000000, false);
   const Lattix::System::DateTime start = Lattix::System::DateTime::FromMicros(1700000000000000, false);
   Ref<Zeb::PerformanceManager::EntityMetric> answer;
   // The connection is checked before the series, so a scripted VM doesn't help here.
   EXPECT_EQ("pandl.fault.HostNotReachable",
             Outcome([&]() { host.GetPerfManager().QueryPerf(vmId, start, end, 3, *ids, answer); }));
   ASSERT_TRUE(host.GetConnection().Connect());
   EXPECT_EQ("ok", Outcome([&]() { host.GetPerfManager().QueryPerf(vmId, start, end, 3, *ids, answer); }));
   ASSERT_TRUE(answer);
   ASSERT_EQ(2, answer->GetValue()->GetLength());
   auto* integers = dynamic_cast<Zeb::PerformanceManager::IntSeries*>(answer->GetValue()->GetAt(0));
   ASSERT_NE(nullptr, integers);
   EXPECT_EQ(196608, integers->GetId()->GetCounterId());
   // At most three samples are asked for. Of 1, 2, 3, 4 the oldest is dropped, which leaves 2, 3,
   // 4.
   EXPECT_EQ((std::vector<int64_t>{2, 3, 4}),
             (std::vector<int64_t>{integers->GetValue()->GetAt(0), integers->GetValue()->GetAt(1),
                                   integers->GetValue()->GetAt(2)}));
   EXPECT_EQ(3, integers->GetValue()->GetLength());
   auto* text = dynamic_cast<Zeb::PerformanceManager::MetricSeriesCSV*>(answer->GetValue()->GetAt(1));
   ASSERT_NE(nullptr, text);
   // Only two samples are scripted, fewer than the three asked for, so both come back.
   EXPECT_EQ("5,6", text->GetValue());
   // A VM without a script is no fault: the call returns normally and empties the answer left from
   // the query before. The missing sample limit is journalled as "samples=none".
   EXPECT_EQ("ok", Outcome([&]() { host.GetPerfManager().QueryPerf("/other", start, end, std::nullopt, *ids, answer); }));
   EXPECT_FALSE(answer);
   // A query that ends in an injected fault is journalled too, with the fault as its result.
   host.InjectFault(Op::QueryStats, InjectedFault::HostCommunication);
   EXPECT_EQ("pandl.fault.HostCommunication",
             Outcome([&]() { host.GetPerfManager().QueryPerf(vmId, start, end, 3, *ids, answer); }));
   const std::vector<std::string> journal = host.ReadJournal();
   EXPECT_NE("", Contains(journal, "HalCall host=host-a op=QueryStats target=" + vmId +
                                      " metrics=196608: samples=3 seconds=120 result=ok"));
   EXPECT_NE("", Contains(journal, "op=QueryStats target=/other metrics=196608: samples=none seconds=120 result=ok"));
   EXPECT_NE("", Contains(journal, "samples=3 seconds=120 result=pandl.fault.HostCommunication"));
}

// Takes a host through a loss and return of its host agent, and checks who notices what: the
// connection callback, a waiting task follower, an immediate call and the monitors. The virtual
// machine itself must not notice.
TEST_F(FakeHostTest, TheConnectionDropsAndReturnsWithTheHostAgent)
{
   FakeHost host(HostOptions("host-a"));
   host.AddDatastore("ds1");
   std::string vmId = host.CreateVmFiles("ds1", "vm1");
   std::string moId = host.AddRegisteredVm(vmId);
   std::vector<OvoInvtHost::ConnectState> heard;
   // Setting the callback makes the first attempt; the connection comes a task delay later.
   host.GetConnection().SetConnectStateCallback([&heard](OvoInvtHost::ConnectState state) { heard.push_back(state); });
   ReportLog reports;
   host.SetReportSink(reports.Sink());
   // Setting the callback only starts the attempt. Without a step of the clock nothing has been
   // heard.
   EXPECT_TRUE(heard.empty());
   clock_.Advance(kDelay);
   EXPECT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, heard);
   clock_.Advance(kDelay);
   ASSERT_EQ(1u, reports.Reports().size());
   // The first report after a connection is complete: it lists the datastores and VMs as they are,
   // not as changes.
   EXPECT_TRUE(reports.Reports()[0].complete);
   ASSERT_EQ(1u, reports.Reports()[0].datastores.size());
   EXPECT_EQ("/ulmo/volumes/ds1", reports.Reports()[0].datastores[0].path);
   ASSERT_EQ(1u, reports.Reports()[0].vms.size());
   EXPECT_FALSE(reports.Reports()[0].vms[0].poweredOn);

   // A task in flight when the host agent goes: its follower hears of the loss,
   // while the host itself goes on with the task.
   TaskFollower follower(host);
   Ref<Plexo::MoRef> task;
   host.GetVm().PowerOn(moId, task);
   OvoTest::TaskInfoWaiter running;
   // Takes the running state first, so that End below is waiting for the next news when the loss
   // reaches it.
   ASSERT_TRUE(follower.Next(task.Get(), running));
   // The loss is told at once, without a step of the clock, unlike the connection, which takes a
   // delay.
   host.StopHostAgent();
   EXPECT_EQ((std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected, OvoInvtHost::NotConnected}), heard);
   EXPECT_EQ("wait failed: pandl.fault.HostCommunication", follower.End(task.Get()));
   // A new call meets HostNotReachable, while the wait that was already under way broke off with
   // HostCommunication.
   EXPECT_EQ("pandl.fault.HostNotReachable", Outcome([&]() { host.GetVm().Reload(moId); }));
   // An attempt made while the agent is stopped fails and leaves the state at NotConnected.
   EXPECT_FALSE(host.GetConnection().Connect());
   EXPECT_EQ(OvoInvtHost::NotConnected, host.GetConnection().GetConnectState());
   clock_.Advance(kDelay);
   EXPECT_TRUE(host.IsPoweredOn(vmId));

   host.StartHostAgent();
   // Starting the agent doesn't connect in the same moment: still two entries, and the third comes
   // with the next delay.
   EXPECT_EQ(2u, heard.size());
   clock_.Advance(kDelay);
   EXPECT_EQ((std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected, OvoInvtHost::NotConnected,
                                                     OvoInvtHost::Connected}),
             heard);
   EXPECT_EQ("ok", Outcome([&]() { host.GetVm().Reload(moId); }));
   clock_.Advance(kDelay);
   // The power-on ended while nobody was connected. The complete report of the new connection is
   // where the monitors learn of it.
   MonitorReport last = reports.Reports().back();
   EXPECT_TRUE(last.complete);
   ASSERT_EQ(1u, last.vms.size());
   EXPECT_TRUE(last.vms[0].poweredOn);
   std::vector<std::string> journal = host.ReadJournal();
   EXPECT_NE("", Contains(journal, "HalConnection host=host-a state=NotConnected"));
   EXPECT_NE("", Contains(journal, "HalCall host=host-a op=Reload target=" + moId + " result=pandl.fault.HostNotReachable"));
}

// One report entry as text: "ds <path> <added|removed|accessibility> <0|1>" or
// "vm <id> <on|off|removed>[ refused]".
std::vector<std::string> Entries(const MonitorReport& report)
{
   std::vector<std::string> entries;
   for (const DatastoreReport& datastore : report.datastores) {
      const char* kind = datastore.kind == DatastoreReport::Kind::Added     ? "added"
                         : datastore.kind == DatastoreReport::Kind::Removed ? "removed"
                                                                            : "accessibility";
      // to_string turns the bool into 0 or 1, so a datastore that is mounted but not accessible
      // reads "ds /ulmo/volumes/ds1 added 0".
      entries.push_back("ds " + datastore.path + " " + kind + " " + std::to_string(datastore.accessible));
   }
   for (const auto& vm : report.vms) {
      // Removal wins over the power state: a removed VM reads "removed" whatever its poweredOn
      // says.
      std::string entry = "vm " + vm.vmId + " " + (vm.removed ? "removed" : vm.poweredOn ? "on" : "off");
      if (!vm.refused.empty()) {
         entry += " " + vm.refused;
      }
      entries.push_back(entry);
   }
   return entries;
}

// Mounts, unmounts and changes of accessibility come from the host agent and not from a call. Each
// is reported one delay later, and only if it changed something and a connection exists when the
// report is due.
TEST_F(FakeHostTest, TheHostAgentsOwnChangesAreReportedOnlyOverAConnection)
{
   FakeHost host(HostOptions("host-a"));
   ReportLog reports;
   host.SetReportSink(reports.Sink());
   // Before the connection nothing is told; the complete report carries it.
   host.MountDatastore("ds1");
   host.SetDatastoreAccessible("ds1", false);
   clock_.Advance(kDelay);
   EXPECT_TRUE(reports.Reports().empty());
   ASSERT_TRUE(host.GetConnection().Connect());
   clock_.Advance(kDelay);
   ASSERT_EQ(1u, reports.Reports().size());
   EXPECT_TRUE(reports.Reports()[0].complete);
   // The two changes made before the connection arrive as a single state: the datastore is there
   // and not accessible.
   EXPECT_EQ(std::vector<std::string>{"ds /ulmo/volumes/ds1 added 0"}, Entries(reports.Reports()[0]));

   struct Step {
      const char* what;
      std::function<void()> change;
      std::vector<std::string> reported;
   };
   // The steps share one host, so each starts from the state left by the one before. An empty list
   // means that the change had no effect and must cause no report: mounting again, setting the
   // same accessibility or naming an unknown datastore.
   const Step steps[] = {
      {"mounted", [&]() { host.MountDatastore("ds2"); }, {"ds /ulmo/volumes/ds2 added 1"}},
      {"mounted again", [&]() { host.MountDatastore("ds2"); }, {}},
      {"accessible again", [&]() { host.SetDatastoreAccessible("ds1", true); },
       {"ds /ulmo/volumes/ds1 accessibility 1"}},
      {"as accessible as it was", [&]() { host.SetDatastoreAccessible("ds1", true); }, {}},
      {"unmounted", [&]() { host.UnmountDatastore("ds2"); }, {"ds /ulmo/volumes/ds2 removed 0"}},
      {"an unknown datastore unmounted", [&]() { host.UnmountDatastore("ds9"); }, {}},
      {"an unknown datastore inaccessible", [&]() { host.SetDatastoreAccessible("ds9", false); }, {}},
   };
   for (const Step& step : steps) {
      size_t before = reports.Reports().size();
      step.change();
      // Nothing may come one microsecond early, and the report is due exactly at the full delay.
      clock_.Advance(kDelay - 1);
      EXPECT_EQ(before, reports.Reports().size()) << step.what;
      clock_.Advance(1);
      std::vector<MonitorReport> now = reports.Reports();
      if (step.reported.empty()) {
         EXPECT_EQ(before, now.size()) << step.what;
         // No report was due, so there is no last report of this step to look at.
         continue;
      }
      ASSERT_EQ(before + 1, now.size()) << step.what;
      EXPECT_FALSE(now.back().complete) << step.what;
      EXPECT_EQ(step.reported, Entries(now.back())) << step.what;
   }
   std::vector<std::string> journal = host.ReadJournal();
   EXPECT_NE("", Contains(journal, "HalReport host=host-a ds=/ulmo/volumes/ds2 moId=datastore-"));
   EXPECT_NE("", Contains(journal, " removed"));

   // A change whose report is due after the connection dropped is not told;
   // the next connection's complete report carries it.
   size_t before = reports.Reports().size();
   // The order matters: the change is made while connected, but the agent stops before the report
   // is due.
   host.MountDatastore("ds3");
   host.StopHostAgent();
   clock_.Advance(kDelay);
   EXPECT_EQ(before, reports.Reports().size());
   host.StartHostAgent();
   // Two delays: the first brings the connection and the second its complete report.
   clock_.Advance(kDelay);
   clock_.Advance(kDelay);
   ASSERT_EQ(before + 1, reports.Reports().size());
   EXPECT_TRUE(reports.Reports().back().complete);
   // The complete report shows the state after all the steps: ds1 accessible again, ds3 mounted
   // while its report was lost, and ds2 absent because it was unmounted.
   EXPECT_EQ((std::vector<std::string>{"ds /ulmo/volumes/ds1 added 1", "ds /ulmo/volumes/ds3 added 1"}),
             Entries(reports.Reports().back()));
   struct stat status;
   // Mounting creates a real directory under the volumes, not just an entry in the host's list.
   EXPECT_EQ(0, stat((volumes_ + "/ds3").c_str(), &status));
}

// Sets several power states at once, as if the host agent had done it without a task, with a VM
// for each outcome: startable and known, startable and unknown, locked by another host, and
// without a file.
TEST_F(FakeHostTest, LocalPowerStatesAreOneReportInVmIdOrder)
{
   FakeHost host(HostOptions("host-a"));
   FakeHost other(HostOptions("host-b"));
   std::string first = host.CreateVmFiles("ds1", "vm-a");
   std::string second = host.CreateVmFiles("ds2", "vm-b");
   std::string lockedElsewhere = host.CreateVmFiles("ds2", "vm-c");
   const std::string missing = "/ulmo/volumes/ds1/vm-d/vm-d.cfg";
   std::string otherMoId = other.AddRegisteredVm(lockedElsewhere);
   std::string firstMoId = host.AddRegisteredVm(first);
   ASSERT_TRUE(other.GetConnection().Connect());
   // Gives host-b the lock of vm-c, so that host-a's attempt to switch it on has to be refused.
   ASSERT_EQ("success", RunVmTask(other, Op::PowerOn, otherMoId));
   ASSERT_TRUE(host.GetConnection().Connect());
   ReportLog reports;
   clock_.Advance(kDelay);
   host.SetReportSink(reports.Sink());

   // Deliberately not in the order of the ids, since the report must sort them. The states apply
   // at once: the checks below run without a step of the clock.
   host.SetLocalPowerStates({{second, true}, {missing, true}, {lockedElsewhere, true}, {first, true}});
   EXPECT_TRUE(host.IsPoweredOn(first));
   EXPECT_TRUE(host.IsPoweredOn(second));
   EXPECT_FALSE(host.IsPoweredOn(lockedElsewhere));
   EXPECT_FALSE(host.IsPoweredOn(missing));
   // Unknown VMs are registered; a known one keeps its moId.
   EXPECT_EQ(firstMoId, host.GetMoId(first));
   EXPECT_FALSE(host.GetMoId(second).empty());
   // Even the VM without a file gets a moId, because its refusal is reported under one.
   EXPECT_FALSE(host.GetMoId(missing).empty());
   EXPECT_TRUE(reports.Reports().empty());
   clock_.Advance(kDelay);
   ASSERT_EQ(1u, reports.Reports().size());
   // Sorted by the full path and not by the VM's name: ds1/vm-a, ds1/vm-d, ds2/vm-b, ds2/vm-c. The
   // two VMs that could not start are listed as off, followed by the reason.
   EXPECT_EQ((std::vector<std::string>{"vm " + first + " on", "vm " + missing + " off missing",
                                       "vm " + second + " on", "vm " + lockedElsewhere + " off locked"}),
             Entries(reports.Reports()[0]));
   EXPECT_NE("", Contains(host.ReadJournal(), "HalReport host=host-a vm=" + lockedElsewhere + " moId=" +
                                                 host.GetMoId(lockedElsewhere) + " on=0 locked"));

   // Only what changed is told; a VM powered off here lets its lock go.
   host.SetLocalPowerStates({{first, false}, {second, true}});
   clock_.Advance(kDelay);
   ASSERT_EQ(2u, reports.Reports().size());
   // The second VM was on already, and the two that are left out of the call were not changed, so
   // only the first appears.
   EXPECT_EQ(std::vector<std::string>{"vm " + first + " off"}, Entries(reports.Reports()[1]));
   // Host-b can now start the VM that host-a has just switched off, so its lock was released.
   EXPECT_EQ("success", RunVmTask(other, Op::PowerOn, other.AddRegisteredVm(first)));
   // A state that is already in place causes no report, and neither does the VM left out of this
   // call.
   host.SetLocalPowerStates({{second, true}});
   clock_.Advance(kDelay);
   EXPECT_EQ(2u, reports.Reports().size());

   // Without a connection the state is kept for the next complete report.
   host.StopHostAgent();
   host.SetLocalPowerStates({{second, false}});
   clock_.Advance(kDelay);
   EXPECT_EQ(2u, reports.Reports().size());
   EXPECT_FALSE(host.IsPoweredOn(second));
}

// A standing fault differs from an injected one in that calls don't use it up: it holds until it
// is cleared with nullopt.
TEST_F(FakeHostTest, AStandingFaultEndsEveryCallOfItsOperationUntilCleared)
{
   FakeHost host(HostOptions("host-a"));
   std::string moId = host.AddRegisteredVm(host.CreateVmFiles("ds1", "vm1"));
   // The firewall call answers with a bool and doesn't throw for the fault, so it is compared as
   // the text of that answer.
   auto firewall = [&]() { return host.GetFunctions().ConfigureFirewall(true, 8182, 8182) ? "true" : "false"; };
   auto sync = [&]() { return Outcome([&]() { host.GetHost().SyncConfiguration(); }); };

   // The connection is checked first: without one there is no firewall system.
   host.SetStandingFault(Op::ConfigureFirewall, InjectedFault::HostCommunication);
   EXPECT_STREQ("true", firewall());
   ASSERT_TRUE(host.GetConnection().Connect());
   // Three calls in a row, to show that the fault doesn't wear out.
   for (int call = 0; call < 3; ++call) {
      EXPECT_STREQ("false", firewall()) << call;
   }
   // The fault belongs to one operation; others go on working.
   EXPECT_EQ("ok", sync());
   host.SetStandingFault(Op::ConfigureFirewall, std::nullopt);
   EXPECT_STREQ("true", firewall());

   // A fault injected for the next call comes first; a task call fails at the call.
   host.SetStandingFault(Op::SyncConfiguration, InjectedFault::TooManyWrites);
   host.InjectFault(Op::SyncConfiguration, InjectedFault::InvalidKey);
   host.SetStandingFault(Op::PowerOn, InjectedFault::TaskInProgress);
   // The injected fault is spent first, once. The standing one shows behind it and stays for the
   // calls that follow.
   EXPECT_EQ("zeb.fault.InvalidKey", sync());
   EXPECT_EQ("zeb.fault.TooManyWrites", sync());
   EXPECT_EQ("zeb.fault.TooManyWrites", sync());
   // A task operation under a standing fault is refused by the call itself, so RunVmTask returns
   // without moving the clock.
   EXPECT_EQ("zeb.fault.TaskInProgress", RunVmTask(host, Op::PowerOn, moId));
   host.SetStandingFault(Op::SyncConfiguration, std::nullopt);
   host.SetStandingFault(Op::PowerOn, std::nullopt);
   EXPECT_EQ("ok", sync());
   EXPECT_EQ("success", RunVmTask(host, Op::PowerOn, moId));

   std::vector<std::string> journal = host.ReadJournal();
   EXPECT_NE("", Contains(journal, "HalCall host=host-a op=ConfigureFirewall target=open=1 tcp=8182 udp=8182 "
                                   "result=pandl.fault.HostCommunication"));
   EXPECT_NE("", Contains(journal, "HalCall host=host-a op=ConfigureFirewall target=open=1 tcp=8182 udp=8182 "
                                   "result=ok"));
}

TEST_F(FakeHostTest, TheRootResourcePoolIsJournalledAndHasNoShares)
{
   FakeHost host(HostOptions("host-a"));
   struct Case {
      const char* what;
      bool connected;
      std::optional<InjectedFault> fault;
      const char* outcome;
      const char* journalled;
   };
   // Keep the unconnected case first: the cases share a host, and nothing here drops a connection
   // once it is made. Without a connection the call still returns normally, and only the journal
   // names the fault.
   const Case cases[] = {
      {"not connected", false, std::nullopt, "ok", "result=pandl.fault.HostNotReachable"},
      {"connected", true, std::nullopt, "ok", "result=ok"},
      {"the child list unreadable", true, InjectedFault::HostCommunication, "pandl.fault.HostCommunication",
       "result=pandl.fault.HostCommunication"},
   };
   for (const Case& entry : cases) {
      if (entry.connected) {
         ASSERT_TRUE(host.GetConnection().Connect());
      }
      if (entry.fault) {
         host.InjectFault(Op::GetRootResourcePoolInfo, *entry.fault);
      }
      // Starts from 7 so that the zeros below must have been written by the call, also when it
      // ends in a fault.
      int64_t cpuShares = 7;
      int64_t memoryShares = 7;
      EXPECT_EQ(entry.outcome,
                Outcome([&]() { host.GetFunctions().GetRootResourcePoolInfo(cpuShares, memoryShares); }))
         << entry.what;
      EXPECT_EQ(0, cpuShares) << entry.what;
      EXPECT_EQ(0, memoryShares) << entry.what;
      EXPECT_EQ(std::string("HalCall host=host-a op=GetRootResourcePoolInfo ") + entry.journalled,
                host.ReadJournal().back())
         << entry.what;
   }
}

// The agent's own reader of network file-system lock owners, on the real
// files both hosts write: the owner follows the lock.
TEST_F(FakeHostTest, TheLockOwnerRecordNamesTheHostHoldingTheVm)
{
   FakeHost::Options optionsA = HostOptions("host-a");
   // Host-a gets a fixed address and host-b keeps the one its options give it. The host list below
   // pairs each host id with its address.
   optionsA.macAddress = "00:50:56:aa:bb:01";
   FakeHost first(optionsA);
   FakeHost second(HostOptions("host-b"));
   Ivex::Cluster::ClusterFileIO::Create();
   OvoTest::NoClusterInventory inventory;
   Ref<Ivex::Cluster::ClusterHostList> hostList = Ivex::Cluster::ClusterHostList::Create(
      OvoTest::MakeHostList("fd-1", 1,
                            {OvoTest::MakeHostInfo("host-a", "T1", {"198.18.1.10"}, {first.GetMacAddress()}),
                             OvoTest::MakeHostInfo("host-b", "T2", {"198.18.1.20"}, {second.GetMacAddress()})})
         .Get(),
      "");
   Ivex::Cluster::UlmoUtils::Settings settings;
   // Nothing creates this file, so no library can be loaded from either path, and the reader has
   // to work from the lock files on disk.
   settings.userLibraryPath = temp_.Path() + "/none.so";
   settings.fsLibraryPath = temp_.Path() + "/none.so";
   Ivex::Cluster::UlmoUtils::Create(inventory, settings, [hostList]() { return hostList; });
   // If the two addresses were equal, the host list could not tell which host a record belongs to.
   EXPECT_NE(first.GetMacAddress(), second.GetMacAddress());

   std::string vmId = first.CreateVmFiles("ds1", "vm1");
   std::string path = first.ToLocalPath(vmId);
   std::map<FakeHost*, std::string> moIds = {{&first, first.AddRegisteredVm(vmId)},
                                             {&second, second.AddRegisteredVm(vmId)}};
   ASSERT_TRUE(first.GetConnection().Connect());
   ASSERT_TRUE(second.GetConnection().Connect());
   auto owner = [&path]() {
      // Starts as "stale" so that a reader that reports success without filling in the owner shows
      // up as a wrong name. "none" stands for no owner found.
      std::string found = "stale";
      return Ivex::Cluster::UlmoUtils::ReadDuplicateVmLockOwner(path, true, found) ? found : std::string("none");
   };
   auto powerOn = [&](FakeHost& host) { return RunVmTask(host, Op::PowerOn, moIds[&host]); };
   auto powerOff = [&](FakeHost& host) { return RunVmTask(host, Op::PowerOff, moIds[&host]); };
   auto terminate = [&](FakeHost& host) { return Outcome([&]() { host.GetVm().Terminate(moIds[&host]); }); };

   struct Step {
      const char* what;
      std::function<std::string()> run;
      const char* outcome;
      const char* owner;
   };
   // Each step goes on from the one before. The critical stretch starts where host-b loses its
   // lock: its record stays until host-a starts the VM and puts its own in place. Terminating
   // host-b's leftover copy must then not remove host-a's record.
   const Step steps[] = {
      {"a powers on", [&]() { return powerOn(first); }, "success", "host-a"},
      {"b cannot", [&]() { return powerOn(second); }, "zeb.fault.FileLocked", "host-a"},
      {"a powers off: no record", [&]() { return powerOff(first); }, "success", "none"},
      {"b powers on", [&]() { return powerOn(second); }, "success", "host-b"},
      {"b loses its lock, running on",
       [&]() {
          second.LoseVmLock(vmId);
          return std::string("ok");
       },
       "ok", "host-b"},
      {"a takes the VM over", [&]() { return powerOn(first); }, "success", "host-a"},
      {"b's copy is terminated", [&]() { return terminate(second); }, "ok", "host-a"},
      {"a terminates", [&]() { return terminate(first); }, "ok", "none"},
   };
   for (const Step& step : steps) {
      // The step runs first and the owner is read afterwards, since the record is a consequence of
      // the step.
      EXPECT_EQ(step.outcome, step.run()) << step.what;
      EXPECT_EQ(step.owner, owner()) << step.what;
   }
   struct stat status;
   // The lock file stays on disk when nobody holds the VM. Only the owner's record has gone, so
   // the file's presence alone says nothing about a holder.
   EXPECT_EQ(0, stat((path + ".lck").c_str(), &status));
   EXPECT_FALSE(first.IsPoweredOn(vmId));
   EXPECT_FALSE(second.IsPoweredOn(vmId));
}

TEST_F(FakeHostTest, ARegistrationReachesTheMonitorsOnlyWithItsReport)
{
   struct Case {
      const char* what;
      // Extra time in microseconds between the end of the registration and its report; -1 holds
      // the report back for good.
      int64_t hold;
      bool unregisteredMeanwhile;
      // Task delays after the call; 0: never.
      int reportedAfter;
      bool removalReported;
   };
   // The task takes one delay and a report one more. Without a hold the VM is therefore reported
   // at 2, and with a hold of three delays at 1 + 3 + 1 = 5.
   const Case cases[] = {
      {"as other changes", 0, false, 2, false},
      {"held three delays", 3 * kDelay, false, 5, false},
      {"never", -1, false, 0, false},
      {"held, then unregistered by the host agent", 3 * kDelay, true, 0, true},
   };
   int index = 0;
   for (const Case& entry : cases) {
      // A new host and VM for each case, so that a report still held in one case can't turn up in
      // the next.
      FakeHost host(HostOptions("host-" + std::to_string(index)));
      std::string vmId = host.CreateVmFiles("ds1", "vm" + std::to_string(index++));
      ASSERT_TRUE(host.GetConnection().Connect());
      // The complete report goes by before the sink is set; it would otherwise count as a report.
      clock_.Advance(kDelay);
      ReportLog reports;
      host.SetReportSink(reports.Sink());
      host.SetRegistrationReportHold(entry.hold);

      TaskFollower follower(host);
      Ref<Plexo::MoRef> task;
      host.GetHost().RegisterVm(vmId, std::nullopt, nullptr, task);
      clock_.Advance(kDelay);
      ASSERT_EQ("success", follower.End(task.Get())) << entry.what;
      EXPECT_FALSE(host.GetMoId(vmId).empty()) << entry.what;
      if (entry.unregisteredMeanwhile) {
         // Happens after the task has ended but before the monitors know of the VM. The removal is
         // reported, and the held registration must not follow it.
         host.UnregisterLocally(vmId);
      }
      int reportedAt = 0;
      // Starts at 2 because one delay has already passed for the task. It runs to 8, well past the
      // latest expected report at 5, so "never" is tested beyond the time when a held report would
      // come.
      for (int delays = 2; delays <= 8 && reportedAt == 0; ++delays) {
         clock_.Advance(kDelay);
         for (const MonitorReport& report : reports.Reports()) {
            // A removal also names the VM, so it must not be taken for the registration's report.
            if (!report.vms.empty() && !report.vms[0].removed) {
               reportedAt = delays;
            }
         }
      }
      EXPECT_EQ(entry.reportedAfter, reportedAt) << entry.what;
      // Looks at the first report only: where a removal is expected, nothing may have come before
      // it.
      bool removal = !reports.Reports().empty() && !reports.Reports()[0].vms.empty() &&
                     reports.Reports()[0].vms[0].removed;
      EXPECT_EQ(entry.removalReported, removal) << entry.what;
   }
}

TEST_F(FakeHostTest, TheRuntimeFollowsPowerOperations)
{
   FakeHost host(HostOptions("host-a"));
   std::string vmId = host.CreateVmFiles("ds1", "vm1");
   std::string moId = host.AddRegisteredVm(vmId);
   ASSERT_TRUE(host.GetConnection().Connect());
   using Power = Zeb::VirtualMachine::PowerState;
   using Connection = Zeb::VirtualMachine::ConnectionState;
   struct Step {
      const char* what;
      std::function<void()> run;
      Power power;
      Connection connection;
      // "unset", "0" or "1".
      const char* cleanPowerOff;
      const char* suspendedToMemory;
   };
   // A state that no power operation here produces, so it is set directly.
   FakeHost::VmRuntime suspended;
   suspended.suspended = true;
   suspended.suspendedToMemory = true;
   suspended.cleanPowerOff = false;
   FakeHost::VmRuntime disconnected;
   disconnected.connection = OvoStandin::Hal::VmConnection::Disconnected;
   // The order matters, because each step changes the state left by the last. A power-on clears
   // the suspension and the mark of a clean end; a power-off sets that mark to 1 and a termination
   // sets it to 0. Setting the runtime directly replaces it as a whole, so the last step leaves
   // the mark unset.
   const Step steps[] = {
      {"registered", []() {}, Power::poweredOff, Connection::connected, "unset", "unset"},
      {"suspended to memory", [&]() { host.SetVmRuntime(vmId, suspended); }, Power::suspended,
       Connection::connected, "0", "1"},
      {"powered on", [&]() { RunVmTask(host, Op::PowerOn, moId); }, Power::poweredOn, Connection::connected,
       "unset", "unset"},
      {"powered off", [&]() { RunVmTask(host, Op::PowerOff, moId); }, Power::poweredOff, Connection::connected, "1",
       "unset"},
      {"terminated",
       [&]() {
          // The VM has to run again first, since the step before switched it off and a VM that is
          // off can't be terminated.
          RunVmTask(host, Op::PowerOn, moId);
          host.GetVm().Terminate(moId);
       },
       Power::poweredOff, Connection::connected, "0", "unset"},
      {"disconnected", [&]() { host.SetVmRuntime(vmId, disconnected); }, Power::poweredOff,
       Connection::disconnected, "unset", "unset"},
   };
   // Unset and false are different answers here, so the presence of the value is asked for before
   // the value.
   auto cleanPowerOff = [](const Zeb::Vm::RuntimeInfo& runtime) {
      return !runtime.IsSetCleanPowerOff() ? "unset" : runtime.GetCleanPowerOff() ? "1" : "0";
   };
   auto suspendedToMemory = [](const Zeb::Vm::RuntimeInfo& runtime) {
      return !runtime.IsSetSuspendedToMemory() ? "unset" : runtime.GetSuspendedToMemory() ? "1" : "0";
   };
   for (const Step& step : steps) {
      step.run();
      Ref<Zeb::Vm::RuntimeInfo> runtime;
      host.GetVm().GetRuntime(moId, runtime);
      ASSERT_TRUE(runtime) << step.what;
      EXPECT_EQ(step.power, runtime->GetPowerState()) << step.what;
      EXPECT_EQ(step.connection, runtime->GetConnectionState()) << step.what;
      EXPECT_STREQ(step.cleanPowerOff, cleanPowerOff(*runtime)) << step.what;
      EXPECT_STREQ(step.suspendedToMemory, suspendedToMemory(*runtime)) << step.what;
   }
}

TEST_F(FakeHostTest, AQuestionIsAnsweredOnceWithOneOfItsChoices)
{
   FakeHost host(HostOptions("host-a"));
   std::string vmId = host.CreateVmFiles("ds1", "vm1");
   std::string moId = host.AddRegisteredVm(vmId);
   ASSERT_TRUE(host.GetConnection().Connect());
   clock_.Advance(kDelay);
   ReportLog reports;
   host.SetReportSink(reports.Sink());
   // The question's id, its text, the choices as pairs of id and label, and the ids of its
   // messages. An answer must name the question's id and the id of one of the choices.
   host.AskQuestion(vmId, {"q-1", "Was the VM moved?", {{"0", "Cancel"}, {"1", "Moved"}}, {"msg.uuid.moved"}});
   clock_.Advance(kDelay);
   ASSERT_EQ(1u, reports.Reports().size());
   // The question reaches a client in two ways, through the monitors' report and through the
   // runtime; both are checked.
   ASSERT_TRUE(reports.Reports()[0].vms[0].question);
   EXPECT_EQ("q-1", reports.Reports()[0].vms[0].question->GetId());
   Ref<Zeb::Vm::RuntimeInfo> runtime;
   host.GetVm().GetRuntime(moId, runtime);
   ASSERT_NE(nullptr, runtime->GetQuestion());
   EXPECT_EQ("msg.uuid.moved", runtime->GetQuestion()->GetMessage()->GetAt(0)->GetId());

   struct Case {
      const char* question;
      const char* choice;
      const char* expected;
      const char* pending;
   };
   // A wrong question id and a choice that was not offered are refused, and the question stays
   // pending. The right answer clears it, so the same answer given again is refused as well.
   const Case cases[] = {
      {"q-2", "1", "pandl.fault.InvalidArgument", "q-1"},
      {"q-1", "2", "pandl.fault.InvalidArgument", "q-1"},
      {"q-1", "1", "ok", ""},
      {"q-1", "1", "pandl.fault.InvalidArgument", ""},
   };
   for (const Case& entry : cases) {
      EXPECT_EQ(entry.expected, Outcome([&]() { host.GetVm().AnswerQuestion(moId, entry.question, entry.choice); }))
         << entry.question << " " << entry.choice;
      EXPECT_EQ(entry.pending, host.GetPendingQuestion(vmId));
   }
   EXPECT_NE("", Contains(host.ReadJournal(), "HalCall host=host-a op=AnswerQuestion target=" + moId +
                                                 " question=q-1 choice=1 result=ok"));
}

// A VM with an NVDIMM controller (bus 0) and devices at units 0 and 1.
class ReconfigureCase {
public:
   // Builds the removal of a device. The key alone identifies it; the rest of the device is left
   // unset.
   static Ref<Zeb::Vm::Device::VirtualDeviceSpec> Remove(int32_t key)
   {
      Ref<Zeb::Vm::Device::VirtualDeviceSpec> change(Zeb::Vm::Device::VirtualDeviceSpec::Create());
      change->SetOperation(Zeb::Vm::Device::VirtualDeviceSpec::Operation::remove);
      Ref<Zeb::Vm::Device::VirtualNVDIMM> device(Zeb::Vm::Device::VirtualNVDIMM::Create());
      device->SetKey(key);
      change->SetDevice(device.Get());
      return change;
   }

   // Builds the addition of a new device at a unit of the given controller, with a file created to
   // back it.
   static Ref<Zeb::Vm::Device::VirtualDeviceSpec> Add(int32_t controller, int32_t unit)
   {
      Ref<Zeb::Vm::Device::VirtualDeviceSpec> change(Zeb::Vm::Device::VirtualDeviceSpec::Create());
      change->SetOperation(Zeb::Vm::Device::VirtualDeviceSpec::Operation::add);
      change->SetFileOperation(Zeb::Vm::Device::VirtualDeviceSpec::FileOperation::create);
      Ref<Zeb::Vm::Device::VirtualNVDIMM> device(Zeb::Vm::Device::VirtualNVDIMM::Create());
      // A placeholder: the host gives the device its real key when it applies the change.
      device->SetKey(-1);
      device->SetControllerKey(controller);
      device->SetUnitNumber(unit);
      device->SetCapacityInMB(512);
      device->SetBacking(Ref<Zeb::Vm::Device::VirtualNVDIMM::BackingInfo>(
                            Zeb::Vm::Device::VirtualNVDIMM::BackingInfo::Create())
                            .Get());
      change->SetDevice(device.Get());
      return change;
   }

   // Keeps the changes in the order given, on which the outcome of the test depends.
   static Ref<Zeb::Vm::ConfigSpec> Spec(const std::vector<Ref<Zeb::Vm::Device::VirtualDeviceSpec>>& changes)
   {
      Ref<Zeb::Vm::ConfigSpec> spec(Zeb::Vm::ConfigSpec::Create());
      Ref<Plexo::DataArray<Zeb::Vm::Device::VirtualDeviceSpec>> list(
         Plexo::DataArray<Zeb::Vm::Device::VirtualDeviceSpec>::Create());
      for (const auto& change : changes) {
         list->Append(change.Get());
      }
      spec->SetDeviceChange(list.Get());
      spec->SetLocationId("");
      return spec;
   }

   // "key:unit" of each NVDIMM, in order.
   static std::string Devices(FakeHost& host, const std::string& moId)
   {
      Ref<Plexo::Any> config;
      host.GetVm().GetConfig(moId, config);
      // The configuration comes as a general object. If it is of another type the cast gives null,
      // the loop below doesn't start and the text stays empty.
      auto info = dynamic_cast<Zeb::Vm::ConfigInfo*>(config.Get());
      std::string text;
      for (int32_t at = 0; info != nullptr && at < info->GetHardware()->GetDevice()->GetLength(); ++at) {
         auto nvdimm = dynamic_cast<Zeb::Vm::Device::VirtualNVDIMM*>(info->GetHardware()->GetDevice()->GetAt(at));
         // The list holds other devices too, such as the controller; they are passed over.
         if (nvdimm != nullptr) {
            text += (text.empty() ? "" : " ") + std::to_string(nvdimm->GetKey()) + ":" +
                    std::to_string(nvdimm->GetUnitNumber());
         }
      }
      return text;
   }
};

TEST_F(FakeHostTest, AReconfigurationAppliesAllItsDeviceChangesInOrderOrNone)
{
   using C = ReconfigureCase;
   struct Case {
      const char* what;
      std::vector<Ref<Zeb::Vm::Device::VirtualDeviceSpec>> changes;
      const char* outcome;
      const char* devices;
   };
   // All cases start with 2000 at unit 0 and 2001 at unit 1 of controller 1000. Removing 2000
   // first frees unit 0, and the new device gets key 2002 at the end of the list: "2001:1 2002:0".
   // In the other order unit 0 is still taken, so the change is refused and both devices stay. The
   // last two cases fail at their second change and must also undo the first.
   const Case cases[] = {
      {"remove then add on unit 0", {C::Remove(2000), C::Add(1000, 0)}, "success", "2001:1 2002:0"},
      {"add before removing the unit's device", {C::Add(1000, 0), C::Remove(2000)}, "zeb.fault.InvalidDeviceSpec",
       "2000:0 2001:1"},
      {"a second change refused keeps the first undone", {C::Remove(2000), C::Remove(2000)},
       "zeb.fault.InvalidDeviceSpec", "2000:0 2001:1"},
      {"an unknown controller", {C::Remove(2000), C::Add(1001, 0)}, "zeb.fault.InvalidDeviceSpec", "2000:0 2001:1"},
   };
   int index = 0;
   for (const Case& entry : cases) {
      // Each case needs the two original devices, so it gets a new host and VM.
      FakeHost host(HostOptions("host-" + std::to_string(index)));
      std::string vmId = host.CreateVmFiles("ds1", "vm" + std::to_string(index++));
      std::string moId = host.AddRegisteredVm(vmId);
      host.AddNvdimmController(vmId, 1000, 0);
      host.AddNvdimm(vmId, 1000, {2000, 0, 512, "", "/ulmo/volumes/ds1/vm/nvdimm0.pmem"});
      host.AddNvdimm(vmId, 1000, {2001, 1, 512, "object-1", "/ulmo/volumes/ds1/vm/nvdimm1.pmem"});
      host.SetExtraConfig(vmId, "nvdimm0:0.nodeAffinity", "1");
      ASSERT_TRUE(host.GetConnection().Connect());
      Ref<Zeb::Vm::ConfigSpec> spec = C::Spec(entry.changes);
      EXPECT_EQ(entry.outcome, RunTask(host, [&](Ref<Plexo::MoRef>& task) {
                   host.GetVm().Reconfigure(moId, spec.Get(), task);
                }))
         << entry.what;
      EXPECT_EQ(entry.devices, C::Devices(host, moId)) << entry.what;
      bool changed = std::string(entry.outcome) == "success";
      // Each case contains the removal of 2000. Its line must be in the journal exactly when the
      // whole reconfiguration succeeded, so a change that was undone leaves no trace as if it had
      // been applied.
      EXPECT_EQ(changed, !Contains(host.ReadJournal(), "HalReconfigure host=" + host.GetHostId() + " vm=" + moId +
                                                          " remove zeb.vm.device.VirtualNVDIMM key=2000")
                             .empty())
         << entry.what;
   }
}

TEST_F(FakeHostTest, ADistributedSwitchPortLoadsFromItsFileOnce)
{
   FakeHost host(HostOptions("host-a"));
   // The VM isn't used. Creating its files also creates the ds1 directory, in which the port's
   // file is put later.
   host.CreateVmFiles("ds1", "vm1");
   ASSERT_TRUE(host.GetConnection().Connect());
   clock_.Advance(kDelay);
   ReportLog reports;
   host.SetReportSink(reports.Sink());
   host.SetProxySwitches({{"dvs-key", {"uuid-1", 2}}});
   clock_.Advance(kDelay);
   ASSERT_EQ(1u, reports.Reports().size());
   ASSERT_TRUE(reports.Reports()[0].proxySwitches);
   // The switches reach the monitors as part of a report, one delay after they were set.
   EXPECT_EQ(2, reports.Reports()[0].proxySwitches->at("dvs-key").ports);

   // The path names the switch by its uuid and then the port, the same two values that are passed
   // to LoadDvPort.
   const std::string path = "/ulmo/volumes/ds1/.dvsData/uuid-1/17";
   struct Case {
      const char* what;
      bool fileThere;
      const char* outcome;
      const char* journalled;
   };
   // The cases run on one host in this order: the file is missing, then it exists, then the port
   // has been loaded before. In the last the journal has AlreadyExists while the caller sees
   // success, so loading twice is harmless to the caller.
   const Case cases[] = {
      {"no data file", false, "zeb.fault.FileNotFound", "result=zeb.fault.FileNotFound"},
      {"loaded", true, "ok", "result=ok"},
      {"loaded already: success", true, "ok", "result=zeb.fault.AlreadyExists"},
   };
   for (const Case& entry : cases) {
      if (entry.fileThere) {
         // The directories exist already in the last case. The results are not checked here, since
         // opening the file below fails if a directory is missing.
         mkdir((volumes_ + "/ds1/.dvsData").c_str(), 0755);
         mkdir((volumes_ + "/ds1/.dvsData/uuid-1").c_str(), 0755);
         // An empty file is enough: loading the port needs the file to exist, not any content.
         FILE* file = fopen(host.ToLocalPath(path).c_str(), "w");
         ASSERT_NE(nullptr, file);
         fclose(file);
      }
      EXPECT_EQ(entry.outcome, Outcome([&]() { host.GetHost().LoadDvPort("uuid-1", "17", path); })) << entry.what;
      EXPECT_EQ("HalCall host=host-a op=LoadDvPort target=dvs=uuid-1 port=17 path=" + path + " " + entry.journalled,
                host.ReadJournal().back())
         << entry.what;
   }
}

TEST_F(FakeHostTest, TheSecondaryStartFailsThroughEachRefusingAddress)
{
   FakeHost host(HostOptions("host-a"));
   std::string vmId = host.CreateVmFiles("ds1", "vm1");
   std::string moId = host.AddRegisteredVm(vmId);
   ASSERT_TRUE(host.GetConnection().Connect());
   // The faults belong to addresses and not to the operation, so the outcome depends on the
   // address through which the remote host is reached.
   host.SetRemoteAddressFault("198.18.1.1", InjectedFault::HostConnect);
   host.SetRemoteAddressFault("198.18.1.3", InjectedFault::TaskInProgress);
   struct Case {
      const char* address;
      bool clearFirst;
      const char* outcome;
   };
   // The second address has no fault and succeeds between two that do. The first is then tried
   // again with its fault cleared, which shows that a refusal lasts only as long as the fault is
   // set.
   const Case cases[] = {
      {"198.18.1.1", false, "zeb.fault.HostConnectFault"},
      {"198.18.1.2", false, "success"},
      {"198.18.1.3", false, "zeb.fault.TaskInProgress"},
      {"198.18.1.1", true, "success"},
   };
   for (const Case& entry : cases) {
      if (entry.clearFirst) {
         host.SetRemoteAddressFault(entry.address, std::nullopt);
      }
      // RunTask returns the fault's name whether the call throws it or the task ends in it, so
      // this check doesn't depend on which of them happens.
      EXPECT_EQ(entry.outcome, RunTask(host, [&](Ref<Plexo::MoRef>& task) {
                   host.GetHost().StartSecondaryOnRemoteHost(moId, "/ulmo/volumes/ds1/vm1/vm1-s.cfg", entry.address,
                                                             902, std::nullopt, task);
                }))
         << entry.address;
   }
}

// The HalVmOp lines of a host's journal, in order.
std::vector<std::string> VmOps(const FakeHost& host)
{
   std::vector<std::string> lines;
   for (const std::string& line : host.ReadJournal()) {
      // 8 is the length of "HalVmOp " with its blank. A shorter line compares as different, and
      // the HalCall and HalTask lines of the same operations are left out.
      if (line.compare(0, 8, "HalVmOp ") == 0) {
         lines.push_back(line);
      }
   }
   return lines;
}

TEST_F(FakeHostTest, EachTaskOperationTakesItsOwnDelay)
{
   FakeHost::Options options = HostOptions("host-a");
   // Only the power-on has a delay of its own at the start; other task operations fall back on the
   // task delay.
   options.operationDelays = {{Op::PowerOn, 3 * kDelay}};
   FakeHost host(options);
   const std::string vmId = host.CreateVmFiles("ds1", "vm1");
   const std::string other = host.CreateVmFiles("ds1", "vm2");
   const std::string moId = host.AddRegisteredVm(vmId);
   ASSERT_TRUE(host.GetConnection().Connect());

   auto powerOn = [&](Ref<Plexo::MoRef>& task) { host.GetVm().PowerOn(moId, task); };
   auto powerOff = [&](Ref<Plexo::MoRef>& task) { host.GetVm().PowerOff(moId, task); };
   auto on = [&]() { return host.IsPoweredOn(vmId); };
   auto off = [&]() { return !host.IsPoweredOn(vmId); };
   struct Step {
      const char* what;
      // Changes the host's delays just before the call, so each step also shows that a new setting
      // applies to the next task.
      std::function<void()> before;
      const char* op;
      std::function<void(Ref<Plexo::MoRef>&)> call;
      // Tells from the host's state, not from the task, whether the operation has taken effect.
      std::function<bool()> done;
      int64_t delay;
   };
   // The steps share one VM, so power-ons and power-offs must alternate. An operation's own delay
   // wins over the task delay whether it is longer (three delays) or shorter (a fifth, one
   // second), and clearing it brings the task delay back.
   const Step steps[] = {
      {"power-on, its delay of the options", []() {}, Op::PowerOn, powerOn, on, 3 * kDelay},
      {"power-off, the task delay", []() {}, Op::PowerOff, powerOff, off, kDelay},
      {"registration, its delay set",
       [&]() { host.SetOperationDelayMicros(Op::RegisterVm, 2 * kDelay); }, Op::RegisterVm,
       [&](Ref<Plexo::MoRef>& task) { host.GetHost().RegisterVm(other, std::nullopt, nullptr, task); },
       [&]() { return !host.GetMoId(other).empty(); }, 2 * kDelay},
      {"power-on, its delay cleared", [&]() { host.SetOperationDelayMicros(Op::PowerOn, std::nullopt); },
       Op::PowerOn, powerOn, on, kDelay},
      {"power-off, the task delay changed", [&]() { host.SetTaskDelayMicros(4 * kDelay); }, Op::PowerOff,
       powerOff, off, 4 * kDelay},
      {"power-on, an own delay shorter than the task delay",
       [&]() { host.SetOperationDelayMicros(Op::PowerOn, kDelay / 5); }, Op::PowerOn, powerOn, on, kDelay / 5},
   };
   for (const Step& step : steps) {
      step.before();
      EXPECT_EQ(step.delay, host.GetOperationDelayMicros(step.op)) << step.what;
      TaskFollower follower(host);
      Ref<Plexo::MoRef> task;
      step.call(task);
      ASSERT_TRUE(task) << step.what;
      // RunTask would advance by the general task delay, so the clock is stepped here: no effect
      // one microsecond early, and the full effect on time.
      clock_.Advance(step.delay - 1);
      EXPECT_FALSE(step.done()) << step.what;
      clock_.Advance(1);
      EXPECT_TRUE(step.done()) << step.what;
      EXPECT_EQ("success", follower.End(task.Get())) << step.what;
   }
   // Immediate calls take no delay, and the registration's own stays.
   EXPECT_EQ(4 * kDelay, host.GetOperationDelayMicros(Op::Reset));
   // Changing the general delay and clearing that of another operation must not have touched this
   // one.
   EXPECT_EQ(2 * kDelay, host.GetOperationDelayMicros(Op::RegisterVm));
}

TEST_F(FakeHostTest, AGuestGoesDownWhenItsShutdownModeSays)
{
   // A mark used only in this table for a guest that stays up; it isn't passed to the host.
   constexpr int64_t kNever = -1;
   struct Case {
      const char* what;
      // Unset: the host's default.
      std::optional<std::optional<int64_t>> mode;
      int64_t downAfter;
   };
   // The explicit inner type matters in the last case. A bare nullopt would leave the outer level
   // empty and so test the default again instead of "never".
   const Case cases[] = {
      {"by default, a task delay", std::nullopt, kDelay},
      {"now: right after the answer", std::optional<int64_t>(0), 0},
      {"slow", std::optional<int64_t>(7 * kDelay), 7 * kDelay},
      {"never", std::optional<int64_t>(std::nullopt), kNever},
   };
   int index = 0;
   for (const Case& entry : cases) {
      FakeHost host(HostOptions("host-" + std::to_string(index)));
      const std::string vmId = host.CreateVmFiles("ds1", "vm" + std::to_string(index++));
      const std::string moId = host.AddRegisteredVm(vmId);
      ASSERT_TRUE(host.GetConnection().Connect());
      ASSERT_EQ("success", RunVmTask(host, Op::PowerOn, moId)) << entry.what;
      if (entry.mode) {
         host.SetGuestShutdown(*entry.mode);
      }
      EXPECT_EQ("ok", Outcome([&]() { host.GetVm().ShutdownGuest(moId); })) << entry.what;
      // The answer comes before the shutdown takes effect, even with a delay of 0.
      EXPECT_TRUE(host.IsPoweredOn(vmId)) << entry.what;
      const std::string prefix = "HalVmOp host=" + host.GetHostId() + " op=";
      const std::string suffix = " vm=" + vmId + " result=ok";
      // Both paths begin with these two lines. The last one tells how the VM went off: GuestOff
      // for the guest's own end, PowerOff for the task.
      std::vector<std::string> expected = {prefix + "PowerOn" + suffix, prefix + "ShutdownGuest" + suffix};
      if (entry.downAfter == kNever) {
         // A thousand task delays stand in for "never".
         clock_.Advance(1000 * kDelay);
         EXPECT_TRUE(host.IsPoweredOn(vmId)) << entry.what;
         // Only a power-off ends it.
         EXPECT_EQ("success", RunVmTask(host, Op::PowerOff, moId)) << entry.what;
         expected.push_back(prefix + "PowerOff" + suffix);
      } else {
         if (entry.downAfter > 0) {
            clock_.Advance(entry.downAfter - 1);
            EXPECT_TRUE(host.IsPoweredOn(vmId)) << entry.what;
         }
         // With a delay of 0 the clock isn't moved, but the call still lets the host carry out
         // what is due now.
         clock_.Advance(entry.downAfter > 0 ? 1 : 0);
         EXPECT_FALSE(host.IsPoweredOn(vmId)) << entry.what;
         expected.push_back(prefix + "GuestOff" + suffix);
      }
      EXPECT_EQ(expected, VmOps(host)) << entry.what;
      Ref<Zeb::Vm::RuntimeInfo> runtime;
      host.GetVm().GetRuntime(moId, runtime);
      // Both ways down count as a clean power-off, the guest's own and the task's.
      EXPECT_TRUE(runtime->GetCleanPowerOff()) << entry.what;
   }
}

// A slow guest's shutdown belongs to its run: powered off and on again
// meanwhile, the new run stays up.
TEST_F(FakeHostTest, ASlowGuestShutdownEndsWithItsRun)
{
   FakeHost host(HostOptions("host-a"));
   const std::string vmId = host.CreateVmFiles("ds1", "vm1");
   const std::string moId = host.AddRegisteredVm(vmId);
   ASSERT_TRUE(host.GetConnection().Connect());
   ASSERT_EQ("success", RunVmTask(host, Op::PowerOn, moId));
   // The shutdown would be due ten delays from the call. The power-off and the new power-on take
   // one each, so it would fall into the new run if it were still pending.
   host.SetGuestShutdown(10 * kDelay);
   ASSERT_EQ("ok", Outcome([&]() { host.GetVm().ShutdownGuest(moId); }));
   ASSERT_EQ("success", RunVmTask(host, Op::PowerOff, moId));
   ASSERT_EQ("success", RunVmTask(host, Op::PowerOn, moId));
   // Goes to 22 delays after the shutdown call, well past the 10 at which the old shutdown was
   // due.
   clock_.Advance(20 * kDelay);
   EXPECT_TRUE(host.IsPoweredOn(vmId));
   for (const std::string& line : VmOps(host)) {
      // A VM that is on could have been switched off and on again; the journal shows that the
      // guest's end didn't happen at all.
      EXPECT_EQ(std::string::npos, line.find("op=GuestOff")) << line;
   }
}

// A long story on two hosts in which each step names the exact HalVmOp lines it must add, refusals
// and failures included. Later steps depend on the states left by earlier ones, so a step can't be
// moved or removed alone.
TEST_F(FakeHostTest, EveryPowerOperationIsJournalledWithItsVmAndOutcome)
{
   FakeHost first(HostOptions("host-a"));
   FakeHost second(HostOptions("host-b"));
   const std::string vmId = first.CreateVmFiles("ds1", "vm1");
   const std::string spare = first.CreateVmFiles("ds2", "vm2");
   const std::string missing = "/ulmo/volumes/ds1/none/none.cfg";
   ASSERT_TRUE(first.GetConnection().Connect());
   ASSERT_TRUE(second.GetConnection().Connect());
   auto line = [](const char* host, const char* op, const std::string& vm, const std::string& result) {
      return std::string("HalVmOp host=") + host + " op=" + op + " vm=" + vm + " result=" + result;
   };
   // Each call names the VM by the moId its host has for it at the step's turn.
   auto task = [this](FakeHost& host, const char* op, const std::string& vm) -> std::function<void()> {
      // Only builds the step; nothing runs while the table is made. The VM id is copied, but the
      // host is held by reference and must outlive the table.
      return [this, &host, op, vm]() {
         // The outcome is dropped on purpose, as the journal is what this test judges.
         RunTask(host, [&host, op, vm](Ref<Plexo::MoRef>& out) {
            const std::string name = op;
            if (name == Op::RegisterVm) {
               host.GetHost().RegisterVm(vm, std::nullopt, nullptr, out);
            } else if (name == Op::PowerOn) {
               host.GetVm().PowerOn(host.GetMoId(vm), out);
            } else if (name == Op::PowerOff) {
               host.GetVm().PowerOff(host.GetMoId(vm), out);
            } else {
               // Names other than the three above end up here, so use it only for Reset.
               host.GetVm().Reset(host.GetMoId(vm), out);
            }
         });
      };
   };
   auto immediate = [](FakeHost& host, const char* op, const std::string& vm) -> std::function<void()> {
      return [&host, op, vm]() {
         const std::string name = op;
         // A VM unknown to the host has no moId, so its name is passed instead. That is how the
         // step with "vm-none" calls the host with an id it can't resolve.
         const std::string moId = host.GetMoId(vm).empty() ? vm : host.GetMoId(vm);
         // Catches the fault of a refused call, which would otherwise end the whole test.
         Outcome([&]() {
            if (name == Op::Terminate) {
               host.GetVm().Terminate(moId);
            } else if (name == Op::ShutdownGuest) {
               host.GetVm().ShutdownGuest(moId);
            } else {
               // Names other than the two above end up here, so use it only for Unregister.
               host.GetVm().Unregister(moId);
            }
         });
      };
   };

   struct Step {
      const char* what;
      std::function<void()> run;
      std::vector<std::string> lines;
   };
   // The refused local power-on also registers the VM on host-b, which gives the next step a moId
   // to use. The step with two local power-ons expects the missing file first, since ".../none"
   // sorts before ".../vm1". A VM unregistered by the host agent while on is journalled as a
   // LocalOff.
   const Step steps[] = {
      {"registered", task(first, Op::RegisterVm, vmId), {line("host-a", "RegisterVm", vmId, "ok")}},
      {"registration of a missing file", task(first, Op::RegisterVm, missing),
       {line("host-a", "RegisterVm", missing, "zeb.fault.FileNotFound")}},
      {"powered on", task(first, Op::PowerOn, vmId), {line("host-a", "PowerOn", vmId, "ok")}},
      {"a local power-on elsewhere, refused", [&]() { second.SetLocalPowerStates({{vmId, true}}); },
       {line("host-b", "LocalOn", vmId, "refused-locked")}},
      {"a power-on elsewhere, locked", task(second, Op::PowerOn, vmId),
       {line("host-b", "PowerOn", vmId, "zeb.fault.FileLocked")}},
      {"reset", task(first, Op::Reset, vmId), {line("host-a", "Reset", vmId, "ok")}},
      {"a guest shutdown that never ends",
       [&]() {
          // The VM must stay on, because the next step powers it off by a task.
          first.SetGuestShutdown(std::nullopt);
          immediate(first, Op::ShutdownGuest, vmId)();
       },
       {line("host-a", "ShutdownGuest", vmId, "ok")}},
      {"powered off", task(first, Op::PowerOff, vmId), {line("host-a", "PowerOff", vmId, "ok")}},
      {"terminated while off", immediate(first, Op::Terminate, vmId),
       {line("host-a", "Terminate", vmId, "zeb.fault.InvalidPowerState")}},
      {"reset while off", task(first, Op::Reset, vmId),
       {line("host-a", "Reset", vmId, "zeb.fault.InvalidPowerState")}},
      {"a guest shutdown while off", immediate(first, Op::ShutdownGuest, vmId),
       {line("host-a", "ShutdownGuest", vmId, "zeb.fault.InvalidPowerState")}},
      {"local power-ons, one of a missing file",
       [&]() { second.SetLocalPowerStates({{vmId, true}, {missing, true}}); },
       {line("host-b", "LocalOn", missing, "zeb.fault.FileNotFound"), line("host-b", "LocalOn", vmId, "ok")}},
      {"terminated", immediate(second, Op::Terminate, vmId), {line("host-b", "Terminate", vmId, "ok")}},
      {"a power-on whose task fails",
       [&]() {
          first.InjectFault(Op::PowerOn, InjectedFault::TaskInProgress, FaultAt::Task);
          task(first, Op::PowerOn, vmId)();
       },
       {line("host-a", "PowerOn", vmId, "zeb.fault.TaskInProgress")}},
      {"a power-on without a connection",
       [&]() {
          first.StopHostAgent();
          task(first, Op::PowerOn, vmId)();
          first.StartHostAgent();
          // The new connection takes a delay. Without this step of the clock the later calls on
          // host-a would find no connection.
          clock_.Advance(first.GetTaskDelayMicros());
       },
       {line("host-a", "PowerOn", vmId, "pandl.fault.HostNotReachable")}},
      {"local power-on and off",
       [&]() {
          second.SetLocalPowerStates({{spare, true}});
          second.SetLocalPowerStates({{spare, false}});
       },
       {line("host-b", "LocalOn", spare, "ok"), line("host-b", "LocalOff", spare, "ok")}},
      {"unregistered", immediate(first, Op::Unregister, vmId), {line("host-a", "Unregister", vmId, "ok")}},
      {"a VM the host does not know names none", immediate(first, Op::Terminate, "vm-none"), {}},
      {"unregistered by the host agent while on",
       [&]() {
          second.SetLocalPowerStates({{spare, true}});
          second.UnregisterLocally(spare);
       },
       {line("host-b", "LocalOn", spare, "ok"), line("host-b", "LocalOff", spare, "ok")}},
   };
   for (const Step& step : steps) {
      // Remembers how many lines each host had. The journal only grows, so what lies beyond this
      // count was added by the step.
      const size_t firstBefore = VmOps(first).size();
      const size_t secondBefore = VmOps(second).size();
      step.run();
      std::vector<std::string> lines;
      std::vector<std::string> firstLines = VmOps(first);
      std::vector<std::string> secondLines = VmOps(second);
      // Lines are joined host by host and not by time. No step expects lines from both hosts, so
      // the order between them doesn't matter.
      lines.insert(lines.end(), firstLines.begin() + firstBefore, firstLines.end());
      lines.insert(lines.end(), secondLines.begin() + secondBefore, secondLines.end());
      EXPECT_EQ(step.lines, lines) << step.what;
   }
}

// Checks the two parsers that turn words into host settings, above all what they must refuse.
TEST(FakeHostWords, TheHarnessWordsReadOnlyDelaysTheHostTakes)
{
   struct DelayCase {
      const char* field;
      const char* operation;
      int64_t micros;
   };
   // A null operation marks a text that must be refused. A delay has to be a plain positive number
   // that fits 64 bits, and 99999999999999999999 doesn't. The operation has to be one that runs as
   // a task, written exactly: Terminate is an immediate call, and "poweron" differs in case.
   const DelayCase delays[] = {
      {"PowerOn=200000", "PowerOn", 200000},
      {"RegisterVm=1", "RegisterVm", 1},
      {"PowerOn=0", nullptr, 0},
      {"PowerOn=", nullptr, 0},
      {"PowerOn=-5", nullptr, 0},
      {"PowerOn=5ms", nullptr, 0},
      {"PowerOn=99999999999999999999", nullptr, 0},
      {"=5", nullptr, 0},
      {"PowerOn", nullptr, 0},
      {"Terminate=5", nullptr, 0},
      {"poweron=5", nullptr, 0},
   };
   for (const DelayCase& entry : delays) {
      std::string operation;
      int64_t micros = 0;
      const bool read = OvoStandin::Hal::ParseOperationDelay(entry.field, operation, micros);
      EXPECT_EQ(entry.operation != nullptr, read) << entry.field;
      // The outputs are compared only where the text was accepted as expected; a refused text
      // promises nothing about them.
      if (read && entry.operation != nullptr) {
         EXPECT_EQ(entry.operation, operation) << entry.field;
         EXPECT_EQ(entry.micros, micros) << entry.field;
      }
   }

   struct ShutdownCase {
      const char* word;
      bool read;
      std::optional<int64_t> after;
   };
   // A number is in milliseconds: "250" becomes 250,000 microseconds. The last word fits 64 bits
   // as it stands but not once multiplied by 1,000, so it must be refused. "never" is accepted and
   // gives no value, which differs from a refusal.
   const ShutdownCase shutdowns[] = {
      {"now", true, 0},          {"never", true, std::nullopt}, {"250", true, 250000}, {"0", true, 0},
      {"", false, std::nullopt}, {"-1", false, std::nullopt},   {"1.5", false, std::nullopt},
      {"soon", false, std::nullopt}, {"Never", false, std::nullopt},
      {"99999999999999999", false, std::nullopt},
   };
   for (const ShutdownCase& entry : shutdowns) {
      // Starts from a value that no case expects, so a parser that accepts a word but forgets to
      // write the result is caught, also for "never".
      std::optional<int64_t> after = -7;
      EXPECT_EQ(entry.read, OvoStandin::Hal::ParseGuestShutdown(entry.word, after)) << entry.word;
      if (entry.read) {
         EXPECT_EQ(entry.after, after) << entry.word;
      }
   }
}

// Run only as the child of TheJournalKeepsEveryLineOfAKilledProcess: writes
// the process's journal through a host of its own, holding a VM powered on
// by a task and one powered on locally, says "ready" and waits to be killed.
TEST(FakeHostChild, DISABLED_JournalThenWait)
{
   const char* volumes = getenv(kChildVolumes);
   const char* vmId = getenv(kChildVm);
   const char* localVmId = getenv(kChildLocalVm);
   ASSERT_NE(nullptr, volumes);
   ASSERT_NE(nullptr, vmId);
   ASSERT_NE(nullptr, localVmId);
   OvoTest::CommonTestApp::Get();
   OvoTest::StartApiTypes();
   // No journal directory is set in the options. The parent names it in the environment, so the
   // lines go to the journal of this process.
   FakeHost::Options options;
   options.hostId = "host-child";
   options.volumesDirectory = volumes;
   FakeHost host(options);
   std::string moId = host.AddRegisteredVm(vmId);
   ASSERT_TRUE(host.GetConnection().Connect());
   TaskFollower follower(host);
   Ref<Plexo::MoRef> task;
   host.GetVm().PowerOn(moId, task);
   ASSERT_EQ("success", follower.End(task.Get()));
   host.SetLocalPowerStates({{localVmId, true}});
   // Said only after both VMs are on, so the parent can rely on both operations having happened
   // before it kills this process.
   printf("ready\n");
   // The output is a pipe and this process doesn't end by itself, so without the flush the parent
   // would wait in vain.
   fflush(stdout);
   for (;;) {
      // pause returns after a handled signal, hence the loop. No destructor of the host runs
      // before the kill, so nothing is tidied up at the end.
      pause();
   }
}

// Kills a child without warning and checks what it leaves behind: whole journal lines in order of
// time, and locks that another host can take.
TEST_F(FakeHostTest, TheJournalKeepsEveryLineOfAKilledProcess)
{
   FakeHost host(HostOptions("host-a"));
   const std::string vmId = host.CreateVmFiles("ds1", "vm1");
   const std::string localVmId = host.CreateVmFiles("ds2", "vm2");
   const std::string journalDirectory = temp_.Path() + "/child-journal";
   ASSERT_EQ(0, mkdir(journalDirectory.c_str(), 0755));

   char self[PATH_MAX] = {};
   ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
   std::vector<std::string> arguments = {self, "--gtest_filter=FakeHostChild.DISABLED_JournalThenWait",
                                         "--gtest_also_run_disabled_tests"};
   std::vector<std::string> environment;
   // The child gets this process's environment plus the four variables it needs.
   for (char** variable = environ; *variable != nullptr; ++variable) {
      environment.push_back(*variable);
   }
   environment.push_back(std::string(OvoStandin::kJournalDirectoryVariable) + "=" + journalDirectory);
   environment.push_back(std::string(kChildVolumes) + "=" + volumes_);
   environment.push_back(std::string(kChildVm) + "=" + vmId);
   environment.push_back(std::string(kChildLocalVm) + "=" + localVmId);
   // Builds the null-terminated array that posix_spawn expects. The pointers lead into the given
   // strings, so those must live and stay unchanged until the child has been started.
   auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> made;
      for (std::string& text : texts) {
         made.push_back(text.data());
      }
      made.push_back(nullptr);
      return made;
   };
   std::vector<char*> argv = pointers(arguments);
   std::vector<char*> envp = pointers(environment);
   int output[2];
   // With O_CLOEXEC both pipe ends close in the child when it starts the program. The copy made as
   // its standard output doesn't inherit the flag and stays open.
   ASSERT_EQ(0, pipe2(output, O_CLOEXEC));
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
   posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
   // Taken before the child exists and so a lower bound for its journal times. The comparison
   // works because both processes read the same monotonic clock.
   const int64_t spawned = OvoStandin::MonotonicMicros();
   pid_t child = -1;
   const int started = posix_spawn(&child, self, &actions, nullptr, argv.data(), envp.data());
   posix_spawn_file_actions_destroy(&actions);
   // This process must give up its own writing end, or a child that dies early would not show as
   // the end of the output.
   close(output[1]);
   ASSERT_EQ(0, started);

   // Its "ready", or the end of its output; bounded, should it hang.
   std::string said;
   // The word can arrive in pieces and after lines of the test framework, so the whole text so far
   // is searched each time.
   while (said.find("ready\n") == std::string::npos) {
      pollfd entry{output[0], POLLIN, 0};
      // Gives up after a minute without output or on an error. The limit applies to each wait, not
      // to the whole loop.
      if (poll(&entry, 1, 60000) <= 0) {
         break;
      }
      char buffer[512];
      ssize_t got = read(output[0], buffer, sizeof buffer);
      if (got <= 0) {
         break;
      }
      said.append(buffer, static_cast<size_t>(got));
   }
   close(output[0]);
   // Killed before the output is judged, so a failed check below can't leave the child running.
   // The child has not been waited for yet, so its pid is still its own even if it has already
   // ended.
   EXPECT_EQ(0, kill(child, SIGKILL));
   int status = 0;
   // After this the process is really gone, and with it the locks it held.
   ASSERT_EQ(child, waitpid(child, &status, 0));
   // The upper bound for the journal times, taken when the child can't write any more.
   const int64_t reaped = OvoStandin::MonotonicMicros();
   ASSERT_NE(std::string::npos, said.find("ready\n")) << said;
   // Confirms that the child died of the kill and had not ended by itself before, which would make
   // the rest of the test meaningless.
   EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

   std::ifstream in(journalDirectory + "/" + OvoStandin::kJournalFileName, std::ios::binary);
   // The extra parentheses keep the line from being read as the declaration of a function.
   const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   ASSERT_FALSE(text.empty());
   // A final newline shows that the last line was written whole and not cut off by the kill.
   EXPECT_EQ('\n', text.back());
   std::vector<std::string> events;
   int64_t last = spawned;
   std::istringstream lines(text);
   std::string entry;
   while (std::getline(lines, entry)) {
      // A line is the time in microseconds, a blank and the event; only the event is kept for the
      // checks below.
      const size_t blank = entry.find(' ');
      ASSERT_NE(std::string::npos, blank) << entry;
      // The clock the harness stamps its kills with.
      const int64_t micros = std::stoll(entry.substr(0, blank));
      // Times must not go back from one line to the next. The first is compared with the moment
      // before the start, since last begins there.
      EXPECT_LE(last, micros) << entry;
      EXPECT_LE(micros, reaped) << entry;
      last = micros;
      events.push_back(entry.substr(blank + 1));
   }
   ASSERT_FALSE(events.empty());
   // The journal opens with the process that writes it, here the child's pid.
   EXPECT_EQ("start pid=" + std::to_string(child), events.front());
   EXPECT_NE("", Contains(events, "HalVmOp host=host-child op=PowerOn vm=" + vmId + " result=ok"));
   EXPECT_NE("", Contains(events, "HalVmOp host=host-child op=LocalOn vm=" + localVmId + " result=ok"));

   // The locks went with the killed host.
   ASSERT_TRUE(host.GetConnection().Connect());
   // This host could take neither VM if a lock had outlived the child: one is tried by a task, the
   // other by a local power-on, the way each was held.
   EXPECT_EQ("success", RunVmTask(host, Op::PowerOn, host.AddRegisteredVm(vmId)));
   host.SetLocalPowerStates({{localVmId, true}});
   EXPECT_TRUE(host.IsPoweredOn(localVmId));
}

} // namespace
