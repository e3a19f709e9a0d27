/*
 * Feeds hand-built property-collector batches to the VM monitor and compares the records and
 * interrupts it emits with expected ones. Scripted singletons answer for the host agent and the
 * datastore monitor, and a recording sink keeps what the monitor queues, so a test scripts
 * answers, calls Notify and then reads the sink. Partial changes only make sense for a VM the
 * monitor already knows, so tests of them first add vm-1 and empty the sink. Near the end the same
 * monitor runs on the real inventory queue, where Drain has to run between Notify and the checks.
 */
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalVm.h"
#include "agent/inventory/hal/HalVmMonitor.h"
#include "agent/notifications/ExecutionInterrupt.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxConfig.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.dvs.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/Pandl/zeb.vm.device.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/hal/ObjectUpdates.h"
#include "tests/agent/inventory/hal/HalConnectionFixture.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using HalTest::RefOf;
using Ivex::HalVmMonitorImpl;
using Ivex::Notifications::ExecutionInterrupt;
using Ivex::Notifications::VmAppStateChange;
using Ivex::Notifications::VmHeartbeatStateChange;
using Ivex::Notifications::VmStateChange;
using HalTest::Batch;
using Lattix::Ref;
using Plexo::Core::PropertyCollector;
using Kind = PropertyCollector::ObjectUpdate::Kind;
using Op = PropertyCollector::Change::Op;
using Updates = Ivex::HalVmMonitor::ObjectUpdates;
using PowerState = Zeb::VirtualMachine::PowerState;

// Must equal what NamedDatastores makes of "[ds1] vm1/vm1.cfg": ds1 maps to /ulmo/volumes/ds1, and
// the rest is appended after a slash. Change one and the expected ids no longer match.
const std::string kVmId = "/ulmo/volumes/ds1/vm1/vm1.cfg";

// The boxed type is the deduced type of the argument, and the monitor checks it. Box(int32_t{5})
// is therefore not a fault-tolerance state, although the enumeration value running is reported as
// 5.
template <class T>
Ref<Plexo::Any> Box(const T& value)
{
   return Plexo::BoxValue<T>(value);
}

// Takes a std::string so that a literal is boxed as a string and not as a character array, which
// Box would deduce.
Ref<Plexo::Any> Text(const std::string& value)
{
   return Plexo::BoxValue<std::string>(value);
}

// A value of a class-less data type: the type of that field of the owner.
Ref<Plexo::DataObject> MakeFieldValue(const Plexo::DataObject* owner, const char* field)
{
   // The type comes from the owner's runtime description, so no C++ class for the field is needed.
   // The result is not attached to the owner: the caller fills it in and hands it to SetObject.
   // The field has to exist and be of a data object type, because the static_cast does not check.
   Ref<Plexo::Any> made;
   auto* type = static_cast<Plexo::DataObjectType*>(owner->GetDataObjectType()->FindProperty(field)->GetType());
   type->CreateInstance(made);
   return Ref<Plexo::DataObject>(dynamic_cast<Plexo::DataObject*>(made.Get()));
}

void SetString(Plexo::DataObject* object, const char* field, const std::string& value)
{
   // Writes through the runtime type, for objects that have no generated setter. The field name
   // must be one the type declares, as the lookup result is used at once.
   object->GetDataObjectType()->FindProperty(field)->SetString(object, value);
}

void SetObject(Plexo::DataObject* object, const char* field, Plexo::Any* value)
{
   // The counterpart of MakeFieldValue: it attaches the finished value to its owner.
   object->GetDataObjectType()->FindProperty(field)->SetObject(object, value);
}

Ref<PropertyCollector::Change> MakeChange(const std::string& name, Plexo::Any* value = nullptr)
{
   // A null value becomes a remove operation with no value set, and any other value an assign. The
   // tables below write nullptr for "the property lost its value".
   Ref<PropertyCollector::Change> change(PropertyCollector::Change::Create());
   change->SetName(name);
   change->SetOp(value != nullptr ? Op::assign : Op::remove);
   if (value != nullptr) {
      change->SetVal(value);
   }
   return change;
}

Ref<PropertyCollector::ObjectUpdate> MakeUpdate(Kind kind, const std::string& moId,
                                                const std::vector<Ref<PropertyCollector::Change>>& changes = {})
{
   // The id is wrapped in a reference typed as a virtual machine. The type matters as much as the
   // id, since updates of other object types are skipped.
   return HalTest::MakeObjectUpdate(kind, RefOf<Zeb::VirtualMachine>(moId).Get(), changes);
}

Ref<Zeb::Vm::Device::VirtualDisk> MakeDisk(int32_t key, const std::string& datastoreMoId)
{
   Ref<Zeb::Vm::Device::VirtualDisk> disk(Zeb::Vm::Device::VirtualDisk::Create());
   disk->SetKey(key);
   Ref<Zeb::Vm::Device::VirtualDisk::FlatVer2BackingInfo> backing(
      Zeb::Vm::Device::VirtualDisk::FlatVer2BackingInfo::Create());
   // The file name is the same for all disks and its datastore "x" is not one NamedDatastores
   // knows. Expected results follow the datastore reference set on the next line.
   backing->SetFileName("[x] disk.dsk");
   backing->SetDatastore(RefOf<Zeb::Datastore>(datastoreMoId).Get());
   disk->SetBacking(backing.Get());
   return disk;
}

// A NIC on a distributed port; empty texts leave those fields unset.
Ref<Zeb::Vm::Device::VirtualEthernetCard> MakeDvsNic(int32_t key, const std::string& switchUuid,
                                                     const std::string& portgroupKey, const std::string& portKey,
                                                     std::optional<int64_t> reservation = std::nullopt)
{
   Ref<Zeb::Vm::Device::VirtualEthernetCard> card(Zeb::Vm::Device::VirtualEthernetCard::Create());
   card->SetKey(key);
   Ref<Zeb::Vm::Device::VirtualEthernetCard::DistributedVirtualPortBackingInfo> backing(
      Zeb::Vm::Device::VirtualEthernetCard::DistributedVirtualPortBackingInfo::Create());
   // The port is filled in before it is attached to the backing, so the result does not depend on
   // whether the setter keeps the object or copies it.
   Ref<Plexo::DataObject> port = MakeFieldValue(backing.Get(), "port");
   // The switch id is set even when it is empty, unlike the two keys below. The "port without
   // switch" case passes an empty id and expects the monitor to reject the port.
   SetString(port.Get(), "switchUuid", switchUuid);
   if (!portgroupKey.empty()) {
      SetString(port.Get(), "portgroupKey", portgroupKey);
   }
   if (!portKey.empty()) {
      SetString(port.Get(), "portKey", portKey);
   }
   SetObject(backing.Get(), "port", port.Get());
   card->SetBacking(backing.Get());
   // Without a reservation the card has no allocation object at all. The network test expects such
   // a card to be reported with reservation 0.
   if (reservation) {
      Ref<Plexo::DataObject> allocation = MakeFieldValue(card.Get(), "resourceAllocation");
      allocation->GetDataObjectType()->FindProperty("reservation")->SetLong(allocation.Get(), *reservation);
      SetObject(card.Get(), "resourceAllocation", allocation.Get());
   }
   return card;
}

Ref<Zeb::Vm::Device::VirtualEthernetCard> MakeOpaqueNic(int32_t key, const std::string& network)
{
   Ref<Zeb::Vm::Device::VirtualEthernetCard> card(Zeb::Vm::Device::VirtualEthernetCard::Create());
   card->SetKey(key);
   Ref<Zeb::Vm::Device::VirtualEthernetCard::OpaqueNetworkBackingInfo> backing(
      Zeb::Vm::Device::VirtualEthernetCard::OpaqueNetworkBackingInfo::Create());
   // The network id is what the monitor reports as the backing id, so network "net-9" is expected
   // as "net-9:0:2": no reservation, switch type 2.
   backing->SetOpaqueNetworkId(network);
   backing->SetOpaqueNetworkType("nsx");
   card->SetBacking(backing.Get());
   return card;
}

Ref<Zeb::Vm::ConfigInfo> MakeConfig(const std::string& vmPathName,
                                    const std::vector<Ref<Zeb::Vm::Device::VirtualDevice>>& devices = {})
{
   // Builds the least a configuration needs to be read: name, path, hardware. It has no extra
   // configuration, reservations or initial overhead, so a test that needs one of these adds it
   // afterwards.
   Ref<Zeb::Vm::ConfigInfo> config(Zeb::Vm::ConfigInfo::Create());
   config->SetName("vm1");
   Ref<Zeb::Vm::FileInfo> files(Zeb::Vm::FileInfo::Create());
   files->SetVmPathName(vmPathName);
   config->SetFiles(files.Get());
   Ref<Zeb::Vm::VirtualHardware> hardware(Zeb::Vm::VirtualHardware::Create());
   // The tests expect these two values back as numCpu 2 and configuredMemoryMB 2048.
   hardware->SetNumCPU(2);
   hardware->SetMemoryMB(2048);
   // The device array is set even when no devices are given, so the hardware then has an empty
   // list and not a missing one.
   Ref<Plexo::DataArray<Zeb::Vm::Device::VirtualDevice>> array(Plexo::DataArray<Zeb::Vm::Device::VirtualDevice>::Create());
   for (const auto& device : devices) {
      array->Append(device.Get());
   }
   hardware->SetDevice(array.Get());
   config->SetHardware(hardware.Get());
   return config;
}

Ref<Plexo::DataArray<Zeb::Vm::StorageInfo::UsageOnDatastore>> MakeUsage(const std::vector<std::string>& datastores)
{
   // Only the datastore references are filled in. Whether a datastore counts as swap only is
   // decided by comparing them with the datastores of the VM's disks.
   Ref<Plexo::DataArray<Zeb::Vm::StorageInfo::UsageOnDatastore>> usage(
      Plexo::DataArray<Zeb::Vm::StorageInfo::UsageOnDatastore>::Create());
   for (const std::string& id : datastores) {
      Ref<Zeb::Vm::StorageInfo::UsageOnDatastore> element(Zeb::Vm::StorageInfo::UsageOnDatastore::Create());
      element->SetDatastore(RefOf<Zeb::Datastore>(id).Get());
      usage->Append(element.Get());
   }
   return usage;
}

Ref<Zeb::Vm::RuntimeInfo> MakeRuntime(PowerState power, std::optional<bool> cleanPowerOff = std::nullopt)
{
   // The connected and notConfigured states give the 0 expected in cnxState and ftState. Clean
   // power-off stays unset unless given, which lets a test tell "unknown" from "false".
   Ref<Zeb::Vm::RuntimeInfo> runtime(Zeb::Vm::RuntimeInfo::Create());
   runtime->SetPowerState(power);
   runtime->SetConnectionState(Zeb::VirtualMachine::ConnectionState::connected);
   runtime->SetFaultToleranceState(Zeb::VirtualMachine::FaultToleranceState::notConfigured);
   if (cleanPowerOff) {
      runtime->SetCleanPowerOff(*cleanPowerOff);
   }
   return runtime;
}

