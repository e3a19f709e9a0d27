// A VM's power-off through the agents' own host layer on two hosts (root
// only): in one harness run with a stand-in host agent per host, the slave's
// host agent loses a VM it runs ("crash-vm"), timed until the master's harness
// journal shows the slave's powered-off record of it, --runs=N times (10 by
// default); before each, the VM is powered on again and its record awaited.
// The figure is split at the slave's own journal line of the change (host
// agent -> slave inventory, slave -> master's record). Right after, the plain
// baseline: a bare control round trip to the slave's stand-in ("count Login").
//
// Every time is CLOCK_MONOTONIC µs: the bench's own stamps (taken right
// before a control command is sent) and the journals' line stamps (harness
// and stand-in both stamp on that clock). The bench polls the journals every
// 5 ms; the "seen" row is when the poll found the master's line.
//
//   ovo_host_layer_bench [--runs=N]
//
// Other arguments are ignored.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/ReplicatedState.h"

namespace {

using OvoCluster::ClusterRun;
using OvoCluster::JournalLine;
using OvoCluster::MonotonicMicros;
using OvoCluster::StartsWith;

constexpr int kPollMicros = 5000;
constexpr int64_t kWaitMicros = 20000000;
constexpr int kControlTrips = 20;

double Median(std::vector<double> values)
{
   std::sort(values.begin(), values.end());
   size_t middle = values.size() / 2;
   return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The stamp of the first line from index `from` on that the match takes,
// polled every 5 ms until the deadline; -1 when none came.
int64_t WaitLine(const ClusterRun& run, int host, size_t from, const std::function<bool(const std::string&)>& match,
                 int64_t deadline)
{
   for (;;) {
      const std::vector<JournalLine> journal = run.Journal(host);
      for (size_t index = from; index < journal.size(); ++index) {
         if (match(journal[index].Text())) {
            return journal[index].monotonicMicros;
         }
      }
      if (MonotonicMicros() > deadline) {
         return -1;
      }
      usleep(kPollMicros);
   }
}

std::function<bool(const std::string&)> RemoteRecord(const std::string& host, const std::string& vmId, int power)
{
   const std::string prefix = "VmStateRemote host=" + host + " id=" + vmId + " power=" + std::to_string(power) + " ";
   return [prefix](const std::string& text) { return StartsWith(text, prefix); };
}

// A VmStateChange line naming the VM with that local power state ("1" on, "0" off).
std::function<bool(const std::string&)> LocalChange(const std::string& vmId, const std::string& local)
{
   const std::string field = " " + vmId + ":" + local + " ";
   return [field](const std::string& text) {
      return StartsWith(text, "VmStateChange ") && (text + " ").find(field) != std::string::npos;
   };
}

// The stamp of the stand-in's last control line of that verb, -1 when none.
int64_t ControlStamp(const std::string& journal, const std::string& verb)
{
   int64_t stamp = -1;
   std::istringstream lines(journal);
   std::string line;
   while (std::getline(lines, line)) {
      const std::string padded = line + " ";
      if (padded.find(" op=control ") != std::string::npos &&
          padded.find(" outcome=" + verb + " ") != std::string::npos) {
         stamp = std::atoll(line.c_str());
      }
   }
   return stamp;
}

void Print(const char* name, const std::vector<double>& values)
{
   if (values.empty()) {
      std::printf("%-44s %10s %10s %10s %4d\n", name, "-", "-", "-", 0);
      return;
   }
   std::printf("%-44s %7.2f ms %7.2f ms %7.2f ms %4zu\n", name, Median(values),
               *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
               values.size());
}

struct Figures {
   std::vector<double> powerOnToMaster;
   std::vector<double> crashToControlLine;
   std::vector<double> crashToSlave;
   std::vector<double> slaveToMaster;
   std::vector<double> crashToMaster;
   std::vector<double> crashToSeen;
   std::vector<double> controlTrip;
};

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
      std::fprintf(stderr, "ovo_host_layer_bench: --runs must be at least 1\n");
      return 2;
   }
   std::string why;
   if (!ClusterRun::CanRun(why)) {
      std::cout << "ovo_host_layer_bench: skipped: " << why << std::endl;
      return 0;
   }
   const int64_t began = MonotonicMicros();
   OvoCluster::RunOptions options;
   options.cluster = true;
   options.hosts = 2;
   options.realHostLayer = true;
   // A reconnect within a second.
   options.configXml = "<ovo><kelpdMonitorPeriod>1</kelpdMonitorPeriod></ovo>";
   ClusterRun run("host-layer-bench", options);
   if (!run.Ready()) {
      std::cerr << "ovo_host_layer_bench: " << run.Error() << std::endl;
      return 1;
   }
   std::vector<int> slaves;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   if (master < 0 || slaves.size() != 1) {
      std::cerr << "ovo_host_layer_bench: " << (master < 0 ? why : "not one slave") << std::endl;
      return 1;
   }
   const int slave = slaves[0];
   const std::string slaveId = run.Host(slave).id;
   for (int index : {master, slave}) {
      if (!run.WaitJournal(index, [](const std::vector<JournalLine>& journal) {
             return OvoCluster::Has(journal, "HostAgentCnxChange state=2");
          }, 20000)) {
         std::cerr << "ovo_host_layer_bench: " << run.Host(index).id << " never connected to its host agent"
                   << std::endl;
         return 1;
      }
   }

