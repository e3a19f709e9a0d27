#include "agent/cluster/RemoteHost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "agent/interfaces/Msg.h"
#include "common/YoxClock.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StringWriter.h"
#include "lattix/system/DateTime.h"
#include "tests/support/TestClusterMasterHost.h"

namespace {

using Ivex::Cluster::ClusterSlave;
using Ivex::Cluster::SLAVE_DEAD;
using Ivex::Cluster::SLAVE_LIVE;
using Ivex::Cluster::SLAVE_OVO_UNREACHABLE;
using Ivex::Cluster::SLAVE_PARTITIONED;
using Lattix::Ref;
using Strings = std::vector<std::string>;

constexpr int32_t kHeartbeat = 3;
constexpr int32_t kTimestamp = 4;
const char* const kDatastore = "/ulmo/volumes/ds1";

class SlaveLiveness : public OvoTest::RegistryFixture {
protected:
   // host-a admitted, with or without a heartbeat datastore.
   void AdmitHostA(bool withDatastore)
   {
      // Only host-a, so no record for a host that never connected joins in.
      SetHosts({"host-m", "host-a"}, withDatastore ? Strings{kDatastore} : Strings{});
      end_ = Admit("host-a");
      slave_ = Slave("host-a");
      ASSERT_FALSE(slave_.IsNull());
   }

   // One second later, one pass; with answers, waits for the reply the pass asked for.
   void Second(int count = 1)
   {
      for (int i = 0; i < count; ++i) {
         clock_.Advance(kSecond);
         if (end_->answerHeartbeats.load()) {
            AnsweredPass(slave_);
         } else {
            Pass();
         }
      }
   }

   std::shared_ptr<OvoTest::SlaveEnd> end_;
   Ref<ClusterSlave> slave_;
};

TEST_F(SlaveLiveness, AnsweredSlaveGetsOneHeartbeatPerPassAndATimestampEvery600Seconds)
{
   AdmitHostA(true);
   int64_t step = 10 * kSecond;
   for (int pass = 1; pass <= 62; ++pass) {
      clock_.Advance(step);
      Pass();
      ASSERT_TRUE(end_->WaitForCount(kHeartbeat, pass)) << pass;
      ASSERT_TRUE(link_->Replies().WaitFor(pass)) << pass;
      EXPECT_EQ(pass, end_->Count(kHeartbeat));
      // The first pass sends one; the next goes once 600 s have passed since it.
      int timestamps = pass < 62 ? 1 : 2;
      ASSERT_TRUE(end_->WaitForCount(kTimestamp, timestamps));
      EXPECT_EQ(timestamps, end_->Count(kTimestamp)) << pass;
   }
   EXPECT_EQ(SLAVE_LIVE, slave_->GetState());
   EXPECT_EQ(62, slave_->GetHeartbeatCount());
   EXPECT_TRUE(slave_->GetWatchedDatastores().empty());
   EXPECT_TRUE(host_.TakeDatastoreCalls().empty());

   std::string payload = end_->Payloads(kTimestamp).back();
   ASSERT_EQ(8u, payload.size());
   int64_t sent = 0;
   std::memcpy(&sent, payload.data(), sizeof(sent));
   EXPECT_EQ(Lattix::System::DateTime(GetYoxClock()->GetUtcTimeMicros(), true).ToMicros(), sent);
   EXPECT_EQ((Strings{"Live"}), Reported("host-a"));
   EXPECT_EQ(1u, CountOf("Heartbeat 60 from Slave @ host-a"));
}

// What a slave that stops answering goes through, second by second from admission.
struct SilenceCase {
   const char* name;
   bool datastore;
   int64_t icmpPingTimeout;
   int unreachableAt;  // 0: never
   int pingsStopAt;
   int deadAt;
   Strings reported;
};

void PrintTo(const SilenceCase& c, std::ostream* out)
{
   *out << c.name;
}

class SilentSlave : public SlaveLiveness, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentSlave, MovesThroughTheStagesAtTheirTimes)
{
   const SilenceCase& c = GetParam();
   host_.settings.icmpPingTimeout = c.icmpPingTimeout;
   AdmitHostA(c.datastore);
   end_->answerHeartbeats = false;
   PingsSent();
   for (int second = 1; second <= c.deadAt; ++second) {
      Second();
      int32_t expected = second >= c.deadAt                                 ? SLAVE_DEAD
                         : c.unreachableAt != 0 && second >= c.unreachableAt ? SLAVE_OVO_UNREACHABLE
                                                                              : SLAVE_LIVE;
      ASSERT_EQ(expected, slave_->GetState()) << second;
      if (second == 1) {
         ASSERT_TRUE(end_->WaitForCount(kHeartbeat, 1));
      }
      if (second == 4) {
         // Checking starts while the heartbeat is pending for more than 3 s.
         EXPECT_EQ(c.datastore, slave_->IsCheckingDatastores());
      }
      size_t pings = PingsSent();
      if (c.unreachableAt != 0 && second > c.unreachableAt && second < c.pingsStopAt) {
         EXPECT_EQ(1u, pings) << "one echo a second while unreachable, at " << second;
      }
   }
   EXPECT_EQ(1, end_->Count(kHeartbeat));
   EXPECT_EQ(c.reported, Reported("host-a"));
   EXPECT_EQ(c.datastore && c.icmpPingTimeout != 0, slave_->IsCheckingDatastores());

