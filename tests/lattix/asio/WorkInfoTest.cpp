/*
 * Builds work items under different tracing conditions and checks what they capture from the
 * poster: backtrace, operation id and span. The fixture supplies a serial queue, a recording
 * tracer and, on request, a current span for the posting thread. Which span kind an item gets
 * depends on two things set before it is constructed: whether the poster has a current span and
 * whether a global tracer is installed.
 */
#include "lattix/asio/WorkInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lattix/asio/FairScheduler.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/Tracing.h"
#include "tests/lattix/asio/FairTestQueue.h"
#include "tests/lattix/main/TestTracer.h"
#include "tests/support/CapturedLog.h"

using Lattix::Ref;
using Lattix::System::FairScheduler;
using Lattix::System::WorkInfo;
using OvoTest::FairTestQueue;
using OvoTest::RecordedSpan;
using OvoTest::TestSpanContext;
using OvoTest::TestTracer;

namespace {

class WorkInfoTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      scheduler_ = new FairScheduler(9);
      scheduler_->SetMaxWorkers(4);
      queue_ = new FairTestQueue(scheduler_->GetPriorityInfo(7).Get(), 1, FairTestQueue::SERIAL,
                                 "lookupQueue");
   }
   // Both globals can point at members of this fixture, so they are cleared while those members
   // still exist; the next test would otherwise start with dangling pointers.
   void TearDown() override
   {
      Kwl::SetCurrentSpan(nullptr);
      Kwl::SetGlobalTracer2(nullptr);
   }

   // The poster's own span, started on the test tracer.
   void PostFromSpan()
   {
      posterSpan_ = Kwl::StartSpan(tracer_, "poster", nullptr, 0);
      Kwl::SetCurrentSpan(posterSpan_.get());
   }

   Ref<FairScheduler> scheduler_;
   Ref<FairTestQueue> queue_;
   TestTracer tracer_;
   // Declared after tracer_, so it is destroyed before the tracer it was started on.
   std::unique_ptr<Kwl::TransparentSpan> posterSpan_;
};

TEST_F(WorkInfoTest, PosterWithoutSpanGivesNoSpan)
{
   Kwl::SetGlobalTracer2(&tracer_);
   WorkInfo item(queue_.Get(), []() {});
   EXPECT_EQ(WorkInfo::SPAN_NONE, item.spanKind);
   EXPECT_EQ(nullptr, item.span);
   // Without a span this has nothing to finish, and the tracer must record nothing.
   item.FinishSpan();
   EXPECT_TRUE(tracer_.Finished().empty());
   EXPECT_EQ(WorkInfo::STATE_NEW, item.state);
   EXPECT_EQ(0u, item.execTimeMicros);
   EXPECT_GT(item.backtrace.GetFrames()->count, 0);
}

// Builds an item the way a queue's post does; out of line, so that its return address
// lies in the caller's frame, which the item's backtrace must hold.
__attribute__((noinline)) WorkInfo* PostFromHere(FairTestQueue* queue, uint64_t& returnAddress)
{
   returnAddress = reinterpret_cast<uint64_t>(__builtin_return_address(0));
   WorkInfo* item = new WorkInfo(queue, []() {});
   // Leaves something to do after the constructor call, so this function's frame is still on the
   // stack while the backtrace is taken.
   asm volatile("" ::: "memory");
   return item;
}

TEST_F(WorkInfoTest, BacktraceHoldsThePostersFrames)
{
   uint64_t poster = 0;
   std::unique_ptr<WorkInfo> item(PostFromHere(queue_.Get(), poster));
   const Lattix::System::StackFrames* frames = item->backtrace.GetFrames();
   ASSERT_GT(frames->count, 2);
   ASSERT_LE(frames->count, Lattix::System::StackFrames::MAX_FRAMES);
   // The walk starts within a few frames of the post, not somewhere above it.
   int32_t found = -1;
   for (int32_t i = 0; i < frames->count && found < 0; ++i) {
      // The loop ends at the first match, so found is the innermost frame with that address.
      found = frames->frames[i] == poster ? i : -1;
   }
   // Index 0 is ruled out because the frame of PostFromHere itself has to come before its
   // caller's.
   EXPECT_GE(found, 1);
   EXPECT_LE(found, 4);
}

