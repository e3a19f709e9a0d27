#include "agent/placement/PlacementServiceImpl.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "agent/interfaces/ClusterManager.h"
#include "agent/common/OvoUtil.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/RemotePlacementEngineStub.h"
#include "agent/placement/SimplePlacementEngine.h"
#include "common/WorkItem.h"
#include "agent/interfaces/OvoServiceRequests.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Placement {

namespace {

std::mutex serviceGuard;
Ref<PlacementServiceImpl> processService;

std::atomic<int64_t> remotePlacementTimeoutMicros{15 * kMicrosPerSecond};
std::atomic<int64_t> availabilityTimeoutMicros{95 * kMicrosPerSecond};

} // namespace

PlacementServiceImpl::PlacementServiceImpl()
   : requestLock(new YoxMutex("PlacementServiceRequest", 4)),
     engineLock(new YoxMutex("PlacementServiceEngine", 4)),
     heartBeatLock(new YoxMutex("PlacementServiceHeartBeat", 4)),
     lastHeartBeat(UtcNowMicros()),
     reservationManager(Dakt::GetDaktVmReservationManager())
{
}

bool PlacementServiceImpl::ReceivePlacementUpdate(int32_t, const Ref<Ivex::PlacementUpdate>& update)
{
   GetPlacementEngine()->ProcessPlacementUpdate(update);
   return true;
}

bool PlacementServiceImpl::SetPlacementRequest(const Ref<Ivex::PlacementRequest>& request)
{
   LATTIX_ASSERT(request.Get() != nullptr);
   YoxMutex::ScopedLock hold(requestLock.Get());
   pendingRequest = request;
   return ScheduleRequestLoop();
}

bool PlacementServiceImpl::AppendPlacementRequestEntries(
   const Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>>& entries)
{
   YoxMutex::ScopedLock hold(requestLock.Get());
   if (!pendingRequest) {
      return false;
   }
   Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> pending = pendingRequest->GetEntries();
   if (!pending) {
      pending = Ivex::PlacementRequestEntry::CreateArray();
      pendingRequest->SetEntries(pending.Get());
   }
   if (entries) {
      for (int32_t i = 0; i < entries->GetLength(); ++i) {
         Ivex::PlacementRequestEntry* entry = entries->GetAt(i);
         bool known = false;
         for (int32_t j = 0; j < pending->GetLength() && !known; ++j) {
            known = pending->GetAt(j)->GetVmCfgPath() == entry->GetVmCfgPath();
         }
         if (known) {
            PlaceLog(LOG_VERBOSE, "Ignoring placement request entry as it already exists");
            continue;
         }
         pending->Append(entry);
      }
   }
   ScheduleRequestLoop();
   return true;
}

Ref<Ivex::PlacementRequest> PlacementServiceImpl::GetPlacementRequest() { return pendingRequest; }

void PlacementServiceImpl::Initialize(const Ref<PlacementDataSource>& source)
{
   LATTIX_ASSERT(source.Get() != nullptr);
   dataSource = source;
   RegisterPlacementEngine(Ref<PlacementEngine>(new SimplePlacementEngine(dataSource)), true, false);
   RegisterPlacementEngine(Ref<PlacementEngine>(new RemotePlacementEngineStub()), false, true);
   int32_t simpleId;
   int32_t remoteId;
   {
      YoxMutex::ScopedLock hold(engineLock.Get());
      simpleId = simpleEngineId;
      remoteId = remoteEngineId;
   }
   LATTIX_ASSERT(GetEngineById(simpleId).Get() != nullptr);
   LATTIX_ASSERT(GetEngineById(remoteId).Get() != nullptr);
}

void PlacementServiceImpl::CompletePlacementRequest(const Ref<Ivex::PlacementUpdate>& update)
{
   GetPlacementEngine()->NotifyPlacementUpdate(update);
   YoxMutex::ScopedLock hold(requestLock.Get());
   // A late second end of an earlier request must not free a later one.
   if (requestInProgress == update->GetRequestId()) {
      requestInProgress = kNoRequest;
   }
}

Ref<PlacementEngine> PlacementServiceImpl::GetPlacementEngine()
{
   int32_t simpleId;
   int32_t remoteId;
   {
      YoxMutex::ScopedLock hold(engineLock.Get());
      simpleId = simpleEngineId;
      remoteId = remoteEngineId;
   }
   Ref<PlacementEngine> remote = GetEngineById(remoteId);
   Ref<PlacementEngine> simple = GetEngineById(simpleId);
   LATTIX_ASSERT(remote.Get() != nullptr);
   LATTIX_ASSERT(simple.Get() != nullptr);
   if (IsManagementServerAvailable()) {
      return remote;
   }
   PlaceLog(LOG_VERBOSE, "DW unavailable. Failing over to SPE");
   return simple;
}

void PlacementServiceImpl::RecordHeartBeat()
{
   YoxMutex::ScopedLock hold(heartBeatLock.Get());
   lastHeartBeat = UtcNowMicros();
}

