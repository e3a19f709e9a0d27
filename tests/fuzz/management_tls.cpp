// Plays a client of the management port over TLS, as the agent sets the port
// up: a listening socket on loopback wrapped with the agent's own server
// context (YoxdCert's, the one the port's listener is wrapped with), its
// server handshake, then the HTTP service on the TLS streams: the protocol
// selector, the HTTP/1.1 connection or the HTTP/2 session, and the HTTP
// targets' handler behind them. The client is the TLS library's own, on a
// socket of the target's.
//
// The first byte says how the client goes about it:
//   bit 0      a TLS handshake first; else every byte goes on the TCP
//              connection as it is, and the agent's handshake reads them;
//   bit 1      after the handshake, the bytes go in the clear all the same,
//              inside the TLS records' stream;
//   bit 2      a close alert before the client closes its sending side;
//   bits 3-7   the size of the client's writes: 64 bytes times the value, or
//              all at once for 0.
// The rest are the client's bytes. The client reads what comes while it
// writes; then it closes its sending side and reads until the agent ends the
// connection. Whatever the bytes, the agent must end it, and the service must
// count no connection once it has.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/YoxEarlyInit.h"
#include "common/YoxdCert.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/main/Logger.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzHttp.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/fuzz/FuzzTlsClient.h"

namespace {

using Lattix::Ref;

// While the start-up check runs its seeds.
bool checking = false;

const char* const kAgentAddress = "127.0.0.1";
// A client's handshake the agent leaves unanswered this long is given up.
constexpr int kClientWaitSeconds = 20;
// A write the agent takes nothing of for this long ends the client's writing.
constexpr int kStalledWriteMillis = 5000;
// The agent's longest wait once the client closed is its handshake deadline
// (20 s, checked every 5 s); a connection still open well past it is kept.
constexpr std::chrono::seconds kEndBound(45);
// The connection's release follows its end on the pool; this long is plenty.
constexpr std::chrono::seconds kReleaseBound(20);

struct Agent {
   Agent()
   {
      const std::string directory = OvoFuzz::StartApp("management-tls-fuzz");
      const std::string ssl = directory + "/ssl-files";
      const std::string command = "mkdir -p " + ssl +
                                  " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=host-b -keyout " +
                                  ssl + "/rui.key -out " + ssl + "/rui.crt >/dev/null 2>&1";
      if (system(command.c_str()) != 0) {
         fprintf(stderr, "fuzz: could not make the agent's certificate\n");
         abort();
      }
      // A client's TLS write to a connection the agent reset would raise it.
      signal(SIGPIPE, SIG_IGN);
      YoxdCert::SetCertDirectory(ssl);
      Lattix::InitSSL("");
      YoxdCert();
      YoxEarlyInit::CreateSslContexts();

      Ref<Lattix::System::TCPServerSocket> socket;
      Lattix::System::GetSystemFactory()->CreateServerSocket(socket);
      socket->Listen(kAgentAddress, 0);
      Ref<Lattix::System::TCPBindingInfo> bound;
      socket->GetLocalBinding(bound);
      port = bound->GetPort();
      Ref<Lattix::System::ServerSocket> listener;
      YoxdCert::GetSslContext()->CreateServerSocket(socket.Get(), listener);
      Ref<Lattix::Service::Logger> logger = Lattix::Service::GetDefaultLogger()->CreateChild("managementTls");
      service = Lattix::Http::CreateHttpSvc(listener, logger, Lattix::Http::GetDefaultSecurityHeaders());
      Ref<Lattix::Http::RequestHandler> handler(new OvoFuzz::FuzzHandler);
      const std::shared_ptr<Lattix::Http::RequestHandlerMap> handlers = OvoFuzz::FuzzHandlerMap(handler);
      for (const auto& path : *handlers) {
         service->AddRequestHandler(path.first, path.second);
      }
      service->Start();

      client = SSL_CTX_new(TLS_client_method());
      if (client == nullptr) {
         abort();
      }
      SSL_CTX_set_mode(client, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   }

   int port = 0;
   Ref<Lattix::Http::HttpSvc> service;
   SSL_CTX* client = nullptr;
};

Agent& GetAgent()
{
   static Agent* agent = new Agent;
   return *agent;
}

class Client {
public:
   explicit Client(Agent& agent)
   {
      descriptor_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const timeval wait = {kClientWaitSeconds, 0};
      sockaddr_in remote = {};
      remote.sin_family = AF_INET;
      remote.sin_port = htons(static_cast<uint16_t>(agent.port));
      inet_pton(AF_INET, kAgentAddress, &remote.sin_addr);
      if (descriptor_ < 0 || setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
          setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0 ||
          !OvoFuzz::ConnectSocket(descriptor_, remote)) {
         fprintf(stderr, "fuzz: the management port refused a connection: %s\n", strerror(errno));
         abort();
      }
   }
   Client(const Client&) = delete;
   Client& operator=(const Client&) = delete;
   ~Client()
   {
      if (tls_ != nullptr) {
         SSL_free(tls_);
      }
      close(descriptor_);
   }

