/*
 * Exercises the two ways the inventory manager gives out its whole state: as text through
 * DumpState and as lists of changes through GetAllState. The dump tests write the manager's tables
 * directly, pass it one DumpStateChange record with a string writer, and compare the complete
 * text. Expected table sections are joined in the order in which the manager's own tables iterate,
 * so the tests do not depend on a key order. The GetAllState test places VMs, datastores and hosts
 * in the inventory and checks which come out, with which fields set, both without and with the
 * inventory lock held.
 */
#include "agent/inventory/InventoryManagerImpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalVmMonitor.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "lattix/main/Format.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/PanicToStandardError.h"

namespace {

using Ivex::Inventory::Datastore;
using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Ivex::Notifications::DumpStateChange;
using Ivex::Notifications::Notification;
using Lattix::Ref;
using OvoTest::Inventory::InventoryFixture;

// Key of the own host's entry, which is in the host table before a test adds anything. The
// expected texts below also spell it out, so both must change together.
const char kLocal[] = "__localhost__";
const std::string kVmA = "/ulmo/volumes/ds1/a/a.cfg";
const std::string kVmB = "/ulmo/volumes/ds2/b/b.cfg";
// The expected dump text repeats this path literally in the datastore list and in the
// host-to-datastore map.
const std::string kDs1 = "/ulmo/volumes/ds1";

// The monitors' own sections, marked so that their place in the dump shows.
class MarkingMonitors : public Ivex::HalDsMonitor, public Ivex::HalVmMonitor {
public:
   MarkingMonitors()
   {
      // One object is registered for both roles. As a member of the fixture it is built after the
      // InventoryFixture base and destroyed before it, so the registrations end while the base
      // part still exists.
      Ivex::HalDsMonitor::SetInstance(this);
      Ivex::HalVmMonitor::SetInstance(this);
   }
   ~MarkingMonitors()
   {
      // Without this the two static instances would keep pointing at a destroyed object when the
      // next test starts.
      Ivex::HalVmMonitor::SetInstance(nullptr);
      Ivex::HalDsMonitor::SetInstance(nullptr);
   }
   // A copy would take over the registrations when built, and its destructor would reset them
   // while the first object is still in use.
   MarkingMonitors(const MarkingMonitors&) = delete;
   MarkingMonitors& operator=(const MarkingMonitors&) = delete;

