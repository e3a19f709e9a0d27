/*
 * Feeds SOAP envelopes as text to the request signer and parses what it writes. Envelope builds
 * the input from flags, so a test can leave out one part and expect the matching refusal, or keep
 * them all and check the signature's place, references and key identifier. The signature itself is
 * checked against the public half of the signing key. Sign makes a new signer for a call and keeps
 * its writer, while the thread test shares one signer between threads.
 */
#include "plexo/soap/RequestSigner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/StringReader.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/XmlNode.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/lattix/xml/security/XmlSecurityTestSupport.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/plexo/soap/client/SoapClientTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Xml::ElementNode;
using SoapClientTest::Attribute;
using SoapClientTest::FindElement;
using XmlSecurityTest::Keys;

// The wsu prefix is declared here and not on the envelope, so TIMESTAMP can use it only inside
// this element. The Body lies outside, which is why the signer has to declare wsu there again.
const char SECURITY_OPEN[] =
   "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""
   " xmlns:wsse11=\"http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd\""
   " xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">";
const char TIMESTAMP[] = "<wsu:Timestamp><wsu:Created>2024-03-05T07:08:09.005Z</wsu:Created>"
                         "<wsu:Expires>2024-03-05T07:09:09.005Z</wsu:Expires></wsu:Timestamp>";

// An envelope as the request writer makes it, with the parts the flags keep.
struct Parts {
   // The flags nest: without header the security, timestamp and assertion flags have no effect,
   // and without security the timestamp and assertion flags have none.
   bool header = true;
   bool body = true;
   bool security = true;
   bool timestamp = true;
   bool assertion = true;
   bool assertionId = true;
   // Used for the start and the end tag, so another name still gives well-formed text. It must
   // keep the soapenv prefix, the only one the root declares.
   const char* root = "soapenv:Envelope";
};

std::string Envelope(const Parts& parts)
{
   std::string assertion = SoapClientTest::ASSERTION;
   if (!parts.assertionId) {
      // Cuts 21 characters from " ID=" on, the length of the attribute with the value written
      // here. An ID of another length in ASSERTION would leave broken XML, and an ASSERTION
      // without " ID=" would make replace throw std::out_of_range.
      assertion.replace(assertion.find(" ID="), std::string(" ID=\"_assertion-4f1d\"").size(), "");
   }
   std::string text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<") + parts.root +
                      " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">\n";
   if (parts.header) {
      text += "<soapenv:Header>\n";
      if (parts.security) {
         text += std::string(SECURITY_OPEN) + (parts.assertion ? assertion : "") + (parts.timestamp ? TIMESTAMP : "") +
                 "</wsse:Security>";
      }
      text += "\n</soapenv:Header>\n";
   }
   if (parts.body) {
      text += "<soapenv:Body>\n<ResetMachine xmlns=\"urn:bindtest\"><_this type=\"BindMachine\">m-1</_this>"
              "</ResetMachine>\n</soapenv:Body>\n";
   }
   return text + "</" + parts.root + ">";
}

class RequestSignerTest : public HttpTest::HttpServiceSuite {
protected:
   // The types come before the application, whichever client suite runs first.
   static void SetUpTestSuite()
   {
      BindingTest::StartTypes();
      HttpServiceSuite::SetUpTestSuite();
   }

   std::string Sign(const std::string& envelope)
   {
      Ref<Plexo::Soap::RequestSigner> signer(new Plexo::Soap::RequestSigner());
      Ref<Lattix::StringReader> reader;
      Lattix::CreateStringReader(envelope, reader);
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      // Kept before signing, so that the output can still be looked at when SignRequest throws and
      // Sign never returns.
      written_ = writer;
      signer->SignRequest(reader.Get(), Keys::Get().RsaPrivateKey(0).Get(), writer.Get());
      return writer->GetString();
   }

   // The writer of the last Sign, null until Sign has run once.
   Ref<Lattix::StringWriter> written_;
};

