// Cluster timings and the idle cost of the agents, from harness runs of the
// harness's agent program with the real cluster manager (root only: each host
// is a pair of namespaces), with the default timers:
//   cut -> Dead: a slave's link cut (its agent then killed) to the master's
//     Dead report for it, in a three-host cluster;
//   ready -> Master: the master's "step ClusterStart" journal line (its cluster
//     manager starts right after, its host agent connected) to its Master
//     report, alone and among three hosts;
//   idle RSS and CPU per agent: over 60 s once every slave is Live, with three
//     and with sixteen hosts (RSS at the end, CPU time over the 60 s).
// Each figure is the median and the maximum over the runs (for the idle ones
// over every agent of every run), printed beside its floor or goal.
//
//   ovo_cluster_bench [--runs=N] [--kinds=three,one,sixteen] [--minutes=M]
//
// --runs is 10 by default; --kinds picks the kinds of run (three hosts: cut ->
// Dead, ready -> Master and idle; one host; sixteen hosts: idle); with
// --minutes no round of runs starts after M minutes. The table is printed
// after every round. Other arguments are ignored. A run that goes wrong is
// reported and left out.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bench/ProcessStats.h"
#include "tests/cluster/harness/ClusterRun.h"

namespace {

using OvoCluster::ClusterRun;
using OvoCluster::JournalLine;
using OvoCluster::MonotonicMicros;
using OvoCluster::RunOptions;

constexpr int kIdleSeconds = 60;

struct Options {
   int runs = 10;
   std::string kinds;
   int minutes = 0;
   bool Wants(const std::string& kind) const
   {
      return kinds.empty() || ("," + kinds + ",").find("," + kind + ",") != std::string::npos;
   }
};

struct Figures {
   std::vector<double> cutToDead;
   std::vector<double> readyToMasterOne;
   std::vector<double> readyToMasterThree;
   std::vector<double> rssThree;
   std::vector<double> cpuThree;
   std::vector<double> rssSixteen;
   std::vector<double> cpuSixteen;
};

bool StartsWith(const std::string& text, const std::string& prefix)
{
   return text.compare(0, prefix.size(), prefix) == 0;
}

const JournalLine* First(const std::vector<JournalLine>& journal, const std::string& prefix)
{
   for (const JournalLine& line : journal) {
      if (StartsWith(line.Text(), prefix)) {
         return &line;
      }
   }
   return nullptr;
}

// Starts every agent with its host agent connected and waits until the
// greatest id is master with every other host Live and each of them Slave.
// The master's index, or -1 with the reason printed.
int Form(ClusterRun& run)
{
   int master = 0;
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
      if (std::strcmp(run.Host(index).id.c_str(), run.Host(master).id.c_str()) > 0) {
         master = index;
      }
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      if (!run.StartAgent(index)) {
         std::cout << "  run failed: " << run.Error() << std::endl;
         return -1;
      }
   }
   bool formed = run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      if (First(journal, "ClusterState state=3") == nullptr) {
         return false;
      }
      for (int index = 0; index < run.HostCount(); ++index) {
         if (index != master && First(journal, "SlaveState host=" + run.Host(index).id + " state=0") == nullptr) {
            return false;
         }
      }
      return true;
   }, 90000);
   for (int index = 0; formed && index < run.HostCount(); ++index) {
      formed = index == master || run.WaitJournal(index, [](const std::vector<JournalLine>& journal) {
         return First(journal, "ClusterState state=2") != nullptr;
      }, 20000);
   }
   if (!formed) {
      std::cout << "  run failed: no cluster formed" << std::endl;
      return -1;
   }
   return master;
}

// Seconds from the host's "step ClusterStart" to its Master report, -1 without them.
double ReadyToMaster(ClusterRun& run, int master)
{
   std::vector<JournalLine> journal = run.Journal(master);
   const JournalLine* ready = First(journal, "step ClusterStart");
   const JournalLine* elected = First(journal, "ClusterState state=3");
   return ready != nullptr && elected != nullptr ? (elected->monotonicMicros - ready->monotonicMicros) / 1e6 : -1;
}

