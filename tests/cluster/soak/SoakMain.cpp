// Runs the failover scenarios one after another, each on a fresh cluster of
// this process, until a deadline, and reports every run as a line of
// tab-separated values. scripts/soak starts one of these per cluster (the
// harness's processes die with the thread that made them, so one cluster per
// process) and sums their reports.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/failover/FailoverScenarios.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/DirectoryWait.h"

namespace {

using OvoCluster::Failover::Kind;
using OvoCluster::Failover::ScenarioOptions;
using OvoCluster::Failover::ScenarioResult;

// Labels run from 0 to 3 and are written h1 to h4 on the command line. ParseSide refuses numbers
// above this limit, while NextPartitionTrial spells out the same four labels itself, so the two
// must change together.
constexpr int kLabels = 4;
constexpr int64_t kSecond = 1000000;
constexpr int64_t kShortestPartition = 1 * kSecond;
constexpr int64_t kLongestPartition = 180 * kSecond;
// The twelve names stand in the order of the twelve conversions in Report's format string. A
// column added, dropped or moved in one must be changed in the other, and reports already begun
// keep their old heading.
constexpr const char* kColumns = "# kind\tvm_seed\trun_seed\tpassed\tviolations\tdouble_power_ons\tfile_locked\t"
                                 "second_masters\tduration_s\treplay\tkept\tfirst_violation\n";

// Set by the signal thread and read by the main thread, hence atomic. It is never cleared, so once
// it is true no further run starts.
std::atomic<bool> stopping{false};

// Returns the exit status for bad arguments, so that main can return the call itself; 2 stays
// apart from the 1 of failed runs and the 130 of a stopped soak.
int Usage()
{
   fprintf(stderr,
           "usage: ovo_cluster_soak --mode=cycle|partitions --until=EPOCH_SECONDS [--seed=N] [--report=FILE] "
           "[--in-process]\n"
           "       ovo_cluster_soak --kind=KIND [--run-seed=N] [--side=h2,h4] [--partition-micros=N] "
           "[--report=FILE] [--in-process]\n"
           "cycle: every kind in seeded shuffled rounds, victims drawn from each run's seed; partitions: "
           "partition-and-heal runs, a side of 1-2 hosts for 1-180 s. No run starts after the deadline. "
           "--kind runs one scenario (a replay). The shipped agent runs over stand-in host agents; "
           "--in-process: the harness's in-process agents.\n");
   return 2;
}

bool ParseNumber(const std::string& text, uint64_t& value)
{
   // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
   // only plain digits get through to it. A refused text leaves value as it was.
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
      return false;
   }
   value = std::strtoull(text.c_str(), nullptr, 10);
   return true;
}

// "h2,h4" to labels 1 and 3.
bool ParseSide(const std::string& text, std::vector<int>& labels)
{
   size_t start = 0;
   // The bound includes size() so that a trailing comma is caught: for "h2," the second pass
   // starts at 3, finds an empty name and refuses the whole text. An empty argument fails the same
   // way on its first pass.
   while (start <= text.size()) {
      // Without a further comma find gives npos, and min turns that into the end of the text. The
      // last name then ends there, and start moves one past the end, which stops the loop.
      const size_t comma = std::min(text.find(',', start), text.size());
      const std::string name = text.substr(start, comma - start);
      uint64_t number = 0;
      if (name.size() < 2 || name[0] != 'h' || !ParseNumber(name.substr(1), number) || number < 1 ||
          number > kLabels) {
         return false;
      }
      // Labels are appended as they are read, so a refused text can leave some behind: "h2,h9"
      // fails with label 1 already stored. The caller must drop the list on false.
      labels.push_back(static_cast<int>(number) - 1);
      start = comma + 1;
   }
   return !labels.empty();
}

// The reverse of ParseSide: labels 1 and 3 become "h2,h4".
std::string SideText(const std::vector<int>& labels)
{
   std::string text;
   for (int label : labels) {
      text += (text.empty() ? "h" : ",h") + std::to_string(label + 1);
   }
   return text;
}

// One scenario run: its kind, the run's seed (ids, VMs and victim follow
// from it) and, for a partition, its side and length.
struct Trial {
   Kind kind = Kind::DeadSlave;
   uint64_t runSeed = 0;
   ScenarioOptions options;
};

