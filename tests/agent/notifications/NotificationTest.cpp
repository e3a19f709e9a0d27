/*
 * Pins down how listeners are registered, called and removed for one notification type, and which
 * misuses end the process. Handlers append their calls and their added and removed hooks to the
 * fixture's journal, and the tests compare that journal with the expected sequence. The listener
 * list belongs to the change type and outlives a single test, so the fixture takes its handlers
 * off again. Logging is checked through a captured log, and fatal cases through expected panics.
 */
#include "agent/notifications/Notification.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/YoxMutex.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using Ivex::Notifications::Notification;
using Ivex::Notifications::NotificationHandler;
using Lattix::Ref;

class TestChange : public Lattix::ObjectImpl {
public:
   explicit TestChange(int value) : value(value) {}
   const int value;
};

// A type no test registers for before its own test body.
class UnusedChange : public Lattix::ObjectImpl {};

// Records every call in a shared journal; the action runs inside Handle.
class RecordingHandler : public NotificationHandler<TestChange>, public Lattix::ObjectImpl {
public:
   RecordingHandler(const std::string& name, std::vector<std::string>& journal) : name_(name), journal_(journal) {}

   void Handle(const Notification<TestChange>* notification) override
   {
      std::string entry = name_ + ":";
      for (const Ref<TestChange>& change : notification->changes) {
         entry += std::to_string(change->value);
      }
      // Written before the action runs, so entries the action causes come after it, and it remains
      // even when the action throws. Values are joined without a separator: records 1, 2 and 3
      // give "name:123".
      journal_.push_back(entry);
      if (action) {
         action(notification);
      }
   }
   void OnListenerAdded() override { journal_.push_back(name_ + " added"); }
   void OnListenerRemoved() override { journal_.push_back(name_ + " removed"); }

   std::function<void(const Notification<TestChange>*)> action;
   // Set to true by the destructor when not null; the bool it points to must outlive the handler.
   bool* destroyed = nullptr;

protected:
   ~RecordingHandler() override
   {
      if (destroyed != nullptr) {
         *destroyed = true;
      }
   }

private:
   std::string name_;
   // A reference, so the journal must outlive the handler: the removed hook may still write to it
   // during TearDown.
   std::vector<std::string>& journal_;
};

// Puts the values into one notification, so a listener gets them in a single call. Handlers run
// before this returns, which lets a test read the journal right away, and an exception that leaves
// Dispatch reaches the caller.
void Publish(std::vector<int> values)
{
   std::vector<Ref<TestChange>> changes;
   for (int value : values) {
      changes.emplace_back(new TestChange(value));
   }
   Ref<Notification<TestChange>> notification(new Notification<TestChange>(changes.begin(), changes.end()));
   notification->Dispatch();
}

class NotificationTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      ASSERT_TRUE(Ivex::Notifications::InitModule());
   }

   void TearDown() override
   {
      // Handlers that were not registered, or were removed by the test itself, merely answer false
      // here, so the result is ignored.
      for (const Ref<RecordingHandler>& handler : handlers_) {
         Notification<TestChange>::RemoveListener(handler.Get());
      }
   }

   RecordingHandler* MakeHandler(const std::string& name)
   {
      // The vector may reallocate as it grows, but that moves only the Refs; pointers returned
      // earlier stay valid as long as the fixture holds the handlers.
      handlers_.emplace_back(new RecordingHandler(name, journal));
      return handlers_.back().Get();
   }

   // Declared before handlers_, so it is destroyed after them and their references to it stay
   // valid.
   std::vector<std::string> journal;

private:
   std::vector<Ref<RecordingHandler>> handlers_;
};

TEST_F(NotificationTest, ListenersAreCalledInRegistrationOrderWithEveryRecord)
{
   RecordingHandler* first = MakeHandler("first");
   RecordingHandler* second = MakeHandler("second");
   // Registered in the opposite order to creation, so the expected journal can only come from
   // registration order.
   EXPECT_TRUE(Notification<TestChange>::AddListener(second));
   EXPECT_TRUE(Notification<TestChange>::AddListener(first));
   Publish({1, 2, 3});
   Publish({4});
   EXPECT_EQ((std::vector<std::string>{"second added", "first added", "second:123", "first:123", "second:4",
                                       "first:4"}),
             journal);
}

