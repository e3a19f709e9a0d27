#pragma once

#include <cstdint>
#include <string>

#include "lattix/crypto/Certificate.h"

namespace Lattix {
namespace Crypto {

class CertificateImpl : public ObjectImpl, public Certificate {
public:
   CertificateImpl(const void* data, int32_t length);
   explicit CertificateImpl(Blob* data);
   // A deep copy of the certificate and the whole chain behind it.
   explicit CertificateImpl(const Certificate& other);

   // Readers build chains with it; not part of the interface.
   void SetNext(Certificate* next);

   Certificate* GetNext() const override { return next_.Get(); }
   Blob* GetBlob() override { return data_.Get(); }
   const Blob* GetBlob() const override { return data_.Get(); }
   std::string GetThumbprint() const override;
   std::string GetThumbprint(const std::string& digestName) const override;
   System::DateTime GetNotBefore() const override;
   System::DateTime GetNotAfter() const override;
   void GetPublicKey(Ref<PublicKey>& out) const override;
   bool Equals(const Certificate* other) const override;
   std::string GetSubjectName() const override;
   std::string GetIssuerName() const override;

private:
   Ref<Certificate> next_;
   Ref<Blob> data_;
};

// The validity time as OpenSSL prints it ("Dec 31 23:59:59 9999 GMT"); CryptoException
// "Invalid DateTime." for anything else.
System::DateTime ParseCertificateTime(const std::string& text);

} // namespace Crypto
} // namespace Lattix
