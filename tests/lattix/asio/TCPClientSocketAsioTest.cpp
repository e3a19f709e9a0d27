/*
 * Runs client sockets against loopback listeners and checks what a caller can observe of bind,
 * connect, buffer sizes, close and failure reporting. Each test enlists a pool first, then makes
 * its sockets, connects them directly or through ConnectAsync, and compares socket state,
 * exceptions or captured log text. The helpers at the top start a listener, fetch a stream's local
 * binding and switch the client keep-alive settings. Those settings outlive the configuration
 * object they are read from, so the test that turns them on also turns them off.
 */
#include "lattix/asio/TCPClientSocketAsio.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lattix/asio/systemInt/TCPNativeOptionsImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/FreePort.h"
#include "tests/support/RefusedPort.h"

namespace {

using Lattix::Exception;
using Lattix::Ref;
using Lattix::System::BindingInfo;
using Lattix::System::Stream;
using Lattix::System::TCPBindingInfo;
using Lattix::System::TCPClientSocket;
using Lattix::System::TCPServerSocket;
using OvoTest::ConnectAsync;
using OvoTest::MakeClient;
using OvoTest::Outcome;
using OvoTest::SeenError;

// The listening socket with the port it got; the Ref keeps the listener in place while clients
// connect.
struct Server {
   Ref<TCPServerSocket> socket;
   uint16_t port = 0;
};

Server ListenOnLoopback()
{
   Server server;
   server.socket = OvoTest::MakeServer();
   server.port = OvoTest::ListenOnLoopback(server.socket.Get());
   return server;
}

// Null when the stream has no TCP binding. The cast is made on a reference, so a local binding of
// another type would throw std::bad_cast instead of giving null.
Ref<TCPBindingInfo> LocalOf(Stream* stream)
{
   Ref<BindingInfo> local;
   Ref<BindingInfo> remote;
   if (!stream->GetBindingInfo(typeid(TCPBindingInfo), local, remote)) {
      return nullptr;
   }
   return &dynamic_cast<TCPBindingInfo&>(*local);
}

// Disabling means reading a configuration that sets none of the keep-alive keys, rather than one
// that says "false".
void SetClientKeepAlive(bool enabled)
{
   Ref<Lattix::Service::Config> config = OvoTest::MakePoolConfig({});
   if (enabled) {
      Ref<Lattix::Service::Config::View> root;
      config->GetRootView(root);
      root->Set("lattix/tcpKeepAlive/clientSocket/isEnabled", "true");
      root->Set("lattix/tcpKeepAlive/clientSocket/idleTimeSec", "30");
      root->Set("lattix/tcpKeepAlive/clientSocket/probeTimeSec", "5");
      root->Set("lattix/tcpKeepAlive/clientSocket/probeCount", "3");
   }
   Lattix::System::ReadTCPKeepAliveConfig(config.Get());
}

// The settings are read before both connects, so a difference can come only from the way of
// connecting. The configuration is in seconds and the getters answer in microseconds: 30 becomes
// 30000000 and 5 becomes 5000000, while the probe count stays 3.
TEST(TCPClientSocketAsio, AsyncConnectAppliesTheClientKeepAliveAndConnectDoesNot)
{
   OvoTest::EnlistedPool pool("KA");
   SetClientKeepAlive(true);
   Server server = ListenOnLoopback();
   Ref<TCPClientSocket> async = MakeClient();
   SeenError seen = ConnectAsync(async.Get(), "127.0.0.1", server.port);
   ASSERT_FALSE(seen.failed) << seen.message;
   EXPECT_TRUE(async->IsKeepAliveEnabled());
   EXPECT_EQ(30000000, async->GetKeepAliveIdleTime());
   EXPECT_EQ(5000000, async->GetKeepAliveProbeTime());
   EXPECT_EQ(3, async->GetKeepAliveProbeCount());

   Ref<TCPClientSocket> sync = MakeClient();
   sync->Connect("127.0.0.1", server.port);
   EXPECT_FALSE(sync->IsKeepAliveEnabled()) << "a synchronous connect keeps the system defaults";
   // Sockets connected asynchronously later in this process would otherwise still get the values
   // set above.
   SetClientKeepAlive(false);
   async->Close();
   sync->Close();
   server.socket->Close();
}

TEST(TCPClientSocketAsio, BindChoosesTheLocalEndpoint)
{
   OvoTest::EnlistedPool pool("KB");
   Server server = ListenOnLoopback();
   // Picked beforehand so that the second row can name the same port both as the one to bind and
   // as the one to expect.
   uint16_t localPort = static_cast<uint16_t>(OvoTest::FreePort());
   struct Case {
      const char* name;
      std::string address;
      int32_t port;
      std::string expectedAddress;
      int32_t expectedPort;  // 0: any ephemeral port
   };
   const Case cases[] = {
      {"empty address, negative port: no explicit bind", "", -5, "127.0.0.1", 0},
      {"loopback address and port", "127.0.0.1", localPort, "127.0.0.1", localPort},
   };
   for (const Case& c : cases) {
      Ref<TCPClientSocket> client = MakeClient();
      client->Bind(c.address, c.port);
      client->Connect("127.0.0.1", server.port);
      Ref<TCPBindingInfo> local = LocalOf(client.Get());
      ASSERT_FALSE(local.IsNull()) << c.name;
      EXPECT_EQ(c.expectedAddress, local->GetAddress()) << c.name;
      if (c.expectedPort != 0) {
         EXPECT_EQ(c.expectedPort, local->GetPort()) << c.name;
      } else {
         EXPECT_NE(0, local->GetPort()) << c.name;
      }
      // By now the local endpoint is settled, so a further Bind has to throw, whether or not the
      // first one named an endpoint.
      try {
         client->Bind("127.0.0.1", 0);
         ADD_FAILURE() << c.name << ": Bind after the connect";
      } catch (const Lattix::InvalidStateException& error) {
         EXPECT_EQ(std::string("Invalid state"), error.what());
      }
      client->Close();
   }
}

TEST(TCPClientSocketAsio, BindParsesIpv6BeforeIpv4)
{
   OvoTest::EnlistedPool pool("KC");
   struct Case {
      std::string address;
      bool valid;
   };
   const Case cases[] = {
      {"fe80::1%1", true}, {"::1", true}, {"10.0.0.5", true}, {"", true}, {"not an address", false}, {"10.0.0.300", false},
   };
   for (const Case& c : cases) {
      Ref<TCPClientSocket> client = MakeClient();
      try {
         client->Bind(c.address, 0);
         // Reached only when Bind did not throw, while the handler below expects the opposite, so
         // each row is checked whichever way it goes.
         EXPECT_TRUE(c.valid) << c.address;
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_FALSE(c.valid) << c.address;
         EXPECT_EQ(std::string("Invalid argument"), error.what()) << c.address;
      }
   }
}

TEST(TCPClientSocketAsio, BufferSizesAreSetBeforeTheSetupCallback)
{
   OvoTest::EnlistedPool pool("KG");
   Server server = ListenOnLoopback();
   Ref<TCPClientSocket> client = MakeClient();
   client->SetReceiveBufferSize(65536);
   client->SetSendBufferSize(0);
   // The callback overwrites both values. If it never ran, the -1 left here would fail the receive
   // size check.
   int receiveBuffer = -1;
   int sendBuffer = -1;
   client->SetSocketSetupCallback([&](int32_t handle) {
      socklen_t length = sizeof(receiveBuffer);
      getsockopt(handle, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &length);
      // getsockopt writes the size of its result back into length, so it is set anew before the
      // second call.
      length = sizeof(sendBuffer);
      getsockopt(handle, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length);
      return 0;
   });
   client->Connect("127.0.0.1", server.port);
   // Linux doubles the value asked for and keeps a minimum.
   EXPECT_EQ(2 * 65536, receiveBuffer);
   // The default send size depends on the host's settings, so it is read from a fresh plain socket
   // instead of being written down. A request for 0 is raised to the kernel's minimum, which lies
   // below that default; had the 0 been ignored, the two sizes would be equal.
   int defaultSend = -1;
   int probe = socket(AF_INET, SOCK_STREAM, 0);
   socklen_t length = sizeof(defaultSend);
   getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &defaultSend, &length);
   close(probe);
   EXPECT_LT(sendBuffer, defaultSend) << "a size of 0 is applied, not ignored";
   try {
      client->SetReceiveBufferSize(1024);
      ADD_FAILURE() << "a buffer size set after the connect";
   } catch (const Lattix::InvalidStateException& error) {
      EXPECT_EQ(std::string("Invalid state"), error.what());
   }
   client->Close();
   server.socket->Close();
}

