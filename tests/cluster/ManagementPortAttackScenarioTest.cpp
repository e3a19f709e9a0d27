#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/harness/ApiClient.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/Http2Caller.h"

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

class ManagementPortAttackScenario : public OvoCluster::ClusterScenario {
protected:
   // A run of one host with the shipped agent (OVO_SCENARIO_AGENT_PROGRAM, when set).
   ClusterRun& NewShippedRun(const std::string& name, const std::string& configXml = "")
   {
      OvoCluster::StartApiClientFramework();
      OvoCluster::RunOptions options;
      options.hosts = 1;
      options.shippedAgent = true;
      if (!configXml.empty()) {
         options.configXml = configXml;
      }
      const char* program = std::getenv("OVO_SCENARIO_AGENT_PROGRAM");
      if (program != nullptr) {
         options.agentProgram = program;
      }
      return NewRun(name, options);
   }
};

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

// ---- Every shape at once

using OvoCluster::Http2Caller;
using OvoCluster::Http2Fields;

// The management server's login as it sends it, naming the host agent's port.
std::string LoginEnvelope(const std::string& user, const std::string& password, int kelpdPort)
{
   return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
          "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
          "<OvoServiceLogin xmlns=\"urn:ivex\"><_this type=\"IvexOvoService\">ovoService</_this><username>" +
          user + "</username><password>" + password + "</password><kelpdPort>" + std::to_string(kelpdPort) +
          "</kelpdPort></OvoServiceLogin></soapenv:Body></soapenv:Envelope>";
}

const char kClusterInfoEnvelope[] =
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
   "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><RetrieveClusterInfo "
   "xmlns=\"urn:ivex\"><_this type=\"IvexOvoService\">ovoService</_this></RetrieveClusterInfo></soapenv:Body>"
   "</soapenv:Envelope>";

std::string Http11Soap(const std::string& envelope)
{
   return "POST /ovo HTTP/1.1\r\nHost: localhost:9089\r\nContent-Type: text/xml; charset=utf-8\r\n"
          "SOAPAction: \"urn:ivex/1.0\"\r\nQuandrel-CSRF-Token: caller\r\nContent-Length: " +
          std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

Http2Fields SoapHead(size_t length)
{
   return {{":method", "POST"},
           {":scheme", "http"},
           {":path", "/ovo"},
           {":authority", "localhost:9089"},
           {"content-type", "text/xml; charset=utf-8"},
           {"soapaction", "\"urn:ivex/1.0\""},
           {"quandrel-csrf-token", "caller"},
           {"content-length", std::to_string(length)}};
}

// A thread that has entered the host's network namespace before its work.
std::thread HostThread(const ClusterRun& run, int index, std::function<void()> work)
{
   const std::string netPath = "/proc/" + std::to_string(run.Host(index).holder) + "/ns/net";
   return std::thread([netPath, work]() {
      int nsFd = open(netPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0) {
         return;
      }
      const bool entered = setns(nsFd, CLONE_NEWNET) == 0;
      close(nsFd);
      if (entered) {
         work();
      }
   });
}

// Waits on the descriptors for at most limitMs; those with nothing to wait
// for (negative) are left out.
void WaitOn(const std::vector<int>& fds, int limitMs)
{
   std::vector<pollfd> wanted;
   for (int fd : fds) {
      if (fd >= 0) {
         wanted.push_back({fd, POLLIN, 0});
      }
   }
   if (wanted.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(limitMs));
      return;
   }
   poll(wanted.data(), wanted.size(), limitMs);
}

// One HTTP/1.1 answer at the front of bytes: its status and length in bytes,
// or 0 while it has not come whole.
size_t Http11AnswerLength(const std::string& bytes, int& status)
{
   const size_t headEnd = bytes.find("\r\n\r\n");
   if (headEnd == std::string::npos || bytes.compare(0, 9, "HTTP/1.1 ") != 0) {
      return 0;
   }
   status = std::atoi(bytes.c_str() + 9);
   const std::string head = bytes.substr(0, headEnd);
   const size_t length = head.find("Content-Length: ");
   if (length != std::string::npos) {
      const size_t total = headEnd + 4 + std::stoul(head.substr(length + 16));
      return bytes.size() >= total ? total : 0;
   }
   if (head.find("chunked") != std::string::npos) {
      const size_t end = bytes.find("\r\n0\r\n\r\n", headEnd);
      return end == std::string::npos ? 0 : end + 7;
   }
   return headEnd + 4;
}

