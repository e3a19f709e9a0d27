#include "agent/cluster/ClusterManagerImpl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/agent/cluster/ClusterManagerDatastoreTestSupport.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterDatastore;
using Lattix::Ref;

const char kCountChange[] = "New datastore count";

// Its main loop passes as the test clock moves.
class ClusterManagerDatastores : public DatastoreManagerFixture {};

TEST_F(ClusterManagerDatastores, LocalChangesKeepTheAccessibleCountAndTellTheElectionOncePerNotification)
{
   struct Step {
      const char* name;
      std::vector<DsRecord> records;
      bool complete;
      int32_t count;
      // OnDatastoreCountChange calls the notification makes.
      size_t calls;
      std::vector<std::string> held;
      std::vector<std::string> notHeld;
   };
   const Step steps[] = {
      {"a complete list", {{"ds1", 2, true, ""}, {"ds2", 2, false, ""}}, true, 1, 1, {"ds1", "ds2"}, {}},
      {"becomes accessible", {{"ds2", 9, true, ""}}, false, 2, 1, {}, {}},
      {"accessibility unchanged", {{"ds2", 9, true, ""}}, false, 2, 0, {}, {}},
      {"a lock change that names the accessibility", {{"ds1", 3, false, ""}}, false, 1, 1, {}, {}},
      {"a change without accessibility", {{"ds1", 9, std::nullopt, ""}}, false, 1, 0, {}, {}},
      {"an addition without accessibility counts as inaccessible", {{"ds3", 2, std::nullopt, ""}}, false, 1, 1,
       {"ds3"}, {}},
      {"an addition of a held datastore", {{"ds1", 2, true, ""}}, false, 2, 1, {}, {}},
      {"the same addition again", {{"ds1", 2, true, ""}}, false, 2, 1, {}, {}},
      {"an addition that finds a counted datastore inaccessible", {{"ds1", 2, false, ""}}, false, 1, 1, {}, {}},
      {"accessible once more", {{"ds1", 9, true, ""}}, false, 2, 1, {}, {}},
      {"removed", {{"ds2", 1, std::nullopt, ""}}, false, 1, 1, {}, {"ds2"}},
      {"disabled", {{"ds3", 5, std::nullopt, ""}}, false, 1, 1, {}, {"ds3"}},
      {"a slave's datastore on a host that is not master", {{"ds4", 2, true, "host-a"}}, false, 1, 0, {},
       {"ds4"}},
      {"two local changes in one notification", {{"ds4", 2, true, ""}, {"ds1", 9, false, ""}}, false, 1, 1,
       {"ds4"}, {}},
      {"a complete list drops what it omits", {{"ds1", 2, true, ""}}, true, 1, 1, {"ds1"}, {"ds4"}},
      {"an unknown datastore removed", {{"ds9", 0, std::nullopt, ""}}, false, 1, 1, {"ds1"}, {}},
      {"an empty complete list", {}, true, 0, 1, {}, {"ds1"}},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      const size_t callsBefore = Occurrences(log_.Text(), kCountChange);
      Process(MakeDsNotification(step.records, step.complete));
      EXPECT_EQ(step.count, manager_->GetLocalAccessibleDatastoreCount());
      EXPECT_EQ(step.calls, Occurrences(log_.Text(), kCountChange) - callsBefore);
      for (const std::string& name : step.held) {
         EXPECT_TRUE(Holds(name)) << name;
      }
      for (const std::string& name : step.notHeld) {
         EXPECT_FALSE(Holds(name)) << name;
      }
   }
   EXPECT_NE(std::string::npos,
             log_.Text().find("Local accessibility of DS /ulmo/volumes/ds2 has not changed. Hence, not updating host "
                              "goodness. Count of locally accessible datastores = 2."));
   EXPECT_NE(std::string::npos, log_.Text().find("Add datastore change for /ulmo/volumes/ds3 doesn't have "
                                                 "accessibility property set - defaulting to inaccessible"));
   EXPECT_NE(std::string::npos, log_.Text().find("Ignoring remote datastore when !master"));
   EXPECT_NE(std::string::npos, log_.Text().find("Deleting old datastore /ulmo/volumes/ds4"));
   EXPECT_NE(std::string::npos,
             log_.Text().find("Invoke DatastoreUnlockedLocally for removal notification path=/ulmo/volumes/ds9"));
}

// The election takes its goodness from the manager's count, and from the
// inventory's only while that count is 0.
TEST_F(ClusterManagerDatastores, TheElectionsGoodnessFollowsTheCount)
{
   Process(MakeDsNotification({{"ds1", 2, true, ""}, {"ds2", 2, true, ""}, {"ds3", 2, false, ""}}, true));
   EXPECT_NE(std::string::npos, log_.Text().find("New datastore count 2"));
   EXPECT_EQ(0u, manager_->GetElection()->GetFlags() & Ivex::Cluster::GoodnessNotDetermined);
   Process(MakeDsNotification({{"ds1", 1, std::nullopt, ""}, {"ds2", 9, false, ""}}, false));
   EXPECT_NE(std::string::npos, log_.Text().find("New datastore count 0"));
   EXPECT_NE(std::string::npos, log_.Text().find("CM reports no locally accessible datastores. IM reports 1 locally "
                                                 "accessible datastores."));
}

