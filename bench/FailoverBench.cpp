// A slave's failover on a large cluster, from harness runs of the harness's
// agent program with the agent's own placement and policy modules (root
// only: each host is a pair of namespaces), with the default timers:
//   kill -> first and kill -> last power-on: a slave running about --vms
//     protected VMs loses its power (its link down, then every process of
//     the host killed); the first and the last successful power-on of its
//     VMs on another host, from the hosts' HalVmOp journal lines;
//   the master's CPU time (user and system) from the power loss to the last
//     power-on, and its peak and resident set (VmHWM, VmRSS) then;
//   the master's CPU figures also without its stand-ins' threads (named
//     "standin-..."), the harness's own work, which the shipped agent lacks;
//   idle RSS, CPU and threads per agent: over 60 s (--idle-seconds) before
//     the first power loss, the protected lists holding every protected VM,
//     no power operation meanwhile; the master's pid is printed when the
//     window opens, for a profiler to attach.
// The master's agent is older than "ovo.RpeDWAvailabilityTimeout" at the
// first power loss, so no placement waits for the management server. After
// each power loss the victim comes back empty (its link up, no VM powered on
// there, its agent started) and is a slave again before the next one; each
// victim is the slave running the most protected VMs at the time.
// The failover scenarios' four hosts (12 protected VMs over the three
// slaves) are the baseline. Each figure is given as p50, p95 and max over the
// power losses beside the floors B − P + W + U and B + C + W + 2P + U + R.
//
//   ovo_failover_bench [--runs=N] [--hosts=H] [--vms=V] [--kinds=baseline,large] [--idle-seconds=S]
//
// --runs is 5 by default, --hosts 64 and --vms 100 (the large cluster);
// --kinds picks the clusters (both by default, the baseline first). Other
// arguments are ignored. A power loss that goes wrong is reported and left
// out; a cluster that does not form is reported and skipped.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/YoxXml.h"
#include "bench/ProcessStats.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/DirectoryWait.h"
#include "tests/cluster/harness/FailoverCluster.h"
#include "tests/cluster/harness/oracle/Journal.h"
#include "tests/cluster/harness/oracle/PeerConnections.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/cluster/harness/oracle/ProtectedLists.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/cluster/harness/oracle/VmTimeline.h"
#include "tests/support/standin/StandinJournal.h"

namespace {

using OvoCluster::CapturedDatagram;
using OvoCluster::ClusterRun;
using OvoCluster::FailoverCluster;
using OvoCluster::FailoverOptions;
using OvoCluster::FailoverVm;
namespace Oracle = OvoCluster::Oracle;

// The prefix of the names of the stand-ins' threads in the harness's agent.
const char* const kStandinThreads = OvoStandin::kStandinThreadPrefix;

constexpr int64_t kSecond = Oracle::kSecond;
// A returning host is a slave once it has kept its connection to the
// master for so long without an election datagram of its own.
constexpr int64_t kSlaveQuiet = 3 * kSecond;
constexpr uint16_t kClusterPort = 8182;
// Beyond the bound with the placement timeout, how long the bench still
// waits for the last power-on before it gives the power loss up.
constexpr int64_t kRestartGrace = 120 * kSecond;
constexpr int kListsTimeoutMs = 300000;
constexpr int kSlaveTimeoutMs = 180000;

struct Options {
   int runs = 5;
   int hosts = 64;
   int vms = 100;
   int idleSeconds = 60;
   std::string kinds;
   bool Wants(const std::string& kind) const
   {
      return kinds.empty() || ("," + kinds + ",").find("," + kind + ",") != std::string::npos;
   }
};

// One cluster's figures: per power loss, and per agent while idle.
struct Figures {
   std::string name;
   std::vector<double> first;
   std::vector<double> last;
   std::vector<double> victimVms;
   std::vector<double> masterCpu;
   std::vector<double> masterCpuAgent;
   std::vector<double> masterCpuShare;
   std::vector<double> masterIdleCpu;
   std::vector<double> masterIdleCpuAgent;
   std::vector<double> masterHwm;
   std::vector<double> masterRss;
   std::vector<double> idleRss;
   std::vector<double> idleCpu;
   std::vector<double> idleThreads;
};

bool StartsWith(const std::string& text, const std::string& prefix)
{
   return text.compare(0, prefix.size(), prefix) == 0;
}

std::string Seconds(int64_t micros)
{
   char text[32];
   std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(micros) / 1e6);
   return text;
}

