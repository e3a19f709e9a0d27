#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <unistd.h>

namespace OvoTest {

// Runs the body in a death test's child, where the framework prints no
// failure: each is collected, written to standard error (which the parent
// shows), and the child exits 0 only without any. A child whose body changed
// what the process may do (its identity, its address-space limit) ends without
// the exit handlers, since a sanitizer's leak check cannot run there.
template <typename Body>
[[noreturn]] void RunReportingFailures(Body body, bool withoutExitHandlers = false)
{
   ::testing::TestPartResultArray results;
   {
      ::testing::ScopedFakeTestPartResultReporter collect(
         ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      body();
   }
   int failures = 0;
   for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& result = results.GetTestPartResult(i);
      if (result.failed()) {
         ++failures;
         fprintf(stderr, "%s:%d: %s\n", result.file_name() != nullptr ? result.file_name() : "?",
                 result.line_number(), result.message());
      }
   }
   fflush(stdout);
   fflush(stderr);
   if (withoutExitHandlers) {
      _exit(failures == 0 ? 0 : 1);
   }
   std::exit(failures == 0 ? 0 : 1);
}

} // namespace OvoTest

// For a case that reads state a process makes once and never replaces (a
// setting read on first use, an instance made once): the body, a callable,
// runs in a child of its own, the program re-executed for it whatever style
// the run chose, so no earlier case of a whole run has made that state. Any
// failure there fails the case, and the parent shows it.
#define OVO_IN_FRESH_PROCESS_ENDING(body, withoutExitHandlers)                                             \
   do {                                                                                                     \
      const std::string ovoSavedStyle = GTEST_FLAG_GET(death_test_style);                                   \
      GTEST_FLAG_SET(death_test_style, "threadsafe");                                                       \
      EXPECT_EXIT(::OvoTest::RunReportingFailures(body, withoutExitHandlers), ::testing::ExitedWithCode(0), \
                  "");                                                                                      \
      GTEST_FLAG_SET(death_test_style, ovoSavedStyle);                                                      \
   } while (false)
#define OVO_IN_FRESH_PROCESS(body) OVO_IN_FRESH_PROCESS_ENDING(body, false)
