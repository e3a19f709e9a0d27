// The shipped agent (`ovo`, full schema) on the multi-host harness (root only:
// each host is a network and a mount namespace of its own), each host with a
// stand-in host agent that answers at once:
//   start-up: from the exec of the agent to the first answer of a GET of
//     "/ovo/service" on its listener ("localhost":9089, asked from inside the
//     host's namespace) and to its first successful OvoService login, both
//     straight to that listener and through the host's reverse proxy ("/ovo"
//     on the host's 443), each of --runs=N runs (20 by default) on a run of
//     its own; median and max;
//   idle: one host made Master through its API (login, SetHostList,
//     SetClusterConfig) with 20 running stand-in VMs, --settle-seconds later
//     (60) its VmRSS, then its user and system time over --cpu-seconds (120)
//     as a share of one core; the same per agent of a --cluster-hosts
//     cluster (3);
//   baseline: the schema-start figures that ovo_start_driver wrote for
//     ovo_schema_start_bench (InitTypeSystem over the full schema), read from
//     --baseline=CSV.
//
//   ovo_agent_start_bench [--runs=N] [--kinds=start,idle-one,idle-cluster]
//       [--baseline=CSV] [--settle-seconds=S] [--cpu-seconds=S]
//       [--cluster-hosts=H] [--vms=V] [--system-hosts] [--agent=PATH]
//
// --agent runs another build of the agent (scripts/bench: the one scripts/build
// makes, which ships) in place of the bench build's.
// Every time is CLOCK_MONOTONIC. The clock of a start-up run starts right
// before the harness forks the agent's process (the fork is shown on a row of
// its own); the pollers try every 1 ms (2 ms through the proxy) and stop the
// clock once the answer has been read. Unless --system-hosts, the bench runs
// in a mount namespace of its own whose /etc/hosts gains "::1 localhost" when
// it lacks one (AddIpv6Loopback says why). Other arguments are ignored.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessStats.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "tests/cluster/harness/ApiClient.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/support/TempDir.h"

namespace {

using OvoCluster::ApiClient;
using OvoCluster::ApiFaultOf;
using OvoCluster::ClusterRun;
using OvoCluster::MonotonicMicros;
using OvoCluster::RunOptions;
using OvoCluster::StartsWith;

constexpr int kSoapPort = 9089;
constexpr const char* kServiceStatePath = "/ovo/service";
constexpr int64_t kStartDeadlineMicros = 30000000;
constexpr double kStartGoalMs = 300;
constexpr double kRssGoalMb = 40;
constexpr double kCpuGoalPercent = 0.5;

struct Options {
   int runs = 20;
   std::string kinds;
   std::string baseline;
   int settleSeconds = 60;
   int cpuSeconds = 120;
   int clusterHosts = 3;
   int vms = 20;
   bool systemHosts = false;
   // Another build of the agent; empty: the one built with the bench.
   std::string agent;
   bool Wants(const std::string& kind) const
   {
      return kinds.empty() || ("," + kinds + ",").find("," + kind + ",") != std::string::npos;
   }
};

double Median(std::vector<double> values)
{
   std::sort(values.begin(), values.end());
   size_t middle = values.size() / 2;
   return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Max(const std::vector<double>& values)
{
   return *std::max_element(values.begin(), values.end());
}

// --- Plain HTTP to the agent's listener, from inside a host's namespace ---

// A thread in the network namespace of the host's holder; the body runs only
// when the thread got there.
std::thread InHostNetwork(pid_t holder, std::function<void()> body, std::atomic<bool>& failed)
{
   return std::thread([holder, body, &failed] {
      const std::string path = "/proc/" + std::to_string(holder) + "/ns/net";
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
         std::cerr << "ovo_agent_start_bench: cannot enter " << path << ": " << std::strerror(errno) << std::endl;
         failed = true;
      } else {
         body();
      }
      if (fd >= 0) {
         close(fd);
      }
   });
}

// The whole answer on a fresh connection to 127.0.0.1:port (the request
// closes it); empty when no connection was made.
std::string Exchange(int port, const std::string& request, int timeoutMs)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return std::string();
   }
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   std::string answer;
   if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      size_t sent = 0;
      while (sent < request.size()) {
         ssize_t count = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
         if (count <= 0) {
            break;
         }
         sent += static_cast<size_t>(count);
      }
      const int64_t deadline = MonotonicMicros() + int64_t{timeoutMs} * 1000;
      char buffer[16384];
      for (;;) {
         pollfd entry{fd, POLLIN, 0};
         const int64_t left = (deadline - MonotonicMicros()) / 1000;
         if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) {
            break;
         }
         ssize_t count = recv(fd, buffer, sizeof buffer, 0);
         if (count <= 0) {
            break;
         }
         answer.append(buffer, static_cast<size_t>(count));
      }
   }
   close(fd);
   return answer;
}

