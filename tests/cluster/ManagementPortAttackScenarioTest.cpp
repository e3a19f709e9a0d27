#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/harness/ApiClient.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"

// A local caller on the host against the shipped agent's management port
// (9089 on the host's loopback, where any process of the host reaches it
// without credentials): HTTP/2 sessions with a zero window sending login
// requests, many sessions of streams that hold only their headers, heads
// sent by halves and requests whose body stops. Throughout, the management
// server's login through the host's proxy is answered within a second; the
// agent stays up, below its descriptor bound, and gives its memory back once
// the callers are gone.
namespace {

using OvoCluster::ApiClient;
using OvoCluster::ClusterRun;

constexpr uint16_t kManagementPort = 9089;
// The agent's share of "ovo.maxFds" (1024) for the management port.
constexpr int kManagementBound = 256;

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload)
{
   std::string frame;
   const auto length = static_cast<uint32_t>(payload.size());
   frame += static_cast<char>(length >> 16);
   frame += static_cast<char>(length >> 8);
   frame += static_cast<char>(length);
   frame += static_cast<char>(type);
   frame += static_cast<char>(flags);
   for (int shift = 24; shift >= 0; shift -= 8) {
      frame += static_cast<char>((stream >> shift) & 0xff);
   }
   return frame + payload;
}

// A header block of literal fields without indexing, each shorter than 127 bytes.
std::string HeaderBlock(const std::vector<std::pair<std::string, std::string>>& fields)
{
   std::string block;
   for (const auto& [name, value] : fields) {
      block += '\0';
      block += static_cast<char>(name.size());
      block += name;
      block += static_cast<char>(value.size());
      block += value;
   }
   return block;
}

const char kLoginBody[] =
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
   "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><Login xmlns=\"urn:ivex\">"
   "<_this type=\"OvoService\">ovo-service</_this><userName>root</userName><password>wrong</password>"
   "</Login></soapenv:Body></soapenv:Envelope>";

// The preface and SETTINGS of a client session; a zero initial window holds
// back every response body.
std::string SessionStart(bool zeroWindow)
{
   std::string settings = zeroWindow ? std::string("\x00\x04\x00\x00\x00\x00", 6) : std::string();
   return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(4, 0, 0, settings);
}

std::string Streams(int count, bool withBody)
{
   const std::string block = HeaderBlock({{":method", "POST"},
                                          {":scheme", "http"},
                                          {":path", "/ovo"},
                                          {":authority", "localhost:9089"},
                                          {"content-type", "text/xml; charset=utf-8"}});
   std::string bytes;
   for (int index = 0; index < count; ++index) {
      const uint32_t stream = 1 + 2 * static_cast<uint32_t>(index);
      bytes += Frame(1, 0x4, stream, block);
      if (withBody) {
         bytes += Frame(0, 0x1, stream, kLoginBody);
      }
   }
   return bytes;
}

// What one attack's every connection sends, then holds.
struct Attack {
   const char* name;
   int connections;
   std::string bytes;
};

// Connections to the port on the host's loopback, made by a thread that
// enters the host's network namespace; each sends its bytes at once.
std::vector<int> ConnectInHost(const ClusterRun& run, int index, int count, const std::string& bytes)
{
   std::vector<int> sockets;
   const std::string netPath = "/proc/" + std::to_string(run.Host(index).holder) + "/ns/net";
   std::thread caller([&]() {
      int nsFd = open(netPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
         if (nsFd >= 0) {
            close(nsFd);
         }
         return;
      }
      close(nsFd);
      for (int made = 0; made < count; ++made) {
         int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         if (fd < 0) {
            return;
         }
         timeval limit{5, 0};
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
         int one = 1;
         setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_port = htons(kManagementPort);
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            continue;
         }
         // A connection the agent closed already may refuse the bytes.
         ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
         (void)sent;
         sockets.push_back(fd);
      }
   });
   caller.join();
   return sockets;
}

int64_t ResidentBytes(pid_t pid)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   while (std::getline(status, line)) {
      if (line.compare(0, 6, "VmRSS:") == 0) {
         return std::stoll(line.substr(6)) * 1024;
      }
   }
   return -1;
}

int OpenDescriptors(pid_t pid)
{
   std::error_code error;
   int count = 0;
   for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
        !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      ++count;
   }
   return count;
}

class ManagementPortAttackScenario : public OvoCluster::ClusterScenario {};

// Requests waiting for their body hold no HTTP session, so the header-only
// streams and the stopped bodies leave the management server's login one.
TEST_F(ManagementPortAttackScenario, LocalCallersNeitherEndNorStarveTheManagementPort)
{
   OvoCluster::StartApiClientFramework();
   OvoCluster::RunOptions options;
   options.hosts = 1;
   options.shippedAgent = true;
   ClusterRun& run = NewRun("management-port-attack", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartAgent(0));
   {
      ApiClient first(OvoCluster::HostApiTarget(run, 0));
      ASSERT_EQ(OvoCluster::LoginWithin(first, 60000), "none");
   }
   const pid_t agent = run.Host(0).agent;
   // The management server's login through the proxy, timed.
   const auto login = [&](const std::string& when) {
      ApiClient client(OvoCluster::HostApiTarget(run, 0));
      const auto start = std::chrono::steady_clock::now();
      const std::string fault = OvoCluster::ApiFaultOf(
         [&] { client.Service()->Login(OvoCluster::kHostAdminUser, OvoCluster::kHostAdminPassword, 443); });
      const auto took =
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(fault, "none") << when;
      EXPECT_LT(took, 1000) << when << ": the login took " << took << " ms";
   };
   login("before the attacks");
   [[maybe_unused]] const int64_t residentBefore = ResidentBytes(agent);
   const int descriptorsBefore = OpenDescriptors(agent);

   std::string slowHead = "POST /ovo HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n";
   std::string halfSent = "POST /ovo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n\r\n" +
                          std::string(kLoginBody).substr(0, 100);
   const std::vector<Attack> attacks = {
      {"HTTP/2 sessions with a zero window sending login requests", 8, SessionStart(true) + Streams(50, true)},
      {"sessions of header-only streams", 150, SessionStart(false) + Streams(20, false)},
      {"HTTP/1.1 heads sent by halves", 300, slowHead},
      {"HTTP/1.1 requests whose body stops", 300, halfSent},
   };
   std::vector<int> held;
   for (const Attack& attack : attacks) {
      SCOPED_TRACE(attack.name);
      std::vector<int> sockets = ConnectInHost(run, 0, attack.connections, attack.bytes);
      EXPECT_FALSE(sockets.empty());
      held.insert(held.end(), sockets.begin(), sockets.end());
      login(std::string("under ") + attack.name);
      ASSERT_TRUE(run.AgentRunning(0));
      const int descriptors = OpenDescriptors(agent);
      // The port's connections stay within its share, whatever the callers hold.
      EXPECT_LE(descriptors, descriptorsBefore + kManagementBound + 16) << descriptors;
   }
   login("with every attack in place");

   for (int fd : held) {
      close(fd);
   }
   // The callers gone, the agent lets go of what they held.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (OpenDescriptors(agent) > descriptorsBefore + 8 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   EXPECT_LE(OpenDescriptors(agent), descriptorsBefore + 8);
   ASSERT_TRUE(run.AgentRunning(0));
   login("after the attacks");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
   // Near its level: the bounds keep what the callers held to a few MB, and
   // the allocator may keep some of it.
   const int64_t grown = ResidentBytes(agent) - residentBefore;
   EXPECT_LT(grown, int64_t{48} << 20) << grown;
#endif
}

} // namespace