// The host agent's answers about the VMs, per moId; reads of an unknown VM
// fail as the host agent's would.
class ScriptedVm : public HalVm {
public:
   // Copyable as a whole: one test clones the answers of vm-1 for a second VM and replaces only
   // the configuration.
   struct Answers {
      Ref<Plexo::Any> config;
      Ref<Zeb::Vm::RuntimeInfo> runtime;
      Ref<Zeb::Vm::Summary> summary;
      Ref<Zeb::Vm::StorageInfo> storage;
      Zeb::ManagedEntity::Status guestHeartbeat = Zeb::ManagedEntity::Status::green;
      std::optional<std::string> appHeartbeat;
      std::optional<int32_t> toolsStatus;
      std::optional<std::string> appState;
      std::optional<bool> kernelCrashed;
      // Which read fails: "config", "summary", "heartbeat", "storage".
      std::string failing;
   };

   // Installs itself as the process-wide HalVm, which is how the monitor reaches it, and takes
   // itself out again on destruction. Only one may exist at a time, or the first to go would
   // uninstall the other.
   ScriptedVm() { HalVm::SetInstance(this); }
   ~ScriptedVm() override { HalVm::SetInstance(nullptr); }

   // The monitor is expected only to read. The operations below throw, so one called by mistake
   // shows up as an unreachable host and does not pass silently.
   void PowerOn(const std::string&, Ref<Plexo::MoRef>&) override { Refuse(); }
   void PowerOff(const std::string&, Ref<Plexo::MoRef>&) override { Refuse(); }
   void Reset(const std::string&, Ref<Plexo::MoRef>&) override { Refuse(); }
   void CreateScreenshot(const std::string&, Ref<Plexo::MoRef>&) override { Refuse(); }
   void Reconfigure(const std::string&, Zeb::Vm::ConfigSpec*, Ref<Plexo::MoRef>&) override { Refuse(); }
   void Terminate(const std::string&) override { Refuse(); }
   void ShutdownGuest(const std::string&) override { Refuse(); }
   void ReportFailoverCompleted(const std::string&) override { Refuse(); }
   void Unregister(const std::string&) override { Refuse(); }
   void Reload(const std::string&) override { Refuse(); }
   void AnswerQuestion(const std::string&, const std::string&, const std::string&) override { Refuse(); }
   void GetResourcePool(const std::string&, Ref<Plexo::MoRef>&) override { Refuse(); }

   void GetConfig(const std::string& moId, Ref<Plexo::Any>& out) override
   {
      // The hook runs before the answer is looked up, so a test can hold the calling thread inside
      // the read, or change the script just in time.
      if (beforeConfig) {
         beforeConfig(moId);
      }
      out = Get(moId, "config").config;
   }
   void GetRuntime(const std::string& moId, Ref<Zeb::Vm::RuntimeInfo>& out) override
   {
      out = Get(moId, "runtime").runtime;
   }
   void GetSummary(const std::string& moId, Ref<Zeb::Vm::Summary>& out) override
   {
      out = Get(moId, "summary").summary;
   }
   void GetStorage(const std::string& moId, Ref<Zeb::Vm::StorageInfo>& out) override
   {
      out = Get(moId, "storage").storage;
   }
   void GetGuestHeartbeatInfo(const std::string& moId, Zeb::ManagedEntity::Status& status,
                              std::optional<std::string>& appHeartbeatStatus, std::optional<int32_t>& toolsStatus,
                              std::optional<std::string>& appState, std::optional<bool>& guestKernelCrashed) override
   {
      // One read supplies the guest heartbeat and the application fields together, so making
      // "heartbeat" fail withholds them all.
      const Answers& answers = Get(moId, "heartbeat");
      status = answers.guestHeartbeat;
      appHeartbeatStatus = answers.appHeartbeat;
      toolsStatus = answers.toolsStatus;
      appState = answers.appState;
      guestKernelCrashed = answers.kernelCrashed;
   }
   void GetCachedConfig(const std::string& moId, Ref<Zeb::Vm::ConfigInfo>& out) override
   {
      // An unknown VM leaves the output as it was and throws nothing, in contrast to the reads
      // above. The map is separate from vms, so a cached configuration can exist while GetConfig
      // fails, and the other way round.
      auto found = cached.find(moId);
      if (found != cached.end()) {
         out = found->second;
      }
   }
   void QueryMemoryOverhead(Zeb::Vm::ConfigInfo*, std::optional<int64_t>& out) override
   {
      // Counted even if the answer is empty, because tests check whether the host was asked at all
      // and not only what it said.
      ++overheadQueries;
      out = overhead;
   }

   std::map<std::string, Answers> vms;
   std::map<std::string, Ref<Zeb::Vm::ConfigInfo>> cached;
   // 77 appears nowhere else in the scripts, so an overhead of 77 in a record can only have come
   // from this query.
   std::optional<int64_t> overhead = 77;
   int overheadQueries = 0;
   // Called on whichever thread reads the configuration. Set it before that thread starts and
   // clear it only after the thread has ended.
   std::function<void(const std::string&)> beforeConfig;

private:
   // Throws the same error as a failed read, and noreturn lets getters with a result end in it.
   [[noreturn]] static void Refuse() { OvoInvtHost::ThrowHostNotReachable(); }

   // An unknown VM and a scripted failure look the same to the caller. The returned reference
   // points into the map and stays valid as long as that entry is not erased.
   const Answers& Get(const std::string& moId, const std::string& read)
   {
      auto found = vms.find(moId);
      if (found == vms.end() || found->second.failing == read) {
         OvoInvtHost::ThrowHostNotReachable();
      }
      return found->second;
   }
};

// Datastore names to their paths; "[name] rest" joins without doubling "/".
class NamedDatastores : public Ivex::HalDsMonitor {
public:
   // Installed as the process-wide datastore monitor for its lifetime, so the VM monitor resolves
   // paths and delivers URL pairs here.
   NamedDatastores() { Ivex::HalDsMonitor::SetInstance(this); }
   ~NamedDatastores() override { Ivex::HalDsMonitor::SetInstance(nullptr); }

   // Keeps only the number of pairs, with -1 for a null list, so that null and empty can be told
   // apart.
   void UpdateDatastoreUrls(UrlPairs* pairs) override { urlUpdates.push_back(pairs == nullptr ? -1 : pairs->GetLength()); }
   void Clear() override {}
   void DumpState(Lattix::Writer*, int32_t) override {}
   std::string ResolveDatastorePath(const std::string& datastorePath, bool) override
   {
      // For "[ds1] vm1/vm1.cfg" the brackets are at 0 and 4, which gives the name ds1 and the rest
      // " vm1/vm1.cfg". The leading blank is dropped and the result is
      // /ulmo/volumes/ds1/vm1/vm1.cfg.
      size_t open = datastorePath.find('[');
      size_t close = datastorePath.find(']');
      // There are two ways to fail: a path without a bracket pair throws, while a well-formed path
      // on an unknown datastore gives an empty string. The tests use both, with
      // "elsewhere/vm1.cfg" and "[ds7] vm1/vm1.cfg".
      if (open == std::string::npos || close == std::string::npos || close < open) {
         Ref<Plexo::Fault::InvalidArgument> fault(Plexo::Fault::InvalidArgument::Create());
         throw Plexo::Fault::InvalidArgument::Exception(fault.Get());
      }
      auto found = paths.find(datastorePath.substr(open + 1, close - open - 1));
      if (found == paths.end()) {
         return std::string();
      }
      std::string rest = datastorePath.substr(close + 1);
      // If nothing but blanks follows the bracket, the search returns npos and the erase empties
      // the text.
      rest.erase(0, rest.find_first_not_of(' '));
      return found->second + "/" + rest;
   }

   std::map<std::string, std::string> paths{{"ds1", "/ulmo/volumes/ds1"}, {"ds2", "/ulmo/volumes/ds2"}};
   std::vector<int32_t> urlUpdates;
};

// What the monitor queued, batch by batch.
class RecordingSide : public Ivex::HalVmMonitorSide {
public:
   // One element is added per call, so the size of a list counts queue calls and the size of an
   // element counts the records in that call.
   void QueueVmChanges(const VmChangeList& changes) override { vmBatches.push_back(changes); }
   void QueueVmHeartbeatChanges(const HeartbeatChangeList& changes) override { heartbeatBatches.push_back(changes); }
   void QueueVmAppStateChanges(const AppChangeList& changes) override { appBatches.push_back(changes); }
   void QueueExecutionInterrupt(
      const Ref<Ivex::Notifications::Notification<ExecutionInterrupt>>& notification) override
   {
      // Only the change inside the notification is kept, as the tests look at nothing else of it.
      interrupts.push_back(notification->GetChange());
   }
   // Local and global lookups are kept apart so that a test can tell which power state the monitor
   // asked about. The answer is the same for both.
   bool IsPoweredOn(const std::string& vmId, bool local) override
   {
      (local ? localLookups : globalLookups).push_back(vmId);
      return poweredOn;
   }
   // Ignores the id: a test switches the whole inventory between holding and not holding the VM.
   bool HasVm(const std::string&) override { return inventoryHasVm; }
   Ref<Zeb::Dvs::HostDistributedVirtualSwitchManager> GetDvsManager() override { return dvsManager; }

   // Counts batches of the three record kinds. Interrupts are not included, so a test that expects
   // complete silence has to check them as well.
   size_t QueuedCount() const { return vmBatches.size() + heartbeatBatches.size() + appBatches.size(); }
   // Wants exactly one batch with exactly one record. Otherwise it reports a failure and returns a
   // placeholder record, so the caller's next checks fail normally and do not index an empty list.
   Ref<VmStateChange> OnlyVmChange()
   {
      EXPECT_EQ(1u, vmBatches.size());
      if (vmBatches.size() != 1 || vmBatches[0].size() != 1) {
         ADD_FAILURE() << "not one VM record";
         return Ref<VmStateChange>(new VmStateChange("none"));
      }
      return vmBatches[0][0];
   }
   // Clears what was queued, but not the lookup lists or the scripted flags. Lookups therefore
   // pile up over a whole test, from the first AddVm1 on.
   void Reset()
   {
      vmBatches.clear();
      heartbeatBatches.clear();
      appBatches.clear();
      interrupts.clear();
   }

   std::vector<VmChangeList> vmBatches;
   std::vector<HeartbeatChangeList> heartbeatBatches;
   std::vector<AppChangeList> appBatches;
   std::vector<Ref<ExecutionInterrupt>> interrupts;
   std::vector<std::string> localLookups;
   std::vector<std::string> globalLookups;
   // Off by default, so a reported power-on counts as new and its overhead is computed.
   bool poweredOn = false;
   bool inventoryHasVm = true;
   // Null unless a test sets it. The monitor has to cope with a missing switch manager, which the
   // network test covers.
   Ref<Zeb::Dvs::HostDistributedVirtualSwitchManager> dvsManager;
};

class HalVmMonitorTest : public HalTest::HalConnectionTest {
protected:
   void SetUp() override
   {
      HalConnectionTest::SetUp();
      // Created only after the base has set up the host connection, and given the recorder in
      // place of the inventory.
      monitor_.reset(new HalVmMonitorImpl(&side_));
   }

   void TearDown() override
   {
      // The monitor goes before the connection it was created on, in reverse order of SetUp.
      monitor_.reset();
      HalConnectionTest::TearDown();
   }

