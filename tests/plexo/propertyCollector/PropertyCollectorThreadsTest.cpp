/*
 * Checks that a pending update wait is kept as state and not as a blocked thread. Each of 64
 * sessions takes its first update and then leaves a wait pending at version 1. Posted tasks and a
 * further session's check must still complete, and then a single rename has to answer all the
 * pending waits with version 2.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyCollectorImpl.h"
#include "tests/plexo/propertyCollector/CollectorTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

// Waiting holds no thread: many sessions wait on a pool of four workers,
// other work goes on, and one change answers every wait.

namespace {

using Lattix::Ref;
using namespace CollectorTest;

TEST(PropertyCollectorThreadsTest, SixtyFourWaitsOnFourWorkersLeaveThePoolFree)
{
   EnsureServing();
   TypeOpsTest::SetAppConfig("<ConfigRoot/>");
   Plexo::PropertyCollectorInt::ResetCollectorConfigForTest();
   Lattix::System::ThreadPool* pool = Lattix::Service::GetApp()->GetThreadPool();
   Ref<PropertyCollectorSingleton> singleton = MakeSingleton();
   Machines machines;
   ServedMachine* m1 = machines.Serve("m1");

   std::vector<std::unique_ptr<SessionClient>> clients;
   std::vector<Ref<WaitingResponse>> waits;
   for (int i = 0; i < 64; ++i) {
      clients.emplace_back(new SessionClient(singleton.Get()));
      clients.back()->CreateFilter(NamesOf({"m1"}).Get());
      // The first update has to be taken here: a wait from the empty version is answered at once,
      // so nothing would stay pending.
      Ref<WaitingResponse> first = clients.back()->Wait("");
      ASSERT_TRUE(first->Wait());
      waits.push_back(clients.back()->WaitForever("1"));
   }
   for (const Ref<WaitingResponse>& wait : waits) {
      EXPECT_FALSE(wait->Answered());
   }

   // Work posted to the pool runs, and another session's calls are answered.
   std::mutex mutex;
   std::condition_variable ran;
   int runs = 0;
   for (int i = 0; i < 16; ++i) {
      pool->Post([&] {
         std::lock_guard<std::mutex> guard(mutex);
         ++runs;
         ran.notify_all();
      });
   }
   {
      std::unique_lock<std::mutex> hold(mutex);
      // The predicate is tested under the mutex before sleeping, so tasks that finished before
      // this point count too.
      EXPECT_TRUE(ran.wait_for(hold, std::chrono::seconds(2), [&] { return runs == 16; }));
   }
   SessionClient other(singleton.Get());
   other.CreateFilter(NamesOf({"m1"}).Get());
   // Versions are counted per session: 64 sessions have been given version 1 already, and this one
   // still starts at 1.
   Ref<WaitingResponse> check = other.Check("");
   ASSERT_TRUE(check->Wait());
   EXPECT_EQ(SetOf(*check)->GetVersion(), "1");

   Rename(m1, "one change");
   for (size_t i = 0; i < waits.size(); ++i) {
      ASSERT_TRUE(waits[i]->Wait()) << i;
      ASSERT_NE(SetOf(*waits[i]), nullptr) << i;
      EXPECT_EQ(SetOf(*waits[i])->GetVersion(), "2");
      EXPECT_EQ(Updates(SetOf(*waits[i])), (std::vector<std::string>{"modify:m1(name)"}));
   }
}

} // namespace
