/*
 * Checks the per-thread record behind YoxTls on threads created by each test. Threads that hold a
 * YoxThreadContext can draw random numbers and read an empty record, while bare threads, which
 * have none, show that hooks called out of order end in an assertion.
 */
#include "common/YoxTls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "lattix/main/StaticInit.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/YoxThreadContext.h"

namespace {

TEST(YoxTls, EveryThreadDrawsItsOwnRandomStream)
{
   const int threadCount = 8;
   std::vector<uint32_t> first(threadCount);
   std::vector<uint32_t> second(threadCount);
   std::atomic<int> ready{0};
   std::vector<std::thread> threads;
   for (int i = 0; i < threadCount; ++i) {
      threads.emplace_back([&, i] {
         OvoTest::YoxThreadContext context;
         ++ready;
         // Holds every thread until all eight contexts exist, so the draws come from records that
         // are alive together and not from one thread after another.
         while (ready != threadCount) {
            std::this_thread::yield();
         }
         first[i] = YoxTls::NextRandom();
         second[i] = YoxTls::NextRandom();
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   std::set<uint32_t> distinct(first.begin(), first.end());
   // The set drops duplicates, so a size of 8 means no two threads drew the same first number.
   EXPECT_EQ(static_cast<size_t>(threadCount), distinct.size());
   for (int i = 0; i < threadCount; ++i) {
      EXPECT_NE(first[i], second[i]);
   }
}

TEST(YoxTls, ARecordStartsEmpty)
{
   std::thread fresh([] {
      OvoTest::YoxThreadContext context;
      EXPECT_EQ(nullptr, YoxTls::Get()->heldMutex);
      EXPECT_EQ(nullptr, YoxTls::Get()->currentLro);
   });
   fresh.join();
}

TEST(YoxTlsDeathTest, MisusedHooksAreFatal)
{
   struct Case {
      const char* name;
      void (*body)();
   };
   const Case cases[] = {
      {"no record", [] { YoxTls::Get(); }},
      {"second start", [] { YoxTls::OnThreadStart(); YoxTls::OnThreadStart(); }},
      {"exit without start", [] { YoxTls::OnThreadExit(); }},
   };
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(
         {
            Lattix::SetStaticInitCompleted();
            std::thread bare(c.body);
            bare.join();
         },
         "ASSERT common/YoxTls.cpp:[0-9]+")
         << c.name;
   }
}

} // namespace
