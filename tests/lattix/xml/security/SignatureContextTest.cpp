/*
 * Asks a SignatureContext for algorithms by their URI and checks what the returned objects do.
 * Digests are compared with known values, signatures are verified by the library itself and by the
 * openssl command, and canonicalizers are checked for sharing and for their parsed prefixes. The
 * refusal tests pin down both the exception type and its message, so a changed wording fails here
 * too. The fixture's helpers create an algorithm for each call and use it at once, which means an
 * exception from either step reaches the test.
 */
#include "lattix/xml/security/SignatureContext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/StringUtils.h"
#include "lattix/xml/security/C14NCanonicalizerExclusive.h"
#include "lattix/xml/security/HashAlgorithmImpl.h"
#include "tests/lattix/xml/security/XmlSecurityTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Crypto::CryptoException;
using Lattix::Xml::Security::C14NCanonicalizerExclusive;
using Lattix::Xml::Security::SignatureContext;
using XmlSecurityTest::Bytes;
using XmlSecurityTest::Keys;

class SignatureContextTest : public XmlSecurityTest::XmlSecurityFixture {
protected:
   std::vector<uint8_t> Hash(const std::string& uri, const std::string& data)
   {
      std::vector<uint8_t> digest;
      context.CreateHashAlgorithm(uri)->Compute(data.data(), data.size(), digest);
      return digest;
   }

   std::vector<uint8_t> Sign(const std::string& uri, Lattix::Crypto::PrivateKey* key,
                             const std::string& data)
   {
      std::vector<uint8_t> signature;
      context.CreateSignAlgorithm(uri, key)->Sign(data.data(), data.size(), signature);
      return signature;
   }

   bool Verify(const std::string& uri, Lattix::Crypto::PublicKey* key, const std::string& data,
               const std::vector<uint8_t>& signature)
   {
      return context.CreateVerifyAlgorithm(uri, key)->Verify(data.data(), data.size(), signature);
   }

   // GoogleTest builds a new fixture for each test, so canonicalizers shared through this context
   // are shared within one test only.
   SignatureContext context;
};

TEST_F(SignatureContextTest, HashUrisSelectTheirDigests)
{
   EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
             Lattix::HexEncode(Hash("http://www.w3.org/2001/04/xmlenc#sha256", "abc")));
   EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d",
             Lattix::HexEncode(Hash("http://www.w3.org/2000/09/xmldsig#sha1", "abc")));

   struct Case {
      const char* uri;
      size_t size;
   };
   // The first three URIs differ in their namespace part but must select the same SHA-384 digest.
   // Sizes are in bytes: 384 / 8 = 48 and 512 / 8 = 64.
   const Case cases[] = {
      {"http://www.w3.org/2001/04/xmlenc#sha384", 48},
      {"http://www.w3.org/2001/04/xmldsig-more#sha384", 48},
      {"http://www.w3.org/2000/09/xmldsig#sha384", 48},
      {"http://www.w3.org/2001/04/xmlenc#sha512", 64},
   };
   std::vector<uint8_t> sha384 = Hash(cases[0].uri, "abc");
   for (const Case& c : cases) {
      std::vector<uint8_t> digest = Hash(c.uri, "abc");
      EXPECT_EQ(c.size, digest.size()) << c.uri;
      // Equal length alone would not prove that the spellings agree, so the 48-byte digests are
      // also compared with the one from the first URI. SHA-512 is left out by its size.
      if (c.size == 48) {
         EXPECT_EQ(sha384, digest) << c.uri;
      }
   }
}

