// The harness program's module steps: every step of the agent's start is
// journalled as "step <name>" before it runs; the inventory's start begins
// following the harness's word on the host-agent connection, or fails while the
// control file "inventory-start" reads "fail" ("step InventoryStart result=fail").
// With OVO_STANDIN_ELECTION=1 the cluster steps run the election alone
// (StandinElection.h); the cluster manager takes their place once it is wired.

#include <cstdlib>
#include <string>

#include "agent/service/OvoModules.h"
#include "tests/support/standin/StandinElection.h"
#include "tests/support/standin/StandinInventory.h"
#include "tests/support/standin/StandinJournal.h"

namespace OvoStandin {

namespace {

using Ivex::Service::OvoStep;

bool ElectionWanted()
{
   const char* value = getenv(kElectionVariable);
   return value != nullptr && std::string(value) == "1";
}

bool RunStep(OvoStep step)
{
   Journal(std::string("step ") + Ivex::Service::OvoStepName(step));
   switch (step) {
   case OvoStep::InventoryStart:
      if (ReadControl("inventory-start") == "fail") {
         Journal("step InventoryStart result=fail");
         return false;
      }
      StartHostAgentWatch();
      return true;
   case OvoStep::Cluster:
      return !ElectionWanted() || InitStandinElection();
   case OvoStep::ClusterStart:
      if (ElectionWanted()) {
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
