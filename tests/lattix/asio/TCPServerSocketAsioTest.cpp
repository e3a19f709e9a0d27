/*
 * Checks listening sockets from the caller's side: listening, the reported binding, accepting,
 * closing, and the keep-alive passed on to accepted streams. The usual order is make, listen,
 * accept, close, and several tests break it on purpose to see which exception comes back. Results
 * of asynchronous accepts go from the handler into an Outcome, and the test thread waits on that
 * before it looks at the error or the stream. Two tests change state that outlives their sockets,
 * the IO log level and the server keep-alive settings, and put it back near their end.
 */
#include "lattix/asio/TCPServerSocketAsio.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lattix/asio/TCPBindingInfoAsio.h"
#include "lattix/asio/systemInt/TCPNativeOptionsImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"
#include "lattix/system/TCPNativeOptions.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/FreePort.h"

namespace {

using Lattix::Exception;
using Lattix::Ref;
using Lattix::System::BindingInfo;
using Lattix::System::ServerSocket;
using Lattix::System::Stream;
using Lattix::System::TCPBindingInfo;
using Lattix::System::TCPClientSocket;
using Lattix::System::TCPServerSocket;
using OvoTest::Accepted;
using OvoTest::AcceptInto;
using OvoTest::ListenOnLoopback;
using OvoTest::MakeClient;
using OvoTest::MakeServer;
using OvoTest::Outcome;
using OvoTest::SeenError;

// Null as long as the server has no acceptor, both before Listen and after a Listen that failed.
Ref<TCPBindingInfo> LocalBinding(TCPServerSocket* server)
{
   Ref<TCPBindingInfo> binding;
   server->GetLocalBinding(binding);
   return binding;
}

// Gives an empty string for a stream without a TCP binding, so that the comparison of addresses
// fails with a readable difference.
std::string RemoteAddress(Stream* stream)
{
   Ref<BindingInfo> local;
   Ref<BindingInfo> remote;
   if (!stream->GetBindingInfo(typeid(TCPBindingInfo), local, remote)) {
      return "";
   }
   return dynamic_cast<TCPBindingInfo&>(*remote).GetAddress();
}

TEST(TCPServerSocketAsio, ListensOnceOnAnEphemeralPort)
{
   OvoTest::EnlistedPool pool("SA");
   Ref<TCPServerSocket> server = MakeServer();
   // Starts out set, so the check below shows that GetLocalBinding clears the reference and does
   // not merely leave it alone.
   Ref<TCPBindingInfo> before(new Lattix::System::TCPBindingInfoAsio(boost::asio::ip::tcp::endpoint()));
   server->GetLocalBinding(before);
   EXPECT_TRUE(before.IsNull()) << "no binding before Listen";
   // Before Listen there is no acceptor to apply a size to. The same setter is accepted further
   // down, once Listen has run.
   try {
      server->SetSendBufferSize(4096);
      ADD_FAILURE() << "buffer size set on an unbound server";
   } catch (const Lattix::InvalidStateException& error) {
      EXPECT_EQ(std::string("TCP server socket not bound"), error.what());
   }

   server->Listen("127.0.0.1", 0);
   Ref<TCPBindingInfo> binding = LocalBinding(server.Get());
   ASSERT_FALSE(binding.IsNull());
   EXPECT_EQ("127.0.0.1", binding->GetAddress());
   EXPECT_NE(0, binding->GetPort());
   // The pointer and the handle change from run to run, so the pattern fixes the layout of the
   // text and leaves their values open.
   EXPECT_TRUE(std::regex_match(server->ToString(), std::regex("<server <acceptor p:0x[0-9a-f]+, h:[0-9]+, .*>, >")))
      << server->ToString();
   server->SetSendBufferSize(65536);
   server->SetReceiveBufferSize(65536);
   int on = 1;
   EXPECT_EQ(0, server->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)));

   // Port 0 asks for some free port, so this refusal cannot stem from a port clash; it comes from
   // the server already listening.
   try {
      server->Listen("127.0.0.1", 0);
      ADD_FAILURE() << "a second Listen succeeded";
   } catch (const Lattix::AlreadyInitializedException& error) {
      EXPECT_EQ(std::string("Already initialized"), error.what());
   }
   server->Close();
}