void PlacementServiceImpl::FallBackToSimpleEngine(const std::string& reason)
{
   Ref<Ivex::PlacementRequest> published = Ivex::GetOvoServiceRequests()->GetVmPlacementRequest();
   if (!published) {
      // Nothing was ever published: nothing to hand back.
      return;
   }
   int32_t remoteId;
   {
      YoxMutex::ScopedLock hold(engineLock.Get());
      remoteId = remoteEngineId;
   }
   Ref<PlacementEngine> engine = GetEngineById(remoteId);
   auto* remote = dynamic_cast<RemotePlacementEngineStub*>(engine.Get());
   LATTIX_ASSERT(remote != nullptr);
   PlaceLog(LOG_VERBOSE, "%1 (request %2)", reason, published->GetRequestId());
   remote->FailRequest(published->GetRequestId());
}

void PlacementServiceImpl::FailOverToSimpleEngine(const Ref<PlacementRequestInfo>& info)
{
   if (Inventory::GetInventoryManager()->GetClusterState() ==
       static_cast<int32_t>(Ivex::ClusterInfo::ClusterState::Master)) {
      {
         // An answer that went through while the server counted as away has ended
         // the request already: placing it again would execute its VMs twice.
         YoxMutex::ScopedLock hold(requestLock.Get());
         if (requestInProgress != info->requestId) {
            PlaceLog(LOG_VERBOSE, "Placement request %1 has ended already, not failing it over to SPE",
                     info->requestId);
            return;
         }
      }
      PlaceLog(LOG_VERBOSE, "Failing placement request %1 over to SPE", info->requestId);
      int32_t simpleId;
      {
         YoxMutex::ScopedLock hold(engineLock.Get());
         simpleId = simpleEngineId;
      }
      GetEngineById(simpleId)->PlaceVms(info);
   } else {
      std::string hostId;
      Cluster::GetClusterManager()->GetHostId(hostId);
      PlaceLog(LOG_INFO,
               "Am no longer the ovo master (host %1). Not processing request id %2 anymore and not failing it "
               "over to SPE",
               hostId, info->requestId);
   }
   // Also off the master: a request left in progress would block every later one.
   YoxMutex::ScopedLock hold(requestLock.Get());
   if (requestInProgress == info->requestId) {
      requestInProgress = kNoRequest;
   }
}

std::string PlacementServiceImpl::GetPlacementKey(const Inventory::Vm& vm, const TypeMap& types)
{
   if (vm.ftRole == Inventory::FT_SECONDARY && vm.ftPair) {
      auto found = types.find(*vm.ftPair);
      // A failover reservation places the secondary for its primary too: the
      // type map and the reservation request know only the primary.
      if (found != types.end() && (found->second == "FtRestartSecondary" || found->second == "FtReserveSecondary" ||
                                   found->second == "FtReserveFailover")) {
         return *vm.ftPair;
      }
   }
   return vm.GetId();
}

int32_t PlacementServiceImpl::RegisterPlacementEngine(const Ref<PlacementEngine>& engine, bool simple, bool remote)
{
   YoxMutex::ScopedLock hold(engineLock.Get());
   int32_t id = static_cast<int32_t>(engines.size());
   engines[id] = engine;
   if (simple) {
      simpleEngineId = id;
   }
   if (remote) {
      remoteEngineId = id;
   }
   engine->SetEngineId(id);
   Ref<PlacementServiceImpl> self(this);
   engine->SetUpdateCallback(
      [self](int32_t engineId, const Ref<Ivex::PlacementUpdate>& update) {
         return self->PlacementUpdateCb(engineId, update);
      });
   return id;
}

bool PlacementServiceImpl::PlacementUpdateCb(int32_t engineId, const Ref<Ivex::PlacementUpdate>& update)
{
   {
      YoxMutex::ScopedLock hold(engineLock.Get());
      if (engines.find(engineId) == engines.end()) {
         PlaceLog(LOG_INFO, "Placement engine %1 is no longer registered", engineId);
         return false;
      }
   }
   PlaceLog(LOG_VERBOSE, "From PE %1 for request %2, status = %3", engineId, update->GetRequestId(),
            update->GetRequestStatus());

   PlacementManagerImpl::ReservationResults results;
   Ref<PlacementManagerImpl> manager = GetPlacementManagerImpl();
   bool failed = true;
   if (update->GetRequestStatus() != "RequestCompleted") {
      PlaceLog(LOG_INFO, "Removing failed Request %1", update->GetRequestId());
   } else {
      Ref<Ivex::SimpleHostRecommendation> recommendation = update->GetRecommendation();
      if (!recommendation) {
         PlaceLog(LOG_VERBOSE, "No recommendation is generated");
      } else if (manager->ApplyRecommendation(recommendation, results)) {
         ScheduleWorkItem([recommendation]() {
            Execution::GetExecutionManager()->ExecuteRecommendation(recommendation);
         });
      }
      Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>> notPlaced = update->GetNotPlacedVms();
      if (!notPlaced) {
         notPlaced = Ivex::NotPlacedVmInfo::CreateArray();
      }
      manager->HandleNotPlacedVms(notPlaced, results);
      failed = false;
   }

   if (!results.empty()) {
      auto moved = std::make_shared<PlacementManagerImpl::ReservationResults>(std::move(results));
      Ref<Dakt::DaktVmReservationManager> reservations =
         reservationManager ? reservationManager : Dakt::GetDaktVmReservationManager();
      ScheduleWorkItem([moved, reservations]() {
         if (reservations) {
            reservations->SendReservationResults(*moved);
         }
      });
   }
   manager->OnRequestEnded(update->GetRequestId(), failed);
   return true;
}