double TicksToSeconds(long long ticks)
{
   return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What /proc/<pid>/status says of the process's memory (MB, 10^6 bytes) and threads; -1 when unread.
struct ProcessStatus {
   double rss = -1;
   double hwm = -1;
   int threads = -1;
};

ProcessStatus ReadStatus(pid_t pid)
{
   ProcessStatus status;
   std::ifstream in("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   while (std::getline(in, line)) {
      if (StartsWith(line, "VmRSS:")) {
         status.rss = std::atof(line.c_str() + 6) * 1024 / 1e6;
      } else if (StartsWith(line, "VmHWM:")) {
         status.hwm = std::atof(line.c_str() + 6) * 1024 / 1e6;
      } else if (StartsWith(line, "Threads:")) {
         status.threads = std::atoi(line.c_str() + 8);
      }
   }
   return status;
}

std::string ReadFirstLine(const std::string& path)
{
   std::ifstream in(path);
   std::string line;
   std::getline(in, line);
   return line;
}

// The machine's room for the cluster: pid_max, the threads of every process, the free memory.
void PrintMachine(const char* when)
{
   std::string memory;
   std::ifstream in("/proc/meminfo");
   std::string line;
   while (std::getline(in, line)) {
      if (StartsWith(line, "MemAvailable:")) {
         memory = line.substr(13);
         memory.erase(0, memory.find_first_not_of(' '));
      }
   }
   // The fourth field of loadavg: runnable and all scheduling entities (threads).
   std::istringstream load(ReadFirstLine("/proc/loadavg"));
   std::string skip;
   std::string entities;
   load >> skip >> skip >> skip >> entities;
   std::cout << "  machine " << when << ": threads (running/all) " << entities << ", pid_max "
             << ReadFirstLine("/proc/sys/kernel/pid_max") << ", inotify instances per user "
             << ReadFirstLine("/proc/sys/fs/inotify/max_user_instances") << ", memory available " << memory
             << std::endl;
}

// A journal read from where the last read ended: only whole lines.
class JournalTail {
public:
   explicit JournalTail(std::string path) : path_(std::move(path)) {}

   std::vector<Oracle::JournalEntry> Read()
   {
      int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
         return {};
      }
      char buffer[65536];
      for (;;) {
         ssize_t got = pread(fd, buffer, sizeof buffer, offset_);
         if (got <= 0) {
            break;
         }
         offset_ += got;
         partial_.append(buffer, static_cast<size_t>(got));
      }
      close(fd);
      const size_t end = partial_.rfind('\n');
      if (end == std::string::npos) {
         return {};
      }
      std::vector<Oracle::JournalEntry> entries = Oracle::ParseJournal(partial_.substr(0, end + 1));
      partial_.erase(0, end + 1);
      return entries;
   }

private:
   std::string path_;
   off_t offset_ = 0;
   std::string partial_;
};

std::string JournalPath(const ClusterRun& run, int index)
{
   return run.Host(index).directory + "/journal/journal";
}

std::vector<std::string> JournalDirectories(const ClusterRun& run)
{
   std::vector<std::string> directories;
   for (int index = 0; index < run.HostCount(); ++index) {
      directories.push_back(run.Host(index).directory + "/journal");
   }
   return directories;
}

// Every host's journal with its power-loss stamps.
Oracle::VmTimeline Timeline(const ClusterRun& run)
{
   std::map<int, std::vector<int64_t>> kills;
   for (const OvoCluster::Fault& fault : run.Faults()) {
      if (fault.kind == OvoCluster::FaultKind::PowerLoss || fault.kind == OvoCluster::FaultKind::AgentKilled) {
         for (int index : fault.hosts) {
            kills[index].push_back(fault.monotonicMicros);
         }
      }
   }
   Oracle::VmTimeline timeline;
   for (int index = 0; index < run.HostCount(); ++index) {
      timeline.AddHost(run.Host(index).id, Oracle::ReadJournal(JournalPath(run, index)), kills[index]);
   }
   return timeline;
}

