// How the inventory gives a VM its resources and tells where it lives:
// normalised shares, the agent's resource pool, cached pools of pre-emptible
// VMs, Lodex datastore types and component health.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.lodex.host.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/standin/hal/FakeHost.h"

namespace {

namespace Inv = Ivex::Inventory;
using Ivex::Notifications::DsStateChange;
using Lattix::Ref;
using OvoStandin::Hal::FakeHost;
using OvoTest::Inventory::InventoryFixture;

// Host key for "this host": AddLocalVm passes it as the VM's host list and also uses it as the key
// under which the VM's MoId is stored in hostMoIds.
const char kLocal[] = "__localhost__";
constexpr int32_t kLodex = Inv::DATASTORE_TYPE_LODEX;

Ref<Plexo::MoRef> Pool(const std::string& id)
{
   return Plexo::MoRef::Create(dynamic_cast<Plexo::ManagedObjectType*>(Zeb::ResourcePool::GetStaticType()), id);
}

// Sets the share count alone, so a limit or reservation that turns up later in a ConfigSpec did
// not come from here.
Ref<Zeb::ResourceAllocationInfo> Allocation(int32_t shares)
{
   Ref<Zeb::SharesInfo> info(Zeb::SharesInfo::Create());
   info->SetShares(shares);
   Ref<Zeb::ResourceAllocationInfo> allocation(Zeb::ResourceAllocationInfo::Create());
   allocation->SetShares(info.Get());
   return allocation;
}

// A VM's configuration as the host agent returns it; an unset share value
// leaves that allocation out.
struct VmShape {
   // The defaults give round factors: 2000 CPU shares over 2 vCPUs make 1000 per vCPU, and 20480
   // memory shares over 1024 MB make 20 per MB. The expected figures in the share tests rest on
   // these four values, so change them together.
   int32_t numCpu = 2;
   int32_t memoryMB = 1024;
   std::optional<int32_t> cpuShares = 2000;
   std::optional<int32_t> memoryShares = 20480;
};

Ref<Zeb::Vm::ConfigInfo> Config(const VmShape& shape)
{
   Ref<Zeb::Vm::VirtualHardware> hardware(Zeb::Vm::VirtualHardware::Create());
   hardware->SetNumCPU(shape.numCpu);
   hardware->SetMemoryMB(shape.memoryMB);
   Ref<Zeb::Vm::ConfigInfo> config(Zeb::Vm::ConfigInfo::Create());
   config->SetHardware(hardware.Get());
   if (shape.cpuShares) {
      config->SetCpuAllocation(Allocation(*shape.cpuShares).Get());
   }
   if (shape.memoryShares) {
      config->SetMemoryAllocation(Allocation(*shape.memoryShares).Get());
   }
   return config;
}

// A value of a schema type that has no class of its own.
Ref<Plexo::DynamicData> MakeData(const char* typeName)
{
   // typeName has to name a data object type, because the result of the cast is used directly. The
   // instance comes back through a general Any reference and is narrowed to DynamicData so that
   // its properties can be set by name.
   auto* type = dynamic_cast<Plexo::DataObjectType*>(Plexo::TypeMap::GetType(typeName));
   Ref<Plexo::Any> value;
   type->CreateInstance(value);
   return Ref<Plexo::DynamicData>(dynamic_cast<Plexo::DynamicData*>(value.Get()));
}

void SetString(Plexo::DynamicData* data, const char* name, const std::string& value)
{
   // The value goes in through the type's property table, since an object made by MakeData has no
   // generated setter to call.
   data->GetDataObjectType()->FindProperty(name)->SetString(data, value);
}

// The host's configuration with its Lodex section as given.
struct LodexHost {
   // The defaults describe a host with Lodex on and a complete cluster record. A test case takes
   // away one part at a time, so the answer it gets can be traced to that one part.
   bool hasLodexConfig = true;
   std::optional<bool> enabled = true;
   bool hasClusterInfo = true;
   std::optional<std::string> clusterUuid = std::string("52a1b2c3-d4e5-f607-1829-3a4b5c6d7e8f");
};

Ref<Plexo::DynamicData> HostConfig(const LodexHost& lodex)
{
   Ref<Plexo::DynamicData> config = MakeData("zeb.host.ConfigInfo");
   // Returns the configuration with its lodexHostConfig property untouched, which differs from a
   // section that is present but has Lodex switched off: the first is expected to answer unknown,
   // the second remote.
   if (!lodex.hasLodexConfig) {
      return config;
   }
   Ref<Zeb::Lodex::Host::ConfigInfo> lodexConfig(Zeb::Lodex::Host::ConfigInfo::Create());
   // The switch has three states: on, off and unset. Unset must stay distinct here, because a case
   // checks that it is answered like off.
   if (lodex.enabled) {
      lodexConfig->SetEnabled(*lodex.enabled);
   }
   if (lodex.hasClusterInfo) {
      Ref<Plexo::DynamicData> clusterInfo = MakeData("zeb.lodex.host.ConfigInfo.ClusterInfo");
      if (lodex.clusterUuid) {
         SetString(clusterInfo.Get(), "uuid", *lodex.clusterUuid);
      }
      lodexConfig->SetClusterInfo(clusterInfo.Get());
   }
   // The host configuration was built by type name, so the section is attached through the
   // property lookup and not through a setter.
   config->GetDataObjectType()->FindProperty("lodexHostConfig")->SetObject(config.Get(), lodexConfig.Get());
   return config;
}

Ref<Zeb::Datastore::Info> DatastoreInfo(const std::optional<std::string>& aliasOf)
{
   Ref<Zeb::Datastore::Info> info(Zeb::Datastore::Info::Create());
   // The name shows up in the manager's log messages, and the expected texts such as
   // "lodexDatastore is a local Lodex datastore" depend on it.
   info->SetName("lodexDatastore");
   if (aliasOf) {
      info->SetAliasOf(*aliasOf);
   }
   return info;
}

// Counts lines that contain the text, not occurrences: a line holding it twice counts once. The
// match is a plain substring, so callers add the neighbouring spaces or field names when a longer
// word must not match.
size_t CountWith(const std::vector<std::string>& lines, const std::string& text)
{
   return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
   }));
}

