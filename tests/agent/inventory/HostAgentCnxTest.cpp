/*
 * Runs a started inventory manager against changes of the host agent connection and against VM
 * reservation requests. Connection states are reported through the host layer, and a timeline
 * records the published changes in order. Reservation messages arrive as raw bytes over a loopback
 * connection, whose acceptor hands them to the manager, and the log tells when each one has been
 * dealt with. Much of the work happens on the manager's queue, so the tests drain it before they
 * look at tables, published changes or records.
 */
#include "agent/inventory/InventoryManagerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/dakt/DaktLog.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalVmMonitor.h"
#include "agent/inventory/hal/StatsProviderImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/HostAgentCnxChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmReservationRequest.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/MasterPeerTestSupport.h"
#include "tests/agent/inventory/TimelineTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/statechange/StateChangeDecoder.h"

namespace {

using Ivex::Inventory::Datastore;
using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Ivex::Notifications::HostAgentCnxChange;
using Ivex::Notifications::HostStateChange;
using Ivex::Notifications::Notification;
using Ivex::Notifications::VmReservationRequest;
using Lattix::Ref;
using OvoTest::Inventory::InventoryFixture;
using OvoTest::Inventory::MasterPeer;
using OvoTest::Inventory::Timeline;
using OvoTest::Inventory::TimelineListener;

const char kLocal[] = "__localhost__";
// Both paths are 25 bytes long. The reservation texts below write that length by hand in front of
// each id, so a changed path needs a changed number there.
const std::string kVmA = "/ulmo/volumes/ds1/a/a.cfg";
const std::string kVmB = "/ulmo/volumes/ds1/b/b.cfg";

// The host layer's monitors, counting how often they were told to report
// again: the host layer does that before its listener starts, never the
// inventory's reset on its queue.
class CountingMonitors : public Ivex::HalDsMonitor, public Ivex::HalVmMonitor {
public:
   CountingMonitors()
   {
      // Takes both monitor roles with one object, and the destructor gives them up again so that
      // no later test reaches a destroyed monitor.
      Ivex::HalDsMonitor::SetInstance(this);
      Ivex::HalVmMonitor::SetInstance(this);
   }
   ~CountingMonitors()
   {
      Ivex::HalVmMonitor::SetInstance(nullptr);
      Ivex::HalDsMonitor::SetInstance(nullptr);
   }
   // The destructor of a copy would reset the registrations that the first object still relies on.
   CountingMonitors(const CountingMonitors&) = delete;
   CountingMonitors& operator=(const CountingMonitors&) = delete;

   void Clear() override { ++clears; }
   void DumpState(Lattix::Writer*, int32_t) override {}
   std::string ResolveDatastorePath(const std::string&, bool) override { return std::string(); }

   // Each Clear counts once per monitor: the two share this counter.
   std::atomic<int32_t> clears{0};
};

// Starts the manager with listeners that write connection and host changes into one shared
// timeline, so that their order relative to each other can be checked.
class HostAgentCnxTest : public InventoryFixture {
protected:
   // The listeners are installed before the manager starts, so nothing that it publishes from then
   // on is missed.
   HostAgentCnxTest()
   {
      removers_.push_back(TimelineListener<HostAgentCnxChange>::Install(
         timeline_, [](const Notification<HostAgentCnxChange>& notification) {
            // The state is written as its number: 2 is Connected and 0 is NotConnected in the
            // expected entries.
            return "connection " + std::to_string(notification.GetChange()->state);
         }));
      removers_.push_back(TimelineListener<HostStateChange>::Install(
         timeline_, [](const Notification<HostStateChange>& notification) {
            const HostStateChange* change = notification.GetChange();
            // A change that carries no port is told apart from one that carries some number.
            return "host " + change->hostId + " port " +
                   (change->kelpdHttpPort ? std::to_string(*change->kelpdHttpPort) : std::string("<absent>"));
         }));
      EXPECT_TRUE(manager_->Start());
   }
   // The queue is drained while the listeners are still installed, and they are removed before the
   // timeline they write to is destroyed with the other members.
   ~HostAgentCnxTest() override
   {
      Drain();
      for (const auto& remove : removers_) {
         remove();
      }
   }

