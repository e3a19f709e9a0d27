#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "lattix/main/Ref.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/remediation/RemediationTestSupport.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/execution/LockOwnerMessages.h"
#include "tests/support/execution/PeerLink.h"

namespace {

using Ivex::Inventory::DuplicateVmRemediator;
using Ivex::Inventory::kLocalHostKey;
using Lattix::Ref;
using OvoTest::Execution::LockOwnerResponse;
using OvoTest::Execution::PeerLink;
using OvoTest::Remediation::DrainDetections;
using OvoTest::Remediation::Eventually;

constexpr int64_t kSecond = 1000000;
constexpr int32_t kRequest = 35;
constexpr int32_t kUpdate = 36;

// The remediator the inventory's initialisation made, reached by the peer
// messages through the agent's listeners; the other ends are the test's.
class LockOwnerDetectionTest : public OvoTest::Remediation::RemediatorFixture {
protected:
   void SetUp() override
   {
      OvoTest::StartPeerLinkTransport();
      RemediatorFixture::SetUp();
      DuplicateVmRemediator::Init();
      remediator_ = Ivex::Inventory::GetDuplicateVmRemediator();
   }
   void TearDown() override
   {
      remediator_->Stop();
      Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>::RemoveListener(remediator_.Get());
      Uninstall();
   }

