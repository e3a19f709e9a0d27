#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WeakLink.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/SocketAcceptorObject.h"
#include "lattix/system/SocketAddressResolver.h"
#include "lattix/system/Stream.h"
#include "lattix/system/StreamSocketObject.h"

namespace Lattix {

class Exception;

namespace System {

class WorkQueue;

// The listening side of stream connections: one acceptor per endpoint the
// resolver gives; each accept hands out the next connection of any acceptor.
class GenericServerSocket : public WeakLinkableImpl<LockableObjectImpl> {
public:
   static constexpr int32_t kLockRank = 2000000003;
   static constexpr int32_t kAcceptorLockRank = 2000000004;

   using AcceptCallback = std::function<void(GenericServerSocket*, Exception*, Stream*)>;

   // On a pool thread: accepted streams belong to its current work queue.
   GenericServerSocket();

   // Throws on failure; acceptors exist only after a successful call.
   void Listen(SocketAddressResolver* resolver);
   // Blocks until a connection is accepted; throws the accept's failure.
   void Accept(Ref<Stream>& out);
   // Called once, on a worker; state errors reach the callback, never the caller.
   void AsyncAccept(const AcceptCallback& callback);
   // Cancels the pending accept, drops the queued connections, closes the acceptors.
   void CancelPendingAccepts();

   // The binding of the acceptor with the highest priority; null without acceptors.
   void GetBindingInfo(Ref<BindingInfo>& out);
   void SetReceiveBufferSize(int32_t size);
   void SetSendBufferSize(int32_t size);
   int32_t SetSocketOption(int32_t level, int32_t optionName, const void* value, int32_t length);

   std::string ToString() const override;

protected:
   ~GenericServerSocket() override;

   // The stream of one accepted connection; the default is a connected generic stream.
   virtual void CreateAcceptedStream(StreamSocketObject* socketObject, WorkQueue* queue,
                                     Ref<Stream>& out);

private:
   class Acceptor;
   struct AcceptedEntry {
      boost::system::error_code error;
      Ref<Stream> stream;
   };

   bool OpenAcceptor(Acceptor* acceptor, std::shared_ptr<Exception>& remembered);
   void StartAccept(Acceptor* acceptor);
   void Accepted(const boost::system::error_code& error, StreamSocketObject* socketObject,
                 Acceptor* acceptor);
   void Deliver(const AcceptedEntry& entry);
   void PostAcceptError(const AcceptCallback& callback, const Exception& error);
   void CallAcceptCallback(const AcceptCallback& callback, const boost::system::error_code& error,
                           Stream* stream);
   template <typename Setter>
   void ForEachAcceptorLocked(const Setter& setter);

   std::vector<Ref<Acceptor>> acceptors_;
   AcceptCallback acceptCallback_;
   std::deque<AcceptedEntry> accepted_;
   Ref<WorkQueue> workQueue_;
   std::atomic<bool> closed_{false};
};

} // namespace System
} // namespace Lattix
