/*
 * Checks RSA encryption with certificates and private keys, the base64 wrappers around it,
 * certificate thumbprints and the logging of OpenSSL errors. What the certificate's public key
 * encrypts the private key must decrypt, and the other way round. Ciphertext is held least
 * significant byte first, the reverse of the openssl command's order, so tests that exchange data
 * with the command reverse it. Failures surface as YoxCryptException, whose message CryptFailure
 * hands back for comparison, while the details go to the captured log. The fixture starts the
 * application and OpenSSL once, before its first test.
 */
#include "common/YoxCrypt.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLInit.h"
#include "lib/misc/Base64.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SslTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Lattix::Ref;

// The prefix of logged decryption errors. It names YoxKey even when the call is made on a
// YoxPrivateKey.
const char kDecryptContext[] =
   "[void YoxKey::Decrypt(const std::vector<unsigned char>&, std::vector<unsigned char>&, int, bool)] ";

Bytes ToBytes(const std::string& text)
{
   return Bytes(text.begin(), text.end());
}

// Takes its argument by value, so the caller's bytes keep their order.
Bytes Reversed(Bytes bytes)
{
   std::reverse(bytes.begin(), bytes.end());
   return bytes;
}

// The message of the YoxCryptException the call throws; empty when it throws none.
template <class Call>
std::string CryptFailure(Call call)
{
   // Exceptions of other types pass through and fail the test instead of being mistaken for a
   // result.
   try {
      call();
   } catch (const YoxCryptException& error) {
      return error.what();
   }
   return "";
}

// The RSA 2048 certificate and keys of the TLS tests, OpenSSL bound as at start-up.
class YoxCrypt : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      Lattix::InitSSL("");
   }

   // Reads the file anew on each call, so tests share no key objects.
   Ref<YoxCert> ServerCert() const { return new YoxCert(files.Pem("server")); }
   Ref<YoxPrivateKey> ServerKey() const { return new YoxPrivateKey(files.Key("server")); }

   const SslTest::Certificates& files = SslTest::Certificates::Get();
   // The fixture is constructed for each test, so files written here are not seen by the others.
   OvoTest::TempDir scratch;
};

// PKCS#1 v1.5 padding takes at least 11 bytes. A 2048-bit modulus has 256 bytes, which leaves 256
// - 11 = 245 for the plaintext, so 245 passes and 246 is refused.
TEST_F(YoxCrypt, PlaintextUpToTheModulusLessElevenBytesEncryptsAndDecryptsBack)
{
   struct Case {
      size_t length;
      const char* encryptError;
      const char* decryptError;
   };
   const Case cases[] = {
      {1, "", ""},
      {100, "", ""},
      {245, "", ""},
      {246, "data buffer too large", ""},
      // An empty plaintext decrypts to no bytes, which the decryption counts as a failure.
      {0, "", "applying key to encrypted data failed (likely the wrong key)"},
   };
   Ref<YoxCert> cert = ServerCert();
   Ref<YoxPrivateKey> key = ServerKey();
   for (const Case& c : cases) {
      Bytes plain(c.length);
      for (size_t i = 0; i < plain.size(); ++i) {
         // Gives 1, 8, 15 and so on, modulo 256. As 7 and 256 share no factor, no value repeats
         // within 245 bytes, and lost, swapped or reversed bytes show in the comparison.
         plain[i] = static_cast<unsigned char>(i * 7 + 1);
      }
      Bytes cipher;
      EXPECT_EQ(c.encryptError, CryptFailure([&]() { cert->Encrypt(plain, cipher); })) << c.length;
      // A refused encryption leaves no ciphertext to check.
      if (*c.encryptError != '\0') {
         continue;
      }
      // The ciphertext has the length of the modulus whatever the plaintext's length, even for an
      // empty one.
      EXPECT_EQ(256u, cipher.size()) << c.length;
      Bytes decrypted;
      EXPECT_EQ(c.decryptError, CryptFailure([&]() { key->Decrypt(cipher, decrypted, RSA_PKCS1_PADDING, true); }))
         << c.length;
      if (*c.decryptError == '\0') {
         EXPECT_EQ(plain, decrypted) << c.length;
      }
   }
}

