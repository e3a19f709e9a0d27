#include "common/WorkItem.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/ScopedLogContextEntry.h"
#include "common/YoxLRO.h"
#include "common/YoxTls.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/rpc/ScopedContextValue.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "profiling/YoxProfiler.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/NotFoundFault.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestEvent.h"
#include "tests/support/WatchedLog.h"

namespace {

using Lattix::Ref;

const char kAbsent[] = "<absent>";

// What an item saw of its thread while it ran.
struct Seen {
   std::string logOpId;
   std::string contextOpId;
};

std::string ContextText(const std::string& key)
{
   Ref<Plexo::RequestContext> context = Plexo::GetRequestContext();
   if (context.IsNull()) {
      return kAbsent;
   }
   Ref<Plexo::Any> value;
   context->GetValue(key, value);
   if (value.IsNull()) {
      return kAbsent;
   }
   return dynamic_cast<Plexo::Primitive<std::string>&>(*value).GetValue();
}

Seen SeeNow()
{
   return Seen{Lattix::Service::GetLogContextValue("opID"), ContextText("operationID")};
}

// The calling thread's operation for the life of the object.
class CurrentOperation : public YoxLRO {
public:
   explicit CurrentOperation(const std::string& opId) : YoxLRO(opId) { YoxTls::Get()->currentLro = this; }
   ~CurrentOperation() override { YoxTls::Get()->currentLro = nullptr; }
};

Ref<Lattix::PerfCounter::PublishedAccumulator> Published(const std::string& name)
{
   return Lattix::PerfCounter::GetPublishedAccumulatorMap()->Find(name);
}

int64_t SamplesOf(const std::string& name)
{
   Ref<Lattix::PerfCounter::PublishedAccumulator> published = Published(name);
   if (published.IsNull()) {
      return 0;
   }
   return static_cast<Lattix::PerfCounter::LwMeterAccumulator*>(published->GetInner())->GetNumSamples();
}

class WorkItemTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }
};

TEST_F(WorkItemTest, ScheduledItemsCarryTheirOpIdInLogAndRequestContext)
{
   struct Case {
      const char* what;
      std::function<void(const WorkItemFunctor&)> schedule;
      std::string pattern;
   };
   const Case cases[] = {
      {"ScheduleWorkItem", [](const WorkItemFunctor& f) { ScheduleWorkItem(f); }, "SWI-[0-9a-f]+"},
      {"empty name", [](const WorkItemFunctor& f) { ScheduleNamedWorkItem("", f); }, "SWI-[0-9a-f]+"},
      {"named", [](const WorkItemFunctor& f) { ScheduleNamedWorkItem("X", f); }, "X-[0-9a-f]+"},
      {"propagate off", [](const WorkItemFunctor& f) { ScheduleWorkItemWithOpId("Persist", f, false); },
       "Persist-[0-9a-f]+"},
      {"given op id", [](const WorkItemFunctor& f) { ScheduleWorkItemForOpId("given-7", f); }, "given-7"},
   };
   for (const Case& c : cases) {
      OvoTest::WatchedLog log;
      std::vector<Seen> seen(2);
      OvoTest::TestEvent done;
      for (int i = 0; i < 2; ++i) {
         c.schedule([&, i] {
            seen[i] = SeeNow();
            Lattix::Service::Logger::Log(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_INFO,
                                         "item %1 of %2 runs", i, c.what);
            done.Raise();
         });
      }
      ASSERT_TRUE(done.WaitFor(2)) << c.what;
      for (int i = 0; i < 2; ++i) {
         EXPECT_TRUE(std::regex_match(seen[i].logOpId, std::regex(c.pattern))) << c.what << ": " << seen[i].logOpId;
         EXPECT_EQ(seen[i].logOpId, seen[i].contextOpId) << c.what;
         std::string line = log.LineWith(Lattix::FormatToString("item %1 of %2 runs", i, c.what));
         EXPECT_NE(std::string::npos, line.find("opID=" + seen[i].logOpId + "]")) << line;
      }
      if (c.pattern != "given-7") {
         EXPECT_NE(seen[0].logOpId, seen[1].logOpId) << c.what;
      }
   }
}

