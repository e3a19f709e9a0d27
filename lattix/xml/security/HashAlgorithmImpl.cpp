/*
 * Computes a digest in one pass through OpenSSL's init, update and final steps, turning a failure
 * of any of them into a CryptoException.
 */
#include "lattix/xml/security/HashAlgorithmImpl.h"

#include <openssl/evp.h>

#include "lattix/main/Exception.h"
#include "lattix/xml/security/AlgorithmDigest.h"

namespace Lattix {
namespace Xml {
namespace Security {

void HashAlgorithmImpl::Compute(const void* data, size_t length, std::vector<uint8_t>& digest)
{
   DigestContextHolder context = NewDigestContext();
   if (!context) {
      throw Crypto::CryptoException("Digest context allocation failed");
   }
   // An unknown id throws InvalidArgumentException here, before digest is touched.
   const EVP_MD* method = DigestOfAlgorithm(algorithmId_);
   if (EVP_DigestInit(context.get(), method) == 0) {
      throw Crypto::CryptoException("Digest context initialization failed");
   }
   if (EVP_DigestUpdate(context.get(), data, length) == 0) {
      throw Crypto::CryptoException("Digest calculation failed");
   }
   // Must be sized before the final step, which writes straight into the buffer: 32 bytes for
   // SHA-256.
   digest.resize(static_cast<size_t>(EVP_MD_size(method)));
   if (EVP_DigestFinal_ex(context.get(), digest.data(), nullptr) == 0) {
      throw Crypto::CryptoException("Digest calculation failed");
   }
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
