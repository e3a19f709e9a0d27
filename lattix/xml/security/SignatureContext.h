#pragma once

#include <map>
#include <memory>
#include <string>

#include "lattix/crypto/PrivateKey.h"
#include "lattix/crypto/PublicKey.h"
#include "lattix/xml/security/CanonicalizerInt.h"
#include "lattix/xml/security/HashAlgorithm.h"
#include "lattix/xml/security/SignAlgorithm.h"
#include "lattix/xml/security/VerifyAlgorithm.h"

namespace Lattix {
namespace Xml {
namespace Security {

// The methods a signature accepts, by the URIs of the XML-Signature standard (compared
// exactly), and the prefix of every element it creates. Read-only once the prefix is set.
class SignatureContext {
public:
   SignatureContext();

   void SetPrefix(const std::string& prefix) { prefix_ = prefix; }
   const std::string& GetPrefix() const { return prefix_; }

   // The shared canonicaliser of the method; UnsupportedCanonicalizationException otherwise.
   std::shared_ptr<CanonicalizerInt> GetCanonicalizer(const std::string& uri) const;
   // A new exclusive canonicaliser with the parameter's blank-separated inclusive prefixes.
   std::shared_ptr<CanonicalizerInt> CreateCanonicalizer(const std::string& uri,
                                                         const std::string& parameter) const;
   std::shared_ptr<HashAlgorithm> CreateHashAlgorithm(const std::string& uri) const;
   std::shared_ptr<SignAlgorithm> CreateSignAlgorithm(const std::string& uri,
                                                      Crypto::PrivateKey* key) const;
   std::shared_ptr<VerifyAlgorithm> CreateVerifyAlgorithm(const std::string& uri,
                                                          Crypto::PublicKey* key) const;

private:
   int SignatureAlgorithmOf(const std::string& uri) const;

   std::string prefix_;
   std::map<std::string, std::shared_ptr<CanonicalizerInt>> canonicalizers_;
   std::map<std::string, int> hashAlgorithms_;
   std::map<std::string, int> signatureAlgorithms_;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
