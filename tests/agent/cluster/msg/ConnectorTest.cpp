#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/cluster/msg/MsgLog.h"
#include "lattix/main/Exception.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "lattix/main/LogTyped.h"
#include "lattix/ssl/SSLInit.h"
#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TestEvent.h"
#include "tests/support/WatchedLog.h"

namespace {

using Lattix::Ref;
using MsgLib::Msg;
using OvoTest::Received;

size_t CountOf(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

// A loopback port whose accept queue is full: a connect to it neither succeeds nor fails.
class UnansweredPort {
public:
   UnansweredPort()
   {
      listener_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      listen(listener_, 0);
      socklen_t length = sizeof address;
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      for (int i = 0; i < 3; ++i) {
         int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
         connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
         fillers_.push_back(filler);
      }
   }
   ~UnansweredPort()
   {
      for (int filler : fillers_) {
         close(filler);
      }
      close(listener_);
   }
   UnansweredPort(const UnansweredPort&) = delete;
   UnansweredPort& operator=(const UnansweredPort&) = delete;

   uint32_t Port() const { return port_; }

private:
   int listener_ = -1;
   uint32_t port_ = 0;
   std::vector<int> fillers_;
};

// A loopback port that takes connections into its backlog and never answers on them.
class SilentPort {
public:
   SilentPort()
   {
      listener_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      listen(listener_, 8);
      socklen_t length = sizeof address;
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
   }
   ~SilentPort() { close(listener_); }
   SilentPort(const SilentPort&) = delete;
   SilentPort& operator=(const SilentPort&) = delete;

   uint32_t Port() const { return port_; }

private:
   int listener_ = -1;
   uint32_t port_ = 0;
};

class Connecting : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::StartPeerTransportApp(); }

   void TearDown() override
   {
      if (!acceptor_.IsNull()) {
         acceptor_->Close();
      }
      OvoTest::CommonTestApp::Get().Rewrite("");
      MsgLib::Initialize(true);
   }

   // useSSL and "ovo.bindToZuknic" as given.
   void Initialize(bool useSSL, const std::string& zuknics = "")
   {
      OvoTest::CommonTestApp::Get().Rewrite(zuknics.empty() ? ""
                                                            : "<ovo><bindToZuknic>" + zuknics + "</bindToZuknic></ovo>");
      MsgLib::Initialize(useSSL);
      MsgLib::Start();
   }

   // An acceptor whose connections echo type 1 back as type 2.
   void Listen()
   {
      RegisterMsgTypeListener(1, [](MsgConnection* connection, Msg* message) {
         Ref<Msg> reply(new Msg(message->GetDataLength(), 2));
         memcpy(reply->GetData(), message->GetData(), message->GetDataLength());
         connection->Send(reply);
      });
      RegisterMsgTypeListener(2, [received = received_](MsgConnection*, Msg* message) { received->Add(message); });
      if (!acceptor_.IsNull()) {
         acceptor_->Close();
      }
      port_ = 0;
      MsgLib::CreateAcceptor("127.0.0.1", port_,
                             [](MsgLib::Acceptor*, MsgConnection*, DeadCnxCallback& dead) {
                                dead = [](MsgConnection*) {};
                             },
                             acceptor_);
   }

   // Sends one type 1 message and waits for its echo.
   void ExpectEcho(MsgConnection* connection)
   {
      connection->AsyncRead();
      Ref<Msg> message(new Msg(5, 1));
      memcpy(message->GetData(), "hello", 5);
      connection->Send(message);
      ASSERT_TRUE(received_->WaitForMessages(1));
      EXPECT_EQ("hello", received_->Entries()[0].payload);
   }

   std::shared_ptr<Received> received_ = std::make_shared<Received>();
   Ref<MsgLib::Acceptor> acceptor_;
   int port_ = 0;
   // The connect's steps, told at trivia.
   OvoTest::RaisedLogLevel messageLines_{MsgLib::GetLogger(), Lattix::Service::LOG_TRIVIA};
};

TEST_F(Connecting, TlsConnectSucceedsOnlyWithTheListenersThumbprint)
{
   struct Case {
      const char* name;
      std::string thumbprint;
      bool connected;
   };
   const Case cases[] = {
      {"own thumbprint", OvoTest::HostThumbprint(), true},
      {"another thumbprint", SslTest::Certificates::Get().Thumbprint("client"), false},
   };
   Initialize(true);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      received_ = std::make_shared<Received>();
      Listen();
      OvoTest::WatchedLog log;
      OvoTest::TestEvent completed;
      bool connected = !c.connected;
      Ref<MsgConnection> connection;
      MsgLib::AsyncConnect("", c.thumbprint, "127.0.0.1", static_cast<uint32_t>(port_),
                           [&](MsgConnection*, bool outcome) {
                              connected = outcome;
                              completed.Raise();
                           },
                           [](MsgConnection*) {}, connection);
      ASSERT_TRUE(completed.WaitFor());
      EXPECT_EQ(c.connected, connected);
      Ref<Lattix::Ssl::SSLBindingInfoImpl> binding;
      connection->GetSslBindingInfo(binding);
      if (!c.connected) {
         EXPECT_TRUE(binding.IsNull());
         EXPECT_NE(std::string::npos, log.Text().find(" on handshake"));
         continue;
      }
      ASSERT_FALSE(binding.IsNull());
      EXPECT_EQ(OvoTest::HostThumbprint(), binding->GetThumbprint());
      ExpectEcho(connection.Get());
      connection->CloseAndWait();
   }
}