TEST_F(WorkInfoTest, TracedPosterGetsAnAsyncChildSpanFinishedWithTags)
{
   Kwl::SetGlobalTracer2(&tracer_);
   PostFromSpan();
   WorkInfo item(queue_.Get());
   EXPECT_EQ(WorkInfo::SPAN_OWN, item.spanKind);
   ASSERT_NE(nullptr, item.span);
   EXPECT_TRUE(tracer_.Finished().empty());

   item.FinishSpan();
   EXPECT_EQ(nullptr, item.span);
   std::vector<RecordedSpan> finished = tracer_.Finished();
   ASSERT_EQ(1u, finished.size());
   const RecordedSpan& async = finished[0];
   EXPECT_EQ("async", async.operation);
   // The child must refer to exactly one parent, the span that was current on the posting thread.
   EXPECT_EQ(std::vector<uint64_t>{dynamic_cast<const TestSpanContext&>(posterSpan_->context()).id},
             async.childOf);
   EXPECT_EQ("lookupQueue", async.tags.at("queue.id").get<std::string>());
   EXPECT_EQ(7, async.tags.at("queue.priority").get<int64_t>());
   // This tag is stored as a C string, unlike queue.id; wrapping it compares the text and not the
   // pointers.
   EXPECT_EQ("serial", std::string(async.tags.at("queue.type").get<const char*>()));
   EXPECT_FALSE(async.tags.at("backtrace").get<std::string>().empty());
   EXPECT_EQ("poster", async.tags.at("workflow").get<std::string>());
}

TEST_F(WorkInfoTest, WithoutTracerTheItemCarriesACopyOfThePostersContext)
{
   // The span is started on tracer_ directly and no global tracer is set, so the poster has a
   // context but the item has no tracer to start a child with.
   PostFromSpan();
   WorkInfo item(queue_.Get());
   EXPECT_EQ(WorkInfo::SPAN_CARRIED, item.spanKind);
   ASSERT_NE(nullptr, item.span);
   // Another object with the same id: the item does not point into the poster's span, which may
   // end before the item runs.
   EXPECT_NE(&posterSpan_->context(), &item.span->context());
   EXPECT_EQ(dynamic_cast<const TestSpanContext&>(posterSpan_->context()).id,
             dynamic_cast<const TestSpanContext&>(item.span->context()).id);
   item.FinishSpan();
   // Only a span of the item's own is finished and dropped; a carried one stays in place.
   EXPECT_NE(nullptr, item.span);
   EXPECT_TRUE(tracer_.Finished().empty());
}

TEST_F(WorkInfoTest, CapturesThePostersOperationId)
{
   struct Case {
      std::string opid;
   };
   const Case cases[] = {{"op-42"}, {""}};
   for (const Case& c : cases) {
      // The setter returns the value it replaces. It is put back before the checks, which keeps
      // other tests unaffected and shows that the item holds the value from its construction, not
      // the current one.
      std::string previous = Lattix::Service::SetLogContextValue("opid", c.opid);
      WorkInfo item(queue_.Get());
      Lattix::Service::SetLogContextValue("opid", previous);
      EXPECT_EQ("opid", item.opIdCapture->GetKey());
      EXPECT_EQ(c.opid, item.opIdCapture->GetValue());
   }
}

using WorkInfoDeathTest = WorkInfoTest;

TEST_F(WorkInfoDeathTest, FinishSpanWithoutQueueIsFatal)
{
   WorkInfo item(nullptr);
   OVO_EXPECT_PANIC(item.FinishSpan(), "ASSERT");
}

} // namespace