int StatusOf(const std::string& answer)
{
   int status = 0;
   return std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &status) == 1 ? status : 0;
}

// --- The login request exactly as the client sends it ---

// Where a message's head ends, npos while it has not ended.
size_t HeadEnd(const std::string& data)
{
   size_t end = data.find("\r\n\r\n");
   return end == std::string::npos ? end : end + 4;
}

std::string HeaderValue(const std::string& head, const std::string& name)
{
   std::istringstream lines(head);
   std::string line;
   while (std::getline(lines, line)) {
      if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
         std::string value = line.substr(name.size() + 1);
         value.erase(0, value.find_first_not_of(' '));
         while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
            value.pop_back();
         }
         return value;
      }
   }
   return std::string();
}

// A chunked body undone; false while it is incomplete.
bool Dechunk(const std::string& data, std::string& body)
{
   body.clear();
   size_t at = 0;
   for (;;) {
      size_t line = data.find("\r\n", at);
      if (line == std::string::npos) {
         return false;
      }
      size_t size = std::strtoul(data.c_str() + at, nullptr, 16);
      at = line + 2;
      if (size == 0) {
         return data.find("\r\n", at) != std::string::npos;
      }
      if (data.size() < at + size + 2) {
         return false;
      }
      body.append(data, at, size);
      at += size + 2;
   }
}

// Takes the first request of the one client connection, answers a
// "100 Continue" it asks for and closes once the body is in.
bool ReceiveRequest(int listener, std::string& head, std::string& body)
{
   pollfd waiting{listener, POLLIN, 0};
   if (poll(&waiting, 1, 20000) != 1) {
      return false;
   }
   int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   std::string data;
   bool continued = false;
   bool complete = false;
   char buffer[16384];
   while (!complete) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 10000) != 1) {
         break;
      }
      ssize_t count = recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) {
         break;
      }
      data.append(buffer, static_cast<size_t>(count));
      size_t end = HeadEnd(data);
      if (end == std::string::npos) {
         continue;
      }
      head = data.substr(0, end);
      if (!continued && strcasecmp(HeaderValue(head, "Expect").c_str(), "100-continue") == 0) {
         continued = true;
         static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
         if (send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL) < 0) {
            break;
         }
      }
      const std::string rest = data.substr(end);
      if (strcasecmp(HeaderValue(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
         complete = Dechunk(rest, body);
      } else {
         const size_t length = std::strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
         complete = rest.size() >= length;
         body = rest.substr(0, length);
      }
   }
   close(fd);
   return complete;
}

// The client's login call made to a listener of this process; its request
// with the client's own fields (its CSRF token among them) and a body of
// known length, for "localhost":9089, closing the connection. Empty with why set
// when it was not caught.
std::string CaptureLoginRequest(std::string& why)
{
   int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t size = sizeof address;
   if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
       listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      why = std::string("capture listener: ") + std::strerror(errno);
      if (listener >= 0) {
         close(listener);
      }
      return std::string();
   }
   std::string head;
   std::string body;
   bool caught = false;
   std::thread server([&] { caught = ReceiveRequest(listener, head, body); });
   {
      OvoCluster::ApiTarget target;
      target.address = "127.0.0.1";
      target.port = ntohs(address.sin_port);
      target.callTimeoutMicros = 20000000;
      ApiClient client(target);
      ApiFaultOf([&] { client.Service()->Login(OvoCluster::kHostAdminUser, OvoCluster::kHostAdminPassword, 443); });
   }
   server.join();
   close(listener);
   if (!caught) {
      why = "the client's login request never came whole";
      return std::string();
   }
   std::istringstream lines(head);
   std::string line;
   std::getline(lines, line);
   std::string request = line + "\n";
   static const char* const kDropped[] = {"Host", "Connection", "Keep-Alive", "Content-Length",
                                          "Transfer-Encoding", "Expect"};
   while (std::getline(lines, line) && line != "\r") {
      bool dropped = false;
      for (const char* name : kDropped) {
         const size_t length = std::strlen(name);
         dropped = dropped || (line.size() > length && line[length] == ':' &&
                               strncasecmp(line.c_str(), name, length) == 0);
      }
      if (!dropped) {
         request += line + "\n";
      }
   }
   request += "Host: localhost:" + std::to_string(kSoapPort) + "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
   return request;
}

