// The failover action's reconfiguration as the stand-in host applies it, and
// the distributed-switch ports it checks and loads before the power-on.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/execution/FailoverAction.h"
#include "agent/interfaces/InventoryObjects.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "tests/agent/execution/FailoverTestSupport.h"

namespace {

using Ivex::Execution::FailoverAction;
using Lattix::Ref;
using OvoStandin::Hal::DvsPort;
using OvoStandin::Hal::FakeHost;
using OvoStandin::Hal::InjectedFault;
using OvoStandin::Hal::ProxySwitch;
using OvoTest::Failover::Outcome;

// Drives a failover action against a fake host and checks the outcome from the fault it reports,
// the host's journal and the VM's power state. Each test arranges a VM row by row, starts the
// action, moves the test clock until one more completion is recorded, then compares what was
// journalled. Rows share one host, journal, recorder and log, so helpers and tests mark a position
// before a run and look only at what came after it.
class FailoverReconfigureTest : public OvoTest::Failover::FailoverFixture {
protected:
   void SetUp() override
   {
      // The base creates the host, its datastore and the managers; connecting needs all of them,
      // so it comes second.
      FailoverFixture::SetUp();
      Connect();
   }

   // A VM registered here, powered off and not cleanly stopped.
   std::string AddVm(const std::string& name)
   {
      const std::string vm = host_->CreateVmFiles("ds1", name);
      host_->SetLocalPowerStates({{vm, false}});
      return vm;
   }

   // What the host applied of each reconfiguration of the VM, line by line.
   std::vector<std::string> Applied(const std::string& vm)
   {
      // The closing space ends the VM's id, so id 1 does not also match the lines of id 12.
      const std::string prefix = "HalReconfigure host=" + host_->GetHostId() + " vm=" + host_->GetMoId(vm) + " ";
      std::vector<std::string> applied;
      for (const std::string& line : JournalLines(prefix)) {
         // Cuts through the end of the prefix, so a line ending in "vm=7 locationId=" leaves
         // "locationId=" for VM id 7.
         applied.push_back(line.substr(line.find(prefix) + prefix.size()));
      }
      return applied;
   }

   // Puts a small file at the local place of a datastore path, making its parent directories
   // first. A failed assertion here leaves only this helper; the calling test runs on.
   void WritePortData(const std::string& path)
   {
      const std::string local = host_->ToLocalPath(path);
      ASSERT_FALSE(local.empty());
      // The search starts past the temporary directory, which exists. Each further slash ends one
      // parent: for T/a/b/p1 under T this makes T/a, then T/a/b, and leaves p1 to be written as a
      // file. The result of mkdir is ignored because rows share parents that already exist.
      for (size_t slash = local.find('/', temp_.Path().size() + 1); slash != std::string::npos;
           slash = local.find('/', slash + 1)) {
         mkdir(local.substr(0, slash).c_str(), 0755);
      }
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file before an action can look for it.
      std::ofstream(local) << "port data";
   }

