#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/cluster/msg/MsgLib.h"
#include "agent/cluster/msg/PendingConnections.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/TCPServerSocket.h"

namespace Lattix {
class Exception;
namespace Ssl {
class SSLStream;
}
} // namespace Lattix

class MsgConnectionImpl;

namespace MsgLib {

// Accepts peers on one listening socket and hands each connection to its owner.
class AcceptorImpl : public Acceptor, public Lattix::ObjectImpl {
public:
   AcceptorImpl(const NewConnectionCallback& callback, Lattix::System::TCPServerSocket* socket,
                const std::string& address, int32_t port);

   void Close() override;
   std::string GetAddress() const override { return address_; }
   int GetPort() const override { return port_; }

   void StartAccept();
   // The connections accepted and not yet through their handshake or registered.
   PendingConnections& Pending() { return *pending_; }

protected:
   ~AcceptorImpl() override = default;

private:
   void AcceptComplete(Lattix::Exception* error, Lattix::System::Stream* stream);
   // A transient failure (descriptors or memory short, a peer gone before the accept)
   // accepts again after a pause; any other one ends accepting.
   void RetryAcceptLater();
   // The server handshake runs on the stream's own I/O, so a peer that says nothing
   // holds no thread; what follows it runs on the "SSLHandshake" queue.
   void StartServerHandshake(const Lattix::Ref<Lattix::System::Stream>& stream);
   void FinishAccept(const Lattix::Ref<Lattix::Ssl::SSLStream>& tls, const PendingConnections::Handle& slot,
                     const std::string& address);
   void HandOver(MsgConnectionImpl* connection);

   const NewConnectionCallback callback_;
   Lattix::Ref<Lattix::System::TCPServerSocket> socket_;
   const std::string address_;
   const int32_t port_;
   const std::shared_ptr<PendingConnections> pending_;
   std::mutex retryLock_;  // a leaf: guards the two fields below only
   bool closed_ = false;
   Lattix::Ref<Lattix::System::ScheduledItem> retry_;
};

} // namespace MsgLib