   // Hosts, VMs and datastores as the monitors and the slaves left them.
   void FillInventory()
   {
      // Puts something into each table that a new connection must empty. It runs again before
      // later steps, where it replaces the entries under the same keys, so the counts stay at two
      // hosts, two VMs and one datastore.
      Ref<Host> remote(new Host("host-b"));
      remote->state = Ivex::Inventory::SLAVE_LIVE;
      Ref<Vm> ft = AddVm(kVmA, {kLocal, "host-b"});
      ft->localPowerState = Ivex::Inventory::POWERED_ON;
      AddVm(kVmB, {"host-b"});
      Ref<Datastore> datastore = AddDatastore("/ulmo/volumes/ds1", Ivex::Inventory::DATASTORE_TYPE_NFS);
      // Taken only after the Add helpers have been called. It covers the direct writes to the
      // tables that follow.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->hosts["host-b"] = remote;
      manager_->ftVms[kVmA] = ft;
      datastore->hosts = {kLocal, "host-b"};
      manager_->datastoresByHost[kLocal].insert(datastore);
      manager_->datastoresByHost["host-b"].insert(datastore);
   }

   // Reports a state and waits until the queue has worked it off, so a caller can check the result
   // at once.
   void Report(OvoInvtHost::ConnectState state)
   {
      hostLayer_.ReportConnectState(state);
      Drain();
   }

   // Only the own host is left, live, with the port; every other table is empty.
   void ExpectOnlyTheOwnHost(int32_t httpPort, const std::string& name)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // A failed ASSERT leaves only this helper, not the test that calls it. The own host's key is
      // checked before the subscripts below, since operator[] would insert an empty entry for a
      // missing key.
      ASSERT_EQ(1u, manager_->hosts.size()) << name;
      ASSERT_EQ(1u, manager_->hosts.count(kLocal)) << name;
      EXPECT_EQ(Ivex::Inventory::SLAVE_LIVE, manager_->hosts[kLocal]->state) << name;
      EXPECT_EQ(httpPort, manager_->hosts[kLocal]->kelpdHttpPort) << name;
      EXPECT_TRUE(manager_->vms.empty()) << name;
      EXPECT_TRUE(manager_->ftVms.empty()) << name;
      EXPECT_TRUE(manager_->datastores.empty()) << name;
      EXPECT_TRUE(manager_->datastoresByMoId.empty()) << name;
      EXPECT_TRUE(manager_->vmsByHost.empty()) << name;
      EXPECT_TRUE(manager_->datastoresByHost.empty()) << name;
   }

   CountingMonitors monitors_;
   Timeline timeline_;
   // At the most detailed level, so that the messages about skipped changes can be found in the
   // log.
   OvoTest::RaisedLogLevel trivia_{Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA};

private:
   // Each entry undoes one listener installation. The destructor calls them.
   std::vector<std::function<void()>> removers_;
};

// Every new connection empties the inventory but for the own host, which is
// live with the host agent's HTTP port, and leaves the monitors alone; the
// connection change is published before the own host's change. A lost
// connection only says so.
TEST_F(HostAgentCnxTest, EveryReconnectStartsAgainFromTheOwnHost)
{
   // One reported state with what it must publish, the number of monitor resets seen so far, and
   // whether the statistics provider counts as connected afterwards.
   struct Step {
      OvoInvtHost::ConnectState state;
      int32_t httpPort;
      std::vector<std::string> published;
      int32_t clears;
      bool statsConnected;
   };
   // The port differs between the two connections, so a port kept from the first one would show up
   // in the third step. The lost connection publishes no host change.
   const Step steps[] = {
      {OvoInvtHost::Connected, 8443, {"connection 2", "host __localhost__ port 8443"}, 0, true},
      {OvoInvtHost::NotConnected, 8443, {"connection 0"}, 0, false},
      {OvoInvtHost::Connected, 9000, {"connection 2", "host __localhost__ port 9000"}, 0, true},
   };
   for (const Step& step : steps) {
      const std::string name = OvoInvtHost::ConnectStateToString(step.state) + std::string(" ") +
                               std::to_string(step.httpPort);
      // Filled before each step, so that a reset has something to remove and a lost connection has
      // something to keep.
      FillInventory();
      hostLayer_.httpPort = step.httpPort;
      // The timeline runs through all steps. Remembering its size lets each step compare only what
      // it published itself.
      const size_t before = timeline_.Size();
      Report(step.state);

      EXPECT_EQ(step.published, timeline_.EntriesAfter(before)) << name;
      EXPECT_EQ(step.clears, monitors_.clears.load()) << name;
      // The statistics provider follows the connection in both directions.
      EXPECT_EQ(step.statsConnected, Lattix::RefCast<Ivex::StatsProviderImpl>(manager_->GetStatsProvider())->IsConnected()) << name;
      EXPECT_EQ(step.state, manager_->hostAgentCnxState) << name;
      if (step.state == OvoInvtHost::Connected) {
         ExpectOnlyTheOwnHost(step.httpPort, name);
         continue;
      }
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // After a lost connection the tables are as they were filled: the own host and host-b, both
      // VMs and the datastore.
      EXPECT_EQ(2u, manager_->hosts.size()) << name;
      EXPECT_EQ(2u, manager_->vms.size()) << name;
      EXPECT_EQ(1u, manager_->datastores.size()) << name;
   }
}

