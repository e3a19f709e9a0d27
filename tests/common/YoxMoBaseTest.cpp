/*
 * Checks YoxMoBase through TestServedObject: the mutex made on demand, nested holds, recorded
 * changes and their counters, shortened property paths, cache flags and the rules whose breach
 * panics. Changes are recorded under the object's lock and flushed by the outermost unlock. They
 * count only while the server is marked as started, a static setting that TearDown clears for the
 * next test. Published totals live on between objects, so the counter tests compare values taken
 * before and after a change.
 */
#include "common/YoxMoBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "common/YoxMutex.h"
#include "common/YoxPlexo.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StaticInit.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/posix/ThreadId.h"
#include "lattix/system/ThreadState.h"
#include "plexo/schema/Pandl/zeb.h"
#include "profiling/YoxProfiler.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestServedObject.h"
#include "tests/support/ThreadMarkers.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Lattix::Ref;
using OvoTest::Eventually;
using OvoTest::MarkersOf;
using OvoTest::TestServedObject;

// Returning a Ref keeps the object alive in one-line uses such as NewTask("unheld")->Unlock(),
// where the temporary lasts until the end of the statement.
Ref<TestServedObject> NewTask(const std::string& id)
{
   return Ref<TestServedObject>(new TestServedObject(Zeb::Task::GetStaticType(), id));
}

// The published total of a counter, what this thread added merged first.
int64_t PublishedCount(const std::string& name)
{
   YoxProfiler::GetProcessStatsBuilder();
   Ref<Lattix::PerfCounter::PublishedAccumulator> published =
      Lattix::PerfCounter::GetPublishedAccumulatorMap()->Find(name);
   // A counter that nobody has touched yet may be absent from the map and then reads as 0, so a
   // first change shows as 0 to 1. The cast is unchecked: the name has to belong to an LwCounter.
   return published.IsNull() ? 0 : static_cast<Lattix::PerfCounter::LwCounter*>(published->GetInner())->GetTotal();
}

class YoxMoBaseTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }
   void TearDown() override { YoxPlexo::SetServerStarted(false); }
};

TEST_F(YoxMoBaseTest, TheMutexIsNamedAfterTheReferenceAndMadeOnce)
{
   struct Case {
      Plexo::Type* type;
      std::string id;
      int32_t rank;
      bool mutexFlag;
      std::string name;
   };
   const Case cases[] = {
      {Zeb::Task::GetStaticType(), "x", 1, false, "YoxMoMutexed(zeb.Task)#x"},
      {Zeb::HostSystem::GetStaticType(), "host-12", 7, true, "YoxMoMutexed(zeb.HostSystem)#host-12"},
   };
   for (const Case& c : cases) {
      Ref<TestServedObject> object(new TestServedObject(c.type, c.id, c.rank, c.mutexFlag));
      YoxMutex* mutex = object->GetMutex();
      EXPECT_EQ(c.name, mutex->GetName());
      EXPECT_EQ(c.rank, mutex->GetRank());
      // The owner flag is the reverse of the flag given to the object: false leads to 1 and true
      // to 0.
      EXPECT_EQ(c.mutexFlag ? 0 : 1, mutex->GetOwnerFlag()) << c.name;
      EXPECT_EQ(mutex, object->GetMutex());
   }
}

TEST_F(YoxMoBaseTest, ThreadsAskingAtOnceEndWithOneMutex)
{
   Ref<TestServedObject> object = NewTask("raced");
   // Holds the threads back until all four exist, so that their first calls of GetMutex fall as
   // close together as possible.
   std::atomic<bool> go{false};
   YoxMutex* seen[4] = {};
   std::thread threads[4];
   for (int i = 0; i < 4; ++i) {
      // The index is copied, since the loop changes it while the thread is starting. Each thread
      // writes its own slot, and the joins below make the slots readable without a lock.
      threads[i] = std::thread([&, i] {
         while (!go.load()) {
         }
         seen[i] = object->GetMutex();
      });
   }
   go = true;
   for (std::thread& thread : threads) {
      thread.join();
   }
   for (YoxMutex* mutex : seen) {
      EXPECT_EQ(seen[0], mutex);
   }
}

