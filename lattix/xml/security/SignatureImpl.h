/*
 * Declares the signature object that owns a Signature element tree together with the fields
 * describing it. Callers add references and key information, then call Sign, or call Verify with a
 * key source and the URIs that must be covered. The private helpers split these two operations
 * into the reference part and the SignedInfo part.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"
#include "lattix/xml/security/KeyInfo.h"
#include "lattix/xml/security/Signature.h"
#include "lattix/xml/security/SignatureContext.h"

namespace Lattix {
namespace Xml {
namespace Security {

class SignatureImpl : public Lattix::ObjectImpl, public Signature {
public:
   SignatureImpl(const std::shared_ptr<SignatureContext>& context, ElementNode* root,
                 const std::string& canonicalizationMethod, const std::string& signatureMethod);

   ElementNode* GetElement() const override { return signatureElement_.Get(); }
   const std::string& GetCanonicalizationMethod() const override
   {
      return canonicalizationMethod_;
   }
   const std::string& GetSignatureMethod() const override { return signatureMethod_; }
   void GetReferences(std::vector<Lattix::Ref<SignatureReference>>& references) const override;
   bool Verify(VerificationKeySource* keySource,
               const std::set<std::string>& requiredURIs) override;
   void Sign(Crypto::PrivateKey* key) override;
   void AddReference(const std::string& uri, const std::string& digestMethod,
                     const std::string& type,
                     Lattix::Ref<SignatureReference>& reference) override;
   void SetX509KeyInfo(const std::vector<Lattix::Ref<Crypto::Certificate>>& certificates) override;
   void SetKeyInfoElement(ElementNode* element) override;

private:
   Lattix::Ref<ElementNode> NewElement(const std::string& name) const;
   void AppendMethod(const std::string& name, const std::string& algorithm);
   std::string CanonicalSignedInfo() const;
   bool VerifyReferences(const std::set<std::string>& requiredURIs);
   bool VerifySignedInfo(VerificationKeySource* keySource);
   void RemoveKeyInfo();

   Lattix::Ref<Service::Logger> logger_;
   // Shared with the references and the X.509 key information, so they all use the same prefix and
   // algorithm tables.
   std::shared_ptr<SignatureContext> context_;
   // The node in which reference URIs are searched; the signature is not attached to it here.
   Lattix::Ref<ElementNode> root_;
   Lattix::Ref<ElementNode> signatureElement_;
   // Text node inside SignatureValue, kept so that Sign can overwrite it and verification read it
   // without searching the tree.
   Lattix::Ref<TextNode> signatureValue_;
   Lattix::Ref<ElementNode> signedInfo_;
   // Null while the signature has no KeyInfo element; SetKeyInfoElement chooses between creating
   // and reusing the wrapper by this.
   Lattix::Ref<KeyInfo> keyInfo_;
   std::string canonicalizationMethod_;
   std::string signatureMethod_;
   // In the order of their elements in SignedInfo, which is also the order of digesting and
   // checking.
   std::vector<Lattix::Ref<SignatureReference>> references_;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
