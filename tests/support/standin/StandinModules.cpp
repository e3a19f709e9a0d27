// The harness program's module steps: every step of the agent's start is
// journalled as "step <name>" before it runs. The agent's own inventory
// manager runs over the harness's host (HarnessHost.h), made before the
// inventory's initialisation; its start begins following the harness's words,
// or fails while the control file "inventory-start" reads "fail" ("step
// InventoryStart result=fail").
// With OVO_STANDIN_CLUSTER=1 the cluster steps initialise and start the
// agent's cluster manager over that inventory (StandinCluster.h), the
// AgentService step a task manager and the Placement and Execution steps the
// execution module over a journalling placement manager (StandinExecution.h);
// else, with OVO_STANDIN_ELECTION=1, the cluster steps run the election alone
// (StandinElection.h). OVO_STANDIN_FAILOVER=1 is the cluster mode with the
// agent's own placement module (its reservation manager and placement
// service with it) and policy module in place of the stand-ins, and the
// host's registrations and power-ons taking 200 ms.
// With OVO_STANDIN_REAL_HOST_LAYER=1 no host is installed: the inventory
// manager runs over the agent's own host layer, which connects to the host
// agent on "localhost":443 (a stand-in host agent the harness started in the
// host's namespaces), and the harness's host words do nothing; the bus
// listeners journal what the inventory publishes all the same.
// Always: the debug manager's fault tags (StandinDebugManager.h), the event
// sink (StandinReports.h) and the isolation journal (StandinPolicies.h); with
// the cluster manager, the address monitors and its management socket once it
// started (StandinManagement.h).

#include <cstdlib>
#include <string>

#include "agent/cluster/monitor/AddressMonitors.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/interfaces/EventManager.h"
#include "agent/service/OvoModules.h"
#include "tests/support/standin/HarnessHost.h"
#include "tests/support/standin/StandinCluster.h"
#include "tests/support/standin/StandinDebugManager.h"
#include "tests/support/standin/StandinElection.h"
#include "tests/support/standin/StandinExecution.h"
#include "tests/support/standin/StandinJournal.h"
#include "tests/support/standin/StandinManagement.h"
#include "tests/support/standin/StandinPolicies.h"
#include "tests/support/standin/StandinReports.h"

namespace OvoStandin {

namespace {

using Ivex::Service::OvoStep;

// The host's private run directory, where the management socket lives.
constexpr const char* kRunDirectory = "/var/run/quandrel";

bool Switched(const char* variable)
{
   const char* value = getenv(variable);
   return value != nullptr && std::string(value) == "1";
}

bool FailoverWanted() { return Switched(kFailoverVariable); }

bool ClusterWanted() { return FailoverWanted() || Switched(kClusterVariable); }

bool ElectionWanted() { return !ClusterWanted() && Switched(kElectionVariable); }

bool RealHostLayerWanted() { return Switched(kRealHostLayerVariable); }

bool RunStep(OvoStep step)
{
   Journal(std::string("step ") + Ivex::Service::OvoStepName(step));
   switch (step) {
   case OvoStep::DebugManager:
      InstallStandinDebugManager();
      return true;
   case OvoStep::EventManager:
      if (Switched(kRealEventsVariable)) {
         InstallPublishedEventJournal();
         return InitEventManager();
      }
      InstallOvoEventSink();
      return true;
   case OvoStep::Policies:
      if (FailoverWanted()) {
         return InitFailoverPolicies();
      }
      StartStandinPolicies();
      return true;
   case OvoStep::Monitors:
      return !ClusterWanted() || Ivex::Monitor::InitModule();
   case OvoStep::AgentService:
      if (ClusterWanted()) {
         InstallStandinTaskManager();
      }
      return true;
   case OvoStep::AgentServiceStart:
      return !ClusterWanted() || StartStandinManagement(kRunDirectory);
   case OvoStep::Inventory: {
      // The host layer first: the initialisation and the start take it.
      if (!RealHostLayerWanted()) {
         HarnessHostOptions options;
         options.failoverDelays = FailoverWanted();
         InstallHarnessHost(options);
      }
      const bool ok = Ivex::Inventory::InventoryManager::Init();
      AddHarnessJournallers();
      return ok;
   }
   case OvoStep::InventoryStart:
      if (ReadControl("inventory-start") == "fail") {
         Journal("step InventoryStart result=fail");
         return false;
      }
      Ivex::Inventory::GetInventoryManager()->Start();
      if (!RealHostLayerWanted()) {
         StartHarnessHost();
      }
      return true;
   case OvoStep::Cluster:
      if (ClusterWanted()) {
         return InitStandinCluster();
      }
      return !ElectionWanted() || InitStandinElection();
   case OvoStep::Placement:
      if (FailoverWanted()) {
         return Ivex::Placement::InitModule();
      }
      if (ClusterWanted()) {
         InstallStandinPlacement();
      }
      return true;
   case OvoStep::Execution:
      return !ClusterWanted() || InitStandinExecution();
   case OvoStep::ClusterStart:
      if (ClusterWanted()) {
         StartStandinCluster();
      } else if (ElectionWanted()) {
         StartStandinElection();
      }
      return true;
   default:
      return true;
   }
}

struct Registration {
   Registration()
   {
      for (int index = 0; index < static_cast<int>(OvoStep::Count); ++index) {
         OvoStep step = static_cast<OvoStep>(index);
         Ivex::Service::OvoRegisterStep(step, [step]() { return RunStep(step); });
      }
   }
};

const Registration registration;

} // namespace

} // namespace OvoStandin
