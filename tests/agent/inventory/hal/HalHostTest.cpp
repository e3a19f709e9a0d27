#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/inventory/hal/HalHost.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/hal/HalConnectionFixture.h"

namespace {

using HalTest::ReadOf;
using HalTest::RefOf;
using Lattix::Ref;
using Plexo::Core::PropertyCollector;
using Kind = PropertyCollector::ObjectUpdate::Kind;
using Op = PropertyCollector::Change::Op;
using Updates = OvoHalPropertyListener::ObjectUpdates;

// One update of the host with the changes (name, value), all assignments.
Ref<Updates> HostBatch(const std::vector<std::pair<std::string, Ref<Plexo::Any>>>& changes)
{
   Ref<PropertyCollector::ObjectUpdate> update(PropertyCollector::ObjectUpdate::Create());
   update->SetKind(Kind::modify);
   update->SetObj(RefOf<Zeb::HostSystem>("host-9").Get());
   Ref<Plexo::DataArray<PropertyCollector::Change>> set(Plexo::DataArray<PropertyCollector::Change>::Create());
   for (const auto& entry : changes) {
      Ref<PropertyCollector::Change> change(PropertyCollector::Change::Create());
      change->SetName(entry.first);
      change->SetOp(Op::assign);
      if (entry.second) {
         change->SetVal(entry.second.Get());
      }
      set->Append(change.Get());
   }
   update->SetChangeSet(set.Get());
   Ref<Updates> batch(Updates::Create());
   batch->Append(update.Get());
   return batch;
}

Ref<Zeb::Host::Capability> MakeCapability(int32_t maxRunningVms)
{
   Ref<Zeb::Host::Capability> capability(Zeb::Host::Capability::Create());
   capability->SetMaxRunningVMs(maxRunningVms);
   return capability;
}

class HalHostTest : public HalTest::HalConnectionTest {
protected:
   void SetUp() override
   {
      HalConnectionTest::SetUp();
      host_ = new HalHostImpl([this](Updates* updates) { monitored_.push_back(Ref<Updates>(updates)); });
   }

   int32_t CachedMaxRunningVms()
   {
      Ref<Zeb::Host::Capability> capability;
      host_->GetCapability(capability);
      return capability ? capability->GetMaxRunningVMs() : -1;
   }

   Ref<HalHostImpl> host_;
   std::vector<Ref<Updates>> monitored_;
};

TEST_F(HalHostTest, TheFilterAsksForTheFourteenHostPaths)
{
   Ref<PropertyCollector::FilterSpec> spec;
   HalHost::GetListener()->GetFilterSpec(spec);
   ASSERT_EQ(1, spec->GetPropSet()->GetLength());
   PropertyCollector::PropertySpec* property = spec->GetPropSet()->GetAt(0);
   EXPECT_EQ("HostSystem", property->GetTypeField());
   EXPECT_FALSE(property->GetAll());
   const std::vector<std::string> paths = {
      "capability",
      "summary.config.product.version",
      "runtime.inMaintenanceMode",
      "config.network",
      "config.network.proxySwitch",
      "capability.maxHostSupportedVcpus",
      "capability.maxHostRunningVms",
      "hardware.cpuInfo.hz",
      "hardware.cpuInfo.numCpuCores",
      "hardware.memorySize",
      "runtime.lodexRuntimeInfo.membershipList",
      "runtime.lodexRuntimeInfo.accessGenNo",
      "config.network.opaqueNetwork",
      "runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo",
   };
   ASSERT_EQ(static_cast<int32_t>(paths.size()), property->GetPathSet()->GetLength());
   for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(paths[i], property->GetPathSet()->GetAt(static_cast<int32_t>(i))) << i;
   }
   ASSERT_EQ(1, spec->GetObjectSet()->GetLength());
   PropertyCollector::ObjectSpec* object = spec->GetObjectSet()->GetAt(0);
   EXPECT_EQ("host-9", object->GetObj()->GetId());
   EXPECT_EQ(Zeb::HostSystem::GetStaticType(), object->GetObj()->GetManagedType());
   EXPECT_FALSE(object->GetSkip());
   EXPECT_TRUE(!object->IsSetSelectSet() || object->GetSelectSet()->GetLength() == 0);
   EXPECT_FALSE(HalHost::GetListener()->WantsPartialUpdates());
}