// A manager over one fake host whose VMs' files lie in a temporary
// directory; the host agent is connected.
class ResourcesHostTest : public InventoryFixture {
protected:
   void SetUp() override
   {
      const std::string volumes = temp_.Path() + "/volumes";
      const std::string journal = temp_.Path() + "/journal";
      // A failed assertion in SetUp makes the framework skip the test body, so no test runs
      // against a half-built host. TearDown still runs, and resetting an empty host_ does nothing.
      ASSERT_EQ(0, mkdir(volumes.c_str(), 0755));
      ASSERT_EQ(0, mkdir(journal.c_str(), 0755));
      FakeHost::Options options;
      options.hostId = "host-own";
      options.volumesDirectory = volumes;
      options.journalDirectory = journal;
      host_.reset(new FakeHost(options));
      host_->Install();
      host_->AddDatastore("ds1");
      // The sink goes in before Connect, because the report that carries the datastore MoIds
      // follows the connection and would otherwise have nowhere to go. It takes reportLock_ since
      // a report may arrive while a test is waiting in DatastoreMoId.
      host_->SetReportSink([this](const OvoStandin::Hal::MonitorReport& report) {
         std::lock_guard<std::mutex> guard(reportLock_);
         for (const OvoStandin::Hal::DatastoreReport& datastore : report.datastores) {
            // A repeated report for the same path overwrites the earlier MoId, so the map holds
            // the latest one.
            datastoreMoIds_[datastore.path] = datastore.moId;
         }
         reported_.notify_all();
      });
      ASSERT_TRUE(host_->GetConnection().Connect());
   }
   // The host must go before the members its sink uses. They are declared after host_, so by
   // default they would be destroyed first, and a late report would then lock a dead mutex.
   void TearDown() override { host_.reset(); }

   // The host's MoId of its datastore, from the report that follows the connection.
   std::string DatastoreMoId(const std::string& path)
   {
      // Moves the test clock on by the host's task delay first, so that a report held back by that
      // delay can come due; the wait below runs on real time and does not advance this clock.
      clock_.Advance(host_->GetTaskDelayMicros());
      std::unique_lock<std::mutex> guard(reportLock_);
      // The predicate is checked before sleeping, so a report that came in earlier is found at
      // once. After 30 seconds without one the expectation fails, and the lookup that follows
      // returns an empty string.
      EXPECT_TRUE(reported_.wait_for(guard, std::chrono::seconds(30),
                                     [&] { return datastoreMoIds_.count(path) != 0; }));
      return datastoreMoIds_[path];
   }

   // A VM registered on the host and known to the inventory on this host.
   std::string AddLocalVm(const std::string& name, const std::optional<VmShape>& shape, bool poweredOn = true)
   {
      // The VM is set up on both sides: files, registration and configuration on the fake host,
      // then an inventory entry carrying the MoId that the host gave out. The two must agree,
      // because the manager reads a VM's configuration from the host.
      const std::string vmId = host_->CreateVmFiles("ds1", name);
      const std::string moId = host_->AddRegisteredVm(vmId);
      // Without a shape the VM is registered but has no configuration on the host, which is how a
      // test gets the "VM config or hardware is null" path.
      if (shape) {
         host_->SetVmConfig(vmId, Config(*shape).Get());
      }
      Ref<Inv::Vm> vm = AddVm(vmId, {kLocal});
      // Held until the function returns, so the MoIds and the power state appear to other users of
      // the inventory as one change.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->hostMoIds[kLocal] = moId;
      vm->moId = moId;
      // The power state decides whether the VM counts towards the share factors.
      vm->powerState = poweredOn ? Inv::POWERED_ON : Inv::POWERED_OFF;
      return vm->id;
   }

   // Clears the VM table and the by-host index under one lock, so that neither refers to a VM the
   // other has dropped. The fake host keeps its registrations, which is why the tests go on
   // numbering VM names across cases.
   void ForgetLocalVms()
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->vms.clear();
      manager_->vmsByHost.clear();
   }

   // The spaces around the operation make it match as a whole word. The journal grows for the
   // whole test, so callers usually take a count before the call and compare it with the count
   // after.
   size_t JournalCount(const std::string& op) { return CountWith(host_->ReadJournal(), " op=" + op + " "); }

   // mark is the length of the log text before the call under test. Cutting there keeps a message
   // from an earlier case from satisfying a later one.
   std::string LoggedSince(size_t mark) { return log_.Text().substr(mark); }

   // Declared ahead of host_ and therefore destroyed after it, so the volume and journal
   // directories outlast the host that uses them.
   OvoTest::TempDir temp_;
   std::unique_ptr<FakeHost> host_;
   std::mutex reportLock_;
   std::condition_variable reported_;
   std::map<std::string, std::string> datastoreMoIds_;
   // Sets the inventory logger to its trivia level while the fixture lives, because several tests
   // check for messages in the captured log.
   OvoTest::RaisedLogLevel level_{Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log_;
};

