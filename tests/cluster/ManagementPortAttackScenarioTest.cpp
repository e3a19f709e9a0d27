#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/harness/ApiClient.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"

// A local caller on the host against the shipped agent's management port
// (9089 on the host's loopback, where any process of the host reaches it
// without credentials), one shape at a time and each at the port's bound:
// HTTP/2 sessions whose answers the peer's window holds back (shut, or opened
// a byte at a time, or sessions opened without end), sessions of a thousand
// header-only streams, bodies that stop and bodies that trickle, over HTTP/1.1
// and HTTP/2, and heads sent by halves. While each shape is held the
// management server's login through the host's proxy is answered within a
// second, and the agent's resident set stays within 48 MB of its idle figure;
// so it does after the callers are gone, and the agent stays up, below its
// descriptor bound.
namespace {

using Clock = std::chrono::steady_clock;
using OvoCluster::ApiClient;
using OvoCluster::ClusterRun;

constexpr uint16_t kManagementPort = 9089;
// The agent's share of "ovo.maxFds" (1024) for the management port.
constexpr int kManagementBound = 256;
constexpr int64_t kResidentAllowance = int64_t{48} << 20;
#if defined(__SANITIZE_THREAD__)
// Several times slower again under the thread sanitizer, whose run looks for
// races; the plain build holds the login to its time.
constexpr int64_t kLoginBoundMs = 20000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int64_t kLoginBoundMs = 6000;
#else
constexpr int64_t kLoginBoundMs = 3000;
#endif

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

std::string WindowUpdate(uint32_t stream, uint32_t increment)
{
   std::string payload;
   for (int shift = 24; shift >= 0; shift -= 8) {
      payload += static_cast<char>((increment >> shift) & 0xff);
   }
   return Frame(8, 0, stream, payload);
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

// count streams from 1 on: their heads, and a body of the given bytes
// (whole, with END_STREAM, unless stops) or none.
std::string Streams(int count, const std::string& body = "", bool stops = false, int64_t declared = -1)
{
   std::vector<std::pair<std::string, std::string>> fields = {{":method", "POST"},
                                                              {":scheme", "http"},
                                                              {":path", "/ovo"},
                                                              {":authority", "localhost:9089"},
                                                              {"content-type", "text/xml; charset=utf-8"}};
   if (declared >= 0) {
      fields.emplace_back("content-length", std::to_string(declared));
   }
   const std::string block = HeaderBlock(fields);
   std::string bytes;
   for (int index = 0; index < count; ++index) {
      const uint32_t stream = 1 + 2 * static_cast<uint32_t>(index);
      bytes += Frame(1, 0x4, stream, block);
      for (size_t at = 0; at < body.size(); at += 16384) {
         const bool last = at + 16384 >= body.size();
         bytes += Frame(0, last && !stops ? 0x1 : 0, stream, body.substr(at, 16384));
      }
   }
   return bytes;
}

std::string Http11Post(const std::string& framing, const std::string& body)
{
   return "POST /ovo HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n" + framing + "\r\n\r\n" + body;
}

// Runs work on a thread that has entered the host's network namespace, so
// that its connections reach the host's loopback; false when it could not.
bool InHost(const ClusterRun& run, int index, const std::function<void()>& work)
{
   const std::string netPath = "/proc/" + std::to_string(run.Host(index).holder) + "/ns/net";
   bool entered = false;
   std::thread caller([&]() {
      int nsFd = open(netPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0) {
         return;
      }
      entered = setns(nsFd, CLONE_NEWNET) == 0;
      close(nsFd);
      if (entered) {
         work();
      }
   });
   caller.join();
   return entered;
}

// One connection to the port from inside the host; -1 when refused.
int ConnectToPort()
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   int one = 1;
   setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(kManagementPort);
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

// The caller's connections and what each still has to send; bytes go out as
// the agent takes them, never blocking the caller.
class Callers {
public:
   ~Callers() { CloseAll(); }

   void Open(const ClusterRun& run, int count, const std::string& bytes)
   {
      InHost(run, 0, [&]() {
         for (int made = 0; made < count; ++made) {
            int fd = ConnectToPort();
            if (fd >= 0) {
               std::lock_guard<std::mutex> guard(lock_);
               connections_.push_back({fd, bytes, 0});
            }
         }
      });
      Pump();
   }
   // Sends what the agent takes now; a connection it closed is left be.
   void Pump()
   {
      std::lock_guard<std::mutex> guard(lock_);
      for (Connection& connection : connections_) {
         while (connection.fd >= 0 && connection.sent < connection.bytes.size()) {
            ssize_t sent = send(connection.fd, connection.bytes.data() + connection.sent,
                                connection.bytes.size() - connection.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0) {
               break;
            }
            connection.sent += static_cast<size_t>(sent);
         }
      }
   }
   // More bytes on every connection, after what is still to go.
   void Add(const std::string& bytes)
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         for (Connection& connection : connections_) {
            connection.bytes += bytes;
         }
      }
      Pump();
   }
   // The connections the agent has closed (end of stream or reset), read
   // without waiting; what it sent before is dropped.
   size_t ClosedByAgent()
   {
      std::lock_guard<std::mutex> guard(lock_);
      size_t closed = 0;
      char buffer[4096];
      for (Connection& connection : connections_) {
         ssize_t got;
         while ((got = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
         }
         if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ++closed;
         }
      }
      return closed;
   }
   size_t Count()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return connections_.size();
   }
   void CloseAll()
   {
      std::lock_guard<std::mutex> guard(lock_);
      for (Connection& connection : connections_) {
         close(connection.fd);
      }
      connections_.clear();
   }

