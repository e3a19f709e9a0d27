#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/JournalQueries.h"

// The agents' cluster managers over the stand-in inventory, read from the
// stand-ins' journals.
namespace {

using OvoCluster::CapturedDatagram;
using OvoCluster::ClusterRun;
using OvoCluster::JournalLine;
using OvoCluster::StartsWith;
using OvoCluster::LiveReport;
using OvoCluster::First;
using OvoCluster::Count;
using OvoCluster::kMasterReport;
using OvoCluster::kSlaveReport;
using OvoCluster::RunOptions;

using ClusterManagerScenario = OvoCluster::ClusterScenario;

// The lines that report a role or a slave's state.
size_t StateReports(const ClusterRun& run)
{
   size_t count = 0;
   for (int index = 0; index < run.HostCount(); ++index) {
      std::vector<JournalLine> journal = run.Journal(index);
      count += Count(journal, "ClusterState") + Count(journal, "SlaveState");
   }
   return count;
}

// The firewall opens once, before the host sends a datagram or reports a role
// other than Uninitialized or a slave's state.
void ExpectFirewallOpenedFirst(const ClusterRun& run, int index, const std::vector<CapturedDatagram>& datagrams)
{
   std::vector<JournalLine> journal = run.Journal(index);
   ASSERT_EQ(Count(journal, "ConfigureFirewall"), 1u);
   const JournalLine* opened = First(journal, "ConfigureFirewall open=1 ");
   ASSERT_NE(opened, nullptr);
   EXPECT_NE(opened->rest.find(" result=ok"), std::string::npos) << opened->Text();
   for (const JournalLine& line : journal) {
      if ((line.event == "ClusterState" && !StartsWith(line.rest, "state=0 ")) || line.event == "SlaveState") {
         EXPECT_LE(opened->monotonicMicros, line.monotonicMicros) << line.Text();
      }
   }
   for (const CapturedDatagram& datagram : datagrams) {
      if (datagram.fromHost && datagram.link == index) {
         EXPECT_LE(opened->monotonicMicros, datagram.monotonicMicros);
         break;
      }
   }
}

// Once its host agent is connected, the host pushes every member's thumbprint,
// its own among them, once.
void ExpectOneThumbprintPush(const ClusterRun& run, int index)
{
   std::set<std::string> thumbprints;
   for (int member = 0; member < run.HostCount(); ++member) {
      thumbprints.insert(run.Host(member).thumbprint);
   }
   std::string all;
   for (const std::string& thumbprint : thumbprints) {
      all += (all.empty() ? "" : ",") + thumbprint;
   }
   std::vector<JournalLine> journal = run.Journal(index);
   const JournalLine* connected = First(journal, "HostAgentCnxChange state=2");
   ASSERT_NE(connected, nullptr);
   ASSERT_EQ(Count(journal, "ThumbprintPush"), 1u);
   const JournalLine* push = First(journal, "ThumbprintPush");
   EXPECT_EQ(push->rest, "add=" + all + " remove=");
   EXPECT_LE(connected->monotonicMicros, push->monotonicMicros);
}

// Three hosts of one datastore each started together: the greatest id alone
// is master, the only one announcing itself so, and reports both others Live;
// each other reports Slave only once the master took it. Every host opens its
// firewall first and pushes the thumbprints once its host agent is connected;
// then nothing changes for 60 s and no agent dies.
TEST_F(ClusterManagerScenario, ThreeHostsElectTheGreatestIdWhichKeepsBothOthersLive)
{
   RunOptions options;
   options.cluster = true;
   options.hostDatastores = {{"ds1"}, {"ds2"}, {"ds1"}};
   ClusterRun& run = NewRun("three-host-cluster", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture()) << run.Error();
   int greatest = 0;
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
      if (std::strcmp(run.Host(index).id.c_str(), run.Host(greatest).id.c_str()) > 0) {
         greatest = index;
      }
   }
   std::vector<int> others;
   for (int index = 0; index < run.HostCount(); ++index) {
      if (index != greatest) {
         others.push_back(index);
      }
      ASSERT_TRUE(run.StartAgent(index)) << run.Error();
   }

