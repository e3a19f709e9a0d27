#include "agent/service/OvoServiceImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/interfaces/MasterConnection.h"
#include "agent/service/EventManagerImpl.h"
#include "common/YoxXml.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "tests/agent/service/OvoServiceTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/PeerLink.h"
#include "tests/support/TestClock.h"

namespace {

using Lattix::Ref;
using OvoTest::AgentService::Batch;
using OvoTest::AgentService::Contains;
using OvoTest::AgentService::One;
using OvoTest::AgentService::RecordedService;
using OvoTest::AgentService::ServicesStarted;
using OvoTest::AgentService::StopListening;
using OvoTest::AgentService::Strings;
using OvoTest::AgentService::WriteServiceConfig;
namespace Notifications = Ivex::Notifications;

std::string EventLimits(int32_t master, int32_t slave)
{
   return "<ovo><event><maxMasterEvents>" + std::to_string(master) + "</maxMasterEvents><maxSlaveEvents>" +
          std::to_string(slave) + "</maxSlaveEvents></event></ovo>";
}

// This host's id and its master's record; notes whether the service's lock was
// held when it was asked.
class HostCluster : public OvoTest::IdleClusterManager {
public:
   void GetHostId(std::string& out) override
   {
      Note();
      out = hostId;
   }
   void GetMaster(Ref<Ivex::Cluster::MasterConnection>& out) override
   {
      Note();
      if (master) {
         out = master;
      }
   }
   void Note()
   {
      if (service != nullptr) {
         askedUnderLock.push_back(service->IsWriteLocked());
      }
   }

   std::string hostId = "h-own";
   Ref<Ivex::Cluster::MasterConnection> master;
   RecordedService* service = nullptr;
   std::vector<bool> askedUnderLock;
};

Ref<Notifications::HostStateChange> SlaveState(const std::string& hostId, std::optional<int32_t> state,
                                               bool removed = false)
{
   Ref<Notifications::HostStateChange> change(new Notifications::HostStateChange(hostId, state));
   change->removed = removed;
   return change;
}

Ref<Notifications::VmStateChange> VmChange(const std::string& vmId, std::optional<bool> isProtected,
                                           std::optional<bool> unProtectReq)
{
   Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(vmId));
   change->isProtected = isProtected;
   change->unProtectReq = unProtectReq;
   return change;
}

Ref<Notifications::DsStateChange> DsChange(const std::string& path, int32_t changeType)
{
   return Ref<Notifications::DsStateChange>(new Notifications::DsStateChange(path, changeType, 1));
}

class OvoServiceStateTest : public ::testing::Test, private ServicesStarted {
protected:
   OvoServiceStateTest()
   {
      WriteServiceConfig(EventLimits(4, 2));
      cluster->service = service.Get();
      Ivex::Cluster::SetClusterManager(cluster);
      EXPECT_TRUE(service->Init());
      service->TakeChanges();
   }
   ~OvoServiceStateTest() override
   {
      StopListening(service.Get());
      cluster->service = nullptr;
      Ivex::Cluster::SetClusterManager(nullptr);
      Ivex::SetEventManager(nullptr);
      OvoTest::CommonTestApp::Get().Rewrite("");
   }

   void BecomeState(int32_t state) { OvoTest::AgentService::BecomeState(*service, state); }
   void AddEvent(const std::string& tag, int32_t key) { OvoTest::AgentService::AddEvent(*service, tag, key); }
   Strings EventTags() { return OvoTest::AgentService::EventTags(*service); }
   Strings LockedDatastores()
   {
      Strings locked;
      Ref<Plexo::DataArray<Ivex::LockedDatastoreInfo>> array = service->GetLockedDatastore();
      for (int32_t i = 0; i < array->GetLength(); ++i) {
         Ivex::LockedDatastoreInfo* info = array->GetAt(i);
         locked.push_back(info->GetKey() + (info->GetLockedByCurrentMaster() ? "=owned" : "=busy"));
      }
      std::sort(locked.begin(), locked.end());
      return locked;
   }
   static Strings Sorted(const Plexo::Array<std::string>* array)
   {
      Strings values = array->GetElements();
      std::sort(values.begin(), values.end());
      return values;
   }

   // Destroyed last: scheduled dumps never run.
   OvoTest::TestClock clock;
   Ref<HostCluster> cluster{new HostCluster};
   Ref<RecordedService> service{new RecordedService};
   OvoTest::CapturedLog log;
   OvoTest::RaisedLogLevel trivia{OvoServiceImpl::GetLogger(), Lattix::Service::LOG_TRIVIA};
};

// --- Cluster state ---

