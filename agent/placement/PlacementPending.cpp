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


// PlacementManagerImpl (other packages)
void PlacementManagerImpl::PostResourceEvents(const ResourceFaults&) {}
// The notification is not read, so the call has no effect on the manager's state.
void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterConfigChange>*) {}
// Neither argument is touched: results keeps whatever the caller had put in it, and no record
// changes status.
void PlacementManagerImpl::HandleNotPlacedVms(const Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>>&, ReservationResults&)
{
}
bool PlacementManagerImpl::DecideNotPlacedState(const std::string&, const Ref<Plexo::MethodFault>&, int32_t&, bool&)
{
   // A caller must take false as "leave the record as it is". Both output arguments keep the
   // values the caller gave them, so they carry no decision.
   return false;
}
// The configuration is not read, so a null reference is harmless here and the intake step changes
// nothing.
void PlacementManagerImpl::UpdatePreemptibleVms(const Ref<Ivex::ConfigInfoEx>&) {}


// PreemptibleFaultHandler
PreemptibleFaultHandler::PreemptibleFaultHandler() {}
// The ids are not stored, so the call leaves no trace that a later query could find.
void PreemptibleFaultHandler::HandlePreemptibleFault(const std::vector<std::string>&) {}
// The answer is the same for every VM and host, and the flag makes no difference.
bool PreemptibleFaultHandler::TriggerTerminateVm(const std::string&, const std::string&, bool) { return false; }
void PreemptibleFaultHandler::ScheduleTerminationTimeout(const std::string&) {}
void PreemptibleFaultHandler::OnTerminationTimeout(const std::string&) {}
void PreemptibleFaultHandler::OnTerminateResults(const VmIdSet&, const FailedVms&, const std::string&) {}
std::string PreemptibleFaultHandler::GetTerminationHost(const std::string&) { return std::string(); }
bool PreemptibleFaultHandler::CanRetryTermination(const std::string&) { return false; }
// Adds nothing and does not clear the set, so ids that the caller already collected stay in it.
void PreemptibleFaultHandler::GetVmsWaitingForPreemption(std::set<std::string>&) {}
void PreemptibleFaultHandler::EraseVmRecords(const std::vector<std::string>&) {}
void PreemptibleFaultHandler::ClearStalePreemptibleVms(const VmIdSet&) {}
// This query and IsNotBeingTerminated both answer false for the same VM, so neither may be derived
// by negating the other.
bool PreemptibleFaultHandler::IsWaitingForPreemption(const std::string&) { return false; }
bool PreemptibleFaultHandler::IsNotBeingTerminated(const std::string&) { return false; }
void PreemptibleFaultHandler::RecordTermination(const std::string&, const std::string&, const std::string&, bool) {}
// False comes back on a first call and on a repeated one alike, since no termination is recorded
// by RecordTermination.
bool PreemptibleFaultHandler::EndTermination(const std::string&) { return false; }
void PreemptibleFaultHandler::ClearTermination(const std::string&) {}
void PreemptibleFaultHandler::ClearWaiting(const std::string&) {}

// Request preparation (PlacementServiceImpl)
} // namespace Placement

} // namespace Ivex


