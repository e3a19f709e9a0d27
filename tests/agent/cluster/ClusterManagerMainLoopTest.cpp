#include "agent/cluster/ClusterManagerImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/RemoteHost.h"
#include "agent/notifications/DumpStateChange.h"
#include "lattix/main/StringWriter.h"
#include "tests/agent/cluster/ClusterManagerTestSupport.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/PeerListener.h"
#include "tests/support/TestClock.h"
#include "tests/support/VirtualElectionNetwork.h"
#include "tests/support/WatchedLog.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterElection;
using Ivex::Cluster::ClusterManagerImpl;
using Ivex::Cluster::ClusterManagerParts;
using Lattix::Ref;

constexpr int64_t kSecond = 1000000;

// A started cluster manager (host-b, 127.0.0.2) whose election runs on a
// virtual network in test-clock time, ready as soon as the host agent counts
// as connected. Its master role is the test's, or its own slave registry.
class MainLoopFixture : public ManagerFixture<> {
protected:
   explicit MainLoopFixture(const std::vector<Host>& hosts, bool ownRegistry = false) : ManagerFixture(hosts)
   {
      CreateManager(ownRegistry);
      StartReady();
   }
};

class SingleHostMainLoop : public MainLoopFixture {
protected:
   SingleHostMainLoop() : MainLoopFixture({{"host-b", OvoTest::HostThumbprint(), "127.0.0.2"}}) {}
};

TEST_F(SingleHostMainLoop, ReportsEachElectionStateInTurnAndRunsTheMasterPass)
{
   const int64_t start = clock_.GetMonotonicTimeMicros();
   ASSERT_TRUE(network_.RunUntil(start + 16 * kSecond));
   ASSERT_TRUE(inventory_.WaitForClusterChange(3, 6)) << log_.Text();
   // The cluster states with the election states they came from, in order;
   // the first pass reports Uninitialized only when it ran before the election started.
   std::vector<std::pair<int32_t, int32_t>> reported = inventory_.ClusterChanges();
   if (!reported.empty() && reported.front() == std::make_pair(0, 0)) {
      reported.erase(reported.begin());
   }
   const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 1}, {1, 5}, {3, 6}};
   EXPECT_EQ(expected, reported);
   EXPECT_TRUE(masterRole_.WaitFor([&]() { return masterRole_.becameMaster.size() == 1 && masterRole_.scans > 0; }));
   EXPECT_NE(std::string::npos, log_.Text().find("Am now master"));
   EXPECT_NE(std::string::npos, log_.Text().find("Transitioned from election state Candidate to Master"));
   EXPECT_EQ(Ivex::Cluster::ELECTION_MASTER, manager_->GetElectionState());
   EXPECT_EQ(manager_->GetElection()->GetElectionId(), manager_->GetElectionId());
}

// host-b wins over host-a (smaller id, silent), and its own registry keeps the
// slaves that introduce themselves.
class MasterMainLoop : public MainLoopFixture {
protected:
   MasterMainLoop()
      : MainLoopFixture({{"host-a", OvoTest::HostThumbprint(), "127.0.0.1"},
                         {"host-b", OvoTest::HostThumbprint(), "127.0.0.2"}},
                        true)
   {
   }
};

TEST_F(MasterMainLoop, AdmitsAnIntroducedSlaveReportsItLiveConfirmsItAndHeartbeatsIt)
{
   ASSERT_TRUE(network_.RunUntil(clock_.GetMonotonicTimeMicros() + 16 * kSecond));
   ASSERT_TRUE(inventory_.WaitForClusterChange(3, 6)) << log_.Text();
   manager_->Listen();
   OvoTest::RawPeer slave(manager_->GetListenPort(), true);
   slave.Write(SlaveMessage("host-a"));
   // Reported before the confirm is sent.
   ASSERT_TRUE(inventory_.WaitFor([&]() { return !inventory_.slaveChanges.empty(); })) << log_.Text();
   EXPECT_EQ(std::make_pair(std::string("host-a"), std::optional<int32_t>(Ivex::Cluster::SLAVE_LIVE)),
             inventory_.SlaveChanges().front());
   EXPECT_EQ(MessageBytes(1, ""), slave.ReadExactly(8));
   // The next pass, a poll interval on, polls the record: the clock moves once
   // the main loop waits for it, its only timed wait here.
   ASSERT_TRUE(WaitUntil([&]() { return clock_.WaitingCount() == 1; }));
   clock_.Advance(kSecond);
   EXPECT_EQ(MessageBytes(3, ""), slave.ReadExactly(8));
   EXPECT_NE(std::string::npos, log_.Text().find("ClusterManagerImpl::AddSlave: Adding slave @ host-a"));
}

