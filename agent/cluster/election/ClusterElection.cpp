/*
 * Runs the election of a cluster's master as a state machine on a thread of its own. RunLoop takes
 * over pending changes, opens the firewall and calls the procedure of the current state, which
 * returns true to go on in the state it has set and false when the election must be given up. The
 * setters leave their values in pending fields under lock_, and the loop thread picks them up in
 * ApplyPendingChanges. record_ carries the contest from state to state: it holds this host's own
 * message while it starts, stands or rules, and the followed peer's message otherwise. Before a
 * peer is followed, its datagram must come from an address of the host it names, and the manager
 * is asked to verify the claim. Init comes before Start, and Stop ends the thread and drains the
 * event queue.
 */
#include "agent/cluster/election/ClusterElection.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/election/ElectionLog.h"
#include "agent/common/OvoProfiler.h"
#include "common/YoxClock.h"
#include "common/YoxTls.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lib/misc/FuzzReach.h"

namespace Ivex {
namespace Cluster {

namespace {

using Lattix::Service::Logger;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Logger* logger = GetElectionLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

// The index is not checked, so type must lie below kElectionVersionCount. Index 0 is the host
// list, the slot that Init and SetHostList fill with the list's version.
const char* PersistenceTypeName(int32_t type)
{
   static const char* const kNames[kElectionVersionCount] = {"hostlist", "cluster-config", "vm-metadata",
                                                             "kv-store"};
   return kNames[type];
}

// An id of exactly the maximum length fits. Such an id may fill its message field without a
// terminating zero, which is why IsBetter compares with a length limit.
bool IdFits(const std::string& id) { return id.size() <= static_cast<size_t>(kElectionIdMaxLength); }

} // namespace

ClusterElection::ClusterElection(ElectionManager* manager, ElectionHostServices* services,
                                 const ElectionParameters& parameters, std::unique_ptr<ElectionDatagram> datagram)
   : lock_(new YoxMutex("ClusterElectionLock", 2)),
     manager_(manager),
     services_(services),
     parameters_(parameters),
     readiness_(lock_.Get(), this),
     hostList_(parameters.hostList),
     hostId_(parameters.hostId),
     errorLogThrottle_(parameters.ipErrorLogThrottleLevel, parameters.ipErrorLogInterval),
     verifyLogThrottle_(parameters.ipErrorLogThrottleLevel, parameters.ipErrorLogInterval)
{
   // readiness_ was given this object's mutex above, so its methods ending in Locked are called
   // with lock_ held. The messenger gets its port and periods here and sends through the given
   // datagram, or through a newly created one when none was passed.
   ElectionMessenger::Parameters messengerParameters;
   messengerParameters.udpPort = static_cast<uint16_t>(parameters.udpPort);
   messengerParameters.debugLevel = parameters.debugLevel;
   messengerParameters.build = parameters.build;
   messengerParameters.answerPeriod = parameters.electionMsgFrequency;
   messenger_.reset(new ElectionMessenger(this, datagram ? std::move(datagram) : CreateElectionDatagram(),
                                          messengerParameters));
}

// Registered, the bus keeps the election; so it is destroyed only unregistered.
ClusterElection::~ClusterElection()
{
   // Repeats part of Stop for an election that was never stopped. After a Stop, StopRunLoop finds
   // no joinable thread and skips the join.
   UnregisterVerificationListeners();
   StopRunLoop();
}

bool ClusterElection::Init()
{
   GetElectionLogger();
   Notifications::Notification<Notifications::HostAgentCnxChange>::AddListener(this);
   Notifications::Notification<Notifications::SkarnStateChange>::AddListener(this);
   if (!IdFits(hostId_)) {
      Log(LOG_ERROR, "Host id %1 is longer than %2 bytes", hostId_, kElectionIdMaxLength);
      return false;
   }
   if (hostList_) {
      // Both arrays get the version, because ApplyPendingChanges later copies the whole pending
      // array: a 0 left there would overwrite the host list's version as soon as another type
      // changes.
      versions_[0] = hostList_->GetVersion();
      pendingVersions_[0] = hostList_->GetVersion();
   }
   RegisterVerificationListeners();
   return true;
}

void ClusterElection::Start()
{
   // A thread of its own rather than a pool thread: the loop never gives it back.
   thread_ = std::thread([this]() {
      // The two hooks enclose the loop, so the thread-local set-up is there before the first state
      // runs and is undone after the last one has returned.
      YoxTls::OnThreadStart();
      RunLoop();
      YoxTls::OnThreadExit();
   });
   readiness_.Start();
}

void ClusterElection::Stop()
{
   // The bus may hold the last reference but for the caller's.
   Lattix::Ref<ClusterElection> self(this);
   // The listeners go first, so that no new notification is registered for an election whose loop
   // is about to end.
   Notifications::Notification<Notifications::HostAgentCnxChange>::RemoveListener(this);
   Notifications::Notification<Notifications::SkarnStateChange>::RemoveListener(this);
   UnregisterVerificationListeners();
   StopRunLoop();
}

// Must not run on the election thread, which it joins, nor on the event queue, whose marker it
// waits for. An election that was never started, or was stopped before, passes through without
// blocking on the thread.
void ClusterElection::StopRunLoop()
{
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      // Set and signalled under the lock: RunLoop tests the flag under the same lock before it
      // waits, so the signal cannot fall between test and wait. A state that is reading messages
      // notices the flag at its next ApplyPendingChanges.
      stopping_ = true;
      lock_->Signal();
   }
   if (thread_.joinable()) {
      thread_.join();
   }
   // The events queued so far are posted before the election goes; later
   // ones are dropped.
   Ivex::WorkQueue* queue = readiness_.GetEventQueue();
   if (queue->IsStarted()) {
      // A marker is queued behind the events already there, and waiting for it waits for them. The
      // promise is shared because it cannot be copied itself, while a stored callable may have to
      // be.
      auto drained = std::make_shared<std::promise<void>>();
      std::future<void> done = drained->get_future();
      queue->Enqueue([drained]() { drained->set_value(); }, "ElectionEventsDrained");
      done.wait();
      // Set after the wait, since PostEvent drops events once it is true; set earlier, it would
      // discard those the marker was waiting for.
      eventsStopped_.store(true);
      queue->Stop(false);
   }
}

void ClusterElection::Handle(const Notifications::Notification<Notifications::HostAgentCnxChange>* notification)
{
   OnHostAgentCnxChange(notification->GetChange()->state);
}

void ClusterElection::Handle(const Notifications::Notification<Notifications::SkarnStateChange>* notification)
{
   // State 1 is passed on as true and any other state as false.
   OnSkarnStateChange(notification->GetChange()->state == 1);
}

// The list must not be null, as its version is read here. The loop thread swaps it in later, so
// hostList_ itself does not change under a running state procedure; the version goes into slot 0,
// and storing it signals the loop.
void ClusterElection::SetHostList(const Lattix::Ref<ClusterHostList>& hostList)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   pendingHostList_ = hostList;
   SetPendingVersionLocked(0, hostList->GetVersion());
}

