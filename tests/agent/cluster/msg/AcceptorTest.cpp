#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/cluster/msg/AcceptorImpl.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"
#include "tests/support/AgentHome.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ChildChecks.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TestEvent.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/YoxThreadContext.h"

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

using OvoTest::ConnectIdleFrom;
using OvoTest::ConnectRaw;
using OvoTest::EndedWithin;

// Reads each connection and counts it on the event.
MsgLib::NewConnectionCallback Counting(OvoTest::TestEvent& accepted)
{
   return [&accepted](MsgLib::Acceptor*, MsgConnection*, DeadCnxCallback& dead) {
      dead = [](MsgConnection*) {};
      accepted.Raise();
   };
}

class Accepting : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::StartPeerTransportApp(); }
   void SetUp() override { MsgLib::Initialize(false); }

   MsgLib::NewConnectionCallback Counting() { return ::Counting(accepted_); }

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
   // Counted before the marker closes: its own pending accept then fails too.
   EXPECT_EQ(1u, CountOf(log.Text(), "Failed to accept connection: ")) << log.Text();
   EXPECT_EQ(2, accepted_.Count());
   marker->Close();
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
   MsgLib::CreateAcceptor("127.0.0.1", port, Counting(accepted), acceptor);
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

// Each of eight peers from one address is dropped; the lines of the drop go through the
// per-address throttle, its five of each and no more, and name the address.
TEST_F(Accepting, TlsPeersWithoutACertificateOrHandshakeAreDropped)
{
   struct Case {
      const char* name;
      bool tls;  // false: plain bytes where the handshake should be
      std::vector<std::string> lines;
   };
   const Case cases[] = {
      {"no certificate",
       true,
       {"No peer binding info on ssl connection from 127.0.0.1",
        "No binding info - dropping the connection from 127.0.0.1"}},
      {"no handshake", false, {" creating ssl stream or doing handshake from 127.0.0.1"}},
   };
   constexpr int kPeers = 8;
   constexpr size_t kThrottleLevel = 5;
   MsgLib::Initialize(true);
   MsgLib::Start();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      int port = 0;
      Ref<MsgLib::Acceptor> acceptor;
      MsgLib::CreateAcceptor("127.0.0.1", port, Counting(), acceptor);
      OvoTest::WatchedLog log;
      for (int i = 0; i < kPeers; ++i) {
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
         // Dropped after its lines were written.
         char byte;
         EXPECT_GE(0, stream->Read(&byte, 1)) << "peer " << i;
         stream->Close();
      }
      for (const std::string& line : c.lines) {
         EXPECT_TRUE(log.WaitForText(line)) << line;
      }
      const std::string text = log.Text();
      for (const std::string& line : c.lines) {
         EXPECT_EQ(kThrottleLevel, CountOf(text, line)) << line << "\n" << text;
      }
      EXPECT_EQ(0, accepted_.Count());
      acceptor->Close();
   }
   MsgLib::Initialize(false);
}

} // namespace

namespace {

// The bounds of the connections that have not completed their handshake or been registered.
class PendingBounds : public Accepting {
protected:
   void TearDown() override
   {
      OvoTest::CommonTestApp::Get().Rewrite("");
      MsgLib::Initialize(false);
   }

