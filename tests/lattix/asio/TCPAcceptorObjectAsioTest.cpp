#include "lattix/main/LogTyped.h"
#include "lattix/asio/TCPAcceptorObjectAsio.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <regex>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/TCPSocketObjectAsio.h"
#include "lattix/main/Exception.h"
#include "tests/lattix/asio/SocketObjectTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;
using Lattix::Ref;
using Lattix::System::TCPSocketObjectAsio;
using OvoTest::Completion;
using OvoTest::PortAcceptor;
using OvoTest::SocketObjectFixture;
using OvoTest::tcp;

TEST(TCPAcceptorObjectAsio, OpenSetsTheListeningOptionsOfItsFamily)
{
   OvoTest::RaisedLogLevel io(Lattix::System::GetIoLogger(), 7);
   SocketObjectFixture fixture;
   struct Case {
      const char* name;
      tcp::endpoint endpoint;
   };
   const Case cases[] = {
      {"IPv4", tcp::endpoint(address_v4::loopback(), 0)},
      {"IPv6", tcp::endpoint(make_address("::1"), 0)},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      Ref<PortAcceptor> acceptor(new PortAcceptor(fixture.GetIoContext(), c.endpoint));
      acceptor->Open();
      int handle = acceptor->GetHandle();
      EXPECT_EQ(1, OvoTest::GetIntOption(handle, SOL_SOCKET, SO_REUSEADDR)) << c.name;
      EXPECT_EQ(1, OvoTest::GetIntOption(handle, IPPROTO_TCP, TCP_NODELAY)) << c.name;
      bool v6 = c.endpoint.address().is_v6();
      if (v6) {
         EXPECT_EQ(1, OvoTest::GetIntOption(handle, IPPROTO_IPV6, IPV6_V6ONLY)) << c.name;
      }
      std::string text = log.Text();
      EXPECT_NE(std::string::npos, text.find("set_option; <acceptor p:0x")) << text;
      EXPECT_NE(std::string::npos, text.find("'reuse_address'")) << text;
      EXPECT_EQ(v6, text.find("set_option 'v6_only'; <acceptor") != std::string::npos) << text;
      acceptor->Close();
   }
}

TEST(TCPAcceptorObjectAsio, DescribesItselfWithTheEndpointItListensOn)
{
   SocketObjectFixture fixture;
   Ref<PortAcceptor> acceptor(new PortAcceptor(fixture.GetIoContext(), tcp::endpoint(address_v4::loopback(), 0)));
   acceptor->Open();
   std::string prefix = "<acceptor p:0x[0-9a-f]{16}, h:" + std::to_string(acceptor->GetHandle());
   std::string opened = acceptor->ToString();
   EXPECT_TRUE(std::regex_match(opened, std::regex(prefix + ", <TCP '127\\.0\\.0\\.1 : 0'>>"))) << opened;

   // Port 0 becomes the port the system chose, also after the close.
   acceptor->BindAndListen();
   std::string port = std::to_string(acceptor->GetBoundPort());
   std::string listening = acceptor->ToString();
   EXPECT_TRUE(std::regex_match(listening, std::regex(prefix + ", <TCP '127\\.0\\.0\\.1 : " + port + "'>>")))
      << listening;
   Ref<Lattix::System::BindingInfo> binding;
   acceptor->GetBindingInfo(binding);
   EXPECT_EQ(acceptor->GetBoundPort(), dynamic_cast<Lattix::System::TCPBindingInfo&>(*binding).GetPort());
   acceptor->Close();
   std::string closed = acceptor->ToString();
   EXPECT_NE(std::string::npos, closed.find(", h:-1, <TCP '127.0.0.1 : " + port + "'>>")) << closed;
}

TEST(TCPAcceptorObjectAsio, BindingAPortInUseFailsInBind)
{
   SocketObjectFixture fixture;
   Ref<PortAcceptor> second(new PortAcceptor(fixture.GetIoContext(), fixture.GetListenEndpoint()));
   second->Open();
   try {
      second->BindAndListen();
      ADD_FAILURE() << "the port is in use";
   } catch (const boost::system::system_error& error) {
      EXPECT_EQ(boost::asio::error::address_in_use, error.code());
      EXPECT_EQ(0, std::string(error.what()).find("bind")) << error.what();
   }
   second->Close();
}

TEST(TCPAcceptorObjectAsio, AcceptIntoAnOpenPeerFailsWithoutTouchingTheListeningSocket)
{
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> openPeer(
      new TCPSocketObjectAsio(fixture.GetIoContext(), tcp::endpoint(), fixture.GetListenEndpoint()));
   openPeer->Open();
   Completion refused;
   fixture.GetAcceptor()->AsyncAccept(openPeer.Get(), refused.WaitHandler());
   ASSERT_TRUE(refused.Wait());
   EXPECT_EQ(boost::asio::error::already_open, refused.error);

   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
   fixture.Connect(client, server);
   EXPECT_FALSE(fixture.lastAcceptError);
   EXPECT_FALSE(fixture.lastConnectError);
   EXPECT_TRUE(server->IsOpen());
}

TEST(TCPAcceptorObjectAsio, CloseEndsAPendingAcceptWithOperationAborted)
{
   SocketObjectFixture fixture;
   Ref<TCPSocketObjectAsio> peer(new TCPSocketObjectAsio(fixture.GetIoContext(), tcp::v4()));
   Completion accepted;
   fixture.GetAcceptor()->AsyncAccept(peer.Get(), accepted.WaitHandler());
   OvoTest::CapturedLog log;
   fixture.GetAcceptor()->Close();
   ASSERT_TRUE(accepted.Wait());
   EXPECT_EQ(boost::asio::error::operation_aborted, accepted.error);
   EXPECT_FALSE(peer->IsOpen());
   EXPECT_EQ(std::string::npos, log.Text().find("Failed to close server socket")) << log.Text();
}

TEST(TCPAcceptorObjectAsio, RefusesAPeerOfAnotherKind)
{
   SocketObjectFixture fixture;
   EXPECT_THROW(fixture.GetAcceptor()->AsyncAccept(nullptr, [](const boost::system::error_code&) {}),
                Lattix::InvalidArgumentException);
}

TEST(TCPAcceptorObjectAsio, RawOptionsReportTheSystemResult)
{
   SocketObjectFixture fixture;
   PortAcceptor* acceptor = fixture.GetAcceptor();
   int size = 65536;
   EXPECT_EQ(0, acceptor->SetNativeOption(SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)));
   EXPECT_EQ(2 * size, OvoTest::GetIntOption(acceptor->GetHandle(), SOL_SOCKET, SO_RCVBUF));
   errno = 0;
   EXPECT_EQ(-1, acceptor->SetNativeOption(SOL_SOCKET, SO_RCVBUF, &size, 1));
   EXPECT_EQ(EINVAL, errno);
   acceptor->SetSendBufferSize(32768);
   EXPECT_EQ(65536, OvoTest::GetIntOption(acceptor->GetHandle(), SOL_SOCKET, SO_SNDBUF));
}

} // namespace