TEST_F(OvoServiceStateTest, LeavingTheMasterRoleKeepsOnlyLocalEventsAndSendsThemToTheNewMaster)
{
   OvoTest::PeerLink masterLink("h-master");
   ASSERT_NE(nullptr, masterLink.Connection());
   Ref<HostCluster> held = cluster;
   Ref<EventManagerImpl> events(
      new EventManagerImpl([held]() { return Ref<Ivex::Cluster::ClusterManager>(held.Get()); },
                           [](size_t, void*) { return true; }));
   Ivex::SetEventManager(events.Get());

   BecomeState(Notifications::CLUSTER_MASTER);
   service->OnHostStateChange(Batch<Notifications::HostStateChange>({SlaveState("h2", 0)}).Get());
   service->OnVmStateChange(Batch<Notifications::VmStateChange>(
                               {VmChange("vm-a", true, std::nullopt), VmChange("vm-a", std::nullopt, true)})
                               .Get());
   service->OnInitialProtectedList(One(new Notifications::InitialProtectedList("ds1", {"vm-b"})).Get());
   AddEvent("h-own:5:0", 0);
   AddEvent("h2:6:0", 1);
   AddEvent(":5:1", 2);
   AddEvent("h-own:5:2", 3);
   service->TakeChanges();
   cluster->master = masterLink.AsMaster();
   cluster->askedUnderLock.clear();
   BecomeState(Notifications::CLUSTER_SLAVE);

   // The other host's event goes first, then the oldest beyond the slave limit of 2.
   EXPECT_EQ((Strings{"ASSIGN clusterState", "ASSIGN slave", "ASSIGN protectedVm", "ASSIGN vmUnprotectRequest",
                      "ASSIGN lockedDatastore", "REMOVE event[1]", "REMOVE event[0]"}),
             service->TakeChanges());
   EXPECT_EQ((Strings{":5:1", "h-own:5:2"}), EventTags());
   EXPECT_EQ(0, service->GetSlave()->GetLength());
   EXPECT_EQ(0, service->GetProtectedVm()->GetLength());
   EXPECT_EQ(0, service->GetVmUnprotectRequest()->GetLength());
   EXPECT_EQ(0, service->GetLockedDatastore()->GetLength());
   EXPECT_EQ("Slave", service->GetClusterState());
   const std::string text = log.Text();
   EXPECT_TRUE(Contains(text, "Cluster state changed: Master -> Slave")) << text;
   EXPECT_TRUE(Contains(text, "Removed 1 non-local events")) << text;
   EXPECT_TRUE(Contains(text, "Removed 1 excess events")) << text;

   // The kept events reach the new master, oldest first, with the lock let go.
   for (const char* tag : {":5:1", "h-own:5:2"}) {
      const std::string header = masterLink.ReadExactly(24);
      ASSERT_EQ(24u, header.size());
      uint32_t xmlLength = 0;
      std::memcpy(&xmlLength, header.data() + 8, 4);
      Ref<Plexo::DataObject> object = Yox::DeserializeObjectFromXml(masterLink.ReadExactly(xmlLength), false);
      auto* event = dynamic_cast<Zeb::Event::Event*>(object.Get());
      ASSERT_NE(nullptr, event);
      EXPECT_EQ(tag, event->GetChangeTag());
   }
   // Asked for the host id first, then the master once per event.
   EXPECT_EQ((std::vector<bool>{false, false, false}), cluster->askedUnderLock);

   // No longer a master: slave states are not followed.
   Batch<Notifications::HostStateChange>({SlaveState("h3", 0)})->Dispatch();
   EXPECT_EQ(0, service->GetSlave()->GetLength());
}

TEST_F(OvoServiceStateTest, TheSameStateAgainChangesNothing)
{
   for (int32_t state : {Notifications::CLUSTER_SLAVE, Notifications::CLUSTER_MASTER}) {
      BecomeState(state);
      EXPECT_EQ(Strings{"ASSIGN clusterState"}, service->TakeChanges());
      BecomeState(state);
      EXPECT_TRUE(service->TakeChanges().empty()) << state;
   }
}

