#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementPolicySettings.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/interfaces/PlacementTypes.h"
#include "agent/placement/RecordRepository.h"
#include "agent/service/OvoServiceImpl.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/execution/RecordingExecutionManager.h"

namespace Ivex {
namespace Placement {

// The tests' access to the manager's records, under the manager's request lock.
class PlacementManagerProbe {
public:
   template <class Function>
   static void WithRepository(PlacementManagerImpl& manager, const Function& function)
   {
      YoxMutex::ScopedLock hold(manager.requestLock.Get());
      function(*manager.recordRepository);
   }

   static size_t RequestRecordCount(PlacementManagerImpl& manager)
   {
      YoxMutex::ScopedLock hold(manager.requestLock.Get());
      return manager.recordRepository->requestRecords.size();
   }

   static std::string DumpSettings(PlacementManagerImpl& manager)
   {
      Lattix::Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
      YoxMutex::ScopedLock hold(manager.engineConfigLock.Get());
      manager.policySettings->Dump(writer.Get());
      return writer->GetString();
   }
};

} // namespace Placement
} // namespace Ivex

namespace OvoTest {

// The management server's answer: every entry on the request's first visible host.
inline Lattix::Ref<Ivex::PlacementUpdate> AnswerAll(const Lattix::Ref<Ivex::PlacementRequest>& request)
{
   Lattix::Ref<Ivex::PlacementUpdate> update(Ivex::PlacementUpdate::Create());
   update->SetRequestId(request->GetRequestId());
   update->SetRequestStatus("RequestCompleted");
   Lattix::Ref<Ivex::SimpleHostRecommendation> recommendation(Ivex::SimpleHostRecommendation::Create());
   Lattix::Ref<Plexo::Array<std::string>> vms(Plexo::Array<std::string>::Create());
   Lattix::Ref<Plexo::Array<std::string>> types(Plexo::Array<std::string>::Create());
   Lattix::Ref<Plexo::Array<int32_t>> hosts(Plexo::Array<int32_t>::Create());
   for (int32_t index = 0; request->GetEntries() && index < request->GetEntries()->GetLength(); ++index) {
      vms->Append(request->GetEntries()->GetAt(index)->GetVmCfgPath());
      types->Append(request->GetEntries()->GetAt(index)->GetTypeField());
      hosts->Append(0);
   }
   recommendation->SetVms(vms.Get());
   recommendation->SetTypes(types.Get());
   recommendation->SetRecommendedHosts(hosts.Get());
   recommendation->SetHostIndex(request->GetVisibleHosts());
   update->SetRecommendation(recommendation.Get());
   Lattix::Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>> notPlaced(Ivex::NotPlacedVmInfo::CreateArray());
   update->SetNotPlacedVms(notPlaced.Get());
   return update;
}

// The real placement service that also counts the ends of requests: every
// request that reaches it ends in CompletePlacementRequest (simple engine,
// remote answer, nothing to place), after the manager saw the outcome.
class TrackedPlacementService : public Ivex::Placement::PlacementServiceImpl {
public:
   void CompletePlacementRequest(const Lattix::Ref<Ivex::PlacementUpdate>& update) override
   {
      Ivex::Placement::PlacementServiceImpl::CompletePlacementRequest(update);
      bool executes = false;
      Ivex::SimpleHostRecommendation* recommendation = update ? update->GetRecommendation() : nullptr;
      if (update && update->GetRequestStatus() == "RequestCompleted" && recommendation != nullptr &&
          recommendation->GetTypes() != nullptr) {
         for (int32_t index = 0; index < recommendation->GetTypes()->GetLength(); ++index) {
            Ivex::PlacementType type;
            if (Ivex::Placement::PlacementTypeFromName(recommendation->GetTypes()->GetAt(index), type) &&
                !Ivex::Placement::IsReservationType(static_cast<int32_t>(type))) {
               executes = true;
            }
         }
      }
      {
         std::lock_guard<std::mutex> guard(lock_);
         ++completed_;
         executed_ += executes ? 1 : 0;
      }
      changed_.notify_all();
   }

   uint64_t Completed()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return completed_;
   }
   // Completed requests whose recommendation went on to execution.
   uint64_t Executed()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return executed_;
   }
   // True once more than seen requests completed.
   bool WaitForCompleted(uint64_t seen, std::chrono::steady_clock::time_point deadline)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_until(guard, deadline, [&]() { return completed_ > seen; });
   }

protected:
   ~TrackedPlacementService() override = default;

private:
   std::mutex lock_;
   std::condition_variable changed_;
   uint64_t completed_ = 0;
   uint64_t executed_ = 0;
};