   void Configure(int maxFds, int perAddress, bool tls)
   {
      OvoTest::CommonTestApp::Get().Rewrite("<ovo><maxFds>" + std::to_string(maxFds) +
                                            "</maxFds><maxPendingConnectionsPercent>50</maxPendingConnectionsPercent>"
                                            "<maxPendingConnectionsPerAddress>" +
                                            std::to_string(perAddress) + "</maxPendingConnectionsPerAddress></ovo>");
      MsgLib::Initialize(tls);
      MsgLib::Start();
   }
};

TEST_F(PendingBounds, OverABoundTheOldestUnregisteredConnectionIsClosed)
{
   struct Case {
      const char* name;
      int maxFds;  // half of it in all
      int perAddress;
      std::vector<const char*> sources;  // in the order they connect
      std::set<size_t> registered;       // by their owner, as they are handed over
      std::vector<bool> open;            // afterwards
   };
   const char* a = "127.0.0.1";
   const char* b = "127.0.0.2";
   const Case cases[] = {
      {"per address: that address's oldest", 1000, 2, {a, b, a, a, b}, {}, {false, true, true, true, true}},
      {"in all: the oldest of the address that holds the most", 6, 16, {a, b, b, a}, {}, {true, false, true, true}},
      {"registered ones do not count", 1000, 2, {a, a, a, a}, {0}, {true, false, true, true}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Configure(c.maxFds, c.perAddress, false);
      OvoTest::TestEvent handedOver;
      std::atomic<size_t> index{0};
      int port = 0;
      Ref<MsgLib::Acceptor> acceptor;
      std::vector<Ref<MsgConnection>> kept;
      std::mutex keptLock;
      MsgLib::CreateAcceptor("127.0.0.1", port,
                             [&](MsgLib::Acceptor*, MsgConnection* connection, DeadCnxCallback& dead) {
                                dead = [](MsgConnection*) {};
                                if (c.registered.count(index++) != 0) {
                                   MsgLib::NoteRegistered(connection);
                                }
                                std::lock_guard<std::mutex> guard(keptLock);
                                kept.push_back(connection);
                                handedOver.Raise();
                             },
                             acceptor);
      std::vector<int> peers;
      for (size_t i = 0; i < c.sources.size(); ++i) {
         peers.push_back(ConnectIdleFrom(c.sources[i], port));
         ASSERT_GE(peers.back(), 0);
         // One at a time, so that the acceptor sees them in this order.
         ASSERT_TRUE(handedOver.WaitFor(static_cast<int>(i + 1)));
      }
      for (size_t i = 0; i < peers.size(); ++i) {
         if (!c.open[i]) {
            EXPECT_TRUE(EndedWithin(peers[i], 5000)) << "connection " << i << " was left open";
         }
      }
      for (size_t i = 0; i < peers.size(); ++i) {
         if (c.open[i]) {
            EXPECT_FALSE(EndedWithin(peers[i], 0)) << "connection " << i << " was closed";
         }
         close(peers[i]);
      }
      acceptor->Close();
   }
}

TEST_F(PendingBounds, ConnectionsWaitingForTheirHandshakeCountToo)
{
   Configure(1000, 2, true);
   int port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLib::CreateAcceptor("127.0.0.1", port, Counting(), acceptor);
   std::vector<int> peers;
   for (int i = 0; i < 5; ++i) {
      peers.push_back(ConnectIdleFrom("127.0.0.1", port));
      ASSERT_GE(peers.back(), 0);
   }
   // Three of five go, whichever the acceptor took first; two stay.
   int ended = 0;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
   std::set<int> gone;
   while (gone.size() < 3 && std::chrono::steady_clock::now() < deadline) {
      for (int fd : peers) {
         if (gone.count(fd) == 0 && EndedWithin(fd, 50)) {
            gone.insert(fd);
         }
      }
   }
   ended = static_cast<int>(gone.size());
   EXPECT_EQ(3, ended);
   for (int fd : peers) {
      if (gone.count(fd) == 0) {
         EXPECT_FALSE(EndedWithin(fd, 0));
      }
      close(fd);
   }
   EXPECT_EQ(0, accepted_.Count());
   acceptor->Close();
}

// In the child, whose handshakes time out after 10 to 15 seconds (the stream
// time-outs tick every five): peers that connect and say nothing leave the
// handshake threads to the peer that speaks, and still end at the time-out.
void IdlePeersInChild()
{
   OvoTest::CommonTestApp::Get().Rewrite("<lattix><ssl><handshakeTimeoutMs>10000</handshakeTimeoutMs></ssl></lattix>");
   OvoTest::StartPeerTransportApp();
   MsgLib::Initialize(true);
   MsgLib::Start();
   OvoTest::ChildChecks checks;
   OvoTest::TestEvent accepted;
   int port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLib::CreateAcceptor("127.0.0.1", port, Counting(accepted), acceptor);
   OvoTest::WatchedLog log;
   // One more than the "SSLHandshake" queue has threads.
   std::vector<int> idle;
   for (int i = 0; i < 4; ++i) {
      idle.push_back(ConnectIdleFrom("127.0.0.1", port));
   }
   const auto start = std::chrono::steady_clock::now();
   std::unique_ptr<OvoTest::RawPeer> speaking;
   try {
      speaking = std::make_unique<OvoTest::RawPeer>(port, true);
   } catch (const Lattix::Exception& failure) {
      checks.True(std::string("the speaking peer's handshake: ") + failure.what(), false);
   }
   checks.True("the speaking peer accepted", accepted.WaitFor(1));
   const auto took = std::chrono::steady_clock::now() - start;
   checks.True("accepted in " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                  " ms, not after the idle peers' time-out",
               took < std::chrono::seconds(3));
   for (size_t i = 0; i < idle.size(); ++i) {
      checks.True("idle peer " + std::to_string(i) + " ended at the time-out", EndedWithin(idle[i], 20000));
      close(idle[i]);
   }
   checks.True("the time-out logged", log.WaitForText(" creating ssl stream or doing handshake"));
   speaking.reset();
   acceptor->Close();
   checks.Exit();
}

TEST(AcceptingDeathTest, IdlePeersHoldNoHandshakeThreadAndEndAtTheTimeout)
{
   std::string style = ::testing::FLAGS_gtest_death_test_style;
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   EXPECT_EXIT(IdlePeersInChild(), ::testing::ExitedWithCode(0), "");
   ::testing::FLAGS_gtest_death_test_style = style;
}

} // namespace

namespace {

constexpr uint32_t kProbeType = 99;

// The owner found the first peer's certificate trusted and told the transport; three idle
// peers from its address follow, one more than the address's bound. With TLS the trusted
// one is out of the bound and stays; without TLS every peer passes, so the bound is as
// before and the oldest that has sent nothing, the first, goes.
TEST_F(PendingBounds, APeerWhoseCertificateIsTrustedIsNotPushedOutByNewcomers)
{
   struct Case {
      const char* name;
      bool tls;
      bool firstStays;
   };
   const Case cases[] = {
      {"with TLS", true, true},
      {"without TLS", false, false},
   };
   OvoTest::TestEvent dispatched;
   RegisterMsgTypeListener(kProbeType, [&dispatched](MsgConnection*, MsgLib::Msg*) { dispatched.Raise(); });
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Configure(1000, 2, c.tls);
      OvoTest::TestEvent handedOver;
      OvoTest::TestEvent firstDead;
      std::atomic<int> index{0};
      int port = 0;
      Ref<MsgLib::Acceptor> acceptor;
      MsgLib::CreateAcceptor("127.0.0.1", port,
                             [&](MsgLib::Acceptor*, MsgConnection* connection, DeadCnxCallback& dead) {
                                const bool first = index++ == 0;
                                if (first) {
                                   MsgLib::NoteVerified(connection);
                                   dead = [&firstDead](MsgConnection*) { firstDead.Raise(); };
                                } else {
                                   dead = [](MsgConnection*) {};
                                }
                                handedOver.Raise();
                             },
                             acceptor);
      auto trusted = std::make_unique<OvoTest::RawPeer>(port, c.tls);
      ASSERT_TRUE(handedOver.WaitFor(1));
      std::vector<int> idle;
      for (int i = 0; i < 3; ++i) {
         idle.push_back(ConnectIdleFrom("127.0.0.1", port));
         ASSERT_GE(idle.back(), 0);
         if (!c.tls) {
            ASSERT_TRUE(handedOver.WaitFor(i + 2));
         }
      }
      // The third idle one came in over the bound (with TLS they are admitted in any order).
      EXPECT_TRUE(OvoTest::WaitUntil([&] {
         return std::any_of(idle.begin(), idle.end(), [](int fd) { return EndedWithin(fd, 0); });
      }));
      if (c.firstStays) {
         const int before = dispatched.Count();
         trusted->Write(OvoTest::MsgBytes(8, kProbeType));
         EXPECT_TRUE(dispatched.WaitFor(before + 1)) << "the trusted peer's connection was closed";
         EXPECT_EQ(0, firstDead.Count());
      } else {
         EXPECT_TRUE(firstDead.WaitFor(1)) << "the first peer was left open";
      }
      for (int fd : idle) {
         close(fd);
      }
      trusted.reset();
      // The first connection's dead callback runs once, when it was pushed out or now that
      // its peer is gone: it must have raised this row's event before the next row begins.
      EXPECT_TRUE(firstDead.WaitFor(1)) << "the first connection's end was not reported";
      acceptor->Close();
   }
   RegisterMsgTypeListener(kProbeType, nullptr);
}

} // namespace

