#include "lattix/asio/LocalClientSocketAsio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "lattix/asio/DynamicPollReactor.h"
#include "lattix/main/Exception.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/asio/LocalTestSupport.h"
#include "tests/lattix/asio/TcpLoopbackEcho.h"

namespace {

using boost::asio::detail::dynamic_poll_reactor;
using Lattix::Exception;
using Lattix::Ref;
using Lattix::System::NamedPipeClientStream;
using Lattix::System::NamedPipeServer;
using Lattix::System::Stream;
using OvoTest::Accepted;
using OvoTest::MakeLocalClient;
using OvoTest::MakeLocalServer;
using OvoTest::Outcome;
using OvoTest::SeenError;

// A listening server in a short directory and a client connected to it.
struct LocalConnection {
   OvoTest::ShortTempDir directory;
   std::string path = directory.File("e");
   Ref<NamedPipeServer> server;
   Ref<NamedPipeClientStream> client;
   Ref<Stream> accepted;

   void Open(const std::function<Ref<NamedPipeClientStream>(const std::string&)>& makeClient = MakeLocalClient)
   {
      server = MakeLocalServer(path);
      Outcome<Accepted> accept;
      OvoTest::AcceptLocalInto(server.Get(), accept);
      client = makeClient(path);
      SeenError connected = OvoTest::ConnectLocalAsync(client.Get());
      ASSERT_FALSE(connected.failed) << connected.message;
      Accepted seen;
      ASSERT_TRUE(accept.Wait(seen));
      ASSERT_FALSE(seen.error.failed) << seen.error.message;
      accepted = seen.stream;
   }
   void Close()
   {
      if (!accepted.IsNull()) {
         accepted->Close();
      }
      if (!client.IsNull()) {
         client->Close();
      }
      if (!server.IsNull()) {
         server->Close();
      }
   }
};

// Writes asynchronously while it reads back: a UNIX-domain socket buffers far
// less than a loopback TCP connection, so writing everything first would stall.
std::string WriteWhileReadingBack(Stream* stream, const std::string& message)
{
   Outcome<SeenError> written;
   stream->AsyncWrite(message.data(), static_cast<int32_t>(message.size()),
                      [&written](Stream*, Exception* exception) { written.Set(OvoTest::Describe(exception)); });
   std::string received;
   std::vector<char> buffer(65536);
   while (received.size() < message.size()) {
      int32_t bytes = stream->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
      if (bytes <= 0) {
         break;
      }
      received.append(buffer.data(), static_cast<size_t>(bytes));
   }
   SeenError seen;
   EXPECT_TRUE(written.Wait(seen));
   EXPECT_FALSE(seen.failed) << seen.message;
   return received;
}

void EchoCase()
{
   LocalConnection connection;
   connection.Open();
   std::shared_ptr<OvoTest::AsyncEcho> echo = OvoTest::AsyncEcho::Start(connection.accepted.Get());
   const size_t lengths[] = {1, 64, 65537, 1000000};
   int64_t sent = 0;
   for (size_t length : lengths) {
      std::string message = OvoTest::PatternMessage(length);
      EXPECT_EQ(message, WriteWhileReadingBack(connection.client.Get(), message)) << length;
      sent += static_cast<int64_t>(length);
   }
   connection.client->Close();
   int64_t echoed = 0;
   ASSERT_TRUE(echo->WaitForEnd(echoed));
   EXPECT_EQ(sent, echoed);
   connection.Close();
}

void CloseCase()
{
   LocalConnection connection;
   connection.Open();
   char buffer[16];
   Outcome<SeenError> pending;
   connection.client->AsyncRead(buffer, sizeof(buffer), [&pending](Stream*, Exception* exception, int32_t) {
      pending.Set(OvoTest::Describe(exception));
   });
   connection.client->Close();
   SeenError seen;
   ASSERT_TRUE(pending.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::CanceledException>(seen)) << seen.type << " " << seen.message;
   // The peer sees the end of the stream.
   EXPECT_EQ(0, connection.accepted->Read(buffer, sizeof(buffer)));
   connection.Close();
}

void MissingFileCase()
{
   OvoTest::ShortTempDir directory;
   Ref<NamedPipeClientStream> client = MakeLocalClient(directory.File("missing"));
   SeenError seen = OvoTest::ConnectLocalAsync(client.Get());
   EXPECT_TRUE(OvoTest::IsType<Lattix::SystemException>(seen)) << seen.type << " " << seen.message;
}

enum class Variant { Epoll, Poll };

class LocalSocketLoopback : public ::testing::TestWithParam<Variant> {
protected:
   void SetUp() override { dynamic_poll_reactor::force_poll_for_testing(GetParam() == Variant::Poll); }
   void TearDown() override { dynamic_poll_reactor::force_poll_for_testing(false); }
};

TEST_P(LocalSocketLoopback, EchoAndCloseRunUnderTheReactorVariant)
{
   OvoTest::EnlistedPool pool(GetParam() == Variant::Poll ? "UP" : "UE");
   struct Case {
      const char* name;
      std::function<void()> run;
   };
   const Case cases[] = {{"echo", EchoCase}, {"close", CloseCase}, {"missing file", MissingFileCase}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.run();
   }
   EXPECT_EQ(GetParam() == Variant::Epoll,
             boost::asio::use_service<dynamic_poll_reactor>(pool.IoContext()).uses_epoll());
}

INSTANTIATE_TEST_SUITE_P(Reactors, LocalSocketLoopback, ::testing::Values(Variant::Epoll, Variant::Poll),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                            return info.param == Variant::Epoll ? std::string("Epoll") : std::string("Poll");
                         });

