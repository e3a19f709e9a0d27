#pragma once

#include "lattix/crypto/PrivateKey.h"
#include "lattix/main/Ref.h"
#include "lattix/xml/security/SignAlgorithm.h"

namespace Lattix {
namespace Xml {
namespace Security {

// RSA signatures over the digest of the algorithm id.
class SignAlgorithmImpl : public SignAlgorithm {
public:
   SignAlgorithmImpl(int algorithmId, Crypto::PrivateKey* key);

   void Sign(const void* data, size_t length, std::vector<uint8_t>& signature) override;

private:
   int algorithmId_;
   Lattix::Ref<Crypto::PrivateKey> key_;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
