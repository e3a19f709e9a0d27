// The host-layer file check that request preparation asks for Lodex VMs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/inventory/hal/HalDatastoreSystem.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"
#include "tests/support/standin/hal/FakeHost.h"

namespace {

using OvoStandin::Hal::FakeHost;
using Results = HalDatastoreSystem::AccessibilityResults;

void StartTypes()
{
   OvoTest::CommonTestApp::Get();
   OvoTest::StartApiTypes();
}

TEST(PlacementFileAccessTest, WithoutHostAgentTheCheckThrows)
{
   StartTypes();
   Lattix::Ref<Results> results;
   EXPECT_THROW(HalDatastoreSystem::GetInstance().CheckVmFileAccessibility({"[] /ulmo/volumes/ds1/a/a.cfg"}, results),
                Plexo::Fault::HostCommunication::Exception);
   EXPECT_FALSE(results);
}

class PlacementFileAccessHostTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      StartTypes();
      const std::string volumes = temp_.Path() + "/volumes";
      ASSERT_EQ(0, mkdir(volumes.c_str(), 0755));
      FakeHost::Options options;
      options.volumesDirectory = volumes;
      host_.reset(new FakeHost(options));
      host_->Install();
   }

   void TearDown() override { host_.reset(); }

   OvoTest::TempDir temp_;
   std::unique_ptr<FakeHost> host_;
};

TEST_F(PlacementFileAccessHostTest, AnswersPerPathAndRestoresTheDefault)
{
   const std::string open = "[] /ulmo/volumes/ds1/open/open.cfg";
   const std::string closed = "[] /ulmo/volumes/ds1/closed/closed.cfg";
   const std::string faulty = "[] /ulmo/volumes/ds1/faulty/faulty.cfg";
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
   const std::vector<Expected> expected = {{open, true, false}, {closed, false, false}, {faulty, true, true}};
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
   EXPECT_EQ(2u, host_->GetDatastoreSystem().GetCalls().size());

   host_.reset();
   EXPECT_THROW(HalDatastoreSystem::GetInstance().CheckVmFileAccessibility({open}, refused),
                Plexo::Fault::HostCommunication::Exception);
}


using Ivex::Inventory::Vm;
using Ivex::Placement::CompatibleHostMap;
using Ivex::Placement::InventoryVms;
using Ivex::Placement::NotPlacedList;
using Ivex::Placement::PlacementDataSource;
using Ivex::Placement::TypeMap;

// Answers from a table of VMs; every VM is restart enabled at its priority.
class TableDataSource : public PlacementDataSource {
public:
   std::map<std::string, Lattix::Ref<Vm>> vms;
   std::map<std::string, int32_t> priorities;

   void GetInventorySnapshot(HostMap&, VmsByHost&, AgentVms&) override {}
   bool GetVm(const std::string& vmId, Lattix::Ref<Vm>& vm, bool& isAgentVm) override
   {
      auto found = vms.find(vmId);
      isAgentVm = false;
      if (found == vms.end()) {
         return false;
      }
      vm = found->second;
      return true;
   }
   int32_t GetNumRequiredAgentVms() override { return 0; }
   void GetCompatibleHosts(const Ivex::Inventory::VmIdSet&, bool, CompatibleHostMap&) override {}
   void GetRestartPriority(const std::string& vmId, bool& enabled, int32_t& priority) override
   {
      priority = priorities.count(vmId) ? priorities[vmId] : 3;
      enabled = priority != 0;
   }
   int32_t GetFtSecondaryPriority() override { return 6; }
   void GetRestartPriorities(const std::set<std::string>& vmIds, std::map<std::string, bool>& enabled,
                             std::map<std::string, int32_t>& out) override
   {
      for (const std::string& vmId : vmIds) {
         GetRestartPriority(vmId, enabled[vmId], out[vmId]);
      }
   }
   int32_t GetReadyCondition(const std::string&) override { return 0; }
   bool IsVmReady(const std::string&) override { return false; }
   int32_t GetRestartPriorityTimeout(const std::string&) override { return 600; }
   int32_t GetPostReadyDelay(const std::string&) override { return 0; }
   void GetDependencies(const std::string&, std::vector<std::string>&) override {}
   void SetReadinessFlag(int32_t flag) override { readiness = flag; }
   int32_t GetReadinessFlag() override { return readiness; }
   void GetFailoverHosts(Ivex::Placement::HostIdSet&) override {}
   void GetVmsBeingPlaced(Ivex::Placement::PlacementManager::VmsBeingPlaced&) override {}
   void GetNotPreferredHosts(const std::set<std::string>&, const TypeMap&,
                             std::unordered_map<std::string, Ivex::Placement::HostIdSet>&) override
   {
   }
   void SetCallback(Callback&) override {}
   void GetConfigValues(Ivex::Cluster::ClusterConfigValues&) override {}

