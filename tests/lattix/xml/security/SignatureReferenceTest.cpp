/*
 * Exercises how a signature reference finds the element its URI names, digests it and later checks
 * that digest. Resolution starts at a given node and has to end at exactly one element. The tests
 * that digest build a reference through MakeReference, pick transforms, call UpdateDigest to write
 * the DigestValue text and then Verify to compare that text with the current content. Expected
 * digests come from the openssl command line, run over canonical text written by hand, so the
 * library is not checked against itself. A canonicalisation transform has to be set before
 * UpdateDigest.
 */
#include "lattix/xml/security/SignatureReferenceImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"
#include "lattix/xml/security/SignatureContext.h"
#include "lattix/xml/security/UniqueURIResolver.h"
#include "tests/lattix/xml/security/XmlSecurityTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Xml::Document;
using Lattix::Xml::ElementNode;
using Lattix::Xml::Node;
using Lattix::Xml::Security::SignatureContext;
using Lattix::Xml::Security::SignatureReferenceImpl;
using Lattix::Xml::Security::UniqueURIResolver;
using XmlSecurityTest::FindElement;
using XmlSecurityTest::Parse;
using XmlSecurityTest::Serialize;

const char kExclusive[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char kSha1[] = "http://www.w3.org/2000/09/xmldsig#sha1";

// There is no white space between the elements, so first-child steps land on elements and not on
// blank text nodes. The steps in the first test and the canonical text in the digest test both
// depend on this.
const char kEnvelope[] =
   "<soap:Envelope xmlns:soap='urn:soap' xmlns:wsu='urn:wsu'>"
   "<soap:Header><wsu:Timestamp wsu:Id='wssu-timestamp'><wsu:Created>now</wsu:Created>"
   "</wsu:Timestamp></soap:Header>"
   "<soap:Body wsu:Id='body'><op>value</op></soap:Body></soap:Envelope>";

class SignatureReferenceTest : public XmlSecurityTest::XmlSecurityFixture {
protected:
   // The reference is tied to the root and URI given here and uses the fixture's shared context.
   // The digest algorithm is always SHA-1, which the openssl commands below have to match.
   Ref<SignatureReferenceImpl> MakeReference(Node* root, const std::string& uri)
   {
      return Ref<SignatureReferenceImpl>(new SignatureReferenceImpl(context, root, uri, kSha1));
   }

   std::string DigestValueText(const SignatureReferenceImpl* reference)
   {
      // A fresh reference already holds an empty text node in DigestValue, which is why it
      // serialises with separate start and end tags. The cast relies on that node being the first
      // child.
      ElementNode* value = FindElement(reference->GetElement(), "DigestValue");
      return dynamic_cast<Lattix::Xml::TextNode*>(value->GetFirstChild())->GetText();
   }

   void SetDigestValueText(const SignatureReferenceImpl* reference, const std::string& text)
   {
      // Overwrites the text in the tree directly, without going through UpdateDigest, so Verify
      // meets a value that the reference did not compute.
      ElementNode* value = FindElement(reference->GetElement(), "DigestValue");
      dynamic_cast<Lattix::Xml::TextNode*>(value->GetFirstChild())->SetText(text);
   }

   // GoogleTest builds a new fixture object for each test, so a prefix set on the context in one
   // test does not reach the next.
   std::shared_ptr<SignatureContext> context = std::make_shared<SignatureContext>();
};

TEST_F(SignatureReferenceTest, IdentifierAttributesDesignateElements)
{
   struct Case {
      const char* what;
      const char* document;
      const char* uri;
      const char* found; // local name of the element found, null for none
   };
   // The name of the attribute may be Id, ID or id, with or without a prefix, but its value has to
   // match in exact case: 'Body' is not found by "#body". The nil case carries the identifier on
   // both the nil element and its child, so finding either one would fail the test.
   const Case cases[] = {
      {"wsu:Id", kEnvelope, "#body", "Body"},
      {"ID", "<r><a ID='body'/></r>", "#body", "a"},
      {"id", "<r><a><b id='body'/></a></r>", "#body", "b"},
      {"x:Id", "<r xmlns:x='urn:x'><x:a x:Id='body'/></r>", "#body", "a"},
      {"the root itself", "<r Id='body'><a/></r>", "#body", "r"},
      {"the empty URI is the root", kEnvelope, "", "Envelope"},
      {"identifier is no identifier attribute", "<r><a identifier='body'/></r>", "#body", nullptr},
      {"values compare exactly", "<r><a Id='Body'/></r>", "#body", nullptr},
      {"a URI without '#' is not a same-document reference", kEnvelope, "body", nullptr},
      {"a nil element and its subtree are passed over",
       "<r xmlns:xsi='urn:xsi'><a xsi:nil='true' Id='body'><b Id='body'/></a></r>", "#body",
       nullptr},
   };
   for (const Case& c : cases) {
      Ref<Document> document = Parse(c.document);
      // Declared inside the loop so that each case starts from null and a hit from the case before
      // cannot hide a miss.
      Ref<Node> found;
      UniqueURIResolver().Resolve(document->GetRootElement(), c.uri, found);
      if (c.found == nullptr) {
         EXPECT_FALSE(found) << c.what;
         continue;
      }
      // The checked cast also shows that the resolver handed back an element and not some other
      // kind of node.
      auto* element = dynamic_cast<ElementNode*>(found.Get());
      ASSERT_NE(nullptr, element) << c.what;
      EXPECT_EQ(c.found, element->GetName()) << c.what;
   }

   Ref<Node> found;
   Ref<Document> document = Parse(kEnvelope);
   // Four first-child steps lead from Envelope through Header, Timestamp and Created to the text
   // "now". The empty URI, which gives the root when the start is an element, gives nothing here.
   UniqueURIResolver().Resolve(document->GetRootElement()->GetFirstChild()->GetFirstChild()
                                  ->GetFirstChild()->GetFirstChild(),
                               "", found);
   EXPECT_FALSE(found) << "a text node resolves nothing";
   UniqueURIResolver().Resolve(nullptr, "", found);
   EXPECT_FALSE(found) << "a null node resolves nothing";
}

TEST_F(SignatureReferenceTest, ReferentMustBeUnique)
{
   struct Case {
      const char* document;
      const char* uri;
      const char* message;
   };
   // The second document has Id and ID with the same value on one element and a further match on
   // d, deeper in a later branch. The duplicate message names the bare identifier, while the
   // unresolved message repeats the URI as written, including its '#'.
   const Case cases[] = {
      {"<r xmlns:wsu='urn:wsu'><a wsu:Id='body'/><b><c wsu:Id='body'/></b></r>", "#body",
       "Duplicate URI found: body"},
      {"<r><a Id='body' ID='body'/><b><c/><d id='body'/></b></r>", "#body",
       "Duplicate URI found: body"},
      {"<r><a Id='other'/></r>", "#body", "The URI could not be resolved: #body"},
      {kEnvelope, "body", "The URI could not be resolved: body"},
   };
   for (const Case& c : cases) {
      Ref<Document> document = Parse(c.document);
      Ref<SignatureReferenceImpl> reference = MakeReference(document->GetRootElement(), c.uri);
      // Creating the reference succeeds even with a bad URI; the error appears when the referent
      // is resolved. Catching the common base type lets one handler serve both kinds of failure,
      // with the message telling them apart.
      try {
         reference->ResolveReferent();
         FAIL() << c.document;
      } catch (const Lattix::Xml::Security::XmlSecurityException& error) {
         EXPECT_EQ(c.message, std::string(error.what())) << c.document;
      }
   }

   // The URI is still unique when the reference is made. The duplicate is added afterwards, so
   // this shows that UpdateDigest looks at the tree as it is at that moment.
   Ref<Document> document = Parse(kEnvelope);
   Ref<SignatureReferenceImpl> reference = MakeReference(document->GetRootElement(), "#body");
   reference->SetTransform(kExclusive);
   ElementNode* body = FindElement(document->GetRootElement(), "Body");
   Ref<ElementNode> copy;
   Lattix::Xml::CreateElementNode("", "Copy", copy);
   // The unprefixed Id clashes with the wsu:Id of the enclosing Body, because prefixes play no
   // part in the match.
   copy->SetAttribute("Id", "body");
   body->AppendElement(copy.Get());
   EXPECT_THROW(reference->UpdateDigest(), Lattix::Xml::Security::DuplicateURIException);
}

TEST_F(SignatureReferenceTest, ElementCarriesTransformsDigestMethodAndValue)
{
   context->SetPrefix("ds");
   Ref<Document> document = Parse(kEnvelope);
   Ref<SignatureReferenceImpl> reference = MakeReference(document->GetRootElement(), "#body");
   EXPECT_EQ("<ds:Reference URI=\"#body\"><ds:DigestMethod Algorithm=\"" + std::string(kSha1) +
                "\"/><ds:DigestValue></ds:DigestValue></ds:Reference>",
             Serialize(reference->GetElement()));

   // The Transforms element is absent until the first transform is set, and then goes in front of
   // DigestMethod, the order that the XML Signature schema requires.
   reference->SetTransform(kExclusive);
   EXPECT_EQ("<ds:Reference URI=\"#body\"><ds:Transforms><ds:Transform Algorithm=\"" +
                std::string(kExclusive) + "\"/></ds:Transforms><ds:DigestMethod Algorithm=\"" +
                kSha1 + "\"/><ds:DigestValue></ds:DigestValue></ds:Reference>",
             Serialize(reference->GetElement()));

   // Adding the enveloped transform twice leaves one entry. It is placed before the
   // canonicalisation transform although it was added later, since it works on nodes and
   // canonicalisation turns those nodes into bytes.
   reference->AddEnvelopedSignatureTransform();
   reference->AddEnvelopedSignatureTransform();
   EXPECT_TRUE(reference->IsEnveloped());
   ElementNode* transforms = FindElement(reference->GetElement(), "Transforms");
   EXPECT_EQ("<ds:Transforms><ds:Transform Algorithm=\"" + std::string(kEnveloped) +
                "\"/><ds:Transform Algorithm=\"" + kExclusive + "\"/></ds:Transforms>",
             Serialize(transforms));

   // A second canonicalisation transform replaces the first one's algorithm.
   reference->SetTransform("urn:other-c14n");
   EXPECT_EQ("<ds:Transforms><ds:Transform Algorithm=\"" + std::string(kEnveloped) +
                "\"/><ds:Transform Algorithm=\"urn:other-c14n\"/></ds:Transforms>",
             Serialize(transforms));
   // The method reported is the canonicalisation algorithm, although the enveloped transform
   // stands first in the list.
   EXPECT_EQ("urn:other-c14n", reference->GetTransformMethod());
   // SetTransform accepts an unknown algorithm without complaint; the name is first looked up when
   // a digest is needed.
   try {
      reference->UpdateDigest();
      FAIL() << "digest with an unregistered transform";
   } catch (const Lattix::Xml::Security::UnsupportedCanonicalizationException& error) {
      EXPECT_STREQ("The following canonicalization method is unsupported: urn:other-c14n",
                   error.what());
   }
}

TEST_F(SignatureReferenceTest, DigestNeedsACanonicalisationTransform)
{
   Ref<Document> document = Parse(kEnvelope);
   Ref<SignatureReferenceImpl> reference = MakeReference(document->GetRootElement(), "#body");
   // With no transform set there is no default algorithm, so the message ends in an empty name.
   // The trailing space in the expected text is part of it.
   try {
      reference->UpdateDigest();
      FAIL() << "digest without a transform";
   } catch (const Lattix::Xml::Security::UnsupportedCanonicalizationException& error) {
      EXPECT_STREQ("The following canonicalization method is unsupported: ", error.what());
   }
}

TEST_F(SignatureReferenceTest, DigestIsTheBase64DigestOfTheCanonicalReferent)
{
   Ref<Document> document = Parse(kEnvelope);
   Ref<SignatureReferenceImpl> reference = MakeReference(document->GetRootElement(), "#body");
   reference->SetTransform(kExclusive);
   reference->UpdateDigest();

   OvoTest::TempDir dir;
   // The variable holds the path of the file, not its text. The content is Body as exclusive
   // canonicalisation renders it: the soap and wsu declarations, inherited from Envelope, appear
   // on Body itself because its name and attribute use them.
   std::string canonical = dir.Write(
      "body", "<soap:Body xmlns:soap=\"urn:soap\" xmlns:wsu=\"urn:wsu\" wsu:Id=\"body\">"
              "<op>value</op></soap:Body>");
   // The base64 tool ends its output with a newline that the stored value lacks, hence the added
   // "\n". A SHA-1 digest of 20 bytes gives 28 characters, too few for the tool to wrap the line.
   EXPECT_EQ(OvoTest::RunCommand("openssl dgst -sha1 -binary " + canonical + " | base64"),
             DigestValueText(reference.Get()) + "\n");
   EXPECT_TRUE(reference->Verify());
}

TEST_F(SignatureReferenceTest, VerifyComparesTheStoredDigest)
{
   Ref<Document> document = Parse(kEnvelope);
   Ref<SignatureReferenceImpl> reference = MakeReference(document->GetRootElement(), "#body");
   reference->SetTransform(kExclusive);
   reference->UpdateDigest();
   std::string stored = DigestValueText(reference.Get());
   ASSERT_TRUE(reference->Verify());

   struct Case {
      const char* what;
      std::string digestValue;
   };
   // Each of these has to give false without an exception. The first 8 characters of the stored
   // value decode cleanly to the first 6 digest bytes, so the comparison must take length into
   // account and not accept a matching beginning.
   const Case cases[] = {
      {"other valid base64", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {"not base64", "!!!!"},
      {"a digest cut short", stored.substr(0, 8)},
      {"empty", ""},
   };
   for (const Case& c : cases) {
      SetDigestValueText(reference.Get(), c.digestValue);
      EXPECT_FALSE(reference->Verify()) << c.what;
   }

   // The right digest is put back first, so the failure that follows can come only from the
   // changed body.
   SetDigestValueText(reference.Get(), stored);
   FindElement(document->GetRootElement(), "op")->SetAttribute("changed", "1");
   EXPECT_FALSE(reference->Verify()) << "a changed body";
}

TEST_F(SignatureReferenceTest, EnvelopedTransformLeavesTheSignatureOut)
{
   Ref<Document> document = Parse(
      "<r><a>x</a><Signature><SignedInfo/><SignatureValue>v</SignatureValue></Signature><b/></r>");
   ElementNode* root = document->GetRootElement();
   ElementNode* signedInfo = FindElement(root, "SignedInfo");
   Ref<SignatureReferenceImpl> reference = MakeReference(root, "");
   // The reference now lies inside the signature, which itself lies inside the referent.
   // UpdateDigest therefore changes the tree it has just digested, and Verify could not succeed if
   // the signature were counted.
   signedInfo->AppendElement(reference->GetElement());
   reference->SetTransform(kExclusive);
   reference->AddEnvelopedSignatureTransform();
   reference->UpdateDigest();

   OvoTest::TempDir dir;
   // The whole Signature element is gone from the expected text, and the empty b is written with a
   // start and an end tag, as canonical XML demands.
   std::string canonical = dir.Write("root", "<r><a>x</a><b></b></r>");
   EXPECT_EQ(OvoTest::RunCommand("openssl dgst -sha1 -binary " + canonical + " | base64"),
             DigestValueText(reference.Get()) + "\n");

   // The digest value written into the signature does not change the digest.
   EXPECT_TRUE(reference->Verify());
   // A change within the signature goes unnoticed, while the same change on b, outside it, breaks
   // the digest.
   FindElement(root, "SignatureValue")->SetAttribute("x", "y");
   EXPECT_TRUE(reference->Verify());
   FindElement(root, "b")->SetAttribute("x", "y");
   EXPECT_FALSE(reference->Verify());
}

} // namespace
