#pragma once

#include <string>

#include "lattix/crypto/CertificateReadWrite.h"

namespace Lattix {
namespace Crypto {

class CertificateReadWritePEMFileImpl : public ObjectImpl, public CertificateReadWrite {
public:
   void Read(const std::string& path, const std::string& password,
             Ref<Certificate>& out) override;
   void Write(const std::string& path, const std::string& password,
              Certificate* certificate) override;
};

class CertificateReadWriteDERFileImpl : public ObjectImpl, public CertificateReadWrite {
public:
   void Read(const std::string& path, const std::string& password,
             Ref<Certificate>& out) override;
   void Write(const std::string& path, const std::string& password,
              Certificate* certificate) override;
};

// The framework's key-store file: named records, the chain under KEYSTORE_CERTIFICATE_RECORD.
// The password is ignored.
class CertificateReadWriteKeystoreImpl : public ObjectImpl, public CertificateReadWrite {
public:
   void Read(const std::string& path, const std::string& password,
             Ref<Certificate>& out) override;
   void Write(const std::string& path, const std::string& password,
              Certificate* certificate) override;
};

class PrivateKeyReadWritePEMFileImpl : public ObjectImpl, public PrivateKeyReadWrite {
public:
   void Read(const std::string& path, const std::string& password,
             PrivateKeyImpl& key) override;
   void Write(const std::string& path, const std::string& password,
              const PrivateKey& key) override;
};

} // namespace Crypto
} // namespace Lattix