TEST_F(NotificationTest, ASecondRegistrationIsRefusedAndRemovingAStrangerAnswersFalse)
{
   RecordingHandler* handler = MakeHandler("h");
   RecordingHandler* stranger = MakeHandler("s");
   OvoTest::CapturedLog log;
   EXPECT_TRUE(Notification<TestChange>::AddListener(handler));
   EXPECT_FALSE(Notification<TestChange>::AddListener(handler));
   EXPECT_EQ(1u, Notification<TestChange>::GetListenerCount());
   EXPECT_FALSE(Notification<TestChange>::RemoveListener(stranger));
   EXPECT_TRUE(Notification<TestChange>::RemoveListener(handler));
   EXPECT_FALSE(Notification<TestChange>::RemoveListener(handler));
   EXPECT_EQ(0u, Notification<TestChange>::GetListenerCount());
   // The refused registration and the two failed removals ran no hook.
   EXPECT_EQ((std::vector<std::string>{"h added", "h removed"}), journal);

   std::string text = log.Text();
   const std::string added = "Adding listener of type (anonymous namespace)::TestChange: "
                             "(anonymous namespace)::RecordingHandler (listeners = 1)";
   const std::string removed = "Removing listener of type (anonymous namespace)::TestChange: "
                               "(anonymous namespace)::RecordingHandler (listeners = 0)";
   EXPECT_NE(std::string::npos, text.find(added)) << text;
   EXPECT_NE(std::string::npos, text.find(removed)) << text;
   // Finding the same position from both ends means the line occurs exactly once, so the refused
   // calls logged no second one.
   EXPECT_EQ(text.find(added), text.rfind(added)) << text;
   EXPECT_EQ(text.find(removed), text.rfind(removed)) << text;
}

TEST_F(NotificationTest, DispatchWithoutListenersReturns)
{
   // UnusedChange has a listener list of its own, so handlers registered for TestChange do not
   // matter here.
   Ref<Notification<UnusedChange>> notification(new Notification<UnusedChange>(Ref<UnusedChange>(new UnusedChange)));
   notification->Dispatch();
   EXPECT_FALSE(notification->isCompleteState);
   EXPECT_EQ(1u, notification->changes.size());
   EXPECT_EQ(0u, Notification<UnusedChange>::GetListenerCount());
}

TEST_F(NotificationTest, AHandlerThatRemovesItselfIsCalledOnceAndOutlivesTheDispatch)
{
   bool destroyed = false;
   // Not made with MakeHandler, because the fixture would then hold a Ref and the handler could
   // not be destroyed within the test.
   Ref<RecordingHandler> self(new RecordingHandler("self", journal));
   self->destroyed = &destroyed;
   RecordingHandler* other = MakeHandler("other");
   RecordingHandler* raw = self.Get();
   // Captures the raw pointer: a Ref stored in the handler's own action would form a cycle and
   // keep it alive forever.
   raw->action = [raw, &destroyed, this](const Notification<TestChange>*) {
      EXPECT_TRUE(Notification<TestChange>::RemoveListener(raw));
      // The list has let go by now, so "alive" shows that the running dispatch holds the handler
      // by itself.
      journal.push_back(destroyed ? "gone" : "alive");
   };
   Notification<TestChange>::AddListener(raw);
   Notification<TestChange>::AddListener(other);
   // From here on the registration is what keeps the handler alive.
   self = nullptr;
   EXPECT_FALSE(destroyed);

   Publish({7});
   // The dispatch's own hold ends with it, so the handler is gone once Publish returns. The other
   // handler was still called in that round, although the list had changed under it.
   EXPECT_TRUE(destroyed);
   Publish({8});
   EXPECT_EQ((std::vector<std::string>{"self added", "other added", "self:7", "self removed", "alive", "other:7",
                                       "other:8"}),
             journal);
}

TEST_F(NotificationTest, ListenersAddedDuringADispatchWaitForTheNextOne)
{
   RecordingHandler* late = MakeHandler("late");
   RecordingHandler* early = MakeHandler("early");
   // Registers while the dispatch is already running: "late added" appears in the journal, but no
   // "late:1" follows it.
   early->action = [late](const Notification<TestChange>*) { Notification<TestChange>::AddListener(late); };
   Notification<TestChange>::AddListener(early);
   Publish({1});
   // Without the action, the second publication makes no further attempt to register the handler.
   early->action = nullptr;
   Publish({2});
   EXPECT_EQ((std::vector<std::string>{"early added", "early:1", "late added", "early:2", "late:2"}), journal);
}

TEST_F(NotificationTest, OtherExceptionsReachThePublisher)
{
   RecordingHandler* thrower = MakeHandler("thrower");
   RecordingHandler* after = MakeHandler("after");
   thrower->action = [](const Notification<TestChange>*) { throw std::runtime_error("not the framework's"); };
   Notification<TestChange>::AddListener(thrower);
   Notification<TestChange>::AddListener(after);
   // The first handler's exception ends the dispatch, so the journal has no entry for the second.
   // Exceptions of the framework's own type are treated differently, as a death test below shows.
   EXPECT_THROW(Publish({1}), std::runtime_error);
   EXPECT_EQ((std::vector<std::string>{"thrower added", "after added", "thrower:1"}), journal);
}

TEST_F(NotificationTest, EachDispatchIsLoggedAtTrivia)
{
   // Registered before the log is captured, so the captured text starts with the first
   // publication.
   Notification<TestChange>::AddListener(MakeHandler("h"));
   OvoTest::CapturedLog log;
   {
      Publish({1});
      EXPECT_EQ(std::string::npos, log.Text().find("Dispatching")) << log.Text();
   }
   // The first publication left no dispatch line at the default level; with the level raised, the
   // second one must.
   OvoTest::RaisedLogLevel trivia(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_TRIVIA);
   Publish({2});
   EXPECT_NE(std::string::npos,
             log.Text().find("Dispatching a notification of type "
                             "Ivex::Notifications::Notification<(anonymous namespace)::TestChange> to a listener of "
                             "type (anonymous namespace)::RecordingHandler"))
      << log.Text();
}

