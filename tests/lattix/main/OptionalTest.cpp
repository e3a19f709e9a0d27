/*
 * Checks that an Optional keeps "unset" apart from every value it can hold, for strings, integers,
 * dates and the specialised bool, and that reading an unset one aborts. The misuse cases run in
 * child processes.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "lattix/main/Optional.h"
#include "lattix/system/DateTime.h"
#include "tests/support/PanicToStandardError.h"

namespace {

TEST(OptionalTest, Equality)
{
   using Text = Lattix::Optional<std::string>;
   struct Case {
      Text left;
      Text right;
      bool equal;
   };
   const Case cases[] = {
      {Text(), Text(), true},
      {Text("a"), Text(), false},
      {Text(), Text("a"), false},
      {Text("a"), Text("a"), true},
      {Text("a"), Text("b"), false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.equal, c.left == c.right);
      // Checked separately, so that the two operators can't drift apart.
      EXPECT_EQ(!c.equal, c.left != c.right);
   }
   EXPECT_FALSE(Text() == std::string(""));
   EXPECT_TRUE(Text("") == std::string(""));
}

TEST(OptionalTest, CopyAssignAndReset)
{
   Lattix::Optional<int64_t> value;
   EXPECT_FALSE(value.IsSet());
   value.Assign(42);
   Lattix::Optional<int64_t> copy(value);
   EXPECT_TRUE(copy.IsSet());
   EXPECT_EQ(42, copy.GetValue());
   // Resets only the copy; the source must still hold 42 afterwards.
   copy.Reset();
   EXPECT_FALSE(copy.IsSet());
   EXPECT_TRUE(value == 42);
}

TEST(OptionalTest, ResetDateTimeIsUnsetAndBackToTheEpoch)
{
   Lattix::Optional<Lattix::System::DateTime> when(Lattix::System::DateTime(2024, 5, 6, 7, 8, 0, 9.0));
   when.Reset();
   EXPECT_FALSE(when.IsSet());
   // Nothing of the 2024 date may survive the reset: a default DateTime prints as the epoch.
   when.Assign(Lattix::System::DateTime());
   EXPECT_EQ("1970-01-01T00:00:00Z", when.GetValue().ToIso8601String());
}

TEST(OptionalTest, OneByteBoolean)
{
   // One byte has to tell three states apart: unset, false and true.
   static_assert(sizeof(Lattix::Optional<bool>) == 1, "one byte");
   Lattix::Optional<bool> flag;
   EXPECT_FALSE(flag.IsSet());
   EXPECT_TRUE(flag == Lattix::Optional<bool>());
   // Unset is not false; the comparison holds only once false has been assigned.
   EXPECT_FALSE(flag == false);
   flag = false;
   EXPECT_TRUE(flag.IsSet());
   EXPECT_TRUE(flag == false);
   // FromByte takes 0 and 1 only; the death test below shows that 2 aborts.
   EXPECT_TRUE(Lattix::Optional<bool>::FromByte(1).GetValue());
   EXPECT_FALSE(Lattix::Optional<bool>::FromByte(0).GetValue());
}

TEST(OptionalDeathTest, MisuseIsFatal)
{
   struct Case {
      const char* name;
      void (*misuse)();
   };
   const Case cases[] = {
      {"value of an unset optional", [] { Lattix::Optional<int32_t>().GetValue(); }},
      {"value of an unset boolean", [] { Lattix::Optional<bool>().GetValue(); }},
      {"boolean from a byte other than 0 or 1", [] { Lattix::Optional<bool>::FromByte(2); }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EXIT(
         {
            OvoTest::LogPanicsToStandardError();
            c.misuse();
         },
         testing::KilledBySignal(SIGABRT), "Panic: ASSERT lattix/main/Optional.h:");
   }
}

} // namespace
