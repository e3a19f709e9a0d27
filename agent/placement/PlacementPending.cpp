// Placeholder bodies: each answers its failure value or does nothing, until
// its own source file takes it over.

#include "agent/dakt/DaktVmReservationManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/dakt/DaktVmReservationRepository.h"
#include "agent/inventory/hal/HalDatastoreSystem.h"
#include "agent/placement/NotPlacedVms.h"
#include "agent/placement/OvoMakeEvent.h"
#include "agent/placement/PlacementDataSourceImpl.h"
#include "agent/placement/PlacementEngine.h"
#include "agent/placement/PlacementFaults.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementPolicySettings.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/placement/PlacementTypes.h"
#include "agent/placement/PreemptibleFaultHandler.h"
#include "agent/placement/RecordRepository.h"
#include "agent/placement/RemotePlacementEngineStub.h"
#include "agent/placement/SimplePlacementEngine.h"
#include "agent/service/OvoServiceImpl.h"
#include "plexo/schema/Pandl/zeb.event.h"

using Lattix::Ref;

namespace Ivex {
namespace Placement {

// Placement types and fault names
bool PlacementTypeFromName(const std::string&, Ivex::PlacementType&) { return false; }
std::string PlacementTypeName(int32_t) { return std::string(); }
bool IsReservationType(int32_t) { return false; }
std::string BareFaultTypeName(const std::string& typeName) { return typeName; }
bool IsFaultTypeName(const std::string&, const std::string&) { return false; }
std::string FaultTypeName(const Plexo::MethodFault*) { return std::string(); }

// RecordRepository
const char* RecordRepository::GetStatusName(int32_t) { return "Unknown"; }
bool RecordRepository::AddVm(int32_t, const std::string&) { return false; }
void RecordRepository::UpdateVm(int32_t, const std::string&, int32_t, int64_t) {}
bool RecordRepository::SetStatus(const std::string&, int32_t) { return false; }
bool RecordRepository::GetStatusAndType(const std::string&, int32_t&, int32_t&) { return false; }
bool RecordRepository::IsFaultRecorded(const std::string&) { return false; }
void RecordRepository::MarkFaultRecorded(const std::string&) {}
Ref<Zeb::Event::Event> RecordRepository::GetLastResourceEvent(const std::string&) { return nullptr; }
void RecordRepository::SetLastResourceEvent(const std::string&, const Ref<Zeb::Event::Event>&) {}
bool RecordRepository::GetResourceTimeout(const std::string&, int64_t&) { return false; }
bool RecordRepository::SetResourceTimeout(const std::string&, int64_t) { return false; }
int32_t RecordRepository::GetAttemptCount(const std::string&) { return -1; }
uint32_t RecordRepository::GetSecondsSinceFirstAttempt(const std::string&) { return UINT32_MAX; }
bool RecordRepository::AddPendingExecution(const std::string&, const std::string&, const std::string&) { return false; }
bool RecordRepository::SetExecutionHost(const std::string&, const std::string&) { return false; }
bool RecordRepository::CompleteExecution(const std::string&, const std::string&, int32_t, const std::string&, bool,
                                         bool, int32_t, int32_t)
{
   return false;
}
bool RecordRepository::GetPendingExecution(const std::string&, std::string&, int32_t&) { return false; }
bool RecordRepository::HasPendingExecution(const std::string&) { return false; }
void RecordRepository::GetPendingExecutions(PendingExecutions& out) { out.clear(); }
void RecordRepository::GetVmsWithoutPendingExecution(PendingExecutions& out) { out.clear(); }
void RecordRepository::GetFailedHosts(const std::string&, int32_t, HostIdSet& out) { out.clear(); }
bool RecordRepository::ClearExecutionHistory(const std::string&) { return false; }
void RecordRepository::ClearAllExecutionHistory() {}
int32_t RecordRepository::ResetStatus(int32_t) { return 0; }
void RecordRepository::ResetVms(const VmIdSet&) {}
int32_t RecordRepository::ResetTimedOutExecutions(int32_t, bool) { return 0; }
int32_t RecordRepository::ResetExecutionsOnHosts(const HostIdSet&) { return 0; }
int32_t RecordRepository::RemoveVms(const VmIdSet&) { return 0; }
bool RecordRepository::RemoveVmIfType(int32_t, const std::string&) { return false; }
bool RecordRepository::CountByStatus(int32_t& toBePlaced, int32_t& beingPlaced, int32_t& awaitingRrc,
                                     int32_t& awaitingLodexVmChg)
{
   toBePlaced = beingPlaced = awaitingRrc = awaitingLodexVmChg = 0;
   return false;
}
bool RecordRepository::BuildPlacementRequest(PlacementPolicySettings*, Ref<Ivex::PlacementRequest>&) { return false; }
void RecordRepository::RegisterRequest(const Ref<Ivex::PlacementRequest>&, int32_t) {}
bool RecordRepository::RemoveRequest(int32_t, bool) { return false; }
void RecordRepository::Clear() {}
void RecordRepository::Dump(Lattix::Writer*) {}
int32_t RecordRepository::ResetExecutions(const std::optional<int32_t>&, const HostIdSet&, bool) { return 0; }
Ref<RecordRepository::VmRecord> RecordRepository::FindVm(const std::string&) { return nullptr; }

// PlacementPolicySettings
PlacementPolicySettings::PlacementPolicySettings() {}
void PlacementPolicySettings::ReadSettings() {}
int32_t PlacementPolicySettings::GetVmRestartPriority(const std::string&) { return 0; }
bool PlacementPolicySettings::NeedsReadinessCheck(const Ref<Zeb::Cluster::VmReadiness>&, bool) { return false; }
void PlacementPolicySettings::Dump(Lattix::Writer*) {}
int32_t PlacementPolicySettings::RestartPriorityNumber(const std::string&) { return 0; }
int32_t PlacementPolicySettings::ReadyConditionNumber(const std::string&) { return 0; }

// PlacementManagerImpl
PlacementManagerImpl::PlacementManagerImpl() {}
PlacementManagerImpl::~PlacementManagerImpl() {}
bool PlacementManagerImpl::Init() { return false; }
void PlacementManagerImpl::AddVmsToPlace(const VmTypes&) {}
void PlacementManagerImpl::AddDelayedVms(const VmTypes&, int32_t) {}
void PlacementManagerImpl::AddDelayedVmsAt(const VmTypes&, int32_t, int64_t) {}
void PlacementManagerImpl::PlaceVmsNow(const std::set<std::string>&) {}
void PlacementManagerImpl::CancelPlacement(const VmTypeMultimap&) {}
void PlacementManagerImpl::GetRestartPriority(Ivex::PlacementType, const std::string&, bool& enabled,
                                              int32_t& priority)
{
   enabled = false;
   priority = 0;
}
void PlacementManagerImpl::HandleFailedPlacement(Ivex::PlacementType, const std::string&, const FailedVms&,
                                                 const std::string&)
{
}
void PlacementManagerImpl::GetVmsBeingPlaced(VmsBeingPlaced& out) { out.clear(); }
bool PlacementManagerImpl::SetVmExecutionHost(const std::string&, const std::string&) { return false; }
void PlacementManagerImpl::PostResourceEvents(const ResourceFaults&) {}
Ref<Ivex::ConfigInfoEx> PlacementManagerImpl::GetEngineConfig() { return nullptr; }
Ivex::Cluster::ClusterConfigValues PlacementManagerImpl::GetConfigValues() { return {}; }
void PlacementManagerImpl::OnHostStateChanges(const std::vector<Ref<Notifications::HostStateChange>>&) {}
void PlacementManagerImpl::HandleTerminateResults(const VmIdSet&, const FailedVms&, const std::string&) {}
void PlacementManagerImpl::SetEngineConfig(const Ref<Ivex::ConfigInfoEx>&) {}
void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::HostStateChange>*) {}
void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterStateChange>*) {}
void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::DumpStateChange>*) {}
void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterConfigChange>*) {}
void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::CompatListChange>*) {}
void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::DsStateChange>*) {}
void PlacementManagerImpl::ScheduleReevaluation() {}
void PlacementManagerImpl::EvaluatePlacement(bool) {}
void PlacementManagerImpl::IssueFailoverProgressEvents() {}
bool PlacementManagerImpl::ApplyRecommendation(const Ref<Ivex::SimpleHostRecommendation>&, ReservationResults&)
{
   return false;
}
void PlacementManagerImpl::HandleNotPlacedVms(const Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>>&, ReservationResults&)
{
}
void PlacementManagerImpl::OnRequestEnded(int32_t, bool) {}
void PlacementManagerImpl::GetVmsWaitingForPreemption(std::set<std::string>&) {}
bool PlacementManagerImpl::ClearVmExecutionHistory(const std::string&) { return false; }
void PlacementManagerImpl::ClearAllExecutionHistory() {}
bool PlacementManagerImpl::HasNoFailoverAttempts(const std::string&) { return false; }
std::string PlacementManagerImpl::GetTerminationHost(const std::string&) { return std::string(); }
bool PlacementManagerImpl::CanRetryTermination(const std::string&) { return false; }
Ref<PlacementManagerImpl::PlacementDataSourceImpl> PlacementManagerImpl::GetDataSource() { return dataSource; }
bool PlacementManagerImpl::DecideNotPlacedState(const std::string&, const Ref<Plexo::MethodFault>&, int32_t&, bool&)
{
   return false;
}
void PlacementManagerImpl::DecideRetry(Ivex::PlacementType, const std::string&, const Inventory::VmIdSet&,
                                       const Inventory::VmIdSet&, const Inventory::VmIdSet&, const std::string&, bool,
                                       RetryDecision&)
{
}
bool PlacementManagerImpl::PreemptibleVmsEnabled() { return false; }
void PlacementManagerImpl::UpdatePreemptibleVms(const Ref<Ivex::ConfigInfoEx>&) {}
Ref<PlacementManagerImpl> GetPlacementManagerImpl() { return nullptr; }
bool InitModule() { return false; }

