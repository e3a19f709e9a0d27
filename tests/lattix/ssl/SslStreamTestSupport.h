#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/StaticInit.h"
#include "lattix/ssl/SSLContextImpl.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/ssl/SSLStreamAsio.h"
#include "lattix/system/TCPClientSocket.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/lattix/main/AppTestSupport.h"
#include "tests/support/SslTestSupport.h"
#include "tests/support/TempDir.h"

// TLS streams over the framework's TCP sockets on loopback, in a started application.

namespace SslTest {

using Lattix::Ref;
using Lattix::Ssl::SSLBindingInfoImpl;
using Lattix::Ssl::SSLContext;
using Lattix::Ssl::SSLContextImpl;
using Lattix::Ssl::SSLStreamAsio;
using Lattix::System::Stream;
using OvoTest::Outcome;
using OvoTest::SeenError;

// The handshake time-out of the tests that wait for it, while it lives: 1.5 s, one tick of the
// stream time-outs, so the handshake ends at the next tick. Every other handshake of the program
// keeps the default, which no tick can cut short.
class ShortHandshakeTimeout {
public:
   ShortHandshakeTimeout() : saved_(Lattix::Ssl::SetHandshakeTimeoutForTests(1500000)) {}
   ~ShortHandshakeTimeout() { Lattix::Ssl::SetHandshakeTimeoutForTests(saved_); }
   ShortHandshakeTimeout(const ShortHandshakeTimeout&) = delete;
   ShortHandshakeTimeout& operator=(const ShortHandshakeTimeout&) = delete;

private:
   int64_t saved_;
};

// The application (its pool, the test thread enlisted), with the default handshake time-out.
class SslStreamSuite : public ::testing::Test {
protected:
   // The default, whatever a suite run before this one in the process set.
   static constexpr int64_t kHandshakeTimeoutMicros = 20000000;

   // The application starts once per process, whichever suite comes first, and
   // enlists the test thread in its pool; a later suite enlists it again.
   static void SetUpTestSuite()
   {
      static bool started = false;
      if (started) {
         Lattix::Service::GetApp()->GetThreadPool()->EnlistThread();
         return;
      }
      started = true;
      static OvoTest::TempDir directory;
      // Without the child-process reaper: the process has one for its life, and the
      // suites that test commands start it on a pool of their own.
      std::string config = OvoTest::WriteAppConfig(
         directory.Path(), OvoTest::FileLogSettings(directory.Path()) +
                              "<lattix><sysCommand><enable>false</enable></sysCommand></lattix>");
      Lattix::SetStaticInitCompleted();
      WarmUpStreamLoggers();
      OvoTest::StartTestApp(config);
      Lattix::InitSSL("");
      Lattix::Ssl::SetHandshakeTimeoutForTests(kHandshakeTimeoutMicros);
   }

   // The test thread leaves the application's pool, which runs on, so that later
   // suites can enlist it in pools of their own.
   static void TearDownTestSuite() { Lattix::Service::GetApp()->GetThreadPool()->DelistThread(); }

   // The stream layer makes its loggers on first use, which must come before the
   // application's plug-ins are initialised: one plain loopback exchange on a pool
   // of its own makes them.
   static void WarmUpStreamLoggers()
   {
      Lattix::System::GetIoLogger();
      Lattix::System::GetConnectionLogger();
      OvoTest::EnlistedPool pool("W");
      Ref<Lattix::System::TCPServerSocket> listener = OvoTest::MakeServer();
      uint16_t listenPort = OvoTest::ListenOnLoopback(listener.Get());
      Outcome<OvoTest::Accepted> accepted;
      OvoTest::AcceptInto(listener.Get(), accepted);
      Ref<Lattix::System::TCPClientSocket> client = OvoTest::MakeClient();
      client->Connect("127.0.0.1", listenPort);
      OvoTest::Accepted result;
      if (accepted.Wait(result) && !result.stream.IsNull()) {
         client->Write("x", 1);
         char byte = 0;
         result.stream->Read(&byte, 1);
         result.stream->Close();
      }
      client->Close();
      listener->Close();
   }

   void SetUp() override
   {
      server = OvoTest::MakeServer();
      port = OvoTest::ListenOnLoopback(server.Get());
   }
   // A derived case that skips before this set-up ran has no server.
   void TearDown() override
   {
      if (server.IsNull()) {
         return;
      }
      server->Close();
      server = nullptr;
   }

   static Ref<SSLStreamAsio> Wrap(SSLContext* context, Stream* plain)
   {
      auto* impl = dynamic_cast<SSLContextImpl*>(context);
      return new SSLStreamAsio(*impl->GetAsioContext(), plain, impl->RequestsClientCertificate());
   }

   // A connected plain pair: the client's socket and the accepted stream.
   void ConnectPlain(Ref<Stream>& clientPlain, Ref<Stream>& serverPlain)
   {
      Outcome<OvoTest::Accepted> accepted;
      OvoTest::AcceptInto(server.Get(), accepted);
      Ref<Lattix::System::TCPClientSocket> client = OvoTest::MakeClient();
      client->Connect("127.0.0.1", port);
      OvoTest::Accepted result;
      ASSERT_TRUE(accepted.Wait(result));
      ASSERT_FALSE(result.error.failed) << result.error.message;
      clientPlain = client;
      serverPlain = result.stream;
   }

   // A completion callback that delivers what it saw into outcome.
   static Lattix::Ssl::SSLStream::HandshakeCallback Capture(Outcome<SeenError>& outcome)
   {
      return [&outcome](Lattix::Exception* exception) { outcome.Set(OvoTest::Describe(exception)); };
   }

   // TLS over a new connection: the server (asynchronous) presents serverName's certificate, the
   // client (synchronous) expects its thumbprint. What the server handshake gave lands in serverDone.
   void Establish(const std::string& serverName, const std::string& clientName, bool requestClientCertificate,
                  Ref<SSLStreamAsio>& client, Ref<SSLStreamAsio>& serverStream, SeenError& serverDone)
   {
      serverContext = MakeContext(MakeKeyStore(serverName).Get(), requestClientCertificate);
      clientContext = MakeContext(MakeKeyStore(clientName).Get());
      Ref<Stream> clientPlain;
      Ref<Stream> serverPlain;
      ConnectPlain(clientPlain, serverPlain);
      client = Wrap(clientContext.Get(), clientPlain.Get());
      serverStream = Wrap(serverContext.Get(), serverPlain.Get());
      Outcome<SeenError> done;
      serverStream->AsyncServerHandshake(Capture(done));
      client->ClientHandshake("", files.Thumbprint(serverName));
      ASSERT_TRUE(done.Wait(serverDone));
   }

   // A server TLS stream over a connection whose client never speaks.
   Ref<SSLStreamAsio> SilentClientServerStream()
   {
      serverContext = MakeContext(MakeKeyStore("server").Get());
      Ref<Stream> serverPlain;
      ConnectPlain(silentClient, serverPlain);
      return Wrap(serverContext.Get(), serverPlain.Get());
   }

   static std::string ReadText(Stream* stream)
   {
      char buffer[64];
      int32_t count = stream->Read(buffer, sizeof buffer);
      return std::string(buffer, count);
   }

   const SslTest::Certificates& files = SslTest::Certificates::Get();
   Ref<Lattix::System::TCPServerSocket> server;
   uint16_t port = 0;
   Ref<SSLContext> serverContext;
   Ref<SSLContext> clientContext;
   Ref<Stream> silentClient;
};

} // namespace SslTest
