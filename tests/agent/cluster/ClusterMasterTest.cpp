/*
 * Runs the master's slave registry against test connections on a hand-driven clock, and checks
 * three things: the record found for a host, the states reported for it, and the log lines
 * written. Most tests set a host list, bring a slave in with Admit or leave it queued with
 * Introduce, then run passes that register queued slaves, poll them and report changes. Order
 * matters throughout, because time moves when a test advances the clock and queued work waits for
 * the next pass. Two tests also drive the registry through its MasterRole interface, taking the
 * cluster lock around the methods that expect it.
 */
#include "agent/cluster/ClusterMaster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "agent/cluster/election/ElectionMsg.h"
#include "lattix/main/StringWriter.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClusterMasterHost.h"

namespace {

using Ivex::Cluster::ClusterSlave;
using Ivex::Cluster::SLAVE_DEAD;
using Ivex::Cluster::SLAVE_LIVE;
using Ivex::Cluster::SLAVE_OVO_UNREACHABLE;
using Lattix::Ref;
using Strings = std::vector<std::string>;

constexpr int32_t kConfirm = 1;

class SlaveRegistryTest : public OvoTest::RegistryFixture {};

TEST_F(SlaveRegistryTest, SecondAdmissionReportsTheOldRecordUnreachableBeforeTheNewOneLive)
{
   SetHosts({"host-m", "host-a"});
   auto first = Admit("host-a");
   // Holding this reference keeps the first record alive after the registry replaces it, so its
   // final state and its connection can still be inspected below.
   Ref<ClusterSlave> old = Slave("host-a");
   auto second = Introduce("host-a");
   // The reply count is read before the pass. Read afterwards, it might already include the reply
   // to that pass's poll, and the wait for one more would then hang on a reply that never comes.
   int replies = link_->Replies().Get();
   Pass();
   EXPECT_EQ(1u, CountOf("Slave host-a is already registered"));

   // The old record's changes come first: the one its MarkDead queues and the one the
   // registry adds for it.
   Strings reported = Reported("host-a");
   // The first Live is from the original admission and the last belongs to the new record. Whoever
   // keeps just the latest state per host therefore ends on Live; with the order reversed, a
   // connected slave would be left shown as unreachable.
   EXPECT_EQ((Strings{"Live", "OVOUnreachable", "OVOUnreachable", "Live"}), reported);
   EXPECT_EQ(SLAVE_OVO_UNREACHABLE, old->GetState());
   Ref<ClusterSlave> current = Slave("host-a");
   ASSERT_FALSE(current.IsNull());
   // Comparing addresses is sound here because the old record is still referenced, so its memory
   // cannot have been reused for the new one.
   EXPECT_NE(old.Get(), current.Get());
   // The admitting pass polled the new record once.
   if (current->IsHeartbeatPending()) {
      ASSERT_TRUE(link_->Replies().WaitFor(replies + 1));
   }
   EXPECT_TRUE(first->WaitForDead());
   EXPECT_TRUE(second->WaitForCount(kConfirm, 1));

   // The old connection carries the same peer name: its death and a late reply on it, as
   // the transport reports them, do not touch the record that replaced it.
   Ref<MsgConnection> oldConnection(old->GetConnection());
   EXPECT_TRUE(oldConnection->IsClosed());
   registry_.DeadSlaveCnx(oldConnection.Get());
   registry_.HandleHeartbeatReply(oldConnection.Get());
   EXPECT_EQ(1u, CountOf("Heartbeat message from non-slave"));
   for (int i = 0; i < 3; ++i) {
      clock_.Advance(kSecond);
      AnsweredPass(current);
   }
   EXPECT_EQ(SLAVE_LIVE, current->GetState());
   // One poll from the admitting pass plus three from the loop gives 4. A late reply credited to
   // the wrong record, or a replaced record, would upset this count.
   EXPECT_EQ(4, current->GetHeartbeatCount());
   EXPECT_EQ(reported, Reported("host-a"));
}

// An admitted slave's connection no longer counts among the accepted ones that
// have not been registered: newer peers from its address that never introduce
// themselves push out one another, never the slave.
TEST_F(SlaveRegistryTest, AnAdmittedSlavesConnectionIsLeftOutOfTheBoundOfUnregisteredOnes)
{
   // Restoring in a destructor covers the early return of a failed ASSERT too, so the small limit
   // cannot leak into later tests. Being declared first, it is destroyed after the other locals.
   struct Restore {
      ~Restore() { OvoTest::CommonTestApp::Get().Rewrite(""); }
   } restore;
   OvoTest::CommonTestApp::Get().Rewrite(
      "<ovo><maxPendingConnectionsPerAddress>2</maxPendingConnectionsPerAddress></ovo>");
   // The old link is destroyed before its successor is constructed; a single reset with the new
   // object would have both alive at once. The rebuild comes after the rewrite, so the new link
   // starts with the limit in place.
   link_.reset();
   link_.reset(new OvoTest::SlaveLink(registry_));
   SetHosts({"host-m", "host-a"});
   auto admitted = Admit("host-a");
   Ref<ClusterSlave> slave = Slave("host-a");
   ASSERT_FALSE(slave.IsNull());
   std::vector<std::shared_ptr<OvoTest::SlaveEnd>> idle;
   // With a limit of 2, the first two idle connections fit and the third pushes out the oldest,
   // idle[0]. If the admitted connection still counted, it would be the oldest of all and would be
   // dropped first.
   for (int i = 0; i < 3; ++i) {
      idle.push_back(link_->Connect());
   }
   // Four accepted connections are the admitted slave's and the three idle ones.
   ASSERT_FALSE(link_->WaitForAccepted(4).IsNull());
   EXPECT_TRUE(idle[0]->WaitForDead()) << "the oldest unregistered connection was left open";
   clock_.Advance(kSecond);
   AnsweredPass(slave);
   EXPECT_EQ(SLAVE_LIVE, slave->GetState());
   EXPECT_FALSE(slave->GetConnection()->IsClosed());
   EXPECT_EQ((Strings{"Live"}), Reported("host-a"));
}

TEST_F(SlaveRegistryTest, SlaveMessageReadBeforeAnElectionChangeIsDropped)
{
   SetHosts({"host-m", "host-a"});
   auto end = Introduce("host-a");
   // The id changes between queueing and processing: the slave was queued under 42, and the pass
   // compares that with 43.
   host_.electionId = 43;
   Pass();
   EXPECT_EQ(1u, CountOf("ElectionId mismatch 43 != 42"));
   EXPECT_TRUE(Slave("host-a").IsNull());
   EXPECT_TRUE(Reported("host-a").empty());
   // A dropped entry also leaves the queue, so later passes do not meet it again.
   EXPECT_EQ(0u, registry_.NewSlaveCount());
}

// The inventory takes no slave state for the master's own host.
TEST_F(SlaveRegistryTest, ANewSlaveNamingThisHostIsDroppedUnreported)
{
   SetHosts({"host-m", "host-a"});
   auto end = Introduce("host-m");
   Pass();
   EXPECT_EQ(1u, CountOf("New slave host-m is this host - dropped"));
   EXPECT_TRUE(Slave("host-m").IsNull());
   EXPECT_TRUE(Reported("host-m").empty());
   EXPECT_EQ(0u, registry_.NewSlaveCount());
}

TEST_F(SlaveRegistryTest, HostThatNeverConnectsIsMarkedDeadOnceAHostTimeoutIntoMastership)
{
   registry_.RestartNotPresentCheck(GetYoxClock()->GetMonotonicTimeMicros());
   auto end = Admit("host-a");
   Ref<ClusterSlave> present = Slave("host-a");
   // Nine seconds is one short of the ten-second host timeout, so host-b must still have no
   // record. Answering host-a's heartbeats on each pass keeps it Live, leaving host-b as the one
   // missing host.
   for (int i = 0; i < 9; ++i) {
      clock_.Advance(kSecond);
      AnsweredPass(present);
   }
   EXPECT_TRUE(Slave("host-b").IsNull());
   clock_.Advance(kSecond);
   AnsweredPass(present);
   Ref<ClusterSlave> absent = Slave("host-b");
   ASSERT_FALSE(absent.IsNull());
   // A record added for an absent host has no connection and zero for election id and connect
   // time, so code that walks the slaves must allow for a null connection.
   EXPECT_EQ(nullptr, absent->GetConnection());
   EXPECT_EQ(0, absent->GetElectionId());
   EXPECT_EQ(0, absent->GetConnectTime());
   EXPECT_EQ(SLAVE_OVO_UNREACHABLE, absent->GetState());
   EXPECT_EQ((Strings{"OVOUnreachable"}), Reported("host-b"));

   for (int i = 0; i < 20; ++i) {
      clock_.Advance(kSecond);
      AnsweredPass(present);
   }
   // Later scans age the same record from OVOUnreachable to Dead instead of adding another, and
   // the check itself runs once.
   EXPECT_EQ(absent.Get(), Slave("host-b").Get());
   EXPECT_EQ(1u, CountOf("Adding not-present slave host host-b"));
   EXPECT_EQ(1u, CountOf("Checking for not-present slave hosts"));
   EXPECT_EQ(SLAVE_DEAD, absent->GetState());
   EXPECT_EQ((Strings{"OVOUnreachable", "Dead"}), Reported("host-b"));
   EXPECT_EQ(1, end->Count(kConfirm));
   EXPECT_FALSE(registry_.AreAllHostsConnected());
}

TEST_F(SlaveRegistryTest, DeletedHostIsReportedRemovedAndItsConnectionClosed)
{
   auto end = Admit("host-a");
   // The outgoing list must be taken before SetHosts replaces it: a host counts as deleted when it
   // is in the old list and missing from the new one.
   Ref<Ivex::Cluster::ClusterHostList> before = HostList();
   SetHosts({"host-m", "host-b"});
   registry_.RemoveDeletedHosts(*HostList(), *before);
   EXPECT_EQ(1u, CountOf("Host host-a deleted"));
   EXPECT_EQ(1u, CountOf("Removing slave host-a with state Live"));
   EXPECT_TRUE(end->WaitForDead());
   EXPECT_TRUE(Slave("host-a").IsNull());
   // Removal and reporting are separate steps. The record is already gone from lookup here, yet
   // the removal is still reported, so the registry must remember it until this call.
   registry_.ReportSlaveStateChanges();
   EXPECT_EQ((Strings{"Live", "removed"}), Reported("host-a"));
   EXPECT_EQ(1u, CountOf("Reporting Slave host-a as removed"));
}

TEST_F(SlaveRegistryTest, ScanCountsReachableAndLiveSlaves)
{
   SetHosts({"host-m"});
   // Starting at -1 shows that the scan really writes the result, since an untouched variable
   // would not read 0.
   int32_t reachable = -1;
   registry_.ScanSlaves(reachable);
   EXPECT_EQ(0, reachable);
   // With no host in the list besides this one, there is nobody to wait for and the answer is
   // true.
   EXPECT_TRUE(registry_.AreAllHostsConnected());

   SetHosts({"host-m", "host-a", "host-b"});
   // Moving the start back ten seconds makes the host timeout already over, so host-b gets its
   // record without the clock being advanced.
   registry_.RestartNotPresentCheck(GetYoxClock()->GetMonotonicTimeMicros() - 10 * kSecond);
   auto end = Admit("host-a");
   EXPECT_EQ(2, Pass());  // host-a Live, host-b OVOUnreachable
   // An OVOUnreachable host is enough to make this false, but it is not counted as unhealthy.
   EXPECT_FALSE(registry_.AreAllHostsConnected());
   EXPECT_FALSE(registry_.HasUnhealthySlaves());

   std::map<std::string, Ref<ClusterSlave>> slaves;
   // Losing the master role hides the records without discarding them: the map stays empty and
   // lookup gives null, then both slaves are back once the role returns.
   host_.electionState = Ivex::Cluster::ELECTION_SLAVE;
   registry_.GetSlaves(slaves);
   EXPECT_TRUE(slaves.empty());
   EXPECT_TRUE(Slave("host-a").IsNull());
   EXPECT_EQ(1u, CountOf("FindSlave: I am not master"));
   host_.electionState = Ivex::Cluster::ELECTION_MASTER;
   registry_.GetSlaves(slaves);
   EXPECT_EQ(2u, slaves.size());
}

TEST_F(SlaveRegistryTest, StateLogNamesEverySlaveWithItsAddressAndSecondsConnected)
{
   SetHosts({"host-m", "host-a"});
   auto end = Admit("host-a");
   // No pass runs after this jump, so the unanswered time is never evaluated and the state stays
   // Live while the seconds shown grow to 600.
   clock_.Advance(600 * kSecond);
   registry_.LogSlaves();
   EXPECT_EQ(1u, CountOf("Slave: id=host-a state=Live ip=127.0.0.1 seconds-connected=600"));
}

// The registry as the cluster manager's main loop drives it.
TEST_F(SlaveRegistryTest, MasterRoleQueuesScansAndHandsBackEveryConnectionWhenMastershipEnds)
{
   Ivex::Cluster::MasterRole& role = registry_;
   auto end = link_->Connect();
   Ref<MsgConnection> accepted = link_->WaitForAccepted(1);
   ASSERT_FALSE(accepted.IsNull());
   Ref<Ivex::Cluster::ClusterHostInfo> entry;
   ASSERT_TRUE(HostList()->FindHost("host-a", entry));
   {
      // The methods ending in Locked are called with the cluster lock held. The braces release it
      // before ProcessNewSlaves and ScanSlaves, which are called without it.
      YoxMutex::ScopedLock lock(host_.GetClusterLock());
      EXPECT_FALSE(role.HasNewSlavesLocked());
      role.QueueNewSlaveLocked(accepted.Get(), entry, 42, GetYoxClock()->GetMonotonicTimeMicros(), true,
                               Ivex::Cluster::SlaveUuid{1, 2, 3});
      EXPECT_TRUE(role.HasNewSlavesLocked());
      // Connected, not yet admitted: a new slave's record, not a registered one.
      std::vector<Ref<ClusterSlave>> registered;
      std::vector<Ref<ClusterSlave>> connected;
      role.GetSlavesLocked(registered);
      role.GetNewSlavesLocked(connected);
      EXPECT_TRUE(registered.empty());
      ASSERT_EQ(1u, connected.size());
      EXPECT_EQ(accepted.Get(), connected[0]->GetConnection());
   }
   // This connection was queued by hand and not through Introduce, so the test names its peer
   // itself.
   accepted->SetPeerName("host-a");
   role.OnBecameMaster(GetYoxClock()->GetMonotonicTimeMicros() - 10 * kSecond);
   role.ProcessNewSlaves("host-m", HostList());
   {
      YoxMutex::ScopedLock lock(host_.GetClusterLock());
      std::vector<Ref<ClusterSlave>> registered;
      std::vector<Ref<ClusterSlave>> connected;
      role.GetSlavesLocked(registered);
      role.GetNewSlavesLocked(connected);
      EXPECT_TRUE(std::any_of(registered.begin(), registered.end(), [&](const Ref<ClusterSlave>& slave) {
         return slave->GetConnection() == accepted.Get();
      }));
      EXPECT_TRUE(connected.empty());
   }
   EXPECT_EQ(2, role.ScanSlaves(*HostList()));  // host-a Live, host-b never connected
   role.ReportSlaveStateChanges();
   EXPECT_TRUE(end->WaitForCount(kConfirm, 1));
   ASSERT_FALSE(Slave("host-a").IsNull());
   EXPECT_TRUE(Slave("host-a")->GetUuid().has_value());

   std::map<std::string, int32_t> states;
   {
      YoxMutex::ScopedLock lock(host_.GetClusterLock());
      // The map gets an entry for each slave host, but the result is 1, while the scan above
      // returned 2 for the same two hosts: here host-b's OVOUnreachable state does not add to it.
      EXPECT_EQ(1, role.GetSlaveStatesLocked(*HostList(), states));
   }
   EXPECT_EQ((std::map<std::string, int32_t>{{"host-a", SLAVE_LIVE}, {"host-b", SLAVE_OVO_UNREACHABLE}}), states);

   std::vector<Ref<MsgConnection>> toClose;
   {
      YoxMutex::ScopedLock lock(host_.GetClusterLock());
      // Both records go, but one connection comes back, because host-b never had one. The
      // references keep the connections alive for the caller once the lock is released.
      role.TakeAllSlavesLocked(toClose);
   }
   ASSERT_EQ(1u, toClose.size());
   EXPECT_EQ(accepted.Get(), toClose[0].Get());
   EXPECT_TRUE(Slave("host-a").IsNull());
   EXPECT_TRUE(Slave("host-b").IsNull());
}

// The master's part of the cluster manager's dump: the records one level in,
// the slaves not yet admitted after the registered ones.
TEST_F(SlaveRegistryTest, DumpShowsTheAddedHostsMarkThenTheSlavesThenTheNewSlaves)
{
   auto registered = Admit("host-a");
   auto waiting = Introduce("host-b");
   // No reply changes a record between its dump and the registry's.
   registered->answerHeartbeats = false;
   waiting->answerHeartbeats = false;
   auto dump = [&]() {
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      YoxMutex::ScopedLock lock(host_.GetClusterLock());
      registry_.DumpSlavesLocked(writer.Get(), "   ");
      return writer->GetString();
   };
   // Records are indented three spaces deeper than the dump that contains them, so this text can
   // be pasted straight into the expected output.
   auto record = [](const Ref<ClusterSlave>& slave) {
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      slave->DumpState(writer.Get(), "      ");
      return writer->GetString();
   };
   // Host-b has been introduced but no pass has run, so its record is taken from the queue, which
   // is kept apart from the registered slaves.
   std::vector<Ref<ClusterSlave>> queued;
   {
      YoxMutex::ScopedLock lock(host_.GetClusterLock());
      registry_.GetNewSlavesLocked(queued);
   }
   ASSERT_EQ(1u, queued.size());
   EXPECT_EQ("   addedAllHosts=false\n"
             "   Slaves (1):\n" +
                record(Slave("host-a")) +
                "   New slaves:\n" +
                record(queued[0]),
             dump());
   EXPECT_NE(std::string::npos, record(queued[0]).find("      Slave @ hostId=host-b ipAddr=127.0.0.1 port="));

   // A host timeout into mastership both are registered and the check ran.
   registry_.RestartNotPresentCheck(GetYoxClock()->GetMonotonicTimeMicros() - 10 * kSecond);
   Pass();
   const std::string text = dump();
   EXPECT_EQ(0u, text.find("   addedAllHosts=true\n   Slaves (2):\n")) << text;
   EXPECT_NE(std::string::npos, text.find(record(Slave("host-a")))) << text;
   EXPECT_NE(std::string::npos, text.find(record(Slave("host-b")))) << text;
   // The heading for new slaves is left out altogether when the queue is empty.
   EXPECT_EQ(std::string::npos, text.find("New slaves:")) << text;
}

TEST_F(SlaveRegistryTest, ChangedHostListRemovesDeletedHostsAndRenewsTheEntries)
{
   Ivex::Cluster::MasterRole& role = registry_;
   auto end = Admit("host-a");
   Ref<ClusterSlave> slave = Slave("host-a");
   Ref<Ivex::Cluster::ClusterHostList> oldList = HostList();
   // The name host-a stays, but the new list holds a new entry object for it. The slave's record
   // must survive and be switched to that entry, or it would go on using data from the replaced
   // list.
   SetHosts({"host-m", "host-a"});
   role.OnHostListChanged(HostList(), oldList, GetYoxClock()->GetMonotonicTimeMicros());
   Ref<Ivex::Cluster::ClusterHostInfo> renewed;
   ASSERT_TRUE(HostList()->FindHost("host-a", renewed));
   EXPECT_EQ(renewed.Get(), slave->GetHostInfo().Get());
   EXPECT_EQ(0u, CountOf("Host host-a deleted"));

   // The old list is captured again, so this second change is compared with the list just before
   // it and not with the first.
   oldList = HostList();
   SetHosts({"host-m", "host-b"});
   role.OnHostListChanged(HostList(), oldList, GetYoxClock()->GetMonotonicTimeMicros());
   EXPECT_TRUE(end->WaitForDead());
   EXPECT_TRUE(Slave("host-a").IsNull());
}

} // namespace