// The factors are the shares of the powered-on VMs here (and of the root
// pool, which contributes 0 on the stand-in) over their vCPUs and megabytes.
TEST_F(ResourcesHostTest, ShareFactorsComeFromThePoweredOnVmsHere)
{
   struct LocalVm {
      std::optional<VmShape> shape;
      bool poweredOn;
   };
   struct Case {
      const char* name;
      bool flattenShares;
      std::vector<LocalVm> vms;
      double perVcpu;
      double perMB;
      const char* logged;
   };
   const VmShape standard;
   // A VM that would distort the result if it were counted. With two standard VMs the factors
   // would drop from 1000 to 4100 / 12, about 342 per vCPU, and from 20 to 41060 / 6144, about 6.7
   // per MB.
   VmShape large;
   large.numCpu = 8;
   large.memoryMB = 4096;
   large.cpuShares = 100;
   large.memoryShares = 100;
   VmShape noMemoryShares = standard;
   // The CPU shares stay at 2000, and yet the case expects both factors to be 0: when one resource
   // has no shares to go by, the other is not normalised either.
   noMemoryShares.memoryShares.reset();
   // For the four equal VMs the sums are 8000 CPU shares over 8 vCPUs and 81920 memory shares over
   // 4096 MB, hence 1000 and 20. Two such VMs give the same factors, since shares and sizes grow
   // together.
   const Case cases[] = {
      {"four equal VMs", true, {{standard, true}, {standard, true}, {standard, true}, {standard, true}}, 1000, 20, ""},
      {"powered-off and unconfigured VMs do not count", true,
       {{standard, true}, {standard, true}, {large, false}, {std::nullopt, true}}, 1000, 20,
       "VM config or hardware is null. Cannot compute its shares (vmid "},
      {"no powered-on VM", true, {{standard, false}}, 0, 0, ""},
      {"no memory shares anywhere", true, {{noMemoryShares, true}}, 0, 0, ""},
      {"normalised shares off", false, {{standard, true}}, 0, 0, "Normalized shares for failover not enabled"},
   };
   int32_t vmNumber = 0;
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      // Starts the case with an empty inventory, as the sums would otherwise include the VMs of
      // the cases before it.
      ForgetLocalVms();
      for (const LocalVm& vm : test.vms) {
         AddLocalVm("vm" + std::to_string(++vmNumber), vm.shape, vm.poweredOn);
      }
      manager_->flattenShares = test.flattenShares;
      const size_t reads = JournalCount("GetVmConfig");
      const size_t mark = log_.Text().size();
      // Starting from -1 shows that the call writes its outputs even when there is nothing to
      // normalise; an untouched value would fail the cases that expect 0.
      double perVcpu = -1;
      double perMB = -1;
      manager_->ComputeNormalizedShareFactors(perVcpu, perMB);
      EXPECT_DOUBLE_EQ(test.perVcpu, perVcpu);
      EXPECT_DOUBLE_EQ(test.perMB, perMB);
      EXPECT_NE(std::string::npos, LoggedSince(mark).find(test.logged)) << LoggedSince(mark);
      // With the switch off the answer must come without reading a VM's configuration from the
      // host, so the journal count may not move.
      if (!test.flattenShares) {
         EXPECT_EQ(reads, JournalCount("GetVmConfig"));
      }
   }
}

// A failed-over VM's shares become its vCPUs (megabytes) times the factor,
// cut to a whole number; only a changed value reaches the reconfiguration.
TEST_F(ResourcesHostTest, NormalisedSharesRewriteOnlyWhatChanges)
{
   // An unset spec value means that the allocation must be missing from the ConfigSpec altogether,
   // not present with the old number.
   struct Case {
      const char* name;
      VmShape shape;
      double perVcpu;
      double perMB;
      bool changed;
      std::optional<int32_t> specCpuShares;
      std::optional<int32_t> specMemoryShares;
      const char* logged;
   };
   // At factors 1000 and 20 this VM comes to 3 x 1000 = 3000 CPU shares and 2048 x 20 = 40960
   // memory shares, both unlike the values it starts with.
   VmShape threeCpus;
   threeCpus.numCpu = 3;
   threeCpus.memoryMB = 2048;
   threeCpus.cpuShares = 1500;
   threeCpus.memoryShares = 100;
   VmShape alreadyNormal = threeCpus;
   // Exactly what the factors would produce, so the call has nothing to write and must return
   // false.
   alreadyNormal.cpuShares = 3000;
   alreadyNormal.memoryShares = 40960;
   VmShape noCpuAllocation = threeCpus;
   noCpuAllocation.cpuShares.reset();
   // The fraction cases give 3 x 333.7 = 1001.1 and 3 x 333.9 = 1001.7; both must end at 1001,
   // where rounding would turn the second into 1002. The memory-only case gives 2048 x 0.5 = 1024.
   // A factor of 0 leaves its resource alone instead of setting the shares to 0, and a missing CPU
   // allocation does not stop the memory shares from being rewritten.
   const Case cases[] = {
      {"both rewritten", threeCpus, 1000, 20, true, 3000, 40960, "Changing cpu shares from 1500 to 3000"},
      {"fraction cut off", threeCpus, 333.7, 0, true, 1001, std::nullopt, "Changing cpu shares from 1500 to 1001"},
      {"fraction cut off, not rounded", threeCpus, 333.9, 0, true, 1001, std::nullopt, ""},
      {"memory only", threeCpus, 0, 0.5, true, std::nullopt, 1024, "Changing memory shares from 100 to 1024"},
      {"already normalised", alreadyNormal, 1000, 20, false, std::nullopt, std::nullopt, ""},
      {"zero factors", threeCpus, 0, 0, false, std::nullopt, std::nullopt, ""},
      {"no cpu allocation", noCpuAllocation, 1000, 20, true, std::nullopt, 40960, "Cpu allocation is null (vmid "},
   };
   int32_t vmNumber = 0;
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      const std::string vmId = AddLocalVm("apply" + std::to_string(++vmNumber), test.shape);
      // A fresh spec per case, so an allocation found in it was put there by this call.
      Ref<Zeb::Vm::ConfigSpec> spec(Zeb::Vm::ConfigSpec::Create());
      const size_t mark = log_.Text().size();
      EXPECT_EQ(test.changed, manager_->ApplyNormalizedShares(vmId, test.perVcpu, test.perMB, spec));
      const Zeb::ResourceAllocationInfo* cpu = spec->GetCpuAllocation();
      const Zeb::ResourceAllocationInfo* memory = spec->GetMemoryAllocation();
      // Presence is asserted before the numbers are compared: once both sides agree, a non-null
      // allocation guarantees that the expected value is set and may be dereferenced.
      ASSERT_EQ(test.specCpuShares.has_value(), cpu != nullptr);
      ASSERT_EQ(test.specMemoryShares.has_value(), memory != nullptr);
      if (cpu != nullptr) {
         EXPECT_EQ(*test.specCpuShares, cpu->GetShares()->GetShares());
      }
      if (memory != nullptr) {
         EXPECT_EQ(*test.specMemoryShares, memory->GetShares()->GetShares());
      }
      EXPECT_NE(std::string::npos, LoggedSince(mark).find(test.logged)) << LoggedSince(mark);
   }
}

