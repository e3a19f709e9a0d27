#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/notifications/InventoryLog.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/standin/hal/FakeHost.h"

namespace {

using OvoStandin::Hal::FakeHost;
using OvoStandin::Hal::InjectedFault;
namespace Op = OvoStandin::Hal::Op;
using OvoTest::Inventory::InventoryFixture;

constexpr int64_t kSecond = 1000000;
constexpr int64_t kMinute = 60 * kSecond;
// The wait between a backup request and its run.
constexpr int64_t kBackupDelay = 30 * kSecond;

// A started inventory whose host calls go to a connected stand-in host.
class HostAgentFixture : public InventoryFixture {
protected:
   // A fatal failure here makes the test framework skip the test body, so each test can rely on a
   // started manager and a connected host.
   void SetUp() override
   {
      ASSERT_TRUE(manager_->Start());
      host_.Install();
      ASSERT_TRUE(host_.GetConnection().Connect());
   }

   // Runs while the fixture's members are being constructed, to build host_. It creates both
   // directories so that they exist before the host receives their paths.
   FakeHost::Options Options()
   {
      FakeHost::Options options;
      options.volumesDirectory = temp_.Path() + "/volumes";
      options.journalDirectory = temp_.Path() + "/journal";
      mkdir(options.volumesDirectory.c_str(), 0755);
      mkdir(options.journalDirectory.c_str(), 0755);
      return options;
   }

   // The journal's lines of the operation's calls.
   std::vector<std::string> Calls(const std::string& op)
   {
      std::vector<std::string> calls;
      for (const std::string& line : host_.ReadJournal()) {
         // The rfind from position 0 is a prefix test. The space after the operation name keeps a
         // name from matching a longer one that begins with it.
         if (line.rfind("HalCall ", 0) == 0 && line.find(" op=" + op + " ") != std::string::npos) {
            calls.push_back(line);
         }
      }
      return calls;
   }

   int64_t Now() { return clock_.GetMonotonicTimeMicros(); }

   OvoTest::RaisedLogLevel level_{Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log_;
   // Must stay declared before host_: Options() reads temp_ during host_'s construction, and
   // reverse destruction removes the host before the directory.
   OvoTest::TempDir temp_;
   FakeHost host_{Options()};
};

class StateBackupTest : public HostAgentFixture {
protected:
   // Counts attempts and not successes, since refused and failed calls are in the journal too.
   size_t Backups() { return Calls(Op::SyncConfiguration).size(); }

