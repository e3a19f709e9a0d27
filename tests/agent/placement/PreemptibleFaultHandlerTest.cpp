#include "agent/placement/PreemptibleFaultHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces/ExecutionManager.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementLog.h"
#include "common/YoxConfig.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/OutOfRangeLine.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/execution/RecordingExecutionManager.h"

using Ivex::Placement::kMicrosPerSecond;
using Ivex::Placement::PreemptibleFaultHandler;
using Lattix::Ref;

namespace {

const char* const kMaxRetry = "com.quandrel.dw.HA.PreemptionFailedWithMaxRetry";

// Records, besides the call, whether the calling thread held any named mutex
// and whether it was the test's own thread rather than a work item.
class LockCheckingExecution : public OvoTest::RecordingExecutionManager {
public:
   bool TerminateVmOnHost(const std::string& vmId, const std::string& hostId) override
   {
      if (!YoxMutex::NoneHeldByCurrentThread()) {
         calledWithLock = true;
      }
      if (std::this_thread::get_id() == testThread) {
         calledOnTestThread = true;
      }
      return RecordingExecutionManager::TerminateVmOnHost(vmId, hostId);
   }
   std::atomic<bool> calledWithLock{false};
   std::atomic<bool> calledOnTestThread{false};
   std::thread::id testThread{std::this_thread::get_id()};
};

class LockCheckingEvents : public OvoTest::RecordingEventManager {
public:
   void PostEvent(Zeb::Event::Event* event) override
   {
      if (!YoxMutex::NoneHeldByCurrentThread()) {
         calledWithLock = true;
      }
      RecordingEventManager::PostEvent(event);
   }
   std::atomic<bool> calledWithLock{false};
};

class PreemptibleFaultHandlerTest : public OvoTest::Inventory::InventoryFixture {
protected:
   void SetUp() override
   {
      events->Install();
      Ivex::Execution::SetExecutionManager(execution);
      handler = new PreemptibleFaultHandler;
   }
   void TearDown() override
   {
      // Every terminate work item has reached the recording manager by now.
      EXPECT_TRUE(execution->WaitForRemediations(expectedTerminates));
      EXPECT_FALSE(execution->calledWithLock);
      EXPECT_FALSE(execution->calledOnTestThread);
      EXPECT_FALSE(events->calledWithLock);
      Ivex::Execution::SetExecutionManager(nullptr);
      events->Uninstall();
   }

   // The configured pairs (monitored -> pre-emptible), as the cluster configuration carries them.
   void ConfigurePairs(const std::vector<std::pair<std::string, std::string>>& pairs)
   {
      Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
      Ref<Plexo::DataArray<Ivex::PreemptibleVmPairInfo>> list(Ivex::PreemptibleVmPairInfo::CreateArray());
      for (const auto& pair : pairs) {
         Ref<Ivex::PreemptibleVmPairInfo> info(Ivex::PreemptibleVmPairInfo::Create());
         info->SetMonitoredVmCfgFilePath(pair.first);
         info->SetPreemptibleVmCfgFilePath(pair.second);
         list->Append(info.Get());
      }
      config->SetPreemptibleVmPairList(list.Get());
      manager_->ProcessPreemptibleVmPairs(config);
   }
   // A VM of the inventory on one host, powered on or not.
   void AddRunningVm(const std::string& vmId, const std::string& hostId, bool poweredOn = true)
   {
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {hostId});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->powerState = poweredOn ? Ivex::Inventory::POWERED_ON : Ivex::Inventory::POWERED_OFF;
   }

   // One fault, and the terminate it starts (when one is expected).
   void Fault(const std::vector<std::string>& monitored, size_t newTerminates)
   {
      handler->HandlePreemptibleFault(monitored);
      expectedTerminates += newTerminates;
      ASSERT_TRUE(execution->WaitForRemediations(expectedTerminates));
   }
   std::vector<std::pair<std::string, std::string>> Terminates()
   {
      std::vector<std::pair<std::string, std::string>> calls;
      execution->WithLock([&]() {
         for (const auto& remediation : execution->remediations) {
            EXPECT_TRUE(remediation.skipLockOwnerCheck);
            calls.emplace_back(remediation.vmId, remediation.lockOwner);
         }
      });
      return calls;
   }
   std::set<std::string> Waiting()
   {
      std::set<std::string> waiting;
      handler->GetVmsWaitingForPreemption(waiting);
      return waiting;
   }
   void Succeeded(const std::string& vm, const std::string& host) { handler->OnTerminateResults({vm}, {}, host); }
   void Failed(const std::string& vm, const std::string& host)
   {
      handler->OnTerminateResults({}, {{vm, "zeb.fault.InvalidPowerState"}}, host);
   }
   void AdvanceSeconds(int64_t seconds) { clock_.Advance(seconds * kMicrosPerSecond); }
   bool Logged(const std::string& line) { return log.Text().find(line) != std::string::npos; }

