/*
 * An in-memory OpenTracing tracer that lets tests look at the spans their code produced. The
 * tracer gives each span an ID and the baggage of the contexts it refers to; the span collects its
 * name, tags and logs in a record of its own. On finishing, explicitly or by destruction, the span
 * hands a copy of the record to the tracer, so Finished() lists spans in the order they ended and
 * leaves out open ones. Spans keep a reference to their tracer, which must outlive them.
 */
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opentracing/propagation.h>
#include <opentracing/tracer.h>

namespace OvoTest {

// What a finished span recorded.
struct RecordedSpan {
   std::string operation;
   uint64_t id = 0;
   // IDs of the ChildOf references alone; other kinds of reference pass on baggage but aren't
   // listed here.
   std::vector<uint64_t> childOf;
   std::map<std::string, opentracing::Value> tags;
   std::vector<opentracing::LogRecord> logs;
   // While the span is open, the current items are in its context; they are copied here when it
   // finishes.
   std::map<std::string, std::string> baggage;
};

class TestSpanContext : public opentracing::SpanContext {
public:
   TestSpanContext(uint64_t spanId, std::map<std::string, std::string> items)
      : id(spanId), baggage(std::move(items))
   {
   }
   void ForeachBaggageItem(
      std::function<bool(const std::string&, const std::string&)> visit) const override
   {
      for (const auto& item : baggage) {
         // By the OpenTracing contract, a visitor that returns false ends the walk.
         if (!visit(item.first, item.second)) {
            return;
         }
      }
   }
   std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override
   {
      // A separate copy: baggage set on the span later doesn't reach it. As the method is
      // noexcept, running out of memory here would end the process.
      return std::unique_ptr<opentracing::SpanContext>(new TestSpanContext(id, baggage));
   }

   uint64_t id;
   std::map<std::string, std::string> baggage;
};

class TestTracer;

class TestSpan : public opentracing::Span {
public:
   // The context is built from record_, not from the parameter, which has already been moved from.
   // This relies on record_ being declared before context_, because members are initialized in
   // order of declaration.
   TestSpan(const TestTracer& owner, RecordedSpan record)
      : tracer_(owner), record_(std::move(record)), context_(record_.id, record_.baggage)
   {
   }
   // Finish() ends up in FinishWithOptions, so a span that is just dropped is recorded too; one
   // finished earlier isn't recorded twice.
   ~TestSpan() override { Finish(); }

