/*
 * Drives a placement manager through what happens after a placement request: recommendations are
 * applied, reports of unplaced VMs are handled and resource events are posted. Tests create a
 * record with Hold or AddVmsToPlace, hand in a recommendation or a report, and then read the
 * record's text line, the recorded events or the output arguments. A report is judged by the state
 * the record is in, so a pass has to make the record BeingPlaced again before the next report in a
 * series. Time is moved by hand through clock_, which lets the tests hit a time-out to the
 * microsecond.
 */
#include "agent/placement/PlacementManagerImpl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/interfaces/VmReservationResult.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/placement/FaultWithHostInfo.h"
#include "agent/placement/NotPlacedVms.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementDataSourceImpl.h"
#include "agent/placement/RecordRepository.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/MoRef.h"
#include "tests/agent/placement/PlacementOutcomeFixture.h"
#include "tests/support/execution/RecordingExecutionManager.h"

using Ivex::Placement::kMicrosPerSecond;
using Ivex::Placement::PlacementManagerImpl;
using Ivex::Placement::RecordRepository;
using Lattix::Ref;

namespace {

// The numbers match the type names used in recommendations: 0 is VmFailover, 1 is
// FtRestartSecondary and 2 is VmReservation. A test below also casts 4, which goes with
// FtReserveFailover.
const Ivex::PlacementType kVmFailover = static_cast<Ivex::PlacementType>(0);
const Ivex::PlacementType kFtRestartSecondary = static_cast<Ivex::PlacementType>(1);
const Ivex::PlacementType kVmReservation = static_cast<Ivex::PlacementType>(2);

// VmPath("r-1") gives "/ulmo/volumes/ds1/r-1/r-1.cfg"; the name is both the directory and the file
// name.
std::string VmPath(const std::string& name) { return "/ulmo/volumes/ds1/" + name + "/" + name + ".cfg"; }

class PlacementOutcomesTest : public OvoTest::Placement::PlacementOutcomeFixture {
protected:
   // A record that no pass offers for a long time.
   void Hold(const std::string& vmId, Ivex::PlacementType type)
   {
      // The record exists without being part of a request, so a test can apply a recommendation or
      // a report to it directly.
      manager->AddDelayedVmsAt({{vmId, type}}, 100000, Ivex::Placement::NowMicros());
   }
   // A pass now: the due records go into a request and are BeingPlaced.
   void Pass()
   {
      // The empty map adds no record; the call makes the manager look at the records it already
      // holds.
      manager->AddVmsToPlace({});
      EndRequests();
   }
   // The engine's report that the VM was not placed.
   void Report(const std::string& vmId, const Ref<Plexo::MethodFault>& fault, const std::string& host = std::string(),
               Ivex::NotPlacedVmInfo::VmStatus status = Ivex::NotPlacedVmInfo::VmStatus::VmCannotPlace,
               const std::string& type = "VmFailover")
   {
      // The helper builds one entry in a list and then moves it into the array type
      // HandleNotPlacedVms takes. The same fault serves as both fault arguments, so a test can't
      // tell the two apart.
      Ivex::Placement::NotPlacedList list;
      Ivex::Placement::AddNotPlacedVm(vmId, status, type, fault, fault, host, list);
      Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>> entries(Ivex::NotPlacedVmInfo::CreateArray());
      for (const auto& entry : list) {
         entries->Append(entry.Get());
      }
      // Reservation results are dropped here; the tests judge a report by the record and the
      // events.
      PlacementManagerImpl::ReservationResults results;
      manager->HandleNotPlacedVms(entries, results);
   }
   std::vector<OvoTest::RecordingEventManager::Posted> EventsOf(const std::string& vmId)
   {
      // The recorder holds the events of all VMs in one list. Picking them out by VM keeps the
      // posting order and lets a test count events per VM.
      std::vector<OvoTest::RecordingEventManager::Posted> found;
      for (const auto& posted : events->GetPosted()) {
         if (posted.vmId == vmId) {
            found.push_back(posted);
         }
      }
      return found;
   }
   static Ref<Plexo::MethodFault> Insufficient()
   {
      // Each call creates a new fault object, so a test that changes its fault doesn't affect
      // another.
      return Ref<Plexo::MethodFault>(Zeb::Fault::InsufficientResourcesFault::Create());
   }
};

// Broken entries are dropped one by one and don't spoil the rest of the recommendation.
TEST_F(PlacementOutcomesTest, RecommendationReachesExecutionWithLocalHostKeyAndDropsBrokenEntries)
{
   // All six VMs get the same kind of record, so the differences in the outcome come from the
   // recommendation alone.
   PlacementManagerImpl::VmTypes vms;
   for (const char* vm : {"vm-1", "vm-2", "vm-3", "vm-4", "vm-5", "vm-6"}) {
      vms[vm] = kFtRestartSecondary;
   }
   manager->AddVmsToPlace(vms);
   EndRequests();

   PlacementManagerImpl::ReservationResults results;
   // vm-3 has no placement type, vm-4 and vm-5 an index outside the host index, vm-6 no type at all.
   Ref<Ivex::SimpleHostRecommendation> recommendation =
      Recommend({"vm-1", "vm-2", "vm-3", "vm-4", "vm-5", "vm-6"},
                {"FtRestartSecondary", "FtRestartSecondary", "Bogus", "FtRestartSecondary", "FtRestartSecondary"},
                {0, 1, 0, 9, -1, 1}, {"host-1", "host-2"});
   // True means at least one usable entry is left. The recommendation is edited in place, which is
   // why the checks below read the same object that was passed in.
   EXPECT_TRUE(manager->ApplyRecommendation(recommendation, results));

   ASSERT_EQ(2, recommendation->GetVms()->GetLength());
   EXPECT_EQ("vm-1", recommendation->GetVms()->GetAt(0));
   EXPECT_EQ("vm-2", recommendation->GetVms()->GetAt(1));
   // The types and host indexes have to shrink along with the VM list, because entry i of each
   // belongs to VM i.
   EXPECT_EQ(2, recommendation->GetTypes()->GetLength());
   EXPECT_EQ(2, recommendation->GetRecommendedHosts()->GetLength());
   EXPECT_EQ(2, recommendation->GetHostIndex()->GetLength());

   PlacementManagerImpl::VmsBeingPlaced placed;
   manager->GetVmsBeingPlaced(placed);
   ASSERT_EQ(2u, placed.size());
   // Index 0 names host-1, which comes back under the local host key; host-2 keeps its own id.
   EXPECT_EQ("__localhost__", placed["vm-1"].first);
   EXPECT_EQ("host-2", placed["vm-2"].first);

   // A null recommendation and one whose single entry is broken both answer false. The results
   // stay empty over all three calls because no entry was a reservation.
   EXPECT_FALSE(manager->ApplyRecommendation(nullptr, results));
   Ref<Ivex::SimpleHostRecommendation> broken = Recommend({"vm-3"}, {"Bogus"}, {0}, {"host-2"});
   EXPECT_FALSE(manager->ApplyRecommendation(broken, results));
   EXPECT_TRUE(results.empty());
}

// Reservation entries are taken out of the recommendation and their records end there, so nothing
// is left to execute and the answer is false.
TEST_F(PlacementOutcomesTest, AllReservationRecommendationIsEmptiedAndAnsweredFalse)
{
   const std::string first = VmPath("r-1");
   const std::string second = VmPath("r-2");
   Hold(first, kVmReservation);
   Hold(second, static_cast<Ivex::PlacementType>(4));
   Ref<Ivex::SimpleHostRecommendation> recommendation =
      Recommend({first, second}, {"VmReservation", "FtReserveFailover"}, {0, 1}, {"host-1", "host-2"});
   PlacementManagerImpl::ReservationResults results;
   EXPECT_FALSE(manager->ApplyRecommendation(recommendation, results));
   EXPECT_EQ(0, recommendation->GetVms()->GetLength());
   EXPECT_EQ(0, recommendation->GetTypes()->GetLength());
   EXPECT_EQ(0, recommendation->GetRecommendedHosts()->GetLength());
   // The host index list keeps its two entries while the other three lists are emptied, so its
   // length doesn't tell how many VMs are left.
   EXPECT_EQ(2, recommendation->GetHostIndex()->GetLength());
   // RecordLine answers an empty string when the VM has no record.
   EXPECT_EQ("", RecordLine(first));
   EXPECT_EQ("", RecordLine(second));
   PlacementManagerImpl::VmsBeingPlaced placed;
   manager->GetVmsBeingPlaced(placed);
   EXPECT_TRUE(placed.empty());

   // A reservation whose record became a failover meanwhile: the entry goes, the record stays.
   const std::string changed = VmPath("r-3");
   Hold(changed, kVmReservation);
   // The second request turns the held reservation record into a failover. The recommendation
   // below still carries the old type, so entry and record disagree.
   manager->AddVmsToPlace({{changed, kVmFailover}});
   EndRequests();
   recommendation = Recommend({changed}, {"VmReservation"}, {0}, {"host-2"});
   EXPECT_FALSE(manager->ApplyRecommendation(recommendation, results));
   EXPECT_EQ(0, recommendation->GetVms()->GetLength());
   EXPECT_NE(std::string::npos, RecordLine(changed).find("Type = VmFailover")) << RecordLine(changed);
}

// The first shortage report starts a time-out of 60 s, or 600 s with orchestration. Reports inside
// it put the record back to ToBePlaced; a report at or after its end parks the record as
// AwaitingRrc.
TEST_F(PlacementOutcomesTest, InsufficientResourcesRetryDuringTheTimeoutThenWaitForCapacity)
{
   struct Case {
      const char* name;
      bool orchestration;
      int64_t seconds;
   };
   const Case cases[] = {{"plain", false, 60}, {"orchestration", true, 600}};
   // Counts the events over both cases, because the recorder isn't emptied between them: 1 after
   // the first case and 2 after the second.
   size_t posted = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The flag is what selects the longer time-out.
      manager->GetDataSource()->SetReadinessFlag(c.orchestration ? 1 : 0);
      const std::string vmId = VmPath(std::string("vm-") + c.name);
      // The VM has to be in the inventory, otherwise no resource event would be posted for it.
      AddVm(vmId, {"host-2"});
      manager->AddVmsToPlace({{vmId, kVmFailover}});
      EndRequests();
      // The report below counts towards the time-out just when the record is BeingPlaced, so the
      // test stops here if it isn't.
      ASSERT_NE(std::string::npos, RecordLine(vmId).find("Status = BeingPlaced")) << RecordLine(vmId);

      Report(vmId, Insufficient(), "host-2");
      EXPECT_NE(std::string::npos, RecordLine(vmId).find("Status = ToBePlaced")) << RecordLine(vmId);
      ++posted;
      ASSERT_TRUE(events->WaitFor("zeb.event.NotEnoughResourcesToStartVmEvent", posted));

      // Still inside the time-out: retried at once, no second event.
      clock_.Advance(c.seconds * kMicrosPerSecond - 1);
      // The last report left the record ToBePlaced. Without this pass the next report would find
      // it not BeingPlaced, and that clears the time-out instead of measuring it.
      Pass();
      Report(vmId, Insufficient(), "host-2");
      EXPECT_NE(std::string::npos, RecordLine(vmId).find("Status = ToBePlaced")) << RecordLine(vmId);

      // At the time-out it waits for capacity.
      clock_.Advance(1);
      // For the plain case 59,999,999 and 1 microseconds add up to exactly 60 s since the first
      // report, so the limit itself already counts as expired.
      Pass();
      Report(vmId, Insufficient(), "host-2");
      EXPECT_NE(std::string::npos, RecordLine(vmId).find("Status = AwaitingRrc")) << RecordLine(vmId);
      // Three reports of the same shortage gave a single event.
      EXPECT_EQ(1u, EventsOf(vmId).size());
   }
   EXPECT_EQ(posted, events->Count("zeb.event.NotEnoughResourcesToStartVmEvent"));
}

