/*
 * Checks the peer's certificate during a handshake and carries the outcome back to the stream.
 * AttachVerifyRecord hangs a record on the connection beforehand; OpenSSL then calls
 * VerifyCallback, which lets the C library judge the certificate and keeps a binding for the leaf
 * up to date. Afterwards TakePeerBinding or TakeVerifyError removes the record and turns its
 * contents into a binding or an exception. The record has one owner at a time: the connection's
 * slot until it is detached, then the function that took it.
 */
#include "lattix/ssl/SSLPeerVerification.h"

#include <strings.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/ssl/SSLVerifyException.h"

namespace Lattix {
namespace Ssl {

namespace {

// Thumbprints of the binding and the record are compared over this many characters.
constexpr size_t kBindingThumbprintCompare = 61;

void Log(int32_t level, const char* format, const std::string& first, const std::string& second = "")
{
   Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, level)) {
      Service::Logger::Log(logger, level, format, first, second);
   }
}

int KeepPreverification(int preverified, X509_STORE_CTX* /*storeContext*/)
{
   // SSL_set_verify keeps the earlier callback when it is given null. Passing this one displaces
   // VerifyCallback, which would assert once the record is gone.
   return preverified;
}

// Takes the record off the connection and turns verification off for what follows.
SSLVerifyRecord* DetachVerifyRecord(SSL* connection)
{
   auto* record = static_cast<SSLVerifyRecord*>(SSL_get_ex_data(connection, GetVerifyRecordIndex()));
   SSL_set_ex_data(connection, GetVerifyRecordIndex(), nullptr);
   SSL_set_verify(connection, SSL_VERIFY_NONE, KeepPreverification);
   return record;
}

X509* LeafCertificate(X509_STORE_CTX* storeContext)
{
   // The chain is borrowed from the store context, so nothing is freed here; entry 0 is the peer's
   // own certificate.
   STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(storeContext);
   X509* leaf = chain == nullptr ? nullptr : sk_X509_value(chain, 0);
   LATTIX_ASSERT(leaf != nullptr);
   return leaf;
}

// Null (logged) when the leaf cannot be encoded.
Ref<SSLBindingInfoImpl> MakePeerBinding(X509_STORE_CTX* storeContext, const SSLVerifyRecord* record)
{
   X509* leaf = LeafCertificate(storeContext);
   char subjectName[512];
   X509_NAME_oneline(X509_get_subject_name(leaf), subjectName, sizeof subjectName);
   ERR_clear_error();
   // The first call measures, the second writes. The second moves the pointer it is given past the
   // written bytes, hence a cursor apart from der.
   int length = i2d_X509(leaf, nullptr);
   if (length < 0) {
      Log(Service::LOG_ERROR, "Invalid peer certificate: %1\n", std::to_string(ERR_get_error()));
      ERR_clear_error();
      return nullptr;
   }
   std::vector<uint8_t> der(static_cast<size_t>(length));
   uint8_t* cursor = der.data();
   i2d_X509(leaf, &cursor);
   return Ref<SSLBindingInfoImpl>(
      new SSLBindingInfoImpl(subjectName, der.data(), length, record->state.peerThumbprint));
}

} // namespace

void AttachVerifyRecord(SSL* connection, const std::string& peerName, const std::string& thumbprint,
                        int32_t mode)
{
   // Both lengths are checked before the record is made, so a throw has nothing to undo.
   if (peerName.size() > SSL_MAX_PEER_NAME) {
      throw InvalidArgumentException(FormatToString("Host name too long (max %1) for SSL connection: '%2'",
                                                    static_cast<int32_t>(SSL_MAX_PEER_NAME), peerName));
   }
   if (thumbprint.size() > SSL_MAX_THUMBPRINT) {
      throw InvalidArgumentException(FormatToString("Thumbprint too long (max %1) for SSL connection: '%2'",
                                                    static_cast<int32_t>(SSL_MAX_THUMBPRINT), thumbprint));
   }
   auto* record = new SSLVerifyRecord();
   // The copies below bring no terminator; the zeroed fields supply it. A 511-byte name fills
   // bytes 0 to 510 and byte 511 stays zero.
   memset(&record->state, 0, sizeof record->state);
   record->state.mode = mode;
   memcpy(record->state.hostName, peerName.data(), peerName.size());
   memcpy(record->state.thumbprint, thumbprint.data(), thumbprint.size());

   // A record left from an earlier handshake would otherwise leak.
   FreeVerifyRecord(static_cast<SSLVerifyRecord*>(SSL_get_ex_data(connection, GetVerifyRecordIndex())));
   SSL_set_verify(connection, SSL_VERIFY_PEER, VerifyCallback);
   SSL_set_ex_data(connection, GetVerifyRecordIndex(), record);
}