// PlacementDataSourceImpl
PlacementManagerImpl::PlacementDataSourceImpl::PlacementDataSourceImpl(
   PlacementManagerImpl* manager, const Ref<Inventory::InventoryManager>& inventory)
   : manager(manager), inventory(inventory)
{
}
void PlacementManagerImpl::PlacementDataSourceImpl::GetInventorySnapshot(HostMap&, VmsByHost&, AgentVms&) {}
bool PlacementManagerImpl::PlacementDataSourceImpl::GetVm(const std::string&, Ref<Inventory::Vm>&, bool&)
{
   return false;
}
int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetNumRequiredAgentVms() { return 0; }
void PlacementManagerImpl::PlacementDataSourceImpl::GetCompatibleHosts(const Inventory::VmIdSet&, bool,
                                                                       CompatibleHostMap& out)
{
   out.clear();
}
void PlacementManagerImpl::PlacementDataSourceImpl::GetRestartPriority(const std::string&, bool& enabled,
                                                                       int32_t& priority)
{
   enabled = false;
   priority = 0;
}
int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetFtSecondaryPriority() { return 6; }
void PlacementManagerImpl::PlacementDataSourceImpl::GetRestartPriorities(const std::set<std::string>&,
                                                                         std::map<std::string, bool>&,
                                                                         std::map<std::string, int32_t>&)
{
}
int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetReadyCondition(const std::string&) { return 0; }
bool PlacementManagerImpl::PlacementDataSourceImpl::IsVmReady(const std::string&) { return true; }
int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetRestartPriorityTimeout(const std::string&) { return 0; }
int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetPostReadyDelay(const std::string&) { return 0; }
void PlacementManagerImpl::PlacementDataSourceImpl::GetDependencies(const std::string&, std::vector<std::string>&) {}
void PlacementManagerImpl::PlacementDataSourceImpl::SetReadinessFlag(int32_t flag) { readinessFlag = flag; }
int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetReadinessFlag() { return readinessFlag; }
void PlacementManagerImpl::PlacementDataSourceImpl::GetFailoverHosts(HostIdSet& hosts) { hosts.clear(); }
void PlacementManagerImpl::PlacementDataSourceImpl::GetVmsBeingPlaced(PlacementManager::VmsBeingPlaced& out)
{
   out.clear();
}
void PlacementManagerImpl::PlacementDataSourceImpl::GetNotPreferredHosts(const std::set<std::string>&, const TypeMap&,
                                                                         std::unordered_map<std::string, HostIdSet>&)
{
}
void PlacementManagerImpl::PlacementDataSourceImpl::SetCallback(Callback& stored) { std::swap(callback, stored); }
void PlacementManagerImpl::PlacementDataSourceImpl::GetConfigValues(Ivex::Cluster::ClusterConfigValues&) {}

