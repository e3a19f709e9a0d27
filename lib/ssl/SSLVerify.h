#pragma once

#include <cstdint>

// The certificate-verification rule the TLS streams apply to every peer certificate, and the
// per-connection record it works on. The creator zero-fills the record and sets the expected
// host name, thumbprint and mode (and the signature check, when wanted); the rule sets the rest.

typedef struct x509_store_ctx_st X509_STORE_CTX;

// Modes.
constexpr int32_t SSL_VERIFY_MODE_CLIENT = 0;        // a failed check fails the handshake
constexpr int32_t SSL_VERIFY_MODE_ACCEPT_ANYWAY = 1;  // the verdict records the failure
constexpr int32_t SSL_VERIFY_MODE_THUMBPRINT = 2;
constexpr int32_t SSL_VERIFY_MODE_CHAIN_AND_NAME = 3;
constexpr int32_t SSL_VERIFY_MODE_BOTH = 4;

// Verdicts.
constexpr int32_t SSL_VERDICT_NONE = 0;
constexpr int32_t SSL_VERDICT_REJECTED = 1;
constexpr int32_t SSL_VERDICT_ACCEPTED_ANYWAY = 3;
constexpr int32_t SSL_VERDICT_THUMBPRINT = 4;
constexpr int32_t SSL_VERDICT_CHAIN_AND_NAME = 5;

// Problem bits.
constexpr uint64_t SSL_PROBLEM_SELF_SIGNED = 0x1;
constexpr uint64_t SSL_PROBLEM_HOST_NAME = 0x2;
constexpr uint64_t SSL_PROBLEM_TIME = 0x400000;
constexpr uint64_t SSL_PROBLEM_REVOKED = 0x1000000;
constexpr uint64_t SSL_PROBLEM_SIGNATURE = 0x2000000;
constexpr uint64_t SSL_PROBLEM_MALFORMED = 0x4000000;
constexpr uint64_t SSL_PROBLEM_ISSUER = 0x8000000;
constexpr uint64_t SSL_PROBLEM_CRL = 0x10000000;
constexpr uint64_t SSL_PROBLEM_PATH_LENGTH = 0x20000000;
constexpr uint64_t SSL_PROBLEM_UNTRUSTED = 0x40000000;
constexpr uint64_t SSL_PROBLEM_RESOURCE = 0x800000000;
constexpr uint64_t SSL_PROBLEM_EXTENSION = 0x10000000000;
constexpr uint64_t SSL_PROBLEM_VERSION = 0x4000000000;
constexpr uint64_t SSL_PROBLEM_USAGE = 0x8000000000;
constexpr uint64_t SSL_PROBLEM_UNSPECIFIED = 0x8000000000000000;

constexpr int SSL_VERIFY_MAX_SIGNATURES = 10;

struct SSLVerifyState {
   char hostName[512];        // empty: no host-name check
   char thumbprint[192];      // expected, hexadecimal pairs joined by ':'; empty: none
   uint64_t reserved;         // zero in every record the system makes
   int32_t mode;
   int32_t digest;            // of the computed thumbprint: 0 SHA-1 ... 4 SHA-512
   bool checkSignature;       // whether the leaf's signature algorithm must be listed
   int32_t allowedSignatures[SSL_VERIFY_MAX_SIGNATURES];  // OpenSSL NIDs
   int32_t allowedSignatureCount;
   char peerThumbprint[192];  // computed, in the form of the expected one
   bool trusted;              // chain verified, version 3 and usage allowed
   int32_t verdict;
   bool selfSigned;
   char problemText[512];
   uint64_t problemFlags;
   uint32_t checkFlags;       // progress of the rule
};

// 1 to accept, 0 to reject; called for every certificate OpenSSL checks on the connection.
int SSL_VerifyCbHelper(X509_STORE_CTX* storeContext, SSLVerifyState* state);
