#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/JournalQueries.h"

// How three agents' cluster managers, over the stand-in inventory, form one
// cluster: who becomes master, read from the journals and the election
// datagrams on the wire.
namespace {

using OvoCluster::CapturedDatagram;
using OvoCluster::ClusterRun;
using OvoCluster::JournalLine;
using OvoCluster::StartsWith;
using OvoCluster::Has;
using OvoCluster::kMasterReport;
using OvoCluster::kSlaveReport;
using OvoCluster::RunOptions;

using ClusterFormationScenario = OvoCluster::ClusterScenario;

std::string LiveReport(const ClusterRun& run, int index) { return OvoCluster::LiveReport(run.Host(index).id); }

// The master reports every other host Live, and each of them reports Slave.
void WaitForCluster(ClusterRun& run, int master, int timeoutMs)
{
   ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      if (!Has(journal, kMasterReport)) {
         return false;
      }
      for (int index = 0; index < run.HostCount(); ++index) {
         if (index != master && !Has(journal, LiveReport(run, index))) {
            return false;
         }
      }
      return true;
   }, timeoutMs)) << "no master with every other host Live: " << run.Host(master).id;
   for (int index = 0; index < run.HostCount(); ++index) {
      if (index != master) {
         ASSERT_TRUE(run.WaitJournal(index, [](const std::vector<JournalLine>& journal) {
            return Has(journal, kSlaveReport);
         }, 20000)) << "no Slave report from " << run.Host(index).id;
      }
   }
}

// Only the master took the master's role or ran for it, and every agent lives.
void ExpectOneMaster(ClusterRun& run, int master)
{
   for (int index = 0; index < run.HostCount(); ++index) {
      SCOPED_TRACE(run.Host(index).id);
      std::vector<JournalLine> journal = run.Journal(index);
      EXPECT_EQ(Has(journal, kMasterReport), index == master);
      if (index != master) {
         EXPECT_FALSE(Has(journal, "ClusterState state=1 election=5")) << "a Candidate";
      }
      EXPECT_TRUE(run.AgentRunning(index));
   }
   for (const CapturedDatagram& datagram : run.Datagrams()) {
      if (datagram.fromHost && (datagram.message.type == OvoCluster::kAmMasterMsg ||
                                datagram.message.type == OvoCluster::kStartElectionMsg)) {
         EXPECT_EQ(datagram.link, master) << "type " << datagram.message.type << " from " << datagram.message.hostId;
      }
   }
}

// The smallest id sees both datastores, the others one each: its goodness
// of 2 beats their greater ids.
TEST_F(ClusterFormationScenario, AHostWithTwoDatastoresBeatsGreaterIds)
{
   RunOptions options;
   options.cluster = true;
   options.risingIds = true;
   options.hostDatastores = {{"ds1", "ds2"}, {"ds1"}, {"ds2"}};
   ClusterRun& run = NewRun("two-datastores-win", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture()) << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      ASSERT_TRUE(run.StartAgent(index)) << run.Error();
   }
   WaitForCluster(run, 0, 60000);

   ExpectOneMaster(run, 0);
   for (const CapturedDatagram& datagram : run.Datagrams()) {
      if (datagram.fromHost) {
         EXPECT_EQ(datagram.message.goodness, datagram.link == 0 ? 2u : 1u) << datagram.message.hostId;
      }
   }
}

// Started 20 s apart in rising id order, one datastore each: the first is
// master before the others come, and stays master though their ids are greater.
TEST_F(ClusterFormationScenario, StartedTwentySecondsApartInRisingIdOrderTheFirstStaysMaster)
{
   RunOptions options;
   options.cluster = true;
   options.risingIds = true;
   options.hostDatastores = {{"ds1"}, {"ds2"}, {"ds1"}};
   ClusterRun& run = NewRun("staggered-start", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture()) << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
   }
   auto leftMaster = [](const std::vector<JournalLine>& journal) {
      bool master = false;
      for (const JournalLine& line : journal) {
         if (line.event == "ClusterState") {
            if (master && !StartsWith(line.rest, "state=3 ")) {
               return true;
            }
            master = master || StartsWith(line.rest, "state=3 ");
         }
      }
      return false;
   };
   for (int index = 0; index < run.HostCount(); ++index) {
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(run.StartAgent(index)) << run.Error();
      if (index == 0) {
         // Its start-up and election times out, as late as a loaded machine makes them.
         ASSERT_TRUE(run.WaitJournal(0, [](const std::vector<JournalLine>& journal) {
            return Has(journal, kMasterReport);
         }, 35000)) << "the first host is not master alone";
      }
      if (index + 1 == run.HostCount()) {
         break;
      }
      // The rest of the 20 s, watching the master keep its role.
      const auto elapsed =
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      EXPECT_FALSE(run.WaitJournal(0, leftMaster, std::max(0, 20000 - static_cast<int>(elapsed.count()))))
         << "the first host left Master";
   }
   WaitForCluster(run, 0, 30000);

   ExpectOneMaster(run, 0);
   EXPECT_FALSE(leftMaster(run.Journal(0)));
}

// The greater id's host has another address first on its link, the listed one
// behind it: its datagrams still leave from its listed address, which is the
// only one its peer takes them from, so it is master and the other its Live
// slave as usual.
TEST_F(ClusterFormationScenario, AHostWhoseLinkListsAnotherAddressFirstSendsFromItsListedOne)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 2;
   ClusterRun& run = NewRun("listed-source-address", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture()) << run.Error();
   const int greater = run.Host(0).id > run.Host(1).id ? 0 : 1;
   const std::string other = run.PutAnotherAddressFirst(greater);
   ASSERT_FALSE(other.empty()) << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
      ASSERT_TRUE(run.StartAgent(index)) << run.Error();
   }
   WaitForCluster(run, greater, 60000);
   ExpectOneMaster(run, greater);
   size_t sent = 0;
   size_t fromOther = 0;
   for (const CapturedDatagram& datagram : run.Datagrams()) {
      if (datagram.fromHost && datagram.link == greater) {
         ++sent;
         fromOther += datagram.source == other ? 1 : 0;
      }
   }
   EXPECT_GT(sent, 0u);
   EXPECT_EQ(0u, fromOther) << "of " << sent << " datagrams of " << run.Host(greater).id << " came from " << other;
}

} // namespace
