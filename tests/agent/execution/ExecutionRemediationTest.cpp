#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "agent/execution/ExecutionManagerImpl.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ClusterStateChange.h"
#include "lattix/main/Ref.h"
#include "tests/agent/execution/ExecutionHostFixture.h"
#include "tests/agent/inventory/remediation/RemediationTestSupport.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/execution/ExecutionMessages.h"
#include "tests/support/execution/PeerLink.h"

namespace {

using Ivex::Inventory::kLocalHostKey;
using Lattix::Ref;
using OvoStandin::Hal::InjectedFault;
namespace Op = OvoStandin::Hal::Op;
using OvoTest::Remediation::Eventually;

constexpr int64_t kSecond = 1000000;

// This host terminating VMs for its master: the real manager over the fake
// host, whose power-ons write the lock-owner records the agent reads.
class ExecutionRemediationTest : public OvoTest::Execution::ExecutionHostFixture {
protected:
   void SetUp() override
   {
      ExecutionHostFixture::SetUp();
      OvoTest::StartPeerLinkTransport();
      clusterManager_->SetHostId("host-1");
      OvoStandin::Hal::FakeHost* host = host_.get();
      files_.reset(new OvoTest::Remediation::LockOwnerFiles(
         [host](const std::string& vmId) { return host->ToLocalPath(vmId); }, host_->GetMacAddress()));
      InstallRealManager();
      ASSERT_TRUE(execution_->Start());
   }
   void TearDown() override
   {
      files_.reset();
      ExecutionHostFixture::TearDown();
   }

   // A VM running here, its lock held by this host ("host-1").
   std::string AddRunningVm(const std::string& name)
   {
      Ref<Ivex::Inventory::Vm> vm = AddLocalVm(name);
      host_->SetLocalPowerStates({{vm->id, true}});
      EXPECT_TRUE(host_->IsPoweredOn(vm->id));
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->localPowerState = Ivex::Inventory::POWERED_ON;
      vm->powerState = Ivex::Inventory::POWERED_ON;
      return vm->id;
   }
   size_t Terminations(const std::string& vmId)
   {
      const std::string moId = host_->GetMoId(vmId);
      size_t count = 0;
      for (const std::string& call : HostCalls(Op::Terminate)) {
         const bool done = call.find("target=" + moId + " ") != std::string::npos &&
                           call.find(" result=ok") != std::string::npos;
         count += done ? 1 : 0;
      }
      return count;
   }

   std::unique_ptr<OvoTest::Remediation::LockOwnerFiles> files_;
};

// On the master's own host: the remediation runs here and reports straight
// to its caller, the remediator (lock check) or placement (none), with the
// fault's type for every way it fails.
TEST_F(ExecutionRemediationTest, ARemediationHereReportsStraightToItsCaller)
{
   struct Case {
      const char* name;
      bool registered;
      bool running;
      std::optional<std::string> lockOwner;
      // Fault of the host's terminate call.
      bool terminateFails;
      bool preemptible;
      bool terminated;
      // Empty: completed.
      std::string fault;
      std::string logged;
      // The lock's owner record cannot be read.
      bool lockUnreadable = false;
   };
   const std::vector<Case> cases = {
      {"its lock still with the expected owner", true, true, std::string("host-1"), false, false, true, "", ""},
      {"its lock owner changed", true, true, std::string("host-9"), false, false, false, "pandl.fault.SystemError",
       "Lockowner has changed during remediation; expected: host-9, actual: host-1"},
      {"its lock owner unreadable", true, true, std::string("host-1"), false, false, false, "pandl.fault.SystemError",
       "Lockowner has changed during remediation; expected: host-1, actual: ", true},
      {"not registered here", false, true, std::string("host-1"), false, false, false,
       "pandl.fault.ManagedObjectNotFound", ""},
      {"not running", true, false, std::string("host-1"), false, false, false, "zeb.fault.InvalidState", ""},
      {"without lock check", true, true, std::nullopt, false, false, true, "", "Terminate VM; vmId: "},
      {"a pre-emptible VM", true, true, std::nullopt, false, true, true, "", ""},
      {"a pre-emptible VM the host fails to terminate", true, true, std::nullopt, true, true, false,
       "pandl.fault.SystemError", "Remediation failed; vm: "},
   };
   execution_->SetClusterState(Ivex::Notifications::CLUSTER_MASTER);
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string vmId;
      if (!c.registered) {
         vmId = host_->CreateVmFiles("ds1", "vm" + std::to_string(index++));
      } else if (c.running) {
         vmId = AddRunningVm("vm" + std::to_string(index++));
      } else {
         vmId = AddLocalVm("vm" + std::to_string(index++))->id;
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->vms[vmId]->localPowerState = Ivex::Inventory::POWERED_OFF;
      }
      if (c.preemptible) {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->preemptibleVms.insert(vmId);
      }
      if (c.lockUnreadable) {
         ASSERT_EQ(0, unlink((host_->ToLocalPath(vmId) + ".lck").c_str()));
      }
      if (c.terminateFails) {
         host_->InjectFault(Op::Terminate, InjectedFault::HostCommunication);
      }
      OvoTest::WatchedLog log;
      const size_t placed = placement_->TerminateResultList().size();
      if (c.lockOwner) {
         ASSERT_TRUE(execution_->RemediateVm(vmId, *c.lockOwner, {kLocalHostKey}));
         const std::string reported =
            c.fault.empty() ? "Duplicate VM is remediated on host; vm: " + vmId + ", host: " + kLocalHostKey
                            : "Duplicate VM failed to get remediated; vm: " + vmId + ", host: " + kLocalHostKey +
                                 ", fault: " + c.fault;
         ASSERT_TRUE(log.WaitForText(reported)) << log.Text();
      } else {
         ASSERT_TRUE(execution_->TerminateVmOnHost(vmId, kLocalHostKey));
         ASSERT_TRUE(placement_->WaitForTerminateResults(placed + 1));
         const OvoTest::RecordingPlacement::TerminateResults result = placement_->TerminateResultList().back();
         EXPECT_EQ(kLocalHostKey, result.hostId);
         if (c.fault.empty()) {
            EXPECT_EQ(Ivex::Execution::ExecutionManagerImpl::VmIdSet{vmId}, result.completed);
            EXPECT_TRUE(result.failed.empty());
         } else {
            EXPECT_TRUE(result.completed.empty());
            EXPECT_EQ(c.fault, result.failed.count(vmId) != 0 ? result.failed.at(vmId) : std::string());
         }
      }
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      EXPECT_EQ(c.terminated ? 1u : 0u, Terminations(vmId));
      if (c.preemptible) {
         // Read before the terminate; kept for the next placement only when the VM went.
         const std::vector<std::string> pools = HostCalls(Op::GetResourcePool);
         ASSERT_FALSE(pools.empty());
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         EXPECT_EQ(c.terminated, manager_->rpCache.count(vmId) != 0);
      }
   }
}