// A repeated state changes nothing: two Connected reports reset once, and a
// report of the state the inventory starts in is no change either.
TEST_F(HostAgentCnxTest, RepeatedConnectStateIsSkipped)
{
   OvoTest::CapturedLog log;
   // The manager starts out not connected, so this report must publish nothing.
   Report(OvoInvtHost::NotConnected);
   EXPECT_NE(std::string::npos, log.Text().find("Skipping connection state change. Already in state NotConnected"));
   EXPECT_TRUE(timeline_.Entries().empty());

   Report(OvoInvtHost::Connected);
   // Filled between the two equal reports. A second reset would empty these tables, and the counts
   // at the end of the test would show it.
   FillInventory();
   Report(OvoInvtHost::Connected);
   EXPECT_NE(std::string::npos, log.Text().find("Skipping connection state change. Already in state Connected"));
   // Only the first Connected report appears. Port 80 is what the fixture's host layer gives when
   // a test sets no other.
   EXPECT_EQ((std::vector<std::string>{"connection 2", "host __localhost__ port 80"}), timeline_.Entries());
   EXPECT_EQ(0, monitors_.clears.load());
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   EXPECT_EQ(2u, manager_->vms.size());
   EXPECT_EQ(2u, manager_->hosts.size());
}

// Message 28 on a master, on a real connection: each bad message is dropped
// with its text and the connection goes on carrying the next one; a good one
// is queued and published with what it read.
class VmReservationMessageTest : public HostAgentCnxTest {
protected:
   static void SetUpTestSuite()
   {
      // A static method of the same name hides the one in the base class, so the base's suite
      // setup has to be called explicitly.
      HostAgentCnxTest::SetUpTestSuite();
      OvoTest::StartPeerLinkTransport();
      // Registered once for the suite, while each test has its own manager. The handler therefore
      // looks up the current manager for each message instead of capturing one, and ignores the
      // message when there is none.
      RegisterMsgTypeListener(28, [](MsgConnection* connection, MsgLib::Msg* message) {
         Ref<Ivex::Inventory::InventoryManagerImpl> manager = Ivex::Inventory::GetInventoryManagerImpl();
         if (manager) {
            manager->OnVmReservationRequestMsg(connection, message);
         }
      });
   }

   VmReservationMessageTest()
   {
      // port_ goes in as 0 and the peers of the tests connect to the port that this call leaves in
      // it, so no fixed port has to be free.
      MsgLib::CreateAcceptor("127.0.0.1", port_,
                             [](MsgLib::Acceptor*, MsgConnection* connection, DeadCnxCallback& dead) {
                                // As the master names an admitted slave's connection.
                                connection->SetPeerName("host-b");
                                // Nothing has to be done when a connection ends, but the callback
                                // is set to an empty function rather than left unset.
                                dead = [](MsgConnection*) {};
                             },
                             acceptor_);
   }
   // Runs before the base destructor, so the acceptor is closed by the time that one drains the
   // queue.
   ~VmReservationMessageTest() override { acceptor_->Close(); }

   int port_ = 0;
   Ref<MsgLib::Acceptor> acceptor_;
};

