#include "agent/policies/PolicyUtils.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/policies/PolicyLog.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/execution/RecordingEventManager.h"

using Ivex::Inventory::FT_PRIMARY;
using Ivex::Inventory::FT_SECONDARY;
using Ivex::Inventory::kLocalHostKey;
using Ivex::Inventory::NON_FT;
using Ivex::Inventory::POWER_STATE_UNKNOWN;
using Ivex::Inventory::POWERED_OFF;
using Ivex::Inventory::POWERED_ON;
using Lattix::Ref;

namespace {

// Zeb::VirtualMachine::FaultToleranceState.
constexpr int32_t kEnabled = 2;
constexpr int32_t kNeedSecondary = 3;
constexpr int32_t kRunning = 5;

constexpr Ivex::PlacementType kVmFailover = static_cast<Ivex::PlacementType>(0);
constexpr Ivex::PlacementType kFtRestartSecondary = static_cast<Ivex::PlacementType>(1);
// Not one the utilities set: shows a type left alone.
constexpr Ivex::PlacementType kUntouched = static_cast<Ivex::PlacementType>(4);

const std::string kPrimary = "/ulmo/volumes/ds1/ft/ft.cfg";
const std::string kSecondary = "/ulmo/volumes/ds2/ft/ft.cfg";
const std::string kPlain = "/ulmo/volumes/ds1/plain/plain.cfg";

struct VmRecord {
   int32_t ftRole = NON_FT;
   int32_t powerState = POWERED_ON;
   int32_t ftState = 0;
   std::optional<std::string> ftPair;
};

class PolicyUtilsTest : public OvoTest::Inventory::InventoryFixture {
protected:
   PolicyUtilsTest() : events_(new OvoTest::RecordingEventManager) { events_->Install(); }
   ~PolicyUtilsTest() override { events_->Uninstall(); }

   Ref<Ivex::Inventory::Vm> Add(const std::string& vmId, const VmRecord& record,
                                const std::vector<std::string>& hosts = {"host-2"})
   {
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, hosts);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->ftRole = record.ftRole;
      vm->powerState = record.powerState;
      vm->ftState = record.ftState;
      vm->ftPair = record.ftPair;
      return vm;
   }

   // An FT pair: the primary on ds1, the secondary on ds2.
   void AddPair(int32_t primaryPower, int32_t primaryFtState, int32_t secondaryPower, int32_t secondaryFtState)
   {
      Add(kPrimary, {FT_PRIMARY, primaryPower, primaryFtState, kSecondary});
      Add(kSecondary, {FT_SECONDARY, secondaryPower, secondaryFtState, kPrimary});
   }

   // A local VM using the datastores (by managed-object id), powered on here
   // unless localPowerState says otherwise.
   void AddLocalVm(const std::string& vmId, const std::vector<std::string>& datastoreMoIds,
                   std::optional<int32_t> localPowerState = POWERED_ON)
   {
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {kLocalHostKey});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->localPowerState = localPowerState;
      vm->datastoresInUse = std::make_shared<Ivex::Inventory::Vm::DatastoresInUse>();
      for (const std::string& moId : datastoreMoIds) {
         (*vm->datastoresInUse)[std::make_shared<Ivex::StringKey>(moId)] = false;
      }
   }

   void AddLocalDatastore(const std::string& path, bool reachable)
   {
      Ref<Ivex::Inventory::Datastore> datastore = AddDatastore(path, Ivex::Inventory::DATASTORE_TYPE_CLUSTER_FS);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      datastore->hosts.insert(kLocalHostKey);
      if (reachable) {
         datastore->accessibleHosts.insert(kLocalHostKey);
      }
   }

   // The own host as it is once the host agent connected.
   void MarkLocalHostLive()
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->hosts[kLocalHostKey]->state = Ivex::Inventory::SLAVE_LIVE;
   }

   // Datastores "datastore-1" (ds1) and "datastore-2" (ds2), reachable here,
   // "datastore-3" (ds3) mounted but not reachable.
   void AddLocalDatastores()
   {
      AddLocalDatastore("/ulmo/volumes/ds1", true);
      AddLocalDatastore("/ulmo/volumes/ds2", true);
      AddLocalDatastore("/ulmo/volumes/ds3", false);
   }

   Ref<OvoTest::RecordingEventManager> events_;
};

