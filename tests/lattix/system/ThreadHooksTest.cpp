#include "lattix/system/ThreadHooks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Lattix::System;

// Process-wide, like the hooks themselves.
std::string& Calls()
{
   static std::string calls;
   return calls;
}

TEST(ThreadHooks, StartInOrderExitInReverse)
{
   // Registrations last for the process: make them once, also when the test repeats.
   static bool registered = false;
   if (!registered) {
      RegisterThreadHooks([] { Calls() += "s1 "; }, [] { Calls() += "e1 "; });
      RegisterThreadHooks(nullptr, [] { Calls() += "e2 "; });
      RegisterThreadHooks([] { Calls() += "s3 "; }, nullptr);
      registered = true;
   }
   Calls().clear();
   RunThreadStartHooks();
   RunThreadExitHooks();
   EXPECT_EQ("s1 s3 e2 e1 ", Calls());
   EXPECT_TRUE(IsLibraryLoggingEnabled());
}

} // namespace
