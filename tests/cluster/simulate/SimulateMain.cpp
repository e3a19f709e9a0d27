// A four-host cluster on the harness, one slave power-lost, and where its
// protected VMs came up again, read from the hosts' journals. The shipped
// agent runs over a stand-in host agent per host, configured through its own
// API by the management server's test client; --in-process runs the harness's
// agent program over the in-process stand-ins instead. --seed=N is the run's
// seed (the harness's OVO_CLUSTER_SEED): the hosts' ids, the VMs and the
// victim all follow from it, so it replays the run. --keep keeps the run's
// directory (OVO_CLUSTER_KEEP=1); a failed run's is always kept.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "tests/cluster/failover/FailoverScenarios.h"
#include "tests/cluster/harness/FailoverCluster.h"
#include "tests/cluster/simulate/SimulateStory.h"

namespace {

int Usage()
{
   fprintf(stderr, "usage: ovo_simulate [--seed=N] [--keep] [--quiet] [--in-process]\n");
   return 2;
}

// What --quiet sends the steps' lines to.
class Discard : public std::streambuf {
protected:
   int_type overflow(int_type c) override { return traits_type::not_eof(c); }
   std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// The seed as the harness reads it: decimal, 0 to 2^64 - 1.
bool ParseSeed(const char* digits, unsigned long long& seed)
{
   char* end = nullptr;
   errno = 0;
   seed = strtoull(digits, &end, 10);
   return *digits >= '0' && *digits <= '9' && *end == '\0' && errno == 0;
}

// The kept run's host directories, "h0" to "h3" in start order, renamed to the
// story's labels, so that "h2" holds the files of the host the story calls h2.
void NameKeptDirectories(OvoCluster::Failover::ScenarioResult& result)
{
   std::vector<std::pair<std::string, std::string>> renames;
   for (size_t label = 0; label < result.hostDirectories.size(); ++label) {
      renames.emplace_back(result.hostDirectories[label], "h" + std::to_string(label + 1));
   }
   std::string why;
   if (!OvoCluster::Simulate::RenameDirectories(renames, why)) {
      fprintf(stderr, "ovo_simulate: the host directories keep their start-order names: %s\n", why.c_str());
   }
   for (size_t label = 0; label < renames.size(); ++label) {
      result.hostDirectories[label] = renames[label].first;
   }
}

void PrintSummary(const OvoCluster::Failover::ScenarioResult& result, bool realStack)
{
   printf("\nFour hosts h1-h4, seed %llu (the VMs' seed %llu follows from it): h%d lost its power.\n",
          static_cast<unsigned long long>(result.runSeed), static_cast<unsigned long long>(result.seed),
          result.victim + 1);
   if (result.withPlacementTimeout) {
      printf("Placement first waited 15 s for the management server, as it does while the master is younger\n"
             "than 95 s; a simulation's always is, since the power goes right after the cluster formed.\n");
   }
   if (!result.restarts.empty()) {
      printf("Powered on again elsewhere, seconds after the power loss:\n");
   }
   std::vector<OvoCluster::Failover::Restart> restarts = result.restarts;
   OvoCluster::Simulate::OrderRestarts(restarts);
   for (const OvoCluster::Failover::Restart& restart : restarts) {
      const std::string name = restart.vm.substr(restart.vm.rfind('/') + 1);
      printf("  %-24s from %s to %s at +%s\n", name.c_str(), restart.from.c_str(), restart.to.c_str(),
             OvoCluster::Seconds(restart.afterMicros).c_str());
   }
   if (result.restarts.empty()) {
      printf("  no VM was restarted\n");
   }
   for (const OvoCluster::Failover::LeftOff& vm : result.leftOff) {
      const std::string name = vm.vm.substr(vm.vm.rfind('/') + 1);
      printf("  %-24s left off: %s\n", name.c_str(), vm.why.c_str());
   }
   for (const std::string& violation : result.violations) {
      printf("violation: %s\n", violation.c_str());
   }
   printf("%s; the whole run, from the cluster's set-up to its teardown, took %s\n",
          result.Passed() ? "Failover held" : "Failover did not hold",
          OvoCluster::Seconds(result.durationMicros).c_str());
   if (!result.keptDirectory.empty()) {
      printf("The run's files are kept in %s, a directory per host named as above:\n", result.keptDirectory.c_str());
      for (size_t label = 0; label < result.hostDirectories.size(); ++label) {
         printf("  h%zu %s  %s\n", label + 1, result.hostIds[label].c_str(), result.hostDirectories[label].c_str());
      }
      printf("In each: etc-ovo/ (ovo.cfg and the persisted hostlist, clusterconfig, vmmetadata, and kvstore\n"
             "once one is set: build/agent/scripts/pellorn FILE prints one), log/ovo/ (the agent's log\n"
             "ovo.log and its state dumps ovoDump.log), run/ (its PID file), kelpd/ (the stand-in host\n"
             "agent's state and journal), agent.out and kelpd.out. Remove it with rm -r when done.\n");
   }
   printf("Replay this run: scripts/simulate --seed=%llu%s\n", static_cast<unsigned long long>(result.runSeed),
          realStack ? "" : " --in-process");
}

} // namespace

int main(int argc, char** argv)
{
   OvoCluster::Failover::ScenarioOptions options;
   options.realStack = true;
   options.keepFailedRun = true;
   options.sayRestarts = false;
   for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.compare(0, 7, "--seed=") == 0) {
         unsigned long long seed = 0;
         if (!ParseSeed(arg.c_str() + 7, seed)) {
            return Usage();
         }
         // The harness reads the run's seed before any other thread starts.
         setenv("OVO_CLUSTER_SEED", std::to_string(seed).c_str(), 1);
      } else if (arg == "--keep") {
         setenv("OVO_CLUSTER_KEEP", "1", 1);
      } else if (arg == "--quiet") {
         options.verbose = false;
      } else if (arg == "--in-process") {
         options.realStack = false;
      } else {
         return Usage();
      }
   }
   // The harness prints its steps on standard output; --quiet leaves the summary alone.
   Discard discard;
   std::streambuf* steps = std::cout.rdbuf();
   if (!options.verbose) {
      std::cout.rdbuf(&discard);
   }
   OvoCluster::Failover::ScenarioResult result =
      OvoCluster::Failover::RunScenario(OvoCluster::Failover::Kind::DeadSlave, options);
   std::cout.rdbuf(steps);
   if (result.skipped) {
      fprintf(stderr, "ovo_simulate: %s\n", result.why.c_str());
      return 1;
   }
   if (!result.keptDirectory.empty()) {
      NameKeptDirectories(result);
   }
   PrintSummary(result, options.realStack);
   return result.Passed() ? 0 : 1;
}
