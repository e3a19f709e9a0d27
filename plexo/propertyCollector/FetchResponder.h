#pragma once

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/Activation.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Plexo {

// The response of the activations a provider builds for the access checks
// of a property read: a validator that refuses reports its fault here.
class FetchResponder : public virtual ActivationResponse, public Lattix::ObjectImpl {
public:
   // Never expected: the checks' activations run no method (fatal).
   void SetResult(Any* result) override;
   // Keeps the fault, replacing an earlier one.
   void SetFault(MethodFault* fault) override;

   MethodFault* GetFault() const { return fault_.Get(); }
   void ClearFault() { fault_ = nullptr; }

protected:
   ~FetchResponder() override = default;

private:
   Lattix::Ref<MethodFault> fault_;
};

} // namespace Plexo
