#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/placement/PlacementDataSource.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/placement/SimplePlacementEngine.h"
#include "lattix/main/Exception.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/IdleClusterManager.h"

namespace OvoTest {

// A data source that answers the engines from fields the test fills.
class FixtureDataSource : public Ivex::Placement::PlacementDataSource {
public:
   Ivex::Placement::HostIdSet failoverHosts;
   // Placement key to the hosts where it failed before.
   std::unordered_map<std::string, Ivex::Placement::HostIdSet> failedHosts;
   Ivex::Cluster::ClusterConfigValues config;

   void GetInventorySnapshot(HostMap&, VmsByHost&, AgentVms&) override {}
   bool GetVm(const std::string&, Lattix::Ref<Ivex::Inventory::Vm>&, bool&) override { return false; }
   int32_t GetNumRequiredAgentVms() override { return 0; }
   void GetCompatibleHosts(const Ivex::Inventory::VmIdSet&, bool, Ivex::Placement::CompatibleHostMap&) override {}
   void GetRestartPriority(const std::string&, bool&, int32_t&) override {}
   int32_t GetFtSecondaryPriority() override { return 0; }
   void GetRestartPriorities(const std::set<std::string>&, std::map<std::string, bool>&,
                             std::map<std::string, int32_t>&) override
   {
   }
   int32_t GetReadyCondition(const std::string&) override { return 0; }
   bool IsVmReady(const std::string&) override { return true; }
   int32_t GetRestartPriorityTimeout(const std::string&) override { return 0; }
   int32_t GetPostReadyDelay(const std::string&) override { return 0; }
   void GetDependencies(const std::string&, std::vector<std::string>&) override {}
   void SetReadinessFlag(int32_t) override {}
   int32_t GetReadinessFlag() override { return 0; }
   void GetFailoverHosts(Ivex::Placement::HostIdSet& hosts) override { hosts = failoverHosts; }
   void GetVmsBeingPlaced(Ivex::Placement::PlacementManager::VmsBeingPlaced&) override {}
   void GetNotPreferredHosts(const std::set<std::string>& keys, const Ivex::Placement::TypeMap& types,
                             std::unordered_map<std::string, Ivex::Placement::HostIdSet>& out) override
   {
      for (const auto& key : keys) {
         auto found = failedHosts.find(key);
         if (found != failedHosts.end() && types.count(key) != 0) {
            out[key] = found->second;
         }
      }
   }
   void SetCallback(Callback&) override {}
   void GetConfigValues(Ivex::Cluster::ClusterConfigValues& out) override { out = config; }
};

// Host, VM and datastore tables the simple engine reads through the inventory interface.
class TableInventory : public Ivex::Inventory::InventoryManagerImpl {
public:
   std::vector<Lattix::Ref<Ivex::Inventory::Host>> hosts;
   std::map<std::string, Lattix::Ref<Ivex::Inventory::Vm>> vms;
   std::map<std::string, Lattix::Ref<Ivex::Inventory::Datastore>> datastores;
   std::set<std::string> jemtHosts;
   // Monitored VM to its pre-emptible partner; an empty partner: monitored, but no pair.
   std::map<std::string, std::string> preemptiblePartner;
   std::map<std::string, Ivex::Placement::HostIdSet> faultDomainHosts;

   void GetHosts(Ivex::Inventory::HostList& out) override { out = hosts; }
   void GetJemtVmHosts(std::set<std::string>& out) override { out.insert(jemtHosts.begin(), jemtHosts.end()); }
   bool IsMonitoredVm(const std::string& vmId) override { return preemptiblePartner.count(vmId) != 0; }
   std::string GetPreemptibleVm(const std::string& vmId) override
   {
      auto found = preemptiblePartner.find(vmId);
      return found == preemptiblePartner.end() ? std::string() : found->second;
   }
   bool GetVm(const std::string& vmId, Lattix::Ref<Ivex::Inventory::Vm>& vm) override
   {
      auto found = vms.find(vmId);
      if (found == vms.end()) {
         return false;
      }
      vm = found->second;
      return true;
   }
   bool GetDatastore(const std::string& id, Lattix::Ref<Ivex::Inventory::Datastore>& datastore) override
   {
      auto found = datastores.find(id);
      if (found == datastores.end()) {
         return false;
      }
      datastore = found->second;
      return true;
   }
   void GetFaultDomainHostsForVm(const std::string& vmId, Ivex::Placement::HostIdSet& out) override
   {
      auto found = faultDomainHosts.find(vmId);
      if (found != faultDomainHosts.end()) {
         out.insert(found->second.begin(), found->second.end());
      }
   }

protected:
   ~TableInventory() override = default;
};

// Placement keys are VM ids unless mapped; records the answer instead of
// ending a request; throws a framework exception on a chosen call for a VM.
class RecordingService : public Ivex::Placement::PlacementServiceImpl {
public:
   std::vector<Lattix::Ref<Ivex::PlacementUpdate>> updates;
   std::map<std::string, std::string> keys;
   // VM id to the number of the key lookup that throws (1 = the first).
   std::map<std::string, int32_t> throwOnCall;
   std::map<std::string, int32_t> calls;