// Builds the options that describe this trial, for the console and for the report's replay column.
// It reads options.realStack, so that must be set before the call. The side and length are added
// for partitions alone.
std::string ReplayArguments(const Trial& trial)
{
   std::string arguments = std::string("--kind=") + OvoCluster::Failover::KindName(trial.kind) +
                           " --run-seed=" + std::to_string(trial.runSeed) +
                           (trial.options.realStack ? "" : " --in-process");
   if (trial.kind != Kind::Partition) {
      return arguments;
   }
   // No side: the scenario's own, h4 alone.
   if (!trial.options.partitionSide.empty()) {
      arguments += " --side=" + SideText(trial.options.partitionSide);
   }
   return arguments + " --partition-micros=" + std::to_string(trial.options.partitionMicros);
}

// A value for one column: no tabs or line breaks, "-" for none.
std::string Field(std::string text)
{
   // Each offending character becomes one space, so free text such as a violation cannot add a
   // column or split a row.
   std::replace_if(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
   return text.empty() ? "-" : text;
}

// Writes one row in the order of kColumns. The seeds come from the result, the kind and replay
// options from the trial. The last column holds the first violation, or the result's why when
// there are none; the duration is turned from microseconds to seconds, so 90500000 prints as 90.5.
void Report(FILE* report, const Trial& trial, const ScenarioResult& result)
{
   fprintf(report, "%s\t%llu\t%llu\t%d\t%zu\t%d\t%d\t%d\t%.1f\t%s\t%s\t%s\n",
           OvoCluster::Failover::KindName(trial.kind), static_cast<unsigned long long>(result.seed),
           static_cast<unsigned long long>(result.runSeed), result.Passed() ? 1 : 0, result.violations.size(),
           result.doublePowerOns, result.fileLocked, result.secondMasters,
           static_cast<double>(result.durationMicros) / 1e6, ReplayArguments(trial).c_str(),
           Field(result.keptDirectory).c_str(),
           Field(result.violations.empty() ? result.why : result.violations.front()).c_str());
   // A report file is buffered in blocks, and the _exit on a second signal does not flush it.
   // Flushing after each row keeps the finished runs on disk.
   fflush(report);
}

// The caller keeps round between calls. Kinds are taken from its back, and an empty round is
// refilled from AllKinds and shuffled, so every entry is used once before the next shuffle. The
// generator is drawn on in a fixed order, which makes the same --seed give the same trials.
Trial NextCycleTrial(std::mt19937_64& random, std::vector<Kind>& round)
{
   if (round.empty()) {
      round = OvoCluster::Failover::AllKinds();
      std::shuffle(round.begin(), round.end(), random);
   }
   Trial trial;
   trial.kind = round.back();
   round.pop_back();
   trial.runSeed = random();
   return trial;
}

// The draws happen in a fixed order: run seed, shuffle, side size, length. Reordering them changes
// which trials a given --seed produces.
Trial NextPartitionTrial(std::mt19937_64& random)
{
   Trial trial;
   trial.kind = Kind::Partition;
   trial.runSeed = random();
   std::vector<int> labels = {0, 1, 2, 3};
   std::shuffle(labels.begin(), labels.end(), random);
   // Cutting a shuffled list gives distinct hosts. If the shuffle leaves 2, 0, 3, 1 and two are
   // kept, the side is 2 and 0, sorted below to 0 and 2 and written as h1,h3.
   labels.resize(1 + random() % 2);
   std::sort(labels.begin(), labels.end());
   trial.options.partitionSide = labels;
   // Both ends are included, so lengths run from 1000000 to 180000000 microseconds.
   trial.options.partitionMicros =
      std::uniform_int_distribution<int64_t>(kShortestPartition, kLongestPartition)(random);
   return trial;
}

ScenarioResult RunTrial(const Trial& trial)
{
   // The harness takes the run's seed from the environment; no other thread
   // reads it between runs.
   setenv("OVO_CLUSTER_SEED", std::to_string(trial.runSeed).c_str(), 1);
   ScenarioOptions options = trial.options;
   // Set on a copy, since the trial is const. A failed run's directory then stays behind and is
   // named in keptDirectory, which the report and the console show.
   options.keepFailedRun = true;
   return OvoCluster::Failover::RunScenario(trial.kind, options);
}

// SIGINT or SIGTERM: the run in progress ends its waits at once and tears its
// cluster down, and no other starts. A second one ends the process at once;
// its processes die with it and the next run removes what it left.
void WatchStopSignals()
{
   sigset_t signals;
   sigemptyset(&signals);
   sigaddset(&signals, SIGINT);
   sigaddset(&signals, SIGTERM);
   // Blocked in every thread, before any is made; the agents unblock them.
   pthread_sigmask(SIG_BLOCK, &signals, nullptr);
   // sigwait takes the blocked signals on an ordinary thread, so the code here may print and take
   // locks, which a signal handler may not. The set is captured by value because the function
   // returns while the thread lives on; detached, the thread never holds up the end of main.
   std::thread([signals]() {
      for (;;) {
         int received = 0;
         if (sigwait(&signals, &received) != 0) {
            continue;
         }
         // exchange returns the old value: false for the first signal, which goes on to StopWaits,
         // true for a later one, which ends the process. The flag is set before the waits are cut,
         // so main finds it true when the shortened run returns.
         if (stopping.exchange(true)) {
            fprintf(stderr, "[soak] signal %d again: ending without the teardown\n", received);
            // _exit runs no destructors or exit handlers, so nothing can block here. 130 follows
            // the shell's convention of 128 plus the number of SIGINT.
            _exit(130);
         }
         fprintf(stderr, "[soak] signal %d: stopping, the run in progress tears down\n", received);
         OvoCluster::StopWaits();
      }
   }).detach();
}

void SayOutcome(const Trial& trial, const ScenarioResult& result)
{
   const double seconds = static_cast<double>(result.durationMicros) / 1e6;
   if (result.Passed()) {
      printf("[soak] %s passed in %.0f s\n", OvoCluster::Failover::KindName(trial.kind), seconds);
      return;
   }
   printf("[soak] %s FAILED in %.0f s with %zu violations (VM seed %llu, run seed %llu)\n",
          OvoCluster::Failover::KindName(trial.kind), seconds, result.violations.size(),
          static_cast<unsigned long long>(result.seed), static_cast<unsigned long long>(result.runSeed));
   if (result.skipped) {
      printf("[soak]   skipped: %s\n", result.why.c_str());
   }
   for (const std::string& violation : result.violations) {
      printf("[soak]   %s\n", violation.c_str());
   }
   if (!result.keptDirectory.empty()) {
      printf("[soak]   kept %s\n", result.keptDirectory.c_str());
   }
   printf("[soak]   replay: ovo_cluster_soak %s\n", ReplayArguments(trial).c_str());
}

struct Arguments {
   // "cycle" or "partitions"; empty for the one run of --kind.
   std::string mode;
   bool once = false;
   uint64_t until = 0;
   uint64_t seed = 0;
   // Needed because 0 is a valid seed and cannot mean "not given"; runSeedGiven does the same for
   // --run-seed.
   bool seedGiven = false;
   std::string reportPath;
   Trial replay;
   bool runSeedGiven = false;
   // The harness's in-process agents in place of the shipped one.
   bool inProcess = false;
};

// An unknown option and a known one with a bad value both fall through to the last branch and
// refuse the command line. A --side is taken once, since ParseSide would append a second one to
// the first.
bool Parse(int argc, char** argv, Arguments& arguments)
{
   bool sideGiven = false;
   for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
      Trial& replay = arguments.replay;
      uint64_t number = 0;
      if (arg == "--in-process") {
         arguments.inProcess = true;
      } else if (name == "--mode" && (value == "cycle" || value == "partitions")) {
         arguments.mode = value;
      } else if (name == "--until" && ParseNumber(value, number) && number > 0) {
         arguments.until = number;
      } else if (name == "--seed" && ParseNumber(value, arguments.seed)) {
         arguments.seedGiven = true;
      } else if (name == "--report" && !value.empty()) {
         arguments.reportPath = value;
      } else if (name == "--kind" && OvoCluster::Failover::KindFromName(value, replay.kind)) {
         arguments.once = true;
      } else if (name == "--run-seed" && ParseNumber(value, replay.runSeed)) {
         arguments.runSeedGiven = true;
      } else if (name == "--side" && !sideGiven && ParseSide(value, replay.options.partitionSide)) {
         sideGiven = true;
      } else if (name == "--partition-micros" && ParseNumber(value, number) && number > 0 &&
                 number <= static_cast<uint64_t>(INT64_MAX)) {
         replay.options.partitionMicros = static_cast<int64_t>(number);
      } else {
         return false;
      }
   }
   // --kind excludes --mode; without --kind both a mode and a deadline are required.
   return arguments.once ? arguments.mode.empty() : !arguments.mode.empty() && arguments.until > 0;
}

