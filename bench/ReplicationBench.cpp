// How long a cluster configuration takes to reach every agent: in one
// three-host harness run (root only) with the default timers, SetClusterConfig
// on the master, timed from the request until the last slave's "clusterconfig"
// holds its version (read with the harness's own decoder), --runs=N times (10
// by default). Right after, the plain baseline: on the same links, without the
// agents, a TCP round trip from a slave's namespace to the master's of a
// request and an answer the size of a fetch and its reply. The floor is one
// election-message period (1 s: a slave learns of the version from the
// master's next message) plus that round trip.
//
//   ovo_replication_bench [--runs=N]
//
// Other arguments are ignored.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ManagementClient.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/support/standin/ManagementFrame.h"

namespace {

using OvoCluster::ClusterRun;
using OvoCluster::MonotonicMicros;

constexpr uint16_t kBaselinePort = 18183;
constexpr int kBaselineTrips = 20;

bool StartsWith(const std::string& text, const std::string& prefix)
{
   return text.compare(0, prefix.size(), prefix) == 0;
}

double Median(std::vector<double> values)
{
   std::sort(values.begin(), values.end());
   size_t middle = values.size() / 2;
   return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool EnterNetwork(pid_t holder)
{
   int fd = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
   bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
   if (fd >= 0) {
      close(fd);
   }
   return entered;
}

// Round trips in ms of request bytes out and answer bytes back, on one TCP
// connection from one host's namespace to a listener in another's.
std::vector<double> BaselineTrips(const ClusterRun& run, int server, int client, size_t request, size_t answer)
{
   std::vector<double> trips;
   int listener = -1;
   bool listening = false;
   std::thread serverThread([&]() {
      if (!EnterNetwork(run.Host(server).holder)) {
         return;
      }
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int yes = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kBaselinePort);
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      listening = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0;
   });
   serverThread.join();
   if (!listening) {
      if (listener >= 0) {
         close(listener);
      }
      return trips;
   }
   std::thread answering([&]() {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) {
         return;
      }
      int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::string in(request, '\0');
      std::string out(answer, 'a');
      for (int trip = 0; trip < kBaselineTrips; ++trip) {
         if (!OvoStandin::ReadAll(fd, &in[0], in.size()) || !OvoStandin::WriteAll(fd, out.data(), out.size())) {
            break;
         }
      }
      close(fd);
   });
   std::thread asking([&]() {
      if (!EnterNetwork(run.Host(client).holder)) {
         return;
      }
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kBaselinePort);
      inet_pton(AF_INET, run.Host(server).address.c_str(), &address.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
         close(fd);
         return;
      }
      int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::string out(request, 'r');
      std::string in(answer, '\0');
      for (int trip = 0; trip < kBaselineTrips; ++trip) {
         const int64_t start = MonotonicMicros();
         if (!OvoStandin::WriteAll(fd, out.data(), out.size()) || !OvoStandin::ReadAll(fd, &in[0], in.size())) {
            break;
         }
         trips.push_back((MonotonicMicros() - start) / 1000.0);
      }
      close(fd);
   });
   asking.join();
   shutdown(listener, SHUT_RDWR);
   answering.join();
   close(listener);
   return trips;
}

void Print(const char* name, const std::vector<double>& values, int decimals, const std::string& floor)
{
   if (values.empty()) {
      std::printf("%-38s %12s %12s %5d   %s\n", name, "-", "-", 0, floor.c_str());
      return;
   }
   std::printf("%-38s %9.*f ms %9.*f ms %5zu   %s\n", name, decimals, Median(values), decimals,
               *std::max_element(values.begin(), values.end()), values.size(), floor.c_str());
}

} // namespace

int main(int argc, char** argv)
{
   int runs = 10;
   for (int index = 1; index < argc; ++index) {
      std::string argument = argv[index];
      if (StartsWith(argument, "--runs=")) {
         runs = std::atoi(argument.c_str() + 7);
      }
   }
   if (runs < 1) {
      std::fprintf(stderr, "ovo_replication_bench: --runs must be at least 1\n");
      return 2;
   }
   std::string why;
   if (!ClusterRun::CanRun(why)) {
      std::cout << "ovo_replication_bench: skipped: " << why << std::endl;
      return 0;
   }
   OvoCluster::RunOptions options;
   options.cluster = true;
   ClusterRun run("replication-bench", options);
   if (!run.Ready()) {
      std::cerr << "ovo_replication_bench: " << run.Error() << std::endl;
      return 1;
   }
   std::vector<int> slaves;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   if (master < 0) {
      std::cerr << "ovo_replication_bench: " << why << std::endl;
      return 1;
   }
   const OvoCluster::ManagementClient client(run.Host(master).directory);
   const std::string domain = OvoCluster::RunFaultDomain(run);
   std::vector<double> spread;
   size_t fileSize = 0;
   for (int number = 1; number <= runs; ++number) {
      const int64_t start = MonotonicMicros();
      const std::string answer = client.SetClusterConfig(
         *OvoCluster::MakeClusterConfig(domain, number, {{"qav.config.ovo.benchRound", std::to_string(number)}}));
      bool reached = answer == "ok";
      for (int index : slaves) {
         const int left = static_cast<int>(std::max<int64_t>(1, (start + 30000000 - MonotonicMicros()) / 1000));
         reached = reached && OvoCluster::WaitPersistedVersion(run, index, "clusterconfig", number, left);
      }
      if (!reached) {
         std::cout << "run " << number << ": not every slave holds version " << number << " (answer " << answer
                   << "); left out" << std::endl;
         continue;
      }
      spread.push_back((MonotonicMicros() - start) / 1000.0);
      std::error_code error;
      fileSize = static_cast<size_t>(
         std::filesystem::file_size(run.ConfigDirectory(slaves.back()) + "/clusterconfig", error));
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      run.KillAgent(index);
   }
   // A fetch request is a header and a few words; its reply carries the
   // compressed object as the file holds it.
   const std::vector<double> trips = BaselineTrips(run, master, slaves.back(), 64, 64 + fileSize);
   const double trip = trips.empty() ? 0 : Median(trips);
   char floor[64];
   std::snprintf(floor, sizeof floor, "floor %.1f ms (1 s + one round trip)", 1000.0 + trip);
   std::printf("\n%-38s %12s %12s %5s   %s\n", "replication figure", "median", "max", "n", "floor");
   Print("SetClusterConfig -> last slave's file", spread, 1, floor);
   Print("plain round trip, slave -> master", trips, 3, "baseline");
   std::fflush(stdout);
   return spread.empty() ? 1 : 0;
}