TEST_F(SignatureContextTest, UnregisteredUrisAreRefusedByName)
{
   Ref<Lattix::Crypto::PrivateKey> privateKey = Keys::Get().RsaPrivateKey(0);
   Ref<Lattix::Crypto::PublicKey> publicKey = Keys::Get().RsaPublicKey(0);
   // The name rsa-sha1 is known under the 2000/09/xmldsig# namespace, as the round-trip test
   // shows, but not under this one. Lookup goes by the whole URI, not by the part after the '#'.
   const std::string rsaSha1More = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha1";
   try {
      context.CreateSignAlgorithm(rsaSha1More, privateKey.Get());
      // FAIL records the failure and returns from the test; it does not throw, so the handler
      // below cannot mistake it for the expected refusal.
      FAIL() << "signing with " << rsaSha1More;
   } catch (const Lattix::Xml::Security::UnsupportedSignAlgorithmException& error) {
      EXPECT_EQ("The signature algorithm is not supported: " + rsaSha1More, error.what());
   }
   try {
      context.CreateVerifyAlgorithm(rsaSha1More, publicKey.Get());
      FAIL() << "verifying with " << rsaSha1More;
   } catch (const Lattix::Xml::Security::UnsupportedSignAlgorithmException& error) {
      EXPECT_EQ("The signature algorithm is not supported: " + rsaSha1More, error.what());
   }
   try {
      // Signature and digest URIs live in separate tables.
      context.CreateHashAlgorithm("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
      FAIL() << "hashing with a signature URI";
   } catch (const Lattix::Xml::Security::UnsupportedHashAlgorithmException& error) {
      EXPECT_STREQ("The following hash algorithm is unsupported: "
                   "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                   error.what());
   }
   try {
      context.GetCanonicalizer("http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
      FAIL() << "inclusive canonicalisation";
   } catch (const Lattix::Xml::Security::UnsupportedCanonicalizationException& error) {
      EXPECT_STREQ("The following canonicalization method is unsupported: "
                   "http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
                   error.what());
   }
}

TEST_F(SignatureContextTest, CanonicalizersAreSharedOrMadeWithInclusivePrefixes)
{
   const std::string exclusive = "http://www.w3.org/2001/10/xml-exc-c14n#";
   // This compares pointers: asking twice for the same URI must yield the same object, not two
   // equal ones.
   EXPECT_EQ(context.GetCanonicalizer(exclusive), context.GetCanonicalizer(exclusive));

   // The parameter is split at runs of spaces and tabs, and blanks at either end yield no empty
   // prefix, leaving three names. The cast gives null if another kind of canonicalizer is
   // returned, which the assertion below catches.
   auto made = std::dynamic_pointer_cast<C14NCanonicalizerExclusive>(
      context.CreateCanonicalizer(exclusive, " ds  soap\t xsi "));
   ASSERT_TRUE(made);
   // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
   // several macro arguments.
   EXPECT_EQ((std::vector<std::string>{"ds", "soap", "xsi"}), made->GetInclusivePrefixes());

   try {
      // An empty parameter is refused, not taken as a list of no prefixes. The message then ends
      // right after "parameter: ".
      context.CreateCanonicalizer(exclusive, "");
      FAIL() << "an empty parameter";
   } catch (const Lattix::Xml::Security::UnsupportedCanonicalizationException& error) {
      EXPECT_EQ("The following canonicalization method is unsupported: " + exclusive +
                   " with parameter: ",
                error.what());
   }
}

TEST_F(SignatureContextTest, RsaSignaturesRoundTrip)
{
   Ref<Lattix::Crypto::PrivateKey> privateKey = Keys::Get().RsaPrivateKey(0);
   Ref<Lattix::Crypto::PublicKey> publicKey = Keys::Get().RsaPublicKey(0);
   Ref<Lattix::Crypto::PublicKey> otherKey = Keys::Get().RsaPublicKey(1);
   const std::string data = "<ds:SignedInfo>canonical bytes</ds:SignedInfo>";
   std::string changed = data;
   // Flips the lowest bit of one character, turning the 'i' of SignedInfo into 'h'. The length
   // stays the same, so the verification has to notice the content.
   changed[5] ^= 1;

   for (const char* uri : {"http://www.w3.org/2000/09/xmldsig#rsa-sha1",
                           "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                           "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384",
                           "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512"}) {
      std::vector<uint8_t> signature = Sign(uri, privateKey.Get(), data);
      // An RSA signature is as long as the key's modulus: 256 bytes for 2048 bits. A wrong size
      // ends the test, since the checks below would say little about such a signature.
      ASSERT_EQ(256u, signature.size()) << uri;
      EXPECT_TRUE(Verify(uri, publicKey.Get(), data, signature)) << uri;
      // A mismatch of data or key is reported as false; it is not an exception, unlike the
      // unusable keys tested further down.
      EXPECT_FALSE(Verify(uri, publicKey.Get(), changed, signature)) << uri;
      EXPECT_FALSE(Verify(uri, otherKey.Get(), data, signature)) << uri;
   }
}

TEST_F(SignatureContextTest, SignatureMatchesWhatTheOpensslCommandChecks)
{
   const std::string uri = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
   Ref<Lattix::Crypto::PrivateKey> privateKey = Keys::Get().RsaPrivateKey(0);
   std::vector<uint8_t> signature = Sign(uri, privateKey.Get(), "abc");
   OvoTest::TempDir dir;
   std::string dataFile = dir.Write("data", "abc");
   // Building the string from iterators keeps zero bytes, which a signature may contain and which
   // would end a C string early.
   std::string signatureFile = dir.Write("signature", std::string(signature.begin(), signature.end()));
   // The command hashes the data file itself, so the file holds the plain "abc" and not its
   // digest. This also guards against an error that signing and verifying here would share and
   // that a round trip could not reveal.
   EXPECT_EQ("Verified OK\n",
             OvoTest::RunCommand("openssl dgst -sha256 -verify " + Keys::Get().RsaPublicPemFile(0) +
                                 " -signature " + signatureFile + " " + dataFile));
}

TEST_F(SignatureContextTest, KeysOtherThanRsaAreRefused)
{
   const std::string uri = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
   Ref<Lattix::Crypto::PrivateKey> ecKeys[] = {Keys::Get().EcPrivateKey(),
                                               Keys::Get().EcPkcs8PrivateKey()};
   for (const Ref<Lattix::Crypto::PrivateKey>& key : ecKeys) {
      // Both keys must have loaded, so that the refusal below comes from using an EC key for an
      // RSA algorithm and not from a missing key.
      ASSERT_TRUE(key);
      try {
         Sign(uri, key.Get(), "abc");
         FAIL() << "signed with an EC key";
      } catch (const CryptoException& error) {
         EXPECT_STREQ("Crypto Exception: Invalid or unsupported private key", error.what());
      }
   }

   std::string bytes = "not a key";
   Ref<Lattix::Crypto::PublicKey> garbage;
   // Creating a key from malformed bytes is expected to pass without an exception, as the call
   // stands outside the try block. The error appears once the key is used to verify.
   Lattix::Crypto::CreatePublicKey(bytes.data(), static_cast<int32_t>(bytes.size()), garbage);
   try {
      Verify(uri, garbage.Get(), "abc", Bytes("signature"));
      FAIL() << "verified with a malformed public key";
   } catch (const CryptoException& error) {
      EXPECT_STREQ("Crypto Exception: Invalid or unsupported format of the public key",
                   error.what());
   }
}

TEST_F(SignatureContextTest, AlgorithmIdsOutsideTheTableAreInvalid)
{
   std::vector<uint8_t> digest;
   // Id 1 selects SHA-224, whose digest has 28 bytes, or 56 hex digits.
   Lattix::Xml::Security::HashAlgorithmImpl sha224(1);
   sha224.Compute("abc", 3, digest);
   EXPECT_EQ("23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7", Lattix::HexEncode(digest));

   for (int id : {-1, 5}) {
      // The constructor accepts an id outside the table; the check happens in Compute, which is
      // why only that call is inside the try block.
      Lattix::Xml::Security::HashAlgorithmImpl invalid(id);
      try {
         invalid.Compute("abc", 3, digest);
         FAIL() << id;
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_EQ("Invalid algorithm id: " + std::to_string(id), error.what());
      }
   }
}

} // namespace
