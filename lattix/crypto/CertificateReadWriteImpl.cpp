#include "lattix/crypto/CertificateReadWriteImpl.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "lattix/crypto/BlobImpl.h"
#include "lattix/crypto/CertificateImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/crypto/KeyImpl.h"
#include "lattix/crypto/OpenSSLSupport.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

#define CRYPTO_NOT_IMPLEMENTED() \
   ::Lattix::Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__)

namespace Lattix {
namespace Crypto {

namespace {

constexpr int32_t kPemStreamLimit = 20480;

// OpenSSL takes the callback argument as the pass phrase when no callback is given.
void* PassPhrase(const std::string& password)
{
   return const_cast<char*>(password.c_str());
}

Ref<CertificateImpl> CertificateFromX509(X509* certificate)
{
   return Ref<CertificateImpl>(new CertificateImpl(new BlobImpl(certificate)));
}

} // namespace

void CertificateReadWritePEMFileImpl::Read(const std::string& path, const std::string& password,
                                           Ref<Certificate>& out)
{
   ClearOpenSSLErrors();
   BioHolder bio(BIO_new(BIO_s_file()));
   if (!bio || BIO_read_filename(bio.get(), path.c_str()) < 1) {
      throw CryptoException(OpenSSLErrorText() + ":unable to load " + path);
   }
   X509Holder first(PEM_read_bio_X509(bio.get(), nullptr, nullptr, PassPhrase(password)));
   if (!first) {
      throw CryptoException(OpenSSLErrorText());
   }
   Ref<CertificateImpl> last = CertificateFromX509(first.get());
   out = last;
   first.reset();
   for (;;) {
      X509Holder next(PEM_read_bio_X509(bio.get(), nullptr, nullptr, PassPhrase(password)));
      if (!next) {
         break;
      }
      Ref<CertificateImpl> certificate = CertificateFromX509(next.get());
      last->SetNext(certificate.Get());
      last = certificate;
   }
   // The end-of-data error that ended the loop (OpenSSL 3 queues more than one entry for it).
   ClearOpenSSLErrors();
}

void CertificateReadWritePEMFileImpl::Write(const std::string&, const std::string&, Certificate*)
{
   CRYPTO_NOT_IMPLEMENTED();
}

void CertificateReadWriteDERFileImpl::Read(const std::string&, const std::string&,
                                           Ref<Certificate>&)
{
   CRYPTO_NOT_IMPLEMENTED();
}

void CertificateReadWriteDERFileImpl::Write(const std::string&, const std::string&, Certificate*)
{
   CRYPTO_NOT_IMPLEMENTED();
}

void PrivateKeyReadWritePEMFileImpl::Read(const std::string& path, const std::string& password,
                                          PrivateKeyImpl& key)
{
   ClearOpenSSLErrors();
   BioHolder bio(BIO_new_file(path.c_str(), "r"));
   if (!bio) {
      throw CryptoException(OpenSSLErrorText() + ": unable to load BIO");
   }
   PKeyHolder privateKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, PassPhrase(password)));
   if (!privateKey) {
      throw CryptoException(OpenSSLErrorText());
   }
   int length = i2d_PrivateKey(privateKey.get(), nullptr);
   if (length < 1) {
      throw CryptoException(OpenSSLErrorText());
   }
   std::vector<unsigned char> bytes(length, 0);
   unsigned char* cursor = bytes.data();
   int written = i2d_PrivateKey(privateKey.get(), &cursor);
   if (written == length) {
      key.SetData(new BlobImpl(bytes.data(), length));
   }
   // The blob wipes its copy; this one must not linger in freed memory either.
   explicit_bzero(bytes.data(), bytes.size());
   if (written != length) {
      throw CryptoException(OpenSSLErrorText());
   }
}

void PrivateKeyReadWritePEMFileImpl::Write(const std::string&, const std::string&,
                                           const PrivateKey&)
{
   CRYPTO_NOT_IMPLEMENTED();
}

void CreateCertificateReadWrite(int format, Ref<CertificateReadWrite>& out)
{
   switch (format) {
   case CERTIFICATE_FORMAT_PEM:
      out = new CertificateReadWritePEMFileImpl;
      break;
   case CERTIFICATE_FORMAT_DER:
      out = new CertificateReadWriteDERFileImpl;
      break;
   case 2:
      CRYPTO_NOT_IMPLEMENTED();
   case CERTIFICATE_FORMAT_KEYSTORE:
      out = new CertificateReadWriteKeystoreImpl;
      break;
   default:
      break;
   }
}

void ReadCertificateFile(const std::string& path, const std::string& password,
                         Ref<Certificate>& out)
{
   Ref<CertificateReadWrite> reader(new CertificateReadWritePEMFileImpl);
   reader->Read(path, password, out);
}

void CreatePrivateKey(const std::string& path, const std::string& password,
                      Ref<PrivateKey>& out)
{
   Ref<PrivateKeyImpl> key(new PrivateKeyImpl);
   Ref<PrivateKeyReadWrite> reader(new PrivateKeyReadWritePEMFileImpl);
   reader->Read(path, password, *key);
   out = key;
}

void ReadPemCertificate(Reader& reader, Ref<Certificate>& out)
{
   std::vector<char> text(kPemStreamLimit);
   int32_t length = 0;
   while (length < kPemStreamLimit) {
      int32_t count = reader.Read(text.data() + length, kPemStreamLimit - length);
      if (count < 0) {
         break;
      }
      length += count;
   }
   CreateCertificateFromPem(text.data(), length, out);
}

void CreateCertificateFromPem(const char* text, int32_t length, Ref<Certificate>& out)
{
   ClearOpenSSLErrors();
   BioHolder bio(BIO_new_mem_buf(text, length));
   if (!bio) {
      throw CryptoException(OpenSSLErrorText() + ": converting PEM to X.509");
   }
   X509Holder certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
   if (!certificate) {
      ClearOpenSSLErrors();
      throw InvalidArgumentException("Wrong X.509 Certificate format");
   }
   unsigned char* der = nullptr;
   int derLength = i2d_X509(certificate.get(), &der);
   if (derLength < 0) {
      throw CryptoException(OpenSSLErrorText() + ": converting X.509 to DER");
   }
   try {
      CreateCertificate(der, derLength, out);
   } catch (...) {
      OPENSSL_free(der);
      throw;
   }
   OPENSSL_free(der);
}

} // namespace Crypto
} // namespace Lattix
