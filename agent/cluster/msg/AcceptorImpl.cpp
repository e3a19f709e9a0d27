/*
 * Listens on a TCP socket and turns each accepted stream into a MsgConnectionImpl for the owner's
 * callback. CreateAcceptor binds and starts the loop: StartAccept leads to AcceptComplete, which
 * accepts again before it deals with the new stream. With SSL the stream passes through
 * StartServerHandshake and, on the handshake queue, FinishAccept; without it the connection is
 * built at once. Both ways take a slot from pending_ and end in HandOver, which starts reading
 * only if the owner supplied a dead-connection callback.
 */
#include "agent/cluster/msg/AcceptorImpl.h"

#include <errno.h>

#include "agent/cluster/msg/MsgConnectionImpl.h"
#include "agent/cluster/msg/MsgLibState.h"
#include "agent/cluster/msg/MsgLog.h"
#include "common/YoxClock.h"
#include "common/YoxdCert.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/SystemFactory.h"
#include "lib/misc/FuzzReach.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_WARNING;

namespace MsgLib {

namespace {

// A tenth of a second: 100 * 1000 = 100,000 microseconds. When descriptors have run out, accepting
// again at once would fail again at once and spin.
constexpr int64_t kAcceptRetryDelayMicros = 100 * 1000;

// Decides whether accepting goes on after a failure. EMFILE, for example, gives true and a later
// retry, while EINVAL or an exception that carries no system error code gives false and the loop
// ends.
bool IsTransientAcceptError(const Lattix::Exception* error)
{
   auto* system = dynamic_cast<const Lattix::SystemException*>(error);
   if (system == nullptr) {
      return false;
   }
   switch (system->GetErrorCode()) {
   case ECONNABORTED:
   case EMFILE:
   case ENFILE:
   case ENOBUFS:
   case ENOMEM:
      return true;
   default:
      return false;
   }
}

// The peer's address, the key of the per-address bound; empty when unknown.
std::string PeerAddressOf(Lattix::System::Stream* stream)
{
   try {
      Ref<Lattix::System::BindingInfo> local;
      Ref<Lattix::System::BindingInfo> remote;
      stream->GetBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote);
      auto* binding = dynamic_cast<Lattix::System::TCPBindingInfo*>(remote.Get());
      return binding != nullptr ? binding->GetAddress() : std::string();
   } catch (const Lattix::Exception&) {
      return std::string();
   }
}

// Every refused peer ends its handshake with a line: a flood of them would rotate away
// the lines that matter, so each address and failure gets the election's throttle.
void LogHandshakeFailure(const std::string& address, const std::string& failure)
{
   std::string prefix;
   if (ShouldLogPeerError(address, failure, prefix)) {
      Log(LOG_ERROR, "%1Error %2 creating ssl stream or doing handshake from %3", prefix, failure, address);
   }
}

} // namespace

// Fetches the certificate side of a finished handshake, for accepted and outgoing connections
// alike. On true, out is set; on false, out is null and the reason has been logged or throttled,
// but closing the stream is left to the caller.
bool ReadPeerBinding(Lattix::System::Stream* stream, Ref<Lattix::Ssl::SSLBindingInfoImpl>& out,
                     const std::string& peerAddress)
{
   out = nullptr;
   std::string failure;
   try {
      Ref<Lattix::System::BindingInfo> local;
      Ref<Lattix::System::BindingInfo> remote;
      stream->GetBindingInfo(typeid(Lattix::System::SSLBindingInfo), local, remote);
      out = dynamic_cast<Lattix::Ssl::SSLBindingInfoImpl*>(remote.Get());
      if (out.IsNull()) {
         failure = "No peer binding info on ssl connection";
      }
   } catch (const Lattix::Exception& error) {
      failure = Lattix::FormatToString("Exception getting binding info on SSL stream: %1", error.what());
      out = nullptr;
   }
   if (failure.empty()) {
      return true;
   }
   // Without an address there is no key to throttle by, so these lines are logged each time.
   if (peerAddress.empty()) {
      Log(LOG_ERROR, "%1", failure);
      Log(LOG_ERROR, "No binding info - dropping the connection");
      return false;
   }
   // A peer that completes its handshake without a certificate can do so over and over.
   std::string prefix;
   if (ShouldLogPeerError(peerAddress, "no binding", prefix)) {
      Log(LOG_ERROR, "%1%2 from %3", prefix, failure, peerAddress);
      Log(LOG_ERROR, "%1No binding info - dropping the connection from %2", prefix, peerAddress);
   }
   return false;
}

