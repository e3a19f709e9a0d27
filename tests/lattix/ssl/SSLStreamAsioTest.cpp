#include "lattix/ssl/SSLStreamAsio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ssl/error.hpp>

#include "lattix/asio/AsioErrorMapping.h"
#include "lattix/asio/TCPClientSocketAsio.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "lattix/ssl/SSLContextImpl.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/TCPClientSocket.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/lattix/main/AppTestSupport.h"
#include "tests/lattix/ssl/SslStreamTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEvent.h"

namespace {

using SslTest::SslStreamSuite;
using Lattix::Ref;
using Lattix::Ssl::SSLBindingInfoImpl;
using Lattix::Ssl::SSLStreamAsio;
using Lattix::System::Stream;
using OvoTest::Outcome;
using OvoTest::SeenError;

TEST_F(SslStreamSuite, ClientHandshakeByThumbprintThenDataAndBindings)
{
   Ref<SSLStreamAsio> client;
   Ref<SSLStreamAsio> serverStream;
   SeenError serverDone;
   // A thumbprint alone is enough; the server's is compared in upper case.
   Establish("self", "", false, client, serverStream, serverDone);
   ASSERT_FALSE(serverDone.failed) << serverDone.message;

   Ref<SSLBindingInfoImpl> peer = client->GetPeerBinding();
   ASSERT_FALSE(peer.IsNull());
   EXPECT_EQ(files.Thumbprint("self"), peer->GetThumbprint());
   EXPECT_FALSE(peer->IsChainVerified());
   Ref<Lattix::System::BindingInfo> local;
   Ref<Lattix::System::BindingInfo> remote;
   EXPECT_TRUE(client->GetBindingInfo(typeid(Lattix::System::SSLBindingInfo), local, remote));
   EXPECT_EQ(peer.Get(), dynamic_cast<SSLBindingInfoImpl*>(remote.Get()));
   EXPECT_TRUE(client->GetBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote));
   EXPECT_EQ("SSL(", client->ToString().substr(0, 4));

   client->Write("ping", 4);
   EXPECT_EQ("ping", ReadText(serverStream.Get()));
   serverStream->Write("pong", 4);
   EXPECT_EQ("pong", ReadText(client.Get()));
}

TEST_F(SslStreamSuite, ClientHandshakeWithoutNameOrThumbprintIsRefused)
{
   clientContext = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
   Ref<Stream> clientPlain;
   Ref<Stream> serverPlain;
   ConnectPlain(clientPlain, serverPlain);
   Ref<SSLStreamAsio> client = Wrap(clientContext.Get(), clientPlain.Get());
   const char* expected = "SSL client handshake: missing peerName or thumbprint";

   try {
      client->ClientHandshake("", "");
      ADD_FAILURE() << "no exception";
   } catch (const Lattix::InvalidArgumentException& error) {
      EXPECT_STREQ(expected, error.what());
   }
   // The asynchronous form reports the same through its callback.
   Outcome<SeenError> done;
   client->AsyncClientHandshake("", "", Capture(done));
   SeenError seen;
   ASSERT_TRUE(done.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::InvalidArgumentException>(seen)) << seen.type;
   EXPECT_EQ(expected, seen.message);
   // Nothing was sent: after the (alert-free) close the server reads an empty stream.
   client->Close();
   char buffer[16];
   EXPECT_EQ(0, serverPlain->Read(buffer, sizeof buffer));
}

TEST_F(SslStreamSuite, SilentClientTimesTheSynchronousHandshakeOut)
{
   SslTest::ShortHandshakeTimeout shortTimeout;
   Ref<SSLStreamAsio> serverStream = SilentClientServerStream();
   auto start = std::chrono::steady_clock::now();
   try {
      serverStream->ServerHandshake();
      ADD_FAILURE() << "the handshake completed";
   } catch (const Lattix::TimeoutException& error) {
      EXPECT_STREQ("Operation timed out", error.what());
   }
   auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
   EXPECT_GE(elapsed.count(), 1400);
   EXPECT_LT(elapsed.count(), 4000);
}

TEST_F(SslStreamSuite, SilentClientTimesTheAsynchronousHandshakeOutAtTheNextTick)
{
   SslTest::ShortHandshakeTimeout shortTimeout;
   Ref<SSLStreamAsio> serverStream = SilentClientServerStream();
   Outcome<SeenError> done;
   serverStream->AsyncServerHandshake(Capture(done));
   SeenError seen;
   ASSERT_TRUE(done.Wait(seen, 0, std::chrono::milliseconds(15000)));
   EXPECT_TRUE(OvoTest::IsType<Lattix::Ssl::SSLHandshakeTimeoutException>(seen)) << seen.type << " " << seen.message;
   EXPECT_EQ(0u, seen.message.find("SSL Exception: ")) << seen.message;
}