// Taken over by the next ApplyPendingChanges. An empty id stands for nothing pending and changes
// nothing.
void ClusterElection::SetHostId(const std::string& hostId)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   pendingHostId_ = hostId;
}

void ClusterElection::SetPendingVersion(int32_t type, int64_t version)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   SetPendingVersionLocked(type, version);
}

// The caller holds lock_. A single flag covers all types, and a value replaces an earlier one not
// yet taken, even if it is lower. The signal wakes a loop that waits in Uninitialized.
void ClusterElection::SetPendingVersionLocked(int32_t type, int64_t version)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(type >= 0 && type < kElectionVersionCount);
   pendingVersions_[type] = version;
   versionsPending_ = true;
   lock_->Signal();
}

void ClusterElection::SetVersionCallback(const VersionCallback& callback)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   // The callback can be set once; OnNewerVersion answers false until then.
   LATTIX_ASSERT(!versionCallback_);
   versionCallback_ = callback;
}

// Leaves a flag for SlaveStateFunc, which tests it between reads that wait at most one second. A
// new connection attempt in SlaveConnectingStateFunc clears it.
void ClusterElection::MasterShutdown()
{
   Log(LOG_INFO, "MasterShutdown");
   masterDead_.store(true);
}

// Moves the slave's deadline to masterTimeout from now. Without these calls SlaveStateFunc gives
// the master up once the last deadline has passed.
void ClusterElection::MasterHeartbeatSeen() { slaveDeadline_.store(Now() + Seconds(parameters_.masterTimeout)); }

// Reads and clears in one locked step, so each entry into MasterStateFunc is reported to one
// caller at most.
bool ClusterElection::TakeNewMastership()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   bool taken = newMastership_;
   newMastership_ = false;
   return taken;
}

std::string ClusterElection::StateToString(int32_t state)
{
   switch (state) {
   case ELECTION_UNINITIALIZED:
      return "Uninitialized";
   case ELECTION_STARTUP:
      return "Startup";
   case ELECTION_CHOSE_MASTER:
      return "ChoseMaster";
   case ELECTION_SLAVE_CONNECTING:
      return "SlaveConnecting";
   case ELECTION_SLAVE:
      return "Slave";
   case ELECTION_CANDIDATE:
      return "Candidate";
   case ELECTION_MASTER:
      return "Master";
   default:
      return "Bad state";
   }
}

int64_t ClusterElection::GetElectionId()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return electionId_;
}

// A candidate that reports skarnInitialized is never the better one; otherwise higher goodness
// wins, and a tie goes to the greater host id. With equal goodness "host-9" beats "host-12", since
// the ids are compared as text. Equal ids give false, so a host does not beat itself.
bool ClusterElection::IsBetter(const ElectionMsg& candidate, const ElectionMsg& reference)
{
   if (candidate.skarnInitialized != 0) {
      return false;
   }
   if (candidate.goodness != reference.goodness) {
      return candidate.goodness > reference.goodness;
   }
   return std::strncmp(candidate.hostId, reference.hostId, kElectionIdMaxLength) > 0;
}

// The yardstick is record_, which changes with the state: in Startup, Candidate and Master it is
// this host's own message, in ChoseMaster that of the candidate being followed. A host whose own
// skarn is initialized prefers whoever else stands, whatever the goodness.
bool ClusterElection::Prefers(const ElectionMsg& candidate)
{
   return readiness_.IsSkarnInitialized() || IsBetter(candidate, record_.message);
}

int64_t ClusterElection::GetVersion(int32_t type)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return versions_[type];
}

// The result says whether a change of any type is waiting, not whether this type has one.
bool ClusterElection::GetPendingVersion(int32_t type, int64_t& pending)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   pending = pendingVersions_[type];
   return versionsPending_;
}

// Decides whether a version seen at a peer is worth a fetch and, if so, hands it to the callback.
// False means that no fetch was started now; the same version may be granted when it is seen again
// later.
bool ClusterElection::OnNewerVersion(int32_t type, int64_t version, const std::string& hostId,
                                     const ElectionMsgRecord& record, int32_t)
{
   // Copied under the lock and called after its release, so the callback does not run with lock_
   // held and can call back into this object.
   VersionCallback callback;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      if (!versionCallback_) {
         return false;
      }
      // Versions come as fast as a stranger sends them in a member's name: a
      // member gets one fetch of a new version a message period, and fetches
      // take at most their share of the places of the work datagrams start.
      const int64_t now = Now();
      MemberFetches& member = memberFetches_[hostId];
      // Suppose version 7 was granted a moment ago: 7 or an older one is refused until
      // fetchTimeout has passed, as its fetch may still be running, while 8 has to wait just for
      // the message period tested next.
      if (member.granted && version <= member.grantedVersions[type] && now - member.lastGrant < parameters_.fetchTimeout) {
         Log(LOG_TRIVIA, "CheckVersion: Version[%1] %2 of host %3 is being fetched", type, version, hostId);
         return false;
      }
      // lastGrant is shared by the member's version types, so a new version of another type waits
      // for the period as well.
      if (member.granted && now - member.lastGrant < parameters_.electionMsgFrequency) {
         Log(LOG_TRIVIA, "CheckVersion: Host %1 had a fetch less than a message period ago", hostId);
         return false;
      }
      // A slave fetches from its master over the connection it holds: no
      // new connection, and no place a stranger's versions could take.
      const bool fromMaster = state_.load() == ELECTION_SLAVE && hostId == record_.hostId;
      const int32_t fetches = RunningFetchesLocked(now);
      // Two limits apply: one on fetches alone, and one on fetches and verifications together, so
      // that fetches cannot crowd out the verifications an election depends on.
      if (!fromMaster &&
          (fetches >= kMaxConcurrentFetches || fetches + RunningVerificationsLocked() >= kMaxConcurrentWork)) {
         Log(LOG_TRIVIA, "CheckVersion: No place to fetch version[%1] %2 from host %3", type, version, hostId);
         return false;
      }
      member.granted = true;
      member.lastGrant = now;
      member.grantedVersions[type] = version;
      // A fetch from the master leaves no entry here and so does not count against the limits.
      if (!fromMaster) {
         fetchGrants_.push_back(FetchGrant{type, version, now, pendingVersions_[type]});
      }
      callback = versionCallback_;
   }
   // The port a datagram names is anyone's word: the record is fetched at
   // the port every member listens on.
   callback(type, version, hostId, record, static_cast<int32_t>(PeerPort()));
   return true;
}