   // vm-1 as the host agent reports it: powered on, on ds1, with one disk.
   ScriptedVm::Answers& ScriptVm1()
   {
      // A reference into the scripted map, returned so that a test can adjust single answers
      // afterwards.
      ScriptedVm::Answers& answers = vm_.vms["vm-1"];
      Ref<Zeb::Vm::ConfigInfo> config = MakeConfig("[ds1] vm1/vm1.cfg", {MakeDisk(2000, "datastore-1")});
      Ref<Zeb::ResourceAllocationInfo> cpu(Zeb::ResourceAllocationInfo::Create());
      // The CPU gets a reservation and the memory allocation below gets none. This yields both
      // forms in one record: a value of 1000, and a field that is set but null.
      cpu->SetReservation(1000);
      config->SetCpuAllocation(cpu.Get());
      Ref<Zeb::ResourceAllocationInfo> memory(Zeb::ResourceAllocationInfo::Create());
      config->SetMemoryAllocation(memory.Get());
      Ref<Plexo::DataArray<Zeb::Vm::ConfigInfo::DatastoreUrlPair>> urls(
         Plexo::DataArray<Zeb::Vm::ConfigInfo::DatastoreUrlPair>::Create());
      Ref<Zeb::Vm::ConfigInfo::DatastoreUrlPair> url(Zeb::Vm::ConfigInfo::DatastoreUrlPair::Create());
      url->SetName("ds1");
      url->SetUrl("/ulmo/volumes/ds1/");
      urls->Append(url.Get());
      config->SetDatastoreUrl(urls.Get());
      // Starts from fresh answers, which also drops the failing read or missing configuration of
      // an earlier case in the same test.
      answers = ScriptedVm::Answers();
      answers.config = config;
      answers.runtime = MakeRuntime(PowerState::poweredOn);
      answers.storage = Zeb::Vm::StorageInfo::Create();
      // The only disk is on datastore-1, so datastore-9 is in use without a disk and is expected
      // to be flagged as swap only.
      answers.storage->SetPerDatastoreUsage(MakeUsage({"datastore-1", "datastore-9"}).Get());
      answers.appHeartbeat = "appStatusGreen";
      answers.toolsStatus = 3;
      answers.appState = "appStateOk";
      // The cache and the scripted answer refer to the same configuration object. A test that
      // edits it through the cache changes what GetConfig returns too.
      vm_.cached["vm-1"] = config;
      return answers;
   }

   // vm-1 added and the records of that batch forgotten.
   void AddVm1()
   {
      ScriptVm1();
      monitor_->Notify(Batch({MakeUpdate(Kind::enter, "vm-1")}));
      // A failed assertion here leaves only this helper and the test goes on. The count proves
      // that the VM was really added before the records are dropped.
      ASSERT_EQ(1u, side_.vmBatches.size());
      side_.Reset();
   }

   void NotifyVm1(const std::vector<Ref<PropertyCollector::Change>>& changes)
   {
      monitor_->Notify(Batch({MakeUpdate(Kind::modify, "vm-1", changes)}));
   }

   // Reason 0 is the one for which the monitor writes its table; the test of the other reasons
   // expects no output from them.
   std::string Dump()
   {
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      monitor_->DumpState(writer.Get(), 0);
      return writer->GetString();
   }

   // Declared before the monitor, like the two members below, so that they outlive it: it holds a
   // pointer to side_ and uses the two singletons.
   ScriptedVm vm_;
   NamedDatastores datastores_;
   RecordingSide side_;
   std::unique_ptr<HalVmMonitorImpl> monitor_;
};

// The update carries one irrelevant change, which shows that the record of a new VM is filled by
// reading the host agent and not from the change set.
TEST_F(HalVmMonitorTest, ANewVmIsReadFromTheHostAgentIntoThreeRecords)
{
   ScriptVm1();
   monitor_->Notify(Batch({MakeUpdate(Kind::enter, "vm-1", {MakeChange("capability", Text("x").Get())})}));

   Ref<VmStateChange> vm = side_.OnlyVmChange();
   EXPECT_EQ(kVmId, vm->id);
   EXPECT_EQ("vm-1", vm->moId);
   EXPECT_EQ(std::optional<int32_t>(0), vm->pwrState);
   EXPECT_EQ(std::optional<int32_t>(0), vm->cnxState);
   EXPECT_EQ(std::optional<int32_t>(0), vm->ftState);
   // Set, and null: the host agent left it unset.
   ASSERT_TRUE(vm->cleanPwrOff.has_value());
   EXPECT_FALSE(vm->cleanPwrOff->has_value());
   EXPECT_EQ(std::optional<int64_t>(1000), *vm->cpuRes);
   ASSERT_TRUE(vm->memRes.has_value());
   EXPECT_FALSE(vm->memRes->has_value());
   // The VM is powered on and its configuration has no initial overhead, so the host was asked.
   EXPECT_EQ(std::optional<int64_t>(77), vm->overhead);
   EXPECT_EQ(std::optional<int32_t>(Ivex::Inventory::NON_FT), vm->type);
   EXPECT_EQ(std::optional<int32_t>(2), vm->numCpu);
   EXPECT_EQ(std::optional<int32_t>(2048), vm->configuredMemoryMB);
   // No extra configuration: undetermined.
   EXPECT_EQ(std::optional<int32_t>(2), *vm->agentVmType);
   ASSERT_TRUE(vm->datastoresInUse);
   std::map<std::string, bool> inUse;
   for (const auto& entry : *vm->datastoresInUse) {
      inUse[entry.first->GetKey()] = entry.second;
   }
   EXPECT_EQ((std::map<std::string, bool>{{"datastore-1", false}, {"datastore-9", true}}), inUse);
   ASSERT_TRUE(vm->dvsSwitchMap && *vm->dvsSwitchMap);
   // A VM without distributed ports reports an empty map, not a missing one. Absent would mean
   // that the update said nothing about ports.
   EXPECT_TRUE((*vm->dvsSwitchMap)->empty());
   EXPECT_EQ((std::vector<int32_t>{1}), datastores_.urlUpdates) << "the URL pairs went to the datastore monitor";

   ASSERT_EQ(1u, side_.heartbeatBatches.size());
   Ref<VmHeartbeatStateChange> heartbeat = side_.heartbeatBatches[0].at(0);
   EXPECT_EQ(kVmId, heartbeat->vmId);
   // Green becomes 1 here, and "appStatusGreen" becomes 1 on the application's own scale just
   // below.
   EXPECT_EQ(std::optional<int32_t>(1), heartbeat->guestHB);
   EXPECT_EQ(std::optional<int32_t>(1), heartbeat->appHB);
   EXPECT_EQ(std::optional<int32_t>(3), heartbeat->toolsStatus);
   EXPECT_EQ(Ivex::Inventory::TRI_STATE_UNSET, heartbeat->guestKernelCrashed);
   ASSERT_EQ(1u, side_.appBatches.size());
   EXPECT_EQ(std::optional<int32_t>(1), side_.appBatches[0].at(0)->appState);

   EXPECT_EQ("\nHalVmMonitor state\nmoIdToPath (1)\n\tvm-1 -> " + kVmId + "\n", Dump());

   // Known now: a change nobody follows queues nothing.
   side_.Reset();
   NotifyVm1({MakeChange("capability", Text("y").Get())});
   EXPECT_EQ(0u, side_.QueuedCount());

   // Clear forgets it: the next update reads it again.
   monitor_->Clear();
   EXPECT_EQ("\nHalVmMonitor state\nmoIdToPath (0)\n", Dump());
   // A modify is enough: a VM missing from the table is read in full whichever of the two kinds of
   // update arrives.
   NotifyVm1({MakeChange("capability", Text("z").Get())});
   EXPECT_EQ(1u, side_.vmBatches.size());
}

// A failed read must leave neither a record nor a table entry, because an entry would make the
// next update count as a partial change of a known VM. The overhead counts also fix the order of
// reads: 1 means the configuration was already evaluated when the later read failed, 0 that it
// never got that far.
TEST_F(HalVmMonitorTest, AVmThatCannotBeReadIsLeftOutAndTriedAgain)
{
   struct Case {
      const char* name;
      std::function<void(ScriptedVm::Answers&)> script;
      int overheadQueries;
   };
   const std::vector<Case> cases = {
      {"config read fails", [](ScriptedVm::Answers& a) { a.failing = "config"; }, 0},
      {"heartbeat read fails", [](ScriptedVm::Answers& a) { a.failing = "heartbeat"; }, 1},
      {"storage read fails", [](ScriptedVm::Answers& a) { a.failing = "storage"; }, 1},
      {"no config, no summary", [](ScriptedVm::Answers& a) { a.config = nullptr; }, 0},
      {"no config, summary read fails",
       [](ScriptedVm::Answers& a) {
          a.config = nullptr;
          a.failing = "summary";
       },
       0},
      {"unknown datastore", [](ScriptedVm::Answers& a) { a.config = MakeConfig("[ds7] vm1/vm1.cfg"); }, 0},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      // Each case starts from an unknown VM; otherwise the enter of a later case would find vm-1
      // from the retry of the one before.
      monitor_->Clear();
      side_.Reset();
      vm_.overheadQueries = 0;
      // ScriptVm1 fills in good answers first, and the case then spoils one of them.
      entry.script(ScriptVm1());
      monitor_->Notify(Batch({MakeUpdate(Kind::enter, "vm-1")}));
      EXPECT_EQ(0u, side_.QueuedCount());
      EXPECT_EQ("\nHalVmMonitor state\nmoIdToPath (0)\n", Dump());
      EXPECT_EQ(entry.overheadQueries, vm_.overheadQueries);

      // Readable again: its next update adds it.
      ScriptVm1();
      monitor_->Notify(Batch({MakeUpdate(Kind::modify, "vm-1")}));
      EXPECT_EQ(1u, side_.vmBatches.size());
   }
}

TEST_F(HalVmMonitorTest, WithoutConfigurationTheSummaryNamesTheVm)
{
   ScriptedVm::Answers& answers = ScriptVm1();
   // The cached configuration stays in place. That no reservation is reported below shows that
   // adding a VM uses the answer of GetConfig and does not fall back on the cache.
   answers.config = nullptr;
   answers.summary = Zeb::Vm::Summary::Create();
   Ref<Zeb::Vm::Summary::ConfigSummary> summary(Zeb::Vm::Summary::ConfigSummary::Create());
   // The summary provides the path the id is made from. Without it the VM cannot be named and is
   // left out, as the "no config, no summary" case shows.
   summary->SetVmPathName("[ds1] vm1/vm1.cfg");
   answers.summary->SetConfig(summary.Get());
   monitor_->Notify(Batch({MakeUpdate(Kind::enter, "vm-1")}));
   Ref<VmStateChange> vm = side_.OnlyVmChange();
   EXPECT_EQ(kVmId, vm->id);
   EXPECT_EQ(std::optional<int32_t>(0), vm->pwrState);
   // Nothing of a configuration: no reservations, no FT role, no overhead.
   EXPECT_FALSE(vm->cpuRes.has_value());
   EXPECT_FALSE(vm->type.has_value());
   EXPECT_FALSE(vm->overhead.has_value());
   EXPECT_EQ(0, vm_.overheadQueries);
}

