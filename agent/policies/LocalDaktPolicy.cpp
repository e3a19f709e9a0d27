/*
 * Watches the storage under this host's VMs and asks the VM operations manager to monitor those
 * whose datastores have failed. Enabling, disabling and notifications run as tasks on the work
 * queue, and UpdateConfiguration starts or stops the VM side as the configuration switches DAKT on
 * or off. VM changes lead to EvaluateVm, which rebuilds that VM's entries in two mirrored maps, VM
 * to datastores and datastore to VMs. Datastore changes use the second map to find the VMs they
 * affect. Both routes work out component states and end in MonitorVmComponent, which checks the
 * VM's settings before a failure is passed on.
 */
#include "agent/policies/LocalDaktPolicy.h"

#include <memory>
#include <vector>

#include "agent/common/OvoUtil.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/hal/HalOptionManager.h"
#include "agent/inventory/hal/HalVm.h"
#include "agent/notifications/Notification.h"
#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyFeatures.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/PolicyUtils.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/Primitive.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Policies {

using VmOperations::Accessible;
using VmOperations::ApdStart;
using VmOperations::ApdTimeout;
using VmOperations::ComponentState;
using VmOperations::ComponentType;
using VmOperations::Pdl;
using VmOperations::Storage;
using VmOperations::Unmonitored;

namespace {

const char kFailureDetectedEvent[] = "com.quandrel.dw.HA.DaktStorageFailureDetectedForVm";
const char kNotTerminateEvent[] = "com.quandrel.dw.HA.DaktNotTerminateVmWithInaccessibleDatastore";
const char kNotConfiguredReason[] = "terminateNotEnabled";
// The host API's VM connection state "inaccessible".
constexpr int32_t kInaccessibleConnection = 3;

using KeyPtr = std::shared_ptr<StringKey>;

// Makes a new key object on each call, so lookups with it depend on the containers comparing the
// text and not the pointers.
KeyPtr Key(const std::string& text)
{
   return std::make_shared<StringKey>(text);
}

Ref<Inventory::InventoryManager> TheInventory()
{
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   LATTIX_ASSERT(inventory);
   return inventory;
}

const char* BoolText(bool value)
{
   return value ? "true" : "false";
}

// The event has the severity "warning", a single key and value as its argument, and an empty
// fault.
void PostVmEvent(const std::string& vmId, const char* typeId, const char* key, const std::string& value)
{
   Ref<Plexo::KeyAnyValue> argument(Plexo::KeyAnyValue::Create());
   argument->SetKey(key);
   argument->SetValue(Plexo::Primitive<std::string>::Create(value));
   Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments(Plexo::KeyAnyValue::CreateArray());
   arguments->Append(argument.Get());
   OvoPostEvent(vmId, typeId, "warning", arguments, Ref<Plexo::MethodFault>());
}

// Whether the VM's response to the condition is set and not "disabled"; read
// under the provider's sets lock, which guards rewrites of the settings.
bool IsResponseConfigured(VmOperations::DaktConfigProvider& provider,
                          const Ref<VmOperations::DaktConfigProvider::Settings>& settings, bool apd)
{
   YoxMutex::ScopedLock hold(provider.setsLock.Get());
   if (apd) {
      return settings->IsSetVmStorageProtectionForAPD() && settings->GetVmStorageProtectionForAPD() != "disabled";
   }
   return settings->IsSetVmStorageProtectionForPDL() && settings->GetVmStorageProtectionForPDL() != "disabled";
}

// A datastore of the cluster's own, local Lodex storage: with Vrek, a Lodex
// datastore of the local kind; without it, any Lodex datastore.
bool IsLocalLodexDatastore(const Inventory::Datastore& datastore, bool vrekEnabled)
{
   if (datastore.datastoreType != Inventory::DATASTORE_TYPE_LODEX) {
      return false;
   }
   return !vrekEnabled || datastore.LodexDsType == Inventory::LODEX_LOCAL;
}

} // namespace

// The five queueing bases share one work queue, the same that OnEnable and OnDisable use, so
// notifications take their turn with the switches.
LocalDaktPolicy::LocalDaktPolicy(const Ref<WorkQueue>& workQueue,
                                 const Ref<VmOperations::VmOperationsManager>& vmOpManager,
                                 const Ref<ClusterConfigCache>& clusterConfigCache)
   : Notifications::QueueingListener<Notifications::ClusterConfigChange>(workQueue),
     Notifications::QueueingListener<Notifications::HostAgentCnxChange>(workQueue),
     Notifications::QueueingListener<Notifications::DsStateChange>(workQueue),
     Notifications::QueueingListener<Notifications::VmStateChange>(workQueue),
     Notifications::QueueingListener<Notifications::CompatListChange>(workQueue),
     _workQueue(workQueue),
     _vmOpManager(vmOpManager),
     _clusterConfigCache(clusterConfigCache),
     _lock(new YoxMutex("LocalDaktPolicy", 3))
{
}

