#include "lattix/asio/SslStreamObjectImpl.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/main/Exception.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/SslStreamObject.h"
#include "lib/ssl/SSLBinding.h"
#include "tests/lattix/asio/SocketObjectTestSupport.h"
#include "tests/lib/ssl/SSLTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::System::BindingInfo;
using Lattix::System::SslStreamObject;
using Lattix::System::SSLBindingInfo;
using Lattix::System::StreamIoObject;
using Lattix::System::TCPBindingInfo;
using Lattix::System::TCPSocketObjectAsio;
using OvoTest::Completion;
using OvoTest::SocketObjectFixture;

// Contexts made straight through the binding: a server with a certificate
// (not quiet: Close sends an alert) and a client that verifies nothing.
std::unique_ptr<boost::asio::ssl::context> MakeContext(bool server)
{
   SSL_CTX* native = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
   SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
   if (server) {
      SSL_CTX_use_certificate_file(native, SSLTest::CertFile().c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(native, SSLTest::KeyFile().c_str(), SSL_FILETYPE_PEM);
   }
   return std::make_unique<boost::asio::ssl::context>(native);
}

boost::system::error_code SyncReadError(StreamIoObject* object, std::string* data = nullptr)
{
   char buffer[64];
   try {
      std::size_t count = object->ReadSome(boost::asio::buffer(buffer, sizeof buffer));
      if (data != nullptr) {
         data->assign(buffer, count);
      }
   } catch (const boost::system::system_error& error) {
      return error.code();
   }
   return boost::system::error_code();
}

// A connected loopback pair with a TLS object over each socket object.
class TlsObjectPair : public ::testing::Test {
protected:
   void SetUp() override
   {
      SSLLoadSharedLibraries(nullptr);
      serverContext = MakeContext(true);
      clientContext = MakeContext(false);
      fixture = std::make_unique<SocketObjectFixture>();
      fixture->Connect(clientSocket, serverSocket);
      ASSERT_FALSE(fixture->lastConnectError);
      ASSERT_FALSE(fixture->lastAcceptError);
      clientSocket->CreateSslStreamObject(*clientContext, client);
      serverSocket->CreateSslStreamObject(*serverContext, server);
   }
   void TearDown() override
   {
      client = nullptr;
      server = nullptr;
      clientSocket = nullptr;
      serverSocket = nullptr;
      fixture.reset();
   }

   // Both handshakes of the pair of objects; false unless both succeed.
   static bool Handshake(SslStreamObject* clientObject, SslStreamObject* serverObject)
   {
      Completion clientDone;
      Completion serverDone;
      serverObject->AsyncHandshake(SslStreamObject::kHandshakeServer, serverDone.WaitHandler());
      clientObject->AsyncHandshake(SslStreamObject::kHandshakeClient, clientDone.WaitHandler());
      return clientDone.Wait() && serverDone.Wait() && !clientDone.error && !serverDone.error;
   }

   SSLTest::Preferences preferences{""};
   std::unique_ptr<boost::asio::ssl::context> serverContext;
   std::unique_ptr<boost::asio::ssl::context> clientContext;
   std::unique_ptr<SocketObjectFixture> fixture;
   Ref<TCPSocketObjectAsio> clientSocket;
   Ref<TCPSocketObjectAsio> serverSocket;
   Ref<SslStreamObject> client;
   Ref<SslStreamObject> server;
};

TEST_F(TlsObjectPair, HandshakeThenDataBothWays)
{
   ASSERT_TRUE(Handshake(client.Get(), server.Get()));

   client->Write(boost::asio::buffer(std::string("hello")));
   std::string received;
   EXPECT_FALSE(SyncReadError(server.Get(), &received));
   EXPECT_EQ("hello", received);

   Completion written;
   server->AsyncWrite(boost::asio::buffer("answer", 6), written.IoHandler());
   ASSERT_TRUE(written.Wait());
   EXPECT_FALSE(written.error);
   EXPECT_EQ(6u, written.bytes);
   EXPECT_FALSE(SyncReadError(client.Get(), &received));
   EXPECT_EQ("answer", received);
}

// The handler may run on another thread before the call has returned; what it
// must never do is run on the calling thread while the call is still on its stack.
TEST_F(TlsObjectPair, HandshakeHandlerNeverRunsInsideTheCall)
{
   const std::thread::id caller = std::this_thread::get_id();
   bool insideCall = false;
   std::atomic<bool> ranInsideCall{false};
   Completion serverDone;
   OvoTest::Counter clientDone;
   server->AsyncHandshake(SslStreamObject::kHandshakeServer, serverDone.WaitHandler());
   insideCall = true;
   client->AsyncHandshake(SslStreamObject::kHandshakeClient, [&](const boost::system::error_code&) {
      // insideCall is read only on the caller's own thread, where no race is possible.
      if (std::this_thread::get_id() == caller && insideCall) {
         ranInsideCall = true;
      }
      clientDone.Add();
   });
   insideCall = false;
   ASSERT_TRUE(clientDone.WaitFor(1));
   ASSERT_TRUE(serverDone.Wait());
   EXPECT_FALSE(ranInsideCall);
}

TEST_F(TlsObjectPair, TypeThreeHandshakesAsServer)
{
   Completion clientDone;
   Completion serverDone;
   server->AsyncHandshake(3, serverDone.WaitHandler());
   client->AsyncHandshake(SslStreamObject::kHandshakeClient, clientDone.WaitHandler());
   ASSERT_TRUE(clientDone.Wait() && serverDone.Wait());
   EXPECT_FALSE(clientDone.error);
   EXPECT_FALSE(serverDone.error);
}

TEST_F(TlsObjectPair, BindingsAndDescriptionsComeFromTheRightLayer)
{
   Ref<BindingInfo> local;
   Ref<BindingInfo> remote;
   // The TLS binding before any is set: answered, both null.
   EXPECT_TRUE(client->TakeIfType(typeid(SSLBindingInfo), local, remote));
   EXPECT_TRUE(local.IsNull());
   EXPECT_TRUE(remote.IsNull());
   // Any other kind goes down to the socket.
   EXPECT_TRUE(client->TakeIfType(typeid(TCPBindingInfo), local, remote));
   ASSERT_FALSE(remote.IsNull());
   EXPECT_EQ(fixture->GetListenEndpoint().port(), dynamic_cast<TCPBindingInfo*>(remote.Get())->GetPort());

   EXPECT_EQ("SSL(" + clientSocket->ToString() + ")", client->ToString());
   EXPECT_EQ(clientSocket->GetNativeHandle(), client->GetNativeHandle());
   EXPECT_TRUE(client->IsOpen());
   EXPECT_NE(nullptr, client->GetSsl());
}

TEST_F(TlsObjectPair, NestedSessionRunsInsideTheOuterAndRefusesAThirdLayer)
{
   ASSERT_TRUE(Handshake(client.Get(), server.Get()));
   Ref<SslStreamObject> innerClient;
   Ref<SslStreamObject> innerServer;
   client->CreateSslStreamObject(*clientContext, innerClient);
   server->CreateSslStreamObject(*serverContext, innerServer);
   ASSERT_TRUE(Handshake(innerClient.Get(), innerServer.Get()));

   innerClient->Write(boost::asio::buffer(std::string("inner")));
   std::string received;
   EXPECT_FALSE(SyncReadError(innerServer.Get(), &received));
   EXPECT_EQ("inner", received);

   EXPECT_EQ("SSL(SSL(" + clientSocket->ToString() + "))", innerClient->ToString());
   EXPECT_EQ(clientSocket->GetNativeHandle(), innerClient->GetNativeHandle());
   Ref<BindingInfo> local;
   Ref<BindingInfo> remote;
   EXPECT_TRUE(innerClient->TakeIfType(typeid(TCPBindingInfo), local, remote));
   EXPECT_FALSE(remote.IsNull());

   Ref<SslStreamObject> third;
   try {
      innerClient->CreateSslStreamObject(*clientContext, third);
      ADD_FAILURE() << "a third layer was made";
   } catch (const Lattix::NotSupportedException& error) {
      EXPECT_STREQ("Not Supported", error.what());
   }
   EXPECT_TRUE(third.IsNull());
   // The outer object still carries the inner session.
   innerServer->Write(boost::asio::buffer(std::string("still")));
   EXPECT_FALSE(SyncReadError(innerClient.Get(), &received));
   EXPECT_EQ("still", received);
}

TEST_F(TlsObjectPair, CloseOnAnAcceptedSocketSendsTheAlertWithoutWaiting)
{
   ASSERT_TRUE(Handshake(client.Get(), server.Get()));
   // The peer never answers the alert: Close must not wait for it.
   server->Close();
   EXPECT_FALSE(server->IsOpen());
   EXPECT_EQ(boost::asio::error::eof, SyncReadError(client.Get()));
   // A second Close tries again and closes the socket object again.
   server->Close();
   EXPECT_FALSE(server->IsOpen());
   EXPECT_NE(boost::system::error_code(), SyncReadError(server.Get()));
}

TEST_F(TlsObjectPair, PeerDroppingWithoutAlertTruncatesTheStream)
{
   ASSERT_TRUE(Handshake(client.Get(), server.Get()));
   serverSocket->Close();
   EXPECT_EQ(boost::asio::ssl::error::stream_truncated, SyncReadError(client.Get()));
}

TEST_F(TlsObjectPair, OutstandingReadEndsWhenCloseCancelsIt)
{
   ASSERT_TRUE(Handshake(client.Get(), server.Get()));
   char buffer[16];
   std::atomic<bool> lockHeld{true};
   Completion read;
   OvoTest::Counter done;
   client->AsyncReadSome(boost::asio::buffer(buffer, sizeof buffer),
                         [&](const boost::system::error_code& error, std::size_t) {
                            read.error = error;
                            lockHeld = client->IsLockedByCurrentThread();
                            done.Add();
                         });
   client->Close();
   ASSERT_TRUE(done.WaitFor(1));
   EXPECT_TRUE(read.error);
   EXPECT_FALSE(lockHeld);
   EXPECT_FALSE(client->IsOpen());
}

TEST_F(TlsObjectPair, RenegotiationOnAnEstablishedSessionCompletes)
{
   ASSERT_TRUE(Handshake(client.Get(), server.Get()));
   Completion renegotiated;
   server->AsyncHandshake(SslStreamObject::kHandshakeRenegotiate, renegotiated.WaitHandler());
   ASSERT_TRUE(renegotiated.Wait());
   EXPECT_FALSE(renegotiated.error);
   // The client answers the request inside its next read; data still flows.
   Completion clientRead;
   char buffer[16];
   client->AsyncReadSome(boost::asio::buffer(buffer, sizeof buffer), clientRead.IoHandler());
   server->Write(boost::asio::buffer(std::string("after")));
   ASSERT_TRUE(clientRead.Wait());
   EXPECT_FALSE(clientRead.error);
   EXPECT_EQ("after", std::string(buffer, clientRead.bytes));
}

} // namespace