// The factors of one host applied to another VM: the figures of four
// 2-vCPU VMs give a 3-vCPU VM 3000 CPU shares.
TEST_F(ResourcesHostTest, FactorsOfFourVmsGiveAThreeCpuVmItsShares)
{
   // Four default VMs give the factors 1000 and 20.
   for (int32_t number = 1; number <= 4; ++number) {
      AddLocalVm("running" + std::to_string(number), VmShape());
   }
   double perVcpu = 0;
   double perMB = 0;
   manager_->ComputeNormalizedShareFactors(perVcpu, perMB);
   // The shares keep their defaults of 2000 and 20480, so both results below are real changes: 3 x
   // 1000 = 3000 and 512 x 20 = 10240.
   VmShape incoming;
   incoming.numCpu = 3;
   incoming.memoryMB = 512;
   // Added after the factors were computed, and powered off, so that its own shares have no part
   // in them.
   const std::string vmId = AddLocalVm("incoming", incoming, false);
   Ref<Zeb::Vm::ConfigSpec> spec(Zeb::Vm::ConfigSpec::Create());
   // Asserted, because the lines below dereference both allocations.
   ASSERT_TRUE(manager_->ApplyNormalizedShares(vmId, perVcpu, perMB, spec));
   EXPECT_EQ(3000, spec->GetCpuAllocation()->GetShares()->GetShares());
   EXPECT_EQ(10240, spec->GetMemoryAllocation()->GetShares()->GetShares());
}

TEST_F(ResourcesHostTest, AFailedConfigurationReadChangesNothing)
{
   // A path the fake host was never told about, so reading its configuration fails. Applying
   // shares handles that by logging the failure and returning false with the spec untouched.
   const std::string unknown = "/ulmo/volumes/ds1/unknown/unknown.cfg";
   Ref<Zeb::Vm::ConfigSpec> spec(Zeb::Vm::ConfigSpec::Create());
   EXPECT_FALSE(manager_->ApplyNormalizedShares(unknown, 1000, 20, spec));
   EXPECT_EQ(nullptr, spec->GetCpuAllocation());
   EXPECT_NE(std::string::npos, log_.Text().find("Failed to compute flattened shares for VM id " + unknown + ": "));

   // Summing the factors lets the failure through to the caller.
   const std::string vmId = AddLocalVm("failing", VmShape());
   // The VM is powered on by AddLocalVm's default, so the summing has a configuration to read and
   // runs into the fault. Unlike ApplyNormalizedShares, this call does not swallow the error; its
   // caller has to be ready for the exception.
   host_->InjectFault(OvoStandin::Hal::Op::GetVmConfig, OvoStandin::Hal::InjectedFault::HostCommunication);
   double perVcpu = 0;
   double perMB = 0;
   EXPECT_THROW(manager_->ComputeNormalizedShareFactors(perVcpu, perMB), Lattix::Exception);
}

// The agent's pool is raised only on a hypervisor host of major version 5,
// until once it succeeded.
TEST_F(ResourcesHostTest, TheAgentsPoolIsConfiguredOnVersionFiveHostsOnly)
{
   struct Case {
      const char* name;
      std::optional<std::string> productLine;
      std::string version;
      bool configured;
      const char* logged;
   };
   const Case cases[] = {
      {"version 6", std::string("embeddedZur"), "6.0.0", false,
       "Skipping config of ovo resource pool for host version 6.0.0"},
      {"version 7", std::string("embeddedZur"), "7.0.3", false,
       "Skipping config of ovo resource pool for host version 7.0.3"},
      {"another product", std::string("kelpd"), "5.5.0", false, ""},
      {"no about record", std::nullopt, "5.5.0", false, ""},
      {"version 5", std::string("embeddedZur"), "5.5.0", true, ""},
   };
   // With no resource tree to return, even the version 5 case ends in failure. rpConfigState
   // therefore stays unset throughout, and no case can make a later one skip its work.
   host_->SetSystemResources(nullptr);
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      // Stays null for the "no about record" case, which must be passed over without asking for
      // the resource tree.
      Ref<Zeb::AboutInfo> about;
      if (test.productLine) {
         about = Zeb::AboutInfo::Create();
         about->SetProductLineId(*test.productLine);
         about->SetVersion(test.version);
         about->SetBuild("123");
      }
      host_->SetAboutInfo(about.Get());
      // The read count tells how far the call got: one more read means that the product and
      // version checks let the host through.
      const size_t reads = JournalCount("GetSystemResources");
      const size_t mark = log_.Text().size();
      manager_->ConfigureResources();
      // The stand-in's tree is empty: a host that gets that far fails and
      // stays unconfigured.
      EXPECT_EQ(test.configured ? reads + 1 : reads, JournalCount("GetSystemResources"));
      EXPECT_FALSE(manager_->rpConfigState.has_value());
      const std::string logged = LoggedSince(mark);
      EXPECT_NE(std::string::npos, logged.find(test.logged)) << logged;
      if (test.configured) {
         EXPECT_NE(std::string::npos, logged.find("Failed to configure system RP settings for ovo: ")) << logged;
      }
   }
}

