#pragma once

#include "lattix/http/Response.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/mob/DebugBrowseRenderer.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace Plexo {

// Turns the outcome of a method invoked from the browser's form into the
// method page, with the submitted fields, and completes the HTTP response.
class DebugActivationResponse : public virtual ActivationResponse, public Lattix::ObjectImpl {
public:
   DebugActivationResponse(MoRef* reference, ManagedMethod* method, Lattix::Http::Response* response,
                           DebugBrowseRenderer* renderer, const DebugFormValues& formValues);

   void SetResult(Any* result) override;
   void SetFault(MethodFault* fault) override;

protected:
   ~DebugActivationResponse() override = default;

private:
   void WritePage(const Any* result, bool voidResult);

   Lattix::Ref<MoRef> reference_;
   Lattix::Ref<ManagedMethod> method_;
   Lattix::Ref<Lattix::Http::Response> response_;
   Lattix::Ref<DebugBrowseRenderer> renderer_;
   DebugFormValues formValues_;
};

} // namespace Plexo