   Ref<LockCheckingEvents> events{new LockCheckingEvents};
   Ref<LockCheckingExecution> execution{new LockCheckingExecution};
   Ref<PreemptibleFaultHandler> handler;
   size_t expectedTerminates = 0;
   OvoTest::RaisedLogLevel level{Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_VERBOSE};
   OvoTest::CapturedLog log;
};

TEST_F(PreemptibleFaultHandlerTest, UnpairedMonitoredVmsTakeRunningPreemptibleVmsOneByOne)
{
   ConfigurePairs({{"/m-a", "/p-a"}, {"/m-b", "/p-b"}, {"/m-off", "/p-off"}});
   AddRunningVm("/p-a", "host-2");
   AddRunningVm("/p-b", "host-3");
   AddRunningVm("/p-off", "host-4", false);
   // The order in which the inventory hands out its configured pre-emptible VMs.
   Ivex::Inventory::VmIdSet configured;
   manager_->GetPreemptibleVms(configured);
   std::vector<std::string> running;
   for (const std::string& vm : configured) {
      if (vm != "/p-off") {
         running.push_back(vm);
      }
   }
   const std::map<std::string, std::string> hostOf{{"/p-a", "host-2"}, {"/p-b", "host-3"}};

   // One update with three unpaired VMs: each takes the first running VM not yet being terminated.
   Fault({"/u-1", "/u-2", "/u-3"}, 2);
   // The work items may reach execution in either order.
   std::vector<std::pair<std::string, std::string>> terminates = Terminates();
   std::sort(terminates.begin(), terminates.end());
   EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"/p-a", "host-2"}, {"/p-b", "host-3"}}), terminates);
   EXPECT_EQ((std::set<std::string>{"/u-1", "/u-2"}), Waiting());
   EXPECT_EQ(hostOf.at(running[0]), handler->GetTerminationHost(running[0]));
   EXPECT_EQ("", handler->GetTerminationHost("/p-off"));

   // A second fault for a waiting VM changes nothing.
   Fault({"/u-1"}, 0);
   EXPECT_TRUE(Logged("VM is already waiting for preemption; VM: /u-1"));
   EXPECT_EQ(2u, Terminates().size());
   EXPECT_EQ((std::set<std::string>{"/u-1", "/u-2"}), Waiting());

   // /u-1 took the first running one: forgetting /u-1 forgets that termination only.
   handler->EraseVmRecords({"/u-1"});
   EXPECT_EQ("", handler->GetTerminationHost(running[0]));
   EXPECT_EQ(hostOf.at(running[1]), handler->GetTerminationHost(running[1]));
}

TEST_F(PreemptibleFaultHandlerTest, PairedMonitoredVmTerminatesOnlyItsPair)
{
   ConfigurePairs({{"/m-1", "/p-1"}, {"/m-2", "/p-2"}});
   AddRunningVm("/p-1", "host-2", false);
   AddRunningVm("/p-2", "host-3");

   // The paired VM is not running: nothing starts, and the running /p-2 is not tried either.
   Fault({"/m-1"}, 0);
   EXPECT_TRUE(Terminates().empty());
   EXPECT_TRUE(Waiting().empty());

   Fault({"/m-2"}, 1);
   EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"/p-2", "host-3"}}), Terminates());
   EXPECT_EQ((std::set<std::string>{"/m-2"}), Waiting());
   EXPECT_EQ("host-3", handler->GetTerminationHost("/p-2"));
}

