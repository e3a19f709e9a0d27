/*
 * Verifies RSA signatures over a block of bytes with OpenSSL. The constructor only stores the
 * algorithm id and the key, so a key that cannot be decoded shows up in Verify, not at
 * construction. Verify decodes the key anew on each call, picks the digest from the id, then runs
 * the init, update and final steps in the order OpenSSL requires.
 */
#include "lattix/xml/security/VerifyAlgorithmImpl.h"

#include <openssl/evp.h>

#include "lattix/crypto/OpenSSLSupport.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/xml/security/AlgorithmDigest.h"

namespace Lattix {
namespace Xml {
namespace Security {

namespace {

Crypto::PKeyHolder DecodeRsaPublicKey(const Crypto::PublicKey* key)
{
   const Crypto::Blob* blob = key->GetBlob();
   if (blob != nullptr) {
      // d2i_PublicKey advances the pointer it is given, so it gets a local copy.
      const unsigned char* bytes = blob->GetData();
      Crypto::PKeyHolder decoded(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &bytes, blob->GetSize()));
      if (decoded) {
         return decoded;
      }
   }
   throw Crypto::CryptoException("Invalid or unsupported format of the public key");
}

} // namespace

VerifyAlgorithmImpl::VerifyAlgorithmImpl(int algorithmId, Crypto::PublicKey* key)
   : algorithmId_(algorithmId), key_(key)
{
   LATTIX_ASSERT(key != nullptr);
}

bool VerifyAlgorithmImpl::Verify(const void* data, size_t length,
                                 const std::vector<uint8_t>& signature)
{
   Crypto::PKeyHolder key = DecodeRsaPublicKey(key_.Get());
   const EVP_MD* method = DigestOfAlgorithm(algorithmId_);
   DigestContextHolder context = NewDigestContext();
   if (!context) {
      throw Crypto::CryptoException("Failed to allocate signature verification context.");
   }
   if (EVP_VerifyInit(context.get(), method) == 0) {
      throw Crypto::CryptoException("Failed to initialize signature verification context.");
   }
   if (EVP_VerifyUpdate(context.get(), data, length) == 0) {
      throw Crypto::CryptoException("Signature verification failed");
   }
   int result = EVP_VerifyFinal(context.get(), signature.data(),
                                static_cast<unsigned int>(signature.size()), key.get());
   // A negative result is an error inside OpenSSL and throws; 0 means the signature does not match
   // and returns false.
   if (result < 0) {
      throw Crypto::CryptoException("Signature verification failed");
   }
   return result == 1;
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