// Takes both length fields separately from the payload, so that a test can make them disagree with
// what is sent.
std::string Message(int32_t totalLength, int32_t textLength, const std::string& payload)
{
   return OvoTest::StateChange::MessageBytes(totalLength, 28, textLength, payload);
}

// A well-formed message: 8 bytes of header and 4 bytes of text length come before the text. An
// empty text thus gives a total length of 12.
std::string Message(const std::string& text)
{
   return Message(static_cast<int32_t>(12 + text.size()), static_cast<int32_t>(text.size()), text);
}

TEST_F(VmReservationMessageTest, BadMessagesAreDroppedAndTheConnectionGoesOn)
{
   // Two VMs, each id directly followed by its placement type, then the host
   // id directly followed by the issue time.
   const std::string good = "2 25 " + kVmA + "1 25 " + kVmB + "2 6 host-b123";
   // The tests' own decoder must accept the sample first. Otherwise a rejection by the manager
   // would say nothing about the damaged variants made from it.
   ASSERT_TRUE(OvoTest::StateChange::DecodeReservationRequest(good).ok);
   // The variants cut the end of the good text. Its last 11 characters are "6 host-b123", so
   // removing 11 allows another host to be appended, while removing 10 leaves the length 6 with no
   // name or time after it. In the last case the line end is part of the name, which makes 7
   // bytes, and the log must show it escaped.
   struct Case {
      const char* name;
      int32_t clusterState;
      std::string bytes;
      std::string logLine;
   };
   // The text length must match the payload. For the case one short, the total of 32 less the 8
   // header bytes gives 24, against 4 + 19 = 23. For the largest length, 16 - 8 gives 8, against 4
   // + 2147483647 = 2147483651. That sum does not fit a signed 32-bit integer, so the line also
   // proves that it did not wrap to a negative number.
   const Case cases[] = {
      {"on a slave", Ivex::Notifications::CLUSTER_SLAVE, Message(good),
       "Dropping VM reservation request message from 127.0.0.1 since I am not a master"},
      {"no payload", Ivex::Notifications::CLUSTER_MASTER, OvoTest::MsgBytes(8, 28),
       "Short OVOVmReservationRequestMsg from 127.0.0.1. Ignore"},
      {"three payload bytes", Ivex::Notifications::CLUSTER_MASTER, OvoTest::MsgBytes(11, 28),
       "Short OVOVmReservationRequestMsg from 127.0.0.1. Ignore"},
      {"length one short", Ivex::Notifications::CLUSTER_MASTER, Message(12 + 20, 19, std::string(20, 'x')),
       "Expected 24 got 23 from 127.0.0.1. Ignore"},
      {"length near 2^31", Ivex::Notifications::CLUSTER_MASTER, Message(12 + 4, 2147483647, "abcd"),
       "Expected 8 got 2147483651 from 127.0.0.1. Ignore"},
      {"empty text", Ivex::Notifications::CLUSTER_MASTER, Message(""), "Invalid VM reservation request data. Ignore"},
      {"no VM", Ivex::Notifications::CLUSTER_MASTER, Message("0 6 host-b123"),
       "Invalid VM reservation request data. Ignore"},
      {"text cut short", Ivex::Notifications::CLUSTER_MASTER, Message(good.substr(0, good.size() - 10)),
       "Invalid VM reservation request data. Ignore"},
      {"string beyond 2048 bytes", Ivex::Notifications::CLUSTER_MASTER,
       Message("1 2049 " + std::string(2049, 'v') + "1 6 host-b123"), "Invalid VM reservation request data. Ignore"},
      // The answer would go to the host named: a slave asks only for itself.
      {"another host named", Ivex::Notifications::CLUSTER_MASTER,
       Message(good.substr(0, good.size() - 11) + "6 host-c123"),
       "VM reservation request from host-b (127.0.0.1) names host host-c. Ignore"},
      {"this host named, with a line end", Ivex::Notifications::CLUSTER_MASTER,
       Message(good.substr(0, good.size() - 11) + "7 host-a\n123"),
       "VM reservation request from host-b (127.0.0.1) names host host-a\\x0a. Ignore"},
   };
   // Listening starts before the first message, so that the count of dispatches at the end is
   // complete.
   auto requests = Listen<VmReservationRequest>();
   // One connection serves all cases. If a bad message closed it, the good message after it would
   // never arrive.
   OvoTest::RawPeer peer(port_, true);
   for (const Case& c : cases) {
      OvoTest::WatchedLog log;
      // Set before writing, because the message is judged by the role the manager has when it is
      // received.
      manager_->clusterState = c.clusterState;
      peer.Write(c.bytes);
      // Receiving happens on another thread, so the log line is the sign that the bad message has
      // been handled. Waiting for it also keeps the change to master below from affecting how that
      // message is judged.
      EXPECT_TRUE(log.WaitForText(c.logLine)) << c.name << "\n" << log.Text();

      // The same connection still carries a good message.
      manager_->clusterState = Ivex::Notifications::CLUSTER_MASTER;
      peer.Write(Message(good));
      EXPECT_TRUE(log.WaitForText("Receiving VM reservation request from host host-b")) << c.name;
   }
   // The line waited for tells of the receipt only. The requests are published from the queue,
   // which has to run empty first.
   Drain();
   std::vector<OvoTest::Inventory::RecordingListener<VmReservationRequest>::Dispatch> dispatches =
      requests->Dispatches();
   // One dispatch for each case, from its good message. A bad message that got through would raise
   // the count.
   ASSERT_EQ(sizeof cases / sizeof cases[0], dispatches.size());
   const Ref<VmReservationRequest> request = dispatches.back().changes.at(0);
   EXPECT_EQ("host-b", request->hostId);
   EXPECT_EQ(123, request->issueTime);
   // The types follow directly after the ids in the text, so this shows that the 1 and the 2 were
   // split from the paths correctly.
   EXPECT_EQ((VmReservationRequest::PlacementTypes{{kVmA, 1}, {kVmB, 2}}), request->placementTypes);
   EXPECT_FALSE(dispatches.back().heldNamedMutex);
}

