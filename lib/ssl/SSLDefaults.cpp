#include "lib/ssl/SSLDefaults.h"

#include <strings.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib/config/Preference.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/ssl/SSLBinding.h"
#include "lib/string/Str.h"

namespace {

std::atomic<char*> gCipherList{nullptr};
std::atomic<char*> gProtocolList{nullptr};
std::atomic<char*> gCurveList{nullptr};
// A race computes the same value twice.
std::atomic<uint64_t> gProtocolFlags{0};

// Every protocol off; the protocol list switches some back on.
constexpr uint64_t kAllProtocolsOff = SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                      SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
constexpr uint64_t kFixedOptions = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_SINGLE_DH_USE |
                                   SSL_OP_SINGLE_ECDH_USE | SSL_OP_NO_COMPRESSION |
                                   SSL_OP_NO_TICKET | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;

struct ProtocolToken {
   const char* name;
   uint64_t option;
};

const ProtocolToken kProtocolTokens[] = {
   {"ssl3", SSL_OP_NO_SSLv3},
   {"tls1.0", SSL_OP_NO_TLSv1},
   {"tls1.1", SSL_OP_NO_TLSv1_1},
   {"tls1.2", SSL_OP_NO_TLSv1_2},
};

const char* CachedPreference(std::atomic<char*>* slot, const char* name, const char* fallback,
                             const char* logFormat)
{
   char* cached = slot->load();
   if (cached != nullptr) {
      return cached;
   }
   char* value = Preference_GetString(fallback, name);
   VERIFY(value != nullptr);
   char* expected = nullptr;
   if (!slot->compare_exchange_strong(expected, value)) {
      free(value);
      return expected;
   }
   LogFacility_Log(logFormat, value);
   return value;
}

void VerifyFailure(bool ok)
{
   VERIFY(ok);
}

} // namespace

const char* SSL_GetCipherList()
{
   return CachedPreference(&gCipherList, "tls.ciphers", "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES",
                           "lib/ssl: cipher list %s\n");
}

const char* SSL_GetProtocolList()
{
   return CachedPreference(&gProtocolList, "tls.protocols", "tls1.2",
                           "lib/ssl: protocol list %s\n");
}

const char* SSL_GetCurveList()
{
   return CachedPreference(&gCurveList, "tls.curves", "prime256v1:secp384r1:secp521r1",
                           "lib/ssl: curves list %s\n");
}

uint64_t SSL_GetProtocolFlags()
{
   uint64_t cached = gProtocolFlags.load(std::memory_order_relaxed);
   if (cached != 0) {
      return cached | kFixedOptions;
   }
   const char* list = SSL_GetProtocolList();
   uint64_t flags = kAllProtocolsOff;
   size_t position = 0;
   while (list[position] != '\0') {
      size_t length = strcspn(list + position, ", ");
      for (const ProtocolToken& token : kProtocolTokens) {
         if (length == strlen(token.name) &&
             strncasecmp(list + position, token.name, length) == 0) {
            flags &= ~token.option;
         }
      }
      position += length;
      position += strspn(list + position, ", ");
   }
   LogFacility_Log("lib/ssl: protocol list %s (openssl flags %#lx)\n", list,
                   static_cast<unsigned long>(flags));
   gProtocolFlags.store(flags, std::memory_order_relaxed);
   return flags | kFixedOptions;
}

bool SSL_GetCertificateDigest(X509* certificate, const char* digestName, char* output,
                              size_t size)
{
   ASSERT(certificate != nullptr && digestName != nullptr && output != nullptr);
   memset(output, 0, size);
   // The code logged must be this call's, not one an earlier failure left queued.
   ERR_clear_error();
   const EVP_MD* digest = EVP_get_digestbyname(digestName);
   if (digest == nullptr) {
      LogFacility_Log("SSL Error(%ld): EVP_get_digestbyname failed for %s\n",
                      static_cast<long>(ERR_get_error()), digestName);
      return false;
   }
   unsigned char bytes[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   if (X509_digest(certificate, digest, bytes, &length) == 0) {
      LogFacility_Log("SSL Error(%ld): x509_digest failed: No more memory?\n",
                      static_cast<long>(ERR_get_error()));
      return false;
   }
   VerifyFailure(size >= 3 * static_cast<size_t>(length));
   for (unsigned int i = 0; i < length; i++) {
      Str_Sprintf(output + 3 * i, size - 3 * i, i + 1 < length ? "%02X:" : "%02X", bytes[i]);
   }
   return true;
}

SSL_CTX* SSLDefaults_CreateDefaultContext()
{
   SSL_CTX* context = SSL_CTX_new(TLS_method());
   if (context == nullptr) {
      SSLPrintErrors(LOG_LEVEL_WARNING);
      Panic("Error Starting Up Default SSL context\n");
   }
   SSL_CTX_set_options(context, SSL_GetProtocolFlags());
   SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
   SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
   SSL_CTX_set_quiet_shutdown(context, 1);
   SSL_CTX_set_cipher_list(context, SSL_GetCipherList());
   SSL_CTX_set1_curves_list(context, SSL_GetCurveList());
   // Automatic ECDH curve selection is always on in this OpenSSL.
   return context;
}

void SSLDefaults_SetCertificateAuthorities(SSL_CTX* context)
{
   X509_STORE* store = SSL_CTX_get_cert_store(context);
   X509_LOOKUP* directories = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
   X509_LOOKUP* files = X509_STORE_add_lookup(store, X509_LOOKUP_file());
   VerifyFailure(directories != nullptr && files != nullptr);
   // Missing locations are harmless.
   X509_LOOKUP_add_dir(directories, "/etc/ssl/certs", X509_FILETYPE_PEM);
   X509_LOOKUP_load_file(files, "/etc/ssl/certs/ca-certificates.crt", X509_FILETYPE_PEM);
   X509_LOOKUP_add_dir(directories, "/etc/pki/tls", X509_FILETYPE_PEM);
   X509_LOOKUP_load_file(files, "/etc/pki/tls/certs/ca-bundle.crt", X509_FILETYPE_PEM);
   X509_LOOKUP_load_file(files, "/etc/pki/tls/cert.pem", X509_FILETYPE_PEM);
   ERR_clear_error();
}
