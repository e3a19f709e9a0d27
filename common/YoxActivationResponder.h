#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/Activation.h"

namespace Kwl {
class TransparentSpan;
} // namespace Kwl

namespace YoxPlexo {

// The responder of a served call, wrapped around the one the dispatcher made:
// the answer passes the adapter server's result filters, is logged (call
// tracing), goes to the inner responder, and the call's time or error is
// counted; the call's span ends with it. The activation's first further object
// slot holds it for the life of the call, so an operation that runs the call
// finds the call's span even after the responder left the activation.
class ActivationResponder : public Plexo::ActivationResponse, public Lattix::ObjectImpl {
public:
   // Starts the call's span (with a tracer installed) and its clock.
   ActivationResponder(Plexo::Activation* request, Plexo::ActivationResponse* inner);

   // The answer with a result (a task-returning call: its task's reference).
   void SetResult(Plexo::Any* result) override;
   // The answer with a fault, which must be a Plexo::MethodFault.
   void SetFault(Plexo::MethodFault* fault) override;

   // A task-returning call is counted by its task, not by its first answer.
   void ClearCountStatistics() { countStatistics_ = false; }
   // The call's span; null without a tracer.
   Kwl::TransparentSpan* GetSpan() const { return span_.get(); }

   // Makes the responder the request's response and keeps it in the slot.
   static void Install(Plexo::Activation* request, ActivationResponder* responder);
   // The responder the activation was given by the adapter server, or null.
   static ActivationResponder* Of(Plexo::Activation* activation);

protected:
   ~ActivationResponder() override;

private:
   // The request once the answer went out: it refers back to this responder.
   Lattix::Ref<Plexo::Activation> TakeRequest();
   void CountTime(Plexo::Activation* request);
   void CountError(Plexo::Activation* request);
   void FinishSpan();

   std::mutex requestLock_;
   Lattix::Ref<Plexo::Activation> request_;
   Lattix::Ref<Plexo::ActivationResponse> inner_;
   std::unique_ptr<Kwl::TransparentSpan> span_;
   int64_t startTime_ = -1;
   bool countStatistics_ = true;
};

} // namespace YoxPlexo
