/*
 * Opens outgoing connections, plain or TLS, trying each usable name from GetBindZuknics in turn
 * and then once without binding to any. AsyncConnect creates the connection and starts AsyncRetry,
 * whose failed attempts call it again with the next index and a fresh socket. A successful attempt
 * goes to AsyncConnectComplete, which with SSL hands the handshake to SslConnect on the handshake
 * queue. The outcome travels through CompleteConnect on the connection, and Connect makes this
 * synchronous by waiting on a Connector that the completion signals.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "agent/cluster/msg/MsgConnectionImpl.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/cluster/msg/MsgLibState.h"
#include "agent/cluster/msg/MsgLog.h"
#include "common/YoxMutex.h"
#include "common/YoxdCert.h"
#include "lattix/main/Exception.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/ssl/SSLVerifyException.h"
#include "lattix/system/IoctlFionbioCompat.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::System::TCPClientSocket;

namespace MsgLib {

namespace {

constexpr size_t kMaxZuknicNameLength = 16;

// The rendezvous of a synchronous connect.
class Connector : public Lattix::ObjectImpl {
public:
   Connector() : mutex_(new YoxMutex("MsgLibConnector", -10)) {}

   // The result is stored before the flag and both under the mutex, so a waiter that sees
   // signalled_ also sees the right connected_. A call that comes after the waiter gave up only
   // sets fields, on an object the completion still keeps alive.
   void Complete(bool connected)
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      connected_ = connected;
      signalled_ = true;
      mutex_->Signal();
   }

   // True when the connect succeeded within the time.
   bool Wait(int64_t timeoutMs)
   {
      // The deadline is fixed once, so a wakeup without a signal does not lengthen the total wait.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      YoxMutex::ScopedLock lock(mutex_.Get());
      while (!signalled_) {
         // Rounded up so that the wait does not end early: with 0.4 ms left this gives 1 and waits
         // again, where truncation would give 0 and stop.
         auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
         if (left.count() <= 0) {
            break;
         }
         mutex_->Wait(left.count());
      }
      // Still false if the time ran out, so a timeout and a failed connect look the same to the
      // caller.
      return connected_;
   }

private:
   Ref<YoxMutex> mutex_;
   bool connected_ = false;
   bool signalled_ = false;
};

// Before the connect: sends the socket out through the named interface. Negative fails the connect.
int32_t BindToZuknic(int32_t fd, const std::string& address, const std::string& zuknic)
{
   // inet_pton does not take a zone, so a suffix such as %eth0 is cut off first. With no '%' in
   // it, find returns npos and substr keeps the whole string.
   std::string host = address.substr(0, address.find('%'));
   in6_addr ipv6;
   if (inet_pton(AF_INET6, host.c_str(), &ipv6) == 1) {
      ifreq request;
      memset(&request, 0, sizeof request);
      // At most IFNAMSIZ - 1 characters are copied into the zeroed structure, so the name stays
      // terminated.
      strncpy(request.ifr_name, zuknic.c_str(), IFNAMSIZ - 1);
      if (Lattix::System::IoctlFionbioCompat(fd, SIOCGIFINDEX, &request) != 0) {
         return -1;
      }
      in6_pktinfo info;
      memset(&info, 0, sizeof info);
      // The unspecified address leaves the choice of source address to the system; only the
      // interface index is imposed.
      info.ipi6_addr = in6addr_any;
      info.ipi6_ifindex = static_cast<unsigned>(request.ifr_ifindex);
      return setsockopt(fd, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
   }
   // What is not IPv6 must be a numeric IPv4 address; a host name fails here and with it the
   // attempt.
   in_addr ipv4;
   if (inet_pton(AF_INET, address.c_str(), &ipv4) != 1) {
      return -1;
   }
   // The platform's own interface binding, in place of the hypervisor's option (level 1, 4117).
   return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, zuknic.c_str(), static_cast<socklen_t>(zuknic.size() + 1));
}

// A stranger's datagram can start a connect to a member, one that fails each
// way a connect can: every line of a failed one goes through the per-address
// throttle, the socket's and the TLS stream's own lines too.
Ref<TCPClientSocket> NewSocket(const std::string& address)
{
   Ref<TCPClientSocket> socket;
   Lattix::System::GetSystemFactory()->CreateClientSocket(socket);
   socket->SetConnectFailureGate(
      [address](std::string& prefix) { return ShouldLogPeerError(address, "connect", prefix); });
   return socket;
}

// Runs the client side of the handshake and reports the outcome. Each return, like the normal end,
// comes after a CompleteConnect, without which a caller blocked in Connect would wait out its
// whole time.
void SslConnect(const Ref<MsgConnectionImpl>& connection, const Ref<TCPClientSocket>& socket,
                const std::string& address)
{
   std::string prefix;
   try {
      Ref<Lattix::Ssl::SSLContext> context = YoxdCert::GetSslContext();
      if (context.IsNull()) {
         throw Lattix::NotInitializedException();
      }
      Ref<Lattix::Ssl::SSLStream> tls;
      context->CreateSSLStream(socket.Get(), tls);
      tls->SetHandshakeFailureGate([address](std::string& gatePrefix) {
         return ShouldLogPeerError(address, "ssl client handshake", gatePrefix);
      });
      // The connection gets the TLS stream before the handshake starts, so a Close from another
      // thread reaches the stream in use. If the Close came earlier, SetStream closes the TLS
      // stream itself and the handshake cannot succeed.
      connection->SetStream(tls.Get());
      tls->ClientHandshake(connection->GetPeerName(), connection->GetPeerThumbprint());
      Ref<Lattix::Ssl::SSLBindingInfoImpl> binding;
      if (!ReadPeerBinding(tls.Get(), binding, address)) {
         tls->Close();
         connection->CompleteConnect(false);
         return;
      }
      // Stored before success is reported, so the completion can already read the peer's
      // certificate.
      connection->SetSslBindingInfo(binding.Get());
   } catch (const Lattix::Ssl::SSLVerifyException& failure) {
      if (ShouldLogPeerError(address, "handshake", prefix)) {
         Log(LOG_ERROR, "%1Error %2 on handshake", prefix, failure.what());
      }
      // Must come before CompleteConnect: that call wakes Connect, which then looks for this
      // failure. The pointer holds a copy with its own type, so rethrowing it gives the caller an
      // SSLVerifyException.
      connection->SetVerifyFailure(std::make_exception_ptr(failure));
      connection->Close();
      connection->CompleteConnect(false);
      return;
   } catch (const Lattix::Exception& failure) {
      if (ShouldLogPeerError(address, "handshake", prefix)) {
         Log(LOG_ERROR, "%1Error %2 on handshake", prefix, failure.what());
      }
      connection->Close();
      connection->CompleteConnect(false);
      return;
   }
   connection->CompleteConnect(true);
}

// Takes over a socket whose connect has ended. A plain connection is complete at this point, while
// a TLS one has its handshake still to come.
void AsyncConnectComplete(const Ref<MsgConnectionImpl>& connection, const Ref<TCPClientSocket>& socket,
                          const std::string& address, Lattix::Exception* error)
{
   if (error != nullptr) {
      connection->CompleteConnect(false);
      return;
   }
   if (!UseSSL()) {
      connection->SetStream(socket.Get());
      connection->CompleteConnect(true);
      return;
   }
   // ClientHandshake does its work before it returns, so it runs on the queue and does not hold up
   // the thread that delivers connect completions.
   GetSslHandshakeQueue()->Enqueue([connection, socket, address]() { SslConnect(connection, socket, address); },
                                   "SslConnect");
}

// Starts one attempt at or after index and returns; the walk continues from that attempt's
// completion. With the names eth0, an empty one and eth1, index 0 tries eth0, its failure
// continues at 1, which skips the empty name and tries eth1, and a failure there continues at 3,
// past the end, where the unbound attempt is made.
void AsyncRetry(const std::string& address, uint32_t port, size_t index, Ref<TCPClientSocket> socket,
                const Ref<MsgConnectionImpl>& connection)
{
   // Read afresh for each attempt, so index counts positions in the list as it is now.
   std::vector<std::string> zuknics = GetBindZuknics();
   for (; index < zuknics.size(); ++index) {
      const std::string zuknic = zuknics[index];
      if (zuknic.empty() || zuknic.size() > kMaxZuknicNameLength) {
         continue;
      }
      // Both strings are captured by value, because the callback runs later, when the socket has a
      // descriptor and is about to connect.
      socket->SetSocketSetupCallback([address, zuknic](int32_t fd) { return BindToZuknic(fd, address, zuknic); });
      // One per connection, those a stranger's datagram starts too.
      Log(LOG_TRIVIA, "AsyncConnect to %1:%2 from %3", address, port, zuknic);
      size_t next = index + 1;
      try {
         socket->AsyncConnect(address, static_cast<int32_t>(port),
                              [address, port, next, zuknic, connection](TCPClientSocket* attempt,
                                                                        Lattix::Exception* error) {
                                 if (error == nullptr) {
                                    AsyncConnectComplete(connection, attempt, address, nullptr);
                                    return;
                                 }
                                 std::string prefix;
                                 if (ShouldLogPeerError(address, "connect from a zuknic", prefix)) {
                                    Log(LOG_VERBOSE,
                                        "%1Failed to connect address %2:%3 from zuk:(%4) with error: '%5'. Will "
                                        "retry with next available zuknic,if any.",
                                        prefix, address, port, zuknic, error->what());
                                 }
                                 if (connection->IsClosed()) {
                                    // Closed while connecting: no further attempt.
                                    connection->CompleteConnect(false);
                                    return;
                                 }
                                 // Each attempt gets its own socket, and the connection must be
                                 // told of it, or a Close would reach only the one that has
                                 // already failed.
                                 Ref<TCPClientSocket> fresh = NewSocket(address);
                                 connection->SetStream(fresh.Get());
                                 // There is no caller above a completion to receive the exception,
                                 // so it is turned into a failed connect.
                                 try {
                                    AsyncRetry(address, port, next, fresh, connection);
                                 } catch (const Lattix::Exception&) {
                                    connection->CompleteConnect(false);
                                 }
                              });
         // An attempt is under way; its completion decides whether the next name is tried.
         return;
      } catch (const Lattix::Exception& failure) {
         std::string prefix;
         if (ShouldLogPeerError(address, "connect", prefix)) {
            Log(LOG_ERROR, "%1AsyncConnect to %2:%3 failed - %4", prefix, address, port, failure.what());
         }
         // An attempt that could not even start moves on to the next name within this same loop,
         // again on a new socket.
         socket = NewSocket(address);
         connection->SetStream(socket.Get());
      }
   }
   // Reached when the list is empty, holds no usable name or is used up. This is the last attempt,
   // so its error goes straight to AsyncConnectComplete.
   Log(LOG_TRIVIA, "AsyncConnect to %1:%2 without binding to a zuknic.", address, port);
   try {
      socket->AsyncConnect(address, static_cast<int32_t>(port),
                           [connection, address](TCPClientSocket* attempt, Lattix::Exception* error) {
                              AsyncConnectComplete(connection, attempt, address, error);
                           });
   } catch (const Lattix::Exception& failure) {
      std::string prefix;
      if (ShouldLogPeerError(address, "connect", prefix)) {
         Log(LOG_ERROR, "%1AsyncConnect issue to %2:%3 failed - %4", prefix, address, port, failure.what());
      }
      // On the first pass this reaches the caller of AsyncConnect, which then gets an exception
      // and no completion; on later passes the completion above catches it.
      throw;
   }
}

} // namespace

void AsyncConnect(const std::string& peerName, const std::string& peerThumbprint, const std::string& address,
                  uint32_t port, const ConnectCompletion& completion, const DeadCnxCallback& deadCnxCallback,
                  Ref<MsgConnection>& out)
{
   Ref<TCPClientSocket> socket = NewSocket(address);
   Ref<MsgConnectionImpl> connection(
      new MsgConnectionImpl(socket.Get(), peerName, peerThumbprint, completion, deadCnxCallback));
   // Set before the first attempt, so the caller already holds the connection should the
   // completion run before this function returns.
   out = connection;
   AsyncRetry(address, port, 0, socket, connection);
}

// Blocks until the connect completes or the time is up. Success sets out; failure throws and
// leaves it as it was.
void Connect(const std::string& peerName, const std::string& peerThumbprint, const std::string& address,
             uint32_t port, uint32_t timeoutMs, const DeadCnxCallback& deadCnxCallback, Ref<MsgConnection>& out)
{
   Log(LOG_VERBOSE, "Attempting AsyncConnect to master host %1:%2", address, port);
   Ref<Connector> connector(new Connector);
   Ref<MsgConnection> connection;
   AsyncConnect(peerName, peerThumbprint, address, port,
                [connector](MsgConnection*, bool connected) { connector->Complete(connected); }, deadCnxCallback,
                connection);
   size_t zuknicCount = GetBindZuknics().size();
   // The time is allowed per name: 5000 ms with three names gives 15000 ms, and with none the
   // factor is 1. Widening before the multiplication keeps a large timeout from overflowing 32
   // bits.
   int64_t timeout = static_cast<int64_t>(timeoutMs) * static_cast<int64_t>(zuknicCount == 0 ? 1 : zuknicCount);
   if (!connector->Wait(timeout)) {
      Log(LOG_ERROR, "AsyncConnect failed");
      // A peer whose certificate did not match is told apart from one that did not answer.
      auto* impl = dynamic_cast<MsgConnectionImpl*>(connection.Get());
      std::exception_ptr verifyFailure = impl != nullptr ? impl->GetVerifyFailure() : nullptr;
      if (verifyFailure) {
         std::rethrow_exception(verifyFailure);
      }
      throw Lattix::TimeoutException("Operation timed out");
   }
   out = connection;
}

} // namespace MsgLib