LocalDaktPolicy::~LocalDaktPolicy() = default;

// Listens for configuration changes independently of the enabled state: DisablePolicy leaves this
// listener in place, and UpdateConfiguration returns early while the policy is off.
void LocalDaktPolicy::Start()
{
   Notifications::Notification<Notifications::ClusterConfigChange>::AddListener(this);
}

// Returns before the policy is really enabled; the work is done when the queue reaches the task.
// The captured reference keeps the object alive until then.
bool LocalDaktPolicy::OnEnable()
{
   Ref<LocalDaktPolicy> self(this);
   _workQueue->Enqueue([self]() { self->EnablePolicy(); });
   return true;
}

bool LocalDaktPolicy::OnDisable()
{
   Ref<LocalDaktPolicy> self(this);
   _workQueue->Enqueue([self]() { self->DisablePolicy(); });
   return true;
}

// Runs directly on the caller's thread instead of going through the work queue, and touches none
// of the policy's own state.
void LocalDaktPolicy::DeliverReservationResults(const Ref<Ivex::VmReservationResult>& results)
{
   _vmOpManager->ApplyReservationResults(results);
}

// Must alternate with DisablePolicy, as the asserts in both insist. The datastore listener is
// added even if the configuration has DAKT off, because the remote Lodex set and the clearing of
// _inaccessibleDs are kept up in that state too.
void LocalDaktPolicy::EnablePolicy()
{
   PolicyLog(LOG_VERBOSE, "Enabling local DAKT policy.");
   LATTIX_ASSERT(!_isPolicyEnabled);
   _isPolicyEnabled = true;
   Notifications::Notification<Notifications::DsStateChange>::AddListener(this);
   UpdateConfiguration();
}

void LocalDaktPolicy::DisablePolicy()
{
   PolicyLog(LOG_VERBOSE, "Disabling local DAKT policy.");
   LATTIX_ASSERT(_isPolicyEnabled);
   _isPolicyEnabled = false;
   // With the provider gone, the next UpdateConfiguration sees the old state as off, so enabling
   // again with DAKT on goes through Initialize once more.
   _daktConfigProvider = nullptr;
   Notifications::Notification<Notifications::DsStateChange>::RemoveListener(this);
   StopMonitoring();
}

void LocalDaktPolicy::HandleClusterConfigChange(const ConfigChanges&)
{
   UpdateConfiguration();
}

// Acts on transitions only. Going from off to on calls Initialize, on to off calls StopMonitoring,
// and on to on merely hands the manager the current provider. The old state has to be read before
// _daktConfigProvider is replaced, or there would be nothing to compare with.
void LocalDaktPolicy::UpdateConfiguration()
{
   if (!_isPolicyEnabled) {
      PolicyLog(LOG_INFO, "DAKT is disabled. Skip.");
      return;
   }
   PolicyLog(LOG_INFO, "Updating DAKT cluster configuration");
   const bool wasOn = _daktConfigProvider && _daktConfigProvider->IsDaktEnabled();
   _daktConfigProvider = _clusterConfigCache->GetDaktConfigProvider();
   if (!_daktConfigProvider) {
      PolicyLog(LOG_VERBOSE, "DaktConfigProvider isn't initialized yet. Wait for ClusterConfigChange.");
      return;
   }
   // Done before the comparison, so the manager gets the provider even when DAKT stays on or stays
   // off.
   _vmOpManager->SetDaktConfigProvider(_daktConfigProvider);
   const bool isOn = _daktConfigProvider->IsDaktEnabled();
   if (isOn == wasOn) {
      return;
   }
   if (isOn) {
      Initialize();
   } else {
      StopMonitoring();
   }
   // The host terminates inaccessible Lodex VMs itself only while the agent does not.
   if (IsLodexComponentProtectionEnabled()) {
      UpdateHostAdvancedOption(kAutoTerminateGhostVmOption, isOn ? 0 : 1);
   }
}

// The listeners are added before the sweep, so a change that comes in meanwhile is not lost. It
// may cause a VM to be evaluated twice, which does no harm because EvaluateVm rebuilds the VM's
// entries each time.
void LocalDaktPolicy::Initialize()
{
   PolicyLog(LOG_INFO, "Initializing DAKT ...");
   Notifications::Notification<Notifications::HostAgentCnxChange>::AddListener(this);
   Notifications::Notification<Notifications::VmStateChange>::AddListener(this);
   Notifications::Notification<Notifications::CompatListChange>::AddListener(this);
   ProcessAllVms();
}

// Can run when these listeners are already gone, for example when the policy is disabled after the
// configuration switched DAKT off. The datastore maps are not cleared here; EvaluateVm replaces a
// VM's entries when it next sees that VM.
void LocalDaktPolicy::StopMonitoring()
{
   Notifications::Notification<Notifications::HostAgentCnxChange>::RemoveListener(this);
   Notifications::Notification<Notifications::VmStateChange>::RemoveListener(this);
   Notifications::Notification<Notifications::CompatListChange>::RemoveListener(this);
   StopAll();
   _unprotectedVms.clear();
   PolicyLog(LOG_INFO, "Stopped monitoring all VMs' components");
}

