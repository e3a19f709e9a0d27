/*
 * Signs a byte range with an RSA private key through OpenSSL. Each Sign call decodes the key
 * afresh, hashes the data with the digest of the algorithm id and has the final step sign that
 * digest.
 */
#include "lattix/xml/security/SignAlgorithmImpl.h"

#include <openssl/evp.h>

#include "lattix/crypto/OpenSSLSupport.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/xml/security/AlgorithmDigest.h"

namespace Lattix {
namespace Xml {
namespace Security {

namespace {

Crypto::PKeyHolder DecodeRsaPrivateKey(const Crypto::PrivateKey* key)
{
   const Crypto::Blob* blob = key->GetBlob();
   if (blob != nullptr) {
      // d2i_PrivateKey moves the pointer it is given past the bytes it read, so it gets a local
      // one.
      const unsigned char* bytes = blob->GetData();
      Crypto::PKeyHolder decoded(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &bytes, blob->GetSize()));
      if (decoded) {
         return decoded;
      }
   }
   // Reached both when the key has no blob and when its bytes do not decode as an RSA key.
   throw Crypto::CryptoException("Invalid or unsupported private key");
}

} // namespace

SignAlgorithmImpl::SignAlgorithmImpl(int algorithmId, Crypto::PrivateKey* key)
   : algorithmId_(algorithmId), key_(key)
{
   LATTIX_ASSERT(key != nullptr);
}

void SignAlgorithmImpl::Sign(const void* data, size_t length, std::vector<uint8_t>& signature)
{
   Crypto::PKeyHolder key = DecodeRsaPrivateKey(key_.Get());
   const EVP_MD* method = DigestOfAlgorithm(algorithmId_);
   DigestContextHolder context = NewDigestContext();
   if (!context) {
      throw Crypto::CryptoException("Failed to allocate signature generation context.");
   }
   if (EVP_SignInit(context.get(), method) == 0) {
      throw Crypto::CryptoException("Failed to initialize signature generation context.");
   }
   if (EVP_SignUpdate(context.get(), data, length) == 0) {
      throw Crypto::CryptoException("Signing operation failed");
   }
   // EVP_PKEY_size is the upper limit of the signature length, 256 bytes for a 2048-bit key, and
   // the buffer must hold that much before the final step. The later resize cuts it to the count
   // actually written.
   signature.resize(static_cast<size_t>(EVP_PKEY_size(key.get())));
   unsigned int written = 0;
   if (EVP_SignFinal(context.get(), signature.data(), &written, key.get()) == 0) {
      throw Crypto::CryptoException("Signing operation failed");
   }
   signature.resize(written);
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
