#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace OvoTest {

// Expectations inside a death test's child, which runs in a fresh process:
// each mismatch is printed to standard error, and Exit ends the child with 0
// only when there was none, so EXPECT_EXIT(..., ExitedWithCode(0), "") in the
// parent fails showing every mismatch.
class ChildChecks {
public:
   void Equal(const std::string& what, const std::string& expected, const std::string& actual)
   {
      if (expected != actual) {
         failures_ += what + ": expected [" + expected + "], got [" + actual + "]\n";
      }
   }
   void True(const std::string& what, bool condition)
   {
      if (!condition) {
         failures_ += what + ": false\n";
      }
   }
   // The text holds part.
   void Contains(const std::string& what, const std::string& text, const std::string& part)
   {
      if (text.find(part) == std::string::npos) {
         failures_ += what + ": [" + part + "] not in [" + text + "]\n";
      }
   }

   [[noreturn]] void Exit() const
   {
      fputs(failures_.c_str(), stderr);
      fflush(stderr);
      exit(failures_.empty() ? 0 : 1);
   }

private:
   std::string failures_;
};

} // namespace OvoTest