bool ClusterElection::IsIPBad(const std::string& address, int32_t& reason)
{
   return manager_->IsIPBad(address, reason);
}

bool ClusterElection::ShouldLogError(const std::string& address, std::string& prefix)
{
   // A member's own address keeps its count however many sources a stranger forges.
   return errorLogThrottle_.ShouldLog(address, prefix, messenger_->IsListedAddress(address));
}

size_t ClusterElection::ThrottledSourceCount() const { return errorLogThrottle_.KeyCount(); }

// Tells whether the datagram's source is an address of the host it names. The consequence text
// goes into the throttled warning and has no effect on the result.
bool ClusterElection::IsFromNamedHost(const ElectionMsgRecord& announcement, const char* consequence)
{
   // Anyone can send a datagram in a member's name: its source is connected to
   // only when it is one of that member's addresses.
   if (announcement.fromNamedHost) {
      return true;
   }
   std::string prefix;
   if (ShouldLogError(announcement.address, prefix)) {
      const int32_t type = announcement.message.type;
      const char* role = type == StartElectionMsg ? "Candidate" : type == StartupMsg ? "Host" : "Master";
      // The host id is text from the network and is escaped before it goes into the log.
      Log(LOG_WARNING, "%1%2 %3 announced from %4, not one of its addresses - %5", prefix, role,
          EscapePeerText(announcement.hostId), announcement.address, consequence);
   }
   return false;
}

// Works in microseconds. With an election time-out of 10 s, an announced 4,000,000 is returned as
// it is, and an announced 60,000,000 is cut to 10,000,000 with a throttled warning.
int64_t ClusterElection::CandidacyWait(const ElectionMsgRecord& candidacy)
{
   // A candidate announces what is left of its own candidacy, which lasts
   // the election time-out; a longer wait is anyone's word and would hold
   // this host from every election meanwhile. A candidate whose time-out is
   // longer is still followed: SlaveConnecting waits for its AmMaster.
   const int64_t longest = Seconds(parameters_.electionTimeout);
   const int64_t remaining = candidacy.message.remaining;
   if (remaining <= longest) {
      return remaining;
   }
   std::string prefix;
   if (ShouldLogError(candidacy.address, prefix)) {
      Log(LOG_WARNING, "%1Candidate %2 at %3 announces %4 s left, more than a candidacy lasts - waiting %5 s",
          prefix, EscapePeerText(candidacy.hostId), candidacy.address, remaining / 1000000, longest / 1000000);
   }
   return longest;
}

// The cheap source check comes first, so a datagram from a foreign address does not start a
// verification.
bool ClusterElection::IsConfirmedMaster(const ElectionMsgRecord& announcement)
{
   return IsFromNamedHost(announcement, "ignored") && IsConfirmedAnnouncement(announcement);
}

bool ClusterElection::IsConfirmedCandidacy(const ElectionMsgRecord& candidacy)
{
   return IsFromNamedHost(candidacy, "ignored") && IsConfirmedAnnouncement(candidacy);
}

ElectionMsgRecord ClusterElection::AskedRecord(const ElectionMsgRecord& announcement)
{
   // A forced master runs the election its messages name: 0.
   ElectionMsgRecord asked = announcement;
   // Callers that ask whether a verification is unsettled go through this function too, so they
   // look up the same election id that was used for the verification.
   if (announcement.message.type == ForceMasterMsg) {
      asked.message.electionId = 0;
   }
   return asked;
}

// False can mean refused or not answered yet; IsVerificationUnsettled tells the two apart. Callers
// may ask repeatedly: Startup keeps unsettled announcements and returns to them, the other states
// wait for the peer's next message.
bool ClusterElection::IsConfirmedAnnouncement(const ElectionMsgRecord& announcement)
{
   // A candidacy is named by the moment it began: election 0 is none, and a
   // host in Startup would answer for it.
   if (announcement.message.type == StartElectionMsg && announcement.message.electionId == 0) {
      return false;
   }
   const ElectionMsgRecord asked = AskedRecord(announcement);
   const bool confirmed = announcement.message.type == StartElectionMsg ? manager_->VerifyCandidacy(asked)
                                                                         : manager_->VerifyMaster(asked);
   // A host that refuses this one is followed as before: the connect fails
   // there, and this host never becomes a master nobody takes.
   return confirmed || IsRefusedBy(asked);
}

// Holds the lock just for the copy of the versions. Goodness and readiness are asked for outside
// it, in the same way as Dump takes the goodness before it locks.
ElectionMsgSource ClusterElection::GetMessageSource()
{
   ElectionMsgSource source;
   source.tcpPort = static_cast<int32_t>(parameters_.tcpPort);
   source.hostId = hostId_;
   source.faultDomainId = hostList_ ? hostList_->GetFaultDomainId() : std::string();
   source.goodness = GetNodeGoodness();
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      std::copy(versions_, versions_ + kElectionVersionCount, source.versions);
   }
   source.skarnInitialized = readiness_.IsSkarnInitialized();
   return source;
}

void ClusterElection::PostEvent(const ElectionReadiness::Event& event)
{
   if (!eventsStopped_.load()) {
      services_->PostEvent(event);
   }
}

int32_t ClusterElection::GetLocalAccessibleDatastoreCount() { return manager_->GetLocalAccessibleDatastoreCount(); }

int32_t ClusterElection::GetInventoryAccessibleDatastoreCount()
{
   return services_->GetInventoryAccessibleDatastoreCount();
}

int64_t ClusterElection::GetConfiguredNodeGoodness() { return services_->GetConfiguredNodeGoodness(); }

int64_t ClusterElection::Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

uint32_t ClusterElection::PeerPort()
{
   // A port of 0 or below means that the manager has none to offer, and this host's own port is
   // used in its place.
   const int32_t port = manager_->GetPeerPort();
   return port > 0 ? static_cast<uint32_t>(port) : parameters_.tcpPort;
}

// Makes record_ this host's own message again, with an empty address. A followed peer's record is
// overwritten, so a state that still needs it must not call this.
void ClusterElection::BuildRecordMessage(int32_t type, int64_t electionId)
{
   messenger_->BuildMessage(record_.message, type, electionId);
   record_.hostId = hostId_;
   record_.address.clear();
}

// Called before a send, so that the message carries versions taken over since it was built. The
// lock is for versions_; record_ is the destination.
void ClusterElection::CopyVersionsIntoRecord()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   std::copy(versions_, versions_ + kElectionVersionCount, record_.message.versions);
}

