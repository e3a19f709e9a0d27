#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/oracle/Timers.h"

// The master's view of slaves that fall silent, read from its journal's slave
// states (Live 0, OVOUnreachable 1, Dead 2), with the default timers: ten
// seconds of silence, then five of unanswered pings.
namespace {

using OvoCluster::CapturedDatagram;
using OvoCluster::ClusterRun;
using OvoCluster::JournalLine;
using OvoCluster::StartsWith;
using OvoCluster::kMasterReport;
using OvoCluster::kSlaveReport;
using OvoCluster::MonotonicMicros;
using OvoCluster::RunOptions;
using OvoCluster::Oracle::Bound;
using OvoCluster::Oracle::Timers;

using LivenessScenario = OvoCluster::ClusterScenario;
// Its own name, so that ctest gives it a longer time.
using LivenessStress = OvoCluster::ClusterScenario;

constexpr int kLive = 0;
constexpr int kUnreachable = 1;
constexpr int kDead = 2;

// A moment the harness caused, known to lie between the two times.
struct Moment {
   int64_t before = 0;
   int64_t after = 0;
};

// The master's reports on one host after a time, as (time, state).
struct Report {
   int64_t at = 0;
   int state = -1;
};

std::vector<Report> SlaveReports(const std::vector<JournalLine>& journal, const std::string& hostId, int64_t after)
{
   const std::string prefix = "host=" + hostId + " state=";
   std::vector<Report> reports;
   for (const JournalLine& line : journal) {
      if (line.monotonicMicros > after && line.event == "SlaveState" && StartsWith(line.rest, prefix)) {
         reports.push_back(Report{line.monotonicMicros, std::atoi(line.rest.c_str() + prefix.size())});
      }
   }
   return reports;
}

// The first line after a time that starts with the text, or null.
const JournalLine* FirstAfter(const std::vector<JournalLine>& journal, const std::string& text, int64_t after)
{
   for (const JournalLine& line : journal) {
      if (line.monotonicMicros > after && StartsWith(line.Text(), text)) {
         return &line;
      }
   }
   return nullptr;
}

bool HasReport(const std::vector<JournalLine>& journal, const std::string& hostId, int state, int64_t after)
{
   std::vector<Report> reports = SlaveReports(journal, hostId, after);
   return std::any_of(reports.begin(), reports.end(), [&](const Report& report) { return report.state == state; });
}

std::string Describe(const std::vector<Report>& reports, int64_t origin)
{
   std::string text;
   for (const Report& report : reports) {
      text += " state=" + std::to_string(report.state) + "@" + std::to_string((report.at - origin) / 1000) + "ms";
   }
   return text.empty() ? " none" : text;
}

// The default timers: H the host time-out, P the main loop's pass, I the
// pings' time-out, S the allowance a loaded machine adds to a late pass.
const Timers kTimers;

int Milliseconds(int64_t micros)
{
   return static_cast<int>(micros / 1000);
}

// The report came within the bound of the moment: no earlier than the
// bound's earliest after the moment's latest reading, no later than its
// latest after the moment's earliest.
void ExpectWithin(const Moment& moment, const Report& report, const Bound& bound)
{
   EXPECT_GE(report.at - moment.after, bound.earliest) << (report.at - moment.after) / 1000 << " ms";
   EXPECT_LE(report.at - moment.before, bound.latest) << (report.at - moment.before) / 1000 << " ms";
}

// Every agent started with its host agent connected; the greatest id is
// master once both of the master's and each slave's journal say so. The
// master's index, or -1.
int FormCluster(ClusterRun& run, std::vector<int>& slaves)
{
   int master = 0;
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
      if (std::strcmp(run.Host(index).id.c_str(), run.Host(master).id.c_str()) > 0) {
         master = index;
      }
   }
   slaves.clear();
   for (int index = 0; index < run.HostCount(); ++index) {
      if (index != master) {
         slaves.push_back(index);
      }
      if (!run.StartAgent(index)) {
         ADD_FAILURE() << run.Error();
         return -1;
      }
   }
   bool formed = run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return FirstAfter(journal, kMasterReport, 0) != nullptr &&
             std::all_of(slaves.begin(), slaves.end(),
                         [&](int index) { return HasReport(journal, run.Host(index).id, kLive, 0); });
   }, Milliseconds(kTimers.EPrime() + 3 * kTimers.allowance));
   if (!formed) {
      ADD_FAILURE() << "no master with every slave Live: " << run.Host(master).id;
      return -1;
   }
   for (int index : slaves) {
      if (!run.WaitJournal(index, [](const std::vector<JournalLine>& journal) {
             return FirstAfter(journal, kSlaveReport, 0) != nullptr;
          }, Milliseconds(2 * kTimers.allowance))) {
         ADD_FAILURE() << "no Slave report from " << run.Host(index).id;
         return -1;
      }
   }
   return master;
}

