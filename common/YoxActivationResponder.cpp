#include "common/YoxActivationResponder.h"

#include <opentracing/ext/tags.h>
#include <opentracing/span.h>

#include "common/YoxClock.h"
#include "common/YoxLRO.h"
#include "common/YoxPlexo.h"
#include "common/YoxPlexoTrace.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Tracing.h"
#include "lattix/main/TransparentSpan.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/Type.h"
#include "profiling/YoxProfiler.h"

namespace YoxPlexo {

namespace {

using Lattix::Service::Logger;

const int32_t kResponderSlot = 0;

int64_t MonotonicNow()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

std::string MethodName(Plexo::Activation* request)
{
   Plexo::ManagedMethod* method = request->GetMethod();
   return method != nullptr ? method->GetName() : std::string();
}

// A span named after the method, a child of the caller's span context.
std::unique_ptr<Kwl::TransparentSpan> StartCallSpan(Plexo::Activation* request)
{
   opentracing::Tracer* tracer = Kwl::GetGlobalTracer();
   if (tracer == nullptr) {
      return nullptr;
   }
   const opentracing::SpanContext* parent = nullptr;
   Plexo::RequestContext* context = request->GetRequestContext();
   if (context != nullptr && context->GetTraceContext()) {
      parent = context->GetTraceContext().get();
   }
   opentracing::SpanReference reference = opentracing::ChildOf(parent);
   std::unique_ptr<Kwl::TransparentSpan> span = Kwl::StartSpan(*tracer, MethodName(request), &reference, 1);
   if (span) {
      Kwl::TagSpanEntity(span.get(), request->GetTarget()->GetId());
      Lattix::Session* session = request->GetSession();
      Kwl::TagSpanSession(span.get(), session != nullptr ? session->ToString() : std::string());
      Kwl::TagSpan(span.get(), opentracing::ext::span_kind, std::string(opentracing::ext::span_kind_rpc_server));
   }
   return span;
}

void LogCounter(Logger* logger, Lattix::PerfCounter::LwStatsBuilder& builder, int64_t elapsed)
{
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(logger, Lattix::Service::LOG_TRIVIA, "Ctr: %1 = %2 ms", builder.GetCurrentPath() + "TotalTime",
                  elapsed);
   }
}

void RecordTime(Lattix::PerfCounter::LwStatsBuilder& builder, int64_t elapsed)
{
   builder.GetAccumulator("TotalTime", elapsed,
                          Lattix::PerfCounter::Factory<Lattix::PerfCounter::LwMeterAccumulator>());
}

} // namespace

ActivationResponder::ActivationResponder(Plexo::Activation* request, Plexo::ActivationResponse* inner)
   : request_(request), inner_(inner), span_(StartCallSpan(request)), startTime_(MonotonicNow())
{
}

void ActivationResponder::Install(Plexo::Activation* request, ActivationResponder* responder)
{
   request->SetFurtherObject(kResponderSlot, responder);
   request->SetResponse(responder);
}

ActivationResponder::~ActivationResponder() = default;

ActivationResponder* ActivationResponder::Of(Plexo::Activation* activation)
{
   if (activation == nullptr) {
      return nullptr;
   }
   return dynamic_cast<ActivationResponder*>(activation->GetFurtherObject(kResponderSlot));
}

Lattix::Ref<Plexo::Activation> ActivationResponder::TakeRequest()
{
   std::lock_guard<std::mutex> hold(requestLock_);
   Lattix::Ref<Plexo::Activation> request;
   request.Swap(request_);
   return request;
}

void ActivationResponder::SetResult(Plexo::Any* result)
{
   Lattix::Ref<Plexo::Activation> request = TakeRequest();
   if (request.Get() == nullptr) {
      // A second answer (its sender failed after the first): no log, no count.
      inner_->SetResult(result);
      return;
   }
   try {
      Lattix::Ref<Plexo::Any> filtered(result);
      Plexo::AdapterServer* server = Plexo::GetManagedObjectResolver();
      if (server != nullptr) {
         server->ApplyResultFilters(request.Get(), result, filtered);
      }
      LogInvocationResult(request.Get(), filtered.Get());
      inner_->SetResult(filtered.Get());
      if (countStatistics_) {
         CountTime(request.Get());
      }
      FinishSpan();
   } catch (const Lattix::Exception& exception) {
      Kwl::TypeTag tag;
      Kwl::MakeTypeTag(tag, typeid(exception).name(), exception.GetMessage());
      Kwl::TagSpanError(span_.get(), tag);
      FinishSpan();
      // A caller that closes its connection under its answer ends here, as often as it likes.
      static Lattix::Service::LineThrottle unsent;
      Lattix::Service::LogThrottled(unsent, GetLogger(), Lattix::Service::LOG_ERROR,
                                    "Caught exception while sending activation result; %1, %2", request, exception);
   }
}

