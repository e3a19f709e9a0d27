#include "tests/cluster/failover/ScenarioKinds.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/cluster/failover/ScenarioContext.h"
#include "tests/cluster/harness/PeerInjector.h"
#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/cluster/harness/oracle/ProtectedLists.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/cluster/harness/oracle/VmTimeline.h"
#include "tests/support/TempDir.h"

// What no agent writes, from a member's namespace with its certificate, as a
// listed host that runs no agent (h5), and from a stranger the host list does
// not hold: malformed election datagrams, an oversized peer frame, a master's
// messages from another peer, a slave's messages that must not be taken. The
// cluster stays as it was: every agent alive, one master, the protected lists
// byte for byte, no VM touched.
namespace OvoCluster {
namespace Failover {

namespace {

constexpr uint16_t kPeerPort = 8182;
constexpr uint16_t kElectionPort = 8182;
// How long a connection is watched for the peer to end it: the frames that
// must end it, and the messages a peer may drop on a connection it keeps.
constexpr int kCloseWaitMs = 5000;
constexpr int kDropWaitMs = 2000;
// The slave session stays so long after its frames.
constexpr int kSlaveWaitMs = 3000;
constexpr int32_t kOversizedFrameLength = 2000001;
// The span in which exactly one AmMaster sender makes a master.
constexpr int64_t kSenderSpan = 3 * Oracle::kSecond;

std::string Answer(const PeerInjector::Exchange& exchange)
{
   if (!exchange.connected) {
      return "refused at the handshake (" + exchange.error + ")";
   }
   if (!exchange.pingAnswered) {
      return "refused, no ping answered (" + exchange.error + ")";
   }
   return exchange.closedByPeer ? "closed by the peer" : "ignored, the connection kept";
}

std::string Answer(const PeerInjector::SlaveSession& session)
{
   if (!session.connected || !session.pingAnswered) {
      return "refused at the connection (" + session.error + ")";
   }
   if (!session.confirmed) {
      return "not taken as a slave (" + session.error + ")";
   }
   return "taken as a slave, " + std::to_string(session.framesWritten) + " frames written, " +
          std::to_string(session.heartbeatsAnswered) + " heartbeats answered, " +
          (session.closedByPeer ? "then closed by the master" : "the connection kept");
}

std::string WaitStatus(int status)
{
   if (WIFSIGNALED(status)) {
      return "killed by signal " + std::to_string(WTERMSIG(status));
   }
   if (WIFEXITED(status)) {
      return "exited with " + std::to_string(WEXITSTATUS(status));
   }
   return "status " + std::to_string(status);
}

// One sender: a holder's namespace and the certificate it presents.
struct Sender {
   std::string name;
   pid_t holder = -1;
   std::string id;
   std::string address;
   PeerCredentials credentials;
   // Listed: taken at the handshake, and as a slave; a stranger must not be.
   bool member = true;
};

Sender SenderOf(const std::string& name, const ClusterHost& host, bool member)
{
   return {name, host.holder, host.id, host.address, MemberCredentials(host.directory), member};
}

class MalformedInput {
public:
   explicit MalformedInput(ScenarioContext& ctx) : ctx_(ctx), run_(ctx.Run()), cluster_(ctx.Cluster()) {}

   void Run()
   {
      master_ = cluster_.Master();
      slave_ = ctx_.Index(SlaveLabel());
      const std::vector<std::string> lists = cluster_.ProtectedListPaths(run_);
      if (!ListsWritten(lists)) {
         return;
      }
      std::vector<std::string> before;
      for (const std::string& list : lists) {
         before.push_back(OvoTest::TempDir::Read(list));
      }
      if (!FindClaim()) {
         return;
      }
      const int member = ctx_.Index(MemberLabel());
      const int stranger = run_.AddStranger();
      if (stranger < 0) {
         ctx_.Fail("no stranger: " + run_.Error());
         return;
      }
      const ClusterHost& outsider = run_.Stranger(stranger);
      ctx_.Say("the stranger " + outsider.id + " at " + outsider.address);
      const Sender strangerSender = SenderOf("the stranger", outsider, false);
      started_ = Oracle::MonotonicMicros();
      for (const Sender& sender : {SenderOf(ctx_.Name(MemberLabel()), run_.Host(member), true), strangerSender}) {
         SendDatagrams(sender);
         SendFrames(sender);
         SendMasterMessages(sender);
      }
      SendSlaveMessages(strangerSender);
      SendSlaveMessages(SenderOf("h5", run_.Host(cluster_.Agentless()), true));
      Settle();
      Check(lists, before);
   }

private:
   // The slave that gets the master's messages from others, and the member
   // that sends from its namespace: two slaves.
   int SlaveLabel() const { return ctx_.Label(master_) == 1 ? 3 : 1; }
   int MemberLabel() const { return ctx_.Label(master_) == 2 ? 3 : 2; }