// Uses the overload without a VM id, which covers all VMs in one request. The maps and
// _unprotectedVms stay as they are.
void LocalDaktPolicy::StopAll()
{
   _vmOpManager->MonitorComponent(Storage, Unmonitored);
   PolicyLog(LOG_TRIVIA, "Moved all VMs into DAKT state %1 for compType %2", static_cast<int32_t>(Unmonitored),
             static_cast<int32_t>(Storage));
}

void LocalDaktPolicy::ProcessAllVms()
{
   // Asked for directly, because the listener only reports changes from now on.
   _isConnected = Inventory::IsHostAgentConnected();
   if (!_isConnected) {
      PolicyLog(LOG_VERBOSE, "Not connected to kelpd. Stop DAKT monitoring for all VMs.");
      StopAll();
      return;
   }
   Ref<Inventory::InventoryManager> inventory = TheInventory();
   Inventory::VmList vms;
   inventory->GetVmsOfHost(inventory->GetLocalHostKey(), vms);
   PolicyLog(LOG_TRIVIA, "Process %1 VMs", vms.size());
   for (const Ref<Inventory::Vm>& vm : vms) {
      EvaluateVm(vm->id, vm->localPowerState);
   }
}

// Brings one VM's map entries and monitoring in line with its local state. No local power state or
// POWERED_OFF drops the VM, and a running VM outside the compat dictionary is set aside. Any other
// running VM has its datastores learned anew and its failures requested.
void LocalDaktPolicy::EvaluateVm(const std::string& vmId, const std::optional<int32_t>& powerState)
{
   LATTIX_ASSERT(_isPolicyEnabled);
   if (!powerState) {
      PolicyLog(LOG_TRIVIA, "VM %1 is not local. Disable DAKT monitorig.", vmId);
      DropVm(vmId);
      return;
   }
   if (*powerState == Inventory::POWERED_OFF) {
      PolicyLog(LOG_TRIVIA, "VM %1 is powered off, Disable DAKT monitoring", vmId);
      DropVm(vmId);
      return;
   }
   // Neither on nor off: the map entries and any monitoring under way are left as they were.
   if (*powerState != Inventory::POWERED_ON) {
      PolicyLog(LOG_TRIVIA, "Unknown vm update");
      return;
   }
   if (!TheInventory()->IsVmInCompatDictionary(vmId)) {
      PolicyLog(LOG_VERBOSE, "VM %1 is not desired protected. Disable DAKT monitoring", vmId);
      // Remembered so that HandleCompatListChange can evaluate it again. Its map entries go, so
      // until then datastore changes pass it by.
      _unprotectedVms.insert(vmId);
      ForgetVm(vmId);
      DisableVm(vmId);
      return;
   }
   if (_unprotectedVms.erase(vmId) != 0) {
      PolicyLog(LOG_VERBOSE, "VM %1 is desired protected. Remove from _unprotectedVms", vmId);
   }
   // Has to come before LearnVm, which asserts that the VM has no entry. It also removes
   // datastores that the VM has stopped using.
   ForgetVm(vmId);
   LearnVm(vmId);
   const VmComponentStates found = GetVmComponentStates(vmId);
   // Relies on the order of ComponentState: the set is sorted, so its last element is the highest
   // state, and whatever lies above ApdStart is a failure. {Accessible} gives false, {ApdTimeout}
   // gives true.
   const bool failed = !found.states.empty() && *found.states.rbegin() > ApdStart;
   // On the Lodex path a mere Accessible is requested as well; elsewhere it is only logged.
   if (failed || (found.lodexPathTaken && !found.states.empty())) {
      RequestMonitoring(vmId, Storage, found.states);
   } else {
      PolicyLog(LOG_TRIVIA, "No component failure for VM %1", vmId);
   }
}

// Enters the VM in both maps. With no datastores in use it gets no entry, and GetVmComponentStates
// then returns an empty set, for which nothing is requested.
void LocalDaktPolicy::LearnVm(const std::string& vmId)
{
   Ref<Inventory::Vm> vm;
   if (!TheInventory()->GetVmCopy(vmId, vm) || !vm) {
      PolicyLog(LOG_WARNING, "VM %1 is no longer in the inventory", vmId);
      return;
   }
   if (!vm->datastoresInUse || vm->datastoresInUse->empty()) {
      return;
   }
   const KeyPtr vmKey = Key(vmId);
   LATTIX_ASSERT(!_vmDatastores.Get(vmKey));
   for (const auto& entry : *vm->datastoresInUse) {
      LATTIX_ASSERT(entry.first);
      const KeyPtr datastoreKey = Key(entry.first->GetKey());
      PolicyLog(LOG_VERBOSE, "Adding DS %1 for VM %2", datastoreKey->GetKey(), vmId);
      _vmDatastores.Insert(vmKey, datastoreKey);
      _datastoreVms.Insert(datastoreKey, vmKey);
   }
}