// A failure leaves the pool for the next connection; once it succeeded the
// host is not asked again.
TEST_F(ResourcesHostTest, TheAgentsPoolIsRaisedOnceAfterAFailure)
{
   // Builds one node of the resource tree with a memory limit and a reservation of 10. The child
   // array is created empty up front, because the test appends to it afterwards.
   auto pool = [](const std::string& key, int64_t limit) {
      Ref<Zeb::Host::SystemResourceInfo> node(Zeb::Host::SystemResourceInfo::Create());
      node->SetKey(key);
      Ref<Zeb::ResourceConfigSpec> config(Zeb::ResourceConfigSpec::Create());
      Ref<Zeb::ResourceAllocationInfo> memory(Zeb::ResourceAllocationInfo::Create());
      memory->SetLimit(limit);
      memory->SetReservation(10);
      config->SetMemoryAllocation(memory.Get());
      node->SetConfig(config.Get());
      node->SetChild(Zeb::Host::SystemResourceInfo::CreateArray());
      return node;
   };
   Ref<Zeb::Host::SystemResourceInfo> root = pool("host", -1);
   Ref<Zeb::Host::SystemResourceInfo> zeb = pool("host/zeb", -1);
   Ref<Zeb::Host::SystemResourceInfo> halden = pool("host/zeb/halden", 200);
   Ref<Zeb::Host::SystemResourceInfo> agent = pool("host/zeb/halden/ovo", 50);
   // Links root, host/zeb and host/zeb/halden, but leaves the agent's node out for now, so the
   // first attempt finds a tree without host/zeb/halden/ovo.
   root->GetChild()->Append(zeb.Get());
   zeb->GetChild()->Append(halden.Get());
   Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
   about->SetProductLineId("embeddedZur");
   about->SetVersion("5.1.0");
   about->SetBuild("4000");
   host_->SetAboutInfo(about.Get());
   // The test later expects rpConfigState to hold 100, the same figure; the tree itself carries
   // 200 for the parent and 50 for the agent, so neither of those can be mistaken for it.
   manager_->parentRPMemoryLimit = 100;

   // Without the agent's pool the tree cannot be configured.
   host_->SetSystemResources(root.Get());
   // This attempt reads the tree once and must stop before any update, so a missing agent pool
   // does not leave the parent changed on its own.
   manager_->ConfigureResources();
   EXPECT_FALSE(manager_->rpConfigState.has_value());
   EXPECT_EQ(0u, JournalCount("UpdateSystemResources"));

   halden->GetChild()->Append(agent.Get());
   // The tree is handed over again after the change, so the test does not depend on whether the
   // host kept the earlier object or a copy.
   host_->SetSystemResources(root.Get());
   manager_->ConfigureResources();
   ASSERT_TRUE(manager_->rpConfigState.has_value());
   EXPECT_EQ(100, *manager_->rpConfigState);
   // The parent's limit and reservation, then the agent's limit.
   EXPECT_EQ(2u, JournalCount("UpdateSystemResources"));

   manager_->ConfigureResources();
   // The two reads are the failed attempt and the successful one. The third call adds none,
   // because a set rpConfigState ends it before the host is asked.
   EXPECT_EQ(2u, JournalCount("GetSystemResources"));
   EXPECT_EQ(2u, JournalCount("UpdateSystemResources"));
}

// A monitored VM is registered once into the pool cached for the
// pre-emptible VM it displaces; later registrations use the root pool.
TEST_F(ResourcesHostTest, AMonitoredVmTakesItsPartnersCachedPoolOnce)
{
   const std::string monitored = host_->CreateVmFiles("ds1", "monitored");
   // This VM gets no files on the host, because its path serves purely as a key: the monitored
   // VM's partner and the cache entry are both looked up by it.
   const std::string preemptible = "/ulmo/volumes/ds1/preemptible/preemptible.cfg";
   const std::string plain = host_->CreateVmFiles("ds1", "plain");
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->preemptiblePairs[monitored] = preemptible;
      manager_->preemptibleVms.insert(preemptible);
   }
   // Caching a null pool must leave nothing to take. Otherwise the monitored VM could be
   // registered with an empty pool reference.
   manager_->CacheResourcePool(preemptible, Ref<Plexo::MoRef>());
   Ref<Plexo::MoRef> taken;
   EXPECT_FALSE(manager_->TakeCachedResourcePool(preemptible, taken));
   // The pool is stored under the pre-emptible VM's id, not the monitored one's; registration gets
   // from one to the other through preemptiblePairs.
   manager_->CacheResourcePool(preemptible, Pool("resgroup-7"));

   Ref<Plexo::MoRef> task;
   // The plain VM goes first, while the pool is still cached, which shows that a VM without a
   // partner does not use it up. The first monitored registration then takes it, and the second
   // finds the cache empty.
   manager_->RegisterVm(plain, std::string("plain"), task);
   manager_->RegisterVm(monitored, std::string("monitored"), task);
   manager_->RegisterVm(monitored, std::string("monitored"), task);

   const std::vector<std::string> journal = host_->ReadJournal();
   // With "task=" directly after the name there is no pool field between them, so these texts tell
   // a registration into the root pool from one that names a pool.
   EXPECT_EQ(1u, CountWith(journal, "op=RegisterVm target=" + plain + " name=plain task="));
   EXPECT_EQ(1u, CountWith(journal, "op=RegisterVm target=" + monitored + " name=monitored pool=resgroup-7 task="));
   EXPECT_EQ(1u, CountWith(journal, "op=RegisterVm target=" + monitored + " name=monitored task="));
   EXPECT_NE(std::string::npos,
             log_.Text().find("Using the cached resource pool value for monitored Vm: " + monitored + ", rp "));
}

