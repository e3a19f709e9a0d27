// Request preparation: the file check of Lodex VMs on the host layer, the
// entry checks, priority tiers and the VMs an engine receives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalDatastoreSystem.h"
#include "agent/placement/FaultWithHostInfo.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementEngine.h"
#include "agent/placement/PlacementLog.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClock.h"
#include "tests/support/execution/RecordingPlacement.h"
#include "tests/support/standin/hal/FakeHost.h"
namespace {

using OvoStandin::Hal::FakeHost;
using Results = HalDatastoreSystem::AccessibilityResults;

// Shared start for the tests that have no service fixture; they create API data objects and
// faults, so each calls it first.
void StartTypes()
{
   OvoTest::CommonTestApp::Get();
   OvoTest::StartApiTypes();
}

// No fake host is installed, so the host layer can't answer. The check reports that by throwing
// and leaves the result reference empty.
TEST(PlacementFileAccessTest, WithoutHostAgentTheCheckThrows)
{
   StartTypes();
   Lattix::Ref<Results> results;
   EXPECT_THROW(HalDatastoreSystem::GetInstance().CheckVmFileAccessibility({"[] /ulmo/volumes/ds1/a/a.cfg"}, results),
                Plexo::Fault::HostCommunication::Exception);
   EXPECT_FALSE(results);
}

// Puts a fake host behind the host layer for one test. The host is told what to answer per path
// and counts the calls that reach it.
class PlacementFileAccessHostTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      StartTypes();
      const std::string volumes = temp_.Path() + "/volumes";
      // The directory has to exist before the fake host is given it as its volumes directory.
      ASSERT_EQ(0, mkdir(volumes.c_str(), 0755));
      FakeHost::Options options;
      options.volumesDirectory = volumes;
      host_.reset(new FakeHost(options));
      host_->Install();
   }

   // The host goes while temp_ still exists, so the directory it was given is there for its whole
   // life.
   void TearDown() override { host_.reset(); }

   OvoTest::TempDir temp_;
   std::unique_ptr<FakeHost> host_;
};

// Covers the three kinds of answer for a path, a refused call and the state after the host is
// gone.
TEST_F(PlacementFileAccessHostTest, AnswersPerPathAndRestoresTheDefault)
{
   const std::string open = "[] /ulmo/volumes/ds1/open/open.cfg";
   const std::string closed = "[] /ulmo/volumes/ds1/closed/closed.cfg";
   const std::string faulty = "[] /ulmo/volumes/ds1/faulty/faulty.cfg";
   // Paths without a setting of their own count as accessible, which is what the first path relies
   // on.
   host_->GetDatastoreSystem().SetAccessible(closed, false);
   host_->GetDatastoreSystem().SetFault(faulty, Zeb::Fault::CannotAccessVmConfig::Create());

   Lattix::Ref<Results> results;
   HalDatastoreSystem::GetInstance().CheckVmFileAccessibility({open, closed, faulty}, results);
   ASSERT_TRUE(results);
   ASSERT_EQ(3, results->GetLength());
   struct Expected {
      std::string path;
      bool accessible;
      bool fault;
   };
   // The path with a fault still says accessible, so a caller has to look at the error as well as
   // the flag.
   const std::vector<Expected> expected = {{open, true, false}, {closed, false, false}, {faulty, true, true}};
   // The answers come back in the order in which the paths were asked.
   for (int32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(expected[i].path);
      EXPECT_EQ(expected[i].path, results->GetAt(i)->GetVmId());
      EXPECT_EQ(expected[i].accessible, results->GetAt(i)->GetAccessible());
      EXPECT_EQ(expected[i].fault, results->GetAt(i)->IsSetError());
   }

   host_->GetDatastoreSystem().SetThrows(true);
   Lattix::Ref<Results> refused;
   EXPECT_THROW(HalDatastoreSystem::GetInstance().CheckVmFileAccessibility({open}, refused),
                Plexo::Fault::HostCommunication::Exception);
   // The call that threw is counted too: one answered and one refused make 2.
   EXPECT_EQ(2u, host_->GetDatastoreSystem().GetCalls().size());

   // Removing the host brings back the behaviour without a host agent, and the same call throws
   // again.
   host_.reset();
   EXPECT_THROW(HalDatastoreSystem::GetInstance().CheckVmFileAccessibility({open}, refused),
                Plexo::Fault::HostCommunication::Exception);
}

using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Ivex::Placement::CompatibleHostMap;
using Ivex::Placement::HostIdSet;
using Ivex::Placement::InventoryVms;
using Ivex::Placement::kMicrosPerSecond;
using Ivex::Placement::NotPlacedList;
using Ivex::Placement::PlacementDataSource;
using Ivex::Placement::PlacementRequestInfo;
using Ivex::Placement::TypeMap;
using Lattix::Ref;

// Answers from tables the test fills. A VM without a priority is at 3, without
// a time-out at 600 s, without a delay at 0 s; not ready unless listed.
class TableDataSource : public PlacementDataSource {
public:
   HostMap hosts;
   std::map<std::string, Ref<Vm>> vms;
   std::map<std::string, int32_t> priorities;
   CompatibleHostMap restartHosts;
   CompatibleHostMap migrationHosts;
   std::set<std::string> ready;
   std::map<std::string, int32_t> timeouts;
   std::map<std::string, int32_t> postDelays;
   std::map<std::string, std::vector<std::string>> dependencies;

   // Hands out the hosts alone; the maps of VMs by host and of agent VMs stay as the caller passed
   // them.
   void GetInventorySnapshot(HostMap& out, VmsByHost&, AgentVms&) override { out = hosts; }
   // A copy, as the inventory gives one.
   bool GetVm(const std::string& vmId, Ref<Vm>& vm, bool& isAgentVm) override
   {
      auto found = vms.find(vmId);
      // This source reports no VM as an agent VM; the tests mark agents through TableInventory.
      isAgentVm = false;
      if (found == vms.end()) {
         return false;
      }
      // The service can switch its copy to powered off without touching the table, which a test
      // checks afterwards.
      vm = new Vm(*found->second);
      return true;
   }
   int32_t GetNumRequiredAgentVms() override { return 0; }
   void GetCompatibleHosts(const Ivex::Inventory::VmIdSet& ids, bool restart, CompatibleHostMap& out) override
   {
      const CompatibleHostMap& table = restart ? restartHosts : migrationHosts;
      for (const std::string& id : ids) {
         auto found = table.find(id);
         // A VM that isn't in the table gets no entry in the output, rather than an entry with an
         // empty set.
         if (found != table.end()) {
            out[id] = found->second;
         }
      }
   }
   void GetRestartPriority(const std::string& vmId, bool& enabled, int32_t& priority) override
   {
      priority = priorities.count(vmId) ? priorities[vmId] : 3;
      // Priority 0 stands for a VM whose restart is disabled; each other value enables it.
      enabled = priority != 0;
   }
   // One above 5, the highest priority the tests give an ordinary VM, so FT entries form a tier of
   // their own.
   int32_t GetFtSecondaryPriority() override { return 6; }
   void GetRestartPriorities(const std::set<std::string>& vmIds, std::map<std::string, bool>& enabled,
                             std::map<std::string, int32_t>& out) override
   {
      for (const std::string& vmId : vmIds) {
         // Indexing the maps creates both entries first, and the call then fills them through the
         // references.
         GetRestartPriority(vmId, enabled[vmId], out[vmId]);
      }
   }
   // The condition is the same for each VM, so readiness in the tests depends on the ready set
   // alone.
   int32_t GetReadyCondition(const std::string&) override { return 1; }
   bool IsVmReady(const std::string& vmId) override { return ready.count(vmId) != 0; }
   int32_t GetRestartPriorityTimeout(const std::string& vmId) override
   {
      return timeouts.count(vmId) ? timeouts[vmId] : 600;
   }
   int32_t GetPostReadyDelay(const std::string& vmId) override { return postDelays.count(vmId) ? postDelays[vmId] : 0; }
   void GetDependencies(const std::string& vmId, std::vector<std::string>& out) override
   {
      auto found = dependencies.find(vmId);
      if (found != dependencies.end()) {
         // Adds to the output and keeps what the caller already had in it.
         out.insert(out.end(), found->second.begin(), found->second.end());
      }
   }
   // The tests use 1 to turn orchestration on and 0 to turn it off.
   void SetReadinessFlag(int32_t flag) override { readiness = flag; }
   int32_t GetReadinessFlag() override { return readiness; }
   void GetFailoverHosts(HostIdSet&) override {}
   void GetVmsBeingPlaced(Ivex::Placement::PlacementManager::VmsBeingPlaced&) override {}
   // Leaves the output untouched, so no host is marked as less preferred.
   void GetNotPreferredHosts(const std::set<std::string>&, const TypeMap&,
                             std::unordered_map<std::string, HostIdSet>&) override
   {
   }
   void SetCallback(Callback&) override {}
   void GetConfigValues(Ivex::Cluster::ClusterConfigValues&) override {}

