/*
 * Runs a TLS server socket over loopback connections and checks what its accepts deliver. The
 * fixture layers the TLS socket over the plain listener it inherits, and clients connect to that
 * listener's port. Asynchronous accepts report from a callback into an Outcome, on which the test
 * thread waits before it looks at the result. The tests cover replacing the context between
 * accepts, clients that connect but never start the handshake, and closing the socket while an
 * accept is pending.
 */
#include "lattix/ssl/SSLServerSocketImpl.h"

#include <gtest/gtest.h>

#include <string>

#include "lattix/main/Exception.h"
#include "lattix/ssl/SSLStreamAsio.h"
#include "lattix/system/TCPClientSocket.h"
#include "tests/lattix/ssl/SslStreamTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Ssl::SSLContext;
using Lattix::Ssl::SSLStreamAsio;
using Lattix::System::ServerSocket;
using Lattix::System::Stream;
using OvoTest::Outcome;
using OvoTest::SeenError;

// What a TLS accept delivered.
struct TlsAccepted {
   SeenError error;
   // Holds its own reference, so the stream outlives the callback that received it as a raw
   // pointer.
   Ref<Stream> stream;
};

// SetUp must have run before the helpers are used: they rely on tlsServer and clientContext, which
// it fills.
class SslServerSocketTest : public SslTest::SslStreamSuite {
protected:
   void SetUp() override
   {
      SslStreamSuite::SetUp();
      selfContext = SslTest::MakeContext(SslTest::MakeKeyStore("self").Get());
      clientContext = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
      Ref<ServerSocket> made;
      selfContext->CreateServerSocket(server.Get(), made);
      // The cast yields null if the context made another kind of socket, and the tests use
      // tlsServer without checking it.
      tlsServer = dynamic_cast<Lattix::Ssl::SSLServerSocketImpl*>(made.Get());
   }
   void TearDown() override
   {
      // Released before the base fixture tears down, in the reverse order of SetUp.
      tlsServer = nullptr;
      SslStreamSuite::TearDown();
   }

   // The callback keeps a reference to outcome, so outcome must live until the accept has ended;
   // callers therefore wait on it.
   void AcceptOnce(Outcome<TlsAccepted>& outcome)
   {
      tlsServer->AsyncAccept([&outcome](ServerSocket*, Lattix::Exception* exception, Stream* stream) {
         outcome.Set(TlsAccepted{OvoTest::Describe(exception), stream});
      });
   }

   // A client over a new connection that trusts any certificate by thumbprint; returns
   // the thumbprint the server presented (empty when the handshake failed).
   std::string ConnectClient(const std::string& expectedThumbprint, Ref<SSLStreamAsio>& client)
   {
      Ref<Lattix::System::TCPClientSocket> plain = OvoTest::MakeClient();
      plain->Connect("127.0.0.1", port);
      client = Wrap(clientContext.Get(), plain.Get());
      try {
         client->ClientHandshake("", expectedThumbprint);
      } catch (const Lattix::Exception& error) {
         // Records the failure without ending the test; the empty result then also fails the
         // caller's thumbprint comparison.
         ADD_FAILURE() << error.what();
         return "";
      }
      return client->GetPeerBinding()->GetThumbprint();
   }

   Ref<SSLContext> selfContext;
   Ref<Lattix::Ssl::SSLServerSocketImpl> tlsServer;
};

TEST_F(SslServerSocketTest, DescribesItselfAroundTheWrappedSocket)
{
   EXPECT_EQ("SSL(" + server->ToString() + ")", tlsServer->ToString());
   try {
      tlsServer->SetContext(nullptr);
      ADD_FAILURE() << "no exception";
   } catch (const Lattix::InvalidArgumentException& error) {
      EXPECT_STREQ("Invalid argument", error.what());
   }
   // The refused null left the context from SetUp in place.
   EXPECT_EQ(selfContext.Get(), static_cast<SSLContext*>(tlsServer->GetContext().Get()));
}

TEST_F(SslServerSocketTest, AcceptedStreamsCarryTheContextOfTheirAccept)
{
   Outcome<TlsAccepted> first;
   // The accept has to be pending before ConnectClient, which blocks this thread until the
   // handshake ends and needs the server side to answer meanwhile.
   AcceptOnce(first);
   Ref<SSLStreamAsio> firstClient;
   EXPECT_EQ(files.Thumbprint("self"), ConnectClient(files.Thumbprint("self"), firstClient));
   TlsAccepted accepted;
   ASSERT_TRUE(first.Wait(accepted));
   ASSERT_FALSE(accepted.error.failed) << accepted.error.message;
   Ref<Stream> firstStream = accepted.stream;

   Ref<SSLContext> renewed = SslTest::MakeContext(SslTest::MakeKeyStore("server").Get());
   // Changes the existing TLS socket in place: the first accept presented "self", and the one
   // started after this call must present "server".
   renewed->UpdateServerSocket(tlsServer.Get());
   Outcome<TlsAccepted> second;
   AcceptOnce(second);
   Ref<SSLStreamAsio> secondClient;
   EXPECT_EQ(files.Thumbprint("server"), ConnectClient(files.Thumbprint("server"), secondClient));
   ASSERT_TRUE(second.Wait(accepted));
   EXPECT_FALSE(accepted.error.failed) << accepted.error.message;

   // The stream accepted before the change keeps its session.
   firstClient->Write("old", 3);
   char buffer[8];
   int32_t count = firstStream->Read(buffer, sizeof buffer);
   // The buffer has no terminator, so the string is built from the count read, here 3.
   EXPECT_EQ("old", std::string(buffer, count));
}

