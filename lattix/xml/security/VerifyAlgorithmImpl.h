#pragma once

#include "lattix/crypto/PublicKey.h"
#include "lattix/main/Ref.h"
#include "lattix/xml/security/VerifyAlgorithm.h"

namespace Lattix {
namespace Xml {
namespace Security {

// Checks RSA signatures over the digest of the algorithm id.
class VerifyAlgorithmImpl : public VerifyAlgorithm {
public:
   VerifyAlgorithmImpl(int algorithmId, Crypto::PublicKey* key);

   bool Verify(const void* data, size_t length, const std::vector<uint8_t>& signature) override;

private:
   int algorithmId_;
   Lattix::Ref<Crypto::PublicKey> key_;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
