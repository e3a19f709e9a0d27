#include "lattix/system/ThreadHooks.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/FreshProcess.h"

namespace {

using namespace Lattix::System;

// Process-wide, like the hooks themselves.
std::string& Calls()
{
   static std::string calls;
   return calls;
}

// Hooks are registered before the application starts and last for the process:
// the case runs in a process of its own, where no earlier case started one.
void StartInOrderExitInReverse()
{
   RegisterThreadHooks([] { Calls() += "s1 "; }, [] { Calls() += "e1 "; });
   RegisterThreadHooks(nullptr, [] { Calls() += "e2 "; });
   RegisterThreadHooks([] { Calls() += "s3 "; }, nullptr);
   Calls().clear();
   RunThreadStartHooks();
   RunThreadExitHooks();
   EXPECT_EQ("s1 s3 e2 e1 ", Calls());
   EXPECT_TRUE(IsLibraryLoggingEnabled());
}

TEST(ThreadHooks, StartInOrderExitInReverse)
{
   OVO_IN_FRESH_PROCESS(StartInOrderExitInReverse);
}

} // namespace
