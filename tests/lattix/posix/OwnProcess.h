#pragma once

#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/FreshProcess.h"

namespace OvoTest {

// Runs body in a process of its own, for tests that change the process's
// identity: this program run again for it, never a fork of this process,
// whose other threads may hold a lock (the allocator's among them) that the
// body would wait on for ever. body answers "" on success or what went wrong;
// the answer here is "" when the child succeeded, else a note that it failed,
// whose own answer the framework shows with the child's output. The child
// ends without its exit handlers: a leak check cannot run under another
// identity or a lowered address-space limit.
template <class Body>
std::string RunInOwnProcess(Body body)
{
   const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
   const int partsBefore = result.total_part_count();
   auto reported = [&body]() {
      std::string failure;
      try {
         failure = body();
      } catch (const std::exception& e) {
         failure = std::string("exception: ") + e.what();
      } catch (...) {
         failure = "unknown exception";
      }
      EXPECT_EQ("", failure);
   };
   OVO_IN_FRESH_PROCESS_ENDING(reported, true);
   return result.total_part_count() == partsBefore ? "" : "the child failed (its output is above)";
}

} // namespace OvoTest
