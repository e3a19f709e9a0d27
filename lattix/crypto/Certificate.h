#pragma once

#include <cstdint>
#include <string>

#include "lattix/crypto/Blob.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"

namespace Lattix {
namespace Crypto {

class PublicKey;

// An X.509 certificate held as its DER encoding, heading the chain that hangs from it. Every
// question decodes the bytes afresh, so a certificate is immutable and needs no lock.
class Certificate : public virtual Object {
public:
   // The next certificate of the chain, or null (no reference added).
   virtual Certificate* GetNext() const = 0;
   virtual Blob* GetBlob() = 0;
   virtual const Blob* GetBlob() const = 0;
   // Upper-case hexadecimal pairs joined by ':'; SHA-1 unless a digest name is given. A digest
   // OpenSSL does not know gives the empty text.
   virtual std::string GetThumbprint() const = 0;
   virtual std::string GetThumbprint(const std::string& digestName) const = 0;
   virtual System::DateTime GetNotBefore() const = 0;
   virtual System::DateTime GetNotAfter() const = 0;
   virtual void GetPublicKey(Ref<PublicKey>& out) const = 0;
   // Compares the certificates only, not their chains.
   virtual bool Equals(const Certificate* other) const = 0;
   virtual std::string GetSubjectName() const = 0;
   virtual std::string GetIssuerName() const = 0;
};

// Stores a certificate made from a copy of the DER bytes, releasing the slot's previous one.
void CreateCertificate(const void* data, int32_t length, Ref<Certificate>& out);

} // namespace Crypto
} // namespace Lattix
