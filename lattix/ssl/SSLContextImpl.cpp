/*
 * Builds an OpenSSL context from settings and a key store, inside a Boost.Asio ssl::context.
 * CreateSSLContext drives it: LoadKeyStore first has ApplySettings create and configure the
 * SSL_CTX, then adds the certificate chain, the private key and the trusted certificates, and
 * finally checks that key and certificate match. OpenSSL reports details through a per-thread
 * error queue, so the loading steps clear it before they start and turn what they find there into
 * exceptions.
 */
#include "lattix/ssl/SSLContextImpl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include <set>
#include <string>

#include "lattix/asio/AsioErrorMapping.h"
#include "lattix/crypto/Blob.h"
#include "lattix/main/Panic.h"
#include "lattix/ssl/SSLContextSettings.h"
#include "lattix/ssl/SSLError.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/ssl/SSLSettingsView.h"
#include "lib/misc/Posix.h"

namespace Lattix {
namespace Ssl {

namespace {

// X509_STORE_add_cert took a certificate already in the store before 1.1.1; this is the error
// it gave then.
const unsigned long kCertificateAlreadyInStore =
   ERR_PACK(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE);

// The caller owns the result and must free it. Decoding moves the pointer it is given, hence the
// local cursor.
X509* DecodeX509(const Crypto::Certificate* certificate)
{
   const Crypto::Blob* blob = certificate->GetBlob();
   const unsigned char* cursor = blob->GetData();
   X509* decoded = d2i_X509(nullptr, &cursor, blob->GetSize());
   if (decoded == nullptr) {
      ThrowQueuedSSLError();
   }
   return decoded;
}

EVP_PKEY* DecodePrivateKey(const Crypto::Blob* blob)
{
   // The encoding is tried as RSA, then as DSA, each time from the first byte because a decode may
   // move the cursor. Only when both fail is the queued error thrown.
   for (int type : {EVP_PKEY_RSA, EVP_PKEY_DSA}) {
      const unsigned char* cursor = blob->GetData();
      EVP_PKEY* key = d2i_PrivateKey(type, nullptr, &cursor, blob->GetSize());
      if (key != nullptr) {
         // The failed attempt's error must not be read as the next operation's.
         ERR_clear_error();
         return key;
      }
   }
   ThrowQueuedSSLError();
}

std::string DerText(const Crypto::Certificate* certificate)
{
   const Crypto::Blob* blob = certificate->GetBlob();
   return std::string(reinterpret_cast<const char*>(blob->GetData()), static_cast<size_t>(blob->GetSize()));
}

// The DER encodings of the certificates the store holds (the default CA file's among them).
std::set<std::string> StoredDerTexts(X509_STORE* store)
{
   std::set<std::string> stored;
   STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
   for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      // Entries that are not certificates, such as CRLs, give null and are skipped. The call with
      // a null buffer only measures the encoding.
      int length = certificate == nullptr ? -1 : i2d_X509(certificate, nullptr);
      if (length <= 0) {
         continue;
      }
      std::string der(static_cast<size_t>(length), '\0');
      // i2d_X509 writes through the cursor and advances it, so der itself keeps pointing at the
      // start.
      unsigned char* cursor = reinterpret_cast<unsigned char*>(&der[0]);
      i2d_X509(certificate, &cursor);
      stored.insert(std::move(der));
   }
   return stored;
}

} // namespace

void CreateSSLContext(Crypto::KeyStore* keyStore, bool requestClientCertificate, Ref<SSLContext>& out)
{
   LATTIX_ASSERT(IsSSLInitialized());
   Ref<SSLContextImpl> context(new SSLContextImpl(requestClientCertificate));
   context->LoadKeyStore(keyStore);
   // Reached only when the whole store has loaded; a throw before this frees the half-built
   // context with the local Ref.
   out = context;
}

SSLContextImpl::SSLContextImpl(bool requestClientCertificate)
   : requestClientCertificate_(requestClientCertificate)
{
}

SSLContextImpl::~SSLContextImpl()
{
   keyStore_ = nullptr;
   // Gives up only this object's share: a holder of another copy of the shared_ptr keeps the
   // SSL_CTX alive.
   asioContext_.reset();
}

SSL_CTX* SSLContextImpl::GetNativeContext() const
{
   return asioContext_ == nullptr ? nullptr : asioContext_->native_handle();
}

void SSLContextImpl::ApplySettings()
{
   if (initialized_) {
      return;
   }
   Ref<Service::Config::View> view;
   GetSettingsView(view);
   SSLContextSettings settings =
      ReadContextSettings(view.Get(), Posix_Getenv("LATTIX_SSL_DISABLED_PROTOCOLS"));

   // Clears the error queue, creates the SSL_CTX (throwing asio's error for "context") and
   // switches compression off.
   auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::sslv23);
   SSL_CTX* native = context->native_handle();
   SSL_CTX_set_options(native, settings.options);
   // Automatic curve selection is always on in this OpenSSL.
   SSL_CTX_set1_curves_list(native, settings.curvesList.c_str());
   // A list OpenSSL rejects is ignored. This OpenSSL has already dropped every TLS 1.2 cipher
   // by then, so its default list is put back.
   if (SSL_CTX_set_cipher_list(native, settings.cipherList.c_str()) != 1) {
      SSL_CTX_set_cipher_list(native, "DEFAULT");
   }
   // Rejected curve or cipher lists leave errors queued, which a later call would otherwise report
   // as its own.
   ERR_clear_error();
   SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
   // With quiet shutdown, SSL_shutdown neither sends close_notify nor waits for the peer's.
   SSL_CTX_set_quiet_shutdown(native, 1);
   // Must be set before LoadVerifyLocations, which works on the member and not on the local
   // context.
   asioContext_ = context;