// The VM's own entry tells which datastore entries mention it, so it is erased last; erasing it
// first would leave the VM behind in _datastoreVms. Does nothing for a VM without an entry, so it
// can be called freely.
void LocalDaktPolicy::ForgetVm(const std::string& vmId)
{
   const KeyPtr vmKey = Key(vmId);
   MapOfSets<StringKey, StringKey>::SetPtr datastores = _vmDatastores.Get(vmKey);
   if (!datastores) {
      return;
   }
   for (const KeyPtr& datastoreKey : *datastores) {
      _datastoreVms.Erase(datastoreKey, vmKey);
   }
   _vmDatastores.Erase(vmKey);
   PolicyLog(LOG_VERBOSE, "Removed VM %1", vmId);
}

void LocalDaktPolicy::DisableVm(const std::string& vmId)
{
   if (_vmOpManager->MonitorComponent(vmId, Storage, Unmonitored)) {
      PolicyLog(LOG_TRIVIA, "Disabled DAKT monitoring for VM %1", vmId);
   }
}

// For a VM that is off, gone or no longer local. Unlike the unprotected case in EvaluateVm, it
// also removes the VM from _unprotectedVms, so a later compat list change does not bring it up
// again.
void LocalDaktPolicy::DropVm(const std::string& vmId)
{
   ForgetVm(vmId);
   DisableVm(vmId);
   _unprotectedVms.erase(vmId);
}

// Combines the Lodex state of the VM with the states of its other datastores. An empty set means
// that nothing could be determined, which differs from {Accessible}, where the storage was checked
// and no timeout or loss was found.
LocalDaktPolicy::VmComponentStates LocalDaktPolicy::GetVmComponentStates(const std::string& vmId)
{
   VmComponentStates found;
   MapOfSets<StringKey, StringKey>::SetPtr datastores = _vmDatastores.Get(Key(vmId));
   if (!datastores || datastores->empty()) {
      PolicyLog(LOG_WARNING, "VM %1 has no datastores in use", vmId);
      return found;
   }
   Ref<Inventory::InventoryManager> inventory = TheInventory();
   if (IsLodexComponentProtectionEnabled() && inventory->IsLodexDatastore(vmId)) {
      found.lodexPathTaken = true;
      const std::optional<ComponentState> lodexState = GetLodexVmState(vmId);
      if (lodexState) {
         found.states.insert(*lodexState);
      }
      // The summary tells it all for a VM on its Lodex datastore alone.
      if (datastores->size() == 1) {
         // With one datastore in use the result is {Accessible}, {ApdTimeout}, or empty if the
         // Lodex state could not be read.
         return found;
      }
      // Accessible must not stand next to a failure found below, and it is put back at the end if
      // there is none. For a VM whose Lodex storage is fine but whose other datastore is lost, the
      // result is {Pdl}, not {Accessible, Pdl}.
      found.states.erase(Accessible);
   }

   const bool vrekEnabled = inventory->IsVrekEnabled();
   Inventory::DatastoreList localDatastores;
   inventory->GetLocalDatastores(localDatastores);
   bool anyApdTimeout = false;
   bool anyPdl = false;
   for (const Ref<Inventory::Datastore>& datastore : localDatastores) {
      // Skips datastores that the VM does not use and local Lodex storage. With Vrek, a Lodex
      // datastore that is not of the local kind is judged like any other.
      if (datastores->count(Key(datastore->moId)) == 0 || IsLocalLodexDatastore(*datastore, vrekEnabled)) {
         continue;
      }
      const ComponentState state = GetDatastoreState(*datastore);
      anyApdTimeout = anyApdTimeout || state == ApdTimeout;
      anyPdl = anyPdl || state == Pdl;
   }
   // One failed datastore is enough, and the two kinds are kept apart: two lost datastores and one
   // timed out give {ApdTimeout, Pdl}. ApdStart on its own is not recorded, so such a VM counts as
   // Accessible until the timeout is reported.
   if (anyPdl) {
      found.states.insert(Pdl);
      if (anyApdTimeout) {
         found.states.insert(ApdTimeout);
      }
   } else if (anyApdTimeout) {
      found.states.insert(ApdTimeout);
   } else if (found.states.empty()) {
      found.states.insert(Accessible);
   }
   return found;
}

