/*
 * Each function creates a fault object, puts the given text in it and throws it through that
 * fault's own Exception class, so handlers can catch by fault type; neither returns to its caller.
 */
#include "agent/inventory/hal/HalFaults.h"

#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema.h"

namespace OvoInvtHost {

void ThrowHostNotReachable(const std::string& message)
{
   Lattix::Ref<Plexo::Fault::HostNotReachable> fault(Plexo::Fault::HostNotReachable::Create());
   fault->SetMessage(message);
   throw Plexo::Fault::HostNotReachable::Exception(fault.Get());
}

void ThrowHostCommunication(const std::string& message)
{
   Lattix::Ref<Plexo::Fault::HostCommunication> fault(Plexo::Fault::HostCommunication::Create());
   fault->SetMessage(message);
   throw Plexo::Fault::HostCommunication::Exception(fault.Get());
}

} // namespace OvoInvtHost
