#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Placement {

// The fault that kept a VM from being placed, with the host it concerns.
class FaultWithHostInfo : public Lattix::ObjectImpl {
public:
   FaultWithHostInfo() = default;
   FaultWithHostInfo(const Lattix::Ref<Plexo::MethodFault>& fault, const std::string& host) : fault(fault), host(host) {}

   Lattix::Ref<Plexo::MethodFault> fault;
   // Empty when none.
   std::string host;
};

} // namespace Placement
} // namespace Ivex