namespace {

// The lines of the log that hold the text.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text)
{
   std::vector<std::string> lines;
   size_t start = 0;
   while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) {
         end = log.size();
      }
      std::string line = log.substr(start, end - start);
      if (line.find(text) != std::string::npos) {
         lines.push_back(std::move(line));
      }
      start = end + 1;
   }
   return lines;
}

// A flood of connections that fail their handshake, three from each of 1,100 addresses,
// more than the throttle keeps keys for, with the stream loggers at the agent's default
// level: the acceptor's line and the stream's own go through the per-address throttle, so
// one line per key and one for the keys past them, the acceptor's naming its address.
TEST_F(PendingBounds, AFloodOfFailedHandshakesLogsABoundedNumberOfLines)
{
   OvoTest::CommonTestApp::Get().Rewrite("<ovo><ipErrorLogThrottleLevel>1</ipErrorLogThrottleLevel>"
                                         "<ipErrorLogInterval>3600</ipErrorLogInterval></ovo>");
   MsgLib::Initialize(true);
   MsgLib::Start();
   int port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLib::CreateAcceptor("127.0.0.1", port, Counting(), acceptor);
   // "log.level" is verbose unless configured; the "IO" logger is quiet there, not here.
   OvoTest::RaisedLogLevel connectionLines(Lattix::System::GetConnectionLogger(), Lattix::Service::LOG_VERBOSE);
   OvoTest::RaisedLogLevel ioLines(Lattix::System::GetIoLogger(), Lattix::Service::LOG_VERBOSE);
   OvoTest::WatchedLog log;

   constexpr int kAddresses = 1100;
   constexpr int kRounds = 3;
   constexpr int kThreads = 8;
   std::atomic<int> failed{0};
   std::atomic<int> refused{0};
   std::vector<std::thread> attackers;
   for (int t = 0; t < kThreads; ++t) {
      attackers.emplace_back([&, t]() {
         const std::string garbage(64, 'g');
         for (int round = 0; round < kRounds; ++round) {
            for (int i = t; i < kAddresses; i += kThreads) {
               const std::string source = "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
               int fd = ConnectIdleFrom(source.c_str(), port);
               if (fd < 0) {
                  ++failed;
                  continue;
               }
               (void)send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
               // Closed by the acceptor once its handshake failed.
               if (EndedWithin(fd, 20000)) {
                  ++refused;
               }
               close(fd);
            }
         }
      });
   }
   for (std::thread& attacker : attackers) {
      attacker.join();
   }
   EXPECT_EQ(0, failed.load());
   EXPECT_EQ(kAddresses * kRounds, refused.load());

   // Lines of this flood's streams only: connections of earlier cases may still be ending.
   const std::regex flood("127\\.0\\.1[0-4]\\.[0-9]");
   const std::string text = log.Text();
   auto ofFlood = [&](const std::string& part) {
      std::vector<std::string> lines = LinesWith(text, part);
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return std::regex_search(line, flood); });
   };
   const auto acceptorLines = ofFlood(" creating ssl stream or doing handshake from 127.0.1");
   const auto streamLines = ofFlood("Failed to SSL handshake; ");
   EXPECT_GE(acceptorLines, 1);
   EXPECT_GE(streamLines, 1);
   // Each of the throttle's keys once, and one line for the keys past them.
   EXPECT_LE(acceptorLines + streamLines, 1024 + 1) << kAddresses * kRounds << " failed handshakes";
   EXPECT_LE(ofFlood("HandshakeCb; "), streamLines);
   EXPECT_EQ(0, ofFlood("SSL Async Handshake Timeout"));
   EXPECT_EQ(0, accepted_.Count());
   acceptor->Close();
}