TEST_F(OvoServiceStateTest, TheRoleDecidesWhichNotificationsAreFollowed)
{
   One(new Notifications::ClusterStateChange(Notifications::CLUSTER_MASTER))->Dispatch();
   EXPECT_EQ("Master", service->GetClusterState());
   Batch<Notifications::HostStateChange>({SlaveState("h2", 0)})->Dispatch();
   Batch<Notifications::VmStateChange>({VmChange("vm-a", true, std::nullopt)})->Dispatch();
   One(new Notifications::InitialProtectedList("ds1", {}))->Dispatch();
   Batch<Notifications::DsStateChange>({DsChange("ds2", 7)})->Dispatch();
   EXPECT_EQ(1, service->GetSlave()->GetLength());
   EXPECT_EQ(1, service->GetProtectedVm()->GetLength());
   EXPECT_EQ((Strings{"ds1=owned", "ds2=busy"}), LockedDatastores());

   One(new Notifications::ClusterStateChange(Notifications::CLUSTER_ISOLATED_MASTER))->Dispatch();
   Batch<Notifications::HostStateChange>({SlaveState("h3", 0)})->Dispatch();
   Batch<Notifications::VmStateChange>({VmChange("vm-b", true, std::nullopt)})->Dispatch();
   EXPECT_EQ(0, service->GetSlave()->GetLength());
   EXPECT_EQ(0, service->GetProtectedVm()->GetLength());

   // Called directly off the master, the handlers warn and keep nothing.
   service->TakeChanges();
   service->OnHostStateChange(Batch<Notifications::HostStateChange>({SlaveState("h3", 0)}).Get());
   service->OnVmStateChange(Batch<Notifications::VmStateChange>({VmChange("vm-b", true, std::nullopt)}).Get());
   service->OnDsStateChange(Batch<Notifications::DsStateChange>({DsChange("ds3", 7)}).Get());
   service->OnInitialProtectedList(One(new Notifications::InitialProtectedList("ds4", {"vm-c"})).Get());
   EXPECT_TRUE(service->TakeChanges().empty());
   const std::string text = log.Text();
   EXPECT_TRUE(Contains(text, "Ignoring host state notification as am not master"));
   EXPECT_TRUE(Contains(text, "Ignoring vm state notification as am not master"));
   EXPECT_TRUE(Contains(text, "Ignoring datastore state notification as am not master"));
}

// --- Slaves ---

TEST_F(OvoServiceStateTest, SlaveStatesAreRecordedAsTheyChange)
{
   struct Case {
      const char* what;
      Ref<Notifications::HostStateChange> change;
      Strings changes;
      size_t partitionDumps;
      std::string logged;
   };
   const Case cases[] = {
      {"a new live host", SlaveState("h2", 0), {"ADD slave[\"h2\"]"}, 0, ""},
      {"the same state", SlaveState("h2", 0), {}, 0,
       "Ignoring update for host h2 because state Live has not changed"},
      {"dead", SlaveState("h2", 2), {"ASSIGN slave[\"h2\"]"}, 0, ""},
      {"partitioned", SlaveState("h2", 3), {"ASSIGN slave[\"h2\"]"}, 1, ""},
      {"a new partitioned host", SlaveState("h3", 3), {"ADD slave[\"h3\"]"}, 2, ""},
      {"removed", SlaveState("h2", std::nullopt, true), {"REMOVE slave[\"h2\"]"}, 2, ""},
      {"an unknown host removed", SlaveState("h9", std::nullopt, true), {}, 2,
       "Could not find slave with hostId h9"},
      {"no state", SlaveState("h3", std::nullopt), {}, 2,
       "HostStateChange has no relevant state for host h3. Ignoring change"},
   };
   BecomeState(Notifications::CLUSTER_MASTER);
   service->TakeChanges();
   const size_t dumpsBefore = service->GetRequestedDumps().size();
   for (const Case& c : cases) {
      service->OnHostStateChange(Batch<Notifications::HostStateChange>({c.change}).Get());
      EXPECT_EQ(c.changes, service->TakeChanges()) << c.what;
      Strings dumps;
      const std::vector<int32_t> requested = service->GetRequestedDumps();
      EXPECT_EQ(dumpsBefore + c.partitionDumps, requested.size()) << c.what;
      for (size_t i = dumpsBefore; i < requested.size(); ++i) {
         EXPECT_EQ(OvoServiceImpl::DUMP_PARTITION, requested[i]) << c.what;
      }
      if (!c.logged.empty()) {
         EXPECT_TRUE(Contains(log.Text(), c.logged)) << c.what;
      }
   }
   Ref<Plexo::DataArray<Ivex::SlaveInfo>> slaves = service->GetSlave();
   ASSERT_EQ(1, slaves->GetLength());
   EXPECT_EQ("h3", slaves->GetAt(0)->GetKey());
   EXPECT_EQ("Partitioned", slaves->GetAt(0)->GetState());
}

// --- Protection ---