// --- Start-up ---

struct StartFigures {
   std::vector<double> fork;
   std::vector<double> serviceState;
   std::vector<double> directLogin;
   std::vector<double> proxyLogin;
   std::vector<double> cpuAtLast;
   std::vector<double> rssAtLast;
   std::vector<double> hostLogins;
   std::vector<double> setup;
};

// Polls until the check holds or the stop flag is set; the stamp of the
// first success, -1 without one.
void Poll(const std::function<bool()>& attempt, int pauseMicros, const std::atomic<bool>& stop,
          std::atomic<int64_t>& stamp, int64_t deadline)
{
   while (!stop && MonotonicMicros() < deadline) {
      if (attempt()) {
         stamp = MonotonicMicros();
         return;
      }
      usleep(static_cast<useconds_t>(pauseMicros));
   }
}

OvoCluster::ApiTarget ProxyTarget(const ClusterRun& run, int index)
{
   OvoCluster::ApiTarget target = OvoCluster::HostApiTarget(run, index);
   target.callTimeoutMicros = 10000000;
   return target;
}

// One start of the agent on a fresh one-host run; false (said why) when a
// figure is missing.
bool StartOnce(int number, const std::string& loginRequest, const std::string& program, StartFigures& figures)
{
   const int64_t began = MonotonicMicros();
   RunOptions options;
   options.hosts = 1;
   options.shippedAgent = true;
   options.agentProgram = program;
   ClusterRun run("agent-start-bench", options);
   if (!run.Ready()) {
      std::cout << "run " << number << ": " << run.Error() << "; left out" << std::endl;
      return false;
   }
   const double setupSeconds = (MonotonicMicros() - began) / 1e6;
   const std::string getRequest = std::string("GET ") + kServiceStatePath + " HTTP/1.1\r\nHost: localhost:" +
                                  std::to_string(kSoapPort) + "\r\nConnection: close\r\n\r\n";
   std::atomic<bool> stop{false};
   std::atomic<bool> failed{false};
   std::atomic<int64_t> serviceState{-1};
   std::atomic<int64_t> directLogin{-1};
   std::atomic<int64_t> proxyLogin{-1};
   std::string lastProxyOutcome;
   const pid_t holder = run.Host(0).holder;
   const int64_t deadline = MonotonicMicros() + kStartDeadlineMicros;
   auto client = std::make_unique<ApiClient>(ProxyTarget(run, 0));

   std::vector<std::thread> pollers;
   pollers.push_back(InHostNetwork(holder, [&] {
      Poll([&] {
         const std::string answer = Exchange(kSoapPort, getRequest, 5000);
         return StatusOf(answer) == 200 && answer.find("<instanceId>") != std::string::npos;
      }, 1000, stop, serviceState, deadline);
   }, failed));
   pollers.push_back(InHostNetwork(holder, [&] {
      Poll([&] { return StatusOf(Exchange(kSoapPort, loginRequest, 10000)) == 200; }, 1000, stop, directLogin,
           deadline);
   }, failed));
   pollers.push_back(std::thread([&] {
      // Blocking calls want a thread of the application's pool.
      Lattix::System::ThreadPool* pool = Lattix::Service::GetApp()->GetThreadPool();
      pool->EnlistThread();
      Poll([&] {
         lastProxyOutcome = ApiFaultOf([&] {
            client->Service()->Login(OvoCluster::kHostAdminUser, OvoCluster::kHostAdminPassword, 443);
         });
         return lastProxyOutcome == "none";
      }, 2000, stop, proxyLogin, deadline);
      pool->DelistThread();
   }));

   const int64_t start = MonotonicMicros();
   const bool started = run.StartAgent(0);
   const int64_t forked = MonotonicMicros();
   if (!started) {
      stop = true;
   }
   for (std::thread& poller : pollers) {
      poller.join();
   }
   client.reset();
   if (!started || failed || serviceState < 0 || directLogin < 0 || proxyLogin < 0) {
      std::cout << "run " << number << ": " << (started ? "" : run.Error() + "; ") << "service state "
                << (serviceState < 0 ? "never answered" : "answered") << ", direct login "
                << (directLogin < 0 ? "never succeeded" : "succeeded") << ", proxy login "
                << (proxyLogin < 0 ? "never succeeded (last: " + lastProxyOutcome + ")" : "succeeded")
                << "; left out" << std::endl;
      return false;
   }
   const pid_t agent = run.Host(0).agent;
   const double cpuMs = 1000.0 * static_cast<double>(OvoBench::CpuTicks(agent)) / static_cast<double>(sysconf(_SC_CLK_TCK));
   const double rss = OvoBench::StatusMegabytes(agent, "VmRSS");
   const std::string logins = run.HostAgentControl(0, "count Login");
   const int64_t last = std::max({serviceState.load(), directLogin.load(), proxyLogin.load()});

   figures.setup.push_back(setupSeconds);
   figures.fork.push_back((forked - start) / 1000.0);
   figures.serviceState.push_back((serviceState - start) / 1000.0);
   figures.directLogin.push_back((directLogin - start) / 1000.0);
   figures.proxyLogin.push_back((proxyLogin - start) / 1000.0);
   figures.cpuAtLast.push_back(cpuMs);
   figures.rssAtLast.push_back(rss);
   if (StartsWith(logins, "ok ")) {
      figures.hostLogins.push_back(std::atof(logins.c_str() + 3));
   }
   std::printf("run %d: GET %.1f ms, login direct %.1f ms, through the proxy %.1f ms (last at %.1f ms); agent CPU "
               "%.0f ms, RSS %.1f MB; host-agent logins %s\n",
               number, figures.serviceState.back(), figures.directLogin.back(), figures.proxyLogin.back(),
               (last - start) / 1000.0, cpuMs, rss, logins.c_str());
   std::fflush(stdout);
   return true;
}

