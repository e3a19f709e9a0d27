#pragma once

#include <functional>

// The steps of the agent's start, in the order Ovo_main runs them. Each module
// fills its own steps before Ovo_main runs (its start-up unit or the program
// that links it); a step nobody filled is passed over as succeeded.
namespace Ivex {
namespace Service {

enum class OvoStep {
   // The initialisation chain of the shared services; the notification bus,
   // the result filter and the host certificate are built in.
   AccessChecker,
   PlexoLayer,
   DebugManager,
   AgentService,
   LogService,
   // The module initialisers, each a process-wide singleton.
   Profiler,
   ProfilerWorkQueue,
   ProfileManager,
   EventManager,
   Inventory,
   Cluster,
   Placement,
   Execution,
   Policies,
   Monitors,
   // The start of the modules.
   SoapPorts,
   InventoryStart,
   ClusterStart,
   AgentServiceStart,
   LogServiceRegister,
   SoapStart,
   // After the main loop: stops and releases the SOAP server adapters.
   StopSoapAdapters,
   Count
};

using OvoStepFunction = std::function<bool()>;

// Before Ovo_main; a second registration of one step is fatal.
void OvoRegisterStep(OvoStep step, OvoStepFunction function);
// The step's function, or true when none is registered.
bool OvoRunStep(OvoStep step);
bool OvoIsStepRegistered(OvoStep step);
const char* OvoStepName(OvoStep step);

} // namespace Service
} // namespace Ivex