// Not-placed entries
void AddNotPlacedVm(const std::string&, Ivex::NotPlacedVmInfo::VmStatus, const std::string&,
                    const Ref<Plexo::MethodFault>&, const Ref<Plexo::MethodFault>&, const std::string&, NotPlacedList&)
{
}
void AddNotPlacedVm(const std::string&, Ivex::NotPlacedVmInfo::VmStatus, const std::string&,
                    const Ref<Plexo::MethodFault>&, NotPlacedList&)
{
}

// PreemptibleFaultHandler
PreemptibleFaultHandler::PreemptibleFaultHandler() {}
void PreemptibleFaultHandler::HandlePreemptibleFault(const std::vector<std::string>&) {}
bool PreemptibleFaultHandler::TriggerTerminateVm(const std::string&, const std::string&, bool) { return false; }
void PreemptibleFaultHandler::ScheduleTerminationTimeout(const std::string&) {}
void PreemptibleFaultHandler::OnTerminationTimeout(const std::string&) {}
void PreemptibleFaultHandler::OnTerminateResults(const VmIdSet&, const FailedVms&, const std::string&) {}
std::string PreemptibleFaultHandler::GetTerminationHost(const std::string&) { return std::string(); }
bool PreemptibleFaultHandler::CanRetryTermination(const std::string&) { return false; }
void PreemptibleFaultHandler::GetVmsWaitingForPreemption(std::set<std::string>&) {}
void PreemptibleFaultHandler::EraseVmRecords(const std::vector<std::string>&) {}
void PreemptibleFaultHandler::ClearStalePreemptibleVms(const VmIdSet&) {}
bool PreemptibleFaultHandler::IsWaitingForPreemption(const std::string&) { return false; }
bool PreemptibleFaultHandler::IsNotBeingTerminated(const std::string&) { return false; }
void PreemptibleFaultHandler::RecordTermination(const std::string&, const std::string&, const std::string&, bool) {}
bool PreemptibleFaultHandler::EndTermination(const std::string&) { return false; }
void PreemptibleFaultHandler::ClearTermination(const std::string&) {}
void PreemptibleFaultHandler::ClearWaiting(const std::string&) {}