   // False when the agent refused it.
   bool Handshake(Agent& agent)
   {
      tls_ = SSL_new(agent.client);
      return tls_ != nullptr && SSL_set_fd(tls_, descriptor_) == 1 &&
             OvoFuzz::RetryTls(tls_, std::chrono::seconds(kClientWaitSeconds), [this] { return SSL_connect(tls_); }) == 1;
   }

   // In pieces of the size given (0: all at once), over TLS unless in the
   // clear; what the agent sends meanwhile is read. Stops at a failure, or
   // once the agent takes nothing for a while.
   void Write(const uint8_t* data, size_t length, size_t piece, bool clear)
   {
      piece = piece == 0 ? length : piece;
      size_t sent = 0;
      while (sent < length) {
         const size_t size = std::min(piece, length - sent);
         ssize_t wrote = 0;
         bool blocked = false;
         if (clear || tls_ == nullptr) {
            wrote = send(descriptor_, data + sent, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            blocked = wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
         } else {
            wrote = SSL_write(tls_, data + sent, static_cast<int>(size));
            blocked = wrote <= 0 && SSL_get_error(tls_, static_cast<int>(wrote)) == SSL_ERROR_WANT_WRITE;
            ERR_clear_error();
         }
         if (wrote > 0) {
            sent += static_cast<size_t>(wrote);
            Drain();
            continue;
         }
         if (!blocked || !AwaitWritable()) {
            return;
         }
      }
   }

   // For the start-up check: waits until the agent has dispatched a request
   // beyond the count given, or has ended the connection, so that the
   // check's seeds do not race the client's close on a busy machine.
   void AwaitDispatch(uint64_t dispatched)
   {
      const auto start = std::chrono::steady_clock::now();
      while (Dispatched() == dispatched && std::chrono::steady_clock::now() - start < kEndBound) {
         pollfd entry = {descriptor_, POLLIN, 0};
         if (poll(&entry, 1, 100) > 0 && Drain()) {
            return;
         }
      }
   }

   static uint64_t Dispatched()
   {
      return FuzzReach_Count("HttpConnection::DispatchRequest") + FuzzReach_Count("Http2Session::DispatchTransaction");
   }

   void CloseSending(bool alert)
   {
      if (alert && tls_ != nullptr) {
         (void)SSL_shutdown(tls_);
         ERR_clear_error();
      }
      shutdown(descriptor_, SHUT_WR);
   }

   // Reads until the agent ends the connection.
   void AwaitEnd()
   {
      const auto start = std::chrono::steady_clock::now();
      while (!Drain()) {
         pollfd entry = {descriptor_, POLLIN, 0};
         if (poll(&entry, 1, 1000) == 0 && std::chrono::steady_clock::now() - start >= kEndBound) {
            fprintf(stderr, "fuzz: the agent kept a connection its client had closed\n");
            abort();
         }
      }
   }

private:
   // What the agent sent, read raw; true once it ended the connection.
   bool Drain()
   {
      char buffer[16384];
      for (;;) {
         const ssize_t got = recv(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT);
         if (got > 0) {
            continue;
         }
         return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      }
   }

   // Reads while the agent's answers fill the way back; false once it has
   // taken nothing for the stall's length.
   bool AwaitWritable()
   {
      for (int waited = 0; waited < kStalledWriteMillis; waited += 100) {
         pollfd entry = {descriptor_, POLLIN | POLLOUT, 0};
         if (poll(&entry, 1, 100) > 0) {
            if ((entry.revents & POLLIN) != 0 && Drain()) {
               return false;
            }
            if ((entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
               return true;
            }
         }
      }
      return false;
   }

   int descriptor_ = -1;
   SSL* tls_ = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   Agent& agent = GetAgent();
   const bool handshake = (data[0] & 1) != 0;
   const bool clear = (data[0] & 2) != 0;
   const bool alert = (data[0] & 4) != 0;
   const size_t piece = static_cast<size_t>(data[0] >> 3) * 64;
   {
      Client client(agent);
      const uint64_t dispatched = Client::Dispatched();
      if (!handshake || client.Handshake(agent)) {
         client.Write(data + 1, size - 1, piece, clear);
         if (checking) {
            client.AwaitDispatch(dispatched);
         }
      }
      client.CloseSending(alert);
      client.AwaitEnd();
   }
   const auto start = std::chrono::steady_clock::now();
   while (agent.service->GetConnectionCount() != 0) {
      if (std::chrono::steady_clock::now() - start >= kReleaseBound) {
         fprintf(stderr, "fuzz: the service still counts a connection that ended\n");
         abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   checking = true;
   OvoFuzz::CheckSeedsReach(
      {{"http1-get", {"SSLServerSocketImpl::Handshaken", "ProtocolSelector::Http1", "HttpConnection::DispatchRequest"}},
       {"http2-get",
        {"SSLServerSocketImpl::Handshaken", "ProtocolSelector::Http2", "Http2Session::DispatchTransaction"}}});
   checking = false;
   return 0;
}