void ClusterElection::RunLoop()
{
   state_.store(ELECTION_UNINITIALIZED);
   // The result is not needed here: SetupNetwork stores in hostListValid_ whether the list can be
   // used, and ApplyPendingChanges reads it on the first pass.
   SetupNetwork(false, false);
   for (;;) {
      // New goodness is accepted here before an election has begun. The candidate passes false in
      // its own calls, so its goodness stays the same while peers compare against it.
      bool ready = ApplyPendingChanges(state_.load() == ELECTION_UNINITIALIZED || state_.load() == ELECTION_STARTUP);
      {
         YoxMutex::ScopedLock hold(lock_.Get());
         if (stopping_) {
            return;
         }
      }
      // SetFirewall stands first on purpose: it has to run when ready is false as well, because
      // that is the call that closes the ports.
      if (SetFirewall(ready) && ready) {
         if (state_.load() == ELECTION_UNINITIALIZED) {
            SetState(ELECTION_STARTUP, "Have host list, connected to kelpd, and listening on tcp socket");
         }
         if (forceMaster_.load()) {
            // Built first, so the election id is the one the forced messages carry: 0.
            BuildRecordMessage(ForceMasterMsg, 0);
            SetState(ELECTION_MASTER, "Forced to be Master");
            messenger_->SendToAll(record_);
            forceMaster_.store(false);
            // The forced claim goes out once as ForceMasterMsg; from then on the regular
            // AmMasterMsg follows, still with election id 0. A ruling master that is waiting for
            // its verification recognizes the forced host by that id.
            record_.message.type = AmMasterMsg;
         }
         if (RunStateProcedure()) {
            continue;
         }
         {
            YoxMutex::ScopedLock hold(lock_.Get());
            if (stopping_) {
               return;
            }
         }
         // A host list at version 0 without a fault domain id counts as not configured. This
         // affects the logged reason, not the course of the loop.
         bool configured = hostList_ && (hostList_->GetVersion() != 0 || !hostList_->GetFaultDomainId().empty());
         std::string reason = configured ? "Election cancelled" : "HA is unconfigured";
         // Already in Startup there is no state change to report, so the manager is not told
         // again.
         if (state_.load() == ELECTION_STARTUP) {
            Log(LOG_INFO, "%1", reason);
         } else {
            SetState(ELECTION_STARTUP, reason);
         }
         // The next pass runs ApplyPendingChanges again: if the host is still ready, Startup
         // begins anew, otherwise the loop falls through to Uninitialized.
         continue;
      }
      Log(LOG_INFO, "Not running election");
      if (state_.load() != ELECTION_UNINITIALIZED) {
         uint32_t flags = readiness_.GetFlags();
         SetState(ELECTION_UNINITIALIZED,
                  flags != 0 ? ElectionReadiness::UninitializedReasonsText(flags) : "Local host not in host list");
      }
      // A pending host list is taken at once: it is what clears FirewallClosed,
      // and its signal may have come before this wait.
      YoxMutex::ScopedLock hold(lock_.Get());
      // The conditions are tested under the lock the signal is sent under. With no flag raised and
      // a valid list there is nothing to wait for, and the loop goes round at once.
      if (!stopping_ && !pendingHostList_ && (readiness_.GetFlagsLocked() != 0 || !hostListValid_)) {
         lock_->Wait(0);
      }
   }
}

// Uninitialized has no procedure here, because RunLoop moves on to Startup before it calls this.
bool ClusterElection::RunStateProcedure()
{
   switch (state_.load()) {
   case ELECTION_STARTUP:
      return StartupStateFunc();
   case ELECTION_CANDIDATE:
      return CandidateStateFunc();
   case ELECTION_CHOSE_MASTER:
      return ChoseMasterStateFunc();
   case ELECTION_SLAVE_CONNECTING:
      return SlaveConnectingStateFunc();
   case ELECTION_SLAVE:
      return SlaveStateFunc();
   case ELECTION_MASTER:
      return MasterStateFunc();
   default:
      LATTIX_NOT_REACHED();
   }
}

// Called at the top of the states' loops. True means that the running state may continue; false
// means that the host is stopping, is not ready, or has a new id or fault domain, which makes its
// election message outdated. A newer host list that leaves both unchanged does not interrupt the
// election.
bool ClusterElection::ApplyPendingChanges(bool takeNewGoodness)
{
   bool hostListApplied = false;
   bool faultDomainChanged = false;
   bool hostIdChanged = false;
   uint32_t flags = 0;
   bool valid = false;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      if (stopping_) {
         return false;
      }
      if (pendingHostList_) {
         // The old fault domain id is read before the list is replaced, since afterwards it could
         // not be compared.
         std::string before = hostList_ ? hostList_->GetFaultDomainId() : std::string();
         faultDomainChanged = pendingHostList_->GetFaultDomainId() != before;
         hostList_ = pendingHostList_;
         pendingHostList_ = nullptr;
         hostListApplied = true;
      }
      if (!pendingHostId_.empty() && pendingHostId_ != hostId_) {
         hostId_ = pendingHostId_;
         pendingHostId_.clear();
         hostIdChanged = true;
      }
      // Copies the versions of all types, so each pending slot must hold a proper value, not just
      // the one that changed.
      if (versionsPending_) {
         std::copy(pendingVersions_, pendingVersions_ + kElectionVersionCount, versions_);
         versionsPending_ = false;
      }
      if (takeNewGoodness) {
         readiness_.TakeNewGoodnessLocked();
      }
      // Read before FirewallClosed is cleared below. If that flag was up, this call still returns
      // false, and the next pass finds it gone and tries the firewall again.
      flags = readiness_.GetFlagsLocked();
      valid = hostListValid_;
   }
   if (hostListApplied) {
      readiness_.ClearFlag(FirewallClosed);
      return SetupNetwork(hostIdChanged, faultDomainChanged) && flags == 0;
   }
   if (hostIdChanged) {
      return SetupNetwork(true, false) && flags == 0;
   }
   return flags == 0 && valid;
}

// Returns true if the network is up and this host is still who it was. After a change of id or
// fault domain it returns false although the sockets are open, so that the caller drops the
// running election and Startup builds a new message.
bool ClusterElection::SetupNetwork(bool hostIdChanged, bool faultDomainChanged)
{
   // Ids over 100 bytes do not fit the election message: such a host takes no
   // part.
   bool valid = hostList_ && IdFits(hostId_) && IdFits(hostList_->GetFaultDomainId()) && hostList_->Contains(hostId_);
   {
      // Stored before the early return, because RunLoop decides by this field whether to wait for
      // a new host list.
      YoxMutex::ScopedLock hold(lock_.Get());
      hostListValid_ = valid;
   }
   if (!valid) {
      Log(LOG_INFO, "Local host not in new host list");
      return false;
   }
   bool opened = messenger_->SetupSockets(MakeElectionNetwork(*hostList_, hostId_, parameters_.bindToZuknic));
   {
      // The dump's copy: the messenger's list belongs to this thread.
      YoxMutex::ScopedLock hold(lock_.Get());
      sendToAddresses_.clear();
      for (const auto& entry : messenger_->GetSendToList()) {
         sendToAddresses_.push_back(entry->GetAddress());
      }
   }
   // Sockets that cannot be opened are treated like an unusable host list: the election rests
   // until something signals the loop, such as a new list.
   if (!opened) {
      Log(LOG_ERROR, "Can't run election.");
      YoxMutex::ScopedLock hold(lock_.Get());
      hostListValid_ = false;
      return false;
   }
   return !hostIdChanged && !faultDomainChanged;
}