TEST_F(PolicyUtilsTest, FtPairLookupTellsWhatItFound)
{
   Add(kPlain, {});
   Add("/ulmo/volumes/ds1/lone/lone.cfg", {FT_PRIMARY, POWERED_ON, kRunning, std::nullopt});
   Add("/ulmo/volumes/ds1/orphan/orphan.cfg", {FT_PRIMARY, POWERED_ON, kRunning, "/ulmo/volumes/ds2/gone/gone.cfg"});
   AddPair(POWERED_ON, kRunning, POWERED_ON, kRunning);
   struct Case {
      std::string vmId;
      int32_t result;
      bool vmSet;
      bool pairSet;
      std::string logged;
   };
   const std::vector<Case> cases = {
      {kPrimary, Ivex::Policies::FT_PAIR_FOUND, true, true, ""},
      {kSecondary, Ivex::Policies::FT_PAIR_FOUND, true, true, ""},
      {"/ulmo/volumes/ds1/lone/lone.cfg", Ivex::Policies::FT_PAIR_NO_PAIR_ID, true, false,
       "FT VM ID /ulmo/volumes/ds1/lone/lone.cfg: does not have information about its FT pair"},
      {"/ulmo/volumes/ds1/orphan/orphan.cfg", Ivex::Policies::FT_PAIR_NOT_IN_INVENTORY, true, false,
       "VM ID /ulmo/volumes/ds1/orphan/orphan.cfg: FT pair /ulmo/volumes/ds2/gone/gone.cfg is not in inventory"},
      {kPlain, Ivex::Policies::FT_PAIR_NOT_FT, false, false, "VM ID " + kPlain + " is not an FT VM"},
      {"/ulmo/volumes/ds1/absent/absent.cfg", Ivex::Policies::FT_PAIR_NOT_FT, false, false, "is not an FT VM"},
   };
   OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.vmId);
      OvoTest::CapturedLog log;
      // Stale references from an earlier call must not survive.
      Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm("stale"));
      Ref<Ivex::Inventory::Vm> pair(new Ivex::Inventory::Vm("stale"));
      EXPECT_EQ(c.result, Ivex::Policies::GetFtPair(c.vmId, vm, pair));
      EXPECT_EQ(c.vmSet, static_cast<bool>(vm));
      EXPECT_EQ(c.pairSet, static_cast<bool>(pair));
      if (vm) {
         EXPECT_EQ(c.vmId, vm->id);
      }
      if (pair) {
         EXPECT_EQ(vm->ftPair.value_or(""), pair->id);
      }
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
   }
}