TEST(TCPClientSocketAsio, AnAttemptThatCannotOpenEndsWithItsError)
{
   OvoTest::EnlistedPool pool("KF");
   OvoTest::CapturedLog log;
   Server server = ListenOnLoopback();
   Ref<TCPClientSocket> client = MakeClient();
   // Not an address of this host: the bind in the attempt's open fails.
   client->Bind("192.0.2.1", 0);
   // Bind took the address because its text parses. Whether the host owns it shows only when
   // Connect opens the socket, so the error is expected here and not at the Bind.
   try {
      client->Connect("127.0.0.1", server.port);
      ADD_FAILURE() << "connected from a foreign address";
   } catch (const Lattix::SystemException& error) {
      EXPECT_EQ(EADDRNOTAVAIL, error.GetErrorCode()) << error.what();
   }
   // The error reaches the caller as an exception and the log as one line, not one for each layer
   // it passes.
   EXPECT_EQ(1u, OvoTest::CountOf(log.Text(), "Failed to open socket; ")) << log.Text();
   server.socket->Close();
}

// A caller's throttle decides each failure line of the connect: unset, every
// line goes out as it is; set, only those it lets, after its prefix.
TEST(TCPClientSocketAsio, TheFailureGateDecidesEachFailureLineOfTheConnect)
{
   OvoTest::EnlistedPool pool("KG");
   // None sets no gate at all, while Lets and Refuses set one that answers true or false.
   enum Gate { None, Lets, Refuses };
   enum Failure { Refused, CannotOpen };
   struct Case {
      const char* name;
      Gate gate;
      Failure failure;
      const char* line;  // null: none
   };
   // The bracket and blank that start each expected text pin down what stands right before the
   // message: nothing more without a gate, "[3 times] " with one that lets the line out.
   const Case cases[] = {
      {"no gate, refused", None, Refused, "] Failed to connect; "},
      {"a gate that lets, refused", Lets, Refused, "] [3 times] Failed to connect; "},
      {"a gate that refuses, refused", Refuses, Refused, nullptr},
      {"no gate, cannot open", None, CannotOpen, "] Failed to open socket; "},
      {"a gate that lets, cannot open", Lets, CannotOpen, "] [3 times] Failed to open socket; "},
      {"a gate that refuses, cannot open", Refuses, CannotOpen, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      Ref<TCPClientSocket> client = MakeClient();
      int asked = 0;
      if (c.gate != None) {
         // The prefix is filled in even when the answer is false, so the refusing rows also show
         // that a prefix alone does not bring a line out. The references stay valid because
         // ConnectAsync returns only with the outcome.
         client->SetConnectFailureGate([&asked, &c](std::string& prefix) {
            ++asked;
            prefix = "[3 times] ";
            return c.gate == Lets;
         });
      }
      if (c.failure == CannotOpen) {
         // Not an address of this host: the bind in the attempt's open fails.
         client->Bind("192.0.2.1", 0);
      }
      SeenError seen = ConnectAsync(client.Get(), "127.0.0.1", OvoTest::RefusedPort());
      EXPECT_TRUE(seen.failed);
      const std::string text = log.Text();
      // A failed connect asks the gate once, whatever its answer; a second question would count
      // one failure twice in a caller's throttle.
      EXPECT_EQ(c.gate == None ? 0 : 1, asked) << text;
      if (c.line != nullptr) {
         EXPECT_EQ(1u, OvoTest::CountOf(text, c.line)) << text;
      } else {
         // The shorter text covers both kinds of failure line, so neither may appear under a
         // refusing gate.
         EXPECT_EQ(0u, OvoTest::CountOf(text, "Failed to ")) << text;
      }
   }
}

// Whether the kernel holds a connect in SYN-SENT to the loopback port.
bool HasPendingConnectTo(uint16_t port)
{
   // This table lists the IPv4 sockets, one to a line, with addresses, ports and states in
   // hexadecimal.
   std::ifstream table("/proc/net/tcp");
   std::string line;
   // The first line holds the column titles.
   std::getline(table, line);
   char remote[16];
   std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
   while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, peer, state;
      fields >> slot >> local >> peer >> state;
      // State 02 is SYN-SENT. The peer column is compared, not the local one, so the listener's
      // own entry does not match.
      if (peer == remote && state == "02") {
         return true;
      }
   }
   return false;
}