   void Clear() override {}
   void DumpState(Lattix::Writer* writer, int32_t reason) override
   {
      // Both monitors share this one object: the first call is the datastore monitor's.
      Lattix::FormatToWriter(writer, "[monitor %1 reason %2]\n", ++calls_, reason);
   }
   std::string ResolveDatastorePath(const std::string&, bool) override { return std::string(); }

private:
   // Counts over the life of the object and is not reset between dumps. A test's first dump
   // therefore shows calls 1 and 2, and its second dump shows 3 and 4.
   int calls_ = 0;
};

// Adds the marked monitors to the inventory fixture, with helpers to fill the tables, take a dump
// and put together the expected text.
class DumpTest : public InventoryFixture {
protected:
   // Every kind of entry once, with values that show which field went where.
   void FillInventory()
   {
      using namespace Ivex::Inventory;
      // The version line of the dump comes from the host layer's product information, not from a
      // table of the manager, so it is set there and needs no inventory lock here.
      Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
      about->SetVersion("8.0.2");
      hostLayer_.aboutInfo = about;

      // The tables filled below are written directly, past the manager's own methods, so the lock
      // is held for the whole block.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->clusterState = Ivex::Notifications::CLUSTER_MASTER;
      manager_->hostAgentCnxState = OvoInvtHost::Connected;
      // The opposite of the starting value: the dump of an empty inventory shows true.
      manager_->flattenShares = false;

      // The own host's entry already exists, so it is changed in place rather than replaced. Its
      // resource values all differ from one another, which makes two swapped fields visible in the
      // text.
      Ref<Host> local = manager_->hosts[kLocal];
      local->state = SLAVE_LIVE;
      local->reservedMem = 100;
      local->reservedCpu = 200;
      local->unreservedMem = 300;
      local->unreservedCpu = 400;
      // A host starts in maintenance mode, as host-b shows by printing true without having it set.
      // Only a false proves that the field itself is printed.
      local->inMaintenanceMode = false;
      local->cpuLoadMHz = 5;
      local->memLoadMB = 6;
      // 2400000000 is above 2147483647 and the memory size below is above 2^32, so a value
      // narrowed to a signed 32-bit integer on its way to the text would print as another number.
      local->cpuFrequencyHz = 2400000000;
      local->numCpuCores = 8;
      local->totalMemoryBytes = 34359738368;
      // No vnics are set, so the text has numVnicsUsing 0 and no vnics line. The busy NIC of
      // host-b covers the other form, with a count of 1 and a line that names vnic-7.
      Ref<Host::PhysicalNicInfo> idleNic(new Host::PhysicalNicInfo);
      idleNic->availBandwidth = 10000;
      local->physicalNics["vmnic0"] = idleNic;

      // Resource and CPU values keep their defaults here, which shows that a host's zeros are
      // printed, in a short dump as well.
      Ref<Host> remote(new Host("host-b"));
      remote->state = SLAVE_DEAD;
      Ref<Host::ProxySwitchInfo> proxySwitch(new Host::ProxySwitchInfo);
      proxySwitch->uuid = "uuid-1";
      proxySwitch->ports = 16;
      proxySwitch->pnics = {"vmnic4"};
      remote->proxySwitches["ps-1"] = proxySwitch;
      // Two NICs, so that the text shows how names are joined: each is followed by one space, the
      // last one included.
      remote->opaqueNetworks["net-1"] = {"vmnic5", "vmnic6"};
      Ref<Host::PhysicalNicInfo> busyNic(new Host::PhysicalNicInfo);
      busyNic->availBandwidth = 1000;
      busyNic->vnics = {"vnic-7"};
      remote->physicalNics["vmnic2"] = busyNic;
      manager_->hosts["host-b"] = remote;

      // All values zero or unset but for a false isCptFt.
      Ref<Vm> plain(new Vm(kVmA));
      // Zero and unset are different here. The isolation dump still prints isCptFt=false for this
      // VM, while it drops ftState, which is 0, and ftPair, which is unset.
      plain->isCptFt = 0;
      manager_->vms[kVmA] = plain;

      // Sets the optional fields that the plain VM leaves unset, so each line that depends on a
      // set value appears for this VM and is missing for the other.
      Ref<Vm> full(new Vm(kVmB));
      full->ftRole = FT_PRIMARY;
      full->moId = "vm-12";
      full->actualProtected = true;
      full->desiredProtected = true;
      // The VM has its own id on each host, and the dump lists one id per host. The own host's id
      // equals moId above.
      full->hostMoIds = {{kLocal, "vm-12"}, {"host-b", "vm-99"}};
      full->powerState = POWERED_ON;
      full->cleanPowerOff = 1;
      // Kept apart from powerState: the dump gives it a line of its own, which the plain VM lacks
      // because its value is unset.
      full->localPowerState = POWERED_ON;
      full->connectionState = 3;
      // cpuRes stays 0 between two values that are set. The user dump prints memRes=1024 cpuRes=0
      // memOvrd=64 and the short one memRes=1024 memOvrd=64, so a zero is dropped on its own and
      // not with the whole line.
      full->memRes = 1024;
      full->memOvrd = 64;
      full->ftState = 3;
      full->ftPair = "/ulmo/volumes/ds2/b2/b2.cfg";
      full->isCptFt = 1;
      // The map's key 5 does not show in the dump. Only the pair is printed, as dvs-uuid ->
      // port-9, with the map's size in the line before it.
      full->dvsSwitchMap = std::make_shared<Vm::DvsSwitchMap>(Vm::DvsSwitchMap{{5, {"dvs-uuid", "port-9"}}});
      Ref<Vm::VnicReservation> reservation(new Vm::VnicReservation);
      reservation->backingId = "bk-1";
      reservation->reservation = 250;
      reservation->switchType = NETWORK_DVS;
      // Here the key is printed: 4000 appears as the vnicId ahead of the values of the reservation
      // object.
      full->vnicResInfo = std::make_shared<Vm::VnicResInfo>(Vm::VnicResInfo{{4000, reservation}});
      full->numCpu = 4;
      full->configuredMemoryMB = 4096;
      full->vmFaultDomainId = "fd-1";
      full->stmVMFailoverPreferredHostId = "host-b";
      full->stmStartTimeUSecs = 123456;
      // One object goes into vms, ftVms and the sets of both hosts. The host-to-vm map therefore
      // lists this VM twice, once under each host, while the VM section counts it once. The plain
      // VM is entered in vms alone and has no hosts to print.
      manager_->vms[kVmB] = full;
      manager_->ftVms[kVmB] = full;
      manager_->vmsByHost[kLocal].insert(full);
      manager_->vmsByHost["host-b"].insert(full);

      // One agent VM against two required ones: the dump prints the table's size and the required
      // number separately, so the two must not be equal here.
      manager_->agentVms["agent-1"] = "info-1";
      manager_->requiredAgentVms = 2;

      // accessibleHosts is left empty while hosts is filled. The two are separate lines in the
      // dump, and the empty one still prints its label.
      Ref<Datastore> datastore(new Datastore(kDs1));
      datastore->moId = "datastore-1";
      datastore->masterOwned = true;
      datastore->LodexDsType = LODEX_LOCAL;
      datastore->hosts = {kLocal};
      manager_->datastores[kDs1] = datastore;
      manager_->datastoresByMoId["datastore-1"] = datastore;
      // The same object stands in the table by path, the table by id and the set of the own host.
      // The dump shows the first and, in a user dump, the last.
      manager_->datastoresByHost[kLocal].insert(datastore);

      // An empty timer handle is enough because only the key, the VM's path, reaches the text.
      manager_->sGlissenVms[kVmA] = Ivex::Inventory::TimerHandle();
      manager_->retryCreatePowerOffVms.insert(kVmB);
      // Released before the next lock is taken, so this method does not hold both locks at once
      // and sets no order between them.
      hold.Release();

      YoxMutex::ScopedLock disabledHold(manager_->disabledDsLock.Get());
      // The table maps a datastore path to a mutex. The dump prints only the path, so the mutex's
      // name is absent from the expected text.
      manager_->disabledDatastores["/ulmo/volumes/ds9"] =
         Ref<YoxMutex>(new YoxMutex("DisabledDsLock#-ulmo-volumes-ds9", 2));
   }