   // Runs one action to its report and returns it for inspection. After a timeout it still returns
   // the action, with the test marked failed, because a fatal assertion cannot be used in a
   // function that returns a value.
   Ref<FailoverAction> RunAction(const std::string& vm, bool pmem)
   {
      // Lets the VM set up just before reach the inventory before the action starts.
      Settle();
      // Completions add up over the rows, so the wait is for one more than there are now.
      const size_t before = recorder_->Completed().size();
      Ref<FailoverAction> action = StartAction(vm, pmem);
      EXPECT_TRUE(RunUntilReported(before + 1));
      return action;
   }
};

// Persistent-memory devices whose backing is gone are replaced by empty ones on
// the same controller and unit, with their node-affinity options; everything
// else only gets the empty location id.
TEST_F(FailoverReconfigureTest, OnlyInaccessiblePersistentMemoryIsRecreated)
{
   const std::string nvdimm = "zeb.vm.device.VirtualNVDIMM";
   struct Case {
      const char* name;
      bool pmem;
      // Backing object ids of the devices of units 0 and 1 (empty: inaccessible).
      std::vector<std::string> backingObjectIds;
      bool controller;
      std::vector<std::string> applied;
   };
   // New devices take the next free keys after 101 and 102: with both replaced they get 103 and
   // 104, with only unit 1 replaced it gets 103.
   const std::vector<Case> cases = {
      {"persistent memory not failed over", false, {"", ""}, true, {"locationId="}},
      {"two inaccessible devices",
       true,
       {"", ""},
       true,
       {"remove " + nvdimm + " key=101 controller=100 unit=0 capacity=512",
        "add " + nvdimm + " key=103 controller=100 unit=0 capacity=512",
        "remove " + nvdimm + " key=102 controller=100 unit=1 capacity=1024",
        "add " + nvdimm + " key=104 controller=100 unit=1 capacity=1024", "locationId=",
        "extraConfig nvdimm0:0.nodeAffinity=node-0", "extraConfig nvdimm0:1.nodeAffinity=node-1"}},
      {"one device still backed",
       true,
       {"object-0", ""},
       true,
       {"remove " + nvdimm + " key=102 controller=100 unit=1 capacity=1024",
        "add " + nvdimm + " key=103 controller=100 unit=1 capacity=1024", "locationId=",
        "extraConfig nvdimm0:1.nodeAffinity=node-1"}},
      {"no controller", true, {"", ""}, false, {"locationId="}},
   };
   // A new VM name per row keeps one row's reconfigurations out of the next row's lines.
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vm = AddVm("vm" + std::to_string(++index));
      // Without it the devices below still name controller 100, which then does not exist, and
      // none of them is expected to be replaced.
      if (c.controller) {
         host_->AddNvdimmController(vm, 100, 0);
      }
      for (int32_t unit = 0; unit < 2; ++unit) {
         FakeHost::Nvdimm device;
         device.key = 101 + unit;
         device.unitNumber = unit;
         // Gives 512 for unit 0 and 1024 for unit 1, so a mix-up of the two devices shows in the
         // expected lines.
         device.capacityMB = 512 << unit;
         device.backingObjectId = c.backingObjectIds[unit];
         device.fileName = "/ulmo/volumes/ds1/pmem/" + std::to_string(unit) + ".nvdimm";
         host_->AddNvdimm(vm, 100, device);
         host_->SetExtraConfig(vm, "nvdimm0:" + std::to_string(unit) + ".nodeAffinity", "node-" + std::to_string(unit));
      }
      // Belongs to no device added here, so it must not turn up among the options applied.
      host_->SetExtraConfig(vm, "nvdimm1:0.nodeAffinity", "elsewhere");
      Ref<FailoverAction> action = RunAction(vm, c.pmem);
      EXPECT_EQ("done", Outcome(action));
      // Compares whole lists, so an extra line or a changed order fails too.
      EXPECT_EQ(c.applied, Applied(vm));
      EXPECT_TRUE(host_->IsPoweredOn(vm));
   }
}