// DecideNotPlacedState gives two answers: the state the record should take, and whether the VM is
// waiting for resources within its time-out.
TEST_F(PlacementOutcomesTest, NotPlacedStateFollowsRecordStateAndFault)
{
   struct Case {
      const char* name;
      bool beingPlaced;
      Ref<Plexo::MethodFault> fault;
      int32_t state;
      bool waits;
   };
   // A missing fault and a cluster without an active host are treated like a shortage, so both
   // give ToBePlaced with waits set. The first row has a shortage as well, but its record isn't
   // BeingPlaced, so it doesn't wait.
   const Case cases[] = {
      {"not being placed", false, Insufficient(), RecordRepository::ToBePlaced, false},
      {"invalid state", true, Ref<Plexo::MethodFault>(Zeb::Fault::InvalidState::Create()),
       RecordRepository::ToBePlaced, false},
      {"invalid power state is an invalid state", true,
       Ref<Plexo::MethodFault>(Zeb::Fault::InvalidPowerState::Create()), RecordRepository::ToBePlaced, false},
      {"no active host waits as for resources", true,
       Ref<Plexo::MethodFault>(Zeb::Fault::NoActiveHostInCluster::Create()), RecordRepository::ToBePlaced, true},
      {"configuration not accessible", true, Ref<Plexo::MethodFault>(Zeb::Fault::CannotAccessVmConfig::Create()),
       RecordRepository::AwaitingLodexVmChg, false},
      {"insufficient resources", true, Insufficient(), RecordRepository::ToBePlaced, true},
      {"no fault", true, Ref<Plexo::MethodFault>(), RecordRepository::ToBePlaced, true},
   };
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case gets its own VM, so a time-out started by one case can't reach the next.
      const std::string vmId = VmPath("vm-" + std::to_string(index++));
      manager->AddVmsToPlace({{vmId, kVmFailover}});
      EndRequests();
      if (!c.beingPlaced) {
         // Takes the record out of BeingPlaced again after the request has offered it.
         manager->PlaceVmsNow({vmId});
      }
      // No row expects -1, so a state that was left unset fails the comparison.
      int32_t state = -1;
      bool waits = false;
      EXPECT_TRUE(manager->DecideNotPlacedState(vmId, c.fault, state, waits));
      EXPECT_EQ(c.state, state);
      EXPECT_EQ(c.waits, waits);
   }
   int32_t state = -1;
   bool waits = false;
   // A VM without a record has no state to decide, which is the one case here that answers false.
   EXPECT_FALSE(manager->DecideNotPlacedState(VmPath("none"), Insufficient(), state, waits));
}

