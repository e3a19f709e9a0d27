#include "plexo/soap/RequestSigner.h"

#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/XmlNode.h"
#include "lattix/xml/security/Signature.h"
#include "lattix/xml/security/SignatureReference.h"
#include "lattix/xml/security/SignatureUris.h"
#include "plexo/soap/SoapNames.h"

namespace Plexo {
namespace Soap {

namespace {

using Lattix::Xml::ElementNode;

const char SIGNATURE_PREFIX[] = "ds";
const char WSU_DECLARATION[] = "xmlns:wsu";
const char WSU_ID[] = "wsu:Id";
const char BODY_ID[] = "body";
const char TIMESTAMP_ID[] = "wssu-timestamp";
const char TIMESTAMP_REFERENCE[] = "#wssu-timestamp";
const char BODY_REFERENCE[] = "#body";
const char ASSERTION_ID[] = "ID";
const char WSSE_PREFIX[] = "wsse";
const char TOKEN_REFERENCE_ELEMENT[] = "SecurityTokenReference";
const char TOKEN_TYPE_ATTRIBUTE[] = "wsse11:TokenType";
const char KEY_IDENTIFIER_ELEMENT[] = "KeyIdentifier";
const char VALUE_TYPE_ATTRIBUTE[] = "ValueType";

// The child of that local name (namespace ignored), else InvalidArgumentException "Missing <name> element".
ElementNode* RequiredChild(const ElementNode* parent, const char* name)
{
   ElementNode* child = parent->FindChildElement(name);
   if (child == nullptr) {
      throw Lattix::InvalidArgumentException(std::string("Missing ") + name + " element");
   }
   return child;
}

// SecurityTokenReference holding the KeyIdentifier of the assertion's ID.
Lattix::Ref<ElementNode> CreateKeyInfo(const std::string& assertionId)
{
   Lattix::Ref<ElementNode> tokenReference;
   Lattix::Xml::CreateElementNode(WSSE_PREFIX, TOKEN_REFERENCE_ELEMENT, tokenReference);
   tokenReference->SetAttribute(TOKEN_TYPE_ATTRIBUTE, SAML2_TOKEN_TYPE);
   Lattix::Ref<ElementNode> keyIdentifier;
   Lattix::Xml::CreateElementNode(WSSE_PREFIX, KEY_IDENTIFIER_ELEMENT, keyIdentifier);
   keyIdentifier->SetAttribute(VALUE_TYPE_ATTRIBUTE, SAML_ID_REFERENCE_TYPE);
   Lattix::Ref<Lattix::Xml::TextNode> text;
   Lattix::Xml::CreateTextNode(text);
   text->SetText(assertionId);
   keyIdentifier->AppendText(text.Get());
   tokenReference->AppendElement(keyIdentifier.Get());
   return tokenReference;
}

} // namespace

RequestSigner::RequestSigner()
{
   Lattix::Xml::CreateXMLParserPool(parserPool_);
}

RequestSigner::~RequestSigner() = default;

void RequestSigner::SignRequest(Lattix::Reader* envelopeText, Lattix::Crypto::PrivateKey* signingKey,
                                Lattix::Writer* output)
{
   Lattix::Ref<Lattix::Xml::Document> document;
   {
      Lattix::Ref<Lattix::Xml::XMLParserPool::ParserLease> lease;
      parserPool_->GetParser(lease);
      lease->GetParser()->Parse(envelopeText, document);
   }
   ElementNode* envelope = document->GetRootElement();
   if (envelope == nullptr || envelope->GetName() != SOAP_ENVELOPE_NAME.localName) {
      throw Lattix::InvalidArgumentException("Missing Envelope element");
   }
   ElementNode* header = RequiredChild(envelope, "Header");
   ElementNode* body = RequiredChild(envelope, "Body");
   body->SetAttribute(WSU_DECLARATION, WSU_NAMESPACE);
   body->SetAttribute(WSU_ID, BODY_ID);

   ElementNode* security = RequiredChild(header, "Security");
   ElementNode* timestamp = RequiredChild(security, "Timestamp");
   timestamp->SetAttribute(WSU_ID, TIMESTAMP_ID);
   ElementNode* assertion = RequiredChild(security, "Assertion");
   std::string assertionId;
   if (!assertion->GetAttribute(ASSERTION_ID, assertionId)) {
      throw Lattix::InvalidArgumentException("Missing Assertion ID attribute");
   }

   Lattix::Ref<Lattix::Xml::Security::Signature> signature;
   Lattix::Xml::Security::CreateRequestSignature(envelope, Lattix::Xml::Security::kExclusiveC14nUri,
                                                 Lattix::Xml::Security::kRsaSha256Uri, SIGNATURE_PREFIX,
                                                 signature);
   for (const char* uri : {TIMESTAMP_REFERENCE, BODY_REFERENCE}) {
      Lattix::Ref<Lattix::Xml::Security::SignatureReference> reference;
      signature->AddReference(uri, Lattix::Xml::Security::kSha1Uri, std::string(), reference);
      reference->SetTransform(Lattix::Xml::Security::kExclusiveC14nUri);
   }
   security->AppendElement(signature->GetElement());
   signature->SetKeyInfoElement(CreateKeyInfo(assertionId).Get());
   signature->Sign(signingKey);
   document->Write(output);
}

} // namespace Soap
} // namespace Plexo