   void FinishWithOptions(const opentracing::FinishSpanOptions&) noexcept override;
   void SetOperationName(opentracing::string_view name) noexcept override
   {
      record_.operation = std::string(name);
   }
   void SetTag(opentracing::string_view key, const opentracing::Value& value) noexcept override
   {
      // Setting the same key again replaces the earlier value.
      record_.tags[std::string(key)] = value;
   }
   void SetBaggageItem(opentracing::string_view key, opentracing::string_view value) noexcept override
   {
      // Written to the context rather than the record, because child spans read the context. A
      // child started earlier keeps the baggage it got at its start.
      context_.baggage[std::string(key)] = std::string(value);
   }
   std::string BaggageItem(opentracing::string_view key) const noexcept override
   {
      auto found = context_.baggage.find(std::string(key));
      return found == context_.baggage.end() ? std::string() : found->second;
   }
   void Log(std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>> fields)
      noexcept override
   {
      // The three overloads form a chain: this one adds the current time, the next turns the list
      // into a vector, and the last builds the log record.
      Log(opentracing::SystemClock::now(), fields);
   }
   void Log(opentracing::SystemTime when,
            std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>> fields)
      noexcept override
   {
      Log(when, std::vector<std::pair<opentracing::string_view, opentracing::Value>>(fields));
   }
   void Log(opentracing::SystemTime when,
            const std::vector<std::pair<opentracing::string_view, opentracing::Value>>& fields)
      noexcept override
   {
      opentracing::LogRecord record;
      record.timestamp = when;
      for (const auto& field : fields) {
         // The key is copied into a string, since a string_view may point to text that is gone by
         // the time a test reads the log.
         record.fields.emplace_back(std::string(field.first), field.second);
      }
      record_.logs.push_back(std::move(record));
   }
   const opentracing::SpanContext& context() const noexcept override { return context_; }
   const opentracing::Tracer& tracer() const noexcept override;

private:
   const TestTracer& tracer_;
   RecordedSpan record_;
   TestSpanContext context_;
   bool finished_ = false;
};

// Records finished spans; children inherit the baggage of the contexts they reference.
class TestTracer : public opentracing::Tracer {
public:
   std::unique_ptr<opentracing::Span> StartSpanWithOptions(
      opentracing::string_view operation, const opentracing::StartSpanOptions& options) const
      noexcept override
   {
      RecordedSpan record;
      record.operation = std::string(operation);
      // Counts before use, so the first span has ID 1 and 0 never belongs to a started span.
      record.id = ++nextId_;
      for (const auto& reference : options.references) {
         auto context = dynamic_cast<const TestSpanContext*>(reference.second);
         // The cast gives null for a null reference and for a context of another tracer; both are
         // skipped instead of failing the start.
         if (context == nullptr) {
            continue;
         }
         if (reference.first == opentracing::SpanReferenceType::ChildOfRef) {
            record.childOf.push_back(context->id);
         }
         // insert keeps existing keys, so the first reference wins: with k=1 in the first context
         // and k=2 in the second, the new span starts with k=1.
         record.baggage.insert(context->baggage.begin(), context->baggage.end());
      }
      return std::unique_ptr<opentracing::Span>(new TestSpan(*this, std::move(record)));
   }
   opentracing::expected<void> Inject(const opentracing::SpanContext&, std::ostream&) const override
   {
      // Contexts can't be carried across a process boundary here: every Inject and Extract answers
      // with this error, whatever the carrier.
      return opentracing::make_unexpected(opentracing::invalid_carrier_error);
   }
   opentracing::expected<void> Inject(const opentracing::SpanContext&,
                                      const opentracing::TextMapWriter&) const override
   {
      return opentracing::make_unexpected(opentracing::invalid_carrier_error);
   }
   opentracing::expected<void> Inject(const opentracing::SpanContext&,
                                      const opentracing::HTTPHeadersWriter&) const override
   {
      return opentracing::make_unexpected(opentracing::invalid_carrier_error);
   }
   opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(std::istream&) const override
   {
      return opentracing::make_unexpected(opentracing::invalid_carrier_error);
   }
   opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader&) const override
   {
      return opentracing::make_unexpected(opentracing::invalid_carrier_error);
   }
   opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::HTTPHeadersReader&) const override
   {
      return opentracing::make_unexpected(opentracing::invalid_carrier_error);
   }

   // Const because spans hold only a const reference to the tracer; the lock lets spans on
   // different threads finish at the same time.
   void Record(const RecordedSpan& record) const
   {
      std::lock_guard<std::mutex> guard(mutex_);
      finished_.push_back(record);
   }
   std::vector<RecordedSpan> Finished() const
   {
      std::lock_guard<std::mutex> guard(mutex_);
      // Returns a copy made under the lock, so the caller can read it while further spans finish.
      return finished_;
   }

private:
   // The members are mutable because the tracing interface starts spans through a const method.
   mutable std::atomic<uint64_t> nextId_{0};
   mutable std::mutex mutex_;
   mutable std::vector<RecordedSpan> finished_;
};

// Defined down here because Record needs the complete TestTracer, which is only declared where the
// span class begins; inline lets several source files include the header.
inline void TestSpan::FinishWithOptions(const opentracing::FinishSpanOptions&) noexcept
{
   if (finished_) {
      return;
   }
   // Set before recording, so a later Finish or the destructor returns early. The tracer keeps a
   // copy, and tags or baggage set after this point no longer reach it.
   finished_ = true;
   record_.baggage = context_.baggage;
   tracer_.Record(record_);
}

inline const opentracing::Tracer& TestSpan::tracer() const noexcept
{
   return tracer_;
}

} // namespace OvoTest
