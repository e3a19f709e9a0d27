#include "lib/misc/Panic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/lock/MXUser.h"
#include "lib/misc/Assert.h"
#include "lib/string/Str.h"

namespace {

class PanicDeathTest : public testing::Test {
protected:
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicDeathTest, AssertionsNameTheirSource)
{
   EXPECT_DEATH(ASSERT(1 == 2), "^ASSERT .*PanicTest.cpp:[0-9]+\n$");
   EXPECT_DEATH(VERIFY(false), "^VERIFY .*PanicTest.cpp:[0-9]+\n$");
   EXPECT_DEATH(NOT_REACHED(), "^NOT_REACHED .*PanicTest.cpp:[0-9]+\n$");
   EXPECT_DEATH(NOT_IMPLEMENTED(), "^NOT_IMPLEMENTED .*PanicTest.cpp:[0-9]+\n$");
   ASSERT(true);
   VERIFY(true);
}

void ExitingHandler(const char* format, va_list args)
{
   char message[64];
   Str_Vsnprintf(message, sizeof message, format, args);
   fprintf(stderr, "handler saw [%s] panicking=%d\n", message, MXUser_Panicking());
   exit(3);
}

TEST_F(PanicDeathTest, InstalledHandlerReceivesTheMessage)
{
   EXPECT_EXIT(
      {
         Panic_SetHandler(ExitingHandler);
         Panic("value %d", 42);
      },
      testing::ExitedWithCode(3), "handler saw \\[value 42\\] panicking=1");
   EXPECT_EQ(Panic_GetHandler(), nullptr);
}

void ReturningHandler(const char*, va_list) {}

TEST_F(PanicDeathTest, AbortsWhenTheHandlerReturns)
{
   EXPECT_EXIT(
      {
         Panic_SetHandler(ReturningHandler);
         Panic("ignored");
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST_F(PanicDeathTest, LongMessageIsCutAtBufferSize)
{
   std::string text(10000, 'x');
   EXPECT_EXIT(Panic("%s", text.c_str()), testing::KilledBySignal(SIGABRT),
               "^x{4095}$");
}

} // namespace