// The protected VMs to restart (not "disabled") running on the host now.
std::vector<std::string> RunningOn(const Oracle::VmTimeline& timeline, const FailoverCluster& cluster,
                                   const std::string& hostId)
{
   std::vector<std::string> running;
   for (const FailoverVm& vm : cluster.Vms()) {
      if (!vm.isProtected || vm.restartPriority == "disabled") {
         continue;
      }
      auto found = timeline.Intervals().find(vm.id);
      if (found != timeline.Intervals().end() && !found->second.empty() && !found->second.back().end &&
          found->second.back().host == hostId) {
         running.push_back(vm.id);
      }
   }
   return running;
}

// Every agent's RSS, threads and share of a core over the idle window, in
// which no power operation may happen; false when one did or an agent
// could not be read.
bool MeasureIdle(ClusterRun& run, const FailoverCluster& cluster, std::vector<JournalTail>& tails, int64_t idleMicros,
                 Figures& figures)
{
   std::vector<long long> startTicks;
   for (int index = 0; index < run.HostCount(); ++index) {
      startTicks.push_back(OvoBench::CpuTicks(run.Host(index).agent));
   }
   const size_t master = static_cast<size_t>(cluster.Master());
   const long long masterStandinStart = OvoBench::ThreadCpuTicks(cluster.MasterAgent(), kStandinThreads);
   const int64_t start = Oracle::MonotonicMicros();
   std::cout << "  idle window of " << Seconds(idleMicros) << " opens; the master's pid " << cluster.MasterAgent()
             << std::endl;
   std::string disturbed;
   OvoCluster::WaitDirectories(JournalDirectories(run), [&]() {
      for (JournalTail& tail : tails) {
         for (const Oracle::JournalEntry& entry : tail.Read()) {
            if (entry.event == Oracle::kVmOpEvent && disturbed.empty()) {
               disturbed = entry.rest;
            }
         }
      }
      return !disturbed.empty() || Oracle::MonotonicMicros() - start >= idleMicros;
   }, static_cast<int>(idleMicros / 1000) + 1000);
   if (!disturbed.empty()) {
      std::cout << "  not idle: " << disturbed << std::endl;
      return false;
   }
   const double seconds = (Oracle::MonotonicMicros() - start) / 1e6;
   const long long masterStandin =
      OvoBench::ThreadCpuTicks(cluster.MasterAgent(), kStandinThreads) - masterStandinStart;
   std::vector<double> rss;
   std::vector<double> cpu;
   std::vector<double> threads;
   for (int index = 0; index < run.HostCount(); ++index) {
      const long long endTicks = OvoBench::CpuTicks(run.Host(index).agent);
      const ProcessStatus status = ReadStatus(run.Host(index).agent);
      if (startTicks[static_cast<size_t>(index)] < 0 || endTicks < 0 || status.rss < 0) {
         std::cout << "  cannot read the agent of " << run.Host(index).id << std::endl;
         return false;
      }
      rss.push_back(status.rss);
      threads.push_back(status.threads);
      cpu.push_back(100.0 * TicksToSeconds(endTicks - startTicks[static_cast<size_t>(index)]) / seconds);
   }
   const double masterAgentCpu = cpu[master] - 100.0 * TicksToSeconds(masterStandin) / seconds;
   std::printf("  idle %.0f s: RSS %.1f-%.1f MB, CPU %.3f-%.3f %% of a core, %.0f-%.0f threads per agent; "
               "the master's %.1f MB, %.3f %% (%.3f %% without the stand-ins' threads), %.0f threads\n",
               seconds, *std::min_element(rss.begin(), rss.end()), *std::max_element(rss.begin(), rss.end()),
               *std::min_element(cpu.begin(), cpu.end()), *std::max_element(cpu.begin(), cpu.end()),
               *std::min_element(threads.begin(), threads.end()),
               *std::max_element(threads.begin(), threads.end()), rss[master], cpu[master], masterAgentCpu,
               threads[master]);
   figures.masterIdleCpu.push_back(cpu[master]);
   figures.masterIdleCpuAgent.push_back(masterAgentCpu);
   figures.idleRss.insert(figures.idleRss.end(), rss.begin(), rss.end());
   figures.idleCpu.insert(figures.idleCpu.end(), cpu.begin(), cpu.end());
   figures.idleThreads.insert(figures.idleThreads.end(), threads.begin(), threads.end());
   return true;
}