// Follows one VM through a full time-out, its clearing and a new start. DecideNotPlacedState is
// called directly, so no report handling takes part.
TEST_F(PlacementOutcomesTest, TimeoutIsClearedWhenTheVmIsFoundNotBeingPlaced)
{
   const std::string vmId = VmPath("vm-clear");
   manager->AddVmsToPlace({{vmId, kVmFailover}});
   EndRequests();
   int32_t state = -1;
   bool waits = false;
   // This first shortage starts the 60 s time-out at the current clock reading.
   ASSERT_TRUE(manager->DecideNotPlacedState(vmId, Insufficient(), state, waits));
   clock_.Advance(61 * kMicrosPerSecond);
   // Past the time-out: it would wait for capacity now.
   Pass();
   ASSERT_TRUE(manager->DecideNotPlacedState(vmId, Insufficient(), state, waits));
   EXPECT_EQ(RecordRepository::AwaitingRrc, state);
   // Found not BeingPlaced: the time-out goes, and the next report starts a new one.
   manager->PlaceVmsNow({vmId});
   ASSERT_TRUE(manager->DecideNotPlacedState(vmId, Insufficient(), state, waits));
   EXPECT_EQ(RecordRepository::ToBePlaced, state);
   Pass();
   // More than 60 s have gone by since the first shortage. ToBePlaced with waits set therefore
   // shows that the time is counted anew; with the old start the answer would be AwaitingRrc
   // again.
   ASSERT_TRUE(manager->DecideNotPlacedState(vmId, Insufficient(), state, waits));
   EXPECT_EQ(RecordRepository::ToBePlaced, state);
   EXPECT_TRUE(waits);
}

