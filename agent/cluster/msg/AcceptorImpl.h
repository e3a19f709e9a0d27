#pragma once

#include <mutex>
#include <string>

#include "agent/cluster/msg/MsgLib.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/TCPServerSocket.h"

namespace Lattix {
class Exception;
}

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

protected:
   ~AcceptorImpl() override = default;

private:
   void AcceptComplete(Lattix::Exception* error, Lattix::System::Stream* stream);
   // A transient failure (descriptors or memory short, a peer gone before the accept)
   // accepts again after a pause; any other one ends accepting.
   void RetryAcceptLater();
   // On the "SSLHandshake" queue.
   void FinishAccept(const Lattix::Ref<Lattix::System::Stream>& stream);
   void HandOver(MsgConnectionImpl* connection);

   const NewConnectionCallback callback_;
   Lattix::Ref<Lattix::System::TCPServerSocket> socket_;
   const std::string address_;
   const int32_t port_;
   std::mutex retryLock_;  // a leaf: guards the two fields below only
   bool closed_ = false;
   Lattix::Ref<Lattix::System::ScheduledItem> retry_;
};

} // namespace MsgLib
