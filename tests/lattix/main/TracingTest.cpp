/*
 * Checks the tracing helpers against a test tracer whose finished spans can be read back: the
 * current span of a thread, readable type tags, the workflow name, system tags and the slots for
 * global tracers. Spans are started through StartSpan, show up in the tracer's record once they
 * are destroyed, and are then examined by tag, log entry and parent id. A test that fills a global
 * slot empties it again, because the slots are shared by the whole process.
 */
#include "lattix/main/Tracing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/lattix/main/TestTracer.h"

namespace {

using Kwl::TransparentSpan;
using OvoTest::RecordedSpan;
using OvoTest::TestSpanContext;
using OvoTest::TestTracer;

// Builds a span that has only a context, made of an id and the baggage item workflow=Carried, with
// no recording span behind it.
std::unique_ptr<TransparentSpan> ContextOnlySpan(uint64_t id)
{
   return std::unique_ptr<TransparentSpan>(new TransparentSpan(
      std::unique_ptr<opentracing::SpanContext>(new TestSpanContext(id, {{"workflow", "Carried"}}))));
}

TEST(Tracing, CurrentSpanSlotIsPerThread)
{
   std::unique_ptr<TransparentSpan> first = ContextOnlySpan(1);
   std::unique_ptr<TransparentSpan> second = ContextOnlySpan(2);
   // Starts out non-null, so the null checked below can only have come from the new thread's own
   // slot.
   TransparentSpan* seenByNewThread = first.get();
   std::thread([&]() { seenByNewThread = Kwl::GetCurrentSpan(); }).join();
   EXPECT_EQ(nullptr, seenByNewThread);

   TransparentSpan* previous = nullptr;
   Kwl::SetCurrentSpan(first.get());
   EXPECT_EQ(first.get(), Kwl::GetCurrentSpan());

   // A null span leaves the slot as it is.
   Kwl::SwapCurrentSpan(previous, nullptr);
   EXPECT_EQ(first.get(), previous);
   EXPECT_EQ(first.get(), Kwl::GetCurrentSpan());

   // A non-null span is installed, and the one it displaces comes back through the first argument.
   Kwl::SwapCurrentSpan(previous, second.get());
   EXPECT_EQ(first.get(), previous);
   EXPECT_EQ(second.get(), Kwl::GetCurrentSpan());

   // Taking empties the slot, so this thread keeps no pointer to spans that are destroyed when the
   // test returns.
   Kwl::TakeCurrentSpan(previous);
   EXPECT_EQ(second.get(), previous);
   EXPECT_EQ(nullptr, Kwl::GetCurrentSpan());
}

TEST(Tracing, TypeTagNamesAreDemangledWhenPossible)
{
   struct Case {
      const char* typeName;
      const char* expected;
   };
   // The first two are mangled names; the last cannot be demangled and must come through
   // unchanged.
   const Case cases[] = {
      {typeid(Kwl::TransparentSpan).name(), "Kwl::TransparentSpan"},
      {"N6Lattix9ExceptionE", "Lattix::Exception"},
      {"not a mangled name", "not a mangled name"},
   };
   for (const Case& c : cases) {
      Kwl::TypeTag tag;
      Kwl::MakeTypeTag(tag, c.typeName, "what happened");
      EXPECT_EQ(std::string(c.expected), tag.first.get<std::string>());
      EXPECT_EQ(std::string("what happened"), tag.second.get<std::string>());
   }
}

TEST(Tracing, StartedSpansCarryTheWorkflowOfTheirParent)
{
   TestTracer tracer;
   std::unique_ptr<TransparentSpan> login = Kwl::StartSpan(tracer, "Login", nullptr, 0);
   ASSERT_TRUE(login);
   // The reference only points at login's context, so login has to stay alive until the child has
   // been started.
   opentracing::SpanReference parent = opentracing::ChildOf(&login->context());
   std::unique_ptr<TransparentSpan> child = Kwl::StartSpan(tracer, "Lookup", &parent, 1);
   ASSERT_TRUE(child);
   // Spans are recorded in the order they end. The child ends first and so becomes finished[0].
   child.reset();
   login.reset();

   std::vector<RecordedSpan> finished = tracer.Finished();
   ASSERT_EQ(2u, finished.size());
   const RecordedSpan& lookup = finished[0];
   const RecordedSpan& root = finished[1];
   // A root span names the workflow after its own operation. The child carries that name on, so
   // Lookup is tagged Login too.
   EXPECT_EQ("Login", root.tags.at("workflow").get<std::string>());
   EXPECT_EQ("Login", root.baggage.at("workflow"));
   EXPECT_EQ("Lookup", lookup.operation);
   EXPECT_EQ("Login", lookup.tags.at("workflow").get<std::string>());
   EXPECT_EQ(std::vector<uint64_t>{root.id}, lookup.childOf);
}

TEST(Tracing, SystemTagsLandOnTheSpan)
{
   TestTracer tracer;
   std::unique_ptr<TransparentSpan> span = Kwl::StartSpan(tracer, "Task", nullptr, 0);
   Kwl::TagSpanEntity(span.get(), "vm-12");
   Kwl::TagSpanSession(span.get(), "52a1");
   Kwl::TagSpanTask(span.get(), "task-7");
   Kwl::TypeTag error;
   Kwl::MakeTypeTag(error, "N6Lattix9ExceptionE", "disk full");
   // The pair is split up: the type goes to the tag error.type, the text to a log field
   // error.what.
   Kwl::TagSpanError(span.get(), error);
   // A missing span is no error.
   Kwl::TagSpanTask(nullptr, "ignored");
   // The span has to end before the record is read; at(0) would throw on an empty list.
   span.reset();

   RecordedSpan record = tracer.Finished().at(0);
   EXPECT_EQ("vm-12", record.tags.at("entity").get<std::string>());
   EXPECT_EQ("52a1", record.tags.at("session").get<std::string>());
   EXPECT_TRUE(record.tags.at("task").get<bool>());
   EXPECT_EQ("task-7", record.tags.at("task.id").get<std::string>());
   EXPECT_TRUE(record.tags.at("error").get<bool>());
   EXPECT_EQ("Lattix::Exception", record.tags.at("error.type").get<std::string>());
   ASSERT_EQ(1u, record.logs.size());
   ASSERT_EQ(1u, record.logs[0].fields.size());
   EXPECT_EQ("error.what", record.logs[0].fields[0].first);
   EXPECT_EQ("disk full", record.logs[0].fields[0].second.get<std::string>());
}

TEST(Tracing, ContextOnlySpanRecordsNothing)
{
   std::unique_ptr<TransparentSpan> carried = ContextOnlySpan(9);
   carried->SetTag("ignored", 1);
   carried->Finish();
   EXPECT_EQ(nullptr, carried->GetRecordingSpan());
   EXPECT_EQ("Carried", carried->BaggageItem("workflow"));
   EXPECT_EQ(9u, dynamic_cast<const TestSpanContext&>(carried->context()).id);
}

TEST(Tracing, TracerSlotsAreEmptyUntilInstalled)
{
   // These checks hold only while nothing run earlier in the process has left a tracer in a slot.
   EXPECT_EQ(nullptr, Kwl::GetGlobalTracer());
   EXPECT_EQ(nullptr, Kwl::GetGlobalTracer3());
   EXPECT_EQ(nullptr, Kwl::GetGlobalTracer4());
   TestTracer tracer;
   Kwl::SetGlobalTracer2(&tracer);
   EXPECT_EQ(&tracer, Kwl::GetGlobalTracer2());
   // The slot was given the address of a local, so it is emptied before that tracer goes out of
   // scope.
   Kwl::SetGlobalTracer2(nullptr);
   EXPECT_EQ(nullptr, Kwl::GetGlobalTracer2());
}

// Under the thread sanitizer this shows the shared slot is read and replaced atomically.
TEST(Tracing, SharedTracerSlotIsReplacedWhileRead)
{
   auto installed = std::make_shared<TestTracer>();
   std::atomic<bool> stop(false);
   // Counts reads that gave neither null nor the installed tracer.
   std::atomic<int> foreign(0);
   std::vector<std::thread> readers;
   for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&]() {
         while (!stop.load()) {
            std::shared_ptr<opentracing::Tracer> seen = Kwl::GetGlobalTracer4();
            if (seen != nullptr && seen != installed) {
               foreign += 1;
            }
         }
      });
   }
   for (int i = 0; i < 2000; ++i) {
      Kwl::SetGlobalTracer4(i % 2 == 0 ? installed : nullptr);
   }
   stop.store(true);
   for (std::thread& reader : readers) {
      reader.join();
   }
   EXPECT_EQ(0, foreign.load());
   Kwl::SetGlobalTracer4(nullptr);
   // The readers have been joined and the slot is empty, so a count above 1 would mean a leaked
   // reference.
   EXPECT_EQ(1, installed.use_count());
}

} // namespace
