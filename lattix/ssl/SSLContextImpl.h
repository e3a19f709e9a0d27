/*
 * Declares the SSLContext that wraps one Boost.Asio ssl::context, whose SSL_CTX the loading steps
 * change in place. LoadKeyStore has to come first, because it creates that object;
 * LoadVerifyLocations and EnableCrlCheck use it without testing for null.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lattix/crypto/Certificate.h"
#include "lattix/crypto/KeyStore.h"
#include "lattix/crypto/PrivateKey.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLContext.h"

// Declared by hand, like the asio class below, so that including this header does not pull in
// OpenSSL or Boost.
typedef struct ssl_ctx_st SSL_CTX;

namespace boost {
namespace asio {
namespace ssl {
class context;
}
} // namespace asio
} // namespace boost

namespace Lattix {
namespace Ssl {

class SSLContextImpl : public SSLContext, public System::LockableObjectImpl {
public:
   static constexpr int32_t KIND = 3;

   explicit SSLContextImpl(bool requestClientCertificate);

   void CreateSSLStream(System::Stream* stream, Ref<SSLStream>& out) override;
   void CreateServerSocket(System::ServerSocket* socket, Ref<System::ServerSocket>& out) override;
   void UpdateServerSocket(System::ServerSocket* socket) override;
   int32_t GetKind() const override { return KIND; }
   Crypto::KeyStore* GetKeyStore() const override { return keyStore_.Get(); }
   void LoadVerifyLocations(const std::string& caFile, const std::string& caDirectory) override;
   void EnableCrlCheck() override;

   // Applies the settings (once), then the store's chain, key and trusted certificates.
   void LoadKeyStore(Crypto::KeyStore* keyStore);

   // Shared with every stream made from the context.
   const std::shared_ptr<boost::asio::ssl::context>& GetAsioContext() const { return asioContext_; }
   // Null until the settings have been applied; the SSL_CTX belongs to the asio context and must
   // not be freed by the caller.
   SSL_CTX* GetNativeContext() const;
   bool RequestsClientCertificate() const { return requestClientCertificate_; }

protected:
   ~SSLContextImpl() override;

private:
   void ApplySettings();
   void UseCertificateChain(const Crypto::Certificate* certificate);
   void UsePrivateKey(const Crypto::PrivateKey* key);
   void AddTrustedCertificates(const Crypto::CertificateList& trusted);

   // Empty until ApplySettings creates it.
   std::shared_ptr<boost::asio::ssl::context> asioContext_;
   bool initialized_ = false;
   bool keyStoreLoaded_ = false;
   bool requestClientCertificate_;
   // Set as the last step of a successful load, so GetKeyStore gives null before that.
   Ref<Crypto::KeyStore> keyStore_;
};

} // namespace Ssl
} // namespace Lattix