   // One VM on the shared ds1, registered on the slave's host agent.
   const std::string relative = "hostlayer-bench/hostlayer-bench.cfg";
   const std::string vmId = "/ulmo/volumes/ds1/" + relative;
   std::filesystem::create_directories(run.DatastoreDirectory("ds1") + "/hostlayer-bench");
   std::ofstream(run.DatastoreDirectory("ds1") + "/" + relative) << "displayName = \"hostlayer-bench\"\n";
   const std::string added = run.HostAgentControl(slave, "add-vm [ds1] " + relative);
   if (!StartsWith(added, "ok ")) {
      std::cerr << "ovo_host_layer_bench: add-vm: " << added << std::endl;
      return 1;
   }
   const std::string moId = added.substr(3);
   if (WaitLine(run, slave, 0, LocalChange(vmId, "0"), MonotonicMicros() + kWaitMicros) < 0) {
      std::cerr << "ovo_host_layer_bench: the slave's inventory never took the VM" << std::endl;
      return 1;
   }
   std::cout << "cluster formed and VM registered in " << (MonotonicMicros() - began) / 1000000.0 << " s"
             << std::endl;

   Figures figures;
   for (int number = 1; number <= runs; ++number) {
      size_t masterMark = run.Journal(master).size();
      int64_t start = MonotonicMicros();
      const std::string on = run.HostAgentControl(slave, "set " + moId + " runtime.powerState poweredOn");
      const int64_t onApplied =
         on == "ok" ? WaitLine(run, master, masterMark, RemoteRecord(slaveId, vmId, 0), start + kWaitMicros) : -1;
      if (onApplied < 0) {
         std::cout << "run " << number << ": no powered-on record on the master (answer " << on << "); left out"
                   << std::endl;
         continue;
      }
      figures.powerOnToMaster.push_back((onApplied - start) / 1000.0);

      masterMark = run.Journal(master).size();
      const size_t slaveMark = run.Journal(slave).size();
      start = MonotonicMicros();
      const std::string crashed = run.HostAgentControl(slave, "crash-vm " + moId);
      const int64_t applied =
         crashed == "ok" ? WaitLine(run, master, masterMark, RemoteRecord(slaveId, vmId, 1), start + kWaitMicros)
                         : -1;
      const int64_t seen = MonotonicMicros();
      if (applied < 0) {
         std::cout << "run " << number << ": no powered-off record on the master (answer " << crashed
                   << "); left out" << std::endl;
         continue;
      }
      const int64_t local = WaitLine(run, slave, slaveMark, LocalChange(vmId, "0"), seen + 1000000);
      const int64_t control = ControlStamp(run.HostAgentJournal(slave), "crash-vm");
      figures.crashToMaster.push_back((applied - start) / 1000.0);
      figures.crashToSeen.push_back((seen - start) / 1000.0);
      if (control >= start) {
         figures.crashToControlLine.push_back((control - start) / 1000.0);
      }
      if (local >= 0) {
         figures.crashToSlave.push_back((local - start) / 1000.0);
         figures.slaveToMaster.push_back((applied - local) / 1000.0);
      }
   }

   // The baseline on the same run: a bare control round trip to the slave's stand-in.
   for (int trip = 0; trip < kControlTrips; ++trip) {
      const int64_t start = MonotonicMicros();
      const std::string answer = run.HostAgentControl(slave, "count Login");
      if (StartsWith(answer, "ok ")) {
         figures.controlTrip.push_back((MonotonicMicros() - start) / 1000.0);
      }
   }

   std::printf("\n%-44s %10s %10s %10s %4s\n", "host-layer figure (CLOCK_MONOTONIC)", "median", "min", "max", "n");
   Print("poweredOn -> master's power=0 record", figures.powerOnToMaster);
   Print("crash-vm -> master's power=1 record", figures.crashToMaster);
   Print("  crash-vm -> stand-in's control line", figures.crashToControlLine);
   Print("  crash-vm -> slave's VmStateChange :0", figures.crashToSlave);
   Print("  slave's VmStateChange -> master's record", figures.slaveToMaster);
   Print("crash-vm -> master's line seen (5 ms poll)", figures.crashToSeen);
   Print("control round trip, count Login (baseline)", figures.controlTrip);
   std::printf("total %.1f s\n", (MonotonicMicros() - began) / 1000000.0);
   std::fflush(stdout);
   return figures.crashToMaster.empty() ? 1 : 0;
}
