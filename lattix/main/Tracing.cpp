/*
 * Keeps the current span in a per-thread pointer and the installed tracers in process-wide slots,
 * and adds helpers that tag and start spans. StartSpan works on the tracer it is given and leaves
 * the current span alone, so a caller makes the new span current itself and later restores the
 * previous one.
 */
#include "lattix/main/Tracing.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace Kwl {

namespace {

thread_local TransparentSpan* currentSpan = nullptr;

// Raw pointers without ownership: replacing one does not destroy the earlier tracer.
std::atomic<opentracing::Tracer*> globalTracer{nullptr};
std::atomic<opentracing::Tracer*> globalTracer2{nullptr};
std::atomic<opentracing::Tracer*> globalTracer3{nullptr};

// Built on first use and never destroyed, so no exit-time order matters.
std::shared_ptr<opentracing::Tracer>& GlobalTracer4Slot()
{
   static std::shared_ptr<opentracing::Tracer>* slot = new std::shared_ptr<opentracing::Tracer>;
   return *slot;
}

} // namespace

TransparentSpan* GetCurrentSpan()
{
   return currentSpan;
}

void SetCurrentSpan(TransparentSpan* span)
{
   currentSpan = span;
}

void SwapCurrentSpan(TransparentSpan*& previous, TransparentSpan* span)
{
   // Saved even when span is null, so the caller can restore it in either case. Restoring a null
   // previous needs SetCurrentSpan, since this function ignores a null span.
   previous = currentSpan;
   if (span != nullptr) {
      currentSpan = span;
   }
}

void TakeCurrentSpan(TransparentSpan*& previous)
{
   previous = currentSpan;
   currentSpan = nullptr;
}

void TagSpan(opentracing::Span* span, opentracing::string_view key, const opentracing::Value& value)
{
   if (span != nullptr) {
      span->SetTag(key, value);
   }
}

void TagSpanEntity(opentracing::Span* span, const std::string& value)
{
   TagSpan(span, "entity", value);
}

void TagSpanSession(opentracing::Span* span, const std::string& value)
{
   TagSpan(span, "session", value);
}

void TagSpanTask(opentracing::Span* span, const std::string& value)
{
   // Two tags: the boolean marks the span as belonging to a task, and the id goes under its own
   // key.
   TagSpan(span, "task", true);
   TagSpan(span, "task.id", value);
}

void MakeTypeTag(TypeTag& out, const char* typeName, std::string text)
{
   int status = 0;
   // With a null buffer __cxa_demangle allocates the result with malloc, hence the free below. For
   // example, "St9exception" becomes "std::exception"; a name it cannot demangle is kept as given.
   char* demangled = abi::__cxa_demangle(typeName, nullptr, nullptr, &status);
   if (status == 0 && demangled != nullptr) {
      out.first = std::string(demangled);
   } else {
      out.first = std::string(typeName);
   }
   free(demangled);
   out.second = std::move(text);
}

void TagSpanError(opentracing::Span* span, const TypeTag& tag)
{
   if (span == nullptr) {
      return;
   }
   span->SetTag("error", true);
   span->SetTag("error.type", tag.first);
   // The error text goes into a log record of the span, while the type is a tag.
   span->Log({{"error.what", tag.second}});
}

std::unique_ptr<TransparentSpan> StartSpan(const opentracing::Tracer& tracer,
                                           opentracing::string_view operationName,
                                           const opentracing::SpanReference* references,
                                           size_t count)
{
   opentracing::StartSpanOptions options;
   for (size_t i = 0; i < count; ++i) {
      references[i].Apply(options);
   }
   std::unique_ptr<opentracing::Span> started = tracer.StartSpanWithOptions(operationName, options);
   if (!started) {
      return nullptr;
   }
   // A workflow name already in the baggage wins; otherwise this operation names the workflow. For
   // example, a root span "login" sets "login", and a child "query" that inherits the baggage
   // keeps "login".
   std::string workflow = started->BaggageItem("workflow");
   if (workflow.empty()) {
      workflow = std::string(operationName);
   }
   // Baggage carries the name on to later child spans; the tag records it on this span.
   started->SetBaggageItem("workflow", workflow);
   started->SetTag("workflow", workflow);
   return std::unique_ptr<TransparentSpan>(new TransparentSpan(std::move(started)));
}

opentracing::Tracer* GetGlobalTracer()
{
   // Pairs with the release store in the setter, so a thread that sees the pointer also sees the
   // tracer fully built.
   return globalTracer.load(std::memory_order_acquire);
}

opentracing::Tracer* GetGlobalTracer2()
{
   return globalTracer2.load(std::memory_order_acquire);
}

opentracing::Tracer* GetGlobalTracer3()
{
   return globalTracer3.load(std::memory_order_acquire);
}

// The slot is read by pool threads while it may be replaced: atomic access only.
std::shared_ptr<opentracing::Tracer> GetGlobalTracer4()
{
   // The returned copy shares ownership, so the tracer outlives a replacement of the slot while
   // the caller still uses it.
   return std::atomic_load(&GlobalTracer4Slot());
}

void SetGlobalTracer(opentracing::Tracer* tracer)
{
   globalTracer.store(tracer, std::memory_order_release);
}

void SetGlobalTracer2(opentracing::Tracer* tracer)
{
   globalTracer2.store(tracer, std::memory_order_release);
}

void SetGlobalTracer3(opentracing::Tracer* tracer)
{
   globalTracer3.store(tracer, std::memory_order_release);
}

void SetGlobalTracer4(std::shared_ptr<opentracing::Tracer> tracer)
{
   std::atomic_store(&GlobalTracer4Slot(), std::move(tracer));
}

} // namespace Kwl
