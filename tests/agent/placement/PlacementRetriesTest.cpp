#include "agent/placement/PlacementManagerImpl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/placement/NotPlacedVms.h"
#include "agent/placement/PlacementClock.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "tests/agent/placement/PlacementOutcomeFixture.h"

using Ivex::Placement::kMicrosPerSecond;
using Ivex::Placement::PlacementManagerImpl;
using Lattix::Ref;

namespace {

const Ivex::PlacementType kVmFailover = static_cast<Ivex::PlacementType>(0);
const Ivex::PlacementType kFtRestartSecondary = static_cast<Ivex::PlacementType>(1);
const char* const kMaxRestart = "zeb.event.VmMaxRestartCountReached";
const char* const kMaxFtRestart = "zeb.event.VmMaxFTRestartCountReached";

enum class Kind { Ordinary, LocalLodex, VrekLocalLodex, VrekRemoteLodex, LodexFt, VrekRemoteLodexFt };

class PlacementRetriesTest : public OvoTest::Placement::PlacementOutcomeFixture {
protected:
   void SetUp() override
   {
      PlacementOutcomeFixture::SetUp();
      AddDatastore("/ulmo/volumes/plain", Ivex::Inventory::DATASTORE_TYPE_OTHER, Ivex::Inventory::LODEX_NONE);
      AddDatastore("/ulmo/volumes/lodex", Ivex::Inventory::DATASTORE_TYPE_LODEX);
      AddDatastore("/ulmo/volumes/near", Ivex::Inventory::DATASTORE_TYPE_OTHER, Ivex::Inventory::LODEX_LOCAL);
      AddDatastore("/ulmo/volumes/far", Ivex::Inventory::DATASTORE_TYPE_OTHER, Ivex::Inventory::LODEX_REMOTE);
      // Unprotect requests are applied on the update queue.
      manager_->updateQueue->Start(true);
   }

   // A VM of that kind in the inventory; true when its host supports Vrek.
   std::string MakeVm(Kind kind, const std::string& name, bool& vrek)
   {
      const char* datastore = "plain";
      bool ft = false;
      vrek = false;
      switch (kind) {
      case Kind::Ordinary: break;
      case Kind::LocalLodex: datastore = "lodex"; break;
      case Kind::VrekLocalLodex: datastore = "near"; vrek = true; break;
      case Kind::VrekRemoteLodex: datastore = "far"; vrek = true; break;
      case Kind::LodexFt: datastore = "lodex"; ft = true; break;
      case Kind::VrekRemoteLodexFt: datastore = "far"; vrek = true; ft = true; break;
      }
      const std::string vmId = std::string("/ulmo/volumes/") + datastore + "/" + name + "/" + name + ".cfg";
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {"host-2"});
      vm->ftRole = ft ? Ivex::Inventory::FT_PRIMARY : Ivex::Inventory::NON_FT;
      return vmId;
   }

   // One execution of the VM on host-2 that fails with the fault.
   void Fail(const std::string& vmId, Ivex::PlacementType type, const std::string& fault)
   {
      PlacementManagerImpl::ReservationResults results;
      const std::string typeName = type == kVmFailover ? "VmFailover" : "FtRestartSecondary";
      ASSERT_TRUE(manager->ApplyRecommendation(Recommend({vmId}, {typeName}, {0}, {"host-2"}), results));
      ASSERT_TRUE(manager->SetVmExecutionHost(vmId, "host-2"));
      manager->HandleFailedPlacement(type, "host-2", {{vmId, fault}}, "op-1");
   }

   // The retry limits as a cluster configuration with HA settings brings them.
   void SetLimits(int32_t maxCount, int32_t maxPeriod)
   {
      Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
      Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
      config->SetQavConfig(qav.Get());
      Ref<Ivex::Notifications::ClusterConfigChange> change(new Ivex::Notifications::ClusterConfigChange);
      change->config = config;
      change->values.maxVmRestartCount = maxCount;
      change->values.maxVmRestartPeriod = maxPeriod;
      Ref<Ivex::Notifications::Notification<Ivex::Notifications::ClusterConfigChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::ClusterConfigChange>(change));
      manager->Handle(notification.Get());
   }

   bool UnprotectRequested(const std::string& vmId)
   {
      Drain();
      for (const auto& applied : hostLayer_.Applied()) {
         if (applied.kind == "vm" && applied.id == vmId) {
            return true;
         }
      }
      return false;
   }
};