// On a Vrek host a Lodex datastore is local when its aliasOf is the host's
// Lodex cluster UUID, '-' characters aside; everything missing answers
// unknown, and a datastore of another type is none without a host call.
TEST_F(ResourcesHostTest, TheLodexTypeComesFromTheHostsLodexCluster)
{
   struct Case {
      const char* name;
      bool vrek;
      int32_t datastoreType;
      std::optional<std::string> aliasOf;
      LodexHost host;
      int32_t expected;
      bool hostAsked;
      const char* logged;
   };
   // The digits of LodexHost's default cluster UUID with the '-' characters removed.
   const std::string dashless = "52a1b2c3d4e5f60718293a4b5c6d7e8f";
   // These variants each remove or turn off one part of the host's Lodex record, so that every
   // early exit of the lookup is reached by itself.
   LodexHost noLodexConfig;
   noLodexConfig.hasLodexConfig = false;
   LodexHost disabled;
   disabled.enabled = false;
   LodexHost enabledUnset;
   enabledUnset.enabled.reset();
   LodexHost noClusterInfo;
   noClusterInfo.hasClusterInfo = false;
   LodexHost noUuid;
   noUuid.clusterUuid.reset();
   // hostAsked shows the order of the checks: a datastore of another type, a host without Vrek and
   // a missing aliasOf are settled before the host configuration is read. The other cluster
   // differs in its last digit alone, 80 against 8f, so a comparison of just the leading part
   // would wrongly call it local.
   const Case cases[] = {
      {"same UUID, other dashes", true, kLodex, std::string("52a1-b2c3d4e5f607-18293a4b5c6d7e-8f"), {},
       Inv::LODEX_LOCAL, true, "lodexDatastore is a local Lodex datastore"},
      {"same UUID without dashes", true, kLodex, dashless, {}, Inv::LODEX_LOCAL, true, ""},
      {"another cluster", true, kLodex, std::string("52a1b2c3-d4e5-f607-1829-3a4b5c6d7e80"), {}, Inv::LODEX_REMOTE,
       true, "lodexDatastore is a remote Lodex datastore"},
      {"not a Lodex datastore", true, Inv::DATASTORE_TYPE_CLUSTER_FS, dashless, {}, Inv::LODEX_NONE, false, ""},
      {"no Vrek", false, kLodex, dashless, {}, Inv::LODEX_UNKNOWN, false, ""},
      {"no aliasOf", true, kLodex, std::nullopt, {}, Inv::LODEX_UNKNOWN, false,
       "aliasOf not found in Datastore of lodexDatastore; Returning LODEX_UNKNOWN"},
      {"no Lodex host configuration", true, kLodex, dashless, noLodexConfig, Inv::LODEX_UNKNOWN, true,
       "Lodex HostConfig not found in ConfigInfo; Returning LODEX_UNKNOWN"},
      {"Lodex off on the host", true, kLodex, dashless, disabled, Inv::LODEX_REMOTE, true,
       "host config info not enabled; Returning LODEX_REMOTE"},
      {"Lodex switch unset", true, kLodex, dashless, enabledUnset, Inv::LODEX_REMOTE, true, ""},
      {"no cluster information", true, kLodex, dashless, noClusterInfo, Inv::LODEX_UNKNOWN, true,
       "clusterInfo not found in Lodex HostConfig; Returning LODEX_UNKNOWN"},
      {"no cluster UUID", true, kLodex, dashless, noUuid, Inv::LODEX_UNKNOWN, true,
       "UUID not found in Lodex HostConfigInfo ClusterInfo; Returning LODEX_UNKNOWN"},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      host_->SetVrekSupported(test.vrek);
      host_->SetHostConfig(HostConfig(test.host).Get());
      const size_t reads = JournalCount("GetHostConfig");
      const size_t mark = log_.Text().size();
      EXPECT_EQ(test.expected, manager_->DetermineLodexDsType(DatastoreInfo(test.aliasOf), test.datastoreType));
      EXPECT_EQ(test.hostAsked ? reads + 1 : reads, JournalCount("GetHostConfig"));
      EXPECT_NE(std::string::npos, LoggedSince(mark).find(test.logged)) << LoggedSince(mark);
   }

   host_->SetVrekSupported(true);
   // The host answers but has no configuration at all, which is a different exit from a
   // configuration without a Lodex section.
   host_->SetHostConfig(nullptr);
   EXPECT_EQ(Inv::LODEX_UNKNOWN, manager_->DetermineLodexDsType(DatastoreInfo(dashless), kLodex));
   EXPECT_NE(std::string::npos, log_.Text().find("config not found in HostSystem; Returning LODEX_UNKNOWN"));
   // A failed host call must not escape as an exception here: it is logged and answered as
   // unknown, like other missing information.
   host_->InjectFault(OvoStandin::Hal::Op::GetHostConfig, OvoStandin::Hal::InjectedFault::HostNotReachable);
   EXPECT_EQ(Inv::LODEX_UNKNOWN, manager_->DetermineLodexDsType(DatastoreInfo(dashless), kLodex));
   EXPECT_NE(std::string::npos, log_.Text().find("Failed while getting config with expection: "));
}

// A datastore's type is read through its host-agent information.
TEST_F(ResourcesHostTest, ADatastoresLodexTypeIsReadThroughItsHostInformation)
{
   // The host's Lodex record is complete, so an unknown answer below cannot be blamed on the
   // cluster information.
   host_->SetHostConfig(HostConfig(LodexHost()).Get());
   const std::string ds1 = "/ulmo/volumes/ds1";
   const std::string elsewhere = "/ulmo/volumes/elsewhere";
   // Both datastores are stored with DATASTORE_TYPE_OTHER, so the outcomes depend on the type
   // passed to the call and not on the one in the inventory.
   Ref<Inv::Datastore> known = AddDatastore(ds1, Inv::DATASTORE_TYPE_OTHER);
   AddDatastore(elsewhere, Inv::DATASTORE_TYPE_OTHER);
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // The old key is erased before moId changes, since afterwards it could no longer be looked
      // up from the object and a stale entry would stay in the index.
      manager_->datastoresByMoId.erase(known->moId);
      // This waits for the host's report with inventoryLock held. The sink takes reportLock_ alone
      // and can still deliver; if it ever needed inventoryLock, the two would block each other
      // until the timeout. The second datastore keeps the MoId given by the fixture, which the
      // host does not know.
      known->moId = DatastoreMoId(ds1);
      manager_->datastoresByMoId[known->moId] = known;
   }

   struct Case {
      const char* name;
      bool vrek;
      std::string datastoreId;
      int32_t datastoreType;
      int32_t expected;
      bool hostAsked;
      std::string logged;
   };
   const Case cases[] = {
      {"no Vrek", false, ds1, kLodex, Inv::LODEX_UNKNOWN, false, ""},
      {"not in the inventory", true, "/ulmo/volumes/nowhere", kLodex, Inv::LODEX_UNKNOWN, false,
       "Unable to find /ulmo/volumes/nowhere in the inventory"},
      {"unknown to the host", true, elsewhere, kLodex, Inv::LODEX_UNKNOWN, true,
       "Unable to find ds info for " + elsewhere + " ("},
      {"not a Lodex datastore", true, ds1, Inv::DATASTORE_TYPE_NFS, Inv::LODEX_NONE, true, ""},
      // The stand-in's information carries no aliasOf.
      {"a Lodex datastore", true, ds1, kLodex, Inv::LODEX_UNKNOWN, true,
       "aliasOf not found in Datastore of ds1; Returning LODEX_UNKNOWN"},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      host_->SetVrekSupported(test.vrek);
      // Counts reads of the datastore's information, not of the host configuration. That is why
      // the NFS case counts as asked: its information is fetched first, and the type is judged
      // afterwards.
      const size_t reads = JournalCount("GetDatastoreInfo");
      const size_t mark = log_.Text().size();
      EXPECT_EQ(test.expected, manager_->GetLodexDsTypeForDatastore(test.datastoreId, test.datastoreType));
      EXPECT_EQ(test.hostAsked ? reads + 1 : reads, JournalCount("GetDatastoreInfo"));
      EXPECT_NE(std::string::npos, LoggedSince(mark).find(test.logged)) << LoggedSince(mark);
   }
}

