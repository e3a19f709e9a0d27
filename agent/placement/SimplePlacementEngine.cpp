/*
 * Picks hosts for the VMs of a placement request by comparing inventory load figures, and answers
 * with one update holding both the recommendations and the VMs left over. PlaceVms runs the three
 * groups in turn; PlaceGroup settles what it can by pre-emption and preferred hosts, then sends
 * the rest through up to three passes. In a pass, ComputeCandidateHosts narrows the hosts,
 * ChooseHosts picks among them and charges the choice to the host load table, and the VMs it
 * returns in remaining feed the next pass. The table outlives the pass, so later passes see the
 * load earlier ones added.
 */
#include "agent/placement/SimplePlacementEngine.h"

#include <limits>
#include <set>
#include <unordered_map>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"

namespace Ivex {
namespace Placement {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// Looks the key up without inserting. A key that has no type trips the assert, so the request must
// carry a type for each placement key that reaches this engine. The reference points into the map
// and holds only as long as that entry does.
const std::string& TypeOf(const TypeMap& types, const std::string& key)
{
   auto found = types.find(key);
   LATTIX_ASSERT(found != types.end());
   return found->second;
}

} // namespace

// The Vm field carries the placement key, not the inventory id. PlaceGroup depends on this when it
// turns leftover entries back into VMs through byKey. The key must have an entry in types.
Ref<Ivex::NotPlacedVmInfo> SimplePlacementEngine::MakeNotPlaced(const std::string& key, const TypeMap& types,
                                                               const Ref<Plexo::MethodFault>& fault)
{
   Ref<Ivex::NotPlacedVmInfo> info(Ivex::NotPlacedVmInfo::Create());
   info->SetVm(key);
   info->SetVmStatus("VmCannotPlace");
   info->SetPlacementType(TypeOf(types, key));
   info->SetFault(fault.Get());
   info->SetEventFault(fault.Get());
   return info;
}

Ref<Plexo::MethodFault> SimplePlacementEngine::NewInsufficientResources()
{
   return Ref<Plexo::MethodFault>(Zeb::Fault::InsufficientResourcesFault::Create());
}

Ref<Plexo::MethodFault> SimplePlacementEngine::NewInvalidState()
{
   return Ref<Plexo::MethodFault>(Zeb::Fault::InvalidState::Create());
}

SimplePlacementEngine::SimplePlacementEngine(const Ref<PlacementDataSource>& dataSource) : dataSource(dataSource) {}

// Ignores its argument and turns down each request in this form; the placement work is done in
// PlaceVms.
bool SimplePlacementEngine::SendPlacementRequest(const Ref<Ivex::PlacementRequest>&) { return false; }

// Works through agent VMs, Jemt VMs and the others, in that order, and gathers the results into a
// single update. The VM lists of info go on by reference, and PlaceGroup erases the VMs it settles
// early, so info does not come back as it was passed in.
bool SimplePlacementEngine::PlaceVms(const Ref<PlacementRequestInfo>& info)
{
   // Starts from the VMs the request already lists as not placed, so that they are reported along
   // with those added here. It is a copy; the list in info keeps its length.
   NotPlacedList notPlaced = info->notPlacedVms;
   TypeMap types = info->types;

   Ref<PlacementManagerImpl> manager = GetPlacementManagerImpl();
   // exchange returns the old value, so only the call that turns the flag from false to true
   // clears the history. While the flag stays true, later requests keep what has been recorded.
   if (manager && !manager->SimpleEngineInUse().exchange(true)) {
      manager->ClearAllExecutionHistory();
   }

   Recommendations all;
   Recommendations group;
   PlaceLog(LOG_VERBOSE, "[jemt-ha] Invoking SPE for %1 Zur Agent Vms ", int64_t(info->agentVms.size()));
   if (PlaceGroup(info->agentVms, types, info->compatibleHosts, notPlaced, group)) {
      all.insert(all.end(), group.begin(), group.end());
   }
   group.clear();
   PlaceLog(LOG_VERBOSE, "[jemt-ha] Invoking SPE for %1 Jemt Vms ", int64_t(info->jemtVms.size()));
   if (PlaceJemtGroup(info->jemtVms, types, info->jemtCompatibleHosts, notPlaced, group)) {
      all.insert(all.end(), group.begin(), group.end());
   }
   // PlaceGroup appends to the list it is given, so entries still here from the Jemt VMs would go
   // into all a second time.
   group.clear();
   PlaceLog(LOG_VERBOSE, "[jemt-ha] Invoking SPE for %1 Vms ", int64_t(info->otherVms.size()));
   if (PlaceGroup(info->otherVms, types, info->compatibleHosts, notPlaced, group)) {
      all.insert(all.end(), group.begin(), group.end());
   }

   Ref<Ivex::PlacementUpdate> update(Ivex::PlacementUpdate::Create());
   update->SetRequestId(info->requestId);
   update->SetRequestStatus("RequestCompleted");
   // The update goes out even if no VM got a host. The recommendation then stays unset, because
   // BuildRecommendation asserts that it has at least one entry to work on.
   if (!all.empty()) {
      update->SetRecommendation(BuildRecommendation(all, types).Get());
   }
   Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>> array(Ivex::NotPlacedVmInfo::CreateArray());
   for (const auto& entry : notPlaced) {
      array->Append(entry.Get());
   }
   update->SetNotPlacedVms(array.Get());
   ProcessPlacementUpdate(update);
   return true;
}

// Hands the finished update on within the same call, so PlaceVms does not return before the
// service has taken it. With no placement service, the log line is all that happens.
void SimplePlacementEngine::ProcessPlacementUpdate(const Ref<Ivex::PlacementUpdate>& update)
{
   PlaceLog(LOG_VERBOSE, "Invoke the placement service to process the placement update from SPE");
   Ref<PlacementServiceImpl> service = GetPlacementService();
   if (service) {
      service->CompletePlacementRequest(update);
   }
}

// Reduces a host to one comparable figure: the used share of CPU plus the used share of memory, 0
// for an idle host and 2 for one full in both. With 16 cores at 2400000000 Hz the CPU maximum is
// 16 * 2400 = 38400 MHz, and 137438953472 bytes give 131072 MB. If 9600 MHz and 65536 MB are in
// use, overallLoad is 0.25 + 0.5 = 0.75.
SimplePlacementEngine::HostLoad SimplePlacementEngine::MakeHostLoad(const Inventory::Host& host)
{
   HostLoad load;
   // The frequency is cut to whole MHz before the multiplication, so 2399999999 Hz counts as 2399.
   // The product is formed in 64 bits and narrowed to 32 afterwards.
   load.maxCpuLoadMHz = int32_t(int64_t(host.numCpuCores) * (host.cpuFrequencyHz / 1000000));
   // A host that reports no cores or no frequency gets an assumed maximum; otherwise the division
   // below, and the one in ChooseHosts, would have zero as its divisor.
   if (load.maxCpuLoadMHz == 0) {
      load.maxCpuLoadMHz = 100000;
   }
   load.maxMemLoadMB = int32_t(host.totalMemoryBytes / 1048576);
   // The same guard for memory. Whole megabytes are counted, so a total below 1048576 bytes ends
   // up here too.
   if (load.maxMemLoadMB == 0) {
      load.maxMemLoadMB = 102400;
   }
   load.overallLoad = double(host.cpuLoadMHz) / double(load.maxCpuLoadMHz) +
                      double(host.memLoadMB) / double(load.maxMemLoadMB);
   load.unreservedCpuMHz = host.unreservedCpu;
   load.unreservedMemBytes = host.unreservedMem;
   load.cpuFrequencyHz = host.cpuFrequencyHz;
   return load;
}

// Enters all hosts the inventory returns, whether or not a VM of the group may use them.
// ChooseHosts passes over a host that is missing from this table, so it has to be filled before
// the first pass.
void SimplePlacementEngine::BuildHostLoads(HostLoadTable& loads, bool jemt)
{
   Inventory::HostList hosts;
   Inventory::GetInventoryManager()->GetHosts(hosts);
   // Both texts take the same nine arguments in the same order; a change to one needs the same
   // change in the other and in the call below.
   const char* format =
      jemt ? "[jemt-ha] QuickStats for host %1, cpuLoadMHz=%2, memLoadMB=%3, overallLoad=%4, unreservedCpuMHz=%5, "
             "unreservedMemBytes=%6, cpuFrequencyHz=%7 maxCpuLoadMHz=%8, maxMemLoadMB=%9"
           : "QuickStats for host %1, cpuLoadMHz=%2, memLoadMB=%3, overallLoad=%4, unreservedCpuMHz=%5, "
             "unreservedMemBytes=%6, cpuFrequencyHz=%7 maxCpuLoadMHz=%8, maxMemLoadMB=%9";
   for (const auto& host : hosts) {
      HostLoad load = MakeHostLoad(*host);
      loads[host->id] = load;
      PlaceLog(LOG_VERBOSE, format, host->id, host->cpuLoadMHz, host->memLoadMB, load.overallLoad,
               load.unreservedCpuMHz, load.unreservedMemBytes, load.cpuFrequencyHz, load.maxCpuLoadMHz,
               load.maxMemLoadMB);
   }
}

// Asks the manager anew on each call. Without a manager the answer is false, and PlaceGroup goes
// on to pass 3 without pass 2.
bool SimplePlacementEngine::MultiFdSupport()
{
   Ref<PlacementManagerImpl> manager = GetPlacementManagerImpl();
   return manager && manager->GetConfigValues().enableMultiFdSupport;
}

// Adds to hosts without emptying it first. ComputeCandidateHosts later matches host ids as plain
// strings, which is why the local host is renamed: with local id h7 and local key k, a domain of
// h1 and h7 gives h1 and k. An empty domain adds nothing, and ComputeCandidateHosts reads an empty
// set as no restriction.
void SimplePlacementEngine::FaultDomainHosts(const std::string& key, HostIdSet& hosts)
{
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   HostIdSet domain;
   inventory->GetFaultDomainHostsForVm(key, domain);
   std::string localId;
   Cluster::GetClusterManager()->GetHostId(localId);
   std::string localKey = inventory->GetLocalHostKey();
   for (const auto& host : domain) {
      PlaceLog(LOG_TRIVIA, "PreferredFdHost for Lodex fault domain : %1", host);
      hosts.insert(host == localId ? localKey : host);
   }
}

// Must run after ComputeCandidateHosts has filled the VM's entry for pass 3. There the candidates
// are the compatible hosts minus the not preferred ones, so an empty set means that each
// compatible host is marked not preferred. The candidates stay as they are, so ChooseHosts still
// returns the VM as not placed in this run.
void SimplePlacementEngine::ClearHistoryIfStuck(const HostIdSet& compatible, const std::string& vmId,
                                                const std::string& key, const CompatibleHostMap& candidates,
                                                bool jemt)
{
   auto found = candidates.find(vmId);
   // With no compatible host at all, the history is not what keeps the VM from being placed, so it
   // is kept. A VM without an entry in candidates counts as one with an empty set.
   if (compatible.empty() || (found != candidates.end() && !found->second.empty())) {
      return;
   }
   // An FT secondary's record, and so its history, is its primary's.
   Ref<PlacementManagerImpl> manager = GetPlacementManagerImpl();
   if (manager && manager->ClearVmExecutionHistory(key)) {
      PlaceLog(LOG_VERBOSE,
               jemt ? "[jemt-ha] Cleared history for Jemt vm %1 as failover failed on all hosts"
                    : "Cleared history for vm %1 as failover failed on all hosts",
               key);
   } else {
      PlaceLog(LOG_ERROR,
               jemt ? "[jemt-ha] Failed to clear execution history for Jemt vm %1"
                    : "Failed to clear execution history for vm %1",
               key);
   }
}

void SimplePlacementEngine::RunChooseHosts(const InventoryVms& vms, const CompatibleHostMap& candidates,
                                           const TypeMap& types, HostLoadTable& loads, NotPlacedList& remaining,
                                           Recommendations& recommendations, bool oneVmPerHost)
{
   // Entries this call made before it threw give way to the InvalidState ones,
   // so that no VM enters the next pass twice.
   const size_t before = remaining.size();
   try {
      ChooseHosts(vms, candidates, types, loads, remaining, recommendations, oneVmPerHost);
   } catch (const Lattix::Exception& error) {
      PlaceLog(LOG_ERROR, "SPE algorithm throws exception %1", error.GetMessage());
      recommendations.clear();
      remaining.resize(before);
      Ref<PlacementServiceImpl> service = GetPlacementService();
      // Lists each VM handed in, including those ChooseHosts had already given a host, because
      // their recommendations were dropped just above.
      for (const auto& vm : vms) {
         remaining.push_back(MakeNotPlaced(service->GetPlacementKey(*vm, types), types, NewInvalidState()));
      }
   }
}

// Runs once per group. The inventory is read here and not again between passes; from then on
// ChooseHosts keeps the load table current by charging each choice to it.
void SimplePlacementEngine::PrepareGroup(const InventoryVms& vms, const TypeMap& types, bool jemt,
                                         HostLoadTable& loads, HostIdSet& failoverHosts,
                                         std::unordered_map<std::string, HostIdSet>& notPreferred)
{
   BuildHostLoads(loads, jemt);
   Ref<PlacementServiceImpl> service = GetPlacementService();
   dataSource->GetFailoverHosts(failoverHosts);
   // A set, so VMs that share a placement key are asked about once. The answer in notPreferred is
   // looked up by placement key, while compatible hosts are looked up by VM id.
   std::set<std::string> keys;
   for (const auto& vm : vms) {
      keys.insert(service->GetPlacementKey(*vm, types));
   }
   dataSource->GetNotPreferredHosts(keys, types, notPreferred);
}

// Returns whether recommendations holds anything at the end, not whether all VMs were placed;
// those that were not are appended to notPlaced. VMs settled before the passes are erased from
// vms, and a pass gets only the VMs that the one before could not place.
bool SimplePlacementEngine::PlaceGroup(InventoryVms& vms, const TypeMap& types, CompatibleHostMap& compatibleHosts,
                                       NotPlacedList& notPlaced, Recommendations& recommendations)
{
   if (vms.empty()) {
      PlaceLog(LOG_VERBOSE, "No Vms to place");
      return false;
   }
   PlaceLog(LOG_VERBOSE, "%1 Vms are to be powered on", int64_t(vms.size()));

   HostLoadTable loads;
   HostIdSet failoverHosts;
   std::unordered_map<std::string, HostIdSet> notPreferred;
   PrepareGroup(vms, types, false, loads, failoverHosts, notPreferred);
   Ref<PlacementServiceImpl> service = GetPlacementService();

   CompatibleHostMap candidates;
   std::unordered_map<std::string, Ref<Inventory::Vm>> byKey;
   Ref<Plexo::MethodFault> preemptibleFault;
   // No increment in the loop header: erase already yields the next position, and stepping again
   // would skip a VM.
   for (auto it = vms.begin(); it != vms.end();) {
      const Ref<Inventory::Vm>& vm = *it;
      std::string key = service->GetPlacementKey(*vm, types);
      // Indexing adds an empty set for a VM without an entry. Such a VM matches no preferred host
      // and gets no candidates, so it ends up among the not placed.
      const HostIdSet& compatible = compatibleHosts[vm->id];
      const HostIdSet& avoid = notPreferred[key];
      // Pre-emption is tried first, and the preferred hosts only if it settles nothing. Once
      // preemptibleFault is set, it stays set for the rest of this loop and settles each VM that
      // follows as not placed.
      if (SettleByPreemption(key, types, notPlaced, recommendations, preemptibleFault) ||
          SettleByPreferredHost(*vm, key, compatible, avoid, recommendations, true)) {
         it = vms.erase(it);
         continue;
      }
      ComputeCandidateHosts(failoverHosts, avoid, compatible, *vm, candidates);
      byKey[key] = vm;
      ++it;
   }

   // All VMs were settled above, either with a host or as not placed, so the result depends on
   // which of the two it was.
   if (vms.empty()) {
      PlaceLog(LOG_VERBOSE, "No more Vms to place");
      return !recommendations.empty();
   }
   const int64_t count = int64_t(vms.size());

   NotPlacedList remaining;
   // Without failover hosts, pass 1 would have no restriction and would do the work of pass 3. The
   // other branch therefore only lists all VMs as left over. The InvalidState fault in those
   // entries is never reported, since remaining is cleared before the next ChooseHosts run.
   if (!failoverHosts.empty()) {
      PlaceLog(LOG_VERBOSE, "Pass 1: respect host preference and %1 failover hosts", int64_t(failoverHosts.size()));
      RunChooseHosts(vms, candidates, types, loads, remaining, recommendations, false);
      if (remaining.empty()) {
         // ChooseHosts gives each VM either a recommendation or an entry in remaining. Nothing
         // remaining from a list that was not empty thus means at least one recommendation.
         LATTIX_ASSERT(!recommendations.empty());
         PlaceLog(LOG_VERBOSE, "All VMs (%1) are processed in pass 1", count);
         return true;
      }
   } else {
      for (const auto& vm : vms) {
         remaining.push_back(MakeNotPlaced(service->GetPlacementKey(*vm, types), types, NewInvalidState()));
      }
   }

   if (MultiFdSupport()) {
      PlaceLog(LOG_VERBOSE, "Pass 2: respect fault domain hosts");
      InventoryVms passVms;
      for (const auto& entry : remaining) {
         const Ref<Inventory::Vm>& vm = byKey[entry->GetVm()];
         HostIdSet domainHosts;
         FaultDomainHosts(entry->GetVm(), domainHosts);
         // Overwrites the candidates of pass 1 for this VM. Entries of VMs already placed stay in
         // the map, but are not read again because ChooseHosts walks passVms.
         ComputeCandidateHosts(domainHosts, notPreferred[entry->GetVm()], compatibleHosts[vm->id], *vm, candidates);
         passVms.push_back(vm);
      }
      // Only now, since the loop above reads its VMs from this list. ChooseHosts appends, so old
      // entries would otherwise count as failures of this pass.
      remaining.clear();
      RunChooseHosts(passVms, candidates, types, loads, remaining, recommendations, false);
      if (remaining.empty()) {
         LATTIX_ASSERT(!recommendations.empty());
         PlaceLog(LOG_VERBOSE, "All Vms are placed (%1) in pass 2", count);
         return true;
      }
   }

   PlaceLog(LOG_VERBOSE, "Pass 3: use all compatible hosts - notPreferredHosts");
   InventoryVms passVms;
   for (const auto& entry : remaining) {
      const Ref<Inventory::Vm>& vm = byKey[entry->GetVm()];
      const HostIdSet& compatible = compatibleHosts[vm->id];
      // The empty set lifts the restriction to certain hosts; the hosts in notPreferred are still
      // taken out.
      ComputeCandidateHosts(HostIdSet(), notPreferred[entry->GetVm()], compatible, *vm, candidates);
      ClearHistoryIfStuck(compatible, vm->id, entry->GetVm(), candidates, false);
      passVms.push_back(vm);
   }
   remaining.clear();
   RunChooseHosts(passVms, candidates, types, loads, remaining, recommendations, false);
   if (remaining.empty()) {
      LATTIX_ASSERT(!recommendations.empty());
      PlaceLog(LOG_VERBOSE, "All Vms are placed (%1) in pass 3", count);
   } else {
      // What is reported is the fault of the last pass; those of earlier passes went when
      // remaining was cleared.
      notPlaced.insert(notPlaced.end(), remaining.begin(), remaining.end());
   }
   return !recommendations.empty();
}

// Replaces the VM's entry in candidateHosts. With compatible hosts B, C and D and B not preferred,
// an empty preferred set gives C and D, while a preferred set of A and B gives none: A is not
// compatible and B is taken out. The map must not be the one compatible comes from, because the
// entry is cleared before compatible is read.
void SimplePlacementEngine::ComputeCandidateHosts(const HostIdSet& preferred, const HostIdSet& notPreferred,
                                                  const HostIdSet& compatible, const Inventory::Vm& vm,
                                                  CompatibleHostMap& candidateHosts)
{
   HostIdSet& candidates = candidateHosts[vm.id];
   candidates.clear();
   if (preferred.empty()) {
      candidates = compatible;
   } else {
      for (const auto& host : preferred) {
         if (compatible.count(host) != 0) {
            PlaceLog(LOG_TRIVIA, "Prefer host %1 for Vm %2", host, vm.id);
            candidates.insert(host);
         }
      }
   }
   for (const auto& host : notPreferred) {
      if (compatible.count(host) != 0) {
         PlaceLog(LOG_TRIVIA, "Not prefer host %1 for Vm %2", host, vm.id);
         candidates.erase(host);
      }
   }
}

// Places VMs in list order, each on the least loaded host that covers its reservations or, if none
// does, on the least loaded one known. Each choice is charged to loads at once, so the next VM in
// the list is compared against the new figures and a run of VMs spreads out.
void SimplePlacementEngine::ChooseHosts(const InventoryVms& vms, const CompatibleHostMap& candidateHosts,
                                        const TypeMap& types, HostLoadTable& loads, NotPlacedList& remaining,
                                        Recommendations& recommendations, bool oneVmPerHost)
{
   Ref<PlacementServiceImpl> service = GetPlacementService();
   // Lives for this call alone, so the limit of one VM per host covers the VMs of one list.
   HostIdSet recommendedHere;
   for (const auto& vm : vms) {
      std::string key = service->GetPlacementKey(*vm, types);
      PlaceLog(LOG_VERBOSE, "SPE: Processing placement for VM %1", vm->id);
      std::vector<std::string> candidates;
      auto found = candidateHosts.find(vm->id);
      if (found != candidateHosts.end()) {
         candidates.assign(found->second.begin(), found->second.end());
      }
      PlaceLog(LOG_INFO, "SPE: VM %1 has %2 compatible hosts", vm->id, int64_t(candidates.size()));
      if (candidates.empty()) {
         remaining.push_back(MakeNotPlaced(key, types, NewInsufficientResources()));
         continue;
      }
      const int64_t cpuNeed = vm->cpuRes;
      // memRes is in megabytes and the host figure in bytes, so 2048 becomes 2147483648.
      const int64_t memNeed = vm->memRes * 1048576;

      std::string fitting;
      std::string leastLoaded;
      double bestFitting = std::numeric_limits<double>::max();
      double bestLeast = std::numeric_limits<double>::max();
      for (const auto& host : candidates) {
         auto load = loads.find(host);
         if (load == loads.end()) {
            PlaceLog(LOG_WARNING,
                     "SPE: VM %1 has host %2 in it's compat map which isnot known to the Inventory Manager.",
                     vm->id, host);
            continue;
         }
         if (oneVmPerHost && recommendedHere.count(host) != 0) {
            PlaceLog(LOG_VERBOSE, "[jemt-ha]: SPE : Host %1 already recommended for another Jemt VM. Skipping it.",
                     host);
            continue;
         }
         const HostLoad& entry = load->second;
         // The comparison is strict, so on equal load the host seen first stays. A fitting host
         // that is not the best so far may also land in leastLoaded; that has no effect, because
         // fitting wins whenever it is set.
         if (entry.unreservedCpuMHz >= cpuNeed && entry.unreservedMemBytes >= memNeed &&
             entry.overallLoad < bestFitting) {
            fitting = host;
            bestFitting = entry.overallLoad;
         } else if (entry.overallLoad < bestLeast) {
            leastLoaded = host;
            bestLeast = entry.overallLoad;
         }
      }
      const std::string chosen = fitting.empty() ? leastLoaded : fitting;
      // Reached when each candidate was skipped, as unknown to the load table or as already used
      // by another VM of this call.
      if (chosen.empty()) {
         remaining.push_back(MakeNotPlaced(key, types, NewInsufficientResources()));
         PlaceLog(LOG_WARNING,
                  "No SPE recommendation is generated for VM %1 as the compatible hosts for the VM are not part of "
                  "the hostlist that Inventory Manager knows.",
                  vm->id);
         continue;
      }
      // chosen was found in loads above, so this does not insert a new entry, whose zero maximums
      // would be divisors below.
      HostLoad& entry = loads[chosen];
      // When the host was taken only as least loaded, the figures can drop below zero: 500 MHz
      // unreserved minus a need of 1000 gives -500. They are signed, and the host then no longer
      // fits VMs with a reservation.
      entry.unreservedCpuMHz -= cpuNeed;
      entry.unreservedMemBytes -= memNeed + vm->memOvrd;
      const int64_t vcpus = vm->numCpu ? *vm->numCpu : 1;
      // Counts each virtual CPU as one full core. On a 2400 MHz host with maximums of 38400 MHz
      // and 131072 MB, a VM with 4 CPUs and 16384 MB adds 9600 / 38400 + 16384 / 131072 = 0.375,
      // taking a load of 0.75 to 1.125.
      const int64_t cpuAdd = (vcpus * entry.cpuFrequencyHz) / 1000000;
      entry.overallLoad += double(cpuAdd) / double(entry.maxCpuLoadMHz) +
                           double(vm->configuredMemoryMB) / double(entry.maxMemLoadMB);
      PlaceLog(LOG_INFO, "SPE recommendation for VM %1 is host %2 (Modified overallLoad for the host is %3)", vm->id,
               chosen, entry.overallLoad);
      recommendations.emplace_back(key, chosen);
      if (oneVmPerHost) {
         recommendedHere.insert(chosen);
      }
   }
}

// Vms, types and recommended hosts are parallel arrays, and a host is given as its position in the
// host index. For v1 on A, v2 on B and v3 on A, the index is A, B and the recommended hosts are 0,
// 1, 0.
Ref<Ivex::SimpleHostRecommendation> SimplePlacementEngine::BuildRecommendation(const Recommendations& recommendations,
                                                                              const TypeMap& types)
{
   LATTIX_ASSERT(!recommendations.empty());
   Ref<Ivex::SimpleHostRecommendation> result(Ivex::SimpleHostRecommendation::Create());
   Ref<Plexo::Array<std::string>> hostIndex(Plexo::Array<std::string>::Create());
   Ref<Plexo::Array<std::string>> vms(Plexo::Array<std::string>::Create());
   Ref<Plexo::Array<std::string>> typeNames(Plexo::Array<std::string>::Create());
   Ref<Plexo::Array<int32_t>> hosts(Plexo::Array<int32_t>::Create());
   std::unordered_map<std::string, int32_t> indexOf;
   for (const auto& pair : recommendations) {
      const std::string& type = TypeOf(types, pair.first);
      PlaceLog(LOG_TRIVIA, "SPE recommendation: VM = %1, Host = %2, type = %3", pair.first, pair.second, type);
      auto found = indexOf.find(pair.second);
      if (found == indexOf.end()) {
         // The size is read before the insertion, so it equals the position at which the host is
         // appended to hostIndex on the next line. The two must stay together, or the numbers
         // point at wrong hosts.
         found = indexOf.emplace(pair.second, int32_t(indexOf.size())).first;
         hostIndex->Append(pair.second);
      }
      vms->Append(pair.first);
      typeNames->Append(type);
      hosts->Append(found->second);
   }
   result->SetHostIndex(hostIndex.Get());
   result->SetVms(vms.Get());
   result->SetTypes(typeNames.Get());
   result->SetRecommendedHosts(hosts.Get());
   return result;
}

} // namespace Placement
} // namespace Ivex
