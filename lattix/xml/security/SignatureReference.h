#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"

namespace Lattix {
namespace Xml {
namespace Security {

// One Reference element of a signature's SignedInfo: the URI of the signed part, its
// transforms, digest method and digest value.
class SignatureReference : public virtual Lattix::Object {
public:
   // No reference added.
   virtual ElementNode* GetElement() const = 0;
   virtual const std::string& GetURI() const = 0;
   // MissingReferentException when the URI designates nothing, DuplicateURIException when it
   // designates two elements.
   virtual Lattix::Ref<Node> ResolveReferent() const = 0;
   virtual const std::string& GetDigestMethod() const = 0;
   virtual const std::string& GetTransformMethod() const = 0;
   virtual bool IsEnveloped() const = 0;
   // Leaves the signature's own element out of the digest; only the first call has an effect.
   virtual void AddEnvelopedSignatureTransform() = 0;
   // Sets the canonicalisation transform, replacing the one set before.
   virtual void SetTransform(const std::string& uri) = 0;
   // Whether the stored digest matches the document; a value that is not base64 is false.
   virtual bool Verify() = 0;
   virtual void UpdateDigest() = 0;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
