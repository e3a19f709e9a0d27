#include "agent/interfaces/InventoryObjects.h"

#include "agent/inventory/hal/SkarnSupport.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Ivex {

bool StringKeyLess::operator()(const std::shared_ptr<StringKey>& left, const std::shared_ptr<StringKey>& right) const
{
   if (!right) {
      return false;
   }
   if (!left) {
      return true;
   }
   return left->GetKey() < right->GetKey();
}

namespace {

Lattix::Ref<Plexo::MoRef> MakeMoRef(Plexo::Type* type, const std::string& id)
{
   auto* managedType = dynamic_cast<Plexo::ManagedObjectType*>(type);
   LATTIX_ASSERT(managedType != nullptr);
   return Plexo::MoRef::Create(managedType, id);
}

} // namespace

Lattix::Ref<Plexo::MoRef> MakeHostMoRef(const std::string& hostId)
{
   return MakeMoRef(Zeb::HostSystem::GetStaticType(), hostId);
}

Lattix::Ref<Plexo::MoRef> MakeDatastoreMoRef(const std::string& datastoreMoId)
{
   return MakeMoRef(Zeb::Datastore::GetStaticType(), datastoreMoId);
}

std::string ConnectionStateName(int32_t state)
{
   const auto* type =
      dynamic_cast<const Plexo::EnumType*>(Plexo::StaticType<Zeb::VirtualMachine::ConnectionState>::Get());
   if (type == nullptr || state < 0 || state >= type->GetValueCount()) {
      return std::string();
   }
   return type->GetValueName(state);
}

namespace Inventory {

const char* const kLocalHostKey = "__localhost__";

std::string PowerStateToString(int32_t powerState)
{
   switch (powerState) {
   case POWERED_ON:
      return "powered on";
   case POWERED_OFF:
      return "powered off";
   default:
      return "unknown";
   }
}

std::string FtRoleName(int32_t ftRole)
{
   switch (ftRole) {
   case FT_PRIMARY:
      return "ft primary";
   case FT_SECONDARY:
      return "ft secondary";
   case FT_UNKNOWN:
      return "ft unknown";
   case NON_FT:
      return "non ft";
   default:
      return std::string();
   }
}

std::string NetworkTypeName(int32_t networkType)
{
   switch (networkType) {
   case NETWORK_TURV:
      return "TURV";
   case NETWORK_DVS:
      return "DVS";
   case NETWORK_XYQ:
      return "XYQ";
   default:
      LATTIX_NOT_REACHED();
   }
}

Vm::Vm(const std::string& id) : id(id) {}

Vm::~Vm() = default;

Vm::Vm(const Vm& other)
   : InventoryObjBase(other),
     ftRole(other.ftRole),
     powerState(other.powerState),
     moId(other.moId),
     id(other.id),
     ftPair(other.ftPair),
     numCpu(other.numCpu),
     actualProtected(other.actualProtected),
     desiredProtected(other.desiredProtected),
     hostMoIds(other.hostMoIds),
     vmFaultDomainId(other.vmFaultDomainId),
     stmVMFailoverPreferredHostId(other.stmVMFailoverPreferredHostId),
     stmStartTimeUSecs(other.stmStartTimeUSecs),
     memRes(other.memRes),
     memOvrd(other.memOvrd),
     cpuRes(other.cpuRes),
     configuredMemoryMB(other.configuredMemoryMB),
     cleanPowerOff(other.cleanPowerOff),
     isCptFt(other.isCptFt),
     onlineStandby(other.onlineStandby),
     guestKernelCrashed(other.guestKernelCrashed),
     localPowerState(other.localPowerState),
     ftState(other.ftState),
     toolsStatus(other.toolsStatus),
     guestHB(other.guestHB),
     appHB(other.appHB),
     appState(other.appState),
     connectionState(other.connectionState),
     dvsSwitchMap(other.dvsSwitchMap),
     vnicResInfo(other.vnicResInfo),
     datastoresInUse(other.datastoresInUse),
     componentHealth(other.componentHealth),
     agentVmType(other.agentVmType),
     pmemFailoverEnabled(other.pmemFailoverEnabled)
{
}

bool Vm::IsOnHost(const std::string& hostId) const
{
   LATTIX_ASSERT(!hostId.empty());
   return hostMoIds.count(hostId) != 0;
}

bool Vm::RemoveHost(const std::string& hostId)
{
   return hostMoIds.erase(hostId) != 0;
}

void Vm::CollectHostIds(std::unordered_set<std::string>& hostIds) const
{
   hostIds.clear();
   for (const auto& entry : hostMoIds) {
      if (entry.first == kLocalHostKey && (!localPowerState || *localPowerState != POWERED_ON)) {
         continue;
      }
      hostIds.insert(entry.first);
   }
}

int32_t Vm::GetPowerOnCount() const
{
   if (powerState != POWERED_ON) {
      return 0;
   }
   int32_t count = static_cast<int32_t>(hostMoIds.size());
   if (localPowerState && *localPowerState != POWERED_ON) {
      --count;
   }
   return count;
}

bool Vm::IsInaccessible() const
{
   // zeb.VirtualMachine.ConnectionState: connected, disconnected, orphaned, inaccessible, invalid.
   constexpr int32_t kInaccessible = 3;
   return connectionState && *connectionState == kInaccessible;
}

bool Vm::IsJemtVm() const
{
   return agentVmType.has_value() && *agentVmType == 1;
}

Host::Host(const std::string& id) : id(id) {}

Host::Host(const Host& other)
   : InventoryObjBase(other),
     id(other.id),
     moId(other.moId),
     state(other.state),
     unreservedMem(other.unreservedMem),
     unreservedCpu(other.unreservedCpu),
     reservedMem(other.reservedMem),
     reservedCpu(other.reservedCpu),
     cpuLoadMHz(other.cpuLoadMHz),
     memLoadMB(other.memLoadMB),
     kelpdHttpPort(other.kelpdHttpPort),
     proxySwitches(other.proxySwitches),
     opaqueNetworks(other.opaqueNetworks),
     physicalNics(other.physicalNics),
     powerOnListVersion(other.powerOnListVersion),
     version(other.version),
     maxVm(other.maxVm),
     maxVCpu(other.maxVCpu),
     cpuFrequencyHz(other.cpuFrequencyHz),
     numCpuCores(other.numCpuCores),
     totalMemoryBytes(other.totalMemoryBytes),
     inMaintenanceMode(other.inMaintenanceMode)
{
}

Datastore::Datastore(const std::string& id) : id(id) {}

Datastore::Datastore(const Datastore& other)
   : InventoryObjBase(other),
     id(other.id),
     moId(other.moId),
     masterOwned(other.masterOwned),
     hosts(other.hosts),
     datastoreType(other.datastoreType),
     LodexDsType(other.LodexDsType),
     headPartitionPath(other.headPartitionPath),
     accessibleHosts(other.accessibleHosts),
     localAddNotified(other.localAddNotified),
     auxText(other.auxText)
{
}

} // namespace Inventory
} // namespace Ivex
