// Plays strangers and members on the peer port with TLS, the agent's default,
// over loopback TCP: the transport's own acceptor on a real listening socket,
// its server handshake on the connection's own I/O and the accept that follows
// it on the "SSLHandshake" queue (the peer's binding read, the table of
// unregistered connections), the cluster manager's check of the peer's
// certificate against the host list, then the TLS stream under the real
// connection, its frame reader and the manager's listeners (a manager that is
// neither master nor slave). The agent is host-b (127.0.0.2); host-a and
// host-c are members, each with a certificate of its own in the host list.
//
// The input is a run of steps; each starts with a byte whose top five bits
// pick one of the connections opened so far and whose low three bits say:
//   0     raw bytes on the TCP connection, under any TLS: a 16-bit
//         little-endian length, then the bytes;
//   1     the client handshake, with the certificate the next byte picks (0
//         host-a's, 1 host-c's, 2 a stranger's, 3 none);
//   2     a message over TLS: its type byte, a 16-bit payload length, the
//         payload;
//   3     a message led by a string in the peers' text form: its type byte,
//         the string's 16-bit length and bytes, then a 16-bit length and the
//         rest of the payload;
//   4     a new connection from the address the next byte picks;
//   5     the peer closes its sending side;
//   6     the clock moves by the next byte times 100 ms;
//   7     bytes over TLS: a 16-bit length, then the bytes.
// A write before the handshake goes on the TCP connection as it is, and no
// handshake follows it (the agent would wait for the rest of what it took for
// a handshake until its time-out). The first
// connection comes from host-a's address before the first step. Once the input
// ends every peer closes its sending side and all read until the agent closes
// their connections; then the slaves the input admitted go, as the main loop of a host
// that is not master drops them. Nothing may end the agent, every connection
// must end once its peer closed, and no slave record stays.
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/msg/AcceptorImpl.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/notifications/NotificationSupport.h"
#include "common/InstallPaths.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxdCert.h"
#include "lattix/crypto/Certificate.h"
#include "lattix/crypto/CertificateReadWrite.h"
#include "lattix/main/Exception.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzPeerMessages.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/fuzz/FuzzTlsClient.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/FakeElectionDatagram.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/HostListFile.h"
#include "tests/support/TestClock.h"

