/*
 * Maps the algorithm URIs of an XML signature to the objects that do the work. The constructor
 * fills three lookup tables, and the const methods read them, either handing out a stored
 * canonicaliser or building a new hash, sign or verify object around the constant found. A URI
 * that is not in the table raises an exception naming it, so an unknown method never falls back to
 * a default.
 */
#include "lattix/xml/security/SignatureContext.h"

#include <vector>

#include "lattix/main/StringUtils.h"
#include "lattix/xml/security/AlgorithmDigest.h"
#include "lattix/xml/security/C14NCanonicalizerExclusive.h"
#include "lattix/xml/security/HashAlgorithmImpl.h"
#include "lattix/xml/security/SignAlgorithmImpl.h"
#include "lattix/xml/security/SignatureUris.h"
#include "lattix/xml/security/VerifyAlgorithmImpl.h"
#include "lattix/main/Exception.h"

namespace Lattix {
namespace Xml {
namespace Security {

// Three spellings of SHA-384 lead to the same constant, so a digest method written with the
// xmlenc, xmldsig-more or xmldsig URI is accepted. The signature table stores just the hash half
// of each RSA method: the rsa-sha256 URI yields ALGORITHM_SHA256, as the plain sha256 URI does in
// the hash table.
SignatureContext::SignatureContext()
   : canonicalizers_{{kExclusiveC14nUri, std::make_shared<C14NCanonicalizerExclusive>()}},
     hashAlgorithms_{{kSha1Uri, ALGORITHM_SHA1},
                     {kSha256Uri, ALGORITHM_SHA256},
                     {kSha384Uri, ALGORITHM_SHA384},
                     {kSha512Uri, ALGORITHM_SHA512},
                     {"http://www.w3.org/2001/04/xmldsig-more#sha384", ALGORITHM_SHA384},
                     {"http://www.w3.org/2000/09/xmldsig#sha384", ALGORITHM_SHA384}},
     signatureAlgorithms_{{kRsaSha1Uri, ALGORITHM_SHA1},
                          {kRsaSha256Uri, ALGORITHM_SHA256},
                          {kRsaSha384Uri, ALGORITHM_SHA384},
                          {kRsaSha512Uri, ALGORITHM_SHA512}}
{
}

// Callers asking for the same URI share one object for as long as the context lives, so state kept
// inside a canonicaliser would be visible to all of them.
std::shared_ptr<CanonicalizerInt> SignatureContext::GetCanonicalizer(const std::string& uri) const
{
   auto found = canonicalizers_.find(uri);
   if (found == canonicalizers_.end()) {
      throw UnsupportedCanonicalizationException(uri);
   }
   return found->second;
}

// Builds a new object because the prefixes differ from call to call. An empty parameter is refused
// as well as a foreign URI; the parameterless case belongs to GetCanonicalizer.
std::shared_ptr<CanonicalizerInt> SignatureContext::CreateCanonicalizer(
   const std::string& uri, const std::string& parameter) const
{
   if (uri != kExclusiveC14nUri || parameter.empty()) {
      throw UnsupportedCanonicalizationException(uri + " with parameter: " + parameter);
   }
   std::vector<std::string> prefixes;
   // With the parameter "ds xs" the canonicaliser receives the two prefixes ds and xs.
   Lattix::Split(parameter, " \t\r\n", prefixes);
   return std::make_shared<C14NCanonicalizerExclusive>(prefixes);
}

std::shared_ptr<HashAlgorithm> SignatureContext::CreateHashAlgorithm(const std::string& uri) const
{
   auto found = hashAlgorithms_.find(uri);
   if (found == hashAlgorithms_.end()) {
      throw UnsupportedHashAlgorithmException(uri);
   }
   return std::make_shared<HashAlgorithmImpl>(found->second);
}

std::shared_ptr<SignAlgorithm> SignatureContext::CreateSignAlgorithm(const std::string& uri,
                                                                     Crypto::PrivateKey* key) const
{
   return std::make_shared<SignAlgorithmImpl>(SignatureAlgorithmOf(uri), key);
}

std::shared_ptr<VerifyAlgorithm> SignatureContext::CreateVerifyAlgorithm(
   const std::string& uri, Crypto::PublicKey* key) const
{
   return std::make_shared<VerifyAlgorithmImpl>(SignatureAlgorithmOf(uri), key);
}

// Shared by signing and verifying, so both accept the same URIs and fail with the same exception.
int SignatureContext::SignatureAlgorithmOf(const std::string& uri) const
{
   auto found = signatureAlgorithms_.find(uri);
   if (found == signatureAlgorithms_.end()) {
      throw UnsupportedSignAlgorithmException(uri);
   }
   return found->second;
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
