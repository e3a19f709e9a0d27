/*
 * Sends hand-built state messages through a raw loopback socket to an acceptor and checks which of
 * them come out as inventory changes. The fixture starts the messaging library and the inventory
 * manager's update queue, and installs a recorder in place of the host layer's rules. Bytes go
 * from the peer to the accepted connection, are parsed and queued, and end as one line of text in
 * the recorder, or as a log line when they are refused. Each case writes its message, then the
 * marker, and compares what was recorded ahead of the marker. Connections must be given their peer
 * name before the first write, because the tests treat that name as the sender's host id.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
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
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TestEvent.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/statechange/StateChangeDecoder.h"

// The master's reading of its slaves' state messages, over a real loopback
// connection: every message is followed on the same connection by a marker
// heartbeat change, so when the marker reaches the inventory the message
// before it was read, and the connection is still open.

namespace {

using Lattix::Ref;
using OvoTest::StateChange::MessageBytes;
using namespace Ivex::Notifications;

const std::string kVmId = "/ulmo/volumes/ds1/a/a.cfg";
// Set only as the connection's peer name and put in no message text, so wherever it shows up in a
// recorded call it came from the connection.
const std::string kSlave = "host-s";

// The string form: length, one space, the bytes.
std::string Str(const std::string& text)
{
   // The length tells the reader where the bytes end, so the next field may follow without a
   // separator: "vm-1" becomes "4 vm-1", and an empty string becomes "0 ".
   return std::to_string(text.size()) + " " + text;
}

std::string Zeros(int count)
{
   std::string zeros;
   for (int index = 0; index < count; ++index) {
      zeros += " 0";
   }
   return zeros;
}

// VmText(kVmId, "vm-1", true) gives "25 /ulmo/volumes/ds1/a/a.cfg4 vm-1 1 0 0 0 0" followed by 17
// more zeros. A pair replaces the last zero before those 17 with " 1 0 " and the pair's string
// form. The trailing space there is needed, since Str starts directly with its digits and would
// otherwise run into the 0.
std::string VmText(const std::string& id, const std::string& moId, bool poweredOn, const std::string& pair = "")
{
   return Str(id) + Str(moId) + (poweredOn ? " 1 0" : " 0") + " 0 0" + (pair.empty() ? " 0" : " 1 0 " + Str(pair)) +
          Zeros(17);
}

std::string HeartbeatText(const std::string& id)
{
   return Str(id) + Zeros(5);
}

// What the host layer's rules were handed; nothing applies.
class RecordingApplier : public Ivex::Hal::ChangeApplier {
public:
   bool ApplyVmChange(VmStateChange& change, bool&) override { return Note("vm " + change.id + " @" + change.host); }
   bool ApplyVmHeartbeatChange(VmHeartbeatStateChange& change) override
   {
      return Note("heartbeat " + Short(change.vmId));
   }
   bool ApplyVmAppChange(VmAppStateChange& change) override
   {
      // An absent value is recorded as -1, so it can't be mistaken for a state that was sent as 0.
      return Note("app " + change.vmId + " " + std::to_string(change.appState.value_or(-1)));
   }
   bool ApplyDsChange(DsStateChange& change) override
   {
      return Note("datastore " + change.path + " @" + change.mountHost);
   }
   bool ApplyHostChange(HostStateChange& change) override
   {
      return Note("host " + change.hostId + " port " + std::to_string(change.kelpdHttpPort.value_or(-1)));
   }

   // The calls before the marker, once it came; false after ten seconds without it.
   bool TakeUntilMarker(std::vector<std::string>& before)
   {
      // The wait releases this lock while it sleeps, which lets Note add calls. The predicate is
      // also tested before the first sleep, so a marker that has already arrived returns at once.
      std::unique_lock<std::mutex> guard(lock_);
      const bool seen = changed_.wait_for(guard, std::chrono::seconds(10), [&] {
         for (const std::string& call : calls_) {
            if (call == "heartbeat marker") {
               return true;
            }
         }
         return false;
      });
      before.clear();
      for (const std::string& call : calls_) {
         if (call == "heartbeat marker") {
            break;
         }
         before.push_back(call);
      }
      // The marker is removed along with the rest. Left in place, it would satisfy the next case's
      // wait before that case's message had been read.
      calls_.clear();
      return seen;
   }

private:
   // Keeps the recorded text readable for ids near the length limit: a 2048-byte id is noted as
   // "2048 bytes". The marker's id is far below 64 characters and stays as it is, which
   // TakeUntilMarker depends on.
   static std::string Short(const std::string& id)
   {
      return id.size() > 64 ? std::to_string(id.size()) + " bytes" : id;
   }
   bool Note(const std::string& call)
   {
      std::lock_guard<std::mutex> guard(lock_);
      calls_.push_back(call);
      changed_.notify_all();
      return false;
   }

   // Guards calls_, which is filled while changes are applied and read by the test's own thread.
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<std::string> calls_;
};

class StateUpdateMessages : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::StartPeerTransportApp();
      OvoTest::StartApiTypes();
   }

   void SetUp() override
   {
      ASSERT_TRUE(InitModule());
      MsgLib::Initialize(false);
      MsgLib::Start();
      ASSERT_TRUE(Ivex::Inventory::InventoryManager::Init());
      manager_ = Ivex::Inventory::GetInventoryManagerImpl();
      ASSERT_TRUE(manager_);
      // The starting role for each case. The refusal tests overwrite it after SetUp and before
      // they connect.
      manager_->clusterState = CLUSTER_MASTER;
      // Installed before the queue starts, so that changes the queue applies go to the recorder
      // from the first one on.
      Ivex::Hal::SetChangeApplier(&applier_);
      manager_->updateQueue->Start(true);
      // Port 0 asks the system for a free port. Connect dials whatever port_ holds after the
      // acceptor has been created.
      port_ = 0;
      // The callbacks run on the pool and may come after the case ended: they
      // hold what they touch.
      MsgLib::CreateAcceptor(
         "127.0.0.1", port_,
         [state = state_](MsgLib::Acceptor*, MsgConnection* connection, DeadCnxCallback& dead) {
            {
               std::lock_guard<std::mutex> guard(state->lock);
               // Stored before the event is raised: whoever has waited for the count can then take
               // the connection by its index.
               state->accepted.push_back(connection);
            }
            state->acceptedEvent.Raise();
            dead = [state](MsgConnection*) { state->closed.Raise(); };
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
      acceptor_->Close();
      std::vector<Ref<MsgConnection>> accepted;
      {
         std::lock_guard<std::mutex> guard(state_->lock);
         // Swapped out under the lock and closed after it is released, so Close does not run with
         // the lock held.
         accepted.swap(state_->accepted);
      }
      for (const Ref<MsgConnection>& connection : accepted) {
         connection->Close();
      }
      manager_->updateQueue->Stop(false);
      // The applier is a member of this fixture and is about to be destroyed, so the pointer is
      // withdrawn, and only after the queue that uses it has been stopped.
      Ivex::Hal::SetChangeApplier(nullptr);
   }

   // A slave's connection, admitted under its host id unless told otherwise.
   std::unique_ptr<OvoTest::RawPeer> Connect(bool named = true)
   {
      // The count before dialling is the new connection's index: the first call reads 0, waits for
      // a count of 1 and names Accepted(0). This holds only while connections are opened one at a
      // time.
      const int index = state_->acceptedEvent.Count();
      auto peer = std::make_unique<OvoTest::RawPeer>(port_, false);
      EXPECT_TRUE(state_->acceptedEvent.WaitFor(index + 1));
      if (named) {
         Accepted(static_cast<size_t>(index))->SetPeerName(kSlave);
      }
      return peer;
   }

   Ref<MsgConnection> Accepted(size_t index)
   {
      std::lock_guard<std::mutex> guard(state_->lock);
      return state_->accepted.at(index);
   }

   // The id here, the "heartbeat " prefix in the recorder and the text TakeUntilMarker looks for
   // must be changed together.
   static std::string Marker() { return MessageBytes(8, HeartbeatText("marker")); }

   OvoTest::WatchedLog log_;
   RecordingApplier applier_;
   Ref<Ivex::Inventory::InventoryManagerImpl> manager_;
   Ref<MsgLib::Acceptor> acceptor_;
   int port_ = 0;
   // What the acceptor's and the connections' callbacks record.
   struct Accepts {
      std::mutex lock;
      std::vector<Ref<MsgConnection>> accepted;
      OvoTest::TestEvent acceptedEvent;
      OvoTest::TestEvent closed;
   };
   // GoogleTest builds a new fixture object for each test, so both counts start at zero and
   // Accepted(0) is the test's own first connection.
   std::shared_ptr<Accepts> state_ = std::make_shared<Accepts>();
};

// The rows share one connection, so a row that closed it would also make the rows after it fail,
// besides the check on closed at the end.
TEST_F(StateUpdateMessages, WhatDoesNotReadIsDroppedWithItsLineAndTheConnectionStaysOpen)
{
   struct Case {
      const char* name;
      std::string bytes;
      std::string line;
      // Records that still reach the inventory.
      size_t applied = 0;
   };
   // The header takes 8 bytes and the text length field 4. A declared size of 40 leaves 32, while
   // a text length of 20 needs 20 + 4 = 24, hence "Expected 32 got 24". INT_MAX + 4 is 2147483651,
   // which a signed 32-bit sum could not hold. The prefix "/ulmo/volumes/ds1/" is 18 characters,
   // so 2031 more make an id of 2049, one past the longest accepted.
   const std::vector<Case> cases = {
      {"a type-7 message without text", MessageBytes(12, 7, 0, ""), "Invalid vm state change data"},
      {"a text length the message does not hold", MessageBytes(40, 7, 20, std::string(28, 'x')),
       "Expected 32 got 24 from 127.0.0.1"},
      {"fewer than four bytes after the header", OvoTest::MsgBytes(10, 9), "Short OVOStateUpdateMsg from 127.0.0.1"},
      {"the largest text length", MessageBytes(36, 8, INT_MAX, std::string(24, 'x')),
       "Expected 28 got 2147483651 from 127.0.0.1"},
      {"a 2049-byte VM id", MessageBytes(7, VmText("/ulmo/volumes/ds1/" + std::string(2031, 'v'), "vm-1", false)),
       "Invalid vm state change data"},
      {"a powered-on VM without moId is logged and dropped", MessageBytes(7, VmText(kVmId, "", true)),
       "MoID missing for powered on vm " + kVmId + ". If exists when processing a failure, the PM may make "
                                                   "incorrect placements"},
      {"a VM id off the datastores", MessageBytes(7, VmText("/etc/passwd", "vm-1", false)),
       "Invalid vm state change data"},
      {"a VM id without a datastore name", MessageBytes(7, VmText("/ulmo/volumes//a.cfg", "vm-1", false)),
       "Invalid vm state change data"},
      {"a VM id that is a datastore root", MessageBytes(7, VmText("/ulmo/volumes/ds1", "vm-1", false)),
       "Invalid vm state change data"},
      {"a pair off the datastores", MessageBytes(7, VmText(kVmId, "vm-1", false, "/tmp/pair.cfg")),
       "Invalid vm state change data"},
      {"a heartbeat message without text", MessageBytes(12, 8, 0, ""), "Invalid Vm heartbeat state change data"},
      {"a 2049-byte heartbeat id", MessageBytes(8, HeartbeatText(std::string(2049, 'h'))),
       "Invalid Vm heartbeat state change data"},
      {"an application message without text", MessageBytes(12, 9, 0, ""), "Invalid Vm App state change data"},
      {"a datastore message without text", MessageBytes(12, 10, 0, ""), "Invalid datastore state change data"},
      {"a host message without text", MessageBytes(12, 11, 0, ""), "Invalid host state change data"},
   };
   auto peer = Connect();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Several rows expect the same line, so the search starts where the log ended before this
      // row's write. An earlier row's line can't satisfy it.
      const size_t mark = log_.Text().size();
      peer->Write(c.bytes + Marker());
      std::vector<std::string> before;
      ASSERT_TRUE(applier_.TakeUntilMarker(before)) << log_.Text();
      EXPECT_EQ(c.applied, before.size()) << (before.empty() ? std::string() : before.front());
      EXPECT_NE(std::string::npos, log_.Text().find(c.line, mark)) << log_.Text().substr(mark);
   }
   EXPECT_EQ(0, state_->closed.Count());
}

// One process per case: the line waited for is the case's own.
struct RefusalCase {
   const char* name;
   int32_t state;
   bool named;
   std::string line;
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter by its
// name instead of as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out)
{
   *out << c.name;
}

class StateUpdateRefusals : public StateUpdateMessages, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StateUpdateRefusals, OnlyAMasterReadsThemAndOnlyFromAConnectionWithAHostId)
{
   const RefusalCase& c = GetParam();
   manager_->clusterState = c.state;
   auto peer = Connect(c.named);
   // A well-formed application state, so the role or the missing host id is what keeps it out, not
   // its content.
   peer->Write(MessageBytes(9, Str(kVmId) + " 1 1"));
   // Must come before the role and the name change. Otherwise the message might be read under the
   // new conditions and be accepted.
   ASSERT_TRUE(log_.WaitForText(c.line)) << log_.Text();
   // The same connection, now a master's admitted slave's.
   manager_->clusterState = CLUSTER_MASTER;
   Accepted(0)->SetPeerName(kSlave);
   peer->Write(Marker());
   std::vector<std::string> before;
   ASSERT_TRUE(applier_.TakeUntilMarker(before)) << log_.Text();
   // The streamed text is evaluated only when the expectation fails, and then there is a first
   // element to print.
   EXPECT_TRUE(before.empty()) << before.front();
   EXPECT_EQ(0, state_->closed.Count());
}

// Each row breaks one condition: the first two have a host id but the wrong role, the third has
// the right role but no host id. The names become part of the test names, so they may hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
   Cases, StateUpdateRefusals,
   ::testing::Values(
      RefusalCase{"Slave", CLUSTER_SLAVE, true, "Dropping state message from 127.0.0.1 since I am not a master"},
      RefusalCase{"IsolatedMaster", CLUSTER_ISOLATED_MASTER, true,
                  "Dropping state message from 127.0.0.1 since I am not a master"},
      RefusalCase{"Unnamed", CLUSTER_MASTER, false,
                  "Dropping state message from 127.0.0.1 since the connection has no host id"}),
   [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A cluster manager for which no connection is a registered slave's.
class NoSlavesClusterManager : public OvoTest::Inventory::FakeClusterManager {
public:
   bool IsFromConnectedSlave(MsgConnection*, int32_t type) override
   {
      asked.push_back(type);
      calls.Raise();
      return false;
   }
   // Written on the connection's reader thread before each call is raised.
   std::vector<int32_t> asked;
   OvoTest::TestEvent calls;
};

TEST_F(StateUpdateMessages, AConnectionTheClusterManagerDoesNotKnowAsASlavesIsNotRead)
{
   Ref<NoSlavesClusterManager> manager(new NoSlavesClusterManager);
   Ivex::Cluster::SetClusterManager(manager);
   auto peer = Connect();
   peer->Write(MessageBytes(9, Str(kVmId) + " 1 1") + MessageBytes(10, Str("/ulmo/volumes/ds1") + " 0 2 1 3 0 0 0"));
   // Both messages must have been asked about before the manager is taken away, or the second
   // could be read with nobody to refuse it.
   ASSERT_TRUE(manager->calls.WaitFor(2));
   // The marker goes through once no cluster manager refuses the connection.
   Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>());
   peer->Write(Marker());
   std::vector<std::string> before;
   ASSERT_TRUE(applier_.TakeUntilMarker(before)) << log_.Text();
   EXPECT_TRUE(before.empty()) << before.front();
   // The marker was sent after the manager was withdrawn, so its type 8 is missing here. The local
   // reference keeps the object alive for this check.
   EXPECT_EQ((std::vector<int32_t>{9, 10}), manager->asked);
}

TEST_F(StateUpdateMessages, AcceptedChangesReachTheInventoryWithTheSendersHostId)
{
   struct Case {
      const char* name;
      std::string bytes;
      std::string applied;
   };
   // 18 + 2030 = 2048 characters, the longest id that is accepted.
   const std::string longestId = "/ulmo/volumes/ds1/" + std::string(2030, 'v');
   // An optional field is a 1 followed by its value, or a lone 0: " 1 2" is read as application
   // state 2, and " 1 443" in the host message as port 443.
   const std::vector<Case> cases = {
      {"a VM", MessageBytes(7, VmText(kVmId, "vm-1", true, "/ulmo/volumes/ds2/a/a.cfg")),
       "vm " + kVmId + " @" + kSlave},
      {"a heartbeat with a 2048-byte id", MessageBytes(8, HeartbeatText(longestId)), "heartbeat 2048 bytes"},
      {"an application state", MessageBytes(9, Str(kVmId) + " 1 2"), "app " + kVmId + " 2"},
      {"a datastore", MessageBytes(10, Str("/ulmo/volumes/ds1") + " 0 2 1 3 0 0 1 1"),
       "datastore /ulmo/volumes/ds1 @" + kSlave},
      {"a host", MessageBytes(11, "0 0 0 0 0 0 1 443" + Zeros(12)), "host " + kSlave + " port 443"},
   };
   auto peer = Connect();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      peer->Write(c.bytes + Marker());
      std::vector<std::string> before;
      ASSERT_TRUE(applier_.TakeUntilMarker(before)) << log_.Text();
      // Compares the whole list, so a change applied twice fails as well as one that is missing.
      EXPECT_EQ(std::vector<std::string>{c.applied}, before);
   }
}

} // namespace