   // Returns the text of one dump. DumpState is given a raw pointer to the writer, which the local
   // Ref keeps alive, and the text is read as soon as the call returns, so the dump must be
   // complete by then.
   std::string Dump(int32_t reason)
   {
      Ref<Lattix::StringWriter> text = Lattix::CreateStringWriter();
      Ref<DumpStateChange> request(new DumpStateChange);
      request->writer = text.Get();
      request->reason = reason;
      Ref<Notification<DumpStateChange>> notification(new Notification<DumpStateChange>(request));
      // EXPECT rather than ASSERT, because a googletest ASSERT cannot be used in a function that
      // returns a value.
      EXPECT_TRUE(manager_->DumpState(notification.Get()));
      return text->GetString();
   }

   // The blocks of a table in the order the manager's table holds its keys.
   template <class Table>
   std::string InTableOrder(const Table& table, const std::map<std::string, std::string>& blocks)
   {
      std::string text;
      for (const auto& entry : table) {
         // at() throws for a key that has no block, so an entry nobody expected fails the test.
         // The reverse, a block without an entry, adds nothing here and shows up only through the
         // counts in the headings.
         text += blocks.at(entry.first);
      }
      return text;
   }

   // Must be in place before the first dump, which ends with the lines of the two monitors.
   MarkingMonitors monitors_;
};

// The inventory's section of a user dump and of an isolation dump, byte for
// byte: a short dump leaves out zero resource values, unset FT values and the
// two host maps, and keeps everything else.
TEST_F(DumpTest, DumpOfAFixedInventoryIsExact)
{
   // Two items wait on the queue, which is not started.
   manager_->EnqueueUpdate([]() {});
   manager_->EnqueueUpdate([]() {});
   // Has to run before the case table is built, because that table already walks vmsByHost to put
   // the host maps in order.
   FillInventory();

   // Host text does not depend on the dump's reason, so one set of blocks serves both cases.
   const std::map<std::string, std::string> hostBlocks = {
      {kLocal,
       "\t__localhost__ state=Live reservedMem=100 reservedCpu=200 unreservedMem=300 unreservedCpu=400 "
       "inMaintenanceMode=false\n"
       "\t\tcpuLoadMHz=5 memLoadMB=6 cpuFrequencyHz=2400000000 numCpuCores=8 totalMemoryBytes=34359738368 \n"
       "\t\tpnic vmnic0 availBandwidth 10000 numVnicsUsing 0 \n"},
      {"host-b",
       "\thost-b state=Dead reservedMem=0 reservedCpu=0 unreservedMem=0 unreservedCpu=0 inMaintenanceMode=true\n"
       "\t\tcpuLoadMHz=0 memLoadMB=0 cpuFrequencyHz=0 numCpuCores=0 totalMemoryBytes=0 \n"
       "\t\tproxySwitch: key ps-1 uuid uuid-1 ports 16\n"
       "\t\t\tproxySwitchPnics ps-1 -> vmnic4 \n"
       "\t\topaqueNetwork: id net-1\n"
       "\t\t\topaqueSwitchPnics net-1 -> vmnic5 vmnic6 \n"
       "\t\tpnic vmnic2 availBandwidth 1000 numVnicsUsing 1 \n"
       "\t\t\tvnics: vnic-7 \n"},
   };
   // Holds the parts of the text that differ between the two dumps. Everything else in the
   // expected text is shared, which is how the test proves that the rest stays the same.
   struct Case {
      const char* name;
      int32_t reason;
      bool vrekEnabled;
      std::string plainVm;
      std::string fullVmResources;
      std::string datastore;
      std::string hostMaps;
   };
   // The LodexDsType line is expected in the user case, where vrek support is on, and not in the
   // isolation case, where it is off. The last field is empty for isolation because the short dump
   // has neither host map, headings included.
   const Case cases[] = {
      {"user", DumpStateChange::USER, true,
       "\t\tmemRes=0 cpuRes=0 memOvrd=0 \n"
       "\t\tftState=0 ftPair=<unset> isCptFt=false \n",
       "\t\tmemRes=1024 cpuRes=0 memOvrd=64 \n",
       "\t\tmoId=datastore-1 masterOwned=true\n"
       "\t\tLodexDsType=2\n",
       "\nHost-to-vm map (2):\n" +
          InTableOrder(manager_->vmsByHost, {{kLocal, "\t__localhost__ (1 vms):\n\t\t" + kVmB + "\n"},
                                             {"host-b", "\thost-b (1 vms):\n\t\t" + kVmB + "\n"}}) +
          "\nHost-to-datastore map (1):\n"
          "\t__localhost__ (1 datastores):\n"
          "\t\t/ulmo/volumes/ds1\n"},
      {"isolation", DumpStateChange::ISOLATION, false, "\t\tisCptFt=false \n", "\t\tmemRes=1024 memOvrd=64 \n",
       "\t\tmoId=datastore-1 masterOwned=true\n", ""},
   };
   for (const Case& c : cases) {
      // Set before each dump, since the fixture's host layer is shared by both cases.
      hostLayer_.vrekSupported = c.vrekEnabled;
      // Built anew for each case because the resource and FT lines come from the case. The plain
      // VM has no ftRole set and prints type=3, while FT_PRIMARY prints type=0. Its unset
      // cleanPowerOff and numCpu print as <unset>, but its local power state and connection state
      // lines are missing altogether.
      const std::map<std::string, std::string> vmBlocks = {
         {kVmA, "\t" + kVmA + "\n"
                "\t\ttype=3 moId=, actual/desired protected=false/false\n"
                "\t\thost(s)=\n"
                "\t\tpowerState=unknown, cleanPowerOff=<unset>\n" +
                   c.plainVm +
                   "\t\tnumCpu = <unset>\n"
                   "\t\tconfiguredMemoryMB = 0\n"},
         {kVmB, "\t" + kVmB + "\n"
                "\t\ttype=0 moId=vm-12, actual/desired protected=true/true\n"
                "\t\thost(s)=ID __localhost__ MoID on host vm-12ID host-b MoID on host vm-99\n"
                "\t\tpowerState=powered on, cleanPowerOff=true\n"
                "\t\tlocal power state=powered on\n"
                "\t\tconnectionState=inaccessible\n" +
                   c.fullVmResources +
                   "\t\tftState=3 ftPair=/ulmo/volumes/ds2/b2/b2.cfg isCptFt=true \n"
                   "\t\tDvs proxy switches needed by vm (1):\n"
                   "\t\tdvs-uuid -> port-9\n"
                   "\t\t vnic reservation information(#res 1):\n"
                   "\t\t vnicId 4000 reservation 250 backingId bk-1 switchType DVS\n"
                   "\t\tnumCpu = 4\n"
                   "\t\tconfiguredMemoryMB = 4096\n"
                   "\t VmFaultDomainId = fd-1\n"
                   "\t stmVMFailoverPreferredHostId = host-b\n"
                   "\t stmStartTimeUSecs = 123456\n"},
      };
      // Follows the order in which the dump writes its sections, ending with the monitors. In the
      // closing format, %2 is the reason and is used twice, while %1 and %3 are the call numbers:
      // 1 and 2 for the user dump, which runs first, then 3 and 4 for the isolation dump.
      // Reordering the cases would break these numbers.
      const std::string expected =
         "\nMODULE=InventoryManager\n"
         "Cluster state: 3\n"
         "Flatten shares enabled: false\n"
         "Masking cleanShutdown for inaccessible VMs enabled: true\n"
         "Host agent connection state: Connected\n"
         "Pending changes in update queue: 2\n"
         "Product version: 8.0.2\n"
         "\nHosts (2):\n" +
         InTableOrder(manager_->hosts, hostBlocks) + "\nVMs (2):\n" + InTableOrder(manager_->vms, vmBlocks) +
         "\nFT VMs (1):\n"
         "\t" + kVmB + "\n"
         "\nAgent VMs (1):\n"
         "\tagent-1(info-1)\n"
         "\nNumber of required agent VMs: 2\n"
         "\nDatastores (1):\n"
         "\t/ulmo/volumes/ds1\n" +
         c.datastore +
         "\t\thosts=__localhost__ \n"
         "\t\taccessible hosts=\n" +
         c.hostMaps +
         "\nDisabledDatastore map (1):\n"
         "\t/ulmo/volumes/ds9\n"
         "\nset of storage-glissening VMs (1):\n"
         "\t" + kVmA + " \n"
         "\nRetryCreatePowerOffFile set (1):\n"
         "\t" + kVmB + "\n" +
         Lattix::FormatToString("[monitor %1 reason %2]\n[monitor %3 reason %2]\n",
                                c.reason == DumpStateChange::USER ? 1 : 3, c.reason,
                                c.reason == DumpStateChange::USER ? 2 : 4);
      EXPECT_EQ(expected, Dump(c.reason)) << c.name;
   }
   // The two updates are still waiting, as this test never starts the queue, so it is stopped here
   // before the fixture is torn down.
   manager_->updateQueue->Stop(false);
}

// Without the host agent's product information the version line is left out;
// an empty inventory still writes every heading.
TEST_F(DumpTest, EmptyInventoryWritesEveryHeading)
{
   // PARTITION is the reason shown as 4 in the monitors' lines. Like the isolation dump, this one
   // has no host maps, so their headings are absent. The own host is listed although nothing was
   // added, with the defaults a new entry carries.
   const std::string text = Dump(DumpStateChange::PARTITION);
   EXPECT_EQ("\nMODULE=InventoryManager\n"
             "Cluster state: 0\n"
             "Flatten shares enabled: true\n"
             "Masking cleanShutdown for inaccessible VMs enabled: true\n"
             "Host agent connection state: NotConnected\n"
             "Pending changes in update queue: 0\n"
             "\nHosts (1):\n"
             "\t__localhost__ state=OVOUnreachable reservedMem=0 reservedCpu=0 unreservedMem=0 unreservedCpu=0 "
             "inMaintenanceMode=true\n"
             "\t\tcpuLoadMHz=0 memLoadMB=0 cpuFrequencyHz=0 numCpuCores=0 totalMemoryBytes=0 \n"
             "\nVMs (0):\n"
             "\nFT VMs (0):\n"
             "\nAgent VMs (0):\n"
             "\nNumber of required agent VMs: 0\n"
             "\nDatastores (0):\n"
             "\nDisabledDatastore map (0):\n"
             "\nset of storage-glissening VMs (0):\n"
             "\nRetryCreatePowerOffFile set (0):\n"
             "[monitor 1 reason 4]\n[monitor 2 reason 4]\n",
             text);
}

using DumpDeathTest = DumpTest;

// Each call must end the process: the first passes a record without a writer, the second two
// records at once.
TEST_F(DumpDeathTest, DumpNeedsOneRecordWithAWriter)
{
   Ref<DumpStateChange> noWriter(new DumpStateChange);
   Ref<Notification<DumpStateChange>> withoutWriter(new Notification<DumpStateChange>(noWriter));
   // EXPECT_DEATH matches its pattern against the child's standard error, so the panic text has to
   // be sent there. The redirection is inside the statement and thus takes effect only in the
   // child process.
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         manager_->DumpState(withoutWriter.Get());
      },
      "ASSERT");
   Ref<Lattix::StringWriter> text = Lattix::CreateStringWriter();
   Ref<DumpStateChange> first(new DumpStateChange);
   first->writer = text.Get();
   // The same complete record twice, so that the number of records is the only thing wrong with
   // the notification.
   std::vector<Ref<DumpStateChange>> two = {first, first};
   Ref<Notification<DumpStateChange>> twoRecords(new Notification<DumpStateChange>(two.begin(), two.end()));
   // A narrower pattern than above: it ties the panic to the check on the notification and not to
   // one on the writer.
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         manager_->DumpState(twoRecords.Get());
      },
      "ASSERT ovoNotification:");
}