// An unknown VM has no path, so its departure can only be announced by moId, as an interrupt. For
// a known one the table still supplies the id, and a removal record is queued.
TEST_F(HalVmMonitorTest, LeavingVms)
{
   AddVm1();
   // A VM the monitor never knew, then the known one, in one batch.
   monitor_->Notify(Batch({MakeUpdate(Kind::leave, "vm-77"), MakeUpdate(Kind::leave, "vm-1")}));

   ASSERT_EQ(1u, side_.interrupts.size());
   EXPECT_EQ("", side_.interrupts[0]->vmId);
   EXPECT_EQ("vm-77", side_.interrupts[0]->moId);
   EXPECT_EQ(std::optional<bool>(true), side_.interrupts[0]->removed);
   EXPECT_FALSE(side_.interrupts[0]->question);

   Ref<VmStateChange> removed = side_.OnlyVmChange();
   EXPECT_EQ(kVmId, removed->id);
   EXPECT_EQ(1, removed->removed);
   // A removal record carries the id and the removed flag; state fields stay unset.
   EXPECT_EQ("", removed->moId);
   EXPECT_FALSE(removed->pwrState.has_value());
   EXPECT_FALSE(removed->datastoresInUse);
   EXPECT_EQ(0u, side_.heartbeatBatches.size());
   EXPECT_EQ("\nHalVmMonitor state\nmoIdToPath (0)\n", Dump());

   // Forgotten: leaving again is the unknown VM's interrupt.
   side_.Reset();
   monitor_->Notify(Batch({MakeUpdate(Kind::leave, "vm-1")}));
   EXPECT_EQ(0u, side_.vmBatches.size());
   EXPECT_EQ(1u, side_.interrupts.size());
}

TEST_F(HalVmMonitorTest, UpdatesOfOtherObjectsAreSkipped)
{
   ScriptVm1();
   Ref<PropertyCollector::ObjectUpdate> host(PropertyCollector::ObjectUpdate::Create());
   host->SetKind(Kind::leave);
   // The reference has the id "vm-1" but is typed as a host. Without a type check, this leave
   // would raise the interrupt for an unknown VM.
   host->SetObj(RefOf<Zeb::HostSystem>("vm-1").Get());
   monitor_->Notify(Batch({host}));
   EXPECT_EQ(0u, side_.QueuedCount());
   EXPECT_EQ(0u, side_.interrupts.size());
}

// One change to a known VM and what it queues.
struct ChangeCase {
   const char* name;
   std::string path;
   // Null stands for a property that lost its value and is sent as a remove operation.
   Ref<Plexo::Any> value;
   // Which records are queued: "vm", "hb", "app" letters.
   std::string queued;
   // May be null when nothing is queued. Otherwise it is called with all three records, and those
   // that were not queued are blank.
   std::function<void(VmStateChange&, VmHeartbeatStateChange&, VmAppStateChange&)> check;
};

// Runs one change at a time against a VM that is already known. Each row fixes which queues
// receive a record and which fields are filled. Fields the change does not speak of must stay
// unset, as unset means "no news".
TEST_F(HalVmMonitorTest, ChangesOfAKnownVm)
{
   // Tools status and application state are filled in on purpose: the "whole guest" row expects
   // only the application heartbeat to be taken from it.
   Ref<Zeb::Vm::GuestInfo> guest(Zeb::Vm::GuestInfo::Create());
   guest->SetAppHeartbeatStatus("appStatusRed");
   guest->SetToolsStatus(Zeb::Vm::GuestInfo::ToolsStatus::toolsOk);
   guest->SetAppState("appStateNeedReset");
   // Serves twice: as an allocation that lacks a reservation, and as a data object of the wrong
   // type for the fault-tolerance row.
   Ref<Zeb::ResourceAllocationInfo> noReservation(Zeb::ResourceAllocationInfo::Create());
   Ref<Zeb::ResourceAllocationInfo> reservation(Zeb::ResourceAllocationInfo::Create());
   reservation->SetReservation(512);
   using VmC = VmStateChange;
   using HbC = VmHeartbeatStateChange;
   using AppC = VmAppStateChange;
   const std::vector<ChangeCase> cases = {
      {"power off", "runtime.powerState", Box(PowerState::poweredOff), "vm",
       [](VmC& v, HbC&, AppC&) {
          EXPECT_EQ(std::optional<int32_t>(1), v.pwrState);
          // A power-off needs no overhead, so none is computed.
          EXPECT_FALSE(v.overhead.has_value());
       }},
      {"suspended counts as off", "runtime.powerState", Box(PowerState::suspended), "vm",
       [](VmC& v, HbC&, AppC&) { EXPECT_EQ(std::optional<int32_t>(1), v.pwrState); }},
      {"power on computes the overhead", "runtime.powerState", Box(PowerState::poweredOn), "vm",
       [](VmC& v, HbC&, AppC&) {
          EXPECT_EQ(std::optional<int32_t>(0), v.pwrState);
          // The recorder says the VM is not yet powered on, so the overhead is fetched for this
          // transition.
          EXPECT_EQ(std::optional<int64_t>(77), v.overhead);
       }},
      {"clean power off without value is null", "runtime.cleanPowerOff", nullptr, "vm",
       [](VmC& v, HbC&, AppC&) {
          // The outer optional says the property was reported, the inner one that it has no value.
          // The two must not be merged, or "now unknown" would look like "not mentioned".
          ASSERT_TRUE(v.cleanPwrOff.has_value());
          EXPECT_FALSE(v.cleanPwrOff->has_value());
       }},
      {"clean power off true", "runtime.cleanPowerOff", Box(true), "vm",
       [](VmC& v, HbC&, AppC&) { EXPECT_EQ(std::optional<bool>(true), *v.cleanPwrOff); }},
      {"ft state", "runtime.faultToleranceState", Box(Zeb::VirtualMachine::FaultToleranceState::running), "vm",
       [](VmC& v, HbC&, AppC&) { EXPECT_EQ(std::optional<int32_t>(5), v.ftState); }},
      {"connection state", "runtime.connectionState", Box(Zeb::VirtualMachine::ConnectionState::orphaned), "vm",
       [](VmC& v, HbC&, AppC&) { EXPECT_EQ(std::optional<int32_t>(2), v.cnxState); }},
      {"connection state of another enumeration", "runtime.connectionState", Box(PowerState::poweredOn), "",
       nullptr},
      {"connection state not an enumeration", "runtime.connectionState", Text("connected"), "", nullptr},
      {"answered question", "runtime.question", nullptr, "", nullptr},
      {"other runtime path", "runtime.bootTime", Text("x"), "", nullptr},
      {"online standby", "runtime.onlineStandby", Box(true), "hb",
       [](VmC&, HbC& h, AppC&) {
          // Standby travels in a heartbeat record, yet it must not carry heartbeat values that
          // nobody reported.
          EXPECT_EQ(1, h.onlineStandby);
          EXPECT_FALSE(h.guestHB.has_value());
          EXPECT_FALSE(h.appHB.has_value());
       }},
      {"online standby not a boolean", "runtime.onlineStandby", Text("yes"), "", nullptr},
      {"guest heartbeat without value is gray", "guestHeartbeatStatus", nullptr, "hb",
       [](VmC&, HbC& h, AppC&) { EXPECT_EQ(std::optional<int32_t>(0), h.guestHB); }},
      {"guest heartbeat red", "guestHeartbeatStatus", Box(Zeb::ManagedEntity::Status::red), "hb",
       [](VmC&, HbC& h, AppC&) { EXPECT_EQ(std::optional<int32_t>(3), h.guestHB); }},
      {"kernel crashed", "guest.guestKernelCrashed", Box(true), "hb",
       [](VmC&, HbC& h, AppC&) { EXPECT_EQ(1, h.guestKernelCrashed); }},
      {"kernel crash without value", "guest.guestKernelCrashed", nullptr, "", nullptr},
      {"tools status", "guest.toolsStatus", Box(Zeb::Vm::GuestInfo::ToolsStatus::toolsOld), "hb",
       [](VmC&, HbC& h, AppC&) { EXPECT_EQ(std::optional<int32_t>(2), h.toolsStatus); }},
      {"tools status of another enumeration", "guest.toolsStatus", Box(PowerState::poweredOn), "", nullptr},
      {"tools status without value", "guest.toolsStatus", nullptr, "", nullptr},
      {"app heartbeat red", "guest.appHeartbeatStatus", Text("appStatusRed"), "hb",
       [](VmC&, HbC& h, AppC&) { EXPECT_EQ(std::optional<int32_t>(2), h.appHB); }},
      {"app heartbeat unknown name", "guest.appHeartbeatStatus", Text("appStatusBlue"), "", nullptr},
      {"app heartbeat empty", "guest.appHeartbeatStatus", Text(""), "", nullptr},
      {"app heartbeat without value", "guest.appHeartbeatStatus", nullptr, "", nullptr},
      {"app state", "guest.appState", Text("appStateNeedReset"), "app",
       [](VmC&, HbC&, AppC& a) { EXPECT_EQ(std::optional<int32_t>(2), a.appState); }},
      {"app state unknown", "guest.appState", Text("appStateGone"), "", nullptr},
      {"whole guest fills only the app heartbeat", "guest", guest, "hb",
       [](VmC&, HbC& h, AppC&) {
          // The scales differ: a red application is 2, while a red guest heartbeat is 3 and a gray
          // one is 0.
          EXPECT_EQ(std::optional<int32_t>(2), h.appHB);
          EXPECT_FALSE(h.toolsStatus.has_value());
          EXPECT_FALSE(h.guestHB.has_value());
       }},
      {"whole guest without value", "guest", nullptr, "", nullptr},
      {"cpu reservation", "config.cpuAllocation.reservation", Box(int64_t{500}), "vm",
       [](VmC& v, HbC&, AppC&) {
          // A change of the CPU side leaves the memory reservation unmentioned.
          EXPECT_EQ(std::optional<int64_t>(500), *v.cpuRes);
          EXPECT_FALSE(v.memRes.has_value());
       }},
      {"cpu limit with value changes nothing", "config.cpuAllocation.limit", Box(int64_t{9}), "", nullptr},
      {"cpu limit without value counts", "config.cpuAllocation.limit", nullptr, "vm",
       [](VmC& v, HbC&, AppC&) { EXPECT_FALSE(v.cpuRes.has_value()); }},
      {"memory allocation without reservation", "config.memoryAllocation", noReservation, "", nullptr},
      {"memory allocation", "config.memoryAllocation", reservation, "vm",
       [](VmC& v, HbC&, AppC&) { EXPECT_EQ(std::optional<int64_t>(512), *v.memRes); }},
      {"memory allocation removed is null", "config.memoryAllocation", nullptr, "vm",
       [](VmC& v, HbC&, AppC&) {
          ASSERT_TRUE(v.memRes.has_value());
          EXPECT_FALSE(v.memRes->has_value());
       }},
      {"ft info removed", "config.ftInfo", nullptr, "vm",
       [](VmC& v, HbC&, AppC&) {
          // Removing the fault-tolerance info sets the pair to null explicitly. FillFtInfo called
          // with null info behaves differently and leaves the pair unset.
          EXPECT_EQ(std::optional<int32_t>(Ivex::Inventory::NON_FT), v.type);
          ASSERT_TRUE(v.ftPaircfg.has_value());
          EXPECT_FALSE(v.ftPaircfg->has_value());
          EXPECT_EQ(Ivex::Inventory::TRI_STATE_UNSET, v.isCptFt);
       }},
      {"ft info of another data type", "config.ftInfo", noReservation, "vm",
       [](VmC& v, HbC&, AppC&) { EXPECT_FALSE(v.type.has_value()); }},
      {"ft role primary", "config.ftInfo.role", Box(int32_t{1}), "vm",
       [](VmC& v, HbC&, AppC&) { EXPECT_EQ(std::optional<int32_t>(0), v.type); }},
      {"ft role other", "config.ftInfo.role", Box(int32_t{3}), "vm",
       [](VmC& v, HbC&, AppC&) { EXPECT_EQ(std::optional<int32_t>(1), v.type); }},
      {"pmem failover", "config.pmemFailoverEnabled", Box(true), "vm",
       [](VmC& v, HbC&, AppC&) { EXPECT_EQ(1, v.pmemFailoverEnabled); }},
      {"pmem failover without value", "config.pmemFailoverEnabled", nullptr, "", nullptr},
      {"a path below config reads the cached configuration", "config.hardware.numCPU", Box(int32_t{4}), "vm",
       [](VmC& v, HbC&, AppC&) {
          // The change says 4 CPUs but the record says 2. For such a path the value in the change
          // is not used: the whole cached configuration is reported, including reservations and
          // overhead.
          EXPECT_EQ(std::optional<int32_t>(2), v.numCpu);
          EXPECT_EQ(std::optional<int64_t>(1000), *v.cpuRes);
          EXPECT_EQ(std::optional<int64_t>(77), v.overhead);
       }},
      {"null config", "config", nullptr, "", nullptr},
      {"capability", "capability", Text("x"), "", nullptr},
      {"datastore usage without value", "storage.perDatastoreUsage", nullptr, "", nullptr},
      {"datastore usage of another shape", "storage.perDatastoreUsage", Text("x"), "", nullptr},
      {"a path below the datastore usage", "storage.perDatastoreUsage[0]", Text("x"), "", nullptr},
   };
   // Added once for all rows. The rows only report changes, so the VM stays known and their order
   // does not matter.
   AddVm1();
   for (const ChangeCase& entry : cases) {
      SCOPED_TRACE(entry.name);
      side_.Reset();
      NotifyVm1({MakeChange(entry.path, entry.value.Get())});
      const bool vm = entry.queued.find("vm") != std::string::npos;
      const bool hb = entry.queued.find("hb") != std::string::npos;
      const bool app = entry.queued.find("app") != std::string::npos;
      // These three have to be fatal, because the first record of each expected batch is accessed
      // right after.
      ASSERT_EQ(vm ? 1u : 0u, side_.vmBatches.size());
      ASSERT_EQ(hb ? 1u : 0u, side_.heartbeatBatches.size());
      ASSERT_EQ(app ? 1u : 0u, side_.appBatches.size());
      // A queue that received nothing is represented by a blank record, so that every check can
      // take three references.
      Ref<VmStateChange> vmChange = vm ? side_.vmBatches[0].at(0) : Ref<VmStateChange>(new VmStateChange(kVmId));
      Ref<VmHeartbeatStateChange> hbChange =
         hb ? side_.heartbeatBatches[0].at(0) : Ref<VmHeartbeatStateChange>(new VmHeartbeatStateChange(kVmId));
      Ref<VmAppStateChange> appChange =
         app ? side_.appBatches[0].at(0) : Ref<VmAppStateChange>(new VmAppStateChange(kVmId, std::nullopt));
      EXPECT_EQ(kVmId, vmChange->id);
      if (vm) {
         EXPECT_EQ("vm-1", vmChange->moId);
      }
      if (entry.check) {
         entry.check(*vmChange, *hbChange, *appChange);
      }
   }
}