// Judges by the VM's config summary on the host. An empty result means unknown, and the caller
// then adds no state for it.
std::optional<ComponentState> LocalDaktPolicy::GetLodexVmState(const std::string& vmId)
{
   Ref<Inventory::Vm> vm;
   if (!TheInventory()->GetVmCopy(vmId, vm) || !vm) {
      return std::nullopt;
   }
   Ref<Zeb::Vm::Summary::ConfigSummary> summary;
   try {
      // A failed call is only logged. It leaves the summary null, and the test after the handler
      // turns that into an unknown state.
      HalVm::GetInstance().GetVmConfigSummary(vm->moId, summary);
   } catch (const Lattix::Exception& error) {
      PolicyLog(LOG_WARNING, "Failed to determine storage accessibility for VM '%1': %2", vmId, error);
   }
   if (!summary) {
      PolicyLog(LOG_WARNING, "Failed to get config summary for VM %1", vmId);
      return std::nullopt;
   }
   // A path such as "[store1] vm/vm.vmx" names its datastore and counts as accessible. One that
   // starts with "[]" has lost the name, which is taken as a sign that the storage cannot be
   // reached.
   if (summary->GetVmPathName().compare(0, 2, "[]") != 0) {
      return Accessible;
   }
   if (vm->connectionState && *vm->connectionState == kInaccessibleConnection) {
      // Expected only of a VM that is not running; a running one reports no state either.
      PolicyLog(LOG_WARNING, "%1: Connection state is 'inaccessible', LocalPowerState: %2", vmId,
                Inventory::PowerStateToString(vm->localPowerState.value_or(Inventory::POWER_STATE_UNKNOWN)));
      return std::nullopt;
   }
   return ApdTimeout;
}

// Being in accessibleHosts outweighs any reason text. A missing or unrecognised reason counts as
// accessible, so a VM is not acted on for a cause the policy does not know. Obol datastores are
// accessible by definition here.
ComponentState LocalDaktPolicy::GetDatastoreState(const Inventory::Datastore& datastore)
{
   if (datastore.datastoreType == Inventory::DATASTORE_TYPE_OBOL) {
      PolicyLog(LOG_VERBOSE, "DAKT is not supported for OBOL datastore %1. Consider it as accessible.", datastore.id);
      return Accessible;
   }
   PolicyLog(LOG_TRIVIA, "Processing DS %1", datastore.id);
   Ref<Inventory::InventoryManager> inventory = TheInventory();
   const std::string localHost = inventory->GetLocalHostKey();
   if (datastore.accessibleHosts.count(localHost) != 0) {
      PolicyLog(LOG_TRIVIA, "DS %1 is accessible", datastore.id);
      return Accessible;
   }
   Ref<Inventory::Host> host;
   inventory->GetHost(localHost, host);
   LATTIX_ASSERT(host);
   // The inventory keeps the host agent's inaccessible reason in auxText.
   const std::optional<std::string>& reason = datastore.auxText;
   if (!reason) {
      PolicyLog(LOG_ERROR, "DS %1 has no inaccessible reason. Treat it as OK.", datastore.id);
      return Accessible;
   }
   if (*reason == "AllPathsDown_Start") {
      return ApdStart;
   }
   if (*reason == "AllPathsDown_Timeout") {
      return ApdTimeout;
   }
   if (*reason == "PermanentDeviceLoss") {
      return Pdl;
   }
   PolicyLog(LOG_ERROR, "DS %1 is inaccessible with invalid reason %2. Treat it as OK.", datastore.id, *reason);
   return Accessible;
}

// Sends one request per state, so a VM with both ApdTimeout and Pdl gets two, each checked against
// its own setting. An empty set sends nothing.
void LocalDaktPolicy::RequestMonitoring(const std::string& vmId, ComponentType type, const ComponentStateSet& states)
{
   for (ComponentState state : states) {
      PolicyLog(LOG_VERBOSE, "Request monitoring for VM %1 with state %2.", vmId, static_cast<int32_t>(state));
      MonitorVmComponent(vmId, type, state);
   }
}

// Lets a failure through only if the VM's settings allow a reaction to it; Accessible goes to the
// manager unchecked. Needs a provider, which the callers ensure by running only while DAKT is on.
void LocalDaktPolicy::MonitorVmComponent(const std::string& vmId, ComponentType type, ComponentState state)
{
   LATTIX_ASSERT(_daktConfigProvider);
   Ref<Provider::Settings> settings = _daktConfigProvider->GetVmSettings(vmId);
   LATTIX_ASSERT(settings);
   if (state == ApdTimeout) {
      // The two tests are separate: this one decides on the event, the next on the monitoring. A
      // VM whose response is configured but not enabled therefore gets both events, failure
      // detected and not terminated, and no request.
      if (IsResponseConfigured(*_daktConfigProvider, settings, true)) {
         PostVmEvent(vmId, kFailureDetectedEvent, "failureType", "apdTimeout");
      }
      if (!_daktConfigProvider->IsApdResponseEnabled(vmId, settings)) {
         PolicyLog(LOG_INFO, "Both APD terminate and reset are disabled for VM %1. Ignore the failure.", vmId);
         PostVmEvent(vmId, kNotTerminateEvent, "reason", kNotConfiguredReason);
         return;
      }
   } else if (state == Pdl) {
      if (IsResponseConfigured(*_daktConfigProvider, settings, false)) {
         PostVmEvent(vmId, kFailureDetectedEvent, "failureType", "pdl");
      }
      if (!_daktConfigProvider->IsPdlTerminateEnabled(vmId, settings)) {
         PolicyLog(LOG_INFO, "PDL reaction is disabled for VM %1. Ignore the failure.", vmId);
         PostVmEvent(vmId, kNotTerminateEvent, "reason", kNotConfiguredReason);
         return;
      }
   }
   _vmOpManager->MonitorComponent(vmId, type, state);
}

