#include "lattix/crypto/KeyStoreImpl.h"

#include "lattix/crypto/CertificateImpl.h"
#include "lattix/crypto/KeyImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace Crypto {

void CreateKeyStore(const PrivateKey* key, const Certificate* certificate,
                    const CertificateList& trusted, Ref<KeyStore>& out)
{
   out = new KeyStoreImpl(key, certificate, trusted);
}

KeyStoreImpl::KeyStoreImpl(const PrivateKey* key, const Certificate* certificate,
                           const CertificateList& trusted)
{
   if ((key == nullptr) != (certificate == nullptr)) {
      throw InvalidArgumentException("Invalid argument");
   }
   if (key != nullptr) {
      privateKey_ = new PrivateKeyImpl(*key);
      certificate_ = new CertificateImpl(*certificate);
   }
   trusted_ = new TrustedCertificatesImpl(trusted);
}

CertificateList KeyStoreImpl::GetTrustedCertificates() const
{
   LATTIX_ASSERT(trusted_ != nullptr);
   return trusted_->GetCertificates();
}

} // namespace Crypto
} // namespace Lattix