   // Dead: pinged every 10 s.
   for (int i = 0; i < 3; ++i) {
      clock_.Advance(10 * kSecond);
      Pass();
      EXPECT_EQ(1u, PingsSent());
   }
   EXPECT_EQ(SLAVE_DEAD, slave_->GetState());
}

INSTANTIATE_TEST_SUITE_P(
   Liveness, SilentSlave,
   ::testing::Values(
      // Unreachable once silent over 10 s; 5 s of unanswered pings and no datastore: Dead.
      SilenceCase{"NoDatastore", false, 5 * 1000000, 11, 17, 17, {"Live", "OVOUnreachable", "Dead"}},
      // With datastore checking the ping stage ends without a verdict; Dead 15 s after
      // checking began at 4 s.
      SilenceCase{"DatastoreWait", true, 5 * 1000000, 11, 17, 20, {"Live", "OVOUnreachable", "Dead"}},
      // No ICMP stage: Dead at once and datastore checking stops.
      SilenceCase{"NoIcmpStage", true, 0, 0, 0, 11, {"Live", "Dead"}}),
   [](const ::testing::TestParamInfo<SilenceCase>& info) { return info.param.name; });

TEST_F(SlaveLiveness, NoIcmpStageStopsTheDatastoreChecksItStarted)
{
   host_.settings.icmpPingTimeout = 0;
   AdmitHostA(true);
   end_->answerHeartbeats = false;
   Second(11);
   EXPECT_EQ(SLAVE_DEAD, slave_->GetState());
   EXPECT_EQ((Strings{"start /ulmo/volumes/ds1", "stop /ulmo/volumes/ds1"}), host_.TakeDatastoreCalls());
   EXPECT_EQ(1u, CountOf("Marking slave host-a as dead"));
}

TEST_F(SlaveLiveness, DeadSlaveAnsweringItsPingBecomesUnreachableAndIsPingedEverySecond)
{
   AdmitHostA(false);
   end_->answerHeartbeats = false;
   Second(17);
   ASSERT_EQ(SLAVE_DEAD, slave_->GetState());
   PingsSent();

   clock_.Advance(10 * kSecond);
   std::vector<OvoTest::FakePingSockets::Sent> sent = sockets_.TakeSent();
   ASSERT_EQ(1u, sent.size());
   ASSERT_TRUE(sockets_.Deliver(sent[0].socket, OvoTest::FakePingSockets::Ipv4ReplyTo(sent[0].message)));
   Pass();
   EXPECT_EQ(SLAVE_OVO_UNREACHABLE, slave_->GetState());
   EXPECT_TRUE(slave_->IsPinging());
   EXPECT_EQ(1u, CountOf("Dead slave host-a responded to icmp ping - going to OVOUnreachable"));

   // The next pass pings at the partition interval again.
   Second();
   EXPECT_EQ(1u, CountOf("Beginning ICMP pings every 1000000 microseconds to host-a") - 1);
   PingsSent();
   for (int i = 0; i < 3; ++i) {
      Second();
      EXPECT_EQ(1u, PingsSent());
   }
   EXPECT_EQ((Strings{"Live", "OVOUnreachable", "Dead", "OVOUnreachable"}), Reported("host-a"));
}

