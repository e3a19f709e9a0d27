#include "agent/inventory/InventoryClusterServices.h"

#include <unordered_set>

#include "agent/common/OvoConfigStore.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalFunctions.h"
#include "agent/inventory/hal/HalVmMetadataManager.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/Type.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_VERBOSE;
using Notifications::InvtLog;

namespace {

// Ivex::Cluster::ClusterInventory::GetClusterRole.
enum ClusterRole : int32_t {
   ROLE_NONE = 0,
   ROLE_ELECTION = 1,
   ROLE_SLAVE = 2,
   ROLE_MASTER = 3,
};

const char kRemoveOperation[] = "Remove";
const char kUpdateOperation[] = "Update";

std::unordered_set<std::string> ToHashSet(const std::set<std::string>& values)
{
   return std::unordered_set<std::string>(values.begin(), values.end());
}

std::string FaultTypeName(Plexo::MethodFault* fault)
{
   return fault->GetType() != nullptr ? fault->GetType()->GetName() : std::string("MethodFault");
}

// A metadata result as the datastores take it: the fault by its short type name.
Cluster::LodexMetadataResult ToLodexResult(Zeb::Vm::MetadataManager::VmMetadataResult& result)
{
   Cluster::LodexMetadataResult out;
   Zeb::Vm::MetadataManager::VmMetadata* metadata = result.GetVmMetadata();
   if (metadata != nullptr) {
      out.key = metadata->GetVmId();
      if (metadata->IsSetMetadata()) {
         out.text = metadata->GetMetadata();
      }
   }
   if (result.IsSetError() && result.GetError() != nullptr) {
      Plexo::MethodFault* fault = result.GetError();
      out.fault = fault->GetType() != nullptr ? fault->GetType()->GetWsdlName() : std::string("MethodFault");
      out.faultText = fault->GetMessage();
   }
   return out;
}

std::vector<Cluster::LodexMetadataResult> ToLodexResults(HalVmMetadataManager::Results* results)
{
   std::vector<Cluster::LodexMetadataResult> out;
   const int32_t length = results != nullptr ? results->GetLength() : 0;
   for (int32_t index = 0; index < length; ++index) {
      Zeb::Vm::MetadataManager::VmMetadataResult* result = results->GetAt(index);
      if (result != nullptr) {
         out.push_back(ToLodexResult(*result));
      }
   }
   return out;
}

} // namespace

InventoryClusterServices::InventoryClusterServices(const Ref<InventoryManager>& manager) : manager_(manager)
{
   LATTIX_ASSERT(manager_);
}

Ref<InventoryOperationProvider> InventoryClusterServices::Provider()
{
   Ref<InventoryOperationProvider> provider = manager_->GetOperationProvider();
   LATTIX_ASSERT(provider);
   return provider;
}

bool InventoryClusterServices::ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort)
{
   return Provider()->ConfigureFirewall(open, tcpPort, udpPort);
}

void InventoryClusterServices::PostEvent(const Cluster::ElectionReadiness::Event& event)
{
   Ref<Plexo::KeyAnyValue> reason(Plexo::KeyAnyValue::Create());
   reason->SetKey("reason");
   reason->SetValue(Plexo::Primitive<std::string>::Create(event.reason));
   Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments(Plexo::KeyAnyValue::CreateArray());
   arguments->Append(reason.Get());
   OvoPostEvent(std::string(), event.eventTypeId, event.severity, arguments, Ref<Plexo::MethodFault>());
}

int32_t InventoryClusterServices::GetInventoryAccessibleDatastoreCount()
{
   const std::string localHost = manager_->GetLocalHostKey();
   DatastoreList datastores;
   manager_->GetLocalDatastores(datastores);
   int32_t count = 0;
   for (const Ref<Datastore>& datastore : datastores) {
      if (datastore->accessibleHosts.count(localHost) != 0) {
         ++count;
      }
   }
   return count;
}

int64_t InventoryClusterServices::GetConfiguredNodeGoodness()
{
   return OvoConfigStore::GetInstance()->GetLong(0, "ovo.nodeGoodness");
}

void InventoryClusterServices::QueueClusterChange(int32_t clusterState, int32_t)
{
   manager_->QueueClusterChange(clusterState);
}

void InventoryClusterServices::QueueSlaveStateChange(const std::string& hostId, const std::optional<int32_t>& state)
{
   manager_->QueueSlaveStateChange(hostId, state);
}

void InventoryClusterServices::PushSslThumbprints(const std::set<std::string>& add,
                                                  const std::set<std::string>& remove)
{
   manager_->PushFtThumbprints(ToHashSet(add), ToHashSet(remove));
}

void InventoryClusterServices::DatastoreUnlockedLocally(const std::string& path)
{
   manager_->NotifyDatastoreReleased(path);
}

