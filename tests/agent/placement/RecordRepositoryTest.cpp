/*
 * Drives a RecordRepository through whole placement cycles on a clock the tests move by hand, and
 * checks the outcome by its getters, its requests and its text dump. A VM is added, goes out in a
 * request or gets a pending execution, and then either fails, times out or is put back, which
 * decides when it is offered again. Order matters in these cycles: an execution is added before
 * its host is set and completed after that, and a request is built before it is registered and
 * registered before it is removed. The fixture gives each test a fresh repository, so attempts and
 * request ids start anew.
 */
#include "agent/placement/RecordRepository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementPolicySettings.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/execution/RecordingEventManager.h"

using Ivex::Placement::kMicrosPerSecond;
using Ivex::Placement::RecordRepository;
using Lattix::Ref;

namespace {

// These numbers are the placement types handed to the repository. The dump prints 0 as VmFailover
// and 1 as FtRestartSecondary, and the expected texts below rely on that.
constexpr int32_t kFailover = 0;
constexpr int32_t kFtSecondary = 1;

class RecordRepositoryTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes(); }

   // One execution of the VM on host, sent there and failed with the fault.
   bool FailOn(const std::string& vmId, const std::string& host, const std::string& fault = "zeb.fault.Timedout",
               int32_t delay = 60, int32_t maxDelay = 1800)
   {
      // EXPECT is used here because the ASSERT macros return without a value and so do not compile
      // in a function that returns bool. A failed step is still reported, and the caller sees the
      // result of the completion.
      EXPECT_TRUE(repository->AddPendingExecution(vmId, host, "VmFailover"));
      EXPECT_TRUE(repository->SetExecutionHost(vmId, host));
      // The last flag turns back-off on, so repeated calls lengthen the wait of the same VM from
      // delay up to maxDelay.
      return repository->CompleteExecution(vmId, host, RecordRepository::ToBePlaced, fault, true, true, delay,
                                           maxDelay);
   }

   // Reads the wait out of the dump text. Call it only for a VM whose next attempt lies ahead: a
   // VM that is already due has no delaySecs in its entry, as the dump test shows for vm-2.
   int64_t SecondsUntilNextAttempt(const std::string& vmId)
   {
      std::string text = DumpText();
      // The blank and line break after the id are part of the marker, so that looking for vm-1
      // cannot stop at an id such as vm-10.
      std::string marker = "VmId = " + vmId + " \n";
      size_t at = text.find(marker);
      EXPECT_NE(std::string::npos, at);
      // Searching on from the VM's own marker skips the delays of VMs printed before it.
      size_t delay = text.find("delaySecs = ", at);
      // The 12 is the length of "delaySecs = ". The number parser stops at the first character
      // that is no digit, so the rest of the dump may follow.
      return std::stoll(text.substr(delay + 12));
   }

   std::string DumpText()
   {
      Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
      repository->Dump(writer.Get());
      return writer->GetString();
   }

   // Members are built in the order they are declared, so the clock is in place before the
   // repository exists and goes away after it. Time stands still between calls to Advance, which
   // is why the tests can compare exact times.
   OvoTest::TestClock clock;
   Ref<RecordRepository> repository{new RecordRepository};
};

// The wait doubles with each failure and is then cut off: 60, 120, 240, 480 and 960 seconds, after
// which 1920 becomes 1800 and stays there. The clock never moves, so the full delay is what the
// dump shows.
TEST_F(RecordRepositoryTest, BackoffDoublesUpToTheMaximum)
{
   repository->AddVm(kFailover, "vm-1");
   std::vector<int64_t> delays;
   for (int attempt = 0; attempt < 7; ++attempt) {
      // A new host name per round shows that the doubling follows the attempts of the VM, not the
      // failures on one host. An execution may also be added while the VM is still waiting for its
      // next attempt.
      ASSERT_TRUE(FailOn("vm-1", "host-" + std::to_string(attempt)));
      delays.push_back(SecondsUntilNextAttempt("vm-1"));
   }
   EXPECT_EQ((std::vector<int64_t>{60, 120, 240, 480, 960, 1800, 1800}), delays);

   // Without back-off the given delay holds as it is.
   repository->AddVm(kFailover, "vm-2");
   // The three steps are written out because FailOn has back-off switched on.
   ASSERT_TRUE(repository->AddPendingExecution("vm-2", "h", "VmFailover"));
   ASSERT_TRUE(repository->SetExecutionHost("vm-2", "h"));
   ASSERT_TRUE(repository->CompleteExecution("vm-2", "h", 0, "zeb.fault.NotFound", true, false, 120, 1800));
   EXPECT_EQ(120, SecondsUntilNextAttempt("vm-2"));
}