// The host must have the ports the VM needs on each of its switches; the port
// data is read from the VM's directory on Lodex and Obol datastores, else from
// the datastore's root; a port already loaded counts as loaded.
TEST_F(FailoverReconfigureTest, SwitchPortsAreCheckedThenLoadedFromTheVmsDatastore)
{
   struct Case {
      const char* name;
      std::vector<DvsPort> ports;
      int32_t datastoreType;
      std::function<void(FakeHost&)> arrange;
      const char* outcome;
      // The data paths loaded, relative to the datastore root; "<vm>" is the VM's directory.
      std::vector<std::string> loaded;
   };
   // Where a load fails, only the first port is listed: the second must not be tried. Three ports
   // pass on the unknown switch, since there is no port count to hold them against.
   const std::vector<Case> cases = {
      {"three ports on a switch of two",
       {{"p1", "uuid-a"}, {"p2", "uuid-a"}, {"p3", "uuid-a"}},
       Ivex::Inventory::DATASTORE_TYPE_NFS, [](FakeHost&) {}, "zeb.fault.InsufficientResourcesFault", {}},
      {"two ports on a switch of two",
       {{"p1", "uuid-a"}, {"p2", "uuid-a"}},
       Ivex::Inventory::DATASTORE_TYPE_NFS, [](FakeHost&) {}, "done",
       {".dvsData/uuid-a/p1", ".dvsData/uuid-a/p2"}},
      {"a switch the host does not have",
       {{"p9", "uuid-z"}, {"p8", "uuid-z"}, {"p7", "uuid-z"}},
       Ivex::Inventory::DATASTORE_TYPE_NFS, [](FakeHost&) {}, "done",
       {".dvsData/uuid-z/p9", ".dvsData/uuid-z/p8", ".dvsData/uuid-z/p7"}},
      {"on a Lodex datastore", {{"p1", "uuid-b"}}, Ivex::Inventory::DATASTORE_TYPE_LODEX, [](FakeHost&) {}, "done",
       {"<vm>/.dvsData/uuid-b/p1"}},
      {"on an Obol datastore", {{"p1", "uuid-b"}}, Ivex::Inventory::DATASTORE_TYPE_OBOL, [](FakeHost&) {}, "done",
       {"<vm>/.dvsData/uuid-b/p1"}},
      {"a port already loaded",
       {{"p1", "uuid-b"}},
       Ivex::Inventory::DATASTORE_TYPE_NFS,
       [](FakeHost& host) { host.InjectFault("LoadDvPort", InjectedFault::AlreadyExists); },
       "done",
       {".dvsData/uuid-b/p1"}},
      {"a port that does not load",
       {{"p1", "uuid-b"}, {"p2", "uuid-b"}},
       Ivex::Inventory::DATASTORE_TYPE_NFS,
       [](FakeHost& host) { host.InjectFault("LoadDvPort", InjectedFault::HostCommunication); },
       "pandl.fault.HostCommunication",
       {".dvsData/uuid-b/p1"}},
   };
   host_->SetProxySwitches({{"switch-a", ProxySwitch{"uuid-a", 2}}, {"switch-b", ProxySwitch{"uuid-b", 8}}});
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string name = "vm" + std::to_string(++index);
      const std::string vm = AddVm(name);
      host_->SetVmDvsPorts(vm, c.ports);
      // The port data the host loads are real files where the VM keeps them.
      const std::string directory = c.datastoreType == Ivex::Inventory::DATASTORE_TYPE_NFS ? "" : name + "/";
      // Written for every port, even in rows that expect no load, so a missing file cannot be the
      // cause of a failure.
      for (const DvsPort& port : c.ports) {
         WritePortData(datastore_ + "/" + directory + ".dvsData/" + port.switchUuid + "/" + port.portKey);
      }
      c.arrange(*host_);
      SetDatastoreType(c.datastoreType);
      const size_t loadsBefore = JournalLines(" op=LoadDvPort ").size();
      Ref<FailoverAction> action = RunAction(vm, false);
      EXPECT_EQ(c.outcome, Outcome(action));
      std::vector<std::string> loads = JournalLines(" op=LoadDvPort ");
      // Drops the loads of earlier rows, which stay in the journal.
      loads.erase(loads.begin(), loads.begin() + static_cast<std::ptrdiff_t>(loadsBefore));
      // Fatal, because the loop below uses one index for both lists.
      ASSERT_EQ(c.loaded.size(), loads.size()) << Journal();
      for (size_t at = 0; at < loads.size(); ++at) {
         std::string path = c.loaded[at];
         // Swaps the four-character marker for the VM's name: in the fourth row
         // "<vm>/.dvsData/uuid-b/p1" becomes "vm4/.dvsData/uuid-b/p1".
         if (path.rfind("<vm>", 0) == 0) {
            path = name + path.substr(4);
         }
         // The datastore root is part of the text sought, so a load from the VM's directory does
         // not pass for one from the root.
         EXPECT_NE(std::string::npos, loads[at].find(datastore_ + "/" + path)) << loads[at];
      }
      EXPECT_EQ(std::string(c.outcome) == "done", host_->IsPoweredOn(vm));
      SetDatastoreType(Ivex::Inventory::DATASTORE_TYPE_NFS);
   }
}