TEST_F(HalHostTest, OnlyTheWholeCapabilityReplacesTheCachedOne)
{
   struct Case {
      const char* name;
      std::vector<std::pair<std::string, Ref<Plexo::Any>>> changes;
      int32_t expected;
   };
   const std::vector<Case> cases = {
      {"first report", {{"capability", Ref<Plexo::Any>(MakeCapability(10).Get())}}, 10},
      {"no capability change", {{"hardware.memorySize", Plexo::BoxValue<int64_t>(1 << 30)}}, 10},
      {"a sub-path does not replace", {{"capability.maxHostRunningVms", Plexo::BoxValue<int32_t>(99)}}, 10},
      {"the last of two wins",
       {{"capability", Ref<Plexo::Any>(MakeCapability(20).Get())},
        {"capability", Ref<Plexo::Any>(MakeCapability(30).Get())}},
       30},
      {"no value clears it", {{"capability", Ref<Plexo::Any>()}}, -1},
   };
   for (const Case& entry : cases) {
      monitored_.clear();
      Ref<Updates> batch = HostBatch(entry.changes);
      host_->ProcessUpdates(batch.Get());
      EXPECT_EQ(entry.expected, CachedMaxRunningVms()) << entry.name;
      ASSERT_EQ(1u, monitored_.size()) << entry.name;
      EXPECT_EQ(batch.Get(), monitored_[0].Get()) << entry.name;
   }
}

// A value of another type is the host agent's error: it reaches the
// dispatcher as the type mismatch and the cached capability stays.
TEST_F(HalHostTest, ACapabilityOfAnotherTypeIsATypeMismatchForTheDispatcher)
{
   host_->ProcessUpdates(HostBatch({{"capability", Ref<Plexo::Any>(MakeCapability(10).Get())}}).Get());
   monitored_.clear();
   Ref<Zeb::Vm::ConfigInfo> stranger(Zeb::Vm::ConfigInfo::Create());
   EXPECT_THROW(host_->ProcessUpdates(HostBatch({{"capability", Ref<Plexo::Any>(stranger.Get())}}).Get()),
                Lattix::TypeMismatchException);
   EXPECT_EQ(10, CachedMaxRunningVms());
   EXPECT_TRUE(monitored_.empty());
}

class HalHostRegisterTest : public HalHostTest {};

TEST_F(HalHostRegisterTest, TheHostVersionChoosesTheRegistration)
{
   Ref<Plexo::MoRef> hostTask = RefOf<Zeb::Task>("task-3");
   adapter_->Answer("RegisterVmForFailover_Task", hostTask.Get());
   adapter_->Answer("RegisterVM_Task", hostTask.Get());
   adapter_->Answer(ReadOf<Zeb::ComputeResource>("resourcePool"), RefOf<Zeb::ResourcePool>("resgroup-1").Get());
   struct Case {
      const char* version;
      const char* wire;
   };
   const std::vector<Case> cases = {
      {"7.0.2", "RegisterVmForFailover_Task"}, {"8.0.0", "RegisterVmForFailover_Task"},
      {"7.0.1", "RegisterVM_Task"},            {"6.7.0", "RegisterVM_Task"},
      {"e.x.p", "RegisterVM_Task"},            {"x.y", "RegisterVM_Task"},
      {nullptr, "RegisterVM_Task"},
   };
   Ref<Plexo::MoRef> pool = RefOf<Zeb::ResourcePool>("resgroup-22");
   for (const Case& entry : cases) {
      std::string name = entry.version != nullptr ? entry.version : "no about";
      SetAboutVersion(entry.version);
      adapter_->ClearCalls();
      Ref<Plexo::MoRef> task;
      host_->RegisterVm("/ulmo/volumes/ds1/vm/vm.cfg", std::string("vm one"), pool.Get(), task);
      EXPECT_EQ(hostTask.Get(), task.Get()) << name;
      std::string call = OnlyCall();
      EXPECT_EQ(0u, call.find("group-v3 ")) << name << ": " << call;
      EXPECT_NE(std::string::npos, call.find("\"" + std::string(entry.wire) + "\"")) << name << ": " << call;
      std::vector<std::string> arguments = {"path: \"[]/ulmo/volumes/ds1/vm/vm.cfg\"", "name: \"vm one\""};
      if (std::string(entry.wire) == "RegisterVM_Task") {
         arguments.push_back("asTemplate: false");
      } else {
         EXPECT_EQ(std::string::npos, call.find("asTemplate")) << name << ": " << call;
      }
      arguments.push_back("resgroup-22");
      arguments.push_back("host-9");
      HalTest::ExpectLinesInOrder(call, arguments, name);
   }
}