TEST_F(PolicyUtilsTest, PlacementRequestsFollowThePairsPowerAndFtStates)
{
   struct Case {
      std::string name;
      // The pair to build; none: kPrimary alone (its pair missing) or kPlain.
      std::optional<std::vector<int32_t>> pair;
      std::string asked;
      bool requested;
      std::vector<std::string> vmIds;
      Ivex::PlacementType type;
      std::vector<std::string> logged;
   };
   const std::vector<Case> cases = {
      {"non-FT VM", std::nullopt, kPlain, true, {kPlain}, kVmFailover, {"Placement of a non-FT VM " + kPlain}},
      {"secondary removed", std::nullopt, kPrimary, true, {kPrimary}, kVmFailover,
       {"is not in inventory", "Placement of a non-FT VM " + kPrimary}},
      {"both off", std::vector<int32_t>{POWERED_OFF, kRunning, POWER_STATE_UNKNOWN, kRunning}, kPrimary, true,
       {kPrimary, kSecondary}, kVmFailover,
       {"VM " + kPrimary + " (power state='powered off', type='ft primary', ft state='running') and its pair VM " +
        kSecondary +
        " (power state='unknown', type='ft secondary', ft state='running') are both off/unknown. Returning "
        "placement requests for both halves of the pair"}},
      {"primary on in needSecondary, secondary off", std::vector<int32_t>{POWERED_ON, kNeedSecondary, POWERED_OFF, 0},
       kPrimary, true, {kPrimary}, kFtRestartSecondary,
       {"differ in power state. Returning a placement request to restart the one that is not powered on as a FT "
        "secondary"}},
      {"asked about the off secondary: the running half", std::vector<int32_t>{POWERED_ON, kEnabled, POWERED_OFF, 0},
       kSecondary, true, {kPrimary}, kFtRestartSecondary, {"(power state='powered off', type='ft secondary'"}},
      {"primary on, secondary off, both running", std::vector<int32_t>{POWERED_ON, kRunning, POWERED_OFF, kRunning},
       kPrimary, false, {}, kUntouched,
       {"differ in power state. However neither needs a secondary or is enabled, so not returning any placement "
        "requests"}},
      {"both on, neither in needSecondary", std::vector<int32_t>{POWERED_ON, kRunning, POWERED_ON, kRunning},
       kSecondary, false, {}, kUntouched,
       {"are powered on and not in need secondary state. Not returning any placement requests"}},
      {"both on, both in needSecondary", std::vector<int32_t>{POWERED_ON, kNeedSecondary, POWERED_ON, kNeedSecondary},
       kSecondary, true, {kSecondary}, kFtRestartSecondary,
       {"is in need secondary state. Returning a placement request for the one that is in need secondary state",
        "Both the VMs are in needSecondary state here and hence the primary VM's placement request is aborted"}},
   };
   OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->vms.clear();
         manager_->vmsByHost.clear();
      }
      if (c.pair) {
         const std::vector<int32_t>& states = *c.pair;
         AddPair(states[0], states[1], states[2], states[3]);
      } else if (c.asked == kPrimary) {
         Add(kPrimary, {FT_PRIMARY, POWERED_ON, kRunning, kSecondary});
      } else {
         Add(kPlain, {});
      }
      OvoTest::CapturedLog log;
      std::vector<std::string> vmIds{"earlier"};
      Ivex::PlacementType type = kUntouched;
      EXPECT_EQ(c.requested, Ivex::Policies::GetPlacementRequests(c.asked, vmIds, type));
      std::vector<std::string> expected{"earlier"};
      expected.insert(expected.end(), c.vmIds.begin(), c.vmIds.end());
      EXPECT_EQ(expected, vmIds);
      EXPECT_EQ(static_cast<int32_t>(c.type), static_cast<int32_t>(type));
      for (const std::string& line : c.logged) {
         EXPECT_NE(std::string::npos, log.Text().find(line)) << line << "\n" << log.Text();
      }
      if (c.name != "both on, both in needSecondary") {
         EXPECT_EQ(std::string::npos, log.Text().find("Both the VMs are in needSecondary")) << log.Text();
      }
   }
}