   int32_t readiness = 0;
};

// Jemt, agent and Lodex answers from sets the test fills.
class TableInventory : public Ivex::Inventory::InventoryManagerImpl {
public:
   // These sets hold VM configuration paths, the same strings the requests use. The other
   // inventory functions keep the behaviour of the base class.
   std::set<std::string> jemtVms;
   std::set<std::string> agentVms;
   std::set<std::string> lodexVms;
   std::set<std::string> localLodexVms;
   std::set<std::string> remoteLodexVms;
   bool vrek = false;

   bool IsJemtVm(const std::string& vmId) override { return jemtVms.count(vmId) != 0; }
   bool GetAgentVmInfo(const std::string& vmId, std::string& info) override
   {
      // The text is what marks an agent: the function answers true exactly when it is not empty.
      info = agentVms.count(vmId) != 0 ? "agent" : "";
      return !info.empty();
   }
   // The lookup is for the full VM path and not for a datastore name, so a test decides for each
   // VM whether it counts as a Lodex VM.
   bool IsLodexDatastore(const std::string& path) override { return lodexVms.count(path) != 0; }
   bool IsLocalLodexDatastore(const std::string& path) override { return localLodexVms.count(path) != 0; }
   bool IsRemoteLodexDatastore(const std::string& path) override { return remoteLodexVms.count(path) != 0; }
   bool IsVrekEnabled() override { return vrek; }
   bool GetVm(const std::string& vmId, Ref<Vm>& vm) override
   {
      auto found = vms.find(vmId);
      if (found == vms.end()) {
         return false;
      }
      // Gives out the table's own object, unlike TableDataSource::GetVm. A test therefore can see
      // whether the service changed the inventory's VM.
      vm = found->second;
      return true;
   }
   std::map<std::string, Ref<Vm>> vms;

protected:
   // The protected destructor keeps tests from putting the object on the stack or deleting it; it
   // lives through references.
   ~TableInventory() override = default;
};

// Holds the cluster configuration the Lodex switch is read from.
class ConfigClusterManager : public OvoTest::IdleClusterManager {
public:
   // The reference is null until a test sets a configuration, which is how the case without one is
   // made.
   void GetClusterConfig(Ref<Ivex::ConfigInfoEx>& out) override { out = config; }
   Ref<Ivex::ConfigInfoEx> config;

protected:
   ~ConfigClusterManager() override = default;
};

// enabled: absent leaves the flag unset.
Ref<Ivex::ConfigInfoEx> MakeLodexConfig(std::optional<bool> enabled)
{
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   // The data object is created from its type name and its flag is set through the type's
   // property, so no generated class is needed for it here.
   auto* type = dynamic_cast<Plexo::DataObjectType*>(Plexo::TypeMap::GetType("zeb.lodex.cluster.ConfigInfo"));
   Ref<Plexo::Any> value;
   type->CreateInstance(value);
   // This is a plain pointer into the object that value holds, so value has to stay alive until
   // the configuration has been given it.
   auto* info = dynamic_cast<Plexo::DynamicData*>(value.Get());
   // Unset, false and true are three different inputs, as a plain bool couldn't tell an unset flag
   // from a disabled one.
   if (enabled) {
      type->FindProperty("enabled")->SetBool(info, *enabled);
   }
   config->SetLodexConfigInfo(info);
   return config;
}

// Records the resource faults the preparation reports.
class FaultRecordingPlacement : public OvoTest::RecordingPlacement {
public:
   void PostResourceEvents(const ResourceFaults& faults) override
   {
      // Reports come in while the service works through a request and the test reads them from its
      // own thread, so both sides take the lock.
      std::lock_guard<std::mutex> hold(faultLock);
      reported.push_back(faults);
   }
   std::vector<ResourceFaults> Reported()
   {
      std::lock_guard<std::mutex> hold(faultLock);
      // Returns a copy made under the lock, so a caller can walk through it while more reports
      // arrive.
      return reported;
   }

private:
   std::mutex faultLock;
   std::vector<ResourceFaults> reported;
};

// Registered as both engines: records each prepared request and the update the
// service completes it with, and refuses to place so that the service
// completes every request itself.
class RecordingEngine : public Ivex::Placement::PlacementEngineImpl {
public:
   bool SendPlacementRequest(const Ref<Ivex::PlacementRequest>&) override { return false; }
   void ProcessPlacementUpdate(const Ref<Ivex::PlacementUpdate>&) override {}
   bool PlaceVms(const Ref<PlacementRequestInfo>& info) override
   {
      std::lock_guard<std::mutex> hold(lock_);
      // The request is stored before the refusal is returned, so it can be read from Infos() once
      // the update for it has arrived.
      infos_.push_back(info);
      return false;
   }
   void NotifyPlacementUpdate(const Ref<Ivex::PlacementUpdate>& update) override
   {
      {
         // The inner scope frees the lock before waiting threads are woken, so they don't wake up
         // just to block on it.
         std::lock_guard<std::mutex> hold(lock_);
         updates_.push_back(update);
      }
      changed_.notify_all();
   }

   bool WaitForUpdates(size_t count)
   {
      std::unique_lock<std::mutex> hold(lock_);
      // The condition looks at the number of updates, so an update that came before the wait isn't
      // missed. The limit of 20 s turns a request that is never completed into a failed test
      // instead of a hang.
      return changed_.wait_for(hold, std::chrono::seconds(20), [&]() { return updates_.size() >= count; });
   }
   std::vector<Ref<PlacementRequestInfo>> Infos()
   {
      std::lock_guard<std::mutex> hold(lock_);
      // A copy again: the service may add to the list from its own thread after this returns.
      return infos_;
   }
   std::vector<Ref<Ivex::PlacementUpdate>> Updates()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return updates_;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<Ref<PlacementRequestInfo>> infos_;
   std::vector<Ref<Ivex::PlacementUpdate>> updates_;
};

} // namespace

namespace Ivex {
namespace Placement {

// Runs single preparation steps against a table data source, and reads the
// service's readiness state.
class PreparationProbe {
public:
   // The source is put straight into the service without Initialize, and no engine is registered,
   // so single steps run on the caller's thread.
   explicit PreparationProbe(const Lattix::Ref<PlacementDataSource>& source) : service(new PlacementServiceImpl)
   {
      service->dataSource = source;
   }

   void Collect(const Lattix::Ref<Ivex::PlacementRequest>& request, bool hostsAvailable)
   {
      // The results go into the probe's members, so a test reads them there after the call. The
      // empty set in the middle means that no VM waits for a pre-emption.
      service->CollectVmsToPlace(request, hostsAvailable, {}, notPlaced, agentVms, jemtVms, otherVms, types);
   }

   bool Validate(const std::string& path, const std::string& type, const std::set<std::string>& waiting,
                 Lattix::Ref<Plexo::MethodFault>& fault)
   {
      Lattix::Ref<Inventory::Vm> vm;
      // The VM that was found is dropped; the callers are after the verdict and the fault.
      return service->ValidateRequestEntry(path, type, waiting, vm, fault);
   }

   void Order(const std::unordered_set<std::string>& canceled, const std::set<std::string>& waiting)
   {
      // Works on otherVms and types, which a test fills beforehand, and changes them in place: VMs
      // that can't go on move to notPlaced.
      service->OrderByRestartPriority(types, canceled, otherVms, notPlaced, waiting);
   }

   // Static, and with the service as an argument, so that the service fixture can ask about its
   // own service without making a probe.
   static size_t RecordCount(PlacementServiceImpl& service) { return service.readinessRecords.size(); }

   // Waits until the service's request loop has returned.
   static bool WaitForIdleLoop(PlacementServiceImpl& service)
   {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (;;) {
         {
            // The lock is held for one look at the flag and released before the thread yields.
            // Keeping it would stop the request loop from taking the same lock in order to finish.
            YoxMutex::ScopedLock hold(service.requestLock.Get());
            if (!service.loopScheduled) {
               return true;
            }
         }
         // After 20 s the answer is false, so a loop that doesn't end shows up as a failed check.
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         std::this_thread::yield();
      }
   }

   Lattix::Ref<PlacementServiceImpl> service;
   NotPlacedList notPlaced;
   InventoryVms agentVms;
   InventoryVms jemtVms;
   InventoryVms otherVms;
   TypeMap types;
};

} // namespace Placement
} // namespace Ivex

