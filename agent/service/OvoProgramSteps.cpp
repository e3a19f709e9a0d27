// The shipped program's module steps: the event manager's, the placement and
// policy modules' initialisers and the reading of the SOAP ports, registered
// before Ovo_main runs. Only `ovo` links this unit; other programs built on
// the agent library register steps of their own.

#include "agent/placement/PlacementManagerImpl.h"
#include "agent/policies/PolicyManager.h"
#include "agent/service/EventManager.h"
#include "agent/service/OvoModules.h"
#include "agent/service/OvoSoapPorts.h"

namespace {

using Ivex::Service::OvoRegisterStep;
using Ivex::Service::OvoStep;

struct Registration {
   Registration()
   {
      OvoRegisterStep(OvoStep::EventManager, []() { return InitEventManager(); });
      OvoRegisterStep(OvoStep::Placement, []() { return Ivex::Placement::InitModule(); });
      OvoRegisterStep(OvoStep::Policies, []() { return Ivex::Policies::InitModule(); });
      OvoRegisterStep(OvoStep::SoapPorts, []() { return OvoSoapPortsInit(); });
   }
};

const Registration registration;

} // namespace