TEST_F(YoxCrypt, CiphertextIsTheOpensslCommandsOutputWithItsBytesReversed)
{
   const std::string secret = "host secret 42";
   Bytes cipher;
   ServerCert()->Encrypt(ToBytes(secret), cipher);
   // The command expects the most significant byte first.
   Bytes msbFirst = Reversed(cipher);
   std::string ours = scratch.Write("ours.bin", std::string(msbFirst.begin(), msbFirst.end()));
   EXPECT_EQ(secret, OvoTest::RunCommand("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " +
                                         files.Key("server") + " -in " + ours + " 2>/dev/null"));

   std::string plainFile = scratch.Write("plain.txt", secret);
   std::string theirs = scratch.File("theirs.bin");
   OvoTest::RunCommand("openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:pkcs1 -certin -inkey " +
                       files.Pem("server") + " -in " + plainFile + " -out " + theirs);
   std::string openssl = OvoTest::TempDir::Read(theirs);
   // Also catches a failed command, which would otherwise show up as a confusing decryption error.
   ASSERT_EQ(256u, openssl.size());
   Ref<YoxDecrypterAsym> decrypter(new YoxDecrypterAsym(files.Key("server")));
   Bytes decrypted;
   // The false says that the text is the raw ciphertext and not base64; the reverse iterators
   // bring it into the order the decrypter expects.
   decrypter->Decrypt(std::string(openssl.rbegin(), openssl.rend()), decrypted, false);
   EXPECT_EQ(ToBytes(secret), decrypted);
}

TEST_F(YoxCrypt, PrivateKeyEncryptsWhatTheCertificateDecrypts)
{
   Bytes plain = ToBytes("signed by the host");
   Bytes cipher;
   // The roles are swapped here: the private key encrypts, and anyone holding the certificate can
   // read the result.
   ServerKey()->Encrypt(plain, cipher);
   EXPECT_EQ(256u, cipher.size());
   Bytes decrypted;
   ServerCert()->Decrypt(cipher, decrypted, RSA_PKCS1_PADDING, true);
   EXPECT_EQ(plain, decrypted);
}

TEST_F(YoxCrypt, CiphertextOfAnotherLengthIsRefusedBeforeDecrypting)
{
   // No bytes at all, and one byte on either side of the 256 that the key needs.
   const size_t lengths[] = {0, 255, 257};
   Ref<YoxPrivateKey> key = ServerKey();
   for (size_t length : lengths) {
      OvoTest::CapturedLog log;
      Bytes out;
      EXPECT_EQ("key and ciphertext size mismatch (likely the wrong key)",
                CryptFailure([&]() { key->Decrypt(Bytes(length, 1), out, RSA_PKCS1_PADDING, true); }))
         << length;
      EXPECT_NE(std::string::npos, log.Text().find(std::string(kDecryptContext) +
                                                   "openssl error: error in CyperTextSize()"))
         << log.Text();
   }
}

TEST_F(YoxCrypt, AnotherKeyFailsTheDecryptionAndLogsOpensslsErrors)
{
   // Only this decryption's errors are on the queue.
   ERR_clear_error();
   Bytes cipher;
   ServerCert()->Encrypt(ToBytes("for the server only"), cipher);
   Ref<YoxPrivateKey> other(new YoxPrivateKey(files.Key("client")));
   OvoTest::CapturedLog log;
   Bytes out;
   // The ciphertext has the right length for this key too, so the size check lets it through and
   // the failure comes from the decryption itself.
   EXPECT_EQ("applying key to encrypted data failed (likely the wrong key)",
             CryptFailure([&]() { other->Decrypt(cipher, out, RSA_PKCS1_PADDING, true); }));
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find(std::string(kDecryptContext) + "openssl error: error in doDecrypt()"))
      << text;
   // Besides the function's own message, the entries that OpenSSL queued must be logged.
   EXPECT_NE(std::string::npos, text.find(std::string(kDecryptContext) + "ERR error:")) << text;
}