TEST_F(WorkItemTest, OpIdsChainOnTheCurrentOperation)
{
   struct Case {
      std::string operationOpId;
      const char* name;
      std::string pattern;
   };
   const Case cases[] = {
      {"abc-01", "Persist", "abc-01-Persist-[0-9a-f]+"},
      {"abc-01", "", "abc-01-SWI-[0-9a-f]+"},
      {"", "Persist", "Persist-[0-9a-f]+"},
      {"", "", "SWI-[0-9a-f]+"},
   };
   for (const Case& c : cases) {
      Seen seen;
      OvoTest::TestEvent done;
      {
         CurrentOperation operation(c.operationOpId);
         ScheduleNamedWorkItem(c.name, [&] {
            seen = SeeNow();
            done.Raise();
         });
      }
      ASSERT_TRUE(done.WaitFor());
      EXPECT_TRUE(std::regex_match(seen.logOpId, std::regex(c.pattern))) << seen.logOpId;
   }
}

TEST_F(WorkItemTest, TheThreadGetsItsOwnOpIdAndContextBackAfterTheItem)
{
   struct Case {
      std::string previous;
      std::string opId;
      Seen during;
   };
   const Case cases[] = {
      {"", "op-1", {"op-1", "op-1"}},
      {"outer-op", "op-2", {"op-2", "op-2"}},
      // An empty op id sets nothing.
      {"outer-op", "", {"outer-op", "outer-op"}},
   };
   for (const Case& c : cases) {
      ScopedLogContextEntry previousLog;
      Plexo::ScopedContextValue previousContext;
      if (!c.previous.empty()) {
         previousLog.Set("opID", c.previous);
         previousContext.Set("operationID", c.previous);
      }
      Seen before = SeeNow();
      Seen during;
      InvokeWithOpId(c.opId, "Restore", [&] { during = SeeNow(); });
      EXPECT_EQ(c.during.logOpId, during.logOpId) << c.opId;
      EXPECT_EQ(c.during.contextOpId, during.contextOpId) << c.opId;
      Seen after = SeeNow();
      EXPECT_EQ(before.logOpId, after.logOpId) << c.opId;
      EXPECT_EQ(before.contextOpId, after.contextOpId) << c.opId;
   }
   EXPECT_EQ("", Lattix::Service::GetLogContextValue("opID"));
   EXPECT_EQ(kAbsent, ContextText("operationID"));
}

TEST_F(WorkItemTest, ExceptionsLeavingAnItem)
{
   Ref<Plexo::Fault::ManagedObjectNotFound> notFound = OvoTest::MakeNotFoundFault("vm-7");
   struct Case {
      const char* name;
      bool notFoundFault;
      bool propagate;
      std::string line;
   };
   const Case cases[] = {
      {"Lookup", true, true, "Workitem 'Lookup': ignoring ManagedObjectNotFound for NO_TYPE:vm-7"},
      {"Quiet", true, false, "Workitem 'Quiet': ignoring ManagedObjectNotFound for NO_TYPE:vm-7"},
      {"Failing", false, false, "Workitem 'Failing': ignoring exception "},
   };
   for (const Case& c : cases) {
      OvoTest::WatchedLog log;
      OvoTest::TestEvent next;
      ScheduleWorkItemWithOpId(
         c.name,
         [&] {
            if (c.notFoundFault) {
               throw Plexo::Fault::ManagedObjectNotFound::Exception(notFound.Get());
            }
            throw Lattix::InvalidStateException("state of the item");
         },
         c.propagate);
      ASSERT_TRUE(log.WaitForText(c.line)) << log.Text();
      std::string line = log.LineWith(c.line);
      EXPECT_NE(std::string::npos, line.find(" error ")) << line;
      if (!c.notFoundFault) {
         EXPECT_NE(std::string::npos, line.find("state of the item")) << line;
      }
      // The pool goes on running items.
      ScheduleWorkItem([&] { next.Raise(); });
      EXPECT_TRUE(next.WaitFor()) << c.name;
   }
}

