/*
 * Maintains one Reference element and computes its digest. The path is the same for signing and
 * verifying: the URI is resolved to a node, the node is canonicalised with or without the
 * enclosing signature, and the resulting text is hashed. UpdateDigest stores the result as base64,
 * Verify compares it with what is stored. A canonicalisation transform has to be set before
 * either, and an enveloped reference must already hang in its signature's SignedInfo.
 */
#include "lattix/xml/security/SignatureReferenceImpl.h"

#include <typeinfo>

#include "lattix/main/Exception.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/StringWriter.h"
#include "lattix/xml/security/NodeFilter.h"
#include "lattix/xml/security/NodeIterator.h"
#include "lattix/xml/security/SignatureUris.h"
#include "lattix/xml/security/UniqueURIResolver.h"

namespace Lattix {
namespace Xml {
namespace Security {

namespace {

const char kAlgorithm[] = "Algorithm";

// The Signature element that holds the Reference (through SignedInfo), or null.
Node* SignatureElementOf(const ElementNode* reference)
{
   Node* signedInfo = reference->GetParent();
   return signedInfo == nullptr ? nullptr : signedInfo->GetParent();
}

} // namespace

// DigestMethod goes in before DigestValue, the order the XML-Signature schema prescribes.
// Transforms is left out until a transform is added.
SignatureReferenceImpl::SignatureReferenceImpl(const std::shared_ptr<SignatureContext>& context,
                                               Node* root, const std::string& uri,
                                               const std::string& digestMethod)
   : context_(context), root_(root), uri_(uri), digestMethod_(digestMethod)
{
   const std::string& prefix = context_->GetPrefix();
   CreateElementNode(prefix, "Reference", element_);
   element_->SetAttribute("URI", uri_);

   Lattix::Ref<ElementNode> method;
   CreateElementNode(prefix, "DigestMethod", method);
   method->SetAttribute(kAlgorithm, digestMethod_);
   element_->AppendElement(method.Get());

   Lattix::Ref<ElementNode> value;
   CreateElementNode(prefix, "DigestValue", value);
   CreateTextNode(digestValue_);
   value->AppendText(digestValue_.Get());
   element_->AppendElement(value.Get());
}

// Searches anew on each call, so changes to the document between two calls are taken into account.
Lattix::Ref<Node> SignatureReferenceImpl::ResolveReferent() const
{
   Lattix::Ref<Node> referent;
   UniqueURIResolver().Resolve(root_.Get(), uri_, referent);
   if (referent.IsNull()) {
      throw MissingReferentException(uri_);
   }
   return referent;
}

// Transforms apply in document order, and this one needs nodes while canonicalisation produces
// text, so it is put in front. Calling SetTransform first and this second still gives enveloped
// signature, then canonicalisation.
void SignatureReferenceImpl::AddEnvelopedSignatureTransform()
{
   if (enveloped_) {
      return;
   }
   ElementNode* transforms = GetTransforms();
   Lattix::Ref<ElementNode> transform = NewTransform(kEnvelopedSignatureUri);
   Node* first = transforms->GetFirstChild();
   if (first == nullptr) {
      transforms->AppendElement(transform.Get());
   } else {
      transforms->InsertBefore(transform.Get(), first);
   }
   enveloped_ = true;
}

// A transform set earlier is found by its old URI and renamed in place, which keeps its position
// and avoids a second canonicalisation entry. The field is updated last because the search needs
// the old value. The URI is not checked until a digest is computed.
void SignatureReferenceImpl::SetTransform(const std::string& uri)
{
   ElementNode* recorded = transformMethod_.empty() ? nullptr : FindTransform(transformMethod_);
   if (recorded != nullptr) {
      recorded->SetAttribute(kAlgorithm, uri);
   } else {
      GetTransforms()->AppendElement(NewTransform(uri).Get());
   }
   transformMethod_ = uri;
}

// The digest is computed before the stored text is decoded, so a missing referent or unsupported
// method throws even when the stored value is malformed. Vectors of different length compare
// unequal: a 20-byte SHA-1 value never matches a 32-byte SHA-256 one.
bool SignatureReferenceImpl::Verify()
{
   std::vector<uint8_t> computed = ComputeDigest();
   std::vector<uint8_t> stored;
   const std::string& text = digestValue_->GetText();
   try {
      Lattix::Base64DecodeBytes(text.data(), text.size(), stored);
   } catch (const Lattix::Base64FormatException&) {
      return false;
   }
   return computed == stored;
}

void SignatureReferenceImpl::UpdateDigest()
{
   digestValue_->SetText(Lattix::Base64EncodeBuffer(ComputeDigest()));
}

Lattix::Ref<ElementNode> SignatureReferenceImpl::NewTransform(const std::string& algorithm) const
{
   Lattix::Ref<ElementNode> transform;
   CreateElementNode(context_->GetPrefix(), "Transform", transform);
   transform->SetAttribute(kAlgorithm, algorithm);
   return transform;
}

// Created by the first transform, ahead of DigestMethod.
ElementNode* SignatureReferenceImpl::GetTransforms()
{
   if (transforms_.IsNull()) {
      CreateElementNode(context_->GetPrefix(), "Transforms", transforms_);
      // The first child is the DigestMethod made by the constructor, so Transforms lands ahead of
      // it as the schema requires.
      element_->InsertBefore(transforms_.Get(), element_->GetFirstChild());
   }
   return transforms_.Get();
}

// Returns null without creating Transforms when no transform exists yet. Whitespace and comments
// between the entries are skipped; another kind of non-element node raises a type mismatch.
ElementNode* SignatureReferenceImpl::FindTransform(const std::string& algorithm) const
{
   if (transforms_.IsNull()) {
      return nullptr;
   }
   NodeIterator child(transforms_.Get(), std::make_shared<SkipWsAndCommentsFilter>());
   for (child.ToFirstChild(); child.GetNode() != nullptr; child.ToNext()) {
      Node* node = child.GetNode();
      ElementNode* transform = dynamic_cast<ElementNode*>(node);
      if (transform == nullptr) {
         Lattix::ThrowTypeMismatch(typeid(ElementNode), typeid(*node));
      }
      std::string value;
      if (transform->GetAttribute(kAlgorithm, value) && value == algorithm) {
         return transform;
      }
   }
   return nullptr;
}

// Works from the fields, not from the Transform elements, so the setters must keep both in step.
// If SetTransform was never called, the method lookup fails with
// UnsupportedCanonicalizationException.
std::vector<uint8_t> SignatureReferenceImpl::ComputeDigest() const
{
   Lattix::Ref<Node> referent = ResolveReferent();
   std::shared_ptr<NodeFilter> filter;
   if (enveloped_) {
      // The signature contains this very digest and the signature value, so hashing it too would
      // make the digest change with its own result. The element is found through two parents,
      // Reference to SignedInfo to Signature, hence the need to be attached first.
      filter = std::make_shared<ExcludeNodeFilter>(SignatureElementOf(element_.Get()));
   } else {
      filter = std::make_shared<AcceptAllNodesFilter>();
   }
   std::shared_ptr<CanonicalizerInt> canonicalizer =
      transformParameter_.empty()
         ? context_->GetCanonicalizer(transformMethod_)
         : context_->CreateCanonicalizer(transformMethod_, transformParameter_);

   Lattix::Ref<Lattix::StringWriter> canonical = Lattix::CreateStringWriter();
   canonicalizer->Canonicalize(NodeIterator(referent.Get(), filter), canonical.Get());

   std::vector<uint8_t> digest;
   // The hash covers the canonical text, not the original markup, so differences that
   // canonicalisation removes, such as attribute order, do not alter the digest.
   const std::string& bytes = canonical->GetString();
   context_->CreateHashAlgorithm(digestMethod_)->Compute(bytes.data(), bytes.size(), digest);
   return digest;
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
