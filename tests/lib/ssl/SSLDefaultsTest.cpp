/*
 * Follows the TLS settings from configuration lines to their effect: option flags, the cipher,
 * protocol and curve lists, the default context, and real handshakes against a server built from
 * them. The tests set their preferences, bind OpenSSL and read the results in one child process,
 * in that order. The last test compares the certificate digest text with what the openssl command
 * prints.
 */
#include "lib/ssl/SSLDefaults.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <string>

#include "lib/ssl/SSLBinding.h"
#include "tests/lib/ssl/SSLTestSupport.h"

namespace {

using SSLTest::Expect;

// Names match in upper or lower case and may be split by commas or spaces, and unknown ones are
// passed over: "tls1.2 sslv2 tls1.3 bogus" leaves TLS 1.2 alone. An absent entry means TLS 1.2,
// but an empty list switches all the versions off.
TEST(SSLDefaultsTest, ProtocolListSwitchesProtocolsOn)
{
   struct Case {
      const char* config;  // system configuration lines
      bool ssl3, tls10, tls11, tls12;
   } cases[] = {
      {"", false, false, false, true},
      {"tls.protocols = \"TLS1.1, tls1.2\"\n", false, false, true, true},
      {"tls.protocols = \"tls1.2 sslv2 tls1.3 bogus\"\n", false, false, false, true},
      {"tls.protocols = \"ssl3,Tls1.0\"\n", true, true, false, false},
      {"tls.protocols = \"\"\n", false, false, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.config);
      SSLTest::RunInChild([&c] {
         SSLTest::Preferences preferences(c.config);
         SSLLoadSharedLibraries(nullptr);
         uint64_t flags = SSL_GetProtocolFlags();
         // The SSL_OP_NO_ bits switch a version off, so a clear bit means that the version is on.
         bool ok = Expect(((flags & SSL_OP_NO_SSLv3) == 0) == c.ssl3, "ssl3");
         ok &= Expect(((flags & SSL_OP_NO_TLSv1) == 0) == c.tls10, "tls1.0");
         ok &= Expect(((flags & SSL_OP_NO_TLSv1_1) == 0) == c.tls11, "tls1.1");
         ok &= Expect(((flags & SSL_OP_NO_TLSv1_2) == 0) == c.tls12, "tls1.2");
         ok &= Expect((flags & SSL_OP_NO_TLSv1_3) != 0, "tls1.3 never");
         uint64_t fixed = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                          SSL_OP_NO_TICKET | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;
         ok &= Expect((flags & fixed) == fixed, "fixed options");
         // Masked with flags because the context may carry further options of OpenSSL's own.
         ok &= Expect((SSL_CTX_get_options(SSL_DefaultContext()) & flags) == flags,
                      "default context");
         return ok;
      });
   }
}

TEST(SSLDefaultsTest, ListsComeFromPreferencesOrTheirDefaults)
{
   SSLTest::RunInChild([] {
      SSLTest::Preferences preferences("tls.curves = \"secp384r1\"\n");
      SSLLoadSharedLibraries(nullptr);
      // The last check compares the two returned pointers, not the text: a second call must give
      // the same storage.
      return Expect(std::string(SSL_GetCipherList()) ==
                       "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES", "ciphers") &&
             Expect(std::string(SSL_GetProtocolList()) == "tls1.2", "protocols") &&
             Expect(std::string(SSL_GetCurveList()) == "secp384r1", "curves") &&
             Expect(SSL_GetCipherList() == SSL_GetCipherList(), "cached");
   });
}

// A server with the system's policy against clients that speak exactly one version.
bool PolicyAdmits(int version)
{
   // Level 0 lifts OpenSSL's own limits on old versions, so that a refusal comes from the flags
   // under test.
   SSL_CTX* server = SSLTest::ServerContext(SSL_GetProtocolFlags(),
                                            std::string(SSL_GetCipherList()) + ":@SECLEVEL=0");
   SSL_CTX* client = SSLTest::ClientContext(version);
   bool connected = SSLTest::Handshake(server, client);
   SSL_CTX_free(client);
   SSL_CTX_free(server);
   return connected;
}

TEST(SSLDefaultsTest, DefaultPolicyAdmitsOnlyTls12)
{
   SSLTest::RunInChild([] {
      SSLTest::Preferences preferences("");
      SSLLoadSharedLibraries(nullptr);
      // The TLS 1.2 success shows that the refusals after it do not come from a broken setup.
      return Expect(PolicyAdmits(TLS1_2_VERSION), "tls1.2") &&
             Expect(!PolicyAdmits(TLS1_1_VERSION), "tls1.1") &&
             Expect(!PolicyAdmits(TLS1_VERSION), "tls1.0") &&
             Expect(!PolicyAdmits(TLS1_3_VERSION), "tls1.3");
   });
}

TEST(SSLDefaultsTest, ConfiguredPolicyAdmitsTls11)
{
   SSLTest::RunInChild([] {
      SSLTest::Preferences preferences("tls.protocols = \"TLS1.1, tls1.2\"\n");
      SSLLoadSharedLibraries(nullptr);
      return Expect(PolicyAdmits(TLS1_1_VERSION), "tls1.1") &&
             Expect(PolicyAdmits(TLS1_2_VERSION), "tls1.2") &&
             Expect(!PolicyAdmits(TLS1_VERSION), "tls1.0");
   });
}

TEST(SSLDefaultsTest, CertificateDigestIsUpperCaseHexPairs)
{
   SSLTest::RunInChild([] {
      SSLTest::Preferences preferences("");
      SSLLoadSharedLibraries(nullptr);
      BIO* file = BIO_new_file(SSLTest::CertFile().c_str(), "r");
      X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
      BIO_free(file);
      char digest[192];
      // SHA-256 gives 32 hex pairs and 31 colons, 95 characters plus the terminator.
      bool ok = Expect(SSL_GetCertificateDigest(certificate, "sha256", digest, sizeof digest),
                       "sha256");
      std::string upper = SSLTest::Fingerprint("sha256");
      for (char& c : upper) {
         c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      }
      ok &= Expect(digest == upper, std::string(digest) + " vs " + upper);
      // digest still holds the SHA-256 text here, so the failing call must clear it itself.
      ok &= Expect(!SSL_GetCertificateDigest(certificate, "no-such-digest", digest,
                                             sizeof digest) && digest[0] == '\0', "unknown");
      X509_free(certificate);
      return ok;
   });
}

} // namespace