// The first bytes of a TLS client hello: the server handshake starts and waits for the rest.
std::string PartialClientHello()
{
   return std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, '\x5a');
}

// Twenty addresses connect over and over, most stopping inside their handshake, some
// finishing it: with twenty unregistered connections at most, newcomers keep closing
// connections whose server handshakes are running. The acceptor survives, keeps no entry
// for any of them, logs each address's failure a few times only, and still takes a
// trusted peer afterwards.
TEST_F(PendingBounds, EvictionsDuringRunningHandshakesUnderStress)
{
   OvoTest::CommonTestApp::Get().Rewrite(
      "<ovo><maxFds>40</maxFds><maxPendingConnectionsPercent>50</maxPendingConnectionsPercent>"
      "<maxPendingConnectionsPerAddress>4</maxPendingConnectionsPerAddress>"
      "<ipErrorLogInterval>3600</ipErrorLogInterval></ovo>");
   MsgLib::Initialize(true);
   MsgLib::Start();
   OvoTest::TestEvent accepted;
   int port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLib::CreateAcceptor("127.0.0.1", port, ::Counting(accepted), acceptor);
   auto* impl = dynamic_cast<MsgLib::AcceptorImpl*>(acceptor.Get());
   ASSERT_NE(nullptr, impl);
   OvoTest::WatchedLog log;

   constexpr int kAddresses = 20;
   constexpr int kRounds = 150;
   std::atomic<int> connected{0};
   std::vector<std::thread> attackers;
   for (int t = 0; t < kAddresses; ++t) {
      attackers.emplace_back([&, t]() {
         const std::string source = "127.0.1." + std::to_string(t + 1);
         std::vector<int> held;
         for (int round = 0; round < kRounds; ++round) {
            int fd = ConnectIdleFrom(source.c_str(), port);
            if (fd < 0) {
               continue;
            }
            ++connected;
            const std::string hello = PartialClientHello();
            if (round % 3 != 0) {
               (void)send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            }
            held.push_back(fd);
            if (held.size() > 6) {
               close(held.front());
               held.erase(held.begin());
            }
         }
         for (int fd : held) {
            close(fd);
         }
      });
   }
   // Full handshakes meanwhile, from 127.0.0.1: each may be pushed out halfway.
   std::thread finishing([&]() {
      for (int i = 0; i < 30; ++i) {
         try {
            OvoTest::RawPeer peer(port, true);
         } catch (const Lattix::Exception&) {
         }
      }
   });
   for (std::thread& attacker : attackers) {
      attacker.join();
   }
   finishing.join();
   EXPECT_GT(connected.load(), kAddresses * kRounds / 2);

   EXPECT_TRUE(OvoTest::WaitUntil([&] { return impl->Pending().Count() == 0; }, std::chrono::seconds(30)))
      << impl->Pending().Count() << " entries left for connections that are gone";
   const int before = accepted.Count();
   OvoTest::RawPeer trusted(port, true);
   EXPECT_TRUE(accepted.WaitFor(before + 1));

   // At most the throttle's five lines for each address and failure.
   std::map<std::string, int> lines;
   const std::string text = log.Text();
   const std::string tail = " creating ssl stream or doing handshake";
   for (size_t end = text.find(tail); end != std::string::npos; end = text.find(tail, end + 1)) {
      size_t start = text.rfind("Error ", end);
      ASSERT_NE(std::string::npos, start);
      ++lines[text.substr(start + 6, end - start - 6)];
   }
   for (const auto& failure : lines) {
      EXPECT_LE(failure.second, 5 * (kAddresses + 1)) << failure.first;
   }
   acceptor->Close();
}

} // namespace