// port is both input and output: after a successful listen it holds the port really bound, so a
// caller that passes 0 learns which one the system picked. A failure to bind is logged and
// rethrown, with out left untouched.
void CreateAcceptor(const std::string& address, int& port, const NewConnectionCallback& callback,
                    Ref<Acceptor>& out)
{
   Ref<Lattix::System::TCPServerSocket> socket;
   Lattix::System::GetSystemFactory()->CreateServerSocket(socket);
   Log(LOG_INFO, "Binding to %1:%2", address, port);
   try {
      // The hypervisor's listening option (level 1, 4125) has no counterpart here.
      socket->Listen(address, port);
      Ref<Lattix::System::TCPBindingInfo> bound;
      socket->GetLocalBinding(bound);
      if (!bound.IsNull()) {
         port = bound->GetPort();
      }
   } catch (const Lattix::Exception& failure) {
      Log(LOG_ERROR, "Failed binding to server socket %1:%2 - %3", address, port, failure.what());
      throw;
   }
   Ref<AcceptorImpl> acceptor(new AcceptorImpl(callback, socket.Get(), address, port));
   acceptor->StartAccept();
   out = acceptor;
}

AcceptorImpl::AcceptorImpl(const NewConnectionCallback& callback, Lattix::System::TCPServerSocket* socket,
                           const std::string& address, int32_t port)
   : callback_(callback),
     socket_(socket),
     address_(address),
     port_(port),
     pending_(std::make_shared<PendingConnections>(GetMaxPendingConnections(), GetMaxPendingConnectionsPerAddress()))
{
}

void AcceptorImpl::Close()
{
   // The retry is taken out under the lock but cancelled after it, because the retry's own
   // callback takes retryLock_. With closed_ set, neither a callback already running nor a later
   // RetryAcceptLater starts another accept.
   Ref<Lattix::System::ScheduledItem> retry;
   {
      std::lock_guard<std::mutex> guard(retryLock_);
      closed_ = true;
      retry.Swap(retry_);
   }
   if (!retry.IsNull()) {
      retry->Cancel();
   }
   socket_->Close();
}

void AcceptorImpl::StartAccept()
{
   // The reference held by the completion keeps the acceptor alive for as long as an accept is
   // outstanding.
   Ref<AcceptorImpl> self(this);
   socket_->AsyncAccept([self](Lattix::System::ServerSocket*, Lattix::Exception* error,
                               Lattix::System::Stream* stream) { self->AcceptComplete(error, stream); });
}

void AcceptorImpl::AcceptComplete(Lattix::Exception* error, Lattix::System::Stream* stream)
{
   if (error != nullptr) {
      Log(LOG_WARNING, "Failed to accept connection: %1", error->what());
      if (IsTransientAcceptError(error)) {
         RetryAcceptLater();
      }
      return;
   }
   // The next accept is issued first, so trouble with this one stream, which the code below
   // handles by closing it, does not stop the listener.
   StartAccept();
   Ref<Lattix::System::Stream> accepted(stream);
   if (UseSSL()) {
      StartServerHandshake(accepted);
      return;
   }
   try {
      // The slot is taken before the connection object exists, so a refusal by exception costs
      // only the stream, which the handler below closes.
      PendingConnections::Handle slot =
         pending_->Admit(PeerAddressOf(accepted.Get()), [accepted]() { accepted->Close(); });
      Ref<MsgConnectionImpl> connection(new MsgConnectionImpl(accepted.Get(), "", "", nullptr, nullptr));
      connection->SetPendingSlot(slot);
      HandOver(connection.Get());
   } catch (const Lattix::Exception& failure) {
      Log(LOG_ERROR, "Finish Accept failed: %1", failure.what());
      accepted->Close();
   }
}

