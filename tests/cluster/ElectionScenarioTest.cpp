#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/oracle/Timers.h"

// The election of the harness's agents, read from the datagrams on the wire.
namespace {

using OvoCluster::CapturedDatagram;
using OvoCluster::ClusterRun;
using OvoCluster::JournalLine;
using OvoCluster::RunOptions;
using OvoCluster::Oracle::Timers;

using ElectionScenario = OvoCluster::ClusterScenario;

// The default timers; a late state change may be late by the allowance.
const Timers kTimers;
// From a sender's reading of its clock to its datagram on the capture.
constexpr int64_t kCaptureSlack = 50000;

int Milliseconds(int64_t micros)
{
   return static_cast<int>(micros / 1000);
}

// The election states as the journal numbers them.
constexpr int32_t kChoseMaster = 2;
constexpr int32_t kSlaveConnecting = 3;
constexpr int32_t kCandidate = 5;
constexpr int32_t kMaster = 6;

// The first datagram the host sent of the type, or null.
const CapturedDatagram* FirstSent(const std::vector<CapturedDatagram>& datagrams, int link, int32_t type)
{
   for (const CapturedDatagram& datagram : datagrams) {
      if (datagram.link == link && datagram.fromHost && datagram.message.type == type) {
         return &datagram;
      }
   }
   return nullptr;
}

// One agent of three listed hosts (the others' namespaces answer, their agents
// do not run): Candidate the start-up time-out (5 s) and Master the election
// time-out (10 s) later. Each message carries the time left in its state, the
// agent's own reading of its timer, so the timers are checked on the messages
// and the states' lengths no shorter than announced, at most the allowance
// longer.
TEST_F(ElectionScenario, OneHostIsCandidateAfterFiveAndMasterAfterFifteenSeconds)
{
   {
      RunOptions options;
      options.election = true;
      ClusterRun& run = NewRun("one-host-election", options);
      ASSERT_TRUE(run.Ready()) << run.Error();
      ASSERT_TRUE(run.StartCapture()) << run.Error();
      ASSERT_TRUE(run.StartAgent(0)) << run.Error();
      ASSERT_TRUE(run.WaitJournal(0, [](const std::vector<JournalLine>& journal) {
         return std::any_of(journal.begin(), journal.end(),
                            [](const JournalLine& line) { return line.Text() == "step SoapStart"; });
      }, Milliseconds(2 * kTimers.allowance)));
      // No election message before the host agent connects.
      EXPECT_EQ(FirstSent(run.Datagrams(), 0, OvoCluster::kStartupMsg), nullptr);
      run.SetControl(0, "hostagent", "2");

      ASSERT_TRUE(run.WaitDatagrams([](const std::vector<CapturedDatagram>& datagrams) {
         return FirstSent(datagrams, 0, OvoCluster::kAmMasterMsg) != nullptr;
      }, Milliseconds(kTimers.E() + 3 * kTimers.allowance))) << "no AmMaster from " << run.Host(0).id;
      std::vector<CapturedDatagram> datagrams = run.Datagrams();
      const CapturedDatagram* startup = FirstSent(datagrams, 0, OvoCluster::kStartupMsg);
      const CapturedDatagram* candidate = FirstSent(datagrams, 0, OvoCluster::kStartElectionMsg);
      const CapturedDatagram* master = FirstSent(datagrams, 0, OvoCluster::kAmMasterMsg);
      ASSERT_NE(startup, nullptr);
      ASSERT_NE(candidate, nullptr);
      ASSERT_NE(master, nullptr);
      const int64_t inStartup = candidate->monotonicMicros - startup->monotonicMicros;
      const int64_t asCandidate = master->monotonicMicros - candidate->monotonicMicros;
      std::cout << "[cluster] Startup " << inStartup / 1e6 << " s (" << startup->message.remaining / 1e6
                << " s announced), Candidate " << asCandidate / 1e6 << " s (" << candidate->message.remaining / 1e6
                << " s announced)" << std::endl;
      // The first message of a state goes out on its first turn, within one
      // message period of the state's start.
      EXPECT_LE(startup->message.remaining, kTimers.startupTimeout);
      EXPECT_GT(startup->message.remaining, kTimers.startupTimeout - kTimers.electionMsgFrequency);
      EXPECT_LE(candidate->message.remaining, kTimers.electionTimeout);
      EXPECT_GT(candidate->message.remaining, kTimers.electionTimeout - kTimers.electionMsgFrequency);
      EXPECT_EQ(master->message.remaining, kTimers.hostTimeout);
      // The candidacy began when the start-up time ran out: its id is the
      // agent's clock then, the harness's clock too.
      EXPECT_GE(candidate->message.electionId + kCaptureSlack, startup->monotonicMicros + startup->message.remaining);
      EXPECT_LE(candidate->message.electionId, candidate->monotonicMicros);
      EXPECT_GE(inStartup + kCaptureSlack, static_cast<int64_t>(startup->message.remaining));
      EXPECT_LE(inStartup, static_cast<int64_t>(startup->message.remaining) + kTimers.allowance);
      EXPECT_GE(asCandidate + kCaptureSlack, static_cast<int64_t>(candidate->message.remaining));
      EXPECT_LE(asCandidate, static_cast<int64_t>(candidate->message.remaining) + kTimers.allowance);

      for (const CapturedDatagram& datagram : datagrams) {
         if (!datagram.fromHost) {
            continue;
         }
         EXPECT_EQ(datagram.link, 0) << "only the running agent sends";
         EXPECT_EQ(datagram.message.hostId, run.Host(0).id);
         EXPECT_EQ(datagram.message.faultDomainId, "fd-" + run.RunId());
         EXPECT_EQ(datagram.source, run.Host(0).address);
         EXPECT_NE(datagram.destination, run.Host(0).address);
      }
      EXPECT_EQ(master->message.electionId, candidate->message.electionId);
      // The firewall was opened before the first message went out.
      std::vector<JournalLine> journal = run.Journal(0);
      auto opened = std::find_if(journal.begin(), journal.end(), [](const JournalLine& line) {
         return line.Text() == "ConfigureFirewall open=1 tcp=8182 udp=8182 result=ok";
      });
      ASSERT_NE(opened, journal.end());
      EXPECT_LE(opened->monotonicMicros, startup->monotonicMicros);
   }
}

} // namespace

