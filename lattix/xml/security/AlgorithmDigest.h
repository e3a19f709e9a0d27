#pragma once

#include <memory>

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Lattix {
namespace Xml {
namespace Security {

// Algorithm ids of the signature context and the digests they name.
enum AlgorithmId : int {
   ALGORITHM_SHA1 = 0,
   ALGORITHM_SHA224 = 1,
   ALGORITHM_SHA256 = 2,
   ALGORITHM_SHA384 = 3,
   ALGORITHM_SHA512 = 4,
};

// InvalidArgumentException "Invalid algorithm id: <id>" for an id outside the table.
const EVP_MD* DigestOfAlgorithm(int algorithmId);

// Frees the digest context on every path of an operation.
struct DigestContextDeleter {
   void operator()(EVP_MD_CTX* context) const;
};
using DigestContextHolder = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Null when OpenSSL cannot allocate one.
DigestContextHolder NewDigestContext();

} // namespace Security
} // namespace Xml
} // namespace Lattix
