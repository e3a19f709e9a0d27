/*
 * Checks which of the offered addresses GenericServerSocket listens on and what an accepted stream
 * delivers. The first test feeds Listen from a fixed list, through a resolver that hands over an
 * acceptor, a socket factory and a priority per endpoint. The second uses the regular TCP resolver
 * and sends data through a real client. Both ask the server for its binding after Listen, and both
 * cancel the pending accepts before the server goes away.
 */
#include "lattix/asio/GenericServerSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "lattix/asio/TCPAcceptorObjectAsio.h"
#include "lattix/asio/TCPAddressResolver.h"
#include "lattix/main/Exception.h"
#include "tests/lattix/asio/TcpTestSupport.h"

namespace {

using boost::asio::ip::tcp;
using Lattix::Ref;
using Lattix::System::GenericServerSocket;

// Hands out one acceptor per given endpoint, IPv6 ones with the higher priority.
class FixedAcceptorResolver : public Lattix::System::SocketAddressResolver, public Lattix::ObjectImpl {
public:
   // The io context is kept by reference, so the pool it comes from must outlive the resolver. The
   // tests create the pool first for that reason.
   FixedAcceptorResolver(boost::asio::io_context& ioContext, std::vector<tcp::endpoint> endpoints)
      : ioContext_(ioContext), endpoints_(std::move(endpoints))
   {
   }

   std::string ToString() const override { return "<acceptor list>"; }
   // Rewinds the list, so the same resolver can be listened on again from its first endpoint.
   void Resolve() override { next_ = 0; }
   // The handler is dropped without a call, so this resolver suits a synchronous Listen only.
   void AsyncResolve(const ResolveHandler&) override {}
   bool GetNextSocket(Lattix::System::BindingInfo*, Ref<Lattix::System::StreamSocketObject>&) override
   {
      return false;
   }
   bool GetNextAcceptor(Ref<Lattix::System::SocketAcceptorObject>& out, SocketFactory& socketFactory,
                        int32_t& priority) override
   {
      // False ends the enumeration; with an empty list that is the first answer.
      if (next_ >= endpoints_.size()) {
         return false;
      }
      const tcp::endpoint& endpoint = endpoints_[next_++];
      out = new Lattix::System::TCPAcceptorObjectAsio(ioContext_, endpoint);
      // The factory gets the endpoint's own protocol, so that the sockets it makes match the
      // address family of their acceptor.
      socketFactory = Lattix::System::MakeTcpSocketFactory(ioContext_, endpoint.protocol());
      priority = endpoint.address().is_v6() ? 10 : 1;
      return true;
   }
   void Cancel() override {}

private:
   boost::asio::io_context& ioContext_;
   std::vector<tcp::endpoint> endpoints_;
   size_t next_ = 0;
};

// Port 0 lets the kernel choose, so the cases cannot collide with a port already in use.
tcp::endpoint At(const char* address)
{
   return tcp::endpoint(boost::asio::ip::make_address(address), 0);
}

// 192.0.2.1 and 2001:db8::1 are documentation addresses no host of the tests has.
TEST(GenericServerSocket, ListenSkipsUnavailableAddressesAndFailsWithoutAny)
{
   OvoTest::EnlistedPool pool("GA");
   struct Case {
      const char* name;
      std::vector<tcp::endpoint> endpoints;
      size_t acceptors;
      std::string failure;
   };
   const Case cases[] = {
      {"one of two available", {At("2001:db8::1"), At("127.0.0.1")}, 1, ""},
      {"both available", {At("127.0.0.1"), At("::1")}, 2, ""},
      {"none available", {At("192.0.2.1"), At("2001:db8::1")}, 0, "Cannot assign requested address"},
      {"no endpoints", {}, 0, "No endpoints found; <acceptor list>"},
   };
   for (const Case& c : cases) {
      Ref<GenericServerSocket> server(new GenericServerSocket());
      Ref<FixedAcceptorResolver> resolver(new FixedAcceptorResolver(pool.IoContext(), c.endpoints));
      try {
         server->Listen(resolver.Get());
         EXPECT_TRUE(c.failure.empty()) << c.name;
      } catch (const Lattix::Exception& error) {
         EXPECT_NE(std::string::npos, std::string(error.what()).find(c.failure)) << c.name << ": " << error.what();
         EXPECT_FALSE(c.failure.empty()) << c.name << ": " << error.what();
      }
      // The server's description holds one such entry per acceptor, which makes the number visible
      // from outside.
      EXPECT_EQ(c.acceptors, OvoTest::CountOf(server->ToString(), "<acceptor p:")) << c.name << ": " << server->ToString();
      Ref<Lattix::System::BindingInfo> binding;
      server->GetBindingInfo(binding);
      EXPECT_EQ(c.acceptors == 0, binding.IsNull()) << c.name;
      if (c.acceptors == 2) {
         EXPECT_EQ("::1", dynamic_cast<Lattix::System::TCPBindingInfo&>(*binding).GetAddress())
            << "the highest priority reports the binding";
      }
      server->CancelPendingAccepts();
   }
}

TEST(GenericServerSocket, AcceptedStreamOfTheDefaultKindReadsToTheEnd)
{
   OvoTest::EnlistedPool pool("GB");
   Ref<GenericServerSocket> server(new GenericServerSocket());
   Ref<Lattix::System::TCPAddressResolver> resolver(new Lattix::System::TCPAddressResolver("127.0.0.1", 0, true));
   server->Listen(resolver.Get());
   Ref<Lattix::System::BindingInfo> binding;
   server->GetBindingInfo(binding);
   // The resolver was given port 0, so the client has to learn the real port from the binding.
   int32_t port = dynamic_cast<Lattix::System::TCPBindingInfo&>(*binding).GetPort();
   Ref<Lattix::System::TCPClientSocket> client = OvoTest::MakeClient();
   // The connection waits in the listener's backlog until Accept, so one thread can play both
   // sides.
   client->Connect("127.0.0.1", port);
   Ref<Lattix::System::Stream> accepted;
   server->Accept(accepted);
   ASSERT_FALSE(accepted.IsNull());
   // Closing right after the write leaves the three bytes in front of the end of data, hence 3 and
   // then 0.
   client->Write("bye", 3);
   client->Close();
   char buffer[8];
   EXPECT_EQ(3, accepted->Read(buffer, sizeof(buffer)));
   EXPECT_EQ(0, accepted->Read(buffer, sizeof(buffer))) << "the end of file is a plain end of data";
   accepted->Close();
   server->CancelPendingAccepts();
}

} // namespace