// A slave batches the results of ten seconds per kind of remediation and
// sends each batch to its master as one type-34 message.
TEST_F(ExecutionRemediationTest, ASlaveSendsTheResultsOfTenSecondsInOneUpdatePerKind)
{
   execution_->SetClusterState(Ivex::Notifications::CLUSTER_SLAVE);
   OvoTest::Execution::PeerLink master("host-master");
   clusterManager_->SetMaster(master.AsMaster());
   const std::string first = AddRunningVm("vm1");
   const std::string second = AddRunningVm("vm2");
   const std::string unchecked = AddRunningVm("vm3");
   const std::string gone = host_->CreateVmFiles("ds1", "vm4");

   OvoTest::WatchedLog log;
   master.Send(33, OvoTest::Execution::RemediationText("host-master:1:a", first, "host-1", false));
   master.Send(33, OvoTest::Execution::RemediationText("host-master:2:b", second, "host-1", false));
   master.Send(33, OvoTest::Execution::RemediationText("host-master:3:c", gone, "host-1", false));
   ASSERT_TRUE(log.WaitForText("VM remediation completed successfully; vm: " + first));
   ASSERT_TRUE(log.WaitForText("VM remediation completed successfully; vm: " + second));
   ASSERT_TRUE(log.WaitForText("Remediation failed; vm: " + gone));
   master.Send(33, OvoTest::Execution::RemediationText("host-master:4:d", unchecked, "host-1", true));
   ASSERT_TRUE(log.WaitForText("VM remediation completed successfully; vm: " + unchecked));
   // A result is logged before it joins its batch: every result in, and both
   // batches armed, two sends due ten seconds from now.
   ASSERT_TRUE(Eventually([this]() {
      return execution_->BatchedRemediationResults(false) == 3 && execution_->BatchedRemediationResults(true) == 1;
   }));
   const int64_t due = clock_.GetMonotonicTimeMicros() + 10 * kSecond;
   ASSERT_TRUE(Eventually([this, due]() {
      const std::vector<int64_t> times = clock_.PendingDueTimes();
      return std::count(times.begin(), times.end(), due) == 2;
   }));
   clock_.Advance(10 * kSecond);

   std::map<std::string, OvoTest::Execution::DecodedUpdate> updates;
   for (int read = 0; read < 2; ++read) {
      OvoTest::Execution::DecodedMessage message = master.Read();
      ASSERT_TRUE(message.framed);
      ASSERT_EQ(34, message.type);
      OvoTest::Execution::DecodedUpdate update = OvoTest::Execution::DecodeRemediationUpdate(message.text);
      ASSERT_TRUE(update.ok) << message.text;
      updates[update.skipFlag] = update;
   }
   ASSERT_EQ(2u, updates.size());
   std::vector<std::string> checked = updates["0"].completed;
   std::sort(checked.begin(), checked.end());
   EXPECT_EQ((std::vector<std::string>{first, second}), checked);
   EXPECT_EQ((OvoTest::Execution::FailedList{{gone, "pandl.fault.ManagedObjectNotFound"}}), updates["0"].failed);
   EXPECT_EQ("host-1", updates["0"].reportingHost);
   EXPECT_EQ(std::vector<std::string>{unchecked}, updates["1"].completed);
   EXPECT_TRUE(updates["1"].failed.empty());
   for (const std::string& vmId : {first, second, unchecked}) {
      EXPECT_EQ(1u, Terminations(vmId)) << vmId;
   }
}

TEST_F(ExecutionRemediationTest, OnlyTheMasterStartsARemediation)
{
   const std::string vmId = AddRunningVm("vm1");
   for (int32_t state : {Ivex::Notifications::CLUSTER_STARTUP, Ivex::Notifications::CLUSTER_SLAVE}) {
      execution_->SetClusterState(state);
      OvoTest::WatchedLog log;
      EXPECT_FALSE(execution_->RemediateVm(vmId, "host-1", {kLocalHostKey}));
      EXPECT_FALSE(execution_->TerminateVmOnHost(vmId, kLocalHostKey));
      EXPECT_NE(std::string::npos, log.Text().find("VM remediation can only be initiated from OVO master"));
   }
   EXPECT_EQ(0u, Terminations(vmId));
}

} // namespace
