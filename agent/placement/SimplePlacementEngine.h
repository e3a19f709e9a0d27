#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/placement/PlacementDataSource.h"
#include "agent/placement/PlacementEngine.h"
#include "agent/interfaces/PlacementRequestInfo.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Placement {

// The agent's own engine: one host per VM from the inventory's load figures,
// in passes over failover hosts, fault-domain hosts and all compatible hosts.
// No state between requests.
class SimplePlacementEngine : public PlacementEngineImpl {
public:
   // Per host, for the run of one group.
   struct HostLoad {
      double overallLoad = 0;
      int64_t unreservedCpuMHz = 0;
      int64_t unreservedMemBytes = 0;
      int64_t cpuFrequencyHz = 0;
      int32_t maxCpuLoadMHz = 0;
      int32_t maxMemLoadMB = 0;
   };
   using HostLoadTable = std::unordered_map<std::string, HostLoad>;
   // (placement key, host id), in the order they are made.
   using Recommendations = std::vector<std::pair<std::string, std::string>>;

   explicit SimplePlacementEngine(const Lattix::Ref<PlacementDataSource>& dataSource);

   bool SendPlacementRequest(const Lattix::Ref<Ivex::PlacementRequest>& request) override;
   // Always true; the answer has gone out when it returns.
   bool PlaceVms(const Lattix::Ref<PlacementRequestInfo>& info) override;
   void ProcessPlacementUpdate(const Lattix::Ref<Ivex::PlacementUpdate>& update) override;

   static HostLoad MakeHostLoad(const Inventory::Host& host);

private:
   bool PlaceGroup(InventoryVms& vms, const TypeMap& types, CompatibleHostMap& compatibleHosts,
                   NotPlacedList& notPlaced, Recommendations& recommendations);
   bool PlaceJemtGroup(InventoryVms& vms, const TypeMap& types, CompatibleHostMap& compatibleHosts,
                       NotPlacedList& notPlaced, Recommendations& recommendations);
   void ChooseHosts(const InventoryVms& vms, const CompatibleHostMap& candidateHosts, const TypeMap& types,
                    HostLoadTable& loads, NotPlacedList& remaining, Recommendations& recommendations,
                    bool oneVmPerHost);
   void ComputeCandidateHosts(const HostIdSet& preferred, const HostIdSet& notPreferred, const HostIdSet& compatible,
                              const Inventory::Vm& vm, CompatibleHostMap& candidateHosts);
   Lattix::Ref<Ivex::SimpleHostRecommendation> BuildRecommendation(const Recommendations& recommendations,
                                                                   const TypeMap& types);
   // jemt: the Jemt group's log texts.
   void BuildHostLoads(HostLoadTable& loads, bool jemt);
   // What every pass of a group starts from: the host loads, the failover hosts and
   // the hosts each placement key failed on before.
   void PrepareGroup(const InventoryVms& vms, const TypeMap& types, bool jemt, HostLoadTable& loads,
                     HostIdSet& failoverHosts, std::unordered_map<std::string, HostIdSet>& notPreferred);

   // Pre-pass rules of a group.
   // True: the VM is settled.
   bool HandlePreemptiblePair(const std::string& placementKey, const TypeMap& types, NotPlacedList& notPlaced,
                              Recommendations& recommendations, Lattix::Ref<Plexo::MethodFault>& preemptibleFault);
   // True: a host was found.
   bool FindPMemHost(const Inventory::Vm& vm, std::string& hostId);

   // Rule 1 of the pre-pass (pre-emptible fault of the group, then the pair).
   bool SettleByPreemption(const std::string& key, const TypeMap& types, NotPlacedList& notPlaced,
                           Recommendations& recommendations, Lattix::Ref<Plexo::MethodFault>& preemptibleFault);
   // The configured preferred host, then (withPMem) the persistent-memory host.
   bool SettleByPreferredHost(const Inventory::Vm& vm, const std::string& key, const HostIdSet& compatible,
                              const HostIdSet& notPreferred, Recommendations& recommendations, bool withPMem);
   // ChooseHosts; a Lattix::Exception clears the recommendations and reports the VMs InvalidState.
   void RunChooseHosts(const InventoryVms& vms, const CompatibleHostMap& candidates, const TypeMap& types,
                       HostLoadTable& loads, NotPlacedList& remaining, Recommendations& recommendations,
                       bool oneVmPerHost);
   bool MultiFdSupport();
   // The VM's fault-domain hosts, the local host under the inventory's key.
   void FaultDomainHosts(const std::string& key, HostIdSet& hosts);
   // No candidate left though compatible hosts exist: clear the history of
   // the VM's record, kept under its placement key.
   void ClearHistoryIfStuck(const HostIdSet& compatible, const std::string& vmId, const std::string& key,
                            const CompatibleHostMap& candidates, bool jemt);
   static Lattix::Ref<Ivex::NotPlacedVmInfo> MakeNotPlaced(const std::string& key, const TypeMap& types,
                                                           const Lattix::Ref<Plexo::MethodFault>& fault);
   static Lattix::Ref<Plexo::MethodFault> NewInsufficientResources();
   static Lattix::Ref<Plexo::MethodFault> NewInvalidState();

   Lattix::Ref<PlacementDataSource> dataSource;
};

} // namespace Placement
} // namespace Ivex
