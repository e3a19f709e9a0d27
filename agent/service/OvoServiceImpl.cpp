#include "agent/service/OvoServiceImpl.h"

#include <chrono>

#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementServiceImpl.h"

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;

void OvoServiceImpl::SetPlacementUpdate(Ivex::PlacementUpdate* update)
{
   CheckCall();
   Ref<Ivex::Placement::PlacementServiceImpl> service = Ivex::Placement::GetPlacementService();
   if (!service || update == nullptr) {
      return;
   }
   Ivex::Placement::PlaceLog(LOG_VERBOSE, "Receiving the placement update - %1", update->GetRequestId());
   service->ReceivePlacementUpdate(update->GetRequestId(), Ref<Ivex::PlacementUpdate>(update));
}

void OvoServiceImpl::SetHeartBeat()
{
   CheckCall();
   Ref<Ivex::Placement::PlacementServiceImpl> service = Ivex::Placement::GetPlacementService();
   if (service) {
      service->RecordHeartBeat();
   }
}

void OvoServiceImpl::SetFallbackToSPE(const std::string& reason)
{
   CheckCall();
   Ref<Ivex::Placement::PlacementServiceImpl> service = Ivex::Placement::GetPlacementService();
   if (!service) {
      return;
   }
   Ivex::Placement::PlaceLog(LOG_VERBOSE, "Set the fallback to SPE flag ");
   service->FallBackToSimpleEngine(reason);
}

bool OvoServiceImpl::SetPlacementRequest(const Ref<Ivex::PlacementRequest>& request)
{
   {
      std::lock_guard<std::mutex> hold(writeLock);
      vmPlacementRequest = request;
      ++placementRequestVersion;
   }
   published.notify_all();
   return true;
}

Ref<Ivex::PlacementRequest> OvoServiceImpl::GetVmPlacementRequest()
{
   std::lock_guard<std::mutex> hold(writeLock);
   if (!vmPlacementRequest) {
      return nullptr;
   }
   Ref<Ivex::PlacementRequest> copy = Ivex::PlacementRequest::Create();
   copy->SetRequestId(vmPlacementRequest->GetRequestId());
   copy->SetEntries(vmPlacementRequest->GetEntries());
   copy->SetVisibleHosts(vmPlacementRequest->GetVisibleHosts());
   return copy;
}

uint64_t OvoServiceImpl::GetPlacementRequestVersion()
{
   std::lock_guard<std::mutex> hold(writeLock);
   return placementRequestVersion;
}

bool OvoServiceImpl::WaitForPlacementRequestVersion(uint64_t after, int64_t timeoutMillis)
{
   std::unique_lock<std::mutex> hold(writeLock);
   return published.wait_for(hold, std::chrono::milliseconds(timeoutMillis),
                             [&] { return placementRequestVersion > after; });
}

void OvoServiceImpl::RequestDump(int32_t reason)
{
   std::lock_guard<std::mutex> hold(writeLock);
   requestedDumps.push_back(reason);
}

std::vector<int32_t> OvoServiceImpl::GetRequestedDumps()
{
   std::lock_guard<std::mutex> hold(writeLock);
   return requestedDumps;
}

void OvoServiceImpl::CheckCall() {}

namespace Ivex {

namespace {
std::mutex ovoServiceGuard;
Ref<OvoServiceImpl> ovoService;
} // namespace

Ref<OvoServiceImpl> GetOvoService()
{
   std::lock_guard<std::mutex> hold(ovoServiceGuard);
   if (!ovoService) {
      ovoService = new OvoServiceImpl;
   }
   return ovoService;
}

void SetOvoService(const Ref<OvoServiceImpl>& service)
{
   std::lock_guard<std::mutex> hold(ovoServiceGuard);
   ovoService = service;
}

} // namespace Ivex