// The master's state in the dump: how long it is master, whether the hosts
// that never connected were added, its slaves one level in; then, after the
// election's and persistence's sections, the ping service's.
TEST_F(MasterMainLoop, TheDumpShowsTheMasterWithItsSlavesAndThePingService)
{
   ASSERT_TRUE(network_.RunUntil(clock_.GetMonotonicTimeMicros() + 16 * kSecond));
   ASSERT_TRUE(inventory_.WaitForClusterChange(3, 6)) << log_.Text();
   manager_->Listen();
   OvoTest::RawPeer slave(manager_->GetListenPort(), true);
   slave.Write(SlaveMessage("host-a"));
   EXPECT_EQ(MessageBytes(1, ""), slave.ReadExactly(8));
   ASSERT_TRUE(WaitUntil([&]() { return clock_.WaitingCount() == 1; }));
   Ref<Ivex::Cluster::RemoteHost> found;
   ASSERT_TRUE(manager_->FindSlave("host-a", found));
   Ref<Lattix::StringWriter> record = Lattix::CreateStringWriter();
   static_cast<Ivex::Cluster::ClusterSlave*>(found.Get())->DumpState(record.Get(), "      ");

   Ref<Lattix::StringWriter> text = Lattix::CreateStringWriter();
   Ref<Ivex::Notifications::DumpStateChange> change(new Ivex::Notifications::DumpStateChange);
   change->writer = text.Get();
   Ref<Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>> notification(
      new Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>(change));
   manager_->Handle(notification.Get());
   const std::string dump = text->GetString();

   const size_t master = dump.find("\n   Master for ");
   ASSERT_NE(std::string::npos, master) << dump;
   const size_t seconds = dump.find(" seconds\n", master);
   ASSERT_NE(std::string::npos, seconds) << dump;
   const size_t after = seconds + std::strlen(" seconds\n");
   const size_t datastores = dump.find("   Datastores (0):\n", after);
   ASSERT_NE(std::string::npos, datastores) << dump;
   EXPECT_EQ("   addedAllHosts=false\n   Slaves (1):\n" + record->GetString(), dump.substr(after, datastores - after));
   const size_t persistence = dump.find("   ClusterPersistence:\n");
   const size_t ping = dump.find("   ClusterPing:\n       ipv4Pending=");
   const size_t transport = dump.find("   MsgLib:\n");
   ASSERT_NE(std::string::npos, ping) << dump;
   EXPECT_LT(persistence, ping) << dump;
   EXPECT_LT(ping, transport) << dump;
}

// host-c wins the election.
class SlaveMainLoop : public WithMasterPeer<MainLoopFixture> {
protected:
   ~SlaveMainLoop() override
   {
      network_.Shutdown();
      StopRefusing();
   }

   using ClusterHostList = Ivex::Cluster::ClusterHostList;

   // Later connects fail at once: the listener presents a certificate the
   // slave refuses.
   void RefuseConnections()
   {
      refuser_ = std::thread([this]() {
         while (!stopRefusing_.load()) {
            try {
               listener_.Accept("self");
            } catch (const Lattix::Exception&) {
            }
         }
      });
   }
   // Closing the listener also ends a connect that waits in its handshake.
   void StopRefusing()
   {
      stopRefusing_.store(true);
      listener_.Close();
      if (refuser_.joinable()) {
         refuser_.join();
      }
   }

   std::thread refuser_;
   std::atomic<bool> stopRefusing_{false};
};

TEST_F(SlaveMainLoop, ReportsSlaveOnlyAfterTheConfirmAndStartupWhenTheMasterGoes)
{
   std::unique_ptr<OvoTest::AcceptedPeer> master = AcceptSlave();
   ASSERT_TRUE(master) << log_.Text();
   ASSERT_EQ(8u + 32 + 6, master->ReadExactly(8 + 32 + 6).size());
   ASSERT_TRUE(log_.WaitForText("curState 4 lastState 3")) << log_.Text();
   for (const auto& change : inventory_.ClusterChanges()) {
      EXPECT_NE(2, change.first);
   }

   master->Write(MessageBytes(1, ""));
   ASSERT_TRUE(inventory_.WaitForClusterChange(2, 4)) << log_.Text();
   Ref<Ivex::Cluster::MasterConnection> record;
   manager_->GetMaster(record);
   ASSERT_TRUE(record);
   EXPECT_EQ("host-c", record->GetHostId());
   EXPECT_EQ(0u, masterRole_.becameMaster.size());

   // The master's connection closes; connecting again fails.
   RefuseConnections();
   size_t reported = inventory_.ClusterChanges().size();
   master->Close();
   // The election sees the flag only when its read ends: the clock may run on
   // once the dead connection has reached it. That is logged just before the
   // flag goes up; an election already out of Slave needs the flag no more.
   ASSERT_TRUE(log_.WaitForText("MasterShutdown")) << log_.Text();
   ClusterElection* election = manager_->GetElection();
   ASSERT_TRUE(WaitUntil([election]() {
      return election->IsMasterDead() || election->GetState() != Ivex::Cluster::ELECTION_SLAVE;
   })) << log_.Text();
   network_.AllowUntil(clock_.GetMonotonicTimeMicros() + 2 * kSecond);
   ASSERT_TRUE(inventory_.WaitFor([&]() {
      return inventory_.clusterChanges.size() > reported &&
             inventory_.clusterChanges[reported] == std::make_pair(1, 1);
   })) << log_.Text();
   EXPECT_TRUE(WaitUntil([&]() {
      Ref<Ivex::Cluster::MasterConnection> none;
      manager_->GetMaster(none);
      return !none;
   }));
}

} // namespace