// PlacementEngineImpl
void PlacementEngineImpl::SetUpdateCallback(const UpdateCallback& callback) { updateCallback = callback; }
int32_t PlacementEngineImpl::GetEngineId() { return engineId; }
void PlacementEngineImpl::SetEngineId(int32_t id) { engineId = id; }
bool PlacementEngineImpl::IsRemoteOnly() { return false; }
void PlacementEngineImpl::NotifyPlacementUpdate(const Ref<Ivex::PlacementUpdate>&) {}
bool PlacementEngineImpl::PlaceVms(const Ref<PlacementRequestInfo>&) { return false; }

// RemotePlacementEngineStub
RemotePlacementEngineStub::RemotePlacementEngineStub() {}
bool RemotePlacementEngineStub::SendPlacementRequest(const Ref<Ivex::PlacementRequest>&) { return false; }
bool RemotePlacementEngineStub::PlaceVms(const Ref<PlacementRequestInfo>&) { return false; }
void RemotePlacementEngineStub::ProcessPlacementUpdate(const Ref<Ivex::PlacementUpdate>&) {}
void RemotePlacementEngineStub::FailRequest(int32_t) {}
Ref<Ivex::PlacementRequestEntry> RemotePlacementEngineStub::BuildRequestEntry(const PlacementRequestInfo&,
                                                                              const CompatibleHostMap&,
                                                                              const std::string&, const Inventory::Vm&,
                                                                              const std::string&, const std::string&)
{
   return nullptr;
}
Ref<Inventory::Vm> RemotePlacementEngineStub::FindRequestVm(const PlacementRequestInfo&, const std::string&)
{
   return nullptr;
}