// Two locks and one change are followed by two unlocks. The first leaves 0 flushes and 1 pending
// change; the second makes 1 flush that sees this change and leaves 0 pending.
TEST_F(YoxMoBaseTest, ANestedHoldFlushesOnceOnTheOutermostUnlock)
{
   // Without this the change would not be recorded and the flush would have nothing to show.
   YoxPlexo::SetServerStarted(true);
   for (bool writer : {true, false}) {
      Ref<TestServedObject> object = NewTask(writer ? "nested-w" : "nested-r");
      std::function<void()> lock = [&] { writer ? object->LockWrite() : object->LockRead(); };
      lock();
      lock();
      object->RecordAssign("info.state");
      object->Unlock();
      EXPECT_EQ(0, object->flushes);
      EXPECT_EQ(1u, object->GetPendingChangeCount());
      // Holds in the round that used LockRead too: a read hold also counts as a write hold.
      EXPECT_TRUE(object->IsWriteLocked());
      object->Unlock();
      EXPECT_EQ(1, object->flushes);
      EXPECT_EQ(1u, object->changesAtLastFlush);
      EXPECT_EQ(0u, object->GetPendingChangeCount());
      EXPECT_TRUE(object->IsNotLocked());
   }
}

TEST_F(YoxMoBaseTest, TheHolderAloneSeesTheLockAndOthersWaitForIt)
{
   Ref<TestServedObject> object = NewTask("contended");
   // The read form is chosen on purpose: the other thread also asks to read and still has to wait,
   // so readers exclude one another.
   object->LockRead();
   struct Seen {
      bool read;
      bool write;
      bool notLocked;
   };
   // The queries answer for the calling thread, so the holder's view is taken here and the other
   // view inside the waiter.
   Seen holder{object->IsReadLocked(), object->IsWriteLocked(), object->IsNotLocked()};
   Seen other{};
   std::atomic<int64_t> threadId{0};
   std::atomic<bool> acquired{false};
   std::thread waiter([&] {
      OvoTest::YoxThreadContext context;
      other = Seen{object->IsReadLocked(), object->IsWriteLocked(), object->IsNotLocked()};
      // Published before the lock is asked for, so the test can look up this thread's markers
      // while it is blocked.
      threadId = Lattix::System::GetCurrentThreadId();
      object->LockRead();
      acquired = true;
      object->Unlock();
   });
   const std::string locking = "LOCKING_YOX_MUTEX::YoxMoMutexed(zeb.Task)#contended";
   // An id of 0 means the waiter hasn't got that far. Once the marker shows it at the mutex, the
   // unset flag below means that it is blocked and not merely late.
   ASSERT_TRUE(Eventually([&] { return threadId != 0 && MarkersOf(threadId).count(locking) == 1; }));
   EXPECT_FALSE(acquired);
   // Has to come before the join, because the waiter can't finish while this thread holds the
   // lock.
   object->Unlock();
   waiter.join();
   EXPECT_TRUE(acquired);
   EXPECT_TRUE(holder.read && holder.write && !holder.notLocked);
   EXPECT_TRUE(!other.read && !other.write && other.notLocked);
}

TEST_F(YoxMoBaseTest, ChangesAreRecordedAndCountedOnlyOnceTheServerHasStarted)
{
   const std::string name = "/InventoryStats/PropertyStats/RecordAssign";
   // The change is made to value[7].key but counted under value[].key, so all elements of the
   // array share one counter.
   const std::string perPath = name + "/Class='zeb.Task'/PropertyPath='value[].key'/Count";
   for (bool started : {false, true}) {
      YoxPlexo::SetServerStarted(started);
      Ref<TestServedObject> object = NewTask(started ? "counted" : "uncounted");
      // Both totals are read before the change, as earlier tests may have raised them already.
      int64_t pathBefore = PublishedCount(perPath);
      int64_t totalBefore = PublishedCount(name + "/Count");
      object->LockWrite();
      object->RecordAssign("value[7].key");
      EXPECT_EQ(started ? 1u : 0u, object->GetPendingChangeCount());
      object->Unlock();
      EXPECT_EQ(started ? 1u : 0u, object->changesAtLastFlush);
      // One change raises the counter of its path and the total over all paths by one each; before
      // the server has started, neither moves.
      EXPECT_EQ(pathBefore + (started ? 1 : 0), PublishedCount(perPath)) << started;
      EXPECT_EQ(totalBefore + (started ? 1 : 0), PublishedCount(name + "/Count")) << started;
   }
}