   std::string GetPlacementKey(const Ivex::Inventory::Vm& vm, const Ivex::Placement::TypeMap&) override
   {
      int32_t call = ++calls[vm.id];
      auto armed = throwOnCall.find(vm.id);
      if (armed != throwOnCall.end() && armed->second == call) {
         throw Lattix::InvalidArgumentException("key lookup broke for " + vm.id);
      }
      auto found = keys.find(vm.id);
      return found == keys.end() ? vm.id : found->second;
   }
   void CompletePlacementRequest(const Lattix::Ref<Ivex::PlacementUpdate>& update) override
   {
      updates.push_back(update);
   }
};

// The real manager, but the engine's history and pre-emption questions are
// answered from tables where the test fills them, and the cluster options are the test's.
class TablePlacementManager : public Ivex::Placement::PlacementManagerImpl {
public:
   Ivex::Cluster::ClusterConfigValues config;
   // VMs whose record exists with no failover attempt.
   std::set<std::string> noAttempts;
   // VMs whose record ClearVmExecutionHistory finds; each call is kept in `cleared`.
   std::set<std::string> records;
   std::vector<std::string> cleared;
   std::function<void(const std::string&)> onClear;
   // Pre-emptible VM to the host its termination freed.
   std::map<std::string, std::string> terminationHosts;
   // Pre-emptible VMs whose terminations failed three times.
   std::set<std::string> exhausted;

   Ivex::Cluster::ClusterConfigValues GetConfigValues() override { return config; }
   bool ClearVmExecutionHistory(const std::string& vmId) override
   {
      cleared.push_back(vmId);
      if (onClear) {
         onClear(vmId);
      }
      return records.count(vmId) != 0 || PlacementManagerImpl::ClearVmExecutionHistory(vmId);
   }
   bool HasNoFailoverAttempts(const std::string& vmId) override
   {
      return noAttempts.count(vmId) != 0 || PlacementManagerImpl::HasNoFailoverAttempts(vmId);
   }
   std::string GetTerminationHost(const std::string& vmId) override
   {
      auto found = terminationHosts.find(vmId);
      return found != terminationHosts.end() ? found->second : PlacementManagerImpl::GetTerminationHost(vmId);
   }
   bool CanRetryTermination(const std::string& vmId) override
   {
      return exhausted.count(vmId) == 0 && PlacementManagerImpl::CanRetryTermination(vmId);
   }

protected:
   ~TablePlacementManager() override = default;
};

// A cluster manager that knows its own host id.
class NamedClusterManager : public IdleClusterManager {
public:
   std::string hostId;
   void GetHostId(std::string& out) override { out = hostId; }
};

// What one run of the simple engine answered.
struct SimpleEngineOutcome {
   // In answer order, placement key and host.
   std::vector<std::pair<std::string, std::string>> recommended;
   std::map<std::string, std::string> placed;
   std::vector<Lattix::Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   std::string log;

   // "preemptible", "insufficient", "invalid", "other"; "" when the key is not in the list.
   std::string FaultOf(const std::string& key) const
   {
      for (const auto& entry : notPlaced) {
         if (entry->GetVm() != key) {
            continue;
         }
         Plexo::MethodFault* fault = entry->GetFault();
         if (dynamic_cast<Zeb::Fault::InsufficientResourcesFault*>(fault) != nullptr) {
            return fault->GetMessage() == "HA preemptible VM present" ? "preemptible" : "insufficient";
         }
         return dynamic_cast<Zeb::Fault::InvalidState*>(fault) != nullptr ? "invalid" : "other";
      }
      return std::string();
   }
};

// The simple engine over table doubles: the real manager and service
// classes, an inventory of tables and a fixture data source.
class SimpleEngineFixture : public ::testing::Test {
public:
   static void SetUpTestSuite() { Inventory::StartInventoryProcess(); }