// SimplePlacementEngine
SimplePlacementEngine::SimplePlacementEngine(const Ref<PlacementDataSource>& dataSource) : dataSource(dataSource) {}
bool SimplePlacementEngine::SendPlacementRequest(const Ref<Ivex::PlacementRequest>&) { return false; }
bool SimplePlacementEngine::PlaceVms(const Ref<PlacementRequestInfo>&) { return false; }
void SimplePlacementEngine::ProcessPlacementUpdate(const Ref<Ivex::PlacementUpdate>&) {}
SimplePlacementEngine::HostLoad SimplePlacementEngine::MakeHostLoad(const Inventory::Host&) { return {}; }
bool SimplePlacementEngine::PlaceGroup(InventoryVms&, const TypeMap&, CompatibleHostMap&, NotPlacedList&,
                                       Recommendations&)
{
   return false;
}
bool SimplePlacementEngine::PlaceJemtGroup(InventoryVms&, const TypeMap&, CompatibleHostMap&, NotPlacedList&,
                                           Recommendations&)
{
   return false;
}
void SimplePlacementEngine::ChooseHosts(const InventoryVms&, const CompatibleHostMap&, const TypeMap&, HostLoadTable&,
                                        NotPlacedList&, Recommendations&, bool)
{
}
void SimplePlacementEngine::ComputeCandidateHosts(const HostIdSet&, const HostIdSet&, const HostIdSet&,
                                                  const Inventory::Vm&, CompatibleHostMap&)
{
}
Ref<Ivex::SimpleHostRecommendation> SimplePlacementEngine::BuildRecommendation(const Recommendations&, const TypeMap&)
{
   return nullptr;
}
void SimplePlacementEngine::BuildHostLoads(HostLoadTable&, bool) {}
bool SimplePlacementEngine::HandlePreemptiblePair(const std::string&, const TypeMap&, NotPlacedList&,
                                                  Recommendations&, Ref<Plexo::MethodFault>&)
{
   return false;
}
bool SimplePlacementEngine::FindPMemHost(const Inventory::Vm&, std::string&) { return false; }

// PlacementServiceImpl
PlacementServiceImpl::PlacementServiceImpl() {}
bool PlacementServiceImpl::ReceivePlacementUpdate(int32_t, const Ref<Ivex::PlacementUpdate>&) { return true; }
bool PlacementServiceImpl::SetPlacementRequest(const Ref<Ivex::PlacementRequest>&) { return false; }
bool PlacementServiceImpl::AppendPlacementRequestEntries(const Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>>&)
{
   return false;
}
Ref<Ivex::PlacementRequest> PlacementServiceImpl::GetPlacementRequest() { return pendingRequest; }
void PlacementServiceImpl::Initialize(const Ref<PlacementDataSource>&) {}
void PlacementServiceImpl::CompletePlacementRequest(const Ref<Ivex::PlacementUpdate>&) {}
Ref<PlacementEngine> PlacementServiceImpl::GetPlacementEngine() { return nullptr; }
void PlacementServiceImpl::RecordHeartBeat() {}
void PlacementServiceImpl::FallBackToSimpleEngine(const std::string&) {}
void PlacementServiceImpl::FailOverToSimpleEngine(const Ref<PlacementRequestInfo>&) {}
std::string PlacementServiceImpl::GetPlacementKey(const Inventory::Vm&, const TypeMap&) { return std::string(); }
int32_t PlacementServiceImpl::RegisterPlacementEngine(const Ref<PlacementEngine>&, bool, bool) { return -1; }
bool PlacementServiceImpl::PlacementUpdateCb(int32_t, const Ref<Ivex::PlacementUpdate>&) { return false; }
bool PlacementServiceImpl::IsManagementServerAvailable() { return false; }
Ref<PlacementEngine> PlacementServiceImpl::GetEngineById(int32_t) { return nullptr; }
bool PlacementServiceImpl::ScheduleRequestLoop() { return false; }
void PlacementServiceImpl::RequestLoop() {}
void PlacementServiceImpl::ProcessRequest(const Ref<Ivex::PlacementRequest>&) {}
Ref<PlacementServiceImpl> GetPlacementService() { return nullptr; }
void SetPlacementService(const Ref<PlacementServiceImpl>&) {}
int64_t GetRemotePlacementTimeoutMicros() { return 15 * int64_t{1000000}; }
int64_t GetManagementServerAvailabilityTimeoutMicros() { return 95 * int64_t{1000000}; }
void SetRemoteEngineTimeouts(int64_t, int64_t) {}