// A provider that has not arrived yet counts as off, so a true result also means that
// _daktConfigProvider can be dereferenced.
bool LocalDaktPolicy::IsProtectionOn() const
{
   return _isPolicyEnabled && _daktConfigProvider && _daktConfigProvider->IsDaktEnabled();
}

void LocalDaktPolicy::HandleVmStateChanges(const VmChanges& changes)
{
   // A batch the bus handed over just before the listener went can still
   // arrive after a disable has dropped the provider: it is ignored.
   if (!IsProtectionOn()) {
      PolicyLog(LOG_TRIVIA, "DAKT is not enabled. Ignore");
      return;
   }
   if (!_isConnected) {
      PolicyLog(LOG_INFO, "Disconnected from kelpd. Skip processing changes.");
      return;
   }
   Ref<Inventory::InventoryManager> inventory = TheInventory();
   for (const Ref<Notifications::VmStateChange>& change : changes) {
      LATTIX_ASSERT(change && !change->id.empty());
      // An empty host marks a change of this host's own.
      if (!change->host.empty()) {
         PolicyLog(LOG_TRIVIA, "Ignore remote change for VM %1", change->id);
         continue;
      }
      std::optional<int32_t> powerState;
      // False means that the inventory does not know the VM. A known VM that is not local comes
      // back true with an empty power state, and EvaluateVm deals with it. The lookup precedes the
      // test of the change's fields, so a vanished VM is dropped whatever the change carries.
      if (!inventory->GetLocalPowerState(change->id, powerState)) {
         PolicyLog(LOG_TRIVIA, "VM not found %1, remove VM config and disable DAKT monitoring", change->id);
         DropVm(change->id);
         continue;
      }
      if (!change->pwrState && !change->datastoresInUse) {
         PolicyLog(LOG_TRIVIA, "Ignore change for VM %1 since neither power state or datastoreInUse is updated.",
                   change->id);
         continue;
      }
      // Passes the inventory's power state and not the one in the change, which may have been
      // overtaken while the batch was queued.
      EvaluateVm(change->id, powerState);
   }
}

// Gives the VMs set aside by EvaluateVm another chance. The content of the changes is not used;
// any change of the list prompts a check of every VM set aside.
void LocalDaktPolicy::HandleCompatListChange(const CompatChanges&)
{
   if (_unprotectedVms.empty()) {
      return;
   }
   if (!IsProtectionOn()) {
      PolicyLog(LOG_TRIVIA, "DAKT is not enabled. Ignore");
      return;
   }
   PolicyLog(LOG_TRIVIA, "Process %1 unprotected VMs", _unprotectedVms.size());
   std::set<std::string> vmIds;
   // The member is emptied first because EvaluateVm puts VMs that are still unprotected back into
   // it, which must not happen to a set being walked. If vm-1 and vm-2 were waiting and only vm-1
   // is now in the dictionary, the member ends up holding vm-2.
   vmIds.swap(_unprotectedVms);
   Ref<Inventory::InventoryManager> inventory = TheInventory();
   for (const std::string& vmId : vmIds) {
      std::optional<int32_t> powerState;
      if (inventory->GetLocalPowerState(vmId, powerState)) {
         EvaluateVm(vmId, powerState);
         continue;
      }
      PolicyLog(LOG_TRIVIA, "VM not found %1, remove VM config and disable DAKT monitoring", vmId);
      ForgetVm(vmId);
      DisableVm(vmId);
   }
}

void LocalDaktPolicy::HandleHostAgentCnxChange(const CnxChanges& changes)
{
   // Each batch must hold exactly one change; more or fewer trips the assert.
   LATTIX_ASSERT(changes.size() == 1 && changes.front());
   if (!IsProtectionOn()) {
      return;
   }
   // While this is false, VM changes and updates of host options are skipped.
   _isConnected = changes.front()->state == Notifications::HostAgentCnxChange::CONNECTED;
   if (!_isConnected) {
      PolicyLog(LOG_INFO, "Lost connection to the host agent. Stop DAKT monitoring for all VMs.");
      StopAll();
   }
}

void LocalDaktPolicy::HandleDsStateChanges(const DsChanges& changes)
{
   // Tests the policy flag alone and not IsProtectionOn, since part of the work below is also done
   // while the configuration has DAKT off.
   if (!_isPolicyEnabled) {
      return;
   }
   for (const Ref<Notifications::DsStateChange>& change : changes) {
      LATTIX_ASSERT(change);
      if (change->mountHost.empty()) {
         ProcessDatastoreChange(*change);
      }
   }
}