// The history holds at most one finished entry per host, the latest, and takes a result only from
// the host the execution was sent to.
TEST_F(RecordRepositoryTest, HistoryKeepsOneFinishedExecutionPerHostAndIgnoresOtherReporters)
{
   repository->AddVm(kFailover, "vm-1");
   ASSERT_TRUE(FailOn("vm-1", "host-a"));
   ASSERT_TRUE(FailOn("vm-1", "host-b"));
   // The second failure on host-a takes the place of the first. Both faults differ, so the dump
   // can tell which of the two entries was kept.
   ASSERT_TRUE(FailOn("vm-1", "host-a", "zeb.fault.FileLocked"));
   RecordRepository::HostIdSet failed;
   repository->GetFailedHosts("vm-1", kFailover, failed);
   EXPECT_EQ((RecordRepository::HostIdSet{"host-a", "host-b"}), failed);
   std::string text = DumpText();
   // Counts the finished and pending entries that name host-a. Each search starts one character
   // past the last hit, otherwise the loop would find the same place forever.
   EXPECT_EQ(1u, [&] {
      size_t count = 0;
      for (size_t at = text.find("pHost = host-a"); at != std::string::npos; at = text.find("pHost = host-a", at + 1)) {
         ++count;
      }
      return count;
   }());
   EXPECT_NE(std::string::npos, text.find("3Host = host-a, Fault = zeb.fault.FileLocked"));

   // A result from a host other than the execution host changes nothing.
   ASSERT_TRUE(repository->AddPendingExecution("vm-1", "host-c", "VmFailover"));
   ASSERT_TRUE(repository->SetExecutionHost("vm-1", "host-c"));
   // host-d reports on an execution that was sent to host-c. The call returns false and the
   // execution stays pending, as the next line checks.
   EXPECT_FALSE(repository->CompleteExecution("vm-1", "host-d", 0, "zeb.fault.Timedout", true, true, 60, 1800));
   EXPECT_TRUE(repository->HasPendingExecution("vm-1"));
   // A VM has one pending execution at a time, so a second one is refused until the first has
   // finished.
   EXPECT_FALSE(repository->AddPendingExecution("vm-1", "host-e", "VmFailover"));
   // The running execution is no failed host.
   repository->GetFailedHosts("vm-1", kFailover, failed);
   EXPECT_EQ(0u, failed.count("host-c"));
}

// Three executions cover the cases: sent to the dead host, meant for it but not yet sent, and sent
// to another host.
TEST_F(RecordRepositoryTest, ResetExecutionsOnHostsFinishesOnlyExecutionsSentToTheDeadHost)
{
   repository->AddVm(kFailover, "sent");
   repository->AddVm(kFailover, "unsent");
   repository->AddVm(kFailover, "elsewhere");
   ASSERT_TRUE(repository->AddPendingExecution("sent", "dead", "VmFailover"));
   ASSERT_TRUE(repository->SetExecutionHost("sent", "dead"));
   ASSERT_TRUE(repository->AddPendingExecution("unsent", "dead", "VmFailover"));
   ASSERT_TRUE(repository->AddPendingExecution("elsewhere", "alive", "VmFailover"));
   ASSERT_TRUE(repository->SetExecutionHost("elsewhere", "alive"));

   // The returned count is no count of finished executions: it is 2, while just one of the three
   // VMs loses its pending execution.
   EXPECT_EQ(2, repository->ResetExecutionsOnHosts({"dead"}));
   EXPECT_FALSE(repository->HasPendingExecution("sent"));
   EXPECT_TRUE(repository->HasPendingExecution("unsent"));
   EXPECT_TRUE(repository->HasPendingExecution("elsewhere"));
   RecordRepository::HostIdSet failed;
   repository->GetFailedHosts("sent", kFailover, failed);
   EXPECT_EQ((RecordRepository::HostIdSet{"dead"}), failed);
   // The unsent one never got an execution host: no failed host either way.
   repository->GetFailedHosts("unsent", kFailover, failed);
   EXPECT_TRUE(failed.empty());

   // The execution time-out resets what is still running.
   clock.Advance(481 * kMicrosPerSecond);
   EXPECT_EQ(2, repository->ResetTimedOutExecutions(480, true));
   EXPECT_FALSE(repository->HasPendingExecution("unsent"));
   EXPECT_FALSE(repository->HasPendingExecution("elsewhere"));
}

