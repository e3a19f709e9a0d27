#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/ssl/SSLBinding.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestKeys.h"

// The run's certificates (tests/support/TestKeys.h; RSA 2048, SHA-256, one key for all): three
// self-signed certificates "leaf", "middle" and "root" in one PEM file, the key, and a
// certificate valid until 9999-12-31 23:59:59 GMT. Shared by every case: never write beside them.

namespace CryptoTest {

inline std::string Run(const std::string& command)
{
   return OvoTest::RunCommand(command);
}

class Certificates {
public:
   static const Certificates& Get()
   {
      static Certificates certificates;
      return certificates;
   }

   std::string KeyFile() const { return dir_ + "/key.pem"; }
   std::string ChainFile() const { return dir_ + "/chain.pem"; }
   std::string ForeverFile() const { return dir_ + "/forever.pem"; }
   const std::string& Dir() const { return dir_; }

private:
   Certificates() : dir_(OvoTest::TestKeyDir() + "/crypto") {}

   std::string dir_;
};

// Binds OpenSSL for the suite (once per process).
class CryptoFixture : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SSLLoadSharedLibraries(nullptr); }
};

} // namespace CryptoTest