TEST_F(PolicyUtilsTest, VmsUsingDatastoresAreTheReachableLocalOnes)
{
   AddLocalDatastores();
   AddLocalVm("/ulmo/volumes/ds1/a/a.cfg", {"datastore-1"});
   // Also uses ds3, which this host cannot reach.
   AddLocalVm("/ulmo/volumes/ds1/b/b.cfg", {"datastore-3", "datastore-1"});
   AddLocalVm("/ulmo/volumes/ds1/off/off.cfg", {"datastore-1"}, POWERED_OFF);
   AddLocalVm("/ulmo/volumes/ds1/unknown/unknown.cfg", {"datastore-1"}, std::nullopt);
   AddLocalVm("/ulmo/volumes/ds1/empty/empty.cfg", {});
   AddLocalVm("/ulmo/volumes/ds2/e/e.cfg", {"datastore-2"});
   Add("/ulmo/volumes/ds1/remote/remote.cfg", {});

   struct Case {
      std::string name;
      bool hostAgentConnected;
      std::set<std::string> keys;
      std::set<std::string> expected;
   };
   const std::vector<Case> cases = {
      // Until the host agent connects the own host's view is unknown: every
      // datastore counts as reachable.
      {"ds3 before the host agent connected", false, {"datastore-3"}, {"/ulmo/volumes/ds1/b/b.cfg"}},
      {"none asked", true, {}, {}},
      {"ds1", true, {"datastore-1"}, {"/ulmo/volumes/ds1/a/a.cfg", "/ulmo/volumes/ds1/unknown/unknown.cfg"}},
      {"ds1 and ds2: each VM once", true, {"datastore-1", "datastore-2"},
       {"/ulmo/volumes/ds1/a/a.cfg", "/ulmo/volumes/ds1/unknown/unknown.cfg", "/ulmo/volumes/ds2/e/e.cfg"}},
      {"ds3", true, {"datastore-3"}, {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.hostAgentConnected) {
         MarkLocalHostLive();
      }
      OvoTest::CapturedLog log;
      Ivex::Policies::VmSnapshotSet vms;
      Ivex::Policies::GetVmsUsingDatastores(c.keys, vms);
      std::set<std::string> found;
      for (const auto& entry : vms) {
         EXPECT_EQ(entry.first, entry.second->id);
         found.insert(entry.first);
      }
      EXPECT_EQ(c.expected, found);
      const bool emptyLogged =
         log.Text().find("Empty datastoresInUse for VM /ulmo/volumes/ds1/empty/empty.cfg") != std::string::npos;
      EXPECT_EQ(!c.keys.empty(), emptyLogged) << log.Text();
      EXPECT_EQ(std::string::npos, log.Text().find("off.cfg")) << log.Text();
   }
   // The inventory's answer for the own host, directly.
   EXPECT_TRUE(manager_->CanHostReachVmDatastores(kLocalHostKey, "/ulmo/volumes/ds1/a/a.cfg"));
   EXPECT_FALSE(manager_->CanHostReachVmDatastores(kLocalHostKey, "/ulmo/volumes/ds1/b/b.cfg"));
   EXPECT_FALSE(manager_->CanHostReachVmDatastores(kLocalHostKey, "/ulmo/volumes/ds1/absent/absent.cfg"));
}

TEST_F(PolicyUtilsTest, ClearedStorageFailurePostsTheRecoveredVms)
{
   AddLocalDatastores();
   MarkLocalHostLive();
   AddLocalVm("/ulmo/volumes/ds1/a/a.cfg", {"datastore-1"});
   AddLocalVm("/ulmo/volumes/ds1/b/b.cfg", {"datastore-1", "datastore-3"});
   struct Case {
      std::string datastoreKey;
      std::string datastoreId;
      std::vector<std::string> vmList;
   };
   const std::vector<Case> cases = {
      {"datastore-2", "/ulmo/volumes/ds2", {}},
      {"datastore-1", "/ulmo/volumes/ds1", {"/ulmo/volumes/ds1/a/a.cfg"}},
   };
   for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.datastoreId);
      OvoTest::CapturedLog log;
      Ivex::Policies::PostStorageFailureClearedEvent(c.datastoreKey, c.datastoreId);
      std::vector<OvoTest::RecordingEventManager::Posted> posted = events_->GetPosted();
      ASSERT_EQ(i + 1, posted.size());
      EXPECT_EQ("com.quandrel.dw.HA.DaktStorageFailureCleared", posted.back().typeId);
      EXPECT_EQ("info", posted.back().severity);
      EXPECT_EQ("", posted.back().vmId);
      auto* event = dynamic_cast<Zeb::Event::EventEx*>(posted.back().event.Get());
      ASSERT_NE(nullptr, event);
      ASSERT_TRUE(event->IsSetDs());
      EXPECT_EQ(c.datastoreId, event->GetDs()->GetDatastore()->GetId());
      EXPECT_EQ(static_cast<Plexo::Type*>(Zeb::Datastore::GetStaticType()),
                static_cast<Plexo::Type*>(event->GetDs()->GetDatastore()->GetManagedType()));
      Plexo::DataArray<Plexo::KeyAnyValue>* arguments = event->GetArguments();
      ASSERT_NE(nullptr, arguments);
      ASSERT_EQ(1, arguments->GetLength());
      EXPECT_EQ("vmList", arguments->GetAt(0)->GetKey());
      auto* vmList = dynamic_cast<Plexo::Array<std::string>*>(arguments->GetAt(0)->GetValue());
      ASSERT_NE(nullptr, vmList);
      EXPECT_EQ(c.vmList, vmList->GetElements());
      EXPECT_NE(std::string::npos,
                log.Text().find("Datastore " + c.datastoreId +
                                " access failure cleared, and it is accessible now. Due to this accessibility "
                                "change, " +
                                std::to_string(c.vmList.size()) + " VMs recovered from datastore access failure"))
         << log.Text();
   }
}

} // namespace
