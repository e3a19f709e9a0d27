#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/msg/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "lattix/main/Exception.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"
#include "tests/support/AgentHome.h"
#include "tests/support/ChildChecks.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TestEvent.h"
#include "tests/support/WatchedLog.h"

namespace {

using Lattix::Ref;

constexpr const char* kAcceptFailure = "Failed to accept connection: ";
// The acceptor's delay before it tries a failed accept again.
constexpr int64_t kAcceptRetryDelayMicros = 100 * 1000;

int64_t MonotonicMicros()
{
   return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

size_t CountOf(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

// A blocking loopback connect of a descriptor made beforehand; true when it connected.
bool ConnectRaw(int fd, int port)
{
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   address.sin_port = htons(static_cast<uint16_t>(port));
   return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

class Accepting : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::StartPeerTransportApp(); }
   void SetUp() override { MsgLib::Initialize(false); }

   MsgLib::NewConnectionCallback Counting()
   {
      return [this](MsgLib::Acceptor*, MsgConnection*, DeadCnxCallback& dead) {
         dead = [](MsgConnection*) {};
         accepted_.Raise();
      };
   }

   OvoTest::TestEvent accepted_;
};

TEST_F(Accepting, UsedPortFailsTheAcceptorWithItsLine)
{
   int port = 0;
   Ref<MsgLib::Acceptor> first;
   MsgLib::CreateAcceptor("127.0.0.1", port, Counting(), first);
   ASSERT_GT(port, 0);
   EXPECT_EQ(port, first->GetPort());
   EXPECT_EQ("127.0.0.1", first->GetAddress());

   OvoTest::WatchedLog log;
   int again = port;
   Ref<MsgLib::Acceptor> second;
   EXPECT_THROW(MsgLib::CreateAcceptor("127.0.0.1", again, Counting(), second), Lattix::Exception);
   EXPECT_TRUE(second.IsNull());
   EXPECT_TRUE(log.WaitForText("Binding to 127.0.0.1:" + std::to_string(port)));
   EXPECT_TRUE(log.WaitForText("Failed binding to server socket 127.0.0.1:" + std::to_string(port) + " - "));
   first->Close();
}

TEST_F(Accepting, CloseEndsAccepting)
{
   int port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLib::CreateAcceptor("127.0.0.1", port, Counting(), acceptor);
   int client = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_TRUE(ConnectRaw(client, port));
   ASSERT_TRUE(accepted_.WaitFor(1));
   close(client);

   OvoTest::WatchedLog log;
   acceptor->Close();
   EXPECT_TRUE(log.WaitForText("Failed to accept connection: "));
   client = socket(AF_INET, SOCK_STREAM, 0);
   EXPECT_FALSE(ConnectRaw(client, port));
   close(client);
   // A marker from another acceptor, accepted after a retry of the closed one
   // would have failed.
   const int64_t retryDue = MonotonicMicros() + kAcceptRetryDelayMicros;
   int markerPort = 0;
   Ref<MsgLib::Acceptor> marker;
   MsgLib::CreateAcceptor("127.0.0.1", markerPort, Counting(), marker);
   ASSERT_TRUE(OvoTest::WaitUntil([&] { return MonotonicMicros() > retryDue; }));
   int markerClient = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_TRUE(ConnectRaw(markerClient, markerPort));
   ASSERT_TRUE(accepted_.WaitFor(2));
   close(markerClient);
   marker->Close();
   EXPECT_EQ(1u, CountOf(log.Text(), "Failed to accept connection: ")) << log.Text();
   EXPECT_EQ(2, accepted_.Count());
}

// In the child: with the process out of descriptors the accept fails, is tried again every
// 100 ms, and succeeds once descriptors are free.
void AcceptAfterRunningOutOfDescriptorsInChild()
{
   OvoTest::StartPeerTransportApp();
   MsgLib::Initialize(false);
   OvoTest::ChildChecks checks;
   OvoTest::TestEvent accepted;
   int port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLib::CreateAcceptor("127.0.0.1", port,
                          [&accepted](MsgLib::Acceptor*, MsgConnection*, DeadCnxCallback& dead) {
                             dead = [](MsgConnection*) {};
                             accepted.Raise();
                          },
                          acceptor);
   int client = socket(AF_INET, SOCK_STREAM, 0);
   OvoTest::WatchedLog log;

   rlimit saved;
   getrlimit(RLIMIT_NOFILE, &saved);
   int highest = 0;
   if (DIR* fds = opendir("/proc/self/fd")) {
      while (dirent* entry = readdir(fds)) {
         highest = std::max(highest, atoi(entry->d_name));
      }
      closedir(fds);
   }
   rlimit tight = saved;
   tight.rlim_cur = static_cast<rlim_t>(highest + 1);
   setrlimit(RLIMIT_NOFILE, &tight);
   std::vector<int> fillers;
   for (int fd = dup(0); fd >= 0; fd = dup(0)) {
      fillers.push_back(fd);
   }

   checks.True("connect", ConnectRaw(client, port));
   checks.True("failure logged", log.WaitForText(kAcceptFailure));
   // Tried again, and no sooner than the retry delay after each failure: over
   // any stretch, one failure more than whole delays fit in it at most.
   const int64_t from = MonotonicMicros();
   const size_t before = CountOf(log.Text(), kAcceptFailure);
   checks.True("tried again",
               OvoTest::WaitUntil([&] { return CountOf(log.Text(), kAcceptFailure) >= before + 2; },
                                  std::chrono::seconds(60)));
   const size_t failures = CountOf(log.Text(), kAcceptFailure) - before;
   const int64_t took = MonotonicMicros() - from;
   checks.True("not spinning: " + std::to_string(failures) + " failures in " + std::to_string(took) + " us",
               static_cast<int64_t>(failures) <= took / kAcceptRetryDelayMicros + 1);
   checks.True("nothing accepted yet", accepted.Count() == 0);

   for (int fd : fillers) {
      close(fd);
   }
   setrlimit(RLIMIT_NOFILE, &saved);
   checks.True("accepted once descriptors are free", accepted.WaitFor(1));
   close(client);
   acceptor->Close();
   checks.Exit();
}

TEST(AcceptingDeathTest, AcceptIsTriedAgainAfterRunningOutOfDescriptors)
{
#ifdef __SANITIZE_ADDRESS__
   // The sanitizers' own checks open descriptors, which this test leaves none of.
   GTEST_SKIP() << "not under the sanitizers";
#endif
   // The child needs the application's threads: it runs the test from the start.
   std::string style = ::testing::FLAGS_gtest_death_test_style;
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   EXPECT_EXIT(AcceptAfterRunningOutOfDescriptorsInChild(), ::testing::ExitedWithCode(0), "");
   ::testing::FLAGS_gtest_death_test_style = style;
}

} // namespace

namespace {

TEST_F(Accepting, TlsPeersWithoutACertificateOrHandshakeAreDropped)
{
   struct Case {
      const char* name;
      bool tls;  // false: plain bytes where the handshake should be
      std::string line;
   };
   const Case cases[] = {
      {"no certificate", true, "No peer binding info on ssl connection"},
      {"no handshake", false, " creating ssl stream or doing handshake"},
   };
   MsgLib::Initialize(true);
   MsgLib::Start();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      int port = 0;
      Ref<MsgLib::Acceptor> acceptor;
      MsgLib::CreateAcceptor("127.0.0.1", port, Counting(), acceptor);
      OvoTest::WatchedLog log;
      Lattix::Ref<Lattix::System::TCPClientSocket> socket;
      Lattix::System::GetSystemFactory()->CreateClientSocket(socket);
      socket->Connect("127.0.0.1", port);
      Lattix::Ref<Lattix::System::Stream> stream = socket;
      if (c.tls) {
         Lattix::Ref<Lattix::Ssl::SSLStream> secure;
         SslTest::MakeContext(SslTest::MakeKeyStore("").Get())->CreateSSLStream(socket.Get(), secure);
         secure->ClientHandshake("", OvoTest::HostThumbprint());
         stream = secure;
      } else {
         std::string garbage(64, 'g');
         stream->Write(garbage.data(), static_cast<int32_t>(garbage.size()));
      }
      EXPECT_TRUE(log.WaitForText(c.line));
      if (c.tls) {
         EXPECT_TRUE(log.WaitForText("No binding info - dropping the connection"));
      }
      char byte;
      EXPECT_GE(0, stream->Read(&byte, 1));
      EXPECT_EQ(0, accepted_.Count());
      stream->Close();
      acceptor->Close();
   }
   MsgLib::Initialize(false);
}

} // namespace