TEST_F(SlaveLiveness, DeadSlaveWhoseDiskHeartbeatChangesBecomesPartitioned)
{
   AdmitHostA(true);
   end_->answerHeartbeats = false;
   Second(20);
   ASSERT_EQ(SLAVE_DEAD, slave_->GetState());
   host_.TakeDatastoreCalls();

   Second();
   EXPECT_EQ(SLAVE_DEAD, slave_->GetState());
   slave_->NoteDiskHeartbeat();
   Second();
   EXPECT_EQ(SLAVE_PARTITIONED, slave_->GetState());
   // The checks start over.
   EXPECT_EQ((Strings{"stop /ulmo/volumes/ds1", "start /ulmo/volumes/ds1"}), host_.TakeDatastoreCalls());
   EXPECT_TRUE(slave_->IsCheckingDatastores());
   EXPECT_EQ((Strings{"Live", "OVOUnreachable", "Dead", "Partitioned"}), Reported("host-a"));
   EXPECT_TRUE(registry_.HasUnhealthySlaves());
}

TEST_F(SlaveLiveness, ADeadConnectionMakesTheSlaveUnreachableAtTheNextPass)
{
   AdmitHostA(false);
   end_->connection_->Close();
   ASSERT_TRUE(link_->MasterDeaths().WaitFor(1));
   EXPECT_EQ(SLAVE_LIVE, slave_->GetState());
   Second();
   EXPECT_EQ(SLAVE_OVO_UNREACHABLE, slave_->GetState());
   EXPECT_EQ(1u, CountOf("Dead connection for slave @ host-a"));
}

TEST_F(SlaveLiveness, SendWithoutConnectionThrowsNotInitialized)
{
   Ref<Ivex::Cluster::ClusterHostInfo> entry;
   ASSERT_TRUE(HostList()->FindHost("host-b", entry));
   Ref<ClusterSlave> slave(new ClusterSlave(registry_, 1, nullptr, entry.Get(), 0, 0, std::nullopt));
   EXPECT_THROW(slave->Send(Ref<MsgLib::Msg>(new MsgLib::Msg(0, 1))), Lattix::NotInitializedException);
   EXPECT_EQ(1u, CountOf("Error Not initialized sending message to slave @ host-b"));
}

TEST_F(SlaveLiveness, DumpShowsTheStageOfTheRecord)
{
   AdmitHostA(false);
   Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   slave_->DumpState(writer.Get(), "  ");
   std::string live = writer->GetString();
   EXPECT_NE(std::string::npos, live.find("  Slave @ hostId=host-a ipAddr=127.0.0.1 port=")) << live;
   EXPECT_NE(std::string::npos, live.find("\n     state=Live electionId=42\n")) << live;
   EXPECT_NE(std::string::npos, live.find("     netHeartbeat: timeSinceLastReply=0 pending=")) << live;

   end_->answerHeartbeats = false;
   Second(11);
   writer = Lattix::CreateStringWriter();
   slave_->DumpState(writer.Get(), "");
   EXPECT_NE(std::string::npos, writer->GetString().find("   state=OVOUnreachable electionId=42\n   icmpPing: "))
      << writer->GetString();
}

TEST_F(SlaveLiveness, DumpOfALiveSlaveWithAUuidShowsItsUuidLine)
{
   Ref<Ivex::Cluster::ClusterHostInfo> entry;
   ASSERT_TRUE(HostList()->FindHost("host-b", entry));
   Ivex::Cluster::SlaveUuid uuid{};
   uuid[10] = 0x0a;
   uuid[15] = 0x0f;
   Ref<ClusterSlave> slave(new ClusterSlave(registry_, 1, nullptr, entry.Get(), 0, 0, uuid));
   Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   slave->DumpState(writer.Get(), "");
   EXPECT_NE(std::string::npos, writer->GetString().find("   HostUUID: timestamp ")) << writer->GetString();
   EXPECT_NE(std::string::npos, writer->GetString().find(" mac 0a:00:00:00:00:0f\n")) << writer->GetString();
}

TEST_F(SlaveLiveness, DeadSlaveSilentOnTheDatastoresIsCheckedFor3600Seconds)
{
   AdmitHostA(true);
   end_->answerHeartbeats = false;
   Second(20);
   ASSERT_EQ(SLAVE_DEAD, slave_->GetState());
   for (int i = 0; i < 360; ++i) {
      clock_.Advance(10 * kSecond);
      Pass();
      ASSERT_TRUE(slave_->IsCheckingDatastores()) << i;
   }
   Second();
   EXPECT_FALSE(slave_->IsCheckingDatastores());
   EXPECT_EQ(1u, CountOf("No heartbeat for host-a for 3600 seconds - stop checking for partition"));
   EXPECT_EQ(SLAVE_DEAD, slave_->GetState());
}