TEST_F(HalHostRegisterTest, WithoutAPoolTheComputeResourcesRootPoolIsUsed)
{
   adapter_->Answer(ReadOf<Zeb::ComputeResource>("resourcePool"), RefOf<Zeb::ResourcePool>("resgroup-1").Get());
   adapter_->Answer("RegisterVM_Task", RefOf<Zeb::Task>("task-4").Get());
   Ref<Plexo::MoRef> task;
   host_->RegisterVm("/ulmo/volumes/ds1/vm/vm.cfg", std::nullopt, nullptr, task);
   std::vector<OvoTest::RecordingStubAdapter::Call> calls = adapter_->Calls();
   ASSERT_EQ(2u, calls.size());
   EXPECT_EQ("domain-s7", calls[0].moRef->GetId());
   std::string registration = OvoTest::RecordingStubAdapter::Dump(calls[1]);
   HalTest::ExpectLinesInOrder(registration, {"name: (null)", "pool: ", "resgroup-1", "host: ", "host-9"},
                               "root pool");
   EXPECT_EQ("task-4", task->GetId());
}

TEST_F(HalHostRegisterTest, FailureRowsLogAndThrow)
{
   struct Case {
      const char* name;
      std::function<void()> arrange;
      bool givePool;
      const char* log;
      const char* fault;
   };
   Ref<Plexo::MoRef> pool = RefOf<Zeb::ResourcePool>("resgroup-22");
   const std::vector<Case> cases = {
      {"not listening", [] { SetListening(false); }, true, "Not connected to kelpd", "pandl.fault.HostNotReachable"},
      {"no compute resource",
       [] {
          HalCnx::Managers managers = HalCnx::GetManagers();
          managers.computeResource = nullptr;
          HalCnx::SetManagers(managers);
       },
       false, "Compute resource is null. Not connected to kelpd", "pandl.fault.HostCommunication"},
      {"compute resource without root pool",
       [this] { adapter_->Answer(ReadOf<Zeb::ComputeResource>("resourcePool"), nullptr); }, false,
       "Unable to lookup respool NULL on host", "pandl.fault.ManagedObjectNotFound"},
      {"no host, no pool given",
       [this] {
          adapter_->Answer(ReadOf<Zeb::ComputeResource>("resourcePool"), RefOf<Zeb::ResourcePool>("resgroup-1").Get());
          HalCnx::Managers managers = HalCnx::GetManagers();
          managers.hostSystem = nullptr;
          HalCnx::SetManagers(managers);
       },
       false, "Unable to get host NULL", "pandl.fault.ManagedObjectNotFound"},
      {"no host, a pool given",
       [] {
          HalCnx::Managers managers = HalCnx::GetManagers();
          managers.hostSystem = nullptr;
          HalCnx::SetManagers(managers);
       },
       true, "Unable to get host ", "pandl.fault.ManagedObjectNotFound"},
      {"no VM folder",
       [] {
          HalCnx::Managers managers = HalCnx::GetManagers();
          managers.vmFolder = nullptr;
          HalCnx::SetManagers(managers);
       },
       true, nullptr, "pandl.fault.HostCommunication"},
   };
   for (const Case& entry : cases) {
      Connect();
      entry.arrange();
      adapter_->ClearCalls();
      OvoTest::CapturedLog log;
      Ref<Plexo::MoRef> task;
      std::string fault = "none";
      Ref<Plexo::MethodFault> raised;
      try {
         host_->RegisterVm("/ulmo/volumes/ds1/vm/vm.cfg", std::nullopt, entry.givePool ? pool.Get() : nullptr, task);
      } catch (const Plexo::MethodFault::Exception& error) {
         fault = error.GetFault()->GetType()->GetName();
         raised = error.GetFault();
      }
      EXPECT_EQ(entry.fault, fault) << entry.name;
      EXPECT_FALSE(task) << entry.name;
      std::vector<std::string> lines = {"Invoking registerVm on kelpd"};
      if (entry.log != nullptr) {
         lines.push_back(entry.log);
      }
      HalTest::ExpectLinesInOrder(log.Text(), lines, entry.name);
      for (const auto& call : adapter_->Calls()) {
         EXPECT_EQ(std::string::npos, call.method->GetWsdlName().find("Register")) << entry.name;
      }
      auto* notFound = dynamic_cast<Plexo::Fault::ManagedObjectNotFound*>(raised.Get());
      if (notFound != nullptr) {
         if (entry.givePool) {
            ASSERT_NE(nullptr, notFound->GetObj()) << entry.name;
            EXPECT_EQ("resgroup-22", notFound->GetObj()->GetId()) << entry.name;
         } else {
            EXPECT_EQ(nullptr, notFound->GetObj()) << entry.name;
         }
      }
   }
}