   int32_t readiness = 0;
};

} // namespace

namespace Ivex {
namespace Placement {

// Runs the collection step of a request against a table data source.
class PreparationProbe {
public:
   explicit PreparationProbe(const Lattix::Ref<PlacementDataSource>& source) : service(new PlacementServiceImpl)
   {
      service->dataSource = source;
   }

   void Collect(const Lattix::Ref<Ivex::PlacementRequest>& request, bool hostsAvailable)
   {
      service->CollectVmsToPlace(request, hostsAvailable, {}, notPlaced, agentVms, jemtVms, otherVms, types);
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

Lattix::Ref<Ivex::PlacementRequest> MakeRequest(const std::vector<std::pair<std::string, std::string>>& entries)
{
   Lattix::Ref<Ivex::PlacementRequest> request(Ivex::PlacementRequest::Create());
   request->SetRequestId(7);
   Lattix::Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> list(
      Plexo::DataArray<Ivex::PlacementRequestEntry>::Create());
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
   Lattix::Ref<Vm> vm(new Vm(path));
   vm->powerState = powerState;
   return vm;
}

std::string FaultName(const Lattix::Ref<Ivex::NotPlacedVmInfo>& info)
{
   return info->GetFault() == nullptr ? std::string() : info->GetFault()->GetType()->GetName();
}

TEST(PlacementPreparationTest, EntriesAreCheckedOneByOne)
{
   StartTypes();
   Lattix::Ref<TableDataSource> source(new TableDataSource);
   source->vms["/v/off.cfg"] = MakeVm("/v/off.cfg", Ivex::Inventory::POWERED_OFF);
   source->vms["/v/on.cfg"] = MakeVm("/v/on.cfg", Ivex::Inventory::POWERED_ON);
   Lattix::Ref<Vm> primary = MakeVm("/v/ft.cfg", Ivex::Inventory::POWERED_ON);
   primary->ftRole = Ivex::Inventory::FT_PRIMARY;
   primary->ftState = 2;
   source->vms["/v/ft.cfg"] = primary;
   source->vms["/v/off2.cfg"] = MakeVm("/v/off2.cfg", Ivex::Inventory::POWERED_OFF);
   source->priorities["/v/off2.cfg"] = 0;

   Ivex::Placement::PreparationProbe probe(source.Get());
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
   ASSERT_EQ(expected.size(), probe.notPlaced.size());
   auto info = probe.notPlaced.begin();
   for (const Expected& want : expected) {
      SCOPED_TRACE(want.path);
      EXPECT_EQ(want.path, (*info)->GetVm());
      EXPECT_EQ(want.status, (*info)->GetVmStatus());
      EXPECT_NE(std::string::npos, FaultName(*info).find(want.fault));
      ++info;
   }
}

TEST(PlacementPreparationTest, WithoutLiveHostsEveryEntryCannotBePlaced)
{
   StartTypes();
   Lattix::Ref<TableDataSource> source(new TableDataSource);
   source->vms["/v/a.cfg"] = MakeVm("/v/a.cfg", Ivex::Inventory::POWERED_OFF);
   Ivex::Placement::PreparationProbe probe(source.Get());
   probe.Collect(MakeRequest({{"/v/a.cfg", "VmFailover"}, {"/v/b.cfg", "VmFailover"}}), false);
   EXPECT_TRUE(probe.otherVms.empty());
   ASSERT_EQ(2u, probe.notPlaced.size());
   for (const auto& info : probe.notPlaced) {
      EXPECT_EQ("VmCannotPlace", info->GetVmStatus());
      EXPECT_NE(std::string::npos, FaultName(info).find("InvalidState"));
   }
}

} // namespace
