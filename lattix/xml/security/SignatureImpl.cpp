/*
 * Builds a Signature element and signs or verifies it. The constructor creates the SignedInfo and
 * SignatureValue skeleton, AddReference hangs Reference elements into SignedInfo, and the key
 * information goes behind both. Signing runs from the inside out: the digests of the references
 * are written first, then SignedInfo is canonicalised and signed. Verification checks the
 * references and the required URIs before it tries any key on SignedInfo. The element tree and the
 * member fields describe the same signature, so a change to one has to be made in the other too.
 */
#include "lattix/xml/security/SignatureImpl.h"

#include <iterator>
#include <set>
#include <typeinfo>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/StringWriter.h"
#include "lattix/xml/security/KeyInfoExtended.h"
#include "lattix/xml/security/NodeFilter.h"
#include "lattix/xml/security/NodeIterator.h"
#include "lattix/xml/security/SignatureReferenceImpl.h"
#include "lattix/xml/security/SignatureUris.h"
#include "lattix/xml/security/UniqueURIResolver.h"
#include "lattix/xml/security/X509KeyInfo.h"
#include "lib/misc/Base64.h"

namespace Lattix {
namespace Xml {
namespace Security {

namespace {

const char kAlgorithm[] = "Algorithm";

// Guards the log calls so that their arguments are not gathered when verbose logging is off.
bool IsVerbose(Service::Logger* logger)
{
   return LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE);
}

// Whether the URI designates something within the reference's referent.
bool Covers(const SignatureReference* reference, const std::string& uri)
{
   Lattix::Ref<Node> found;
   UniqueURIResolver().Resolve(reference->ResolveReferent().Get(), uri, found);
   return !found.IsNull();
}

// Base64 text is longer than the bytes it stands for, so a buffer of the text's length is large
// enough and is cut to the real size afterwards. A 344-character value ending in two padding signs
// gives a 344-byte buffer that shrinks to 256 bytes. On failure the vector keeps its oversized
// content and must not be used.
bool DecodeSignatureValue(const std::string& text, std::vector<uint8_t>& signature)
{
   signature.resize(text.size());
   size_t decoded = 0;
   if (!Base64_Decode(text.c_str(), signature.data(), signature.size(), &decoded)) {
      return false;
   }
   signature.resize(decoded);
   return true;
}

} // namespace

// Each signature made here gets its own context, because the prefix is stored in it.
void CreateRequestSignature(ElementNode* root, const std::string& canonicalizationMethod,
                            const std::string& signatureMethod, const std::string& prefix,
                            Lattix::Ref<Signature>& signature)
{
   auto context = std::make_shared<SignatureContext>();
   context->SetPrefix(prefix);
   signature = new SignatureImpl(context, root, canonicalizationMethod, signatureMethod);
}

// Builds the fixed part of the tree but does not insert it into root; the caller places the
// element obtained from GetElement. The method URIs are not checked here: an unsupported one
// surfaces as an exception when signing or verifying first looks it up.
SignatureImpl::SignatureImpl(const std::shared_ptr<SignatureContext>& context, ElementNode* root,
                             const std::string& canonicalizationMethod,
                             const std::string& signatureMethod)
   : logger_(Service::GetDefaultLogger()->CreateChild("Lattix::Xml::Security")),
     context_(context),
     root_(root),
     canonicalizationMethod_(canonicalizationMethod),
     signatureMethod_(signatureMethod)
{
   const std::string& prefix = context_->GetPrefix();
   signatureElement_ = NewElement("Signature");
   // The namespace is declared once on the outermost element and holds for the children created
   // with the same prefix. Prefix "ds" gives the attribute xmlns:ds, an empty prefix gives the
   // default declaration xmlns.
   signatureElement_->SetAttribute(prefix.empty() ? "xmlns" : "xmlns:" + prefix,
                                   kXmlDsigNamespace);
   signedInfo_ = NewElement("SignedInfo");
   signatureElement_->AppendElement(signedInfo_.Get());
   AppendMethod("CanonicalizationMethod", canonicalizationMethod_);
   AppendMethod("SignatureMethod", signatureMethod_);

   Lattix::Ref<ElementNode> value = NewElement("SignatureValue");
   // The text node stays empty until Sign fills it; VerifySignedInfo treats an empty value as
   // invalid.
   CreateTextNode(signatureValue_);
   value->AppendText(signatureValue_.Get());
   signatureElement_->AppendElement(value.Get());
}

void SignatureImpl::GetReferences(std::vector<Lattix::Ref<SignatureReference>>& references) const
{
   references = references_;
}

// The references go first, and a failure there returns false without asking the key source for
// keys. Both halves are needed: the signature value protects SignedInfo alone, and the digests
// inside SignedInfo tie it to the document.
bool SignatureImpl::Verify(VerificationKeySource* keySource,
                           const std::set<std::string>& requiredURIs)
{
   return VerifyReferences(requiredURIs) && VerifySignedInfo(keySource);
}

// A reference without a canonicalisation transform, or one whose URI finds nothing, throws out of
// UpdateDigest before the signature value is touched. Digests of earlier references have been
// rewritten by then.
void SignatureImpl::Sign(Crypto::PrivateKey* key)
{
   for (const Lattix::Ref<SignatureReference>& reference : references_) {
      reference->UpdateDigest();
   }
   // Must follow the digest updates, since the DigestValue texts are part of the bytes being
   // signed. SignatureValue lies outside SignedInfo, so storing the result below does not change
   // those bytes.
   std::string canonical = CanonicalSignedInfo();
   std::vector<uint8_t> signature;
   try {
      context_->CreateSignAlgorithm(signatureMethod_, key)
         ->Sign(canonical.data(), canonical.size(), signature);
   } catch (const Crypto::CryptoException& error) {
      throw SignatureGenerationException(error.what());
   }
   signatureValue_->SetText(Lattix::Base64EncodeBuffer(signature));
}

// The reference is entered in the list that Sign and Verify walk and in SignedInfo, which is what
// gets signed; it has to be in both. Adding one after Sign changes SignedInfo, so Sign has to run
// again.
void SignatureImpl::AddReference(const std::string& uri, const std::string& digestMethod,
                                 const std::string&, Lattix::Ref<SignatureReference>& reference)
{
   Lattix::Ref<SignatureReferenceImpl> added(
      new SignatureReferenceImpl(context_, root_.Get(), uri, digestMethod));
   references_.push_back(added);
   signedInfo_->AppendElement(added->GetElement());
   reference = added;
}

// Dropping the old information first keeps a single KeyInfo in the signature. The new element is
// appended last, the position where SetKeyInfoElement looks for it.
void SignatureImpl::SetX509KeyInfo(const std::vector<Lattix::Ref<Crypto::Certificate>>& certificates)
{
   RemoveKeyInfo();
   Lattix::Ref<X509KeyInfo> keyInfo(new X509KeyInfo(context_, certificates));
   Lattix::Ref<ElementNode> element;
   keyInfo->GetElement(element);
   signatureElement_->AppendElement(element.Get());
   keyInfo_ = keyInfo;
}

// Without earlier key information a new KeyInfo wrapper is appended. Otherwise the present wrapper
// is reused and its first child gives way to the caller's element.
void SignatureImpl::SetKeyInfoElement(ElementNode* element)
{
   Lattix::Ref<ElementNode> holder;
   if (keyInfo_.IsNull()) {
      holder = NewElement("KeyInfo");
      signatureElement_->AppendElement(holder.Get());
   } else {
      // Relies on KeyInfo being the last child of Signature, so nothing may be appended after it.
      Node* last = signatureElement_->GetLastChild();
      holder = dynamic_cast<ElementNode*>(last);
      if (holder.IsNull()) {
         Lattix::ThrowTypeMismatch(typeid(ElementNode), typeid(*last));
      }
      if (holder->GetFirstChild() != nullptr) {
         holder->RemoveChild(holder->GetFirstChild());
      }
   }
   holder->AppendElement(element);
   keyInfo_ = new KeyInfoExtended(element);
}

Lattix::Ref<ElementNode> SignatureImpl::NewElement(const std::string& name) const
{
   Lattix::Ref<ElementNode> element;
   CreateElementNode(context_->GetPrefix(), name, element);
   return element;
}

void SignatureImpl::AppendMethod(const std::string& name, const std::string& algorithm)
{
   Lattix::Ref<ElementNode> method = NewElement(name);
   method->SetAttribute(kAlgorithm, algorithm);
   signedInfo_->AppendElement(method.Get());
}

// Signing and verifying both take their bytes from here; if they differed in filter or method, no
// signature would verify.
std::string SignatureImpl::CanonicalSignedInfo() const
{
   Lattix::Ref<Lattix::StringWriter> canonical = Lattix::CreateStringWriter();
   context_->GetCanonicalizer(canonicalizationMethod_)
      ->Canonicalize(NodeIterator(signedInfo_.Get(), std::make_shared<AcceptAllNodesFilter>()),
                     canonical.Get());
   return canonical->GetString();
}

// Succeeds when every reference has a matching digest and no required URI is left over. The loop
// stops at the first bad digest, which leaves valid false for the final test. With no references
// at all, the result depends on requiredURIs being empty.
bool SignatureImpl::VerifyReferences(const std::set<std::string>& requiredURIs)
{
   std::set<std::string> missing = requiredURIs;
   bool valid = true;
   for (const Lattix::Ref<SignatureReference>& reference : references_) {
      valid = reference->Verify();
      if (IsVerbose(logger_.Get())) {
         Service::Logger::Log(logger_.Get(), Service::LOG_VERBOSE,
                              "Verification of signature Reference URI: `%1' ; is-valid: %2",
                              reference->GetURI(), valid);
      }
      // A required URI is satisfied by lying within a referent, not by equalling the reference's
      // URI. If "#a" and "#b" are required and element b sits inside a, one reference to "#a"
      // clears both. Erasing returns the next iterator, so the loop must not advance again. An
      // identifier found twice within the referent throws DuplicateURIException.
      for (auto uri = missing.begin(); uri != missing.end();) {
         uri = Covers(reference.Get(), *uri) ? missing.erase(uri) : std::next(uri);
      }
      if (!valid) {
         break;
      }
   }
   if (IsVerbose(logger_.Get())) {
      Service::Logger::Log(logger_.Get(), Service::LOG_VERBOSE, "Missing reference count: %1",
                           static_cast<uint64_t>(missing.size()));
   }
   return valid && missing.empty();
}

// Having no key is an exception, whereas an empty, undecodable or mismatching signature value is a
// plain false. Callers can thus tell "could not check" from "checked and wrong".
bool SignatureImpl::VerifySignedInfo(VerificationKeySource* keySource)
{
   std::vector<Lattix::Ref<Crypto::PublicKey>> keys;
   keySource->GetKeys(keyInfo_.Get(), keys);
   if (keys.empty()) {
      throw SignatureVerificationException("No verification key available.");
   }
   const std::string& text = signatureValue_->GetText();
   std::vector<uint8_t> signature;
   if (text.empty() || !DecodeSignatureValue(text, signature)) {
      return false;
   }
   std::string canonical = CanonicalSignedInfo();
   bool valid = false;
   try {
      // One matching key is enough, and keys are tried in the order the source gave them. A
      // CryptoException ends the loop, so the remaining keys are not tried and the caller sees
      // SignatureVerificationException.
      for (const Lattix::Ref<Crypto::PublicKey>& key : keys) {
         valid = context_->CreateVerifyAlgorithm(signatureMethod_, key.Get())
                    ->Verify(canonical.data(), canonical.size(), signature);
         if (valid) {
            break;
         }
      }
   } catch (const Crypto::CryptoException& error) {
      throw SignatureVerificationException(error.what());
   }
   if (IsVerbose(logger_.Get())) {
      Service::Logger::Log(logger_.Get(), Service::LOG_VERBOSE,
                           "Verification of signature SignedInfo: is-valid: %1", valid);
   }
   return valid;
}

// Caller-given key information sits inside the signature's own KeyInfo element, so that
// element is what leaves the signature.
void SignatureImpl::RemoveKeyInfo()
{
   if (keyInfo_.IsNull()) {
      return;
   }
   Lattix::Ref<ElementNode> element;
   keyInfo_->GetElement(element);
   Node* keyInfoElement = element.Get();
   if (keyInfo_->GetType() == KeyInfo::KEY_INFO_EXTENDED && keyInfoElement != nullptr) {
      keyInfoElement = keyInfoElement->GetParent();
   }
   // An element that the caller has since moved elsewhere is left where it is; keyInfo_ is cleared
   // in either case.
   if (keyInfoElement != nullptr && keyInfoElement->GetParent() == signatureElement_.Get()) {
      signatureElement_->RemoveChild(keyInfoElement);
   }
   keyInfo_ = nullptr;
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