void LocalDaktPolicy::ProcessDatastoreChange(const Notifications::DsStateChange& change)
{
   PolicyLog(LOG_TRIVIA, "Processing change: type - %1, ds - %2 ", change.changeType, change.path);
   const bool remoteLodex =
      change.lodexType && *change.lodexType == Inventory::LODEX_REMOTE && TheInventory()->IsVrekEnabled();
   // Added and AccessibilityUpdate go on to the accessibility check after the switch. A removal,
   // which here includes the type 0, ends in the switch, as does any other type.
   switch (change.changeType) {
   case Notifications::DsStateChange::Added:
      if (remoteLodex) {
         PolicyLog(LOG_VERBOSE, "Processing change: Adding remoteLodex DS: %1 from config provider", change.path);
         UpdateRemoteLodexDatastores(change.path, true);
      }
      break;
   case 0:
   case Notifications::DsStateChange::Removed:
      if (remoteLodex) {
         PolicyLog(LOG_VERBOSE, "Processing change: Removing remoteLodex DS: %1 from config provider", change.path);
         UpdateRemoteLodexDatastores(change.path, false);
      }
      return;
   case Notifications::DsStateChange::AccessibilityUpdate:
      break;
   default:
      return;
   }
   // ProcessAccessibility dereferences kelpdMoId without a test, so a change lacking it stops
   // here.
   if ((change.accessible || change.recheckLodexProtection) && change.kelpdMoId) {
      ProcessAccessibility(change);
   }
}

void LocalDaktPolicy::UpdateRemoteLodexDatastores(const std::string& path, bool add)
{
   // Without a provider yet there is no set to keep.
   if (!_daktConfigProvider) {
      return;
   }
   // The manager was given this same provider, so its sets are guarded by the provider's own lock
   // and not by the policy's.
   YoxMutex::ScopedLock hold(_daktConfigProvider->setsLock.Get());
   if (add) {
      _daktConfigProvider->remoteLodexDatastores.insert(path);
   } else {
      _daktConfigProvider->remoteLodexDatastores.erase(path);
   }
}

// Keeps _inaccessibleDs up to date, then has the affected VMs checked. Recording a failure and
// checking VMs need DAKT to be on; clearing an old failure does not, so an entry does not outlive
// a recovery reported while DAKT is off.
void LocalDaktPolicy::ProcessAccessibility(const Notifications::DsStateChange& change)
{
   // A change of a Lodex datastore carries the mark in place of "accessible".
   const bool accessible =
      change.accessible ? *change.accessible : !change.recheckLodexProtection.value_or(false);
   const std::string& datastoreId = *change.kelpdMoId;
   const bool protectionOn = IsProtectionOn();
   if (accessible) {
      // The cleared event is posted only for a datastore whose failure was recorded. Erasing the
      // entry keeps repeated reports of accessibility from posting it again.
      if (_inaccessibleDs.count(datastoreId) != 0) {
         PostStorageFailureClearedEvent(datastoreId, datastoreId);
         PolicyLog(LOG_VERBOSE, "Remove inaccessible datastore %1 from _inaccessibleDs.", datastoreId);
         _inaccessibleDs.erase(datastoreId);
      }
   } else if (protectionOn) {
      PolicyLog(LOG_VERBOSE, "Add inaccessible datastore %1 to _inaccessibleDs.", datastoreId);
      _inaccessibleDs.insert(datastoreId);
   }
   if (!protectionOn) {
      PolicyLog(LOG_TRIVIA, "Ignore DsStateChange since DAKT is disabled.");
      return;
   }
   Ref<Inventory::Datastore> datastore;
   const bool known = TheInventory()->GetDatastore(change.path, datastore) && datastore;
   // For a Lodex datastore the handling ends with the bookkeeping above; its VMs are not looked up
   // through this route.
   if (known && datastore->datastoreType == Inventory::DATASTORE_TYPE_LODEX) {
      return;
   }
   // A datastore the inventory no longer has cannot be asked: its VMs take
   // the failure as reported.
   const bool lost = !accessible && !IsObolDatastorePath(change.path) && !known;
   // Accessible does not claim here that the datastore is fine. It tells ProcessDatastoreVms to
   // work out each VM's states itself, while ApdTimeout is applied as given. An inaccessible
   // datastore that the inventory still has thus passes Accessible too.
   ProcessDatastoreVms(datastoreId, lost ? ApdTimeout : Accessible);
}

