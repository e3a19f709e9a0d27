#pragma once

#include <vector>

#include "lattix/crypto/PublicKey.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/xml/security/KeyInfo.h"

namespace Lattix {
namespace Xml {
namespace Security {

// Supplied by whoever verifies a signature: the public keys to try, in order.
class VerificationKeySource : public virtual Lattix::Object {
public:
   // keyInfo: the signature's key information, or null.
   virtual void GetKeys(KeyInfo* keyInfo, std::vector<Lattix::Ref<Crypto::PublicKey>>& keys) = 0;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