// Waits until the host keeps a connection to the master's cluster port and
// has sent no election datagram for kSlaveQuiet; false after the time.
bool WaitSlave(const ClusterRun& run, int index, int master, int64_t since)
{
   const pid_t holder = run.Host(index).holder;
   const std::string masterAddress = run.Host(master).address;
   int64_t connectedSince = 0;
   int64_t lookedAt = 0;
   return run.WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
      const int64_t now = Oracle::MonotonicMicros();
      if (now - lookedAt >= 250000) {
         lookedAt = now;
         const bool connected = Oracle::ConnectedTo(Oracle::PeerConnections(holder), masterAddress, kClusterPort);
         connectedSince = !connected ? 0 : connectedSince != 0 ? connectedSince : now;
      }
      if (connectedSince == 0 || now - connectedSince < kSlaveQuiet) {
         return false;
      }
      for (auto datagram = datagrams.rbegin();
           datagram != datagrams.rend() && datagram->monotonicMicros >= std::max(since, now - kSlaveQuiet);
           ++datagram) {
         if (datagram->fromHost && datagram->link == index) {
            return false;
         }
      }
      return true;
   }, kSlaveTimeoutMs);
}

// One power loss of the slave running the most VMs to restart, its VMs' power-ons elsewhere, the victim
// brought back; false when it went wrong.
bool FailOver(ClusterRun& run, const FailoverCluster& cluster, std::vector<JournalTail>& tails, std::mt19937_64& rng,
              int number, Figures& figures)
{
   const Oracle::Timers timers;
   const int master = cluster.Master();
   const pid_t masterAgent = cluster.MasterAgent();
   const Oracle::VmTimeline before = Timeline(run);
   std::vector<int> candidates;
   size_t most = 0;
   for (int index = 0; index < run.HostCount(); ++index) {
      const size_t count = index == master ? 0 : RunningOn(before, cluster, run.Host(index).id).size();
      if (count > most) {
         candidates.clear();
         most = count;
      }
      if (count == most && count > 0) {
         candidates.push_back(index);
      }
   }
   if (candidates.empty()) {
      std::cout << "  power loss " << number << ": no slave runs a VM to restart" << std::endl;
      return false;
   }
   const int victim = candidates[rng() % candidates.size()];
   const std::string victimId = run.Host(victim).id;
   const std::vector<std::string> vms = RunningOn(before, cluster, victimId);
   for (JournalTail& tail : tails) {
      tail.Read();
   }

   const long long ticksBefore = OvoBench::CpuTicks(masterAgent);
   const long long standinBefore = OvoBench::ThreadCpuTicks(masterAgent, kStandinThreads);
   const double rssBefore = ReadStatus(masterAgent).rss;
   const int64_t stamp = run.PowerLoss(victim);
   if (stamp == 0) {
      std::cout << "  power loss " << number << ": " << run.Error() << std::endl;
      return false;
   }
   // The first successful power-on of each of the victim's VMs on another host.
   std::map<std::string, int64_t> restarted;
   const std::set<std::string> pending(vms.begin(), vms.end());
   long long ticksAfter = -1;
   long long standinAfter = 0;
   ProcessStatus masterStatus;
   const int64_t deadline = stamp + Oracle::DeadSlaveBound(timers, true).latest + kRestartGrace;
   OvoCluster::WaitDirectories(JournalDirectories(run), [&]() {
      for (int index = 0; index < run.HostCount(); ++index) {
         for (const Oracle::JournalEntry& entry : tails[static_cast<size_t>(index)].Read()) {
            Oracle::VmOp op;
            if (index != victim && entry.micros >= stamp && Oracle::ParseVmOp(entry, op) && op.op == "PowerOn" &&
                op.Ok() && pending.count(op.vm) != 0 && restarted.count(op.vm) == 0) {
               restarted[op.vm] = op.micros;
            }
         }
      }
      if (restarted.size() == pending.size() && ticksAfter < 0) {
         ticksAfter = OvoBench::CpuTicks(masterAgent);
         standinAfter = OvoBench::ThreadCpuTicks(masterAgent, kStandinThreads);
         masterStatus = ReadStatus(masterAgent);
      }
      return ticksAfter >= 0 || Oracle::MonotonicMicros() >= deadline;
   }, static_cast<int>((deadline - Oracle::MonotonicMicros()) / 1000) + 1000);

   std::printf("  power loss %d: slave %s with %zu VMs; ", number, cluster.LabelName(cluster.LabelOf(victim)).c_str(),
               vms.size());
   if (ticksAfter < 0) {
      std::printf("%zu of them powered on elsewhere in %s\n", restarted.size(), Seconds(deadline - stamp).c_str());
      return false;
   }
   int64_t first = INT64_MAX;
   int64_t last = 0;
   for (const auto& entry : restarted) {
      first = std::min(first, entry.second - stamp);
      last = std::max(last, entry.second - stamp);
   }
   const double cpu = TicksToSeconds(ticksAfter - ticksBefore);
   const double agentCpu = cpu - TicksToSeconds(standinAfter - standinBefore);
   std::printf("power-ons elsewhere from %s to %s; the master's CPU %.2f s (%.1f %% of a core; %.2f s without the "
               "stand-ins' threads), VmHWM %.1f MB, VmRSS %.1f MB (%.1f MB at the power loss)\n",
               Seconds(first).c_str(), Seconds(last).c_str(), cpu, 100.0 * cpu / (last / 1e6), agentCpu,
               masterStatus.hwm, masterStatus.rss, rssBefore);
   std::fflush(stdout);

   // Back empty: nothing powered on there, since its VMs run elsewhere now.
   const int64_t restore = Oracle::MonotonicMicros();
   run.SetControl(victim, "vms-powered-on", "");
   if (!run.RestoreLink(victim) || !run.StartAgent(victim)) {
      std::cout << "  the victim did not come back: " << run.Error() << std::endl;
      return false;
   }
   if (!WaitSlave(run, victim, master, restore)) {
      std::cout << "  the victim is no slave " << Seconds(Oracle::MonotonicMicros() - restore) << " after its restart"
                << std::endl;
      return false;
   }
   std::cout << "  the victim a slave again " << Seconds(Oracle::MonotonicMicros() - restore)
             << " after its restart" << std::endl;

   // Looked at after the victim's return, so that a late second power-on shows.
   const Oracle::VmTimeline after = Timeline(run);
   std::vector<std::string> violations = after.Violations();
   for (const std::string& vm : vms) {
      size_t ons = 0;
      for (const Oracle::VmOp& op : after.OpsOf(vm, "PowerOn", true)) {
         ons += op.micros >= stamp ? 1 : 0;
      }
      if (ons != 1) {
         violations.push_back(vm + " powered on " + std::to_string(ons) + " times after the power loss");
      }
   }
   for (const std::string& violation : violations) {
      std::cout << "  violation: " << violation << std::endl;
   }
   if (!violations.empty()) {
      return false;
   }
   figures.first.push_back(first / 1e6);
   figures.last.push_back(last / 1e6);
   figures.victimVms.push_back(static_cast<double>(vms.size()));
   figures.masterCpu.push_back(cpu);
   figures.masterCpuAgent.push_back(agentCpu);
   figures.masterCpuShare.push_back(100.0 * cpu / (last / 1e6));
   figures.masterHwm.push_back(masterStatus.hwm);
   figures.masterRss.push_back(masterStatus.rss);
   return true;
}

