/*
 * Wraps either a live span or a bare span context behind the span interface. With a live span,
 * calls are forwarded to it; with only a context, changes are silently dropped, while baggage and
 * the context can still be read. The constructor chosen fixes the mode for the object's lifetime.
 */
#include "lattix/main/TransparentSpan.h"

#include <opentracing/noop.h>

#include "lattix/main/Panic.h"

namespace Kwl {

namespace {

// What a context-only span answers as its tracer.
const opentracing::Tracer& NoopTracer()
{
   // Allocated once and never destroyed, so references handed out stay valid during process exit.
   static std::shared_ptr<opentracing::Tracer>* tracer =
      new std::shared_ptr<opentracing::Tracer>(opentracing::MakeNoopTracer());
   return **tracer;
}

} // namespace

TransparentSpan::TransparentSpan(std::unique_ptr<opentracing::Span> span)
   : span_(std::move(span)), finished_(false)
{
   LATTIX_ASSERT(span_ != nullptr);
}

TransparentSpan::TransparentSpan(std::unique_ptr<opentracing::SpanContext> context)
   : context_(std::move(context)), finished_(false)
{
   // The reading methods take a null span_ to mean that context_ is set, and dereference it
   // without a further test.
   LATTIX_ASSERT(context_ != nullptr);
}

TransparentSpan::~TransparentSpan()
{
   // A span dropped without an explicit finish is finished here.
   if (!finished_) {
      Finish();
   }
}

void TransparentSpan::FinishWithOptions(const opentracing::FinishSpanOptions& options) noexcept
{
   if (finished_) {
      return;
   }
   // Set in both modes, so the wrapped span is finished at most once: an explicit finish turns
   // later calls and the destructor's into no-ops.
   finished_ = true;
   if (span_) {
      span_->FinishWithOptions(options);
   }
}

void TransparentSpan::SetOperationName(opentracing::string_view name) noexcept
{
   if (span_) {
      span_->SetOperationName(name);
   }
}

void TransparentSpan::SetTag(opentracing::string_view key, const opentracing::Value& value) noexcept
{
   if (span_) {
      span_->SetTag(key, value);
   }
}

void TransparentSpan::SetBaggageItem(opentracing::string_view restrictedKey,
                                     opentracing::string_view value) noexcept
{
   if (span_) {
      span_->SetBaggageItem(restrictedKey, value);
   }
}

std::string TransparentSpan::BaggageItem(opentracing::string_view restrictedKey) const noexcept
{
   if (span_) {
      return span_->BaggageItem(restrictedKey);
   }
   std::string found;
   context_->ForeachBaggageItem([&](const std::string& key, const std::string& value) {
      // Returning false ends the iteration at the first match. A key that is not found leaves the
      // result empty.
      if (key == restrictedKey) {
         found = value;
         return false;
      }
      return true;
   });
   return found;
}

void TransparentSpan::Log(
   std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>> fields) noexcept
{
   if (span_) {
      span_->Log(fields);
   }
}

void TransparentSpan::Log(
   opentracing::SystemTime timestamp,
   std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>> fields) noexcept
{
   if (span_) {
      span_->Log(timestamp, fields);
   }
}

void TransparentSpan::Log(
   opentracing::SystemTime timestamp,
   const std::vector<std::pair<opentracing::string_view, opentracing::Value>>& fields) noexcept
{
   if (span_) {
      span_->Log(timestamp, fields);
   }
}

const opentracing::SpanContext& TransparentSpan::context() const noexcept
{
   if (span_) {
      // The reference belongs to the wrapped span or to context_, so it must not be used after
      // this object is gone.
      return span_->context();
   }
   return *context_;
}

const opentracing::Tracer& TransparentSpan::tracer() const noexcept
{
   if (span_) {
      return span_->tracer();
   }
   // A context carries no tracer, and the interface demands a reference, so a no-op tracer stands
   // in.
   return NoopTracer();
}

} // namespace Kwl