// Every agent's RSS at the end and its share of a core over kIdleSeconds in
// which the master's journal must stay as it is; false when it did not or an
// agent could not be read.
bool MeasureIdle(ClusterRun& run, int master, std::vector<double>& rss, std::vector<double>& cpu)
{
   const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
   std::vector<long long> startTicks;
   for (int index = 0; index < run.HostCount(); ++index) {
      startTicks.push_back(OvoBench::CpuTicks(run.Host(index).agent));
   }
   const int64_t start = MonotonicMicros();
   const size_t lines = run.Journal(master).size();
   if (run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) { return journal.size() != lines; },
                       kIdleSeconds * 1000)) {
      std::cout << "  run failed: the master's journal changed while idle: " << run.Journal(master).back().Text()
                << std::endl;
      return false;
   }
   const double seconds = (MonotonicMicros() - start) / 1e6;
   std::vector<double> runRss;
   std::vector<double> runCpu;
   for (int index = 0; index < run.HostCount(); ++index) {
      long long endTicks = OvoBench::CpuTicks(run.Host(index).agent);
      double megabytes = OvoBench::StatusMegabytes(run.Host(index).agent, "VmRSS");
      if (startTicks[index] < 0 || endTicks < 0 || megabytes < 0) {
         std::cout << "  run failed: cannot read the agent of " << run.Host(index).id << std::endl;
         return false;
      }
      runRss.push_back(megabytes);
      runCpu.push_back(100.0 * (endTicks - startTicks[index]) / ticksPerSecond / seconds);
   }
   rss.insert(rss.end(), runRss.begin(), runRss.end());
   cpu.insert(cpu.end(), runCpu.begin(), runCpu.end());
   std::printf("  idle: RSS %.1f-%.1f MB, CPU %.3f-%.3f %% per agent; the master's %.1f MB, %.3f %%\n",
               *std::min_element(runRss.begin(), runRss.end()), *std::max_element(runRss.begin(), runRss.end()),
               *std::min_element(runCpu.begin(), runCpu.end()), *std::max_element(runCpu.begin(), runCpu.end()),
               runRss[master], runCpu[master]);
   return true;
}

// Three hosts: ready -> Master, idle, then a slave cut and killed until the
// master reports it Dead.
void RunThree(int number, Figures& figures)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 3;
   ClusterRun run("bench-three-hosts", options);
   std::cout << "three hosts, run " << number << std::endl;
   if (!run.Ready()) {
      std::cout << "  run failed: " << run.Error() << std::endl;
      return;
   }
   int master = Form(run);
   if (master < 0) {
      return;
   }
   double toMaster = ReadyToMaster(run, master);
   if (toMaster >= 0) {
      figures.readyToMasterThree.push_back(toMaster);
      std::printf("  ready -> Master %.2f s\n", toMaster);
   }
   if (!MeasureIdle(run, master, figures.rssThree, figures.cpuThree)) {
      return;
   }
   const int slave = master == 0 ? 1 : 0;
   const std::string dead = "SlaveState host=" + run.Host(slave).id + " state=2";
   const int64_t cut = MonotonicMicros();
   if (!run.CutLink(slave)) {
      std::cout << "  run failed: " << run.Error() << std::endl;
      return;
   }
   run.KillAgent(slave);
   auto reported = [&](const std::vector<JournalLine>& journal) { return First(journal, dead) != nullptr; };
   if (!run.WaitJournal(master, reported, 40000)) {
      std::cout << "  run failed: the cut slave was not reported Dead" << std::endl;
      return;
   }
   double toDead = (First(run.Journal(master), dead)->monotonicMicros - cut) / 1e6;
   figures.cutToDead.push_back(toDead);
   std::printf("  cut -> Dead %.2f s\n", toDead);
}