// A terminate neither reported done nor failed within 60 s ends as a failed attempt; the third
// failed attempt posts the max-retry event and no retry is offered until a success.
TEST_F(PreemptibleFaultHandlerTest, TimedOutAndFailedAttemptsCountUpToMaxRetry)
{
   ConfigurePairs({{"/m", "/p"}});
   AddRunningVm("/p", "host-2");

   Fault({"/m"}, 1);
   AdvanceSeconds(59);
   EXPECT_EQ((std::set<std::string>{"/m"}), Waiting());
   AdvanceSeconds(1);
   EXPECT_TRUE(Waiting().empty());
   EXPECT_TRUE(handler->CanRetryTermination("/p"));
   EXPECT_EQ("host-2", handler->GetTerminationHost("/p"));
   EXPECT_TRUE(Logged("Initiating terminate of preemptive VM; VM: /p, host: host-2, isMonitoredVM: true, "
                      "terminatingAttempt: 1"));
   EXPECT_TRUE(Logged("Terminate of VM has been timed out; VM: /p"));

   Fault({"/m"}, 1);
   Failed("/p", "host-2");
   EXPECT_TRUE(Waiting().empty());
   EXPECT_TRUE(handler->CanRetryTermination("/p"));
   EXPECT_EQ(0u, events->Count(kMaxRetry));
   EXPECT_TRUE(Logged("VM failed to get terminated; vm: /p, host: host-2, fault: zeb.fault.InvalidPowerState"));

   Fault({"/m"}, 1);
   AdvanceSeconds(60);
   EXPECT_TRUE(Waiting().empty());
   EXPECT_FALSE(handler->CanRetryTermination("/p"));
   ASSERT_EQ(1u, events->Count(kMaxRetry));
   OvoTest::RecordingEventManager::Posted posted = events->GetPosted().back();
   EXPECT_EQ("/p", posted.vmId);
   EXPECT_EQ("info", posted.severity);

   // A fourth attempt that fails posts nothing more and still offers no retry.
   Fault({"/m"}, 1);
   Failed("/p", "host-2");
   EXPECT_FALSE(handler->CanRetryTermination("/p"));
   EXPECT_EQ(1u, events->Count(kMaxRetry));

   // A success resets the count: two more failures still leave a retry, the third posts again.
   Fault({"/m"}, 1);
   Succeeded("/p", "host-2");
   EXPECT_TRUE(Logged("VM is terminated on host; vm: /p, host: host-2"));
   EXPECT_TRUE(handler->CanRetryTermination("/p"));
   EXPECT_TRUE(Waiting().empty());
   for (int attempt = 1; attempt <= 3; ++attempt) {
      EXPECT_TRUE(handler->CanRetryTermination("/p")) << attempt;
      Fault({"/m"}, 1);
      Failed("/p", "host-2");
   }
   EXPECT_FALSE(handler->CanRetryTermination("/p"));
   EXPECT_EQ(2u, events->Count(kMaxRetry));

   // Every attempt's timer has fired by now and found its attempt ended.
   AdvanceSeconds(120);
   EXPECT_EQ(2u, events->Count(kMaxRetry));
}

// Each attempt has its own 60 s: the timer of an attempt that ended early leaves the next one alone.
TEST_F(PreemptibleFaultHandlerTest, EarlierAttemptsTimerDoesNotEndTheNextAttempt)
{
   ConfigurePairs({{"/m", "/p"}});
   AddRunningVm("/p", "host-2");

   Fault({"/m"}, 1);
   AdvanceSeconds(10);
   Failed("/p", "host-2");
   AdvanceSeconds(20);
   Fault({"/m"}, 1);
   AdvanceSeconds(30);
   EXPECT_EQ((std::set<std::string>{"/m"}), Waiting()) << "the first attempt's timer ended the second";
   AdvanceSeconds(29);
   EXPECT_EQ((std::set<std::string>{"/m"}), Waiting());
   AdvanceSeconds(1);
   EXPECT_TRUE(Waiting().empty());
}

// An expiry outside its range, or 0, is read as its default: the attempt
// still ends after 60 s.
TEST_F(PreemptibleFaultHandlerTest, AnExpiryOutsideItsRangeEndsTheAttemptAfterSixtySeconds)
{
   ConfigurePairs({{"/m", "/p"}});
   AddRunningVm("/p", "host-2");
   for (const std::string value : {"-1", "0", "4294967295"}) {
      SCOPED_TRACE(value);
      YoxConfig::SetString("ovo.preemptionExpirySec", value);
      handler = new PreemptibleFaultHandler;
      YoxConfig::SetString("ovo.preemptionExpirySec", "60");
      EXPECT_TRUE(Logged(OvoTest::OutOfRangeLine("ovo.preemptionExpirySec", value, 60)));
      Fault({"/m"}, 1);
      AdvanceSeconds(59);
      EXPECT_EQ((std::set<std::string>{"/m"}), Waiting());
      AdvanceSeconds(1);
      EXPECT_TRUE(Waiting().empty());
   }
}

