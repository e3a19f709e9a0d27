#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterNotifications.h"
#include "agent/cluster/election/ElectionDatagram.h"
#include "agent/cluster/election/ElectionManager.h"
#include "agent/cluster/election/ElectionMessenger.h"
#include "agent/cluster/election/ElectionMsg.h"
#include "agent/cluster/election/ElectionReadiness.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/common/LogErrorThrottle.h"
#include "agent/common/OvoEvents.h"
#include "agent/common/OvoShouldLogError.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/SkarnStateChange.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Cluster {

// The master verification's time-outs (microseconds) and event threshold.
struct MasterVerificationSettings {
   int64_t validTimeout = 60000000;
   int64_t invalidTimeout = 60000000;
   int64_t verifyTimeout = 10000000;
   int32_t invalidMasterEventThreshold = 2;

   // "ovo.masterValidTimeout", "ovo.masterInvalidTimeout",
   // "ovo.masterVerifyTimeout" (seconds) and "ovo.invalidMasterEventThreshold".
   static MasterVerificationSettings Read();
};

struct ElectionParameters {
   uint32_t startupTimeout = 5;
   uint32_t startupDelay = 5;
   uint32_t masterTimeout = 10;
   uint32_t electionTimeout = 10;
   uint32_t electionMsgFrequency = 1000000;
   uint32_t debugLevel = 0;
   Lattix::Ref<ClusterHostList> hostList;
   std::string hostId;
   uint32_t udpPort = 8182;
   uint32_t tcpPort = 8182;
   // This agent's build number, sent in and required of every message.
   int64_t build = 0;
   // "ovo.bindToZuknic": the interfaces the sending sockets are tied to.
   std::string bindToZuknic;
   MasterVerificationSettings verification;
   // "ovo.ipErrorLogThrottleLevel" and "ovo.ipErrorLogInterval": the per-address
   // throttle of the datagram error lines.
   uint32_t ipErrorLogThrottleLevel = 5;
   uint32_t ipErrorLogInterval = 60000000;
   // How long a fetch the version callback started may run (the persistence's
   // fetch time-out, microseconds): until then it holds one of the places of
   // the work datagrams start.
   int64_t fetchTimeout = 2000000;
};