// OpenSSL can call this more than once in a handshake. Its own preliminary result is ignored:
// SSL_VerifyCbHelper decides from the record's state, and a binding that cannot be made fails the
// handshake as well.
int VerifyCallback(int /*preverified*/, X509_STORE_CTX* storeContext)
{
   auto* connection = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
   LATTIX_ASSERT(connection != nullptr);
   auto* record = static_cast<SSLVerifyRecord*>(SSL_get_ex_data(connection, GetVerifyRecordIndex()));
   LATTIX_ASSERT(record != nullptr);
   // Both always run: the binding follows every verdict.
   int accepted = SSL_VerifyCbHelper(storeContext, &record->state);
   int bound = UpdatePeerBinding(storeContext, record);
   return accepted != 0 && bound != 0 ? 1 : 0;
}

int UpdatePeerBinding(X509_STORE_CTX* storeContext, SSLVerifyRecord* record)
{
   // Without a thumbprint in the state there is nothing to bind yet, and the handshake may go on.
   if (record->state.peerThumbprint[0] == '\0') {
      return 1;
   }
   if (record->peerBinding == nullptr) {
      record->peerBinding = MakePeerBinding(storeContext, record);
      if (record->peerBinding == nullptr) {
         return 0;
      }
   }
   // One record serves one peer certificate. A renegotiation starts with a new record, so its
   // certificate is not compared with the earlier one.
   const std::string& bound = record->peerBinding->GetThumbprint();
   if (strncasecmp(bound.c_str(), record->state.peerThumbprint, kBindingThumbprintCompare) != 0) {
      Log(Service::LOG_PANIC, "PeerBinding overwrite detected:\nCurrent thumbprint: [%1] \nNew thumbprint: [%2]",
          bound, record->state.peerThumbprint);
      LATTIX_NOT_REACHED();
   }
   // Repeated on later calls, so the binding ends up with the newest verdict.
   record->peerBinding->SetVerification(record->state.trusted,
                                        record->state.verdict == SSL_VERDICT_CHAIN_AND_NAME,
                                        record->state.problemText);
   return 1;
}

void TakePeerBinding(SSL* connection, Ref<SSLBindingInfoImpl>& out)
{
   SSLVerifyRecord* record = DetachVerifyRecord(connection);
   out = record == nullptr ? nullptr : record->peerBinding;
   FreeVerifyRecord(record);
}

void TakeVerifyError(SSL* connection, std::shared_ptr<SSLException>& out)
{
   SSLVerifyRecord* record = DetachVerifyRecord(connection);
   out.reset();
   if (record != nullptr && record->state.verdict == SSL_VERDICT_REJECTED) {
      const SSLVerifyState& state = record->state;
      // The certificate pointer is borrowed from the record's binding, so the record must outlive
      // the building of the exception.
      Crypto::Certificate* certificate =
         record->peerBinding == nullptr ? nullptr : record->peerBinding->GetCertificate();
      out = std::make_shared<SSLVerifyException>(state.peerThumbprint, state.thumbprint, state.hostName,
                                                  certificate, state.selfSigned, state.problemFlags,
                                                  state.problemText);
   }
   FreeVerifyRecord(record);
}

void FreeVerifyRecord(SSLVerifyRecord* record)
{
   delete record;
}

} // namespace Ssl
} // namespace Lattix