// The inventory alone, on the recording host layer, with Vrek on.
class ResourcesTest : public InventoryFixture {
protected:
   // Vrek has to be on before a test asks a Lodex question, because those calls panic without it;
   // the death test switches it off again.
   ResourcesTest() { hostLayer_.vrekSupported = true; }

   Ref<Inv::Vm> AddVmWith(const std::string& vmId, const std::vector<std::string>& hostKeys, int32_t ftRole)
   {
      Ref<Inv::Vm> vm = AddVm(vmId, hostKeys);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // The role is set under the inventory lock after the VM was added, as the VM is already
      // visible to the manager by then.
      vm->ftRole = ftRole;
      return vm;
   }

   OvoTest::RaisedLogLevel level_{Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log_;
};

// A pool is cached per VM, the newest replacing the older, and is taken once.
TEST_F(ResourcesTest, ACachedPoolIsTakenOnceOrForgotten)
{
   const std::string vmId = "/ulmo/volumes/ds1/p/p.cfg";
   Ref<Plexo::MoRef> pool;
   EXPECT_FALSE(manager_->TakeCachedResourcePool(vmId, pool));

   manager_->CacheResourcePool(vmId, Pool("resgroup-1"));
   // The second pool replaces the first instead of queuing behind it, so the take below yields
   // resgroup-2 and the next one finds nothing.
   manager_->CacheResourcePool(vmId, Pool("resgroup-2"));
   ASSERT_TRUE(manager_->TakeCachedResourcePool(vmId, pool));
   EXPECT_EQ("resgroup-2", pool->GetId());
   EXPECT_FALSE(manager_->TakeCachedResourcePool(vmId, pool));

   manager_->CacheResourcePool(vmId, Pool("resgroup-3"));
   manager_->ForgetCachedResourcePool(vmId);
   // Forgetting a VM that has no cached pool must be harmless, so callers need not check first.
   manager_->ForgetCachedResourcePool(vmId);
   EXPECT_FALSE(manager_->TakeCachedResourcePool(vmId, pool));
   EXPECT_NE(std::string::npos, log_.Text().find("Caching resource pool for vmId: " + vmId + ", resourcePool "));
}

// A path is on a local or remote Lodex datastore by its datastore's type; a
// datastore the inventory does not know is neither.
TEST_F(ResourcesTest, APathsLodexTypeIsItsDatastores)
{
   AddDatastore("/ulmo/volumes/local", kLodex, Inv::LODEX_LOCAL);
   AddDatastore("/ulmo/volumes/remote", kLodex, Inv::LODEX_REMOTE);
   // An undecided datastore answers no to both questions. Code must therefore not read "not local"
   // as "remote".
   AddDatastore("/ulmo/volumes/undecided", kLodex, Inv::LODEX_UNKNOWN);
   struct Case {
      std::string path;
      bool local;
      bool remote;
   };
   const Case cases[] = {
      {"/ulmo/volumes/local/vm/vm.cfg", true, false},
      {"/ulmo/volumes/remote/vm/disk.img", false, true},
      {"/ulmo/volumes/undecided/vm/vm.cfg", false, false},
      {"/ulmo/volumes/unknown/vm/vm.cfg", false, false},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.path);
      EXPECT_EQ(test.local, manager_->IsLocalLodexDatastore(test.path));
      EXPECT_EQ(test.remote, manager_->IsRemoteLodexDatastore(test.path));
   }
}

// VMs are sorted by their home datastore's Lodex type and by FT role; the
// caller's sets are only added to.
TEST_F(ResourcesTest, VmsAreClassifiedByHomeAndFtRole)
{
   AddDatastore("/ulmo/volumes/local", kLodex, Inv::LODEX_LOCAL);
   AddDatastore("/ulmo/volumes/remote", kLodex, Inv::LODEX_REMOTE);
   AddDatastore("/ulmo/volumes/plain", Inv::DATASTORE_TYPE_NFS, Inv::LODEX_NONE);
   const std::string localPrimary = "/ulmo/volumes/local/primary/primary.cfg";
   const std::string localPlain = "/ulmo/volumes/local/plain/plain.cfg";
   const std::string remoteSecondary = "/ulmo/volumes/remote/secondary/secondary.cfg";
   const std::string remoteUnknownRole = "/ulmo/volumes/remote/unknown/unknown.cfg";
   const std::string nfsPrimary = "/ulmo/volumes/plain/nfs/nfs.cfg";
   // Never added to the inventory as a VM, yet it is expected among the local ones: the datastore
   // is found from the path alone. Having no known role, it stays out of the FT set.
   const std::string missing = "/ulmo/volumes/local/missing/missing.cfg";
   AddVmWith(localPrimary, {"host-1"}, Inv::FT_PRIMARY);
   AddVmWith(localPlain, {"host-1"}, Inv::NON_FT);
   AddVmWith(remoteSecondary, {"host-1"}, Inv::FT_SECONDARY);
   // An unknown role is not treated as FT, so this VM must appear in the remote set and nowhere
   // else.
   AddVmWith(remoteUnknownRole, {"host-1"}, Inv::FT_UNKNOWN);
   AddVmWith(nfsPrimary, {"host-1"}, Inv::FT_PRIMARY);

   // The earlier entries would vanish if the call cleared or replaced the caller's sets.
   Inv::VmIdSet local = {"earlier"};
   Inv::VmIdSet remote;
   Inv::VmIdSet ft = {"earlier"};
   manager_->ClassifyLodexPaths({localPrimary, localPlain, remoteSecondary, remoteUnknownRole, nfsPrimary, missing},
                                local, remote, ft);
   EXPECT_EQ((Inv::VmIdSet{"earlier", localPrimary, localPlain, missing}), local);
   EXPECT_EQ((Inv::VmIdSet{remoteSecondary, remoteUnknownRole}), remote);
   // The primary on NFS is listed here although it is in neither Lodex set: the FT role is judged
   // independently of the home datastore.
   EXPECT_EQ((Inv::VmIdSet{"earlier", localPrimary, remoteSecondary, nfsPrimary}), ft);
}