// A reservation manager as the master's, taking the published requests.
class AttachedReservationManager {
public:
   AttachedReservationManager()
   {
      // Becomes master before it listens, so that the first request already finds it in that role.
      Role(Ivex::Notifications::CLUSTER_MASTER);
      Notification<VmReservationRequest>::AddListener(manager_.Get());
   }
   // The listener list holds a plain pointer, so it is taken out before the member that owns the
   // manager is released.
   ~AttachedReservationManager() { Notification<VmReservationRequest>::RemoveListener(manager_.Get()); }
   AttachedReservationManager(const AttachedReservationManager&) = delete;
   AttachedReservationManager& operator=(const AttachedReservationManager&) = delete;

   // Empties the records, as a new master term does.
   void Clear()
   {
      Role(Ivex::Notifications::CLUSTER_SLAVE);
      Role(Ivex::Notifications::CLUSTER_MASTER);
   }

   // The pending requests of the dump, one "vm host time type" each.
   std::vector<std::string> Requests()
   {
      // Reads the records back through the manager's own dump: everything after the heading line
      // counts as one request per line, so the list has to be the last part of the dump.
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      Ref<Ivex::Notifications::DumpStateChange> change(new Ivex::Notifications::DumpStateChange());
      change->writer = writer.Get();
      // The temporary Ref lives until the end of the whole statement, which keeps the notification
      // valid while Handle runs.
      manager_->Handle(Ref<Notification<Ivex::Notifications::DumpStateChange>>(
                          new Notification<Ivex::Notifications::DumpStateChange>(change))
                          .Get());
      const std::string dump = writer->GetString();
      std::vector<std::string> requests;
      const std::string head = "List of VMs with pending reservation request";
      // If the heading is missing, the inner find gives npos, the outer one then finds nothing
      // either, and the result is empty.
      size_t line = dump.find('\n', dump.find(head));
      // The second condition stops at a line break that ends the dump. A last line without one is
      // still taken: end is npos, substr reads to the end of the text, and the loop finishes.
      while (line != std::string::npos && line + 1 < dump.size()) {
         const size_t end = dump.find('\n', line + 1);
         requests.push_back(dump.substr(line + 1, end - line - 1));
         line = end;
      }
      return requests;
   }

private:
   void Role(int32_t state)
   {
      Ref<Ivex::Notifications::ClusterStateChange> change(new Ivex::Notifications::ClusterStateChange(state));
      manager_->Handle(Ref<Notification<Ivex::Notifications::ClusterStateChange>>(
                          new Notification<Ivex::Notifications::ClusterStateChange>(change))
                          .Get());
   }

