#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace OvoTest {

// A temporary directory that a death test's child shares with its parent:
// the child runs the test body again, so it takes the parent's directory
// from the environment instead of making one of its own.
class DeathTestDirectory {
public:
   DeathTestDirectory()
   {
      const char* inherited = getenv(VARIABLE);
      if (::testing::internal::InDeathTestChild() && inherited != nullptr) {
         path_ = inherited;
         return;
      }
      own_.reset(new TempDir);
      path_ = own_->Path();
      setenv(VARIABLE, path_.c_str(), 1);
   }
   ~DeathTestDirectory()
   {
      if (own_) {
         unsetenv(VARIABLE);
      }
   }

   const std::string& Path() const { return path_; }
   std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
   static constexpr const char* VARIABLE = "OVO_TEST_DEATH_TEST_DIRECTORY";

   std::unique_ptr<TempDir> own_;
   std::string path_;
};

} // namespace OvoTest
