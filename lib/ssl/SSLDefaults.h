#pragma once

#include <cstddef>
#include <cstdint>

// The TLS policy every context of the system starts from, each part a preference with a
// built-in default, computed once per process. The strings belong to the cache.

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

// "tls.ciphers", default "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES".
const char* SSL_GetCipherList();
// "tls.protocols", default "tls1.2": tokens "ssl3", "tls1.0", "tls1.1", "tls1.2" separated by
// ',' or ' ', in any case; others are ignored.
const char* SSL_GetProtocolList();
// "tls.curves", default "prime256v1:secp384r1:secp521r1".
const char* SSL_GetCurveList();
// The option bits for a context: every protocol off except those the protocol list names (TLS
// 1.3 always off), with the fixed options.
uint64_t SSL_GetProtocolFlags();

// The certificate's digest as upper-case hexadecimal pairs joined by ':'; false (logged) for an
// unknown digest name or a failed digest. The output must hold three characters per byte.
bool SSL_GetCertificateDigest(X509* certificate, const char* digestName, char* output,
                              size_t size);

// Used by the binding's start-up.
SSL_CTX* SSLDefaults_CreateDefaultContext();
void SSLDefaults_SetCertificateAuthorities(SSL_CTX* context);