// Talks to the firewall service just when the wanted state differs from the last one reached.
// False comes solely from a failed opening.
bool ClusterElection::SetFirewall(bool open)
{
   if (open == firewallOpen_) {
      return true;
   }
   if (services_->ConfigureFirewall(open, parameters_.tcpPort, parameters_.udpPort)) {
      firewallOpen_ = open;
      return true;
   }
   // A failed opening raises FirewallClosed, which keeps the host out of the election until a new
   // host list clears it. A failed closing leaves firewallOpen_ true, so the next pass that wants
   // it closed tries again.
   if (open) {
      readiness_.RaiseFlag(FirewallClosed);
      return false;
   }
   return true;
}

// record_ must already belong to the new state, because its election id is published here. The
// master argument is given on entry into Slave.
void ClusterElection::SetState(int32_t newState, const std::string& reason, const ElectionMsgRecord* master)
{
   // Only this thread changes the state.
   Log(LOG_INFO, "Election State Change %1 => %2 : %3", StateToString(state_.load()), StateToString(newState),
       reason);
   int64_t electionId = 0;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      state_.store(newState);
      electionId_ = newState == ELECTION_STARTUP ? 0 : record_.message.electionId;
      electionId = electionId_;
   }
   // Called with the lock released and with the id copied under it, so the manager may ask this
   // object for its state in turn.
   manager_->ElectionChange(electionId, newState, master);
}

// Listens for a master or a candidate until the deadline and then stands as a candidate itself.
// Announcements that are not confirmed yet are kept in heard and asked about again between reads.
bool ClusterElection::StartupStateFunc()
{
   OvoProfiler::ScopedTimer stateTimer("ClusterElection/Startup");
   BuildRecordMessage(StartupMsg, 0);
   int64_t now = Now();
   int64_t deadline = now + Seconds(parameters_.startupTimeout);
   // Better hosts can push the deadline back repeatedly, but not past this point. With 15 s
   // startup, 5 s delay and 10 s master time-out, Startup's deadline lies between 15 and 30 s
   // after its beginning.
   const int64_t latestDeadline =
      now + Seconds(parameters_.startupTimeout + parameters_.startupDelay + parameters_.masterTimeout);
   int64_t lastSend = 0;
   const int64_t frequency = parameters_.electionMsgFrequency;
   std::map<std::string, HeardAnnouncement> heard;
   // Set once the deadline has passed: how long the announcements heard
   // before it may hold this host from its candidacy.
   int64_t waitEnd = 0;
   // Heard announcements are asked about again at most ten times a period,
   // however many datagrams arrive.
   int64_t lastAsked = 0;
   for (;;) {
      if (now >= deadline) {
         // The end of the extra wait is fixed once, when the deadline is first found passed, so
         // announcements arriving afterwards do not prolong it.
         if (waitEnd == 0) {
            // The first try and one more of each verification.
            waitEnd = now + kVerificationAttempts * parameters_.verification.verifyTimeout;
         }
         const bool waiting = std::any_of(heard.begin(), heard.end(),
                                          [](const auto& entry) { return entry.second.beforeDeadline; });
         // With nothing left from before the deadline the wait is over at once. Announcements
         // first heard after it do not hold this host back.
         if (!waiting || now >= waitEnd) {
            break;
         }
      }
      if (!ApplyPendingChanges(false)) {
         return false;
      }
      if (now - lastSend >= frequency) {
         // Clamped at 0, because the loop may still be sending after the deadline while it waits
         // for verifications, and a negative difference would turn into a huge unsigned number.
         record_.message.remaining = static_cast<uint32_t>(std::max<int64_t>(deadline - now, 0));
         messenger_->SendToAll(record_);
         lastSend = now;
      }
      ElectionMsgRecord received;
      if (messenger_->ReadMsg(received, std::min(now + frequency, waitEnd == 0 ? deadline : waitEnd))) {
         // Only a peer heard at one of its own addresses is a peer this host
         // reaches: a stranger's datagram in a member's name ends no isolation.
         if (received.fromNamedHost) {
            manager_->ClearIsolation();
         }
         if (OnStartupMessage(received, deadline, latestDeadline, heard, waitEnd == 0)) {
            return true;
         }
      }
      now = Now();
      // With a message period of 1,000,000 microseconds the kept announcements are tried again
      // every 100,000 at the earliest.
      if (!heard.empty() && now - lastAsked >= frequency / 10) {
         lastAsked = now;
         if (FollowHeard(heard)) {
            return true;
         }
      }
   }
   if (state_.load() != ELECTION_STARTUP) {
      return true;
   }
   // True leaves the state at Startup, so RunLoop enters this procedure again with new deadlines
   // and the host does not stand while it can reach nobody.
   if (manager_->IsIsolated()) {
      Log(LOG_TRIVIA, "Staying in STARTUP state since network isolated");
      return true;
   }
   // The current time becomes the election id and names this candidacy. The message has to be
   // built before SetState, which publishes the id in record_.
   BuildRecordMessage(StartElectionMsg, Now());
   SetState(ELECTION_CANDIDATE, "Startup Timeout");
   return true;
}