bool PlacementServiceImpl::IsManagementServerAvailable()
{
   YoxMutex::ScopedLock hold(heartBeatLock.Get());
   uint64_t silence = static_cast<uint64_t>(UtcNowMicros() - lastHeartBeat);
   if (silence > static_cast<uint64_t>(GetManagementServerAvailabilityTimeoutMicros())) {
      PlaceLog(LOG_VERBOSE, "Marking DW as unavailable");
      return false;
   }
   return true;
}

Ref<PlacementEngine> PlacementServiceImpl::GetEngineById(int32_t engineId)
{
   if (engineId == -1) {
      return nullptr;
   }
   YoxMutex::ScopedLock hold(engineLock.Get());
   auto found = engines.find(engineId);
   LATTIX_ASSERT(found != engines.end());
   return found->second;
}

bool PlacementServiceImpl::ScheduleRequestLoop()
{
   if (loopScheduled) {
      PlaceLog(LOG_VERBOSE, "Placement Service is processing in another thread");
      return false;
   }
   loopScheduled = true;
   Ref<PlacementServiceImpl> self(this);
   ScheduleWorkItem([self]() { self->RequestLoop(); });
   return true;
}

void PlacementServiceImpl::RequestLoop()
{
   for (;;) {
      Ref<Ivex::PlacementRequest> request;
      {
         YoxMutex::ScopedLock hold(requestLock.Get());
         if (!pendingRequest || requestInProgress != kNoRequest) {
            PlaceLog(LOG_VERBOSE, "No pending requests or a prior request is processing");
            loopScheduled = false;
            return;
         }
         request = pendingRequest;
         pendingRequest = nullptr;
         requestInProgress = request->GetRequestId();
      }
      try {
         ProcessRequest(request);
      } catch (const Lattix::Exception& error) {
         PlaceLog(LOG_VERBOSE, "Exception is caught, %1", error.what());
         YoxMutex::ScopedLock hold(requestLock.Get());
         requestInProgress = kNoRequest;
         loopScheduled = false;
      } catch (const std::exception& error) {
         PlaceLog(LOG_VERBOSE, "Exception is caught, %1", error.what());
         YoxMutex::ScopedLock hold(requestLock.Get());
         requestInProgress = kNoRequest;
         loopScheduled = false;
      }
   }
}

void PlacementServiceImpl::ProcessRequest(const Ref<Ivex::PlacementRequest>& request)
{
   NotPlacedList notPlaced;
   if (PrepareAndPlace(request, notPlaced)) {
      return;
   }
   Ref<Ivex::PlacementUpdate> update = Ivex::PlacementUpdate::Create();
   update->SetRequestId(request->GetRequestId());
   update->SetRequestStatus("RequestCompleted");
   Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>> entries = Ivex::NotPlacedVmInfo::CreateArray();
   for (const Ref<Ivex::NotPlacedVmInfo>& entry : notPlaced) {
      entries->Append(entry.Get());
   }
   update->SetNotPlacedVms(entries.Get());
   CompletePlacementRequest(update);
}

Ref<PlacementServiceImpl> GetPlacementService()
{
   std::lock_guard<std::mutex> hold(serviceGuard);
   return processService;
}

void SetPlacementService(const Ref<PlacementServiceImpl>& service)
{
   std::lock_guard<std::mutex> hold(serviceGuard);
   processService = service;
}

int64_t GetRemotePlacementTimeoutMicros() { return remotePlacementTimeoutMicros.load(); }
int64_t GetManagementServerAvailabilityTimeoutMicros() { return availabilityTimeoutMicros.load(); }

void SetRemoteEngineTimeouts(int64_t placementTimeoutMicros, int64_t availabilityMicros)
{
   remotePlacementTimeoutMicros.store(placementTimeoutMicros);
   availabilityTimeoutMicros.store(availabilityMicros);
}

void ReadRemoteEngineTimeouts()
{
   const int64_t placementTimeout = GetSettingInRange("ovo.RpePlacementTimeout", 15, kPositiveSetting);
   const int64_t availabilityTimeout = GetSettingInRange("ovo.RpeDWAvailabilityTimeout", 95, kPositiveSetting);
   SetRemoteEngineTimeouts(placementTimeout * kMicrosPerSecond, availabilityTimeout * kMicrosPerSecond);
}

} // namespace Placement
} // namespace Ivex