// The first whole line of the text that holds part; empty when there is none.
std::string LineWith(const std::string& text, const std::string& part)
{
   size_t at = text.find(part);
   if (at == std::string::npos) {
      return std::string();
   }
   size_t start = text.rfind('\n', at);
   start = start == std::string::npos ? 0 : start + 1;
   return text.substr(start, text.find('\n', at) - start);
}

// A failed server handshake logs its failure itself, at warning and at error, once per
// failure; a caller that throttles its peers' lines gives the stream a gate, asked once per
// failure, that lets those lines through with its prefix or holds them back.
TEST_F(SslStreamSuite, AFailedHandshakesOwnLinesPassItsCallersGate)
{
   struct Case {
      const char* name;
      bool gated;
      bool passes;
   };
   const Case cases[] = {
      {"without a gate", false, true},
      {"a gate that lets them through", true, true},
      {"a gate that holds them back", true, false},
   };
   OvoTest::RaisedLogLevel io(Lattix::System::GetIoLogger(), Lattix::Service::LOG_TRIVIA);
   OvoTest::RaisedLogLevel connection(Lattix::System::GetConnectionLogger(), Lattix::Service::LOG_TRIVIA);
   serverContext = SslTest::MakeContext(SslTest::MakeKeyStore("server").Get());
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      Ref<Stream> clientPlain;
      Ref<Stream> serverPlain;
      ConnectPlain(clientPlain, serverPlain);
      Ref<SSLStreamAsio> serverStream = Wrap(serverContext.Get(), serverPlain.Get());
      std::atomic<int> asked{0};
      if (c.gated) {
         serverStream->SetHandshakeFailureGate([&asked, &c](std::string& prefix) {
            ++asked;
            prefix = "[7 times] ";
            return c.passes;
         });
      }
      Outcome<SeenError> done;
      serverStream->AsyncServerHandshake(Capture(done));
      const std::string garbage(64, 'g');
      clientPlain->Write(garbage.data(), static_cast<int32_t>(garbage.size()));
      SeenError seen;
      ASSERT_TRUE(done.Wait(seen));
      EXPECT_TRUE(seen.failed) << "the handshake succeeded";
      EXPECT_EQ(c.gated ? 1 : 0, asked.load());
      const std::string text = log.Text();
      const std::string failed = LineWith(text, "Failed to SSL handshake; ");
      const std::string exception = LineWith(text, "HandshakeCb; ");
      if (!c.passes) {
         EXPECT_EQ("", failed);
         EXPECT_EQ("", exception);
      } else {
         const std::string prefix = c.gated ? "[7 times] " : "] ";
         EXPECT_NE(std::string::npos, failed.find(" warning ")) << text;
         EXPECT_NE(std::string::npos, failed.find(prefix + "Failed to SSL handshake; ")) << failed;
         EXPECT_NE(std::string::npos, exception.find(" error ")) << text;
         EXPECT_NE(std::string::npos, exception.find(prefix + "HandshakeCb; ")) << exception;
      }
      clientPlain->Close();
      serverStream->Close();
   }
}

// The time-out of a gated handshake is logged at trivia: the failure's line, through the
// gate, tells of it.
TEST_F(SslStreamSuite, AGatedHandshakesTimeOutIsLoggedAtTrivia)
{
   SslTest::ShortHandshakeTimeout shortTimeout;
   OvoTest::CapturedLog log;
   Ref<SSLStreamAsio> serverStream = SilentClientServerStream();
   std::atomic<int> asked{0};
   serverStream->SetHandshakeFailureGate([&asked](std::string&) {
      ++asked;
      return false;
   });
   Outcome<SeenError> done;
   serverStream->AsyncServerHandshake(Capture(done));
   SeenError seen;
   ASSERT_TRUE(done.Wait(seen, 0, std::chrono::milliseconds(15000)));
   EXPECT_TRUE(OvoTest::IsType<Lattix::Ssl::SSLHandshakeTimeoutException>(seen)) << seen.type << " " << seen.message;
   EXPECT_EQ(1, asked.load());
   const std::string timeout = LineWith(log.Text(), "SSL Async Handshake Timeout");
   EXPECT_EQ(std::string::npos, timeout.find(" error ")) << timeout;
}

