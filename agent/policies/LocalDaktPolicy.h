#pragma once

#include "agent/dakt/VmReservationResult.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Policies {

// The local component-protection policy as the master's reservation manager
// reaches it: the results the master produced for its own host.
class LocalDaktPolicy : public virtual Lattix::Object {
public:
   virtual void DeliverReservationResults(const Lattix::Ref<Ivex::VmReservationResult>& results) = 0;

protected:
   virtual ~LocalDaktPolicy() = default;
};

// The process-wide policy; null until the policy module creates it. Tests
// install their own; null clears it.
Lattix::Ref<LocalDaktPolicy> GetLocalDaktPolicy();
void SetLocalDaktPolicy(const Lattix::Ref<LocalDaktPolicy>& policy);

} // namespace Policies
} // namespace Ivex
