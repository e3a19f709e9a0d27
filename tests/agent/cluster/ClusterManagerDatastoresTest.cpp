#include "agent/cluster/ClusterManagerImpl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/cluster/election/ElectionLog.h"
#include "tests/agent/cluster/ClusterManagerTestSupport.h"
#include "tests/support/TestClock.h"
#include "tests/support/VirtualElectionNetwork.h"
#include "tests/support/WatchedLog.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterManagerImpl;
using Ivex::Cluster::ClusterManagerParts;
using Ivex::Notifications::DsStateChange;
using Lattix::Ref;
using DsNotification = Ivex::Notifications::Notification<DsStateChange>;

constexpr int64_t kSecond = 1000000;

const char kProcessed[] = "microseconds processing DsVm notifications";
const char kCountChange[] = "New datastore count";

size_t Occurrences(const std::string& text, const std::string& what)
{
   size_t count = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
   }
   return count;
}

struct Record {
   std::string path;
   int32_t changeType;
   std::optional<bool> accessible;
   std::string mountHost;
};

Ref<DsNotification> MakeNotification(const std::vector<Record>& records, bool complete)
{
   std::vector<Ref<DsStateChange>> changes;
   for (const Record& record : records) {
      Ref<DsStateChange> change(new DsStateChange("/ulmo/volumes/" + record.path, record.changeType, 1));
      change->accessible = record.accessible;
      change->mountHost = record.mountHost;
      changes.push_back(change);
   }
   Ref<DsNotification> notification(new DsNotification(changes.begin(), changes.end()));
   notification->isCompleteState = complete;
   return notification;
}

// A started cluster manager of host-b whose election never runs (the host
// agent stays away): its main loop passes as the test clock moves.
class ClusterManagerDatastores : public ::testing::Test {
protected:
   static void SetUpTestSuite() { StartProcess(); }

   ClusterManagerDatastores()
      : home_("host-b", {{"host-b", OvoTest::HostThumbprint(), "127.0.0.2"}},
              "<ovo><tcpPort>" + std::to_string(port_.Port()) + "</tcpPort></ovo>")
   {
      ClusterManagerParts parts;
      parts.inventory = &inventory_;
      parts.masterRole = &masterRole_;
      parts.electionDatagram = [this]() { return network_.Attach("127.0.0.2"); };
      manager_ = new ClusterManagerImpl(parts);
      manager_->Init();
   }
   void SetUp() override { manager_->Start(); }
   ~ClusterManagerDatastores() override
   {
      network_.Shutdown();
      manager_->Stop();
   }

   // Queues the notification as the bus does and lets the main loop take it.
   // A pass that the clock moved past the budget defers the rest: only one
   // that ends without deferring has taken the notification.
   void Process(const Ref<DsNotification>& notification)
   {
      const size_t before = CompletedPasses();
      manager_->Handle(notification.Get());
      ASSERT_TRUE(WaitUntil([&]() {
         if (clock_.WaitingCount() > 0) {
            clock_.Advance(kSecond);
         }
         return CompletedPasses() > before;
      })) << log_.Text();
   }
   size_t CompletedPasses()
   {
      const std::string text = log_.Text();
      return Occurrences(text, kProcessed) - Occurrences(text, std::string(kProcessed) + " - deferring");
   }

   bool Holds(const std::string& name)
   {
      Ref<ClusterDatastore> datastore;
      return manager_->GetDatastore("/ulmo/volumes/" + name, datastore);
   }

   OvoTest::RaisedLogLevel clusterLevel_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::RaisedLogLevel electionLevel_{Ivex::Cluster::GetElectionLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::WatchedLog log_;
   HeldPort port_;
   ManagerHome home_;
   OvoTest::TestClock clock_;
   OvoTest::VirtualElectionNetwork network_{&clock_};
   FakeInventory inventory_;
   FakeMasterRole masterRole_;
   Ref<ClusterManagerImpl> manager_;
};

TEST_F(ClusterManagerDatastores, LocalChangesKeepTheAccessibleCountAndTellTheElectionOncePerNotification)
{
   struct Step {
      const char* name;
      std::vector<Record> records;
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
      Process(MakeNotification(step.records, step.complete));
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
   Process(MakeNotification({{"ds1", 2, true, ""}, {"ds2", 2, true, ""}, {"ds3", 2, false, ""}}, true));
   EXPECT_NE(std::string::npos, log_.Text().find("New datastore count 2"));
   EXPECT_EQ(0u, manager_->GetElection()->GetFlags() & Ivex::Cluster::GoodnessNotDetermined);
   Process(MakeNotification({{"ds1", 1, std::nullopt, ""}, {"ds2", 9, false, ""}}, false));
   EXPECT_NE(std::string::npos, log_.Text().find("New datastore count 0"));
   EXPECT_NE(std::string::npos, log_.Text().find("CM reports no locally accessible datastores. IM reports 1 locally "
                                                 "accessible datastores."));
}

// Notifications queued before the start: the first pass takes them without
// waiting its poll interval first (the clock never moves here).
class ClusterManagerDatastoresQueuedEarly : public ClusterManagerDatastores {
protected:
   void SetUp() override {}
};

TEST_F(ClusterManagerDatastoresQueuedEarly, TheFirstPassTakesThemWithoutWaiting)
{
   manager_->Handle(MakeNotification({{"ds1", 2, true, ""}}, true).Get());
   manager_->Start();
   ASSERT_TRUE(WaitUntil([&]() { return Occurrences(log_.Text(), kProcessed) > 0; })) << log_.Text();
   EXPECT_EQ(1, manager_->GetLocalAccessibleDatastoreCount());
}

} // namespace