TEST(TCPServerSocketAsio, PortInUseIsAResourceInUse)
{
   OvoTest::EnlistedPool pool("SB");
   Ref<TCPServerSocket> first = MakeServer();
   // The first server stays open to the end of the test, which keeps the port taken while the
   // second one tries it.
   uint16_t port = ListenOnLoopback(first.Get());
   Ref<TCPServerSocket> second = MakeServer();
   try {
      second->Listen("127.0.0.1", port);
      ADD_FAILURE() << "two listeners on one port";
   } catch (const Lattix::ResourceInUseException& error) {
      // A position of 0 means that the message starts with the acceptor's description, so the
      // reader learns which acceptor failed.
      EXPECT_EQ(0, std::string(error.what()).find("<acceptor p:0x")) << error.what();
   }
   EXPECT_TRUE(LocalBinding(second.Get()).IsNull()) << "a failed Listen keeps no acceptor";
   first->Close();
}

TEST(TCPServerSocketAsio, LocalhostListensOnTheResolvedLoopbackAddresses)
{
   OvoTest::EnlistedPool pool("SL");
   // The machine's own answers decide which loopback addresses "localhost" has.
   std::set<std::string> expected;
   // Each family is asked on its own, and one for which the name has no answer adds nothing, so
   // the test adapts to hosts with a single family.
   for (int family : {AF_INET, AF_INET6}) {
      addrinfo hints{};
      hints.ai_family = family;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_PASSIVE;
      addrinfo* results = nullptr;
      if (getaddrinfo("localhost", "0", &hints, &results) != 0) {
         continue;
      }
      for (addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
         char text[64] = {};
         getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
         std::string address = text;
         if (address == "::1" || address.compare(0, 4, "127.") == 0) {
            expected.insert(address);
         }
      }
      freeaddrinfo(results);
   }
   ASSERT_FALSE(expected.empty());
   // A port known beforehand rather than 0, so that the reported binding can be compared with an
   // exact number.
   uint16_t port = static_cast<uint16_t>(OvoTest::FreePort());
   Ref<TCPServerSocket> server = MakeServer();
   // The mixed-case spelling must lead to the same addresses as the lower-case name resolved
   // above.
   server->Listen("LocalHost", port);
   std::string description = server->ToString();
   EXPECT_EQ(expected.size(), OvoTest::CountOf(description, "<acceptor")) << description;
   Ref<TCPBindingInfo> binding = LocalBinding(server.Get());
   EXPECT_EQ(expected.count("::1") != 0 ? "::1" : *expected.begin(), binding->GetAddress());
   EXPECT_EQ(port, binding->GetPort());
   server->Close();
}