TEST_F(WorkItemTest, PropagatedExceptionsReachTheCaller)
{
   Ref<Plexo::Fault::ManagedObjectNotFound> notFound = OvoTest::MakeNotFoundFault("vm-8");
   EXPECT_THROW(InvokeWorkItem("op", "Loud", [] { throw Lattix::InvalidStateException("loud"); }, true),
                Lattix::InvalidStateException);
   EXPECT_NO_THROW(InvokeWorkItem(
      "op", "Loud", [&] { throw Plexo::Fault::ManagedObjectNotFound::Exception(notFound.Get()); }, true));
   // Only framework exceptions are ignored.
   EXPECT_THROW(InvokeWorkItem("op", "Std", [] { throw std::runtime_error("std"); }, false), std::runtime_error);
}

TEST_F(WorkItemTest, AnItemsRunTimeIsPublishedUnderItsName)
{
   struct Case {
      const char* name;
      std::string counter;
   };
   const Case cases[] = {
      {"Timed", "/ActivationStats/ScheduledWorkItem/Item='Timed'/TotalTime"},
      {"", "/ActivationStats/ScheduledWorkItem/Item='InvokeWithOpId'/TotalTime"},
   };
   for (const Case& c : cases) {
      int64_t before = SamplesOf(c.counter);
      InvokeWithOpId("op", c.name, [] {});
      EXPECT_EQ(before + 1, SamplesOf(c.counter)) << c.counter;
   }
   // The item's components do not stay on the thread's builder.
   EXPECT_EQ("/", YoxProfiler::GetProcessStatsBuilder()->GetCurrentPath());
}

TEST_F(WorkItemTest, NestedItemsOnOneThreadBothPublish)
{
   const std::string outer = "/ActivationStats/ScheduledWorkItem/Item='Outer'/TotalTime";
   const std::string inner = "/ActivationStats/ScheduledWorkItem/Item='Inner'/TotalTime";
   int64_t outerBefore = SamplesOf(outer);
   int64_t innerBefore = SamplesOf(inner);
   InvokeWithOpId("op-outer", "Outer", [] {
      InvokeWithOpId("op-inner", "Inner", [] {});
      EXPECT_EQ("op-outer", Lattix::Service::GetLogContextValue("opID"));
   });
   EXPECT_EQ(outerBefore + 1, SamplesOf(outer));
   EXPECT_EQ(innerBefore + 1, SamplesOf(inner));
}

TEST_F(WorkItemTest, TimedItemsRunAfterTheirDelayUnderTheOperationsOpId)
{
   struct Case {
      std::string operationOpId;
      std::string seenOpId;
   };
   const Case cases[] = {
      {"abc-01", "abc-01"},
      {"", ""},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      int64_t now = clock.GetMonotonicTimeMicros();
      Ref<Lattix::System::ScheduledItem> timer;
      int runs = 0;
      Seen seen;
      {
         CurrentOperation operation(c.operationOpId);
         ScheduleTimedWorkItem(
            [&] {
               ++runs;
               seen = SeeNow();
            },
            5000000, timer, true);
      }
      EXPECT_EQ(std::vector<int64_t>{now + 5000000}, clock.PendingDueTimes());
      clock.Advance(4999999);
      EXPECT_EQ(0, runs);
      clock.Advance(1);
      EXPECT_EQ(1, runs);
      EXPECT_EQ(c.seenOpId, seen.logOpId);
   }
}

TEST_F(WorkItemTest, ATimedItemRunsUnlessCancelledThroughItsHandle)
{
   OvoTest::TestEvent ran;
   Ref<Lattix::System::ScheduledItem> dropped;
   ScheduleTimedWorkItem([&] { ran.Raise(); }, 1000, dropped, true);
   dropped = nullptr;
   EXPECT_TRUE(ran.WaitFor());

   OvoTest::TestClock clock;
   bool cancelledRan = false;
   Ref<Lattix::System::ScheduledItem> cancelled;
   ScheduleTimedWorkItem([&] { cancelledRan = true; }, 1000, cancelled, true);
   EXPECT_TRUE(cancelled->Cancel());
   clock.Advance(2000);
   EXPECT_FALSE(cancelledRan);
}

} // namespace