// Returns true when a peer is now followed and the state has changed. Otherwise it may have
// extended the deadline or added the announcement to heard.
bool ClusterElection::OnStartupMessage(const ElectionMsgRecord& received, int64_t& deadline, int64_t latestDeadline,
                                       std::map<std::string, HeardAnnouncement>& heard, bool beforeDeadline)
{
   std::string prefix;
   const int32_t type = received.message.type;
   switch (type) {
   case AmMasterMsg:
   case ForceMasterMsg:
   case StartElectionMsg: {
      // A stranger's preferred StartupMsgs can bring every host to the end of
      // Startup at once: a worse candidate is left to find this host's own
      // candidacy, so that the better host still wins the race.
      if (type == StartElectionMsg && !Prefers(received.message)) {
         Log(LOG_TRIVIA, "Startup: candidate %1 is not preferred", received.hostId);
         return false;
      }
      // Until its host confirms it, an announcement is anyone's datagram: the
      // state and its deadline stay.
      if (!IsFromNamedHost(received, "ignored")) {
         return false;
      }
      if (IsConfirmedAnnouncement(received)) {
         Follow(received);
         return true;
      }
      // Asked meanwhile; one heard before the deadline is waited for there,
      // so that a host whose port is slow to answer is not taken for absent.
      auto found = heard.find(received.hostId);
      // An entry from before the deadline is not replaced by one that comes after it, since the
      // newer one would lack the mark that makes Startup wait.
      if (found != heard.end() && found->second.beforeDeadline && !beforeDeadline) {
         return false;
      }
      // Kept while the answer is outstanding, one entry per host with the latest message. An
      // announcement already turned down is not kept.
      if (manager_->IsVerificationUnsettled(AskedRecord(received))) {
         heard[received.hostId] = HeardAnnouncement{received, Now(), beforeDeadline};
      }
      return false;
   }
   case StartupMsg:
      if (!IsFromNamedHost(received, "ignored")) {
         return false;
      }
      if (Prefers(received.message)) {
         if (ShouldLogError(received.address, prefix)) {
            Log(LOG_INFO, "ClusterElection::StartupStateFunc: %1Found better goodness host %2 at %3", prefix,
                received.hostId, received.address);
         }
         // With the deadline at 15 s, a better host heard at 12 s with 5 s left and a delay of 3 s
         // moves it to 20 s. The maximum keeps a short announcement from bringing the deadline
         // forward, and the minimum holds it to the latest one.
         int64_t extended = Now() + Seconds(parameters_.startupDelay) + received.message.remaining;
         deadline = std::min(latestDeadline, std::max(deadline, extended));
      } else if (ShouldLogError(received.address, prefix)) {
         Log(LOG_INFO, "ClusterElection::StartupStateFunc: %1I'm better than host %2 at %3", prefix, received.hostId,
             received.address);
      }
      return false;
   default:
      if (ShouldLogError(received.address, prefix)) {
         Log(LOG_INFO, "%1Ignoring message of type %2 from %3 (%4)", prefix, ElectionMsgTypeName(type),
             EscapePeerText(received.hostId), received.address);
      }
      return false;
   }
}

// Goes through the announcements in the order of their host ids and follows the first that is
// confirmed. Entries whose verification has been settled without success are removed, so they no
// longer prolong Startup.
bool ClusterElection::FollowHeard(std::map<std::string, HeardAnnouncement>& heard)
{
   for (auto entry = heard.begin(); entry != heard.end();) {
      HeardAnnouncement& announcement = entry->second;
      if (IsConfirmedAnnouncement(announcement.record)) {
         // A candidacy has gone on meanwhile.
         ElectionMsgRecord followed = announcement.record;
         if (followed.message.type == StartElectionMsg) {
            // A candidacy heard with 8 s left and confirmed 3 s later has 5 s left. Subtracting no
            // more than the remainder keeps the unsigned field from wrapping round.
            const int64_t elapsed = Now() - announcement.heardAt;
            followed.message.remaining -= static_cast<uint32_t>(
               std::min<int64_t>(elapsed, static_cast<int64_t>(followed.message.remaining)));
         }
         Follow(followed);
         return true;
      }
      if (!manager_->IsVerificationUnsettled(AskedRecord(announcement.record))) {
         entry = heard.erase(entry);
      } else {
         ++entry;
      }
   }
   return false;
}

// The announcement goes into record_ first, because SetState publishes its election id and the
// next state reads the message. A candidate is followed through ChoseMaster; a master, forced or
// not, is connected to directly.
void ClusterElection::Follow(const ElectionMsgRecord& announcement)
{
   record_ = announcement;
   switch (announcement.message.type) {
   case AmMasterMsg:
      Log(LOG_INFO, "Startup: Got AmMaster with goodness value %1", announcement.message.goodness);
      SetState(ELECTION_SLAVE_CONNECTING, "StartupStateFunc");
      break;
   case StartElectionMsg:
      SetState(ELECTION_CHOSE_MASTER, "Got StartElection");
      break;
   default:
      Log(LOG_INFO, "Got a forced master. Changing state to Slave");
      SetState(ELECTION_SLAVE_CONNECTING, "Forced by master");
      break;
   }
}

bool ClusterElection::CandidateStateFunc()
{
   // A host that may not be master gives up here, and RunLoop returns it to Startup, from where it
   // can still follow others.
   if (!masterEligible_.load()) {
      return false;
   }
   OvoProfiler::ScopedTimer stateTimer("ClusterElection/Candidate");
   int64_t now = Now();
   const int64_t deadline = now + Seconds(parameters_.electionTimeout);
   int64_t lastSend = 0;
   const int64_t frequency = parameters_.electionMsgFrequency;
   while (now < deadline) {
      if (!ApplyPendingChanges(false)) {
         return false;
      }
      if (now - lastSend >= frequency) {
         CopyVersionsIntoRecord();
         // The loop condition keeps the difference above zero. Peers that choose this host use the
         // figure as their waiting time in ChoseMaster.
         record_.message.remaining = static_cast<uint32_t>(deadline - now);
         messenger_->SendToAll(record_);
         lastSend = now;
      }
      ElectionMsgRecord received;
      if (messenger_->ReadMsg(received, std::min(now + frequency, deadline))) {
         const bool announcement =
            received.message.type == AmMasterMsg || received.message.type == ForceMasterMsg;
         if (announcement && !IsConfirmedMaster(received)) {
            // The continue skips the update at the end of the loop, so the time is refreshed here;
            // otherwise unconfirmed announcements would leave the deadline test with an old time.
            now = Now();
            continue;
         }
         if (received.message.type == AmMasterMsg) {
            record_ = received;
            SetState(ELECTION_SLAVE_CONNECTING, "CandidateStateFunc");
            return true;
         }
         if (received.message.type == ForceMasterMsg) {
            record_ = received;
            Log(LOG_INFO, "Got a force master. Changing state to Slave");
            SetState(ELECTION_SLAVE_CONNECTING, "Forced by master");
            return true;
         }
         // The comparison comes before the confirmation, so a candidate that would not be followed
         // anyway is not verified.
         if (received.message.type == StartElectionMsg && Prefers(received.message) &&
             IsConfirmedCandidacy(received)) {
            record_ = received;
            SetState(ELECTION_CHOSE_MASTER, "NodeGoodnessBetter");
            return true;
         }
      }
      now = Now();
   }
   SetState(ELECTION_MASTER, "Master selected");
   // The message keeps the election id of the candidacy, so the mastership is known by the moment
   // at which this host began to stand.
   record_.message.type = AmMasterMsg;
   return true;
}

