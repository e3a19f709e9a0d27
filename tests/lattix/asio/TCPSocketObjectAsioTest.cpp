/*
 * Exercises a TCP socket object against real loopback sockets and checks what each call did
 * through kernel socket options, reported endpoints, error codes and captured log text. A fixture
 * supplies the io context and the listening endpoint. Asynchronous connects end in a Completion,
 * whose Wait has to succeed before its error means anything. The cases take the socket through
 * open, connect, shutdown and close, including a second open, a refused connect and a connect that
 * can get no descriptor.
 */
#include "lattix/main/LogTyped.h"
#include "lattix/asio/TCPSocketObjectAsio.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/TCPBindingInfoAsio.h"
#include "tests/lattix/asio/SocketObjectTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;
using Lattix::Ref;
using Lattix::System::BindingInfo;
using Lattix::System::TCPBindingInfo;
using Lattix::System::TCPSocketObjectAsio;
using OvoTest::Completion;
using OvoTest::SocketObjectFixture;
using OvoTest::tcp;

struct Endpoints {
   std::string local;
   std::string remote;
};

// Reduces both ends to text, so that results taken before and after a close can be compared.
// GetBindingInfo has to set the type, since it is dereferenced right after the call.
Endpoints Describe(TCPSocketObjectAsio* socket)
{
   const std::type_info* type = nullptr;
   Ref<BindingInfo> local;
   Ref<BindingInfo> remote;
   socket->GetBindingInfo(type, local, remote);
   EXPECT_TRUE(*type == typeid(TCPBindingInfo));
   return {local->ToString(), remote->ToString()};
}

TEST(TCPSocketObjectAsio, OpenBindsOnlyToALocalEndpointThatIsNotTheDefault)
{
   SocketObjectFixture fixture;
   struct Case {
      const char* name;
      tcp::endpoint local;
      bool bound;
   };
   const Case cases[] = {
      {"default", tcp::endpoint(), false},
      {"IPv4 loopback, port 0", tcp::endpoint(address_v4::loopback(), 0), true},
   };
   for (const Case& c : cases) {
      Ref<TCPSocketObjectAsio> socket(
         new TCPSocketObjectAsio(fixture.GetIoContext(), c.local, fixture.GetListenEndpoint()));
      socket->Open();
      std::string local = Describe(socket.Get()).local;
      EXPECT_EQ(c.bound, local != "<TCP '0.0.0.0 : 0'>") << c.name << ": " << local;
      EXPECT_EQ(1, OvoTest::GetIntOption(socket->GetNativeHandle(), IPPROTO_TCP, TCP_NODELAY)) << c.name;
      // Opening twice is asio's "already open".
      try {
         socket->Open();
         ADD_FAILURE() << c.name;
      } catch (const boost::system::system_error& error) {
         EXPECT_EQ(boost::asio::error::already_open, error.code()) << c.name;
      }
      socket->Close();
   }
}

TEST(TCPSocketObjectAsio, ConnectMakesTheSocketNonBlockingAndReportsBothEnds)
{
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
   fixture.Connect(client, server);
   ASSERT_FALSE(fixture.lastConnectError);
   ASSERT_FALSE(fixture.lastAcceptError);
   Endpoints clientEnds = Describe(client.Get());
   Endpoints serverEnds = Describe(server.Get());
   // The two sockets see one connection from opposite sides, so their ends must match crosswise.
   EXPECT_EQ(clientEnds.local, serverEnds.remote);
   EXPECT_EQ(clientEnds.remote, serverEnds.local);
   EXPECT_EQ("<TCP '127.0.0.1 : " + std::to_string(fixture.GetListenEndpoint().port()) + "'>", clientEnds.remote);
   // Connected without Open: no bind, and no no-delay either.
   EXPECT_EQ(0, OvoTest::GetIntOption(client->GetNativeHandle(), IPPROTO_TCP, TCP_NODELAY));

   // After the close the ends stay those of the connection.
   client->Close();
   // The descriptor is gone by now and has no endpoints to query, so the socket object must have
   // kept them itself.
   Endpoints closed = Describe(client.Get());
   EXPECT_EQ(clientEnds.local, closed.local);
   EXPECT_EQ(clientEnds.remote, closed.remote);
}

TEST(TCPSocketObjectAsio, ARefusedConnectReportsItAndLeavesTheSocketOpen)
{
   SocketObjectFixture fixture;
   // A bound port without a listener refuses connections.
   boost::asio::ip::tcp::socket unused(fixture.GetIoContext(), tcp::endpoint(address_v4::loopback(), 0));
   // The helper socket has to stay in scope until the connect has ended: it holds the port, so
   // that no other process can start listening there. Its local_endpoint gives the port that the
   // kernel chose for port 0.
   Ref<TCPSocketObjectAsio> socket(
      new TCPSocketObjectAsio(fixture.GetIoContext(), tcp::endpoint(), unused.local_endpoint()));
   socket->Open();
   Completion connected;
   socket->AsyncConnect(connected.WaitHandler());
   ASSERT_TRUE(connected.Wait());
   EXPECT_EQ(boost::asio::error::connection_refused, connected.error);
   EXPECT_TRUE(socket->IsOpen());
}

