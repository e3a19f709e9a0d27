#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opentracing/span.h>
#include <opentracing/tracer.h>

namespace Kwl {

// The framework's span. It either records through a span of an installed
// tracer, or only carries a span context (nothing is recorded). Releasing it
// finishes it.
class TransparentSpan : public opentracing::Span {
public:
   // Records through span (not null).
   explicit TransparentSpan(std::unique_ptr<opentracing::Span> span);
   // Carries context (not null) only.
   explicit TransparentSpan(std::unique_ptr<opentracing::SpanContext> context);
   ~TransparentSpan() override;
   TransparentSpan(const TransparentSpan&) = delete;
   TransparentSpan& operator=(const TransparentSpan&) = delete;

   // The tracer's span, or null for a span that only carries a context.
   opentracing::Span* GetRecordingSpan() const { return span_.get(); }

   void FinishWithOptions(const opentracing::FinishSpanOptions& options) noexcept override;
   void SetOperationName(opentracing::string_view name) noexcept override;
   void SetTag(opentracing::string_view key, const opentracing::Value& value) noexcept override;
   void SetBaggageItem(opentracing::string_view restrictedKey,
                       opentracing::string_view value) noexcept override;
   std::string BaggageItem(opentracing::string_view restrictedKey) const noexcept override;
   void Log(std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>
               fields) noexcept override;
   void Log(opentracing::SystemTime timestamp,
            std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>
               fields) noexcept override;
   void Log(opentracing::SystemTime timestamp,
            const std::vector<std::pair<opentracing::string_view, opentracing::Value>>& fields)
      noexcept override;
   const opentracing::SpanContext& context() const noexcept override;
   const opentracing::Tracer& tracer() const noexcept override;

private:
   std::unique_ptr<opentracing::Span> span_;
   std::unique_ptr<opentracing::SpanContext> context_;
   bool finished_;
};

} // namespace Kwl
