/*
 * Tests a whole XML signature, from building its elements through signing to verification against
 * a key source. MakeRequestSignature sets up the usual case: it creates the signature, adds
 * references to the timestamp and the body, and puts the element into the security header, after
 * which a test calls Sign and then Verify. Verification has to pass on several counts: the digests
 * of the references, the signature over SignedInfo, and the coverage of the URIs the caller
 * requires. Some failures are reported as false and others as exceptions, and the tests fix which
 * is which. The first RSA key pair signs and verifies throughout, unless a case is about a wrong
 * or unsuitable key.
 */
#include "lattix/xml/security/Signature.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lattix/crypto/CertificateReadWrite.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/XmlNode.h"
#include "lattix/xml/security/C14NCanonicalizerExclusive.h"
#include "lattix/xml/security/KeyInfo.h"
#include "lattix/xml/security/VerificationKeySource.h"
#include "tests/support/CapturedLog.h"
#include "tests/lattix/xml/security/XmlSecurityTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Crypto::PublicKey;
using Lattix::Xml::Document;
using Lattix::Xml::ElementNode;
using Lattix::Xml::Node;
using Lattix::Xml::Security::KeyInfo;
using Lattix::Xml::Security::Signature;
using Lattix::Xml::Security::SignatureReference;
using XmlSecurityTest::FindElement;
using XmlSecurityTest::Keys;
using XmlSecurityTest::Parse;
using XmlSecurityTest::Serialize;