// Request preparation (PlacementServiceImpl)
bool PlacementServiceImpl::PrepareAndPlace(const Ref<Ivex::PlacementRequest>&, NotPlacedList&) { return false; }
void PlacementServiceImpl::CollectVmsToPlace(const Ref<Ivex::PlacementRequest>&, bool,
                                             const std::unordered_set<std::string>&, NotPlacedList&, InventoryVms&,
                                             InventoryVms&, InventoryVms&, TypeMap&)
{
}
bool PlacementServiceImpl::ValidateRequestEntry(const std::string&, const std::string&, const VmPathSet&,
                                                Ref<Inventory::Vm>&, Ref<Plexo::MethodFault>&)
{
   return false;
}
std::map<std::string, bool> PlacementServiceImpl::CheckLodexVmAccess(const Ref<Ivex::PlacementRequest>&) { return {}; }
void PlacementServiceImpl::OrderByRestartPriority(const TypeMap&, const std::unordered_set<std::string>&,
                                                  InventoryVms&, NotPlacedList&, const VmPathSet&)
{
}
void PlacementServiceImpl::ApplyPriorityTiers(PriorityTiers&, NotPlacedList&, const VmPathSet&) {}
void PlacementServiceImpl::UpdateReadiness(const PriorityTiers&) {}
void PlacementServiceImpl::AddReadinessRecord(int32_t, const std::string&) {}
bool PlacementServiceImpl::AreDependenciesReady(const std::string&) { return false; }
void PlacementServiceImpl::MarkTierStart(const std::string&) {}
void PlacementServiceImpl::CountVmsWaitingForPreemption(const VmPathSet&) {}
void PlacementServiceImpl::ComputeCompatibleHosts(const InventoryVms&, const LiveHostMap&, bool,
                                                  CompatibleHostMap& out)
{
   out.clear();
}
InventoryVms PlacementServiceImpl::AddFtAndReservationVms(const InventoryVms&, const TypeMap&, const LiveHostMap&,
                                                          NotPlacedList&, CompatibleHostMap&)
{
   return {};
}
bool PlacementServiceImpl::MakeFtSecondaryVm(const std::string&, const TypeMap&, const LiveHostMap&,
                                             const Ref<Inventory::Vm>&, NotPlacedList&, CompatibleHostMap&,
                                             Ref<Inventory::Vm>&)
{
   return false;
}

} // namespace Placement

