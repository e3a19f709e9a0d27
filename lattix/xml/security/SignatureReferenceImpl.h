/*
 * Declares the reference implementation, which holds a Reference element and mirrors its URI,
 * methods and transforms in fields. The getters and the digest computation read the fields, while
 * the element is what ends up in the signed document, so the mutators change both.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"
#include "lattix/xml/security/SignatureContext.h"
#include "lattix/xml/security/SignatureReference.h"

namespace Lattix {
namespace Xml {
namespace Security {

class SignatureReferenceImpl : public Lattix::ObjectImpl, public SignatureReference {
public:
   // Builds Reference, DigestMethod and an empty DigestValue; validates and resolves nothing.
   SignatureReferenceImpl(const std::shared_ptr<SignatureContext>& context, Node* root,
                          const std::string& uri, const std::string& digestMethod);

   ElementNode* GetElement() const override { return element_.Get(); }
   const std::string& GetURI() const override { return uri_; }
   Lattix::Ref<Node> ResolveReferent() const override;
   const std::string& GetDigestMethod() const override { return digestMethod_; }
   const std::string& GetTransformMethod() const override { return transformMethod_; }
   bool IsEnveloped() const override { return enveloped_; }
   void AddEnvelopedSignatureTransform() override;
   void SetTransform(const std::string& uri) override;
   bool Verify() override;
   void UpdateDigest() override;

private:
   Lattix::Ref<ElementNode> NewTransform(const std::string& algorithm) const;
   ElementNode* GetTransforms();
   ElementNode* FindTransform(const std::string& algorithm) const;
   std::vector<uint8_t> ComputeDigest() const;

   std::shared_ptr<SignatureContext> context_;
   // Where the URI is searched; an empty URI designates this node itself.
   Lattix::Ref<Node> root_;
   Lattix::Ref<ElementNode> element_;
   // Text node inside DigestValue, written by UpdateDigest and read by Verify.
   Lattix::Ref<TextNode> digestValue_;
   std::string uri_;
   std::string digestMethod_;
   // Canonicalisation URI, empty until SetTransform. The enveloped signature transform is recorded
   // in enveloped_ instead.
   std::string transformMethod_;
   // Inclusive prefixes of the transform; nothing sets them yet.
   std::string transformParameter_;
   bool enveloped_ = false;
   // Null until the first transform is added, so a reference without transforms has no empty
   // Transforms element.
   Lattix::Ref<ElementNode> transforms_;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