// A VM can stay in BeingPlaced although no execution is running and its request is gone. The
// time-out finds such a VM, and the switch decides whether one without a history becomes placeable
// again.
TEST_F(RecordRepositoryTest, TimedOutVmWithoutHistoryGoesBackOnlyWithTheSwitch)
{
   struct Case {
      // Passed as the second argument of ResetTimedOutExecutions.
      bool resetWhenEmpty;
      // An earlier execution finished: the VM has a history but nothing running.
      bool failedBefore;
      int32_t status;
      // Whether a later BuildPlacementRequest finds the VM, which is the visible effect of the
      // status.
      bool offered;
   };
   const Case cases[] = {
      {true, false, RecordRepository::ToBePlaced, true},
      {true, true, RecordRepository::ToBePlaced, true},
      // Counted, but left being placed.
      {false, false, RecordRepository::BeingPlaced, false},
   };
   Ref<Ivex::Placement::PlacementPolicySettings> settings(new Ivex::Placement::PlacementPolicySettings);
   for (const Case& item : cases) {
      SCOPED_TRACE(::testing::Message() << item.resetWhenEmpty << " " << item.failedBefore);
      repository->Clear();
      // Sent in a request that ended without an answer for it.
      repository->AddVm(kFtSecondary, "orphan");
      if (item.failedBefore) {
         // Delay and maximum are both 60 seconds, so moving the clock by 60 makes the VM due again
         // and the request below can take it.
         ASSERT_TRUE(FailOn("orphan", "host-a", "zeb.fault.Timedout", 60, 60));
         clock.Advance(60 * kMicrosPerSecond);
      }
      Ref<Ivex::PlacementRequest> request;
      ASSERT_TRUE(repository->BuildPlacementRequest(settings.Get(), request));
      repository->RegisterRequest(request, 1);
      // With false the VM is not put back to ToBePlaced. That leaves the state the test needs:
      // being placed, with neither a request nor an execution to end it.
      ASSERT_TRUE(repository->RemoveRequest(request->GetRequestId(), false));

      // The limit is exclusive. At exactly 480 seconds nothing is reset, and one microsecond later
      // the VM counts.
      clock.Advance(480 * kMicrosPerSecond);
      EXPECT_EQ(0, repository->ResetTimedOutExecutions(480, item.resetWhenEmpty));
      clock.Advance(1);
      // The count is 1 in the third case too, where the status does not change. It tells how many
      // VMs timed out, not how many were put back.
      EXPECT_EQ(1, repository->ResetTimedOutExecutions(480, item.resetWhenEmpty));
      int32_t status = -1;
      int32_t type = -1;
      ASSERT_TRUE(repository->GetStatusAndType("orphan", status, type));
      EXPECT_EQ(item.status, status);
      Ref<Ivex::PlacementRequest> again;
      EXPECT_EQ(item.offered, repository->BuildPlacementRequest(settings.Get(), again));
   }
}