namespace {

using Ivex::Placement::PreparationProbe;

Lattix::Ref<Ivex::PlacementRequest> MakeRequest(const std::vector<std::pair<std::string, std::string>>& entries)
{
   Lattix::Ref<Ivex::PlacementRequest> request(Ivex::PlacementRequest::Create());
   // Each request carries id 7, and Run checks that the update answers with the same number.
   request->SetRequestId(7);
   Lattix::Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> list(
      Plexo::DataArray<Ivex::PlacementRequestEntry>::Create());
   // Order and repeated paths are kept as given, since tests depend on both.
   for (const auto& [path, type] : entries) {
      Lattix::Ref<Ivex::PlacementRequestEntry> entry(Ivex::PlacementRequestEntry::Create());
      entry->SetVmCfgPath(path);
      entry->SetTypeField(type);
      list->Append(entry.Get());
   }
   request->SetEntries(list.Get());
   return request;
}

Lattix::Ref<Vm> MakeVm(const std::string& path, int32_t powerState)
{
   // The other fields keep what the constructor gives them; FT tests set role, state and pair on
   // the result.
   Lattix::Ref<Vm> vm(new Vm(path));
   vm->powerState = powerState;
   return vm;
}

Ref<Host> MakeHost(const std::string& id, int32_t state, bool maintenance)
{
   Ref<Host> host(new Host(id));
   // State and maintenance mode are set separately because a live host in maintenance isn't usable
   // either.
   host->state = state;
   host->inMaintenanceMode = maintenance;
   return host;
}

std::string FaultName(const Lattix::Ref<Ivex::NotPlacedVmInfo>& info)
{
   // Gives the full type name, so callers search it for the short name; an entry without a fault
   // gives an empty string.
   return info->GetFault() == nullptr ? std::string() : info->GetFault()->GetType()->GetName();
}

std::string FaultName(const Plexo::MethodFault* fault)
{
   return fault == nullptr ? std::string() : fault->GetType()->GetName();
}

std::vector<std::string> Ids(const InventoryVms& vms)
{
   // The order of the list is kept, because many tests check the order in which VMs reach the
   // engine.
   std::vector<std::string> ids;
   for (const Ref<Vm>& vm : vms) {
      ids.push_back(vm->GetId());
   }
   return ids;
}

// One not-placed entry as a line: "path status type fault".
std::string Describe(const Ivex::NotPlacedVmInfo* info)
{
   // "-" stands for no fault. Otherwise the part after the last dot is kept, so a name like
   // a.b.InvalidState becomes InvalidState.
   std::string fault = info->GetFault() == nullptr ? "-" : info->GetFault()->GetType()->GetName();
   const size_t dot = fault.rfind('.');
   if (dot != std::string::npos) {
      fault = fault.substr(dot + 1);
   }
   return info->GetVm() + " " + info->GetVmStatus() + " " + info->GetPlacementType() + " " + fault;
}

std::vector<std::string> Describe(const Ref<Ivex::PlacementUpdate>& update)
{
   std::vector<std::string> lines;
   Plexo::DataArray<Ivex::NotPlacedVmInfo>* entries = update->GetNotPlacedVms();
   // The null test comes before the length is read, so an update without a list gives no lines.
   for (int32_t i = 0; entries != nullptr && i < entries->GetLength(); ++i) {
      lines.push_back(Describe(entries->GetAt(i)));
   }
   return lines;
}

std::vector<std::string> Describe(const NotPlacedList& list)
{
   std::vector<std::string> lines;
   for (const Ref<Ivex::NotPlacedVmInfo>& info : list) {
      lines.push_back(Describe(info.Get()));
   }
   return lines;
}

// Copies into an ordered set, so hosts can be compared with an expected set whatever order
// HostIdSet keeps them in.
std::set<std::string> Sorted(const HostIdSet& hosts) { return std::set<std::string>(hosts.begin(), hosts.end()); }

// Six entries end in three ways: one is collected for placement, four are refused with a fault and
// the repeated path is dropped without an entry.
TEST(PlacementPreparationTest, EntriesAreCheckedOneByOne)
{
   StartTypes();
   Lattix::Ref<TableDataSource> source(new TableDataSource);
   source->vms["/v/off.cfg"] = MakeVm("/v/off.cfg", Ivex::Inventory::POWERED_OFF);
   source->vms["/v/on.cfg"] = MakeVm("/v/on.cfg", Ivex::Inventory::POWERED_ON);
   Lattix::Ref<Vm> primary = MakeVm("/v/ft.cfg", Ivex::Inventory::POWERED_ON);
   primary->ftRole = Ivex::Inventory::FT_PRIMARY;
   // With state 2 the primary isn't accepted for a secondary restart; the entry tests below show
   // that 3 is.
   primary->ftState = 2;
   source->vms["/v/ft.cfg"] = primary;
   source->vms["/v/off2.cfg"] = MakeVm("/v/off2.cfg", Ivex::Inventory::POWERED_OFF);
   // Priority 0 disables the restart. The request entry itself is in order, which is why its
   // status is VmCannotPlace and not InvalidRequest.
   source->priorities["/v/off2.cfg"] = 0;

   PreparationProbe probe(source.Get());
   probe.Collect(MakeRequest({{"/v/off.cfg", "VmFailover"},
                              {"/v/off.cfg", "VmFailover"},
                              {"/v/missing.cfg", "VmFailover"},
                              {"/v/on.cfg", "VmFailover"},
                              {"/v/ft.cfg", "FtRestartSecondary"},
                              {"/v/off2.cfg", "VmFailover"}}),
                 true);

   ASSERT_EQ(1u, probe.otherVms.size());
   EXPECT_EQ("/v/off.cfg", probe.otherVms[0]->GetId());
   struct Expected {
      std::string path;
      std::string status;
      std::string fault;
   };
   const std::vector<Expected> expected = {
      {"/v/missing.cfg", "InvalidRequest", "ManagedObjectNotFound"},
      {"/v/on.cfg", "InvalidRequest", "InvalidPowerState"},
      {"/v/ft.cfg", "InvalidRequest", "InvalidState"},
      {"/v/off2.cfg", "VmCannotPlace", "InvalidState"},
   };
   // Four refusals for six entries: the second /v/off.cfg leaves no trace here.
   ASSERT_EQ(expected.size(), probe.notPlaced.size());
   auto info = probe.notPlaced.begin();
   // The list is walked in step with the expectations, so the refusals also have to come in
   // request order.
   for (const Expected& want : expected) {
      SCOPED_TRACE(want.path);
      EXPECT_EQ(want.path, (*info)->GetVm());
      EXPECT_EQ(want.status, (*info)->GetVmStatus());
      EXPECT_NE(std::string::npos, FaultName(*info).find(want.fault));
      ++info;
   }
}

// /v/b.cfg isn't in the table, yet it gets the same InvalidState as /v/a.cfg. Without hosts the
// entries are refused before it matters whether the VM is known.
TEST(PlacementPreparationTest, WithoutLiveHostsEveryEntryCannotBePlaced)
{
   StartTypes();
   Lattix::Ref<TableDataSource> source(new TableDataSource);
   source->vms["/v/a.cfg"] = MakeVm("/v/a.cfg", Ivex::Inventory::POWERED_OFF);
   PreparationProbe probe(source.Get());
   probe.Collect(MakeRequest({{"/v/a.cfg", "VmFailover"}, {"/v/b.cfg", "VmFailover"}}), false);
   EXPECT_TRUE(probe.otherVms.empty());
   ASSERT_EQ(2u, probe.notPlaced.size());
   for (const auto& info : probe.notPlaced) {
      EXPECT_EQ("VmCannotPlace", info->GetVmStatus());
      EXPECT_NE(std::string::npos, FaultName(info).find("InvalidState"));
   }
}

TEST(PlacementPreparationTest, ValidateRequestEntryFaults)
{
   StartTypes();
   Lattix::Ref<TableDataSource> source(new TableDataSource);
   // Each FT VM made with this breaks one condition of a secondary restart, and /v/good.cfg meets
   // them all.
   auto addFt = [&](const std::string& path, int32_t role, int32_t state, std::optional<std::string> pair,
                    int32_t power) {
      Lattix::Ref<Vm> vm = MakeVm(path, power);
      vm->ftRole = role;
      vm->ftState = state;
      vm->ftPair = pair;
      source->vms[path] = vm;
   };
   source->vms["/v/on.cfg"] = MakeVm("/v/on.cfg", Ivex::Inventory::POWERED_ON);
   source->vms["/v/off.cfg"] = MakeVm("/v/off.cfg", Ivex::Inventory::POWERED_OFF);
   source->vms["/v/wait.cfg"] = MakeVm("/v/wait.cfg", Ivex::Inventory::POWERED_OFF);
   const int32_t on = Ivex::Inventory::POWERED_ON;
   // State and pair are right here; it is the role of a secondary that makes the entry invalid.
   addFt("/v/second.cfg", Ivex::Inventory::FT_SECONDARY, 3, std::string("/v/p.cfg"), on);
   addFt("/v/state2.cfg", Ivex::Inventory::FT_PRIMARY, 2, std::string("/v/s.cfg"), on);
   // An unset pair and, on the next line, a VM paired with itself are both refused, as neither
   // names a second VM.
   addFt("/v/unpaired.cfg", Ivex::Inventory::FT_PRIMARY, 3, std::nullopt, on);
   addFt("/v/self.cfg", Ivex::Inventory::FT_PRIMARY, 3, std::string("/v/self.cfg"), on);
   addFt("/v/down.cfg", Ivex::Inventory::FT_PRIMARY, 3, std::string("/v/s.cfg"), Ivex::Inventory::POWERED_OFF);
   addFt("/v/good.cfg", Ivex::Inventory::FT_PRIMARY, 3, std::string("/v/s.cfg"), on);

   struct Case {
      std::string path;
      std::string type;
      bool valid;
      std::string fault;
      std::string line;
   };
   // /v/on.cfg appears twice on purpose of the type: a VM that is on can't be failed over, but its
   // reservation is valid. The pair shows that the power check depends on the request type.
   const std::vector<Case> cases = {
      {"/v/missing.cfg", "VmFailover", false, "ManagedObjectNotFound", "Vm /v/missing.cfg is not in inventory"},
      {"/v/on.cfg", "VmFailover", false, "InvalidPowerState",
       "Vm /v/on.cfg to be failed over but is already on or has a pending execution - won't place"},
      {"/v/on.cfg", "VmReservation", true, "", "Request type VmReservation is valid for Vm /v/on.cfg"},
      {"/v/second.cfg", "FtRestartSecondary", false, "InvalidState",
       "Vm /v/second.cfg is to restart secondary but it is not a needSecondary primary: ftState = 3"},
      {"/v/state2.cfg", "FtRestartSecondary", false, "InvalidState",
       "Vm /v/state2.cfg is to restart secondary but it is not a needSecondary primary: ftState = 2"},
      {"/v/unpaired.cfg", "FtRestartSecondary", false, "InvalidState",
       "Vm /v/unpaired.cfg is to restart secondary but its pair config <unset> is not correct"},
      {"/v/self.cfg", "FtRestartSecondary", false, "InvalidState",
       "Vm /v/self.cfg is to restart secondary but its pair config /v/self.cfg is not correct"},
      {"/v/down.cfg", "FtRestartSecondary", false, "InvalidPowerState",
       "Vm /v/down.cfg is to restart secondary but it is not powered on"},
      {"/v/good.cfg", "FtRestartSecondary", true, "", "Request type FtRestartSecondary is valid for Vm /v/good.cfg"},
      {"/v/wait.cfg", "VmFailover", false, "InvalidState",
       "VM is waiting for preemption, blocking its placement; VM: /v/wait.cfg"},
      {"/v/off.cfg", "VmFailover", true, "", "Request type VmFailover is valid for Vm /v/off.cfg"},
   };
   // Raised so that the lines for valid entries reach the captured log as well as those for
   // refusals.
   OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_TRIVIA);
   PreparationProbe probe(source.Get());
   for (const Case& c : cases) {
      SCOPED_TRACE(c.path + " " + c.type);
      OvoTest::CapturedLog log;
      // The fault starts empty for each case, so a valid entry can be checked for leaving it that
      // way.
      Lattix::Ref<Plexo::MethodFault> fault;
      // The waiting set is the same in each call and affects /v/wait.cfg alone; /v/off.cfg has the
      // same power state and passes.
      EXPECT_EQ(c.valid, probe.Validate(c.path, c.type, {"/v/wait.cfg"}, fault));
      if (c.valid) {
         EXPECT_FALSE(fault);
      } else {
         EXPECT_NE(std::string::npos, FaultName(fault.Get()).find(c.fault)) << FaultName(fault.Get());
      }
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
   }
}