const char kExclusive[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kRsaSha256[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
const char kSha1[] = "http://www.w3.org/2000/09/xmldsig#sha1";
const char kDsig[] = "http://www.w3.org/2000/09/xmldsig#";

// The security header holds the timestamp here, and MakeRequestSignature later appends the
// signature beside it. The signature thus lies outside both signed elements and needs no enveloped
// transform.
const char kEnvelope[] =
   "<soap:Envelope xmlns:soap='urn:soap' xmlns:wsu='urn:wsu'>"
   "<soap:Header><wsse:Security xmlns:wsse='urn:wsse'>"
   "<wsu:Timestamp wsu:Id='wssu-timestamp'><wsu:Created>now</wsu:Created></wsu:Timestamp>"
   "</wsse:Security></soap:Header>"
   "<soap:Body wsu:Id='body'><op>value</op></soap:Body></soap:Envelope>";

// Hands out a fixed list of keys and remembers the key information it was asked about.
class FixedKeySource : public Lattix::ObjectImpl,
                       public Lattix::Xml::Security::VerificationKeySource {
public:
   explicit FixedKeySource(std::vector<Ref<PublicKey>> keys) : keys_(std::move(keys)) {}

   void GetKeys(KeyInfo* keyInfo, std::vector<Ref<PublicKey>>& keys) override
   {
      // The list passed in is replaced, not extended, so an empty fixed list really leaves the
      // verifier without a key.
      askedWith = keyInfo;
      keys = keys_;
   }

   // Held through a Ref so that a test can still examine the key information after Verify has
   // returned. It stays null until GetKeys has been called with something.
   Ref<KeyInfo> askedWith;

private:
   std::vector<Ref<PublicKey>> keys_;
};

class SignatureTest : public XmlSecurityTest::XmlSecurityFixture {
protected:
   // The request signer's signature: references to the timestamp and the body, placed into
   // the security header.
   Ref<Signature> MakeRequestSignature(Document* document, const std::string& prefix = "ds")
   {
      ElementNode* root = document->GetRootElement();
      Ref<Signature> signature;
      Lattix::Xml::Security::CreateRequestSignature(root, kExclusive, kRsaSha256, prefix,
                                                    signature);
      // The timestamp comes first, so its Reference is the first one in document order. A search
      // for DigestValue or DigestMethod from the root therefore finds the timestamp's and not the
      // body's.
      for (const char* uri : {"#wssu-timestamp", "#body"}) {
         Ref<SignatureReference> reference;
         signature->AddReference(uri, kSha1, "", reference);
         reference->SetTransform(kExclusive);
      }
      // The signature element starts without a parent, and placing it is up to the caller. Without
      // this step, searches from the document root would not find its parts.
      FindElement(root, "Security")->AppendElement(signature->GetElement());
      return signature;
   }

   Ref<FixedKeySource> KeySource(std::vector<Ref<PublicKey>> keys)
   {
      return Ref<FixedKeySource>(new FixedKeySource(std::move(keys)));
   }

   // By default only the body has to be covered. Verification uses public key 0, so this helper
   // suits signatures made with private key 0.
   bool Verify(Signature* signature, std::set<std::string> required = {"#body"})
   {
      // The temporary Ref lives until the end of the full expression, so the source stays alive
      // for the whole call.
      return signature->Verify(KeySource({Keys::Get().RsaPublicKey(0)}).Get(), required);
   }

   static std::string TextOf(ElementNode* element)
   {
      // Expects the first child to be a text node, so it does not suit an element that has no
      // children.
      return dynamic_cast<Lattix::Xml::TextNode*>(element->GetFirstChild())->GetText();
   }
};

TEST_F(SignatureTest, ElementsCarryTheContextPrefix)
{
   struct Case {
      const char* prefix;
      std::string expected;
   };
   // A non-empty prefix is declared as xmlns:ds and used on every element. With the empty prefix
   // the same namespace becomes the default one, so the elements have no prefix but still belong
   // to it.
   const Case cases[] = {
      {"ds", "<ds:Signature xmlns:ds=\"" + std::string(kDsig) +
                "\"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"" + kExclusive +
                "\"/><ds:SignatureMethod Algorithm=\"" + kRsaSha256 +
                "\"/></ds:SignedInfo><ds:SignatureValue></ds:SignatureValue></ds:Signature>"},
      {"", "<Signature xmlns=\"" + std::string(kDsig) +
              "\"><SignedInfo><CanonicalizationMethod Algorithm=\"" + kExclusive +
              "\"/><SignatureMethod Algorithm=\"" + kRsaSha256 +
              "\"/></SignedInfo><SignatureValue></SignatureValue></Signature>"},
   };
   for (const Case& c : cases) {
      Ref<Document> document = Parse(kEnvelope);
      Ref<Signature> signature;
      Lattix::Xml::Security::CreateRequestSignature(document->GetRootElement(), kExclusive,
                                                    kRsaSha256, c.prefix, signature);
      // Compared before any reference is added, so SignedInfo holds just the two method elements
      // and SignatureValue is empty.
      EXPECT_EQ(c.expected, Serialize(signature->GetElement()));
      EXPECT_EQ(nullptr, signature->GetElement()->GetParent()) << "the caller places it";

      Ref<SignatureReference> reference;
      signature->AddReference("#body", kSha1, "", reference);
      std::vector<Ref<SignatureReference>> references;
      signature->GetReferences(references);
      ASSERT_EQ(1u, references.size());
      // The pointers are compared, not the contents: the list hands back the same object that
      // AddReference returned, so a transform set through either one takes effect on both.
      EXPECT_EQ(reference.Get(), references[0].Get());
      EXPECT_EQ(FindElement(signature->GetElement(), "SignedInfo"),
                reference->GetElement()->GetParent());
      EXPECT_EQ(c.prefix, reference->GetElement()->GetPrefix());
   }
}

TEST_F(SignatureTest, SignedRequestVerifies)
{
   Ref<Document> document = Parse(kEnvelope);
   Ref<Signature> signature = MakeRequestSignature(document.Get());
   signature->Sign(Keys::Get().RsaPrivateKey(0).Get());

   ElementNode* value = FindElement(signature->GetElement(), "SignatureValue");
   std::vector<uint8_t> bytes;
   std::string text = TextOf(value);
   Lattix::Base64DecodeBytes(text.data(), text.size(), bytes);
   // An RSA signature is as long as the modulus, and 2048 bits make 256 bytes.
   EXPECT_EQ(256u, bytes.size());
   EXPECT_TRUE(Verify(signature.Get(), {"#body", "#wssu-timestamp"}));

   // Parsed back from its text, the canonical SignedInfo is what the key signed.
   Ref<Document> reparsed = Parse(Serialize(document.Get()));
   // This is a second tree with nodes of its own. Reading SignedInfo from it shows that
   // serialising and parsing keep both the signature value and the canonical form intact.
   ElementNode* root = reparsed->GetRootElement();
   EXPECT_EQ(text, TextOf(FindElement(root, "SignatureValue")));
   Lattix::Xml::Security::C14NCanonicalizerExclusive canonicalizer;
   std::string canonical =
      XmlSecurityTest::Canonicalize(canonicalizer, FindElement(root, "SignedInfo"));
   OvoTest::TempDir dir;
   std::string dataFile = dir.Write("signed-info", canonical);
   // The decoded bytes go into the file, not the base64 text, because openssl expects the raw
   // signature. Building the string from iterators keeps any zero bytes.
   std::string signatureFile = dir.Write("signature", std::string(bytes.begin(), bytes.end()));
   // An independent check: -sha256 matches the signature method in use, and openssl hashes the
   // canonical text itself before applying the public key.
   EXPECT_EQ("Verified OK\n",
             OvoTest::RunCommand("openssl dgst -sha256 -verify " + Keys::Get().RsaPublicPemFile(0) +
                                 " -signature " + signatureFile + " " + dataFile));
}

TEST_F(SignatureTest, ChangesAfterSigningFailVerification)
{
   struct Case {
      const char* what;
      // A plain function pointer is enough because the lambdas below capture nothing and work
      // solely on the document passed to them.
      void (*change)(Document* document);
   };
   // Between them the cases touch the signed content, SignedInfo and the signature value. Verify
   // requires only "#body" here, yet a changed timestamp must fail too, so a reference that is
   // present is checked even when it is not required. The last two cases must give false and not
   // throw.
   const Case cases[] = {
      {"a changed body",
       [](Document* document) {
          dynamic_cast<Lattix::Xml::TextNode*>(
             FindElement(document->GetRootElement(), "op")->GetFirstChild())
             ->SetText("other");
       }},
      {"a changed timestamp",
       [](Document* document) {
          FindElement(document->GetRootElement(), "Created")->SetAttribute("a", "b");
       }},
      {"a changed digest value",
       [](Document* document) {
          dynamic_cast<Lattix::Xml::TextNode*>(
             FindElement(document->GetRootElement(), "DigestValue")->GetFirstChild())
             ->SetText("AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
       }},
      {"a changed signed method",
       [](Document* document) {
          // The added attribute leaves the digest algorithm and both digests as they were, so this
          // case can fail only through the signature over SignedInfo.
          FindElement(document->GetRootElement(), "DigestMethod")->SetAttribute("x", "y");
       }},
      {"an empty signature value",
       [](Document* document) {
          dynamic_cast<Lattix::Xml::TextNode*>(
             FindElement(document->GetRootElement(), "SignatureValue")->GetFirstChild())
             ->SetText("");
       }},
      {"a signature value that is not base64",
       [](Document* document) {
          dynamic_cast<Lattix::Xml::TextNode*>(
             FindElement(document->GetRootElement(), "SignatureValue")->GetFirstChild())
             ->SetText("!!!!");
       }},
   };
   for (const Case& c : cases) {
      // Each case works on a new document and signature, so one change cannot cause the failure of
      // the next case.
      Ref<Document> document = Parse(kEnvelope);
      Ref<Signature> signature = MakeRequestSignature(document.Get());
      signature->Sign(Keys::Get().RsaPrivateKey(0).Get());
      // Verified once before the change; otherwise a signature that never was valid would satisfy
      // the final expectation.
      ASSERT_TRUE(Verify(signature.Get())) << c.what;
      c.change(document.Get());
      EXPECT_FALSE(Verify(signature.Get())) << c.what;
   }
}

TEST_F(SignatureTest, KeysAreTriedInOrder)
{
   Ref<Document> document = Parse(kEnvelope);
   Ref<Signature> signature = MakeRequestSignature(document.Get());
   signature->Sign(Keys::Get().RsaPrivateKey(0).Get());
   Ref<PublicKey> right = Keys::Get().RsaPublicKey(0);
   Ref<PublicKey> wrong = Keys::Get().RsaPublicKey(1);

   // A key that does not match is passed over and the next one is tried, so one match in the list
   // is enough. When none matches, the result is false and not an exception.
   EXPECT_TRUE(signature->Verify(KeySource({wrong, right}).Get(), {"#body"}));
   EXPECT_FALSE(signature->Verify(KeySource({wrong}).Get(), {"#body"}));
   // Having no key at all is an error of its own, kept apart from a signature that does not match.
   try {
      signature->Verify(KeySource({}).Get(), {"#body"});
      FAIL() << "verified without a key";
   } catch (const Lattix::Xml::Security::SignatureVerificationException& error) {
      EXPECT_STREQ("No verification key available.", error.what());
   }

   std::string bytes = "not a key";
   Ref<PublicKey> garbage;
   // Creating the key does not check its bytes; this call stands outside the try block, and the
   // bad format comes to light in Verify. There it is reported as a verification exception whose
   // text carries the crypto error.
   Lattix::Crypto::CreatePublicKey(bytes.data(), static_cast<int32_t>(bytes.size()), garbage);
   try {
      signature->Verify(KeySource({garbage}).Get(), {"#body"});
      FAIL() << "verified with a malformed key";
   } catch (const Lattix::Xml::Security::SignatureVerificationException& error) {
      EXPECT_STREQ("Crypto Exception: Invalid or unsupported format of the public key",
                   error.what());
   }
}

TEST_F(SignatureTest, RequiredUrisMustLieWithinAReference)
{
   // The messages checked below need this level, which is set on the default logger and not on the
   // signature.
   Lattix::Service::GetDefaultLogger()->level = Lattix::Service::LOG_VERBOSE;
   Ref<Document> document = Parse(kEnvelope);
   Ref<Signature> signature;
   ElementNode* root = document->GetRootElement();
   Lattix::Xml::Security::CreateRequestSignature(root, kExclusive, kRsaSha256, "ds", signature);
   Ref<SignatureReference> reference;
   // The body is left out on purpose: the digest and the signature are both valid, and coverage is
   // the one thing that can fail.
   signature->AddReference("#wssu-timestamp", kSha1, "", reference);
   reference->SetTransform(kExclusive);
   FindElement(root, "Security")->AppendElement(signature->GetElement());
   signature->Sign(Keys::Get().RsaPrivateKey(0).Get());

   // Capturing starts after signing, so the text holds just the two verifications below.
   OvoTest::CapturedLog log;
   EXPECT_TRUE(Verify(signature.Get(), {"#wssu-timestamp"}));
   EXPECT_FALSE(Verify(signature.Get(), {"#wssu-timestamp", "#body"}));
   std::string text = log.Text();
   EXPECT_NE(std::string::npos,
             text.find("Verification of signature Reference URI: `#wssu-timestamp' ; is-valid: true"))
      << text;
   // The count of 0 comes from the first call, where the timestamp is covered, and the count of 1
   // from the second, where "#body" is missing. The text holds both runs, so the order of the
   // messages is not checked.
   EXPECT_NE(std::string::npos, text.find("Missing reference count: 0")) << text;
   EXPECT_NE(std::string::npos, text.find("Missing reference count: 1")) << text;
   EXPECT_NE(std::string::npos, text.find("Verification of signature SignedInfo: is-valid: true"))
      << text;
}

TEST_F(SignatureTest, SignatureWithoutReferencesSignsOnlySignedInfo)
{
   Ref<Document> document = Parse(kEnvelope);
   Ref<Signature> signature;
   Lattix::Xml::Security::CreateRequestSignature(document->GetRootElement(), kExclusive,
                                                 kRsaSha256, "ds", signature);
   // The signature is never placed into the document; signing and verifying work on the detached
   // element as well.
   signature->Sign(Keys::Get().RsaPrivateKey(0).Get());
   // An empty set of required URIs is met by a signature with no references. As soon as one URI is
   // required, the same valid signature is rejected.
   EXPECT_TRUE(Verify(signature.Get(), {}));
   EXPECT_FALSE(Verify(signature.Get(), {"#body"}));
   FindElement(signature->GetElement(), "SignatureMethod")->SetAttribute("x", "y");
   EXPECT_FALSE(Verify(signature.Get(), {}));
}

TEST_F(SignatureTest, SigningFailuresKeepOrWrapTheirCause)
{
   Ref<Document> document = Parse(kEnvelope);
   Ref<Signature> signature = MakeRequestSignature(document.Get());
   // Both forms of the EC key must fail alike, as RSA signing has no use for either. The crypto
   // error arrives wrapped in a signature exception, with its text kept behind the "Crypto
   // Exception: " prefix.
   for (const Ref<Lattix::Crypto::PrivateKey>& key :
        {Keys::Get().EcPrivateKey(), Keys::Get().EcPkcs8PrivateKey()}) {
      try {
         signature->Sign(key.Get());
         FAIL() << "signed with an EC key";
      } catch (const Lattix::Xml::Security::SignatureGenerationException& error) {
         EXPECT_STREQ("Crypto Exception: Invalid or unsupported private key", error.what());
      }
   }

   Ref<Signature> unsupported;
   // XML Signature defines rsa-sha1 in its core namespace and not under xmldsig-more, so this URI
   // looks familiar but names nothing supported. It is accepted at creation and rejected by Sign,
   // with its own exception type.
   const std::string rsaSha1More = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha1";
   Lattix::Xml::Security::CreateRequestSignature(document->GetRootElement(), kExclusive,
                                                 rsaSha1More, "ds", unsupported);
   try {
      unsupported->Sign(Keys::Get().RsaPrivateKey(0).Get());
      FAIL() << "signed with " << rsaSha1More;
   } catch (const Lattix::Xml::Security::UnsupportedSignAlgorithmException& error) {
      EXPECT_EQ("The signature algorithm is not supported: " + rsaSha1More, error.what());
   }

   Ref<Signature> unresolved;
   Lattix::Xml::Security::CreateRequestSignature(document->GetRootElement(), kExclusive,
                                                 kRsaSha256, "ds", unresolved);
   Ref<SignatureReference> reference;
   unresolved->AddReference("#missing", kSha1, "", reference);
   // The transform is set so that the missing element is the one remaining reason for Sign to
   // fail. The error from resolving the reference reaches the caller with its own type and text.
   reference->SetTransform(kExclusive);
   try {
      unresolved->Sign(Keys::Get().RsaPrivateKey(0).Get());
      FAIL() << "signed a reference to nothing";
   } catch (const Lattix::Xml::Security::MissingReferentException& error) {
      EXPECT_STREQ("The URI could not be resolved: #missing", error.what());
   }
}

TEST_F(SignatureTest, KeyInfoIsReplacedNotAdded)
{
   Ref<Document> document = Parse(kEnvelope);
   Ref<Signature> signature = MakeRequestSignature(document.Get());
   ElementNode* element = signature->GetElement();
   auto tokenReference = [](const char* id) {
      Ref<ElementNode> token;
      Lattix::Xml::CreateElementNode("wsse", "SecurityTokenReference", token);
      token->SetAttribute("Id", id);
      return token;
   };
   auto keyInfoElements = [element]() {
      std::vector<ElementNode*> found;
      // Looks at direct children of the signature only, which is where KeyInfo belongs. Collecting
      // every match, where FindElement would stop at the first, lets a leftover KeyInfo show up in
      // the count.
      for (Node* child = element->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
         auto* candidate = dynamic_cast<ElementNode*>(child);
         if (candidate != nullptr && candidate->GetName() == "KeyInfo") {
            found.push_back(candidate);
         }
      }
      return found;
   };

   signature->SetKeyInfoElement(tokenReference("first").Get());
   // The second call takes the place of the first: a single KeyInfo remains and holds just the
   // second token.
   signature->SetKeyInfoElement(tokenReference("second").Get());
   std::vector<ElementNode*> keyInfo = keyInfoElements();
   ASSERT_EQ(1u, keyInfo.size());
   EXPECT_EQ("<ds:KeyInfo><wsse:SecurityTokenReference Id=\"second\"/></ds:KeyInfo>",
             Serialize(keyInfo[0]));

   Ref<Lattix::Crypto::Certificate> certificate;
   Lattix::Crypto::ReadCertificateFile(Keys::Get().RsaCertificateFile(), "", certificate);
   ASSERT_TRUE(certificate);
   // The same certificate is given twice on purpose. Both copies are written, in one X509Data, so
   // duplicates are not merged.
   signature->SetX509KeyInfo({certificate, certificate});
   keyInfo = keyInfoElements();
   ASSERT_EQ(1u, keyInfo.size());
   const Lattix::Crypto::Blob* der = certificate->GetBlob();
   std::string base64 = Lattix::Base64EncodeBuffer(der->GetData(), der->GetSize());
   EXPECT_EQ("<ds:KeyInfo><ds:X509Data><ds:X509Certificate>" + base64 +
                "</ds:X509Certificate><ds:X509Certificate>" + base64 +
                "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>",
             Serialize(keyInfo[0]));

   // A shorter list leaves nothing behind from the longer one, so the old content is dropped and
   // not overwritten entry by entry.
   signature->SetX509KeyInfo({certificate});
   // The elements are collected again after each change, since the pointers own nothing and the
   // earlier KeyInfo may be gone.
   keyInfo = keyInfoElements();
   ASSERT_EQ(1u, keyInfo.size());
   EXPECT_EQ("<ds:KeyInfo><ds:X509Data><ds:X509Certificate>" + base64 +
                "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>",
             Serialize(keyInfo[0]));

   // Goes back from certificates to a token, so replacement is shown in both directions between
   // the two kinds of key information.
   signature->SetKeyInfoElement(tokenReference("third").Get());
   keyInfo = keyInfoElements();
   ASSERT_EQ(1u, keyInfo.size());
   EXPECT_EQ("<ds:KeyInfo><wsse:SecurityTokenReference Id=\"third\"/></ds:KeyInfo>",
             Serialize(keyInfo[0]));

   // The key source is asked with the key information in force.
   signature->Sign(Keys::Get().RsaPrivateKey(0).Get());
   // Kept in a named variable, unlike elsewhere, because askedWith is read after Verify has
   // returned.
   Ref<FixedKeySource> source = KeySource({Keys::Get().RsaPublicKey(0)});
   EXPECT_TRUE(signature->Verify(source.Get(), {"#body"}));
   ASSERT_TRUE(source->askedWith);
   EXPECT_EQ(KeyInfo::KEY_INFO_EXTENDED, source->askedWith->GetType());
   Ref<ElementNode> given;
   // The element handed over is the token reference inside KeyInfo and not KeyInfo itself, as the
   // Id attribute sits on the token.
   source->askedWith->GetElement(given);
   std::string id;
   EXPECT_TRUE(given->GetAttribute("Id", id));
   EXPECT_EQ("third", id);
}

} // namespace
