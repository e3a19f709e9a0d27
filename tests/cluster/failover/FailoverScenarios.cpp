/*
 * Ties the scenario kinds to their names and sends each kind to the function that runs it. The
 * table in Names() serves the listing and the lookups in both directions, so a new kind needs a
 * row there as well as a case in RunScenario.
 */
#include "tests/cluster/failover/FailoverScenarios.h"

#include <utility>

#include "tests/cluster/failover/ScenarioKinds.h"

namespace OvoCluster {
namespace Failover {

namespace {

// The order of the rows is the order in which AllKinds() lists the kinds.
const std::vector<std::pair<Kind, const char*>>& Names()
{
   static const std::vector<std::pair<Kind, const char*>> names = {
      {Kind::DeadSlave, "dead-slave"},
      {Kind::DeadMaster, "dead-master"},
      {Kind::Partition, "partition"},
      {Kind::IsolationPowerOff, "isolation-poweroff"},
      {Kind::IsolationNone, "isolation-none"},
      {Kind::IsolationShutdown, "isolation-shutdown"},
      {Kind::MalformedInput, "malformed-input"},
      {Kind::StrangerDatagrams, "stranger-datagrams"},
   };
   return names;
}

} // namespace

const std::vector<Kind>& AllKinds()
{
   static const std::vector<Kind> kinds = [] {
      std::vector<Kind> all;
      for (const auto& entry : Names()) {
         if (entry.first != Kind::StrangerDatagrams) {
            all.push_back(entry.first);
         }
      }
      return all;
   }();
   return kinds;
}

const char* KindName(Kind kind)
{
   for (const auto& entry : Names()) {
      if (entry.first == kind) {
         return entry.second;
      }
   }
   return "unknown";
}

// The match is exact, and kind keeps its old value when nothing matches.
bool KindFromName(const std::string& name, Kind& kind)
{
   for (const auto& entry : Names()) {
      if (name == entry.second) {
         kind = entry.first;
         return true;
      }
   }
   return false;
}

ScenarioResult RunScenario(Kind kind, const ScenarioOptions& options)
{
   // There is no default case, so a compiler can warn about a kind left out. A value that matches
   // no case falls through to a result with a violation, for which Passed() is false.
   switch (kind) {
   case Kind::DeadSlave:
   case Kind::DeadMaster:
      return RunDeadHost(kind, options);
   case Kind::Partition:
      return RunPartition(options);
   case Kind::IsolationPowerOff:
   case Kind::IsolationNone:
   case Kind::IsolationShutdown:
      return RunIsolation(kind, options);
   case Kind::MalformedInput:
      return RunMalformedInput(options);
   case Kind::StrangerDatagrams:
      return RunStrangerDatagrams(options);
   }
   ScenarioResult result;
   result.kind = kind;
   result.violations.push_back("no such scenario");
   return result;
}

} // namespace Failover
} // namespace OvoCluster