// Five hosts, the master and four slaves at once: one cut from the bridge and
// then killed (silent: OVOUnreachable once its last reply is H old, Dead
// after I of unanswered pings); one killed and its link deleted at once (its
// connection ends: OVOUnreachable at the next pass, Dead after I); one killed
// with its link up (its kernel answers the pings: OVOUnreachable and never
// Dead), then restarted (Live again once its election hears the master's
// next AmMaster); one left alone, Live throughout. The master's state never
// changes. A pass notices up to P late, and a loaded machine may add S.
TEST_F(LivenessScenario, SilentSlavesGoUnreachableThenDeadUnlessTheirHostAnswersPings)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 5;
   ClusterRun& run = NewRun("slave-liveness", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   int master = FormCluster(run, slaves);
   ASSERT_GE(master, 0);
   ASSERT_EQ(slaves.size(), 4u);
   const int cut = slaves[0];
   const int deleted = slaves[1];
   const int killed = slaves[2];
   const int steady = slaves[3];
   const std::string& cutId = run.Host(cut).id;
   const std::string& deletedId = run.Host(deleted).id;
   const std::string& killedId = run.Host(killed).id;
   const std::string& steadyId = run.Host(steady).id;
   const int64_t formed = MonotonicMicros();

   Moment cutAt;
   cutAt.before = MonotonicMicros();
   ASSERT_TRUE(run.CutLink(cut)) << run.Error();
   cutAt.after = MonotonicMicros();
   run.KillAgent(cut);
   Moment deletedKill;
   deletedKill.before = MonotonicMicros();
   run.KillAgent(deleted);
   deletedKill.after = MonotonicMicros();
   ASSERT_TRUE(run.DeleteLink(deleted)) << run.Error();
   Moment kill;
   kill.before = MonotonicMicros();
   run.KillAgent(killed);
   kill.after = MonotonicMicros();

   const int64_t H = kTimers.hostTimeout;
   const int64_t P = kTimers.clusterPollInterval;
   const int64_t I = kTimers.icmpPingTimeout;
   const int64_t S = kTimers.allowance;
   const Bound silentUnreachable{H - P, H + P + S};
   const Bound silentDead{H - P + I, H + P + I + S};
   const Bound closedUnreachable{0, P + S};
   const Bound closedDead{I, P + I + S};
   // Until the cut host's latest Dead: the host that answers pings must not be
   // declared Dead; the other two go through both stages within it.
   EXPECT_FALSE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return HasReport(journal, killedId, kDead, formed);
   }, Milliseconds(std::max<int64_t>(0, cutAt.before + silentDead.latest - MonotonicMicros()))));
   std::vector<JournalLine> journal = run.Journal(master);

   std::vector<Report> cutReports = SlaveReports(journal, cutId, formed);
   SCOPED_TRACE("cut:" + Describe(cutReports, cutAt.before));
   ASSERT_EQ(cutReports.size(), 2u);
   EXPECT_EQ(cutReports[0].state, kUnreachable);
   ExpectWithin(cutAt, cutReports[0], silentUnreachable);
   EXPECT_EQ(cutReports[1].state, kDead);
   ExpectWithin(cutAt, cutReports[1], silentDead);

   std::vector<Report> deletedReports = SlaveReports(journal, deletedId, formed);
   SCOPED_TRACE("deleted:" + Describe(deletedReports, deletedKill.before));
   ASSERT_EQ(deletedReports.size(), 2u);
   EXPECT_EQ(deletedReports[0].state, kUnreachable);
   ExpectWithin(deletedKill, deletedReports[0], closedUnreachable);
   EXPECT_EQ(deletedReports[1].state, kDead);
   ExpectWithin(deletedKill, deletedReports[1], closedDead);

   std::vector<Report> killedReports = SlaveReports(journal, killedId, formed);
   SCOPED_TRACE("killed:" + Describe(killedReports, kill.before));
   ASSERT_EQ(killedReports.size(), 1u);
   EXPECT_EQ(killedReports[0].state, kUnreachable);
   ExpectWithin(kill, killedReports[0], closedUnreachable);

   EXPECT_EQ(SlaveReports(journal, steadyId, formed).size(), 0u) << "the untouched slave stays Live";
   std::cout << "[cluster] after the cut" << Describe(cutReports, cutAt.before) << "; after the kill, link deleted"
             << Describe(deletedReports, deletedKill.before) << "; after the kill, link up"
             << Describe(killedReports, kill.before) << std::endl;

   // Restarted: "ready" is the agent's "step ClusterStart" line, right
   // before its cluster manager starts (its host agent already connected).
   const int64_t restarted = MonotonicMicros();
   ASSERT_TRUE(run.StartAgent(killed)) << run.Error();
   ASSERT_TRUE(run.WaitJournal(killed, [&](const std::vector<JournalLine>& own) {
      return FirstAfter(own, "step ClusterStart", restarted) != nullptr;
   }, Milliseconds(2 * S))) << "the restarted agent never started its cluster manager";
   std::vector<JournalLine> own = run.Journal(killed);
   const JournalLine* ready = FirstAfter(own, "step ClusterStart", restarted);
   ASSERT_NE(ready, nullptr);
   const int64_t readyAt = ready->monotonicMicros;
   // Its election hears the master's AmMaster within a message period and
   // connects; the master finds it Live at its next pass.
   const int64_t liveLatest = kTimers.electionMsgFrequency + P + S;
   EXPECT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& lines) {
      return HasReport(lines, killedId, kLive, restarted);
   }, Milliseconds(std::max<int64_t>(0, readyAt + liveLatest - MonotonicMicros())) + 1));
   journal = run.Journal(master);
   std::vector<Report> again = SlaveReports(journal, killedId, restarted);
   SCOPED_TRACE("restarted:" + Describe(again, readyAt));
   ASSERT_FALSE(again.empty());
   EXPECT_EQ(again[0].state, kLive);
   EXPECT_LE(again[0].at - readyAt, liveLatest);
   std::cout << "[cluster] after the restart's ready" << Describe(again, readyAt) << std::endl;
   EXPECT_TRUE(run.WaitJournal(killed, [&](const std::vector<JournalLine>& lines) {
      return FirstAfter(lines, kSlaveReport, readyAt) != nullptr;
   }, Milliseconds(liveLatest))) << "the restarted agent never reported Slave";

   // Nothing else changed: the master stayed master, the last slave Live.
   journal = run.Journal(master);
   const JournalLine* changed = FirstAfter(journal, "ClusterState", formed);
   EXPECT_EQ(changed, nullptr) << changed->Text();
   EXPECT_EQ(SlaveReports(journal, steadyId, formed).size(), 0u);
   for (int index : {master, steady, killed}) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