TEST_F(NotificationTest, TheModuleAnnouncesItsSetUp)
{
   OvoTest::CapturedLog log;
   Ref<Lattix::Service::Logger> logger = Lattix::Service::CreateLogger("Notifications");
   OvoTest::RaisedLogLevel verbose(logger.Get(), Lattix::Service::LOG_VERBOSE);
   // SetUp has already set the module up; a repeated call still succeeds and logs its line again.
   EXPECT_TRUE(Ivex::Notifications::InitModule());
   EXPECT_NE(std::string::npos, log.Text().find("Setting up the notifications subsystem")) << log.Text();
}

using NotificationDeathTest = NotificationTest;

TEST_F(NotificationDeathTest, AFrameworkExceptionFromAListenerEndsTheProcessAfterItsLine)
{
   RecordingHandler* thrower = MakeHandler("thrower");
   RecordingHandler* after = MakeHandler("after");
   thrower->action = [](const Notification<TestChange>*) { throw Lattix::InvalidArgumentException("bad record"); };
   // Reached only if the dispatch went on: the child would then end with 0, which is no death.
   after->action = [](const Notification<TestChange>*) { _exit(0); };
   Notification<TestChange>::AddListener(thrower);
   Notification<TestChange>::AddListener(after);
   // The pattern asks for the listener's log line first and the assertion after it; the group with
   // the newline lets the match run across the lines between them.
   OVO_EXPECT_PANIC(Publish({1}),
                    "Listener \\(anonymous namespace\\)::RecordingHandler threw exception: .*bad record"
                    "(.|\n)*ASSERT ovoNotification:");
}

TEST_F(NotificationDeathTest, PublishingWhileHoldingANamedMutexIsFatal)
{
   // Rank 7 lies above the rank 3 under which registering is allowed, so lock order is not what
   // fails. The expected text names the notification module's assertion and not the mutex's.
   Ref<YoxMutex> moduleLock(new YoxMutex("InventoryLock", 7));
   OVO_EXPECT_PANIC(
      {
         YoxMutex::ScopedLock hold(moduleLock.Get());
         Publish({1});
      },
      "ASSERT ovoNotification:");
}

TEST_F(NotificationDeathTest, GetChangeRequiresExactlyOneRecord)
{
   std::vector<Ref<TestChange>> two = {Ref<TestChange>(new TestChange(1)), Ref<TestChange>(new TestChange(2))};
   Ref<Notification<TestChange>> single(new Notification<TestChange>(two.front()));
   EXPECT_EQ(1, single->GetChange()->value);
   Ref<Notification<TestChange>> pair(new Notification<TestChange>(two.begin(), two.end()));
   // With two records there is no single one to return, so the call asserts instead of picking the
   // first.
   OVO_EXPECT_PANIC(pair->GetChange(), "ASSERT ovoNotification:");
}

TEST_F(NotificationDeathTest, TheListMutexRanksBelowModuleLocksOfRankThree)
{
   RecordingHandler* handler = MakeHandler("h");
   // A mutex may be taken only while those held rank higher. Adding and removing work under rank 3
   // and fail under rank 2, which fixes where the list's mutex may stand.
   Ref<YoxMutex> rankThree(new YoxMutex("datastoreLock", 3));
   {
      YoxMutex::ScopedLock hold(rankThree.Get());
      EXPECT_TRUE(Notification<TestChange>::AddListener(handler));
      EXPECT_TRUE(Notification<TestChange>::RemoveListener(handler));
   }
   Ref<YoxMutex> rankTwo(new YoxMutex("DisabledDsLock", 2));
   // Here the failing assertion is the mutex's own rank check, so the pattern names its source
   // file.
   OVO_EXPECT_PANIC(
      {
         YoxMutex::ScopedLock hold(rankTwo.Get());
         Notification<TestChange>::AddListener(handler);
      },
      "ASSERT common/YoxMutex\\.cpp:");
}

// Without the fixture: the module is not set up in this process's child.
TEST(NotificationBeforeSetUpDeathTest, RegisteringBeforeTheModuleIsSetUpIsFatal)
{
   // A fresh process, whatever ran before in this one.
   std::string savedStyle = GTEST_FLAG_GET(death_test_style);
   // In this style the child runs the test program anew instead of continuing from a fork, so it
   // does not inherit the set-up done by earlier tests in this process.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   OvoTest::CommonTestApp::Get();
   std::vector<std::string> journal;
   Ref<RecordingHandler> handler(new RecordingHandler("h", journal));
   OVO_EXPECT_PANIC(Notification<TestChange>::AddListener(handler.Get()), "ASSERT ovoNotification:");
   // The flag is global to the process, so the former style is put back for the tests that follow.
   GTEST_FLAG_SET(death_test_style, savedStyle);
}

} // namespace
