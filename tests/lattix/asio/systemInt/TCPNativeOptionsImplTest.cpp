#include "lattix/asio/systemInt/TCPNativeOptionsImpl.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lattix/asio/GenericStream.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "tests/lattix/asio/SocketObjectTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::ApplyKeepAliveConfig;
using Lattix::System::GenericStream;
using Lattix::System::TCPKeepAliveConfig;
using Lattix::System::TCPSocketObjectAsio;
using OvoTest::SocketObjectFixture;

using TCPStream = Lattix::System::TCPNativeOptionsImpl<GenericStream>;

// An accepted TCP stream and the socket objects under it.
struct Connection {
   explicit Connection(SocketObjectFixture& fixture)
   {
      fixture.Connect(client, server);
      stream = new TCPStream(server.Get(), fixture.GetPool()->GetDefaultIOQueue());
   }
   ~Connection()
   {
      stream->Close();
      client->Close();
   }
   int GetOption(int level, int name) { return OvoTest::GetIntOption(server->GetNativeHandle(), level, name); }

   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
   Ref<TCPStream> stream;
};

Ref<Lattix::Service::Config> MakeConfig(const std::vector<std::pair<std::string, std::string>>& settings)
{
   Ref<Lattix::Service::Config> config;
   Lattix::Service::CreateScratchConfig(config);
   Ref<Lattix::Service::Config::View> root;
   config->GetRootView(root);
   for (const auto& setting : settings) {
      root->Set("lattix/tcpKeepAlive/" + setting.first, setting.second);
   }
   return config;
}

TEST(TCPNativeOptions, TimesBecomeWholeSecondsRoundedUp)
{
   struct Case {
      int64_t micros;
      int seconds;
      const char* refusal;
   };
   const Case cases[] = {
      {0, 0, nullptr},
      {1, 1, nullptr},
      {1000000, 1, nullptr},
      {1000001, 2, nullptr},
      {2500000, 3, nullptr},
      {2147483647000000LL, 2147483647, nullptr},
      {2147483647000001LL, 0, "Value too big"},
      {-1, 0, "Negative values are not accepted"},
   };
   for (const Case& c : cases) {
      if (c.refusal == nullptr) {
         EXPECT_EQ(c.seconds, Lattix::System::TCPNativeOptionsDetail::MicrosToSeconds(c.micros)) << c.micros;
         continue;
      }
      try {
         Lattix::System::TCPNativeOptionsDetail::MicrosToSeconds(c.micros);
         ADD_FAILURE() << c.micros;
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_STREQ(c.refusal, error.what()) << c.micros;
      }
   }
}

TEST(TCPNativeOptions, SettersReachTheSocketAndGettersReadItBack)
{
   SocketObjectFixture fixture;
   Connection connection(fixture);
   TCPStream* stream = connection.stream.Get();
   EXPECT_FALSE(stream->IsKeepAliveEnabled());
   stream->EnableKeepAlive();
   EXPECT_TRUE(stream->IsKeepAliveEnabled());
   EXPECT_EQ(1, connection.GetOption(SOL_SOCKET, SO_KEEPALIVE));

   struct Case {
      int64_t micros;
      int seconds;
   };
   const Case cases[] = {{1, 1}, {1000000, 1}, {1000001, 2}, {2500000, 3}};
   for (const Case& c : cases) {
      stream->SetKeepAliveIdleTime(c.micros);
      EXPECT_EQ(c.seconds, connection.GetOption(IPPROTO_TCP, TCP_KEEPIDLE)) << c.micros;
      EXPECT_EQ(c.seconds * int64_t(1000000), stream->GetKeepAliveIdleTime()) << c.micros;
      stream->SetKeepAliveProbeTime(c.micros);
      EXPECT_EQ(c.seconds * int64_t(1000000), stream->GetKeepAliveProbeTime()) << c.micros;
   }
   EXPECT_TRUE(stream->TrySetKeepAliveProbeTime(4000000));
   EXPECT_EQ(4, connection.GetOption(IPPROTO_TCP, TCP_KEEPINTVL));
   stream->SetKeepAliveProbeCount(7);
   EXPECT_EQ(7, stream->GetKeepAliveProbeCount());
   EXPECT_TRUE(stream->TrySetKeepAliveProbeCount(8));
   EXPECT_EQ(8, connection.GetOption(IPPROTO_TCP, TCP_KEEPCNT));
   stream->DisableKeepAlive();
   EXPECT_FALSE(stream->IsKeepAliveEnabled());

   // The system refuses an idle time of 0 (EINVAL).
   try {
      stream->SetKeepAliveIdleTime(0);
      ADD_FAILURE() << "idle time 0";
   } catch (const Lattix::SystemException& error) {
      EXPECT_EQ(EINVAL, error.GetErrorCode());
   }
   EXPECT_THROW(stream->SetKeepAliveIdleTime(-1), Lattix::InvalidArgumentException);
   EXPECT_THROW(stream->TrySetKeepAliveProbeTime(-1), Lattix::InvalidArgumentException);

   int noDelay = 0;
   EXPECT_EQ(0, stream->SetNativeOption(IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)));
   EXPECT_EQ(0, connection.GetOption(IPPROTO_TCP, TCP_NODELAY));
   EXPECT_EQ(-1, stream->SetNativeOption(IPPROTO_TCP, TCP_NODELAY, &noDelay, 1));
}