// The Lodex type reaches the inventory as a datastore change of its own.
TEST_F(ResourcesTest, SettingTheLodexTypeQueuesAnAccessibilityChange)
{
   // The listener is in place before the manager starts and the change is made, so the dispatch
   // cannot be missed.
   Ref<OvoTest::Inventory::RecordingListener<DsStateChange>> listener = Listen<DsStateChange>();
   ASSERT_TRUE(manager_->Start());
   manager_->SetLodexDsType("/ulmo/volumes/ds1", Inv::LODEX_REMOTE);
   // The call queues the change and does not apply it directly, so the queue has to be drained
   // before the listener's record is read.
   Drain();

   const auto dispatches = listener->Dispatches();
   ASSERT_EQ(1u, dispatches.size());
   ASSERT_EQ(1u, dispatches[0].changes.size());
   const DsStateChange& change = *dispatches[0].changes[0];
   EXPECT_EQ("/ulmo/volumes/ds1", change.path);
   EXPECT_EQ(DsStateChange::AccessibilityUpdate, change.changeType);
   EXPECT_EQ(std::optional<int32_t>(Inv::LODEX_REMOTE), change.lodexType);
   // The datastore type is left unset, which lets a receiver tell "no news" from a new type and
   // keep the one it has.
   EXPECT_FALSE(change.datastoreType.has_value());
   // The message prints the constant's number, 3 for LODEX_REMOTE, so renumbering the Lodex types
   // would break this text.
   EXPECT_NE(std::string::npos,
             log_.Text().find("Updating path /ulmo/volumes/ds1 with LodexDsType 3 in inv"));
}

// A VM keeps its health only while every host it is on is live.
TEST_F(ResourcesTest, ComponentHealthIsClearedByEveryHostThatIsNotLive)
{
   {
      // The hosts are put straight into the table, one per state. "host-gone" is left out on
      // purpose and stands for a host id that the inventory cannot resolve.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      for (const auto& entry : std::map<std::string, int32_t>{{"host-live", Inv::SLAVE_LIVE},
                                                               {"host-dead", Inv::SLAVE_DEAD},
                                                               {"host-cut", Inv::SLAVE_PARTITIONED}}) {
         Ref<Inv::Host> host(new Inv::Host(entry.first));
         host->state = entry.second;
         manager_->hosts[entry.first] = host;
      }
   }
   struct Case {
      const char* name;
      std::vector<std::string> hosts;
      std::optional<int32_t> localPowerState;
      bool healthy;
      std::string logged;
   };
   // A live host does not make up for a bad one: the last case includes host-live and still loses
   // its health, and the 2 in its message matches the two hosts that are not live. A VM registered
   // here but powered off is treated as being on no host.
   const Case cases[] = {
      {"on a live host", {"host-live"}, std::nullopt, true, "on live host (host-live). Leaving health status as is."},
      {"on no host", {}, std::nullopt, false, "is NOT on any host. Set component health to false"},
      {"registered here but powered off", {kLocal}, Inv::POWERED_OFF, false, "is NOT on any host"},
      {"on an unknown host", {"host-gone"}, std::nullopt, false,
       "No valid host for hostId host-gone (VM:"},
      {"on a dead host", {"host-dead"}, std::nullopt, false,
       "is associated with host host-dead in state 2. Setting its component health status to false (unhealthy)"},
      {"on live and non-live hosts", {"host-live", "host-dead", "host-cut"}, std::nullopt, false,
       "was running on where health status was reset: 2"},
   };
   int32_t number = 0;
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      const std::string vmId = "/ulmo/volumes/ds1/vm" + std::to_string(++number) + "/vm.cfg";
      Ref<Inv::Vm> vm = AddVm(vmId, test.hosts);
      const size_t mark = log_.Text().size();
      {
         // The VM's fields are changed and UpdateComponentHealth is called under one hold of the
         // inventory lock, so nothing can alter the VM or the host states in between.
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         vm->localPowerState = test.localPowerState;
         // Health starts as true because the update is expected to clear it or leave it; starting
         // from false, a call that did nothing would pass the unhealthy cases.
         vm->componentHealth = true;
         manager_->UpdateComponentHealth(vm);
      }
      EXPECT_EQ(test.healthy, vm->componentHealth);
      const std::string logged = log_.Text().substr(mark);
      EXPECT_NE(std::string::npos, logged.find(test.logged)) << logged;
   }
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   // A null VM has to be accepted without effect; the check is simply that the call returns.
   manager_->UpdateComponentHealth(Ref<Inv::Vm>());
}

using ResourcesDeathTest = ResourcesTest;

// The Lodex questions are for Vrek hosts only.
TEST_F(ResourcesDeathTest, LodexQuestionsOnAHostWithoutVrekAreFatal)
{
   // Undoes the setting made by the fixture's constructor, so the calls below meet a host without
   // Vrek.
   hostLayer_.vrekSupported = false;
   const std::string path = "/ulmo/volumes/ds1/vm/vm.cfg";
   Inv::VmIdSet local;
   Inv::VmIdSet remote;
   Inv::VmIdSet ft;
   // The expected text is a pattern, so the literal parentheses are escaped. The message for
   // ClassifyLodexPaths has none and is worded slightly differently.
   OVO_EXPECT_PANIC(manager_->IsLocalLodexDatastore(path),
                    "VREK is not enabled \\(or is an older host\\) /ulmo/volumes/ds1/vm/vm.cfg");
   OVO_EXPECT_PANIC(manager_->IsRemoteLodexDatastore(path), "VREK is not enabled \\(or is an older host\\)");
   OVO_EXPECT_PANIC(manager_->ClassifyLodexPaths({path}, local, remote, ft), "VREK is not enabled or is an older host");
   // Setting the type is guarded by an assertion, not by the worded panic of the queries, hence
   // the other macro and the bare "ASSERT".
   INVENTORY_EXPECT_PANIC(manager_->SetLodexDsType("/ulmo/volumes/ds1", Inv::LODEX_LOCAL), "ASSERT");
}

} // namespace