// One cluster: formed, its protected lists full, idle, the master old
// enough, then the power losses.
void RunCluster(const std::string& name, const FailoverOptions& options, const Options& bench, Figures& figures)
{
   figures.name = name;
   std::cout << name << std::endl;
   FailoverCluster cluster(options);
   ClusterRun run("bench-failover", cluster.MakeRunOptions());
   if (!run.Ready()) {
      std::cout << "  cluster failed: " << run.Error() << std::endl;
      return;
   }
   cluster.Draw(run);
   const size_t metadataBytes =
      Yox::SerializeObjectToXml(OvoCluster::MakeFailoverMetadata(run, cluster.Vms(), 1).Get()).size();
   std::printf("  %zu VMs; their metadata %.0f kB of XML (a management frame holds up to 16,777 kB)\n",
               cluster.Vms().size(), metadataBytes / 1e3);
   std::string why;
   if (!cluster.Form(run, why)) {
      std::cout << "  cluster failed: " << why << std::endl;
      return;
   }
   std::vector<std::string> lists = cluster.ProtectedListPaths(run);
   const std::set<std::string> expected = cluster.ProtectedIds();
   std::vector<std::string> problems;
   int64_t lookedAt = 0;
   const bool full = OvoCluster::WaitDirectories(JournalDirectories(run), [&]() {
      const int64_t now = Oracle::MonotonicMicros();
      if (now - lookedAt < 500000) {
         return false;
      }
      lookedAt = now;
      problems = Oracle::ProtectedListViolations(lists, expected);
      return problems.empty();
   }, kListsTimeoutMs);
   if (!full) {
      std::cout << "  cluster failed: the protected lists are not full: " << problems.front() << " ("
                << problems.size() << " problems)" << std::endl;
      return;
   }
   std::cout << "  protected lists full " << Seconds(Oracle::MonotonicMicros() - cluster.Formed())
             << " after the formation" << std::endl;
   PrintMachine("when formed");

   // No placement of the bench may wait for the management server; by then
   // the master has also done with the protected VMs it first did not know
   // the state of, so the idle window that follows is idle.
   const Oracle::Timers timers;
   const int64_t oldEnough = cluster.LastStart() + timers.rpeAvailabilityTimeout + kSecond;
   if (Oracle::MonotonicMicros() < oldEnough) {
      OvoCluster::WaitDirectories({}, [&]() { return Oracle::MonotonicMicros() >= oldEnough; },
                                  static_cast<int>((oldEnough - Oracle::MonotonicMicros()) / 1000) + 1000);
   }
   std::vector<JournalTail> tails;
   for (int index = 0; index < run.HostCount(); ++index) {
      tails.emplace_back(JournalPath(run, index));
      tails.back().Read();
   }
   MeasureIdle(run, cluster, tails, bench.idleSeconds * kSecond, figures);
   std::mt19937_64 rng(cluster.Seed());
   for (int number = 1; number <= bench.runs; ++number) {
      FailOver(run, cluster, tails, rng, number, figures);
   }
   PrintMachine("at the end");
}