namespace Dakt {

// DaktVmReservationRepository
void DaktVmReservationRepository::AddRequest(const std::string&, const std::string&, int64_t, int32_t) {}
bool DaktVmReservationRepository::GetRequest(const std::string&, Request&) { return false; }
bool DaktVmReservationRepository::HasRequest(const std::string&, const std::string&, int64_t) { return false; }
bool DaktVmReservationRepository::RemoveRequest(const std::string&) { return false; }
bool DaktVmReservationRepository::AddReservation(const std::string&, const std::string&, int32_t) { return false; }
bool DaktVmReservationRepository::GetReservation(const std::string&, std::string&, int32_t&) { return false; }
bool DaktVmReservationRepository::CancelReservation(const std::string&) { return false; }
void DaktVmReservationRepository::CancelReservations(const IdSet&) {}
void DaktVmReservationRepository::RemoveRequestsFromHosts(const IdSet&) {}
bool DaktVmReservationRepository::RemoveExpired(int32_t, bool& removedAny)
{
   removedAny = false;
   return false;
}
void DaktVmReservationRepository::CopyReservations(Reservations& out) { out.clear(); }
void DaktVmReservationRepository::CopyRequests(Requests& out) { out.clear(); }
void DaktVmReservationRepository::Clear() {}

// DaktVmReservationManagerImpl
DaktVmReservationManagerImpl::DaktVmReservationManagerImpl() {}
bool DaktVmReservationManagerImpl::Start() { return false; }
void DaktVmReservationManagerImpl::GetReservations(ReservationMap& out) { out.clear(); }
bool DaktVmReservationManagerImpl::CancelReservation(const std::string&) { return false; }
bool DaktVmReservationManagerImpl::IsDaktReservationType(int32_t) { return false; }
bool DaktVmReservationManagerImpl::IsDaktReservationTypeName(const std::string&) { return false; }
void DaktVmReservationManagerImpl::Handle(const Notifications::Notification<Notifications::VmReservationRequest>*) {}
void DaktVmReservationManagerImpl::Handle(const Notifications::Notification<Notifications::VmStateChange>*) {}
void DaktVmReservationManagerImpl::Handle(const Notifications::Notification<Notifications::HostStateChange>*) {}
void DaktVmReservationManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterStateChange>*) {}
void DaktVmReservationManagerImpl::Handle(const Notifications::Notification<Notifications::DumpStateChange>*) {}
void DaktVmReservationManagerImpl::ProcessReservationRequest(const Notifications::VmReservationRequest::PlacementTypes&,
                                                             const std::string&, int64_t)
{
}
void DaktVmReservationManagerImpl::ValidateReservationRequests(const Ref<Ivex::PlacementRequest>&,
                                                               Placement::NotPlacedList&)
{
}
bool DaktVmReservationManagerImpl::CheckOneRequest(const std::string&, const std::string&, Ref<Plexo::MethodFault>&,
                                                   Ref<Inventory::Vm>&)
{
   return false;
}
bool DaktVmReservationManagerImpl::ProcessFtReserveFailover(const Ref<Inventory::Vm>&, const Placement::TypeMap&,
                                                            Placement::NotPlacedList&, Ref<Inventory::Vm>&)
{
   return false;
}
void DaktVmReservationManagerImpl::CancelReservationsForPlacement(const Ref<Ivex::PlacementRequest>&,
                                                                  const ReservationMap&, VmIdSet&)
{
}
void DaktVmReservationManagerImpl::ProcessRecommendation(const std::string&, const std::string&, const std::string&,
                                                         ReservationResults&)
{
}
void DaktVmReservationManagerImpl::ProcessFailedReservation(const std::string&, const std::string&,
                                                            const Ref<Plexo::MethodFault>&, bool,
                                                            const Ref<Inventory::Vm>&, const Ref<Inventory::Vm>&,
                                                            VmIdSet&, ReservationResults&)
{
}
void DaktVmReservationManagerImpl::SendReservationResults(const ReservationResults&) {}
std::string DaktVmReservationManagerImpl::MakeReservationResultText(const Ivex::VmReservationResult&) { return {}; }
Ref<MsgLib::Msg> DaktVmReservationManagerImpl::MakeReservationResultMsg(const Ivex::VmReservationResult&)
{
   return nullptr;
}
void DaktVmReservationManagerImpl::HandOverPendingRequests() {}
void DaktVmReservationManagerImpl::ScheduleCleanup(int64_t) {}
void DaktVmReservationManagerImpl::ExpiryCleanup() {}
Ref<DaktVmReservationManagerImpl> GetDaktVmReservationManager() { return nullptr; }
void SetDaktVmReservationManager(const Ref<DaktVmReservationManagerImpl>&) {}
bool InitModule() { return false; }

} // namespace Dakt

Ref<OvoServiceImpl> GetOvoService() { return nullptr; }
void SetOvoService(const Ref<OvoServiceImpl>&) {}

} // namespace Ivex

// OvoServiceImpl
void OvoServiceImpl::SetPlacementUpdate(Ivex::PlacementUpdate*) {}
void OvoServiceImpl::SetHeartBeat() {}
void OvoServiceImpl::SetFallbackToSPE(const std::string&) {}
bool OvoServiceImpl::SetPlacementRequest(const Ref<Ivex::PlacementRequest>&) { return false; }
Ref<Ivex::PlacementRequest> OvoServiceImpl::GetVmPlacementRequest() { return nullptr; }
uint64_t OvoServiceImpl::GetPlacementRequestVersion() { return 0; }
bool OvoServiceImpl::WaitForPlacementRequestVersion(uint64_t, int64_t) { return false; }
void OvoServiceImpl::RequestDump(int32_t) {}
std::vector<int32_t> OvoServiceImpl::GetRequestedDumps() { return {}; }
void OvoServiceImpl::CheckCall() {}

// HalDatastoreSystem
namespace {
class NoDatastoreSystem : public HalDatastoreSystem {
public:
   void CheckVmFileAccessibility(const std::vector<std::string>&, Ref<AccessibilityResults>&) override {}
};
} // namespace

HalDatastoreSystem& HalDatastoreSystem::GetInstance()
{
   static NoDatastoreSystem* none = new NoDatastoreSystem;
   return *none;
}
void HalDatastoreSystem::SetInstance(HalDatastoreSystem*) {}

// OvoMakeEvent
Ref<Zeb::Event::EventEx> OvoMakeEvent(const std::string&, const std::string&, const std::string&,
                                      const Ref<Plexo::DataArray<Plexo::KeyAnyValue>>&,
                                      const std::optional<std::string>&)
{
   return nullptr;
}