namespace {

using Lattix::Ref;

constexpr size_t kMaxConnections = 8;
const char* const kAgentAddress = "127.0.0.2";
const char* const kAddresses[] = {"127.0.0.1", "127.0.0.3", "127.0.0.7", "127.0.0.2"};
// The identities a client may present: the members' and a stranger's.
const char* const kIdentities[] = {"host-a", "host-c", "stranger"};

// A self-signed certificate and its key (RSA, as the hosts' are), made with the
// openssl command.
void MakeCertificate(const std::string& directory, const std::string& name)
{
   const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" +
                               name + " -keyout " + directory + "/" + name + ".key -out " + directory + "/" + name +
                               ".pem >/dev/null 2>&1";
   if (system(command.c_str()) != 0) {
      fprintf(stderr, "fuzz: could not make the certificate %s\n", name.c_str());
      abort();
   }
}

Ref<Lattix::Crypto::Certificate> ReadCertificate(const std::string& directory, const std::string& name)
{
   Ref<Lattix::Crypto::Certificate> certificate;
   Lattix::Crypto::ReadCertificateFile(directory + "/" + name + ".pem", "", certificate);
   return certificate;
}

// A client context presenting the named certificate; none for an empty name.
// The peers are the library's own clients on their own sockets, outside the
// agent's pool and its time-outs: only the target closes their descriptors.
SSL_CTX* ClientContext(const std::string& directory, const std::string& name)
{
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   const std::string path = directory + "/" + name;
   if (context == nullptr ||
       (!name.empty() && (SSL_CTX_use_certificate_file(context, (path + ".pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
                          SSL_CTX_use_PrivateKey_file(context, (path + ".key").c_str(), SSL_FILETYPE_PEM) != 1))) {
      fprintf(stderr, "fuzz: no client context for %s\n", name.c_str());
      abort();
   }
   return context;
}

void Copy(const std::string& from, const std::string& to)
{
   std::ifstream in(from, std::ios::binary);
   std::ofstream(to, std::ios::binary) << in.rdbuf();
}

struct Agent {
   explicit Agent(const std::string& directory)
   {
      const std::string ssl = directory + "/ssl-files";
      if (system(("mkdir -p " + ssl).c_str()) != 0) {
         abort();
      }
      for (const char* name : {"host-a", "host-b", "host-c", "stranger"}) {
         MakeCertificate(ssl, name);
      }
      // The agent's own certificate and key, as the host keeps them.
      Copy(ssl + "/host-b.pem", ssl + "/rui.crt");
      Copy(ssl + "/host-b.key", ssl + "/rui.key");
      YoxdCert::SetCertDirectory(ssl);
      Lattix::InitSSL("");
      YoxdCert();
      YoxEarlyInit::CreateSslContexts();
      agentThumbprint = ReadCertificate(ssl, "host-b")->GetThumbprint();
      for (size_t i = 0; i < 3; ++i) {
         clients[i] = ClientContext(ssl, kIdentities[i]);
      }
      clients[3] = ClientContext(ssl, "");

      Ref<Ivex::HostList> list = OvoTest::MakeHostList(
         "fd-1", 3,
         {OvoTest::MakeHostInfo("host-a", ReadCertificate(ssl, "host-a")->GetThumbprint(), {kAddresses[0]},
                                {"00:50:56:00:00:01"}),
          OvoTest::MakeHostInfo("host-b", agentThumbprint, {kAgentAddress}),
          OvoTest::MakeHostInfo("host-c", ReadCertificate(ssl, "host-c")->GetThumbprint(), {kAddresses[1]})});
      std::ofstream(GetInstallPath("hostlist"), std::ios::binary) << OvoTest::HostListFileText("host-b", list.Get());
      Ivex::Cluster::ClusterManagerParts parts;
      parts.electionDatagram = [this]() {
         return std::unique_ptr<Ivex::Cluster::ElectionDatagram>(new OvoTest::FakeElectionDatagram(&clock));
      };
      parts.build = 4242;
      manager = new Ivex::Cluster::ClusterManagerImpl(parts);
      manager->Init();
      // The handshake's queue, as the manager's start starts it.
      MsgLib::Start();

      Ref<Lattix::System::TCPServerSocket> socket;
      Lattix::System::GetSystemFactory()->CreateServerSocket(socket);
      socket->Listen(kAgentAddress, 0);
      Ref<Lattix::System::TCPBindingInfo> bound;
      socket->GetLocalBinding(bound);
      port = bound->GetPort();
      Ivex::Cluster::ClusterManagerImpl* owner = manager.Get();
      acceptor = new MsgLib::AcceptorImpl(
         [owner](MsgLib::Acceptor* from, MsgConnection* connection, DeadCnxCallback& dead) {
            owner->OnAcceptConnection(from, connection, dead);
         },
         socket.Get(), kAgentAddress, port);
      acceptor->StartAccept();
   }

   OvoTest::TestClock clock;
   OvoTest::FakePingSockets pingSockets;
   std::string agentThumbprint;
   SSL_CTX* clients[4] = {};
   Ref<Ivex::Cluster::ClusterManagerImpl> manager;
   Ref<MsgLib::AcceptorImpl> acceptor;
   int port = 0;
};

Agent& GetAgent()
{
   static Agent* agent = [] {
      const std::string directory = OvoFuzz::StartApp(
         "peer-tls-fuzz", "<ovo><useSSL>true</useSSL><maxFds>40</maxFds><maxPendingConnectionsPerAddress>4"
                          "</maxPendingConnectionsPerAddress><msgReadTimeout>1</msgReadTimeout></ovo>");
      SetInstallRoot(directory);
      // A client's TLS write to a connection the agent reset would raise it.
      signal(SIGPIPE, SIG_IGN);
      OvoTest::StartApiTypes();
      Ivex::Notifications::InitModule();
      return new Agent(directory);
   }();
   return *agent;
}

// The agent's deadlines a connection can wait for once its peer closed: a read
// deadline and an accept tried again run on the test clock (a second and a
// tenth of one), the server handshake's on the real one (20 s, checked every
// 5 s). Past both with room to spare, a connection still open is kept.
constexpr int64_t kVirtualBoundMicros = 30 * 1000000;
constexpr std::chrono::seconds kRealBound(45);
// A client's handshake or write the agent leaves unanswered this long is given up.
constexpr int kClientWaitSeconds = 20;

// One client connection: the TCP connection, and TLS over it once handshaken.
struct Peer {
   int descriptor = -1;
   SSL* tls = nullptr;
   bool broken = false;
   bool sendingClosed = false;
   bool plainSent = false;
   bool ended = false;

   Peer() = default;
   Peer(const Peer&) = delete;
   Peer& operator=(const Peer&) = delete;
   ~Peer()
   {
      if (tls != nullptr) {
         SSL_free(tls);
      }
      if (descriptor >= 0) {
         close(descriptor);
      }
   }

   // Over TLS once it is up, else on the TCP connection as it is.
   void Write(const uint8_t* data, size_t length, bool raw)
   {
      if (sendingClosed || length == 0) {
         return;
      }
      if (raw || tls == nullptr) {
         // An agent that closed the connection fails the send.
         (void)send(descriptor, data, length, MSG_NOSIGNAL);
         plainSent = plainSent || tls == nullptr;
         return;
      }
      if (broken) {
         return;
      }
      const int wrote = OvoFuzz::RetryTls(tls, std::chrono::seconds(kClientWaitSeconds),
                                          [&] { return SSL_write(tls, data, static_cast<int>(length)); });
      if (wrote <= 0) {
         // The agent closed the connection.
         broken = true;
      }
   }

   // None after bytes in the clear: the agent's handshake would take them for
   // the start of one and wait for the rest until its time-out.
   void Handshake(Agent& agent, uint8_t choice)
   {
      if (broken || sendingClosed || plainSent || tls != nullptr) {
         return;
      }
      tls = SSL_new(agent.clients[choice % 4]);
      if (tls == nullptr || SSL_set_fd(tls, descriptor) != 1 ||
          OvoFuzz::RetryTls(tls, std::chrono::seconds(kClientWaitSeconds), [this] { return SSL_connect(tls); }) != 1) {
         // Refused: the connection is of no more use.
         broken = true;
      }
   }

   void CloseSending()
   {
      if (!sendingClosed) {
         shutdown(descriptor, SHUT_WR);
      }
      sendingClosed = true;
   }

   // Reads what the agent sent; true once it ended the connection.
   bool Drain()
   {
      char buffer[4096];
      for (;;) {
         const ssize_t got = recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
         if (got > 0) {
            continue;
         }
         ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
         return ended;
      }
   }
};

// Every peer closes its sending side, then all read until the agent ends their
// connections, whatever the bytes. The agent's timers run on the test clock:
// while nothing comes, the clock moves on, so that what waits for one runs as it
// would in time.
void AwaitEnds(Agent& agent, std::vector<std::unique_ptr<Peer>>& peers)
{
   for (const std::unique_ptr<Peer>& peer : peers) {
      peer->CloseSending();
   }
   const auto start = std::chrono::steady_clock::now();
   int64_t advanced = 0;
   for (;;) {
      std::vector<pollfd> entries;
      for (const std::unique_ptr<Peer>& peer : peers) {
         if (!peer->ended) {
            entries.push_back({peer->descriptor, POLLIN, 0});
         }
      }
      if (entries.empty()) {
         return;
      }
      const int ready = poll(entries.data(), entries.size(), 500);
      if (ready > 0) {
         for (const std::unique_ptr<Peer>& peer : peers) {
            if (!peer->ended) {
               peer->Drain();
            }
         }
         continue;
      }
      if (advanced >= kVirtualBoundMicros && std::chrono::steady_clock::now() - start >= kRealBound) {
         fprintf(stderr, "fuzz: the agent kept a connection its peer had closed\n");
         abort();
      }
      agent.clock.Advance(200000);
      advanced += 200000;
   }
}

void Open(Agent& agent, std::vector<std::unique_ptr<Peer>>& peers, uint8_t choice)
{
   if (peers.size() >= kMaxConnections) {
      return;
   }
   std::unique_ptr<Peer> peer(new Peer);
   peer->descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   // The port is chosen at the connect, for this destination alone: the
   // connections this side closes first wait out TIME_WAIT by the thousand, and
   // a port bound up front could not be one of theirs.
   const int on = 1;
   const timeval wait = {kClientWaitSeconds, 0};
   sockaddr_in local = {};
   local.sin_family = AF_INET;
   inet_pton(AF_INET, kAddresses[choice % 4], &local.sin_addr);
   sockaddr_in remote = {};
   remote.sin_family = AF_INET;
   remote.sin_port = htons(static_cast<uint16_t>(agent.port));
   inet_pton(AF_INET, kAgentAddress, &remote.sin_addr);
   if (peer->descriptor < 0 || setsockopt(peer->descriptor, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0 ||
       setsockopt(peer->descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
       setsockopt(peer->descriptor, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0 ||
       bind(peer->descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
       !OvoFuzz::ConnectSocket(peer->descriptor, remote)) {
      fprintf(stderr, "fuzz: the peer port refused a connection: %s\n", strerror(errno));
      abort();
   }
   peers.push_back(std::move(peer));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"AcceptorImpl::FinishAccept", "ClusterManagerImpl::VerifyPeer", "MsgFrameReader::Received",
                        "ClusterManagerImpl::ReadComplete", "ClusterManagerImpl::AdmitSlave"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   Agent& agent = GetAgent();
   std::vector<std::unique_ptr<Peer>> peers;
   Open(agent, peers, 0);
   size_t at = 0;
   while (at < size) {
      const uint8_t step = data[at++];
      Peer& peer = *peers[static_cast<size_t>(step >> 3) % peers.size()];
      switch (step & 7) {
      case 1:
         peer.Handshake(agent, at < size ? data[at++] : 0);
         break;
      case 2: {
         const uint8_t type = at < size ? data[at++] : 0;
         const size_t length = OvoFuzz::Length16(data, size, at);
         const std::vector<uint8_t> message = OvoFuzz::Framed(type, {}, data + at, length);
         at += length;
         peer.Write(message.data(), message.size(), false);
         break;
      }
      case 3: {
         const uint8_t type = at < size ? data[at++] : 0;
         const std::string text = OvoFuzz::TextForm(data, size, at);
         const size_t length = OvoFuzz::Length16(data, size, at);
         const std::vector<uint8_t> message = OvoFuzz::Framed(type, text, data + at, length);
         at += length;
         peer.Write(message.data(), message.size(), false);
         break;
      }
      case 4:
         Open(agent, peers, at < size ? data[at++] : 0);
         break;
      case 5:
         peer.CloseSending();
         break;
      case 6:
         agent.clock.Advance(static_cast<int64_t>(at < size ? data[at++] : 0) * 100000);
         break;
      default: {
         const size_t length = OvoFuzz::Length16(data, size, at);
         peer.Write(data + at, length, (step & 7) == 0);
         at += length;
         break;
      }
      }
   }
   AwaitEnds(agent, peers);
   // The manager is neither master nor candidate: its main loop would drop the
   // slaves the input admitted, and close their connections.
   std::vector<Ref<MsgConnection>> toClose;
   agent.manager->TakeAllSlaves(toClose);
   for (const Ref<MsgConnection>& connection : toClose) {
      connection->CloseAndWait();
   }
   toClose.clear();
   if (agent.manager->GetSlaveRecordCount() != 0) {
      abort();
   }
   // The read deadlines of the input pass.
   agent.clock.Advance(2000000);
   return 0;
}