TEST(TCPNativeOptions, AClosedSocketIsAnInvalidArgumentOrFalse)
{
   SocketObjectFixture fixture;
   Connection connection(fixture);
   connection.server->Close();
   TCPStream* stream = connection.stream.Get();
   EXPECT_FALSE(stream->TrySetKeepAliveProbeCount(3));
   EXPECT_FALSE(stream->TrySetKeepAliveProbeTime(3000000));
   try {
      stream->SetKeepAliveProbeCount(3);
      ADD_FAILURE() << "closed socket";
   } catch (const Lattix::InvalidArgumentException& error) {
      EXPECT_STREQ("Invalid argument", error.what());
   }
   EXPECT_THROW(stream->IsKeepAliveEnabled(), Lattix::InvalidArgumentException);
   EXPECT_THROW(stream->GetKeepAliveIdleTime(), Lattix::InvalidArgumentException);
}

TEST(TCPNativeOptions, TheConfigurationFillsTheRecordsOfItsNodes)
{
   Ref<Lattix::Service::Config> config = MakeConfig({{"serverSocket/isEnabled", "true"},
                                                     {"serverSocket/idleTimeSec", "60"},
                                                     {"serverSocket/probeTimeSec", "10"},
                                                     {"serverSocket/probeCount", "5"}});
   Lattix::System::ReadTCPKeepAliveConfig(config.Get());
   const TCPKeepAliveConfig& server = Lattix::System::GetServerKeepAliveConfig();
   EXPECT_TRUE(server.enabled);
   EXPECT_EQ(60000000, server.idleTimeMicros);
   EXPECT_EQ(10000000, server.probeTimeMicros);
   EXPECT_EQ(5, server.probeCount);

   SocketObjectFixture fixture;
   Connection connection(fixture);
   OvoTest::CapturedLog log;
   ApplyKeepAliveConfig(connection.stream.Get(), server, "server");
   EXPECT_TRUE(connection.stream->IsKeepAliveEnabled());
   EXPECT_EQ(60000000, connection.stream->GetKeepAliveIdleTime());
   EXPECT_EQ(10000000, connection.stream->GetKeepAliveProbeTime());
   EXPECT_EQ(5, connection.stream->GetKeepAliveProbeCount());
   EXPECT_EQ(std::string::npos, log.Text().find("Keep-Alive")) << log.Text();
}

TEST(TCPNativeOptions, AbsentKeysReadAsZeroAbsentNodesChangeNothingAndBadNumbersAreRefused)
{
   Ref<Lattix::Service::Config> partial = MakeConfig({{"clientSocket/isEnabled", "true"}});
   Lattix::System::ReadTCPKeepAliveConfig(partial.Get());
   const TCPKeepAliveConfig& client = Lattix::System::GetClientKeepAliveConfig();
   EXPECT_TRUE(client.enabled);
   EXPECT_EQ(0, client.idleTimeMicros);
   EXPECT_EQ(0, client.probeTimeMicros);
   EXPECT_EQ(0, client.probeCount);
   // An absent node leaves its record alone.
   Ref<Lattix::Service::Config> empty = MakeConfig({});
   Lattix::System::ReadTCPKeepAliveConfig(empty.Get());
   EXPECT_TRUE(client.enabled);

   Ref<Lattix::Service::Config> bad = MakeConfig({{"serverSocket/idleTimeSec", "soon"}});
   try {
      Lattix::System::ReadTCPKeepAliveConfig(bad.Get());
      ADD_FAILURE() << "not a number";
   } catch (const Lattix::NumberFormatException& error) {
      EXPECT_STREQ("Config Value not an integer", error.what());
   }
}

TEST(TCPNativeOptions, ApplyingARecordLogsWhatStoppedItAndNeverThrows)
{
   struct Case {
      const char* name;
      TCPKeepAliveConfig config;
      bool keepAlive;
      int idleSeconds;  // 0: the system's default stays
      std::string logged;
   };
   const Case cases[] = {
      {"disabled", {false, 60000000, 10000000, 5}, false, 0, ""},
      {"no idle time", {true, 0, 0, 0}, true, 0,
       "[server] TCP Keep-Alive configuration didn't apply: idleTime = 0 us, probeTime = 0 us, "
       "probeCount = 0 us,the exception was ("},
      {"negative probe time", {true, 30000000, -1000000, 5}, true, 30,
       "[server] The TCP socket was closed or in an invalid state while applying Keep-Alive native "
       "options on object <io_obj p:0x"},
   };
   for (const Case& c : cases) {
      SocketObjectFixture fixture;
      Connection connection(fixture);
      int defaultIdle = connection.GetOption(IPPROTO_TCP, TCP_KEEPIDLE);
      int defaultProbeTime = connection.GetOption(IPPROTO_TCP, TCP_KEEPINTVL);
      int defaultProbeCount = connection.GetOption(IPPROTO_TCP, TCP_KEEPCNT);
      OvoTest::CapturedLog log;
      ApplyKeepAliveConfig(connection.stream.Get(), c.config, "server");
      std::string text = log.Text();
      EXPECT_EQ(c.keepAlive ? 1 : 0, connection.GetOption(SOL_SOCKET, SO_KEEPALIVE)) << c.name;
      EXPECT_EQ(c.idleSeconds == 0 ? defaultIdle : c.idleSeconds, connection.GetOption(IPPROTO_TCP, TCP_KEEPIDLE))
         << c.name;
      // Nothing after the failing step.
      EXPECT_EQ(defaultProbeTime, connection.GetOption(IPPROTO_TCP, TCP_KEEPINTVL)) << c.name;
      EXPECT_EQ(defaultProbeCount, connection.GetOption(IPPROTO_TCP, TCP_KEEPCNT)) << c.name;
      if (c.logged.empty()) {
         EXPECT_EQ(std::string::npos, text.find("Keep-Alive")) << c.name << ": " << text;
      } else {
         EXPECT_NE(std::string::npos, text.find(c.logged)) << c.name << ": " << text;
      }
   }
}

} // namespace