   Ref<Ivex::Dakt::DaktVmReservationManagerImpl> manager_{new Ivex::Dakt::DaktVmReservationManagerImpl()};
};

// Has to match the wording of the dump line exactly, the uneven spaces around the commas included.
// Host and type are fixed because each record expected below comes from host-b with type 2.
std::string RequestLine(const std::string& vmId, int64_t issueTime)
{
   return "VmId = " + vmId + " , IdOfHostIssueRequest = host-b , requestIssueTime = " + std::to_string(issueTime) +
          ", ReservationType = 2";
}

// Each field of a request left empty or out of range, on a real connection
// into a real reservation manager: the agent goes on, logs what it left out
// and records only the well-formed entries.
TEST_F(VmReservationMessageTest, RequestFieldsEmptyOrOutOfRangeRecordNothing)
{
   // An id with its length in front, ready to be followed by the placement type without a space.
   const std::string vmA = "25 " + kVmA;
   const std::string vmB = "25 " + kVmB;
   const std::string next = "1 " + vmB + "2 6 host-b456";
   // logLine is what proves that the text was handled, and recorded lists the entries it may leave
   // in the reservation manager, apart from the good request that follows.
   struct Case {
      const char* name;
      std::string text;
      std::string logLine;
      std::vector<std::string> recorded;
   };
   // A bad field costs only its entry: "2 0 2 25 ...a.cfg2 6 host-b123" holds an entry with an
   // empty id and one for the first VM, and only the latter is recorded. Text that cannot be
   // decoded loses the whole request. With a count one too high, "6 host-b123" would be read as a
   // second VM with type 123, which leaves nothing for the host. Of the types, 2147483647 still
   // decodes and is refused by itself, while 2147483648 fails the decoding.
   const Case cases[] = {
      {"empty VM id", "1 0 2 6 host-b123", "A reservation request without a vm id. Ignore", {}},
      {"empty VM id beside a VM", "2 0 2 " + vmA + "2 6 host-b123", "A reservation request without a vm id. Ignore",
       {RequestLine(kVmA, 123)}},
      {"placement type 0", "1 " + vmA + "0 6 host-b123",
       "A reservation request with invalid type 0 for vm " + kVmA + ". Ignore", {}},
      {"placement type 1", "1 " + vmA + "1 6 host-b123",
       "A reservation request with invalid type 1 for vm " + kVmA + ". Ignore", {}},
      {"placement type 5", "1 " + vmA + "5 6 host-b123",
       "A reservation request with invalid type 5 for vm " + kVmA + ". Ignore", {}},
      {"placement type -1", "1 " + vmA + "-1 6 host-b123",
       "A reservation request with invalid type -1 for vm " + kVmA + ". Ignore", {}},
      {"placement type 2^31-1", "1 " + vmA + "2147483647 6 host-b123",
       "A reservation request with invalid type 2147483647 for vm " + kVmA + ". Ignore", {}},
      {"placement type beyond int32", "1 " + vmA + "2147483648 6 host-b123",
       "Invalid VM reservation request data. Ignore", {}},
      {"empty host id", "1 " + vmA + "2 0 123", "VM reservation request from host-b (127.0.0.1) names host . Ignore",
       {}},
      {"count one more than the entries", "2 " + vmA + "2 6 host-b123", "Invalid VM reservation request data. Ignore",
       {}},
      {"count two more than the entries", "3 " + vmA + "2 " + vmB + "2 6 host-b123",
       "Invalid VM reservation request data. Ignore", {}},
      {"count 2^31-1", "2147483647 " + vmA + "2 6 host-b123", "Invalid VM reservation request data. Ignore", {}},
      {"issue time beyond int64", "1 " + vmA + "2 6 host-b9223372036854775808",
       "Invalid VM reservation request data. Ignore", {}},
      // The host's own clock, compared only with its own requests: taken as sent.
      {"issue time 0", "1 " + vmA + "2 6 host-b0", "A reservation request with type 2 for vm " + kVmA + ".",
       {RequestLine(kVmA, 0)}},
      {"issue time negative", "1 " + vmA + "2 6 host-b-5", "A reservation request with type 2 for vm " + kVmA + ".",
       {RequestLine(kVmA, -5)}},
   };
   // This request follows each case, so it is checked on its own first.
   ASSERT_TRUE(OvoTest::StateChange::DecodeReservationRequest(next).ok);
   // The lines of the reservation manager go to a logger of their own, which is raised so that its
   // verbose lines can be waited for.
   OvoTest::RaisedLogLevel verbose(Ivex::Dakt::GetDaktLogger(), Lattix::Service::LOG_VERBOSE);
   AttachedReservationManager reservations;
   manager_->clusterState = Ivex::Notifications::CLUSTER_MASTER;
   OvoTest::RawPeer peer(port_, true);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The good request is the same in each pass, with the same issue time, so the records of the
      // pass before must be gone.
      reservations.Clear();
      // A new log for each case. Otherwise the line about the second VM from an earlier pass would
      // satisfy the wait too early.
      OvoTest::WatchedLog log;
      peer.Write(Message(c.text));
      EXPECT_TRUE(log.WaitForText(c.logLine)) << log.Text();
      // The same connection still carries a good request, after the bad one.
      peer.Write(Message(next));
      // Sent over the same connection after the bad text, so by the time this line appears the
      // case itself has been read as well.
      EXPECT_TRUE(log.WaitForText("A reservation request with type 2 for vm " + kVmB + ".")) << log.Text();
      // The line is written while the request is still being handled. Draining lets that finish
      // before the records are read.
      Drain();
      std::vector<std::string> expected = c.recorded;
      expected.push_back(RequestLine(kVmB, 456));
      std::vector<std::string> requests = reservations.Requests();
      // Both lists are sorted because the order of the dump is not part of what is tested.
      std::sort(expected.begin(), expected.end());
      std::sort(requests.begin(), requests.end());
      EXPECT_EQ(expected, requests);
   }
}