TEST_F(HalHostTest, HostOperationsMakeTheirOneCall)
{
   Ref<Plexo::MoRef> hostTask = RefOf<Zeb::Task>("task-8");
   Ref<Zeb::Host::SystemResourceInfo> resources(Zeb::Host::SystemResourceInfo::Create());
   resources->SetKey("host/ovo");
   Ref<Zeb::Host::SslThumbprintInfo> thumbprints(Zeb::Host::SslThumbprintInfo::Create());
   Ref<Zeb::Vm::ConfigInfo> config(Zeb::Vm::ConfigInfo::Create());
   config->SetName("sized");
   Ref<Plexo::MoRef> task;
   Ref<Zeb::Host::SystemResourceInfo> resourcesOut;
   int64_t overhead = 0;
   Ref<Plexo::Any> overheadAnswer = Plexo::BoxValue<int64_t>(4096);
   struct Case {
      const char* name;
      std::string wire;
      Plexo::Any* answer;
      std::function<void()> call;
      std::string target;
      std::vector<std::string> arguments;
      std::function<bool()> result;
   };
   const std::vector<Case> cases = {
      {"secondary start", "FTManagerStartSecondaryOnRemoteHost_Task", hostTask.Get(),
       [&] {
          host_->StartSecondaryOnRemoteHost("vm-5", "/ulmo/volumes/ds2/s/s.cfg", "10.0.0.2", 8100, std::string("AB:CD"),
                                            task);
       },
       "ftManager",
       {"primary: ", "vm-5", "secondaryCfgPath: \"[]/ulmo/volumes/ds2/s/s.cfg\"", "host: \"10.0.0.2\"",
        "port: 8100", "sslThumbprint: \"AB:CD\""},
       [&] { return task.Get() == hostTask.Get(); }},
      {"port load", "LoadDVPort", nullptr, [&] { host_->LoadDvPort("uuid-1", "17", "/ulmo/volumes/ds1/p"); },
       "dvsManager", {"switchUuid: \"uuid-1\"", "portKey: \"17\"", "filePath: \"/ulmo/volumes/ds1/p\""},
       [] { return true; }},
      {"configuration sync", "SyncFirmwareConfiguration", nullptr, [&] { host_->SyncConfiguration(); },
       "firmwareSystem", {}, [] { return true; }},
      {"system resources read", ReadOf<Zeb::HostSystem>("systemResources"), resources.Get(),
       [&] { host_->GetSystemResources(resourcesOut); }, "host-9", {},
       [&] { return resourcesOut.Get() == resources.Get(); }},
      {"system resources update", "UpdateSystemResources", nullptr,
       [&] { host_->UpdateSystemResources(resources.Get()); }, "host-9", {"resourceInfo: ", "host/ovo"},
       [] { return true; }},
      {"thumbprint update", "UpdateSslThumbprintInfo", nullptr,
       [&] { host_->UpdateSslThumbprintInfo(thumbprints.Get(), "add"); }, "host-9", {"\"add\""},
       [] { return true; }},
      {"overhead", "QueryMemoryOverheadEx", overheadAnswer.Get(),
       [&] { overhead = host_->QueryMemoryOverheadEx(config.Get()); }, "host-9", {"sized"},
       [&] { return overhead == 4096; }},
   };
   for (const Case& entry : cases) {
      adapter_->ClearCalls();
      adapter_->Answer(entry.wire, entry.answer);
      task = nullptr;
      entry.call();
      std::string call = OnlyCall();
      EXPECT_EQ(0u, call.find(entry.target + " ")) << entry.name << ": " << call;
      EXPECT_NE(std::string::npos, call.find("\"" + entry.wire + "\"")) << entry.name << ": " << call;
      HalTest::ExpectLinesInOrder(call, entry.arguments, entry.name);
      EXPECT_TRUE(entry.result()) << entry.name;
   }
}