   bool ListsWritten(const std::vector<std::string>& lists)
   {
      const std::set<std::string> expected = cluster_.ProtectedIds();
      const int64_t deadline =
         std::max(cluster_.LastStart(), cluster_.MetadataAnswered()) + Oracle::FormationLatest(ctx_.Timers());
      if (!ctx_.WaitUntil(deadline, [&]() { return Oracle::ProtectedListViolations(lists, expected).empty(); })) {
         ctx_.Fail("before the injections", Oracle::ProtectedListViolations(lists, expected));
         return false;
      }
      return true;
   }

   // The master's own claim, which each datagram repeats with its sender's
   // id and the greatest goodness: taken, it would make that sender master.
   bool FindClaim()
   {
      const std::vector<CapturedDatagram> captured = run_.Datagrams();
      auto own = std::find_if(captured.rbegin(), captured.rend(), [&](const CapturedDatagram& datagram) {
         return datagram.fromHost && datagram.link == master_ && datagram.message.type == kAmMasterMsg;
      });
      if (own == captured.rend()) {
         ctx_.Fail("no AmMaster datagram of the master captured");
         return false;
      }
      claim_ = own->message;
      claim_.goodness = std::numeric_limits<uint64_t>::max();
      claim_.sequence = 1;
      return true;
   }

   void Say(const Sender& sender, const std::string& what, const std::string& answer)
   {
      ctx_.Say(sender.name + ": " + what + ": " + answer);
   }

   // Each ended agent named once, with the step it ended after.
   void CheckAgents(const std::string& after)
   {
      for (int index = 0; index < run_.HostCount(); ++index) {
         int status = 0;
         if (!cluster_.RunsAgent(index) || ended_.count(index) != 0 || !run_.WaitAgent(index, 0, status)) {
            continue;
         }
         ended_.insert(index);
         ctx_.Fail("the agent of " + ctx_.Name(ctx_.Label(index)) + " (pid " + std::to_string(run_.Host(index).agent) +
                   ") " + WaitStatus(status) + " after " + after);
      }
   }

   void SendDatagrams(const Sender& sender)
   {
      PeerInjector injector(sender.holder);
      ElectionDatagram message = claim_;
      message.hostId = sender.id;
      message.hostIdLength = static_cast<int32_t>(sender.id.size());
      const std::string cut = EncodeElectionDatagram(message).substr(0, kElectionRecordSize - 1);
      message.hostIdLength = -1;
      const std::string unnamed = EncodeElectionDatagram(message);
      for (const auto& datagram : {std::make_pair("311 bytes", cut), std::make_pair("hostIdLength -1", unnamed)}) {
         for (int index = 0; index < run_.HostCount(); ++index) {
            std::string error;
            if (cluster_.RunsAgent(index) &&
                !injector.SendDatagram(run_.Host(index).address, kElectionPort, datagram.second, error)) {
               ctx_.Fail(sender.name + ": the datagram of " + datagram.first + " not sent: " + error);
            }
         }
         Say(sender, std::string("election datagram of ") + datagram.first + " to every agent", "sent");
      }
      // The record that decodes must show on the wire as encoded.
      auto seen = [&](const CapturedDatagram& datagram) {
         return datagram.source == sender.address && datagram.message.hostIdLength == -1 &&
                datagram.message.goodness == claim_.goodness;
      };
      if (!run_.WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
             return std::any_of(datagrams.begin(), datagrams.end(), seen);
          }, kCloseWaitMs)) {
         ctx_.Fail(sender.name + ": the datagram of hostIdLength -1 was not captured as sent");
      }
      CheckAgents(sender.name + "'s election datagrams");
   }