// A value of another type, or none where the step needs one, rejects that
// change alone: the rest of the update goes on.
TEST_F(HalVmMonitorTest, AMistypedValueRejectsOnlyItsChange)
{
   struct Case {
      std::string path;
      Ref<Plexo::Any> value;
   };
   // Rows with null name properties that need a value. Clean power-off is listed only with a wrong
   // type, since losing its value is legitimate and reported as null.
   const std::vector<Case> cases = {
      {"runtime", Text("x")},
      {"runtime", nullptr},
      {"runtime.powerState", Text("poweredOn")},
      {"runtime.powerState", nullptr},
      {"runtime.faultToleranceState", Box(int32_t{5})},
      {"runtime.faultToleranceState", nullptr},
      {"runtime.cleanPowerOff", Text("true")},
      {"guestHeartbeatStatus", Text("green")},
      {"guest.guestKernelCrashed", Box(int32_t{1})},
      {"guest.appHeartbeatStatus", Box(true)},
      {"guest.appState", Box(int32_t{1})},
      {"config.ftInfo.role", nullptr},
   };
   AddVm1();
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.path);
      side_.Reset();
      // The second change is valid. Its state, starting, must arrive as 4, which shows that
      // processing went on after the rejected change, even when both name the same property.
      NotifyVm1({MakeChange(entry.path, entry.value.Get()), MakeChange("runtime.faultToleranceState",
                                                                       Box(Zeb::VirtualMachine::FaultToleranceState::starting).Get())});
      Ref<VmStateChange> change = side_.OnlyVmChange();
      EXPECT_EQ(std::optional<int32_t>(4), change->ftState);
      // The rejected change must leave no half-filled field behind.
      EXPECT_FALSE(change->pwrState.has_value());
      EXPECT_FALSE(change->cleanPwrOff.has_value());
      EXPECT_EQ(0u, side_.heartbeatBatches.size());
      EXPECT_EQ(0u, side_.appBatches.size());
   }
}

// Overhead is needed only when the VM actually turns on, so the monitor first asks whether the
// inventory already has it running.
TEST_F(HalVmMonitorTest, PowerOnAsksTheInventoryFirst)
{
   AddVm1();
   // Already on in the inventory: no overhead query.
   side_.poweredOn = true;
   vm_.overheadQueries = 0;
   NotifyVm1({MakeChange("runtime.powerState", Box(PowerState::poweredOn).Get())});
   EXPECT_FALSE(side_.OnlyVmChange()->overhead.has_value());
   EXPECT_EQ(0, vm_.overheadQueries);
   // A change of the power state alone asks for the global state. A single entry also shows that
   // adding the VM asked for none, since Reset does not clear this list.
   EXPECT_EQ((std::vector<std::string>{kVmId}), side_.globalLookups);

   side_.Reset();
   NotifyVm1({MakeChange("runtime", MakeRuntime(PowerState::poweredOn).Get())});
   EXPECT_FALSE(side_.OnlyVmChange()->overhead.has_value());
   // A whole runtime object asks for the local state instead. The two paths use different lookups.
   EXPECT_EQ((std::vector<std::string>{kVmId}), side_.localLookups);

   // The configuration carries its overhead: no host query either way.
   side_.poweredOn = false;
   side_.Reset();
   Ref<Zeb::Vm::ConfigInfo> config = vm_.cached["vm-1"];
   Ref<Plexo::DataObject> initial = MakeFieldValue(config.Get(), "initialOverhead");
   // 4096 differs from the 77 the host would answer, so the record shows which source was used.
   initial->GetDataObjectType()->FindProperty("initialMemoryReservation")->SetLong(initial.Get(), 4096);
   SetObject(config.Get(), "initialOverhead", initial.Get());
   NotifyVm1({MakeChange("runtime", MakeRuntime(PowerState::poweredOn).Get())});
   EXPECT_EQ(std::optional<int64_t>(4096), side_.OnlyVmChange()->overhead);
   EXPECT_EQ(0, vm_.overheadQueries);
}

// With and without partial VM updates an unclean crash reads the same.
TEST_F(HalVmMonitorTest, AnUncleanCrashReadsTheSameWholeOrPartial)
{
   AddVm1();
   // The same crash, told once as a whole runtime object and once as two separate changes in one
   // update.
   NotifyVm1({MakeChange("runtime", MakeRuntime(PowerState::poweredOff, false).Get())});
   Ref<VmStateChange> whole = side_.OnlyVmChange();
   side_.Reset();
   NotifyVm1({MakeChange("runtime.powerState", Box(PowerState::poweredOff).Get()),
              MakeChange("runtime.cleanPowerOff", Box(false).Get())});
   Ref<VmStateChange> partial = side_.OnlyVmChange();
   // Compares only what both forms tell. The whole runtime also contains connection and
   // fault-tolerance states, which the partial update does not mention.
   for (VmStateChange* change : {whole.Get(), partial.Get()}) {
      EXPECT_EQ(std::optional<int32_t>(1), change->pwrState);
      EXPECT_EQ(std::optional<bool>(false), *change->cleanPwrOff);
      EXPECT_FALSE(change->overhead.has_value());
      EXPECT_EQ("vm-1", change->moId);
      EXPECT_EQ(kVmId, change->id);
   }
   EXPECT_EQ(0u, side_.heartbeatBatches.size());
}

TEST_F(HalVmMonitorTest, QuestionsBecomeInterrupts)
{
   AddVm1();
   Ref<Zeb::Vm::QuestionInfo> question(Zeb::Vm::QuestionInfo::Create());
   question->SetId("q-1");
   question->SetText("Continue?");
   NotifyVm1({MakeChange("runtime.question", question.Get())});
   // A question is not a state change: no record is queued, only the interrupt checked below.
   EXPECT_EQ(0u, side_.QueuedCount());
   ASSERT_EQ(1u, side_.interrupts.size());
   EXPECT_EQ(kVmId, side_.interrupts[0]->vmId);
   EXPECT_EQ(question.Get(), side_.interrupts[0]->question.Get());
   // Removed stays unset for a question. That separates it from the interrupt for a departed VM,
   // where it is true.
   EXPECT_FALSE(side_.interrupts[0]->removed.has_value());

   // A VM the inventory does not hold raises none.
   side_.Reset();
   side_.inventoryHasVm = false;
   NotifyVm1({MakeChange("runtime.question", question.Get())});
   EXPECT_EQ(0u, side_.interrupts.size());
}

