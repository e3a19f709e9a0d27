#pragma once

#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct bio_st BIO;
typedef struct evp_pkey_st EVP_PKEY;

namespace Lattix {
namespace Crypto {

class Blob;

// Owners of OpenSSL objects, so every path of an operation frees what it decoded.
struct X509Deleter {
   void operator()(X509* certificate) const;
};
struct BioDeleter {
   void operator()(BIO* bio) const;
};
struct PKeyDeleter {
   void operator()(EVP_PKEY* key) const;
};
using X509Holder = std::unique_ptr<X509, X509Deleter>;
using BioHolder = std::unique_ptr<BIO, BioDeleter>;
using PKeyHolder = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// Empties the calling thread's OpenSSL error queue: OpenSSL 3 queues several entries for one
// failure, and what an earlier one left must not be read as the next operation's error.
void ClearOpenSSLErrors();

// The text of the oldest error on the calling thread's OpenSSL queue; the rest is dropped.
std::string OpenSSLErrorText();

// Decodes the DER bytes of a certificate blob; CryptoException when absent or malformed.
X509Holder DecodeCertificate(const Blob* blob);

// The bytes a memory BIO holds.
std::string MemoryBioText(BIO* bio);

} // namespace Crypto
} // namespace Lattix