   void SetUp() override
   {
      previousInventory_ = Ivex::Inventory::GetInventoryManager();
      cluster_ = new NamedClusterManager();
      Ivex::Cluster::SetClusterManager(Lattix::Ref<Ivex::Cluster::ClusterManager>(cluster_.Get()));
      Reset();
   }

   void TearDown() override
   {
      Ivex::Placement::SetPlacementManager(nullptr);
      Ivex::Placement::SetPlacementService(nullptr);
      Ivex::Dakt::SetDaktVmReservationManager(nullptr);
      Ivex::Cluster::SetClusterManager(nullptr);
      Ivex::Inventory::SetInventoryManager(previousInventory_);
   }

   // Fresh doubles, engine and request (for each case of a table).
   void Reset()
   {
      inventory_ = new TableInventory();
      Ivex::Inventory::SetInventoryManager(inventory_);
      cluster_->hostId.clear();
      service_ = new RecordingService();
      Ivex::Placement::SetPlacementService(service_);
      manager_ = new TablePlacementManager();
      Ivex::Placement::SetPlacementManager(manager_);
      dataSource_ = new FixtureDataSource();
      engine_ = new Ivex::Placement::SimplePlacementEngine(dataSource_);
      info_ = new Ivex::Placement::PlacementRequestInfo();
      info_->requestId = 7;
   }

   // 4 cores of 2 GHz and 16 GiB: maxCpuLoadMHz 8000, maxMemLoadMB 16384.
   static Lattix::Ref<Ivex::Inventory::Host> MakeHost(const std::string& id, int64_t cpuLoadMHz,
                                                      int64_t unreservedCpu, int64_t unreservedMemMB)
   {
      Lattix::Ref<Ivex::Inventory::Host> host(new Ivex::Inventory::Host(id));
      host->numCpuCores = 4;
      host->cpuFrequencyHz = 2000000000;
      host->totalMemoryBytes = int64_t(16384) * 1048576;
      host->cpuLoadMHz = cpuLoadMHz;
      host->unreservedCpu = unreservedCpu;
      host->unreservedMem = unreservedMemMB * 1048576;
      return host;
   }

   // Hosts with room for anything, at the given CPU loads.
   void AddHosts(const std::map<std::string, int64_t>& cpuLoads)
   {
      for (const auto& entry : cpuLoads) {
         inventory_->hosts.push_back(MakeHost(entry.first, entry.second, 90000, 90000));
      }
   }

   // A VM of the group (the other VMs by default) with its compatible hosts, type "VmFailover".
   Lattix::Ref<Ivex::Inventory::Vm> AddVm(const std::string& id, int64_t cpuRes, int64_t memResMB,
                                          const std::set<std::string>& compatible,
                                          Ivex::Placement::InventoryVms* group = nullptr)
   {
      Lattix::Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm(id));
      vm->cpuRes = cpuRes;
      vm->memRes = memResMB;
      vm->configuredMemoryMB = 1024;
      vm->pmemFailoverEnabled = 0;
      (group ? *group : info_->otherVms).push_back(vm);
      (group == &info_->jemtVms ? info_->jemtCompatibleHosts : info_->compatibleHosts)[id] =
         Ivex::Placement::HostIdSet(compatible.begin(), compatible.end());
      info_->types[id] = "VmFailover";
      inventory_->vms[id] = vm;
      return vm;
   }