// Host-agent answers that break what the monitor relies on leave Notify as
// errors, and the batch queues nothing; the monitor goes on afterwards.
TEST_F(HalVmMonitorTest, BrokenHostAgentAnswersLeaveNotify)
{
   // The switch id is present but empty, which the monitor treats as a broken answer.
   Ref<Zeb::Vm::Device::VirtualEthernetCard> noSwitch = MakeDvsNic(4000, "", "", "");
   struct Case {
      const char* name;
      std::function<void()> script;
      Ref<PropertyCollector::ObjectUpdate> update;
      // "mismatch" or "communication".
      std::string error;
   };
   // Whole objects of the wrong type end in a type mismatch; contents that cannot be used end in a
   // communication error. Compare the mistyped single values above, which cost only their own
   // change.
   const std::vector<Case> cases = {
      {"config of another type", [] {}, MakeUpdate(Kind::modify, "vm-1", {MakeChange("config", MakeRuntime(PowerState::poweredOn).Get())}),
       "mismatch"},
      {"a path below config before any config", [this] { vm_.cached.clear(); },
       MakeUpdate(Kind::modify, "vm-1", {MakeChange("config.hardware.numCPU", Box(int32_t{4}).Get())}), "communication"},
      {"a port without switch", [] {},
       MakeUpdate(Kind::modify, "vm-1", {MakeChange("config", MakeConfig("[ds1] vm1/vm1.cfg", {noSwitch}).Get())}),
       "communication"},
      {"an empty moId leaving", [] {}, MakeUpdate(Kind::leave, ""), "communication"},
      {"a whole guest of another type", [] {}, MakeUpdate(Kind::modify, "vm-1", {MakeChange("guest", Text("x").Get())}),
       "mismatch"},
      {"ft info not a data object", [] {},
       MakeUpdate(Kind::modify, "vm-1", {MakeChange("config.ftInfo", Text("x").Get())}), "mismatch"},
      {"question of another type", [] {},
       MakeUpdate(Kind::modify, "vm-1", {MakeChange("runtime.question", Text("x").Get())}), "mismatch"},
      {"jemt flag not a string",
       [this] {
          // Alters the cached configuration, which the path below config makes the monitor read.
          // ScriptVm1 builds a new configuration afterwards, so the bad flag does not reach the
          // next case.
          Ref<Zeb::Option::OptionValue> option(Zeb::Option::OptionValue::Create());
          option->SetKey("JEMT.agent");
          option->SetValue(Box(true).Get());
          Ref<Plexo::DataArray<Zeb::Option::OptionValue>> extra(Plexo::DataArray<Zeb::Option::OptionValue>::Create());
          extra->Append(option.Get());
          vm_.cached["vm-1"]->SetExtraConfig(extra.Get());
       },
       MakeUpdate(Kind::modify, "vm-1", {MakeChange("config.hardware.numCPU", Box(int32_t{4}).Get())}), "mismatch"},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      // Forgetting vm-1 comes first, because AddVm1 asserts that the VM is read and queued as a
      // new one.
      monitor_->Clear();
      side_.Reset();
      AddVm1();
      // Runs after AddVm1, which would otherwise overwrite what the script has just broken.
      entry.script();
      // A good change first in the same batch: it is dropped with the batch.
      Ref<Updates> batch = Batch({MakeUpdate(Kind::modify, "vm-1", {MakeChange("runtime.powerState", Box(PowerState::poweredOff).Get())}),
                                  entry.update});
      std::string error;
      // Only the two expected errors are caught. If Notify does not throw, the text stays empty
      // and the comparison below fails.
      try {
         monitor_->Notify(batch);
      } catch (const Plexo::Fault::HostCommunication::Exception&) {
         error = "communication";
      } catch (const Lattix::TypeMismatchException&) {
         error = "mismatch";
      }
      EXPECT_EQ(entry.error, error);
      EXPECT_EQ(0u, side_.QueuedCount());

      // Repairs the scripted answers but does not clear the monitor, so the power-off that follows
      // is an ordinary change.
      ScriptVm1();
      side_.Reset();
      NotifyVm1({MakeChange("runtime.powerState", Box(PowerState::poweredOff).Get())});
      EXPECT_EQ(1u, side_.vmBatches.size()) << "the monitor goes on";
   }
}

// A datastore is swap only if the VM uses it without having a disk on it. With disks on A and B
// and usage on A, B and C, that leaves C. With the check off, every used datastore is flagged.
TEST_F(HalVmMonitorTest, SwapOnlyDatastores)
{
   struct Case {
      const char* name;
      const char* setting;
      std::map<std::string, bool> expected;
   };
   const std::vector<Case> cases = {
      {"check on by default", "", {{"A", false}, {"B", false}, {"C", true}}},
      {"check off", "false", {{"A", true}, {"B", true}, {"C", true}}},
      {"check on", "TRUE", {{"A", false}, {"B", false}, {"C", true}}},
   };
   AddVm1();
   // Replaces only the cached configuration; the answer of GetConfig still has its disk on
   // datastore-1. A and B coming out as false shows that the cache is preferred.
   vm_.cached["vm-1"] = MakeConfig("[ds1] vm1/vm1.cfg", {MakeDisk(2000, "A"), MakeDisk(2001, "B")});
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      // The setting is read while the change is processed, so it has to be in place before Notify.
      // "TRUE" shows that capitals are accepted.
      YoxConfig::SetString("ovo.enableSwapOnlyCheck", entry.setting);
      side_.Reset();
      NotifyVm1({MakeChange("storage.perDatastoreUsage", MakeUsage({"A", "B", "C"}).Get())});
      Ref<VmStateChange> change = side_.OnlyVmChange();
      ASSERT_TRUE(change->datastoresInUse);
      std::map<std::string, bool> inUse;
      for (const auto& element : *change->datastoresInUse) {
         inUse[element.first->GetKey()] = element.second;
      }
      EXPECT_EQ(entry.expected, inUse);
   }
   // The setting is process-wide and would otherwise carry over into the rest of this test and
   // into later ones.
   YoxConfig::SetString("ovo.enableSwapOnlyCheck", "");

   // No cached configuration: the host agent's is read; when that fails the
   // check is skipped, so every datastore is swap only.
   vm_.cached.clear();
   vm_.vms["vm-1"].config = MakeConfig("[ds1] vm1/vm1.cfg", {MakeDisk(2000, "C")});
   side_.Reset();
   NotifyVm1({MakeChange("storage.perDatastoreUsage", MakeUsage({"A", "C"}).Get())});
   EXPECT_EQ(2u, side_.OnlyVmChange()->datastoresInUse->size());
   // Says only that not both are swap only, because the order of the entries is not assumed. The
   // disk is on C, so the flag remains on A alone.
   EXPECT_FALSE(side_.OnlyVmChange()->datastoresInUse->begin()->second == true &&
                std::next(side_.OnlyVmChange()->datastoresInUse->begin())->second == true);
   // The cache is still empty, so with this read failing there is no configuration to take disks
   // from.
   vm_.vms["vm-1"].failing = "config";
   side_.Reset();
   NotifyVm1({MakeChange("storage.perDatastoreUsage", MakeUsage({"A", "C"}).Get())});
   for (const auto& element : *side_.OnlyVmChange()->datastoresInUse) {
      EXPECT_TRUE(element.second) << element.first->GetKey();
   }
}

// Reporting the same usage twice queues a record each time. The second has its own map and its own
// key objects, so records do not share state and keys have to be compared by GetKey, not by
// pointer.
TEST_F(HalVmMonitorTest, AnEqualDatastoreMapHasNewKeysAndCounts)
{
   AddVm1();
   NotifyVm1({MakeChange("storage.perDatastoreUsage", MakeUsage({"datastore-1"}).Get())});
   Ref<VmStateChange> first = side_.OnlyVmChange();
   side_.Reset();
   NotifyVm1({MakeChange("storage.perDatastoreUsage", MakeUsage({"datastore-1"}).Get())});
   Ref<VmStateChange> second = side_.OnlyVmChange();
   ASSERT_TRUE(first->datastoresInUse && second->datastoresInUse);
   ASSERT_EQ(1u, second->datastoresInUse->size());
   EXPECT_NE(first->datastoresInUse.get(), second->datastoresInUse.get());
   EXPECT_NE(first->datastoresInUse->begin()->first.get(), second->datastoresInUse->begin()->first.get());
   EXPECT_EQ("datastore-1", second->datastoresInUse->begin()->first->GetKey());
}

// Each row describes one device and the two maps expected from it: reservations by device key, and
// switch ports by device key. A port reaches the second map only if its port key is known and its
// port group's backing is not "xyq".
TEST_F(HalVmMonitorTest, NetworkBacking)
{
   // The port group's backing type as the switch manager answers it; "" none.
   auto answerBackingType = [this](const std::string& backingType) {
      // The answer is assembled through runtime type descriptions. The array is created first and
      // receives its single element once that is complete.
      Ref<Plexo::Any> specs;
      auto* specType = static_cast<Plexo::DataObjectType*>(Zeb::Dvs::GetDVPortgroupConfigSpecType());
      specType->CreateArrayInstance(specs);
      Ref<Plexo::Any> made;
      specType->CreateInstance(made);
      auto* spec = dynamic_cast<Plexo::DataObject*>(made.Get());
      SetString(spec, "operation", "edit");
      SetString(spec, "key", "pg-1");
      // The port group's settings, under the field's wire name.
      const char* field = "spec\x69" "fication";
      // The field name is written as two adjacent literals because a hex escape takes in every hex
      // digit after it, and the "f" that follows would be read as part of the escape.
      Ref<Plexo::DataObject> settings = MakeFieldValue(spec, field);
      // An empty text leaves the property unset, which is the "no backing type" row.
      if (!backingType.empty()) {
         SetString(settings.Get(), "backingType", backingType);
      }
      SetObject(spec, field, settings.Get());
      dynamic_cast<Plexo::DataArrayBase*>(specs.Get())->AppendElement(spec);
      // Scripts the reply to this method on the fixture's connection; it is returned when the
      // monitor asks about the port group.
      adapter_->Answer("RetrieveDVPortgroupConfigSpec", specs.Get());
   };
   struct Case {
      const char* name;
      std::function<void()> script;
      Ref<Zeb::Vm::Device::VirtualDevice> device;
      // key -> "network:reservation:type"; key -> "portKey:switch".
      std::map<int32_t, std::string> reservations;
      std::map<int32_t, std::string> switches;
   };
   // "sw-1:100:0" reads as network sw-1, reservation 100, switch type 0. Type 0 is expected only
   // for "xyq"; other, missing and unobtainable backing types all give 1, and an opaque network
   // gives 2.
   const std::vector<Case> cases = {
      {"xyq port group", [&] { answerBackingType("xyq"); }, MakeDvsNic(4000, "sw-1", "pg-1", "17", 100),
       {{4000, "sw-1:100:0"}}, {}},
      {"another backing type", [&] { answerBackingType("standard"); }, MakeDvsNic(4000, "sw-1", "pg-1", "17"),
       {{4000, "sw-1:0:1"}}, {{4000, "17:sw-1"}}},
      {"no backing type", [&] { answerBackingType(""); }, MakeDvsNic(4000, "sw-1", "pg-1", "17"),
       {{4000, "sw-1:0:1"}}, {{4000, "17:sw-1"}}},
      {"no port key", [&] { answerBackingType("standard"); }, MakeDvsNic(4000, "sw-1", "pg-1", ""),
       {{4000, "sw-1:0:1"}}, {}},
      {"no port group", [] {}, MakeDvsNic(4000, "sw-1", "", "17", 5), {{4000, "sw-1:5:1"}}, {{4000, "17:sw-1"}}},
      {"the switch manager faults",
       [this] {
          // A fault of the switch manager is not passed on: the port is reported as if the backing
          // type were unknown.
          Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
          adapter_->Fault("RetrieveDVPortgroupConfigSpec", fault.Get());
       },
       MakeDvsNic(4000, "sw-1", "pg-1", "17"), {{4000, "sw-1:0:1"}}, {{4000, "17:sw-1"}}},
      {"no switch manager", [this] { side_.dvsManager = nullptr; }, MakeDvsNic(4000, "sw-1", "pg-1", "17"),
       {{4000, "sw-1:0:1"}}, {{4000, "17:sw-1"}}},
      {"opaque network", [] {}, MakeOpaqueNic(4001, "net-9"), {{4001, "net-9:0:2"}}, {}},
      {"a disk is no NIC", [] {}, MakeDisk(2000, "A"), {}, {}},
   };
   AddVm1();
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      // Restored before each script, because one row sets it to null and the rows after it should
      // not inherit that.
      side_.dvsManager = HalCnx::GetManagers().hostDvsManager;
      entry.script();
      side_.Reset();
      NotifyVm1({MakeChange("config", MakeConfig("[ds1] vm1/vm1.cfg", {entry.device}).Get())});
      Ref<VmStateChange> change = side_.OnlyVmChange();
      // Both levels have to be set even for a VM without any NIC, so that the maps are reported as
      // empty and not as unmentioned.
      ASSERT_TRUE(change->vnicResInfo && *change->vnicResInfo);
      ASSERT_TRUE(change->dvsSwitchMap && *change->dvsSwitchMap);
      std::map<int32_t, std::string> reservations;
      for (const auto& element : **change->vnicResInfo) {
         // Flattened to text so that a whole map can be compared, and printed, in one go.
         reservations[element.first] = element.second->backingId + ":" + std::to_string(element.second->reservation) +
                                       ":" + std::to_string(element.second->switchType);
      }
      std::map<int32_t, std::string> switches;
      for (const auto& element : **change->dvsSwitchMap) {
         switches[element.first] = element.second.first + ":" + element.second.second;
      }
      EXPECT_EQ(entry.reservations, reservations);
      EXPECT_EQ(entry.switches, switches);
   }
}