// Follows the request id and the due time through builds that find something and builds that do
// not.
TEST_F(RecordRepositoryTest, RequestsTakeDueVmsAndKeepTheIdWhenNothingIsDue)
{
   Ref<Ivex::Placement::PlacementPolicySettings> settings(new Ivex::Placement::PlacementPolicySettings);
   Ref<Ivex::PlacementRequest> request;
   EXPECT_FALSE(repository->BuildPlacementRequest(settings.Get(), request));
   EXPECT_EQ(nullptr, request.Get());

   // Due in ten seconds, so the VM is known to the repository but left out of requests until the
   // clock gets there.
   repository->UpdateVm(kFtSecondary, "later", RecordRepository::ToBePlaced,
                        Ivex::Placement::NowMicros() + 10 * kMicrosPerSecond);
   EXPECT_FALSE(repository->BuildPlacementRequest(settings.Get(), request));

   repository->AddVm(kFtSecondary, "now");
   ASSERT_TRUE(repository->BuildPlacementRequest(settings.Get(), request));
   // Two builds have already returned false, yet the first real request has id 0: a build without
   // due VMs uses up no id.
   EXPECT_EQ(0, request->GetRequestId());
   ASSERT_EQ(1, request->GetEntries()->GetLength());
   EXPECT_EQ("now", request->GetEntries()->GetAt(0)->GetVmCfgPath());
   EXPECT_EQ("FtRestartSecondary", request->GetEntries()->GetAt(0)->GetTypeField());

   repository->RegisterRequest(request, 7);
   int32_t status = -1;
   int32_t type = -1;
   ASSERT_TRUE(repository->GetStatusAndType("now", status, type));
   EXPECT_EQ(RecordRepository::BeingPlaced, status);
   // Being placed: not offered again.
   Ref<Ivex::PlacementRequest> second;
   EXPECT_FALSE(repository->BuildPlacementRequest(settings.Get(), second));

   // With true the VMs of the request go back to ToBePlaced. The request itself is gone
   // afterwards, so removing it again returns false.
   EXPECT_TRUE(repository->RemoveRequest(0, true));
   ASSERT_TRUE(repository->GetStatusAndType("now", status, type));
   EXPECT_EQ(RecordRepository::ToBePlaced, status);
   EXPECT_FALSE(repository->RemoveRequest(0, true));

   // The clock now stands exactly at the due time of "later", which is enough to be due. The new
   // request therefore holds both VMs.
   clock.Advance(10 * kMicrosPerSecond);
   ASSERT_TRUE(repository->BuildPlacementRequest(settings.Get(), second));
   // The id is 1 although another build returned false in between.
   EXPECT_EQ(1, second->GetRequestId());
   EXPECT_EQ(2, second->GetEntries()->GetLength());
}

// Compares the whole text, tabs and line breaks included, for a VM with a history and for one
// inside a request.
TEST_F(RecordRepositoryTest, DumpIsWrittenAsLaidOut)
{
   const int64_t start = Ivex::Placement::NowMicros();
   repository->UpdateVm(kFailover, "vm-1", RecordRepository::ToBePlaced, start + 90 * kMicrosPerSecond);
   ASSERT_TRUE(repository->AddPendingExecution("vm-1", "host-a", "VmFailover"));
   ASSERT_TRUE(repository->SetExecutionHost("vm-1", "host-a"));
   clock.Advance(5 * kMicrosPerSecond);
   // Back-off is off, so the maximum of 0 does not cut the delay. The 30 seconds count from now
   // and replace the 90 set at the start, hence delaySecs = 30 below.
   ASSERT_TRUE(repository->CompleteExecution("vm-1", "host-a", 0, "zeb.fault.Timedout", true, false, 30, 0));
   // No execution host is set for this one, so its line shows an empty 3Host, a Finish of 0 and no
   // fault. It counts as the second attempt and puts the VM into BeingPlaced.
   ASSERT_TRUE(repository->AddPendingExecution("vm-1", "host-b", "VmFailover"));

   Ref<RecordRepository> other(new RecordRepository);
   other->AddVm(kFtSecondary, "vm-2");
   Ref<Ivex::Placement::PlacementPolicySettings> settings(new Ivex::Placement::PlacementPolicySettings);
   Ref<Ivex::PlacementRequest> request;
   ASSERT_TRUE(other->BuildPlacementRequest(settings.Get(), request));
   other->RegisterRequest(request, 0);

   // The completion time serves twice below, since firstAttemptTime is the time the first
   // execution finished and not the time it was added.
   const std::string finish = std::to_string(start + 5 * kMicrosPerSecond);
   EXPECT_EQ("\n Record Repository \n"
             "\n Vms\n"
             "\t VmId = vm-1 \n"
             "\t\t Type = VmFailover, Status = BeingPlaced, numAtt = 2, delaySecs = 30\n"
             "attemptCount = 2, firstAttemptTime = " +
                finish +
                "\n"
                "\t\t Finish = " +
                finish +
                ", pHost = host-a, 3Host = host-a, Fault = zeb.fault.Timedout\n"
                "\t\t Finish = 0, pHost = host-b, 3Host = , Fault = N/A\n"
                "\n Requests\n",
             DumpText());

   Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
   other->Dump(writer.Get());
   // Being part of a request is no attempt: numAtt stays 0, firstAttemptTime stays -1, and a due
   // VM prints no delaySecs.
   const std::string issued = std::to_string(start + 5 * kMicrosPerSecond);
   EXPECT_EQ("\n Record Repository \n"
             "\n Vms\n"
             "\t VmId = vm-2 \n"
             "\t\t Type = FtRestartSecondary, Status = BeingPlaced, numAtt = 0\n"
             "attemptCount = 0, firstAttemptTime = -1\n"
             "\n Requests\n"
             "\t\t Id = 0, IssueTime = " +
                issued +
                ", Vms = 1\n"
                "\t\t\t VmId = vm-2\n",
             writer->GetString());
}

