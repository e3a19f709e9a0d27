#include "lattix/posix/ThreadPosix.h"

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Tls.h"
#include "tests/support/CapturedLog.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Lattix::ObjectImpl;
using Lattix::Ref;
using Lattix::System::AllocateTlsIndex;
using Lattix::System::GetCurrentThread;
using Lattix::System::ReleaseTlsIndex;
using Lattix::System::ThreadPosix;

class Value : public ObjectImpl {
public:
   explicit Value(bool* destroyed = nullptr) : destroyed_(destroyed) {}

protected:
   ~Value() override
   {
      if (destroyed_ != nullptr) {
         *destroyed_ = true;
      }
   }

private:
   bool* destroyed_;
};

uint32_t Generation(uint32_t index)
{
   return index >> Lattix::System::kTlsGenerationShift;
}

uint32_t Slot(uint32_t index)
{
   return index & Lattix::System::kTlsSlotMask;
}

TEST(ThreadPosix, CurrentThreadIsOneObjectPerThread)
{
   ThreadPosix* main = GetCurrentThread();
   EXPECT_EQ(main, GetCurrentThread());
   ThreadPosix* other = nullptr;
   std::thread([&] { other = GetCurrentThread(); }).join();
   EXPECT_NE(main, other);
}

TEST(ThreadPosix, StoredValuesAreReleasedAtThreadExit)
{
   uint32_t index = AllocateTlsIndex();
   bool destroyed = false;
   std::thread([&] {
      Ref<Value> value(new Value(&destroyed));
      GetCurrentThread()->SetTlsObject(index, value.Get());
      EXPECT_EQ(value.Get(), GetCurrentThread()->GetTlsObject(index));
   }).join();
   EXPECT_TRUE(destroyed);
   ReleaseTlsIndex(index);
}

TEST(ThreadPosix, EmptyAndUnknownEntriesReadNull)
{
   uint32_t index = AllocateTlsIndex();
   ThreadPosix* thread = GetCurrentThread();
   EXPECT_EQ(nullptr, thread->GetTlsObject(index));
   Ref<Value> value(new Value);
   thread->SetTlsObject(index, value.Get());
   thread->SetTlsObject(index, nullptr);
   ReleaseTlsIndex(index);
   // An emptied entry has no generation left, so the reused slot reads null.
   uint32_t reused = AllocateTlsIndex();
   EXPECT_EQ(Slot(index), Slot(reused));
   EXPECT_EQ(nullptr, thread->GetTlsObject(reused));
   EXPECT_EQ(nullptr, thread->GetTlsObject((Slot(reused) + 5000) | (1u << 17)));
   ReleaseTlsIndex(reused);
}

TEST(ThreadPosixDeath, StaleIndexReadAborts)
{
   OVO_EXPECT_PANIC(
      {
         uint32_t index = AllocateTlsIndex();
         Ref<Value> value(new Value);
         GetCurrentThread()->SetTlsObject(index, value.Get());
         ReleaseTlsIndex(index);
         uint32_t reused = AllocateTlsIndex();
         GetCurrentThread()->GetTlsObject(reused);
      },
      "ASSERT");
}

TEST(ThreadPosix, StaleWriteLogsTheLeakAndReplacesTheValue)
{
   uint32_t index = AllocateTlsIndex();
   ThreadPosix* thread = GetCurrentThread();
   bool oldDestroyed = false;
   {
      Ref<Value> old(new Value(&oldDestroyed));
      thread->SetTlsObject(index, old.Get());
   }
   ReleaseTlsIndex(index);
   uint32_t reused = AllocateTlsIndex();
   ASSERT_EQ(Slot(index), Slot(reused));
   Ref<Value> fresh(new Value);
   std::string logged;
   {
      OvoTest::CapturedLog log;
      thread->SetTlsObject(reused, fresh.Get());
      logged = log.Text();
   }
   std::string expected = "Found leaked TLS object at index " + std::to_string(Slot(index)) +
                          ". Expected version=" + std::to_string(Generation(reused)) +
                          ", found version=" + std::to_string(Generation(index)) + ", found object=";
   EXPECT_NE(std::string::npos, logged.find(expected)) << logged;
   EXPECT_TRUE(oldDestroyed);
   EXPECT_EQ(fresh.Get(), thread->GetTlsObject(reused));
   thread->SetTlsObject(reused, nullptr);
   ReleaseTlsIndex(reused);
}

TEST(TlsIndex, ReleasedSlotComesBackWithANewGeneration)
{
   uint32_t first = AllocateTlsIndex();
   uint32_t second = AllocateTlsIndex();
   EXPECT_NE(Slot(first), Slot(second));
   ReleaseTlsIndex(first);
   uint32_t again = AllocateTlsIndex();
   EXPECT_EQ(Slot(first), Slot(again));
   EXPECT_NE(Generation(first), Generation(again));
   ReleaseTlsIndex(again);
   ReleaseTlsIndex(second);
}

TEST(TlsIndex, GenerationWrapsFrom32767To1)
{
   uint32_t previous = Generation(AllocateTlsIndex());
   bool wrapped = false;
   ReleaseTlsIndex(AllocateTlsIndex());
   for (int i = 0; i < 32768 && !wrapped; ++i) {
      uint32_t index = AllocateTlsIndex();
      uint32_t generation = Generation(index);
      ReleaseTlsIndex(index);
      EXPECT_NE(0u, generation);
      if (generation < previous) {
         EXPECT_EQ(32767u, previous);
         EXPECT_EQ(1u, generation);
         wrapped = true;
      }
      previous = generation;
   }
   EXPECT_TRUE(wrapped);
}

TEST(TlsIndexDeath, DoubleReleaseAborts)
{
   OVO_EXPECT_PANIC(
      {
         uint32_t index = AllocateTlsIndex();
         ReleaseTlsIndex(index);
         ReleaseTlsIndex(index);
      },
      "ASSERT");
}

} // namespace
