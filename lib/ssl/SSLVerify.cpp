/*
 * Decides during a TLS handshake whether a peer certificate is accepted, keeping its progress in
 * the caller's SSLVerifyState. SSL_VerifyCbHelper is the entry: on the first call for a record,
 * FirstCall examines the leaf certificate and sets bits in checkFlags, and later calls only add
 * what OpenSSL reports about the chain. Accepted then weighs those bits against the mode. Failed
 * checks leave text and problem bits through SSLVerifyRecordProblem. Because checkFlags carries
 * over between calls, a new connection needs a zero-filled record.
 */
#include "lib/ssl/SSLVerify.h"

#include <strings.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "lib/misc/Assert.h"
#include "lib/ssl/SSLDefaults.h"
#include "lib/ssl/SSLVerifyInt.h"
#include "lib/string/Str.h"

namespace {

// Set by FirstCall and cleared at the first OpenSSL error; nothing sets it again, so one error
// marks the chain for the rest of the connection.
constexpr uint32_t kChainVerified = 0x01;
constexpr uint32_t kHostMatches = 0x04;
constexpr uint32_t kThumbprintMatches = 0x08;
constexpr uint32_t kVersionOk = 0x10;
constexpr uint32_t kUsageAllowed = 0x20;
// Kept in the record rather than in a static, so each connection gets its own first call.
constexpr uint32_t kFirstCallDone = 0x40;
constexpr uint32_t kSignatureOk = 0x80;

// problemText has 512 bytes; one is kept for the terminating NUL.
constexpr size_t kProblemLimit = 511;
constexpr char kProblemHeader[] = "The remote host certificate has these problems:";

struct ErrorBits {
   int error;
   uint64_t bits;
};

// Certificate-verification error codes (X509_V_ERR_...) and their problem bits.
const ErrorBits kErrorBits[] = {
   {1, SSL_PROBLEM_UNSPECIFIED},  {2, SSL_PROBLEM_ISSUER},        {3, SSL_PROBLEM_CRL},
   {4, SSL_PROBLEM_SIGNATURE},    {5, SSL_PROBLEM_CRL},           {6, SSL_PROBLEM_SIGNATURE},
   {7, SSL_PROBLEM_SIGNATURE},    {8, SSL_PROBLEM_SIGNATURE},     {9, SSL_PROBLEM_TIME},
   {10, SSL_PROBLEM_TIME},        {11, SSL_PROBLEM_TIME},         {12, SSL_PROBLEM_TIME},
   {13, SSL_PROBLEM_MALFORMED},   {14, SSL_PROBLEM_MALFORMED},    {15, SSL_PROBLEM_MALFORMED},
   {16, SSL_PROBLEM_MALFORMED},   {17, SSL_PROBLEM_RESOURCE},     {18, SSL_PROBLEM_SELF_SIGNED},
   {19, SSL_PROBLEM_ISSUER},      {20, SSL_PROBLEM_ISSUER},       {21, SSL_PROBLEM_SIGNATURE},
   {22, SSL_PROBLEM_SIGNATURE},   {23, SSL_PROBLEM_REVOKED},      {24, SSL_PROBLEM_MALFORMED},
   {25, SSL_PROBLEM_PATH_LENGTH}, {26, SSL_PROBLEM_MALFORMED},    {27, SSL_PROBLEM_UNTRUSTED},
   {28, SSL_PROBLEM_UNTRUSTED},   {29, SSL_PROBLEM_MALFORMED},    {30, SSL_PROBLEM_MALFORMED},
   {31, SSL_PROBLEM_MALFORMED},   {32, SSL_PROBLEM_SIGNATURE},    {33, SSL_PROBLEM_CRL},
   {34, SSL_PROBLEM_EXTENSION},   {35, SSL_PROBLEM_SIGNATURE},    {36, SSL_PROBLEM_EXTENSION},
   {37, SSL_PROBLEM_MALFORMED},   {38, SSL_PROBLEM_MALFORMED},    {39, SSL_PROBLEM_SIGNATURE},
   {40, SSL_PROBLEM_MALFORMED},   {50, SSL_PROBLEM_RESOURCE},
};

uint64_t ProblemBits(int error)
{
   // Codes above 94 get the unspecified bit. Codes up to 94 with no table entry, such as 62, give
   // 0: their text is still recorded, but no flag is raised.
   if (error > 94) {
      return SSL_PROBLEM_UNSPECIFIED;
   }
   for (const ErrorBits& entry : kErrorBits) {
      if (entry.error == error) {
         return entry.bits;
      }
   }
   return 0;
}

void AppendBounded(char* text, const char* addition, size_t count)
{
   size_t length = strlen(text);
   // The smallest of the requested count, the length of the addition and the space left wins, so
   // callers may ask for more than there is. The text must already be terminated and at most 511
   // characters long.
   count = std::min({count, strlen(addition), kProblemLimit - length});
   memcpy(text + length, addition, count);
   text[length + count] = '\0';
}

} // namespace

