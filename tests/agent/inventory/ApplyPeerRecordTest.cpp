/*
 * Runs a master's inventory in the test process and feeds it records over real loopback
 * connections, as slaves would. A record is serialized, framed and written by a RawPeer, and the
 * name given to the accepted connection decides which host it is applied for. Applying happens
 * apart from the test's own calls, so the basic test polls the inventory under its lock, while the
 * sweep sends a marker datastore behind each record and waits for that to be published. The sweep
 * then drops one optional field at a time from host, datastore and VM records, and checks that the
 * field keeps its value and that a refused record is logged. A last test covers datastore adds
 * without usable ids.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "agent/cluster/msg/MsgLib.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TestEvent.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/statechange/StateChangeDecoder.h"

// A slave's records, written by the record classes and read off a real
// loopback connection by the master, reach the master's inventory through
// the inventory's own apply rules with the sender as reporting host.

namespace {

using Lattix::Ref;
using OvoTest::StateChange::MessageBytes;
using namespace Ivex::Notifications;

const std::string kVmId = "/ulmo/volumes/ds1/a/a.cfg";
const std::string kSlave = "host-s";

class ApplyPeerRecords : public ::testing::Test {
protected:
   // Runs once per suite, and AbsentFieldSweep inherits it as a suite of its own, so a full run
   // makes these calls twice in one process.
   static void SetUpTestSuite()
   {
      OvoTest::StartPeerTransportApp();
      OvoTest::StartApiTypes();
   }

   void SetUp() override
   {
      ASSERT_TRUE(InitModule());
      // Messaging is initialized and started before the inventory, and the manager can be fetched
      // once Init has succeeded.
      MsgLib::Initialize(false);
      MsgLib::Start();
      ASSERT_TRUE(Ivex::Inventory::InventoryManager::Init());
      manager_ = Ivex::Inventory::GetInventoryManagerImpl();
      ASSERT_TRUE(manager_);
      // The role is set directly, with no election, so incoming records are handled as a master
      // handles them.
      manager_->clusterState = CLUSTER_MASTER;
      Ivex::Hal::SetChangeApplier(nullptr);
      manager_->updateQueue->Start(true);
      // port_ goes in as 0, which lets the system pick a free port, and comes back holding the one
      // that ConnectAs uses.
      MsgLib::CreateAcceptor(
         "127.0.0.1", port_,
         [this](MsgLib::Acceptor*, MsgConnection* connection, DeadCnxCallback& dead) {
            {
               // The connection is stored before the event is raised, so a woken ConnectAs finds
               // it in the list. The inner scope ends first, so the lock is free by then.
               std::lock_guard<std::mutex> guard(lock_);
               accepted_.push_back(connection);
            }
            accepted_event_.Raise();
            // The handler for a dead connection does nothing; the list keeps its reference until
            // the fixture goes.
            dead = [](MsgConnection*) {};
         },
         acceptor_);
   }

   void TearDown() override
   {
      // The module's initialisation made its manager a listener of the process's
      // notifications, where it would hear every later case's.
      if (Ref<Ivex::Inventory::InventoryManagerImpl> listening = Ivex::Inventory::GetInventoryManagerImpl()) {
         Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>::RemoveListener(listening.Get());
         Ivex::Notifications::Notification<Ivex::Notifications::ClusterConfigChange>::RemoveListener(listening.Get());
      }
      // The acceptor closes first, so that new peers stop arriving before the accepted connections
      // are closed.
      acceptor_->Close();
      {
         std::lock_guard<std::mutex> guard(lock_);
         for (const Ref<MsgConnection>& connection : accepted_) {
            connection->Close();
         }
      }
      manager_->updateQueue->Stop(false);
   }

   std::unique_ptr<OvoTest::RawPeer> Connect() { return ConnectAs(kSlave); }

   // A new connection whose messages the master takes as the named slave's.
   std::unique_ptr<OvoTest::RawPeer> ConnectAs(const std::string& hostId)
   {
      auto peer = std::make_unique<OvoTest::RawPeer>(port_, false);
      // The event counts accepts over the whole test: the second call waits for a count of 2 and
      // then names accepted_[1]. Calls must come one after another, or a name could land on
      // another peer's connection.
      EXPECT_TRUE(accepted_event_.WaitFor(++connections_));
      std::lock_guard<std::mutex> guard(lock_);
      // Must be set before the peer writes, because the master files a record under this name.
      accepted_.at(static_cast<size_t>(connections_ - 1))->SetPeerName(hostId);
      return peer;
   }

   static std::string Bytes(Change& change)
   {
      // Serialize yields the body alone; MessageBytes adds the framing for the record's message
      // type.
      std::string text;
      change.Serialize(text);
      return MessageBytes(change.GetMsgType(), text);
   }

   // Polls the inventory, under its lock, until the check holds.
   bool WaitFor(const std::function<bool()>& check)
   {
      // Up to 1000 tries 10 ms apart, so about 10 seconds before it gives up with false. The check
      // runs with inventoryLock held and should not try to take it again.
      for (int attempt = 0; attempt < 1000; ++attempt) {
         {
            YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
            if (check()) {
               return true;
            }
         }
         // Sleeps after the lock's scope has ended, since the master needs that lock to apply the
         // record.
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
   }

   OvoTest::WatchedLog log_;
   Ref<Ivex::Inventory::InventoryManagerImpl> manager_;
   Ref<MsgLib::Acceptor> acceptor_;
   int port_ = 0;
   // Guards accepted_, which the accept callback fills and the test's thread reads.
   std::mutex lock_;
   // In order of acceptance, so the connection of the nth ConnectAs call sits at index n - 1.
   std::vector<Ref<MsgConnection>> accepted_;
   OvoTest::TestEvent accepted_event_;
   int connections_ = 0;
};

TEST_F(ApplyPeerRecords, EachKindIsAppliedForTheSendingHost)
{
   auto peer = Connect();

   // The id in the record has no effect here: the wait below looks for the entry under the
   // connection's name.
   Ref<HostStateChange> host(new HostStateChange("ignored-by-the-master"));
   host->reservedMem = 2048;
   host->version = "7.0.3";
   peer->Write(Bytes(*host));
   ASSERT_TRUE(WaitFor([&] {
      auto found = manager_->hosts.find(kSlave);
      return found != manager_->hosts.end() && found->second->version == "7.0.3";
   })) << log_.Text();
   EXPECT_EQ(2048, manager_->hosts.at(kSlave)->reservedMem);

   Ref<DsStateChange> datastore(new DsStateChange("/ulmo/volumes/ds1", DsStateChange::Added,
                                                  Ivex::Inventory::DATASTORE_TYPE_NFS));
   datastore->kelpdMoId = "datastore-3";
   datastore->accessible = true;
   peer->Write(Bytes(*datastore));
   ASSERT_TRUE(WaitFor([&] {
      // The entry lists the hosts that reported the datastore, and keeps those that can access it
      // in a set of their own, checked next.
      Ref<Ivex::Inventory::Datastore> entry = manager_->LookupDatastore("/ulmo/volumes/ds1");
      return entry && entry->hosts.count(kSlave) != 0;
   }));
   EXPECT_EQ(1u, manager_->datastores.at("/ulmo/volumes/ds1")->accessibleHosts.count(kSlave));

   Ref<VmStateChange> vm(new VmStateChange(kVmId));
   vm->moId = "vm-5";
   vm->pwrState = Ivex::Inventory::POWERED_ON;
   peer->Write(Bytes(*vm));
   ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(manager_->LookupEntry(kVmId)); }));
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      Ref<Ivex::Inventory::Vm> entry = manager_->LookupEntry(kVmId);
      // The MoId is kept per reporting host, so the slave's name is the key.
      EXPECT_EQ((Ivex::Inventory::Vm::HostMoIds{{kSlave, "vm-5"}}), entry->hostMoIds);
      EXPECT_EQ(Ivex::Inventory::POWERED_ON, entry->powerState);
      // The report came from another host, so it must not pass for a local power state.
      EXPECT_FALSE(entry->localPowerState);
   }

   Ref<VmHeartbeatStateChange> heartbeat(new VmHeartbeatStateChange(kVmId));
   // Apply returns false for a tools status alone but stores it, so polling the entry is what
   // shows it arrived.
   heartbeat->toolsStatus = 3;
   peer->Write(Bytes(*heartbeat));
   // The entry is used without a null check, which holds because the power-on above was already
   // seen in the inventory.
   ASSERT_TRUE(WaitFor([&] { return manager_->LookupEntry(kVmId)->toolsStatus == std::optional<int32_t>(3); }));

   // The slave's unclean power-off of the only instance: unknown, off the slave.
   Ref<VmStateChange> off(new VmStateChange(kVmId));
   off->moId = "vm-5";
   off->pwrState = Ivex::Inventory::POWERED_OFF;
   // Present with the value false, which says the power-off was unclean; an absent field would say
   // nothing about it.
   off->cleanPwrOff = std::optional<bool>(false);
   peer->Write(Bytes(*off));
   ASSERT_TRUE(WaitFor([&] {
      Ref<Ivex::Inventory::Vm> entry = manager_->LookupEntry(kVmId);
      // Either outcome is accepted: the entry is gone, or it remains with no host.
      return !entry || entry->hostMoIds.empty();
   }));
}

// Raised for each datastore record the inventory publishes for the marker
// path: a slave's marker behind its other records tells they were applied.
class Markers : public NotificationHandler<DsStateChange>, public Lattix::ObjectImpl {
public:
   static constexpr const char* kPath = "/ulmo/volumes/marker";

   void Handle(const Notification<DsStateChange>* notification) override
   {
      for (const Ref<DsStateChange>& change : notification->changes) {
         // Other datastore records are published to this listener as well, so the path has to be
         // checked.
         if (change->path == kPath) {
            published_.Raise();
         }
      }
   }
   // The count is a running total since the handler was made, not the number of new markers.
   bool WaitFor(int count) { return published_.WaitFor(count); }

private:
   OvoTest::TestEvent published_;
};

// One optional field of a record: how to leave it absent, and the value the
// inventory shows of it.
template <class Record, class Entry>
struct OptionalField {
   const char* name;
   // Most fields are reset; tri-state fields are set to TRI_STATE_UNSET instead.
   std::function<void(Record&)> unset;
   // Values are turned into text so that fields of different types fit in one vector and can be
   // compared.
   std::function<std::string(const Entry&)> read;
};

// A record kind: a record with every optional field set (round 1 and round 2
// hold different values), the inventory entry it is about, and its fields.
template <class Record, class Entry>
struct RecordKind {
   const char* name;
   // Index 0 is the pass with whole records, and the field at position i uses i + 1. Hosts return
   // the peer name, because a host record is filed under its sender; datastores and VMs build a
   // path from the index.
   std::function<std::string(int index, const std::string& peer)> entity;
   std::function<Ref<Record>(const std::string& entity, int round)> make;
   // Called with inventoryLock held; an empty Ref means that there is no such entry.
   std::function<Ref<Entry>(Ivex::Inventory::InventoryManagerImpl&, const std::string& entity)> find;
   // Their order matters: Reads returns its values in the same order, and Sweep matches the two by
   // index.
   std::vector<OptionalField<Record, Entry>> fields;
   // The fields a whole record of round 2 after one of round 1 leaves as they
   // were, by the inventory's rules: their absence cannot show.
   std::set<std::string> keptByAWholeRecord;
   // The fields any applied record sets by the inventory's rules, present or not.
   std::set<std::string> setByTheInventory;
};

// Shows an absent value as "<unset>", so it cannot be mistaken for a stored 0 or an empty string.
template <class Value>
std::string Shown(const std::optional<Value>& value)
{
   if (!value) {
      return "<unset>";
   }
   std::ostringstream text;
   text << *value;
   return text.str();
}

const std::string kDatastorePrefix = "/ulmo/volumes/";

// Adds the marker listener to the peer fixture, along with the generic sweep over a record kind's
// optional fields.
class AbsentFieldSweep : public ApplyPeerRecords {
protected:
   void SetUp() override
   {
      ApplyPeerRecords::SetUp();
      // Registered after the base class has initialized the module, and taken away again before
      // the base class shuts things down.
      ASSERT_TRUE(Notification<DsStateChange>::AddListener(markers_.Get()));
   }
   void TearDown() override
   {
      Notification<DsStateChange>::RemoveListener(markers_.Get());
      ApplyPeerRecords::TearDown();
   }

   // Sends the record, then the marker, and waits until the marker is applied.
   void SendAndSettle(OvoTest::RawPeer& peer, Change& change)
   {
      peer.Write(Bytes(change));
      Ref<DsStateChange> marker(
         new DsStateChange(Markers::kPath, DsStateChange::Added, Ivex::Inventory::DATASTORE_TYPE_NFS));
      marker->kelpdMoId = "datastore-marker";
      peer.Write(Bytes(*marker));
      // Both messages travel on one connection in order, so a published marker means the record
      // ahead of it has been dealt with, even one that was refused and published nothing. One peer
      // sends the same marker several times, so the wait depends on a repeated add being published
      // too.
      ASSERT_TRUE(markers_->WaitFor(++markersSent_)) << log_.Text();
   }

   template <class Record, class Entry>
   std::vector<std::string> Reads(const RecordKind<Record, Entry>& kind, const std::string& entity)
   {
      // Stays empty when there is no entry; callers compare the size with the number of fields to
      // notice that. The values are copied as text, so nothing refers to the entry once the lock
      // is released.
      std::vector<std::string> values;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      Ref<Entry> entry = kind.find(*manager_, entity);
      if (entry) {
         for (const auto& field : kind.fields) {
            values.push_back(field.read(*entry));
         }
      }
      return values;
   }

   size_t ErrorLines() const
   {
      // Text is called through a const_cast so that this method can stay const.
      const std::string text = const_cast<OvoTest::WatchedLog&>(log_).Text();
      size_t count = 0;
      // Counts occurrences in the whole log so far. The total means little by itself; callers
      // compare the counts from before and after a record.
      for (size_t at = text.find(" error "); at != std::string::npos; at = text.find(" error ", at + 1)) {
         ++count;
      }
      return count;
   }

   // For each optional field in turn: a record without it on a new entry, then
   // after a whole record, one with new values and without it. Neither ends
   // the master; the second leaves the field as the whole record set it (a
   // whole record with the new values changes it) and is either taken or
   // changes nothing and logs an error. What the other values become follows
   // the inventory's own rules (a power-on takes the host's fault domain).
   template <class Record, class Entry>
   void Sweep(const RecordKind<Record, Entry>& kind)
   {
      SCOPED_TRACE(kind.name);
      std::vector<std::string> first;
      std::vector<std::string> second;
      {
         const std::string peerName = std::string(kind.name) + "-whole";
         auto peer = ConnectAs(peerName);
         const std::string entity = kind.entity(0, peerName);
         // Two whole records on one entry give the reference values: first after round 1, second
         // after round 2.
         SendAndSettle(*peer, *kind.make(entity, 1));
         first = Reads(kind, entity);
         SendAndSettle(*peer, *kind.make(entity, 2));
         second = Reads(kind, entity);
      }
      ASSERT_EQ(kind.fields.size(), first.size());
      ASSERT_EQ(kind.fields.size(), second.size());
      // Collects the fields that read the same after both rounds. For those, a field that was left
      // out would look no different from one that was applied, so the set must match the declared
      // one exactly. A host's reservedMem reads 100 and then 200, so it stays out.
      std::set<std::string> kept;
      for (size_t index = 0; index < kind.fields.size(); ++index) {
         if (first[index] == second[index]) {
            kept.insert(kind.fields[index].name);
         }
      }
      EXPECT_EQ(kind.keptByAWholeRecord, kept);

      int taken = 0;
      for (size_t index = 0; index < kind.fields.size(); ++index) {
         const auto& field = kind.fields[index];
         SCOPED_TRACE(field.name);
         // A peer and an entity of its own for each field, such as host-1 for the first host
         // field, so no state carries over from the field before.
         const std::string peerName = std::string(kind.name) + "-" + std::to_string(index + 1);
         auto peer = ConnectAs(peerName);
         const std::string entity = kind.entity(static_cast<int>(index) + 1, peerName);

         Ref<Record> alone = kind.make(entity, 1);
         // On a new entry the field has no earlier value to keep. No reading is compared here; the
         // master just has to get past the record and on to the marker.
         field.unset(*alone);
         SendAndSettle(*peer, *alone);

         // A whole record of round 1 then gives all fields a known starting point, whatever became
         // of the record before it.
         SendAndSettle(*peer, *kind.make(entity, 1));
         const std::vector<std::string> before = Reads(kind, entity);
         ASSERT_EQ(kind.fields.size(), before.size());

         Ref<Record> without = kind.make(entity, 2);
         field.unset(*without);
         const size_t errorsBefore = ErrorLines();
         SendAndSettle(*peer, *without);
         const std::vector<std::string> after = Reads(kind, entity);
         ASSERT_EQ(kind.fields.size(), after.size());
         // Normally the old value must remain: with reservedMem left out of round 2 it still reads
         // 100. Fields that the inventory sets by itself are expected to end as they did after the
         // whole round 2 record.
         EXPECT_EQ(kind.setByTheInventory.count(field.name) != 0 ? second[index] : before[index], after[index]);
         // No reading moved, although the other fields carried round 2 values, so the record
         // counts as refused and must have added an error line.
         if (after == before) {
            EXPECT_LT(errorsBefore, ErrorLines()) << "refused without an error line";
            continue;
         }
         ++taken;
      }
      // At least one record with a field left out has to be accepted; otherwise a master that
      // refused them all would pass.
      EXPECT_GT(taken, 0);
   }

   Ref<Markers> markers_{new Markers()};
   // Runs through the whole test without a reset, in step with the running total that the marker
   // event keeps.
   int markersSent_ = 0;
};

TEST_F(AbsentFieldSweep, ARecordWithAnyOneOptionalFieldAbsentIsTakenOrRefusedAndLeavesThatFieldAsItWas)
{
   using Ivex::Inventory::Host;
   using Ivex::Inventory::InventoryManagerImpl;
   using Ivex::Inventory::Vm;

   RecordKind<HostStateChange, Host> host{
      "host",
      [](int, const std::string& peer) { return peer; },
      [](const std::string&, int round) {
         // The id is left empty, since the master goes by the connection's name.
         Ref<HostStateChange> change(new HostStateChange(std::string()));
         change->reservedMem = 100 * round;
         change->reservedCpu = 200 * round;
         change->unreservedMem = 300 * round;
         change->unreservedCpu = 400 * round;
         change->kelpdHttpPort = 8000 + round;
         Ref<Host::ProxySwitchInfo> proxySwitch(new Host::ProxySwitchInfo());
         proxySwitch->uuid = "switch-" + std::to_string(round);
         proxySwitch->ports = round;
         proxySwitch->pnics = {"vmnic" + std::to_string(round)};
         // The key contains the round, so the reading goes from key-1=switch-1; to key-2=switch-2;
         // when the map is replaced.
         change->dvsSwitchInfoMap = Host::ProxySwitches{{"key-" + std::to_string(round), proxySwitch}};
         change->xyqNetworkInfoMap = Host::OpaqueNetworks{{"net-" + std::to_string(round), {"vmnic1"}}};
         change->version = "7.0." + std::to_string(round);
         change->maxVm = std::optional<int32_t>(10 * round);
         change->maxVCpu = std::optional<int32_t>(20 * round);
         // False in round 1 and true in round 2.
         change->inMaintenanceMode = Ivex::Notifications::MakeTriState(round == 2);
         Ref<Host::PhysicalNicInfo> nic(new Host::PhysicalNicInfo());
         nic->availBandwidth = 1000 * round;
         nic->vnics = {"vnic-" + std::to_string(round)};
         change->physicalNicInfoMap = Host::PhysicalNics{{"vmnic" + std::to_string(round), nic}};
         change->cpuLoadMHz = 500 * round;
         change->memLoadMB = 600 * round;
         // The LL suffix matters: in round 2 the product is 4000000000, too large for a 32-bit
         // int.
         change->cpuFrequencyHz = 2000000000LL * round;
         change->numCpuCores = static_cast<int16_t>(4 * round);
         // 17179869184 bytes in round 1 and twice that in round 2, so the shift too has to be done
         // in 64 bits.
         change->totalMemoryBytes = (1LL << 34) * round;
         return change;
      },
      [](InventoryManagerImpl& manager, const std::string& entity) {
         auto found = manager.hosts.find(entity);
         return found == manager.hosts.end() ? Ref<Host>() : found->second;
      },
      {
         {"reservedMem", [](HostStateChange& c) { c.reservedMem.reset(); },
          [](const Host& h) { return std::to_string(h.reservedMem); }},
         {"reservedCpu", [](HostStateChange& c) { c.reservedCpu.reset(); },
          [](const Host& h) { return std::to_string(h.reservedCpu); }},
         {"unreservedMem", [](HostStateChange& c) { c.unreservedMem.reset(); },
          [](const Host& h) { return std::to_string(h.unreservedMem); }},
         {"unreservedCpu", [](HostStateChange& c) { c.unreservedCpu.reset(); },
          [](const Host& h) { return std::to_string(h.unreservedCpu); }},
         {"kelpdHttpPort", [](HostStateChange& c) { c.kelpdHttpPort.reset(); },
          [](const Host& h) { return std::to_string(h.kelpdHttpPort); }},
         {"dvsSwitchInfoMap", [](HostStateChange& c) { c.dvsSwitchInfoMap.reset(); },
          [](const Host& h) {
             std::string text;
             for (const auto& entry : h.proxySwitches) {
                // A null switch reads as a dash, so the comparison does not dereference it.
                text += entry.first + "=" + (entry.second ? entry.second->uuid : std::string("-")) + ";";
             }
             return text;
          }},
         {"xyqNetworkInfoMap", [](HostStateChange& c) { c.xyqNetworkInfoMap.reset(); },
          [](const Host& h) {
             // Lists the network names alone; the NIC is vmnic1 in both rounds, so the name is
             // what shows the change.
             std::string text;
             for (const auto& entry : h.opaqueNetworks) {
                text += entry.first + ";";
             }
             return text;
          }},
         {"version", [](HostStateChange& c) { c.version.reset(); }, [](const Host& h) { return h.version; }},
         {"maxVm", [](HostStateChange& c) { c.maxVm.reset(); }, [](const Host& h) { return Shown(h.maxVm); }},
         {"maxVCpu", [](HostStateChange& c) { c.maxVCpu.reset(); },
          [](const Host& h) { return Shown(h.maxVCpu); }},
         {"inMaintenanceMode", [](HostStateChange& c) { c.inMaintenanceMode = Ivex::Inventory::TRI_STATE_UNSET; },
          [](const Host& h) { return std::to_string(h.inMaintenanceMode); }},
         {"physicalNicInfoMap", [](HostStateChange& c) { c.physicalNicInfoMap.reset(); },
          [](const Host& h) {
             // Shows the NIC names but not their bandwidth or users; vmnic1 turning into vmnic2 is
             // enough to tell the rounds apart.
             std::string text;
             for (const auto& entry : h.physicalNics) {
                text += entry.first + ";";
             }
             return text;
          }},
         {"cpuLoadMHz", [](HostStateChange& c) { c.cpuLoadMHz.reset(); },
          [](const Host& h) { return std::to_string(h.cpuLoadMHz); }},
         {"memLoadMB", [](HostStateChange& c) { c.memLoadMB.reset(); },
          [](const Host& h) { return std::to_string(h.memLoadMB); }},
         {"cpuFrequencyHz", [](HostStateChange& c) { c.cpuFrequencyHz.reset(); },
          [](const Host& h) { return std::to_string(h.cpuFrequencyHz); }},
         {"numCpuCores", [](HostStateChange& c) { c.numCpuCores.reset(); },
          [](const Host& h) { return std::to_string(h.numCpuCores); }},
         {"totalMemoryBytes", [](HostStateChange& c) { c.totalMemoryBytes.reset(); },
          [](const Host& h) { return std::to_string(h.totalMemoryBytes); }},
      },
      {},
      {}};
   Sweep(host);

   using Ivex::Inventory::Datastore;
   RecordKind<DsStateChange, Datastore> datastore{
      "datastore",
      [](int index, const std::string&) { return kDatastorePrefix + "sweep" + std::to_string(index); },
      [](const std::string& entity, int round) {
         // Type and partition differ between the rounds on purpose: both are declared as kept, so
         // round 2's values must not show up on the entry.
         Ref<DsStateChange> change(new DsStateChange(entity, DsStateChange::Added,
                                                     round == 1 ? Ivex::Inventory::DATASTORE_TYPE_NFS
                                                                : Ivex::Inventory::DATASTORE_TYPE_CLUSTER_FS,
                                                     "/dev/partition-" + std::to_string(round)));
         // Unlike the type and the partition, the MoId does follow a second add by the same host.
         change->kelpdMoId = "datastore-" + std::to_string(round);
         change->lodexType = round;
         // True and then false, so the number of hosts with access, which is what gets read, goes
         // from 1 to 0.
         change->accessible = round == 1;
         return change;
      },
      [](InventoryManagerImpl& manager, const std::string& entity) { return manager.LookupDatastore(entity); },
      {
         {"kelpdMoId", [](DsStateChange& c) { c.kelpdMoId.reset(); }, [](const Datastore& d) { return d.moId; }},
         {"datastoreType", [](DsStateChange& c) { c.datastoreType.reset(); },
          [](const Datastore& d) { return std::to_string(d.datastoreType); }},
         {"lodexType", [](DsStateChange& c) { c.lodexType.reset(); },
          [](const Datastore& d) { return std::to_string(d.LodexDsType); }},
         {"headPartitionPath", [](DsStateChange& c) { c.headPartitionPath.reset(); },
          [](const Datastore& d) { return Shown(d.headPartitionPath); }},
         {"accessible", [](DsStateChange& c) { c.accessible.reset(); },
          [](const Datastore& d) { return std::to_string(d.accessibleHosts.size()); }},
      },
      // A datastore a host has added keeps its type and partition on a second add.
      {"datastoreType", "lodexType", "headPartitionPath"},
      {}};
   Sweep(datastore);

   RecordKind<VmStateChange, Vm> vm{
      "vm",
      [](int index, const std::string&) { return "/ulmo/volumes/ds1/sweep" + std::to_string(index) + "/x.cfg"; },
      [](const std::string& entity, int round) {
         Ref<VmStateChange> change(new VmStateChange(entity));
         // The same in both rounds and not in the field list, so the sweep does not leave it out.
         change->moId = "vm-7";
         change->pwrState = Ivex::Inventory::POWERED_ON;
         // Goes from 0 to 1, but its reader returns an empty string whatever the entry holds, so
         // it is listed as kept.
         change->pwrStateReason = round - 1;
         change->ftState = round == 1 ? 1 : 4;
         change->ftPaircfg = std::optional<std::string>("/ulmo/volumes/ds1/pair" + std::to_string(round) + "/p.cfg");
         change->type = round == 1 ? Ivex::Inventory::FT_PRIMARY : Ivex::Inventory::FT_SECONDARY;
         change->isCptFt = Ivex::Notifications::MakeTriState(round == 2);
         change->cleanPwrOff = std::optional<bool>(round == 2);
         change->memRes = std::optional<int64_t>(100 * round);
         change->cpuRes = std::optional<int64_t>(200 * round);
         change->overhead = 300 * round;
         // Present and false, so the VM stays registered; the reader shows the number of hosts
         // that list it.
         change->removed = Ivex::Notifications::MakeTriState(false);
         change->dvsSwitchMap = std::make_shared<Vm::DvsSwitchMap>(
            Vm::DvsSwitchMap{{round, {"port-" + std::to_string(round), "switch-" + std::to_string(round)}}});
         Ref<Vm::VnicReservation> reservation(new Vm::VnicReservation());
         reservation->backingId = "net-1";
         reservation->reservation = 10 * round;
         reservation->switchType = Ivex::Inventory::NETWORK_DVS;
         // The key 4000 is the same in both rounds, so the change shows in the reservation, from
         // 10 to 20.
         change->vnicResInfo = std::make_shared<Vm::VnicResInfo>(Vm::VnicResInfo{{4000, reservation}});
         change->numCpu = 2 * round;
         change->configuredMemoryMB = 1024 * round;
         change->vmFaultDomainId = "fd-" + std::to_string(round);
         change->stmVMFailoverPreferredHostId = std::optional<std::string>("host-p" + std::to_string(round));
         change->stmStartTimeUSecs = std::optional<int64_t>(5 * round);
         auto datastores = std::make_shared<Vm::DatastoresInUse>();
         // Round 1 holds ds1 alone and round 2 holds ds1 and ds2, because the reader shows nothing
         // but the size.
         for (int index = 1; index <= round; ++index) {
            (*datastores)[std::make_shared<Ivex::StringKey>("ds" + std::to_string(index))] = index == 2;
         }
         change->datastoresInUse = datastores;
         change->agentVmType = std::optional<int32_t>(round);
         change->pmemFailoverEnabled = Ivex::Notifications::MakeTriState(round == 2);
         return change;
      },
      [](InventoryManagerImpl& manager, const std::string& entity) { return manager.LookupEntry(entity); },
      {
         {"pwrState", [](VmStateChange& c) { c.pwrState.reset(); },
          [](const Vm& v) { return std::to_string(v.powerState); }},
         {"pwrStateReason", [](VmStateChange& c) { c.pwrStateReason.reset(); }, [](const Vm&) { return ""; }},
         {"ftState", [](VmStateChange& c) { c.ftState.reset(); },
          [](const Vm& v) { return std::to_string(v.ftState); }},
         {"ftPaircfg", [](VmStateChange& c) { c.ftPaircfg.reset(); }, [](const Vm& v) { return Shown(v.ftPair); }},
         {"type", [](VmStateChange& c) { c.type.reset(); }, [](const Vm& v) { return std::to_string(v.ftRole); }},
         {"isCptFt", [](VmStateChange& c) { c.isCptFt = Ivex::Inventory::TRI_STATE_UNSET; },
          [](const Vm& v) { return std::to_string(v.isCptFt); }},
         {"cleanPwrOff", [](VmStateChange& c) { c.cleanPwrOff.reset(); },
          [](const Vm& v) { return std::to_string(v.cleanPowerOff); }},
         {"memRes", [](VmStateChange& c) { c.memRes.reset(); }, [](const Vm& v) { return std::to_string(v.memRes); }},
         {"cpuRes", [](VmStateChange& c) { c.cpuRes.reset(); }, [](const Vm& v) { return std::to_string(v.cpuRes); }},
         {"overhead", [](VmStateChange& c) { c.overhead.reset(); },
          [](const Vm& v) { return std::to_string(v.memOvrd); }},
         {"removed", [](VmStateChange& c) { c.removed = Ivex::Inventory::TRI_STATE_UNSET; },
          [](const Vm& v) { return std::to_string(v.hostMoIds.size()); }},
         {"dvsSwitchMap", [](VmStateChange& c) { c.dvsSwitchMap.reset(); },
          [](const Vm& v) {
             std::string text;
             // A null map is replaced by an empty one and reads as an empty string. The
             // conditional yields a temporary, which the range-for keeps alive until the loop
             // ends.
             for (const auto& entry : v.dvsSwitchMap ? *v.dvsSwitchMap : Vm::DvsSwitchMap()) {
                text += entry.second.second + ";";
             }
             return text;
          }},
         {"vnicResInfo", [](VmStateChange& c) { c.vnicResInfo.reset(); },
          [](const Vm& v) {
             std::string text;
             for (const auto& entry : v.vnicResInfo ? *v.vnicResInfo : Vm::VnicResInfo()) {
                // A null reservation reads as -1, which neither round sends.
                text += std::to_string(entry.second ? entry.second->reservation : -1) + ";";
             }
             return text;
          }},
         {"numCpu", [](VmStateChange& c) { c.numCpu.reset(); }, [](const Vm& v) { return Shown(v.numCpu); }},
         {"configuredMemoryMB", [](VmStateChange& c) { c.configuredMemoryMB.reset(); },
          [](const Vm& v) { return std::to_string(v.configuredMemoryMB); }},
         {"vmFaultDomainId", [](VmStateChange& c) { c.vmFaultDomainId.reset(); },
          [](const Vm& v) { return Shown(v.vmFaultDomainId); }},
         {"stmVMFailoverPreferredHostId", [](VmStateChange& c) { c.stmVMFailoverPreferredHostId.reset(); },
          [](const Vm& v) { return Shown(v.stmVMFailoverPreferredHostId); }},
         {"stmStartTimeUSecs", [](VmStateChange& c) { c.stmStartTimeUSecs.reset(); },
          [](const Vm& v) { return Shown(v.stmStartTimeUSecs); }},
         {"datastoresInUse", [](VmStateChange& c) { c.datastoresInUse.reset(); },
          [](const Vm& v) { return std::to_string(v.datastoresInUse ? v.datastoresInUse->size() : 0); }},
         {"agentVmType", [](VmStateChange& c) { c.agentVmType.reset(); },
          [](const Vm& v) { return Shown(v.agentVmType); }},
         {"pmemFailoverEnabled", [](VmStateChange& c) { c.pmemFailoverEnabled = Ivex::Inventory::TRI_STATE_UNSET; },
          [](const Vm& v) { return std::to_string(v.pmemFailoverEnabled); }},
      },
      // Powered on in both; not kept; a power-on takes the host's fault domain.
      {"pwrState", "pwrStateReason", "removed", "vmFaultDomainId"},
      // A power-on of a VM with a preferred host clears both failover values.
      {"stmVMFailoverPreferredHostId", "stmStartTimeUSecs"}};
   Sweep(vm);
}

// A slave adds a datastore without the id or MoId the inventory keeps it
// by: the inventory has no such datastore, so the add is dropped with an
// error line, published to no listener and the datastore's record, when
// another host added it, stays as it was.
TEST_F(AbsentFieldSweep, ADatastoreAddedWithoutItsIdsIsDroppedUnpublished)
{
   // Records all datastore publications of the test, the markers included, for the comparison at
   // the end.
   Ref<OvoTest::Inventory::RecordingListener<DsStateChange>> published =
      OvoTest::Inventory::RecordingListener<DsStateChange>::Install();
   struct Case {
      const char* what;
      // Damages an otherwise whole record in one way: no MoId, an empty MoId, or an empty path.
      std::function<void(DsStateChange&)> spoil;
   };
   const Case cases[] = {
      {"kelpdMoId absent", [](DsStateChange& c) { c.kelpdMoId.reset(); }},
      {"kelpdMoId empty", [](DsStateChange& c) { c.kelpdMoId = std::string(); }},
      {"path empty", [](DsStateChange& c) { c.path.clear(); }},
   };
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ++index;
      // A path of its own for each row, spoiled1 to spoiled3, so no row finds a datastore left by
      // another.
      const std::string path = kDatastorePrefix + "spoiled" + std::to_string(index);
      // Captures path by reference, which is fine as long as the lambda stays within this pass.
      auto make = [&path](const std::string& moId) {
         Ref<DsStateChange> change(
            new DsStateChange(path, DsStateChange::Added, Ivex::Inventory::DATASTORE_TYPE_NFS, "/dev/partition"));
         change->kelpdMoId = moId;
         change->accessible = true;
         return change;
      };
      // A new datastore, then one another host added first.
      auto peer = ConnectAs("spoiler-" + std::to_string(index));
      Ref<DsStateChange> alone = make("datastore-2");
      c.spoil(*alone);
      const size_t errorsBefore = ErrorLines();
      SendAndSettle(*peer, *alone);
      EXPECT_LT(errorsBefore, ErrorLines()) << "dropped without an error line";
      // Another host now adds the datastore properly and becomes its one owner, before the spoiled
      // record is sent a second time.
      auto other = ConnectAs("first-" + std::to_string(index));
      SendAndSettle(*other, *make("datastore-1"));
      Ref<DsStateChange> second = make("datastore-2");
      c.spoil(*second);
      SendAndSettle(*peer, *second);
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         Ref<Ivex::Inventory::Datastore> entry = manager_->LookupDatastore(path);
         ASSERT_TRUE(entry);
         // The spoiled add carried datastore-2 and access from a second host; neither may reach
         // the entry, so the first host remains alone in both sets and the MoId is still
         // datastore-1.
         EXPECT_EQ((std::unordered_set<std::string>{"first-" + std::to_string(index)}), entry->hosts);
         EXPECT_EQ("datastore-1", entry->moId);
         EXPECT_EQ((std::unordered_set<std::string>{"first-" + std::to_string(index)}), entry->accessibleHosts);
         // The spoiler's own set holds the markers only.
         auto spoilers = manager_->datastoresByHost.find("spoiler-" + std::to_string(index));
         // The spoiler does have a set, because the markers it sent were applied for it.
         ASSERT_NE(manager_->datastoresByHost.end(), spoilers);
         for (const Ref<Ivex::Inventory::Datastore>& each : spoilers->second) {
            EXPECT_EQ(Markers::kPath, each->id);
         }
      }
   }
   // Only the whole adds went out. Each record is published before the
   // marker behind it is applied; this listener may hear the last marker
   // after the wait for it ends, so markers are not counted.
   std::vector<std::string> expected;
   // index has ended at the number of rows, here 3, and each row sent one whole add. A spoiled
   // record with an empty path would turn up as an extra empty string and fail the comparison.
   for (int each = 1; each <= index; ++each) {
      expected.push_back(kDatastorePrefix + "spoiled" + std::to_string(each));
   }
   std::vector<std::string> paths;
   // The paths are gathered in the order of publication, so the whole adds must also have gone out
   // row by row.
   for (const auto& dispatch : published->Dispatches()) {
      for (const Ref<DsStateChange>& change : dispatch.changes) {
         if (change->path != Markers::kPath) {
            paths.push_back(change->path);
         }
      }
   }
   EXPECT_EQ(expected, paths);
   published->Uninstall();
}

} // namespace