// The nearest rank's value.
double Percentile(std::vector<double> values, double percent)
{
   std::sort(values.begin(), values.end());
   size_t rank = static_cast<size_t>(std::ceil(percent / 100 * static_cast<double>(values.size())));
   return values[std::max<size_t>(rank, 1) - 1];
}

void Print(const char* name, const std::vector<double>& values, const char* format, const std::string& floor)
{
   if (values.empty()) {
      std::printf("  %-34s %30s   %s\n", name, "no figure", floor.c_str());
      return;
   }
   char p50[32];
   char p95[32];
   char worst[32];
   std::snprintf(p50, sizeof p50, format, Percentile(values, 50));
   std::snprintf(p95, sizeof p95, format, Percentile(values, 95));
   std::snprintf(worst, sizeof worst, format, *std::max_element(values.begin(), values.end()));
   std::printf("  %-34s %9s %9s %9s %4zu   %s\n", name, p50, p95, worst, values.size(), floor.c_str());
}

void PrintTable(const std::vector<Figures>& all)
{
   const Oracle::Timers timers;
   const Oracle::Bound bound = Oracle::DeadSlaveBound(timers, false);
   const std::string firstFloor = "floor " + Seconds(bound.earliest) + " (B - P + W + U)";
   const std::string lastFloor =
      "floor " + Seconds(bound.latest - timers.allowance) + " (B + C + W + 2P + U + R)";
   for (const Figures& figures : all) {
      std::printf("\n%-36s %9s %9s %9s %4s   %s\n", figures.name.c_str(), "p50", "p95", "max", "n",
                  "floor or goal");
      Print("kill -> first power-on (s)", figures.first, "%.1f", firstFloor);
      Print("kill -> last power-on (s)", figures.last, "%.1f", lastFloor + "; aim p50 <= 37 s at 64 x 100");
      Print("VMs of the victim", figures.victimVms, "%.0f", "");
      Print("master CPU, kill -> last (s)", figures.masterCpu, "%.2f", "user + system");
      Print("  without the stand-ins' threads (s)", figures.masterCpuAgent, "%.2f", "goal <= 0.3 s at 64 x 100");
      Print("master CPU, kill -> last (% core)", figures.masterCpuShare, "%.1f", "");
      Print("master VmHWM (MB)", figures.masterHwm, "%.1f", "at the last power-on");
      Print("master VmRSS (MB)", figures.masterRss, "%.1f", "at the last power-on");
      Print("idle RSS per agent (MB)", figures.idleRss, "%.1f", "goal <= 40 MB");
      Print("idle CPU per agent (% core)", figures.idleCpu, "%.3f", "goal <= 0.5 %");
      Print("master idle CPU (% core)", figures.masterIdleCpu, "%.3f", "goal <= 0.5 % at 64 hosts");
      Print("  without the stand-ins' threads", figures.masterIdleCpuAgent, "%.3f", "");
      Print("threads per agent", figures.idleThreads, "%.0f", "");
   }
   std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
   Options options;
   for (int index = 1; index < argc; ++index) {
      std::string argument = argv[index];
      if (StartsWith(argument, "--runs=")) {
         options.runs = std::atoi(argument.c_str() + 7);
      } else if (StartsWith(argument, "--hosts=")) {
         options.hosts = std::atoi(argument.c_str() + 8);
      } else if (StartsWith(argument, "--vms=")) {
         options.vms = std::atoi(argument.c_str() + 6);
      } else if (StartsWith(argument, "--idle-seconds=")) {
         options.idleSeconds = std::atoi(argument.c_str() + 15);
      } else if (StartsWith(argument, "--kinds=")) {
         options.kinds = argument.substr(8);
      }
   }
   // The hosts' addresses end at 198.18.<n>.254.
   if (options.runs < 1 || options.hosts < 2 || options.hosts > 200 || options.vms < 1 || options.idleSeconds < 1) {
      std::fprintf(stderr, "ovo_failover_bench: --runs, --vms and --idle-seconds must be at least 1, --hosts from 2 "
                           "to 200\n");
      return 2;
   }
   std::string why;
   if (!ClusterRun::CanRun(why)) {
      std::cout << "ovo_failover_bench: skipped: " << why << std::endl;
      return 0;
   }
   std::vector<Figures> all;
   if (options.Wants("baseline")) {
      all.emplace_back();
      RunCluster("4 hosts, 12 protected VMs over 3 slaves", FailoverOptions(), options, all.back());
      PrintTable(all);
   }
   if (options.Wants("large")) {
      FailoverOptions large;
      large.hosts = options.hosts;
      large.protectedPerHost = options.vms;
      large.managementTimeoutMs = 120000;
      large.formationTimeoutMs = 300000;
      all.emplace_back();
      RunCluster(std::to_string(options.hosts) + " hosts x " + std::to_string(options.vms) + " protected VMs",
                 large, options, all.back());
      PrintTable(all);
   }
   return 0;
}
