/*
 * Collects the URIs that are written into signatures and used as lookup keys. They are compared as
 * whole strings, so a changed character makes a method unknown.
 */
#pragma once

namespace Lattix {
namespace Xml {
namespace Security {

// Method identifiers of the XML-Signature and XML-Encryption standards.
constexpr const char kXmlDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
// Serves both as the canonicalisation method of SignedInfo and as a transform of a reference.
constexpr const char kExclusiveC14nUri[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
// Written as a transform but has no canonicaliser in SignatureContext; its effect is a node filter
// during digesting.
constexpr const char kEnvelopedSignatureUri[] =
   "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

constexpr const char kSha1Uri[] = "http://www.w3.org/2000/09/xmldsig#sha1";
constexpr const char kSha256Uri[] = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr const char kSha384Uri[] = "http://www.w3.org/2001/04/xmlenc#sha384";
constexpr const char kSha512Uri[] = "http://www.w3.org/2001/04/xmlenc#sha512";

constexpr const char kRsaSha1Uri[] = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr const char kRsaSha256Uri[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char kRsaSha384Uri[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384";
constexpr const char kRsaSha512Uri[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512";

} // namespace Security
} // namespace Xml
} // namespace Lattix
