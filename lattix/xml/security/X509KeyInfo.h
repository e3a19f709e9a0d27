#pragma once

#include <memory>
#include <vector>

#include "lattix/crypto/Certificate.h"
#include "lattix/main/Ref.h"
#include "lattix/xml/security/KeyInfo.h"
#include "lattix/xml/security/SignatureContext.h"

namespace Lattix {
namespace Xml {
namespace Security {

// KeyInfo holding X509Data with one base64 X509Certificate per certificate, in list order.
class X509KeyInfo : public Lattix::ObjectImpl, public KeyInfo {
public:
   X509KeyInfo(const std::shared_ptr<SignatureContext>& context,
               const std::vector<Lattix::Ref<Crypto::Certificate>>& certificates);

   int GetType() const override { return KEY_INFO_X509; }
   void GetElement(Lattix::Ref<ElementNode>& element) const override { element = element_; }

private:
   std::shared_ptr<SignatureContext> context_;
   Lattix::Ref<ElementNode> element_;
   std::vector<Lattix::Ref<Crypto::Certificate>> certificates_;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