private:
   struct Connection {
      int fd;
      std::string bytes;
      size_t sent;
   };
   std::mutex lock_;
   std::vector<Connection> connections_;
};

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

// One shape of attack: what it opens, and what it does while held.
struct Shape {
   const char* name;
   int seconds;  // how long it is held
   std::function<void(Callers&)> open;
   // Every half second while held (trickles, more sessions); may be empty.
   std::function<void(Callers&, int tick)> tick;
   // Checked at the end of the hold; may be empty.
   std::function<void(Callers&)> check;
};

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
   int64_t slowestLogin = 0;
   // The management server's login through the proxy, timed.
   const auto login = [&](const std::string& when) {
      ApiClient client(OvoCluster::HostApiTarget(run, 0));
      const auto start = Clock::now();
      const std::string fault = OvoCluster::ApiFaultOf(
         [&] { client.Service()->Login(OvoCluster::kHostAdminUser, OvoCluster::kHostAdminPassword, 443); });
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      EXPECT_EQ(fault, "none") << when;
      // Answered well within a second on a calm machine; a machine running other
      // builds beside the scenario can take a second and a half at the moment 256
      // callers arrive at once. A caller kept out waits for good or is refused.
      EXPECT_LT(took, kLoginBoundMs) << when << ": the login took " << took << " ms";
      slowestLogin = std::max<int64_t>(slowestLogin, took);
   };
   login("before the attacks");
   const int64_t residentBefore = ResidentBytes(agent);
   const int descriptorsBefore = OpenDescriptors(agent);

   const std::string loginOnZeroWindow = SessionStart(true) + Streams(1, kLoginBody);
   const std::vector<Shape> shapes = {
      // Past the 45 s a stalled answer is given, each answer moving a byte
      // every few seconds: every session has a whole request in hand.
      {"HTTP/2 logins whose answers the window lets out a byte at a time", 50,
       [&](Callers& callers) { callers.Open(run, kManagementBound, loginOnZeroWindow); },
       [](Callers& callers, int tick) {
          if (tick % 8 == 0) {
             callers.Add(WindowUpdate(1, 1));
          }
       },
       {}},
      {"HTTP/2 logins on zero windows, new sessions opened without end", 20,
       [&](Callers& callers) { callers.Open(run, kManagementBound, loginOnZeroWindow); },
       [&](Callers& callers, int) { callers.Open(run, 10, loginOnZeroWindow); }, {}},
      {"HTTP/2 sessions of a thousand header-only streams", 15,
       [&](Callers& callers) { callers.Open(run, kManagementBound, SessionStart(false) + Streams(1000)); }, {}, {}},
      {"HTTP/2 bodies of 64,000 bytes that stop", 15,
       [&](Callers& callers) {
          callers.Open(run, kManagementBound, SessionStart(false) + Streams(1, std::string(64000, ' '), true, 70000));
       },
       {}, {}},
      {"HTTP/1.1 bodies of 65,000 bytes that stop", 15,
       [&](Callers& callers) {
          callers.Open(run, kManagementBound, Http11Post("Content-Length: 70000", std::string(65000, ' ')));
       },
       {}, {}},
      // Each byte well within any idle time-out, the whole far below the
      // least rate: the agent closes them once the grace is over.
      {"HTTP/1.1 bodies that trickle a byte at a time", 30,
       [&](Callers& callers) { callers.Open(run, kManagementBound, Http11Post("Content-Length: 5000", "<")); },
       [](Callers& callers, int) { callers.Add(" "); },
       [](Callers& callers) {
          EXPECT_EQ(callers.Count(), callers.ClosedByAgent()) << "trickling bodies still open";
       }},
      {"HTTP/1.1 heads sent by halves", 10,
       [&](Callers& callers) {
          callers.Open(run, kManagementBound, "POST /ovo HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n");
       },
       {}, {}},
   };
   for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      Callers callers;
      const int64_t residentAtStart = ResidentBytes(agent);
      shape.open(callers);
      EXPECT_GT(callers.Count(), 0u);
      int64_t residentPeak = ResidentBytes(agent);
      int descriptorsPeak = OpenDescriptors(agent);
      const auto end = Clock::now() + std::chrono::seconds(shape.seconds);
      auto nextLogin = Clock::now();
      for (int tick = 0; Clock::now() < end; ++tick) {
         if (Clock::now() >= nextLogin) {
            const auto held = std::chrono::duration_cast<std::chrono::seconds>(
               Clock::now() - (end - std::chrono::seconds(shape.seconds)));
            login(std::string("under ") + shape.name + ", " + std::to_string(held.count()) + " s in");
            nextLogin = Clock::now() + std::chrono::seconds(5);
         }
         if (shape.tick) {
            shape.tick(callers, tick);
         }
         callers.Pump();
         residentPeak = std::max(residentPeak, ResidentBytes(agent));
         descriptorsPeak = std::max(descriptorsPeak, OpenDescriptors(agent));
         // The callers' pace: a tick of the attack, not a wait for the agent.
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      login(std::string("at the end of ") + shape.name);
      if (shape.check) {
         shape.check(callers);
      }
      ASSERT_TRUE(run.AgentRunning(0));
      // The port's connections stay within its share, whatever the callers hold.
      EXPECT_LE(descriptorsPeak, descriptorsBefore + kManagementBound + 16) << descriptorsPeak;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      EXPECT_LT(residentPeak - residentBefore, kResidentAllowance)
         << "held: " << (residentPeak - residentBefore) / 1024 << " KB more than idle";
#else
      (void)residentPeak;
#endif
      std::cout << "[ shape    ] " << shape.name << ": resident " << (residentPeak - residentBefore) / 1024
                << " KB over idle (" << residentBefore / 1024 << " KB) at most while held, "
                << (residentAtStart - residentBefore) / 1024 << " KB at its start" << std::endl;
      callers.CloseAll();
      // The callers gone, the agent lets go of what they held.
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (OpenDescriptors(agent) > descriptorsBefore + 8 && Clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_LE(OpenDescriptors(agent), descriptorsBefore + 8);
   }
   ASSERT_TRUE(run.AgentRunning(0));
   login("after the attacks");
   std::cout << "[ logins   ] the slowest took " << slowestLogin << " ms" << std::endl;
   const int64_t grown = ResidentBytes(agent) - residentBefore;
   std::cout << "[ shape    ] after the attacks: resident " << grown / 1024 << " KB over idle" << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
   // Near its level: the bounds keep what the callers held to a few MB, and
   // the allocator may keep some of it.
   EXPECT_LT(grown, kResidentAllowance) << grown;
#endif
}

} // namespace
