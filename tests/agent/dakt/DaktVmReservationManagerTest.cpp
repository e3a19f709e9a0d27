/*
 * Drives the reservation manager through its public calls, with recording fakes in place of
 * placement, the cluster and the policy, and a clock that moves only when a test advances it. A
 * request is recorded, reaches the placement fake in a batch after 30 s, and is then answered by
 * the test itself, which plays placement's part by calling ProcessRecommendation or
 * ProcessFailedReservation. Both fill a map of results by requesting host, which
 * SendReservationResults delivers. The fakes also note whether they were called with a named mutex
 * held, and tests check that they were not.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/placement/PlacementFaults.h"
#include "agent/interfaces/PlacementTypes.h"
#include "common/YoxMutex.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/PeerLink.h"
#include "tests/support/TestClock.h"
#include "tests/support/dakt/RecordingDaktPolicy.h"
#include "tests/support/dakt/ReservationResultMessages.h"
#include "tests/support/execution/RecordingPlacement.h"

using Ivex::VmReservationResult;
using Ivex::Dakt::DaktVmReservationManagerImpl;
using Lattix::Ref;

namespace {

// The clock and the issue times count in microseconds, so the 30 s batch delay is 30 * kSecond =
// 30000000.
constexpr int64_t kSecond = 1000000;

// Whether the calling thread holds a named mutex (the reservation lock among them).
bool AnyLockHeld()
{
   // Only YoxMutex locks are counted. The fakes call this while they hold their own std::mutex,
   // and that must not show up here.
   return !YoxMutex::NoneHeldByCurrentThread();
}

// Whether a line of the log holds the text at the level ("error", "warning", ...).
bool LoggedAt(const std::string& log, const std::string& level, const std::string& text)
{
   // Goes through the log line by line, because the text, the level and the subsystem must stand
   // on the same line; a search of the whole log could find them on three different ones.
   size_t start = 0;
   while (start < log.size()) {
      size_t end = log.find('\n', start);
      // A last line without a line break ends at the end of the log; start then becomes size + 1
      // and the loop stops.
      end = end == std::string::npos ? log.size() : end;
      const std::string line = log.substr(start, end - start);
      // The spaces around the level keep "error" from matching inside a longer word such as
      // "errors".
      if (line.find(text) != std::string::npos && line.find(" " + level + " ") != std::string::npos &&
          line.find("sub=Dakt") != std::string::npos) {
         return true;
      }
      start = end + 1;
   }
   return false;
}

// Stands in for placement and records what it is given instead of placing anything. Tests compare
// the batches with what they requested, and use the count of capacity changes to see how many
// reservations were removed.
class BatchRecordingPlacement : public OvoTest::RecordingPlacement {
public:
   void AddVmsToPlace(const VmTypes& vms) override
   {
      std::lock_guard<std::mutex> guard(batchLock);
      // Once set, the flag stays set, so a single call under a named mutex is still visible when a
      // test looks at the end.
      heldLock = heldLock || AnyLockHeld();
      batches.push_back(vms);
   }
   void OnHostStateChanges(const std::vector<Ref<Ivex::Notifications::HostStateChange>>& changes) override
   {
      std::lock_guard<std::mutex> guard(batchLock);
      heldLock = heldLock || AnyLockHeld();
      // Counts changes, not notifications: one notification with two capacity increases adds 2.
      for (const auto& change : changes) {
         if (change->capacityIncreased) {
            ++capacityChanges;
         }
      }
   }
   std::vector<VmTypes> Batches()
   {
      // Returns a copy made under the lock, so the caller can compare it at leisure while later
      // batches are added to the member.
      std::lock_guard<std::mutex> guard(batchLock);
      return batches;
   }
   int CapacityChanges()
   {
      std::lock_guard<std::mutex> guard(batchLock);
      return capacityChanges;
   }
   bool HeldLock()
   {
      std::lock_guard<std::mutex> guard(batchLock);
      return heldLock;
   }

private:
   std::mutex batchLock;
   std::vector<VmTypes> batches;
   int capacityChanges = 0;
   bool heldLock = false;
};

// A slave record on the agent's end of a loopback TLS link, or one whose
// send throws as a dropped connection does.
class LinkSlave : public Ivex::Cluster::RemoteHost {
public:
   LinkSlave(const std::string& id, MsgConnection* connection) : id(id), connection(connection) {}
   void Send(const Ref<MsgLib::Msg>& message) override
   {
      // Noted before the throw below, so a slave with a broken link records a held lock too.
      heldLock = heldLock || AnyLockHeld();
      // A null connection is how a test asks for a slave whose send fails.
      if (connection == nullptr) {
         throw Lattix::Exception("connection closed");
      }
      connection->Send(message);
   }
   std::string GetHostId() override { return id; }

   std::string id;
   Ref<MsgConnection> connection;
   bool heldLock = false;
};

// Tells the manager who it is and which slaves exist. This decides where a result goes: to the
// local policy for hostId, over the link for a host in slaves, and to an abort for a host that is
// in neither.
class ScriptedClusterManager : public OvoTest::IdleClusterManager {
public:
   void GetHostId(std::string& out) override
   {
      std::lock_guard<std::mutex> guard(lock);
      heldLock = heldLock || AnyLockHeld();
      out = hostId;
   }
   void GetSlaves(std::map<std::string, Ref<Ivex::Cluster::RemoteHost>>& out) override
   {
      std::lock_guard<std::mutex> guard(lock);
      heldLock = heldLock || AnyLockHeld();
      // Copies the map, so the manager works on a snapshot and a test may replace slaves
      // afterwards.
      out = slaves;
   }

   // Public because a test takes it to fill slaves. It is not recursive: a test must release it
   // before it calls into the manager, which comes back through GetHostId and GetSlaves.
   std::mutex lock;
   std::string hostId = "host-master";
   std::map<std::string, Ref<Ivex::Cluster::RemoteHost>> slaves;
   bool heldLock = false;
};

// Gives each test its own manager, fakes and empty inventory, and leaves the manager in the master
// role. The helpers below cover the usual steps: put a VM in the inventory, request, reserve,
// change the role and dump.
class DaktVmReservationManagerTest : public ::testing::Test {
protected:
   // The API types: faults made with Create() answer their type only once
   // the type system is built.
   static void SetUpTestSuite() { OvoTest::Inventory::StartInventoryProcess(); }
   void SetUp() override
   {
      // The fakes are registered before the role change, so whatever the manager looks up on
      // becoming master already finds them.
      Ivex::Placement::SetPlacementManager(placement);
      Ivex::Cluster::SetClusterManager(cluster);
      Ivex::Policies::SetDaktReservationReceiver(policy);
      Ivex::Inventory::SetInventoryManager(inventory);
      SetRole(Ivex::Notifications::CLUSTER_MASTER);
   }
   void TearDown() override
   {
      // These slots are shared by the whole process. Clearing them keeps the next test from
      // reaching this test's fakes.
      Ivex::Placement::SetPlacementManager(nullptr);
      Ivex::Cluster::SetClusterManager(nullptr);
      Ivex::Policies::SetDaktReservationReceiver(nullptr);
      Ivex::Inventory::SetInventoryManager(Ref<Ivex::Inventory::InventoryManager>());
   }

   // A VM in the inventory's tables, listed on the given hosts.
   Ref<Ivex::Inventory::Vm> AddVm(const std::string& vmId, int32_t powerState,
                                  const std::vector<std::string>& hostKeys = {"host-a"})
   {
      Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm(vmId));
      vm->powerState = powerState;
      // Both tables change under the inventory lock, so a reader that takes it sees the VM in
      // vmsByHost and in vms, or in neither.
      YoxMutex::ScopedLock hold(inventory->inventoryLock.Get());
      for (const std::string& hostKey : hostKeys) {
         // The number comes from the table size before this VM is added: the first VM gets "vm-1",
         // the second "vm-2". A VM on several hosts gets the same name on each of them, since vms
         // grows only after the loop.
         vm->hostMoIds[hostKey] = "vm-" + std::to_string(inventory->vms.size() + 1);
         inventory->vmsByHost[hostKey].insert(vm);
      }
      inventory->vms[vmId] = vm;
      return vm;
   }

   // A reservation of the type for vm, requested by host.
   void Reserve(const std::string& vm, int32_t type, const std::string& host = "host-a")
   {
      // Request and answer follow each other without the 30 s wait: a recorded request is enough
      // for ProcessRecommendation, whether or not its batch has been handed over. The answer lands
      // under the requesting host, and "host-x" becomes the host that holds the reservation.
      manager->ProcessReservationRequest({{vm, type}}, host, 1);
      DaktVmReservationManagerImpl::ReservationResults results;
      manager->ProcessRecommendation(vm, "host-x", Ivex::Placement::PlacementTypeName(type), results);
      // A fatal assertion in a helper ends only the helper. The test goes on, with the failure
      // recorded.
      ASSERT_EQ(1u, results.count(host)) << vm;
   }

   static Ref<Ivex::PlacementRequest> MakeRequest(const std::vector<std::pair<std::string, std::string>>& entries)
   {
      // Keeps the order of the entries and does not look for duplicates, so a test can list one VM
      // twice with different types.
      Ref<Ivex::PlacementRequest> request(Ivex::PlacementRequest::Create());
      Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> array(Ivex::PlacementRequestEntry::CreateArray());
      for (const auto& entry : entries) {
         Ref<Ivex::PlacementRequestEntry> made(Ivex::PlacementRequestEntry::Create());
         made->SetVmCfgPath(entry.first);
         made->SetTypeField(entry.second);
         array->Append(made.Get());
      }
      request->SetEntries(array.Get());
      return request;
   }

   Ivex::Dakt::DaktVmReservationManager::ReservationMap Reservations()
   {
      // Holds granted reservations only. A request that is still waiting for an answer does not
      // appear here, but it does appear in Dump().
      Ivex::Dakt::DaktVmReservationManager::ReservationMap reservations;
      manager->GetReservations(reservations);
      return reservations;
   }

   void SetRole(int32_t state)
   {
      // Goes through the manager's own notification handler, as a real role change would. Tests
      // with a table of cases switch to slave and then to master to begin a case without the
      // records of the last one.
      Ref<Ivex::Notifications::ClusterStateChange> change(new Ivex::Notifications::ClusterStateChange(state));
      Ref<Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>(change));
      manager->Handle(notification.Get());
   }

   // Requests vm with type from host and hands the batch to placement.
   void RequestAndBatch(const std::string& vm, int32_t type, const std::string& host, int64_t issueTime)
   {
      // issueTime is only a number carried in the request and returned with the answer. It is
      // independent of the test clock, so a test can make two requests look minutes apart without
      // advancing that far.
      manager->ProcessReservationRequest({{vm, type}}, host, issueTime);
      clock.Advance(30 * kSecond);
   }

   std::string Dump()
   {
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      Ref<Ivex::Notifications::DumpStateChange> change(new Ivex::Notifications::DumpStateChange());
      // The manager writes its part of the dump into this writer. The handler has finished when
      // Handle returns, as the text is read right after it.
      change->writer = writer.Get();
      Ref<Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>(change));
      manager->Handle(notification.Get());
      return writer->GetString();
   }

   // Declared first, so the clock is built before the manager and destroyed after it, and outlives
   // whatever timers the manager has on it.
   OvoTest::TestClock clock;
   Ref<BatchRecordingPlacement> placement{new BatchRecordingPlacement()};
   Ref<ScriptedClusterManager> cluster{new ScriptedClusterManager()};
   Ref<OvoTest::RecordingDaktPolicy> policy{new OvoTest::RecordingDaktPolicy()};
   Ref<Ivex::Inventory::InventoryManagerImpl> inventory{new Ivex::Inventory::InventoryManagerImpl()};
   Ref<DaktVmReservationManagerImpl> manager{new DaktVmReservationManagerImpl()};
};

using OvoTest::Dakt::ResultEntry;

// The wire example: one entry, a VM id of 29 bytes, result 1, issue time 42.
const std::string kExampleVm = "/ulmo/volumes/ds1/vm1/vm1.cfg";

TEST(DaktReservationResultText, MatchesTheWireExample)
{
   // The expected text below has the length 29 written out, so a changed example path fails here
   // first, where the reason is plain.
   ASSERT_EQ(29u, kExampleVm.size());
   VmReservationResult result;
   // The fields are the VM id, the result and the issue time of the request; NOT_ENOUGH_RESOURCE
   // goes out as 1.
   result.entries.push_back({kExampleVm, VmReservationResult::NOT_ENOUGH_RESOURCE, 42});
   const std::string text = DaktVmReservationManagerImpl::MakeReservationResultText(result);
   // The text is the entry count, then for each entry the id length, the id, the result and the
   // issue time. No space stands between the id and the result, so a reader needs the 29 to know
   // that the id ends at ".cfg" and that the 1 is the result. The space at the end belongs to the
   // format.
   EXPECT_EQ("1 29 " + kExampleVm + "1 42 ", text);
   // The helper's encoder has to agree with the literal as well, so the two sides cannot drift
   // apart together.
   EXPECT_EQ(OvoTest::Dakt::ResultText({{kExampleVm, 1, 42}}), text);

   Ref<MsgLib::Msg> message = DaktVmReservationManagerImpl::MakeReservationResultMsg(result);
   // Built with an explicit length, because a message may hold zero bytes and a plain C string
   // would end at the first one.
   const std::string bytes(message->GetBuffer(), static_cast<size_t>(message->GetLength()));
   EXPECT_EQ(OvoTest::Dakt::ResultBytes(text), bytes);
}

// The 30 s run from the first request of a batch and are not restarted by a later one. Requests at
// 0 s and 10 s therefore leave together at 30 s; the test looks one microsecond before that and
// again exactly then.
TEST_F(DaktVmReservationManagerTest, RequestsWithinThirtySecondsReachPlacementAsOneBatch)
{
   OvoTest::CapturedLog log;
   // Type 2 is a VmReservation, 3 an FtReserveSecondary and 4 an FtReserveFailover. These three
   // are accepted.
   manager->ProcessReservationRequest({{"vm-1", 2}}, "host-a", 100);
   clock.Advance(10 * kSecond);
   // Failover types are not reservations and are dropped.
   manager->ProcessReservationRequest({{"vm-2", 3}, {"vm-3", 0}, {"vm-4", 1}, {"vm-5", 4}}, "host-b", 200);
   EXPECT_TRUE(LoggedAt(log.Text(), "error", "A reservation request with invalid type 0 for vm vm-3. Ignore"))
      << log.Text();
   EXPECT_TRUE(LoggedAt(log.Text(), "error", "A reservation request with invalid type 1 for vm vm-4. Ignore"));
   // 10 s + 20 s - 1 microsecond after the first request: the batch must not have left yet.
   clock.Advance(20 * kSecond - 1);
   EXPECT_TRUE(placement->Batches().empty());
   clock.Advance(1);
   const auto batches = placement->Batches();
   ASSERT_EQ(1u, batches.size());
   const Ivex::Placement::PlacementManager::VmTypes expected = {
      {"vm-1", static_cast<Ivex::PlacementType>(2)},
      {"vm-2", static_cast<Ivex::PlacementType>(3)},
      {"vm-5", static_cast<Ivex::PlacementType>(4)}};
   // vm-3 and vm-4 are missing because of their types. The other entries of the same request are
   // kept, so one bad entry does not spoil its neighbours.
   EXPECT_EQ(expected, batches[0]);
   EXPECT_FALSE(placement->HeldLock());
   // Two more periods pass without a second batch: a request is handed over once, even while it
   // has no answer.
   clock.Advance(60 * kSecond);
   EXPECT_EQ(1u, placement->Batches().size());

   // A request cancelled before the batch runs is not handed over.
   manager->ProcessReservationRequest({{"vm-6", 2}, {"vm-7", 2}}, "host-a", 300);
   // The result is false because no reservation had been granted yet. The call still withdraws the
   // waiting request, which is why only vm-7 is in the batch below.
   EXPECT_FALSE(manager->CancelReservation("vm-6"));
   clock.Advance(30 * kSecond);
   ASSERT_EQ(2u, placement->Batches().size());
   EXPECT_EQ((Ivex::Placement::PlacementManager::VmTypes{{"vm-7", static_cast<Ivex::PlacementType>(2)}}),
             placement->Batches()[1]);
}

// Covers what happens when a VM with a known request is requested again with the same type. From
// the same host the repeat is ignored while placement is still busy, and answered from the
// existing reservation once there is one. From another host, or when the issue times lie too far
// apart, the new request replaces the old one.
TEST_F(DaktVmReservationManagerTest, RepeatedRequestIsAnsweredIgnoredOrReplaced)
{
   // The window is measured between issue times, and its end is included. With a first issue time
   // of 1000, a repeat stamped 300001000 is still answered from the reservation, while 300001001
   // is placed again. The clock itself moves only 30 s per request.
   struct Case {
      const char* name;
      bool reservedFirst;
      const char* host;
      int64_t later;
      bool placedAgain;
   } cases[] = {
      {"same host before reservation", false, "host-master", 10 * kSecond, false},
      {"same host after reservation", true, "host-master", 300 * kSecond, false},
      {"another host", true, "host-b", kSecond, true},
      {"same host past the window", true, "host-master", 300 * kSecond + 1, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SetRole(Ivex::Notifications::CLUSTER_SLAVE);
      SetRole(Ivex::Notifications::CLUSTER_MASTER);
      // The fakes keep what earlier cases recorded, so each case counts from the totals it starts
      // with.
      const size_t before = placement->Batches().size();
      const size_t answered = policy->Delivered().size();
      // The request comes from the master's own host, so its answers go to the local policy fake,
      // where the test can see them.
      RequestAndBatch("vm-1", 2, "host-master", 1000);
      ASSERT_EQ(before + 1, placement->Batches().size());
      if (c.reservedFirst) {
         DaktVmReservationManagerImpl::ReservationResults results;
         // The result is filed under the host that asked, not under host-x, which holds the
         // reservation, and it carries the issue time of the request it answers.
         manager->ProcessRecommendation("vm-1", "host-x", "VmReservation", results);
         ASSERT_EQ(1u, results.count("host-master"));
         ASSERT_EQ(1u, results["host-master"]->entries.size());
         EXPECT_EQ(VmReservationResult::ENOUGH_RESOURCE, results["host-master"]->entries[0].result);
         EXPECT_EQ(1000, results["host-master"]->entries[0].requestIssueTime);
      }
      RequestAndBatch("vm-1", 2, c.host, 1000 + c.later);
      // The first request accounts for one batch. Only a replaced request adds a second; a repeat
      // that is ignored or answered causes none.
      EXPECT_EQ(before + (c.placedAgain ? 2 : 1), placement->Batches().size());
      if (c.reservedFirst && !c.placedAgain) {
         // The existing reservation is answered at once, with the new issue time.
         ASSERT_TRUE(policy->WaitForDeliveries(answered + 1));
         // Earlier cases have left their deliveries in the list, so the answer to this repeat is
         // the last one.
         const auto delivered = policy->Delivered();
         ASSERT_EQ(1u, delivered.back()->entries.size());
         EXPECT_EQ(VmReservationResult::ENOUGH_RESOURCE, delivered.back()->entries[0].result);
         EXPECT_EQ(1000 + c.later, delivered.back()->entries[0].requestIssueTime);
      }
      Ivex::Dakt::DaktVmReservationManager::ReservationMap reservations;
      manager->GetReservations(reservations);
      // A replaced request loses the old reservation; an answered one keeps it.
      EXPECT_EQ(c.reservedFirst && !c.placedAgain, reservations.count("vm-1") == 1);
   }
}

// A request without a VM id or without the host that asked records nothing:
// an empty host would match every host's request, and the answer to no host
// would cancel the reservation another host holds.
TEST_F(DaktVmReservationManagerTest, RequestWithoutAVmIdOrARequestingHostChangesNothing)
{
   // A missing VM id drops only that entry, so vm-2 beside it is still placed. A missing host
   // drops the whole request, whether its type equals that of the existing reservation or not.
   struct Case {
      const char* name;
      Ivex::Notifications::VmReservationRequest::PlacementTypes vms;
      const char* host;
      const char* logLine;
      // What the next batch hands to placement.
      Ivex::Placement::PlacementManager::VmTypes placed;
   } cases[] = {
      {"no VM id", {{"", 2}}, "host-b", "A reservation request without a vm id. Ignore", {}},
      {"no VM id beside a VM", {{"", 2}, {"vm-2", 2}}, "host-b", "A reservation request without a vm id. Ignore",
       {{"vm-2", static_cast<Ivex::PlacementType>(2)}}},
      {"no requesting host, same type", {{"vm-1", 2}}, "", "A reservation request without a requesting host. Ignore",
       {}},
      {"no requesting host, another type", {{"vm-1", 3}}, "",
       "A reservation request without a requesting host. Ignore", {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SetRole(Ivex::Notifications::CLUSTER_SLAVE);
      SetRole(Ivex::Notifications::CLUSTER_MASTER);
      // Gives host-a a reservation that the bad request could disturb.
      Reserve("vm-1", 2, "host-a");
      // Lets any batch from Reserve leave before the count is taken, so that it cannot be mistaken
      // for the effect of the request under test.
      clock.Advance(30 * kSecond);
      const size_t batches = placement->Batches().size();
      OvoTest::CapturedLog log;
      manager->ProcessReservationRequest(c.vms, c.host, 7);
      EXPECT_TRUE(LoggedAt(log.Text(), "error", c.logLine)) << log.Text();
      // This line would show that the request had been taken for a repeat of host-a's and answered
      // from its reservation.
      EXPECT_EQ(std::string::npos, log.Text().find("Return existing result")) << log.Text();
      // The dump prints "VmId = " and then the id, so a record with an empty id would show two
      // spaces before the comma.
      EXPECT_EQ(std::string::npos, Dump().find("VmId =  ,")) << Dump();
      // host-a's reservation stands.
      const Ivex::Dakt::DaktVmReservationManager::ReservationMap reservations = Reservations();
      ASSERT_EQ(1u, reservations.size());
      EXPECT_EQ("host-x", reservations.at("vm-1").first);
      clock.Advance(30 * kSecond);
      // An empty list means that no batch at all may follow, not that an empty one is handed over.
      if (c.placed.empty()) {
         EXPECT_EQ(batches, placement->Batches().size());
      } else {
         ASSERT_EQ(batches + 1, placement->Batches().size());
         EXPECT_EQ(c.placed, placement->Batches().back());
      }
   }
}

// The clean-up runs 180 s after the first reservation and then every 10 s
// while any remain; each removal makes placement evaluate again.
TEST_F(DaktVmReservationManagerTest, ReservationLivesOneHundredEightySeconds)
{
   // The request leaves at 0 s and its batch at 30 s. The age of vm-1's reservation counts from
   // the recommendation that follows, not from the request.
   RequestAndBatch("vm-1", 3, "host-a", 5);
   DaktVmReservationManagerImpl::ReservationResults results;
   manager->ProcessRecommendation("vm-1", "host-x", "FtReserveSecondary", results);
   auto reservations = Reservations();
   ASSERT_EQ(1u, reservations.size());
   // The value is the host that holds the reservation together with the reservation type.
   EXPECT_EQ(std::make_pair(std::string("host-x"), 3), reservations["vm-1"]);
   clock.Advance(5 * kSecond);
   // Another 30 s pass in here, so vm-2 is reserved at 65 s on the test clock, 35 s after vm-1.
   RequestAndBatch("vm-2", 2, "host-a", 6);
   manager->ProcessRecommendation("vm-2", "host-x", "VmReservation", results);

   // vm-1 is 35 s old here, vm-2 new: the clean-up runs in 145 s.
   clock.Advance(145 * kSecond - 1);
   EXPECT_EQ(2u, Reservations().size());
   EXPECT_EQ(0, placement->CapacityChanges());
   // The clock now stands at 210 s, and vm-1 is exactly 180 s old. It is removed, so the limit
   // itself already counts as expired; vm-2 is 145 s old and stays.
   clock.Advance(1);
   reservations = Reservations();
   EXPECT_EQ(1u, reservations.size());
   EXPECT_EQ(1u, reservations.count("vm-2"));
   EXPECT_EQ(1, placement->CapacityChanges());

   // Every 10 s: vm-2 is 175 s old at the third run, 185 s at the fourth.
   clock.Advance(30 * kSecond);
   EXPECT_EQ(1u, Reservations().size());
   EXPECT_EQ(1, placement->CapacityChanges());
   // The runs came at 220, 230 and 240 s, and this one is at 250 s. vm-2 reached its 180 s at 245
   // s, so a reservation can outlive the limit by up to one 10 s period.
   clock.Advance(10 * kSecond);
   EXPECT_TRUE(Reservations().empty());
   EXPECT_EQ(2, placement->CapacityChanges());
   EXPECT_FALSE(placement->HeldLock());

   // With none left the timer stops; a new reservation arms it again.
   clock.Advance(60 * kSecond);
   // Further runs would find nothing to remove, so the count must stand still.
   EXPECT_EQ(2, placement->CapacityChanges());
   RequestAndBatch("vm-3", 2, "host-a", 7);
   manager->ProcessRecommendation("vm-3", "host-x", "VmReservation", results);
   // The new timer starts with a full 180 s again, not with the 10 s period, and vm-3 goes on its
   // first run.
   clock.Advance(180 * kSecond);
   EXPECT_TRUE(Reservations().empty());
   EXPECT_EQ(3, placement->CapacityChanges());
}

// Checks which result a requester gets when placement could not reserve. An invalid state or power
// state makes the request invalid, even in a partitioned cluster or for an FT primary. A lack of
// room is reported as such, but as unknown when the cluster is partitioned, since hosts out of
// sight might have had room. A running FT primary with a healthy secondary is answered with enough
// resources.
TEST_F(DaktVmReservationManagerTest, FailedReservationResults)
{
   // These VMs are passed straight to the call and are not in the inventory. plain and primary
   // share the id "vm-1", so the same request serves every case.
   Ref<Ivex::Inventory::Vm> plain(new Ivex::Inventory::Vm("vm-1"));
   Ref<Ivex::Inventory::Vm> primary(new Ivex::Inventory::Vm("vm-1"));
   primary->ftRole = Ivex::Inventory::FT_PRIMARY;
   primary->ftState = 5;
   Ref<Ivex::Inventory::Vm> secondary(new Ivex::Inventory::Vm("vm-1-sec"));
   secondary->ftRole = Ivex::Inventory::FT_SECONDARY;
   const Ref<Plexo::MethodFault> invalidState(Zeb::Fault::InvalidState::Create());
   const Ref<Plexo::MethodFault> noActiveHost(Zeb::Fault::NoActiveHostInCluster::Create());
   // A null fault: it must be treated as a lack of room, like the insufficient resources fault
   // below.
   const Ref<Plexo::MethodFault> insufficient;
   // Read through its type name: needs the API types (see the fixture).
   const Ref<Plexo::MethodFault> noRoom(Zeb::Fault::InsufficientResourcesFault::Create());
   const Ref<Plexo::MethodFault> powerState(Zeb::Fault::InvalidPowerState::Create());
   Ref<Ivex::Inventory::Vm> unhealthy(new Ivex::Inventory::Vm("vm-1-sec"));
   unhealthy->ftRole = Ivex::Inventory::FT_SECONDARY;
   // Poor health of the secondary is enough to take away the "enough resources" answer; the
   // primary then gets the ordinary result for a lack of room.
   unhealthy->componentHealth = false;
   struct Case {
      const char* name;
      Ref<Plexo::MethodFault> fault;
      bool partitioned;
      Ref<Ivex::Inventory::Vm> vm;
      Ref<Ivex::Inventory::Vm> pair;
      int32_t expected;
   } cases[] = {
      {"no room", insufficient, false, plain, nullptr, VmReservationResult::NOT_ENOUGH_RESOURCE},
      {"partitioned", insufficient, true, plain, nullptr, VmReservationResult::UNKNOWN_RESOURCE},
      {"invalid state", invalidState, true, plain, nullptr, VmReservationResult::INVALID_REQUEST},
      {"no active host", noActiveHost, false, plain, nullptr, VmReservationResult::NOT_ENOUGH_RESOURCE},
      {"running FT primary", insufficient, false, primary, secondary, VmReservationResult::ENOUGH_RESOURCE},
      {"FT primary, invalid", invalidState, false, primary, secondary, VmReservationResult::INVALID_REQUEST},
      {"FT primary, secondary unhealthy", noRoom, false, primary, unhealthy, VmReservationResult::NOT_ENOUGH_RESOURCE},
      {"FT primary, no secondary", noRoom, true, primary, nullptr, VmReservationResult::UNKNOWN_RESOURCE},
      {"insufficient resources", noRoom, false, plain, nullptr, VmReservationResult::NOT_ENOUGH_RESOURCE},
      {"not powered on", powerState, false, plain, nullptr, VmReservationResult::INVALID_REQUEST},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // No role change is needed between the cases: the failure answered the last request and
      // removed it, so this one is recorded afresh and not taken for a repeat.
      RequestAndBatch("vm-1", 2, "host-a", 77);
      DaktVmReservationManagerImpl::ReservationResults results;
      DaktVmReservationManagerImpl::VmIdSet processed;
      manager->ProcessFailedReservation("vm-1", "VmReservation", c.fault, c.partitioned, c.vm, c.pair, processed,
                                        results);
      // processed collects the ids that the call has dealt with, apart from the results
      // themselves.
      EXPECT_EQ(1u, processed.count("vm-1"));
      ASSERT_EQ(1u, results.count("host-a"));
      ASSERT_EQ(1u, results["host-a"]->entries.size());
      EXPECT_EQ(c.expected, results["host-a"]->entries[0].result);
      EXPECT_EQ(77, results["host-a"]->entries[0].requestIssueTime);
      // The request is answered: a second failure finds nothing.
      DaktVmReservationManagerImpl::ReservationResults again;
      manager->ProcessFailedReservation("vm-1", "VmReservation", c.fault, c.partitioned, c.vm, c.pair, processed,
                                        again);
      EXPECT_TRUE(again.empty());
   }
}

// Message 29 over loopback TLS to a test peer with its own reader; the
// master's own host only locally; a former slave's reservations are aborted.
TEST_F(DaktVmReservationManagerTest, ResultsGoLocallyToSlavesAndAbortForFormerSlaves)
{
   // The peer plays the slave host-s at the far end. LinkSlave sends on the near end, so the test
   // reads what really went over the wire.
   OvoTest::PeerLink link("host-s");
   ASSERT_NE(nullptr, link.Connection());
   Ref<LinkSlave> slave(new LinkSlave("host-s", link.Connection()));
   Ref<LinkSlave> broken(new LinkSlave("host-broken", nullptr));
   {
      // The block ends the lock before the manager is called; GetSlaves takes the same mutex and
      // would otherwise wait for ever.
      std::lock_guard<std::mutex> guard(cluster->lock);
      cluster->slaves = {{"host-s", slave}, {"host-broken", broken}};
   }
   const std::string slaveVm2 = "/ulmo/volumes/ds2/second/second.cfg";
   // Four kinds of requester: the master itself, a connected slave, a host that is not among the
   // slaves, and a slave whose send throws.
   const std::vector<std::pair<std::string, std::string>> requests = {
      {"vm-local", "host-master"}, {kExampleVm, "host-s"},         {slaveVm2, "host-s"},
      {"vm-gone", "host-gone"},    {"vm-gone-2", "host-gone"},     {"vm-broken", "host-broken"}};
   for (const auto& request : requests) {
      // The issue time 43 tells the second slave VM's entry from the first one's 42. Its request
      // stays unanswered until the second round below.
      manager->ProcessReservationRequest({{request.first, 2}}, request.second, request.first == slaveVm2 ? 43 : 42);
   }
   clock.Advance(30 * kSecond);
   ASSERT_EQ(1u, placement->Batches().size());
   EXPECT_EQ(requests.size(), placement->Batches()[0].size());

   DaktVmReservationManagerImpl::ReservationResults results;
   DaktVmReservationManagerImpl::VmIdSet processed;
   // The wire example's entry: no host had room.
   manager->ProcessFailedReservation(kExampleVm, "VmReservation", nullptr, false, nullptr, nullptr, processed, results);
   for (const char* vm : {"vm-local", "vm-gone", "vm-gone-2", "vm-broken"}) {
      manager->ProcessRecommendation(vm, "host-x", "VmReservation", results);
   }
   // Five VMs are answered but only four hosts asked for them: both host-gone VMs share one
   // result.
   ASSERT_EQ(4u, results.size());

   OvoTest::CapturedLog log;
   manager->SendReservationResults(results);

   const OvoTest::Dakt::ResultMessage message = OvoTest::Dakt::ReadResultMessage(link);
   ASSERT_TRUE(message.framed);
   // Compares the whole message, header included, with bytes the test builds itself; the decoded
   // entries are checked separately below.
   EXPECT_EQ(OvoTest::Dakt::ResultBytes("1 29 " + kExampleVm + "1 42 "), message.bytes);
   std::vector<ResultEntry> entries;
   ASSERT_TRUE(OvoTest::Dakt::DecodeResultText(message.text, entries));
   EXPECT_EQ((std::vector<ResultEntry>{{kExampleVm, VmReservationResult::NOT_ENOUGH_RESOURCE, 42}}), entries);

   const auto delivered = policy->Delivered();
   // Only the master's own result reaches the policy. Those for the slaves and for the lost host
   // must not.
   ASSERT_EQ(1u, delivered.size());
   ASSERT_EQ(1u, delivered[0]->entries.size());
   EXPECT_EQ("vm-local", delivered[0]->entries[0].vmId);

   // A failed send is only logged; a former slave's VMs lose their reservations.
   const auto reservations = Reservations();
   EXPECT_EQ(0u, reservations.count("vm-gone"));
   EXPECT_EQ(0u, reservations.count("vm-gone-2"));
   EXPECT_EQ(1u, reservations.count("vm-broken"));
   EXPECT_EQ(1u, reservations.count("vm-local"));
   // vm-local and vm-broken are what is left. The example VM was refused, so it had no reservation
   // to lose.
   EXPECT_EQ(2u, reservations.size());
   const std::string text = log.Text();
   // One warning names both VMs of the lost host. Their order is not fixed, so either is accepted.
   const std::string aborted = "Slave host-gone is no longer present - reservation result is aborted for VMs ";
   EXPECT_TRUE(LoggedAt(text, "warning", aborted + "vm-gone vm-gone-2 ") ||
               LoggedAt(text, "warning", aborted + "vm-gone-2 vm-gone "))
      << text;
   EXPECT_TRUE(LoggedAt(text, "error", "Failed to send reservation result to slave host-broken, "));
   EXPECT_TRUE(LoggedAt(text, "error", " - The slave will attempt another request"));

   // Two entries in one message; the second slave result follows on the same link.
   DaktVmReservationManagerImpl::ReservationResults second;
   // The first request for this VM has been answered, so this is a new one; it is recommended at
   // once, without waiting for its batch.
   manager->ProcessReservationRequest({{kExampleVm, 2}}, "host-s", 50);
   manager->ProcessRecommendation(kExampleVm, "host-x", "VmReservation", second);
   const Ref<Plexo::MethodFault> invalid(Zeb::Fault::InvalidState::Create());
   // Answers the request from the first round, so its entry still carries the issue time 43.
   manager->ProcessFailedReservation(slaveVm2, "VmReservation", invalid, false, nullptr, nullptr, processed, second);
   manager->SendReservationResults(second);
   const OvoTest::Dakt::ResultMessage both = OvoTest::Dakt::ReadResultMessage(link);
   ASSERT_TRUE(both.framed);
   ASSERT_TRUE(OvoTest::Dakt::DecodeResultText(both.text, entries));
   // The entries appear in the order in which they were answered. A reservation and a refusal for
   // the same slave travel in one message.
   EXPECT_EQ((std::vector<ResultEntry>{{kExampleVm, VmReservationResult::ENOUGH_RESOURCE, 50},
                                       {slaveVm2, VmReservationResult::INVALID_REQUEST, 43}}),
             entries);

   // Looking up the slaves, sending and delivering must happen with no named mutex held; a slow
   // link could otherwise stall the threads that wait for the reservation lock.
   EXPECT_FALSE(slave->heldLock);
   EXPECT_FALSE(cluster->heldLock);
   EXPECT_FALSE(policy->DeliveredUnderLock());
}

// A real placement of a reserved VM cancels the reservation; only some kinds
// put the VM into the canceled-reservation set.
TEST_F(DaktVmReservationManagerTest, PlacementCancelsReservations)
{
   // The placed VM loses its reservation in every case; the table is about who enters the set.
   // Without a reserved pair, a failover enters it for a VmReservation, and a secondary restart
   // for an FtReserveSecondary. With the pair reserved as well, the secondary restart enters it
   // and the failover does not. A VM that the inventory no longer knows stays out.
   struct Case {
      const char* name;
      int32_t reserved;
      bool pairReserved;
      bool inInventory;
      const char* entryType;
      bool intoSet;
   } cases[] = {
      {"failover of a VmReservation", 2, false, true, "VmFailover", true},
      {"failover of an FtReserveSecondary", 3, false, true, "VmFailover", false},
      {"secondary restart of an FtReserveSecondary", 3, false, true, "FtRestartSecondary", true},
      {"failover of an FtReserveFailover", 4, false, true, "VmFailover", false},
      {"pair reserved, secondary restart of a VmReservation", 2, true, true, "FtRestartSecondary", true},
      {"pair reserved, secondary restart of an FtReserveFailover", 4, true, true, "FtRestartSecondary", true},
      {"pair reserved, failover of a VmReservation", 2, true, true, "VmFailover", false},
      {"VM gone from the inventory", 2, false, false, "VmFailover", false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SetRole(Ivex::Notifications::CLUSTER_SLAVE);
      SetRole(Ivex::Notifications::CLUSTER_MASTER);
      {
         // The role change empties the manager's records but not the inventory, so the VM of the
         // last case is removed here.
         YoxMutex::ScopedLock hold(inventory->inventoryLock.Get());
         inventory->vms.clear();
         inventory->vmsByHost.clear();
      }
      if (c.inInventory) {
         Ref<Ivex::Inventory::Vm> vm = AddVm("vm-1", Ivex::Inventory::POWERED_ON);
         // The pair is set in every case with a VM. What differs between the cases is whether that
         // pair holds a reservation of its own.
         vm->ftPair = std::string("vm-1-pair");
      }
      Reserve("vm-1", c.reserved);
      if (c.pairReserved) {
         Reserve("vm-1-pair", 3);
      }
      // A bystander: its reservation must survive, since the placement does not name it.
      Reserve("vm-other", 2);
      DaktVmReservationManagerImpl::VmIdSet canceled;
      // vm-unknown has no reservation, so its entry must change nothing. The size check below
      // would reveal it in the set.
      manager->CancelReservationsForPlacement(MakeRequest({{"vm-1", c.entryType}, {"vm-unknown", "VmFailover"}}),
                                              Reservations(), canceled);
      EXPECT_EQ(c.intoSet, canceled.count("vm-1") == 1);
      EXPECT_EQ(c.intoSet ? 1u : 0u, canceled.size());
      const auto left = Reservations();
      // The reservation goes even when the VM stays out of the set, so the set must not be read as
      // the list of cancelled reservations.
      EXPECT_EQ(0u, left.count("vm-1"));
      EXPECT_EQ(c.pairReserved, left.count("vm-1-pair") == 1);
      EXPECT_EQ(1u, left.count("vm-other"));
   }

   // Without any reservation nothing is looked at.
   SetRole(Ivex::Notifications::CLUSTER_SLAVE);
   SetRole(Ivex::Notifications::CLUSTER_MASTER);
   DaktVmReservationManagerImpl::VmIdSet canceled;
   // The map passed in is empty, so vm-1 does not count as reserved although the request places
   // it.
   manager->CancelReservationsForPlacement(MakeRequest({{"vm-1", "VmFailover"}}), Reservations(), canceled);
   EXPECT_TRUE(canceled.empty());
}

// Reservation entries that fail their check leave the request for the
// not-placed list with the check's fault; the others stay in order.
TEST_F(DaktVmReservationManagerTest, ValidationDropsFailingReservationEntries)
{
   // One VM for each outcome: a plain VM that is on, one that is off, a proper FT primary with its
   // secondary, and two primaries whose pairing is no use, one without a pair and one paired with
   // itself.
   AddVm("vm-on", Ivex::Inventory::POWERED_ON);
   AddVm("vm-off", Ivex::Inventory::POWERED_OFF);
   Ref<Ivex::Inventory::Vm> primary = AddVm("vm-primary", Ivex::Inventory::POWERED_ON);
   primary->ftRole = Ivex::Inventory::FT_PRIMARY;
   primary->ftPair = std::string("vm-secondary");
   Ref<Ivex::Inventory::Vm> unpaired = AddVm("vm-unpaired", Ivex::Inventory::POWERED_ON);
   unpaired->ftRole = Ivex::Inventory::FT_PRIMARY;
   Ref<Ivex::Inventory::Vm> selfPaired = AddVm("vm-self", Ivex::Inventory::POWERED_ON);
   selfPaired->ftRole = Ivex::Inventory::FT_PRIMARY;
   selfPaired->ftPair = std::string("vm-self");
   AddVm("vm-secondary", Ivex::Inventory::POWERED_ON)->ftRole = Ivex::Inventory::FT_SECONDARY;

   // vm-failover is not in the inventory and is still kept, because only reservation types are
   // checked. vm-on appears twice to show that entries are judged one by one: it passes as a
   // VmReservation but, not being an FT primary, fails as an FtReserveSecondary.
   Ref<Ivex::PlacementRequest> request = MakeRequest({{"vm-failover", "VmFailover"},
                                                      {"vm-missing", "VmReservation"},
                                                      {"vm-off", "VmReservation"},
                                                      {"vm-on", "VmReservation"},
                                                      {"vm-on", "FtReserveSecondary"},
                                                      {"vm-unpaired", "FtReserveFailover"},
                                                      {"vm-self", "FtReserveSecondary"},
                                                      {"vm-primary", "FtReserveSecondary"},
                                                      {"vm-primary", "FtReserveFailover"}});
   Ivex::Placement::NotPlacedList notPlaced;
   // Changes the request in place, so the kept entries are read back from the same object.
   manager->ValidateReservationRequests(request, notPlaced);

   std::vector<std::pair<std::string, std::string>> kept;
   for (int32_t i = 0; i < request->GetEntries()->GetLength(); ++i) {
      const Ivex::PlacementRequestEntry* entry = request->GetEntries()->GetAt(i);
      kept.emplace_back(entry->GetVmCfgPath(), entry->GetTypeField());
   }
   EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"vm-failover", "VmFailover"},
                                                               {"vm-on", "VmReservation"},
                                                               {"vm-primary", "FtReserveSecondary"},
                                                               {"vm-primary", "FtReserveFailover"}}),
             kept);
   struct Rejected {
      std::string vm;
      std::string type;
      std::string fault;
   };
   // In the order of the request, as the loop below walks both lists side by side. An unknown VM,
   // a VM that is off and a wrong FT role or pairing each have their own fault.
   const std::vector<Rejected> expected = {{"vm-missing", "VmReservation", "ManagedObjectNotFound"},
                                           {"vm-off", "VmReservation", "InvalidPowerState"},
                                           {"vm-on", "FtReserveSecondary", "InvalidState"},
                                           {"vm-unpaired", "FtReserveFailover", "InvalidState"},
                                           {"vm-self", "FtReserveSecondary", "InvalidState"}};
   // Has to be fatal: the loop advances the iterator once per expected entry and would run past
   // the end of a shorter list.
   ASSERT_EQ(expected.size(), notPlaced.size());
   auto entry = notPlaced.begin();
   for (const Rejected& rejected : expected) {
      SCOPED_TRACE(rejected.vm + " " + rejected.type);
      EXPECT_EQ(rejected.vm, (*entry)->GetVm());
      EXPECT_EQ("InvalidRequest", (*entry)->GetVmStatus());
      EXPECT_EQ(rejected.type, (*entry)->GetPlacementType());
      EXPECT_EQ(rejected.fault, Ivex::Placement::FaultTypeName((*entry)->GetFault()));
      ++entry;
   }
}

// The call looks for the secondary for which room is to be kept, and returns it through
// reserveFor. It refuses when there is no pair, when the pair is the VM itself or is not in the
// inventory, or when the secondary has an entry of its own in the same request.
TEST_F(DaktVmReservationManagerTest, FtReserveFailoverNeedsItsSecondary)
{
   Ref<Ivex::Inventory::Vm> primary = AddVm("vm-p", Ivex::Inventory::POWERED_ON);
   primary->ftRole = Ivex::Inventory::FT_PRIMARY;
   AddVm("vm-s", Ivex::Inventory::POWERED_ON)->ftRole = Ivex::Inventory::FT_SECONDARY;
   struct Case {
      const char* name;
      std::optional<std::string> pair;
      bool secondaryHasEntry;
      bool accepted;
   } cases[] = {
      {"secondary in the inventory", std::string("vm-s"), false, true},
      {"secondary has an entry", std::string("vm-s"), true, false},
      {"secondary not in the inventory", std::string("vm-gone"), false, false},
      {"no pair", std::nullopt, false, false},
      {"paired with itself", std::string("vm-p"), false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A copy, so that the pair set for one case does not alter the primary stored in the
      // inventory.
      Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm(*primary));
      vm->ftPair = c.pair;
      // Lists the types requested for each VM id. An added entry for vm-s means that the secondary
      // is being placed anyway.
      Ivex::Placement::TypeMap types = {{"vm-p", "FtReserveFailover"}};
      if (c.secondaryHasEntry) {
         types["vm-s"] = "FtRestartSecondary";
      }
      Ivex::Placement::NotPlacedList notPlaced;
      Ref<Ivex::Inventory::Vm> reserveFor;
      EXPECT_EQ(c.accepted, manager->ProcessFtReserveFailover(vm, types, notPlaced, reserveFor));
      if (c.accepted) {
         ASSERT_NE(nullptr, reserveFor.Get());
         // The VM returned is the secondary, not the primary for which the request was made.
         EXPECT_EQ("vm-s", reserveFor->GetId());
         EXPECT_TRUE(notPlaced.empty());
      } else {
         // A refusal is reported once, under the primary's id and with the type that was asked
         // for, so the requester can match it to its entry.
         ASSERT_EQ(1u, notPlaced.size());
         EXPECT_EQ("vm-p", notPlaced.front()->GetVm());
         EXPECT_EQ("FtReserveFailover", notPlaced.front()->GetPlacementType());
         EXPECT_EQ("InvalidState", Ivex::Placement::FaultTypeName(notPlaced.front()->GetFault()));
      }
   }
}

// Records of VMs that went away, lost protection or run elsewhere than the
// requesting host go; so do those of hosts that are no longer live.
TEST_F(DaktVmReservationManagerTest, InventoryChangesCancelRequests)
{
   // The requests for vm-here and vm-moved both come from host-a, so the host on which each VM is
   // listed decides: vm-here is where its requester is and stays, vm-moved is on host-b and goes.
   AddVm("vm-here", Ivex::Inventory::POWERED_ON, {"host-a"});
   AddVm("vm-moved", Ivex::Inventory::POWERED_ON, {"host-b"});
   // The master's own VMs are listed under a special key, not under its host id. The check has to
   // see that key and "host-master" as the same host, or vm-local would seem to run elsewhere.
   AddVm("vm-local", Ivex::Inventory::POWERED_ON, {Ivex::Inventory::kLocalHostKey});
   for (const char* vm : {"vm-here", "vm-moved", "vm-removed", "vm-unprotected", "vm-unknown"}) {
      Reserve(vm, 2, "host-a");
   }
   Reserve("vm-local", 2, "host-master");
   // A request without a host id is refused before it is recorded, so its
   // VM's power-on finds nothing to cancel.
   AddVm("vm-no-host", Ivex::Inventory::POWERED_ON, {"host-a"});
   manager->ProcessReservationRequest({{"vm-no-host", 2}}, "", 1);
   // The three hosts differ only in the notification further down; none of their VMs is in the
   // inventory.
   Reserve("vm-dead-host", 2, "host-dead");
   Reserve("vm-removed-host", 2, "host-removed");
   Reserve("vm-live-host", 2, "host-live");

   using Ivex::Notifications::VmStateChange;
   std::vector<Ref<VmStateChange>> changes;
   // vm-unknown is reported as powered on, but the inventory does not say where. Without a known
   // host there is no mismatch, so its reservation stays.
   for (const char* vm : {"vm-here", "vm-moved", "vm-local", "vm-unknown", "vm-no-host"}) {
      Ref<VmStateChange> change(new VmStateChange(vm));
      change->pwrState = Ivex::Inventory::POWERED_ON;
      changes.push_back(change);
   }
   changes.push_back(new VmStateChange("vm-removed"));
   changes.back()->removed = 1;
   changes.push_back(new VmStateChange("vm-unprotected"));
   changes.back()->isProtected = false;
   Ref<Ivex::Notifications::Notification<VmStateChange>> vmNotification(
      new Ivex::Notifications::Notification<VmStateChange>(changes.begin(), changes.end()));
   // One notification carries several changes, and each is judged for its own VM. Here vm-moved,
   // vm-removed and vm-unprotected lose their reservations.
   manager->Handle(vmNotification.Get());

   using Ivex::Notifications::HostStateChange;
   std::vector<Ref<HostStateChange>> hosts = {new HostStateChange("host-dead", Ivex::Inventory::SLAVE_DEAD),
                                              new HostStateChange("host-removed"),
                                              new HostStateChange("host-live", Ivex::Inventory::SLAVE_LIVE)};
   hosts[1]->removed = true;
   Ref<Ivex::Notifications::Notification<HostStateChange>> hostNotification(
      new Ivex::Notifications::Notification<HostStateChange>(hosts.begin(), hosts.end()));
   // A host's reservations go when it is reported dead or removed; the report that host-live is
   // alive must leave its VM alone.
   manager->Handle(hostNotification.Get());

   std::set<std::string> left;
   // Collected into a sorted set, so the comparison does not depend on the order of the
   // reservation map.
   for (const auto& reservation : Reservations()) {
      left.insert(reservation.first);
   }
   EXPECT_EQ((std::set<std::string>{"vm-here", "vm-local", "vm-unknown", "vm-live-host"}), left);
}

TEST_F(DaktVmReservationManagerTest, NewMasterStartsEmptyAndDumpListsRecords)
{
   // vm-1 gets both a batch and a reservation, yet its request stays on record; this is why the
   // dump below counts two pending requests for one reservation.
   RequestAndBatch("vm-1", 2, "host-a", 11);
   DaktVmReservationManagerImpl::ReservationResults results;
   manager->ProcessRecommendation("vm-1", "host-x", "VmReservation", results);
   // vm-2's batch is still waiting for its 30 s when the role changes. The end of the test depends
   // on that.
   manager->ProcessReservationRequest({{"vm-2", 4}}, "host-b", 12);
   // Byte for byte; the requests in either order.
   const std::string head = "\nMODULE=DAKT\nList of VMs with resource reservation (Num Elements = 1)\n"
                            "VmId = vm-1 , ReservedHostId = host-x , ReservationType = 2\n"
                            "List of VMs with pending reservation request (Num Elements = 2)\n";
   // The spacing around the commas is part of the expected text: a space stands before the first
   // two, but none after the issue time.
   const std::string first =
      "VmId = vm-1 , IdOfHostIssueRequest = host-a , requestIssueTime = 11, ReservationType = 2\n";
   const std::string second =
      "VmId = vm-2 , IdOfHostIssueRequest = host-b , requestIssueTime = 12, ReservationType = 4\n";
   const std::string dump = Dump();
   EXPECT_TRUE(dump == head + first + second || dump == head + second + first) << dump;

   // A former master keeps its records (and dumps nothing) until it is master again.
   SetRole(Ivex::Notifications::CLUSTER_SLAVE);
   EXPECT_EQ("", Dump());
   EXPECT_EQ(1u, Reservations().size());
   // Arrives while the manager is a slave. Neither the dump nor the placement fake may show it
   // once the manager is master again.
   manager->ProcessReservationRequest({{"vm-3", 2}}, "host-a", 13);
   SetRole(Ivex::Notifications::CLUSTER_MASTER);
   EXPECT_EQ("\nMODULE=DAKT\nList of VMs with resource reservation (Num Elements = 0)\n"
             "List of VMs with pending reservation request (Num Elements = 0)\n",
             Dump());
   // The batch timer from the earlier term must not hand over vm-2 or vm-3 in the new one, so a
   // full 30 s pass without a batch.
   const size_t before = placement->Batches().size();
   clock.Advance(30 * kSecond);
   EXPECT_EQ(before, placement->Batches().size());
}

} // namespace
