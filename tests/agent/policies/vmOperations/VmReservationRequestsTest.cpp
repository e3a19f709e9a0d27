#include "agent/policies/vmOperations/VmOperationsManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/interfaces/MsgConnection.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/VmReservationRequest.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/ComponentStates.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/MasterPeerTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/PeerLink.h"
#include "tests/support/TestClock.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/dakt/ReservationResultMessages.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/policies/TestClusterManager.h"
#include "tests/support/statechange/StateChangeDecoder.h"

using Ivex::VmReservationResult;
using Ivex::Notifications::VmReservationRequest;
using Lattix::Ref;
using OvoTest::Dakt::ResultBytes;
using OvoTest::Dakt::ResultText;
using OvoTest::Inventory::MasterPeer;
using namespace Ivex::Policies::VmOperations;

namespace {

const std::string kVmA = "/ulmo/volumes/ds1/a/a.cfg";
const std::string kVmB = "/ulmo/volumes/ds1/b/b.cfg";
const std::string kVmC = "/ulmo/volumes/ds1/c/c.cfg";
const char kNotTerminated[] = "com.quandrel.dw.HA.DaktNotTerminateVmWithInaccessibleDatastore";
const char kNotFromMaster[] = "Dropping OVOVmReservationResultMsg from 127.0.0.1 since it is not from the master";

size_t Occurrences(const std::string& text, const std::string& needle)
{
   size_t count = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
      ++count;
   }
   return count;
}

// The VM id as the result text carries it: length, one blank, the bytes.
std::string IdText(const std::string& vmId)
{
   return std::to_string(vmId.size()) + " " + vmId;
}

// A message 29 header with the total length given as it is, then the payload.
std::string Frame(int32_t totalLength, const std::string& payload)
{
   const int32_t type = 29;
   std::string bytes(8, '\0');
   std::memcpy(&bytes[0], &totalLength, 4);
   std::memcpy(&bytes[4], &type, 4);
   return bytes + payload;
}

// Component protection's settings per VM: the APD response of each VM
// ("restartConservative" unless the test says otherwise).
class FakeDaktProvider : public DaktConfigProvider, public Lattix::ObjectImpl {
public:
   using Settings = DaktConfigProvider::Settings;

   Ref<Settings> GetVmSettings(const std::string& vmId) override
   {
      Ref<Settings> settings(Settings::Create());
      auto found = apdResponses.find(vmId);
      settings->SetVmStorageProtectionForAPD(found != apdResponses.end() ? found->second : "restartConservative");
      settings->SetVmTerminateDelayForAPDSec(180);
      return settings;
   }
   bool IsDaktEnabled() override { return true; }
   bool IsApdResponseEnabled(const std::string&, const Ref<Settings>&) override { return true; }
   bool IsApdTerminateEnabled(const std::string&, const Ref<Settings>&) override { return true; }
   bool IsPdlTerminateEnabled(const std::string&, const Ref<Settings>&) override { return true; }
   bool IsReservationNotNeeded(const std::string&, const Ref<Settings>&) override { return false; }

   std::map<std::string, std::string> apdResponses;
};

// The manager whose HandleReservationResultMsg gets message 29 in this process.
std::mutex currentLock;
Ref<VmOperationsManager> current;

void SetCurrent(const Ref<VmOperationsManager>& manager)
{
   std::lock_guard<std::mutex> guard(currentLock);
   current = manager;
}

// The component-protection manager of a host on the real inventory: requests
// leave as message 28 to the test master's end of a loopback TLS link (on a
// slave) and are published here; answers come back as message 29 over real
// TLS, or straight into ApplyReservationResults.
class VmReservationRequestsTest : public OvoTest::Inventory::InventoryFixture {
protected:
   static void SetUpTestSuite()
   {
      InventoryFixture::SetUpTestSuite();
      OvoTest::StartPeerLinkTransport();
      RegisterMsgTypeListener(29, [](MsgConnection* connection, MsgLib::Msg* message) {
         Ref<VmOperationsManager> manager;
         {
            std::lock_guard<std::mutex> guard(currentLock);
            manager = current;
         }
         if (manager) {
            manager->HandleReservationResultMsg(connection, message);
         }
      });
   }