TEST_F(OvoServiceStateTest, ProtectionAndUnprotectRequestsFollowTheVmChanges)
{
   struct Case {
      const char* what;
      Ref<Notifications::VmStateChange> change;
      Strings changes;
      Strings protectedVms;
      Strings unprotectRequests;
   };
   const Case cases[] = {
      {"protected", VmChange("vm-a", true, std::nullopt), {"ADD protectedVm[\"vm-a\"]"}, {"vm-a"}, {}},
      {"protected again",
       VmChange("vm-a", true, std::nullopt),
       {"REMOVE protectedVm[\"vm-a\"]", "ADD protectedVm[\"vm-a\"]"},
       {"vm-a"},
       {}},
      {"unprotect request for an unprotected vm", VmChange("vm-b", std::nullopt, true), {}, {"vm-a"}, {}},
      {"unprotect request",
       VmChange("vm-a", std::nullopt, true),
       {"ADD vmUnprotectRequest[\"vm-a\"]"},
       {"vm-a"},
       {"vm-a"}},
      {"unprotect request again", VmChange("vm-a", std::nullopt, true), {}, {"vm-a"}, {"vm-a"}},
      {"request withdrawn",
       VmChange("vm-a", std::nullopt, false),
       {"REMOVE vmUnprotectRequest[\"vm-a\"]"},
       {"vm-a"},
       {}},
      {"requested and protected",
       VmChange("vm-a", true, true),
       {"ADD vmUnprotectRequest[\"vm-a\"]", "REMOVE protectedVm[\"vm-a\"]", "ADD protectedVm[\"vm-a\"]"},
       {"vm-a"},
       {"vm-a"}},
      {"unprotected",
       VmChange("vm-a", false, std::nullopt),
       {"REMOVE protectedVm[\"vm-a\"]", "REMOVE vmUnprotectRequest[\"vm-a\"]"},
       {},
       {}},
      {"unprotected again", VmChange("vm-a", false, std::nullopt), {}, {}, {}},
   };
   BecomeState(Notifications::CLUSTER_MASTER);
   service->TakeChanges();
   for (const Case& c : cases) {
      service->OnVmStateChange(Batch<Notifications::VmStateChange>({c.change}).Get());
      EXPECT_EQ(c.changes, service->TakeChanges()) << c.what;
      EXPECT_EQ(c.protectedVms, Sorted(service->GetProtectedVm().Get())) << c.what;
      EXPECT_EQ(c.unprotectRequests, Sorted(service->GetVmUnprotectRequest().Get())) << c.what;
   }
   EXPECT_TRUE(Contains(log.Text(), "Protected not set for vm vm-a"));
}

// --- Locked datastores ---

TEST_F(OvoServiceStateTest, LockedDatastoresFollowLocksAndProtectedLists)
{
   const auto ds = [](const char* path, int32_t type) {
      return std::function<void(OvoServiceImpl&)>([path, type](OvoServiceImpl& service) {
         service.OnDsStateChange(Batch<Notifications::DsStateChange>({DsChange(path, type)}).Get());
      });
   };
   const auto list = [](const char* path, Strings vms) {
      return std::function<void(OvoServiceImpl&)>([path, vms](OvoServiceImpl& service) {
         service.OnInitialProtectedList(One(new Notifications::InitialProtectedList(path, vms)).Get());
      });
   };
   struct Case {
      const char* what;
      std::function<void(OvoServiceImpl&)> apply;
      Strings changes;
      Strings locked;
   };
   const Case cases[] = {
      {"locked remotely, unknown", ds("ds1", 7), {"ADD lockedDatastore[\"ds1\"]"}, {"ds1=busy"}},
      {"locked remotely again", ds("ds1", 7), {}, {"ds1=busy"}},
      {"its protected list",
       list("ds1", {"vm-a"}),
       {"ASSIGN lockedDatastore[\"ds1\"]", "ADD protectedVm[\"vm-a\"]"},
       {"ds1=owned"}},
      {"owned, then locked remotely", ds("ds1", 7), {"ASSIGN lockedDatastore[\"ds1\"]"}, {"ds1=busy"}},
      {"locked: waits for the list", ds("ds2", 3), {}, {"ds1=busy"}},
      {"a new list with a known vm",
       list("ds2", {"vm-a", "vm-b"}),
       {"ADD lockedDatastore[\"ds2\"]", "ADD protectedVm[\"vm-b\"]"},
       {"ds1=busy", "ds2=owned"}},
      {"unlocked", ds("ds1", 4), {"REMOVE lockedDatastore[\"ds1\"]"}, {"ds2=owned"}},
      {"lock in error", ds("ds2", 8), {"REMOVE lockedDatastore[\"ds2\"]"}, {}},
      {"an unknown one left the cluster", ds("ds3", 0), {}, {}},
   };
   BecomeState(Notifications::CLUSTER_MASTER);
   service->TakeChanges();
   for (const Case& c : cases) {
      c.apply(*service);
      EXPECT_EQ(c.changes, service->TakeChanges()) << c.what;
      EXPECT_EQ(c.locked, LockedDatastores()) << c.what;
   }
   // The other kinds of change leave the locks alone.
   list("ds4", {})(*service);
   service->TakeChanges();
   for (int32_t type : {0, 1, 2, 5, 6, 9}) {
      ds("ds5", type)(*service);
   }
   for (int32_t type : {1, 2, 5, 6, 9}) {
      ds("ds4", type)(*service);
   }
   EXPECT_TRUE(service->TakeChanges().empty());
   EXPECT_EQ(Strings{"ds4=owned"}, LockedDatastores());
   const std::string text = log.Text();
   EXPECT_TRUE(Contains(text, "Delaying reporting datastore ds2 is locked until CM reports protected vms"));
   EXPECT_TRUE(Contains(text, "Vm vm-a already in protected list"));
   EXPECT_TRUE(Contains(text, "Datastore ds1 changed from busy to locked"));
   EXPECT_TRUE(Contains(text, "Datastore ds1 went from locked to busy"));
}