   // Requests a backup and lets it run after the request delay.
   void BackUpNow()
   {
      // The journal keeps earlier calls, so the helper checks for one more than before and can be
      // used at any point in a test.
      const size_t before = Backups();
      ASSERT_TRUE(manager_->RequestStateBackup());
      clock_.Advance(kBackupDelay);
      ASSERT_EQ(before + 1, Backups());
   }
};

// Only the first request returns true; while its run is pending, further ones return false and
// neither add a run nor postpone it.
TEST_F(StateBackupTest, RequestsInQuickSuccessionScheduleOneRun)
{
   EXPECT_TRUE(manager_->RequestStateBackup());
   EXPECT_FALSE(manager_->RequestStateBackup());
   clock_.Advance(kSecond);
   EXPECT_FALSE(manager_->RequestStateBackup());

   // One second has already passed, so this stops one microsecond short of the 30 s counted from
   // the first request.
   clock_.Advance(kBackupDelay - kSecond - 1);
   EXPECT_EQ(0u, Backups());
   clock_.Advance(1);
   ASSERT_EQ(1u, Backups());
   EXPECT_EQ("HalCall host=host-1 op=SyncConfiguration result=ok", Calls(Op::SyncConfiguration)[0]);
   EXPECT_EQ(Now(), manager_->lastBackupTime);
   clock_.Advance(60 * kMinute);
   EXPECT_EQ(1u, Backups());
}

// Backups are at least ten minutes apart: a run due earlier waits for the rest.
TEST_F(StateBackupTest, RunSoonerThanTenMinutesAfterTheLastIsDelayed)
{
   BackUpNow();
   const int64_t lastBackup = Now();

   // Stops 2 min 30 s after the last backup, so the requested run falls due at 3 min. Seven of the
   // ten minutes are then left, which is the 420000000 usec in the log.
   clock_.Advance(3 * kMinute - kBackupDelay);
   ASSERT_TRUE(manager_->RequestStateBackup());
   clock_.Advance(kBackupDelay);
   EXPECT_NE(std::string::npos, log_.Text().find("Delaying state backup for 420000000 usec"));
   EXPECT_EQ(1u, Backups());

   clock_.Advance(7 * kMinute - 1);
   EXPECT_EQ(1u, Backups());
   clock_.Advance(1);
   EXPECT_EQ(2u, Backups());
   // The delayed run lands exactly ten minutes after the previous one, not ten minutes after the
   // request.
   EXPECT_EQ(lastBackup + 10 * kMinute, manager_->lastBackupTime);
}

// A refusal for the write quota counts as an attempt and retries by itself
// ten minutes later; that retry is not held back again.
TEST_F(StateBackupTest, WriteQuotaRefusalRetriesAfterTenMinutes)
{
   // The fault hits one call only: the retry further down succeeds without anything being reset.
   host_.InjectFault(Op::SyncConfiguration, InjectedFault::TooManyWrites);
   ASSERT_TRUE(manager_->RequestStateBackup());
   clock_.Advance(kBackupDelay);
   const int64_t refused = Now();
   ASSERT_EQ(1u, Backups());
   EXPECT_EQ("HalCall host=host-1 op=SyncConfiguration result=zeb.fault.TooManyWrites",
             Calls(Op::SyncConfiguration)[0]);
   EXPECT_NE(std::string::npos, log_.Text().find("State backup request exceeded write quota ("));
   EXPECT_NE(std::string::npos, log_.Text().find("),state will be saved within one hour"));
   // A quota refusal moves lastBackupTime although nothing was saved, unlike the other failures
   // tested below.
   EXPECT_EQ(refused, manager_->lastBackupTime);
   EXPECT_FALSE(manager_->backupAfterReconnect);

   clock_.Advance(10 * kMinute - 1);
   EXPECT_EQ(1u, Backups());
   clock_.Advance(1);
   ASSERT_EQ(2u, Backups());
   EXPECT_EQ("HalCall host=host-1 op=SyncConfiguration result=ok", Calls(Op::SyncConfiguration)[1]);
   // The retry falls due exactly when the ten-minute gap ends, so it must run without a further
   // delay.
   EXPECT_EQ(std::string::npos, log_.Text().find("Delaying state backup"));
   EXPECT_EQ(refused + 10 * kMinute, manager_->lastBackupTime);
}

// Any other failure waits for the host agent's return: nothing is
// rescheduled until the connection comes back, which asks for a backup.
TEST_F(StateBackupTest, OtherFailureWaitsForTheHostAgentToReconnect)
{
   struct Case {
      const char* name;
      bool hostAgentDown;
   };
   const Case cases[] = {
      {"communication fault", false},
      {"host agent gone", true},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      // Read in each round, because the first case ends with a successful backup that moves the
      // time.
      const int64_t lastBackup = manager_->lastBackupTime;
      const size_t before = Backups();
      if (test.hostAgentDown) {
         host_.StopHostAgent();
      } else {
         host_.InjectFault(Op::SyncConfiguration, InjectedFault::HostCommunication);
      }
      ASSERT_TRUE(manager_->RequestStateBackup());
      clock_.Advance(kBackupDelay);
      ASSERT_EQ(before + 1, Backups());
      EXPECT_NE(std::string::npos, log_.Text().find("State backup request failed "));
      EXPECT_NE(std::string::npos,
                log_.Text().find(", request will be re-attempted when kelpd connectivity is restored"));
      EXPECT_TRUE(manager_->backupAfterReconnect);
      // The failed attempt does not count as a backup, so the one after reconnecting is not held
      // back by the ten-minute gap.
      EXPECT_EQ(lastBackup, manager_->lastBackupTime);

      clock_.Advance(60 * kMinute);
      EXPECT_EQ(before + 1, Backups());

      if (test.hostAgentDown) {
         // The agent has to be running and connected before the state is reported, since the
         // report leads to a backup call that must reach it.
         host_.StartHostAgent();
         ASSERT_TRUE(host_.GetConnection().Connect());
      }
      // The host connection reports the agent back.
      hostLayer_.ReportConnectState(OvoInvtHost::NotConnected);
      // Follows a NotConnected report so that the manager sees a return, even in the case where
      // the agent itself stayed up.
      hostLayer_.ReportConnectState(OvoInvtHost::Connected);
      Drain();
      // A backup asked for by the reconnection waits the same 30 s as any other request.
      clock_.Advance(kBackupDelay - 1);
      EXPECT_EQ(before + 1, Backups());
      clock_.Advance(1);
      ASSERT_EQ(before + 2, Backups());
      EXPECT_EQ("HalCall host=host-1 op=SyncConfiguration result=ok", Calls(Op::SyncConfiguration).back());
      EXPECT_FALSE(manager_->backupAfterReconnect);
      EXPECT_EQ(Now(), manager_->lastBackupTime);
      // Puts an hour between the cases, so the next one's run is not delayed by this one's backup.
      clock_.Advance(60 * kMinute);
   }
}

class FtThumbprintTest : public HostAgentFixture {
protected:
   // Thumbprints are held as a set because the manager is given unordered sets, so their order
   // within a call is not fixed.
   struct Call {
      std::string action;
      std::set<std::string> thumbprints;
   };