TEST_F(PlacementRetriesTest, RetryDecisionByFaultAndVmKind)
{
   enum Limit { kDefaults, kSimpleEngine, kNoCountLimit, kPeriod100, kPeriod0, kSimpleEnginePeriod100 };
   struct Case {
      const char* fault;
      Kind kind;
      Ivex::PlacementType type;
      int failures;
      Limit limit;
      // Expected after the last failure; status nullptr: removed 65 s later.
      const char* status;
      // -1: not shown (only VmFailover records show their delay).
      int delaySecs;
      int attempts;
      const char* event;
      bool unprotect;
   };
   const Case cases[] = {
      // Back-off from 60 s, but not on a remote Lodex datastore.
      {"FileLocked", Kind::Ordinary, kVmFailover, 1, kDefaults, "ToBePlaced", 60, 1, nullptr, false},
      {"zeb.fault.Timedout", Kind::Ordinary, kVmFailover, 1, kDefaults, "ToBePlaced", 60, 1, nullptr, false},
      {"zeb.fault.FileLocked", Kind::LocalLodex, kVmFailover, 1, kDefaults, "ToBePlaced", 60, 1, nullptr, false},
      {"FileLocked", Kind::VrekRemoteLodex, kVmFailover, 1, kDefaults, "ToBePlaced", 120, 1, nullptr, false},
      {"Timedout", Kind::VrekRemoteLodexFt, kVmFailover, 1, kDefaults, "ToBePlaced", 0, 0, nullptr, false},
      {"InvalidOperationOnSecondaryVm", Kind::Ordinary, kVmFailover, 1, kDefaults, nullptr, -1, 1, nullptr, false},
      // Faults that do not count: the attempt is taken back, the next one is due at once.
      {"pandl.fault.ManagedObjectNotFound", Kind::Ordinary, kVmFailover, 1, kDefaults, "ToBePlaced", 0, 0, nullptr,
       false},
      {"InvalidKey", Kind::Ordinary, kVmFailover, 1, kDefaults, "ToBePlaced", 0, 0, nullptr, false},
      {"zeb.fault.HostConnectFault", Kind::LocalLodex, kVmFailover, 7, kDefaults, "ToBePlaced", 0, 0, nullptr,
       false},
      {"ivex.fault.FailoverAbort", Kind::Ordinary, kVmFailover, 1, kDefaults, nullptr, -1, 1, nullptr, true},
      // Other faults.
      {"zeb.fault.NoCompatibleHost", Kind::Ordinary, kVmFailover, 1, kDefaults, "ToBePlaced", 120, 1, nullptr,
       false},
      {"NoCompatibleHost", Kind::LocalLodex, kVmFailover, 1, kDefaults, "AwaitingLodexVmChg", 0, 0, nullptr, false},
      {"NoCompatibleHost", Kind::VrekLocalLodex, kVmFailover, 1, kDefaults, "AwaitingLodexVmChg", 0, 0, nullptr,
       false},
      {"NoCompatibleHost", Kind::LodexFt, kVmFailover, 7, kDefaults, "ToBePlaced", 0, 0, nullptr, false},
      {"NoCompatibleHost", Kind::VrekRemoteLodex, kVmFailover, 1, kDefaults, "ToBePlaced", 120, 1, nullptr, false},
      // The count limit: the 6th counted failure gives up, with the event of the type.
      {"NoCompatibleHost", Kind::Ordinary, kVmFailover, 5, kDefaults, "ToBePlaced", 120, 5, nullptr, false},
      {"NoCompatibleHost", Kind::Ordinary, kVmFailover, 6, kDefaults, nullptr, -1, 6, kMaxRestart, false},
      {"FileLocked", Kind::Ordinary, kFtRestartSecondary, 6, kDefaults, nullptr, -1, 6, kMaxFtRestart, false},
      {"FileLocked", Kind::VrekRemoteLodex, kVmFailover, 7, kDefaults, "ToBePlaced", 120, 7, nullptr, false},
      {"NoCompatibleHost", Kind::Ordinary, kVmFailover, 7, kSimpleEngine, "ToBePlaced", 120, 7, nullptr, false},
      {"NoCompatibleHost", Kind::Ordinary, kVmFailover, 7, kNoCountLimit, "ToBePlaced", 120, 7, nullptr, false},
      // The period: counted from the first finished attempt; 0 or less never removes.
      {"FileLocked", Kind::Ordinary, kVmFailover, 2, kPeriod100, nullptr, -1, 2, nullptr, false},
      {"FileLocked", Kind::Ordinary, kVmFailover, 2, kPeriod0, "ToBePlaced", 120, 2, nullptr, false},
      // With the simple engine every attempt counts.
      {"InvalidKey", Kind::Ordinary, kVmFailover, 2, kSimpleEngine, "ToBePlaced", 120, 2, nullptr, false},
      // No count limit with the simple engine, but the period still applies.
      {"NoCompatibleHost", Kind::Ordinary, kVmFailover, 2, kSimpleEnginePeriod100, nullptr, -1, 2, nullptr, false},
   };
   int index = 0;
   for (const Case& c : cases) {
      const std::string name = "vm-" + std::to_string(index++);
      SCOPED_TRACE(name + " " + c.fault);
      bool vrek = false;
      const std::string vmId = MakeVm(c.kind, name, vrek);
      hostLayer_.vrekSupported = vrek;
      const bool period100 = c.limit == kPeriod100 || c.limit == kSimpleEnginePeriod100;
      SetLimits(c.limit == kNoCountLimit ? 0 : 6, period100 ? 100 : (c.limit == kPeriod0 ? 0 : -1));
      manager->SimpleEngineInUse() = c.limit == kSimpleEngine || c.limit == kSimpleEnginePeriod100;
      const size_t maxEvents = events->Count(kMaxRestart) + events->Count(kMaxFtRestart);

      manager->AddDelayedVmsAt({{vmId, c.type}}, 0, Ivex::Placement::NowMicros());
      for (int failure = 0; failure < c.failures; ++failure) {
         if (failure == 1 && (period100 || c.limit == kPeriod0)) {
            // 101 s after the first finished attempt; the removal below comes 65 s after the last one.
            clock_.Advance(101 * kMicrosPerSecond);
            EndRequests();
         }
         Fail(vmId, c.type, c.fault);
      }

      const std::string line = RecordLine(vmId);
      ASSERT_NE("", line);
      EXPECT_NE(std::string::npos, line.find("numAtt = " + std::to_string(c.attempts))) << line;
      const char* const eventType = c.event != nullptr ? c.event : "";
      EXPECT_EQ(maxEvents + (c.event != nullptr ? 1 : 0), events->Count(kMaxRestart) + events->Count(kMaxFtRestart));
      if (c.event != nullptr) {
         const auto posted = events->GetPosted();
         ASSERT_FALSE(posted.empty());
         const auto& last = posted.back();
         EXPECT_EQ(eventType, last.typeId);
         EXPECT_EQ(vmId, last.vmId);
      }
      EXPECT_EQ(c.unprotect, UnprotectRequested(vmId));
      if (c.status != nullptr) {
         EXPECT_NE(std::string::npos, line.find(std::string("Status = ") + c.status)) << line;
         if (c.delaySecs >= 0) {
            EXPECT_NE(std::string::npos, line.find(", delaySecs = " + std::to_string(c.delaySecs))) << line;
         }
         continue;
      }
      // Given up: the record stays for the removal delay.
      clock_.Advance(64 * kMicrosPerSecond);
      EndRequests();
      EXPECT_NE("", RecordLine(vmId));
      clock_.Advance(1 * kMicrosPerSecond);
      EndRequests();
      EXPECT_EQ("", RecordLine(vmId));
   }
}

