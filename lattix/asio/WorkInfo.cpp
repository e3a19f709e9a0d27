/*
 * Ties a work item to the trace of the code that posted it. The constructor calls StartSpan on the
 * posting thread, and FinishSpan tags and closes the span after the run.
 */
#include "lattix/asio/WorkInfo.h"

#include "lattix/asio/FairWorkQueue.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Tracing.h"

namespace Lattix {
namespace System {

WorkInfo::~WorkInfo() = default;

void WorkInfo::StartSpan()
{
   Kwl::TransparentSpan* current = Kwl::GetCurrentSpan();
   if (current == nullptr) {
      spanKind = SPAN_NONE;
      return;
   }
   opentracing::Tracer* tracer = Kwl::GetGlobalTracer2();
   if (tracer != nullptr) {
      opentracing::SpanReference parent = opentracing::ChildOf(&current->context());
      span = Kwl::StartSpan(*tracer, "async", &parent, 1);
      if (span) {
         spanKind = SPAN_OWN;
         return;
      }
   }
   // Reached without a tracer or when it gave no span. The context is cloned because the poster's
   // span may end before the item runs.
   std::unique_ptr<opentracing::SpanContext> context = current->context().Clone();
   if (!context) {
      spanKind = SPAN_NONE;
      return;
   }
   span.reset(new Kwl::TransparentSpan(std::move(context)));
   spanKind = SPAN_CARRIED;
}

void WorkInfo::FinishSpan()
{
   LATTIX_ASSERT(queue != nullptr);
   // After the reset below, span is null, so a second call returns here.
   if (spanKind != SPAN_OWN || !span) {
      return;
   }
   const StackFrames* frames = backtrace.GetFrames();
   span->SetTag("backtrace", backtrace.ToString(Backtrace::RESOLVE_NONE, 0, frames->count,
                                                FORMAT_COMPACT));
   span->SetTag("queue.id", queue->GetQueueName());
   span->SetTag("queue.priority", static_cast<int64_t>(queue->GetPriority()));
   span->SetTag("queue.type", queue->GetStrategyName());
   span.reset();
}

} // namespace System
} // namespace Lattix
