#pragma once

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"

namespace Lattix {
namespace Xml {
namespace Security {

// The key information of a signature.
class KeyInfo : public virtual Lattix::Object {
public:
   enum Type : int {
      KEY_INFO_EXTENDED = 0,
      KEY_INFO_X509 = 1,
   };

   virtual int GetType() const = 0;
   // The KeyInfo element, or the caller's element that the signature's KeyInfo holds.
   virtual void GetElement(Lattix::Ref<ElementNode>& element) const = 0;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