   // The election's ~15 s, then the slaves' connections.
   ASSERT_TRUE(run.WaitJournal(greatest, [&](const std::vector<JournalLine>& journal) {
      return First(journal, kMasterReport) != nullptr &&
             std::all_of(others.begin(), others.end(),
                         [&](int index) { return First(journal, LiveReport(run.Host(index).id)) != nullptr; });
   }, 60000)) << "no master with both slaves Live: " << run.Host(greatest).id;
   for (int index : others) {
      ASSERT_TRUE(run.WaitJournal(index, [](const std::vector<JournalLine>& journal) {
         return First(journal, kSlaveReport) != nullptr;
      }, 20000)) << "no Slave report from " << run.Host(index).id;
   }
   // Settled: 60 s without a role or slave-state change anywhere.
   const size_t settled = StateReports(run);
   const int64_t settledAt = run.Journal(greatest).back().monotonicMicros;
   EXPECT_FALSE(run.WaitJournal(greatest, [&](const std::vector<JournalLine>&) { return StateReports(run) != settled; },
                                60000))
      << "a role or slave state changed";

   // Only the master announced itself, under one election all along, and
   // every host advertised its one datastore.
   std::vector<CapturedDatagram> datagrams = run.Datagrams();
   std::set<int64_t> masterElections;
   bool masterSeenLate = false;
   for (const CapturedDatagram& datagram : datagrams) {
      if (!datagram.fromHost) {
         continue;
      }
      EXPECT_EQ(datagram.message.goodness, 1u) << datagram.message.hostId;
      if (datagram.message.type == OvoCluster::kAmMasterMsg) {
         EXPECT_EQ(datagram.link, greatest) << "AmMasterMsg from " << datagram.message.hostId;
         masterElections.insert(datagram.message.electionId);
         masterSeenLate = masterSeenLate || datagram.monotonicMicros > settledAt + 55000000;
      }
   }
   EXPECT_EQ(masterElections.size(), 1u);
   EXPECT_TRUE(masterSeenLate) << "the master still announces itself at the end of the watch";
   for (int index = 0; index < run.HostCount(); ++index) {
      SCOPED_TRACE(run.Host(index).id);
      ExpectFirewallOpenedFirst(run, index, datagrams);
      ExpectOneThumbprintPush(run, index);
   }

   std::vector<JournalLine> masterJournal = run.Journal(greatest);
   EXPECT_EQ(Count(masterJournal, kSlaveReport), 0u);
   for (int index = 0; index < run.HostCount(); ++index) {
      SCOPED_TRACE(run.Host(index).id);
      std::vector<JournalLine> journal = run.Journal(index);
      EXPECT_EQ(Count(journal, kMasterReport) != 0, index == greatest);
      if (index == greatest) {
         continue;
      }
      EXPECT_EQ(Count(journal, "SlaveState"), 0u) << "only the master reports slaves";
      EXPECT_EQ(Count(masterJournal, "SlaveState host=" + run.Host(index).id), 1u) << "one report: Live";
      const JournalLine* live = First(masterJournal, LiveReport(run.Host(index).id));
      const JournalLine* slave = First(journal, kSlaveReport);
      ASSERT_NE(live, nullptr);
      ASSERT_NE(slave, nullptr);
      // The master confirms a slave as it admits it (its Live report); the
      // slave reports Slave only after the confirm. One machine, one clock.
      EXPECT_LE(live->monotonicMicros, slave->monotonicMicros);
      // Its own earlier reports, if any, are Startup.
      for (const JournalLine& line : journal) {
         if (&line == slave || line.monotonicMicros > slave->monotonicMicros) {
            break;
         }
         if (line.event == "ClusterState") {
            EXPECT_TRUE(StartsWith(line.rest, "state=1 ") || StartsWith(line.rest, "state=0 ")) << line.Text();
         }
      }
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

} // namespace