TEST_F(SslServerSocketTest, SilentClientFailsTheSynchronousAccept)
{
   SslTest::ShortHandshakeTimeout shortTimeout;
   Ref<Lattix::System::TCPClientSocket> silent = OvoTest::MakeClient();
   // The connect completes through the listen backlog before anyone accepts, so one thread can
   // play both sides.
   silent->Connect("127.0.0.1", port);
   Ref<Stream> stream;
   EXPECT_THROW(tlsServer->Accept(stream), Lattix::TimeoutException);
   EXPECT_TRUE(stream.IsNull());
}

TEST_F(SslServerSocketTest, SilentClientFailsTheExtendedAcceptWithTheHandshakeTimeOut)
{
   SslTest::ShortHandshakeTimeout shortTimeout;
   Outcome<SeenError> ready;
   Outcome<TlsAccepted> streamDone;
   // Two callbacks split the accept: the first reports success although the client sends nothing,
   // and the second reports how the handshake ended.
   tlsServer->AsyncAcceptEx(
      [&ready](ServerSocket*, Lattix::Exception* exception) { ready.Set(OvoTest::Describe(exception)); },
      [&streamDone](Stream* stream, Lattix::Exception* exception) {
         streamDone.Set(TlsAccepted{OvoTest::Describe(exception), stream});
      });
   Ref<Lattix::System::TCPClientSocket> silent = OvoTest::MakeClient();
   silent->Connect("127.0.0.1", port);
   SeenError seen;
   ASSERT_TRUE(ready.Wait(seen));
   EXPECT_FALSE(seen.failed) << seen.message;
   TlsAccepted accepted;
   // The asynchronous time-out is noticed only at a periodic tick, later than the short limit
   // itself, hence the wait of up to 15 seconds.
   ASSERT_TRUE(streamDone.Wait(accepted, 0, std::chrono::milliseconds(15000)));
   EXPECT_TRUE(OvoTest::IsType<Lattix::Ssl::SSLHandshakeTimeoutException>(accepted.error)) << accepted.error.type;
   EXPECT_TRUE(accepted.stream.IsNull());
}

TEST_F(SslServerSocketTest, SilentClientFailsThePlainAsyncAcceptWithTheHandshakeTimeOut)
{
   SslTest::ShortHandshakeTimeout shortTimeout;
   Outcome<TlsAccepted> outcome;
   Ref<ServerSocket> calledBy;
   tlsServer->AsyncAccept([&outcome, &calledBy](ServerSocket* socket, Lattix::Exception* exception, Stream* stream) {
      // Stored before outcome.Set, so it is in place once the test's Wait returns.
      calledBy = socket;
      outcome.Set(TlsAccepted{OvoTest::Describe(exception), stream});
   });
   Ref<Lattix::System::TCPClientSocket> silent = OvoTest::MakeClient();
   silent->Connect("127.0.0.1", port);
   TlsAccepted accepted;
   ASSERT_TRUE(outcome.Wait(accepted, 0, std::chrono::milliseconds(15000)));
   EXPECT_TRUE(OvoTest::IsType<Lattix::Ssl::SSLHandshakeTimeoutException>(accepted.error))
      << accepted.error.type << " " << accepted.error.message;
   // Position 0 means that the message starts with the prefix, not merely contains it.
   EXPECT_EQ(0u, accepted.error.message.find("SSL Exception: ")) << accepted.error.message;
   EXPECT_TRUE(accepted.stream.IsNull());
   EXPECT_EQ(static_cast<ServerSocket*>(tlsServer.Get()), calledBy.Get());
   EXPECT_EQ(1u, outcome.Count());
   // The half-made TLS stream went with its connection: the client reads the end of it.
   silent->SetReadTimeout(10000000, Lattix::Service::LOG_ERROR, "silent client");
   char byte = 0;
   EXPECT_EQ(0, silent->Read(&byte, 1));
}

TEST_F(SslServerSocketTest, CloseCancelsAPendingAccept)
{
   Outcome<TlsAccepted> outcome;
   AcceptOnce(outcome);
   // No client ever connects, so only this close can end the accept.
   tlsServer->Close();
   TlsAccepted accepted;
   ASSERT_TRUE(outcome.Wait(accepted));
   EXPECT_TRUE(OvoTest::IsType<Lattix::CanceledException>(accepted.error)) << accepted.error.type;
   EXPECT_TRUE(accepted.stream.IsNull());
}

} // namespace
