/*
 * Checks that the default logger's output and a newly created one each have a trace history of
 * their own, with room for 1024 entries and at position 0.
 */
#include <gtest/gtest.h>

#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/TraceHistory.h"

namespace {

TEST(LogOutputTraceHistory, EveryOutputOwnsAnEmptyHistoryOf1024Entries)
{
   Lattix::SetStaticInitCompleted();
   Lattix::Ref<Lattix::Service::LogOutput> defaultOutput = Lattix::Service::GetDefaultLogger()->GetOutput();
   Lattix::Ref<Lattix::StringWriter> text = Lattix::CreateStringWriter();
   Lattix::Ref<Lattix::Service::Logger> own =
      Lattix::Service::CreateFileLogOutput(Lattix::Ref<Lattix::Writer>(text.Get()), "text", "Own", false);
   Lattix::Ref<Lattix::Service::LogOutput> ownOutput = own->GetOutput();
   // Plain pointers suffice here because the two references above keep the outputs alive during
   // the loop.
   for (Lattix::Service::LogOutput* output : {defaultOutput.Get(), ownOutput.Get()}) {
      Lattix::Ref<Lattix::Service::TraceHistory> history = output->GetTraceHistory();
      ASSERT_TRUE(history);
      EXPECT_EQ(1024, history->GetCapacity());
      EXPECT_EQ(0, history->GetPosition());
      // Repeated calls return the same history, not a new one.
      EXPECT_EQ(history, output->GetTraceHistory());
   }
   EXPECT_NE(defaultOutput->GetTraceHistory(), ownOutput->GetTraceHistory());
}

} // namespace