// Closed while its attempt is pending, and closed again (a stream and the
// stream over it each close it), the socket closes the attempt once: a second
// close would write a failed shutdown of a closed socket each time.
TEST(TCPClientSocketAsio, ASecondCloseOfAPendingConnectClosesTheAttemptOnce)
{
   OvoTest::EnlistedPool pool("KH");
   // A listener whose queue is full: the kernel drops the next connect's SYN.
   int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_LE(0, listener);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
   // Port 0 was asked for, and this call replaces it in address with the port chosen, so the same
   // structure serves for the connect below.
   ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
   // With a backlog of 0 Linux still keeps one finished connection waiting. The queued socket
   // below takes that place and is never accepted, which leaves the client's attempt hanging.
   ASSERT_EQ(0, listen(listener, 0));
   int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_EQ(0, connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address));
   const uint16_t port = ntohs(address.sin_port);

   Ref<TCPClientSocket> client = MakeClient();
   Outcome<SeenError> outcome;
   client->AsyncConnect("127.0.0.1", port, [&outcome](TCPClientSocket*, Exception* exception) {
      outcome.Set(OvoTest::Describe(exception));
   });
   // The close has to meet an attempt that is already in SYN-SENT, so the test waits for the
   // kernel to show it. 10000 polls with pauses of 1 ms allow at least ten seconds.
   bool pending = false;
   for (int poll = 0; poll < 10000 && !pending; ++poll) {
      pending = HasPendingConnectTo(port);
      if (!pending) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   }
   ASSERT_TRUE(pending);
   // Capturing starts only now, so the text holds what is logged from the closes on.
   OvoTest::CapturedLog log;
   client->Close();
   client->Close();
   SeenError seen;
   // The peer never answers, so it is the close that makes the handler run, and it must run with
   // an error rather than stay pending.
   ASSERT_TRUE(outcome.Wait(seen));
   EXPECT_TRUE(seen.failed);
   EXPECT_EQ(0u, OvoTest::CountOf(log.Text(), "Failed to shutdown socket")) << log.Text();
   close(queued);
   close(listener);
}