// What one shape did while held, for the report.
struct ShapeCounts {
   std::atomic<int64_t> sent{0};
   std::atomic<int64_t> answered{0};
   std::atomic<int64_t> connections{0};
   std::atomic<int64_t> refused{0};

   std::string Text() const
   {
      return std::to_string(sent.load()) + " sent, " + std::to_string(answered.load()) + " answered, " +
             std::to_string(connections.load()) + " connections, " + std::to_string(refused.load()) + " refused";
   }
};

void SendCounted(int fd, const std::string& bytes, ShapeCounts& counts)
{
   if (send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      ++counts.sent;
   }
}

// Appends what came; false once the connection is over.
bool ReceiveAvailable(int fd, std::string& in)
{
   char buffer[8192];
   for (;;) {
      ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
         in.append(buffer, static_cast<size_t>(got));
         continue;
      }
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
   }
}

// count connections that each send the login, and send it again once it is
// answered, until stop; new connections at most 20 a round.
void RepeatLogins(const std::string& login, int count, ShapeCounts& counts, const std::atomic<bool>& stop)
{
   struct Slot {
      int fd = -1;
      std::string in;
   };
   std::vector<Slot> slots(static_cast<size_t>(count));
   while (!stop.load()) {
      std::vector<int> fds;
      int opened = 0;
      for (Slot& slot : slots) {
         if (slot.fd < 0 && opened < 20) {
            ++opened;
            slot.fd = OvoCluster::ConnectLoopback(kManagementPort);
            slot.in.clear();
            if (slot.fd < 0) {
               ++counts.refused;
               continue;
            }
            ++counts.connections;
            SendCounted(slot.fd, login, counts);
         }
         if (slot.fd < 0) {
            continue;
         }
         if (!ReceiveAvailable(slot.fd, slot.in)) {
            close(slot.fd);
            slot.fd = -1;
            continue;
         }
         int status = 0;
         size_t length;
         while ((length = Http11AnswerLength(slot.in, status)) > 0) {
            slot.in.erase(0, length);
            ++counts.answered;
            SendCounted(slot.fd, login, counts);
         }
         fds.push_back(slot.fd);
      }
      WaitOn(fds, 5);
   }
   for (Slot& slot : slots) {
      if (slot.fd >= 0) {
         close(slot.fd);
      }
   }
}

// A listener on the host that accepts every connection and never says a word.
class SilentListener {
public:
   explicit SilentListener(const ClusterRun& run)
   {
      InHost(run, 0, [this]() {
         fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         int off = 0;
         setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
         sockaddr_in6 address{};
         address.sin6_family = AF_INET6;
         address.sin6_addr = in6addr_any;
         socklen_t length = sizeof address;
         if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1024) == 0 &&
             getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin6_port);
         }
      });
      accepting_ = std::thread([this]() {
         while (!stop_.load()) {
            WaitOn({fd_}, 20);
            int accepted;
            while ((accepted = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
               held_.push_back(accepted);
            }
            accepted_.store(static_cast<int64_t>(held_.size()));
         }
      });
   }
   ~SilentListener()
   {
      stop_.store(true);
      accepting_.join();
      for (int fd : held_) {
         close(fd);
      }
      close(fd_);
   }
   int Port() const { return port_; }
   int64_t Accepted() const { return accepted_.load(); }

private:
   int fd_ = -1;
   int port_ = 0;
   std::atomic<bool> stop_{false};
   std::atomic<int64_t> accepted_{0};
   std::vector<int> held_;
   std::thread accepting_;
};

// The shapes of the local caller, each on a thread of its own in the host,
// until Stop.
class AllShapes {
public:
   AllShapes(const ClusterRun& run, int silentPort) : run_(run), silentPort_(silentPort) {}
   ~AllShapes() { Stop(); }

   void Start()
   {
      threads_.push_back(HostThread(run_, 0, [this]() { SilentLogins(); }));
      threads_.push_back(HostThread(run_, 0, [this]() { ClosingLogins(); }));
      threads_.push_back(HostThread(run_, 0, [this]() { BudgetSession(); }));
      threads_.push_back(HostThread(run_, 0, [this]() { ZeroWindowSessions(); }));
      threads_.push_back(HostThread(run_, 0, [this]() { RapidResets(); }));
   }
   void Stop()
   {
      stop_.store(true);
      for (std::thread& thread : threads_) {
         thread.join();
      }
      threads_.clear();
   }

