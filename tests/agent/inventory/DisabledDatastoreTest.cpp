#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/MoRef.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Ivex::Inventory::kLocalHostKey;
using Ivex::Notifications::DsStateChange;
using Lattix::Ref;
using OvoTest::Inventory::FakeClusterManager;
using OvoTest::Inventory::InventoryFixture;
using OvoTest::Inventory::RecordingListener;

constexpr int64_t kSecond = 1000000;
constexpr int64_t kReleaseTimeout = 300 * kSecond;
const std::string kDatastore = "/ulmo/volumes/ds1";

bool WaitUntil(const std::function<bool()>& condition)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// SetDatastoreDisabled on a thread of its own. Should the test stop early,
// the clock is moved on until the call has ended.
class BackgroundCall {
public:
   BackgroundCall(OvoTest::TestClock& clock, const std::function<void()>& call)
      : clock_(clock), result_(std::async(std::launch::async, [call]() {
           OvoTest::YoxThreadContext context;
           call();
        }))
   {
   }
   ~BackgroundCall()
   {
      for (int32_t round = 0; result_.valid() && !IsReady(std::chrono::milliseconds(1)) && round < 10000; ++round) {
         clock_.Advance(kReleaseTimeout);
      }
   }
   BackgroundCall(const BackgroundCall&) = delete;
   BackgroundCall& operator=(const BackgroundCall&) = delete;

   bool IsReady(std::chrono::milliseconds wait = std::chrono::milliseconds(0))
   {
      return result_.wait_for(wait) == std::future_status::ready;
   }
   void Get() { result_.get(); }

private:
   OvoTest::TestClock& clock_;
   std::future<void> result_;
};

// Counts the heartbeat questions; the first heartbeatAnswers of them are
// answered "still heartbeating" (all of them when negative).
class HeartbeatClusterManager : public FakeClusterManager {
public:
   bool IsHeartbeatDatastore(const std::string& path) override
   {
      EXPECT_EQ(kDatastore, path);
      int32_t asked = ++questions;
      int32_t answers = heartbeatAnswers;
      return answers < 0 || asked <= answers;
   }

   std::atomic<int32_t> questions{0};
   std::atomic<int32_t> heartbeatAnswers{0};

protected:
   ~HeartbeatClusterManager() override = default;
};

class DisabledDatastoreTest : public InventoryFixture {
protected:
   DisabledDatastoreTest() : heartbeats_(new HeartbeatClusterManager) { Ivex::Cluster::SetClusterManager(heartbeats_); }

   void SetUp() override
   {
      ASSERT_TRUE(manager_->Start());
      changes_ = Listen<DsStateChange>();
   }

   void MountHere(const std::string& datastoreId)
   {
      Ref<Ivex::Inventory::Datastore> datastore = AddDatastore(datastoreId, Ivex::Inventory::DATASTORE_TYPE_OTHER);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      datastore->hosts.insert(kLocalHostKey);
   }

   std::unique_ptr<BackgroundCall> DisableInBackground()
   {
      return std::make_unique<BackgroundCall>(clock_, [this]() { manager_->SetDatastoreDisabled(kDatastore); });
   }

   // The change types published for the datastore so far, in order, once the
   // update queue has caught up.
   std::vector<int32_t> PublishedTypes()
   {
      Drain();
      std::vector<int32_t> types;
      for (const auto& dispatch : changes_->Dispatches()) {
         for (const Ref<DsStateChange>& change : dispatch.changes) {
            EXPECT_EQ(kDatastore, change->path);
            EXPECT_EQ(0, change->datastoreType.value_or(-1));
            EXPECT_EQ(std::string(), change->headPartitionPath.value_or("unset"));
            types.push_back(change->changeType);
         }
      }
      return types;
   }

   // The caller waits on the datastore's release.
   void AwaitReleaseWait()
   {
      ASSERT_TRUE(WaitUntil([this]() { return clock_.WaitingCount() == 1; }));
      EXPECT_EQ(0, heartbeats_->questions.load());
   }

   // The caller asked its question and pauses on the clock.
   void AwaitPauseAfter(int32_t questions)
   {
      ASSERT_TRUE(WaitUntil([&]() { return heartbeats_->questions.load() == questions && clock_.WaitingCount() == 1; }))
         << "questions " << heartbeats_->questions.load();
   }