// Reservation entries keep their place, VMs whose reservation was cancelled
// follow in path order, restart-disabled VMs are not placed, FT entries go to
// tier 6.
TEST(PlacementPreparationTest, OrderFollowsRestartPriority)
{
   StartTypes();
   Lattix::Ref<TableDataSource> source(new TableDataSource);
   PreparationProbe probe(source.Get());
   const std::vector<std::pair<std::string, std::string>> entries = {
      {"/v/c2.cfg", "VmFailover"}, {"/v/ft.cfg", "FtRestartSecondary"}, {"/v/r.cfg", "VmReservation"},
      {"/v/c1.cfg", "VmFailover"}, {"/v/low.cfg", "VmFailover"},        {"/v/n.cfg", "VmFailover"},
      {"/v/off.cfg", "VmFailover"}, {"/v/top.cfg", "VmFailover"}};
   for (const auto& [path, type] : entries) {
      // The vector keeps the request order, which matters below for entries that share a tier.
      probe.otherVms.push_back(MakeVm(path, Ivex::Inventory::POWERED_OFF));
      probe.types[path] = type;
   }
   // Only some paths get a priority; the source puts the others at 3.
   source->priorities["/v/low.cfg"] = 1;
   source->priorities["/v/off.cfg"] = 0;
   source->priorities["/v/top.cfg"] = 5;
   // A priority of 1 would put this VM next to /v/low.cfg. It ends last all the same, as the tier
   // of an FT entry comes from GetFtSecondaryPriority.
   source->priorities["/v/ft.cfg"] = 1;
   // /v/r.cfg is named as cancelled as well, but being a reservation entry it isn't moved behind
   // the others.
   probe.Order({"/v/c2.cfg", "/v/c1.cfg", "/v/r.cfg"}, {});

   // Tier 1 is low; tier 3 is r and n in request order, followed by the cancelled c1 and c2 by
   // path; tier 5 is top and tier 6 is ft.
   const std::vector<std::string> order = {"/v/low.cfg", "/v/r.cfg", "/v/n.cfg", "/v/c1.cfg",
                                           "/v/c2.cfg",  "/v/top.cfg", "/v/ft.cfg"};
   EXPECT_EQ(order, Ids(probe.otherVms));
   // The VM with priority 0 leaves the list and turns up here with a fault.
   EXPECT_EQ(std::vector<std::string>{"/v/off.cfg VmCannotPlace VmFailover InvalidState"},
             Describe(probe.notPlaced));
   // Orchestration is off in this source, so no readiness record may be left behind.
   EXPECT_EQ(0u, PreparationProbe::RecordCount(*probe.service));
}

// A VM waiting for its pre-emptible VM holds the tiers below its own; an
// agent VM's priority 7 counts as 5. Without orchestration and without
// waiters nothing is held and no record is made.
TEST(PlacementPreparationTest, WaitingVmsHoldLowerTiers)
{
   StartTypes();
   struct Case {
      const char* name;
      std::set<std::string> waiting;
      std::vector<std::string> placed;
      std::vector<std::string> held;
      std::vector<std::string> lines;
   };
   // A waiter at 3 lets tiers 5, 4 and 3 go and holds tier 1: its own tier isn't held, just those
   // below. The agent's 7 counts as 5, so tier 5 goes and 4, 3 and 1 are held.
   const std::vector<Case> cases = {
      {"nobody waits", {}, {"/v/p1.cfg", "/v/p3.cfg", "/v/p4.cfg", "/v/p5.cfg"}, {}, {}},
      {"a priority 3 VM waits",
       {"/v/w3.cfg"},
       {"/v/p3.cfg", "/v/p4.cfg", "/v/p5.cfg"},
       {"/v/p1.cfg"},
       {"VM waiting for their preemptive VM to terminate; VM: /v/w3.cfg, priority: 3", "Priority tier 4 is ready",
        "Priority tier 3 is not ready"}},
      {"an agent VM waits",
       {"/v/agent.cfg"},
       {"/v/p5.cfg"},
       {"/v/p4.cfg", "/v/p3.cfg", "/v/p1.cfg"},
       {"VM waiting for their preemptive VM to terminate; VM: /v/agent.cfg, priority: 7",
        "Priority tier 5 is not ready"}},
   };
   // Lines about the tiers are written at this level, so it has to be raised before the cases run.
   OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_VERBOSE);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      // Source and probe are new for each case, because Order changes the probe's lists.
      Lattix::Ref<TableDataSource> source(new TableDataSource);
      source->priorities = {{"/v/p1.cfg", 1}, {"/v/p3.cfg", 3},  {"/v/p4.cfg", 4},
                            {"/v/p5.cfg", 5}, {"/v/w3.cfg", 3}, {"/v/agent.cfg", 7}};
      PreparationProbe probe(source.Get());
      // The VMs go in from the highest priority to the lowest, while the placed list comes out
      // from low to high, so the order seen is the work of Order.
      for (const char* path : {"/v/p5.cfg", "/v/p4.cfg", "/v/p3.cfg", "/v/p1.cfg"}) {
         probe.otherVms.push_back(MakeVm(path, Ivex::Inventory::POWERED_OFF));
         probe.types[path] = "VmFailover";
      }
      probe.Order({}, c.waiting);
      EXPECT_EQ(c.placed, Ids(probe.otherVms));
      std::vector<std::string> held;
      for (const std::string& line : Describe(probe.notPlaced)) {
         EXPECT_NE(std::string::npos, line.find(" WaitingForDependencies VmFailover InvalidState")) << line;
         // The line begins with the path, so the text up to the first blank is the path of the
         // held VM.
         held.push_back(line.substr(0, line.find(' ')));
      }
      // Held VMs are listed from the higher tier down, the opposite direction to the placed list.
      EXPECT_EQ(c.held, held);
      // Holding tiers for a waiting VM works without readiness records.
      EXPECT_EQ(0u, PreparationProbe::RecordCount(*probe.service));
      for (const std::string& line : c.lines) {
         EXPECT_NE(std::string::npos, log.Text().find(line)) << line;
      }
   }
}