// Twenty kills and restarts of randomly chosen slaves (the run's seed picks
// them, and whether the restart waits for the master to see the death), each
// of a slave that is Live again since its last restart, so kills of different
// slaves overlap. Throughout, only the master sends AmMaster and reports
// Master, no slave is declared Dead (their kernels answer the pings), every
// restarted slave is Live again and reports Slave, and every agent the
// harness did not kill keeps running.
TEST_F(LivenessStress, TwentySlaveKillsAndRestartsKeepOneMasterAndEverySlaveComesBack)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 4;
   ClusterRun& run = NewRun("slave-restart-stress", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture()) << run.Error();
   std::vector<int> slaves;
   int master = FormCluster(run, slaves);
   ASSERT_GE(master, 0);
   const int64_t formed = MonotonicMicros();
   std::mt19937_64 rng(run.Seed());
   // Per host the last restart, 0 before any.
   std::vector<int64_t> restartedAt(run.HostCount(), 0);
   struct Restart {
      int host;
      int64_t at;
   };
   std::vector<Restart> restarts;
   auto settled = [&](const std::vector<JournalLine>& journal, int host) {
      return restartedAt[host] == 0 || HasReport(journal, run.Host(host).id, kLive, restartedAt[host]);
   };

   for (int round = 0; round < 20; ++round) {
      const int host = slaves[rng() % slaves.size()];
      const std::string& hostId = run.Host(host).id;
      const bool awaitDeath = rng() % 2 == 0;
      ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
         return settled(journal, host);
      }, Milliseconds(3 * kTimers.allowance)))
         << "round " << round << ": " << hostId << " not Live again since its restart";
      for (int index = 0; index < run.HostCount(); ++index) {
         ASSERT_TRUE(run.AgentRunning(index)) << "round " << round << ": " << run.Host(index).id << " ended";
      }
      const int64_t killedAt = MonotonicMicros();
      run.KillAgent(host);
      if (awaitDeath) {
         ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
            return HasReport(journal, hostId, kUnreachable, killedAt);
         }, Milliseconds(kTimers.clusterPollInterval + kTimers.allowance)))
            << "round " << round << ": no OVOUnreachable for " << hostId;
      }
      restartedAt[host] = MonotonicMicros();
      restarts.push_back(Restart{host, restartedAt[host]});
      ASSERT_TRUE(run.StartAgent(host)) << run.Error();
   }
   EXPECT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return std::all_of(slaves.begin(), slaves.end(), [&](int host) { return settled(journal, host); });
   }, Milliseconds(3 * kTimers.allowance))) << "not every slave Live again";
   const double seconds = (MonotonicMicros() - formed) / 1e6;
   std::cout << "[cluster] 20 kills and restarts in " << seconds << " s" << std::endl;

   std::vector<JournalLine> journal = run.Journal(master);
   for (const Restart& restart : restarts) {
      const std::string& hostId = run.Host(restart.host).id;
      EXPECT_TRUE(HasReport(journal, hostId, kLive, restart.at)) << hostId << " not Live after its restart";
      EXPECT_NE(FirstAfter(run.Journal(restart.host), kSlaveReport, restart.at), nullptr)
         << hostId << " reported no Slave after its restart";
   }
   for (int host : slaves) {
      EXPECT_FALSE(HasReport(journal, run.Host(host).id, kDead, 0)) << run.Host(host).id << " declared Dead";
      EXPECT_EQ(FirstAfter(run.Journal(host), kMasterReport, 0), nullptr) << run.Host(host).id << " reported Master";
   }
   EXPECT_EQ(FirstAfter(journal, "ClusterState", formed), nullptr) << "the master's state changed";
   size_t masterAnnouncements = 0;
   for (const CapturedDatagram& datagram : run.Datagrams()) {
      if (datagram.fromHost && datagram.message.type == OvoCluster::kAmMasterMsg) {
         EXPECT_EQ(datagram.link, master) << "AmMaster from " << datagram.message.hostId;
         masterAnnouncements += datagram.link == master ? 1 : 0;
      }
   }
   EXPECT_GT(masterAnnouncements, 0u);
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

} // namespace