TEST_F(YoxMoBaseTest, EachChangeKindIsCountedUnderItsOwnName)
{
   struct Case {
      std::function<void(TestServedObject&)> record;
      std::string counter;
   };
   const std::string prefix = "/InventoryStats/PropertyStats/";
   const Case cases[] = {
      {[](TestServedObject& o) { o.RecordAdd("value[1]"); },
       prefix + "RecordAdd/Class='zeb.Task'/PropertyPath='value[]'/Count"},
      {[](TestServedObject& o) { o.RecordRemove("value[2]"); },
       prefix + "RecordRemove/Class='zeb.Task'/PropertyPath='value[]'/Count"},
      {[](TestServedObject& o) { o.RecordAssign("info"); },
       prefix + "RecordAssign/Class='zeb.Task'/PropertyPath='info'/Count"},
   };
   YoxPlexo::SetServerStarted(true);
   Ref<TestServedObject> object = NewTask("kinds");
   for (const Case& c : cases) {
      // Add and remove share the path value[] but not the counter, so a kind counted under the
      // wrong name would leave its own total unchanged.
      int64_t before = PublishedCount(c.counter);
      object->LockWrite();
      c.record(*object);
      object->Unlock();
      EXPECT_EQ(before + 1, PublishedCount(c.counter)) << c.counter;
   }
}

TEST_F(YoxMoBaseTest, CountedPathsLoseTheirSelectors)
{
   struct Case {
      std::string path;
      std::string counted;
   };
   // What stands between a "[" and the first "]" behind it is dropped. In a[x[y]z] the first "]"
   // follows y, so x[y goes and z] stays. A "[" that is never closed is left as it is, along with
   // the text after it.
   const Case cases[] = {
      {"host[a].config[b].name", "host[].config[].name"},
      {"vm[key].state", "vm[].state"},
      {"a[1][2]", "a[][]"},
      // The next "[" is looked for one character after the previous one.
      {"a[x[y]z]", "a[]z]"},
      {"a[b", "a[b"},
      {"a[b].c[d", "a[].c[d"},
      {"plain.path", "plain.path"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.counted, YoxMoBase::GetCountedPropertyPath(c.path)) << c.path;
   }
}

TEST_F(YoxMoBaseTest, ThePropertyCacheFollowsTheSettingAndTheWish)
{
   // ovo.cfg has no "yoxd/enablePropCache".
   EXPECT_TRUE(YoxMoBase::IsPropCacheEnabled());
   // With the setting on, the wish alone decides, and it decides for reads and writes alike.
   for (bool wish : {true, false}) {
      Ref<TestServedObject> object(new TestServedObject(Zeb::Task::GetStaticType(), "cache", 1, false, wish));
      EXPECT_EQ(wish, object->IsCacheOnRead());
      EXPECT_EQ(wish, object->IsCacheValuesOnWrite());
      EXPECT_EQ(YoxMoBase::CREATED, object->GetRegistrationState());
   }
}

TEST_F(YoxMoBaseTest, BrokenLockAndStateRulesAreFatal)
{
   // The bodies are plain function pointers, so their lambdas can't capture anything and make the
   // objects they need themselves.
   struct Case {
      const char* name;
      void (*body)();
      const char* expected;
   };
   const Case cases[] = {
      {"unlock without holding", [] { NewTask("unheld")->Unlock(); }, "ASSERT common/YoxMoBase.cpp:[0-9]+"},
      {"upgrade", [] { NewTask("upgrade")->TryUpgrade(); }, "NOT_IMPLEMENTED common/YoxMoBase.cpp:[0-9]+"},
      {"destroyed while not registered", [] { NewTask("unregistered")->NotifyDestroyed(); },
       "ASSERT common/YoxMoBase.cpp:[0-9]+"},
      {"mutex without a reference",
       [] { Ref<TestServedObject>(new TestServedObject(nullptr, "typeless"))->GetMutex(); },
       "ASSERT common/YoxMoBase.cpp:[0-9]+"},
      {"unknown change code",
       [] {
          // Changes are ignored until the server has started, so this and the write lock come
          // first; the code 7 is then the one thing wrong with the call.
          YoxPlexo::SetServerStarted(true);
          Ref<TestServedObject> object = NewTask("code");
          object->LockWrite();
          object->RecordOp(7, "info");
       },
       "NOT_REACHED common/YoxMoBase.cpp:[0-9]+"},
   };
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(
         {
            Lattix::SetStaticInitCompleted();
            c.body();
         },
         c.expected)
         << c.name;
   }
}

} // namespace
