#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "lattix/asio/GenericStream.h"
#include "lattix/main/AtomicRef.h"
#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/SslStreamObject.h"

typedef struct ssl_st SSL;

namespace boost {
namespace asio {
namespace ssl {
class context;
}
} // namespace asio
} // namespace boost

namespace Lattix {
namespace Ssl {

// A generic stream whose IO object runs TLS over the IO object of the stream it
// wraps; reads, writes, close and their time-outs are the generic stream's.
class SSLStreamAsio : public SSLStream, public System::GenericStream {
public:
   // The wrapped stream must be a generic stream (TypeMismatchException); it
   // gives up its connection to this one.
   SSLStreamAsio(boost::asio::ssl::context& context, System::Stream* wrapped, bool requestClientCertificate);

   void ClientHandshake(const std::string& peerName, const std::string& thumbprint) override;
   void ServerHandshake() override;
   void AsyncClientHandshake(const std::string& peerName, const std::string& thumbprint,
                             const HandshakeCallback& callback) override;
   void AsyncServerHandshake(const HandshakeCallback& callback) override;
   void SetHandshakeFailureGate(const HandshakeFailureGate& gate) override { failureGate_ = gate; }

   // Server side, established session: asks the client for its certificate.
   // ready runs when the request is out, done once the client's Finished
   // message of the new handshake has been read and this side's answer to it
   // written, so that data written from done follows the handshake. One at a
   // time per stream.
   void RenegotiateRequestClientCertificate(const std::string& caFile, const HandshakeCallback& ready,
                                            const HandshakeCallback& done);

   // What the peer presented in the last handshake; null when it sent no certificate.
   Ref<SSLBindingInfoImpl> GetPeerBinding() const { return peerBinding_.Get(); }

   // A closed stream drops a renegotiation it still waits for: its handler holds the stream.
   void CloseLocked() override;

protected:
   ~SSLStreamAsio() override;

private:
   using DoneHandler = std::function<void(const boost::system::error_code&)>;
   // Whether a failure's own lines are written, and their prefix.
   struct FailureLines {
      bool written = true;
      std::string prefix;
   };

   void AsyncDoHandshake(int type, const std::string& peerName, const std::string& thumbprint,
                         const HandshakeCallback& callback);
   void DoHandshake(int type, const std::string& peerName, const std::string& thumbprint);
   // Under the stream's lock the read record becomes pending, then the time-out is armed.
   void BeginHandshakeState(int64_t start, const char* timeoutText);
   // The state the handshake ended in; the time-out is disarmed.
   int32_t EndHandshakeState();
   void HandshakeCb(const boost::system::error_code& error, const HandshakeCallback& callback,
                    const FailureLines& lines);
   void RenegotiateReadyCb(const boost::system::error_code& error, const HandshakeCallback& callback);
   void RenegotiateHandshakeCb(const boost::system::error_code& error, const HandshakeCallback& callback);
   // The peer binding out of the session, handed to the IO object with a default local one.
   void InstallBindings();
   // Null on success.
   std::shared_ptr<Exception> MakeHandshakeException(const char* label, const boost::system::error_code& error,
                                                     bool timedOut, const FailureLines& lines);
   void LogHandshakeFailure(const char* text, const boost::system::error_code& error, int64_t start,
                            const FailureLines& lines);
   // What the gate, when there is one, says of this failure's lines.
   FailureLines GateFailure();
   // Runs on the stream's work queue, holding a reference to the stream.
   System::SslStreamObject::WaitHandler OnWorkQueue(
      const std::function<void(SSLStreamAsio*, const boost::system::error_code&)>& step);

   // Takes the renegotiation handler, stored or waiting for the session's next
   // read, and unhooks the message callback. What it returns holds the handler
   // and never runs it; empty when there was none.
   std::function<void()> TakeRenegotiationHandler();

   static void FinishedMessageCallback(int writeDirection, int version, int contentType, const void* buffer,
                                       std::size_t length, SSL* connection, void* argument);

   bool requestClientCertificate_;
   Ref<System::SslStreamObject> sslObject_;
   AtomicRef<SSLBindingInfoImpl> peerBinding_;
   // Set by a renegotiation, taken once by the message callback, which hands it
   // to the session's next read.
   std::atomic<DoneHandler*> renegotiationDone_{nullptr};
   // Set before the handshake starts; read by its completion.
   HandshakeFailureGate failureGate_;
};

} // namespace Ssl
} // namespace Lattix