bool ClusterElection::ChoseMasterStateFunc()
{
   OvoProfiler::ScopedTimer stateTimer("ClusterElection/ChoseMaster");
   // Waits as long as the chosen candidate says it will stand. Its AmMasterMsg usually ends the
   // wait earlier than the deadline does.
   int64_t deadline = Now() + CandidacyWait(record_);
   while (Now() < deadline) {
      if (!ApplyPendingChanges(false)) {
         return false;
      }
      ElectionMsgRecord received;
      if (!messenger_->ReadMsg(received, deadline)) {
         continue;
      }
      switch (received.message.type) {
      case AmMasterMsg:
         if (!IsConfirmedMaster(received)) {
            break;
         }
         record_ = received;
         SetState(ELECTION_SLAVE_CONNECTING, "ChoseMasterStateFunc");
         return true;
      case ForceMasterMsg:
         if (!IsConfirmedMaster(received)) {
            break;
         }
         record_ = received;
         Log(LOG_INFO, "Got a forced master. Changing state to Slave");
         SetState(ELECTION_SLAVE_CONNECTING, "Forced by master");
         return true;
      // Prefers now compares with the candidate already chosen, so the host changes over to a
      // still better one, and the wait starts again with that one's remaining time.
      case StartElectionMsg:
         if (Prefers(received.message) && IsConfirmedCandidacy(received)) {
            Log(LOG_INFO, "Changed from election %1 (%2) to election %3 (%4)", record_.hostId, record_.address,
                received.hostId, received.address);
            record_ = received;
            deadline = Now() + CandidacyWait(received);
         }
         break;
      default: {
         std::string prefix;
         if (ShouldLogError(received.address, prefix)) {
            Log(LOG_INFO, "%1Ignoring message of type %2 from %3 (%4)", prefix,
                ElectionMsgTypeName(received.message.type), EscapePeerText(received.hostId), received.address);
         }
         break;
      }
      }
   }
   Log(LOG_INFO, "ChoseMaster timeout");
   // Running out of time is not a failure: record_ still holds the candidacy, and SlaveConnecting
   // waits up to masterTimeout more for the master message.
   SetState(ELECTION_SLAVE_CONNECTING, "ChoseMasterStateFunc");
   return true;
}

bool ClusterElection::SlaveConnectingStateFunc()
{
   OvoProfiler::ScopedTimer stateTimer("ClusterElection/SlaveConnecting");
   // False sends the loop back through Startup to its forced-master branch, so that this host does
   // not connect to another master first.
   if (forceMaster_.load()) {
      return false;
   }
   int32_t type = record_.message.type;
   LATTIX_ASSERT(type == StartElectionMsg || type == AmMasterMsg || type == ForceMasterMsg);
   // Someone already announced by AmMasterMsg is connected to straight away. After a candidacy or
   // a forced claim a further master message is awaited; if none comes, a forced master is still
   // connected to, while a mere candidate leads back to Startup.
   if (type != AmMasterMsg) {
      const int64_t deadline = Now() + Seconds(parameters_.masterTimeout);
      while (Now() < deadline) {
         if (!ApplyPendingChanges(false)) {
            return false;
         }
         ElectionMsgRecord received;
         if (messenger_->ReadMsg(received, deadline) &&
             (received.message.type == AmMasterMsg || received.message.type == ForceMasterMsg) &&
             IsConfirmedMaster(received)) {
            record_ = received;
            break;
         }
      }
   }
   if (record_.message.type == ForceMasterMsg) {
      Log(LOG_INFO, "SlaveConnectingStateFunc got a force master. Connecting to Master");
   } else if (record_.message.type != AmMasterMsg) {
      OvoProfiler::GetInstance()->QueueCount("ClusterElection/SlaveConnectingToStartup", 1);
      Log(LOG_WARNING, "Didn't get any master message - back to startup");
      SetState(ELECTION_STARTUP, "SlaveConnectingStateFunc");
      return true;
   }
   if (!IsFromNamedHost(record_, "not connecting")) {
      SetState(ELECTION_STARTUP, "SlaveConnectingStateFunc");
      return true;
   }
   // Cleared before the connection is made, so a shutdown reported during or after it is kept and
   // ends the Slave state.
   masterDead_.store(false);
   ElectionMsgRecord master;
   // At the port every member listens on: the one the datagram names is
   // anyone's word.
   if (manager_->ConnectToMaster(record_.address, static_cast<int32_t>(PeerPort()),
                                 record_.message.electionId, record_.hostId, master)) {
      manager_->ClearIPUnreachable(record_.address);
      // The deadline must be set before the state changes, or SlaveStateFunc would judge the new
      // master by one left from an earlier connection.
      slaveDeadline_.store(Now() + Seconds(parameters_.masterTimeout));
      Log(LOG_INFO, "Slave to host %1", record_.hostId);
      SetState(ELECTION_SLAVE, "SlaveConnectingStateFunc", &master);
      return true;
   }
   // The failed address is marked, and the host starts over from Startup; a later successful
   // connection clears the mark.
   manager_->MarkIPUnreachable(record_.address);
   SetState(ELECTION_STARTUP, "SlaveConnectingStateFunc");
   return true;
}

bool ClusterElection::SlaveStateFunc()
{
   FUZZ_REACHED("ClusterElection::SlaveStateFunc");
   OvoProfiler::GetInstance()->QueueCount("ClusterElection/Slave", 1);
   while (!masterDead_.load()) {
      if (!ApplyPendingChanges(false)) {
         return false;
      }
      int64_t now = Now();
      // The deadline is moved by MasterHeartbeatSeen, not by the datagrams read below.
      if (now > slaveDeadline_.load()) {
         Log(LOG_INFO, "Slave timed out");
         break;
      }
      ElectionMsgRecord received;
      // The message is not looked at here. The call limits each round to about one second, so that
      // a dead master, a pending change or a stop is noticed soon.
      messenger_->ReadMsg(received, now + 1000000);
   }
   SetState(ELECTION_STARTUP, "Lost master");
   return true;
}

