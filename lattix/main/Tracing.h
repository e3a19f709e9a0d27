#pragma once

#include <memory>
#include <string>
#include <utility>

#include <opentracing/span.h>
#include <opentracing/tracer.h>
#include <opentracing/value.h>

#include "lattix/main/TransparentSpan.h"

// The framework's thin layer over the tracing interface: the per-thread
// current span, the system's own tags, span start and the tracer slots.
namespace Kwl {

// The calling thread's current span (not owned), or null.
TransparentSpan* GetCurrentSpan();
void SetCurrentSpan(TransparentSpan* span);
// previous = the current span; a null span leaves the slot unchanged.
void SwapCurrentSpan(TransparentSpan*& previous, TransparentSpan* span);
// previous = the current span; the slot becomes null.
void TakeCurrentSpan(TransparentSpan*& previous);

// (demangled type name, text)
using TypeTag = std::pair<opentracing::Value, opentracing::Value>;

// Null spans are ignored.
void TagSpan(opentracing::Span* span, opentracing::string_view key, const opentracing::Value& value);
void TagSpanEntity(opentracing::Span* span, const std::string& value);
void TagSpanSession(opentracing::Span* span, const std::string& value);
void TagSpanTask(opentracing::Span* span, const std::string& value);
void MakeTypeTag(TypeTag& out, const char* typeName, std::string text);
void TagSpanError(opentracing::Span* span, const TypeTag& tag);

// Starts a span with the references applied in order and propagates the
// "workflow" name through the baggage. Null when the tracer gives no span.
std::unique_ptr<TransparentSpan> StartSpan(const opentracing::Tracer& tracer,
                                           opentracing::string_view operationName,
                                           const opentracing::SpanReference* references,
                                           size_t count);

// The process-wide tracer slots; empty unless a tracer is installed.
// 1: HTTP header extraction and SOAP requests; 2: authorization checks and
// the fair scheduler; 3: SOAP stub calls; 4: long-running operations.
opentracing::Tracer* GetGlobalTracer();
opentracing::Tracer* GetGlobalTracer2();
opentracing::Tracer* GetGlobalTracer3();
std::shared_ptr<opentracing::Tracer> GetGlobalTracer4();
// Installing a tracer: the caller keeps the first three alive while installed.
void SetGlobalTracer(opentracing::Tracer* tracer);
void SetGlobalTracer2(opentracing::Tracer* tracer);
void SetGlobalTracer3(opentracing::Tracer* tracer);
void SetGlobalTracer4(std::shared_ptr<opentracing::Tracer> tracer);

} // namespace Kwl