   // The frame header of 2,000,001 bytes, to the master and a slave: it must
   // end a member's connection, and a stranger's must not be taken at all.
   void SendFrames(const Sender& sender)
   {
      PeerInjector injector(sender.holder);
      const std::string frame = EncodeFrame(kOversizedFrameLength, kPingMessage, "");
      for (int index : {master_, slave_}) {
         const PeerInjector::Exchange exchange =
            injector.SendOverTls(run_.Host(index).address, kPeerPort, sender.credentials, frame, kCloseWaitMs);
         const std::string what = "a frame header of length 2,000,001 to " + ctx_.Name(ctx_.Label(index));
         Say(sender, what, Answer(exchange));
         ExpectTaken(sender, what, exchange);
         if (sender.member && exchange.pingAnswered && !exchange.closedByPeer) {
            ctx_.Fail(sender.name + ": " + what + ": the connection was kept");
         }
         CheckAgents(sender.name + "'s " + what);
      }
   }

   // A member's connection is taken (else nothing was read); a stranger's never.
   void ExpectTaken(const Sender& sender, const std::string& what, const PeerInjector::Exchange& exchange)
   {
      if (sender.member && !exchange.pingAnswered) {
         ctx_.Fail(sender.name + ": " + what + ": the connection was not taken: " + exchange.error);
      }
      if (!sender.member && exchange.pingAnswered) {
         ctx_.Fail(sender.name + ": " + what + ": a stranger's connection was taken");
      }
   }

   // The master's messages to a slave on a connection that is not its
   // master's: a failover of VMs that run on another host, their reservation
   // results, and those cut after the last VM id.
   void SendMasterMessages(const Sender& sender)
   {
      const std::vector<std::string> elsewhere = cluster_.VmsOn(MemberLabel());
      std::vector<FailoverCommandVm> failover;
      for (const std::string& vm : elsewhere) {
         failover.push_back({vm, false});
      }
      std::vector<ReservationResultEntry> results;
      for (const std::string& vm : cluster_.VmsOn(SlaveLabel())) {
         results.push_back({vm, 0, Oracle::MonotonicMicros()});
      }
      const std::string commandId = run_.Host(master_).id + ":1:f0";
      const std::vector<std::pair<std::string, std::string>> messages = {
         {"a failover (12) of " + std::to_string(failover.size()) + " VMs of " + ctx_.Name(MemberLabel()),
          EncodeFrame(kExecutionMessage, EncodeFailoverCommandPayload(commandId, failover))},
         {"reservation results (29)", EncodeFrame(kReservationResultMessage, EncodeReservationResultPayload(results))},
         {"reservation results (29) cut after the last VM id",
          EncodeFrame(kReservationResultMessage, EncodeTruncatedReservationResultPayload(results))},
      };
      PeerInjector injector(sender.holder);
      for (const auto& message : messages) {
         const PeerInjector::Exchange exchange = injector.SendOverTls(
            run_.Host(slave_).address, kPeerPort, sender.credentials, message.second, kDropWaitMs);
         const std::string what = message.first + " to the slave " + ctx_.Name(ctx_.Label(slave_));
         Say(sender, what, Answer(exchange));
         ExpectTaken(sender, what, exchange);
         CheckAgents(sender.name + "'s " + what);
      }
   }

