#pragma once

#include <cstdint>
#include <string>

#include "lattix/crypto/Certificate.h"
#include "lattix/crypto/PrivateKey.h"
#include "lattix/main/Object.h"
#include "lattix/main/Reader.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Crypto {

class PrivateKeyImpl;

// Format codes of CreateCertificateReadWrite.
constexpr int CERTIFICATE_FORMAT_PEM = 0;
constexpr int CERTIFICATE_FORMAT_DER = 1;
constexpr int CERTIFICATE_FORMAT_KEYSTORE = 3;

// The record of a key-store file that holds the certificate chain.
constexpr const char KEYSTORE_CERTIFICATE_RECORD[] = "--BEGIN CERTIFICATE--";

// Reads or writes a certificate with its chain in one file format; used once.
class CertificateReadWrite : public virtual Object {
public:
   virtual void Read(const std::string& path, const std::string& password,
                     Ref<Certificate>& out) = 0;
   virtual void Write(const std::string& path, const std::string& password,
                      Certificate* certificate) = 0;
};

class PrivateKeyReadWrite : public virtual Object {
public:
   virtual void Read(const std::string& path, const std::string& password,
                     PrivateKeyImpl& key) = 0;
   virtual void Write(const std::string& path, const std::string& password,
                      const PrivateKey& key) = 0;
};

// Code 2 is a fatal not-implemented panic; an unknown code leaves the slot unchanged.
void CreateCertificateReadWrite(int format, Ref<CertificateReadWrite>& out);

// The leaf of a PEM file, with the file's further certificates chained behind it.
void ReadCertificateFile(const std::string& path, const std::string& password,
                         Ref<Certificate>& out);

// The key of a PEM key file; the slot is unchanged when the read fails.
void CreatePrivateKey(const std::string& path, const std::string& password,
                      Ref<PrivateKey>& out);

// The first certificate of the PEM text a reader delivers, read up to 20480 bytes.
void ReadPemCertificate(Reader& reader, Ref<Certificate>& out);

// The first certificate of a PEM text; InvalidArgumentException when it holds none.
void CreateCertificateFromPem(const char* text, int32_t length, Ref<Certificate>& out);

} // namespace Crypto
} // namespace Lattix