   if (!GetVerifyFile().empty() || !GetVerifyPath().empty()) {
      LoadVerifyLocations(GetVerifyFile(), GetVerifyPath());
   }
   // Set last, so that after a throw above another call builds a fresh context instead of keeping
   // a partly configured one.
   initialized_ = true;
}

void SSLContextImpl::LoadKeyStore(Crypto::KeyStore* keyStore)
{
   ApplySettings();
   const Crypto::PrivateKey* key = keyStore->GetPrivateKey();
   const Crypto::Certificate* certificate = keyStore->GetCertificate();
   if (certificate != nullptr) {
      UseCertificateChain(certificate);
   }
   if (key != nullptr) {
      UsePrivateKey(key);
   }
   AddTrustedCertificates(keyStore->GetTrustedCertificates());
   ERR_clear_error();
   // A store without a key skips this check, so one that holds only trusted certificates loads. A
   // key without a certificate fails here.
   if (key != nullptr && SSL_CTX_check_private_key(GetNativeContext()) < 1) {
      ThrowQueuedSSLError();
   }
   keyStoreLoaded_ = true;
   keyStore_ = keyStore;
}

void SSLContextImpl::UseCertificateChain(const Crypto::Certificate* certificate)
{
   ERR_clear_error();
   SSL_CTX* native = GetNativeContext();
   const Crypto::Blob* blob = certificate->GetBlob();
   if (SSL_CTX_use_certificate_ASN1(native, blob->GetSize(), blob->GetData()) <= 0) {
      ThrowQueuedSSLError();
   }
   // Drops intermediates from an earlier load, so the chain is replaced and not appended to.
   SSL_CTX_clear_extra_chain_certs(native);
   for (const Crypto::Certificate* next = certificate->GetNext(); next != nullptr; next = next->GetNext()) {
      X509* decoded = DecodeX509(next);
      // The context owns the certificate once added.
      if (SSL_CTX_add_extra_chain_cert(native, decoded) < 1) {
         // A failed add leaves ownership here, so the certificate is freed before the throw.
         X509_free(decoded);
         ThrowQueuedSSLError();
      }
   }
}

void SSLContextImpl::UsePrivateKey(const Crypto::PrivateKey* key)
{
   ERR_clear_error();
   EVP_PKEY* decoded = DecodePrivateKey(key->GetBlob());
   int used = SSL_CTX_use_PrivateKey(GetNativeContext(), decoded);
   // The context holds its own reference on success, so this one is freed in both cases, and
   // before the throw.
   EVP_PKEY_free(decoded);
   if (used < 1) {
      ThrowQueuedSSLError();
   }
}

void SSLContextImpl::AddTrustedCertificates(const Crypto::CertificateList& trusted)
{
   ERR_clear_error();
   X509_STORE* store = SSL_CTX_get_cert_store(GetNativeContext());
   // Seeded with what the verify file brought in, so a key store certificate that is also in that
   // file counts as a duplicate. Certificates in the verify directory are looked up later, on
   // demand, and are not in this set.
   std::set<std::string> added = StoredDerTexts(store);
   for (const Ref<Crypto::Certificate>& first : trusted) {
      // Each list element heads a chain, and every certificate along it becomes trusted. With the
      // chains A-B and C-B, the store takes A, B and C, then the second B throws and the three
      // stay in the store.
      for (const Crypto::Certificate* certificate = first.Get(); certificate != nullptr;
           certificate = certificate->GetNext()) {
         X509* decoded = DecodeX509(certificate);
         // This OpenSSL takes a certificate the store already holds without complaint.
         if (!added.insert(DerText(certificate)).second) {
            X509_free(decoded);
            throw MakeSSLException(kCertificateAlreadyInStore);
         }
         int stored = X509_STORE_add_cert(store, decoded);
         X509_free(decoded);
         if (stored < 1) {
            ThrowQueuedSSLError();
         }
      }
   }
}

void SSLContextImpl::LoadVerifyLocations(const std::string& caFile, const std::string& caDirectory)
{
   try {
      if (!caFile.empty()) {
         asioContext_->load_verify_file(caFile);
      }
      // The file is read at once, while the directory is only registered for lookups during
      // verification. If this step fails, certificates from the file remain loaded.
      if (!caDirectory.empty()) {
         asioContext_->add_verify_path(caDirectory);
      }
   } catch (const boost::system::system_error& error) {
      System::ThrowStoredErrorCode(error);
   }
}

void SSLContextImpl::EnableCrlCheck()
{
   // CRL_CHECK alone covers just the peer's own certificate; CRL_CHECK_ALL extends it to the whole
   // chain. Verification then fails for a certificate whose CRL cannot be found.
   X509_STORE_set_flags(SSL_CTX_get_cert_store(GetNativeContext()),
                        X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
}

} // namespace Ssl
} // namespace Lattix