// A service with a recording engine as both engines, over table data source,
// inventory and cluster manager; requests run on the service's request loop.
class PlacementPreparationServiceTest : public ::testing::Test {
protected:
   // Runs once for the whole suite; the per-test state is made in SetUp.
   static void SetUpTestSuite() { OvoTest::Inventory::StartInventoryProcess(); }

   void SetUp() override
   {
      clock_.reset(new OvoTest::TestClock);
      // A fixed start keeps the time steps exact, as the tests compare against delays to the
      // second.
      clock_->SetUtcTimeMicros(1700000000 * kMicrosPerSecond);
      inventory_ = new TableInventory;
      // The inventory and cluster managers are global. They are installed before the service is
      // made, so its requests find the tables and not some other manager.
      Ivex::Inventory::SetInventoryManager(Ref<Ivex::Inventory::InventoryManager>(inventory_.Get()));
      cluster_ = new ConfigClusterManager;
      Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>(cluster_.Get()));
      source_ = new TableDataSource;
      service_ = new Ivex::Placement::PlacementServiceImpl;
      service_->Initialize(Ref<PlacementDataSource>(source_.Get()));
      engine_ = new RecordingEngine;
      service_->RegisterPlacementEngine(Ref<Ivex::Placement::PlacementEngine>(engine_.Get()), true, true);
   }

   void TearDown() override
   {
      // The loop has to be idle before anything is taken away: a request still being worked on
      // could use the host, the managers or the clock that go next.
      EXPECT_TRUE(PreparationProbe::WaitForIdleLoop(*service_));
      host_.reset();
      Ivex::Placement::SetPlacementManager(nullptr);
      Ivex::Dakt::SetDaktVmReservationManager(nullptr);
      Ivex::Cluster::SetClusterManager(nullptr);
      Ivex::Inventory::SetInventoryManager(Ref<Ivex::Inventory::InventoryManager>());
      clock_.reset();
   }

   // Sends the request and answers the update the service completed it with.
   Ref<Ivex::PlacementUpdate> Run(const std::vector<std::pair<std::string, std::string>>& entries)
   {
      // The count taken before sending is also the index of the update this request will add.
      const size_t before = engine_->Updates().size();
      // Waits out the loop of the request before, so that two requests of one test don't overlap.
      EXPECT_TRUE(PreparationProbe::WaitForIdleLoop(*service_));
      service_->SetPlacementRequest(MakeRequest(entries));
      if (!engine_->WaitForUpdates(before + 1)) {
         ADD_FAILURE() << "the request was not completed";
         // The failure is already recorded; an empty update gives the caller an object to go on
         // with instead of a null reference.
         return Ref<Ivex::PlacementUpdate>(Ivex::PlacementUpdate::Create());
      }
      Ref<Ivex::PlacementUpdate> update = engine_->Updates()[before];
      EXPECT_EQ(7, update->GetRequestId());
      // A request is expected to complete even when none of its VMs could be placed.
      EXPECT_EQ("RequestCompleted", update->GetRequestStatus());
      return update;
   }

   void AddVm(const std::string& path, int32_t priority = 3, int32_t power = Ivex::Inventory::POWERED_OFF)
   {
      // Adding a path again replaces its VM and its priority. The inventory table isn't filled, so
      // a test that needs the VM there adds it itself.
      source_->vms[path] = MakeVm(path, power);
      source_->priorities[path] = priority;
   }

   void AddLiveHosts(const std::vector<std::string>& ids)
   {
      for (const std::string& id : ids) {
         // Live and not in maintenance, which is what makes a host usable for a request.
         source_->hosts[id] = MakeHost(id, Ivex::Inventory::SLAVE_LIVE, false);
      }
   }

   void InstallHost()
   {
      const std::string volumes = temp_.Path() + "/volumes";
      // The directory is created here, so a second call within one test would fail at this check.
      ASSERT_EQ(0, mkdir(volumes.c_str(), 0755));
      OvoStandin::Hal::FakeHost::Options options;
      options.volumesDirectory = volumes;
      host_.reset(new OvoStandin::Hal::FakeHost(options));
      host_->Install();
   }

   // The clock is held by pointer so that TearDown can end it after the managers have been
   // removed.
   std::unique_ptr<OvoTest::TestClock> clock_;
   Ref<TableInventory> inventory_;
   Ref<ConfigClusterManager> cluster_;
   Ref<TableDataSource> source_;
   Ref<Ivex::Placement::PlacementServiceImpl> service_;
   Ref<RecordingEngine> engine_;
   OvoTest::TempDir temp_;
   std::unique_ptr<OvoStandin::Hal::FakeHost> host_;
};

// Without a usable host every entry is refused at once and no engine is asked;
// a repeated path leaves no trace either way.
TEST_F(PlacementPreparationServiceTest, WithoutLiveHostsTheRequestCompletesWithoutAnEngine)
{
   AddVm("/v/a.cfg");
   // A reservation entry may name a VM that is on, so this one passes once a host is usable.
   AddVm("/v/b.cfg", 3, Ivex::Inventory::POWERED_ON);
   struct Case {
      const char* name;
      std::vector<Ref<Host>> hosts;
      bool placed;
   };
   // A host has to be live and out of maintenance to count. In the last case h1 is in maintenance,
   // so it is h2, with state 0, that makes the request go through.
   const std::vector<Case> cases = {
      {"no host", {}, false},
      {"dead and partitioned hosts",
       {MakeHost("h1", Ivex::Inventory::SLAVE_DEAD, false), MakeHost("h2", Ivex::Inventory::SLAVE_PARTITIONED, false)},
       false},
      {"live hosts in maintenance", {MakeHost("h1", Ivex::Inventory::SLAVE_LIVE, true)}, false},
      {"one live host", {MakeHost("h1", Ivex::Inventory::SLAVE_LIVE, true), MakeHost("h2", 0, false)}, true},
   };
   // Counts the requests that reached the engine over all cases; a refused request has to leave it
   // unchanged.
   size_t infos = 0;
   OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_TRIVIA);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      source_->hosts.clear();
      for (const Ref<Host>& host : c.hosts) {
         source_->hosts[host->GetId()] = host;
      }
      // /v/a.cfg comes twice with different types. The first entry wins, as the type checked below
      // is VmFailover.
      Ref<Ivex::PlacementUpdate> update = Run({{"/v/a.cfg", "VmFailover"},
                                               {"/v/b.cfg", "VmReservation"},
                                               {"/v/a.cfg", "VmReservation"},
                                               {"/v/gone.cfg", "VmFailover"}});
      if (!c.placed) {
         EXPECT_EQ(infos, engine_->Infos().size());
         // /v/gone.cfg gets InvalidState here and ManagedObjectNotFound in the last case, so the
         // lookup decides its fault just when there is a usable host.
         EXPECT_EQ((std::vector<std::string>{"/v/a.cfg VmCannotPlace VmFailover InvalidState",
                                             "/v/b.cfg VmCannotPlace VmReservation InvalidState",
                                             "/v/gone.cfg VmCannotPlace VmFailover InvalidState"}),
                   Describe(update));
         EXPECT_NE(std::string::npos, log.Text().find("[jemt-ha] No Vms to place"));
         continue;
      }
      ASSERT_EQ(++infos, engine_->Infos().size());
      Ref<PlacementRequestInfo> info = engine_->Infos().back();
      EXPECT_EQ((std::vector<std::string>{"/v/a.cfg", "/v/b.cfg"}), Ids(info->otherVms));
      EXPECT_EQ("VmFailover", info->types["/v/a.cfg"]);
      EXPECT_EQ(std::vector<std::string>{"/v/gone.cfg InvalidRequest VmFailover ManagedObjectNotFound"},
                Describe(update));
      // The refusals found during preparation also travel with the request, so the engine sees the
      // same list the update ends with.
      EXPECT_EQ(std::vector<std::string>{"/v/gone.cfg InvalidRequest VmFailover ManagedObjectNotFound"},
                Describe(info->notPlacedVms));
   }
}

