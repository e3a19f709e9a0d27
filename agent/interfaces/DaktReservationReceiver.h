#pragma once

#include "agent/interfaces/VmReservationResult.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Policies {

// The local component-protection policy as the master's reservation manager
// reaches it: the results the master produced for its own host.
class DaktReservationReceiver : public virtual Lattix::Object {
public:
   virtual void DeliverReservationResults(const Lattix::Ref<Ivex::VmReservationResult>& results) = 0;

protected:
   virtual ~DaktReservationReceiver() = default;
};

// The process-wide policy; null until the policy module creates it. Tests
// install their own; null clears it.
Lattix::Ref<DaktReservationReceiver> GetDaktReservationReceiver();
void SetDaktReservationReceiver(const Lattix::Ref<DaktReservationReceiver>& policy);

} // namespace Policies
} // namespace Ivex
