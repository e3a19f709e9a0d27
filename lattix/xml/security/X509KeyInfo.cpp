/*
 * Builds the whole KeyInfo tree in the constructor, from the leaves up: a certificate's bytes
 * become base64 text in an X509Certificate, these go under one X509Data, and that goes under the
 * element kept in element_. GetElement hands out that same element, so nothing is rebuilt later.
 */
#include "lattix/xml/security/X509KeyInfo.h"

#include "lattix/main/StringUtils.h"

namespace Lattix {
namespace Xml {
namespace Security {

namespace {

Lattix::Ref<ElementNode> CertificateElement(const std::string& prefix,
                                            const Crypto::Certificate* certificate)
{
   const Crypto::Blob* der = certificate->GetBlob();
   Lattix::Ref<TextNode> text;
   CreateTextNode(text);
   text->SetText(Lattix::Base64EncodeBuffer(der->GetData(), static_cast<size_t>(der->GetSize())));
   Lattix::Ref<ElementNode> element;
   CreateElementNode(prefix, "X509Certificate", element);
   element->AppendText(text.Get());
   return element;
}

} // namespace

X509KeyInfo::X509KeyInfo(const std::shared_ptr<SignatureContext>& context,
                         const std::vector<Lattix::Ref<Crypto::Certificate>>& certificates)
   : context_(context), certificates_(certificates)
{
   const std::string& prefix = context_->GetPrefix();
   Lattix::Ref<ElementNode> data;
   CreateElementNode(prefix, "X509Data", data);
   // An empty list runs no pass here and still gives a KeyInfo, with an X509Data that has no
   // certificates.
   for (const Lattix::Ref<Crypto::Certificate>& certificate : certificates_) {
      data->AppendElement(CertificateElement(prefix, certificate.Get()).Get());
   }
   CreateElementNode(prefix, "KeyInfo", element_);
   element_->AppendElement(data.Get());
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