TEST_F(SlaveLiveness, RefusedDatastoreIsAskedForAgainOnLaterPasses)
{
   AdmitHostA(true);
   end_->answerHeartbeats = false;
   host_.refuseDatastores = true;
   Second(4);
   EXPECT_TRUE(slave_->IsCheckingDatastores());
   EXPECT_TRUE(slave_->GetWatchedDatastores().empty());
   EXPECT_LE(1u, CountOf("sub=Cluster] Failed"));
   host_.refuseDatastores = false;
   host_.TakeDatastoreCalls();
   Second();
   EXPECT_EQ((Strings{"start /ulmo/volumes/ds1"}), host_.TakeDatastoreCalls());
   EXPECT_EQ(1u, slave_->GetWatchedDatastores().size());
}

// A changed host entry while datastore checking runs.
TEST_F(SlaveLiveness, NewHostEntryRestartsOrAdjustsTheDatastoreChecks)
{
   struct Case {
      const char* name;
      Strings macs;
      Strings datastores;
      Strings calls;
   };
   const Case cases[] = {
      {"lost mac", {"00:50:56:00:00:ff"}, {kDatastore}, {"stop /ulmo/volumes/ds1", "start /ulmo/volumes/ds1"}},
      {"same macs", {"00:50:56:00:00:0a"}, {"/ulmo/volumes/ds2"},
       {"start /ulmo/volumes/ds2", "stop /ulmo/volumes/ds1"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      AdmitHostA(true);
      end_->answerHeartbeats = false;
      Second(4);
      ASSERT_TRUE(slave_->IsCheckingDatastores());
      host_.TakeDatastoreCalls();
      Ref<Ivex::HostInfo> info = OvoTest::MakeHostInfo("host-a", OvoTest::HostThumbprint(), {"10.0.0.2"}, c.macs);
      for (const std::string& datastore : c.datastores) {
         info->GetHeartbeatDatastore()->Append(datastore);
      }
      Ref<Ivex::Cluster::ClusterHostInfo> entry(
         new Ivex::Cluster::ClusterHostInfo(info.Get(), slave_->GetHostInfo()->GetAddresses()));
      slave_->SetHostInfo(entry.Get());
      EXPECT_EQ(c.calls, host_.TakeDatastoreCalls());
      EXPECT_EQ(std::set<std::string>(c.datastores.begin(), c.datastores.end()), slave_->GetWatchedDatastores());
      EXPECT_EQ(entry.Get(), slave_->GetHostInfo().Get());
   }
   EXPECT_EQ(1u, CountOf("Mac 00:50:56:00:00:0a not present in new mac list"));
}

// The values the records run on, as the configuration gives them.
TEST(SlaveLivenessSettingsTest, ReadsTheKeysInMicroseconds)
{
   struct Case {
      std::string config;
      int64_t hostTimeout;
      int64_t completion;
      int64_t icmpPingTimeout;
      int64_t stateLogIntervalUS;
   };
   const Case cases[] = {
      {"", 10000000, 15000000, 5000000, 600000000},
      {"<ovo><hostTimeout>20</hostTimeout><datastoreHeartbeatCheckInterval>20</datastoreHeartbeatCheckInterval>"
       "<datastoreHeartbeatCheckCompletionTime>7</datastoreHeartbeatCheckCompletionTime>"
       "<icmpPingTimeout>0</icmpPingTimeout><stateLogIntervalUS>2</stateLogIntervalUS></ovo>",
       20000000, 27000000, 0, 2000000},
   };
   OvoTest::StartPeerTransportApp();
   for (const Case& c : cases) {
      OvoTest::CommonTestApp::Get().Rewrite(c.config);
      Ivex::Cluster::SlaveLivenessSettings settings = Ivex::Cluster::SlaveLivenessSettings::Read();
      EXPECT_EQ(c.hostTimeout, settings.hostTimeout) << c.config;
      EXPECT_EQ(c.completion, settings.datastoreHeartbeatCheckCompletionTime) << c.config;
      EXPECT_EQ(c.icmpPingTimeout, settings.icmpPingTimeout) << c.config;
      EXPECT_EQ(c.stateLogIntervalUS, settings.stateLogIntervalUS) << c.config;
   }
   OvoTest::CommonTestApp::Get().Rewrite("");
}

} // namespace
