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

// Certificates made once per process with the openssl command (RSA 2048, SHA-256): a CA, a
// server certificate it issued for "localhost" and 127.0.0.1, a client certificate it issued, and
// a self-signed server certificate. Each "<name>.pem" has its key in "<name>.key".

namespace SslTest {

class Certificates {
public:
   static const Certificates& Get()
   {
      static Certificates certificates;
      return certificates;
   }

   std::string Pem(const std::string& name) const { return dir_.File(name + ".pem"); }
   std::string Key(const std::string& name) const { return dir_.File(name + ".key"); }
   std::string Dir() const { return dir_.Path(); }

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
   Certificates()
   {
      Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=ovo-test-ca"
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"
          " -keyout " + Key("ca") + " -out " + Pem("ca"));
      dir_.Write("server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
      dir_.Write("client.ext", "extendedKeyUsage=clientAuth\n");
      Issue("server", "server.ext");
      Issue("client", "client.ext");
      Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=selfsigned"
          " -keyout " + Key("self") + " -out " + Pem("self"));
   }

   void Issue(const std::string& name, const std::string& extensions)
   {
      Run("openssl req -new -newkey rsa:2048 -nodes -sha256 -subj /CN=" + name + " -keyout " + Key(name) +
          " -out " + dir_.File(name + ".csr"));
      Run("openssl x509 -req -sha256 -days 2 -in " + dir_.File(name + ".csr") + " -CA " + Pem("ca") +
          " -CAkey " + Key("ca") + " -set_serial " + std::to_string(++serial_) + " -extfile " +
          dir_.File(extensions) + " -out " + Pem(name));
   }

   static void Run(const std::string& command) { OvoTest::RunCommand(command + " >/dev/null 2>&1"); }

   OvoTest::TempDir dir_;
   int serial_ = 0;
};

inline Lattix::Ref<Lattix::Crypto::Certificate> ReadCertificate(const std::string& path)
{
   Lattix::Ref<Lattix::Crypto::Certificate> certificate;
   Lattix::Crypto::ReadCertificateFile(path, "", certificate);
   return certificate;
}

// The named certificate and its key (none for an empty name), trusting the given certificates.
inline Lattix::Ref<Lattix::Crypto::KeyStore> MakeKeyStore(const std::string& name,
                                                          const Lattix::Crypto::CertificateList& trusted = {})
{
   const Certificates& files = Certificates::Get();
   Lattix::Ref<Lattix::Crypto::Certificate> certificate;
   Lattix::Ref<Lattix::Crypto::PrivateKey> key;
   if (!name.empty()) {
      certificate = ReadCertificate(files.Pem(name));
      Lattix::Crypto::CreatePrivateKey(files.Key(name), "", key);
   }
   Lattix::Ref<Lattix::Crypto::KeyStore> store;
   Lattix::Crypto::CreateKeyStore(key.Get(), certificate.Get(), trusted, store);
   return store;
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