// Groups, types, live hosts and both compatible-host maps as the engine gets
// them; a running VM of a reservation entry goes as powered off.
TEST_F(PlacementPreparationServiceTest, TheEngineGetsGroupsHostsAndTypes)
{
   AddLiveHosts({"h1", "h2"});
   // The dead host appears in several compatible-host sets below and has to be taken out of each.
   source_->hosts["h3"] = MakeHost("h3", Ivex::Inventory::SLAVE_DEAD, false);
   AddVm("/v/agent.cfg", 3);
   AddVm("/v/jemt.cfg", 3);
   AddVm("/v/high.cfg", 5);
   AddVm("/v/mid.cfg", 3);
   AddVm("/v/res.cfg", 3, Ivex::Inventory::POWERED_ON);
   AddVm("/v/low.cfg", 1);
   inventory_->agentVms = {"/v/agent.cfg"};
   inventory_->jemtVms = {"/v/jemt.cfg"};
   // Restart compatibility applies, as no entry here is for an FT secondary. For /v/agent.cfg the
   // set {h1, h3} comes down to {h1}, and for /v/high.cfg nothing is left.
   source_->restartHosts = {{"/v/agent.cfg", {"h1", "h3"}}, {"/v/jemt.cfg", {"h2"}}, {"/v/high.cfg", {"h3"}},
                            {"/v/mid.cfg", {"h1"}},         {"/v/res.cfg", {"h2"}},  {"/v/low.cfg", {"h1", "h2", "h3"}}};

   OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_TRIVIA);
   OvoTest::CapturedLog log;
   Ref<Ivex::PlacementUpdate> update = Run({{"/v/high.cfg", "VmFailover"},
                                            {"/v/agent.cfg", "VmFailover"},
                                            {"/v/res.cfg", "VmReservation"},
                                            {"/v/mid.cfg", "VmFailover"},
                                            {"/v/jemt.cfg", "VmFailover"},
                                            {"/v/low.cfg", "VmFailover"}});
   ASSERT_EQ(1u, engine_->Infos().size());
   Ref<PlacementRequestInfo> info = engine_->Infos()[0];
   EXPECT_EQ(7, info->requestId);
   EXPECT_EQ(std::vector<std::string>{"/v/agent.cfg"}, Ids(info->agentVms));
   EXPECT_EQ(std::vector<std::string>{"/v/jemt.cfg"}, Ids(info->jemtVms));
   // Sorted from low priority to high: 1, then the two VMs at 3 in request order, then 5. The
   // agent and JEMT VMs aren't in this list even though they have a priority.
   EXPECT_EQ((std::vector<std::string>{"/v/low.cfg", "/v/res.cfg", "/v/mid.cfg", "/v/high.cfg"}),
             Ids(info->otherVms));
   // The types cover all six VMs, whichever group a VM went to.
   EXPECT_EQ(6u, info->types.size());
   EXPECT_EQ("VmReservation", info->types["/v/res.cfg"]);
   EXPECT_EQ((std::set<std::string>{"h1", "h2"}), [&]() {
      std::set<std::string> ids;
      for (const auto& entry : info->liveHosts) {
         ids.insert(entry.first);
      }
      return ids;
   }());
   // /v/high.cfg has no entry at all, since its one compatible host is dead. The JEMT VM is
   // missing here because its hosts are in a map of their own.
   const std::map<std::string, std::set<std::string>> compatible = {
      {"/v/agent.cfg", {"h1"}}, {"/v/mid.cfg", {"h1"}}, {"/v/res.cfg", {"h2"}}, {"/v/low.cfg", {"h1", "h2"}}};
   std::map<std::string, std::set<std::string>> got;
   for (const auto& [vm, hosts] : info->compatibleHosts) {
      got[vm] = Sorted(hosts);
   }
   EXPECT_EQ(compatible, got);
   ASSERT_EQ(1u, info->jemtCompatibleHosts.size());
   EXPECT_EQ(std::set<std::string>{"h2"}, Sorted(info->jemtCompatibleHosts["/v/jemt.cfg"]));
   // Index 1 is /v/res.cfg. The engine sees it as off, while the source's VM on the next line is
   // still on, so the change was made to a copy.
   EXPECT_EQ(Ivex::Inventory::POWERED_OFF, info->otherVms[1]->powerState);
   EXPECT_EQ(Ivex::Inventory::POWERED_ON, source_->vms["/v/res.cfg"]->powerState);
   EXPECT_TRUE(info->notPlacedVms.empty());
   EXPECT_TRUE(Describe(update).empty());

   const std::string text = log.Text();
   // The counts in these lines fit the third group: 4 VMs to be powered on, and 2 at priority 3,
   // which are /v/res.cfg and /v/mid.cfg without the agent and JEMT VMs.
   for (const char* line : {"4 Vms are to be powered on", "[jemt-ha] Added JEMT VM for placement - /v/jemt.cfg",
                            "[jemt-ha] Added Zur Agent VM for placement - /v/agent.cfg",
                            "[jemt-ha] Added VM for placement - /v/low.cfg", "2 Vms have priority 3",
                            "Set power state to OFF for  VMtoAdd /v/res.cfg vm:/v/res.cfg",
                            "[jemt-ha] Final Vms sent to placement engine. ZUR Agent Vms = 1.JEMT Agent VMs = 1, "
                            "VMs = 4."}) {
      EXPECT_NE(std::string::npos, text.find(line)) << line;
   }
}

// With orchestration a priority-5 VM that is not ready holds tiers 4 to 1
// until its time-out has passed since its tier started, and keeps its record;
// a ready VM with a post-ready delay holds them until the delay has passed.
TEST_F(PlacementPreparationServiceTest, OrchestrationHoldsLowerTiersUntilTheTimeout)
{
   AddLiveHosts({"h1"});
   source_->readiness = 1;
   AddVm("/v/p5.cfg", 5);
   AddVm("/v/dep5.cfg", 5);
   AddVm("/v/p4.cfg", 4);
   AddVm("/v/p1.cfg", 1);
   // /v/p5.cfg is the one VM that isn't ready, so it alone is what the others wait for.
   source_->ready = {"/v/dep5.cfg", "/v/p4.cfg", "/v/p1.cfg"};
   // This VM is ready and in the same tier as the VM it depends on, so its being held is due to
   // the dependency and not to the tier.
   source_->dependencies["/v/dep5.cfg"] = {"/v/p5.cfg"};
   const std::vector<std::pair<std::string, std::string>> request = {{"/v/p1.cfg", "VmReservation"},
                                                                     {"/v/p4.cfg", "VmFailover"},
                                                                     {"/v/dep5.cfg", "VmFailover"},
                                                                     {"/v/p5.cfg", "VmFailover"}};
   const std::vector<std::string> held = {"/v/dep5.cfg WaitingForDependencies VmFailover InvalidState",
                                          "/v/p4.cfg WaitingForDependencies VmFailover InvalidState",
                                          "/v/p1.cfg WaitingForDependencies VmFailover InvalidState"};
   struct Step {
      const char* name;
      int64_t advanceSeconds;
      std::vector<std::string> placed;
      std::vector<std::string> notPlaced;
   };
   // 0, 599 and 1 s add up to 600 s, the source's default time-out, and reaching it is enough. The
   // tiers are then released, but /v/dep5.cfg stays held because the time-out doesn't settle a
   // dependency.
   const std::vector<Step> steps = {
      {"first request starts the tier", 0, {"/v/p5.cfg"}, held},
      {"one second before the time-out", 599, {"/v/p5.cfg"}, held},
      {"the time-out has passed", 1, {"/v/p1.cfg", "/v/p4.cfg", "/v/p5.cfg"},
       {"/v/dep5.cfg WaitingForDependencies VmFailover InvalidState"}},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      // The steps build on each other: the clock and the service's record carry over, so their
      // order can't be changed.
      clock_->Advance(step.advanceSeconds * kMicrosPerSecond);
      Ref<Ivex::PlacementUpdate> update = Run(request);
      ASSERT_FALSE(engine_->Infos().empty());
      // /v/p5.cfg is offered again in each step, since waiting for readiness doesn't hold the VM
      // itself.
      EXPECT_EQ(step.placed, Ids(engine_->Infos().back()->otherVms));
      EXPECT_EQ(step.notPlaced, Describe(update));
      // One record for the tier's unready VM; the ready ones make none.
      EXPECT_EQ(1u, PreparationProbe::RecordCount(*service_));
   }

   // Once ready (the delay the record was made with is 0) the record goes
   // and the dependent VM follows.
   source_->ready.insert("/v/p5.cfg");
   clock_->Advance(kMicrosPerSecond);
   EXPECT_TRUE(Describe(Run(request)).empty());
   // Tier 5 now holds two VMs, which follow the request order: /v/dep5.cfg before /v/p5.cfg.
   EXPECT_EQ((std::vector<std::string>{"/v/p1.cfg", "/v/p4.cfg", "/v/dep5.cfg", "/v/p5.cfg"}),
             Ids(engine_->Infos().back()->otherVms));
   EXPECT_EQ(0u, PreparationProbe::RecordCount(*service_));

   // A VM with a post-ready delay of 30 s holds the lower tiers until 30 s
   // after it became ready (it is placed by then and no longer requested).
   AddVm("/v/q5.cfg", 5);
   // The delay has to be in the table before the first request for the VM, because the record
   // keeps the delay it was made with.
   source_->postDelays["/v/q5.cfg"] = 30;
   const std::vector<std::string> delayedHeld = {"/v/p4.cfg WaitingForDependencies VmFailover InvalidState",
                                                 "/v/p1.cfg WaitingForDependencies VmFailover InvalidState"};
   // The VM isn't ready yet, so the lower tiers are held for that reason first; the delay comes
   // into play afterwards.
   EXPECT_EQ(delayedHeld,
             Describe(Run({{"/v/p1.cfg", "VmReservation"}, {"/v/p4.cfg", "VmFailover"}, {"/v/q5.cfg", "VmFailover"}})));
   EXPECT_EQ(std::vector<std::string>{"/v/q5.cfg"}, Ids(engine_->Infos().back()->otherVms));
   EXPECT_EQ(1u, PreparationProbe::RecordCount(*service_));
   const std::vector<std::pair<std::string, std::string>> lower = {{"/v/p1.cfg", "VmReservation"},
                                                                   {"/v/p4.cfg", "VmFailover"}};
   source_->ready.insert("/v/q5.cfg");
   // The request after these 10 s is the first to find the VM ready, and the delay runs from
   // there. It is still holding after 29 s more and ends after 30, which is 40 s after the VM was
   // first requested.
   clock_->Advance(10 * kMicrosPerSecond);
   EXPECT_EQ(delayedHeld, Describe(Run(lower)));
   clock_->Advance(29 * kMicrosPerSecond);
   EXPECT_EQ(delayedHeld, Describe(Run(lower)));
   clock_->Advance(kMicrosPerSecond);
   EXPECT_TRUE(Describe(Run(lower)).empty());
   EXPECT_EQ((std::vector<std::string>{"/v/p1.cfg", "/v/p4.cfg"}), Ids(engine_->Infos().back()->otherVms));
   // The record goes away once the delay is over, so later requests start without it.
   EXPECT_EQ(0u, PreparationProbe::RecordCount(*service_));

   // Without orchestration nothing is held and no record is made.
   source_->readiness = 0;
   // With nothing ready and a dependency still in the table, all four VMs go through, so neither
   // is looked at when the flag is 0.
   source_->ready.clear();
   EXPECT_TRUE(Describe(Run(request)).empty());
   EXPECT_EQ(4u, engine_->Infos().back()->otherVms.size());
   EXPECT_EQ(0u, PreparationProbe::RecordCount(*service_));
}

