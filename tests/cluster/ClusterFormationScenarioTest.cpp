#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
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

// Whether the host was master and then left the role.
bool LeftMaster(const std::vector<JournalLine>& journal)
{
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
   // Per other host, its AmMaster and StartElection datagrams.
   std::map<std::string, std::pair<size_t, size_t>> claims;
   for (const CapturedDatagram& datagram : run.Datagrams()) {
      if (!datagram.fromHost || datagram.link == master) {
         continue;
      }
      if (datagram.message.type == OvoCluster::kAmMasterMsg) {
         ++claims[run.Host(datagram.link).id].first;
      } else if (datagram.message.type == OvoCluster::kStartElectionMsg) {
         ++claims[run.Host(datagram.link).id].second;
      }
   }
   for (const auto& entry : claims) {
      ADD_FAILURE() << entry.first << " sent " << entry.second.first << " AmMaster and " << entry.second.second
                    << " StartElection datagrams, not only the master " << run.Host(master).id;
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
      EXPECT_FALSE(run.WaitJournal(0, LeftMaster, std::max(0, 20000 - static_cast<int>(elapsed.count()))))
         << "the first host left Master";
   }
   WaitForCluster(run, 0, 30000);

   ExpectOneMaster(run, 0);
   EXPECT_FALSE(LeftMaster(run.Journal(0)));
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

// The better host (the greater id) lists first an address it cannot send
// from, on an interface of its own that is down or on none, and its own
// behind it, in the shape of a host listing 10.81.0.2 then 10.80.0.2; its
// link has another address first, unlisted, which the system would send
// from. Its datagrams still leave from its own listed address, so it is
// master and the other its Live slave; started 30 s before the other, it
// stays the one master.
struct UnusableFirstAddress {
   const char* name;
   RunOptions::FirstAddress first;
   bool betterFirst;
};

void PrintTo(const UnusableFirstAddress& shape, std::ostream* out)
{
   *out << shape.name;
}

class ClusterFormationWithAnUnusableFirstAddress : public OvoCluster::ClusterScenario,
                                                   public testing::WithParamInterface<UnusableFirstAddress> {};

TEST_P(ClusterFormationWithAnUnusableFirstAddress, TheBetterHostIsTheOneMaster)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 2;
   options.risingIds = true;
   const int better = 1;
   options.firstListedAddresses = {RunOptions::FirstAddress::None, GetParam().first};
   ClusterRun& run = NewRun(std::string("unusable-first-address-") + GetParam().name, options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_EQ(run.Host(better).listedAddresses.size(), 2u);
   ASSERT_FALSE(run.PutAnotherAddressFirst(better).empty()) << run.Error();
   ASSERT_TRUE(run.StartCapture()) << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
   }
   if (GetParam().betterFirst) {
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(run.StartAgent(better)) << run.Error();
      // Its start-up and election times out, as late as a loaded machine makes them.
      ASSERT_TRUE(run.WaitJournal(better, [](const std::vector<JournalLine>& journal) {
         return Has(journal, kMasterReport);
      }, 35000)) << "the better host is not master alone";
      // The rest of the 30 s, watching the master keep its role.
      const auto elapsed =
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      EXPECT_FALSE(run.WaitJournal(better, LeftMaster, std::max(0, 30000 - static_cast<int>(elapsed.count()))))
         << "the better host left Master alone";
      ASSERT_TRUE(run.StartAgent(1 - better)) << run.Error();
   } else {
      for (int index = 0; index < run.HostCount(); ++index) {
         ASSERT_TRUE(run.StartAgent(index)) << run.Error();
      }
   }
   WaitForCluster(run, better, 60000);
   ExpectOneMaster(run, better);
   EXPECT_FALSE(LeftMaster(run.Journal(better)));
   size_t sent = 0;
   std::map<std::string, size_t> sources;
   for (const CapturedDatagram& datagram : run.Datagrams()) {
      if (datagram.fromHost && datagram.link == better) {
         ++sent;
         ++sources[datagram.source];
      }
   }
   EXPECT_GT(sent, 0u);
   for (const auto& source : sources) {
      EXPECT_EQ(source.first, run.Host(better).address) << source.second << " of " << sent << " datagrams";
   }
}

INSTANTIATE_TEST_SUITE_P(
   Shapes, ClusterFormationWithAnUnusableFirstAddress,
   testing::Values(UnusableFirstAddress{"OnADownInterface", RunOptions::FirstAddress::OnDownInterface, false},
                   UnusableFirstAddress{"Nowhere", RunOptions::FirstAddress::Nowhere, false},
                   UnusableFirstAddress{"OnADownInterfaceStartedFirst", RunOptions::FirstAddress::OnDownInterface,
                                        true},
                   UnusableFirstAddress{"NowhereStartedFirst", RunOptions::FirstAddress::Nowhere, true}),
   [](const testing::TestParamInfo<UnusableFirstAddress>& info) { return std::string(info.param.name); });

} // namespace