// --- Idle ---

struct IdleFigures {
   int hosts = 0;
   std::vector<double> rssSettled;
   std::vector<double> rssEnd;
   std::vector<double> rssPeak;
   std::vector<double> rssAnon;
   std::vector<double> rssFile;
   std::vector<double> cpu;
   int master = -1;
   double setupSeconds = 0;
};

// Every host's state through its API, "Master" for exactly one and "Slave"
// for the others; the master's index, -1 after the time.
int WaitRoles(std::vector<std::unique_ptr<ApiClient>>& clients, int timeoutMs, std::string& seen)
{
   const int64_t deadline = MonotonicMicros() + int64_t{timeoutMs} * 1000;
   for (;;) {
      int master = -1;
      int slaves = 0;
      seen.clear();
      for (size_t index = 0; index < clients.size(); ++index) {
         const std::string state = ClusterStateOf(*clients[index]);
         seen += (seen.empty() ? "" : ", ") + state;
         if (state == "Master") {
            master = master < 0 ? static_cast<int>(index) : -2;
         } else if (state == "Slave") {
            ++slaves;
         }
      }
      if (master >= 0 && slaves + 1 == static_cast<int>(clients.size())) {
         return master;
      }
      if (MonotonicMicros() > deadline) {
         return -1;
      }
      usleep(200000);
   }
}

// Sleeps the seconds; false (said why) when an agent ended meanwhile.
bool Idle(ClusterRun& run, int seconds)
{
   const int64_t deadline = MonotonicMicros() + int64_t{seconds} * 1000000;
   while (MonotonicMicros() < deadline) {
      usleep(static_cast<useconds_t>(std::min<int64_t>(1000000, deadline - MonotonicMicros())));
      for (int index = 0; index < run.HostCount(); ++index) {
         if (!run.AgentRunning(index)) {
            std::cout << "  the agent of " << run.Host(index).id << " ended while idle" << std::endl;
            return false;
         }
      }
   }
   return true;
}