// A secondary restart or reservation places a powered-off secondary built
// from its primary, on migration-compatible live hosts the primary is not on.
TEST_F(PlacementPreparationServiceTest, FtSecondaryEntries)
{
   AddLiveHosts({"h1", "h2", "h3"});
   // h4 is migration-compatible but dead, which tests the filter for live hosts in the secondary's
   // set.
   source_->hosts["h4"] = MakeHost("h4", Ivex::Inventory::SLAVE_DEAD, false);
   // The restart and migration sets differ on purpose of the check: the first would leave h2 and
   // h3 for the secondary, the second leaves h2.
   auto addPrimary = [&](const std::string& path, std::optional<std::string> pair) {
      Ref<Vm> vm = MakeVm(path, Ivex::Inventory::POWERED_ON);
      vm->ftRole = Ivex::Inventory::FT_PRIMARY;
      vm->ftState = 3;
      vm->ftPair = pair;
      // The primary runs on h1, so its secondary must not be placed there.
      vm->hostMoIds["h1"] = "host-1";
      source_->vms[path] = vm;
      source_->restartHosts[path] = {"h1", "h2", "h3"};
      source_->migrationHosts[path] = {"h1", "h2", "h4"};
   };
   addPrimary("/v/p.cfg", std::string("/v/s.cfg"));
   addPrimary("/v/unpaired.cfg", std::nullopt);
   addPrimary("/v/self.cfg", std::string("/v/self.cfg"));
   // The secondary also exists as an ordinary VM that is off, which makes its own failover entry
   // in the third case valid.
   AddVm("/v/s.cfg");

   struct Case {
      const char* name;
      std::vector<std::pair<std::string, std::string>> entries;
      std::vector<std::string> placed;
      std::vector<std::string> notPlaced;
   };
   // When the secondary has a failover entry of its own, that entry is placed and the primary's is
   // refused, so /v/s.cfg is in the request once and not twice.
   const std::vector<Case> cases = {
      {"restart secondary", {{"/v/p.cfg", "FtRestartSecondary"}}, {"/v/s.cfg"}, {}},
      {"reserve secondary", {{"/v/p.cfg", "FtReserveSecondary"}}, {"/v/s.cfg"}, {}},
      {"the secondary has its own entry",
       {{"/v/p.cfg", "FtRestartSecondary"}, {"/v/s.cfg", "VmFailover"}},
       {"/v/s.cfg"},
       {"/v/p.cfg InvalidRequest FtRestartSecondary InvalidState"}},
      {"primaries without a usable pair",
       {{"/v/unpaired.cfg", "FtReserveSecondary"}, {"/v/self.cfg", "FtReserveSecondary"}},
       {},
       {"/v/unpaired.cfg InvalidRequest FtReserveSecondary InvalidState",
        "/v/self.cfg InvalidRequest FtReserveSecondary InvalidState"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_VERBOSE);
      OvoTest::CapturedLog log;
      // The service's engine collects requests over all cases, so each case compares with the
      // count before it.
      const size_t before = engine_->Infos().size();
      Ref<Ivex::PlacementUpdate> update = Run(c.entries);
      EXPECT_EQ(c.notPlaced, Describe(update));
      // The entries were valid: the engine is asked even when none is left.
      ASSERT_EQ(before + 1, engine_->Infos().size());
      Ref<PlacementRequestInfo> info = engine_->Infos().back();
      ASSERT_EQ(c.placed, Ids(info->otherVms));
      if (c.placed.empty()) {
         // Log text is checked for one of the two primaries; the refusals of both were compared
         // above.
         EXPECT_NE(std::string::npos,
                   log.Text().find("Invalid FtReserveSecondary request for /v/unpaired.cfg because its secondary "
                                   "config is not correct"));
         continue;
      }
      const Ref<Vm>& placed = info->otherVms[0];
      if (c.notPlaced.empty()) {
         // The VM built for placement points back to its primary, although the VM in the table has
         // no pair set.
         EXPECT_EQ("/v/p.cfg", placed->ftPair.value_or(""));
         EXPECT_EQ(Ivex::Inventory::FT_SECONDARY, placed->ftRole);
         EXPECT_EQ(Ivex::Inventory::POWERED_OFF, placed->powerState);
         // {h1, h2, h4} without the primary's h1 and the dead h4 leaves h2. Had the restart set
         // been used, h3 would be here as well.
         EXPECT_EQ(std::set<std::string>{"h2"}, Sorted(info->compatibleHosts["/v/s.cfg"]));
         // The type stays under the path named in the request, which is the primary's. The
         // secondary gets none of its own, as the next line checks.
         EXPECT_EQ(c.entries[0].second, info->types["/v/p.cfg"]);
         EXPECT_EQ(0u, info->types.count("/v/s.cfg"));
         EXPECT_NE(std::string::npos,
                   log.Text().find("Use secondary Vm /v/s.cfg to create inventory VM to be placed. SecondaryVm "
                                   "CompatMap is: h2"));
      } else {
         // This is the plain VM from the table, placed for its own failover, so it has no FT role.
         EXPECT_EQ(Ivex::Inventory::NON_FT, placed->ftRole);
         EXPECT_NE(std::string::npos,
                   log.Text().find("Invalid FtRestartSecondary request for /v/p.cfg because its secondary has "
                                   "VmFailover request"));
      }
   }
}

// A failover reservation for an FT primary places its secondary, powered off,
// on migration-compatible live hosts the secondary is not on.
TEST_F(PlacementPreparationServiceTest, FtReserveFailoverPlacesTheSecondary)
{
   // This entry type needs a reservation manager, so the real implementation is installed for this
   // test; TearDown takes it out again.
   Ivex::Dakt::SetDaktVmReservationManager(
      Ref<Ivex::Dakt::DaktVmReservationManagerImpl>(new Ivex::Dakt::DaktVmReservationManagerImpl));
   AddLiveHosts({"h1", "h2", "h3"});
   source_->hosts["h4"] = MakeHost("h4", Ivex::Inventory::SLAVE_DEAD, false);
   Ref<Vm> primary = MakeVm("/v/fp.cfg", Ivex::Inventory::POWERED_ON);
   primary->ftRole = Ivex::Inventory::FT_PRIMARY;
   // State 2 doesn't stop a failover reservation, whereas it makes a secondary restart invalid.
   primary->ftState = 2;
   primary->ftPair = std::string("/v/fs.cfg");
   primary->hostMoIds["h1"] = "host-1";
   Ref<Vm> secondary = MakeVm("/v/fs.cfg", Ivex::Inventory::POWERED_ON);
   secondary->ftRole = Ivex::Inventory::FT_SECONDARY;
   secondary->ftPair = std::string("/v/fp.cfg");
   secondary->hostMoIds["h2"] = "host-2";
   // The source knows the primary alone. The secondary can be found just through the inventory
   // table filled on the next line.
   source_->vms["/v/fp.cfg"] = primary;
   inventory_->vms = {{"/v/fp.cfg", primary}, {"/v/fs.cfg", secondary}};
   // h3 is in this set but not in the secondary's migration set, so it would show up below if the
   // primary's restart hosts were used.
   source_->restartHosts["/v/fp.cfg"] = {"h1", "h2", "h3"};
   source_->migrationHosts["/v/fs.cfg"] = {"h1", "h2", "h4"};

   OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_TRIVIA);
   OvoTest::CapturedLog log;
   Ref<Ivex::PlacementUpdate> update = Run({{"/v/fp.cfg", "FtReserveFailover"}});
   EXPECT_TRUE(Describe(update).empty());
   ASSERT_EQ(1u, engine_->Infos().size());
   Ref<PlacementRequestInfo> info = engine_->Infos()[0];
   ASSERT_EQ(std::vector<std::string>{"/v/fs.cfg"}, Ids(info->otherVms));
   EXPECT_EQ(Ivex::Inventory::POWERED_OFF, info->otherVms[0]->powerState);
   // The inventory gives out its own object, so this shows that the service made a copy before it
   // set the power state to off.
   EXPECT_EQ(Ivex::Inventory::POWERED_ON, secondary->powerState);
   // {h1, h2, h4} without h2, where the secondary runs, and without the dead h4 leaves h1. The
   // primary's own host is allowed here, the reverse of a secondary restart.
   EXPECT_EQ(std::set<std::string>{"h1"}, Sorted(info->compatibleHosts["/v/fs.cfg"]));
   // The engine finds the type under the primary's path, although the VM to be placed is the
   // secondary.
   EXPECT_EQ("FtReserveFailover", info->types["/v/fp.cfg"]);
   // The last line shows that the VM was put into the tier for FT secondaries, not into one from
   // its own priority.
   for (const char* line : {"FTRESERVEFAILOVER VM /v/fp.cfg", "Set power state to OFF for  VMtoAdd /v/fs.cfg vm:/v/fp.cfg",
                            "1 Vms have priority 6"}) {
      EXPECT_NE(std::string::npos, log.Text().find(line)) << line;
   }
}

