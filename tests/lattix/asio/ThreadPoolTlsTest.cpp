/*
 * Checks what a thread knows about its pool: the lookup on a thread that joined none, and the
 * panics when enlisting, delisting or main-thread marking is misused.
 */
#include "lattix/asio/ThreadPoolTls.h"

#include <gtest/gtest.h>

#include <thread>

#include "lattix/asio/ThreadPoolFair.h"
#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::ThreadPoolFair;

Ref<ThreadPoolFair> MakeLazyPool(const std::string& prefix)
{
   Ref<ThreadPoolFair> pool =
      OvoTest::MakePool({{"initSingleThreaded", "true"}, {"threadNamePrefix", prefix}});
   pool->Init();
   return pool;
}

TEST(ThreadPoolTlsDeathTest, MisusedEnlistmentIsFatal)
{
   Ref<ThreadPoolFair> pool = MakeLazyPool("T");
   Ref<ThreadPoolFair> other = MakeLazyPool("U");
   OVO_EXPECT_PANIC(pool->DelistThread(), "ASSERT .*ThreadPoolTls.cpp");
   // A thread belongs to one pool at a time: the first call is allowed, the second, for another
   // pool, panics.
   OVO_EXPECT_PANIC(
      {
         pool->EnlistThread();
         other->EnlistThread();
      },
      "ASSERT .*ThreadPoolTls.cpp");
   // Only the marked main thread may run the main loop, whether or not one is marked.
   OVO_EXPECT_PANIC(std::thread([&]() { pool->RunMainThread(); }).join(), "ASSERT .*ThreadPoolFair.cpp");
   EXPECT_EQ(1, pool->GetRefCount());
}

TEST(ThreadPoolTlsDeathTest, MarkingTheMainThreadTwiceIsFatal)
{
   // The mark may already be set when this test runs. Setting it first if needed makes the last
   // call a second marking in either case.
   OVO_EXPECT_PANIC(
      {
         if (!Lattix::System::IsMainThreadMarked()) {
            Lattix::System::MarkMainThread();
         }
         Lattix::System::MarkMainThread();
      },
      "ASSERT .*ThreadPoolTls.cpp");
}

TEST(ThreadPoolTls, NeverEnlistedThreadHasNoPool)
{
   // The two lookups differ for such a thread: one answers null, the other throws.
   EXPECT_EQ(nullptr, Lattix::System::GetThreadPoolOfThread());
   EXPECT_THROW(Lattix::System::GetCurrentPool(), Lattix::WrongThreadException);
}

} // namespace
