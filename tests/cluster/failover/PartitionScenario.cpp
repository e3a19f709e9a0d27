#include "tests/cluster/failover/ScenarioKinds.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/cluster/failover/ScenarioContext.h"
#include "tests/cluster/harness/ElectionCapture.h"
#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/Journal.h"
#include "tests/cluster/harness/oracle/PeerConnections.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/cluster/harness/oracle/VmTimeline.h"

// One side of the cluster loses the other, each keeping the gateway, for a
// while, then the partition heals. Nothing may happen to a VM: the master of
// the cut keeps every protected list, so the other side's master owns no
// VM; after the heal the masters settle on one and every host is its slave.
namespace OvoCluster {
namespace Failover {

namespace {

const std::vector<std::string> kLists = {"protectedlist ds1", "protectedlist ds2"};
// After the slaves' bound: still no power operation, still one master.
constexpr int64_t kSettle = 20 * Oracle::kSecond;
// Power operations named one by one; the rest counted.
constexpr size_t kNamedOps = 20;

// The cut-off side's run indexes and the others', from the side's labels;
// false with a violation when they are not two sides of the cluster.
bool Sides(ScenarioContext& ctx, std::vector<int>& side, std::vector<int>& rest)
{
   const int labels = static_cast<int>(ctx.Cluster().Labels().size());
   std::vector<int> sideLabels = ctx.Options().partitionSide;
   if (sideLabels.empty()) {
      sideLabels.push_back(3);
   }
   std::set<int> seen;
   for (int label : sideLabels) {
      if (label < 0 || label >= labels) {
         ctx.Fail("the partition's side names h" + std::to_string(label + 1) + ", not of the cluster");
         return false;
      }
      if (!seen.insert(label).second) {
         ctx.Fail("the partition's side names h" + std::to_string(label + 1) + " twice");
         return false;
      }
      side.push_back(ctx.Index(label));
   }
   for (int label = 0; label < labels; ++label) {
      if (seen.count(label) == 0) {
         rest.push_back(ctx.Index(label));
      }
   }
   if (rest.empty()) {
      ctx.Fail("the partition's side is the whole cluster");
      return false;
   }
   return true;
}

std::string Names(const ScenarioContext& ctx, const std::vector<int>& indexes)
{
   std::string names;
   for (int index : indexes) {
      names += (names.empty() ? "" : ", ") + ctx.Name(ctx.Label(index));
   }
   return "{" + names + "}";
}

bool IsElectionFrom(const CapturedDatagram& datagram, int host)
{
   return datagram.fromHost && datagram.link == host &&
          (datagram.message.type == kStartupMsg || datagram.message.type == kStartElectionMsg);
}

// Each host's connection to the master's cluster port, read from its
// namespace's TCP table at one moment.
struct ConnectionSample {
   int64_t micros = 0;
   std::vector<bool> connected;
};

ConnectionSample SampleConnections(ScenarioContext& ctx, int master)
{
   ConnectionSample sample;
   const std::string& address = ctx.Run().Host(master).address;
   for (int index = 0; index < ctx.Run().HostCount(); ++index) {
      sample.connected.push_back(
         index != master &&
         Oracle::ConnectedTo(Oracle::PeerConnections(ctx.Run().Host(index).holder), address, kClusterPort));
   }
   sample.micros = Oracle::MonotonicMicros();
   return sample;
}

// The host is the master's slave from the first sample on which it is
// connected in this and every later sample, with no Startup or Candidate
// datagram from it after; 0 when that never came.
int64_t SlaveSince(const std::vector<ConnectionSample>& samples, const std::vector<CapturedDatagram>& datagrams,
                   int host)
{
   int64_t lastElection = 0;
   for (const CapturedDatagram& datagram : datagrams) {
      if (IsElectionFrom(datagram, host)) {
         lastElection = std::max(lastElection, datagram.monotonicMicros);
      }
   }
   int64_t since = 0;
   for (const ConnectionSample& sample : samples) {
      if (!sample.connected.at(static_cast<size_t>(host))) {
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
      const std::set<int> senders =
         Oracle::AmMasterSenders({datagram}, hosts, datagram.monotonicMicros, datagram.monotonicMicros + 1);
      if (!senders.empty() && *senders.begin() != master) {
         last = datagram.monotonicMicros;
         rival = *senders.begin();
      }
   }
   return last;
}

void CheckNoPowerOperation(ScenarioContext& ctx, const Oracle::VmTimeline& timeline, int64_t cut)
{
   size_t found = 0;
   for (const Oracle::VmOp& op : timeline.Ops()) {
      if (op.micros < cut) {
         continue;
      }
      if (++found <= kNamedOps) {
         ctx.Fail(op.op + " (" + op.result + ") of " + Short(op.vm) + " on " + op.host + " " +
                  Seconds(op.micros - cut) + " after the cut");
      }
   }
   if (found > kNamedOps) {
      ctx.Fail(std::to_string(found - kNamedOps) + " more power operations after the cut");
   }
}

// After the heal's grace the master of the cut alone sends AmMaster, and
// every other host becomes its slave within the bound and stays so.
void CheckHealed(ScenarioContext& ctx, int master, int64_t heal, int64_t end,
                 const std::vector<ConnectionSample>& samples)
{
   const std::vector<CapturedDatagram> datagrams = ctx.Run().Datagrams();
   const int hosts = ctx.Run().HostCount();
   const std::set<int> senders = Oracle::AmMasterSenders(datagrams, hosts, heal + Oracle::kHealOneMaster, end);
   if (senders != std::set<int>{master}) {
      ctx.Fail("AmMaster senders from " + Seconds(Oracle::kHealOneMaster) + " after the heal: " +
               Names(ctx, std::vector<int>(senders.begin(), senders.end())) + ", not the master " +
               ctx.Name(ctx.Label(master)) + " alone");
   }
   int rival = -1;
   const int64_t lastRival = LastRivalAmMaster(datagrams, hosts, master, heal, end, rival);
   if (lastRival != 0) {
      ctx.Say("last AmMaster of " + ctx.Name(ctx.Label(rival)) + " " + Seconds(lastRival - heal) + " after the heal");
   }
   for (int index = 0; index < hosts; ++index) {
      if (index == master) {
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
      if (since - heal > Oracle::kHealSlaves) {
         ctx.Fail(name + " the slave of " + ctx.Name(ctx.Label(master)) + " " + Seconds(since - heal) +
                  " after the heal, later than " + Seconds(Oracle::kHealSlaves));
      }
   }
}

} // namespace

ScenarioResult RunPartition(const ScenarioOptions& options)
{
   ScenarioResult result;
   FailoverOptions clusterOptions;
   clusterOptions.seed = options.seed;
   clusterOptions.realStack = options.realStack;
   ScenarioContext ctx(Kind::Partition, options, clusterOptions, result);
   if (!ctx.Form()) {
      ctx.Finish();
      return result;
   }
   std::vector<int> side;
   std::vector<int> rest;
   if (!Sides(ctx, side, rest)) {
      ctx.Finish();
      return result;
   }
   if (options.partitionMicros <= 0) {
      ctx.Fail("a partition of " + Seconds(options.partitionMicros));
      ctx.Finish();
      return result;
   }
   if (side.size() == 1) {
      result.victim = ctx.Label(side.front());
   }
   const int master = ctx.Cluster().Master();
   const pid_t masterAgent = ctx.Cluster().MasterAgent();
   const int hosts = ctx.Run().HostCount();
   const bool masterCutOff = std::find(side.begin(), side.end(), master) != side.end();
   ctx.Say("cutting " + Names(ctx, side) + " off " + Names(ctx, rest) + " for " + Seconds(options.partitionMicros) +
           "; the master " + ctx.Name(ctx.Label(master)) + (masterCutOff ? " is cut off" : " stays"));

   const int64_t cut = ctx.Run().PartitionHosts(side, rest);
   if (cut == 0) {
      ctx.Fail("no partition: " + ctx.Run().Error());
      ctx.Finish();
      return result;
   }
   // Through the partition: the other side's master, when it elects one, is
   // worth a line; the checks come after.
   int rival = -1;
   ctx.WaitUntil(cut + options.partitionMicros, [&]() {
      if (rival < 0) {
         const int64_t now = Oracle::MonotonicMicros();
         for (int sender : Oracle::AmMasterSenders(ctx.Run().Datagrams(), hosts, cut, now)) {
            if (sender != master) {
               rival = sender;
               ctx.Say(ctx.Name(ctx.Label(sender)) + " sends AmMaster " + Seconds(now - cut) + " after the cut");
            }
         }
      }
      return false;
   });

   if (!ctx.Run().HealPartition()) {
      ctx.Fail("the partition did not heal: " + ctx.Run().Error());
      ctx.Finish();
      return result;
   }
   int64_t heal = 0;
   for (const Fault& fault : ctx.Run().Faults()) {
      if (fault.kind == FaultKind::PartitionHealed) {
         heal = fault.monotonicMicros;
      }
   }
   ctx.Say("healed " + Seconds(heal - cut) + " after the cut");

   // Each host's TCP table at every change and every quarter second, until
   // the slaves' bound and the settle have passed.
   std::vector<ConnectionSample> samples;
   const int64_t end = heal + Oracle::kHealSlaves + kSettle;
   ctx.WaitUntil(end, [&]() {
      samples.push_back(SampleConnections(ctx, master));
      return false;
   });
   samples.push_back(SampleConnections(ctx, master));

   CheckHealed(ctx, master, heal, samples.back().micros, samples);
   CheckNoPowerOperation(ctx, ctx.Timeline(), cut);
   ctx.Locks().SampleOnce();
   const int64_t last = Oracle::MonotonicMicros();
   for (const std::string& list : kLists) {
      ctx.Fail(list, ctx.Locks().CheckHeldBy(list, {masterAgent}, cut, last));
   }
   ctx.Finish(Oracle::kHealOneMaster);
   return result;
}

} // namespace Failover
} // namespace OvoCluster
