#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/election/ClusterElection.h"
#include "agent/cluster/election/ElectionLog.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/notifications/NotificationSupport.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/HostListFile.h"
#include "tests/support/PeerTransportTestSupport.h"

namespace {

using namespace Ivex::Cluster;
constexpr int64_t kBuild = 4242;

class ProbeManager : public ElectionManager, public ElectionHostServices {
public:
   void ElectionChange(int64_t, int32_t, const ElectionMsgRecord*) override {}
   bool IsIsolated() override { return false; }
   void ClearIsolation() override {}
   bool ConnectToMaster(const std::string&, int32_t, int64_t, const std::string&, ElectionMsgRecord&) override
   {
      return false;
   }
   bool IsIPBad(const std::string&, int32_t&) override { return false; }
   void ClearIPUnreachable(const std::string&) override {}
   void MarkIPUnreachable(const std::string&) override { ++marked; }
   bool VerifyMaster(const ElectionMsgRecord& master) override { return election->VerifyMaster(master); }
   bool VerifyPeer(MsgConnection* connection) override
   {
      Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl> binding;
      connection->GetSslBindingInfo(binding);
      return binding && binding->GetThumbprint() == OvoTest::HostThumbprint();
   }
   int32_t GetLocalAccessibleDatastoreCount() override { return 1; }
   bool ConfigureFirewall(bool, uint32_t, uint32_t) override { return true; }
   void PostEvent(const ElectionReadiness::Event&) override {}
   int32_t GetInventoryAccessibleDatastoreCount() override { return 1; }
   int64_t GetConfiguredNodeGoodness() override { return 0; }
   ClusterElection* election = nullptr;
   std::atomic<int> marked{0};
};

double ThreadCpu()
{
   timespec t;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
   return t.tv_sec + t.tv_nsec / 1e9;
}

double ProcessCpu()
{
   rusage u;
   getrusage(RUSAGE_SELF, &u);
   return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

uint16_t FreeUdpPort()
{
   int probe = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
   socklen_t length = sizeof(address);
   getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
   close(probe);
   return ntohs(address.sin_port);
}

int BoundSocket(const std::string& address)
{
   int s = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in from{};
   from.sin_family = AF_INET;
   inet_pton(AF_INET, address.c_str(), &from.sin_addr);
   bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from));
   return s;
}

std::vector<uint8_t> Message(const std::string& hostId, int32_t type, int64_t serial, int64_t version)
{
   ElectionMsgSource source;
   source.build = kBuild;
   source.tcpPort = 443;
   source.hostId = hostId;
   source.faultDomainId = "fd-1";
   source.goodness = ~0ULL;
   for (int64_t& v : source.versions) {
      v = version;
   }
   ElectionMsg message;
   BuildElectionMsg(message, type, 1000 + serial, source);
   message.remaining = 0xFFFFFFFFu;
   uint8_t bytes[kElectionMsgSize];
   EncodeElectionMsg(message, bytes);
   return std::vector<uint8_t>(bytes, bytes + sizeof(bytes));
}