// Shows how the fault, the entry's status and the entry's type each change what a report does to a
// record.
TEST_F(PlacementOutcomesTest, NotPlacedEntriesRemoveSkipOrResetRecords)
{
   // Already running: removed from placement.
   const std::string running = VmPath("running");
   manager->AddVmsToPlace({{running, kVmFailover}});
   EndRequests();
   // DecideNotPlacedState alone answers ToBePlaced for this fault; the full handling of a report
   // drops the record instead.
   Report(running, Ref<Plexo::MethodFault>(Zeb::Fault::InvalidPowerState::Create()));
   EXPECT_EQ("", RecordLine(running));

   // A pending execution is left alone, unless the entry waits for dependencies.
   const std::string pending = VmPath("pending");
   const std::string waiting = VmPath("waiting");
   Hold(pending, kVmFailover);
   Hold(waiting, kVmFailover);
   PlacementManagerImpl::ReservationResults results;
   // Applying the recommendation gives both VMs a pending execution. Both use index 0, as host-2
   // is the one host listed.
   ASSERT_TRUE(manager->ApplyRecommendation(
      Recommend({pending, waiting}, {"VmFailover", "VmFailover"}, {0, 0}, {"host-2"}), results));
   // Both VMs are reported with the same fault, so the status of the entry alone decides which
   // record is reset.
   Report(pending, Ref<Plexo::MethodFault>(Zeb::Fault::InvalidState::Create()));
   EXPECT_NE(std::string::npos, RecordLine(pending).find("Status = BeingPlaced")) << RecordLine(pending);
   Report(waiting, Ref<Plexo::MethodFault>(Zeb::Fault::InvalidState::Create()), std::string(),
          Ivex::NotPlacedVmInfo::VmStatus::WaitingForDependencies);
   EXPECT_NE(std::string::npos, RecordLine(waiting).find("Status = ToBePlaced")) << RecordLine(waiting);

   // A reservation goes to the reservation manager, which ends its placement.
   const std::string reservation = VmPath("reservation");
   Hold(reservation, kVmReservation);
   Report(reservation, Insufficient(), std::string(), Ivex::NotPlacedVmInfo::VmStatus::VmCannotPlace,
          "VmReservation");
   EXPECT_EQ("", RecordLine(reservation));

   // No record: nothing to reset, nothing posted.
   Report(VmPath("unknown"), Insufficient());
   // The reservation and the unknown VM were both reported with a resource shortage, and neither
   // led to an event.
   EXPECT_EQ(0u, events->Count("zeb.event.NotEnoughResourcesToStartVmEvent"));
}

