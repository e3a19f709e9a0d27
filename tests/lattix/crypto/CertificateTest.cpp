/*
 * Checks certificates end to end by setting what the wrappers return beside what the openssl
 * command line or a known PEM file says. Most cases start from ReadChain, which loads the shared
 * chain file and hands back its first link, and the rest of the chain is reached through GetNext.
 * The fixture binds OpenSSL before the first of its tests runs. Expected values are computed
 * afresh by openssl where they depend on the generated key, and written out as literals where the
 * file fixes them.
 */
#include "lattix/crypto/CertificateImpl.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "lattix/crypto/CertificateReadWrite.h"
#include "lattix/crypto/PublicKey.h"
#include "lattix/main/Exception.h"
#include "tests/lattix/crypto/CryptoTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Crypto::Certificate;
using Lattix::Crypto::CertificateImpl;
using Lattix::Crypto::CryptoException;

class CertificateTest : public CryptoTest::CryptoFixture {
protected:
   // Later links are borrowed through GetNext, so callers keep the returned Ref for as long as
   // they use such a pointer.
   static Ref<Certificate> ReadChain()
   {
      Ref<Certificate> chain;
      Lattix::Crypto::ReadCertificateFile(CryptoTest::Certificates::Get().ChainFile(), "", chain);
      return chain;
   }

   // Openssl prints a label, an equals sign and the digest, and looks at the first certificate of
   // the file, which is the leaf. Cutting after the first '=' leaves the value, and the loop
   // strips the trailing newline that would break the comparison.
   static std::string Fingerprint(const char* digest)
   {
      std::string line = CryptoTest::Run(std::string("openssl x509 -noout -fingerprint -") +
                                         digest + " -in " +
                                         CryptoTest::Certificates::Get().ChainFile());
      std::string value = line.substr(line.find('=') + 1);
      while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) {
         value.pop_back();
      }
      return value;
   }
};

TEST_F(CertificateTest, ThumbprintIsTheDigestInUpperCasePairs)
{
   Ref<Certificate> leaf = ReadChain();
   struct Case {
      const char* digest;
      // A digest of n bytes prints as n pairs with n - 1 separators, or 3n - 1 characters: 20
      // bytes of SHA-1 give 59, 32 bytes of SHA-256 give 95.
      size_t length;
   } cases[] = {{"sha1", 59}, {"sha224", 83}, {"sha256", 95}, {"sha384", 143}, {"sha512", 191}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.digest);
      std::string thumbprint = leaf->GetThumbprint(c.digest);
      EXPECT_EQ(c.length, thumbprint.size());
      EXPECT_EQ(Fingerprint(c.digest), thumbprint);
   }
   EXPECT_EQ(leaf->GetThumbprint("sha1"), leaf->GetThumbprint());
   // An unknown digest name gives an empty result, not an exception.
   EXPECT_EQ("", leaf->GetThumbprint("no-such-digest"));
}

TEST_F(CertificateTest, ValidityEndOfTime)
{
   Ref<Certificate> forever;
   Lattix::Crypto::ReadCertificateFile(CryptoTest::Certificates::Get().ForeverFile(), "", forever);
   Lattix::System::DateTime end = forever->GetNotAfter();
   // DateTime splits the year into its first and last two digits, so 9999 is 99 and 99, and 2020
   // below is 20 and 20. The century is not the ordinal one.
   EXPECT_EQ(99, end.century);
   EXPECT_EQ(99, end.year);
   EXPECT_EQ(12, end.month);
   EXPECT_EQ(31, end.day);
   EXPECT_EQ(23, end.hour);
   EXPECT_EQ(59, end.minute);
   EXPECT_EQ(59, end.second);
   EXPECT_EQ(0, end.zoneOffsetMinutes);
   Lattix::System::DateTime start = forever->GetNotBefore();
   EXPECT_EQ(20, start.century);
   EXPECT_EQ(20, start.year);
   EXPECT_EQ(1, start.month);
   EXPECT_EQ(1, start.day);
}