// The tests' handshakes outlast a tick of the stream time-outs: a handshake still running when the
// ticker ticks completes. The tick shows as the end of a marker read armed with the shortest time-out.
TEST_F(SslStreamSuite, AHandshakeRunningAcrossATickCompletes)
{
   serverContext = SslTest::MakeContext(SslTest::MakeKeyStore("server").Get());
   clientContext = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
   Ref<Stream> clientPlain;
   Ref<Stream> serverPlain;
   ConnectPlain(clientPlain, serverPlain);
   Ref<SSLStreamAsio> serverStream = Wrap(serverContext.Get(), serverPlain.Get());
   Outcome<SeenError> serverDone;
   // Waits for the client's hello, which comes only after the tick.
   serverStream->AsyncServerHandshake(Capture(serverDone));

   Ref<Stream> markerClient;
   Ref<Stream> markerServer;
   ConnectPlain(markerClient, markerServer);
   markerServer->SetReadTimeout(0, Lattix::Service::LOG_TRIVIA, "tick marker");
   Outcome<SeenError> ticked;
   char byte = 0;
   markerServer->AsyncRead(&byte, 1, [&ticked](Stream*, Lattix::Exception* exception, int32_t) {
      ticked.Set(OvoTest::Describe(exception));
   });
   SeenError tick;
   ASSERT_TRUE(ticked.Wait(tick, 0, std::chrono::milliseconds(15000)));
   ASSERT_TRUE(OvoTest::IsType<Lattix::TimeoutException>(tick)) << tick.type << " " << tick.message;

   Ref<SSLStreamAsio> client = Wrap(clientContext.Get(), clientPlain.Get());
   try {
      client->ClientHandshake("", files.Thumbprint("server"));
   } catch (const Lattix::Exception& error) {
      ADD_FAILURE() << "client: " << error.what();
   }
   SeenError done;
   ASSERT_TRUE(serverDone.Wait(done));
   EXPECT_FALSE(done.failed) << done.type << " " << done.message;
}

// A client socket whose Close, once under the lock, waits until another thread
// asks for the lock or the test says the layering is over, and notes whether
// its IO object stayed what it was meanwhile.
class CloseHeldClient : public Lattix::System::TCPClientSocketAsio {
public:
   void Lock() override
   {
      if (closing_.load() && closer_.load() != std::this_thread::get_id()) {
         proceed.Raise();
      }
      TCPClientSocketAsio::Lock();
   }

   void CloseLocked() override
   {
      Lattix::System::StreamIoObject* before = GetIoObject();
      closer_.store(std::this_thread::get_id());
      closing_.store(true);
      closeBegan.Raise();
      proceed.WaitFor();
      keptIoObject.store(GetIoObject() == before);
      TCPClientSocketAsio::CloseLocked();
   }

   OvoTest::TestEvent closeBegan;
   OvoTest::TestEvent proceed;
   std::atomic<bool> keptIoObject{false};

private:
   std::atomic<bool> closing_{false};
   std::atomic<std::thread::id> closer_;
};

TEST_F(SslStreamSuite, LayeringOverASocketBeingClosedWaitsForTheClose)
{
   clientContext = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
   Outcome<OvoTest::Accepted> accepted;
   OvoTest::AcceptInto(server.Get(), accepted);
   Ref<CloseHeldClient> plain(new CloseHeldClient());
   plain->Connect("127.0.0.1", port);
   OvoTest::Accepted peer;
   ASSERT_TRUE(accepted.Wait(peer));
   ASSERT_FALSE(peer.error.failed) << peer.error.message;

   std::thread closer([&plain]() { plain->Close(); });
   ASSERT_TRUE(plain->closeBegan.WaitFor());
   Ref<SSLStreamAsio> client = Wrap(clientContext.Get(), plain.Get());
   plain->proceed.Raise();
   closer.join();
   EXPECT_TRUE(plain->keptIoObject.load()) << "the IO object was taken over under a running Close";

   // Layered over a closed connection, the handshake fails at once.
   Outcome<SeenError> done;
   client->AsyncClientHandshake("", files.Thumbprint("self"), Capture(done));
   SeenError seen;
   ASSERT_TRUE(done.Wait(seen));
   EXPECT_TRUE(seen.failed);
   client->Close();
   peer.stream->Close();
}

// A TLS stream whose time-out marks the handshake timed out but leaves the connection open, so the
// handshake then ends with whatever the peer does next.
class TimeoutKeepsOpenStream : public SSLStreamAsio {
public:
   using SSLStreamAsio::SSLStreamAsio;

   void CloseLocked() override
   {
      if (keepOpen.exchange(false)) {
         timedOut.Set(true);
         return;
      }
      SSLStreamAsio::CloseLocked();
   }

   std::atomic<bool> keepOpen{true};
   Outcome<bool> timedOut;
};

