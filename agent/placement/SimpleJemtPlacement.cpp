/*
 * Chooses hosts for a group of Jemt VMs in up to four passes, each with looser rules than the one
 * before. VMs that can go to a preferred host are settled first. The rest try the failover hosts,
 * then their fault domain, then all compatible hosts, and up to there hosts that already run Jemt
 * VMs are avoided; the fourth pass turns to exactly those hosts. Each pass takes the VMs left in
 * remaining by the previous one, and what the last pass leaves goes to notPlaced. The passes share
 * one load table and one recommendation list.
 */
#include <set>
#include <unordered_map>

#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/placement/SimplePlacementEngine.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Placement {

using Lattix::Ref;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

bool SimplePlacementEngine::PlaceJemtGroup(InventoryVms& vms, const TypeMap& types,
                                           CompatibleHostMap& compatibleHosts, NotPlacedList& notPlaced,
                                           Recommendations& recommendations)
{
   if (vms.empty()) {
      PlaceLog(LOG_VERBOSE, "No Jemt Vms to place");
      return false;
   }
   PlaceLog(LOG_VERBOSE, "[jemt-ha] %1 Jemt Vms are to be powered on", int64_t(vms.size()));

   HostLoadTable loads;
   HostIdSet failoverHosts;
   std::unordered_map<std::string, HostIdSet> notPreferred;
   PrepareGroup(vms, types, true, loads, failoverHosts, notPreferred);
   Ref<PlacementServiceImpl> service = GetPlacementService();
   std::set<std::string> jemtHostList;
   Inventory::GetInventoryManager()->GetJemtVmHosts(jemtHostList);
   // Read once at the start, so the passes do not count hosts that receive a Jemt VM during this
   // run. The copy turns the ordered set into the set type used for host filtering.
   const HostIdSet jemtHosts(jemtHostList.begin(), jemtHostList.end());
   const bool haveJemtHosts = !jemtHosts.empty();
   std::string jemtText;
   for (const auto& host : jemtHostList) {
      jemtText += host + " , ";
   }
   PlaceLog(LOG_VERBOSE, "[jemt-ha] : Hosts that have Jemt Vms at the start of SPE : %1 %2",
            haveJemtHosts ? "true" : "false", jemtText);

   // Works on a copy, because pass 4 needs notPreferred without the Jemt hosts. Adding them in
   // place would rule out the very hosts that pass is meant to use.
   auto withJemtHosts = [&](const std::string& key) {
      HostIdSet avoid = notPreferred[key];
      avoid.insert(jemtHosts.begin(), jemtHosts.end());
      return avoid;
   };

   CompatibleHostMap candidates;
   // Maps placement keys back to VMs, since the entries in remaining name a VM by its key while
   // compatibleHosts is looked up by VM id.
   std::unordered_map<std::string, Ref<Inventory::Vm>> byKey;
   for (auto it = vms.begin(); it != vms.end();) {
      const Ref<Inventory::Vm>& vm = *it;
      std::string key = service->GetPlacementKey(*vm, types);
      const HostIdSet& compatible = compatibleHosts[vm->id];
      if (SettleByPreferredHost(*vm, key, compatible, notPreferred[key], recommendations, false)) {
         // Settled VMs leave the caller's list too, so the passes below do not place them a second
         // time.
         it = vms.erase(it);
         continue;
      }
      HostIdSet avoid = notPreferred[key];
      if (haveJemtHosts) {
         PlaceLog(LOG_VERBOSE, "[jemt-ha] SPE Pass 1: %1 host(s) are not preferred as they have Jemt VMs", jemtText);
         avoid = withJemtHosts(key);
      }
      ComputeCandidateHosts(failoverHosts, avoid, compatible, *vm, candidates);
      byKey[key] = vm;
      ++it;
   }
   // Every VM went to its preferred host, so there is nothing for the passes to do.
   if (vms.empty()) {
      return !recommendations.empty();
   }
   const int64_t count = int64_t(vms.size());

   NotPlacedList remaining;
   if (!failoverHosts.empty()) {
      PlaceLog(LOG_VERBOSE, "SPE Pass 1: respect host preference and %1 failover hosts", int64_t(failoverHosts.size()));
      // The last argument is true as long as another pass is certain or possible, and false in the
      // final one: pass 3 without Jemt hosts, pass 4 with them.
      RunChooseHosts(vms, candidates, types, loads, remaining, recommendations, true);
      if (remaining.empty()) {
         LATTIX_ASSERT(!recommendations.empty());
         PlaceLog(LOG_VERBOSE, "All VMs (%1) are processed in pass 1", count);
         return true;
      }
      if (!recommendations.empty()) {
         PlaceLog(LOG_TRIVIA, "[jemt-ha] SPE Pass 1:  Total Jemt VMs processed= %1 ", int64_t(recommendations.size()));
      }
   } else {
      // Without failover hosts pass 1 is skipped and all VMs are listed as remaining, the form the
      // later passes read. The invalid state fault is a placeholder that does not reach notPlaced,
      // as remaining is cleared and refilled before it is reported.
      for (const auto& vm : vms) {
         remaining.push_back(MakeNotPlaced(service->GetPlacementKey(*vm, types), types, NewInvalidState()));
      }
   }

   // Without this support, VMs left over from pass 1 go straight to pass 3.
   if (MultiFdSupport()) {
      PlaceLog(LOG_VERBOSE, "SPE Pass 2: respect fault domain hosts");
      InventoryVms passVms;
      for (const auto& entry : remaining) {
         const Ref<Inventory::Vm>& vm = byKey[entry->GetVm()];
         HostIdSet avoid = notPreferred[entry->GetVm()];
         if (haveJemtHosts) {
            PlaceLog(LOG_VERBOSE, "[jemt-ha] SPE Pass 2: %1 host(s) are not preferred as  they have Jemt VMs.",
                     jemtText);
            avoid = withJemtHosts(entry->GetVm());
         }
         HostIdSet domainHosts;
         FaultDomainHosts(entry->GetVm(), domainHosts);
         ComputeCandidateHosts(domainHosts, avoid, compatibleHosts[vm->id], *vm, candidates);
         passVms.push_back(vm);
      }
      // Cleared only after passVms has been built from it; afterwards it holds just the VMs this
      // pass could not place.
      remaining.clear();
      RunChooseHosts(passVms, candidates, types, loads, remaining, recommendations, true);
      if (remaining.empty()) {
         LATTIX_ASSERT(!recommendations.empty());
         PlaceLog(LOG_VERBOSE, "All Vms are placed (%1) in pass 2", count);
         return true;
      }
      if (!recommendations.empty()) {
         PlaceLog(LOG_VERBOSE, "[jemt-ha] SPE Pass 2:  Total Jemt VMs processed = %1 ",
                  int64_t(recommendations.size()));
      }
   }

   PlaceLog(LOG_VERBOSE, "Pass 3: use all compatible hosts - notPreferredHosts");
   InventoryVms passVms;
   for (const auto& entry : remaining) {
      const Ref<Inventory::Vm>& vm = byKey[entry->GetVm()];
      const HostIdSet& compatible = compatibleHosts[vm->id];
      HostIdSet avoid = notPreferred[entry->GetVm()];
      if (haveJemtHosts) {
         PlaceLog(LOG_VERBOSE, "[jemt-ha] Pass 3: %1 host(s) are not preferred asthey have Jemt VMs.", jemtText);
         avoid = withJemtHosts(entry->GetVm());
      }
      // The empty set means no failover or fault domain limit; compatibility and the hosts to
      // avoid still apply.
      ComputeCandidateHosts(HostIdSet(), avoid, compatible, *vm, candidates);
      // With Jemt hosts present a fourth pass can still help, so the check that may clear a VM's
      // history waits until then.
      if (!haveJemtHosts) {
         ClearHistoryIfStuck(compatible, vm->id, entry->GetVm(), candidates, false);
      }
      passVms.push_back(vm);
   }
   remaining.clear();
   RunChooseHosts(passVms, candidates, types, loads, remaining, recommendations, haveJemtHosts);
   if (!haveJemtHosts) {
      if (remaining.empty()) {
         LATTIX_ASSERT(!recommendations.empty());
         PlaceLog(LOG_VERBOSE, "All Vms are placed (%1) in pass 3", count);
      } else {
         notPlaced.insert(notPlaced.end(), remaining.begin(), remaining.end());
         PlaceLog(LOG_TRIVIA, "[jemt-ha] SPE Pass 3 : Not All Jemt Vms are placed (%1)", count);
      }
      return !recommendations.empty();
   }
   // Anything left here goes on to pass 4 and is not yet reported as not placed.
   if (remaining.empty()) {
      LATTIX_ASSERT(!recommendations.empty());
      return true;
   }

   PlaceLog(LOG_VERBOSE, "[jemt-ha] SPE Pass 4: Use Hosts having Jemt Vms - notPreferredHosts");
   passVms.clear();
   for (const auto& entry : remaining) {
      const Ref<Inventory::Vm>& vm = byKey[entry->GetVm()];
      const HostIdSet& compatible = compatibleHosts[vm->id];
      // Only the Jemt hosts are offered now, still without the VM's own not preferred hosts. If A
      // and B run Jemt VMs and B is not preferred, A is the one to consider.
      ComputeCandidateHosts(jemtHosts, notPreferred[entry->GetVm()], compatible, *vm, candidates);
      ClearHistoryIfStuck(compatible, vm->id, entry->GetVm(), candidates, true);
      passVms.push_back(vm);
   }
   remaining.clear();
   RunChooseHosts(passVms, candidates, types, loads, remaining, recommendations, false);
   if (remaining.empty()) {
      LATTIX_ASSERT(!recommendations.empty());
      PlaceLog(LOG_VERBOSE, "[jemt-ha] All Vms are placed (%1) in pass 4", count);
   } else {
      notPlaced.insert(notPlaced.end(), remaining.begin(), remaining.end());
      PlaceLog(LOG_VERBOSE, "[jemt-ha] SPE Pass 4 : Not All Jemt Vms are placed (%1)  at end of pass 4",
               int64_t(notPlaced.size()));
   }
   // True as soon as the list holds one recommendation, even if other VMs ended up in notPlaced;
   // the caller has to look at both lists.
   return !recommendations.empty();
}

} // namespace Placement
} // namespace Ivex