   // A pre-emptible partner of a monitored VM, in the inventory with that power state.
   void AddPartner(const std::string& monitored, const std::string& partner, int32_t powerState)
   {
      Lattix::Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm(partner));
      vm->powerState = powerState;
      inventory_->vms[partner] = vm;
      inventory_->preemptiblePartner[monitored] = partner;
   }

   void AddDatastore(const std::string& id, int32_t type, const std::set<std::string>& hosts)
   {
      Lattix::Ref<Ivex::Inventory::Datastore> datastore(new Ivex::Inventory::Datastore(id));
      datastore->datastoreType = type;
      datastore->hosts.insert(hosts.begin(), hosts.end());
      inventory_->datastores[id] = datastore;
   }

   // Runs the request and reads the one answer it gave.
   SimpleEngineOutcome Run()
   {
      SimpleEngineOutcome outcome;
      CapturedLog log;
      RaisedLogLevel trivia(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_TRIVIA);
      const size_t before = service_->updates.size();
      EXPECT_TRUE(engine_->PlaceVms(info_));
      outcome.log = log.Text();
      if (service_->updates.size() != before + 1) {
         ADD_FAILURE() << "expected one answer, got " << service_->updates.size() - before;
         return outcome;
      }
      const Lattix::Ref<Ivex::PlacementUpdate>& update = service_->updates.back();
      EXPECT_EQ(7, update->GetRequestId());
      EXPECT_EQ("RequestCompleted", update->GetRequestStatus());
      if (Ivex::SimpleHostRecommendation* recommendation = update->GetRecommendation()) {
         for (int32_t index = 0; index < recommendation->GetVms()->GetLength(); ++index) {
            const std::string& vm = recommendation->GetVms()->GetAt(index);
            const std::string host =
               recommendation->GetHostIndex()->GetAt(recommendation->GetRecommendedHosts()->GetAt(index));
            outcome.recommended.emplace_back(vm, host);
            outcome.placed[vm] = host;
            EXPECT_EQ(info_->types[vm], recommendation->GetTypes()->GetAt(index));
         }
      }
      for (int32_t index = 0; index < update->GetNotPlacedVms()->GetLength(); ++index) {
         Ivex::NotPlacedVmInfo* entry = update->GetNotPlacedVms()->GetAt(index);
         if (entry->GetVmStatus() == "VmCannotPlace" && entry->GetFault() != nullptr) {
            EXPECT_EQ(entry->GetFault(), entry->GetEventFault());
         }
         outcome.notPlaced.emplace_back(entry);
      }
      return outcome;
   }

   // Map form: VM key to recommended host, and the not-placed VMs by key.
   void Run(std::map<std::string, std::string>& placed,
            std::map<std::string, Lattix::Ref<Ivex::NotPlacedVmInfo>>& notPlaced)
   {
      SimpleEngineOutcome outcome = Run();
      placed = outcome.placed;
      for (const auto& entry : outcome.notPlaced) {
         EXPECT_EQ("VmCannotPlace", entry->GetVmStatus());
         notPlaced[entry->GetVm()] = entry;
      }
   }

   Lattix::Ref<Ivex::Inventory::InventoryManager> previousInventory_;
   Lattix::Ref<NamedClusterManager> cluster_;
   Lattix::Ref<TableInventory> inventory_;
   Lattix::Ref<RecordingService> service_;
   Lattix::Ref<TablePlacementManager> manager_;
   Lattix::Ref<FixtureDataSource> dataSource_;
   Lattix::Ref<Ivex::Placement::SimplePlacementEngine> engine_;
   Lattix::Ref<Ivex::Placement::PlacementRequestInfo> info_;
};

// Checks one case of a table: hosts by key ("A|B": one of them; "": not
// recommended), faults by key (SimpleEngineOutcome::FaultOf), log lines seen and not seen.
inline void ExpectOutcome(const SimpleEngineOutcome& outcome, const std::map<std::string, std::string>& placed,
                          const std::map<std::string, std::string>& faults, const std::vector<std::string>& logged,
                          const std::vector<std::string>& notLogged)
{
   for (const auto& entry : placed) {
      auto found = outcome.placed.find(entry.first);
      const std::string host = found == outcome.placed.end() ? std::string() : found->second;
      if (entry.second.find('|') != std::string::npos) {
         EXPECT_FALSE(host.empty()) << entry.first;
         EXPECT_NE(std::string::npos, ("|" + entry.second + "|").find("|" + host + "|")) << entry.first << " on "
                                                                                        << host;
      } else {
         EXPECT_EQ(entry.second, host) << entry.first;
      }
   }
   for (const auto& entry : faults) {
      EXPECT_EQ(entry.second, outcome.FaultOf(entry.first)) << entry.first;
   }
   for (const auto& line : logged) {
      EXPECT_NE(std::string::npos, outcome.log.find(line)) << "missing log: " << line;
   }
   for (const auto& line : notLogged) {
      EXPECT_EQ(std::string::npos, outcome.log.find(line)) << "unexpected log: " << line;
   }
}

} // namespace OvoTest