// The hosts configured through their API, each host agent running the VMs;
// then the idle figures of every agent. False (said why) when the run went wrong.
bool RunIdle(int hosts, const Options& options, IdleFigures& figures)
{
   const int64_t began = MonotonicMicros();
   figures.hosts = hosts;
   RunOptions runOptions;
   runOptions.hosts = hosts;
   runOptions.shippedAgent = true;
   runOptions.agentProgram = options.agent;
   ClusterRun run("agent-idle-bench", runOptions);
   if (!run.Ready()) {
      std::cout << "  run failed: " << run.Error() << std::endl;
      return false;
   }
   std::vector<std::unique_ptr<ApiClient>> clients;
   for (int index = 0; index < hosts; ++index) {
      if (!run.StartAgent(index)) {
         std::cout << "  run failed: " << run.Error() << std::endl;
         return false;
      }
   }
   const std::string domain = OvoCluster::RunFaultDomain(run);
   Lattix::Ref<Ivex::HostList> hostList = OvoCluster::RunHostList(run, 2);
   for (int index = 0; index < hosts; ++index) {
      clients.push_back(std::make_unique<ApiClient>(ProxyTarget(run, index)));
      ApiClient& client = *clients.back();
      const std::string login = LoginWithin(client, 60000);
      const std::string listed = login != "none" ? login : ApiFaultOf([&] {
         client.Service()->SetHostList(hostList.Get(), {run.Host(index).id, true});
      });
      const std::string configured = listed != "none" ? listed : ApiFaultOf([&] {
         client.Service()->SetClusterConfig(OvoCluster::MakeClusterConfig(domain, 1, {}).Get());
      });
      if (configured != "none") {
         std::cout << "  run failed: " << run.Host(index).id << ": " << configured << std::endl;
         return false;
      }
   }
   std::string states;
   figures.master = WaitRoles(clients, 120000, states);
   if (figures.master < 0) {
      std::cout << "  run failed: no Master with every other host Slave: " << states << std::endl;
      return false;
   }
   for (int index = 0; index < hosts; ++index) {
      for (int number = 1; number <= options.vms; ++number) {
         const std::string name = "idle-h" + std::to_string(index) + "-vm" + std::to_string(number);
         const std::string relative = name + "/" + name + ".cfg";
         std::filesystem::create_directories(run.DatastoreDirectory("ds1") + "/" + name);
         OvoTest::TempDir::WriteFile(run.DatastoreDirectory("ds1") + "/" + relative, "displayName = \"" + name + "\"\n");
         const std::string added = run.HostAgentControl(index, "add-vm [ds1] " + relative);
         const std::string on = StartsWith(added, "ok ")
                                   ? run.HostAgentControl(index, "set " + added.substr(3) + " runtime.powerState poweredOn")
                                   : added;
         if (on != "ok") {
            std::cout << "  run failed: VM " << name << ": " << on << std::endl;
            return false;
         }
      }
   }
   figures.setupSeconds = (MonotonicMicros() - began) / 1e6;
   std::printf("  %d host(s) configured (%s), %d VMs each running, in %.1f s; idle %d s, then CPU over %d s\n", hosts,
               states.c_str(), options.vms, figures.setupSeconds, options.settleSeconds, options.cpuSeconds);
   std::fflush(stdout);

   if (!Idle(run, options.settleSeconds)) {
      return false;
   }
   std::vector<long long> ticks;
   std::vector<double> settled;
   std::vector<double> anonymous;
   std::vector<double> fileBacked;
   for (int index = 0; index < hosts; ++index) {
      const pid_t agent = run.Host(index).agent;
      settled.push_back(OvoBench::StatusMegabytes(agent, "VmRSS"));
      anonymous.push_back(OvoBench::StatusMegabytes(agent, "RssAnon"));
      fileBacked.push_back(OvoBench::StatusMegabytes(agent, "RssFile"));
      ticks.push_back(OvoBench::CpuTicks(agent));
   }
   const int64_t windowStart = MonotonicMicros();
   if (!Idle(run, options.cpuSeconds)) {
      return false;
   }
   const double seconds = (MonotonicMicros() - windowStart) / 1e6;
   const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
   for (int index = 0; index < hosts; ++index) {
      const pid_t agent = run.Host(index).agent;
      const long long endTicks = OvoBench::CpuTicks(agent);
      const double end = OvoBench::StatusMegabytes(agent, "VmRSS");
      const double peak = OvoBench::StatusMegabytes(agent, "VmHWM");
      if (settled[index] < 0 || ticks[index] < 0 || endTicks < 0 || end < 0 || peak < 0) {
         std::cout << "  run failed: cannot read the agent of " << run.Host(index).id << std::endl;
         return false;
      }
      figures.rssSettled.push_back(settled[index]);
      figures.rssAnon.push_back(anonymous[index]);
      figures.rssFile.push_back(fileBacked[index]);
      figures.rssEnd.push_back(end);
      figures.rssPeak.push_back(peak);
      figures.cpu.push_back(100.0 * static_cast<double>(endTicks - ticks[index]) / ticksPerSecond / seconds);
      std::printf("  %s%s: RSS %.1f MB after %d s, %.1f MB at the end (peak %.1f MB); CPU %.3f %% of a core\n",
                  run.Host(index).id.c_str(), index == figures.master ? " (Master)" : "", settled[index],
                  options.settleSeconds, end, peak, figures.cpu.back());
   }
   std::string after;
   if (WaitRoles(clients, 10000, after) != figures.master) {
      std::cout << "  note: the roles changed while idle: " << after << std::endl;
   }
   std::fflush(stdout);
   return true;
}

