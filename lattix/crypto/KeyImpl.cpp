#include "lattix/crypto/KeyImpl.h"

#include "lattix/crypto/BlobImpl.h"

namespace Lattix {
namespace Crypto {

PrivateKeyImpl::PrivateKeyImpl(const PrivateKey& other)
{
   if (other.GetBlob() != nullptr) {
      data_ = new BlobImpl(*other.GetBlob());
   }
}

void CreatePublicKey(const void* data, int32_t length, Ref<PublicKey>& out)
{
   out = new PublicKeyImpl(new BlobImpl(data, length));
}

} // namespace Crypto
} // namespace Lattix