// There are three results: 1 for a flag of "true" in any of the tested spellings, 0 when extra
// configuration exists without such a value, and 2 when there is nothing to judge by.
TEST_F(HalVmMonitorTest, AgentVmType)
{
   struct Case {
      const char* name;
      std::optional<std::string> flag;
      bool extraConfig;
      int32_t expected;
   };
   const std::vector<Case> cases = {
      {"TRUE", std::string("TRUE"), true, 1},
      {"true", std::string("true"), true, 1},
      {"yes", std::string("yes"), true, 0},
      {"no flag", std::nullopt, true, 0},
      {"no extra config", std::nullopt, false, 2},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      Ref<Zeb::Vm::ConfigInfo> config = MakeConfig("[ds1] vm1/vm1.cfg");
      if (entry.extraConfig) {
         Ref<Plexo::DataArray<Zeb::Option::OptionValue>> extra(Plexo::DataArray<Zeb::Option::OptionValue>::Create());
         Ref<Zeb::Option::OptionValue> other(Zeb::Option::OptionValue::Create());
         // An unrelated option whose value is "true" must not be taken for the flag, so the key
         // has to be compared as well.
         other->SetKey("other");
         other->SetValue(Text("true").Get());
         extra->Append(other.Get());
         if (entry.flag) {
            Ref<Zeb::Option::OptionValue> option(Zeb::Option::OptionValue::Create());
            option->SetKey("JEMT.agent");
            option->SetValue(Text(*entry.flag).Get());
            extra->Append(option.Get());
         }
         config->SetExtraConfig(extra.Get());
      }
      EXPECT_EQ(entry.expected, HalVmMonitorImpl::GetAgentVmType(config.Get(), kVmId));
   }
   // A null configuration counts as undetermined, not as an error.
   EXPECT_EQ(2, HalVmMonitorImpl::GetAgentVmType(nullptr, kVmId));
}

Ref<Plexo::Array<std::string>> Paths(const std::vector<std::string>& paths)
{
   // Builds the string array in the form the configPaths property has, usable both in a setter and
   // as the value of a change.
   return Ref<Plexo::Array<std::string>>(Plexo::Array<std::string>::FromList(paths));
}

// Checks FillFtInfo and ParseFtPairConfig on the same rows. The pair is whichever of exactly two
// paths does not resolve to the VM itself, so a row fails if neither or both do. Role 1 gives type
// 0 and the other listed roles give 1.
TEST_F(HalVmMonitorTest, FaultTolerancePairs)
{
   struct Case {
      const char* name;
      std::string vmId;
      int32_t role;
      std::optional<std::vector<std::string>> paths;
      bool result;
      int32_t ftRole;
      // 0 if both paths have the same directory, ignoring case, and 1 if they differ. It stays
      // unset unless there are two non-empty paths, but it may be set although the pair was
      // rejected.
      Ivex::Inventory::TriState isCptFt;
      // Unset: no pair configuration.
      std::optional<std::string> pair;
   };
   // "[ds1] vm1/vm1.cfg" with "[ds2] vm1/vm1.cfg" gives 1, because the directories include the
   // datastore. The VM's own path resolves to kVmId, which leaves /ulmo/volumes/ds2/vm1/vm1.cfg as
   // the pair.
   const std::vector<Case> cases = {
      {"siblings, first is the VM", kVmId, 1,
       std::vector<std::string>{"[ds1] vm1/vm1.cfg", "[ds1] vm1/vm1_sec.cfg"}, true, 0, 0,
       std::string("/ulmo/volumes/ds1/vm1/vm1_sec.cfg")},
      {"siblings, second is the VM", "/ulmo/volumes/ds1/vm1/vm1_sec.cfg", 2,
       std::vector<std::string>{"[ds1] vm1/vm1.cfg", "[ds1] vm1/vm1_sec.cfg"}, true, 1, 0, std::string(kVmId)},
      {"two datastores", kVmId, 1, std::vector<std::string>{"[ds1] vm1/vm1.cfg", "[ds2] vm1/vm1.cfg"}, true, 0, 1,
       std::string("/ulmo/volumes/ds2/vm1/vm1.cfg")},
      {"two datastores, the VM second", "/ulmo/volumes/ds2/vm1/vm1.cfg", 3,
       std::vector<std::string>{"[ds1] vm1/vm1.cfg", "[ds2] vm1/vm1.cfg"}, true, 1, 1, std::string(kVmId)},
      {"directories differing in case only", kVmId, 1,
       std::vector<std::string>{"[ds1] vm1/vm1.cfg", "[ds1] VM1/vm1.cfg"}, true, 0, 0,
       std::string("/ulmo/volumes/ds1/VM1/vm1.cfg")},
      // The pair trims its paths, isCptFt compares them as they came.
      {"blanks trimmed", kVmId, 1, std::vector<std::string>{" [ds1] vm1/vm1.cfg\n", "\t[ds1] vm1/b.cfg "}, true, 0,
       1, std::string("/ulmo/volumes/ds1/vm1/b.cfg")},
      {"no paths", kVmId, 1, std::nullopt, false, 0, Ivex::Inventory::TRI_STATE_UNSET, std::nullopt},
      {"one path", kVmId, 1, std::vector<std::string>{"[ds1] vm1/vm1.cfg"}, false, 0,
       Ivex::Inventory::TRI_STATE_UNSET, std::nullopt},
      {"three paths", kVmId, 1, std::vector<std::string>{"[ds1] a/a.cfg", "[ds1] b/b.cfg", "[ds1] c/c.cfg"}, false,
       0, Ivex::Inventory::TRI_STATE_UNSET, std::nullopt},
      {"identical paths", kVmId, 1, std::vector<std::string>{"[ds1] vm1/vm1.cfg", "[ds1] vm1/vm1.cfg "}, false, 0,
       0, std::nullopt},
      {"an empty path", kVmId, 1, std::vector<std::string>{"[ds1] vm1/vm1.cfg", " "}, false, 0,
       Ivex::Inventory::TRI_STATE_UNSET, std::nullopt},
      {"siblings that name another VM", kVmId, 1,
       std::vector<std::string>{"[ds1] vm1/other.cfg", "[ds1] vm1/other2.cfg"}, false, 0, 0, std::nullopt},
      {"neither resolves to the VM", kVmId, 1, std::vector<std::string>{"[ds1] x/x.cfg", "[ds2] y/y.cfg"}, false, 0,
       1, std::nullopt},
      {"a path without brackets", kVmId, 1, std::vector<std::string>{"[ds1] vm1/vm1.cfg", "elsewhere/vm1.cfg"},
       false, 0, 1, std::nullopt},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      Ref<Zeb::Vm::FaultToleranceConfigInfo> ftInfo(Zeb::Vm::FaultToleranceConfigInfo::Create());
      ftInfo->SetRole(entry.role);
      if (entry.paths) {
         ftInfo->SetConfigPaths(Paths(*entry.paths).Get());
      }
      VmStateChange change(entry.vmId);
      EXPECT_EQ(entry.result, Ivex::HalVmMonitor::FillFtInfo(entry.vmId, ftInfo.Get(), change));
      // The role is translated even if the paths turn out unusable, so a false result does not
      // mean an untouched record.
      EXPECT_EQ(std::optional<int32_t>(entry.ftRole), change.type);
      EXPECT_EQ(entry.isCptFt, change.isCptFt);
      if (entry.pair) {
         ASSERT_TRUE(change.ftPaircfg.has_value() && change.ftPaircfg->has_value());
         EXPECT_EQ(*entry.pair, **change.ftPaircfg);
      } else {
         // On failure the pair stays unset and is not set to null, which would tell the receiver
         // that the pair is gone.
         EXPECT_FALSE(change.ftPaircfg.has_value());
      }
      // Filled beforehand to show that a failed parse empties its output and does not leave the
      // old text.
      std::string pair = "stale";
      // Null is passed when the row has no paths; the parser has to accept that and return false.
      Plexo::Array<std::string>* paths = entry.paths ? ftInfo->GetConfigPaths() : nullptr;
      EXPECT_EQ(entry.result, Ivex::HalVmMonitor::ParseFtPairConfig(entry.vmId, paths, pair));
      EXPECT_EQ(entry.pair.value_or(std::string()), pair);
   }

   VmStateChange plain(kVmId);
   // No info at all is a valid answer, namely a VM without fault tolerance, so the result is true.
   EXPECT_TRUE(Ivex::HalVmMonitor::FillFtInfo(kVmId, nullptr, plain));
   EXPECT_EQ(std::optional<int32_t>(Ivex::Inventory::NON_FT), plain.type);
   EXPECT_EQ(Ivex::Inventory::TRI_STATE_UNSET, plain.isCptFt);
   EXPECT_FALSE(plain.ftPaircfg.has_value());
}