void SSLVerifyRecordProblem(SSLVerifyState* state, const char* message, uint64_t bits)
{
   state->problemFlags |= bits;
   size_t length = Str_Strnlen(state->problemText, sizeof state->problemText);
   // Signed arithmetic lets the tests below compare small remainders without wrapping round.
   long room = static_cast<long>(kProblemLimit) - static_cast<long>(length);
   if (room <= 1) {
      return;
   }
   // The heading goes in once, ahead of the first problem. It has 47 characters, which leaves 511
   // - 47 = 464, and after the 4-character separator 460 for the message.
   if (length == 0) {
      AppendBounded(state->problemText, kProblemHeader, sizeof kProblemHeader - 1);
      room = static_cast<long>(kProblemLimit - (sizeof kProblemHeader - 1));
   }
   if (room > 4) {
      AppendBounded(state->problemText, "\n\n* ", 4);
      room -= 4;
   }
   if (room > 1) {
      // Passing the whole room is fine: AppendBounded also stops at the end of the message.
      AppendBounded(state->problemText, message, static_cast<size_t>(room));
   }
}

namespace {

void RecordProblem(SSLVerifyState* state, const char* message, uint64_t bits)
{
   SSLVerifyRecordProblem(state, message, bits);
}

struct DigestChoice {
   size_t length;
   const char* name;
   int32_t kind;
};

// Lengths of hexadecimal pairs joined by ':', which is 3 * bytes - 1. SHA-256 has 32 bytes, hence
// 95; SHA-512 has 64, hence 191, which with its NUL fills the 192-byte field.
const DigestChoice kDigestChoices[] = {
   {83, "sha224", 1}, {95, "sha256", 2}, {143, "sha384", 3}, {191, "sha512", 4},
};

void ComputeThumbprint(X509* leaf, SSLVerifyState* state)
{
   // The length of the expected thumbprint picks the digest, so that both strings can be compared
   // as text. Any length not in the table, including an empty thumbprint, leaves SHA-1.
   size_t expected = Str_Strnlen(state->thumbprint, sizeof state->thumbprint);
   const char* name = "sha1";
   state->digest = 0;
   for (const DigestChoice& choice : kDigestChoices) {
      if (choice.length == expected) {
         name = choice.name;
         state->digest = choice.kind;
      }
   }
   VERIFY(SSL_GetCertificateDigest(leaf, name, state->peerThumbprint,
                                   sizeof state->peerThumbprint));
}

bool HostMatches(X509* leaf, const char* hostName)
{
   size_t length = Str_Strnlen(hostName, 512);
   // Both calls can return negative values for errors, or for a host name that is not an IP
   // address, so only a result above 0 counts as a match.
   return X509_check_host(leaf, hostName, length, 0, nullptr) > 0 ||
          X509_check_ip_asc(leaf, hostName, 0) > 0;
}

bool UsageAllowsServer(X509* leaf)
{
   EXTENDED_KEY_USAGE* usage = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(leaf, NID_ext_key_usage, nullptr, nullptr));
   // A certificate without this extension does not restrict its usage.
   if (usage == nullptr) {
      return true;
   }
   bool serverAuth = false;
   for (int i = 0; i < sk_ASN1_OBJECT_num(usage); i++) {
      serverAuth |= OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, i)) == NID_server_auth;
   }
   // X509_get_ext_d2i returned a decoded copy that belongs to this function.
   EXTENDED_KEY_USAGE_free(usage);
   return serverAuth;
}

bool SignatureAllowed(X509* leaf, const SSLVerifyState* state)
{
   // No list, or a check that was not asked for, allows every algorithm.
   if (!state->checkSignature || state->allowedSignatureCount == 0) {
      return true;
   }
   int nid = X509_get_signature_nid(leaf);
   // The count comes from the record's creator; the cap keeps the search inside the ten-element
   // array.
   int count = std::min(state->allowedSignatureCount, SSL_VERIFY_MAX_SIGNATURES);
   return std::find(state->allowedSignatures, state->allowedSignatures + count, nid) !=
          state->allowedSignatures + count;
}

