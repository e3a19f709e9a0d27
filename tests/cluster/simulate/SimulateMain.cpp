// A four-host cluster on the harness, one slave power-lost, and where its
// protected VMs came up again, read from the hosts' journals. The shipped
// agent runs over a stand-in host agent per host, configured through its own
// API by the management server's test client; --in-process runs the harness's
// agent program over the in-process stand-ins instead. --seed=N is the run's
// seed (the harness's OVO_CLUSTER_SEED): the hosts' ids, the VMs and the
// victim all follow from it, so it replays the run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/cluster/failover/FailoverScenarios.h"

namespace {

int Usage()
{
   fprintf(stderr, "usage: ovo_simulate [--seed=N] [--quiet] [--in-process]\n");
   return 2;
}

} // namespace

int main(int argc, char** argv)
{
   OvoCluster::Failover::ScenarioOptions options;
   options.realStack = true;
   for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.compare(0, 7, "--seed=") == 0) {
         const char* digits = arg.c_str() + 7;
         char* end = nullptr;
         errno = 0;
         strtoull(digits, &end, 10);
         if (*digits < '0' || *digits > '9' || *end != '\0' || errno != 0) {
            return Usage();
         }
         // The harness reads the run's seed before any other thread starts.
         setenv("OVO_CLUSTER_SEED", digits, 1);
      } else if (arg == "--quiet") {
         options.verbose = false;
      } else if (arg == "--in-process") {
         options.realStack = false;
      } else {
         return Usage();
      }
   }
   const OvoCluster::Failover::ScenarioResult result =
      OvoCluster::Failover::RunScenario(OvoCluster::Failover::Kind::DeadSlave, options);
   if (result.skipped) {
      fprintf(stderr, "ovo_simulate: %s\n", result.why.c_str());
      return 1;
   }
   printf("\nFour hosts h1-h4, seed %llu (the VMs' seed %llu follows from it): h%d lost its power.\n",
          static_cast<unsigned long long>(result.runSeed), static_cast<unsigned long long>(result.seed),
          result.victim + 1);
   if (result.withPlacementTimeout) {
      printf("The master was younger than 95 s: placement waited 15 s for the management server.\n");
   }
   for (const OvoCluster::Failover::Restart& restart : result.restarts) {
      const std::string name = restart.vm.substr(restart.vm.rfind('/') + 1);
      printf("  %-24s from %s to %s at +%.1f s\n", name.c_str(), restart.from.c_str(), restart.to.c_str(),
             static_cast<double>(restart.afterMicros) / 1e6);
   }
   if (result.restarts.empty()) {
      printf("  no VM was restarted\n");
   }
   for (const std::string& violation : result.violations) {
      printf("violation: %s\n", violation.c_str());
   }
   printf("%s in %.0f s\n", result.Passed() ? "Failover held" : "Failover did not hold",
          static_cast<double>(result.durationMicros) / 1e6);
   printf("Replay this run: scripts/simulate --seed=%llu%s\n", static_cast<unsigned long long>(result.runSeed),
          options.realStack ? "" : " --in-process");
   return result.Passed() ? 0 : 1;
}