// A VM id off the datastores, or on a datastore that has left the inventory:
// no port data can be found, and the action fails with InvalidDatastore
// naming the VM; nothing is loaded and the agent goes on.
TEST_F(FailoverReconfigureTest, AVmOffTheDatastoresOrOnAGoneDatastoreLoadsNoPorts)
{
   struct Case {
      const char* name;
      std::function<std::string()> arrange;  // the VM id
   };
   const std::vector<Case> cases = {
      {"off the datastores",
       [this]() {
          const std::string vm = "/ulmo/off/off.cfg";
          const std::string moId = host_->AddRegisteredVm(vm);
          // The qualified name is needed because this fixture's own AddVm hides the inherited one.
          Ref<Ivex::Inventory::Vm> record =
             OvoTest::Inventory::InventoryFixture::AddVm(vm, {Ivex::Inventory::kLocalHostKey});
          // Held until the lambda returns, so the record's fields change together under the
          // inventory's lock.
          YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
          record->moId = moId;
          record->hostMoIds[Ivex::Inventory::kLocalHostKey] = moId;
          record->powerState = Ivex::Inventory::POWERED_OFF;
          record->localPowerState = Ivex::Inventory::POWERED_OFF;
          record->connectionState = 0;
          return vm;
       }},
      {"on a datastore that left",
       [this]() {
          const std::string vm = AddVm("gone");
          host_->SetVmDvsPorts(vm, {{"p1", "uuid-b"}});
          // The file does exist, which leaves the missing datastore as the reason for the failure.
          WritePortData(datastore_ + "/.dvsData/uuid-b/p1");
          // Applies the host's pending reports before the datastore is erased, and before the lock
          // is taken.
          Settle();
          YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
          manager_->datastores.erase(datastore_);
          return vm;
       }},
   };
   // Eight ports are plenty for one, so the capacity check cannot be what fails.
   host_->SetProxySwitches({{"switch-b", ProxySwitch{"uuid-b", 8}}});
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Runs the row's setup only now. The second row removes the shared datastore for good, so a
      // row that needs it must come before.
      const std::string vm = c.arrange();
      const size_t before = recorder_->Completed().size();
      const size_t loadsBefore = JournalLines(" op=LoadDvPort ").size();
      const size_t logged = log_.Text().size();
      // Started directly, since RunAction would first settle the host again after the inventory
      // was altered.
      Ref<FailoverAction> action = StartAction(vm, false);
      ASSERT_TRUE(RunUntilReported(before + 1));
      EXPECT_EQ("zeb.fault.InvalidDatastore", Outcome(action)) << Journal() << log_.Text().substr(logged);
      // A missing or different fault gives null here, and the fatal check below stops the test
      // before it is used.
      auto* fault = dynamic_cast<Zeb::Fault::InvalidDatastore*>(action->fault.Get());
      ASSERT_NE(nullptr, fault);
      EXPECT_EQ(vm, fault->GetName());
      EXPECT_EQ(loadsBefore, JournalLines(" op=LoadDvPort ").size()) << Journal();
      // Searches from the marked position, so a message logged by an earlier row does not count.
      EXPECT_NE(std::string::npos, log_.Text().find("directory path was not found for Vm " + vm, logged))
         << log_.Text().substr(logged);
      EXPECT_FALSE(host_->IsPoweredOn(vm));
   }
}

} // namespace