void FirstCall(X509_STORE_CTX* storeContext, SSLVerifyState* state)
{
   state->checkFlags |= kFirstCallDone;
   // The chain is borrowed from the store context and must not be freed here. Element 0 is the
   // peer's own certificate.
   STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(storeContext);
   X509* leaf = chain != nullptr ? sk_X509_value(chain, 0) : nullptr;
   ASSERT(leaf != nullptr);

   // Must come before the thumbprint comparison below, which reads peerThumbprint.
   ComputeThumbprint(leaf, state);
   state->trusted = false;
   state->verdict = SSL_VERDICT_REJECTED;
   // This compares names only; no signature is verified here.
   state->selfSigned = X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_issuer_name(leaf)) == 0;
   state->problemText[0] = '\0';
   state->problemFlags = 0;

   // With no expected host name, kHostMatches stays clear and no problem is recorded, so
   // acceptance can then come only through the thumbprint or the accept-anyway mode.
   if (state->hostName[0] != '\0') {
      if (HostMatches(leaf, state->hostName)) {
         state->checkFlags |= kHostMatches;
      } else {
         RecordProblem(state, "Host name does not match the subject name(s) in certificate.",
                       SSL_PROBLEM_HOST_NAME);
      }
   }
   if (state->thumbprint[0] != '\0' &&
       strncasecmp(state->thumbprint, state->peerThumbprint, sizeof state->thumbprint) == 0) {
      state->checkFlags |= kThumbprintMatches;
   }
   // Assumed until OpenSSL reports an error; SSL_VerifyCbHelper withdraws it, possibly within this
   // same call.
   state->checkFlags |= kChainVerified;
   // The encoded version counts from zero: a version 3 certificate yields 2.
   if (X509_get_version(leaf) > 1) {
      state->checkFlags |= kVersionOk;
   } else {
      RecordProblem(state, "Certificate with insecure version less than 3", SSL_PROBLEM_VERSION);
   }
   // The key usage is examined only in client mode; the other modes receive the bit without a look
   // at the extension.
   if (state->mode != SSL_VERIFY_MODE_CLIENT || UsageAllowsServer(leaf)) {
      state->checkFlags |= kUsageAllowed;
   } else {
      RecordProblem(state, "Invalid certificate usage. Non server auth key usage.",
                    SSL_PROBLEM_USAGE);
   }
   if (SignatureAllowed(leaf, state)) {
      state->checkFlags |= kSignatureOk;
   }
}

// Reads the bits and the trusted field, so trusted must be brought up to date first. The signature
// bit is tested beside the thumbprint because trusted already includes it.
bool Accepted(const SSLVerifyState* state)
{
   uint32_t flags = state->checkFlags;
   bool name = (flags & kHostMatches) != 0;
   bool thumbprint = (flags & kThumbprintMatches) != 0;
   bool signature = (flags & kSignatureOk) != 0;
   switch (state->mode) {
   case SSL_VERIFY_MODE_THUMBPRINT:
      return thumbprint;
   case SSL_VERIFY_MODE_CHAIN_AND_NAME:
      return name && state->trusted;
   case SSL_VERIFY_MODE_BOTH:
      return thumbprint && signature && name && state->trusted;
   default:
      // Covers the client and accept-anyway modes: either proof is enough, a pinned thumbprint or
      // a trusted chain with the right name.
      return (thumbprint && signature) || (name && state->trusted);
   }
}

} // namespace

int SSL_VerifyCbHelper(X509_STORE_CTX* storeContext, SSLVerifyState* state)
{
   ASSERT(storeContext != nullptr && state != nullptr);
   if ((state->checkFlags & kFirstCallDone) == 0) {
      FirstCall(storeContext, state);
   }
   if ((state->checkFlags & kChainVerified) != 0) {
      int error = X509_STORE_CTX_get_error(storeContext);
      // 0 is X509_V_OK. Since kChainVerified is cleared below, just the first error of a
      // connection is recorded, however many follow.
      if (error != 0) {
         RecordProblem(state, X509_verify_cert_error_string(error), ProblemBits(error));
         state->checkFlags &= ~kChainVerified;
      }
   }
   uint32_t required = kChainVerified | kVersionOk | kUsageAllowed | kSignatureOk;
   // Worked out anew on each call, so an error on a later certificate takes back trust granted
   // earlier. The host name is not part of it; Accepted tests that separately.
   state->trusted = (state->checkFlags & required) == required;
   state->verdict = SSL_VERDICT_REJECTED;
   // SSL_get_error looks at the thread's error queue, so entries left over from verification could
   // distort the result of a later TLS call.
   ERR_clear_error();
   if (Accepted(state)) {
      // Acceptance wipes problems noted so far, for instance a failed chain when the thumbprint
      // matched. checkFlags is kept for the next call.
      state->problemText[0] = '\0';
      state->problemFlags = 0;
      state->verdict = (state->checkFlags & kThumbprintMatches) != 0 ? SSL_VERDICT_THUMBPRINT
                                                                     : SSL_VERDICT_CHAIN_AND_NAME;
      return 1;
   }
   // Here the problem text and bits stay, so the caller can still report why the normal rule said
   // no.
   if (state->mode == SSL_VERIFY_MODE_ACCEPT_ANYWAY) {
      state->verdict = SSL_VERDICT_ACCEPTED_ANYWAY;
      return 1;
   }
   return 0;
}