// A shortage can be solved by stopping a paired VM. The test checks that this starts a remediation
// for the pre-emptible VM, while the monitored VM still gets its retry and its event.
TEST_F(PlacementOutcomesTest, PreemptibleFaultGoesToTheHandlerAndTheRecordIsResetToo)
{
   Ref<OvoTest::RecordingExecutionManager> execution(new OvoTest::RecordingExecutionManager);
   // The execution manager is global state, so it is set before any report can need it and taken
   // out at the end of the test.
   Ivex::Execution::SetExecutionManager(execution);
   const std::string monitored = VmPath("monitored");
   const std::string preemptible = VmPath("preemptible");
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   Ref<Plexo::DataArray<Ivex::PreemptibleVmPairInfo>> pairs(Ivex::PreemptibleVmPairInfo::CreateArray());
   Ref<Ivex::PreemptibleVmPairInfo> pair(Ivex::PreemptibleVmPairInfo::Create());
   // The pair says which VM gives way: the pre-emptible one is to be stopped so that the monitored
   // one can start.
   pair->SetMonitoredVmCfgFilePath(monitored);
   pair->SetPreemptibleVmCfgFilePath(preemptible);
   pairs->Append(pair.Get());
   config->SetPreemptibleVmPairList(pairs.Get());
   manager_->ProcessPreemptibleVmPairs(config);
   AddVm(monitored, {"host-2"});
   {
      Ref<Ivex::Inventory::Vm> vm = AddVm(preemptible, {"host-3"});
      // AddVm hands out the inventory's own object, so the change is made under the inventory
      // lock. The inner scope lets go of the lock before the placement manager is called.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->powerState = Ivex::Inventory::POWERED_ON;
   }
   manager->AddVmsToPlace({{monitored, kVmFailover}});
   EndRequests();

   Ref<Plexo::MethodFault> fault(Zeb::Fault::InsufficientResourcesFault::Create());
   // The fault type is the same as for a plain shortage; this message text is what marks the
   // pre-emptible case.
   fault->SetMessage("HA preemptible VM present");
   Report(monitored, fault);

   ASSERT_TRUE(execution->WaitForRemediations(1));
   execution->WithLock([&]() {
      ASSERT_EQ(1u, execution->remediations.size());
      // The remediation is aimed at the pre-emptible VM on host-3, the host it was added with, and
      // not at the VM that was reported.
      EXPECT_EQ(preemptible, execution->remediations[0].vmId);
      EXPECT_EQ("host-3", execution->remediations[0].lockOwner);
   });
   std::set<std::string> waiting;
   manager->GetVmsWaitingForPreemption(waiting);
   // The VM recorded as waiting is the monitored one, because its placement depends on the other
   // VM going away.
   EXPECT_EQ(std::set<std::string>{monitored}, waiting);
   // Handled as any unplaced VM as well.
   EXPECT_NE(std::string::npos, RecordLine(monitored).find("Status = ToBePlaced")) << RecordLine(monitored);
   ASSERT_TRUE(events->WaitFor("zeb.event.NotEnoughResourcesToStartVmEvent", 1));
   Ivex::Execution::SetExecutionManager(nullptr);
}

