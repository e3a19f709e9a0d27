/*
 * Maps algorithm ids to OpenSSL digests and wraps digest contexts in a holder that destroys them
 * when it goes out of scope.
 */
#include "lattix/xml/security/AlgorithmDigest.h"

#include <openssl/evp.h>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"

namespace Lattix {
namespace Xml {
namespace Security {

const EVP_MD* DigestOfAlgorithm(int algorithmId)
{
   // These are OpenSSL's own static objects, so callers must not free them.
   switch (algorithmId) {
   case ALGORITHM_SHA1:
      return EVP_sha1();
   case ALGORITHM_SHA224:
      return EVP_sha224();
   case ALGORITHM_SHA256:
      return EVP_sha256();
   case ALGORITHM_SHA384:
      return EVP_sha384();
   case ALGORITHM_SHA512:
      return EVP_sha512();
   default:
      throw Lattix::InvalidArgumentException(
         Lattix::FormatToString("Invalid algorithm id: %1", algorithmId));
   }
}

void DigestContextDeleter::operator()(EVP_MD_CTX* context) const
{
   EVP_MD_CTX_destroy(context);
}

DigestContextHolder NewDigestContext()
{
   // A failed allocation gives an empty holder and no exception, so callers test it before use.
   return DigestContextHolder(EVP_MD_CTX_create());
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
