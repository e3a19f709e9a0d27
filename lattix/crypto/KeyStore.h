#pragma once

#include <vector>

#include "lattix/crypto/Certificate.h"
#include "lattix/crypto/PrivateKey.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Crypto {

using CertificateList = std::vector<Ref<Certificate>>;

// What a TLS endpoint needs: its private key, its certificate with the chain, and the
// certificates it trusts. Immutable once made.
class KeyStore : public virtual Object {
public:
   // Null when the store has no key (no reference added).
   virtual PrivateKey* GetPrivateKey() const = 0;
   // Null when the store has no certificate (no reference added).
   virtual Certificate* GetCertificate() const = 0;
   // A fresh list each call, holding the very certificate objects the store was given.
   virtual CertificateList GetTrustedCertificates() const = 0;
};

// The key and the certificate are copied; both or neither must be given, else
// InvalidArgumentException and the slot is unchanged.
void CreateKeyStore(const PrivateKey* key, const Certificate* certificate,
                    const CertificateList& trusted, Ref<KeyStore>& out);

} // namespace Crypto
} // namespace Lattix
