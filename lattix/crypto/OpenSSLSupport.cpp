#include "lattix/crypto/OpenSSLSupport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lattix/crypto/Blob.h"
#include "lattix/main/Exception.h"

namespace Lattix {
namespace Crypto {

void X509Deleter::operator()(X509* certificate) const
{
   X509_free(certificate);
}

void BioDeleter::operator()(BIO* bio) const
{
   BIO_free(bio);
}

void PKeyDeleter::operator()(EVP_PKEY* key) const
{
   EVP_PKEY_free(key);
}

void ClearOpenSSLErrors()
{
   ERR_clear_error();
}

std::string OpenSSLErrorText()
{
   char text[256];
   ERR_error_string_n(ERR_get_error(), text, sizeof text);
   ERR_clear_error();
   return text;
}

X509Holder DecodeCertificate(const Blob* blob)
{
   if (blob == nullptr) {
      throw CryptoException("Certificate data is not set");
   }
   const unsigned char* bytes = blob->GetData();
   ClearOpenSSLErrors();
   X509Holder certificate(d2i_X509(nullptr, &bytes, blob->GetSize()));
   if (!certificate) {
      throw CryptoException(OpenSSLErrorText());
   }
   return certificate;
}

std::string MemoryBioText(BIO* bio)
{
   char* text = nullptr;
   long length = BIO_get_mem_data(bio, &text);
   if (text == nullptr || length <= 0) {
      return std::string();
   }
   return std::string(text, static_cast<size_t>(length));
}

} // namespace Crypto
} // namespace Lattix