   // The link's peer counts as a slave, reached through the link.
   void AddSlave(const std::string& hostId, PeerLink& link)
   {
      cluster_->AddSlave(hostId, new OvoTest::Remediation::LinkedSlave(hostId, link.Connection()), link.Connection());
   }
   // The sends and re-evaluations due at the time.
   size_t DueAt(int64_t at)
   {
      const std::vector<int64_t> due = clock_.PendingDueTimes();
      return static_cast<size_t>(std::count(due.begin(), due.end(), at));
   }
   // The first response of a batch counts, and the batch's send, set just
   // after that, is due ten seconds after start: one more than the `before`
   // counted there. Only then may the clock move, or the batch would be due
   // later than asked.
   bool FirstResponseBatched(int64_t start, size_t before)
   {
      return Eventually([this]() { return remediator_->GetPendingResponseCount() == 1; }) &&
             clock_.WaitForPending([start, before](const std::vector<int64_t>& due) {
                return static_cast<size_t>(std::count(due.begin(), due.end(), start + 10 * kSecond)) > before;
             });
   }
   // A master's remediator starts its re-evaluations from a pool thread, and
   // the first one sets the next on the clock: once it has, no timer of theirs
   // is still on its way when a case counts the ones due.
   bool EnterState(int32_t state)
   {
      const size_t before = clock_.PendingDueTimes().size();
      SetClusterState(state);
      return state != Ivex::Notifications::CLUSTER_MASTER ||
             clock_.WaitForPending([before](const std::vector<int64_t>& due) { return due.size() > before; });
   }
   // The VM id of the next type-35 request the link's peer reads.
   std::string ReadRequest(PeerLink& link)
   {
      OvoTest::Execution::DecodedMessage message = link.Read();
      EXPECT_TRUE(message.framed);
      EXPECT_EQ(kRequest, message.type);
      OvoTest::Execution::DecodedLockOwnerRequest request = OvoTest::Execution::DecodeLockOwnerRequest(message.text);
      EXPECT_TRUE(request.ok) << message.text;
      return request.vmId;
   }
};

// The secondary's side: the requests of ten seconds answer in one update,
// each with the code of its lookup.
TEST_F(LockOwnerDetectionTest, ASecondaryAnswersTheRequestsOfTenSecondsInOneUpdate)
{
   SetClusterState(Ivex::Notifications::CLUSTER_SLAVE);
   PeerLink master("host-master");
   cluster_->SetMaster(master.AsMaster());
   const std::string owned = files_.MakeVm("owned");
   files_.Lock(owned, OvoTest::Remediation::kMacOfHost2);
   const std::string unknown = files_.MakeVm("unknown");
   files_.Lock(unknown, OvoTest::Remediation::kMacOfNoHost);
   const std::string unreadable = files_.MakeVm("unreadable");

   const int64_t start = clock_.GetMonotonicTimeMicros();
   master.Send(kRequest, OvoTest::Execution::LockOwnerRequestText(owned));
   ASSERT_TRUE(FirstResponseBatched(start, 0));
   clock_.Advance(5 * kSecond);
   master.Send(kRequest, OvoTest::Execution::LockOwnerRequestText(unknown));
   master.Send(kRequest, OvoTest::Execution::LockOwnerRequestText(unreadable));
   ASSERT_TRUE(Eventually([this]() { return remediator_->GetPendingResponseCount() == 3; }));
   clock_.Advance(5 * kSecond);

   OvoTest::Execution::DecodedMessage message = master.Read();
   ASSERT_TRUE(message.framed);
   EXPECT_EQ(kUpdate, message.type);
   OvoTest::Execution::DecodedLockOwnerUpdate update = OvoTest::Execution::DecodeLockOwnerUpdate(message.text);
   ASSERT_TRUE(update.ok) << message.text;
   ASSERT_EQ(3u, update.responses.size());
   const std::vector<LockOwnerResponse> expected = {{owned, 2, "host-2"}, {unknown, 1, ""}, {unreadable, 0, ""}};
   for (size_t index = 0; index < expected.size(); ++index) {
      EXPECT_EQ(expected[index].vmId, update.responses[index].vmId);
      EXPECT_EQ(expected[index].code, update.responses[index].code);
      EXPECT_EQ(expected[index].owner, update.responses[index].owner);
   }
   EXPECT_EQ(0, remediator_->GetPendingResponseCount());
   EXPECT_TRUE(clock_.PendingDueTimes().empty()) << "a second send for one batch";
}

// The master's side: a VM on a datastore only a slave reaches is asked
// about there; the answers move each record on by its code.
TEST_F(LockOwnerDetectionTest, TheMasterActsOnEachAnswerOfTheSecondary)
{
   BecomeMaster();
   PeerLink slave("host-2");
   AddSlave("host-2", slave);
   cluster_->SetAccessHost(std::string("host-2"));
   const std::string failed = AddDuplicate("failed");
   const std::string unknown = AddDuplicate("unknown");
   const std::string found = AddDuplicate("found");
   for (const std::string& vmId : {failed, unknown, found}) {
      Insert(vmId);
      EXPECT_EQ(vmId, ReadRequest(slave));
      EXPECT_EQ(std::make_pair(2, 1), Step(vmId).value_or(std::make_pair(-1, -1)));
   }

   OvoTest::WatchedLog log;
   slave.Send(kUpdate, OvoTest::Execution::LockOwnerUpdateText(
                          {{failed, 0, ""}, {unknown, 1, ""}, {found, 2, "host-2"}, {"/ulmo/volumes/ds1/x/x.cfg", 1, ""}}));
   ASSERT_TRUE(execution_->WaitForRemediations(1));
   ASSERT_TRUE(log.WaitForText("vmId sent by secondary host not found: /ulmo/volumes/ds1/x/x.cfg"));
   EXPECT_EQ(found, execution_->remediations[0].vmId);
   EXPECT_EQ("host-2", execution_->remediations[0].lockOwner);
   EXPECT_EQ(std::vector<std::string>{kLocalHostKey}, execution_->remediations[0].hosts);
   EXPECT_EQ(1u, events_->Count("com.quandrel.dw.HA.LockOwnerUnKnownForDupVms"));
   EXPECT_FALSE(Step(unknown).has_value());
   EXPECT_EQ(std::make_pair(2, 1), Step(failed).value_or(std::make_pair(-1, -1)));

   // An answer for a record that already remediates changes nothing.
   slave.Send(kUpdate, OvoTest::Execution::LockOwnerUpdateText({{found, 2, "host-2"}}));
   ASSERT_TRUE(log.WaitForText("Ignore lock response; vm: " + found + ", state: 1"));
   EXPECT_EQ(1u, execution_->remediations.size());

   // The failed lookup is asked again after the proxy interval.
   clock_.Advance(50 * kSecond);
   DrainDetections(*remediator_);
   EXPECT_EQ(std::make_pair(2, 1), Step(failed).value_or(std::make_pair(-1, -1)));
   clock_.Advance(10 * kSecond);
   DrainDetections(*remediator_);
   EXPECT_EQ(failed, ReadRequest(slave));
}

TEST_F(LockOwnerDetectionTest, ASecondaryThatIsGoneFailsTheDetection)
{
   BecomeMaster();
   cluster_->SetAccessHost(std::string("host-3"));
   const std::string vmId = AddDuplicate("vm1");
   OvoTest::WatchedLog log;
   Insert(vmId);
   EXPECT_NE(std::string::npos,
             log.Text().find("Secondary host is no longer present; host: host-3, fault: zeb.fault.HostConnectFault"))
      << log.Text();
   EXPECT_EQ(std::make_pair(0, 1), Step(vmId).value_or(std::make_pair(-1, -1)));
}

// Messages the agent must not act on: the state refusals and bad framing
// close the connection; one in election, or from a peer that is not the one
// expected, is dropped and the connection goes on.
TEST_F(LockOwnerDetectionTest, RefusedMessagesAreDroppedAndBadOnesCloseTheirConnection)
{
   const std::string vmId = files_.MakeVm("vm1");
   files_.Lock(vmId, OvoTest::Remediation::kMacOfHost2);
   const std::string request = OvoTest::Execution::LockOwnerRequestText(vmId);
   const std::string update = OvoTest::Execution::LockOwnerUpdateText({{vmId, 1, ""}});
   struct Case {
      const char* name;
      int32_t state;
      // Whether the link is the master's (slave state) or a slave's (master state).
      bool expectedPeer;
      std::string bytes;
      bool closes;
      std::string logged;
   };
   const std::vector<Case> cases = {
      {"a request on a master", Ivex::Notifications::CLUSTER_MASTER, true,
       OvoTest::Execution::MessageBytes(kRequest, request), true,
       "Secondary host is not in expected state. Hence, ignoring lock detection on this host"},
      {"an update on a slave", Ivex::Notifications::CLUSTER_SLAVE, true,
       OvoTest::Execution::MessageBytes(kUpdate, update), true,
       "Lock detection update message ignored as not primary host."},
      {"a short request", Ivex::Notifications::CLUSTER_SLAVE, true, OvoTest::MsgBytes(11, kRequest), true,
       "Short OVODetectVmLockOwnerMsg"},
      {"a request whose length is off", Ivex::Notifications::CLUSTER_SLAVE, true,
       OvoTest::Execution::MessageBytes(kRequest, 3, request), true,
       "OVODetectVmLockOwnerMsg size mismatch; expected: " + std::to_string(request.size() + 4) + ", actual: 7"},
      {"a request for a path off the datastores", Ivex::Notifications::CLUSTER_SLAVE, true,
       OvoTest::Execution::MessageBytes(kRequest, OvoTest::Execution::LockOwnerRequestText("/etc/hosts")), true,
       "Bad vmId in OVODetectVmLockOwnerMsg; data: 10 /etc/hosts"},
      {"a short update", Ivex::Notifications::CLUSTER_MASTER, true, OvoTest::MsgBytes(10, kUpdate), true,
       "Short OVODetectVmLockOwnerUpdateMsg"},
      {"a request in election", Ivex::Notifications::CLUSTER_STARTUP, true,
       OvoTest::Execution::MessageBytes(kRequest, request), false,
       "Message is ignored because cluster is in election"},
      {"a request not from the master", Ivex::Notifications::CLUSTER_SLAVE, false,
       OvoTest::Execution::MessageBytes(kRequest, request), false,
       "Dropping OVODetectVmLockOwnerMsg from host-peer: not the connection to the current master"},
      {"an update not from a slave", Ivex::Notifications::CLUSTER_MASTER, false,
       OvoTest::Execution::MessageBytes(kUpdate, update), false,
       "Dropping message of type 36 from host-peer: not from a current slave"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(EnterState(c.state));
      PeerLink link("host-peer");
      cluster_->SetMaster(c.expectedPeer ? link.AsMaster() : Ref<Ivex::Cluster::MasterConnection>());
      if (c.expectedPeer) {
         AddSlave("host-peer", link);
      }
      OvoTest::WatchedLog log;
      link.Write(c.bytes);
      ASSERT_TRUE(log.WaitForText(c.logged)) << log.Text();
      if (c.closes) {
         EXPECT_TRUE(Eventually([&link]() { return link.Connection()->IsClosed(); }));
         continue;
      }
      // Nothing was done; the same connection carries the next message once
      // its peer is the one expected and the agent is slave.
      EXPECT_EQ(0, remediator_->GetPendingResponseCount());
      ASSERT_TRUE(EnterState(Ivex::Notifications::CLUSTER_SLAVE));
      cluster_->SetMaster(link.AsMaster());
      const int64_t start = clock_.GetMonotonicTimeMicros();
      const size_t before = DueAt(start + 10 * kSecond);
      link.Send(kRequest, request);
      ASSERT_TRUE(FirstResponseBatched(start, before));
      EXPECT_FALSE(link.Connection()->IsClosed());
      clock_.Advance(10 * kSecond);
      EXPECT_EQ(kUpdate, link.Read().type);
   }
}

} // namespace
