/*
 * Checks that a new trace history starts with zeroed entries and refuses a negative capacity, and
 * that the stack tracer logger is made once and then kept.
 */
#include "lattix/main/TraceHistory.h"

#include <gtest/gtest.h>

#include <new>

#include "lattix/main/StaticInit.h"

using namespace Lattix;
using Service::TraceHistory;

namespace {

TEST(TraceHistoryTest, StartsZeroed)
{
   Ref<TraceHistory> history(new TraceHistory(1024));
   EXPECT_EQ(1024, history->GetCapacity());
   EXPECT_EQ(0, history->GetPosition());
   // The scan below reads the 1024 entries as one run of bytes, so it relies on them lying back to
   // back.
   const unsigned char* bytes = history->GetEntries()[0].bytes;
   size_t nonZero = 0;
   for (size_t i = 0; i < 1024u * TraceHistory::ENTRY_SIZE; ++i) {
      nonZero += bytes[i] != 0;
   }
   EXPECT_EQ(0u, nonZero);
   EXPECT_EQ(16u, sizeof(TraceHistory::Entry));
}

TEST(TraceHistoryTest, NegativeCapacityThrows)
{
   EXPECT_THROW(new TraceHistory(-1), std::bad_array_new_length);
}

TEST(TraceHistoryTest, StackTracerLoggerIsCreatedOnce)
{
   SetStaticInitCompleted();
   Service::InitStackTracerLogger();
   Ref<Service::Logger> first = Service::GetStackTracerLogger();
   ASSERT_TRUE(first);
   EXPECT_EQ("StackTracer", first->GetComponentName());
   // A second call must keep the first logger, so the pointers are compared, not the names.
   Service::InitStackTracerLogger();
   EXPECT_EQ(first.Get(), Service::GetStackTracerLogger().Get());
}

} // namespace