TEST(TCPSocketObjectAsio, ConnectOfAClosedSocketOpensOneOfTheRemoteFamily)
{
   // Listening on ::1 needs IPv6 loopback on the host. The client is not opened first, so the
   // connect itself has to pick the address family.
   SocketObjectFixture fixture(tcp::endpoint(make_address("::1"), 0));
   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
   fixture.Connect(client, server);
   ASSERT_FALSE(fixture.lastConnectError) << fixture.lastConnectError.message();
   Endpoints ends = Describe(client.Get());
   // Position 0 makes this a prefix check, because the client's own port is not known in advance.
   EXPECT_EQ(0u, ends.local.find("<TCP '::1 : ")) << ends.local;
   EXPECT_EQ("<TCP '::1 : " + std::to_string(fixture.GetListenEndpoint().port()) + "'>", ends.remote);
}

TEST(TCPSocketObjectAsio, AFailedOpenInConnectStillCompletesOnAnIoThread)
{
#if defined(__SANITIZE_ADDRESS__)
   // The sanitizers' type checks need descriptors of their own.
   GTEST_SKIP() << "no descriptors left for the sanitizer";
#endif
   // The fixture and the socket object are built before the limit drops, so that only the connect
   // runs out of descriptors.
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> socket(
      new TCPSocketObjectAsio(fixture.GetIoContext(), tcp::endpoint(), fixture.GetListenEndpoint()));
   // No descriptor left for the socket: the lowest free one is above the limit.
   struct rlimit saved;
   ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
   // dup returns the lowest free descriptor, and the limit is one above the highest number
   // allowed. If dup gives 9, then 0 to 8 are in use, and a limit of 9 leaves no number for a new
   // socket. Descriptor 0 must be open for this to work.
   int lowestFree = ::dup(0);
   ASSERT_GE(lowestFree, 0);
   ::close(lowestFree);
   // Only the soft limit changes; the hard limit stays, so the saved value can be restored without
   // privileges.
   struct rlimit lowered = saved;
   lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
   ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
   Completion connected;
   int64_t caller = OvoTest::CurrentThreadId();
   std::atomic<int64_t> handlerThread(0);
   socket->AsyncConnect([&](const boost::system::error_code& error) {
      // Stored before the completion is signalled, so the test thread finds the id set once Wait
      // returns.
      handlerThread = OvoTest::CurrentThreadId();
      connected.WaitHandler()(error);
   });
   // The result is kept and asserted later: an ASSERT here would leave the test with the whole
   // process still short of descriptors.
   bool done = connected.Wait();
   ::setrlimit(RLIMIT_NOFILE, &saved);
   ASSERT_TRUE(done);
   EXPECT_EQ(boost::system::error_code(EMFILE, boost::system::system_category()), connected.error);
   EXPECT_NE(caller, handlerThread);
   EXPECT_FALSE(socket->IsOpen());
}

TEST(TCPSocketObjectAsio, CloseShutsDownAndLogsOnlyRealShutdownFailures)
{
   OvoTest::RaisedLogLevel io(Lattix::System::GetIoLogger(), 7);
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> socket(
      new TCPSocketObjectAsio(fixture.GetIoContext(), tcp::endpoint(), fixture.GetListenEndpoint()));
   socket->Open();
   {
      // Never connected: ENOTCONN, nothing to report.
      OvoTest::CapturedLog log;
      socket->Close();
      EXPECT_NE(std::string::npos, log.Text().find("shutdown; <io_obj p:0x")) << log.Text();
      EXPECT_EQ(std::string::npos, log.Text().find("Failed to")) << log.Text();
   }
   {
      // Closed: EBADF, logged at info, and the close itself stays silent.
      OvoTest::CapturedLog log;
      socket->Close();
      std::string text = log.Text();
      EXPECT_NE(std::string::npos, text.find("Failed to shutdown socket; <io_obj p:0x")) << text;
      EXPECT_NE(std::string::npos, text.find(", h:-1, ")) << text;
      EXPECT_EQ(std::string::npos, text.find("Failed to close")) << text;
   }

   // A connected socket's peer sees the end of the stream.
   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
   fixture.Connect(client, server);
   // Created after the connect, so that it holds only what the close writes.
   OvoTest::CapturedLog log;
   client->Close();
   EXPECT_EQ(std::string::npos, log.Text().find("Failed to")) << log.Text();
   char byte;
   // ReadSome reports the end of the stream by throwing, not by returning zero bytes.
   EXPECT_THROW(server->ReadSome(boost::asio::buffer(&byte, 1)), boost::system::system_error);
}

TEST(TCPSocketObjectAsio, BufferSizesReachTheSocket)
{
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> socket(
      new TCPSocketObjectAsio(fixture.GetIoContext(), tcp::endpoint(), fixture.GetListenEndpoint()));
   socket->Open();
   // The sizes must stay within the system's maximum for socket buffers, since Linux cuts larger
   // requests down before doubling them.
   socket->SetReceiveBufferSize(32768);
   socket->SetSendBufferSize(65536);
   // Linux doubles the value for its bookkeeping.
   EXPECT_EQ(65536, OvoTest::GetIntOption(socket->GetNativeHandle(), SOL_SOCKET, SO_RCVBUF));
   EXPECT_EQ(131072, OvoTest::GetIntOption(socket->GetNativeHandle(), SOL_SOCKET, SO_SNDBUF));
   socket->Close();
   try {
      socket->SetReceiveBufferSize(1024);
      ADD_FAILURE() << "closed socket";
   } catch (const boost::system::system_error& error) {
      EXPECT_EQ(boost::asio::error::bad_descriptor, error.code());
   }
}

} // namespace