// --- The resolver ---

// This machine's /etc/hosts names no IPv6 loopback, and from a host's
// namespace its DNS server cannot be reached, so every IPv6 lookup of
// "localhost" (the agent's listener, the stand-in's) waits out the resolver:
// 2 x 5 s. The bench and every namespace it makes get a hosts file with
// "::1 localhost" added, as hosts have it. Before any other thread runs. The
// file stays until the bench ends: the harness mounts each host's own hosts
// file over it, and nothing can be mounted over an unlinked file.
bool AddIpv6Loopback(std::string& why)
{
   static const std::string file = "/tmp/ovo-agent-start-bench-hosts-" + std::to_string(getpid());
   static const struct Remover {
      ~Remover() { unlink(file.c_str()); }
   } remover;
   const std::string hosts = OvoTest::TempDir::Read("/etc/hosts");
   std::istringstream lines(hosts);
   std::string line;
   while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string address;
      std::string name;
      words >> address;
      while (address == "::1" && words >> name) {
         if (name == "localhost") {
            return true;
         }
      }
   }
   OvoTest::TempDir::WriteFile(file, hosts + (hosts.empty() || hosts.back() == '\n' ? "" : "\n") + "::1 localhost\n");
   const bool bound = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
   why = bound ? std::string() : std::string("a private /etc/hosts: ") + std::strerror(errno);
   std::printf("resolver: /etc/hosts has no \"::1 localhost\"; the bench's own mount namespace %s\n",
               bound ? "adds it (see --system-hosts)" : "could not add it");
   return bound;
}

// --- The table ---

// The figure's value against an upper goal.
std::string Verdict(const std::vector<double>& values, double goal)
{
   if (Max(values) <= goal) {
      return "met";
   }
   return Median(values) <= goal ? "median met, max not" : "not met";
}

void Row(const char* name, const std::vector<double>& values, const char* unit, const char* format,
         const std::string& goal = std::string())
{
   if (values.empty()) {
      std::printf("%-58s %10s %10s  (no figures)\n", name, "-", "-");
      return;
   }
   char median[32];
   char max[32];
   std::snprintf(median, sizeof median, format, Median(values));
   std::snprintf(max, sizeof max, format, Max(values));
   std::printf("%-58s %7s %-3s %6s %-3s %4zu  %s\n", name, median, unit, max, unit, values.size(), goal.c_str());
}

std::string Goal(const char* text, const std::vector<double>& values, double goal)
{
   return values.empty() ? std::string() : std::string(text) + ": " + Verdict(values, goal);
}