// Needs a host with IPv4 and IPv6: the wildcard listen makes one acceptor per family.
TEST(TCPServerSocketAsio, ConnectionsOfBothAcceptorsReachOneAcceptEach)
{
   OvoTest::EnlistedPool pool("SC");
   Lattix::Service::Logger* ioLogger = Lattix::System::GetIoLogger();
   int32_t oldLevel = ioLogger->level;
   // The accept trace lines counted below need this level to reach the log; the old one is kept
   // for the end of the test.
   ioLogger->level = Lattix::Service::LOG_TRIVIA;
   OvoTest::CapturedLog log;
   uint16_t port = static_cast<uint16_t>(OvoTest::FreePort());
   // A serial queue of the server's: its accept completions run one after the other there.
   Lattix::System::WorkQueueSpec spec;
   spec.name = "Accepts";
   spec.completionQueue = "Accepts";
   Ref<Lattix::System::WorkQueue> accepts;
   pool.Get()->CreateSerialWorkQueue(spec, accepts);
   Ref<TCPServerSocket> server;
   Outcome<std::string> listened;
   // The server is made and told to listen from within an item of the queue, so that this queue
   // becomes the one its completions run on. An exception could not reach the test thread from
   // there, so its text is handed over, and an empty text stands for success.
   accepts->Post([&]() {
      server = MakeServer();
      try {
         server->Listen("", port);
         listened.Set("");
      } catch (const Exception& error) {
         listened.Set(error.what());
      }
   });
   std::string listenError;
   ASSERT_TRUE(listened.Wait(listenError));
   ASSERT_EQ("", listenError);
   ASSERT_EQ(2u, OvoTest::CountOf(server->ToString(), "<acceptor")) << server->ToString();
   EXPECT_EQ("::", LocalBinding(server.Get())->GetAddress()) << "the IPv6 acceptor reports the binding";

   Outcome<Accepted> first;
   // One accept by the caller starts an accept on each of the two acceptors. Both clients can
   // therefore be taken although only one handler is waiting.
   AcceptInto(server.Get(), first);
   Ref<TCPClientSocket> client4 = MakeClient();
   Ref<TCPClientSocket> client6 = MakeClient();
   client4->Connect("127.0.0.1", port);
   client6->Connect("::1", port);
   Accepted seen;
   ASSERT_TRUE(first.Wait(seen));
   EXPECT_FALSE(seen.error.failed) << seen.error.message;
   // The other acceptor's connection completes without a pending accept and waits.
   ASSERT_TRUE(OvoTest::WaitUntil([&]() { return OvoTest::CountOf(log.Text(), "AsyncAccept done; ") == 2; }))
      << log.Text();
   // Once an item posted after the second completion has run, that completion has queued its connection.
   Outcome<bool> drained;
   accepts->Post([&]() { drained.Set(true); });
   bool passed = false;
   ASSERT_TRUE(drained.Wait(passed));
   // Still the two starts that belong to the one accept above, so delivering the first connection
   // has not started another round.
   EXPECT_EQ(2u, OvoTest::CountOf(log.Text(), "AsyncAccept;  "));
   Outcome<Accepted> second;
   AcceptInto(server.Get(), second);
   Accepted queued;
   ASSERT_TRUE(second.Wait(queued));
   EXPECT_FALSE(queued.error.failed) << queued.error.message;
   EXPECT_EQ(2u, OvoTest::CountOf(log.Text(), "AsyncAccept;  ")) << "a queued connection is delivered without new accepts";
   std::set<std::string> peers = {RemoteAddress(seen.stream.Get()), RemoteAddress(queued.stream.Get())};
   EXPECT_EQ((std::set<std::string>{"127.0.0.1", "::1"}), peers);
   ioLogger->level = oldLevel;
   seen.stream->Close();
   queued.stream->Close();
   client4->Close();
   client6->Close();
   server->Close();
}

TEST(TCPServerSocketAsio, CloseCancelsThePendingAcceptForGood)
{
   OvoTest::EnlistedPool pool("SD");
   Ref<TCPServerSocket> server = MakeServer();
   server->Listen("127.0.0.1", 0);
   Outcome<Accepted> pending;
   AcceptInto(server.Get(), pending);
   // Only one accept may be pending at a time. The second is turned down through its own handler,
   // and the first stays pending, as its cancellation further down shows.
   Outcome<Accepted> twice;
   AcceptInto(server.Get(), twice);
   Accepted seen;
   ASSERT_TRUE(twice.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::InProgressException>(seen.error)) << seen.error.type;
   EXPECT_EQ("Operation is already in progress", seen.error.message);

   server->Close();
   ASSERT_TRUE(pending.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::CanceledException>(seen.error)) << seen.error.type;
   EXPECT_EQ("Operation was canceled", seen.error.message);
   EXPECT_TRUE(seen.stream.IsNull());

   // An accept begun after the close gets a different error from the one the close interrupted:
   // invalid state, not canceled.
   Outcome<Accepted> after;
   AcceptInto(server.Get(), after);
   ASSERT_TRUE(after.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::InvalidStateException>(seen.error)) << seen.error.type;
   EXPECT_EQ("Invalid state", seen.error.message);
}

TEST(TCPServerSocketAsio, AcceptExCallsTheAcceptHandlerFirst)
{
   OvoTest::EnlistedPool pool("SE");
   Ref<TCPServerSocket> server = MakeServer();
   server->Listen("127.0.0.1", 0);
   // Both handlers write to the same Outcome, and the second argument of Wait picks a result by
   // its order of arrival, so 0 and 1 show which handler ran first.
   Outcome<std::string> order;
   server->AsyncAcceptEx(
      [&](ServerSocket* socket, Exception* exception) {
         order.Set(std::string("accept ") + (socket == server.Get() ? "self " : "other ") +
                   OvoTest::Describe(exception).message);
      },
      [&](Stream* stream, Exception* exception) {
         order.Set(std::string("stream ") + (stream == nullptr ? "null " : "set ") +
                   OvoTest::Describe(exception).message);
      });
   // No client ever connects; the close is what ends the accept and makes both handlers run with
   // the same error.
   server->Close();
   std::string line;
   ASSERT_TRUE(order.Wait(line, 0));
   EXPECT_EQ("accept self Operation was canceled", line);
   ASSERT_TRUE(order.Wait(line, 1));
   EXPECT_EQ("stream null Operation was canceled", line);
}