// A placement manager with every collaborator installed process-wide: the
// inventory over the recording host layer and the cluster manager (from
// InventoryFixture, host id "host-own"), the test clock, a recording event
// sink and execution manager, a fresh API object, an idle reservation
// manager and the tracked placement service. The manager is the process-wide
// one and starts as "Startup".
//
// Requests that reach the service run on the application pool. TearDown
// waits until the manager holds no request record (each ended at the
// service, so no pool item reaches the manager any more) and until execution
// got every recommendation; then everything is cleared. A test whose remote
// engine published a request must answer it, or move the clock past the
// remote time-out, before it ends (or keep answering until the drain is
// over); a test that adds its own threads joins them first. On the master the
// drain starts a pass (not full) while requests stay open, as the periodic
// pass would.
class PlacementTestFixture : public Inventory::InventoryFixture {
protected:
   PlacementTestFixture()
   {
      events->Install();
      Ivex::SetOvoService(ovoService);
      Ivex::Execution::SetExecutionManager(execution);
      Ivex::Dakt::SetDaktVmReservationManager(
         Lattix::Ref<Ivex::Dakt::DaktVmReservationManagerImpl>(new Ivex::Dakt::DaktVmReservationManagerImpl));
      Ivex::Placement::SetPlacementService(service);
      manager = new Ivex::Placement::PlacementManagerImpl;
      Ivex::Placement::SetPlacementManager(manager);
   }

   ~PlacementTestFixture() override
   {
      Ivex::Placement::SetPlacementManager(nullptr);
      Ivex::Placement::SetPlacementService(nullptr);
      Ivex::Dakt::SetDaktVmReservationManager(nullptr);
      Ivex::Execution::SetExecutionManager(nullptr);
      Ivex::SetOvoService(nullptr);
      events->Uninstall();
   }

   void TearDown() override { DrainRequests(); }

   // Waits, in real time, until the manager holds no request record and
   // execution got the recommendations of the ended requests.
   void DrainRequests(std::chrono::seconds limit = std::chrono::seconds(30))
   {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
         uint64_t seen = service->Completed();
         if (Ivex::Placement::PlacementManagerProbe::RequestRecordCount(*manager) == 0) {
            break;
         }
         if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "placement requests still open at the end of the test";
            return;
         }
         // A request left pending behind the one at an engine waits for the
         // next pass to start the service's loop again.
         if (manager->GetClusterState() == Ivex::Notifications::CLUSTER_MASTER) {
            manager->EvaluatePlacement(false);
         }
         service->WaitForCompleted(seen, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2)));
      }
      EXPECT_TRUE(execution->WaitForRecommendations(
         service->Executed(),
         std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
         << "a recommendation did not reach execution";
   }

   // The role as the bus delivers it; the inventory's role follows it.
   void BecomeState(int32_t state)
   {
      manager_->clusterState = state;
      Lattix::Ref<Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>(
            Lattix::Ref<Ivex::Notifications::ClusterStateChange>(new Ivex::Notifications::ClusterStateChange(state))));
      manager->Handle(notification.Get());
   }

   // What the manager writes for a state dump.
   std::string Dump()
   {
      Lattix::Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
      Lattix::Ref<Ivex::Notifications::DumpStateChange> change(new Ivex::Notifications::DumpStateChange);
      change->writer = writer.Get();
      Lattix::Ref<Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>(change));
      manager->Handle(notification.Get());
      return writer->GetString();
   }

   template <class Function>
   void WithRepository(const Function& function)
   {
      Ivex::Placement::PlacementManagerProbe::WithRepository(*manager, function);
   }

   // Status of the VM's record; -1 without one.
   int32_t StatusOf(const std::string& vmId)
   {
      int32_t status = -1;
      WithRepository([&](Ivex::Placement::RecordRepository& repository) {
         int32_t type = 0;
         if (!repository.GetStatusAndType(vmId, status, type)) {
            status = -1;
         }
      });
      return status;
   }

   // A Live host outside maintenance.
   void AddLiveHost(const std::string& hostId)
   {
      Lattix::Ref<Ivex::Inventory::Host> host(new Ivex::Inventory::Host(hostId));
      host->state = Ivex::Inventory::SLAVE_LIVE;
      host->inMaintenanceMode = false;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->hosts[hostId] = host;
   }

   // A powered-off VM the inventory knows on no host.
   void AddPoweredOffVm(const std::string& vmId)
   {
      Lattix::Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->powerState = Ivex::Inventory::POWERED_OFF;
   }

   Lattix::Ref<RecordingEventManager> events{new RecordingEventManager};
   Lattix::Ref<RecordingExecutionManager> execution{new RecordingExecutionManager};
   Lattix::Ref<OvoServiceImpl> ovoService{new OvoServiceImpl};
   Lattix::Ref<TrackedPlacementService> service{new TrackedPlacementService};
   Lattix::Ref<Ivex::Placement::PlacementManagerImpl> manager;
};

} // namespace OvoTest