TEST_F(PreemptibleFaultHandlerTest, TerminateResults)
{
   ConfigurePairs({{"/m-1", "/p-1"}, {"/m-2", "/p-2"}});
   AddRunningVm("/p-1", "host-2");
   AddRunningVm("/p-2", "host-3");
   Fault({"/m-1", "/m-2"}, 2);

   // Results for VMs without a termination record change nothing.
   handler->OnTerminateResults({"/other-1"}, {{"/other-2", "zeb.fault.InvalidPowerState"}}, "host-2");
   EXPECT_EQ((std::set<std::string>{"/m-1", "/m-2"}), Waiting());
   EXPECT_EQ("", handler->GetTerminationHost("/other-1"));
   EXPECT_TRUE(handler->CanRetryTermination("/other-2"));

   // A result is taken for the VM it names; the reporting host is only logged.
   handler->OnTerminateResults({"/p-1"}, {{"/p-2", "zeb.fault.InvalidPowerState"}}, "host-9");
   EXPECT_TRUE(Waiting().empty());
   // The record stays, with the host the termination freed.
   EXPECT_EQ("host-2", handler->GetTerminationHost("/p-1"));
   EXPECT_EQ("host-3", handler->GetTerminationHost("/p-2"));

   // A failure reported for an attempt that already ended is not counted again.
   for (int report = 0; report < 3; ++report) {
      Failed("/p-2", "host-3");
   }
   EXPECT_TRUE(handler->CanRetryTermination("/p-2"));
   EXPECT_EQ(0u, events->Count(kMaxRetry));
}

TEST_F(PreemptibleFaultHandlerTest, EraseForgetsOnlyTheMonitoredVmsOwnTermination)
{
   ConfigurePairs({{"/m-1", "/p-1"}, {"/m-2", "/p-2"}});
   AddRunningVm("/p-1", "host-2");
   AddRunningVm("/p-2", "host-3");

   // /u takes one of the two, then gives it up; the paired VM takes it over.
   Fault({"/u"}, 1);
   const std::string taken = Terminates().front().first;
   const std::string owner = taken == "/p-1" ? "/m-1" : "/m-2";
   const std::string other = taken == "/p-1" ? "/p-2" : "/p-1";
   const std::string otherOwner = taken == "/p-1" ? "/m-2" : "/m-1";
   Failed(taken, "host");
   Fault({owner, otherOwner}, 2);

   // /u's waiting record goes; the termination record of `taken` names `owner` now and stays.
   handler->EraseVmRecords({"/u", "/not-known"});
   EXPECT_EQ((std::set<std::string>{owner, otherOwner}), Waiting());
   EXPECT_FALSE(handler->GetTerminationHost(taken).empty());

   // Erasing the owner forgets its termination record: the attempt count with it.
   handler->EraseVmRecords({owner});
   EXPECT_TRUE(Logged("Erased VM records; monitoredVm: " + owner + ", preemptiveVm: " + taken));
   EXPECT_EQ((std::set<std::string>{otherOwner}), Waiting());
   EXPECT_EQ("", handler->GetTerminationHost(taken));
   EXPECT_FALSE(handler->GetTerminationHost(other).empty());
   // A late result for the forgotten termination finds nothing.
   Failed(taken, "host");
   EXPECT_EQ("", handler->GetTerminationHost(taken));
   EXPECT_EQ((std::set<std::string>{otherOwner}), Waiting());
}

TEST_F(PreemptibleFaultHandlerTest, ClearStaleForgetsPreemptibleVmsNoLongerConfigured)
{
   ConfigurePairs({{"/m-1", "/p-1"}, {"/m-2", "/p-2"}});
   AddRunningVm("/p-1", "host-2");
   AddRunningVm("/p-2", "host-3");
   Fault({"/m-1", "/m-2"}, 2);
   for (int attempt = 0; attempt < 2; ++attempt) {
      Failed("/p-1", "host-2");
      Fault({"/m-1"}, 1);
   }
   Failed("/p-1", "host-2");
   EXPECT_FALSE(handler->CanRetryTermination("/p-1"));

   handler->ClearStalePreemptibleVms({"/p-2"});
   EXPECT_TRUE(Logged("Cleared VM records for stale preemptive VMs; VM: /p-1"));
   EXPECT_FALSE(Logged("Cleared VM records for stale preemptive VMs; VM: /p-2"));
   EXPECT_EQ((std::set<std::string>{"/m-2"}), Waiting());
   EXPECT_EQ("", handler->GetTerminationHost("/p-1"));
   EXPECT_TRUE(handler->CanRetryTermination("/p-1"));
   EXPECT_EQ("host-3", handler->GetTerminationHost("/p-2"));

   handler->ClearStalePreemptibleVms({});
   EXPECT_TRUE(Waiting().empty());
   EXPECT_EQ("", handler->GetTerminationHost("/p-2"));
   // The forgotten attempt's time-out finds nothing to end.
   AdvanceSeconds(60);
   EXPECT_EQ(1u, events->Count(kMaxRetry));
}

} // namespace