   int64_t Now() { return clock_.GetMonotonicTimeMicros(); }

   // Ends the pause that follows the given question: nothing happens until
   // its whole length has passed.
   void EndPause(BackgroundCall& call, int32_t questions, int64_t length)
   {
      AwaitPauseAfter(questions);
      clock_.Advance(length - 1);
      EXPECT_FALSE(call.IsReady(std::chrono::milliseconds(20))) << "pause shorter than " << length;
      EXPECT_EQ(questions, heartbeats_->questions.load()) << "pause shorter than " << length;
      clock_.Advance(1);
   }

   void ExpectQuiesceFault(BackgroundCall& call)
   {
      ASSERT_TRUE(call.IsReady(std::chrono::seconds(10)));
      try {
         call.Get();
         ADD_FAILURE() << "the disabling did not fail";
      } catch (const Zeb::Fault::QuiesceDatastoreIOForHAFailed::Exception& failure) {
         auto* fault = static_cast<Zeb::Fault::QuiesceDatastoreIOForHAFailed*>(failure.GetFault());
         EXPECT_EQ(Zeb::Datastore::GetStaticType()->GetName(), fault->GetTypeField());
         EXPECT_EQ(kDatastore, fault->GetName());
         ASSERT_NE(nullptr, fault->GetHost());
         EXPECT_EQ("host-own", fault->GetHost()->GetId());
         EXPECT_EQ(Zeb::HostSystem::GetStaticType()->GetName(), fault->GetHost()->GetManagedType()->GetName());
         EXPECT_EQ("host-own", fault->GetHostName());
         ASSERT_NE(nullptr, fault->GetDs());
         EXPECT_EQ("datastore-1", fault->GetDs()->GetId());
         EXPECT_EQ(Zeb::Datastore::GetStaticType()->GetName(), fault->GetDs()->GetManagedType()->GetName());
         EXPECT_EQ(kDatastore, fault->GetDsName());
      }
      // The mark went with the failure, announced by an "enabled" change.
      EXPECT_FALSE(manager_->IsDatastoreDisabled(kDatastore));
      EXPECT_EQ((std::vector<int32_t>{DsStateChange::Disabled, DsStateChange::Enabled}), PublishedTypes());
   }

   OvoTest::RaisedLogLevel level_{Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log_;
   Ref<HeartbeatClusterManager> heartbeats_;
   Ref<RecordingListener<DsStateChange>> changes_;
};

// A datastore this host does not have is marked without waiting; the mark
// ends with an unmark or, by itself, 900 seconds later.
TEST_F(DisabledDatastoreTest, DatastoreNotMountedHereStaysDisabledUntilUnmarkOrTimeout)
{
   struct Case {
      const char* name;
      bool known;
      bool explicitUnmark;
   };
   const Case cases[] = {
      {"unknown datastore, automatic unmark", false, false},
      {"mounted on another host only, automatic unmark", true, false},
      {"unknown datastore, explicit unmark", false, true},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      if (test.known) {
         Ref<Ivex::Inventory::Datastore> datastore = AddDatastore(kDatastore, Ivex::Inventory::DATASTORE_TYPE_OTHER);
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         datastore->hosts.insert("host-2");
      }
      const size_t published = PublishedTypes().size();
      const int64_t start = Now();

      manager_->SetDatastoreDisabled(kDatastore);

      EXPECT_TRUE(manager_->IsDatastoreDisabled(kDatastore));
      EXPECT_NE(std::string::npos,
                log_.Text().find("Datastore (" + kDatastore + ") does not exist or is not mounted to the local host"));
      EXPECT_EQ(published, PublishedTypes().size()) << "no disabled change without a local mount";
      EXPECT_EQ(0, heartbeats_->questions.load());

      clock_.Advance(899 * kSecond);
      EXPECT_TRUE(manager_->IsDatastoreDisabled(kDatastore));
      if (test.explicitUnmark) {
         manager_->UnmarkDatastoreDisabled(kDatastore);
      } else {
         clock_.Advance(start + 900 * kSecond - Now());
      }
      EXPECT_FALSE(manager_->IsDatastoreDisabled(kDatastore));
      std::vector<int32_t> types = PublishedTypes();
      ASSERT_EQ(published + 1, types.size());
      EXPECT_EQ(DsStateChange::Enabled, types.back());

      // An unmarked datastore's timer is gone with its mark.
      const size_t logged = log_.Text().size();
      clock_.Advance(900 * kSecond);
      EXPECT_EQ(std::string::npos, log_.Text().find("not disabled. Do nothing", logged));
      EXPECT_EQ(published + 1, PublishedTypes().size());
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->datastores.clear();
      }
   }
}