void PrintStart(const StartFigures& start)
{
   std::printf("\n%-58s %10s %10s %4s\n", "agent start-up (exec of ovo, CLOCK_MONOTONIC)", "median", "max", "n");
   Row("exec -> GET /ovo/service answered (localhost:9089)", start.serviceState, "ms", "%.1f",
       Goal("goal <= 300 ms", start.serviceState, kStartGoalMs));
   Row("exec -> login succeeded, straight to localhost:9089", start.directLogin, "ms", "%.1f",
       Goal("goal <= 300 ms", start.directLogin, kStartGoalMs));
   Row("exec -> login succeeded, through the proxy /ovo on 443", start.proxyLogin, "ms", "%.1f",
       Goal("goal <= 300 ms", start.proxyLogin, kStartGoalMs));
   Row("  of which the harness's fork before the exec", start.fork, "ms", "%.2f");
   Row("  agent CPU time (user + system) by the last of them", start.cpuAtLast, "ms", "%.0f");
   Row("  agent VmRSS at the last of them", start.rssAtLast, "MB", "%.1f");
   Row("  Login calls the stand-in host agent took", start.hostLogins, "", "%.0f");
   Row("  harness set-up per run (not timed above)", start.setup, "s", "%.2f");
}

void PrintIdle(const std::string& title, const IdleFigures& idle)
{
   std::printf("\n%-58s %10s %10s %4s\n", title.c_str(), "median", "max", "n");
   Row("VmRSS after the settle time", idle.rssSettled, "MB", "%.1f", Goal("goal <= 40 MB", idle.rssSettled, kRssGoalMb));
   Row("  of which anonymous (RssAnon)", idle.rssAnon, "MB", "%.1f");
   Row("  of which file-backed (RssFile)", idle.rssFile, "MB", "%.1f");
   Row("CPU (utime + stime) over the window, share of a core", idle.cpu, "%", "%.3f",
       Goal("goal <= 0.5 %", idle.cpu, kCpuGoalPercent));
   Row("VmRSS at the window's end", idle.rssEnd, "MB", "%.1f");
   Row("VmHWM (peak) at the window's end", idle.rssPeak, "MB", "%.1f");
   if (idle.hosts > 1 && idle.master >= 0 && !idle.cpu.empty()) {
      std::printf("  the master's: VmRSS %.1f MB, CPU %.3f %%\n", idle.rssSettled[idle.master], idle.cpu[idle.master]);
   }
}

// The figures ovo_start_driver wrote (name -> value, "runs" -> the run
// count), empty when unreadable.
std::map<std::string, double> ReadBaseline(const std::string& path)
{
   std::map<std::string, double> figures;
   std::ifstream in(path);
   std::string line;
   while (std::getline(in, line)) {
      size_t close = line.empty() || line[0] != '"' ? std::string::npos : line.find('"', 1);
      if (close == std::string::npos) {
         continue;
      }
      std::istringstream fields(line.substr(close + 2));
      std::string runs;
      std::string value;
      if (std::getline(fields, runs, ',') && std::getline(fields, value, ',')) {
         figures[line.substr(1, close - 1)] = std::atof(value.c_str());
         figures["runs"] = std::atof(runs.c_str());
      }
   }
   return figures;
}

void PrintBaseline(const std::string& path)
{
   std::map<std::string, double> figures = ReadBaseline(path);
   std::printf("\n%-58s %10s %10s %4s\n", "baseline: schema-start (InitTypeSystem, full schema)", "median", "max", "n");
   if (figures.empty()) {
      std::printf("  no figures in %s\n", path.empty() ? "(no --baseline)" : path.c_str());
      return;
   }
   const struct {
      const char* name;
      const char* key;
      const char* unit;
   } rows[] = {
      {"exec to exit of ovo_schema_start_bench", "start/exec_to_exit", "ms"},
      {"  inside InitTypeSystem", "start/init_type_system", "ms"},
      {"  peak RSS", "start/peak_rss", "MiB"},
   };
   for (const auto& row : rows) {
      std::printf("%-58s %7.2f %-3s %6.2f %-3s %4.0f\n", row.name, figures[std::string(row.key) + "_median"], row.unit,
                  figures[std::string(row.key) + "_worst"], row.unit, figures["runs"]);
   }
   std::printf("  (%.0f types, executable %.2f MiB)\n", figures["start/types"], figures["start/executable_size"]);
}