// The file check of Lodex VMs: per-path answers, a fault and a throw from the
// host layer, and the Lodex switch of the cluster configuration.
TEST_F(PlacementPreparationServiceTest, LodexFileAccessDecidesWhichVmsGoOn)
{
   // The file check needs a host layer that answers, so this test installs the fake host before
   // the first request.
   InstallHost();
   // Takes the resource faults that the preparation reports for refused VMs, so they can be
   // compared with the update.
   Ref<FaultRecordingPlacement> manager(new FaultRecordingPlacement);
   Ivex::Placement::SetPlacementManager(Ref<Ivex::Placement::PlacementManager>(manager.Get()));
   AddLiveHosts({"h1"});
   for (const char* path : {"/v/a.cfg", "/v/b.cfg", "/v/c.cfg", "/v/d.cfg"}) {
      AddVm(path);
   }
   const std::vector<std::pair<std::string, std::string>> request = {{"/v/a.cfg", "VmFailover"},
                                                                     {"/v/b.cfg", "VmFailover"},
                                                                     {"/v/c.cfg", "VmReservation"},
                                                                     {"/v/d.cfg", "VmFailover"}};
   OvoStandin::Hal::FakeDatastoreSystem& files = host_->GetDatastoreSystem();
   // The host layer is asked with the VM path behind a "[] " prefix, so the settings have to use
   // that form to match.
   files.SetAccessible("[] /v/b.cfg", false);
   // The path counts as accessible but carries a fault, and the preparation treats that as not
   // accessible.
   files.SetFault("[] /v/c.cfg", Ref<Plexo::MethodFault>(Zeb::Fault::InvalidState::Create()));
   const std::vector<std::string> all = {"/v/a.cfg", "/v/b.cfg", "/v/c.cfg", "/v/d.cfg"};
   // Both refusals carry the same fault in the update, so the InvalidState from the host layer
   // isn't passed on.
   const std::vector<std::string> refused = {"/v/b.cfg VmInaccessible VmFailover CannotAccessVmConfig",
                                             "/v/c.cfg VmInaccessible VmReservation CannotAccessVmConfig"};

   struct Case {
      const char* name;
      Ref<Ivex::ConfigInfoEx> config;
      bool vrek;
      bool throws;
      // Holds the paths expected in the host call; an empty list means that no call may be made at
      // all.
      std::vector<std::string> asked;
      std::vector<std::string> placed;
      std::vector<std::string> notPlaced;
      std::vector<std::string> lines;
   };
   // The check runs just when the flag is set and true; the first four cases place everything
   // without asking. /v/d.cfg isn't a Lodex VM and is asked about in no case. If the host call
   // throws, no VM is refused and all four go on to the engine.
   const std::vector<Case> cases = {
      {"no configuration", nullptr, false, false, {}, all, {}, {}},
      {"no Lodex record", Ref<Ivex::ConfigInfoEx>(Ivex::ConfigInfoEx::Create()), false, false, {}, all, {}, {}},
      {"flag unset", MakeLodexConfig(std::nullopt), false, false, {}, all, {}, {}},
      {"Lodex disabled", MakeLodexConfig(false), false, false, {}, all, {}, {}},
      {"Lodex enabled",
       MakeLodexConfig(true),
       false,
       false,
       {"[] /v/a.cfg", "[] /v/b.cfg", "[] /v/c.cfg"},
       {"/v/a.cfg", "/v/d.cfg"},
       refused,
       {"VM /v/b.cfg is not currently accessible", "Fault checking Vm /v/c.cfg File Access: ",
        ", assume VM inaccessible"}},
      {"remote datastore sharing",
       MakeLodexConfig(true),
       true,
       false,
       {"[] /v/b.cfg", "[] /v/c.cfg"},
       {"/v/a.cfg", "/v/d.cfg"},
       refused,
       {}},
      {"the host call throws",
       MakeLodexConfig(true),
       false,
       true,
       {"[] /v/a.cfg", "[] /v/b.cfg", "[] /v/c.cfg"},
       all,
       {},
       {"Error checking Vm File Access: ", ", operation will be retried"}},
   };
   // /v/a.cfg is in the general set but in neither the local nor the remote one. With sharing on,
   // the choice is made by the latter two, so /v/a.cfg is no longer asked about.
   inventory_->lodexVms = {"/v/a.cfg", "/v/b.cfg", "/v/c.cfg"};
   inventory_->localLodexVms = {"/v/b.cfg"};
   inventory_->remoteLodexVms = {"/v/c.cfg"};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      cluster_->config = c.config;
      inventory_->vrek = c.vrek;
      files.SetThrows(c.throws);
      // Calls and reports pile up over the cases, so the counts before the request show what this
      // case added.
      const size_t calls = files.GetCalls().size();
      const size_t reports = manager->Reported().size();
      OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_VERBOSE);
      OvoTest::CapturedLog log;
      Ref<Ivex::PlacementUpdate> update = Run(request);

      const std::vector<std::vector<std::string>> allCalls = files.GetCalls();
      if (c.asked.empty()) {
         EXPECT_EQ(calls, allCalls.size());
      } else {
         // One more call, whatever the number of VMs: the paths of a request go to the host layer
         // together.
         ASSERT_EQ(calls + 1, allCalls.size());
         EXPECT_EQ(c.asked, allCalls.back());
      }
      EXPECT_EQ(c.placed, Ids(engine_->Infos().back()->otherVms));
      EXPECT_EQ(c.notPlaced, Describe(update));
      for (const std::string& line : c.lines) {
         EXPECT_NE(std::string::npos, log.Text().find(line)) << line;
      }
      const std::vector<Ivex::Placement::PlacementManager::ResourceFaults> reported = manager->Reported();
      // Without a refusal no report may be made, and that includes the case where the host call
      // threw.
      if (c.notPlaced.empty()) {
         EXPECT_EQ(reports, reported.size());
         continue;
      }
      // Both refused VMs come in a single report with one fault each.
      ASSERT_EQ(reports + 1, reported.size());
      const auto& faults = reported.back();
      EXPECT_EQ(2u, faults.size());
      for (const char* path : {"/v/b.cfg", "/v/c.cfg"}) {
         auto found = faults.find(path);
         ASSERT_NE(faults.end(), found) << path;
         // The reported fault is a different type from the one in the update, which names
         // CannotAccessVmConfig.
         EXPECT_NE(std::string::npos, FaultName(found->second->fault.Get()).find("CannotAccessVmComponent"));
         // The VMs were refused before any host was chosen, so the report names none.
         EXPECT_TRUE(found->second->host.empty());
      }
   }
}

} // namespace