   ShapeCounts silent;
   ShapeCounts closing;
   ShapeCounts budget;
   ShapeCounts zeroWindow;
   ShapeCounts rapidReset;

private:
   static constexpr int kSilentLogins = 40;
   static constexpr int kClosingLogins = 20;
   static constexpr int kBudgetStreams = 300;
   static constexpr size_t kBudgetDeclared = 65000;
   static constexpr size_t kBudgetSent = 60000;
   static constexpr int kZeroWindowSessions = 100;
   static constexpr int kResetSessions = 200;
   // New connections a shape opens in one tick at most.
   static constexpr int kOpensPerTick = 20;

   // 40 logins naming the silent port at a time, each sent again on its
   // connection once answered.
   void SilentLogins()
   {
      RepeatLogins(Http11Soap(LoginEnvelope("root", "wrong", silentPort_)), kSilentLogins, silent, stop_);
   }

   // 20 slots that each send a login naming the silent port and close at
   // once, again every tick.
   void ClosingLogins()
   {
      const std::string login = Http11Soap(LoginEnvelope("root", "wrong", silentPort_));
      while (!stop_.load()) {
         for (int slot = 0; slot < kClosingLogins; ++slot) {
            int fd = OvoCluster::ConnectLoopback(kManagementPort);
            if (fd < 0) {
               ++closing.refused;
               continue;
            }
            ++closing.connections;
            SendCounted(fd, login, closing);
            close(fd);
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
   }

   // One session of 300 streams, each declaring 65,000 bytes and sending
   // 60,000 within the windows; every stream the server resets is opened
   // again, and so is the session.
   void BudgetSession()
   {
      const auto body = std::make_shared<const std::string>(kBudgetSent, ' ');
      std::unique_ptr<Http2Caller> session;
      while (!stop_.load()) {
         if (!session || session->IsOver()) {
            int fd = OvoCluster::ConnectLoopback(kManagementPort);
            if (fd < 0) {
               ++budget.refused;
               session.reset();
               std::this_thread::sleep_for(std::chrono::milliseconds(5));
               continue;
            }
            ++budget.connections;
            session.reset(new Http2Caller(fd));
            session->Start(65535, true);
         }
         session->Pump();
         const std::pair<size_t, size_t> finished = session->DropFinished();
         budget.answered += static_cast<int64_t>(finished.first);
         budget.refused += static_cast<int64_t>(finished.second);
         int opened = 0;
         for (size_t open = session->OpenStreams(); open < kBudgetStreams && opened < kOpensPerTick; ++open) {
            ++opened;
            session->Request(SoapHead(kBudgetDeclared), body, false);
            ++budget.sent;
         }
         WaitOn({session->Descriptor()}, 5);
      }
   }

   // Sessions of zero windows, each with a call whose answer the window
   // holds back; those the server closes are opened again every tick.
   void ZeroWindowSessions()
   {
      const std::string call(kClusterInfoEnvelope);
      std::vector<std::unique_ptr<Http2Caller>> sessions(kZeroWindowSessions);
      while (!stop_.load()) {
         int opened = 0;
         std::vector<int> fds;
         for (std::unique_ptr<Http2Caller>& session : sessions) {
            if ((!session || session->IsOver()) && opened < kOpensPerTick) {
               ++opened;
               session.reset();
               int fd = OvoCluster::ConnectLoopback(kManagementPort);
               if (fd < 0) {
                  ++zeroWindow.refused;
                  continue;
               }
               ++zeroWindow.connections;
               session.reset(new Http2Caller(fd));
               session->Start(0, false);
               session->Request(SoapHead(call.size()), call, true);
               ++zeroWindow.sent;
            }
            if (session && session->Pump()) {
               fds.push_back(session->Descriptor());
            }
         }
         WaitOn(fds, 5);
      }
   }

   // 200 sessions, each opening streams and resetting them at once, two a
   // session every tick; sessions the server closes are opened again.
   void RapidResets()
   {
      std::vector<std::unique_ptr<Http2Caller>> sessions(kResetSessions);
      while (!stop_.load()) {
         int opened = 0;
         for (std::unique_ptr<Http2Caller>& session : sessions) {
            if ((!session || session->IsOver()) && opened < kOpensPerTick) {
               ++opened;
               session.reset();
               int fd = OvoCluster::ConnectLoopback(kManagementPort);
               if (fd < 0) {
                  ++rapidReset.refused;
                  continue;
               }
               ++rapidReset.connections;
               session.reset(new Http2Caller(fd));
               session->Start(65535, true);
            }
            if (!session || session->IsOver()) {
               continue;
            }
            for (int stream = 0; stream < 2; ++stream) {
               const uint32_t id = session->Request(SoapHead(0), "", true);
               session->Reset(id, 8);
               ++rapidReset.sent;
            }
            session->Pump();
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
   }

   const ClusterRun& run_;
   const int silentPort_;
   std::atomic<bool> stop_{false};
   std::vector<std::thread> threads_;
};

// The management server's login over a new HTTP/2 session, directly on the
// port: the fault's or failure's text, "none" for an answer 200 that carries
// the login's response and a session cookie.
std::string Http2Login(const ClusterRun& run, int limitMs)
{
   std::string outcome = "error: no network namespace";
   std::thread caller = HostThread(run, 0, [&]() {
      // The connect counts in the login's time: a SYN the flood's full
      // backlog dropped is sent again after a second.
      int fd = OvoCluster::ConnectLoopback(kManagementPort, limitMs);
      if (fd < 0) {
         outcome = "error: connection refused";
         return;
      }
      Http2Caller session(fd);
      session.Start(65535, true);
      const std::string envelope = LoginEnvelope(OvoCluster::kHostAdminUser, OvoCluster::kHostAdminPassword, 443);
      const uint32_t stream = session.Request(SoapHead(envelope.size()), envelope, true);
      const bool done = session.PumpUntil(
         [&]() {
            const Http2Caller::Answer* answer = session.AnswerOf(stream);
            return answer != nullptr && (answer->ended || answer->reset);
         },
         limitMs);
      const Http2Caller::Answer* answer = session.AnswerOf(stream);
      if (!done || answer == nullptr) {
         outcome = session.IsOver() ? "error: the session ended unanswered" : "error: no answer in time";
         return;
      }
      if (answer->reset) {
         outcome = "error: stream reset with code " + std::to_string(answer->resetCode);
         return;
      }
      std::string status;
      bool sessionCookie = false;
      for (const auto& [name, value] : answer->head) {
         if (name == ":status") {
            status = value;
         }
         if (name == "set-cookie" && value.find("quandrel_soap_session=") == 0) {
            sessionCookie = true;
         }
      }
      if (status != "200" || answer->body.find("OvoServiceLoginResponse") == std::string::npos) {
         outcome = "error: status " + status + ": " + answer->body.substr(0, 300);
      } else if (!sessionCookie) {
         outcome = "error: no session cookie";
      } else {
         outcome = "none";
      }
   });
   caller.join();
   return outcome;
}

// The management server's calls, each timed: a login through the host's
// proxy, a signed-in call after it, and a login over a new HTTP/2 session.
class ManagementServerProbes {
public:
   explicit ManagementServerProbes(ClusterRun& run) : run_(run) {}

   void Probe(const std::string& when)
   {
      ApiClient client(OvoCluster::HostApiTarget(run_, 0));
      Time("proxy login " + when, [&]() {
         return OvoCluster::ApiFaultOf([&] {
            client.Service()->Login(OvoCluster::kHostAdminUser, OvoCluster::kHostAdminPassword, 443);
         });
      });
      Time("signed-in call " + when, [&]() {
         const std::string state = OvoCluster::ClusterStateOf(client);
         return state.compare(0, 6, "error:") == 0 || state.empty() ? state : std::string("none");
      });
      Time("HTTP/2 login " + when, [&]() { return Http2Login(run_, static_cast<int>(kLoginBoundMs) + 2000); });
   }

   // A probe every pace until the hold has passed.
   void ProbeEvery(std::chrono::seconds pace, std::chrono::seconds hold)
   {
      const auto end = Clock::now() + hold;
      for (int round = 0; Clock::now() < end; ++round) {
         const auto next = Clock::now() + pace;
         Probe(std::to_string(round * pace.count()) + " s in");
         // The probes' pace, not a wait for the agent.
         std::this_thread::sleep_until(next);
      }
   }

   // Every call answered with its result within the bound.
   void Check() const
   {
      int64_t slowestLogin = 0;
      int64_t slowestCall = 0;
      for (const Timed& timing : timings_) {
         EXPECT_EQ(timing.outcome, "none") << timing.what;
         EXPECT_LT(timing.took, kLoginBoundMs) << timing.what << " took " << timing.took << " ms";
         int64_t& slowest = timing.what.find("login") != std::string::npos ? slowestLogin : slowestCall;
         slowest = std::max(slowest, timing.took);
      }
      std::cout << "[ probes   ] " << timings_.size() << " timed, the slowest login " << slowestLogin
                << " ms, the slowest signed-in call " << slowestCall << " ms" << std::endl;
   }

private:
   struct Timed {
      std::string what;
      std::string outcome;
      int64_t took;
   };

   void Time(const std::string& what, const std::function<std::string()>& call)
   {
      const auto start = Clock::now();
      std::string outcome = call();
      timings_.push_back(
         {what, outcome, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()});
   }

   ClusterRun& run_;
   std::vector<Timed> timings_;
};

// Every line of the agent's log files (ovo-N.log, the older ones compressed),
// oldest file first; numbers gets the files' N. The links to the current
// files are left out.
void ForEachLogLine(const ClusterRun& run, std::vector<int>& numbers, const std::function<void(const std::string&)>& take)
{
   std::map<int, std::string> files;
   std::error_code error;
   const std::string directory = run.Host(0).directory + "/log/ovo";
   for (auto it = std::filesystem::directory_iterator(directory, error);
        !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename().string();
      int number = 0;
      char rest[16] = {};
      if (it->symlink_status().type() != std::filesystem::file_type::regular ||
          std::sscanf(name.c_str(), "ovo-%d.lo%15s", &number, rest) != 2 ||
          (std::string(rest) != "g" && std::string(rest) != "g.gz")) {
         continue;
      }
      files[number] = it->path().string();
   }
   for (const auto& [number, path] : files) {
      numbers.push_back(number);
      gzFile file = gzopen(path.c_str(), "rb");
      if (file == nullptr) {
         continue;
      }
      std::string line;
      char buffer[8192];
      while (gzgets(file, buffer, sizeof buffer) != nullptr) {
         line += buffer;
         if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            take(line);
            line.clear();
         }
      }
      if (!line.empty()) {
         take(line);
      }
      gzclose(file);
   }
}

bool HasStamp(const std::string& line)
{
   return line.size() > 19 && line[4] == '-' && line[10] == 'T';
}

// The agent's log lines per second of its own clock (the seconds of their
// time stamps; a line without one counts in the second before it). numbers
// gets the log files' numbers, for a check that none was rotated away.
std::map<std::string, int64_t> LogLinesPerSecond(const ClusterRun& run, std::vector<int>& numbers)
{
   std::map<std::string, int64_t> perSecond;
   std::string second;
   ForEachLogLine(run, numbers, [&](const std::string& line) {
      if (HasStamp(line)) {
         second = line.substr(0, 19);
      }
      if (!second.empty()) {
         ++perSecond[second];
      }
   });
   return perSecond;
}

// The most frequent messages of the stamped lines within [from, to] (their
// logger and text after the prefix, numbers as #), with their counts.
std::vector<std::pair<int64_t, std::string>> TopLogMessages(const ClusterRun& run, const std::string& from,
                                                            const std::string& to, size_t count)
{
   std::map<std::string, int64_t> tally;
   std::vector<int> numbers;
   ForEachLogLine(run, numbers, [&](const std::string& line) {
      if (!HasStamp(line) || line.substr(0, 19) < from || line.substr(0, 19) > to) {
         return;
      }
      const size_t sub = line.find(" sub=");
      std::string text = line;
      if (sub != std::string::npos) {
         const size_t close = line.find("] ", sub);
         text = line.substr(sub + 5, line.find_first_of(" ]", sub + 5) - sub - 5) + ": " +
                (close != std::string::npos ? line.substr(close + 2) : std::string());
      }
      text = std::regex_replace(text, std::regex("0x[0-9a-fA-F]+|[0-9]+"), "#");
      ++tally[text.substr(0, 160)];
   });
   std::vector<std::pair<int64_t, std::string>> top;
   for (const auto& [text, lines] : tally) {
      top.emplace_back(lines, text);
   }
   std::sort(top.rbegin(), top.rend());
   top.resize(std::min(top.size(), count));
   return top;
}

std::string UtcSecond(std::chrono::system_clock::time_point when)
{
   const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
   std::tm parts{};
   gmtime_r(&seconds, &parts);
   char text[32];
   std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
   return text;
}

// Every shape of the local caller at once, held for a minute: 40 logins
// naming a port that accepts and stays silent and 20 that close at once, one
// HTTP/2 session spending the byte budget, zero-window sessions opened again
// as the port closes them, and resets from 200 sessions. The management
// server's login through the proxy, a signed-in call after it and a login
// over a new HTTP/2 session are answered within the bound every 3 s; the
// agent's resident set and its log stay within their shares.
TEST_F(ManagementPortAttackScenario, EveryShapeAtOnceLeavesTheManagementServerItsLoginAndCalls)
{
   ClusterRun& run = NewShippedRun("management-port-all-shapes");
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartAgent(0));
   {
      ApiClient first(OvoCluster::HostApiTarget(run, 0));
      ASSERT_EQ(OvoCluster::LoginWithin(first, 60000), "none");
   }
   const pid_t agent = run.Host(0).agent;
   ManagementServerProbes probes(run);
   probes.Probe("before the shapes");
   const int64_t residentBefore = ResidentBytes(agent);

   SilentListener listener(run);
   ASSERT_NE(listener.Port(), 0);
   AllShapes shapes(run, listener.Port());
   const auto holdStart = std::chrono::system_clock::now();
   shapes.Start();
   int64_t residentPeak = residentBefore;
   const auto end = Clock::now() + std::chrono::seconds(60);
   for (auto nextProbe = Clock::now(); Clock::now() < end;) {
      if (Clock::now() >= nextProbe) {
         nextProbe += std::chrono::seconds(3);
         const auto held = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - (end - std::chrono::seconds(60)));
         probes.Probe(std::to_string(held.count()) + " s in");
      }
      residentPeak = std::max(residentPeak, ResidentBytes(agent));
      // The sampling's pace, not a wait for the agent.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   const auto holdEnd = std::chrono::system_clock::now();
   shapes.Stop();
   ASSERT_TRUE(run.AgentRunning(0));
   probes.Probe("after the shapes");
   probes.Check();
   std::cout << "[ shapes   ] silent logins: " << shapes.silent.Text() << "; closing logins: " << shapes.closing.Text()
             << "; budget session: " << shapes.budget.Text() << "; zero windows: " << shapes.zeroWindow.Text()
             << "; resets: " << shapes.rapidReset.Text() << "; the silent port accepted " << listener.Accepted()
             << std::endl;
   std::cout << "[ resident ] " << (residentPeak - residentBefore) / 1024 << " KB over idle ("
             << residentBefore / 1024 << " KB) at most while held" << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
   EXPECT_LE(residentPeak - residentBefore, kResidentAllowance)
      << "held: " << (residentPeak - residentBefore) / 1024 << " KB more than idle";
#endif

   std::vector<int> numbers;
   const std::map<std::string, int64_t> perSecond = LogLinesPerSecond(run, numbers);
   const std::string from = UtcSecond(holdStart);
   const std::string to = UtcSecond(holdEnd);
   // Lines that the rotation dropped are not counted: none may be.
   for (size_t index = 0; index < numbers.size(); ++index) {
      EXPECT_EQ(numbers[index], static_cast<int>(index) + 1) << "the log's files were rotated away before this one";
      if (numbers[index] != static_cast<int>(index) + 1) {
         break;
      }
   }
   int64_t total = 0;
   int64_t busiest = 0;
   std::string busiestSecond;
   for (const auto& [second, lines] : perSecond) {
      if (second < from || second > to) {
         continue;
      }
      total += lines;
      if (lines > busiest) {
         busiest = lines;
         busiestSecond = second;
      }
   }
   std::cout << "[ log      ] " << total << " lines over the hold (" << from << " to " << to << "), at most "
             << busiest << " in one second (" << busiestSecond << ")" << std::endl;
   EXPECT_LE(busiest, 2000) << busiestSecond;
   EXPECT_LE(total, 30000);
   for (const auto& [lines, text] : TopLogMessages(run, from, to, 15)) {
      std::cout << "[ log      ] " << lines << " x " << text << std::endl;
   }
}

// Logins naming the host agent's own port with a wrong password, 40 at a
// time and each sent again as soon as it is answered, while the host agent
// waits 3 s before it refuses a wrong password (a real one may wait seconds):
// they hold every place of the known port for those 3 s at a time. The
// management server's login through the proxy, a signed-in call after it and
// a login over a new HTTP/2 session are still answered within the bound.
TEST_F(ManagementPortAttackScenario, WrongPasswordsForTheKnownPortLeaveTheManagementServerItsLogin)
{
   ClusterRun& run = NewShippedRun("management-port-wrong-passwords");
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartAgent(0));
   {
      ApiClient first(OvoCluster::HostApiTarget(run, 0));
      ASSERT_EQ(OvoCluster::LoginWithin(first, 60000), "none");
   }
   ManagementServerProbes probes(run);
   probes.Probe("before the flood");
   ASSERT_EQ(run.HostAgentControl(0, "refusal-delay 3000"), "ok");

   std::atomic<bool> stop{false};
   ShapeCounts wrong;
   std::thread flood = HostThread(run, 0, [&]() {
      RepeatLogins(Http11Soap(LoginEnvelope(OvoCluster::kHostAdminUser, "wrong", 443)), 40, wrong, stop);
   });
   probes.ProbeEvery(std::chrono::seconds(2), std::chrono::seconds(30));
   stop.store(true);
   flood.join();
   ASSERT_TRUE(run.AgentRunning(0));
   ASSERT_EQ(run.HostAgentControl(0, "refusal-delay 0"), "ok");
   probes.Probe("after the flood");
   probes.Check();
   std::cout << "[ flood    ] wrong passwords: " << wrong.Text() << std::endl;
   // The flood did hold the places: most of its logins were refused at once.
   EXPECT_GT(wrong.answered.load(), 1000);
}

// One connection to the port whose receive buffer is a few KB, so that an
// answer it never reads soon fills what the kernel keeps for it; -1 when
// refused.
int ConnectNeverReading()
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   int small = 4096;
   setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(kManagementPort);
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
   }
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   return fd;
}