   VmReservationRequestsTest()
   {
      cluster_->SetHostId("host-own");
      Ivex::Cluster::SetClusterManager(cluster_);
      manager_->updateQueue->Start(true);
      events_->Install();
      operations_->SetDaktConfigProvider(provider_);
      SetCurrent(operations_);
   }
   ~VmReservationRequestsTest() override
   {
      SetCurrent(nullptr);
      events_->Uninstall();
   }

   // The VM's terminate waiting for its reservation, as the pending-work
   // visitor leaves it; the table's state for the VM.
   Ref<TerminateState> Waiting(const std::string& vmId)
   {
      Ref<MonitorComponentState> health(new MonitorComponentState(vmId));
      health->_configProvider = provider_;
      Ref<TerminateState> terminate(new TerminateState(vmId, true, health));
      terminate->StartReservationRequest();
      YoxMutex::ScopedLock hold(operations_->_lock.Get());
      operations_->_vmOpTable->_table[vmId] = terminate;
      return terminate;
   }
   std::map<std::string, Ref<TerminateState>> Request(const std::vector<std::string>& vmIds)
   {
      std::map<std::string, Ref<TerminateState>> requests;
      for (const std::string& vmId : vmIds) {
         requests[vmId] = Waiting(vmId);
      }
      operations_->PerformVmReservationRequest(requests);
      return requests;
   }
   std::vector<std::string> Pending()
   {
      YoxMutex::ScopedLock hold(operations_->_lock.Get());
      std::vector<std::string> vmIds;
      for (const auto& entry : operations_->_daktReservationRequests) {
         vmIds.push_back(entry.first);
      }
      std::sort(vmIds.begin(), vmIds.end());
      return vmIds;
   }
   // Starts over with no request and an empty table.
   void Clear()
   {
      YoxMutex::ScopedLock hold(operations_->_lock.Get());
      operations_->_daktReservationRequests.clear();
      operations_->_vmOpTable->_table.clear();
   }
   void Apply(const std::vector<VmReservationResult::Entry>& entries)
   {
      Ref<VmReservationResult> results(new VmReservationResult());
      results->entries = entries;
      operations_->ApplyReservationResults(results);
   }
   // The requests that reached the master, in order: "<vm id>=<type>@<host id>".
   std::vector<std::string> SentToMaster(MasterPeer& master)
   {
      Drain();
      std::vector<std::string> sent;
      for (const OvoTest::StateChange::DecodedMessage& message : master.ReadUntilMarker()) {
         EXPECT_EQ(28, message.type);
         EXPECT_TRUE(message.record.ok);
         sent.push_back(message.record.Get("entry") + "@" + message.record.Get("hostId"));
      }
      std::sort(sent.begin(), sent.end());
      return sent;
   }
   static std::string LineLevel(OvoTest::WatchedLog& log, const std::string& text)
   {
      const std::string line = log.LineWith(text);
      for (const char* level : {"error", "warning", "info", "verbose", "trivia"}) {
         if (line.find(std::string(" ") + level + " ") != std::string::npos) {
            return level;
         }
      }
      return "(no line)";
   }

   Ref<OvoTest::TestClusterManager> cluster_{new OvoTest::TestClusterManager()};
   Ref<OvoTest::RecordingEventManager> events_{new OvoTest::RecordingEventManager()};
   Ref<FakeDaktProvider> provider_{new FakeDaktProvider()};
   Ref<VmOperationsManager> operations_{new VmOperationsManager(nullptr)};
   OvoTest::RaisedLogLevel level_{Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA};
};

