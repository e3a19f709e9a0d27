/*
 * Judges a healed partition from two records: the captured datagrams, which show who still claims
 * to be master or starts an election, and a series of connection samples, which show who is
 * connected to the master. The caller collects samples with SampleConnections from the heal to the
 * end and then passes them to CheckHealed. Hosts are run indexes throughout and become labels only
 * in messages.
 */
#include "tests/cluster/failover/HealChecks.h"

#include <algorithm>
#include <set>

#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/PeerConnections.h"
#include "tests/cluster/harness/oracle/Processes.h"

namespace OvoCluster {
namespace Failover {

namespace {

bool LeftOut(const std::vector<int>& leftOut, int index)
{
   return std::find(leftOut.begin(), leftOut.end(), index) != leftOut.end();
}

bool IsElectionFrom(const CapturedDatagram& datagram, int host)
{
   return datagram.fromHost && datagram.link == host &&
          (datagram.message.type == kStartupMsg || datagram.message.type == kStartElectionMsg);
}

// The host is the master's slave from the first sample on which it is
// connected in this and every later sample, with no Startup or Candidate
// datagram from it after; 0 when that never came.
int64_t SlaveSince(const std::vector<ConnectionSample>& samples, const std::vector<CapturedDatagram>& datagrams,
                   int host)
{
   // The last election datagram is found before any sample is looked at, because one election
   // voids the connected samples up to it.
   int64_t lastElection = 0;
   for (const CapturedDatagram& datagram : datagrams) {
      if (IsElectionFrom(datagram, host)) {
         lastElection = std::max(lastElection, datagram.monotonicMicros);
      }
   }
   int64_t since = 0;
   for (const ConnectionSample& sample : samples) {
      if (!sample.connected.at(static_cast<size_t>(host))) {
         // A gap starts the count anew, so only the last unbroken stretch matters. With samples
         // connected at 10, not at 20, connected at 30 and 40, and the last election at 25, the
         // result is 30; with the last election at 35 it is 40. A gap in the last sample gives 0.
         since = 0;
      } else if (since == 0 && sample.micros > lastElection) {
         since = sample.micros;
      }
   }
   return since;
}

// The last AmMaster datagram of any host but the master in [from, to), 0 for none.
int64_t LastRivalAmMaster(const std::vector<CapturedDatagram>& datagrams, int hosts, int master, int64_t from,
                          int64_t to, int& rival)
{
   int64_t last = 0;
   for (const CapturedDatagram& datagram : datagrams) {
      if (datagram.monotonicMicros < from || datagram.monotonicMicros >= to) {
         continue;
      }
      // The oracle gets this one datagram and a window of one microsecond around it, so the set
      // holds its sender, or nothing when it is no AmMaster.
      const std::set<int> senders =
         Oracle::AmMasterSenders({datagram}, hosts, datagram.monotonicMicros, datagram.monotonicMicros + 1);
      if (!senders.empty() && *senders.begin() != master) {
         // Later matches overwrite earlier ones, so the datagrams must come in order of time. The
         // caller's rival is left as it was when none matches.
         last = datagram.monotonicMicros;
         rival = *senders.begin();
      }
   }
   return last;
}

} // namespace

std::string LabelNames(const ScenarioContext& ctx, const std::vector<int>& indexes)
{
   std::string names;
   for (int index : indexes) {
      names += (names.empty() ? "" : ", ") + ctx.Name(ctx.Label(index));
   }
   return "{" + names + "}";
}

ConnectionSample SampleConnections(ScenarioContext& ctx, int master, const std::vector<int>& leftOut)
{
   ConnectionSample sample;
   const std::string& address = ctx.Run().Host(master).address;
   for (int index = 0; index < ctx.Run().HostCount(); ++index) {
      // An entry is pushed even for the master and the hosts left out, whose tables are not read,
      // so that the position in the vector stays the run index.
      sample.connected.push_back(
         index != master && !LeftOut(leftOut, index) &&
         Oracle::ConnectedTo(Oracle::PeerConnections(ctx.Run().Host(index).holder), address, kClusterPort));
   }
   // Stamped after the tables are read, so a connection is never dated before it was seen.
   sample.micros = Oracle::MonotonicMicros();
   return sample;
}

void CheckHealed(ScenarioContext& ctx, int master, int64_t heal, int64_t end,
                 const std::vector<ConnectionSample>& samples, const std::vector<int>& leftOut)
{
   const std::vector<CapturedDatagram> datagrams = ctx.Run().Datagrams();
   const int hosts = ctx.Run().HostCount();
   const std::set<int> senders = Oracle::AmMasterSenders(datagrams, hosts, heal + Oracle::kHealOneMaster, end);
   // The set must be exactly the master: silence from all hosts fails just as a second sender
   // does.
   if (senders != std::set<int>{master}) {
      ctx.Fail("AmMaster senders from " + Seconds(Oracle::kHealOneMaster) + " after the heal: " +
               LabelNames(ctx, std::vector<int>(senders.begin(), senders.end())) + ", not the master " +
               ctx.Name(ctx.Label(master)) + " alone");
   }
   int rival = -1;
   // Starts at the heal itself, inside the grace time, and is only reported. A rival that speaks
   // after the grace has already failed the check above.
   const int64_t lastRival = LastRivalAmMaster(datagrams, hosts, master, heal, end, rival);
   if (lastRival != 0) {
      ctx.Say("last AmMaster of " + ctx.Name(ctx.Label(rival)) + " " + Seconds(lastRival - heal) + " after the heal");
   }
   for (int index = 0; index < hosts; ++index) {
      if (index == master || LeftOut(leftOut, index)) {
         continue;
      }
      const std::string name = ctx.Name(ctx.Label(index));
      const int64_t since = SlaveSince(samples, datagrams, index);
      if (since == 0) {
         ctx.Fail(name + " not the slave of " + ctx.Name(ctx.Label(master)) + " at the end, " + Seconds(end - heal) +
                  " after the heal");
         continue;
      }
      ctx.Say(name + " the slave of " + ctx.Name(ctx.Label(master)) + " " + Seconds(since - heal) +
              " after the heal");
      // Becoming a slave late is a violation of its own, apart from never becoming one, which is
      // caught above.
      if (since - heal > Oracle::kHealSlaves) {
         ctx.Fail(name + " the slave of " + ctx.Name(ctx.Label(master)) + " " + Seconds(since - heal) +
                  " after the heal, later than " + Seconds(Oracle::kHealSlaves));
      }
   }
}

} // namespace Failover
} // namespace OvoCluster