void InventoryClusterServices::QueueVmCompatMatrixChange(
   const Ref<Ivex::VmCompatMatrix>& matrix, const Ref<DictionaryEntries>& deletedVms,
   const Ref<DictionaryEntries>& deletedHosts, const Ref<Cluster::VmMetadataUtils::QuickDictionary>& dictionary,
   bool full)
{
   if (full) {
      manager_->SetVmCompatMatrix(matrix, dictionary);
      return;
   }
   manager_->UpdateVmCompatMatrix(matrix, deletedVms, deletedHosts, dictionary);
}

void InventoryClusterServices::RequestStateBackup()
{
   // Refused while a run is pending: that run covers this request too.
   Provider()->RequestStateBackup();
}

bool InventoryClusterServices::IsHostAgentConnected()
{
   return Inventory::IsHostAgentConnected();
}

bool InventoryClusterServices::GetHostAbout(std::string& version, std::string& build, std::string& productLineId)
{
   Ref<Zeb::AboutInfo> about;
   manager_->GetHostAgentAboutInfo(about);
   if (!about) {
      return false;
   }
   version = about->GetVersion();
   build = about->GetBuild();
   productLineId = about->GetProductLineId();
   return true;
}

bool InventoryClusterServices::GetDatastoreType(const std::string& path, int32_t& type)
{
   Ref<Datastore> datastore;
   if (!manager_->GetDatastore(path, datastore) || !datastore) {
      return false;
   }
   type = datastore->datastoreType;
   return true;
}

bool InventoryClusterServices::IsVrekEnabled()
{
   return manager_->IsVrekEnabled();
}

int32_t InventoryClusterServices::GetLodexAccessKind(const std::string& path, int32_t datastoreType)
{
   return manager_->GetLodexDsTypeForDatastore(path, datastoreType);
}

void InventoryClusterServices::SetLodexAccessKind(const std::string& path, int32_t kind)
{
   manager_->SetLodexDsType(path, kind);
}

bool InventoryClusterServices::HasDatastore(const std::string& path)
{
   Ref<Datastore> datastore;
   return manager_->GetDatastore(path, datastore) && datastore;
}

std::string InventoryClusterServices::ResolveDatastorePath(const std::string& datastorePath, bool warnMissing)
{
   return Inventory::ResolveDatastorePath(datastorePath, warnMissing);
}

void InventoryClusterServices::ReadDatastoreHaMetadata(const std::string& kelpdMoId,
                                                       std::vector<std::pair<std::string, std::string>>& entries)
{
   Ref<Plexo::MoRef> datastore = MakeDatastoreMoRef(kelpdMoId);
   Ref<HalVmMetadataManager::Results> results = HalVmMetadataManager::GetInstance().RetrieveAllMetadata(datastore.Get());
   std::vector<std::pair<std::string, std::string>> read;
   const int32_t length = results ? results->GetLength() : 0;
   for (int32_t index = 0; index < length; ++index) {
      Zeb::Vm::MetadataManager::VmMetadataResult* result = results->GetAt(index);
      Zeb::Vm::MetadataManager::VmMetadata* metadata = result != nullptr ? result->GetVmMetadata() : nullptr;
      if (metadata == nullptr) {
         continue;
      }
      if (result->IsSetError()) {
         InvtLog(LOG_VERBOSE, "Skipping HA metadata %1 of datastore %2: %3", metadata->GetVmId(), kelpdMoId,
                 FaultTypeName(result->GetError()));
         continue;
      }
      read.emplace_back(metadata->GetVmId(), metadata->IsSetMetadata() ? metadata->GetMetadata() : std::string());
   }
   entries.swap(read);
}

void InventoryClusterServices::RemoveDatastoreHaMetadata(const std::string& kelpdMoId,
                                                         const std::vector<std::string>& keys)
{
   if (keys.empty()) {
      return;
   }
   Ref<HalVmMetadataManager::Inputs> inputs(HalVmMetadataManager::Inputs::Create());
   for (const std::string& key : keys) {
      Ref<Zeb::Vm::MetadataManager::VmMetadata> metadata(Zeb::Vm::MetadataManager::VmMetadata::Create());
      metadata->SetVmId(key);
      Ref<Zeb::Vm::MetadataManager::VmMetadataInput> input(Zeb::Vm::MetadataManager::VmMetadataInput::Create());
      input->SetOperation(kRemoveOperation);
      input->SetVmMetadata(metadata.Get());
      inputs->Append(input.Get());
   }
   Ref<HalVmMetadataManager::Results> results = HalVmMetadataManager::GetInstance().UpdateMetadata(inputs.Get());
   // An entry left behind is found again by the next read, which removes it then.
   const int32_t length = results ? results->GetLength() : 0;
   for (int32_t index = 0; index < length; ++index) {
      Zeb::Vm::MetadataManager::VmMetadataResult* result = results->GetAt(index);
      if (result == nullptr || !result->IsSetError() || result->GetVmMetadata() == nullptr) {
         continue;
      }
      InvtLog(LOG_VERBOSE, "HA metadata %1 of datastore %2 not removed: %3", result->GetVmMetadata()->GetVmId(),
              kelpdMoId, FaultTypeName(result->GetError()));
   }
}