// The master's writer and this reader agree on the text (a 29-byte VM id, no
// blank between it and the result), and the message the writer frames is
// applied when it arrives from the master.
TEST_F(VmReservationRequestsTest, TheMastersMessageReadsBackAndIsApplied)
{
   const std::string vmId = "/ulmo/volumes/ds1/vm/abcd.cfg";
   ASSERT_EQ(29u, vmId.size());
   VmReservationResult written;
   written.entries.push_back({vmId, VmReservationResult::NOT_ENOUGH_RESOURCE, 42});
   const std::string text = Ivex::Dakt::DaktVmReservationManagerImpl::MakeReservationResultText(written);
   EXPECT_EQ("1 29 " + vmId + "1 42 ", text);
   Ref<VmReservationResult> read;
   ASSERT_TRUE(VmOperationsManager::DeserializeVmReservationResult(text, read));
   ASSERT_EQ(1u, read->entries.size());
   EXPECT_EQ(vmId, read->entries[0].vmId);
   EXPECT_EQ(1, read->entries[0].result);
   EXPECT_EQ(42, read->entries[0].requestIssueTime);

   MasterPeer master;
   ASSERT_TRUE(master.Connection());
   cluster_->SetMaster(master.Connection());
   Ref<TerminateState> terminate = Request({vmId}).at(vmId);
   OvoTest::WatchedLog log;
   Ref<MsgLib::Msg> message = Ivex::Dakt::DaktVmReservationManagerImpl::MakeReservationResultMsg(written);
   master.Write(std::string(message->GetBuffer(), static_cast<size_t>(message->GetLength())));
   ASSERT_TRUE(log.WaitForText("Result of VM reservation for VM " + vmId + ": 1"));
   EXPECT_EQ("trivia", LineLevel(log, "Received a message from 127.0.0.1"));
   EXPECT_TRUE(Pending().empty());
   EXPECT_EQ(TerminateState::FINISHED, terminate->progress);
   EXPECT_EQ(1u, events_->Count(kNotTerminated));
}