// At every change of the election state only the datastores mounted here
// stay, they forget the slaves that mount them, and no slave's heartbeats are
// read on them any more.
TEST_F(ClusterManagerDatastores, AChangeOfRoleKeepsOnlyTheLocalDatastoresAndForgetsTheSlaves)
{
   SlaveRecords records;
   Ref<Ivex::Cluster::ClusterSlave> slave = records.Make("host-a", "127.0.0.3");
   masterRole_.SetSlave("host-a", slave);
   Process(MakeDsNotification({{"ds1", 2, true, ""}}, true));
   BecomeMaster();
   // ds1 mounted here and by host-a, r1 by host-a only.
   Process(MakeDsNotification({{"ds1", 2, true, "host-a"}, {"r1", 2, true, "host-a"}}, false));
   ASSERT_TRUE(Holds("r1"));
   Ref<ClusterDatastore> ds1;
   ASSERT_TRUE(manager_->GetDatastore("/ulmo/volumes/ds1", ds1));
   EXPECT_EQ(1, ds1->GetMountHostCount());
   services_.SetAnswer("StartSlaveHeartbeatCheck", 1);
   OnMainLoop([&]() { EXPECT_TRUE(manager_->StartHBDatastoreChecking("/ulmo/volumes/ds1", slave.Get())); });
   ASSERT_TRUE(PassUntil([&]() { return Calls("ds1", "CheckSlaveHeartbeats") > 0; }));

   const size_t forgotten = Calls("ds1", "ReleaseForRemoval");
   manager_->QueueElectionChange(0, Ivex::Cluster::ELECTION_STARTUP, nullptr);
   ASSERT_TRUE(PassUntil([&]() {
      return Occurrences(log_.Text(), "Transitioned from election state Master to Startup") > 0;
   })) << log_.Text();
   EXPECT_FALSE(Holds("r1"));
   ASSERT_TRUE(Holds("ds1"));
   EXPECT_EQ(0, ds1->GetMountHostCount());
   EXPECT_EQ(forgotten + 1, Calls("ds1", "ReleaseForRemoval"));
   EXPECT_EQ(1u, Calls("r1", "ReleaseForRemoval"));

   // Master again: ds1's check went with the role.
   manager_->QueueElectionChange(2, Ivex::Cluster::ELECTION_MASTER, nullptr);
   ASSERT_TRUE(PassUntil([&]() { return Occurrences(log_.Text(), "Am now master") == 2; })) << log_.Text();
   const size_t checks = Calls("ds1", "CheckSlaveHeartbeats");
   const int scans = masterRole_.Scans();
   ASSERT_TRUE(PassUntil([&]() { return masterRole_.Scans() >= scans + 2; }));
   EXPECT_EQ(checks, Calls("ds1", "CheckSlaveHeartbeats"));
}

// The master has each datastore decide its lock state, any other role runs
// the datastore's periodic check: at most once every "ovo.datastoreCheckTime"
// (5 s) however often the main loop passes.
TEST_F(ClusterManagerDatastores, EachRoleChecksTheDatastoresAtMostEveryFiveSeconds)
{
   Process(MakeDsNotification({{"ds1", 2, true, ""}, {"ds2", 2, false, ""}}, true));
   struct Case {
      const char* role;
      std::optional<int32_t> state;
      const char* transition;
      const char* service;
      const char* otherService;
   };
   const Case cases[] = {
      {"no role yet", std::nullopt, nullptr, "CheckLockAsSlave", "UpdateLockState"},
      {"master", Ivex::Cluster::ELECTION_MASTER, "Uninitialized to Master", "UpdateLockState", "CheckLockAsSlave"},
      {"startup", Ivex::Cluster::ELECTION_STARTUP, "Master to Startup", "CheckLockAsSlave", "UpdateLockState"},
   };
   int64_t electionId = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.role);
      if (c.state) {
         manager_->QueueElectionChange(++electionId, *c.state, nullptr);
         ASSERT_TRUE(PassUntil([&]() {
            return Occurrences(log_.Text(), std::string("Transitioned from election state ") + c.transition) > 0;
         })) << log_.Text();
      }
      services_.Clear();
      const int64_t start = clock_.GetMonotonicTimeMicros();
      ASSERT_TRUE(PassUntil([&]() { return clock_.GetMonotonicTimeMicros() - start >= 30 * kDatastoreSecond; }));
      // One more for a check under way at the start.
      const size_t most = static_cast<size_t>((clock_.GetMonotonicTimeMicros() - start) / (5 * kDatastoreSecond)) + 2;
      for (const char* name : {"ds1", "ds2"}) {
         EXPECT_LE(1u, Calls(name, c.service)) << name;
         EXPECT_GE(most, Calls(name, c.service)) << name;
         EXPECT_EQ(0u, Calls(name, c.otherService)) << name;
      }
   }
}

// Notifications queued before the start: the first pass takes them without
// waiting its poll interval first (the clock never moves here).
class ClusterManagerDatastoresQueuedEarly : public ClusterManagerDatastores {
protected:
   void SetUp() override {}
};

TEST_F(ClusterManagerDatastoresQueuedEarly, TheFirstPassTakesThemWithoutWaiting)
{
   manager_->Handle(MakeDsNotification({{"ds1", 2, true, ""}}, true).Get());
   manager_->Start();
   ASSERT_TRUE(WaitUntil([&]() { return Occurrences(log_.Text(), kProcessedLine) > 0; })) << log_.Text();
   EXPECT_EQ(1, manager_->GetLocalAccessibleDatastoreCount());
}

} // namespace