TEST_F(DisabledDatastoreTest, MarkingTwiceOrUnmarkingAnUnmarkedDatastoreChangesNothing)
{
   manager_->UnmarkDatastoreDisabled(kDatastore);
   EXPECT_NE(std::string::npos, log_.Text().find("Datastore (" + kDatastore + ") not disabled. Do nothing"));
   EXPECT_TRUE(PublishedTypes().empty());

   manager_->SetDatastoreDisabled(kDatastore);
   Ref<YoxMutex> ownLock;
   {
      YoxMutex::ScopedLock hold(manager_->disabledDsLock.Get());
      ASSERT_EQ(1u, manager_->disabledDatastores.count(kDatastore));
      ownLock = manager_->disabledDatastores[kDatastore];
      EXPECT_EQ(1u, manager_->disabledDsAux.count(kDatastore));
   }
   // Every "/" of the id becomes "-" in the name of the datastore's own lock.
   EXPECT_EQ("DisabledDsLock#-ulmo-volumes-ds1", ownLock->GetName());
   EXPECT_EQ(2, ownLock->GetRank());

   MountHere(kDatastore);
   manager_->SetDatastoreDisabled(kDatastore);
   EXPECT_NE(std::string::npos, log_.Text().find("Datastore (" + kDatastore + ") is already disabled. Do nothing"));
   EXPECT_EQ(0u, clock_.WaitingCount());
   YoxMutex::ScopedLock hold(manager_->disabledDsLock.Get());
   EXPECT_EQ(ownLock.Get(), manager_->disabledDatastores[kDatastore].Get());
}

// A release notified while the caller waits ends the wait; the call returns
// one second later and the datastore stays disabled.
TEST_F(DisabledDatastoreTest, ReleaseDuringTheWaitReturnsOneSecondLater)
{
   MountHere(kDatastore);
   std::unique_ptr<BackgroundCall> call = DisableInBackground();
   AwaitReleaseWait();
   EXPECT_TRUE(manager_->IsDatastoreDisabled(kDatastore));
   EXPECT_EQ(std::vector<int32_t>{DsStateChange::Disabled}, PublishedTypes());

   clock_.Advance(10 * kSecond);
   EXPECT_FALSE(call->IsReady());
   manager_->NotifyDatastoreReleased(kDatastore);
   EXPECT_NE(std::string::npos, log_.Text().find("Notify lock on the disabled datastore (" + kDatastore + ")"));

   EndPause(*call, 1, kSecond);
   ASSERT_TRUE(call->IsReady(std::chrono::seconds(10)));
   EXPECT_NO_THROW(call->Get());

   EXPECT_TRUE(manager_->IsDatastoreDisabled(kDatastore));
   EXPECT_EQ(std::vector<int32_t>{DsStateChange::Disabled}, PublishedTypes());
}

// A release of a datastore nobody disabled, or before the caller waits, is
// not remembered.
TEST_F(DisabledDatastoreTest, ReleaseOfADatastoreNotDisabledIsOnlyLogged)
{
   manager_->NotifyDatastoreReleased(kDatastore);
   EXPECT_NE(std::string::npos, log_.Text().find("Notify datastore (" + kDatastore + ") locally"));
   EXPECT_EQ(std::string::npos, log_.Text().find("Notify lock on the disabled datastore"));
   EXPECT_FALSE(manager_->IsDatastoreDisabled(kDatastore));
}