// Each malformed message is logged and dropped with every request still
// pending; a short text is read as far as it goes, and an answer for a VM
// without a request is ignored. All over one real connection from the master.
TEST_F(VmReservationRequestsTest, MalformedResultsAreDroppedWithTheRequestsKept)
{
   MasterPeer master;
   ASSERT_TRUE(master.Connection());
   cluster_->SetMaster(master.Connection());
   const std::string good = ResultText({{kVmA, 0, 1}});
   const int32_t goodLength = static_cast<int32_t>(good.size());
   const std::vector<std::string> both = {kVmA, kVmB};
   struct Case {
      const char* name;
      std::string bytes;
      std::string logged;
      const char* level;
      std::vector<std::string> pendingAfter;
      // The results the pending requests received.
      std::vector<std::string> applied;
   };
   const Case cases[] = {
      {"three payload bytes", Frame(11, "abc"), "Short OVOVmReservationResultMsg", "error", both, {}},
      {"text length one short",
       OvoTest::StateChange::MessageBytes(12 + goodLength, 29, goodLength - 1, good),
       "Expected OVOVmReservationResultMsg length of " + std::to_string(goodLength + 3) + ", but got " +
          std::to_string(goodLength + 4),
       "error", both, {}},
      {"no entries", ResultBytes("0 "), "Deserializing OVOVmReservationResultMsg failed", "error", both, {}},
      {"negative count", ResultBytes("-1 " + IdText(kVmA) + "0 1 "), "Deserializing OVOVmReservationResultMsg failed",
       "error", both, {}},
      {"result not a number", ResultBytes("2 " + IdText(kVmB) + "1 1 " + IdText(kVmA) + "x 1 "),
       "Deserializing OVOVmReservationResultMsg failed", "error", both, {}},
      {"issue time not a number", ResultBytes("1 " + IdText(kVmA) + "0 x "),
       "Deserializing OVOVmReservationResultMsg failed", "error", both, {}},
      {"text ends inside the second entry", ResultBytes("2 " + IdText(kVmA) + "0 1 " + IdText(kVmB).substr(0, 8)),
       "Deserializing OVOVmReservationResultMsg failed", "error", both, {}},
      {"text ends before the second issue time", ResultBytes("2 " + IdText(kVmA) + "0 1 " + IdText(kVmB) + "0"),
       "Deserializing OVOVmReservationResultMsg failed", "error", both, {}},
      {"two announced, one present", ResultBytes("2 " + IdText(kVmA) + "1 7 "),
       "Result of VM reservation for VM " + kVmA + ": 1", "verbose", {kVmB}, {kVmA + ": 1"}},
      {"one VM twice", ResultBytes(ResultText({{kVmA, 1, 1}, {kVmA, 0, 2}})),
       "Can't find cached vmId " + kVmA + ", ignore", "warning", {kVmB}, {kVmA + ": 1"}},
      {"a VM without a request", ResultBytes(ResultText({{kVmC, 0, 1}})),
       "Can't find cached vmId " + kVmC + ", ignore", "warning", both, {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Clear();
      std::map<std::string, Ref<TerminateState>> states = Request(both);
      OvoTest::WatchedLog log;
      master.Write(c.bytes);
      // Logged last (a drop) or under the manager's lock, which Pending waits for.
      ASSERT_TRUE(log.WaitForText(c.logged));
      EXPECT_EQ(c.level, LineLevel(log, c.logged));
      EXPECT_EQ(c.pendingAfter, Pending());
      std::vector<std::string> applied;
      for (const std::string& vmId : both) {
         for (const char* result : {": 0", ": 1", ": 2", ": 3"}) {
            const std::string line = "Result of VM reservation for VM " + vmId + result;
            for (size_t n = Occurrences(log.Text(), line); n > 0; --n) {
               applied.push_back(vmId + result);
            }
         }
         if (std::find(c.applied.begin(), c.applied.end(), vmId + ": 1") == c.applied.end()) {
            EXPECT_EQ(TerminateState::REQUESTRESERVATION, states.at(vmId)->progress) << vmId;
         } else {
            EXPECT_EQ(TerminateState::FINISHED, states.at(vmId)->progress) << vmId;
         }
      }
      EXPECT_EQ(c.applied, applied);
   }
   EXPECT_EQ(0u, events_->Count("com.quandrel.dw.HA.DaktTerminatingVm"));
}

// Message 29 counts only from this host's current master while it is a
// slave; from anyone else it is dropped with the request kept, so no member
// can have another host's VM terminated without a reservation.
TEST_F(VmReservationRequestsTest, ResultsCountOnlyFromTheCurrentMaster)
{
   MasterPeer master;
   OvoTest::PeerLink other("host-other");
   ASSERT_TRUE(master.Connection());
   ASSERT_NE(nullptr, other.Connection());
   struct Case {
      const char* name;
      bool fromMaster;
      // Whether this host is a slave of the master link (else it is the master).
      bool slave;
      bool applied;
   };
   const Case cases[] = {
      {"another member, while a slave", false, true, false},
      {"the former master, while this host is the master", true, false, false},
      {"the master, while a slave", true, true, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Clear();
      cluster_->SetMaster(c.slave ? master.Connection() : Ref<Ivex::Cluster::MasterConnection>());
      Ref<TerminateState> terminate = Request({kVmA}).at(kVmA);
      OvoTest::WatchedLog log;
      const std::string granted = ResultBytes(ResultText({{kVmA, VmReservationResult::ENOUGH_RESOURCE, 1}}));
      if (c.fromMaster) {
         master.Write(granted);
      } else {
         other.Write(granted);
      }
      if (c.applied) {
         ASSERT_TRUE(log.WaitForText("Result of VM reservation for VM " + kVmA + ": 0"));
         EXPECT_TRUE(Pending().empty());
         EXPECT_EQ(TerminateState::READY, terminate->progress);
      } else {
         ASSERT_TRUE(log.WaitForText(kNotFromMaster));
         EXPECT_EQ("error", LineLevel(log, kNotFromMaster));
         EXPECT_EQ(std::vector<std::string>{kVmA}, Pending());
         EXPECT_EQ(TerminateState::REQUESTRESERVATION, terminate->progress);
      }
   }
}

// Each request leaves once as message 28 (slave) and is published here; a new
// master, in either role, gets every pending request again; Startup and
// IsolatedMaster leave them alone; Uninitialized drops them.
TEST_F(VmReservationRequestsTest, PendingRequestsFollowRoleChanges)
{
   MasterPeer master;
   ASSERT_TRUE(master.Connection());
   cluster_->SetMaster(master.Connection());
   auto published = Listen<VmReservationRequest>();
   OvoTest::WatchedLog log;
   operations_->PerformVmReservationRequest({});
   EXPECT_EQ("trivia", LineLevel(log, "No VMs need request reservation"));
   Request({kVmA, kVmB, kVmC});
   const std::vector<std::string> all = {kVmA + "=2@host-own", kVmB + "=2@host-own", kVmC + "=2@host-own"};
   EXPECT_EQ(all, SentToMaster(master));
   ASSERT_EQ(3u, published->Dispatches().size());
   for (const auto& dispatch : published->Dispatches()) {
      ASSERT_EQ(1u, dispatch.changes.size());
      EXPECT_EQ(clock_.GetMonotonicTimeMicros(), dispatch.changes[0]->issueTime);
      EXPECT_EQ("host-own", dispatch.changes[0]->hostId);
   }
   EXPECT_EQ(3u, Occurrences(log.Text(), "to _daktReservationRequests"));
   EXPECT_EQ("info", LineLevel(log, "Requesting reservation on a list of 3 VMs"));

   const std::string resend =
      "There is a new master elected. Resend all the pending 3 reservation requests to the new master";
   struct Case {
      const char* name;
      int32_t state;
      bool slave;
      std::vector<std::string> sent;
      size_t published;
      size_t pendingAfter;
      std::string logged;
   };
   const Case cases[] = {
      {"a new master of this slave", Ivex::Notifications::CLUSTER_SLAVE, true, all, 3, 3, resend},
      {"this host the new master", Ivex::Notifications::CLUSTER_MASTER, false, {}, 3, 3, resend},
      {"startup", Ivex::Notifications::CLUSTER_STARTUP, false, {}, 0, 3, ""},
      {"isolated master", Ivex::Notifications::CLUSTER_ISOLATED_MASTER, false, {}, 0, 3, ""},
      {"uninitialized", Ivex::Notifications::CLUSTER_UNINITIALIZED, false, {}, 0, 0,
       "Host is in Uninitailized state. Remove all the pending 3 requests"},
      {"a new master with nothing pending", Ivex::Notifications::CLUSTER_SLAVE, true, {}, 0, 0, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t before = published->Dispatches().size();
      cluster_->SetMaster(c.slave ? master.Connection() : Ref<Ivex::Cluster::MasterConnection>());
      OvoTest::CapturedLog caseLog;
      operations_->HandleClusterStateChange(c.state);
      EXPECT_EQ(c.sent, SentToMaster(master));
      EXPECT_EQ(c.published, published->Dispatches().size() - before);
      EXPECT_EQ(c.pendingAfter, Pending().size());
      if (!c.logged.empty()) {
         EXPECT_NE(std::string::npos, caseLog.Text().find(c.logged));
      }
      EXPECT_EQ(c.published, Occurrences(caseLog.Text(), "Resend reservation request for VM "));
   }
}

// Without an inventory the request cannot leave: it is logged and stays
// pending, and the next master gets it.
TEST_F(VmReservationRequestsTest, ARequestThatCannotLeaveStaysPendingForTheNextMaster)
{
   MasterPeer master;
   ASSERT_TRUE(master.Connection());
   cluster_->SetMaster(master.Connection());
   OvoTest::WatchedLog log;
   Ivex::Inventory::SetInventoryManager(Ref<Ivex::Inventory::InventoryManager>());
   Request({kVmA});
   Ivex::Inventory::SetInventoryManager(manager_);
   EXPECT_EQ("error", LineLevel(log, "No inventory to send the reservation request for VM " + kVmA));
   EXPECT_EQ(std::vector<std::string>{kVmA}, Pending());
   EXPECT_TRUE(SentToMaster(master).empty());
   operations_->HandleClusterStateChange(Ivex::Notifications::CLUSTER_SLAVE);
   EXPECT_EQ(std::vector<std::string>{kVmA + "=2@host-own"}, SentToMaster(master));
   EXPECT_EQ(std::vector<std::string>{kVmA}, Pending());
}

// A pending request does not keep its manager: released with a request
// outstanding, the manager frees its table and the request's state, and the
// answer that arrives afterwards reaches only the manager now listening.
TEST_F(VmReservationRequestsTest, AManagerReleasedWithARequestPendingIsFreed)
{
   MasterPeer master;
   ASSERT_TRUE(master.Connection());
   cluster_->SetMaster(master.Connection());
   Ref<TerminateState> terminate = Request({kVmA}).at(kVmA);
   ASSERT_EQ(std::vector<std::string>{kVmA}, Pending());
   Ref<VmOpTable> table = operations_->_vmOpTable;
   SetCurrent(nullptr);
   operations_ = nullptr;
   // The manager was the table's only other holder, and the table and the
   // request the state's.
   EXPECT_EQ(1, table->GetRefCount());
   table = nullptr;
   EXPECT_EQ(1, terminate->GetRefCount());

   operations_ = new VmOperationsManager(nullptr);
   SetCurrent(operations_);
   OvoTest::WatchedLog log;
   master.Write(ResultBytes(ResultText({{kVmA, VmReservationResult::ENOUGH_RESOURCE, 1}})));
   ASSERT_TRUE(log.WaitForText("Can't find cached vmId " + kVmA + ", ignore"));
   EXPECT_EQ(TerminateState::REQUESTRESERVATION, terminate->progress);
}

// An isolated host sends nothing and answers every request itself with
// UNKNOWN_RESOURCE in the same pass: only an aggressive restart goes on.
TEST_F(VmReservationRequestsTest, AnIsolatedHostAnswersItselfWithoutSending)
{
   MasterPeer master;
   ASSERT_TRUE(master.Connection());
   cluster_->SetMaster(master.Connection());
   cluster_->SetIsolated(true);
   provider_->apdResponses[kVmA] = "restartAggressive";
   auto published = Listen<VmReservationRequest>();
   OvoTest::CapturedLog log;
   std::map<std::string, Ref<TerminateState>> states = Request({kVmA, kVmB});
   EXPECT_EQ(TerminateState::READY, states.at(kVmA)->progress);
   EXPECT_EQ(TerminateState::FINISHED, states.at(kVmB)->progress);
   EXPECT_TRUE(Pending().empty());
   for (const std::string& vmId : {kVmA, kVmB}) {
      EXPECT_NE(std::string::npos,
                log.Text().find("Local host is isolated. Return UNKNOWN_RESOURCE for VM " + vmId));
      EXPECT_NE(std::string::npos, log.Text().find("Result of VM reservation for VM " + vmId + ": 2"));
   }
   EXPECT_TRUE(SentToMaster(master).empty());
   EXPECT_TRUE(published->Dispatches().empty());
   EXPECT_TRUE(operations_->_rescanCallback->IsPending());
}

// What each result does to the waiting terminate: 0 grants; 2 grants only a
// "restartAggressive" VM; 1 and 3 fail, 3 counting as an attempt.
TEST_F(VmReservationRequestsTest, EachResultGrantsOrFailsTheReservation)
{
   struct Case {
      int32_t result;
      const char* apdResponse;
      TerminateState::TerminateProgressType progress;
      int32_t terminateCount;
      size_t notTerminatedEvents;
   };
   const Case cases[] = {
      {VmReservationResult::ENOUGH_RESOURCE, "restartConservative", TerminateState::READY, 0, 0},
      {VmReservationResult::UNKNOWN_RESOURCE, "restartAggressive", TerminateState::READY, 0, 0},
      {VmReservationResult::UNKNOWN_RESOURCE, "restartConservative", TerminateState::FINISHED, 0, 1},
      {VmReservationResult::NOT_ENOUGH_RESOURCE, "restartAggressive", TerminateState::FINISHED, 0, 1},
      {VmReservationResult::INVALID_REQUEST, "restartConservative", TerminateState::FINISHED, 1, 0},
   };
   int index = 0;
   for (const Case& c : cases) {
      const std::string vmId = "/ulmo/volumes/ds1/r" + std::to_string(++index) + "/r.cfg";
      SCOPED_TRACE(vmId + " " + std::to_string(c.result) + " " + c.apdResponse);
      provider_->apdResponses[vmId] = c.apdResponse;
      const size_t eventsBefore = events_->Count(kNotTerminated);
      Ref<TerminateState> terminate = Request({vmId}).at(vmId);
      Apply({{vmId, c.result, 1}});
      EXPECT_EQ(c.progress, terminate->progress);
      EXPECT_EQ(c.terminateCount, terminate->healthState->terminateCount);
      EXPECT_EQ(c.notTerminatedEvents, events_->Count(kNotTerminated) - eventsBefore);
      EXPECT_TRUE(Pending().empty());
   }
   EXPECT_TRUE(operations_->_rescanCallback->IsPending());
}

// Answers are matched by VM id: a newer request takes the first answer and
// the next finds none; an answer reaches only the state its request was made
// for; the end of component monitoring drops the request.
TEST_F(VmReservationRequestsTest, AnswersGoToTheRequestPendingForTheVm)
{
   Ref<TerminateState> first = Request({kVmA}).at(kVmA);
   OvoTest::WatchedLog log;
   Ref<TerminateState> second = Request({kVmA}).at(kVmA);
   const std::string overwrite = "VM " + kVmA + " already in _daktReservationRequests. Overwrite with the new request";
   EXPECT_EQ("error", LineLevel(log, overwrite));
   Apply({{kVmA, VmReservationResult::ENOUGH_RESOURCE, 1}, {kVmA, VmReservationResult::NOT_ENOUGH_RESOURCE, 2}});
   EXPECT_EQ(TerminateState::READY, second->progress);
   EXPECT_EQ(TerminateState::REQUESTRESERVATION, first->progress);
   EXPECT_EQ(1u, Occurrences(log.Text(), "Can't find cached vmId " + kVmA + ", ignore"));
   EXPECT_TRUE(Pending().empty());

   // The VM's state moved on to a newer terminate: the old request's answer
   // leaves it waiting and ends the request.
   Ref<TerminateState> old = Request({kVmB}).at(kVmB);
   Ref<TerminateState> newer = Waiting(kVmB);
   Apply({{kVmB, VmReservationResult::ENOUGH_RESOURCE, 1}});
   EXPECT_EQ(TerminateState::REQUESTRESERVATION, newer->progress);
   EXPECT_TRUE(Pending().empty());

   Request({kVmC});
   EXPECT_EQ(std::vector<std::string>{kVmC}, Pending());
   operations_->MonitorComponent(kVmC, Storage, Unmonitored);
   EXPECT_TRUE(Pending().empty());
}

// The reservation side's integrity checks are fatal.
TEST(VmReservationRequestsDeathTest, BrokenInvariantsAreFatal)
{
   OvoTest::YoxThreadContext thread;
   OvoTest::TestClock clock;
   Ref<VmOperationsManager> operations(new VmOperationsManager(nullptr));
   auto waiting = [](const std::string& vmId) {
      return Ref<TerminateState>(new TerminateState(vmId, true, new MonitorComponentState(vmId)));
   };
   // kVmA pending with the operation given, then an answer for it.
   auto answerPendingAs = [&](const Ref<VmOperationsManager::RequestVmReservationOperation>& operation) {
      {
         YoxMutex::ScopedLock hold(operations->_lock.Get());
         operations->_daktReservationRequests[kVmA] = operation;
      }
      Ref<VmReservationResult> results(new VmReservationResult());
      results->entries.push_back({kVmA, VmReservationResult::ENOUGH_RESOURCE, 1});
      operations->ApplyReservationResults(results);
   };
   struct Case {
      const char* name;
      std::function<void()> run;
   };
   const std::vector<Case> cases = {
      {"a result without the lock",
       [&] { operations->OnReservationResult(kVmA, waiting(kVmA), VmReservationResult::ENOUGH_RESOURCE); }},
      {"no results", [&] { operations->ApplyReservationResults(Ref<VmReservationResult>()); }},
      {"a pending entry without an operation", [&] { answerPendingAs(nullptr); }},
      {"a pending entry of another VM",
       [&] {
          answerPendingAs(
             new VmOperationsManager::RequestVmReservationOperation(kVmB, waiting(kVmB), nullptr, nullptr));
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OVO_EXPECT_PANIC(c.run(), "ASSERT agent/policies/vmOperations/VmReservationRequests.cpp");
   }
}

} // namespace
