/*
 * Turns the results of SOAP client calls into text or yes/no answers that a test can compare
 * directly. A request is checked byte for byte against a stored document, and a call is reduced to
 * one line naming what it threw. For signed XML the helpers chain: an element found in a parsed
 * tree can be put in canonical form, and such bytes are what the signature check takes. Nothing is
 * kept between calls except the golden files on disk.
 */
#pragma once

#include <cxxabi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "lattix/crypto/PublicKey.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/XmlNode.h"
#include "lattix/xml/security/NodeFilter.h"
#include "lattix/xml/security/NodeIterator.h"
#include "lattix/xml/security/SignatureContext.h"
#include "lattix/xml/security/SignatureUris.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/rpc/AuthnInfo.h"
#include "plexo/typeSystem/MethodFault.h"

// What the SOAP client's tests share: golden files, tokens and the text of outcomes.
namespace SoapClientTest {

// The request documents live in golden/ beside the tests; OVO_UPDATE_GOLDEN=1 rewrites them.
inline ::testing::AssertionResult MatchesGolden(const std::string& name, const std::string& text)
{
   std::string path = std::string(OVO_SOURCE_DIR) + "/tests/plexo/soap/client/golden/" + name;
   // Only the variable's presence counts, so OVO_UPDATE_GOLDEN=0 rewrites the files too.
   if (std::getenv("OVO_UPDATE_GOLDEN") != nullptr) {
      // The temporary stream is closed at the end of this statement, so the read below sees the
      // complete new text.
      std::ofstream(path, std::ios::binary) << text;
   }
   std::ifstream file(path, std::ios::binary);
   if (!file) {
      return ::testing::AssertionFailure() << "no golden file " << name << "; written:\n" << text;
   }
   std::stringstream golden;
   // An empty file sets the fail bit on golden, but str() still gives "", so an empty golden
   // matches an empty text.
   golden << file.rdbuf();
   if (golden.str() != text) {
      return ::testing::AssertionFailure() << name << " differs; written:\n" << text << "\nexpected:\n"
                                           << golden.str();
   }
   return ::testing::AssertionSuccess();
}

// A token whose XML form is given.
class TestToken : public Plexo::SecurityToken {
public:
   TestToken(int32_t kind, std::string xml) : kind_(kind), xml_(std::move(xml)) {}
   int32_t GetConfirmationKind() const override { return kind_; }
   // The reference points into the token and is valid only while the token lives.
   const std::string& GetXmlText() const override { return xml_; }

private:
   int32_t kind_;
   std::string xml_;
};

// Must stay equal to the ID attribute inside ASSERTION.
inline constexpr char ASSERTION_ID[] = "_assertion-4f1d";
inline constexpr char ASSERTION[] =
   "<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"_assertion-4f1d\""
   " IssueInstant=\"2024-03-05T07:00:00.000Z\" Version=\"2.0\"><saml2:Issuer>sts</saml2:Issuer>"
   "<saml2:Subject><saml2:NameID>operator</saml2:NameID></saml2:Subject></saml2:Assertion>";

inline std::shared_ptr<Plexo::SecurityToken> Token(const std::string& xml = ASSERTION,
                                                    int32_t kind = Plexo::SecurityToken::CONFIRMATION_HOLDER_OF_KEY)
{
   return std::make_shared<TestToken>(kind, xml);
}

// Turns "N14SoapClientTest9TestTokenE" into "SoapClientTest::TestToken", and keeps the raw name if
// demangling fails. The demangler allocates its result with malloc, so it is copied into text
// before being freed.
inline std::string Demangled(const std::type_info& type)
{
   int status = 0;
   char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
   std::string text = status == 0 && name != nullptr ? name : type.name();
   std::free(name);
   return text;
}

// "ok" or what the call threw: its class and message (a method fault's own
// message, and a system error's reason in parentheses).
inline std::string Outcome(const std::function<void()>& call)
{
   // Exceptions of neither caught type pass through to the caller.
   try {
      call();
      return "ok";
   } catch (const Plexo::MethodFault::Exception& error) {
      std::string text = Demangled(typeid(error)) + ": " + error.GetFault()->GetMessage();
      // The cast gives null for other kinds of fault, whose text then ends after the message.
      if (auto* systemError = dynamic_cast<const Plexo::Fault::SystemError*>(error.GetFault())) {
         text += "(" + systemError->GetReason() + ")";
      }
      return text;
   } catch (const Lattix::Exception& error) {
      return Demangled(typeid(error)) + ": " + error.what();
   }
}

// The first element of that local name below node, depth first.
inline Lattix::Xml::ElementNode* FindElement(Lattix::Xml::Node* node, const std::string& name)
{
   // The node itself is never tested, and it must not be null. Each child's subtree is searched
   // before its next sibling: looking for x in <a><b><x/></b><x/></a> returns the one inside b.
   // The result belongs to the tree.
   for (Lattix::Xml::Node* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      auto* element = dynamic_cast<Lattix::Xml::ElementNode*>(child);
      if (element == nullptr) {
         continue;
      }
      if (element->GetName() == name) {
         return element;
      }
      if (Lattix::Xml::ElementNode* found = FindElement(element, name)) {
         return found;
      }
   }
   return nullptr;
}

inline std::string Attribute(const Lattix::Xml::ElementNode* element, const std::string& name)
{
   std::string value;
   return element != nullptr && element->GetAttribute(name, value) ? value : "<none>";
}

// Whether the framework's RSA-SHA256 verifier accepts the base64 signature over the bytes.
inline bool SignatureHolds(const std::string& signedBytes, const std::string& signatureValue,
                           Lattix::Crypto::PublicKey* key)
{
   std::vector<uint8_t> signature;
   Lattix::Base64DecodeBytes(signatureValue.data(), signatureValue.size(), signature);
   Lattix::Xml::Security::SignatureContext context;
   // A signature that decodes to nothing is refused before a verifier is created.
   return !signature.empty() && context.CreateVerifyAlgorithm(Lattix::Xml::Security::kRsaSha256Uri, key)
                                   ->Verify(signedBytes.data(), signedBytes.size(), signature);
}

// The framework's exclusive canonical form of an element's subtree.
inline std::string ExclusiveCanonical(Lattix::Xml::Node* apex)
{
   // Exclusive canonicalization writes only the namespace declarations the subtree visibly uses,
   // so unused ones on ancestors don't change the result.
   Lattix::Xml::Security::SignatureContext context;
   Lattix::Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   context.GetCanonicalizer(Lattix::Xml::Security::kExclusiveC14nUri)
      ->Canonicalize(Lattix::Xml::Security::NodeIterator(
                        apex, std::make_shared<Lattix::Xml::Security::AcceptAllNodesFilter>()),
                     writer.Get());
   return writer->GetString();
}

} // namespace SoapClientTest