// Resetting a status touches more VMs than those that have it: resource timeouts are cleared for
// the others as well, except where an execution is pending.
TEST_F(RecordRepositoryTest, ResetStatusClearsTimeoutsButSparesPendingExecutions)
{
   repository->AddVm(kFailover, "waiting");
   repository->AddVm(kFailover, "other");
   repository->AddVm(kFailover, "running");
   repository->SetStatus("waiting", RecordRepository::AwaitingRrc);
   repository->SetResourceTimeout("waiting", 5);
   repository->SetResourceTimeout("other", 6);
   ASSERT_TRUE(repository->AddPendingExecution("running", "h", "VmFailover"));
   repository->SetResourceTimeout("running", 7);

   // Just "waiting" had the status, so the count is 1, although the timeout of "other" drops from
   // 6 to 0 too.
   EXPECT_EQ(1, repository->ResetStatus(RecordRepository::AwaitingRrc));
   int64_t value = -1;
   repository->GetResourceTimeout("waiting", value);
   EXPECT_EQ(0, value);
   repository->GetResourceTimeout("other", value);
   EXPECT_EQ(0, value);
   repository->GetResourceTimeout("running", value);
   EXPECT_EQ(7, value);

   // A type change of a VM with a pending execution keeps its status.
   EXPECT_FALSE(repository->AddVm(kFtSecondary, "running"));
   int32_t status = -1;
   int32_t type = -1;
   repository->GetStatusAndType("running", status, type);
   EXPECT_EQ(RecordRepository::BeingPlaced, status);
   EXPECT_EQ(kFtSecondary, type);
}