TEST_F(Connecting, ACloseAtAnyStageOfTheConnectEndsItWithOneFailedCompletion)
{
   enum Peer { Unanswered, Refusing, Silent, OtherCertificate };
   struct Case {
      const char* name;
      Peer peer;
      std::string zuknics;
      // Waited for in the log before the Close; empty: the Close comes at once.
      std::string stage;
   };
   // Only a Close ends a handshake: its time-out is far beyond the test's waits.
   struct LongHandshakeTimeout {
      LongHandshakeTimeout() : saved(Lattix::Ssl::SetHandshakeTimeoutForTests(3600LL * 1000000)) {}
      ~LongHandshakeTimeout() { Lattix::Ssl::SetHandshakeTimeoutForTests(saved); }
      int64_t saved;
   } longHandshake;
   OvoTest::RaisedLogLevel io(Lattix::System::GetIoLogger(), 7);
   UnansweredPort unanswered;
   SilentPort silent;
   const Case cases[] = {
      {"TCP connecting", Unanswered, "", "AsyncConnect to 127.0.0.1:" + std::to_string(unanswered.Port()) +
                                            " without binding"},
      {"TCP connecting through a zuknic, another one left", Unanswered, "lo,lo",
       "AsyncConnect to 127.0.0.1:" + std::to_string(unanswered.Port()) + " from lo"},
      {"connect refused", Refusing, "", ""},
      {"TLS handshaking with a peer that never answers", Silent, "", "SSL client handshake: ("},
      {"handshake failed", OtherCertificate, "", ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Initialize(true, c.zuknics);
      uint32_t port = 0;
      std::string thumbprint = OvoTest::HostThumbprint();
      switch (c.peer) {
      case Unanswered:
         port = unanswered.Port();
         break;
      case Refusing:
         port = OvoTest::RefusedPort();
         break;
      case Silent:
         port = silent.Port();
         break;
      case OtherCertificate:
         Listen();
         port = static_cast<uint32_t>(port_);
         thumbprint = SslTest::Certificates::Get().Thumbprint("client");
         break;
      }
      OvoTest::WatchedLog log;
      OvoTest::TestEvent completed;
      std::atomic<int> successes{0};
      Ref<MsgConnection> connection;
      MsgLib::AsyncConnect("", thumbprint, "127.0.0.1", port,
                           [&](MsgConnection*, bool connected) {
                              if (connected) {
                                 ++successes;
                              }
                              completed.Raise();
                           },
                           [](MsgConnection*) {}, connection);
      if (!c.stage.empty()) {
         ASSERT_TRUE(OvoTest::WaitUntil([&]() { return log.Text().find(c.stage) != std::string::npos; }))
            << log.Text();
      }
      connection->Close();
      ASSERT_TRUE(completed.WaitFor()) << log.Text();
      EXPECT_EQ(0, successes.load());
      EXPECT_TRUE(connection->IsClosed());
      // A second Close after the end is harmless and calls nobody.
      connection->Close();
      EXPECT_EQ(1, completed.Count()) << log.Text();
   }
}

// A stranger's datagram can start a connect to a member's address, as often as
// the election lets it: twenty failed connects to one address write each line
// of the failure, the socket's and the TLS stream's own included, the
// throttle's five times at most.
TEST_F(Connecting, TwentyFailedConnectsToAnAddressWriteTheThrottlesLinesOnly)
{
   enum Peer { Refusing, OtherCertificate };
   struct Case {
      const char* name;
      Peer peer;
      const char* line;
   };
   const Case cases[] = {
      {"connect refused", Refusing, "Failed to connect; "},
      {"handshake failed", OtherCertificate, " on handshake"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Initialize(true);
      uint32_t port = OvoTest::RefusedPort();
      std::string thumbprint = OvoTest::HostThumbprint();
      if (c.peer == OtherCertificate) {
         Listen();
         port = static_cast<uint32_t>(port_);
         thumbprint = SslTest::Certificates::Get().Thumbprint("client");
      }
      OvoTest::WatchedLog log;
      for (int i = 0; i < 20; ++i) {
         OvoTest::TestEvent completed;
         Ref<MsgConnection> connection;
         MsgLib::AsyncConnect("", thumbprint, "127.0.0.1", port, [&](MsgConnection*, bool) { completed.Raise(); },
                              [](MsgConnection*) {}, connection);
         ASSERT_TRUE(completed.WaitFor()) << log.Text();
         connection->Close();
      }
      // An entry's first line names its logger; a TLS failure's text goes on over more.
      std::vector<std::string> entries;
      std::istringstream lines(log.Text());
      for (std::string line; std::getline(lines, line);) {
         if (line.find(" ovo[") != std::string::npos || entries.empty()) {
            entries.push_back(line);
         } else {
            entries.back() += "\n" + line;
         }
      }
      std::map<std::string, size_t> byKind;
      size_t written = 0;
      for (const std::string& entry : entries) {
         if (entry.find(" trivia ") != std::string::npos || entry.find("sub=ThreadPool") != std::string::npos) {
            continue;
         }
         ++written;
         byKind[entry.find(c.line) != std::string::npos ? "named" : "others"] += 1;
      }
      EXPECT_GE(byKind["named"], 1u) << log.Text();
      EXPECT_LE(byKind["named"], 5u) << log.Text();
      // Each kind of a failure's lines, the listener's own refusal's too, the throttle's five times.
      EXPECT_LE(written, 20u) << log.Text();
   }
}

TEST_F(Connecting, SynchronousConnectReturnsAUsableConnection)
{
   for (bool useSSL : {false, true}) {
      SCOPED_TRACE(useSSL);
      received_ = std::make_shared<Received>();
      Initialize(useSSL);
      Listen();
      Ref<MsgConnection> connection;
      MsgLib::Connect("", OvoTest::HostThumbprint(), "127.0.0.1", static_cast<uint32_t>(port_), 10000,
                      [](MsgConnection*) {}, connection);
      ASSERT_FALSE(connection.IsNull());
      ExpectEcho(connection.Get());
      connection->CloseAndWait();
      acceptor_->Close();
   }
}

TEST_F(Connecting, EachZuknicIsTriedThenOneUnboundAttemptAndTheWaitGrowsWithTheList)
{
   struct Case {
      std::string zuknics;
      std::vector<std::string> bound;  // attempts made through a zuknic
      int64_t factor;                  // of the time-out
   };
   const std::string seventeen(17, 'z');
   const Case cases[] = {
      {"", {}, 1},
      {"a,b", {"a", "b"}, 2},
      {"a,," + seventeen, {"a"}, 2},
   };
   const int64_t timeoutMs = 400;
   UnansweredPort unanswered;
   const std::string target = "127.0.0.1:" + std::to_string(unanswered.Port());
   for (const Case& c : cases) {
      SCOPED_TRACE(c.zuknics);
      Initialize(false, c.zuknics);
      OvoTest::WatchedLog log;
      Ref<MsgConnection> connection;
      auto start = std::chrono::steady_clock::now();
      EXPECT_THROW(MsgLib::Connect("", "", "127.0.0.1", unanswered.Port(), static_cast<uint32_t>(timeoutMs),
                                   [](MsgConnection*) {}, connection),
                   Lattix::TimeoutException);
      int64_t waited =
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      EXPECT_GE(waited, c.factor * timeoutMs);
      EXPECT_LT(waited, c.factor * timeoutMs + 1000);
      EXPECT_TRUE(connection.IsNull());
      std::string text = log.Text();
      for (const std::string& zuknic : c.bound) {
         EXPECT_EQ(1u, CountOf(text, "AsyncConnect to " + target + " from " + zuknic + "\n")) << text;
         EXPECT_EQ(1u, CountOf(text, "Failed to connect address " + target + " from zuk:(" + zuknic +
                                        ") with error: '"));
      }
      EXPECT_EQ(c.bound.size(), CountOf(text, "AsyncConnect to " + target + " from "));
      EXPECT_EQ(0u, CountOf(text, seventeen));
      EXPECT_EQ(1u, CountOf(text, "AsyncConnect to " + target + " without binding to a zuknic."));
      EXPECT_EQ(1u, CountOf(text, "AsyncConnect failed"));
   }
}

TEST_F(Connecting, LodexZuknicsReplaceTheListOnlyWhenItsLengthChanges)
{
   struct Case {
      std::vector<std::string> given;
      std::vector<std::string> expected;
   };
   const Case cases[] = {
      {{"c", "d"}, {"a", "b"}},
      {{"c"}, {"c"}},
      {{}, {}},
      {{"e", "f", "g"}, {"e", "f", "g"}},
   };
   Initialize(false, "a,b");
   ASSERT_EQ((std::vector<std::string>{"a", "b"}), MsgLib::GetBindZuknics());
   for (const Case& c : cases) {
      std::vector<std::string> before = MsgLib::GetBindZuknics();
      OvoTest::WatchedLog log;
      Ivex::Cluster::SetLocalLodexZuknics(c.given);
      EXPECT_EQ(c.expected, MsgLib::GetBindZuknics());
      std::string text = log.Text();
      EXPECT_NE(std::string::npos, text.find("Setting local Lodex zuknics to size:" + std::to_string(c.given.size())));
      bool replaced = before.size() != c.given.size();
      EXPECT_EQ(replaced, text.find("Existing Lodex zuknic(s) of size:" + std::to_string(before.size()) +
                                    " are cleared.") != std::string::npos);
      for (const std::string& name : c.given) {
         EXPECT_EQ(replaced, text.find("Adding Lodex zuk:" + name + " for bind.") != std::string::npos);
      }
   }
}

} // namespace
