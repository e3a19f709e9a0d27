// Linked into every test program: death tests run in the "threadsafe" style, which
// re-executes the program for the child, because by the time a death test runs an
// earlier case may have left threads running (a pool, a timer) and a forked child
// of a threaded parent may hang or abort. A style the user chose (the environment
// variable or the command-line flag) is kept.

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool UserChoseDeathTestStyle()
{
   if (getenv("GTEST_DEATH_TEST_STYLE") != nullptr) {
      return true;
   }
   for (const std::string& argument : ::testing::internal::GetArgvs()) {
      if (argument.find("death_test_style") != std::string::npos) {
         return true;
      }
   }
   return false;
}

class ThreadsafeDeathTests : public ::testing::Environment {
public:
   void SetUp() override
   {
      if (!UserChoseDeathTestStyle()) {
         GTEST_FLAG_SET(death_test_style, "threadsafe");
      }
   }
};

// Environments are kept and deleted by the framework.
::testing::Environment* const threadsafeDeathTests =
   ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

} // namespace
