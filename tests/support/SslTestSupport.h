#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lattix/crypto/Certificate.h"
#include "lattix/crypto/CertificateReadWrite.h"
#include "lattix/crypto/KeyStore.h"
#include "lattix/crypto/PrivateKey.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StaticInit.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLInit.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestKeys.h"

// The run's certificates (tests/support/TestKeys.h; RSA 2048, SHA-256): a CA, a server
// certificate it issued for "localhost" and 127.0.0.1, a client certificate it issued, a
// self-signed server certificate and a self-signed DSA one ("dsa"). Each "<name>.pem" has its
// key in "<name>.key". The files are shared by every case of the run: read them, never write
// beside them.

namespace SslTest {

class Certificates {
public:
   static const Certificates& Get()
   {
      static Certificates certificates;
      return certificates;
   }

   std::string Pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
   std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
   const std::string& Dir() const { return dir_; }

   // "sha1", "sha256", ... as the openssl command prints it: upper-case pairs joined by ':'.
   std::string Thumbprint(const std::string& name, const std::string& digest = "sha1") const
   {
      std::string printed =
         OvoTest::RunCommand("openssl x509 -noout -fingerprint -" + digest + " -in " + Pem(name));
      size_t equals = printed.find('=');
      std::string thumbprint = equals == std::string::npos ? "" : printed.substr(equals + 1);
      while (!thumbprint.empty() && (thumbprint.back() == '\n' || thumbprint.back() == '\r')) {
         thumbprint.pop_back();
      }
      return thumbprint;
   }

private:
   Certificates() : dir_(OvoTest::TestKeyDir() + "/ssl") {}

   std::string dir_;
};

inline Lattix::Ref<Lattix::Crypto::Certificate> ReadCertificate(const std::string& path)
{
   Lattix::Ref<Lattix::Crypto::Certificate> certificate;
   Lattix::Crypto::ReadCertificateFile(path, "", certificate);
   return certificate;
}

// The certificate file and its key (none for empty paths), trusting the given certificates.
inline Lattix::Ref<Lattix::Crypto::KeyStore> MakeKeyStoreFromFiles(const std::string& pem, const std::string& keyFile,
                                                                   const Lattix::Crypto::CertificateList& trusted = {})
{
   Lattix::Ref<Lattix::Crypto::Certificate> certificate;
   Lattix::Ref<Lattix::Crypto::PrivateKey> key;
   if (!pem.empty()) {
      certificate = ReadCertificate(pem);
      Lattix::Crypto::CreatePrivateKey(keyFile, "", key);
   }
   Lattix::Ref<Lattix::Crypto::KeyStore> store;
   Lattix::Crypto::CreateKeyStore(key.Get(), certificate.Get(), trusted, store);
   return store;
}

// The named certificate and its key (none for an empty name), trusting the given certificates.
inline Lattix::Ref<Lattix::Crypto::KeyStore> MakeKeyStore(const std::string& name,
                                                          const Lattix::Crypto::CertificateList& trusted = {})
{
   const Certificates& files = Certificates::Get();
   return name.empty() ? MakeKeyStoreFromFiles("", "", trusted)
                       : MakeKeyStoreFromFiles(files.Pem(name), files.Key(name), trusted);
}

inline Lattix::Ref<Lattix::Ssl::SSLContext> MakeContext(Lattix::Crypto::KeyStore* store,
                                                        bool requestClientCertificate = false)
{
   Lattix::Ref<Lattix::Ssl::SSLContext> context;
   Lattix::Ssl::CreateSSLContext(store, requestClientCertificate, context);
   return context;
}

// Copies the named certificate and its key into directory as the host's files
// "<prefix>.crt" and "<prefix>.key".
inline void WriteHostFiles(const std::string& directory, const std::string& name, const std::string& prefix = "rui")
{
   const Certificates& files = Certificates::Get();
   OvoTest::TempDir::WriteFile(directory + "/" + prefix + ".crt", OvoTest::TempDir::Read(files.Pem(name)));
   OvoTest::TempDir::WriteFile(directory + "/" + prefix + ".key", OvoTest::TempDir::Read(files.Key(name)));
}

// Initialises the TLS layer for the suite (once per process).
class SslFixture : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      Lattix::SetStaticInitCompleted();
      Lattix::InitSSL("");
   }
};

} // namespace SslTest