TEST_F(HalVmMonitorTest, FaultToleranceThroughNotify)
{
   AddVm1();
   NotifyVm1({MakeChange("config.ftInfo.configPaths",
                         Paths({"[ds1] vm1/vm1.cfg", "[ds2] vm1/vm1.cfg"}).Get())});
   Ref<VmStateChange> change = side_.OnlyVmChange();
   EXPECT_EQ(std::optional<std::string>("/ulmo/volumes/ds2/vm1/vm1.cfg"), *change->ftPaircfg);
   // The paths alone say nothing about the role, so the type is left unset.
   EXPECT_FALSE(change->type.has_value());

   // A pair that gives nothing is not counted.
   side_.Reset();
   NotifyVm1({MakeChange("config.ftInfo.configPaths", Paths({"[ds1] vm1/vm1.cfg"}).Get())});
   EXPECT_EQ(0u, side_.QueuedCount());

   // A whole fault-tolerance configuration.
   side_.Reset();
   Ref<Zeb::Vm::FaultToleranceConfigInfo> ftInfo(Zeb::Vm::FaultToleranceConfigInfo::Create());
   ftInfo->SetRole(1);
   ftInfo->SetConfigPaths(Paths({"[ds1] vm1/vm1.cfg", "[ds1] vm1/vm1_sec.cfg"}).Get());
   NotifyVm1({MakeChange("config.ftInfo", ftInfo.Get())});
   change = side_.OnlyVmChange();
   EXPECT_EQ(std::optional<int32_t>(0), change->type);
   EXPECT_EQ(0, change->isCptFt);
   EXPECT_EQ(std::optional<std::string>("/ulmo/volumes/ds1/vm1/vm1_sec.cfg"), *change->ftPaircfg);

   // Invalid: the change is ignored.
   side_.Reset();
   // The role in this object is still valid, but with a single path FillFtInfo returns false, and
   // the whole change is dropped with it.
   ftInfo->SetConfigPaths(Paths({"[ds1] vm1/vm1.cfg"}).Get());
   NotifyVm1({MakeChange("config.ftInfo", ftInfo.Get())});
   EXPECT_EQ(0u, side_.QueuedCount());
}

// While AddVm waits on the host agent, the dump does not wait for it.
TEST_F(HalVmMonitorTest, DumpStateDoesNotWaitForAHostAgentRead)
{
   AddVm1();
   // A copy, so the answers of vm-2 can be changed without touching those of vm-1.
   ScriptedVm::Answers answers = vm_.vms["vm-1"];
   vm_.vms["vm-2"] = answers;
   vm_.vms["vm-2"].config = MakeConfig("[ds2] vm2/vm2.cfg");
   // Two signals in opposite directions: the adder tells that it is inside the read, and the test
   // tells it to go on.
   std::promise<void> reading;
   std::promise<void> release;
   std::shared_future<void> released(release.get_future());
   // The reader is held until the dump has ended, so a dump that waited for it
   // would never end by itself.
   vm_.beforeConfig = [&](const std::string& moId) {
      // Only vm-2 is held up. The promise can be fulfilled once, which suits the single
      // configuration read that adding a VM makes.
      if (moId == "vm-2") {
         reading.set_value();
         released.wait();
      }
   };
   std::thread adder([this] {
      // Each of the two extra threads sets up its own thread context before it calls the monitor.
      OvoTest::YoxThreadContext context;
      monitor_->Notify(Batch({MakeUpdate(Kind::enter, "vm-2")}));
   });
   // From here on the adder is known to be blocked inside GetConfig, so the dump really overlaps
   // with the read.
   ASSERT_EQ(std::future_status::ready, reading.get_future().wait_for(std::chrono::seconds(60)));

   std::future<std::string> dumped = std::async(std::launch::async, [this] {
      OvoTest::YoxThreadContext context;
      return Dump();
   });
   // The result is only noted here. The reader is released whatever it is, so that both threads
   // can finish and the test fails without hanging.
   bool ended = dumped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
   EXPECT_TRUE(ended) << "the dump waits for the blocked host-agent read";
   release.set_value();
   // The dump shows vm-1 alone: the new VM enters the table only after its reads have succeeded.
   EXPECT_EQ("\nHalVmMonitor state\nmoIdToPath (1)\n\tvm-1 -> " + kVmId + "\n", dumped.get());
   // The hook refers to local variables and is called from the adder, so it is cleared only after
   // the join.
   adder.join();
   vm_.beforeConfig = nullptr;
   EXPECT_NE(std::string::npos, Dump().find("\tvm-2 -> /ulmo/volumes/ds2/vm2/vm2.cfg\n"));
}

// Only a user's dump writes the table.
TEST_F(HalVmMonitorTest, OtherDumpReasonsWriteNothing)
{
   AddVm1();
   for (int32_t reason : {1, 2, 3, 4}) {
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      monitor_->DumpState(writer.Get(), reason);
      EXPECT_EQ("", writer->GetString()) << reason;
   }
}

// The VM listener hands every batch to the installed monitor.
class CapturingMonitor : public Ivex::HalVmMonitor {
public:
   // Takes the place of the installed monitor for its lifetime, since the listener finds the
   // monitor through the singleton.
   CapturingMonitor() { Ivex::HalVmMonitor::SetInstance(this); }
   ~CapturingMonitor() override { Ivex::HalVmMonitor::SetInstance(nullptr); }
   void Notify(const Ref<ObjectUpdates>& updates) override { batches.push_back(updates); }
   void Clear() override {}
   void DumpState(Lattix::Writer*, int32_t) override {}
   std::vector<Ref<ObjectUpdates>> batches;
};

TEST_F(HalVmMonitorTest, TheVmListenerHandsItsBatchesToTheMonitor)
{
   CapturingMonitor capturing;
   Ref<HalVmImpl> listener(new HalVmImpl);
   Ref<Updates> batch = Batch({MakeUpdate(Kind::enter, "vm-5", {MakeChange("storage.perDatastoreUsage",
                                                                            MakeUsage({"A"}).Get())})});
   listener->ProcessUpdates(batch.Get());
   ASSERT_EQ(1u, capturing.batches.size());
   // Compares pointers: the listener passes on the same batch object, with neither filtering nor
   // copying.
   EXPECT_EQ(batch.Get(), capturing.batches[0].Get()) << "the batch as it came";
   EXPECT_EQ(1, capturing.batches[0]->GetAt(0)->GetChangeSet()->GetLength());
}

// The real monitor on the process's inventory: its records reach the
// inventory's update queue and are applied there under the inventory lock.
class HalVmMonitorInventoryTest : public OvoTest::Inventory::InventoryFixture {
protected:
   void SetUp() override
   {
      // The queue has to run before the first Notify, as the records are applied from it.
      manager_->updateQueue->Start(true);
      ScriptedVm::Answers& answers = vm_.vms["vm-1"];
      answers.config = MakeConfig("[ds1] vm1/vm1.cfg");
      answers.runtime = MakeRuntime(PowerState::poweredOff);
      answers.storage = Zeb::Vm::StorageInfo::Create();
      answers.storage->SetPerDatastoreUsage(MakeUsage({"datastore-1"}).Get());
      answers.appHeartbeat = "appStatusGreen";
      answers.appState = "appStateOk";
      // The scripted answer is held as a general value, while the cache needs the typed
      // configuration. Both refer to the same object.
      vm_.cached["vm-1"] = Plexo::NarrowToType<Zeb::Vm::ConfigInfo>(answers.config.Get());
   }

   ScriptedVm vm_;
   NamedDatastores datastores_;
   // Created without a side of its own, so it works on the real inventory. As the last member it
   // is destroyed before the two singletons it reads from.
   HalVmMonitorImpl monitor_;
};

TEST_F(HalVmMonitorInventoryTest, RecordsAndInterruptsReachTheInventoryQueue)
{
   // The listener is registered before the batch is sent, so the interrupt of this first batch is
   // seen.
   auto interrupts = Listen<ExecutionInterrupt>();
   monitor_.Notify(Batch({MakeUpdate(Kind::enter, "vm-1"), MakeUpdate(Kind::leave, "vm-77")}));
   // Applying and dispatching happen from the queue, not inside Notify. Nothing below may be
   // checked before it is drained.
   Drain();
   std::vector<std::string> applied;
   for (const OvoTest::Inventory::AppliedChange& change : hostLayer_.Applied()) {
      EXPECT_TRUE(change.lockHeld) << change.kind;
      applied.push_back(change.kind + " " + change.id);
   }
   // The order counts: the VM record is applied first, then the heartbeat, then the application
   // state.
   EXPECT_EQ((std::vector<std::string>{"vm " + kVmId, "heartbeat " + kVmId, "app " + kVmId}), applied);
   ASSERT_EQ(1u, interrupts->Dispatches().size());
   ASSERT_EQ(1u, interrupts->Dispatches()[0].changes.size());
   EXPECT_EQ("", interrupts->Dispatches()[0].changes[0]->vmId);
   EXPECT_EQ("vm-77", interrupts->Dispatches()[0].changes[0]->moId);
   // Listeners are called without the named mutex held, in contrast to the records, which are
   // applied under the inventory lock.
   EXPECT_FALSE(interrupts->Dispatches()[0].heldNamedMutex);

   // A question of a VM the inventory does not hold raises nothing; once it
   // holds the VM, the question is dispatched.
   Ref<Zeb::Vm::QuestionInfo> question(Zeb::Vm::QuestionInfo::Create());
   question->SetId("q-1");
   question->SetText("Continue?");
   monitor_.Notify(Batch({MakeUpdate(Kind::modify, "vm-1", {MakeChange("runtime.question", question.Get())})}));
   Drain();
   // Still the one dispatch for vm-77. The monitor knows vm-1, but what counts for a question is
   // whether the inventory holds it.
   EXPECT_EQ(1u, interrupts->Dispatches().size());
   Ref<Ivex::Inventory::Vm> entry = AddVm(kVmId, {Ivex::Inventory::kLocalHostKey});
   monitor_.Notify(Batch({MakeUpdate(Kind::modify, "vm-1", {MakeChange("runtime.question", question.Get())})}));
   Drain();
   ASSERT_EQ(2u, interrupts->Dispatches().size());
   EXPECT_EQ(kVmId, interrupts->Dispatches()[1].changes.at(0)->vmId);
   EXPECT_EQ(question.Get(), interrupts->Dispatches()[1].changes.at(0)->question.Get());

   // Powered on in the inventory: a power-on asks the host for no overhead.
   {
      // Both states are set, because the two changes sent below ask for different ones: the single
      // property for the global state, the whole runtime for the local one.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      entry->powerState = Ivex::Inventory::POWERED_ON;
      entry->localPowerState = Ivex::Inventory::POWERED_ON;
   }
   vm_.overheadQueries = 0;
   monitor_.Notify(Batch({MakeUpdate(Kind::modify, "vm-1", {MakeChange("runtime.powerState", Box(PowerState::poweredOn).Get()),
                                                            MakeChange("runtime", MakeRuntime(PowerState::poweredOn).Get())})}));
   Drain();
   EXPECT_EQ(0, vm_.overheadQueries);
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // Off again, so the next power-on counts as a real transition and exactly one overhead query
      // is expected.
      entry->powerState = Ivex::Inventory::POWERED_OFF;
      entry->localPowerState = Ivex::Inventory::POWERED_OFF;
   }
   monitor_.Notify(Batch({MakeUpdate(Kind::modify, "vm-1", {MakeChange("runtime.powerState", Box(PowerState::poweredOn).Get())})}));
   Drain();
   EXPECT_EQ(1, vm_.overheadQueries);
}

} // namespace
