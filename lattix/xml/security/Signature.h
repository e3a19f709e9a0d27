#pragma once

#include <set>
#include <string>
#include <vector>

#include "lattix/crypto/Certificate.h"
#include "lattix/crypto/PrivateKey.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"
#include "lattix/xml/security/SignatureReference.h"
#include "lattix/xml/security/VerificationKeySource.h"

namespace Lattix {
namespace Xml {
namespace Security {

// An XML signature built within a document's root element: SignedInfo with its references,
// SignatureValue and, once set, KeyInfo. The caller places the Signature element.
class Signature : public virtual Lattix::Object {
public:
   // No reference added.
   virtual ElementNode* GetElement() const = 0;
   virtual const std::string& GetCanonicalizationMethod() const = 0;
   virtual const std::string& GetSignatureMethod() const = 0;
   virtual void GetReferences(std::vector<Lattix::Ref<SignatureReference>>& references) const = 0;
   // True when every reference and the signature value hold for one of the source's keys
   // and every required URI lies within some reference.
   virtual bool Verify(VerificationKeySource* keySource,
                       const std::set<std::string>& requiredURIs) = 0;
   // Fills every digest and the signature value.
   virtual void Sign(Crypto::PrivateKey* key) = 0;
   // The third argument is not used.
   virtual void AddReference(const std::string& uri, const std::string& digestMethod,
                             const std::string& type,
                             Lattix::Ref<SignatureReference>& reference) = 0;
   virtual void SetX509KeyInfo(const std::vector<Lattix::Ref<Crypto::Certificate>>& certificates) = 0;
   virtual void SetKeyInfoElement(ElementNode* element) = 0;
};

// A new signature whose references resolve within root; every element it creates has the
// prefix. The method URIs are checked when signing or verifying.
void CreateRequestSignature(ElementNode* root, const std::string& canonicalizationMethod,
                            const std::string& signatureMethod, const std::string& prefix,
                            Lattix::Ref<Signature>& signature);

} // namespace Security
} // namespace Xml
} // namespace Lattix