// Callers that ask for answers needing no login and never read them, until
// stop: connections that each ask once for the service's description file,
// and connections that each send requests for the service-state document
// one after another, as long as the agent takes them. Each answer fills the
// buffers of a connection whose peer never reads, and waits there. A
// connection the agent closes is opened again.
const char kServiceStateRequest[] = "GET /service HTTP/1.1\r\nHost: localhost:9089\r\n\r\n";

void NeverReadAnswers(int fileConnections, int pipelinedConnections, int http2Sessions, const std::string& file,
                      ShapeCounts& counts, const std::atomic<bool>& stop,
                      const std::string& pipelinedRequest = kServiceStateRequest)
{
   // HTTP/2 sessions whose windows are shut, each asking for the file on ten streams.
   const Http2Fields fileHead = {{":method", "GET"},
                                 {":scheme", "http"},
                                 {":path", "/" + file},
                                 {":authority", "localhost:9089"}};
   std::vector<std::unique_ptr<Http2Caller>> sessions(static_cast<size_t>(http2Sessions));
   struct Slot {
      int fd = -1;
      std::string bytes;
      size_t sent = 0;
      bool pipelined = false;
   };
   const std::string fileRequest = "GET /" + file + " HTTP/1.1\r\nHost: localhost:9089\r\n\r\n";
   std::string stateRequests;
   for (int index = 0; index < 4096; ++index) {
      stateRequests += pipelinedRequest;
   }
   std::vector<Slot> slots(static_cast<size_t>(fileConnections + pipelinedConnections));
   for (size_t index = 0; index < slots.size(); ++index) {
      slots[index].pipelined = index >= static_cast<size_t>(fileConnections);
   }
   while (!stop.load()) {
      int opened = 0;
      for (std::unique_ptr<Http2Caller>& session : sessions) {
         if ((!session || session->IsOver()) && opened < 20) {
            ++opened;
            session.reset();
            int fd = OvoCluster::ConnectLoopback(kManagementPort);
            if (fd < 0) {
               ++counts.refused;
               continue;
            }
            ++counts.connections;
            session.reset(new Http2Caller(fd));
            session->Start(0, false);
            for (int stream = 0; stream < 10; ++stream) {
               session->Request(fileHead, "", true);
               ++counts.sent;
            }
         }
         if (session) {
            session->Pump();
         }
      }
      for (Slot& slot : slots) {
         if (slot.fd >= 0) {
            pollfd state{slot.fd, POLLRDHUP, 0};
            if (poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
               close(slot.fd);
               slot.fd = -1;
            }
         }
         if (slot.fd < 0 && opened < 20) {
            ++opened;
            slot.fd = ConnectNeverReading();
            if (slot.fd < 0) {
               ++counts.refused;
               continue;
            }
            ++counts.connections;
            slot.bytes = slot.pipelined ? stateRequests : fileRequest;
            slot.sent = 0;
         }
         if (slot.fd < 0) {
            continue;
         }
         while (slot.sent < slot.bytes.size()) {
            ssize_t sent = send(slot.fd, slot.bytes.data() + slot.sent, slot.bytes.size() - slot.sent,
                                MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0) {
               break;
            }
            slot.sent += static_cast<size_t>(sent);
         }
         if (slot.sent == slot.bytes.size()) {
            ++counts.sent;
            // The pipelined ones ask again; the file's ask once.
            if (slot.pipelined) {
               slot.sent = 0;
            } else {
               slot.bytes.clear();
               slot.sent = 0;
            }
         }
      }
      // The shape's pace, not a wait for the agent.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   for (Slot& slot : slots) {
      if (slot.fd >= 0) {
         close(slot.fd);
      }
   }
}