TEST_F(SslStreamSuite, TimedOutHandshakeEndingWithATlsErrorCarriesItsWholeMessage)
{
   SslTest::ShortHandshakeTimeout shortTimeout;
   serverContext = SslTest::MakeContext(SslTest::MakeKeyStore("server").Get());
   Ref<Stream> serverPlain;
   ConnectPlain(silentClient, serverPlain);
   auto* impl = dynamic_cast<Lattix::Ssl::SSLContextImpl*>(serverContext.Get());
   Ref<TimeoutKeepsOpenStream> serverStream(
      new TimeoutKeepsOpenStream(*impl->GetAsioContext(), serverPlain.Get(), false));
   Outcome<SeenError> done;
   serverStream->AsyncServerHandshake(Capture(done));
   bool fired = false;
   ASSERT_TRUE(serverStream->timedOut.Wait(fired, 0, std::chrono::milliseconds(15000)));
   // The peer leaves without a close alert: a TLS-category failure, with its hint.
   silentClient->Close();
   SeenError seen;
   ASSERT_TRUE(done.Wait(seen));
   std::shared_ptr<Lattix::Exception> underlying;
   Lattix::System::MakeExceptionFromErrorCode(boost::asio::ssl::error::stream_truncated, underlying);
   ASSERT_TRUE(underlying);
   EXPECT_TRUE(OvoTest::IsType<Lattix::Ssl::SSLHandshakeTimeoutException>(seen)) << seen.type;
   EXPECT_EQ("SSL Exception: " + std::string(underlying->what()), seen.message);
   EXPECT_NE(std::string::npos, seen.message.find(": The connection was closed by the remote end during handshake."))
      << seen.message;
   serverStream->Close();
}

TEST_F(SslStreamSuite, ClientWithoutCertificateAgainstARequestingServerHasNoPeerBinding)
{
   Ref<SSLStreamAsio> client;
   Ref<SSLStreamAsio> serverStream;
   SeenError serverDone;
   Establish("self", "", true, client, serverStream, serverDone);
   EXPECT_FALSE(serverDone.failed) << serverDone.message;
   EXPECT_TRUE(serverStream->GetPeerBinding().IsNull());
}

TEST_F(SslStreamSuite, PeerDroppingWithoutCloseAlertEndsReadsWithZeroBytes)
{
   Ref<SSLStreamAsio> client;
   Ref<SSLStreamAsio> serverStream;
   SeenError serverDone;
   Establish("self", "", false, client, serverStream, serverDone);
   ASSERT_FALSE(serverDone.failed) << serverDone.message;
   // The contexts shut down quietly: the close sends no alert.
   client->Close();
   char buffer[16];
   EXPECT_EQ(0, serverStream->Read(buffer, sizeof buffer));
}

TEST_F(SslStreamSuite, RenegotiationRequestsTheClientCertificate)
{
   Ref<SSLStreamAsio> client;
   Ref<SSLStreamAsio> serverStream;
   SeenError seen;
   Establish("self", "client", false, client, serverStream, seen);
   ASSERT_FALSE(seen.failed) << seen.message;
   ASSERT_TRUE(serverStream->GetPeerBinding().IsNull());

   Outcome<SeenError> ready;
   Outcome<SeenError> done;
   serverStream->RenegotiateRequestClientCertificate(files.Pem("ca"), Capture(ready), Capture(done));
   ASSERT_TRUE(ready.Wait(seen));
   EXPECT_FALSE(seen.failed) << seen.message;
   EXPECT_EQ(0u, done.Count());

   // The client answers inside its next read, the server sees the answer inside its own.
   char clientBuffer[16];
   Outcome<int32_t> clientRead;
   client->AsyncRead(clientBuffer, sizeof clientBuffer,
                     [&clientRead](Stream*, Lattix::Exception*, int32_t count) { clientRead.Set(count); });
   char serverBuffer[16];
   Outcome<int32_t> serverRead;
   serverStream->AsyncRead(serverBuffer, sizeof serverBuffer,
                           [&serverRead](Stream*, Lattix::Exception*, int32_t count) { serverRead.Set(count); });
   ASSERT_TRUE(done.Wait(seen));
   EXPECT_FALSE(seen.failed) << seen.message;
   Ref<SSLBindingInfoImpl> peer = serverStream->GetPeerBinding();
   ASSERT_FALSE(peer.IsNull());
   EXPECT_NE(std::string::npos, peer->GetSubjectName().find("client")) << peer->GetSubjectName();

   // Data flows in the renegotiated session. The server speaks first, from done: its answer to
   // the client's Finished is out by then, so its data follows it; the client's read then ends
   // the client's side of the handshake.
   serverStream->Write("after", 5);
   int32_t count = 0;
   ASSERT_TRUE(clientRead.Wait(count));
   EXPECT_EQ("after", std::string(clientBuffer, count));
   client->Write("back", 4);
   ASSERT_TRUE(serverRead.Wait(count));
   EXPECT_EQ("back", std::string(serverBuffer, count));
   EXPECT_EQ(1u, done.Count());
}

} // namespace