namespace {

// The host layer's firewall refusing to open: journalled, and the election sends nothing.
TEST_F(ElectionScenario, AFirewallThatFailsToOpenKeepsTheElectionSilent)
{
   RunOptions options;
   options.election = true;
   ClusterRun& run = NewRun("firewall-fails", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture()) << run.Error();
   run.SetControl(0, "firewall", "fail");
   run.SetControl(0, "hostagent", "2");
   ASSERT_TRUE(run.StartAgent(0)) << run.Error();
   ASSERT_TRUE(run.WaitJournal(0, [](const std::vector<JournalLine>& journal) {
      return std::any_of(journal.begin(), journal.end(), [](const JournalLine& line) {
         return line.Text() == "ConfigureFirewall open=1 tcp=8182 udp=8182 result=fail";
      });
   }, Milliseconds(2 * kTimers.allowance)));
   // Longer than the start-up time-out: no message of any kind.
   EXPECT_FALSE(run.WaitDatagrams([](const std::vector<CapturedDatagram>& datagrams) {
      return !datagrams.empty();
   }, 6000));
   for (const JournalLine& line : run.Journal(0)) {
      EXPECT_NE(line.event, "ElectionChange") << line.Text();
   }
   EXPECT_TRUE(run.AgentRunning(0));
}

} // namespace

namespace {

bool HasChange(const std::vector<JournalLine>& journal, int32_t state)
{
   const std::string prefix = "state=" + std::to_string(state) + " ";
   return std::any_of(journal.begin(), journal.end(), [&](const JournalLine& line) {
      return line.event == "ElectionChange" && line.rest.compare(0, prefix.size(), prefix) == 0;
   });
}

// Three agents of equal goodness (both shared datastores each) started
// together: the greatest id alone becomes Candidate and Master; the others
// choose it and go on to connect. The harness's election connects to no
// master, so they go no further here.
TEST_F(ElectionScenario, ThreeHostsOfEqualGoodnessElectTheGreatestIdAlone)
{
   RunOptions options;
   options.election = true;
   ClusterRun& run = NewRun("three-host-election", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture()) << run.Error();
   int greatest = 0;
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
      if (run.Host(index).id > run.Host(greatest).id) {
         greatest = index;
      }
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      ASSERT_TRUE(run.StartAgent(index)) << run.Error();
   }
   ASSERT_TRUE(run.WaitDatagrams([](const std::vector<CapturedDatagram>& datagrams) {
      return std::any_of(datagrams.begin(), datagrams.end(), [](const CapturedDatagram& datagram) {
         return datagram.fromHost && datagram.message.type == OvoCluster::kAmMasterMsg;
      });
   }, Milliseconds(kTimers.EPrime() + 3 * kTimers.allowance))) << "no master";
   // A few more rounds of the master's messages and the others' answers.
   EXPECT_FALSE(run.WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
      return std::any_of(datagrams.begin(), datagrams.end(), [&](const CapturedDatagram& datagram) {
         return datagram.fromHost && datagram.link != greatest &&
                (datagram.message.type == OvoCluster::kAmMasterMsg ||
                 datagram.message.type == OvoCluster::kStartElectionMsg);
      });
   }, 3000));

   for (const CapturedDatagram& datagram : run.Datagrams()) {
      if (!datagram.fromHost) {
         continue;
      }
      EXPECT_EQ(datagram.message.hostId, run.Host(datagram.link).id);
      EXPECT_EQ(datagram.message.goodness, 2u);
      if (datagram.message.type == OvoCluster::kAmMasterMsg || datagram.message.type == OvoCluster::kStartElectionMsg) {
         EXPECT_EQ(datagram.link, greatest) << "type " << datagram.message.type << " from " << datagram.message.hostId;
      }
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      SCOPED_TRACE(run.Host(index).id);
      std::vector<JournalLine> journal = run.Journal(index);
      EXPECT_EQ(HasChange(journal, kCandidate), index == greatest);
      EXPECT_EQ(HasChange(journal, kMaster), index == greatest);
      // The firewall opened before the host's first message.
      auto opened = std::find_if(journal.begin(), journal.end(), [](const JournalLine& line) {
         return line.Text() == "ConfigureFirewall open=1 tcp=8182 udp=8182 result=ok";
      });
      ASSERT_NE(opened, journal.end());
      for (const CapturedDatagram& datagram : run.Datagrams()) {
         if (datagram.fromHost && datagram.link == index) {
            EXPECT_LE(opened->monotonicMicros, datagram.monotonicMicros);
            break;
         }
      }
      if (index != greatest) {
         EXPECT_TRUE(HasChange(journal, kChoseMaster));
         EXPECT_TRUE(HasChange(journal, kSlaveConnecting));
      }
      EXPECT_TRUE(run.AgentRunning(index));
   }
}

} // namespace