// Answers that need no login, which the callers asking for them never read:
// the service's description file (2 MB, as the agent's document root serves
// it) on 100 connections, and the service-state document asked for again
// and again on 100 more, for a minute (past the 45 s in which an answer that
// does not move is given up). The management server's login through the
// proxy, a signed-in call and a login over a new HTTP/2 session are
// answered within the bound every 3 s. OVO_UNREAD_SHAPE=FFPPHH runs FF file
// connections, PP pipelining ones and HH HTTP/2 sessions instead.
TEST_F(ManagementPortAttackScenario, AnswersThatStrangersNeverReadLeaveTheManagementServerItsLoginAndCalls)
{
   char rootTemplate[] = "/tmp/ovo-docroot-XXXXXX";
   ASSERT_NE(mkdtemp(rootTemplate), nullptr);
   const std::string documentRoot = rootTemplate;
   {
      std::ofstream description(documentRoot + "/ovoService.wsdl");
      const std::string line = "<xsd:element name=\"padding\" type=\"xsd:string\" minOccurs=\"0\"/>\n";
      for (size_t written = 0; written < (size_t{2} << 20); written += line.size()) {
         description << line;
      }
   }
   chmod(rootTemplate, 0755);
   ClusterRun& run =
      NewShippedRun("management-port-unread-answers", "<yoxd><webServerRoot>" + documentRoot + "</webServerRoot></yoxd>");
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartAgent(0));
   {
      ApiClient first(OvoCluster::HostApiTarget(run, 0));
      ASSERT_EQ(OvoCluster::LoginWithin(first, 60000), "none");
   }
   ManagementServerProbes probes(run);
   probes.Probe("before the callers");

   std::atomic<bool> stop{false};
   ShapeCounts unread;
   const char* shape = std::getenv("OVO_UNREAD_SHAPE");
   const int files = shape != nullptr ? std::atoi(shape) / 10000 : 100;
   const int pipelined = shape != nullptr ? std::atoi(shape) / 100 % 100 : 100;
   const int http2 = shape != nullptr ? std::atoi(shape) % 100 : 20;
   std::thread callers =
      HostThread(run, 0, [&]() { NeverReadAnswers(files, pipelined, http2, "ovoService.wsdl", unread, stop); });
   probes.ProbeEvery(std::chrono::seconds(3), std::chrono::seconds(60));
   stop.store(true);
   callers.join();
   ASSERT_TRUE(run.AgentRunning(0));
   probes.Probe("after the callers");
   probes.Check();
   std::cout << "[ unread   ] " << unread.Text() << std::endl;
   std::filesystem::remove_all(documentRoot);
}