TEST_F(HalHostTest, MissingObjectsAndKnownAnswers)
{
   Ref<Plexo::MoRef> task;
   struct Case {
      const char* name;
      std::function<void()> arrange;
      std::function<void()> call;
      const char* fault;
      std::vector<std::string> lines;
   };
   auto without = [](std::function<void(HalCnx::Managers&)> drop) {
      return [drop] {
         HalCnx::Managers managers = HalCnx::GetManagers();
         drop(managers);
         HalCnx::SetManagers(managers);
      };
   };
   Ref<Zeb::Fault::AlreadyExists> exists(Zeb::Fault::AlreadyExists::Create());
   Ref<Zeb::Host::ConfigManager> configManager;
   const std::vector<Case> cases = {
      {"port already loaded", [&] { adapter_->Fault("LoadDVPort", exists.Get()); },
       [&] { host_->LoadDvPort("uuid-1", "17", "/p"); }, "none",
       {"Loading port [17] on dvs [uuid-1] at location [/p]", "Port data for port [17] on dvs [uuid-1] at [/p] already loaded"}},
      {"no switch manager", without([](HalCnx::Managers& m) { m.hostDvsManager = nullptr; }),
       [&] { host_->LoadDvPort("uuid-1", "17", "/p"); }, "zeb.fault.DvsFault", {"Cannot find DvsManager on host"}},
      {"no firmware system", without([](HalCnx::Managers& m) { m.firmwareSystem = nullptr; }),
       [&] { host_->SyncConfiguration(); }, "none", {"Firmware system is not available on non-Zuri host"}},
      {"sync requested", [] {}, [&] { host_->SyncConfiguration(); }, "none", {"Configuration sync has been requested"}},
      {"no fault-tolerance manager", without([](HalCnx::Managers& m) { m.ftManager = nullptr; }),
       [&] { host_->StartSecondaryOnRemoteHost("vm-5", "/s.cfg", "h", 1, std::nullopt, task); },
       "pandl.fault.HostCommunication", {}},
      {"secondary start while disconnected", [] { HalCnx::SetCurrentStubAdapter(nullptr); },
       [&] { host_->StartSecondaryOnRemoteHost("vm-5", "/s.cfg", "h", 1, std::nullopt, task); },
       "pandl.fault.HostNotReachable", {}},
      {"no host system", without([](HalCnx::Managers& m) { m.hostSystem = nullptr; }),
       [&] { host_->GetHostStub(); }, "pandl.fault.HostCommunication", {}},
      {"no configuration manager", without([](HalCnx::Managers& m) { m.configManager = nullptr; }),
       [&] { host_->GetConfigManager(configManager); }, "pandl.fault.HostCommunication", {}},
      {"the configuration manager", [] {}, [&] { host_->GetConfigManager(configManager); }, "none", {}},
      {"the network system is there", [] {}, [&] { host_->RequireNetworkSystem(); }, "none", {}},
      {"host fault unchanged", [&] { adapter_->Fault("UpdateSystemResources", exists.Get()); },
       [&] { host_->UpdateSystemResources(nullptr); }, "zeb.fault.AlreadyExists", {}},
   };
   for (const Case& entry : cases) {
      Connect();
      adapter_->ClearCalls();
      entry.arrange();
      OvoTest::CapturedLog log;
      std::string fault = "none";
      try {
         entry.call();
      } catch (const Plexo::MethodFault::Exception& error) {
         fault = error.GetFault()->GetType()->GetName();
      }
      EXPECT_EQ(entry.fault, fault) << entry.name;
      HalTest::ExpectLinesInOrder(log.Text(), entry.lines, entry.name);
   }
   EXPECT_TRUE(configManager);
}

} // namespace
