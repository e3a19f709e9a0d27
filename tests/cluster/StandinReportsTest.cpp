#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/OvoEvents.h"
#include "tests/cluster/harness/Oracle.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"
#include "tests/support/standin/StandinCluster.h"
#include "tests/support/standin/StandinJournal.h"
#include "tests/support/standin/StandinReports.h"

// The stand-ins' journalling sinks in this process, journalling to a directory
// of the test's own.
namespace {

const std::string& JournalDirectory()
{
   static OvoTest::TempDir* directory = [] {
      OvoTest::TempDir* made = new OvoTest::TempDir;
      setenv(OvoStandin::kJournalDirectoryVariable, made->Path().c_str(), 1);
      setenv(OvoStandin::kControlDirectoryVariable, made->Path().c_str(), 1);
      return made;
   }();
   return directory->Path();
}

// The lines after this process's start line.
std::vector<std::string> Lines()
{
   std::vector<std::string> texts;
   for (const OvoCluster::JournalLine& line :
        OvoCluster::ReadJournalFile(JournalDirectory() + "/" + OvoStandin::kJournalFileName)) {
      if (line.event != "start") {
         texts.push_back(line.Text());
      }
   }
   return texts;
}

TEST(StandinReports, EachReportIsOneJournalLine)
{
   JournalDirectory();
   OvoStandin::SetOwnHostId("host-a");
   OvoStandin::GetClusterStateSink().ReportClusterState(3, 6);
   OvoStandin::GetClusterStateSink().ReportSlaveState("host-b", 0);
   OvoStandin::GetThumbprintSink().PushSslThumbprints({"BB:02", "AA:01"}, {"CC:03"});
   OvoStandin::GetThumbprintSink().PushSslThumbprints({}, {});
   OvoStandin::GetEventSink().PostEvent("com.quandrel.dw.HA.HostAgentErrorEvent", "error",
                                        {{"reason", "Host agent not connected"}});
   EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "ClusterState state=3 election=6",
                         "SlaveState host=host-b state=0",
                         "ThumbprintPush add=AA:01,BB:02 remove=CC:03",
                         "ThumbprintPush add= remove=",
                         "Event type=com.quandrel.dw.HA.HostAgentErrorEvent severity=error reason=Host agent not connected",
                      }));
   std::vector<OvoCluster::JournalLine> journal =
      OvoCluster::ReadJournalFile(JournalDirectory() + "/" + OvoStandin::kJournalFileName);
   ASSERT_FALSE(journal.empty());
   EXPECT_EQ(journal.front().Text(), "start pid=" + std::to_string(getpid()));
   for (size_t i = 1; i < journal.size(); ++i) {
      EXPECT_LE(journal[i - 1].monotonicMicros, journal[i].monotonicMicros);
   }
}

TEST(StandinReports, ASlaveStateReportForTheOwnHostEndsTheProcess)
{
   EXPECT_DEATH(
      {
         JournalDirectory();
         OvoStandin::SetOwnHostId("host-a");
         OvoStandin::GetClusterStateSink().ReportSlaveState("host-a", 1);
      },
      "");
}

// The cluster manager's inventory: its reports one line each through the
// sinks, a slave leaving the registry included.
TEST(StandinReports, TheClusterInventoryJournalsEachReportAsOneLine)
{
   JournalDirectory();
   OvoStandin::SetOwnHostId("host-a");
   OvoStandin::StandinClusterInventory inventory;
   size_t before = Lines().size();
   inventory.QueueClusterChange(2, 4);
   inventory.QueueSlaveStateChange("host-b", 1);
   inventory.QueueSlaveStateChange("host-c", std::nullopt);
   inventory.PushSslThumbprints({"AA:01"}, {"BB:02"});
   std::vector<std::string> lines = Lines();
   ASSERT_EQ(lines.size(), before + 4);
   EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
             (std::vector<std::string>{"ClusterState state=2 election=4", "SlaveState host=host-b state=1",
                                       "SlaveState host=host-c removed",
                                       "ThumbprintPush add=AA:01 remove=BB:02"}));
}

