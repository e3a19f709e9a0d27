#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/ssl/SSLBinding.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

// Certificates made once per process with the openssl command (RSA 2048, SHA-256, one key for
// all): three self-signed certificates "leaf", "middle" and "root" in one PEM file, the key,
// and a certificate valid until 9999-12-31 23:59:59 GMT.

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

   std::string KeyFile() const { return dir_.File("key.pem"); }
   std::string ChainFile() const { return dir_.File("chain.pem"); }
   std::string ForeverFile() const { return dir_.File("forever.pem"); }
   std::string Dir() const { return dir_.Path(); }

private:
   Certificates()
   {
      std::string dir = dir_.Path();
      Run("openssl genrsa -out " + KeyFile() + " 2048 2>/dev/null");
      for (const char* name : {"leaf", "middle", "root"}) {
         Run("openssl req -x509 -sha256 -days 2 -subj /CN=" + std::string(name) + " -key " +
             KeyFile() + " -out " + dir + "/" + name + ".pem 2>/dev/null");
      }
      Run("cat " + dir + "/leaf.pem " + dir + "/middle.pem " + dir + "/root.pem > " + ChainFile());
      // A self-signed certificate with an end date that req cannot set.
      dir_.Write("ca.cnf", "[ca]\ndefault_ca = c\n[c]\ndatabase = " + dir + "/index.txt\n"
                           "new_certs_dir = " + dir + "\nserial = " + dir + "/serial\n"
                           "default_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n");
      dir_.Write("index.txt", "");
      dir_.Write("serial", "01\n");
      Run("openssl req -new -sha256 -subj /CN=forever -key " + KeyFile() + " -out " + dir +
          "/forever.csr 2>/dev/null");
      Run("openssl ca -batch -config " + dir + "/ca.cnf -selfsign -keyfile " + KeyFile() +
          " -in " + dir + "/forever.csr -startdate 20200101000000Z -enddate 99991231235959Z -out " +
          ForeverFile() + " >/dev/null 2>&1");
   }

   OvoTest::TempDir dir_;
};

// Binds OpenSSL for the suite (once per process).
class CryptoFixture : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SSLLoadSharedLibraries(nullptr); }
};

} // namespace CryptoTest