// The report's file, its columns first when it is new; stdout without one.
FILE* OpenReport(const std::string& path)
{
   if (path.empty()) {
      return stdout;
   }
   // Opened for appending, so a report that already has rows is continued; the heading is written
   // only when the position is 0.
   FILE* report = fopen(path.c_str(), "a");
   if (report == nullptr) {
      fprintf(stderr, "ovo_cluster_soak: cannot open %s: %m\n", path.c_str());
      return nullptr;
   }
   if (ftell(report) == 0) {
      fputs(kColumns, report);
   }
   return report;
}

// The deadline is checked between runs only, so a run begun just before it may end well after it.
bool MoreRuns(const Arguments& arguments, int runs)
{
   if (stopping) {
      return false;
   }
   return arguments.once ? runs == 0 : static_cast<uint64_t>(time(nullptr)) < arguments.until;
}

} // namespace

int main(int argc, char** argv)
{
   Arguments arguments;
   if (!Parse(argc, argv, arguments)) {
      return Usage();
   }
   std::string why;
   if (!OvoCluster::ClusterRun::CanRun(why)) {
      fprintf(stderr, "ovo_cluster_soak: %s\n", why.c_str());
      return 1;
   }
   // Line buffering shows progress at once even when stdout is a pipe, and leaves no finished line
   // in the buffer for _exit to lose.
   setvbuf(stdout, nullptr, _IOLBF, 0);
   FILE* report = OpenReport(arguments.reportPath);
   if (report == nullptr) {
      return 1;
   }
   WatchStopSignals();

   uint64_t seed = arguments.seed;
   if (!arguments.seedGiven) {
      // random_device yields 32 bits a call, so two calls fill the 64-bit seed.
      seed = (static_cast<uint64_t>(std::random_device()()) << 32) ^ std::random_device()();
   }
   std::mt19937_64 random(seed);
   Trial replay = arguments.replay;
   if (arguments.once && !arguments.runSeedGiven) {
      replay.runSeed = random();
   }
   if (!arguments.once) {
      const time_t deadline = static_cast<time_t>(arguments.until);
      char end[64];
      strftime(end, sizeof end, "%F %T", localtime(&deadline));
      printf("[soak] mode %s, seed %llu, no run starts after %s\n", arguments.mode.c_str(),
             static_cast<unsigned long long>(seed), end);
   }

   std::vector<Kind> round;
   int runs = 0;
   int failures = 0;
   while (MoreRuns(arguments, runs)) {
      // With --kind the mode is empty and this copy runs as given; in the other modes it is
      // replaced.
      Trial trial = replay;
      if (arguments.mode == "cycle") {
         trial = NextCycleTrial(random, round);
      } else if (arguments.mode == "partitions") {
         trial = NextPartitionTrial(random);
      }
      trial.options.realStack = !arguments.inProcess;
      printf("[soak] run %d: %s\n", runs + 1, ReplayArguments(trial).c_str());
      const ScenarioResult result = RunTrial(trial);
      // Tested before the run is counted or reported, so an interrupted run can neither fail the
      // soak nor add a row.
      if (stopping) {
         // Its waits were cut short: what it saw says nothing.
         if (!result.keptDirectory.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(result.keptDirectory, ignored);
         }
         printf("[soak] stopped: the %s run was cut short and torn down, not reported\n",
                OvoCluster::Failover::KindName(trial.kind));
         break;
      }
      ++runs;
      failures += result.Passed() ? 0 : 1;
      Report(report, trial, result);
      SayOutcome(trial, result);
   }
   printf("[soak] %d runs, %d failed%s\n", runs, failures, stopping ? ", stopped" : "");
   if (report != stdout) {
      fclose(report);
   }
   // A failure outranks a stop: a soak with one failed run that is then interrupted returns 1, not
   // 130.
   return failures > 0 ? 1 : stopping ? 130 : 0;
}