TEST_F(PlacementRetriesTest, FailureWithoutFaultNameIsSkippedAndLeftToTheExecutionTimeout)
{
   bool vrek = false;
   const std::string vmId = MakeVm(Kind::Ordinary, "vm-nameless", vrek);
   const std::string other = MakeVm(Kind::Ordinary, "vm-other", vrek);
   manager->AddDelayedVmsAt({{vmId, kVmFailover}, {other, kVmFailover}}, 0, Ivex::Placement::NowMicros());
   PlacementManagerImpl::ReservationResults results;
   ASSERT_TRUE(manager->ApplyRecommendation(
      Recommend({vmId, other}, {"VmFailover", "VmFailover"}, {0, 0}, {"host-2"}), results));
   ASSERT_TRUE(manager->SetVmExecutionHost(vmId, "host-2"));
   ASSERT_TRUE(manager->SetVmExecutionHost(other, "host-2"));
   manager->HandleFailedPlacement(kVmFailover, "host-2", {{vmId, ""}, {other, "FileLocked"}}, "op-2");

   // The other failure of the same report is handled; the nameless one keeps its execution.
   EXPECT_NE(std::string::npos, RecordLine(other).find("Status = ToBePlaced")) << RecordLine(other);
   EXPECT_NE(std::string::npos, RecordLine(vmId).find("Status = BeingPlaced")) << RecordLine(vmId);
   PlacementManagerImpl::VmsBeingPlaced placed;
   manager->GetVmsBeingPlaced(placed);
   EXPECT_EQ(1u, placed.count(vmId));

   // The execution time-out (480 s) resets it as for a lost update, at the first pass after it.
   clock_.Advance(541 * kMicrosPerSecond);
   EndRequests();
   placed.clear();
   manager->GetVmsBeingPlaced(placed);
   EXPECT_EQ(0u, placed.count(vmId));
}