   // As a slave of the master: a VM's state with its id off the datastores,
   // one with its pair's, and a reservation request of the failover type. A
   // listed host must be taken as a slave (else nothing was read), a
   // stranger never.
   void SendSlaveMessages(const Sender& sender)
   {
      const std::vector<std::string> slaveVms = cluster_.VmsOn(SlaveLabel());
      const std::string name = Short(slaveVms.front());
      const std::string offDatastores = "/tmp/" + name.substr(0, name.rfind('.')) + "/" + name;
      const std::vector<std::string> frames = {
         EncodeFrame(kVmStateChangeMessage, EncodeVmStateChangePayload({offDatastores, "vm-1", 0, std::nullopt})),
         EncodeFrame(kVmStateChangeMessage, EncodeVmStateChangePayload({slaveVms.front(), "vm-1", 0, offDatastores})),
         EncodeFrame(kReservationRequestMessage,
                     EncodeReservationRequestPayload({{slaveVms.front(), kVmFailoverPlacement}}, sender.id,
                                                     Oracle::MonotonicMicros())),
      };
      PeerInjector injector(sender.holder);
      const PeerInjector::SlaveSession session =
         injector.SendAsSlave(run_.Host(master_).address, kPeerPort, sender.credentials, sender.id,
                              claim_.electionId, frames, kSlaveWaitMs);
      const std::string what = "as a slave, VM states (7) with the id and the pair off \"/ulmo/volumes/\", "
                               "a reservation request (28) of type 0";
      Say(sender, what, Answer(session));
      if (sender.member && (!session.confirmed || session.framesWritten != static_cast<int>(frames.size()))) {
         ctx_.Fail(sender.name + ": " + what + ": not read as a slave's: " + Answer(session));
      }
      if (!sender.member && session.confirmed) {
         ctx_.Fail(sender.name + ": " + what + ": a stranger was taken as a slave");
      }
      CheckAgents(sender.name + "'s " + what);
   }

   // Long enough for what a message taken would set going to show: a
   // placement that waits for the management server, its rescan, the host
   // layer's tasks.
   void Settle()
   {
      const Oracle::Timers& timers = ctx_.Timers();
      const int64_t until =
         Oracle::MonotonicMicros() + timers.rpePlacementTimeout + Oracle::kRescan + timers.allowance;
      ctx_.WaitUntil(until, [&]() {
         for (int index = 0; index < run_.HostCount(); ++index) {
            if (cluster_.RunsAgent(index) && !run_.AgentRunning(index)) {
               return true;
            }
         }
         return false;
      });
      CheckAgents("the injections, while the cluster settled");
   }

   void Check(const std::vector<std::string>& lists, const std::vector<std::string>& before)
   {
      for (size_t number = 0; number < lists.size(); ++number) {
         const std::string after = OvoTest::TempDir::Read(lists[number]);
         if (after != before[number]) {
            ctx_.Fail(lists[number] + " changed: " + std::to_string(before[number].size()) + " bytes before, " +
                      std::to_string(after.size()) + " after");
         }
      }
      const int64_t now = Oracle::MonotonicMicros();
      const std::set<int> senders = Oracle::AmMasterSenders(run_.Datagrams(), run_.HostCount(), now - kSenderSpan, now);
      if (senders != std::set<int>{master_}) {
         std::string names;
         for (int sender : senders) {
            names += " " + ctx_.Name(ctx_.Label(sender));
         }
         ctx_.Fail("AmMaster senders at the end:" + (names.empty() ? std::string(" none") : names) + ", not " +
                   ctx_.Name(ctx_.Label(master_)) + " alone");
      }
      const Oracle::VmTimeline timeline = ctx_.Timeline();
      for (const Oracle::VmOp& op : timeline.Ops()) {
         if (op.micros >= cluster_.Formed()) {
            ctx_.Fail(op.op + " of " + Short(op.vm) + " on " + op.host + " (" + op.result + ") " +
                      std::to_string((op.micros - started_) / 1000) + " ms after the first injection");
         }
      }
   }

   ScenarioContext& ctx_;
   ClusterRun& run_;
   FailoverCluster& cluster_;
   int master_ = -1;
   int slave_ = -1;
   ElectionDatagram claim_;
   int64_t started_ = 0;
   std::set<int> ended_;
};

} // namespace

ScenarioResult RunMalformedInput(const ScenarioOptions& options)
{
   ScenarioResult result;
   FailoverOptions cluster;
   cluster.seed = options.seed;
   cluster.realStack = options.realStack;
   cluster.agentlessHost = true;
   ScenarioContext ctx(Kind::MalformedInput, options, cluster, result);
   if (ctx.Form()) {
      MalformedInput(ctx).Run();
   }
   ctx.Finish();
   return result;
}

} // namespace Failover
} // namespace OvoCluster