// This host's part in choosing the cluster's master. The run loop owns a
// thread of its own; every other operation may be called from any thread.
// From Init until Stop the notification bus holds the election as a listener
// of the host agent's connection and of the VM control channel.
class ClusterElection : public Lattix::ObjectImpl,
                        public Notifications::NotificationHandler<Notifications::HostAgentCnxChange>,
                        public Notifications::NotificationHandler<Notifications::SkarnStateChange>,
                        private ElectionMessenger::Owner,
                        private ElectionReadiness::Host {
public:
   using VersionCallback = std::function<void(int32_t type, int64_t version, const std::string& hostId,
                                              const ElectionMsgRecord& record, int32_t tcpPort)>;

   // datagram null: the kernel's sockets.
   ClusterElection(ElectionManager* manager, ElectionHostServices* services, const ElectionParameters& parameters,
                   std::unique_ptr<ElectionDatagram> datagram = nullptr);
   ~ClusterElection() override;
   ClusterElection(const ClusterElection&) = delete;
   ClusterElection& operator=(const ClusterElection&) = delete;

   // Registers on the bus; false when the host id is longer than 100 bytes.
   bool Init();
   void Start();
   // Leaves the bus, ends the run loop and waits for it, then posts the
   // readiness events already queued and drops later ones; for an orderly
   // teardown. The caller holds a reference.
   void Stop();

   void SetHostList(const Lattix::Ref<ClusterHostList>& hostList);
   void SetHostId(const std::string& hostId);
   void SetPendingVersion(int32_t type, int64_t version);
   void SetPendingVersionLocked(int32_t type, int64_t version);
   void SetVersionCallback(const VersionCallback& callback);

   void RaiseFlag(uint32_t bit) { readiness_.RaiseFlag(bit); }
   void ClearFlag(uint32_t bit) { readiness_.ClearFlag(bit); }
   void OnDatastoreCountChange() { readiness_.OnDatastoreCountChange(); }
   bool OnHostAgentCnxChange(int32_t connectState) { return readiness_.OnHostAgentCnxChange(connectState); }
   bool OnSkarnStateChange(bool initialized) { return readiness_.OnSkarnStateChange(initialized); }
   uint32_t GetFlags() { return readiness_.GetFlags(); }

   // The bus's handlers: each takes one record.
   void Handle(const Notifications::Notification<Notifications::HostAgentCnxChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::SkarnStateChange>* notification) override;

   void SetMasterEligible(bool value) { masterEligible_.store(value); }
   void ForceMaster() { forceMaster_.store(true); }
   void MasterShutdown();
   void MasterHeartbeatSeen();
   // For the tests: the master's connection was reported dead since the last connect to a master.
   bool IsMasterDead() const { return masterDead_.load(); }

   // True once after each entry into Master; the read clears it.
   bool TakeNewMastership();

   static std::string StateToString(int32_t state);
   uint64_t GetNodeGoodness() { return readiness_.GetNodeGoodness(); }
   int32_t GetState() override { return state_.load(); }
   int64_t GetElectionId();
   void Dump(Lattix::Writer* out, const std::string& prefix);
   // For the tests.
   const ElectionParameters& GetParameters() const { return parameters_; }

   // The preference between two messages: candidate over reference.
   static bool IsBetter(const ElectionMsg& candidate, const ElectionMsg& reference);

   // One verification of a rival master.
   class MasterVerificationInfo : public Lattix::ObjectImpl {
   public:
      // Kept while the verification runs; dropped, with the connection, when it completes.
      Lattix::Ref<ClusterElection> election;
      Lattix::Ref<MsgConnection> connection;
      std::string ownHostId;
      std::string masterHostId;
      std::string masterHostName;
      // Where the rival is asked: one of its listed addresses.
      std::string address;
      int64_t electionId = 0;
      int64_t startTime = 0;
      bool valid = false;
      // The rival presented a certificate the host list trusts at its listed
      // address on the agents' port: only then may an outcome count against it.
      bool peerVerified = false;
      // The rival's own answer came, naming its current election.
      bool answered = false;
      int64_t answeredElectionId = 0;
      // The rival, its certificate verified, ended the connection before
      // the time-out without answering: it will not take this host.
      bool closedByPeer = false;
   };

   // Whether the rival of the record is verified as master of the election
   // its message names; false while unverified or still being verified.
   // Election thread.
   bool VerifyMaster(const ElectionMsgRecord& master);
   // Whether the sender of the StartElectionMsg, asked the same way, names the
   // election of the message as its own (a candidate answers with its
   // candidacy's election, not yet master of it). Election thread.
   bool VerifyCandidacy(const ElectionMsgRecord& candidacy);
   // Whether the claim's verification has not yet come to an answer: running,
   // never begun, or ended unanswered fewer than kVerificationAttempts times.
   bool IsVerificationUnsettled(const std::string& hostId, int64_t electionId);
   // The peer messages of the verification (request, reply); reader threads.
   void HandleVerifyMasterMsg(MsgConnection* connection, MsgLib::Msg* message);
   void HandleVerifyMasterReply(MsgConnection* connection, MsgLib::Msg* message);
   void OnVerifyReply(MsgConnection* connection, const std::string& hostId, bool status, int64_t electionId);
   // For the tests: the invalid outcomes in a row for the host, and whether
   // a verification runs (of the host, or of any), and how many verifications
   // and fetches run at once.
   int32_t GetInvalidCount(const std::string& hostId);
   bool IsVerifying();
   bool IsVerifying(const std::string& hostId);
   int32_t RunningWorkCount();

   // What datagrams may start at once over all members: verifications and
   // fetches, of which fetches at most kMaxConcurrentFetches.
   static constexpr int32_t kMaxConcurrentWork = 4;
   static constexpr int32_t kMaxConcurrentFetches = 2;
   // Verifications of one claim that may end unanswered before it is taken as
   // settled: the first and one more.
   static constexpr int32_t kVerificationAttempts = 2;
   // For the tests: the datagram sources whose lines are being throttled.
   size_t ThrottledSourceCount() const;

private:
   // ElectionMessenger::Owner
   int64_t GetVersion(int32_t type) override;
   bool GetPendingVersion(int32_t type, int64_t& pending) override;
   bool OnNewerVersion(int32_t type, int64_t version, const std::string& hostId, const ElectionMsgRecord& record,
                       int32_t tcpPort) override;
   bool IsIPBad(const std::string& address, int32_t& reason) override;
   bool ShouldLogError(const std::string& address, std::string& prefix) override;
   // Whether the announcement came from one of its host's addresses; logs,
   // throttled, what is not done when it did not.
   bool IsFromNamedHost(const ElectionMsgRecord& announcement, const char* consequence);
   // Whether a StartElectionMsg may be followed: from one of its host's
   // addresses, and that host, asked there on the agents' port, names the
   // message's election as its own.
   bool IsConfirmedCandidacy(const ElectionMsgRecord& candidacy);
   // The announcement's verification through the manager, by its type.
   bool IsConfirmedAnnouncement(const ElectionMsgRecord& announcement);
   // What the announcement's host is asked: a forced master of election 0.
   static ElectionMsgRecord AskedRecord(const ElectionMsgRecord& announcement);
   // An announcement Startup heard from its host's own address and has not
   // confirmed yet.
   struct HeardAnnouncement {
      ElectionMsgRecord record;
      int64_t heardAt = 0;
      // Heard before the deadline: waited for there.
      bool beforeDeadline = false;
   };
   // Startup's turn on one message; true when it left Startup.
   bool OnStartupMessage(const ElectionMsgRecord& received, int64_t& deadline, int64_t latestDeadline,
                         std::map<std::string, HeardAnnouncement>& heard, bool beforeDeadline);
   // Follows the first heard announcement its host has confirmed meanwhile;
   // drops those that came to another answer. True when it left Startup.
   bool FollowHeard(std::map<std::string, HeardAnnouncement>& heard);
   // Leaves Startup for what the announcement asks.
   void Follow(const ElectionMsgRecord& announcement);
   // How long ChoseMaster waits for the candidate of a StartElectionMsg: its
   // remaining time, at most the longest a candidate can have left.
   int64_t CandidacyWait(const ElectionMsgRecord& candidacy);
   // Whether an AmMasterMsg or ForceMasterMsg may be followed: from one of its
   // host's addresses, and that host, asked there on the agents' port, says
   // it is master of the election the message names.
   bool IsConfirmedMaster(const ElectionMsgRecord& announcement);
   // Whether the rival, asked of the claim's election, ended the connection
   // unanswered: a master that will not take this host.
   bool IsRefusedBy(const ElectionMsgRecord& claim);
   ElectionMsgSource GetMessageSource() override;

   // ElectionReadiness::Host
   bool HasHostId() override { return !hostId_.empty(); }
   void PostEvent(const ElectionReadiness::Event& event) override;
   int32_t GetLocalAccessibleDatastoreCount() override;
   int32_t GetInventoryAccessibleDatastoreCount() override;
   int64_t GetConfiguredNodeGoodness() override;

   void StopRunLoop();
   void RunLoop();
   bool RunStateProcedure();
   bool ApplyPendingChanges(bool takeNewGoodness);
   bool SetupNetwork(bool hostIdChanged, bool faultDomainChanged);
   bool SetFirewall(bool open);
   void SetState(int32_t newState, const std::string& reason, const ElectionMsgRecord* master = nullptr);
   bool Prefers(const ElectionMsg& candidate);
   void BuildRecordMessage(int32_t type, int64_t electionId);
   void CopyVersionsIntoRecord();
   int64_t Now();
   int64_t Seconds(uint32_t seconds) const { return static_cast<int64_t>(seconds) * 1000000; }
   // Where members are connected to: the port they all listen on, never the
   // one a datagram names.
   uint32_t PeerPort();

   // An outcome kept for one election of a rival.
   struct VerificationOutcome {
      int64_t electionId = 0;
      int64_t startTime = 0;
      // How long it is used, from startTime.
      int64_t lifetime = 0;
      bool valid = false;
      // The rival ended the verification without an answer.
      bool refused = false;
      // The rival named this election as its own without being its master:
      // a candidacy, which may become mastership at any moment.
      bool ownElection = false;
   };
   // One rival's verification slot and its cached outcomes, by election: a
   // claim of another election neither takes a third host's slot nor
   // erases a result it does not concern.
   struct RivalVerifications {
      Lattix::Ref<MasterVerificationInfo> current;
      std::vector<VerificationOutcome> outcomes;
      // When a datagram last started one: a claim not asked before starts one
      // at most once a message period.
      int64_t lastStart = 0;
      bool started = false;
      // The election whose verifications ended before the rival answered, and
      // how many of them in a row.
      int64_t unansweredElectionId = 0;
      int32_t unansweredCount = 0;
   };
   // A fetch the version callback was asked for; it holds a place until its
   // version is taken or the fetch time-out passes.
   struct FetchGrant {
      int32_t type = 0;
      int64_t version = 0;
      int64_t time = 0;
      // The pending version of the type when it was granted: a fetch that
      // stored anything changed it.
      int64_t pendingBefore = 0;
   };
   // A member's fetches: one new version a message period.
   struct MemberFetches {
      int64_t lastGrant = 0;
      bool granted = false;
      int64_t grantedVersions[kElectionVersionCount] = {};
   };
   // What a completed verification leaves to do once lock_ is released.
   struct VerificationEnd {
      std::optional<OvoEvent> event;
      // The rival's own election, asked next: it named it in its denial.
      Lattix::Ref<MasterVerificationInfo> next;
      std::string thumbprint;
   };
   static constexpr size_t kMaxCachedOutcomes = 8;

   // The verification, lock_ held unless named otherwise.
   void OnVerifyConnected(const Lattix::Ref<MasterVerificationInfo>& info, MsgConnection* connection, bool connected);
   void OnVerifyConnectionDead(const Lattix::Ref<MasterVerificationInfo>& info, MsgConnection* connection);
   // lock_ not held.
   void MarkMasterInvalid(const Lattix::Ref<MasterVerificationInfo>& info);
   bool IsCurrentVerification(const Lattix::Ref<MasterVerificationInfo>& info);
   // The verification's lines, any thread: throttled per address; the
   // addresses verifications go to are listed ones, which keep their own count.
   bool ShouldLogVerification(const std::string& address, std::string& prefix, bool listed = true);
   VerificationEnd CompleteVerification(const Lattix::Ref<MasterVerificationInfo>& info);
   void CacheOutcome(RivalVerifications& rival, const VerificationOutcome& outcome);
   const VerificationOutcome* FindOutcome(const RivalVerifications& rival, int64_t electionId) const;
   // Whether the outcome still answers the query (a master's, or a candidacy's).
   bool IsUsable(const VerificationOutcome& outcome, int64_t now, bool candidacy) const;
   bool Verify(const ElectionMsgRecord& claim, bool candidacy);
   // A place for a new verification of the rival, lock_ held: false when every
   // place is taken by work that is young or has reached its rival; else a
   // verification that has not reached its rival in a message period gives
   // its place up (completed into ended).
   bool TakeVerificationPlace(const std::string& hostId, int64_t now, VerificationEnd& ended);
   int32_t RunningVerificationsLocked() const;
   // Drops the fetches that ended; the count of those still running.
   int32_t RunningFetchesLocked(int64_t now);
   Lattix::Ref<MasterVerificationInfo> NewVerification(const std::string& hostId, const std::string& hostName,
                                                       const std::string& address, int64_t electionId, int64_t now);
   // lock_ not held: posts the event and starts the next verification.
   void FinishVerification(const VerificationEnd& end);
   // lock_ not held: connects to the rival.
   void StartVerification(const Lattix::Ref<MasterVerificationInfo>& info, const std::string& thumbprint);
   void PostStartVerification(const Lattix::Ref<MasterVerificationInfo>& info, const std::string& thumbprint);
   void RegisterVerificationListeners();
   // Also abandons a running verification, whose info keeps the election.
   void UnregisterVerificationListeners();
   // The sender of a ForceMasterMsg, or the AmMasterMsg of a forced master, at
   // a master: true once the sender is verified as master of election 0;
   // otherwise reported at most once a minute.
   bool VerifyForcedMaster(const ElectionMsgRecord& received);

   static constexpr int64_t kBetterMasterReportMicros = 60 * 1000000LL;

   bool StartupStateFunc();
   bool CandidateStateFunc();
   bool ChoseMasterStateFunc();
   bool SlaveConnectingStateFunc();
   bool SlaveStateFunc();
   bool MasterStateFunc();

   Lattix::Ref<YoxMutex> lock_;
   ElectionManager* manager_;
   ElectionHostServices* services_;
   const ElectionParameters parameters_;
   ElectionReadiness readiness_;
   std::unique_ptr<ElectionMessenger> messenger_;

   Lattix::Ref<ClusterHostList> hostList_;
   std::string hostId_;
   ElectionMsgRecord record_;
   int64_t electionId_ = 0;
   std::atomic<int32_t> state_{ELECTION_UNINITIALIZED};
   std::atomic<int64_t> slaveDeadline_{0};
   Lattix::Ref<ClusterHostList> pendingHostList_;
   std::string pendingHostId_;
   bool hostListValid_ = false;
   std::atomic<bool> masterDead_{false};
   std::atomic<bool> masterEligible_{true};
   std::atomic<bool> forceMaster_{false};
   int64_t versions_[kElectionVersionCount] = {};
   int64_t pendingVersions_[kElectionVersionCount] = {};
   bool versionsPending_ = false;
   VersionCallback versionCallback_;
   bool newMastership_ = false;
   bool firewallOpen_ = false;
   int64_t lastBetterMasterReport_ = 0;
   bool betterMasterReported_ = false;
   // Per datagram source, any of which a stranger may forge: a bounded map.
   LogErrorThrottle errorLogThrottle_;
   std::vector<std::string> sendToAddresses_;
   std::map<std::string, RivalVerifications> verifications_;
   // By listed host id.
   std::map<std::string, MemberFetches> memberFetches_;
   std::vector<FetchGrant> fetchGrants_;
   std::unordered_map<std::string, int32_t> invalidCounts_;
   // The per-address throttle of the verification's lines, which the
   // transport's threads write.
   LogErrorThrottle verifyLogThrottle_;

   std::thread thread_;
   bool stopping_ = false;
   std::atomic<bool> eventsStopped_{false};
};

} // namespace Cluster
} // namespace Ivex
