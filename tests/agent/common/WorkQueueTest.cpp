#include "agent/common/WorkQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/main/StringWriter.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestEvent.h"

namespace {

using Lattix::Ref;

class WorkQueueTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }

   static std::string DumpOf(Ivex::WorkQueue* queue, int32_t indentation)
   {
      Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
      queue->Dump(writer.Get(), indentation);
      return writer->GetString();
   }
};

TEST_F(WorkQueueTest, StartFollowsTheProfilingOption)
{
   struct Case {
      std::string body;
      bool before;
      bool after;
   };
   const std::vector<Case> cases = {
      {"<ovo><profile><enabled>false</enabled></profile></ovo>", true, false},
      {"<ovo><profile><enabled>true</enabled></profile></ovo>", true, true},
      // Absent: the current switch stays.
      {"", true, true},
   };
   for (const Case& c : cases) {
      OvoTest::CommonTestApp::Get().Rewrite(c.body);
      Ref<Ivex::WorkQueue> queue(new Ivex::WorkQueue("ProfiledQueue", 1));
      EXPECT_EQ(c.before, queue->IsProfilingEnabled());
      EXPECT_TRUE(queue->Start());
      EXPECT_EQ(c.after, queue->IsProfilingEnabled()) << c.body;
      EXPECT_FALSE(queue->Start());
      queue->Stop(false);
   }
   OvoTest::CommonTestApp::Get().Rewrite("");
}

TEST_F(WorkQueueTest, EnqueuedItemsRunOnceTheQueueStarts)
{
   Ref<Ivex::WorkQueue> queue(new Ivex::WorkQueue("IoWorkQueue", 20));
   OvoTest::TestEvent ran;
   queue->Enqueue([&ran] { ran.Raise(); });
   queue->Enqueue([&ran] { ran.Raise(); });
   EXPECT_EQ(2, queue->GetQueueSize());
   EXPECT_FALSE(queue->IsStarted());
   queue->Start();
   EXPECT_TRUE(queue->IsStarted());
   EXPECT_TRUE(ran.WaitFor(2));
   queue->Stop(false);
}

TEST_F(WorkQueueTest, DumpWritesTheFourFieldsAtTheIndentation)
{
   Ref<Ivex::WorkQueue> plain(new Ivex::WorkQueue("MembershipChangeNotificationQueue", 1));
   plain->Enqueue([] {});
   plain->Enqueue([] {});
   plain->Enqueue([] {});
   EXPECT_EQ("   _numThreads = 0\n"
             "   _started       = false\n"
             "   _postHook      = empty functor\n"
             "   _items.size()  = 3\n",
             DumpOf(plain.Get(), 3));

   Ref<Ivex::WorkQueue> hooked(new Ivex::WorkQueue("PolicyManager", [] {}));
   EXPECT_EQ("_numThreads = 0\n"
             "_started       = false\n"
             "_postHook      = bound functor\n"
             "_items.size()  = 0\n",
             DumpOf(hooked.Get(), 0));
   plain->Stop(false);
}

} // namespace