bool InventoryClusterServices::GetVmProtectionValues(const std::string& vmPath, Cluster::InventoryVm& out)
{
   Ref<Vm> vm;
   if (!manager_->GetVm(vmPath, vm) || !vm) {
      return false;
   }
   out = Cluster::InventoryVm();
   out.vmId = vm->id;
   out.memReservation = vm->memRes;
   out.cpuReservation = vm->cpuRes;
   out.memOverhead = vm->memOvrd;
   out.vmFdId = vm->vmFaultDomainId;
   out.stmVMFailoverPreferredHostId = vm->stmVMFailoverPreferredHostId;
   out.stmStartTimeUSecs = vm->stmStartTimeUSecs;
   out.agentVmType = vm->agentVmType;
   out.pmemFailoverEnabled = static_cast<int8_t>(vm->pmemFailoverEnabled);
   return true;
}

void InventoryClusterServices::RetrieveDatastoreHaMetadata(const std::string& kelpdMoId,
                                                           std::vector<Cluster::LodexMetadataResult>& results)
{
   Ref<Plexo::MoRef> datastore = MakeDatastoreMoRef(kelpdMoId);
   Ref<HalVmMetadataManager::Results> read = HalVmMetadataManager::GetInstance().RetrieveAllMetadata(datastore.Get());
   results = ToLodexResults(read.Get());
}

void InventoryClusterServices::UpdateHaMetadata(const std::vector<Cluster::LodexMetadataInput>& inputs,
                                                std::vector<Cluster::LodexMetadataResult>& results)
{
   Ref<HalVmMetadataManager::Inputs> request(HalVmMetadataManager::Inputs::Create());
   for (const Cluster::LodexMetadataInput& input : inputs) {
      Ref<Zeb::Vm::MetadataManager::VmMetadata> metadata(Zeb::Vm::MetadataManager::VmMetadata::Create());
      metadata->SetVmId(input.key);
      // A remove carries its record too.
      metadata->SetMetadata(input.text);
      Ref<Zeb::Vm::MetadataManager::VmMetadataInput> element(Zeb::Vm::MetadataManager::VmMetadataInput::Create());
      element->SetOperation(input.remove ? kRemoveOperation : kUpdateOperation);
      element->SetVmMetadata(metadata.Get());
      request->Append(element.Get());
   }
   Ref<HalVmMetadataManager::Results> answered = HalVmMetadataManager::GetInstance().UpdateMetadata(request.Get());
   results = ToLodexResults(answered.Get());
}

int32_t InventoryClusterServices::GetClusterRole()
{
   switch (manager_->GetClusterState()) {
   case Notifications::CLUSTER_SLAVE:
      return ROLE_SLAVE;
   case Notifications::CLUSTER_MASTER:
      return ROLE_MASTER;
   case Notifications::CLUSTER_STARTUP:
   case Notifications::CLUSTER_ISOLATED_MASTER:
      return ROLE_ELECTION;
   default:
      return ROLE_NONE;
   }
}

bool InventoryClusterServices::IsVrekSupportedHost()
{
   return Hal::IsVrekSupportedHost();
}

void InventoryClusterServices::UpdateDatastoreLockStates(const std::map<std::string, int32_t>& lockStates)
{
   manager_->UpdateDatastoreLockStates(lockStates);
}

void InventoryClusterServices::SetDatastoreProtectedVms(const std::string& path,
                                                        const std::vector<Cluster::InventoryVm>& vms)
{
   manager_->AddProtectedVmsForDatastore(path, vms);
}

void InventoryClusterServices::SetVmsDesireProtected(const std::set<std::string>& vmIds, bool desired)
{
   manager_->SetDesiredProtection(vmIds, desired);
}

void InventoryClusterServices::SetVmsProtected(const std::set<std::string>& vmIds, bool isProtected)
{
   if (isProtected) {
      manager_->MarkVmsProtected(vmIds);
      return;
   }
   manager_->MarkVmsUnprotected(vmIds);
}

void InventoryClusterServices::QueuePartitionedHostChange(const Ref<Cluster::PartitionedHostStateChange>& change)
{
   manager_->QueuePartitionedHostChange(change);
}

} // namespace Inventory
} // namespace Ivex
