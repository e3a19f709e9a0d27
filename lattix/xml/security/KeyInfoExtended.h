#pragma once

#include "lattix/main/Ref.h"
#include "lattix/xml/security/KeyInfo.h"

namespace Lattix {
namespace Xml {
namespace Security {

// Key information given as an element of the caller's (a token reference, for example).
class KeyInfoExtended : public Lattix::ObjectImpl, public KeyInfo {
public:
   explicit KeyInfoExtended(ElementNode* element) : element_(element) {}

   int GetType() const override { return KEY_INFO_EXTENDED; }
   void GetElement(Lattix::Ref<ElementNode>& element) const override { element = element_; }

private:
   Lattix::Ref<ElementNode> element_;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