TEST(LocalClientSocketAsio, ConnectFailuresAreTheSystemErrors)
{
   OvoTest::EnlistedPool pool("CF");
   OvoTest::ShortTempDir directory;
   const std::string stale = directory.File("stale");
   ASSERT_TRUE(OvoTest::LeaveStaleSocketFile(stale));
   struct Case {
      const char* name;
      std::string path;
      int32_t error;
   };
   const Case cases[] = {
      {"no socket file", directory.File("missing"), ENOENT},
      {"no listener", stale, ECONNREFUSED},
      {"path too long", directory.PathOfLength(108), ENAMETOOLONG},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<NamedPipeClientStream> client = MakeLocalClient(c.path);
      EXPECT_EQ(c.error, OvoTest::SystemErrorOf([&]() { client->Connect(); }));
   }
}

TEST(LocalClientSocketAsio, ConnectingIsSingleShot)
{
   OvoTest::EnlistedPool pool("CS");
   LocalConnection connection;
   connection.Open();
   SeenError again = OvoTest::ConnectLocalAsync(connection.client.Get());
   EXPECT_TRUE(OvoTest::IsType<Lattix::InvalidStateException>(again)) << again.type << " " << again.message;
   connection.Close();
}

TEST(LocalClientSocketAsio, EveryFactoryFormConnectsWhateverItsNumber)
{
   OvoTest::EnlistedPool pool("CN");
   Lattix::System::SystemFactory* factory = Lattix::System::GetSystemFactory();
   Lattix::System::WorkQueue* ioQueue = pool.Get()->GetDefaultIOQueue();
   struct Case {
      const char* name;
      std::function<Ref<NamedPipeClientStream>(const std::string&)> make;
   };
   const Case cases[] = {
      {"current queue, 0", [&](const std::string& path) { return MakeLocalClient(path); }},
      {"current queue, -1",
       [&](const std::string& path) {
          Ref<NamedPipeClientStream> client;
          factory->CreateLocalClientSocket(path, -1, client);
          return client;
       }},
      {"io queue, 12345",
       [&](const std::string& path) {
          Ref<NamedPipeClientStream> client;
          factory->CreateLocalClientSocket(path, 12345, ioQueue, client);
          return client;
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LocalConnection connection;
      connection.Open(c.make);
      std::shared_ptr<OvoTest::AsyncEcho> echo = OvoTest::AsyncEcho::Start(connection.accepted.Get());
      EXPECT_EQ("hello", OvoTest::WriteAndReadBack(connection.client.Get(), "hello"));
      connection.client->Close();
      int64_t echoed = 0;
      EXPECT_TRUE(echo->WaitForEnd(echoed));
      connection.Close();
   }
}

TEST(LocalClientSocketAsio, NeedsAPoolThread)
{
   Ref<NamedPipeClientStream> client;
   EXPECT_THROW(Lattix::System::GetSystemFactory()->CreateLocalClientSocket("/tmp/ovl-off", 0, client),
                Lattix::WrongThreadException);
   EXPECT_TRUE(client.IsNull());

   // A client made on the pool cannot connect from another thread.
   OvoTest::EnlistedPool pool("CT");
   LocalConnection connection;
   connection.server = MakeLocalServer(connection.path);
   client = MakeLocalClient(connection.path);
   bool called = false;
   std::thread([&]() {
      EXPECT_THROW(client->AsyncConnect([&](NamedPipeClientStream*, Exception*) { called = true; }),
                   Lattix::WrongThreadException);
      EXPECT_THROW(client->Connect(), Lattix::WrongThreadException);
   }).join();
   EXPECT_FALSE(called);
   // Nothing started: the client still connects.
   EXPECT_FALSE(OvoTest::ConnectLocalAsync(client.Get()).failed);
   client->Close();
   connection.Close();
   // Sockets go before the pool that owns their I/O context.
   client = nullptr;
}

} // namespace