// Announces the mastership once per message period and listens in between. It returns true after a
// state change made further down, and false on isolation or lost readiness, upon which RunLoop
// goes back to Startup.
bool ClusterElection::MasterStateFunc()
{
   FUZZ_REACHED("ClusterElection::MasterStateFunc");
   OvoProfiler::GetInstance()->QueueCount("ClusterElection/Master", 1);
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      newMastership_ = true;
   }
   int64_t lastSend = 0;
   const int64_t frequency = parameters_.electionMsgFrequency;
   std::string forcedBy;
   for (;;) {
      if (state_.load() != ELECTION_MASTER) {
         return true;
      }
      // Unlike a candidate, a master takes new goodness at once; the message gets it below, and
      // rivals are compared against it.
      if (!ApplyPendingChanges(true)) {
         return false;
      }
      if (manager_->IsIsolated()) {
         Log(LOG_VERBOSE, "Am isolated! Dropping to STARTUP!");
         return false;
      }
      record_.message.goodness = GetNodeGoodness();
      int64_t now = Now();
      if (now - lastSend >= frequency) {
         CopyVersionsIntoRecord();
         record_.message.remaining = parameters_.masterTimeout * 1000000u;
         if (parameters_.debugLevel >= 1) {
            Log(LOG_INFO, "Sending AmMaster");
         }
         messenger_->SendToAll(record_);
         lastSend = now;
      }
      ElectionMsgRecord received;
      // Waits until the next announcement is due. A false result just means that no message came,
      // and the loop begins again.
      if (!messenger_->ReadMsg(received, lastSend + frequency)) {
         continue;
      }
      if (parameters_.debugLevel >= 2) {
         Log(LOG_INFO, "Master read message of type %1", ElectionMsgTypeName(received.message.type));
      }
      if (received.message.type == ForceMasterMsg && forceMaster_.load()) {
         continue;
      }
      const bool announcement = received.message.type == AmMasterMsg || received.message.type == ForceMasterMsg;
      if (announcement && !IsFromNamedHost(received, "not verified")) {
         continue;
      }
      // A forced master is followed only once verified: its AmMasterMsgs
      // (election id 0) after the ForceMasterMsg find the verification's result.
      if (received.message.type == ForceMasterMsg) {
         forcedBy = received.hostId;
      }
      // Besides the forced claim itself, this covers the AmMasterMsgs with election id 0 from the
      // host that made it. They let the verification be looked at again after its answer has
      // arrived.
      const bool forced = received.message.type == ForceMasterMsg ||
                          (received.message.type == AmMasterMsg && received.message.electionId == 0 &&
                           !forcedBy.empty() && received.hostId == forcedBy);
      if (forced) {
         if (VerifyForcedMaster(received)) {
            record_ = received;
            Log(LOG_INFO, "Got a force master. Changing state to SlaveConnecting");
            SetState(ELECTION_SLAVE_CONNECTING, "Forced by master");
         }
      } else if (received.message.type == AmMasterMsg && Prefers(received.message)) {
         FUZZ_REACHED("ClusterElection::MasterRivalClaim");
         // A rival announces itself every period, so the report is repeated after
         // kBetterMasterReportMicros at the earliest. The verification below runs regardless of
         // this.
         bool report = !betterMasterReported_ || Now() - lastBetterMasterReport_ > kBetterMasterReportMicros;
         if (report) {
            OvoProfiler::GetInstance()->QueueCount("ClusterElection/BetterMaster", 1);
            Log(LOG_INFO, "A better master was detected at %1 with goodness value %2. My goodness value is %3",
                received.hostId, received.message.goodness, GetNodeGoodness());
            lastBetterMasterReport_ = Now();
            betterMasterReported_ = true;
         }
         if (manager_->VerifyMaster(received)) {
            Log(LOG_VERBOSE, "Master at %1 has been verified", received.hostId);
            // The host steps down to Startup rather than connecting directly: there it hears the
            // rival's announcements and follows them through the usual checks.
            SetState(ELECTION_STARTUP, "Another master detected");
         } else if (report) {
            Log(LOG_VERBOSE, "Master at %1 hasn't been verified", received.hostId);
         }
      }
   }
}

void ClusterElection::Dump(Lattix::Writer* out, const std::string& prefix)
{
   // Taken before the lock, while the readiness values further down use the Locked methods because
   // the mutex they share is already held.
   uint64_t goodness = GetNodeGoodness();
   YoxMutex::ScopedLock hold(lock_.Get());
   const std::string inner = prefix + "   ";
   const std::string deeper = inner + "   ";
   Lattix::FormatToWriter(out, "%1ClusterElection:\n", prefix);
   Lattix::FormatToWriter(out, "%1hostListValid=%2 state=%3 id=%4\n", inner, hostListValid_,
                          StateToString(state_.load()), electionId_);
   uint32_t flags = readiness_.GetFlagsLocked();
   if (flags != 0) {
      Lattix::FormatToWriter(out, "%1UninitializedReasons: %2\n", inner,
                             ElectionReadiness::UninitializedReasonsText(flags));
   }
   Lattix::FormatToWriter(out, "%1Timeouts: startup=%2 delay=%3 master=%4 election %5\n", inner,
                          parameters_.startupTimeout, parameters_.startupDelay, parameters_.masterTimeout,
                          parameters_.electionTimeout);
   Lattix::FormatToWriter(out, "%1electionMsgFrequency=%2 hostId=%3 udpPort=%4 tcpPort=%5\n", inner,
                          parameters_.electionMsgFrequency, hostId_, parameters_.udpPort, parameters_.tcpPort);
   if (state_.load() == ELECTION_SLAVE) {
      Lattix::FormatToWriter(out, "%1slaveTimeout=%2 masterDead=%3\n", inner, slaveDeadline_.load(),
                             masterDead_.load());
   }
   if (pendingHostList_) {
      Lattix::FormatToWriter(out, "%1newHostList: version=%2\n", inner, pendingHostList_->GetVersion());
   }
   if (!pendingHostId_.empty()) {
      Lattix::FormatToWriter(out, "%1newHostId: %2\n", inner, pendingHostId_);
   }
   if (versionsPending_) {
      Lattix::FormatToWriter(out, "%1version change pending:", inner);
      for (int32_t type = 0; type < kElectionVersionCount; ++type) {
         // Pending versions of 0 are left out, whereas the versions in force are listed below for
         // each type.
         if (pendingVersions_[type] != 0) {
            Lattix::FormatToWriter(out, "%1newVersion[%2]: %3", deeper, PersistenceTypeName(type),
                                   pendingVersions_[type]);
         }
      }
   }
   for (int32_t type = 0; type < kElectionVersionCount; ++type) {
      Lattix::FormatToWriter(out, "%1version[%2]: %3\n", inner, PersistenceTypeName(type), versions_[type]);
   }
   Lattix::FormatToWriter(out, "%1SendToList:\n", inner);
   // Uses the copy that SetupNetwork makes under the lock, so a dump from another thread does not
   // touch the messenger's own list.
   for (const auto& address : sendToAddresses_) {
      Lattix::FormatToWriter(out, "%1%2\n", deeper, address);
   }
   Lattix::FormatToWriter(out, "%1NodeGoodness: %2, NewGoodness: %3\n", inner, goodness,
                          readiness_.GetNewGoodnessLocked());
}

} // namespace Cluster
} // namespace Ivex