TEST(TCPServerSocketAsio, ReadsAfterThePeerClosedEndWithoutError)
{
   OvoTest::EnlistedPool pool("SF");
   Ref<TCPServerSocket> server = MakeServer();
   uint16_t port = ListenOnLoopback(server.Get());
   struct Case {
      const char* name;
      bool async;
   };
   const Case cases[] = {{"Read", false}, {"AsyncRead", true}};
   for (const Case& c : cases) {
      Ref<TCPClientSocket> client = MakeClient();
      client->Connect("127.0.0.1", port);
      Ref<Stream> accepted;
      server->Accept(accepted);
      ASSERT_FALSE(accepted.IsNull()) << c.name;
      client->Write("last", 4);
      // The client closes while its four bytes may still be unread. They must arrive before the
      // end does: the first read gives 4 and the next gives 0.
      client->Close();
      char buffer[16] = {};
      ASSERT_EQ(4, accepted->Read(buffer, sizeof(buffer))) << c.name;
      if (!c.async) {
         EXPECT_EQ(0, accepted->Read(buffer, sizeof(buffer))) << c.name;
      } else {
         Outcome<std::pair<SeenError, int32_t>> outcome;
         // The end of the stream is reported as 0 bytes without an exception, just as in the
         // synchronous row.
         accepted->AsyncRead(buffer, sizeof(buffer), [&](Stream*, Exception* exception, int32_t bytes) {
            outcome.Set({OvoTest::Describe(exception), bytes});
         });
         std::pair<SeenError, int32_t> seen;
         ASSERT_TRUE(outcome.Wait(seen)) << c.name;
         EXPECT_FALSE(seen.first.failed) << seen.first.message;
         EXPECT_EQ(0, seen.second);
      }
      accepted->Close();
   }
   server->Close();
}

TEST(TCPServerSocketAsio, AcceptedStreamsGetTheServerKeepAlive)
{
   OvoTest::EnlistedPool pool("SK");
   // The settings are read before the server is made. Seconds become microseconds in the getters,
   // so 60 reads back as 60000000 and 10 as 10000000.
   Ref<Lattix::Service::Config> config = OvoTest::MakePoolConfig({});
   Ref<Lattix::Service::Config::View> root;
   config->GetRootView(root);
   root->Set("lattix/tcpKeepAlive/serverSocket/isEnabled", "true");
   root->Set("lattix/tcpKeepAlive/serverSocket/idleTimeSec", "60");
   root->Set("lattix/tcpKeepAlive/serverSocket/probeTimeSec", "10");
   root->Set("lattix/tcpKeepAlive/serverSocket/probeCount", "5");
   Lattix::System::ReadTCPKeepAliveConfig(config.Get());
   Ref<TCPServerSocket> server = MakeServer();
   uint16_t port = ListenOnLoopback(server.Get());
   Ref<TCPClientSocket> client = MakeClient();
   client->Connect("127.0.0.1", port);
   Ref<Stream> accepted;
   server->Accept(accepted);
   // The options are not reachable through Stream itself, so the accepted object is asked whether
   // it also implements them; null means that it does not.
   auto* options = dynamic_cast<Lattix::System::TCPNativeOptions*>(accepted.Get());
   ASSERT_NE(nullptr, options);
   EXPECT_TRUE(options->IsKeepAliveEnabled());
   EXPECT_EQ(60000000, options->GetKeepAliveIdleTime());
   EXPECT_EQ(10000000, options->GetKeepAliveProbeTime());
   EXPECT_EQ(5, options->GetKeepAliveProbeCount());
   // Reading a configuration without these keys takes the settings back for the tests that follow
   // in this process.
   Lattix::System::ReadTCPKeepAliveConfig(OvoTest::MakePoolConfig({}).Get());
   accepted->Close();
   client->Close();
   server->Close();
}

} // namespace