// A missing outer part takes the inner ones with it, yet the outer one is named: without the
// Header there is no Security either, and the message is still "Missing Header element".
TEST_F(RequestSignerTest, EnvelopeWithoutAPartIsRefusedAndNothingWritten)
{
   struct Case {
      const char* what;
      Parts parts;
      const char* expected;
   };
   // Takes a pointer to one of the flags and clears it in a fresh Parts, so the case differs from
   // the full envelope in that flag alone. The root is a string and is set by hand below.
   auto without = [](bool Parts::*part) {
      Parts parts;
      parts.*part = false;
      return parts;
   };
   Parts otherRoot;
   otherRoot.root = "soapenv:Letter";
   const Case cases[] = {
      {"root", otherRoot, "Lattix::InvalidArgumentException: Missing Envelope element"},
      {"header", without(&Parts::header), "Lattix::InvalidArgumentException: Missing Header element"},
      {"body", without(&Parts::body), "Lattix::InvalidArgumentException: Missing Body element"},
      {"security", without(&Parts::security), "Lattix::InvalidArgumentException: Missing Security element"},
      {"timestamp", without(&Parts::timestamp), "Lattix::InvalidArgumentException: Missing Timestamp element"},
      {"assertion", without(&Parts::assertion), "Lattix::InvalidArgumentException: Missing Assertion element"},
      {"assertion ID", without(&Parts::assertionId),
       "Lattix::InvalidArgumentException: Missing Assertion ID attribute"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(c.expected, SoapClientTest::Outcome([&] { Sign(Envelope(c.parts)); }));
      // Empty text shows that the parts are checked before the first output, so a caller never
      // gets half an envelope along with the exception.
      EXPECT_EQ("", written_->GetString());
   }
   // Position 0 means the outcome starts with the exception's name; the parser's own message after
   // it is left open.
   EXPECT_EQ(0u, SoapClientTest::Outcome([&] { Sign("<soapenv:Envelope><unclosed>"); })
                    .find("Lattix::Xml::XMLParseException: "));
   EXPECT_EQ("", written_->GetString());
}

TEST_F(RequestSignerTest, SignatureCoversTimestampThenBodyAndNamesTheAssertion)
{
   Ref<Lattix::Xml::Document> signed_ = BindingTest::Parse(Sign(Envelope(Parts())));
   ElementNode* root = signed_->GetRootElement();
   ElementNode* body = FindElement(root, "Body");
   EXPECT_EQ("body", Attribute(body, "wsu:Id"));
   EXPECT_EQ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
             Attribute(body, "xmlns:wsu"));
   EXPECT_EQ("wssu-timestamp", Attribute(FindElement(root, "Timestamp"), "wsu:Id"));

   ElementNode* security = FindElement(root, "Security");
   ElementNode* signature = FindElement(root, "Signature");
   ASSERT_NE(nullptr, signature);
   EXPECT_EQ(security, signature->GetParent());
   // The signature is added behind the assertion and the timestamp, as the last child of Security.
   EXPECT_EQ(signature, security->GetLastChild());
   EXPECT_EQ("ds:Signature", signature->GetQualifiedName());
   EXPECT_EQ("http://www.w3.org/2001/10/xml-exc-c14n#",
             Attribute(FindElement(signature, "CanonicalizationMethod"), "Algorithm"));
   EXPECT_EQ("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
             Attribute(FindElement(signature, "SignatureMethod"), "Algorithm"));

   std::vector<std::string> references;
   for (ElementNode* reference = FindElement(signature, "Reference"); reference != nullptr;
        reference = reference->FindNextSiblingElement("Reference")) {
      references.push_back(Attribute(reference, "URI"));
      EXPECT_EQ("http://www.w3.org/2000/09/xmldsig#sha1",
                Attribute(FindElement(reference, "DigestMethod"), "Algorithm"));
      ElementNode* transforms = FindElement(reference, "Transforms");
      ASSERT_NE(nullptr, transforms);
      ElementNode* transform = Lattix::Xml::GetFirstChildElement(transforms);
      EXPECT_EQ("http://www.w3.org/2001/10/xml-exc-c14n#", Attribute(transform, "Algorithm"));
      // No second transform may follow the canonicalization, since a digest made with other steps
      // would no longer match.
      EXPECT_EQ(nullptr, Lattix::Xml::GetNextSiblingElement(transform));
   }
   // Each URI is "#" followed by a wsu:Id checked above, and the order counts: the timestamp
   // first, then the body.
   EXPECT_EQ((std::vector<std::string>{"#wssu-timestamp", "#body"}), references);

   ElementNode* tokenReference = FindElement(FindElement(signature, "KeyInfo"), "SecurityTokenReference");
   ASSERT_NE(nullptr, tokenReference);
   EXPECT_EQ("wsse:SecurityTokenReference", tokenReference->GetQualifiedName());
   EXPECT_EQ("http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLV2.0",
             Attribute(tokenReference, "wsse11:TokenType"));
   ElementNode* keyIdentifier = FindElement(tokenReference, "KeyIdentifier");
   ASSERT_NE(nullptr, keyIdentifier);
   EXPECT_EQ("wsse:KeyIdentifier", keyIdentifier->GetQualifiedName());
   EXPECT_EQ("http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLID",
             Attribute(keyIdentifier, "ValueType"));
   EXPECT_EQ(SoapClientTest::ASSERTION_ID, Attribute(FindElement(root, "Assertion"), "ID"));
   auto* identifier = dynamic_cast<Lattix::Xml::TextNode*>(keyIdentifier->GetFirstChild());
   ASSERT_NE(nullptr, identifier);
   // The key identifier carries the assertion's ID as plain text, which ties the signature to the
   // token sent in the same header.
   EXPECT_EQ(SoapClientTest::ASSERTION_ID, identifier->GetText());

   // Read back from its text, the signature holds for the signing key's public half.
   auto* value = dynamic_cast<Lattix::Xml::TextNode*>(FindElement(signature, "SignatureValue")->GetFirstChild());
   ASSERT_NE(nullptr, value);
   // A signature covers the canonical bytes of SignedInfo, so the parsed element is canonicalized
   // again before the check. The second key below must fail, or the check would prove nothing
   // about which key signed.
   EXPECT_TRUE(SoapClientTest::SignatureHolds(SoapClientTest::ExclusiveCanonical(FindElement(signature, "SignedInfo")),
                                              value->GetText(), Keys::Get().RsaPublicKey(0).Get()));
   EXPECT_FALSE(SoapClientTest::SignatureHolds(SoapClientTest::ExclusiveCanonical(FindElement(signature, "SignedInfo")),
                                               value->GetText(), Keys::Get().RsaPublicKey(1).Get()));
}

