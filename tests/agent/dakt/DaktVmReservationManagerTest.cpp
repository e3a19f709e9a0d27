#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cluster/ClusterManager.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/dakt/RecordingDaktPolicy.h"
#include "tests/support/execution/RecordingPlacement.h"

using Ivex::VmReservationResult;
using Ivex::Dakt::DaktVmReservationManagerImpl;
using Lattix::Ref;

namespace {

constexpr int64_t kSecond = 1000000;

class BatchRecordingPlacement : public OvoTest::RecordingPlacement {
public:
   void AddVmsToPlace(const VmTypes& vms) override
   {
      std::lock_guard<std::mutex> guard(batchLock);
      batches.push_back(vms);
   }
   std::vector<VmTypes> Batches()
   {
      std::lock_guard<std::mutex> guard(batchLock);
      return batches;
   }

private:
   std::mutex batchLock;
   std::vector<VmTypes> batches;
};

// Keeps the bytes of every message, or throws as a dropped connection does.
class CapturingSlave : public Ivex::Cluster::RemoteHost {
public:
   CapturingSlave(const std::string& id, bool fails) : id(id), fails(fails) {}
   void Send(const Ref<MsgLib::Msg>& message) override
   {
      if (fails) {
         throw Lattix::Exception("connection closed");
      }
      sent.emplace_back(message->GetBuffer(), static_cast<size_t>(message->GetLength()));
   }
   std::string GetHostId() override { return id; }

   std::string id;
   bool fails;
   std::vector<std::string> sent;
};

class ScriptedClusterManager : public OvoTest::IdleClusterManager {
public:
   void GetHostId(std::string& out) override { out = hostId; }
   void GetSlaves(std::map<std::string, Ref<Ivex::Cluster::RemoteHost>>& out) override { out = slaves; }

   std::string hostId = "host-master";
   std::map<std::string, Ref<Ivex::Cluster::RemoteHost>> slaves;
};

class DaktVmReservationManagerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }
   void SetUp() override
   {
      Ivex::Placement::SetPlacementManager(placement);
      Ivex::Cluster::SetClusterManager(cluster);
      Ivex::Policies::SetLocalDaktPolicy(policy);
      SetRole(Ivex::Notifications::CLUSTER_MASTER);
   }
   void TearDown() override
   {
      Ivex::Placement::SetPlacementManager(nullptr);
      Ivex::Cluster::SetClusterManager(nullptr);
      Ivex::Policies::SetLocalDaktPolicy(nullptr);
   }

   void SetRole(int32_t state)
   {
      Ref<Ivex::Notifications::ClusterStateChange> change(new Ivex::Notifications::ClusterStateChange(state));
      Ref<Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>(change));
      manager->Handle(notification.Get());
   }

   // Requests vm with type from host and hands the batch to placement.
   void RequestAndBatch(const std::string& vm, int32_t type, const std::string& host, int64_t issueTime)
   {
      manager->ProcessReservationRequest({{vm, type}}, host, issueTime);
      clock.Advance(30 * kSecond);
   }

   std::string Dump()
   {
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      Ref<Ivex::Notifications::DumpStateChange> change(new Ivex::Notifications::DumpStateChange());
      change->writer = writer.Get();
      Ref<Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>(change));
      manager->Handle(notification.Get());
      return writer->GetString();
   }

   OvoTest::TestClock clock;
   Ref<BatchRecordingPlacement> placement{new BatchRecordingPlacement()};
   Ref<ScriptedClusterManager> cluster{new ScriptedClusterManager()};
   Ref<OvoTest::RecordingDaktPolicy> policy{new OvoTest::RecordingDaktPolicy()};
   Ref<DaktVmReservationManagerImpl> manager{new DaktVmReservationManagerImpl()};
};

// Reads message 29 as a receiving slave does: header, text length, then the text.
struct DecodedResult {
   int32_t length = 0;
   int32_t type = 0;
   std::vector<VmReservationResult::Entry> entries;
};

bool DecodeResultMessage(const std::string& bytes, DecodedResult& out)
{
   if (bytes.size() < 12) {
      return false;
   }
   int32_t textLength = 0;
   std::memcpy(&out.length, bytes.data(), 4);
   std::memcpy(&out.type, bytes.data() + 4, 4);
   std::memcpy(&textLength, bytes.data() + 8, 4);
   if (out.length != static_cast<int32_t>(bytes.size()) || textLength != out.length - 12) {
      return false;
   }
   const std::string text = bytes.substr(12);
   size_t at = 0;
   auto number = [&](int64_t& value) {
      size_t blank = text.find(' ', at);
      if (blank == std::string::npos) {
         return false;
      }
      value = std::stoll(text.substr(at, blank - at));
      at = blank + 1;
      return true;
   };
   int64_t count = 0;
   if (!number(count)) {
      return false;
   }
   for (int64_t i = 0; i < count; ++i) {
      int64_t idLength = 0;
      VmReservationResult::Entry entry;
      if (!number(idLength) || at + static_cast<size_t>(idLength) > text.size()) {
         return false;
      }
      entry.vmId = text.substr(at, static_cast<size_t>(idLength));
      at += static_cast<size_t>(idLength);
      int64_t result = 0;
      if (!number(result) || !number(entry.requestIssueTime)) {
         return false;
      }
      entry.result = static_cast<int32_t>(result);
      out.entries.push_back(entry);
   }
   return at == text.size();
}

