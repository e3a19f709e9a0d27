/*
 * Checks a listener that lets one thread publish changes while another handles them. Publish wraps
 * values in a notification and dispatches it; the listener puts it on its work queue, and the
 * queue's worker later calls HandleChanges, which records the batch and raises an event for the
 * waiting test. The fixture leaves the queue unstarted, so a test can publish, remove or re-add
 * the listener before the worker runs. Registration is static per change type, so a listener left
 * registered would also receive what later tests publish.
 */
#include "agent/notifications/QueueingListener.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/common/WorkQueue.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StringWriter.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestEvent.h"

namespace {

using Ivex::Notifications::Notification;
using Ivex::Notifications::QueueingListener;
using Lattix::Ref;

class QueuedChange : public Lattix::ObjectImpl {
public:
   explicit QueuedChange(int value) : value(value) {}
   const int value;
};

// Joins the values of one call into one string, so batch boundaries stay visible: 1 and 2 in one
// notification give "12", in two they would give "1" and "2". The lock is needed because
// HandleChanges runs on the queue's worker while the test thread reads.
class CollectingListener : public QueueingListener<QueuedChange>, public Lattix::ObjectImpl {
public:
   explicit CollectingListener(const Ref<Ivex::WorkQueue>& queue) : QueueingListener<QueuedChange>(queue) {}

   void HandleChanges(const Changes& changes) override
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         std::string batch;
         for (const Ref<QueuedChange>& change : changes) {
            batch += std::to_string(change->value);
         }
         batches_.push_back(batch);
      }
      // Raised once the batch is stored and the guard's scope has ended, so a woken test finds the
      // batch and can take the lock in Batches() at once.
      handled.Raise();
   }

   std::vector<std::string> Batches()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return batches_;
   }

   void SetQueue(const Ref<Ivex::WorkQueue>& queue) { _queue = queue; }

   OvoTest::TestEvent handled;

private:
   std::mutex lock_;
   std::vector<std::string> batches_;
};

void Publish(std::vector<int> values)
{
   std::vector<Ref<QueuedChange>> changes;
   for (int value : values) {
      changes.emplace_back(new QueuedChange(value));
   }
   Ref<Notification<QueuedChange>> notification(new Notification<QueuedChange>(changes.begin(), changes.end()));
   notification->Dispatch();
}

class QueueingListenerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      Ivex::Notifications::InitModule();
      queue = new Ivex::WorkQueue("PolicyManager", 1);
      listener = new CollectingListener(queue);
   }
   void TearDown() override
   {
      Notification<QueuedChange>::RemoveListener(listener.Get());
      queue->Stop(false);
   }

   Ref<Ivex::WorkQueue> queue;
   Ref<CollectingListener> listener;
};

TEST_F(QueueingListenerTest, NotificationsAreHandledOnTheOwnersQueueInOrder)
{
   Notification<QueuedChange>::AddListener(listener.Get());
   Publish({1, 2});
   Publish({3});
   // Nothing runs on the publishing thread: the queue has not started yet.
   EXPECT_TRUE(listener->Batches().empty());
   // The queue counts notifications, not changes: three changes from two Publish calls make two
   // items.
   EXPECT_EQ(2, queue->GetQueueSize());
   queue->Start();
   ASSERT_TRUE(listener->handled.WaitFor(2));
   EXPECT_EQ((std::vector<std::string>{"12", "3"}), listener->Batches());
}

TEST_F(QueueingListenerTest, ItemsQueuedBeforeARemovalAreDroppedAsStale)
{
   struct Case {
      const char* name;
      bool readd;
      std::string line;
   };
   // The expected lines follow a counter that stands at 1 after the first add, 2 after the removal
   // and 3 after the second add. The queued item keeps 1, so adding the same listener again does
   // not make it current.
   const std::vector<Case> cases = {
      {"removed", false, "Its incarnation is 1, current incarnation is 2"},
      {"removed and added again", true, "Its incarnation is 1, current incarnation is 3"},
   };
   for (const Case& c : cases) {
      // A queue and listener of their own: a stopped queue's last worker may
      // still be draining when the next case publishes.
      queue = new Ivex::WorkQueue("PolicyManager", 1);
      listener = new CollectingListener(queue);
      Notification<QueuedChange>::AddListener(listener.Get());
      Publish({9});
      Notification<QueuedChange>::RemoveListener(listener.Get());
      if (c.readd) {
         Notification<QueuedChange>::AddListener(listener.Get());
      }
      OvoTest::CapturedLog log;
      queue->Start();
      // A marker item behind the stale one tells when the queue passed it.
      OvoTest::TestEvent passed;
      queue->Enqueue([&passed] { passed.Raise(); });
      ASSERT_TRUE(passed.WaitFor()) << c.name;
      EXPECT_TRUE(listener->Batches().empty()) << c.name;
      EXPECT_NE(std::string::npos,
                log.Text().find("{change_t=(anonymous namespace)::QueuedChange} Received stale notification. " +
                                c.line))
         << c.name << ": " << log.Text();
      queue->Stop(false);
      Notification<QueuedChange>::RemoveListener(listener.Get());
   }
}

TEST_F(QueueingListenerTest, QueueingAndDequeueingAreLoggedAtTrivia)
{
   Notification<QueuedChange>::AddListener(listener.Get());
   OvoTest::CapturedLog log;
   // Raised before Publish, because the queueing line is written during the publish itself, on
   // this thread.
   OvoTest::RaisedLogLevel trivia(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_TRIVIA);
   queue->Start();
   Publish({1});
   ASSERT_TRUE(listener->handled.WaitFor());
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Queueing a notification of type (anonymous namespace)::QueuedChange "
                                          "into a (anonymous namespace)::CollectingListener"))
      << text;
   EXPECT_NE(std::string::npos, text.find("Dequeueing a notification of type (anonymous namespace)::QueuedChange "
                                          "in a (anonymous namespace)::CollectingListener"))
      << text;
}

TEST_F(QueueingListenerTest, DumpShowsTheListenerAndItsQueue)
{
   Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
   listener->Dump(writer.Get(), 2);
   std::string text = writer->GetString();
   // Position 0 pins the start of the dump, with the indent of 2 passed above. The header shows
   // the literal word change_t, not the type's name, and the queue reports no threads because the
   // fixture has not started it.
   EXPECT_EQ(0u, text.find("  QueueingListener<change_t>\n  object = ")) << text;
   EXPECT_NE(std::string::npos, text.find("\n  _queue\n      _numThreads = 0\n")) << text;
}

using QueueingListenerDeathTest = QueueingListenerTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// gets an alias here.
TEST_F(QueueingListenerDeathTest, ANotificationWithoutAQueueIsFatal)
{
   listener->SetQueue(Ref<Ivex::WorkQueue>());
   Notification<QueuedChange>::AddListener(listener.Get());
   OVO_EXPECT_PANIC(Publish({1}), "ASSERT ovoNotification:");
}

} // namespace