// A failed VM with a suspend-to-memory preferred host is placed without it from then on: the
// inventory gets a change that clears it.
TEST_F(PlacementRetriesTest, FailureDropsTheSuspendToMemoryPreferredHost)
{
   using Ivex::Notifications::VmStateChange;
   const std::string stm = "/ulmo/volumes/plain/vm-stm/vm-stm.cfg";
   const std::string plain = "/ulmo/volumes/plain/vm-plain/vm-plain.cfg";
   Ref<Ivex::Inventory::Vm> stmVm = AddVm(stm, {"host-2"});
   AddVm(plain, {"host-2"});
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      stmVm->stmVMFailoverPreferredHostId = "host-3";
      stmVm->stmStartTimeUSecs = 5;
   }
   auto published = Listen<VmStateChange>();
   manager->AddDelayedVmsAt({{stm, kVmFailover}, {plain, kVmFailover}}, 0, Ivex::Placement::NowMicros());
   PlacementManagerImpl::ReservationResults results;
   ASSERT_TRUE(
      manager->ApplyRecommendation(Recommend({stm, plain}, {"VmFailover", "VmFailover"}, {0, 0}, {"host-2"}), results));
   ASSERT_TRUE(manager->SetVmExecutionHost(stm, "host-2"));
   ASSERT_TRUE(manager->SetVmExecutionHost(plain, "host-2"));
   // Given up or retried alike.
   manager->HandleFailedPlacement(kVmFailover, "host-2", {{stm, "InvalidOperationOnSecondaryVm"}, {plain, "FileLocked"}},
                                  "op-3");
   Drain();

   std::vector<Ref<VmStateChange>> stmChanges;
   for (const auto& dispatch : published->Dispatches()) {
      for (const Ref<VmStateChange>& change : dispatch.changes) {
         EXPECT_NE(plain, change->id);
         if (change->id == stm) {
            stmChanges.push_back(change);
         }
      }
   }
   ASSERT_EQ(1u, stmChanges.size());
   const VmStateChange& change = *stmChanges[0];
   ASSERT_TRUE(change.stmVMFailoverPreferredHostId.has_value());
   EXPECT_EQ(std::optional<std::string>(""), *change.stmVMFailoverPreferredHostId);
   ASSERT_TRUE(change.stmStartTimeUSecs.has_value());
   EXPECT_EQ(std::optional<int64_t>(0), *change.stmStartTimeUSecs);
   EXPECT_FALSE(change.pwrState.has_value());
   EXPECT_FALSE(change.unProtectReq.has_value());
}