void RunOne(int number, Figures& figures)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 1;
   ClusterRun run("bench-one-host", options);
   std::cout << "one host, run " << number << std::endl;
   if (!run.Ready()) {
      std::cout << "  run failed: " << run.Error() << std::endl;
      return;
   }
   int master = Form(run);
   double toMaster = master < 0 ? -1 : ReadyToMaster(run, master);
   if (toMaster >= 0) {
      figures.readyToMasterOne.push_back(toMaster);
      std::printf("  ready -> Master %.2f s\n", toMaster);
   }
}

void RunSixteen(int number, Figures& figures)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 16;
   ClusterRun run("bench-sixteen-hosts", options);
   std::cout << "sixteen hosts, run " << number << std::endl;
   if (!run.Ready()) {
      std::cout << "  run failed: " << run.Error() << std::endl;
      return;
   }
   int master = Form(run);
   if (master >= 0) {
      MeasureIdle(run, master, figures.rssSixteen, figures.cpuSixteen);
   }
}

double Median(std::vector<double> values)
{
   std::sort(values.begin(), values.end());
   size_t middle = values.size() / 2;
   return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void Print(const char* name, const std::vector<double>& values, const char* unit, const char* format,
           const char* floor)
{
   if (values.empty()) {
      std::printf("%-30s %24s   %s\n", name, "no figure", floor);
      return;
   }
   char median[32];
   char worst[32];
   std::snprintf(median, sizeof median, format, Median(values));
   std::snprintf(worst, sizeof worst, format, *std::max_element(values.begin(), values.end()));
   std::printf("%-30s %9s %-4s %9s %-4s %5zu   %s\n", name, median, unit, worst, unit, values.size(), floor);
}

// The figures so far; n is the number of runs, or of agents over every run
// for the idle figures.
void PrintTable(const Figures& figures, int done, int runs)
{
   std::printf("\n%-30s %14s %14s %5s   %s (after %d of %d runs)\n", "cluster figure", "median", "max", "n",
               "floor or goal", done, runs);
   Print("cut -> Dead", figures.cutToDead, "s", "%.2f", "14-17 s");
   Print("ready -> Master, 1 host", figures.readyToMasterOne, "s", "%.2f", "15 s");
   Print("ready -> Master, 3 hosts", figures.readyToMasterThree, "s", "%.2f", "15 s");
   Print("idle RSS per agent, 3 hosts", figures.rssThree, "MB", "%.1f", "goal <= 40 MB");
   Print("idle CPU per agent, 3 hosts", figures.cpuThree, "%", "%.3f", "goal <= 0.5 % of a core");
   Print("idle RSS per agent, 16 hosts", figures.rssSixteen, "MB", "%.1f", "goal <= 40 MB");
   Print("idle CPU per agent, 16 hosts", figures.cpuSixteen, "%", "%.3f", "goal <= 0.5 % of a core");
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
      } else if (StartsWith(argument, "--kinds=")) {
         options.kinds = argument.substr(8);
      } else if (StartsWith(argument, "--minutes=")) {
         options.minutes = std::atoi(argument.c_str() + 10);
      }
   }
   if (options.runs < 1) {
      std::fprintf(stderr, "ovo_cluster_bench: --runs must be at least 1\n");
      return 2;
   }
   std::string why;
   if (!ClusterRun::CanRun(why)) {
      std::cout << "ovo_cluster_bench: skipped: " << why << std::endl;
      return 0;
   }
   Figures figures;
   const int64_t start = MonotonicMicros();
   for (int number = 1; number <= options.runs; ++number) {
      if (options.minutes > 0 && MonotonicMicros() - start > options.minutes * 60 * int64_t{1000000}) {
         std::cout << "stopped after " << number - 1 << " rounds: --minutes=" << options.minutes << std::endl;
         break;
      }
      if (options.Wants("one")) {
         RunOne(number, figures);
      }
      if (options.Wants("three")) {
         RunThree(number, figures);
      }
      if (options.Wants("sixteen")) {
         RunSixteen(number, figures);
      }
      // After every round, so that a long bench cut short still shows its figures.
      PrintTable(figures, number, options.runs);
   }
   return 0;
}
