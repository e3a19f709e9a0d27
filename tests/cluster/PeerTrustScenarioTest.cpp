#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/JournalQueries.h"

// Which peers the master takes as slaves: only a listed host presenting its
// own certificate.
namespace {

using OvoCluster::ClusterRun;
using OvoCluster::JournalLine;
using OvoCluster::StartsWith;
using OvoCluster::LiveReport;
using OvoCluster::Has;
using OvoCluster::kMasterReport;
using OvoCluster::kSlaveReport;
using OvoCluster::RunOptions;

using PeerTrustScenario = OvoCluster::ClusterScenario;

// Four hosts: the greatest id is master; of the others one is honest, one
// presents a certificate of the run's CA that the host list does not hold for
// it, and one presents the honest slave's certificate and key. Only the
// honest one is ever Live on the master, or Slave in its own journal.
TEST_F(PeerTrustScenario, OnlyAHostPresentingItsOwnListedCertificateBecomesALiveSlave)
{
   RunOptions options;
   options.hosts = 4;
   options.cluster = true;
   ClusterRun& run = NewRun("peer-trust", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> byId;
   for (int index = 0; index < run.HostCount(); ++index) {
      byId.push_back(index);
   }
   std::sort(byId.begin(), byId.end(),
             [&](int left, int right) { return std::strcmp(run.Host(left).id.c_str(), run.Host(right).id.c_str()) < 0; });
   const int master = byId[3];
   const int honest = byId[0];
   const int unlisted = byId[1];
   const int borrower = byId[2];
   ASSERT_TRUE(run.GiveCertificate(unlisted, -1)) << run.Error();
   ASSERT_TRUE(run.GiveCertificate(borrower, honest)) << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
      ASSERT_TRUE(run.StartAgent(index)) << run.Error();
   }

   const std::string& masterId = run.Host(master).id;
   ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return Has(journal, kMasterReport) && Has(journal, LiveReport(run.Host(honest).id));
   }, 60000)) << "no master " << masterId << " with " << run.Host(honest).id << " Live";
   ASSERT_TRUE(run.WaitJournal(honest, [](const std::vector<JournalLine>& journal) {
      return Has(journal, kSlaveReport);
   }, 20000)) << "the honest slave never reports Slave";

   // Both others heard the same master at the same time and keep trying:
   // several of their attempts fall in this wait, which must time out.
   const std::vector<std::string> refused = {run.Host(unlisted).id, run.Host(borrower).id};
   EXPECT_FALSE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return std::any_of(refused.begin(), refused.end(), [&](const std::string& id) { return Has(journal, LiveReport(id)); });
   }, 8000)) << "a host presenting a certificate not its own was taken as a slave";

   // They did try: each went on to connect to the master (SlaveConnecting,
   // election state 3) again and again.
   for (int index : {unlisted, borrower}) {
      SCOPED_TRACE(run.Host(index).id);
      std::vector<JournalLine> journal = run.Journal(index);
      EXPECT_FALSE(Has(journal, kSlaveReport));
      EXPECT_FALSE(Has(journal, kMasterReport));
      EXPECT_GE(std::count_if(journal.begin(), journal.end(),
                              [](const JournalLine& line) { return line.Text() == "ClusterState state=1 election=3"; }),
                2);
   }
   std::vector<JournalLine> masterJournal = run.Journal(master);
   for (const JournalLine& line : masterJournal) {
      if (line.event == "SlaveState" && line.rest.find("host=" + run.Host(honest).id + " ") == 0) {
         EXPECT_EQ(line.rest, "host=" + run.Host(honest).id + " state=0") << "the honest slave left Live";
      }
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

} // namespace
