#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

namespace OvoTest {

// The directory of the tests' keys and certificates, as tests/support/make-test-keys
// lays it out. Under CTest the run's set-up test has written it and OVO_TEST_KEYS
// names it. A program run by hand takes its keys from the build tree's store (made
// there when missing) and makes certificates of its own, which its children (death
// tests, programs it starts) inherit through OVO_TEST_KEYS.
inline const std::string& TestKeyDir()
{
   static const std::string dir = [] {
      const char* given = getenv("OVO_TEST_KEYS");
      if (given != nullptr && std::filesystem::exists(std::string(given) + "/complete")) {
         return std::string(given);
      }
      static TempDir own;
      std::string made = own.File("keys");
      RunCommand(std::string(OVO_MAKE_TEST_KEYS) + " " + OVO_TEST_KEY_STORE + " " + made + " >&2");
      if (!std::filesystem::exists(made + "/complete")) {
         throw std::runtime_error("the test keys could not be made in " + made);
      }
      setenv("OVO_TEST_KEYS", made.c_str(), 1);
      return made;
   }();
   return dir;
}

} // namespace OvoTest