TEST_F(DisabledDatastoreTest, NoReleaseWithinThreeHundredSecondsFailsAndUnmarks)
{
   MountHere(kDatastore);
   std::unique_ptr<BackgroundCall> call = DisableInBackground();
   AwaitReleaseWait();
   clock_.Advance(kReleaseTimeout - 1);
   EXPECT_FALSE(call->IsReady(std::chrono::milliseconds(20)));
   clock_.Advance(1);
   ExpectQuiesceFault(*call);
   EXPECT_EQ(0, heartbeats_->questions.load());
   EXPECT_NE(std::string::npos, log_.Text().find("Timeout waiting for datastore (" + kDatastore + ") to be released"));

   // The mark's own timer went with it, and the datastore can be disabled anew.
   clock_.Advance(900 * kSecond);
   EXPECT_EQ(std::string::npos, log_.Text().find("not disabled. Do nothing"));
   std::unique_ptr<BackgroundCall> again = DisableInBackground();
   AwaitReleaseWait();
   manager_->NotifyDatastoreReleased(kDatastore);
   AwaitPauseAfter(1);
   clock_.Advance(kSecond);
   ASSERT_TRUE(again->IsReady(std::chrono::seconds(10)));
   EXPECT_NO_THROW(again->Get());
   EXPECT_TRUE(manager_->IsDatastoreDisabled(kDatastore));
}

// After the release the datastore must also leave the heartbeat datastores
// within what is left of the 300 seconds: the caller asks, then polls at
// most five times with doubling pauses that add up to no more than that.
TEST_F(DisabledDatastoreTest, HeartbeatDatastoreIsPolledWithinTheReleaseTimeout)
{
   struct Case {
      const char* name;
      // Since the wait began.
      int64_t releasedAfter;
      // Questions answered "still heartbeating"; negative: all.
      int32_t heartbeatAnswers;
      int32_t questions;
      bool succeeds;
   };
   const Case cases[] = {
      {"no heartbeat datastore", 100 * kSecond, 0, 1, true},
      {"freed after two pauses", 100 * kSecond, 3, 4, true},
      {"freed at the last poll", 100 * kSecond, 5, 6, true},
      {"still heartbeating after five pauses", 100 * kSecond, -1, 6, false},
      {"31 microseconds left", kReleaseTimeout - 31, -1, 6, false},
      {"30 microseconds left", kReleaseTimeout - 30, -1, 1, false},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      Drain();
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->datastores.clear();
      }
      changes_->Uninstall();
      changes_ = Listen<DsStateChange>();
      MountHere(kDatastore);
      heartbeats_->questions = 0;
      heartbeats_->heartbeatAnswers = test.heartbeatAnswers;
      const size_t logged = log_.Text().size();

      std::unique_ptr<BackgroundCall> call = DisableInBackground();
      AwaitReleaseWait();
      const int64_t waitStart = Now();
      clock_.Advance(test.releasedAfter);
      manager_->NotifyDatastoreReleased(kDatastore);

      const int64_t interval = (waitStart + kReleaseTimeout - Now()) / 31;
      for (int32_t asked = 1; asked <= test.questions; ++asked) {
         bool heartbeating = test.heartbeatAnswers < 0 || asked <= test.heartbeatAnswers;
         if (!heartbeating) {
            // Freed: the one-second pause before the call returns.
            EndPause(*call, asked, kSecond);
            break;
         }
         if (asked == 1) {
            ASSERT_TRUE(WaitUntil([&]() { return heartbeats_->questions.load() >= 1; }));
            if (test.questions == 1) {
               break;
            }
            continue;
         }
         EndPause(*call, asked, interval << (asked - 2));
      }
      if (test.succeeds) {
         ASSERT_TRUE(call->IsReady(std::chrono::seconds(10)));
         EXPECT_NO_THROW(call->Get());
         EXPECT_TRUE(manager_->IsDatastoreDisabled(kDatastore));
         EXPECT_EQ(std::vector<int32_t>{DsStateChange::Disabled}, PublishedTypes());
         manager_->UnmarkDatastoreDisabled(kDatastore);
      } else {
         ExpectQuiesceFault(*call);
         EXPECT_NE(std::string::npos, log_.Text().find("Datastore (" + kDatastore + ") still used for HB", logged));
         EXPECT_LE(Now(), waitStart + kReleaseTimeout);
      }
      EXPECT_EQ(test.questions, heartbeats_->questions.load());
   }
}

} // namespace