TEST_F(YoxCrypt, EncrypterWritesBase64OfTheModulusLengthThatTheDecrypterReads)
{
   const std::string texts[] = {"p", "a password with spaces", std::string(245, 'x')};
   Ref<YoxEncrypterAsym> encrypter(new YoxEncrypterAsym(files.Pem("server")));
   Ref<YoxDecrypterAsym> decrypter(new YoxDecrypterAsym(files.Key("server")));
   for (const std::string& text : texts) {
      std::string encoded;
      encrypter->Encrypt(text, encoded);
      // Base64 writes 4 characters for every 3 bytes begun: 256 bytes make 86 groups, and 86 * 4 =
      // 344.
      EXPECT_EQ(344u, encoded.size()) << text;
      // The permitted characters include no newline, so the encoded text must be a single line.
      EXPECT_EQ(std::string::npos, encoded.find_first_not_of(
                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
         << encoded;
      // Roomier than the expected 256 bytes, so a result that is too long would show in the length
      // instead of failing to fit.
      Bytes decoded(400);
      size_t length = 0;
      ASSERT_TRUE(Base64_Decode(encoded.c_str(), decoded.data(), decoded.size(), &length));
      EXPECT_EQ(256u, length);
      Bytes plain;
      decrypter->Decrypt(encoded, plain, true);
      EXPECT_EQ(ToBytes(text), plain);
   }
   std::string tooLong;
   EXPECT_EQ("data buffer too large",
             CryptFailure([&]() { encrypter->Encrypt(std::string(246, 'x'), tooLong); }));
}

TEST_F(YoxCrypt, DecrypterRefusesTextThatIsNotBase64OrNotOneCiphertext)
{
   struct Case {
      const char* text;
      const char* error;
   };
   // Four base64 characters decode to three bytes, so QUJD passes the decoding and is refused for
   // its length. The empty text likewise decodes to nothing and fails the size check, not the
   // base64 check.
   const Case cases[] = {
      {"@@@@", "ciphertext is not valid base64"},
      {"QUJD!", "ciphertext is not valid base64"},
      {"QUJD", "key and ciphertext size mismatch (likely the wrong key)"},
      {"", "key and ciphertext size mismatch (likely the wrong key)"},
   };
   Ref<YoxDecrypterAsym> decrypter(new YoxDecrypterAsym(files.Key("server")));
   for (const Case& c : cases) {
      Bytes plain;
      EXPECT_EQ(c.error, CryptFailure([&]() { decrypter->Decrypt(c.text, plain, true); })) << c.text;
   }
}

TEST_F(YoxCrypt, FilesWithoutAnRsaKeyLeaveItNullAndEncryptionFails)
{
   // An elliptic curve certificate is well formed and has a key, just not an RSA one, which sets
   // it apart from the unreadable files below.
   OvoTest::RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 2"
                       " -subj /CN=ec -keyout " + scratch.File("ec.key") + " -out " + scratch.File("ec.pem") +
                       " >/dev/null 2>&1");
   struct Case {
      std::string name;
      std::string file;
      bool certificate;
   };
   const Case cases[] = {
      {"missing", scratch.File("missing.pem"), false},
      {"notPem", scratch.Write("text.pem", "not a certificate\n"), false},
      {"keyFile", files.Key("server"), false},
      {"ecCertificate", scratch.File("ec.pem"), true},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      // Construction doesn't throw for an unreadable file: it logs the failure and leaves the
      // certificate and key null. The exception comes only when the key is used.
      Ref<YoxCert> cert(new YoxCert(c.file));
      EXPECT_EQ(c.certificate, cert->GetCertificate() != nullptr) << c.name;
      EXPECT_EQ(c.certificate, cert->GetKey() != nullptr) << c.name;
      EXPECT_EQ(c.certificate, !cert->GetSslThumbprintByName("sha1").empty()) << c.name;
      EXPECT_EQ(!c.certificate, log.Text().find("Failed to read X509 cert; err: ") != std::string::npos)
         << c.name << ": " << log.Text();
      Bytes cipher;
      EXPECT_EQ("no RSA key", CryptFailure([&]() { cert->Encrypt(ToBytes("x"), cipher); })) << c.name;
   }

   // The second file is the text written for the notPem case above. The third holds a certificate,
   // which has no private key in it.
   const std::string keyFiles[] = {scratch.File("missing.key"), scratch.File("text.pem"), files.Pem("server")};
   for (const std::string& file : keyFiles) {
      Ref<YoxDecrypterAsym> decrypter(new YoxDecrypterAsym(file));
      EXPECT_EQ(nullptr, decrypter->GetPrivateKey()->GetKey()) << file;
      Bytes plain;
      // The text has the full 256 bytes and isn't treated as base64, so the missing key is the one
      // thing left to complain about.
      EXPECT_EQ("no RSA key", CryptFailure([&]() { decrypter->Decrypt(std::string(256, 'A'), plain, false); }))
         << file;
   }
   Ref<YoxPrivateKey> ecKey(new YoxPrivateKey(scratch.File("ec.key")));
   // The key was loaded, so the refusal below is due to its type and not to a failed read.
   EXPECT_NE(nullptr, ecKey->GetKey());
   Bytes out;
   EXPECT_EQ("no RSA key", CryptFailure([&]() { ecKey->Decrypt(Bytes(256), out, RSA_PKCS1_PADDING, true); }));
}

TEST_F(YoxCrypt, ThumbprintsByDigestNameMatchTheOpensslCommand)
{
   const char* const digests[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};
   Ref<YoxCert> cert = ServerCert();
   for (const char* digest : digests) {
      std::string expected = files.Thumbprint("server", digest);
      // Without this, a command that printed nothing would leave an empty string as the expected
      // value.
      ASSERT_FALSE(expected.empty()) << digest;
      EXPECT_EQ(expected, cert->GetSslThumbprintByName(digest)) << digest;
   }
   OvoTest::CapturedLog log;
   EXPECT_EQ("Failed to get certificate thumbprint", CryptFailure([&]() { cert->GetSslThumbprintByName("sha0x"); }));
   EXPECT_NE(std::string::npos,
             log.Text().find("[std::string YoxCert::GetSslThumbprintByName(const char*)] openssl error: "
                             "Failed to get certificate digest"))
      << log.Text();
}

TEST_F(YoxCrypt, FailureAfterAnEarlierOneLogsItsOwnCause)
{
   std::string junk = scratch.Write("junk.pem", "not a key\n");
   std::string missing = scratch.File("missing.pem");
   // Leaves its errors queued: a file without a key is not a failure it reports.
   auto earlier = [&] { Ref<YoxPrivateKey> key(new YoxPrivateKey(junk)); };
   struct Case {
      const char* name;
      std::function<void()> op;
      // Logged lines are compared from the first of these texts on.
      std::vector<std::string> markers;
   };
   Ref<YoxCert> server = ServerCert();
   const Case cases[] = {
      {"certificateFileMissing", [&] { Ref<YoxCert> cert(new YoxCert(missing)); }, {"Failed to read X509 cert; err: "}},
      {"unknownDigest",
       [&] { CryptFailure([&] { server->GetSslThumbprintByName("sha0x"); }); },
       {"SSL Error(", "[std::string YoxCert::GetSslThumbprintByName(const char*)] "}},
   };
   for (const Case& c : cases) {
      auto run = [&](const std::function<void()>& before) {
         std::vector<std::string> lines;
         // OpenSSL keeps its error queue per thread, so a new thread starts with an empty one, and
         // only what before() leaves there can affect the operation. The thread is joined before
         // the lines it fills are returned.
         std::thread([&] {
            // Passing nullptr makes an empty std::function, which tests false here: the run
            // without an earlier failure.
            if (before) {
               before();
            }
            // Starts after the earlier failure, so only lines logged during the operation are
            // compared.
            OvoTest::CapturedLog log;
            c.op();
            std::istringstream text(log.Text());
            for (std::string line; std::getline(text, line);) {
               for (const std::string& marker : c.markers) {
                  size_t at = line.find(marker);
                  if (at != std::string::npos) {
                     // Drops the start of the line, where details such as the time may differ
                     // between two runs. The break keeps a line that holds several markers from
                     // being counted twice.
                     lines.push_back(line.substr(at));
                     break;
                  }
               }
            }
            // The operation must use up all queued errors, its own and those left from before, or
            // the next failure on this thread would report them as its cause.
            EXPECT_EQ(0u, ERR_peek_error()) << c.name;
         }).join();
         return lines;
      };
      std::vector<std::string> alone = run(nullptr);
      // Two empty lists would compare equal and prove nothing.
      EXPECT_FALSE(alone.empty()) << c.name;
      // If the junk file's leftover error were logged as well or instead, this run's lines would
      // differ from those of the run alone.
      EXPECT_EQ(alone, run(earlier)) << c.name;
   }
}

} // namespace
