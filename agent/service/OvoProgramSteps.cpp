// The shipped program's module steps, registered before Ovo_main runs. Only
// `ovo` links this unit; other programs built on the agent library register
// steps of their own.

#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/monitor/AddressMonitors.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/inventory/InventoryClusterServices.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/policies/PolicyManager.h"
#include "agent/interfaces/EventManager.h"
#include "agent/service/LogsvcManager.h"
#include "agent/service/OvoAccessChecker.h"
#include "agent/service/OvoDebugManager.h"
#include "agent/service/OvoModules.h"
#include "agent/service/OvoPlexo.h"
#include "agent/common/OvoProfiler.h"
#include "agent/service/OvoServiceImpl.h"
#include "agent/common/OvoSoapPorts.h"

namespace {

using Ivex::Service::OvoRegisterStep;
using Ivex::Service::OvoStep;

// The inventory services wrap the inventory manager that exists at the first call, so the
// Inventory step has to run before this one. A repeated call reuses the same object.
bool InitCluster()
{
   // Process-lived: the cluster manager and the election keep it to the end.
   static Ivex::Inventory::InventoryClusterServices* inventory =
      new Ivex::Inventory::InventoryClusterServices(Ivex::Inventory::GetInventoryManager());
   Ivex::Cluster::ClusterManagerParts parts;
   parts.inventory = inventory;
   return Ivex::Cluster::InitModule(parts);
}

bool StartCluster()
{
   // The pointer is used without a check, so the cluster manager has to exist before this step
   // runs.
   Ivex::Cluster::GetClusterManagerImpl()->Start();
   return true;
}

bool StartInventory()
{
   Ivex::Inventory::GetInventoryManager()->Start();
   return true;
}

// Construction stores callbacks and starts nothing. The lambdas look up their objects when the
// step runs, not while the program's static objects are still being built.
struct Registration {
   Registration()
   {
      OvoRegisterStep(OvoStep::AccessChecker, []() { return OvoAccessCheckerInit(); });
      OvoRegisterStep(OvoStep::PlexoLayer, []() { return OvoPlexoInit(); });
      OvoRegisterStep(OvoStep::DebugManager, []() { return InitDebugManager(); });
      OvoRegisterStep(OvoStep::AgentService, []() { return OvoServiceInit(); });
      OvoRegisterStep(OvoStep::LogService, []() { return InitLogsvcManager(); });
      OvoRegisterStep(OvoStep::Profiler, []() { return InitMoProfiler(); });
      OvoRegisterStep(OvoStep::ProfilerWorkQueue, []() { return InitProfiler(); });
      OvoRegisterStep(OvoStep::ProfileManager, []() { return InitProfileManager(); });
      OvoRegisterStep(OvoStep::EventManager, []() { return InitEventManager(); });
      OvoRegisterStep(OvoStep::Inventory, []() { return Ivex::Inventory::InventoryManager::Init(); });
      OvoRegisterStep(OvoStep::Cluster, InitCluster);
      OvoRegisterStep(OvoStep::Placement, []() { return Ivex::Placement::InitModule(); });
      OvoRegisterStep(OvoStep::Execution, []() { return Ivex::Execution::InitModule(); });
      OvoRegisterStep(OvoStep::Policies, []() { return Ivex::Policies::InitModule(); });
      OvoRegisterStep(OvoStep::Monitors, []() { return Ivex::Monitor::InitModule(); });
      OvoRegisterStep(OvoStep::SoapPorts, []() { return OvoSoapPortsInit(); });
      OvoRegisterStep(OvoStep::InventoryStart, StartInventory);
      OvoRegisterStep(OvoStep::ClusterStart, StartCluster);
      // GetOvoService creates a bare service when none is installed. The AgentService step must
      // therefore come first, or Start would publish an instance whose task manager was not
      // installed.
      OvoRegisterStep(OvoStep::AgentServiceStart, []() { return Ivex::GetOvoService()->Start(); });
      OvoRegisterStep(OvoStep::LogServiceRegister, []() { return OvoRegisterLogServiceManager(); });
      OvoRegisterStep(OvoStep::SoapStart, []() { return OvoPlexoStart(); });
      // OvoPlexoStop returns nothing, so the wrapper reports success for it.
      OvoRegisterStep(OvoStep::StopSoapAdapters, []() {
         OvoPlexoStop();
         return true;
      });
   }
};

// Building this object during static initialisation does the registration, and nothing reads it
// afterwards. Other units' static objects may not be built yet at that moment, so OvoRegisterStep
// must not depend on them.
const Registration registration;

} // namespace