Options ParseOptions(int argc, char** argv)
{
   Options options;
   for (int index = 1; index < argc; ++index) {
      const std::string argument = argv[index];
      const auto value = [&argument](const char* prefix) { return argument.substr(std::strlen(prefix)); };
      if (StartsWith(argument, "--runs=")) {
         options.runs = std::atoi(value("--runs=").c_str());
      } else if (StartsWith(argument, "--kinds=")) {
         options.kinds = value("--kinds=");
      } else if (StartsWith(argument, "--baseline=")) {
         options.baseline = value("--baseline=");
      } else if (StartsWith(argument, "--settle-seconds=")) {
         options.settleSeconds = std::atoi(value("--settle-seconds=").c_str());
      } else if (StartsWith(argument, "--cpu-seconds=")) {
         options.cpuSeconds = std::atoi(value("--cpu-seconds=").c_str());
      } else if (StartsWith(argument, "--cluster-hosts=")) {
         options.clusterHosts = std::atoi(value("--cluster-hosts=").c_str());
      } else if (StartsWith(argument, "--vms=")) {
         options.vms = std::atoi(value("--vms=").c_str());
      } else if (StartsWith(argument, "--agent=")) {
         options.agent = value("--agent=");
      } else if (argument == "--system-hosts") {
         options.systemHosts = true;
      }
   }
   return options;
}

} // namespace

int main(int argc, char** argv)
{
   const Options options = ParseOptions(argc, argv);
   if (options.runs < 1 || options.cpuSeconds < 1 || options.settleSeconds < 0 || options.clusterHosts < 2 ||
       options.vms < 0) {
      std::fprintf(stderr, "ovo_agent_start_bench: --runs and --cpu-seconds at least 1, --cluster-hosts at least 2\n");
      return 2;
   }
   std::string why;
   if (!ClusterRun::CanRun(why)) {
      std::cout << "ovo_agent_start_bench: skipped: " << why << std::endl;
      return 0;
   }
   if (!options.systemHosts && !AddIpv6Loopback(why)) {
      std::cerr << "ovo_agent_start_bench: " << why << std::endl;
      return 1;
   }
   const int64_t began = MonotonicMicros();
   OvoCluster::StartApiClientFramework();

   StartFigures start;
   if (options.Wants("start")) {
      const std::string loginRequest = CaptureLoginRequest(why);
      if (loginRequest.empty()) {
         std::cerr << "ovo_agent_start_bench: " << why << std::endl;
         return 1;
      }
      std::cout << "start-up: " << options.runs << " runs, each on a fresh one-host run" << std::endl;
      for (int number = 1; number <= options.runs; ++number) {
         StartOnce(number, loginRequest, options.agent, start);
      }
   }
   IdleFigures one;
   IdleFigures cluster;
   if (options.Wants("idle-one")) {
      std::cout << "idle: one host" << std::endl;
      RunIdle(1, options, one);
   }
   if (options.Wants("idle-cluster")) {
      std::cout << "idle: " << options.clusterHosts << " hosts" << std::endl;
      RunIdle(options.clusterHosts, options, cluster);
   }

   if (options.Wants("start")) {
      PrintStart(start);
   }
   if (options.Wants("idle-one")) {
      PrintIdle("idle, one host as Master, " + std::to_string(options.vms) + " running VMs", one);
   }
   if (options.Wants("idle-cluster")) {
      PrintIdle("idle, per agent of " + std::to_string(options.clusterHosts) + " hosts, " +
                   std::to_string(options.vms) + " running VMs each",
                cluster);
   }
   if (options.Wants("start")) {
      PrintBaseline(options.baseline);
   }
   std::printf("total %.1f s\n", (MonotonicMicros() - began) / 1e6);
   std::fflush(stdout);
   const bool complete = (!options.Wants("start") || !start.serviceState.empty()) &&
                         (!options.Wants("idle-one") || !one.cpu.empty()) &&
                         (!options.Wants("idle-cluster") || !cluster.cpu.empty());
   return complete ? 0 : 1;
}
