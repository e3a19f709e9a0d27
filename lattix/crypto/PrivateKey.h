#pragma once

#include "lattix/crypto/Blob.h"
#include "lattix/main/Object.h"

namespace Lattix {
namespace Crypto {

// A private key as OpenSSL's algorithm-specific DER form (for RSA, PKCS#1 RSAPrivateKey).
class PrivateKey : public virtual Object {
public:
   // The key bytes, or null for a key not yet read (no reference added).
   virtual Blob* GetBlob() const = 0;
};

} // namespace Crypto
} // namespace Lattix