   // The thumbprint updates the host received, in order; each carries the
   // fault-tolerance principal and owner tag.
   std::vector<Call> Updates()
   {
      // Also expects each update to have succeeded, so tests that inject a fault read Calls()
      // directly instead.
      std::vector<Call> updates;
      for (const std::string& line : Calls(Op::UpdateSslThumbprintInfo)) {
         EXPECT_NE(std::string::npos, line.find(" principal=yoxuser ownerTag=Quandrel.Qav.Ft ")) << line;
         EXPECT_NE(std::string::npos, line.find(" result=ok")) << line;
         Call call;
         call.action = Field(line, "action=");
         std::istringstream list(Field(line, "thumbprints="));
         for (std::string thumbprint; std::getline(list, thumbprint, ',');) {
            call.thumbprints.insert(thumbprint);
         }
         updates.push_back(call);
      }
      return updates;
   }

   // Returns the text between the key and the next space: "action=" in "action=add thumbprints=a1"
   // gives "add". For the last field no space is found, and the huge length that results makes
   // substr run to the end of the line.
   static std::string Field(const std::string& line, const std::string& key)
   {
      size_t start = line.find(key);
      if (start == std::string::npos) {
         return std::string();
      }
      start += key.size();
      return line.substr(start, line.find(' ', start) - start);
   }
};

TEST_F(FtThumbprintTest, AddsThenRemovesInOneCallEach)
{
   struct Case {
      const char* name;
      std::unordered_set<std::string> add;
      std::unordered_set<std::string> remove;
      // The calls in the order they must arrive, with the add before the remove; an empty set
      // produces no call.
      std::vector<std::pair<std::string, std::set<std::string>>> expected;
   };
   const Case cases[] = {
      {"nothing to push", {}, {}, {}},
      {"remove only", {}, {"t"}, {{"remove", {"t"}}}},
      {"add only", {"a1", "a2", "a3"}, {}, {{"add", {"a1", "a2", "a3"}}}},
      {"both", {"a1"}, {"r1", "r2"}, {{"add", {"a1"}}, {"remove", {"r1", "r2"}}}},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      // The journal grows across the cases, so each one looks only at the calls after this count.
      const size_t before = Updates().size();
      manager_->PushFtThumbprints(test.add, test.remove);
      std::vector<Call> updates = Updates();
      ASSERT_EQ(before + test.expected.size(), updates.size());
      for (size_t index = 0; index < test.expected.size(); ++index) {
         EXPECT_EQ(test.expected[index].first, updates[before + index].action);
         EXPECT_EQ(test.expected[index].second, updates[before + index].thumbprints);
      }
      std::ostringstream counted;
      // Logged even when both sets are empty, where it reads add(0)/remove(0) and no call follows.
      counted << "Push thumbprints using add(" << test.add.size() << ")/remove(" << test.remove.size() << ") semantic";
      EXPECT_NE(std::string::npos, log_.Text().find(counted.str()));
   }
}

TEST_F(FtThumbprintTest, NothingIsPushedWhileTheHostAgentIsDown)
{
   host_.StopHostAgent();
   // Confirms that the manager's own connection check sees the stopped agent, so the absence of
   // calls below has the intended cause.
   ASSERT_FALSE(Ivex::Inventory::IsHostAgentConnected());
   manager_->PushFtThumbprints({"a"}, {"r"});
   EXPECT_TRUE(Calls(Op::UpdateSslThumbprintInfo).empty());
   EXPECT_NE(std::string::npos,
             log_.Text().find("Connection to kelpd is not ready yet, it will be retried once the connection is "
                              "established"));
}

TEST_F(FtThumbprintTest, HostFaultReachesTheCaller)
{
   // Add and remove use the same host operation, and the add goes first, so it is the add that
   // meets the fault.
   host_.InjectFault(Op::UpdateSslThumbprintInfo, InjectedFault::HostCommunication);
   EXPECT_THROW(manager_->PushFtThumbprints({"a"}, {"r"}), Plexo::Fault::HostCommunication::Exception);
   // The add failed; the remove was not attempted.
   std::vector<std::string> calls = Calls(Op::UpdateSslThumbprintInfo);
   ASSERT_EQ(1u, calls.size());
   EXPECT_NE(std::string::npos, calls[0].find("action=add"));
}

} // namespace
