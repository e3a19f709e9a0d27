#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "lib/ssl/SSLVerify.h"

typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace Lattix {
namespace Ssl {

class SSLException;

// The per-connection verification record: the C library's state and the peer binding built
// from the presented leaf. Owned by the connection's ex-data slot while the handshake runs.
struct SSLVerifyRecord {
   SSLVerifyState state;
   Ref<SSLBindingInfoImpl> peerBinding;
};

// Limits of the record's text fields, terminator excluded.
constexpr size_t SSL_MAX_PEER_NAME = 511;
constexpr size_t SSL_MAX_THUMBPRINT = 191;

// Before a handshake (or renegotiation): the expected peer name and thumbprint (either may be
// empty) and the mode (SSL_VERIFY_MODE_*). Over-long texts throw InvalidArgumentException and
// leave the connection unchanged.
void AttachVerifyRecord(SSL* connection, const std::string& peerName, const std::string& thumbprint,
                        int32_t mode);

// OpenSSL's verify callback for connections carrying a record.
int VerifyCallback(int preverified, X509_STORE_CTX* storeContext);
// 1 to go on, 0 to fail.
int UpdatePeerBinding(X509_STORE_CTX* storeContext, SSLVerifyRecord* record);

// After a successful handshake: the peer binding (null when the peer sent no certificate).
// Detaches and frees the record and switches verification off on the connection.
void TakePeerBinding(SSL* connection, Ref<SSLBindingInfoImpl>& out);
// After a failed handshake: SSLVerifyException when verification rejected the peer, else
// null. Detaches and frees the record.
void TakeVerifyError(SSL* connection, std::shared_ptr<SSLException>& out);

void FreeVerifyRecord(SSLVerifyRecord* record);

} // namespace Ssl
} // namespace Lattix