// --- Events ---

TEST_F(OvoServiceStateTest, TheMasterKeepsNewEventsUpToItsLimit)
{
   struct Case {
      const char* what;
      std::string tag;
      int32_t key;
      Strings changes;
      Strings tags;
      std::string logged;
   };
   const Case cases[] = {
      {"first", "h2:6:0", 0, {"ADD event[0]", "ASSIGN serverTime"}, {"h2:6:0"}, "New event: EventEx="},
      {"seen before", "h2:6:0", 1, {}, {"h2:6:0"}, "Duplicate event: EventEx=com.quandrel.dw.HA.ConnectedToMaster"},
      {"next", "h2:6:1", 2, {"ADD event[2]", "ASSIGN serverTime"}, {"h2:6:0", "h2:6:1"}, ""},
      {"older", "h2:6:0", 3, {}, {"h2:6:0", "h2:6:1"}, ""},
      {"unreadable tag", "h2-6-2", 4, {}, {"h2:6:0", "h2:6:1"},
       "Error parsing event tags - the event will be ignored"},
      {"another host", "h3:1:0", 5, {"ADD event[5]", "ASSIGN serverTime"}, {"h2:6:0", "h2:6:1", "h3:1:0"}, ""},
      {"a new run of the host",
       "h2:7:0",
       6,
       {"ADD event[6]", "ASSIGN serverTime"},
       {"h2:6:0", "h2:6:1", "h3:1:0", "h2:7:0"},
       ""},
      {"over the limit",
       "h2:7:1",
       7,
       {"ADD event[7]", "ASSIGN serverTime", "REMOVE event[0]"},
       {"h2:6:1", "h3:1:0", "h2:7:0", "h2:7:1"},
       "Deleted 1 events"},
   };
   BecomeState(Notifications::CLUSTER_MASTER);
   service->TakeChanges();
   for (const Case& c : cases) {
      AddEvent(c.tag, c.key);
      EXPECT_EQ(c.changes, service->TakeChanges()) << c.what;
      EXPECT_EQ(c.tags, EventTags()) << c.what;
      if (!c.logged.empty()) {
         EXPECT_TRUE(Contains(log.Text(), c.logged)) << c.what;
      }
   }
}

TEST_F(OvoServiceStateTest, OffTheMasterEveryEventIsKeptUpToTheSlaveLimit)
{
   BecomeState(Notifications::CLUSTER_SLAVE);
   service->TakeChanges();
   AddEvent("h2:6:0", 0);
   AddEvent("h2:6:0", 1);
   EXPECT_EQ((Strings{"h2:6:0", "h2:6:0"}), EventTags());
   AddEvent("bad", 2);
   EXPECT_EQ((Strings{"ADD event[0]", "ASSIGN serverTime", "ADD event[1]", "ASSIGN serverTime", "ADD event[2]",
                      "ASSIGN serverTime", "REMOVE event[0]"}),
             service->TakeChanges());
   EXPECT_EQ((Strings{"h2:6:0", "bad"}), EventTags());

   // A configuration change brings new limits.
   WriteServiceConfig(EventLimits(4, 1));
   service->OnClusterConfigChange(nullptr);
   AddEvent("h2:6:1", 3);
   EXPECT_EQ((Strings{"h2:6:1"}), EventTags());
}

} // namespace