TEST(DaktReservationResultText, MatchesTheWireExample)
{
   VmReservationResult result;
   const std::string vmId(29, 'v');
   result.entries.push_back({vmId, VmReservationResult::NOT_ENOUGH_RESOURCE, 42});
   const std::string text = DaktVmReservationManagerImpl::MakeReservationResultText(result);
   EXPECT_EQ("1 29 " + vmId + "1 42 ", text);

   Ref<MsgLib::Msg> message = DaktVmReservationManagerImpl::MakeReservationResultMsg(result);
   const std::string bytes(message->GetBuffer(), static_cast<size_t>(message->GetLength()));
   ASSERT_EQ(12 + text.size(), bytes.size());
   int32_t header[3];
   std::memcpy(header, bytes.data(), sizeof(header));
   EXPECT_EQ(static_cast<int32_t>(bytes.size()), header[0]);
   EXPECT_EQ(29, header[1]);
   EXPECT_EQ(static_cast<int32_t>(text.size()), header[2]);
   EXPECT_EQ(text, bytes.substr(12));
}

TEST_F(DaktVmReservationManagerTest, RequestsWithinThirtySecondsReachPlacementAsOneBatch)
{
   manager->ProcessReservationRequest({{"vm-1", 2}}, "host-a", 100);
   clock.Advance(10 * kSecond);
   // Failover types are not reservations and are dropped.
   manager->ProcessReservationRequest({{"vm-2", 3}, {"vm-3", 0}, {"vm-4", 1}, {"vm-5", 4}}, "host-b", 200);
   clock.Advance(20 * kSecond - 1);
   EXPECT_TRUE(placement->Batches().empty());
   clock.Advance(1);
   const auto batches = placement->Batches();
   ASSERT_EQ(1u, batches.size());
   const Ivex::Placement::PlacementManager::VmTypes expected = {
      {"vm-1", static_cast<Ivex::PlacementType>(2)},
      {"vm-2", static_cast<Ivex::PlacementType>(3)},
      {"vm-5", static_cast<Ivex::PlacementType>(4)}};
   EXPECT_EQ(expected, batches[0]);
   clock.Advance(60 * kSecond);
   EXPECT_EQ(1u, placement->Batches().size());
}