TEST(CertificateTimeTest, AcceptsOnlyTheGmtForm)
{
   // Apart from the empty text, each rejected row spoils one field of the accepted 1970 row, so a
   // failure points at the check concerned. Month and zone match in either case.
   struct Case {
      const char* text;
      bool valid;
   } cases[] = {
      {"Dec 31 23:59:59 9999 GMT", true},
      {"dEC 31 23:59:59 9999 gmt", true},
      {"Jan  1 00:00:00 1970 GMT", true},
      {"Foo  1 00:00:00 1970 GMT", false},
      {"Jan 32 00:00:00 1970 GMT", false},
      {"Jan  1 24:00:00 1970 GMT", false},
      {"Jan  1 00:60:00 1970 GMT", false},
      {"Jan  1 00:00:60 1970 GMT", false},
      {"Jan  1 00:00:00 10000 GMT", false},
      {"Jan  1 00:00:00 -1 GMT", false},
      {"Jan  1 00:00:00 1970 UTC", false},
      {"Jan  1 00:00:00 1970", false},
      {"", false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      if (c.valid) {
         EXPECT_NO_THROW(Lattix::Crypto::ParseCertificateTime(c.text));
      } else {
         // EXPECT_THROW could not look at the message, hence the explicit try. ADD_FAILURE records
         // the missing exception without throwing itself.
         try {
            Lattix::Crypto::ParseCertificateTime(c.text);
            ADD_FAILURE() << "accepted";
         } catch (const CryptoException& e) {
            EXPECT_STREQ("Crypto Exception: Invalid DateTime.", e.what());
         }
      }
   }
}

TEST_F(CertificateTest, EqualityComparesTheCertificates)
{
   Ref<Certificate> leaf = ReadChain();
   const Lattix::Crypto::Blob* blob = leaf->GetBlob();
   Ref<Certificate> same;
   // Built from the leaf's own bytes, this is a second object with equal content, which tells
   // comparison by content from comparison by address.
   Lattix::Crypto::CreateCertificate(blob->GetData(), blob->GetSize(), same);
   struct Case {
      const char* name;
      const Certificate* other;
      bool equal;
   } cases[] = {
      {"null", nullptr, false},
      {"itself", leaf.Get(), true},
      {"same bytes", same.Get(), true},
      {"another certificate", leaf->GetNext(), false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.equal, leaf->Equals(c.other));
   }
}

TEST_F(CertificateTest, CopyingDuplicatesTheWholeChain)
{
   Ref<Certificate> source = ReadChain();
   Ref<CertificateImpl> copy(new CertificateImpl(*source));
   std::vector<std::string> names;
   const Certificate* original = source.Get();
   for (const Certificate* link = copy.Get(); link != nullptr; link = link->GetNext()) {
      // Stops the test if the copy is longer than the source, before the null link would be
      // dereferenced.
      ASSERT_NE(nullptr, original);
      EXPECT_NE(original, link);
      EXPECT_NE(original->GetBlob(), link->GetBlob());
      EXPECT_TRUE(link->Equals(original));
      names.push_back(link->GetSubjectName());
      original = original->GetNext();
   }
   // The loop ends with the copy, so a copy that is too short shows up here, as missing names.
   EXPECT_EQ((std::vector<std::string>{"CN=leaf", "CN=middle", "CN=root"}), names);
   // Cutting the copy after its first link must leave all three links of the source in place.
   copy->SetNext(nullptr);
   ASSERT_NE(nullptr, source->GetNext());
   EXPECT_NE(nullptr, source->GetNext()->GetNext());
}

TEST_F(CertificateTest, NamesInRfc2253Form)
{
   Ref<Certificate> leaf = ReadChain();
   EXPECT_EQ("CN=leaf", leaf->GetSubjectName());
   EXPECT_EQ("CN=leaf", leaf->GetIssuerName());
}

TEST_F(CertificateTest, PublicKeyIsThePkcs1Encoding)
{
   Ref<Certificate> leaf = ReadChain();
   Ref<Lattix::Crypto::PublicKey> key;
   leaf->GetPublicKey(key);
   ASSERT_TRUE(key);
   EXPECT_EQ("", key->GetText());
   const CryptoTest::Certificates& files = CryptoTest::Certificates::Get();
   OvoTest::TempDir dir;
   std::string der = dir.File("public.der");
   // This option writes the bare PKCS#1 structure, without the algorithm wrapper of the usual
   // public key format. The one key file serves because all the certificates share its key.
   CryptoTest::Run("openssl rsa -in " + files.KeyFile() + " -RSAPublicKey_out -outform DER -out " +
                   der + " 2>/dev/null");
   std::string expected = OvoTest::TempDir::Read(der);
   // With stderr discarded, an empty file is the sign that openssl failed.
   ASSERT_FALSE(expected.empty());
   const Lattix::Crypto::Blob* blob = key->GetBlob();
   EXPECT_EQ(expected, std::string(reinterpret_cast<const char*>(blob->GetData()),
                                   blob->GetSize()));
}

TEST_F(CertificateTest, BytesThatAreNotDerFailOnFirstUse)
{
   const uint8_t junk[] = {1, 2, 3, 4, 5};
   Ref<Certificate> certificate;
   // Creation accepts the junk, since decoding waits for the first use. All operations share this
   // one object, so a failed decode must fail again on the next call.
   Lattix::Crypto::CreateCertificate(junk, sizeof junk, certificate);
   using Operation = void (*)(const Certificate&);
   Operation operations[] = {
      [](const Certificate& c) { c.GetThumbprint(); },
      [](const Certificate& c) { c.GetNotAfter(); },
      [](const Certificate& c) { c.GetSubjectName(); },
      [](const Certificate& c) {
         Ref<Lattix::Crypto::PublicKey> key;
         c.GetPublicKey(key);
      },
   };
   for (Operation operation : operations) {
      try {
         operation(*certificate);
         ADD_FAILURE() << "decoded";
      } catch (const CryptoException& e) {
         // Searching backwards from index 0 makes this a prefix test. What follows the prefix is
         // OpenSSL's own text and is left open.
         EXPECT_EQ(0, std::string(e.what()).rfind("Crypto Exception: error:", 0)) << e.what();
      }
   }
}

} // namespace