// Only a failed execution since the last full pass lets that pass put the VMs waiting for resources back.
TEST_F(PlacementRetriesTest, FailedExecutionResetsVmsWaitingForResourcesAtTheNextFullPass)
{
   const std::string waiting = "/ulmo/volumes/plain/vm-wait/vm-wait.cfg";
   AddVm(waiting, {"host-2"});
   auto reportInsufficient = [&]() {
      Ivex::Placement::NotPlacedList list;
      Ivex::Placement::AddNotPlacedVm(waiting, Ivex::NotPlacedVmInfo::VmStatus::VmCannotPlace, "VmFailover",
                                      Ref<Plexo::MethodFault>(Zeb::Fault::InsufficientResourcesFault::Create()), list);
      Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>> entries(Ivex::NotPlacedVmInfo::CreateArray());
      for (const auto& entry : list) {
         entries->Append(entry.Get());
      }
      PlacementManagerImpl::ReservationResults results;
      manager->HandleNotPlacedVms(entries, results);
   };
   manager->AddVmsToPlace({{waiting, kVmFailover}});
   EndRequests();
   reportInsufficient();
   ASSERT_TRUE(events->WaitFor("zeb.event.NotEnoughResourcesToStartVmEvent", 1));
   clock_.Advance(60 * kMicrosPerSecond);
   manager->AddVmsToPlace({});
   EndRequests();
   reportInsufficient();
   ASSERT_NE(std::string::npos, RecordLine(waiting).find("Status = AwaitingRrc")) << RecordLine(waiting);

   // A full pass without a failure leaves it waiting.
   clock_.Advance(60 * kMicrosPerSecond);
   EndRequests();
   EXPECT_NE(std::string::npos, RecordLine(waiting).find("Status = AwaitingRrc")) << RecordLine(waiting);

   bool vrek = false;
   const std::string failing = MakeVm(Kind::Ordinary, "vm-failing", vrek);
   manager->AddDelayedVmsAt({{failing, kVmFailover}}, 0, Ivex::Placement::NowMicros());
   Fail(failing, kVmFailover, "FileLocked");
   EXPECT_NE(std::string::npos, RecordLine(waiting).find("Status = AwaitingRrc")) << RecordLine(waiting);

   clock_.Advance(60 * kMicrosPerSecond);
   EndRequests();
   EXPECT_EQ(std::string::npos, RecordLine(waiting).find("Status = AwaitingRrc")) << RecordLine(waiting);
}

} // namespace

// A failure that gives the VM up counts only from the host running its execution: a late report
// from another host, or one for a VM without a record, removes nothing, even a record made after it.
TEST_F(PlacementRetriesTest, LateFailureThatGivesUpRemovesNothing)
{
   bool vrek = false;
   const std::string running = MakeVm(Kind::Ordinary, "vm-running", vrek);
   const std::string unknown = MakeVm(Kind::Ordinary, "vm-unknown", vrek);
   manager->AddDelayedVmsAt({{running, kVmFailover}}, 0, Ivex::Placement::NowMicros());
   PlacementManagerImpl::ReservationResults results;
   ASSERT_TRUE(manager->ApplyRecommendation(Recommend({running}, {"VmFailover"}, {0}, {"host-2"}), results));
   ASSERT_TRUE(manager->SetVmExecutionHost(running, "host-2"));

   manager->HandleFailedPlacement(kVmFailover, "host-3", {{running, "InvalidOperationOnSecondaryVm"}}, "op-late");
   manager->HandleFailedPlacement(kVmFailover, "host-2", {{unknown, "InvalidOperationOnSecondaryVm"}}, "op-gone");
   manager->AddDelayedVmsAt({{unknown, kVmFailover}}, 0, Ivex::Placement::NowMicros());

   clock_.Advance(66 * kMicrosPerSecond);
   EndRequests();
   EXPECT_NE(std::string::npos, RecordLine(running).find("Status = BeingPlaced")) << RecordLine(running);
   EXPECT_NE("", RecordLine(unknown));

   // The running host's own report still gives it up.
   manager->HandleFailedPlacement(kVmFailover, "host-2", {{running, "InvalidOperationOnSecondaryVm"}}, "op-own");
   clock_.Advance(65 * kMicrosPerSecond);
   EndRequests();
   EXPECT_EQ("", RecordLine(running));
}