// A request the local policies make goes to the master from a slave, and is
// published in either role.
TEST_F(VmReservationMessageTest, RequestGoesToTheMasterFromASlave)
{
   // Plays the master's end of the connection and collects what the manager sends to it.
   MasterPeer master;
   ASSERT_TRUE(master.Connection());
   clusterManager_->SetMaster(master.Connection());
   auto requests = Listen<VmReservationRequest>();
   for (int32_t state : {Ivex::Notifications::CLUSTER_SLAVE, Ivex::Notifications::CLUSTER_MASTER}) {
      manager_->clusterState = state;
      const bool slave = state == Ivex::Notifications::CLUSTER_SLAVE;
      // Only a slave has a master to send to.
      clusterManager_->SetMaster(slave ? master.Connection() : Ref<Ivex::Cluster::MasterConnection>());
      // Type 3 and a host other than host-b, so the values found in the message and in the
      // dispatch can only come from this request.
      manager_->QueueVmReservationRequest(Ref<VmReservationRequest>(
         new VmReservationRequest(VmReservationRequest::PlacementTypes{{kVmA, 3}}, "host-own", 456)));
      Drain();
      // Put back only after draining, so in the master pass the request was handled while no
      // master was set.
      clusterManager_->SetMaster(master.Connection());
      std::vector<OvoTest::StateChange::DecodedMessage> sent = master.ReadUntilMarker();
      if (!slave) {
         // In the master role nothing may arrive ahead of the marker. The request is only
         // published locally.
         EXPECT_TRUE(sent.empty());
         continue;
      }
      // Exactly one message, of type 28, must reach the master. The checks after it read its first
      // element, so a wrong count ends the test here.
      ASSERT_EQ(std::vector<int32_t>{28}, OvoTest::Inventory::TypesOf(sent));
      EXPECT_EQ(kVmA + "=3", sent[0].record.Get("entry"));
      EXPECT_EQ("host-own", sent[0].record.Get("hostId"));
   }
   // One dispatch for each role: sending the request to the master does not replace publishing it.
   EXPECT_EQ(2u, requests->Dispatches().size());
   // The connection belongs to the local peer, which ends with this test, so the cluster manager's
   // reference to it is dropped first.
   clusterManager_->SetMaster(Ref<Ivex::Cluster::MasterConnection>());
}

} // namespace