void ActivationResponder::SetFault(Plexo::MethodFault* fault)
{
   Lattix::Ref<Plexo::Activation> request = TakeRequest();
   if (request.Get() == nullptr) {
      inner_->SetFault(fault);
      return;
   }
   Lattix::Ref<Plexo::MethodFault> sent(fault);
   try {
      Lattix::Ref<Plexo::Any> filtered(fault);
      Plexo::AdapterServer* server = Plexo::GetManagedObjectResolver();
      if (server != nullptr) {
         server->ApplyResultFilters(request.Get(), fault, filtered);
      }
      LogInvocationResult(request.Get(), filtered.Get());
      sent = dynamic_cast<Plexo::MethodFault*>(filtered.Get());
      if (sent.Get() == nullptr) {
         const Plexo::Any* found = filtered.Get();
         Lattix::ThrowTypeMismatch(typeid(Plexo::MethodFault), found != nullptr ? typeid(*found) : typeid(void));
      }
      inner_->SetFault(sent.Get());
      if (countStatistics_) {
         CountError(request.Get());
      }
      Kwl::TypeTag tag;
      Kwl::MakeTypeTag(tag, sent->GetType()->GetName().c_str(), sent->GetMessage());
      Kwl::TagSpanError(span_.get(), tag);
      FinishSpan();
   } catch (const Lattix::Exception& exception) {
      Kwl::TypeTag tag;
      Kwl::MakeTypeTag(tag, typeid(exception).name(), exception.GetMessage());
      Kwl::TagSpanError(span_.get(), tag);
      FinishSpan();
      static Lattix::Service::LineThrottle unsent;
      Lattix::Service::LogThrottled(unsent, GetLogger(), Lattix::Service::LOG_ERROR,
                                    "Caught exception while sending activation fault; %1, %2, %3", request,
                                    fault != nullptr ? fault->GetType()->GetName() : std::string(), exception);
   }
}

void ActivationResponder::CountTime(Plexo::Activation* request)
{
   LATTIX_ASSERT(startTime_ >= 0);
   int64_t elapsed = (MonotonicNow() - startTime_) / 1000;
   YoxLRO* current = YoxLRO::GetCurrent();
   if (current != nullptr) {
      Lattix::PerfCounter::LwStatsBuilder& builder = current->GetStatsBuilder();
      RecordTime(builder, elapsed);
      LogCounter(GetLogger(), builder, elapsed);
      return;
   }
   Lattix::PerfCounter::LwStatsBuilder* builder = YoxProfiler::GetProcessStatsBuilder();
   Lattix::PerfCounter::StatsScopeGuard scope(*builder);
   Lattix::PerfCounter::StatsNameGuard stats(*builder, kActivationStats);
   Lattix::PerfCounter::StatsNameGuard activation(*builder, "Actv", MethodName(request));
   RecordTime(*builder, elapsed);
   LogCounter(YoxProfiler::GetLogger(), *builder, elapsed);
}

void ActivationResponder::CountError(Plexo::Activation* request)
{
   if (YoxLRO::HasCurrent()) {
      YoxProfiler::GetCurrentStatsBuilder()->AddCounter("Errors", 1);
      return;
   }
   Lattix::PerfCounter::LwStatsBuilder* builder = YoxProfiler::GetProcessStatsBuilder();
   Lattix::PerfCounter::StatsScopeGuard scope(*builder);
   Lattix::PerfCounter::StatsNameGuard stats(*builder, kActivationStats);
   Lattix::PerfCounter::StatsNameGuard activation(*builder, "Actv", MethodName(request));
   builder->AddCounter("Errors", 1);
}

void ActivationResponder::FinishSpan()
{
   if (span_) {
      span_->Finish();
   }
}

} // namespace YoxPlexo