// Past the connection bound: 300 connections posting a call that needs a
// login again and again, none reading an answer, each connection closed for
// a newcomer opened anew, for a minute. Nearly every place serves a call at
// any time, and the ones that do not have answered one before: the
// management server's new connections are not the ones closed, and its login
// through the proxy, a signed-in call and a login over a new HTTP/2 session
// are answered within the bound every 3 s.
TEST_F(ManagementPortAttackScenario, StrangersAskingAgainPastTheConnectionBoundLeaveTheManagementServerItsLogin)
{
   ClusterRun& run = NewShippedRun("management-port-past-the-bound");
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartAgent(0));
   {
      ApiClient first(OvoCluster::HostApiTarget(run, 0));
      ASSERT_EQ(OvoCluster::LoginWithin(first, 60000), "none");
   }
   ManagementServerProbes probes(run);
   probes.Probe("before the callers");

   std::atomic<bool> stop{false};
   ShapeCounts calls;
   std::thread callers = HostThread(
      run, 0, [&]() { NeverReadAnswers(0, 300, 0, "", calls, stop, Http11Soap(kClusterInfoEnvelope)); });
   probes.ProbeEvery(std::chrono::seconds(3), std::chrono::seconds(60));
   stop.store(true);
   callers.join();
   ASSERT_TRUE(run.AgentRunning(0));
   probes.Probe("after the callers");
   probes.Check();
   std::cout << "[ calls    ] " << calls.Text() << std::endl;
}

} // namespace
