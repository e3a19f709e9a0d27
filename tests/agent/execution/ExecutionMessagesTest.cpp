/*
 * Writes message bytes to the agent's message library over loopback and watches what comes of
 * them. Connect opens a peer and lets Become set the cluster state and the view of its connection;
 * the test then writes and waits for a log line, a close, a recorded command or a call to
 * placement. The messages are handled apart from the test's thread, so the doubles lock their
 * fields and a check that nothing happened comes after such a sign. A role must be set before the
 * bytes it is meant for are written and stay until they are handled.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/execution/ExecutionCommands.h"
#include "agent/execution/ExecutionManagerImpl.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/NotificationSupport.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "agent/interfaces/PlacementManager.h"
#include "lattix/main/Ref.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TestEvent.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/execution/ExecutionMessages.h"
#include "tests/support/execution/RecordingPlacement.h"

// The execution messages over real loopback connections: which are read in
// which cluster state and from which connection, which close the
// connection, and what the accepted ones reach.

namespace {

using Lattix::Ref;
using namespace Ivex::Notifications;
using namespace OvoTest::Execution;

const std::string kMaster = "host-master";
// Given as peer name to each accepted connection, also when the role makes it the master's. So the
// drop lines name host-s1 whoever the sender stands for.
const std::string kSlave = "host-s1";

// The master's connection (on a slave) and the slaves' connections (on a
// master), as the test names them.
class PeersClusterManager : public OvoTest::IdleClusterManager {
public:
   void GetHostId(std::string& out) override { out = "host-local"; }
   void GetMaster(Ref<Ivex::Cluster::MasterConnection>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      if (master_) {
         out = new Ivex::Cluster::MasterConnection(master_.Get(), kMaster);
      }
   }
   bool IsFromSlave(MsgConnection* connection, int32_t) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      return slaves_.count(connection) > 0;
   }
   void SetMaster(const Ref<MsgConnection>& connection)
   {
      std::lock_guard<std::mutex> guard(lock_);
      master_ = connection;
   }
   void SetSlave(MsgConnection* connection, bool slave)
   {
      std::lock_guard<std::mutex> guard(lock_);
      if (slave) {
         slaves_.insert(connection);
      } else {
         slaves_.erase(connection);
      }
   }

private:
   std::mutex lock_;
   Ref<MsgConnection> master_;
   // Plain pointers that own nothing. The fixture's accepted_ keeps each connection until the test
   // ends, so an address cannot come back for another connection.
   std::set<MsgConnection*> slaves_;
};

// The real manager but for running commands: those it only records.
class CommandRecordingManager : public Ivex::Execution::ExecutionManagerImpl {
public:
   // Takes the place of running the command. It is stored before the event is raised, and the lock
   // is free by then, so a test woken by executed finds the command in Commands.
   void ExecuteCommand(const Ref<Ivex::Execution::ExecutionCommand>& command) override
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         commands_.push_back(command);
      }
      executed.Raise();
   }
   std::vector<Ref<Ivex::Execution::ExecutionCommand>> Commands()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return commands_;
   }

   OvoTest::TestEvent executed;

private:
   ~CommandRecordingManager() override = default;

   std::mutex lock_;
   std::vector<Ref<Ivex::Execution::ExecutionCommand>> commands_;
};

// Who sends on the test's connection.
enum class Role {
   // This agent is a slave and the connection is its master's.
   FromMaster,
   // This agent is a master and the connection is a slave's.
   FromSlave,
   // A slave, the connection not its master's.
   OtherOnSlave,
   // A master, the connection not a slave's.
   OtherOnMaster,
   // A master, the connection is the one a slave would have to its master.
   MasterConnectionOnMaster,
   // A slave, the connection one of a master's slaves would have.
   SlaveConnectionOnSlave,
};

class ExecutionMessages : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::StartPeerTransportApp();
      OvoTest::StartApiTypes();
      ASSERT_TRUE(InitModule());
   }

   void SetUp() override
   {
      MsgLib::Initialize(false);
      MsgLib::Start();
      ASSERT_TRUE(Ivex::Inventory::InventoryManager::Init());
      if (!Ivex::Inventory::GetDuplicateVmRemediator()) {
         Ivex::Inventory::SetDuplicateVmRemediator(new Ivex::Inventory::DuplicateVmRemediator());
      }
      placement_ = new OvoTest::RecordingPlacement();
      Ivex::Placement::SetPlacementManager(placement_);
      cluster_ = new PeersClusterManager();
      Ivex::Cluster::SetClusterManager(cluster_);
      manager_ = new CommandRecordingManager();
      Ivex::Execution::SetExecutionManager(manager_);
      manager_->RegisterMsgHandlers();
      // With port 0 the system picks a free port; CreateAcceptor puts the chosen one into port_,
      // where Connect reads it.
      port_ = 0;
      MsgLib::CreateAcceptor(
         "127.0.0.1", port_,
         [this](MsgLib::Acceptor*, MsgConnection* connection, DeadCnxCallback& dead) {
            {
               std::lock_guard<std::mutex> guard(lock_);
               accepted_.push_back(connection);
            }
            accepted.Raise();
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
      // The acceptor is closed first, so that no new connection joins while the accepted ones are
      // closed.
      acceptor_->Close();
      {
         std::lock_guard<std::mutex> guard(lock_);
         for (const Ref<MsgConnection>& connection : accepted_) {
            connection->Close();
         }
      }
      Ivex::Execution::SetExecutionManager(Ref<Ivex::Execution::ExecutionManager>());
      Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>());
      Ivex::Placement::SetPlacementManager(Ref<Ivex::Placement::PlacementManager>());
      // With the remediator cleared, the check in SetUp makes a new one for the next test.
      Ivex::Inventory::SetDuplicateVmRemediator(Ref<Ivex::Inventory::DuplicateVmRemediator>());
      Ivex::Inventory::SetInventoryManager(Ref<Ivex::Inventory::InventoryManager>());
   }

   // A new peer whose accepted connection carries the slave's host id, and
   // the agent's state and view of that connection as the role says.
   std::unique_ptr<OvoTest::RawPeer> Connect(Role role)
   {
      // The count before connecting is the index of the connection to come: with one accepted so
      // far, the wait is for 2 and accepted_[1] is taken. This holds as long as one peer connects
      // at a time.
      const int index = accepted.Count();
      auto peer = std::make_unique<OvoTest::RawPeer>(port_, false);
      EXPECT_TRUE(accepted.WaitFor(index + 1));
      connection_ = Accepted(static_cast<size_t>(index));
      connection_->SetPeerName(kSlave);
      Become(role);
      return peer;
   }

   // Sets state, master and slaves together for the current connection, and can be called again to
   // change its role. The settings are independent: MasterConnectionOnMaster has the state of a
   // master and still names the connection as its master's, which is the mix some drop cases need.
   void Become(Role role)
   {
      const bool slaveState =
         role == Role::FromMaster || role == Role::OtherOnSlave || role == Role::SlaveConnectionOnSlave;
      manager_->SetClusterState(slaveState ? CLUSTER_SLAVE : CLUSTER_MASTER);
      // A null Ref takes back the master of an earlier role, as the false below takes the
      // connection out of the slaves.
      cluster_->SetMaster(role == Role::FromMaster || role == Role::MasterConnectionOnMaster ? connection_
                                                                                            : Ref<MsgConnection>());
      cluster_->SetSlave(connection_.Get(), role == Role::FromSlave || role == Role::SlaveConnectionOnSlave);
   }

   Ref<MsgConnection> Accepted(size_t index)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return accepted_.at(index);
   }

   // Sends a failover command from the master behind what was sent and waits
   // until it ran: everything before it on the connection was read.
   void SendMarker(OvoTest::RawPeer& peer)
   {
      // The marker is accepted from a master alone, so the role changes here, and with it the
      // state. Whatever was sent before has to be handled by now, or it would be judged by the new
      // role; callers first wait for its log line or its effect.
      Become(Role::FromMaster);
      // Taken before the write, as the marker may run before the wait begins.
      const int before = manager_->executed.Count();
      peer.Write(MessageBytes(12, FailoverCommandText("marker", {{"/marker.cfg", false}})));
      ASSERT_TRUE(manager_->executed.WaitFor(before + 1)) << log_->Text();
      ASSERT_EQ("marker", manager_->Commands().back()->commandId);
   }

   // Whether the peer sees its connection end within ten seconds.
   bool PeerSeesClose(OvoTest::RawPeer& peer)
   {
      // The read blocks, so it runs on a thread of its own and the wait for it can be bounded. An
      // empty result or an exception counts as the end of the connection, a byte received does
      // not.
      std::future<bool> reading = std::async(std::launch::async, [&peer]() {
         try {
            return peer.ReadExactly(1).empty();
         } catch (const std::exception&) {
            return true;
         }
      });
      if (reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
         return reading.get();
      }
      // Closing this side ends the blocked read. Its thread uses peer, so it has to finish before
      // the function returns.
      connection_->Close();
      reading.wait();
      return false;
   }

   // A log of what comes from now on.
   void NewLog()
   {
      // The old log goes before the new one is made; a plain assignment would build the second
      // while the first still exists.
      log_.reset();
      log_ = std::make_unique<OvoTest::WatchedLog>();
   }

   // Nothing was run or handed to placement, except the marker.
   void ExpectNothingReached()
   {
      // Manager and placement are not renewed between the cases of a table, so this looks at all
      // that arrived since SetUp. An update that holds completions alone would pass unseen, so the
      // one used in the drop cases has to carry a failed VM.
      std::vector<Ref<Ivex::Execution::ExecutionCommand>> commands = manager_->Commands();
      for (const Ref<Ivex::Execution::ExecutionCommand>& command : commands) {
         EXPECT_EQ("marker", command->commandId);
      }
      EXPECT_TRUE(placement_->FailedPlacements().empty());
      EXPECT_TRUE(placement_->TerminateResultList().empty());
   }

   std::unique_ptr<OvoTest::WatchedLog> log_ = std::make_unique<OvoTest::WatchedLog>();
   Ref<OvoTest::RecordingPlacement> placement_;
   Ref<PeersClusterManager> cluster_;
   Ref<CommandRecordingManager> manager_;
   Ref<MsgLib::Acceptor> acceptor_;
   Ref<MsgConnection> connection_;
   int port_ = 0;
   std::mutex lock_;
   std::vector<Ref<MsgConnection>> accepted_;
   OvoTest::TestEvent accepted;
};

TEST_F(ExecutionMessages, WhatDoesNotReadClosesTheConnectionAndRunsNothing)
{
   // Each message comes from the peer entitled to send it, so the close is owed to its content and
   // not to its sender.
   struct Case {
      const char* name;
      Role role;
      std::string bytes;
      std::string line;
   };
   // Three characters behind a 4-byte length make the 7 that the cases expect. A stated length of
   // 100 gives 104, 1 gives 5, and UINT_MAX gives 4294967295 + 4 = 4294967299, a sum that no
   // longer fits 32 bits and must not wrap around to 3.
   const std::string text = "abc";
   const std::vector<Case> cases = {
      {"a command without text", Role::FromMaster, MessageBytes(12, ""), "Bad message content"},
      {"a short command", Role::FromMaster, OvoTest::MsgBytes(11, 12), "Short OVOExecutionMsg"},
      {"a short update", Role::FromSlave, OvoTest::MsgBytes(11, 13), "Short OVOExecutionUpdateMsg"},
      {"a short terminate", Role::FromMaster, OvoTest::MsgBytes(8, 33), "Short OVOTerminateVmMsg"},
      {"a short terminate update", Role::FromSlave, OvoTest::MsgBytes(10, 34), "Short OVOTerminateVmUpdateMsg"},
      {"a command longer than its message", Role::FromMaster, MessageBytes(12, 100, text), "Expected 7 got 104"},
      {"a command shorter than its message", Role::FromMaster, MessageBytes(12, 1, text), "Expected 7 got 5"},
      {"the largest text length", Role::FromMaster, MessageBytes(12, UINT_MAX, text), "Expected 7 got 4294967299"},
      {"an update longer than its message", Role::FromSlave, MessageBytes(13, 100, text), "Expected 7 got 104"},
      {"a terminate longer than its message", Role::FromMaster, MessageBytes(33, 100, text),
       "OVOTerminateVmMsg; Expected length: 7, Actual length: 104"},
      {"a terminate update longer than its message", Role::FromSlave, MessageBytes(34, 100, text),
       "OVOTerminateVmUpdateMsg size mismatch; expected: 7, actual: 104"},
      {"a command of type 2", Role::FromMaster, MessageBytes(12, Str("c") + "2 "), "Bad message type 2"},
      {"a flag missing mid-list", Role::FromMaster, MessageBytes(12, Str("c") + "0 2 3 /v1 3 /v2 1 "),
       "PMem failover enabled information missing from VmFailoverCommand"},
      {"a start-secondary command on port 0", Role::FromMaster,
       MessageBytes(12, StartSecondaryText("c", "/p.cfg", "host-9", 0)), "Bad message content"},
      {"an update with a 2049-byte VM id", Role::FromSlave,
       MessageBytes(13, UpdateText(0, "op", kSlave, {}, {{std::string(2049, 'v'), "zeb.fault.FileLocked"}})),
       "Bad VM id or fault type in message"},
      {"a terminate without owner", Role::FromMaster, MessageBytes(33, Str("c") + Str("/d.cfg")),
       "RemediationCommand lockOwner deserialization failed"},
      {"a terminate update without host", Role::FromSlave, MessageBytes(34, Str("1")), "Bad hostId in message"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh log for each case, since several expect the same line, such as "Bad message
      // content".
      NewLog();
      auto peer = Connect(c.role);
      peer->Write(c.bytes);
      EXPECT_TRUE(PeerSeesClose(*peer)) << log_->Text();
      EXPECT_TRUE(log_->WaitForText(c.line)) << log_->Text();
      // No marker is possible on a closed connection; the close and the line already show that the
      // message was handled.
      ExpectNothingReached();
   }
}

TEST_F(ExecutionMessages, MessagesFromAnUnexpectedPeerOrDuringElectionAreDroppedAndTheConnectionKept)
{
   struct Case {
      const char* name;
      Role role;
      // With -1 the state that goes with the role is kept; other values replace it.
      int32_t state;
      int32_t type;
      std::string text;
      std::string line;
   };
   // The texts are well formed, so a drop can be due to state or sender alone.
   const std::string command = FailoverCommandText("c", {{"/v1.cfg", false}});
   const std::string update = UpdateText(0, "op", kSlave, {}, {{"/v1.cfg", "zeb.fault.FileLocked"}});
   const std::string terminate = RemediationText("c", "/v1.cfg", kMaster, true);
   // The flag true directs this one to placement, where ExpectNothingReached would see it.
   const std::string terminated = RemediationUpdateText(true, kSlave, {"/v1.cfg"}, {});
   const std::string election = "Message is ignored because cluster is in election";
   // Just the common start of the drop lines, used for both sides; the cases that spell the line
   // out also check type, sender and reason.
   const std::string notMaster = "Dropping message of type ";
   // The empty terminate in Startup shows that the state is looked at before the text: it is
   // dropped with the election line and the connection stays, where a command without text closes
   // it once the state allows reading.
   const std::vector<Case> cases = {
      {"a command in Startup", Role::FromMaster, CLUSTER_STARTUP, 12, command, election},
      {"an update on an isolated master", Role::FromSlave, CLUSTER_ISOLATED_MASTER, 13, update, election},
      {"a bad terminate in Startup", Role::FromMaster, CLUSTER_STARTUP, 33, "", election},
      {"a terminate update on an isolated master", Role::FromSlave, CLUSTER_ISOLATED_MASTER, 34, terminated, election},
      {"a command on a master", Role::MasterConnectionOnMaster, -1, 12, command,
       "Dropping message of type 12 from host-s1 (127.0.0.1): not from the current master"},
      {"a command not from the master", Role::OtherOnSlave, -1, 12, command, notMaster},
      {"a command from a slave's connection", Role::SlaveConnectionOnSlave, -1, 12, command, notMaster},
      {"a terminate not from the master", Role::OtherOnSlave, -1, 33, terminate,
       "Dropping message of type 33 from host-s1 (127.0.0.1): not from the current master"},
      {"a terminate on a master", Role::FromSlave, -1, 33, terminate, notMaster},
      {"an update not from a slave", Role::OtherOnMaster, -1, 13, update,
       "Dropping message of type 13 from host-s1 (127.0.0.1): not from a current slave"},
      {"an update on a slave", Role::FromMaster, -1, 13, update, notMaster},
      {"a terminate update not from a slave", Role::OtherOnMaster, -1, 34, terminated,
       "Dropping message of type 34 from host-s1 (127.0.0.1): not from a current slave"},
      {"a terminate update on a slave", Role::SlaveConnectionOnSlave, -1, 34, terminated, notMaster},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      NewLog();
      auto peer = Connect(c.role);
      if (c.state >= 0) {
         manager_->SetClusterState(c.state);
      }
      peer->Write(MessageBytes(c.type, c.text));
      // This wait has to come before the marker, which changes the role and ends the election
      // state.
      ASSERT_TRUE(log_->WaitForText(c.line)) << log_->Text();
      // The marker came through the same connection.
      SendMarker(*peer);
      ExpectNothingReached();
   }
}

TEST_F(ExecutionMessages, AcceptedMessagesReachTheManagerAndPlacementWithTheSendersHostId)
{
   auto fromMaster = Connect(Role::FromMaster);
   // Three messages in one write, so they must also be told apart within one run of bytes.
   fromMaster->Write(MessageBytes(12, FailoverCommandText("c1", {{"/v1.cfg", true}, {"/v2.cfg", false}})) +
                     MessageBytes(12, StartSecondaryText("c2", "/p.cfg", "host-9", 443)) +
                     MessageBytes(33, RemediationText("c3", "/d.cfg", kMaster, false)));
   // Two and not three: the terminate does not pass through ExecuteCommand, which records the
   // other two.
   ASSERT_TRUE(manager_->executed.WaitFor(2));
   std::vector<Ref<Ivex::Execution::ExecutionCommand>> commands = manager_->Commands();
   ASSERT_EQ(2u, commands.size());
   std::vector<std::string> vmIds;
   commands[0]->GetVmIds(vmIds);
   commands[1]->GetVmIds(vmIds);
   EXPECT_EQ((std::vector<std::string>{"/v1.cfg", "/v2.cfg", "/p.cfg"}), vmIds);
   EXPECT_EQ(0, commands[0]->GetType().value());
   EXPECT_EQ(1, commands[1]->GetType().value());
   // The terminate behind them was read and kept the connection.
   SendMarker(*fromMaster);

   // Updates name their host by the connection, not by their text.
   auto fromSlave = Connect(Role::FromSlave);
   fromSlave->Write(
      MessageBytes(13, UpdateText(0, "c1-0", "host-other", {"/v1.cfg"}, {{"/v2.cfg", "zeb.fault.FileLocked"}})) +
      MessageBytes(13, UpdateText(1, "c2", "host-other", {"/p.cfg"}, {})) +
      MessageBytes(34, RemediationUpdateText(true, "host-other", {"/d.cfg"}, {{"/e.cfg", "pandl.fault.SystemError"}})));
   // The termination results come from the last of the three messages. Messages of one connection
   // are handled in order, so the two updates before it are done as well.
   ASSERT_TRUE(placement_->WaitForTerminateResults(1));
   std::vector<OvoTest::RecordingPlacement::FailedPlacement> failed = placement_->FailedPlacements();
   // The second update held a completion alone, so of the two just the first makes a report.
   ASSERT_EQ(1u, failed.size());
   EXPECT_EQ(0, static_cast<int32_t>(failed[0].type));
   EXPECT_EQ(kSlave, failed[0].hostId);
   EXPECT_EQ("c1-0", failed[0].opId);
   EXPECT_EQ((Ivex::Execution::ExecutionCommandUpdate::FailedVms{{"/v2.cfg", "zeb.fault.FileLocked"}}),
             failed[0].failed);
   std::vector<OvoTest::RecordingPlacement::TerminateResults> terminated = placement_->TerminateResultList();
   ASSERT_EQ(1u, terminated.size());
   EXPECT_EQ(kSlave, terminated[0].hostId);
   EXPECT_EQ((Ivex::Execution::ExecutionCommandUpdate::VmIdSet{"/d.cfg"}), terminated[0].completed);
   EXPECT_FALSE(connection_->IsClosed());
}

} // namespace
