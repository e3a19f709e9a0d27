#pragma once

#include "lattix/crypto/KeyStore.h"

namespace Lattix {
namespace Crypto {

// The trusted list of a key store; shares the certificate objects with whoever gave them.
class TrustedCertificatesImpl : public ObjectImpl {
public:
   explicit TrustedCertificatesImpl(const CertificateList& certificates)
      : certificates_(certificates) {}

   const CertificateList& GetCertificates() const { return certificates_; }

private:
   CertificateList certificates_;
};

class KeyStoreImpl : public ObjectImpl, public KeyStore {
public:
   KeyStoreImpl(const PrivateKey* key, const Certificate* certificate,
                const CertificateList& trusted);

   PrivateKey* GetPrivateKey() const override { return privateKey_.Get(); }
   Certificate* GetCertificate() const override { return certificate_.Get(); }
   CertificateList GetTrustedCertificates() const override;

private:
   Ref<PrivateKey> privateKey_;
   Ref<Certificate> certificate_;
   Ref<TrustedCertificatesImpl> trusted_;
};

} // namespace Crypto
} // namespace Lattix