TEST(StandinReports, TheClusterInventoryEndsTheProcessOnTheOwnHostsReport)
{
   for (bool removed : {false, true}) {
      SCOPED_TRACE(removed ? "removed" : "state");
      EXPECT_DEATH(
         {
            JournalDirectory();
            OvoStandin::SetOwnHostId("host-a");
            OvoStandin::StandinClusterInventory inventory;
            inventory.QueueSlaveStateChange("host-a", removed ? std::nullopt : std::optional<int32_t>(0));
         },
         "");
   }
}

TEST(StandinReports, TheFirewallFailsWhileTheHarnessSaysSo)
{
   JournalDirectory();
   OvoTest::TempDir::WriteFile(JournalDirectory() + "/firewall", "ok\n");
   EXPECT_TRUE(OvoStandin::ConfigureFirewall(true, 8182, 8183));
   OvoTest::TempDir::WriteFile(JournalDirectory() + "/firewall", "fail\n");
   EXPECT_FALSE(OvoStandin::ConfigureFirewall(true, 8182, 8183));
   OvoStandin::StandinElectionHostServices services;
   EXPECT_FALSE(services.ConfigureFirewall(false, 1, 2));
   std::vector<std::string> lines = Lines();
   ASSERT_GE(lines.size(), 3u);
   EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
             (std::vector<std::string>{"ConfigureFirewall open=1 tcp=8182 udp=8183 result=ok",
                                       "ConfigureFirewall open=1 tcp=8182 udp=8183 result=fail",
                                       "ConfigureFirewall open=0 tcp=1 udp=2 result=fail"}));
}

// The agent's posted events reach the journal through the installed sink.
TEST(StandinReports, PostedEventsAreJournalledWithTheirArguments)
{
   JournalDirectory();
   OvoStandin::InstallOvoEventSink();
   Ivex::PostOvoEvent(Ivex::OvoEvent{"HostIsolationIpPingFailedEvent", "warning", {{"isolationIp", "198.18.4.1"}}});
   Ivex::PostOvoEvent(Ivex::OvoEvent{"com.quandrel.dw.HA.AllIsoAddrsPingable", "info", {}});
   std::vector<std::string> lines = Lines();
   ASSERT_GE(lines.size(), 2u);
   EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
             (std::vector<std::string>{
                "Event type=HostIsolationIpPingFailedEvent severity=warning isolationIp=198.18.4.1",
                "Event type=com.quandrel.dw.HA.AllIsoAddrsPingable severity=info"}));
   Ivex::SetOvoEventSink(nullptr);
}

// The host layer's default gateway: the routing table's, none set, or no
// route configuration, on the harness's word.
TEST(StandinReports, TheDefaultGatewayFollowsTheRoutingTableOrTheHarnessesWord)
{
   JournalDirectory();
   OvoStandin::StandinClusterInventory inventory;
   // What the system's own tool reads from the same table.
   std::string shown = OvoTest::RunCommand("ip -4 route show default 2>/dev/null | awk '{print $3; exit}'");
   while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) {
      shown.pop_back();
   }
   struct Case {
      const char* word;
      std::optional<std::pair<std::string, std::string>> expected;
   };
   const std::vector<Case> cases = {
      {"", std::make_pair(shown, std::string())},
      {"none", std::make_pair(std::string(), std::string())},
      {"null", std::nullopt},
   };
   for (const Case& c : cases) {
      OvoTest::TempDir::WriteFile(JournalDirectory() + "/gateway", std::string(c.word) + "\n");
      EXPECT_EQ(inventory.GetDefaultGateways(), c.expected) << "word " << c.word;
   }
   unlink((JournalDirectory() + "/gateway").c_str());
}

} // namespace