TEST_F(RequestSignerTest, OneSignerSignsForSeveralThreadsAtOnce)
{
   // The signer and the key are shared by the threads; a reader and a writer are made anew for a
   // round, since they hold the state of one signing.
   Ref<Plexo::Soap::RequestSigner> signer(new Plexo::Soap::RequestSigner());
   Ref<Lattix::Crypto::PrivateKey> key = Keys::Get().RsaPrivateKey(0);
   std::string envelope = Envelope(Parts());
   std::atomic<int> signedCount{0};
   std::atomic<int> failures{0};
   std::vector<std::thread> threads;
   for (int thread = 0; thread < 8; ++thread) {
      // The lambda captures locals by reference, which holds only because the threads are joined
      // before the test returns.
      threads.emplace_back([&] {
         for (int round = 0; round < 10; ++round) {
            Ref<Lattix::StringReader> reader;
            Lattix::CreateStringReader(envelope, reader);
            Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
            // An exception that left the thread's function would end the whole process, so the
            // framework's exceptions are counted instead.
            try {
               signer->SignRequest(reader.Get(), key.Get(), writer.Get());
               // The two end tags next to each other show that the signature was written whole and
               // as the last part of Security.
               bool complete = writer->GetString().find("</ds:Signature></wsse:Security>") != std::string::npos;
               (complete ? signedCount : failures)++;
            } catch (const Lattix::Exception&) {
               failures++;
            }
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   // A round adds one to exactly one of the counters, so 8 threads with 10 rounds must give 80 and
   // 0. Checking both tells a failed signing from a lost round.
   EXPECT_EQ(80, signedCount.load());
   EXPECT_EQ(0, failures.load());
}

} // namespace
