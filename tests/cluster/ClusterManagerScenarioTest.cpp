#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"

// The agents' cluster managers over the stand-in inventory, read from the
// stand-ins' journals.
namespace {

using OvoCluster::ClusterRun;
using OvoCluster::JournalLine;
using OvoCluster::RunOptions;

using ClusterManagerScenario = OvoCluster::ClusterScenario;

const std::string kMasterReport = "ClusterState state=3";
const std::string kSlaveReport = "ClusterState state=2";

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string LiveReport(const std::string& hostId) { return "SlaveState host=" + hostId + " state=0"; }

// The first line starting with the prefix, or null.
const JournalLine* First(const std::vector<JournalLine>& journal, const std::string& prefix)
{
   for (const JournalLine& line : journal) {
      if (StartsWith(line.Text(), prefix)) {
         return &line;
      }
   }
   return nullptr;
}

size_t Count(const std::vector<JournalLine>& journal, const std::string& prefix)
{
   return std::count_if(journal.begin(), journal.end(),
                        [&](const JournalLine& line) { return StartsWith(line.Text(), prefix); });
}

// Three hosts of equal goodness started together: the greatest id alone is
// master and reports both others Live; each other reports Slave only once the
// master took it, and no agent dies.
TEST_F(ClusterManagerScenario, ThreeHostsElectTheGreatestIdWhichKeepsBothOthersLive)
{
   RunOptions options;
   options.cluster = true;
   ClusterRun& run = NewRun("three-host-cluster", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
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
   // A few liveness rounds with nothing leaving Live.
   EXPECT_FALSE(run.WaitJournal(greatest, [](const std::vector<JournalLine>& journal) {
      return std::any_of(journal.begin(), journal.end(), [](const JournalLine& line) {
         return line.event == "SlaveState" && line.rest.find(" state=0") == std::string::npos;
      });
   }, 5000));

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