TEST(ElectionCostProbe, PricesOfTheStrangersDatagrams)
{
   OvoTest::StartPeerTransportApp();
   OvoTest::StartApiTypes();
   static bool bus = Ivex::Notifications::InitModule();
   (void)bus;
   MsgLib::Initialize(true);
   MsgLib::Start();
   int port = 0;
   Lattix::Ref<MsgLib::Acceptor> acceptor;
   MsgLib::CreateAcceptor(
      "127.0.0.1", port, [](MsgLib::Acceptor*, MsgConnection*, DeadCnxCallback& dead) { dead = [](MsgConnection*) {}; },
      acceptor);
   ProbeManager manager;
   ElectionParameters parameters;
   parameters.hostList = ClusterHostList::Create(
      OvoTest::MakeHostList("fd-1", 5,
                            {OvoTest::MakeHostInfo("host-a", "AA:host-a", {"127.0.0.2"}),
                             OvoTest::MakeHostInfo("host-z", OvoTest::HostThumbprint(), {"127.0.0.1"})}),
      "");
   parameters.hostId = "host-a";
   parameters.build = kBuild;
   parameters.tcpPort = static_cast<uint32_t>(port);
   parameters.udpPort = FreeUdpPort();
   parameters.startupTimeout = 1;
   parameters.startupDelay = 1;
   parameters.electionTimeout = 1;
   Lattix::Ref<ClusterElection> election(new ClusterElection(&manager, &manager, parameters));
   manager.election = election.Get();
   ASSERT_TRUE(election->Init());
   election->OnHostAgentCnxChange(2);
   election->ClearFlag(TcpSocketsNotSetup);
   election->OnDatastoreCountChange();
   election->Start();
   for (int i = 0; i < 1000 && election->GetState() != ELECTION_MASTER; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   ASSERT_EQ(ELECTION_MASTER, election->GetState());
   OvoTest::CapturedLog log;
   sockaddr_in agent{};
   agent.sin_family = AF_INET;
   agent.sin_port = htons(static_cast<uint16_t>(parameters.udpPort));
   inet_pton(AF_INET, "127.0.0.2", &agent.sin_addr);
   struct Kind {
      const char* name;
      bool rotating;
      const char* source;
      std::function<std::vector<uint8_t>(int64_t)> make;
   };
   const Kind kinds[] = {
      {"AmMaster in host-z's name from its address, new id each", false, "127.0.0.1",
       [](int64_t n) { return Message("host-z", AmMasterMsg, n, 5); }},
      {"ForceMaster in host-z's name from its address", false, "127.0.0.1",
       [](int64_t n) { return Message("host-z", ForceMasterMsg, n, 5); }},
      {"StartElection in host-z's name from its address, new id each", false, "127.0.0.1",
       [](int64_t n) { return Message("host-z", StartElectionMsg, n, 5); }},
      {"StartupMsg older version, stranger's own address", false, "127.0.0.66",
       [](int64_t n) { return Message("host-z", StartupMsg, n, 0); }},
      {"AmMaster in host-z's name from the stranger's address", false, "127.0.0.66",
       [](int64_t n) { return Message("host-z", AmMasterMsg, n, 5); }},
      {"HostListVersionMsg rising versions from host-z's address", false, "127.0.0.1",
       [](int64_t n) { return Message("host-z", HostListVersionMsg, n, 6 + n); }},
      {"AmMaster, unlisted host id, rotating sources", true, "",
       [](int64_t n) { return Message("host-q", AmMasterMsg, n, 5); }},
      {"311 bytes, rotating sources", true, "",
       [](int64_t n) {
          std::vector<uint8_t> bytes = Message("host-z", StartupMsg, n, 5);
          bytes.pop_back();
          return bytes;
       }},
   };
   const int rate = 1000;
   const int seconds = 5;
   for (const Kind& kind : kinds) {
      std::vector<int> sockets;
      if (kind.rotating) {
         for (int i = 0; i < 500; ++i) {
            sockets.push_back(BoundSocket("127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)));
         }
      } else {
         sockets.push_back(BoundSocket(kind.source));
      }
      const size_t before = log.Text().size();
      const double cpuBefore = ProcessCpu();
      double senderCpu = 0;
      std::thread sender([&]() {
         const double start = ThreadCpu();
         auto next = std::chrono::steady_clock::now();
         for (int64_t n = 0; n < rate * seconds; ++n) {
            std::vector<uint8_t> bytes = kind.make(n + 100000 * (&kind - kinds));
            sendto(sockets[static_cast<size_t>(n) % sockets.size()], bytes.data(), bytes.size(), 0,
                   reinterpret_cast<sockaddr*>(&agent), sizeof(agent));
            next += std::chrono::microseconds(1000000 / rate);
            std::this_thread::sleep_until(next);
         }
         senderCpu = ThreadCpu() - start;
      });
      sender.join();
      // The last verifications end.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const double agentCpu = ProcessCpu() - cpuBefore - senderCpu;
      const std::string text = log.Text().substr(before);
      size_t lines = 0;
      for (char c : text) {
         lines += c == '\n' ? 1 : 0;
      }
      std::printf("PRICE %-62s %5.2f %% of a core, %6.1f lines/s\n", kind.name,
                  100.0 * agentCpu / (seconds + 0.3), lines / static_cast<double>(seconds));
      std::fflush(stdout);
      for (int s : sockets) {
         close(s);
      }
   }
   std::printf("PRICE marked %d, state %d\n", manager.marked.load(), election->GetState());
   election->Stop();
   acceptor->Close();
}

} // namespace