TEST_F(DaktVmReservationManagerTest, RepeatedRequestIsAnsweredIgnoredOrReplaced)
{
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
      const size_t before = placement->Batches().size();
      const size_t answered = policy->Delivered().size();
      RequestAndBatch("vm-1", 2, "host-master", 1000);
      ASSERT_EQ(before + 1, placement->Batches().size());
      if (c.reservedFirst) {
         DaktVmReservationManagerImpl::ReservationResults results;
         manager->ProcessRecommendation("vm-1", "host-x", "VmReservation", results);
         ASSERT_EQ(1u, results.count("host-master"));
         ASSERT_EQ(1u, results["host-master"]->entries.size());
         EXPECT_EQ(VmReservationResult::ENOUGH_RESOURCE, results["host-master"]->entries[0].result);
         EXPECT_EQ(1000, results["host-master"]->entries[0].requestIssueTime);
      }
      RequestAndBatch("vm-1", 2, c.host, 1000 + c.later);
      EXPECT_EQ(before + (c.placedAgain ? 2 : 1), placement->Batches().size());
      if (c.reservedFirst && !c.placedAgain) {
         // The existing reservation is answered at once, with the new issue time.
         ASSERT_TRUE(policy->WaitForDeliveries(answered + 1));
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

TEST_F(DaktVmReservationManagerTest, ReservationLivesOneHundredEightySeconds)
{
   RequestAndBatch("vm-1", 3, "host-a", 5);
   DaktVmReservationManagerImpl::ReservationResults results;
   manager->ProcessRecommendation("vm-1", "host-x", "FtReserveSecondary", results);
   Ivex::Dakt::DaktVmReservationManager::ReservationMap reservations;
   manager->GetReservations(reservations);
   ASSERT_EQ(1u, reservations.size());
   EXPECT_EQ(std::make_pair(std::string("host-x"), 3), reservations["vm-1"]);

   clock.Advance(180 * kSecond - 1);
   manager->GetReservations(reservations);
   EXPECT_EQ(1u, reservations.size());
   clock.Advance(1);
   manager->GetReservations(reservations);
   EXPECT_TRUE(reservations.empty());
}

TEST_F(DaktVmReservationManagerTest, FailedReservationResults)
{
   Ref<Ivex::Inventory::Vm> plain(new Ivex::Inventory::Vm("vm-1"));
   Ref<Ivex::Inventory::Vm> primary(new Ivex::Inventory::Vm("vm-1"));
   primary->ftRole = Ivex::Inventory::FT_PRIMARY;
   primary->ftState = 5;
   Ref<Ivex::Inventory::Vm> secondary(new Ivex::Inventory::Vm("vm-1-sec"));
   secondary->ftRole = Ivex::Inventory::FT_SECONDARY;
   const Ref<Plexo::MethodFault> invalidState(Zeb::Fault::InvalidState::Create());
   const Ref<Plexo::MethodFault> noActiveHost(Zeb::Fault::NoActiveHostInCluster::Create());
   const Ref<Plexo::MethodFault> insufficient;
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
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RequestAndBatch("vm-1", 2, "host-a", 77);
      DaktVmReservationManagerImpl::ReservationResults results;
      DaktVmReservationManagerImpl::VmIdSet processed;
      manager->ProcessFailedReservation("vm-1", "VmReservation", c.fault, c.partitioned, c.vm, c.pair, processed,
                                        results);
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

TEST_F(DaktVmReservationManagerTest, ResultsGoLocallyToSlavesAndAbortForFormerSlaves)
{
   Ref<CapturingSlave> slave(new CapturingSlave("host-s", false));
   Ref<CapturingSlave> broken(new CapturingSlave("host-broken", true));
   cluster->slaves = {{"host-s", slave}, {"host-broken", broken}};
   for (const char* vm : {"vm-local", "vm-slave", "vm-gone", "vm-broken"}) {
      const std::string id(vm);
      const std::string host = id == "vm-local" ? "host-master" : id == "vm-slave" ? "host-s"
                               : id == "vm-gone"                 ? "host-gone"
                                                                 : "host-broken";
      manager->ProcessReservationRequest({{id, 2}}, host, 9);
   }
   clock.Advance(30 * kSecond);
   DaktVmReservationManagerImpl::ReservationResults results;
   for (const char* vm : {"vm-local", "vm-slave", "vm-gone", "vm-broken"}) {
      manager->ProcessRecommendation(vm, "host-x", "VmReservation", results);
   }
   ASSERT_EQ(4u, results.size());
   manager->SendReservationResults(results);

   const auto delivered = policy->Delivered();
   ASSERT_EQ(1u, delivered.size());
   ASSERT_EQ(1u, delivered[0]->entries.size());
   EXPECT_EQ("vm-local", delivered[0]->entries[0].vmId);

   ASSERT_EQ(1u, slave->sent.size());
   DecodedResult decoded;
   ASSERT_TRUE(DecodeResultMessage(slave->sent[0], decoded));
   EXPECT_EQ(29, decoded.type);
   ASSERT_EQ(1u, decoded.entries.size());
   EXPECT_EQ("vm-slave", decoded.entries[0].vmId);
   EXPECT_EQ(VmReservationResult::ENOUGH_RESOURCE, decoded.entries[0].result);
   EXPECT_EQ(9, decoded.entries[0].requestIssueTime);

   Ivex::Dakt::DaktVmReservationManager::ReservationMap reservations;
   manager->GetReservations(reservations);
   EXPECT_EQ(0u, reservations.count("vm-gone"));
   EXPECT_EQ(1u, reservations.count("vm-broken"));
   EXPECT_EQ(3u, reservations.size());
}

TEST_F(DaktVmReservationManagerTest, NewMasterStartsEmptyAndDumpListsRecords)
{
   RequestAndBatch("vm-1", 2, "host-a", 11);
   DaktVmReservationManagerImpl::ReservationResults results;
   manager->ProcessRecommendation("vm-1", "host-x", "VmReservation", results);
   manager->ProcessReservationRequest({{"vm-2", 4}}, "host-b", 12);
   const std::string dump = Dump();
   EXPECT_EQ(0u, dump.find("\nMODULE=DAKT\nList of VMs with resource reservation (Num Elements = 1)\n"
                           "VmId = vm-1 , ReservedHostId = host-x , ReservationType = 2\n"
                           "List of VMs with pending reservation request (Num Elements = 2)\n"));
   EXPECT_NE(std::string::npos,
             dump.find("VmId = vm-2 , IdOfHostIssueRequest = host-b , requestIssueTime = 12, ReservationType = 4\n"));
   EXPECT_NE(std::string::npos,
             dump.find("VmId = vm-1 , IdOfHostIssueRequest = host-a , requestIssueTime = 11, ReservationType = 2\n"));

   SetRole(Ivex::Notifications::CLUSTER_SLAVE);
   EXPECT_EQ("", Dump());
   manager->ProcessReservationRequest({{"vm-3", 2}}, "host-a", 13);
   SetRole(Ivex::Notifications::CLUSTER_MASTER);
   EXPECT_EQ("\nMODULE=DAKT\nList of VMs with resource reservation (Num Elements = 0)\n"
             "List of VMs with pending reservation request (Num Elements = 0)\n",
             Dump());
   const size_t before = placement->Batches().size();
   clock.Advance(30 * kSecond);
   EXPECT_EQ(before, placement->Batches().size());
}

} // namespace
