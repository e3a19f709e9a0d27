#pragma once

#include <cstdint>
#include <string>

#include "lattix/crypto/Blob.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Crypto {

// A public key as OpenSSL's algorithm-specific DER form (for RSA, PKCS#1 RSAPublicKey).
class PublicKey : public virtual Object {
public:
   virtual Blob* GetBlob() const = 0;
   virtual std::string GetText() const = 0;
};

// Stores a public key over a copy of the DER bytes, releasing the slot's previous one.
void CreatePublicKey(const void* data, int32_t length, Ref<PublicKey>& out);

} // namespace Crypto
} // namespace Lattix