void AcceptorImpl::RetryAcceptLater()
{
   // The lock is held across the scheduling because retry_ is filled in by it. A callback that
   // fires early on another thread waits here until retry_ is stored, and so clears the stored
   // item instead of being overwritten by it.
   std::lock_guard<std::mutex> guard(retryLock_);
   if (closed_) {
      return;
   }
   Ref<AcceptorImpl> self(this);
   GetYoxClock()->ScheduleIoWork(
      [self](Lattix::System::ScheduledItem*) {
         {
            std::lock_guard<std::mutex> inner(self->retryLock_);
            self->retry_ = nullptr;
            if (self->closed_) {
               return;
            }
         }
         // Called with the lock released, since a failing accept may come back to
         // RetryAcceptLater, which takes it again.
         self->StartAccept();
      },
      kAcceptRetryDelayMicros, retry_);
}

void AcceptorImpl::StartServerHandshake(const Ref<Lattix::System::Stream>& stream)
{
   Ref<Lattix::Ssl::SSLStream> tls;
   try {
      Ref<Lattix::Ssl::SSLContext> context = YoxdCert::GetSslContext();
      if (context.IsNull()) {
         throw Lattix::NotInitializedException();
      }
      // Read once here and carried through the later steps, so the admission, the throttle and the
      // log lines all use the same key.
      std::string address = PeerAddressOf(stream.Get());
      context->CreateSSLStream(stream.Get(), tls);
      PendingConnections::Handle slot = pending_->Admit(address, [tls]() { tls->Close(); });
      // The stream's own lines of a failure go through the same throttle as this one's.
      tls->SetHandshakeFailureGate(
         [address](std::string& prefix) { return ShouldLogPeerError(address, "ssl handshake", prefix); });
      Ref<AcceptorImpl> self(this);
      // The completion holds the acceptor, the stream and the slot, so all three last until the
      // handshake ends, however long the peer takes.
      tls->AsyncServerHandshake([self, tls, slot, address](Lattix::Exception* failure) {
         if (failure != nullptr) {
            LogHandshakeFailure(address, failure->what());
            tls->Close();
            return;
         }
         // The queue may be null, and then nothing would ever finish this connection, so the
         // stream is closed here.
         Ref<Ivex::WorkQueue> queue = GetSslHandshakeQueue();
         if (queue.IsNull()) {
            tls->Close();
            return;
         }
         queue->Enqueue([self, tls, slot, address]() { self->FinishAccept(tls, slot, address); }, "FinishAccept");
      });
   } catch (const Lattix::Exception& failure) {
      LogHandshakeFailure(PeerAddressOf(stream.Get()), failure.what());
      // Once the TLS stream exists it is the one to close; before that, only the raw stream is
      // there to be closed.
      if (!tls.IsNull()) {
         tls->Close();
      } else {
         stream->Close();
      }
   }
}

void AcceptorImpl::FinishAccept(const Ref<Lattix::Ssl::SSLStream>& tls, const PendingConnections::Handle& slot,
                                const std::string& address)
{
   try {
      Ref<Lattix::Ssl::SSLBindingInfoImpl> binding;
      if (!ReadPeerBinding(tls.Get(), binding, address)) {
         tls->Close();
         return;
      }
      FUZZ_REACHED("AcceptorImpl::FinishAccept");
      Ref<MsgConnectionImpl> connection(new MsgConnectionImpl(tls.Get(), "", "", nullptr, nullptr));
      // The binding and the slot go in before HandOver: the owner's callback may look at the
      // certificate or register the connection, and the first read arms its deadline only if the
      // slot has marked the connection as awaiting registration.
      connection->SetSslBindingInfo(binding.Get());
      connection->SetPendingSlot(slot);
      HandOver(connection.Get());
   } catch (const Lattix::Exception& failure) {
      // The owner refuses a peer it does not trust by throwing, once per connection.
      std::string prefix;
      if (ShouldLogPeerError(address, "finish accept", prefix)) {
         Log(LOG_ERROR, "%1Finish Accept failed: %2 (from %3)", prefix, failure.what(), address);
      }
      tls->Close();
   }
}

// Gives the owner the connection and takes back its dead-connection callback. An exception from
// the owner passes through to the caller, which closes the stream.
void AcceptorImpl::HandOver(MsgConnectionImpl* connection)
{
   DeadCnxCallback deadCnxCallback;
   callback_(this, connection, deadCnxCallback);
   if (!deadCnxCallback) {
      Log(LOG_INFO, "Null functor");
      return;
   }
   // Set before the first read, because that read can fail at once and its failure is reported
   // through this callback.
   connection->SetDeadCnxCallback(deadCnxCallback);
   connection->AsyncRead();
}

} // namespace MsgLib