// A build logs one line that counts the excluded VMs by reason, and drops restart disabled VMs
// from the repository with an event for each.
TEST_F(RecordRepositoryTest, ExcludedVmsAreSummedUpAndRestartDisabledOnesLeave)
{
   Ref<OvoTest::RecordingEventManager> events(new OvoTest::RecordingEventManager);
   events->Install();
   // The summary is written at info level, so the logger is raised to that level for the length of
   // the test.
   OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_INFO);
   struct Case {
      const char* name;
      bool haEnabled;
      bool monitoringEnabled;
      bool withOthers;
      std::vector<std::string> entries;
      std::vector<std::string> kept;
      const char* line;
   };
   // The totals include the VMs that are offered. In the first case off, ft, on, busy, rrc, lodex
   // and later make 7; in the second off, ft and on make 3.
   const Case cases[] = {
      {"each kind excluded once", true, true, true, {"ft"}, {"busy", "rrc", "lodex", "later", "ft", "on"},
       "7 total VMs with some excluded: 1 VM disabled; 1 VMs being placed; 1 VMs waiting resources; 1 VMs "
       "awaiting Lodex VM access change; 1 VMs in time delay;\n"},
      {"HA and host monitoring disabled", false, false, false, {"ft"}, {"ft", "on"},
       "3 total VMs with some excluded: 1 VM disabled; 0 VMs being placed; 0 VMs waiting resources; 0 VMs "
       "awaiting Lodex VM access change; 0 VMs in time delay; HA disabled; host monitoring disabled\n"},
      {"nothing excluded", true, true, false, {"ft"}, {"ft", "on"}, nullptr},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      repository->Clear();
      Ref<Ivex::Placement::PlacementPolicySettings> settings(new Ivex::Placement::PlacementPolicySettings);
      settings->_isFailoverEnabled = item.haEnabled;
      settings->_isHostMonitoringEnabled = item.monitoringEnabled;
      Ref<Zeb::Cluster::QavVmSettings> disabled(Zeb::Cluster::QavVmSettings::Create());
      disabled->SetRestartPriority("disabled");
      settings->_qavVmSettings["off"] = disabled;
      // "off" is restart disabled unless the case has nothing excluded.
      if (item.line != nullptr) {
         repository->AddVm(kFailover, "off");
      }
      repository->AddVm(kFtSecondary, "ft");
      repository->AddVm(kFailover, "on");
      if (item.withOthers) {
         repository->AddVm(kFailover, "busy");
         repository->SetStatus("busy", RecordRepository::BeingPlaced);
         repository->AddVm(kFailover, "rrc");
         repository->SetStatus("rrc", RecordRepository::AwaitingRrc);
         repository->AddVm(kFailover, "lodex");
         repository->SetStatus("lodex", RecordRepository::AwaitingLodexVmChg);
         repository->UpdateVm(kFailover, "later", RecordRepository::ToBePlaced,
                              Ivex::Placement::NowMicros() + 5 * kMicrosPerSecond);
      }
      // The event manager collects over all cases, so each case compares with the count from
      // before its own build.
      const size_t before = events->Count("com.quandrel.dw.HA.VMIsHADisabledRestartEvent");
      // Created after the setup of the case and right before the build, so the text searched below
      // starts with this build.
      OvoTest::CapturedLog log;
      Ref<Ivex::PlacementRequest> request;
      ASSERT_TRUE(repository->BuildPlacementRequest(settings.Get(), request));

      std::vector<std::string> entries;
      for (int32_t index = 0; index < request->GetEntries()->GetLength(); ++index) {
         entries.push_back(request->GetEntries()->GetAt(index)->GetVmCfgPath());
      }
      // Sorted on both sides, because the order of the entries is not what is checked here.
      std::sort(entries.begin(), entries.end());
      std::vector<std::string> expectedEntries = item.entries;
      // "on" is a failover VM and needs both HA and host monitoring. "ft" restarts a secondary and
      // is offered without them, and "on" stays in the repository even when it is not offered.
      if (item.haEnabled && item.monitoringEnabled) {
         expectedEntries.push_back("on");
      }
      std::sort(expectedEntries.begin(), expectedEntries.end());
      EXPECT_EQ(expectedEntries, entries);

      std::vector<std::string> kept;
      // The names are asked for in the same order as the kept lists in the table, so the two can
      // be compared without sorting.
      for (const char* vm : {"off", "busy", "rrc", "lodex", "later", "ft", "on"}) {
         int32_t status = 0;
         int32_t type = 0;
         if (repository->GetStatusAndType(vm, status, type)) {
            kept.push_back(vm);
         }
      }
      std::vector<std::string> expectedKept = item.kept;
      EXPECT_EQ(expectedKept, kept);

      const size_t posted = events->Count("com.quandrel.dw.HA.VMIsHADisabledRestartEvent") - before;
      EXPECT_EQ(item.line != nullptr ? 1u : 0u, posted);
      const std::string text = log.Text();
      if (item.line != nullptr) {
         EXPECT_NE(std::string::npos, text.find(item.line)) << text;
      } else {
         EXPECT_EQ(std::string::npos, text.find("total VMs with some excluded")) << text;
      }
   }
   for (const auto& posted : events->GetPosted()) {
      EXPECT_EQ("off", posted.vmId);
      EXPECT_EQ("info", posted.severity);
   }
   events->Uninstall();
}

} // namespace