// A state up to ApdStart means "find out", and a higher one is taken as the verdict for each VM
// that uses the datastore. A datastore without an entry in _datastoreVms has no VMs to handle.
void LocalDaktPolicy::ProcessDatastoreVms(const std::string& datastoreId, ComponentState state)
{
   MapOfSets<StringKey, StringKey>::SetPtr vms = _datastoreVms.Get(Key(datastoreId));
   if (!vms) {
      PolicyLog(LOG_VERBOSE, "Datastore %1 has no affected VMs", datastoreId);
      return;
   }
   // A copy: the set changes while its VMs are handled.
   const std::vector<KeyPtr> vmKeys(vms->begin(), vms->end());
   Ref<Inventory::InventoryManager> inventory = TheInventory();
   std::vector<std::string> gone;
   for (const KeyPtr& vmKey : vmKeys) {
      const std::string& vmId = vmKey->GetKey();
      Ref<Inventory::Vm> vm;
      if (!inventory->GetVmCopy(vmId, vm) || !vm) {
         PolicyLog(LOG_WARNING, "VM %1 is no longer in the inventory. Disable DAKT monitoring", vmId);
         DisableVm(vmId);
         gone.push_back(vmId);
         continue;
      }
      ComponentStateSet states{state};
      // Looks at all of the VM's datastores and not just the changed one, so the recovery of one
      // does not hide a failure of another.
      if (state <= ApdStart) {
         states = GetVmComponentStates(vmId).states;
      }
      // Unlike EvaluateVm, this passes Accessible on in every case, which is how a recovery
      // reaches the manager.
      RequestMonitoring(vmId, Storage, states);
   }
   for (const std::string& vmId : gone) {
      ForgetVm(vmId);
   }
}

// Best effort: a disconnected host agent or a failed update is logged and the caller is not told.
// There is no retry here, so the host keeps its former value.
void LocalDaktPolicy::UpdateHostAdvancedOption(const std::string& name, int64_t value)
{
   if (!_isConnected) {
      PolicyLog(LOG_WARNING, "Skip advanced option update for %1, kelpd is disconnected.", name);
      return;
   }
   Ref<Zeb::Option::OptionValue> option(Zeb::Option::OptionValue::Create());
   option->SetKey(name);
   option->SetValue(Plexo::Primitive<int64_t>::Create(value));
   Ref<HalOptionManager::OptionValues> values(Zeb::Option::OptionValue::CreateArray());
   values->Append(option.Get());
   try {
      HalOptionManager::GetInstance().UpdateValues(values.Get());
      PolicyLog(LOG_INFO, "Updated advanced option: %1=%2.", name, value);
   } catch (const Zeb::Fault::InvalidName::Exception&) {
      PolicyLog(LOG_WARNING, "Advanced option '%1' is not existing, skip option update.", name);
   } catch (const Plexo::Fault::NotSupported::Exception&) {
      PolicyLog(LOG_WARNING, "Skip advanced option update for %1, host doesn't support it.", name);
   } catch (const Lattix::Exception& error) {
      PolicyLog(LOG_WARNING, "Failed to update advanced option (%1=%2): %3", name, value, error);
   }
}

// Members are indented by 4 more than the header line and base classes by 8, so an indentation of
// 2 gives 2, 6 and 10.
void LocalDaktPolicy::Dump(Lattix::Writer* writer, int32_t indentation)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   const std::string members = Indent(indentation + 4);
   Lattix::FormatToWriter(writer, kDumpLine, Indent(indentation), "LocalDaktPolicy", "(object)");
   Lattix::FormatToWriter(writer, kDumpLine, members, "_vmOpManager", AddressText(_vmOpManager.Get()));
   Lattix::FormatToWriter(writer, kDumpLine, members, "_isPolicyEnabled", BoolText(_isPolicyEnabled));
   Lattix::FormatToWriter(writer, kDumpLine, members, "_isConnected", BoolText(_isConnected));
   Lattix::FormatToWriter(writer, kDumpLine, members, "_workQueue", AddressText(_workQueue.Get()));
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "QueueingListener<ClusterConfigChange>");
   Notifications::QueueingListener<Notifications::ClusterConfigChange>::Dump(writer, indentation + 8);
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "QueueingListener<DsStateChange>");
   Notifications::QueueingListener<Notifications::DsStateChange>::Dump(writer, indentation + 8);
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "QueueingListener<HostAgentCnxChange>");
   Notifications::QueueingListener<Notifications::HostAgentCnxChange>::Dump(writer, indentation + 8);
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "QueueingListener<VmStateChange>");
   Notifications::QueueingListener<Notifications::VmStateChange>::Dump(writer, indentation + 8);
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "Policy");
   Policy::Dump(writer, indentation + 8);
   Lattix::FormatToWriter(writer, kDumpLine, members, "_clusterConfigCache", AddressText(_clusterConfigCache.Get()));
}

// Also installs the new policy as the process-wide reservation receiver, replacing any earlier
// one, and that slot's reference keeps the policy alive after the caller lets go. Start is not
// called here, and until it is, the policy does not hear of configuration changes.
Ref<LocalDaktPolicy> CreateLocalDaktPolicy(const Ref<WorkQueue>& workQueue,
                                           const Ref<VmOperations::VmOperationsManager>& vmOpManager,
                                           const Ref<ClusterConfigCache>& clusterConfigCache)
{
   Ref<LocalDaktPolicy> policy(new LocalDaktPolicy(workQueue, vmOpManager, clusterConfigCache));
   SetDaktReservationReceiver(policy);
   return policy;
}

} // namespace Policies
} // namespace Ivex