// Derives from the plain inventory fixture, since these tests take no dump and need no marked
// monitors.
class CompleteStateTest : public InventoryFixture {};

// The own host's VMs that are valid, or powered on here with a known
// configuration, its datastores as added, and every host.
TEST_F(CompleteStateTest, CompleteStateTakesTheOwnHostsValidVmsItsDatastoresAndEveryHost)
{
   using namespace Ivex::Inventory;
   // A null skipReason means that the VM must be taken. Otherwise it is the end of the log line
   // that explains why it was left out.
   struct VmCase {
      const char* name;
      std::optional<int32_t> connectionState;
      std::optional<int32_t> localPowerState;
      std::optional<int32_t> numCpu;
      const char* skipReason;
   };
   // An unset connection state or 0 is enough to be taken, even when powered off and without
   // numCpu. With 1, 2 or 3 the VM must be powered on here and have numCpu. Each skipped case
   // misses just one of these two conditions, so the reason in the log is unambiguous.
   const VmCase vmCases[] = {
      {"connected", std::nullopt, POWERED_OFF, std::nullopt, nullptr},
      {"connection state 0", 0, POWERED_OFF, std::nullopt, nullptr},
      {"disconnected, powered on here", 1, POWERED_ON, 2, nullptr},
      {"disconnected, powered off here", 1, POWERED_OFF, 2, "is not powered on"},
      {"orphaned, no local power state", 2, std::nullopt, 2, "is not powered on"},
      {"inaccessible, powered on, no configuration", 3, POWERED_ON, std::nullopt,
       "the cached numCpu property is invalid"},
   };
   std::set<std::string> taken;
   std::map<std::string, std::string> skipped;
   for (size_t i = 0; i < sizeof vmCases / sizeof vmCases[0]; ++i) {
      const VmCase& c = vmCases[i];
      const std::string vmId = "/ulmo/volumes/ds1/vm" + std::to_string(i) + "/vm.cfg";
      Ref<Vm> vm = AddVm(vmId, {kLocal});
      vm->connectionState = c.connectionState;
      vm->localPowerState = c.localPowerState;
      vm->numCpu = c.numCpu;
      if (c.skipReason == nullptr) {
         taken.insert(vmId);
      } else {
         skipped[vmId] = c.skipReason;
      }
   }
   // Runs only on the other host, so it must be neither taken nor reported as skipped. The
   // comparison with the taken set below would show it.
   AddVm("/ulmo/volumes/ds1/remote/remote.cfg", {"host-b"});
   // The order of the two calls matters: the checks below expect the ids datastore-1 for the first
   // and datastore-2 for the second.
   Ref<Datastore> reachable = AddDatastore(kDs1, DATASTORE_TYPE_NFS, LODEX_REMOTE);
   Ref<Datastore> unreachable = AddDatastore("/ulmo/volumes/ds2", DATASTORE_TYPE_LODEX, LODEX_LOCAL);
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      reachable->headPartitionPath = "/dev/disks/head1";
      reachable->hosts = {kLocal};
      reachable->accessibleHosts = {kLocal};
      // The own host has this datastore but is not among those that can reach it. It must still be
      // reported, with accessible false.
      unreachable->hosts = {kLocal, "host-b"};
      unreachable->accessibleHosts = {"host-b"};
      // The second datastore stands under both hosts. Exactly two changes are expected below, so
      // the entry under host-b must not add a third.
      manager_->datastoresByHost[kLocal] = {reachable, unreachable};
      manager_->datastoresByHost["host-b"] = {unreachable};
      Ref<Host> remote(new Host("host-b"));
      remote->state = SLAVE_PARTITIONED;
      // Set to no value on purpose, to tell a limit that is unset from one that is 0.
      remote->maxVm = std::nullopt;
      remote->version = "7.0.3";
      remote->opaqueNetworks["net-1"] = {"vmnic1"};
      manager_->hosts["host-b"] = remote;
      Ref<Host> local = manager_->hosts[kLocal];
      local->kelpdHttpPort = 8080;
      local->maxVm = 64;
      local->inMaintenanceMode = false;
   }

   // Vrek support decides only whether the datastore type is passed on. Everything else checked in
   // the loop must be equal in both passes.
   for (bool vrekEnabled : {false, true}) {
      hostLayer_.vrekSupported = vrekEnabled;
      OvoTest::CapturedLog log;
      // Raised before the call, so that lines written at verbose level are in the captured log
      // when the skip reasons are looked up.
      OvoTest::RaisedLogLevel verbose(Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_VERBOSE);
      VmChangeList vms;
      DsChangeList datastores;
      HostChangeList hosts;
      // Called without the inventory lock here. The end of the test makes the same call with the
      // lock held.
      manager_->GetAllState(vms, datastores, hosts);

      std::set<std::string> vmIds;
      for (const Ref<Ivex::Notifications::VmStateChange>& change : vms) {
         vmIds.insert(change->id);
      }
      // Compares ids as a set, whatever the order of the list. The size check at the end of the
      // test also counts repeated entries.
      EXPECT_EQ(taken, vmIds);
      for (const auto& entry : skipped) {
         EXPECT_NE(std::string::npos, log.Text().find("[InventoryManagerImpl::GetAllState] skipping VM " + entry.first +
                                                      " since it is invalid and " + entry.second))
            << entry.first;
      }

      ASSERT_EQ(2u, datastores.size());
      for (const Ref<Ivex::Notifications::DsStateChange>& change : datastores) {
         const bool isReachable = change->path == kDs1;
         EXPECT_EQ(Ivex::Notifications::DsStateChange::Added, change->changeType);
         EXPECT_EQ(isReachable, change->accessible) << change->path;
         EXPECT_EQ(isReachable ? "datastore-1" : "datastore-2", change->kelpdMoId) << change->path;
         EXPECT_EQ(isReachable ? DATASTORE_TYPE_NFS : DATASTORE_TYPE_LODEX, change->datastoreType) << change->path;
         // An unset partition path must stay unset and not turn into an empty string.
         EXPECT_EQ(isReachable ? std::optional<std::string>("/dev/disks/head1") : std::nullopt,
                   change->headPartitionPath)
            << change->path;
         // Stays unset when vrek is not supported, although both datastores have a type in the
         // inventory.
         std::optional<int32_t> lodexType;
         if (vrekEnabled) {
            lodexType = isReachable ? LODEX_REMOTE : LODEX_LOCAL;
         }
         EXPECT_EQ(lodexType, change->lodexType) << change->path;
      }

      ASSERT_EQ(2u, hosts.size());
      for (const Ref<Ivex::Notifications::HostStateChange>& change : hosts) {
         const bool isLocal = change->hostId == kLocal;
         EXPECT_FALSE(change->removed);
         EXPECT_FALSE(change->capacityIncreased);
         // The test never sets the own host's state, so this is the one a new entry starts with.
         EXPECT_EQ(isLocal ? SLAVE_OVO_UNREACHABLE : SLAVE_PARTITIONED, change->state) << change->hostId;
         // host-b was given no port, and -1 is what an entry holds until one is set.
         EXPECT_EQ(isLocal ? 8080 : -1, change->kelpdHttpPort) << change->hostId;
         // Two levels of optional: the outer one says that the change carries the field, the inner
         // one whether there is a limit. The own host gives 64 inside both, while host-b gives a
         // present field with no value in it, which differs from a field left out.
         EXPECT_EQ(isLocal ? std::make_optional(std::optional<int32_t>(64))
                           : std::make_optional(std::optional<int32_t>()),
                   change->maxVm)
            << change->hostId;
         EXPECT_EQ(std::make_optional(std::optional<int32_t>(0)), change->maxVCpu) << change->hostId;
         EXPECT_EQ(isLocal ? 0 : 1, change->inMaintenanceMode) << change->hostId;
         // The fallback text matches neither expected value, so a change without a version fails
         // for both hosts.
         EXPECT_EQ(isLocal ? "" : "7.0.3", change->version.value_or("<absent>")) << change->hostId;
         // The maps must be there even when they are empty, as for the own host's networks, and
         // are checked before the first of them is dereferenced.
         ASSERT_TRUE(change->xyqNetworkInfoMap && change->dvsSwitchInfoMap && change->physicalNicInfoMap);
         EXPECT_EQ(isLocal ? 0u : 1u, change->xyqNetworkInfoMap->size()) << change->hostId;
         // Only the presence of these fields is checked: a complete state leaves none of them out,
         // even where the value is 0.
         EXPECT_TRUE(change->reservedMem && change->unreservedCpu && change->cpuLoadMHz && change->memLoadMB &&
                     change->cpuFrequencyHz && change->numCpuCores && change->totalMemoryBytes)
            << change->hostId;
      }
   }

   // The role change asks for it with the lock held.
   VmChangeList vms;
   DsChangeList datastores;
   HostChangeList hosts;
   // The same thread holds the lock while GetAllState runs, so the method must cope with a caller
   // that already owns it.
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   manager_->GetAllState(vms, datastores, hosts);
   EXPECT_EQ(taken.size(), vms.size());
}

} // namespace