// Calls PostResourceEvents directly, so the choice of event is checked apart from the handling of
// reports and time-outs.
TEST_F(PlacementOutcomesTest, ResourceEventsOncePerVmByFaultToleranceRole)
{
   enum Expect { kNone, kResource, kNoCompatibleHost };
   struct Case {
      const char* name;
      bool inInventory;
      int32_t role;
      // Record type; -1 for no record.
      int32_t recordType;
      bool partnerPending;
      Ref<Plexo::MethodFault> fault;
      const char* host;
      Expect expect;
   };
   const Ref<Plexo::MethodFault> notFound(Zeb::Fault::NotFound::Create());
   // For an FT primary the record decides: a failover gives the resource event, a secondary
   // restart gives the event about the secondary, and no record or a partner being placed gives
   // none. VMs without FT need no particular record, but they have to be in the inventory and the
   // fault has to be about resources.
   const Case cases[] = {
      {"non ft with host", true, Ivex::Inventory::NON_FT, 0, false, Insufficient(), "host-2", kResource},
      {"ft unknown without host", true, Ivex::Inventory::FT_UNKNOWN, 0, false, Insufficient(), "", kResource},
      {"not found", true, Ivex::Inventory::NON_FT, 0, false, notFound, "host-2", kNone},
      {"not in the inventory", false, Ivex::Inventory::NON_FT, 0, false, Insufficient(), "", kNone},
      {"ft secondary", true, Ivex::Inventory::FT_SECONDARY, 1, false, Insufficient(), "", kNone},
      {"ft primary restarting its secondary", true, Ivex::Inventory::FT_PRIMARY, 1, false, Insufficient(), "",
       kNoCompatibleHost},
      {"ft primary, partner being placed", true, Ivex::Inventory::FT_PRIMARY, 0, true, Insufficient(), "", kNone},
      {"ft primary failover", true, Ivex::Inventory::FT_PRIMARY, 0, false, Insufficient(), "host-3", kResource},
      {"ft primary without record", true, Ivex::Inventory::FT_PRIMARY, -1, false, Insufficient(), "", kNone},
   };
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vmId = VmPath("vm-" + std::to_string(index));
      const std::string partner = VmPath("partner-" + std::to_string(index));
      ++index;
      if (c.inInventory) {
         Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {"host-2"});
         // The role and pair are set on the inventory's own object, which is what the manager
         // consults when it chooses the event.
         vm->ftRole = c.role;
         if (c.role == Ivex::Inventory::FT_PRIMARY) {
            vm->ftPair = partner;
         }
      }
      if (c.recordType >= 0) {
         Hold(vmId, static_cast<Ivex::PlacementType>(c.recordType));
      }
      if (c.partnerPending) {
         // The partner gets a record and an applied recommendation, so its execution is pending
         // when the fault of the primary is posted.
         Hold(partner, kFtRestartSecondary);
         PlacementManagerImpl::ReservationResults results;
         ASSERT_TRUE(
            manager->ApplyRecommendation(Recommend({partner}, {"FtRestartSecondary"}, {0}, {"host-4"}), results));
      }
      PlacementManagerImpl::ResourceFaults faults;
      faults[vmId] = new Ivex::Placement::FaultWithHostInfo(c.fault, c.host);
      manager->PostResourceEvents(faults);
      // The last event posted for the VM stops a second one.
      manager->PostResourceEvents(faults);

      const auto posted = EventsOf(vmId);
      // Two identical calls were made, so a count of one also proves that the repeat was
      // suppressed.
      ASSERT_EQ(c.expect == kNone ? 0u : 1u, posted.size());
      if (c.expect == kNone) {
         continue;
      }
      auto* vmEvent = dynamic_cast<Zeb::Event::VmEvent*>(posted[0].event.Get());
      ASSERT_NE(nullptr, vmEvent);
      EXPECT_FALSE(vmEvent->GetTemplate());
      if (c.expect == kNoCompatibleHost) {
         EXPECT_NE(nullptr, dynamic_cast<Zeb::Event::VmNoCompatibleHostForSecondaryEvent*>(vmEvent));
         continue;
      }
      auto* resource = dynamic_cast<Zeb::Event::NotEnoughResourcesToStartVmEvent*>(vmEvent);
      ASSERT_NE(nullptr, resource);
      // The reason is the type name of the fault, not its message.
      EXPECT_EQ("InsufficientResourcesFault", resource->GetReason());
      // The event names a host exactly when the fault came with one: for "" both sides are true,
      // for "host-2" both are false.
      EXPECT_EQ(std::string(c.host).empty(), !resource->IsSetHost());
      if (resource->IsSetHost()) {
         EXPECT_EQ(c.host, resource->GetHost()->GetHost()->GetId());
      }
   }
}

} // namespace