TEST(TCPClientSocketAsio, HandlerGetsTheSocketAlsoOnFailure)
{
   OvoTest::EnlistedPool pool("KD");
   Ref<TCPClientSocket> client = MakeClient();
   SeenError seen = ConnectAsync(client.Get(), "127.0.0.1", OvoTest::RefusedPort());
   EXPECT_TRUE(seen.failed);
   EXPECT_TRUE(OvoTest::IsType<Lattix::SystemException>(seen)) << seen.type << " " << seen.message;
   // The system's own message is only a part of the text, so it is searched for and not compared
   // as a whole.
   EXPECT_NE(std::string::npos, seen.message.find("Connection refused")) << seen.message;
}

TEST(TCPClientSocketAsio, SecondQueueFormRunsCompletionsThere)
{
   OvoTest::EnlistedPool pool("KE");
   Lattix::System::WorkQueueSpec spec;
   spec.name = "ClientReads";
   // The queue names itself as its completion queue, so the handler below should find itself
   // running on a queue of this name.
   spec.completionQueue = "ClientReads";
   Ref<Lattix::System::WorkQueue> queue;
   pool.Get()->CreateWorkQueue(spec, queue);
   Server server = ListenOnLoopback();
   Ref<TCPClientSocket> client;
   // The factory form that takes a queue is used in place of MakeClient, which ties the socket's
   // completions to that queue.
   Lattix::System::GetSystemFactory()->CreateClientSocket(queue.Get(), client);
   client->Connect("127.0.0.1", server.port);
   Ref<Stream> accepted;
   server.socket->Accept(accepted);
   accepted->Write("x", 1);
   // The read fills byte and the handler sets ranOn after AsyncRead has returned, so both must
   // live until the Wait below is over.
   char byte = 0;
   Outcome<std::string> ranOn;
   client->AsyncRead(&byte, 1, [&](Stream*, Exception*, int32_t) {
      ranOn.Set(pool.Get()->GetCurrentWorkQueue()->GetName());
   });
   std::string name;
   ASSERT_TRUE(ranOn.Wait(name));
   EXPECT_EQ("ClientReads", name);
   accepted->Close();
   client->Close();
   server.socket->Close();
}

} // namespace
