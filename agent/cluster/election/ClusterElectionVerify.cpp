#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/election/ClusterElection.h"
#include "agent/cluster/election/ElectionLog.h"
#include "agent/cluster/msg/MsgLib.h"
#include "common/YoxConfig.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lib/misc/FuzzReach.h"

// Master verification: a rival master is asked over the peer transport whether
// it is master of the election its message names, and every agent answers such
// requests for itself.

namespace Ivex {
namespace Cluster {

namespace {

using Lattix::Ref;
using Lattix::Service::Logger;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

constexpr int32_t kVerifyMasterMsg = 26;
constexpr int32_t kVerifyMasterReply = 27;
// The request's fixed part: election id, host id length and the padding.
constexpr uint32_t kVerifyMasterMsgFixedLength = 16;
constexpr uint32_t kVerifyMasterReplyLength = 16;
constexpr int64_t kMicrosPerSecond = 1000000;
const char* const kInvalidMasterEvent = "com.quandrel.dw.HA.InvalidMaster";

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Logger* logger = GetElectionLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

// The message listeners are process-wide; they reach the election that last
// initialised and has not stopped.
std::mutex& VerifierLock()
{
   static std::mutex* lock = new std::mutex;
   return *lock;
}

ClusterElection*& CurrentVerifier()
{
   static ClusterElection* current = nullptr;
   return current;
}

Ref<ClusterElection> GetVerifier()
{
   std::lock_guard<std::mutex> guard(VerifierLock());
   return Ref<ClusterElection>(CurrentVerifier());
}

// A reply belongs to the election whose verification opened its connection.
std::map<MsgConnection*, ClusterElection*>& VerifyingConnections()
{
   static auto* connections = new std::map<MsgConnection*, ClusterElection*>;
   return *connections;
}

Ref<ClusterElection> GetVerifierOf(MsgConnection* connection)
{
   std::lock_guard<std::mutex> guard(VerifierLock());
   auto found = VerifyingConnections().find(connection);
   return Ref<ClusterElection>(found != VerifyingConnections().end() ? found->second : CurrentVerifier());
}

void NoteVerifyingConnection(MsgConnection* connection, ClusterElection* election)
{
   std::lock_guard<std::mutex> guard(VerifierLock());
   if (election != nullptr) {
      VerifyingConnections()[connection] = election;
   } else {
      VerifyingConnections().erase(connection);
   }
}

void PostVerificationEvent(const std::optional<OvoEvent>& event)
{
   if (event) {
      PostOvoEvent(*event);
   }
}

} // namespace

MasterVerificationSettings MasterVerificationSettings::Read()
{
   MasterVerificationSettings settings;
   settings.validTimeout = YoxConfig::GetLong(60, "ovo.masterValidTimeout") * kMicrosPerSecond;
   settings.invalidTimeout = YoxConfig::GetLong(60, "ovo.masterInvalidTimeout") * kMicrosPerSecond;
   settings.verifyTimeout = YoxConfig::GetLong(10, "ovo.masterVerifyTimeout") * kMicrosPerSecond;
   settings.invalidMasterEventThreshold =
      static_cast<int32_t>(YoxConfig::GetLong(2, "ovo.invalidMasterEventThreshold"));
   return settings;
}

void ClusterElection::RegisterVerificationListeners()
{
   {
      std::lock_guard<std::mutex> guard(VerifierLock());
      CurrentVerifier() = this;
   }
   RegisterMsgTypeListener(kVerifyMasterMsg, [](MsgConnection* connection, MsgLib::Msg* message) {
      Ref<ClusterElection> election = GetVerifier();
      if (election) {
         election->HandleVerifyMasterMsg(connection, message);
      } else {
         connection->Close();
      }
   });
   RegisterMsgTypeListener(kVerifyMasterReply, [](MsgConnection* connection, MsgLib::Msg* message) {
      Ref<ClusterElection> election = GetVerifierOf(connection);
      if (election) {
         election->HandleVerifyMasterReply(connection, message);
      } else {
         connection->Close();
      }
   });
}

void ClusterElection::UnregisterVerificationListeners()
{
   {
      std::lock_guard<std::mutex> guard(VerifierLock());
      if (CurrentVerifier() == this) {
         CurrentVerifier() = nullptr;
      }
   }
   std::vector<Ref<MasterVerificationInfo>> abandoned;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      for (auto& rival : verifications_) {
         if (rival.second.current) {
            abandoned.push_back(rival.second.current);
            rival.second.current = nullptr;
         }
      }
   }
   for (const Ref<MasterVerificationInfo>& info : abandoned) {
      if (info->connection) {
         NoteVerifyingConnection(info->connection.Get(), nullptr);
         info->connection->Close();
      }
      info->connection = nullptr;
      info->election = nullptr;
   }
}

const ClusterElection::VerificationOutcome* ClusterElection::FindOutcome(const RivalVerifications& rival,
                                                                          int64_t electionId) const
{
   for (const VerificationOutcome& outcome : rival.outcomes) {
      if (outcome.electionId == electionId) {
         return &outcome;
      }
   }
   return nullptr;
}

void ClusterElection::CacheOutcome(RivalVerifications& rival, const VerificationOutcome& outcome)
{
   const int64_t now = Now();
   std::vector<VerificationOutcome>& outcomes = rival.outcomes;
   outcomes.erase(std::remove_if(outcomes.begin(), outcomes.end(),
                                 [&](const VerificationOutcome& kept) {
                                    return kept.electionId == outcome.electionId ||
                                           now - kept.startTime >= kept.lifetime;
                                 }),
                  outcomes.end());
   // Claims of made-up elections come as fast as a stranger sends them: the
   // oldest denial goes first, a valid outcome last.
   while (outcomes.size() >= kMaxCachedOutcomes) {
      auto oldest = std::min_element(outcomes.begin(), outcomes.end(),
                                     [](const VerificationOutcome& a, const VerificationOutcome& b) {
                                        return a.valid != b.valid ? !a.valid : a.startTime < b.startTime;
                                     });
      outcomes.erase(oldest);
   }
   outcomes.push_back(outcome);
}

Ref<ClusterElection::MasterVerificationInfo> ClusterElection::NewVerification(const std::string& hostId,
                                                                             const std::string& hostName,
                                                                             const std::string& address,
                                                                             int64_t electionId, int64_t now)
{
   Ref<MasterVerificationInfo> info(new MasterVerificationInfo);
   info->election = this;
   info->ownHostId = hostId_;
   info->masterHostId = hostId;
   info->masterHostName = hostName;
   info->address = address;
   info->electionId = electionId;
   info->startTime = now;
   verifications_[hostId].current = info;
   return info;
}

bool ClusterElection::IsUsable(const VerificationOutcome& outcome, int64_t now, bool candidacy) const
{
   const int64_t age = now - outcome.startTime;
   // A candidacy becomes mastership at any moment: as a master's claim, the
   // rival's own election is asked again a message period on.
   if (!candidacy && outcome.ownElection && !outcome.valid) {
      return age < std::min<int64_t>(outcome.lifetime, parameters_.electionMsgFrequency);
   }
   return age < outcome.lifetime;
}

bool ClusterElection::VerifyMaster(const ElectionMsgRecord& master) { return Verify(master, false); }

bool ClusterElection::VerifyCandidacy(const ElectionMsgRecord& candidacy) { return Verify(candidacy, true); }

bool ClusterElection::Verify(const ElectionMsgRecord& claim, bool candidacy)
{
   Log(LOG_TRIVIA, "Verifying master at %1", claim.hostId);
   const MasterVerificationSettings& settings = parameters_.verification;
   VerificationEnd timedOut;
   VerificationEnd givenUp;
   Ref<MasterVerificationInfo> info;
   std::string thumbprint;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      Ref<ClusterHostInfo> host;
      // The reader passes only listed hosts, and the list changes only on
      // this thread; the check keeps the slots to listed hosts all the same.
      if (!hostList_ || !hostList_->FindHost(claim.hostId, host)) {
         Log(LOG_ERROR, "Unknown host %1", claim.hostId);
         return false;
      }
      const int64_t now = Now();
      const int64_t electionId = claim.message.electionId;
      RivalVerifications& rival = verifications_[claim.hostId];
      const VerificationOutcome* cached = FindOutcome(rival, electionId);
      if (cached != nullptr) {
         if (IsUsable(*cached, now, candidacy)) {
            const bool confirmed =
               candidacy ? electionId != 0 && (cached->valid || cached->ownElection || cached->refused)
                         : cached->valid;
            Log(LOG_TRIVIA, confirmed ? "Master %1 is valid" : "Master %1 is invalid", claim.hostId);
            return confirmed;
         }
         Log(LOG_TRIVIA, "Master verification is stale for %1", claim.hostId);
         rival.outcomes.erase(std::remove_if(rival.outcomes.begin(), rival.outcomes.end(),
                                             [electionId](const VerificationOutcome& outcome) {
                                                return outcome.electionId == electionId;
                                             }),
                              rival.outcomes.end());
      }
      if (rival.current) {
         Ref<MasterVerificationInfo> current = rival.current;
         if (now - current->startTime <= settings.verifyTimeout) {
            Log(LOG_TRIVIA, "Still verifying master %1", current->masterHostId);
            return false;
         }
         std::string prefix;
         if (ShouldLogVerification(current->address, prefix)) {
            Log(LOG_VERBOSE, "%1Timeout verifying master %2", prefix, current->masterHostId);
         }
         if (current->connection) {
            current->connection->Close();
         }
         const bool sameClaim = current->electionId == electionId;
         timedOut = CompleteVerification(current);
         if (sameClaim || rival.current) {
            hold.Release();
            FinishVerification(timedOut);
            return false;
         }
      }
      // Claims come as fast as a stranger sends them: one not asked before
      // starts a verification at most once a message period, and the one
      // that ended unanswered is tried again.
      const bool retry = rival.unansweredCount > 0 && rival.unansweredElectionId == electionId &&
                         rival.unansweredCount < kVerificationAttempts;
      if (!retry && rival.started && now - rival.lastStart < parameters_.electionMsgFrequency) {
         Log(LOG_TRIVIA, "Master %1 was asked less than a message period ago", claim.hostId);
         return false;
      }
      if (!TakeVerificationPlace(claim.hostId, now, givenUp)) {
         Log(LOG_TRIVIA, "No place to verify master %1", claim.hostId);
         return false;
      }
      if (!retry) {
         rival.lastStart = now;
         rival.started = true;
      }
      FUZZ_REACHED("ClusterElection::VerifyMaster");
      info = NewVerification(claim.hostId, host->GetHostInfo()->GetHostName(), claim.address, electionId, now);
      thumbprint = host->GetHostInfo()->GetSslThumbprint();
   }
   FinishVerification(timedOut);
   FinishVerification(givenUp);
   PostStartVerification(info, thumbprint);
   return false;
}

int32_t ClusterElection::RunningVerificationsLocked() const
{
   int32_t running = 0;
   for (const auto& rival : verifications_) {
      running += rival.second.current ? 1 : 0;
   }
   return running;
}

int32_t ClusterElection::RunningFetchesLocked(int64_t now)
{
   fetchGrants_.erase(std::remove_if(fetchGrants_.begin(), fetchGrants_.end(),
                                     [&](const FetchGrant& grant) {
                                        return now - grant.time >= parameters_.fetchTimeout ||
                                               versions_[grant.type] >= grant.version ||
                                               pendingVersions_[grant.type] != grant.pendingBefore;
                                     }),
                      fetchGrants_.end());
   return static_cast<int32_t>(fetchGrants_.size());
}

bool ClusterElection::TakeVerificationPlace(const std::string& hostId, int64_t now, VerificationEnd& ended)
{
   if (RunningVerificationsLocked() + RunningFetchesLocked(now) < kMaxConcurrentWork) {
      return true;
   }
   // Every place taken: a verification that has not reached its rival in a
   // message period (an address that does not answer, the stranger's
   // favourite) gives way, so that no set of silent addresses keeps a
   // member's claim from its verification.
   Ref<MasterVerificationInfo> oldest;
   for (const auto& rival : verifications_) {
      const Ref<MasterVerificationInfo>& current = rival.second.current;
      if (!current || rival.first == hostId || current->peerVerified || current->answered ||
          now - current->startTime < parameters_.electionMsgFrequency) {
         continue;
      }
      if (!oldest || current->startTime < oldest->startTime) {
         oldest = current;
      }
   }
   if (!oldest) {
      return false;
   }
   Log(LOG_TRIVIA, "Giving up the verification of master %1 for one of %2", oldest->masterHostId, hostId);
   if (oldest->connection) {
      oldest->connection->Close();
   }
   ended = CompleteVerification(oldest);
   return true;
}

bool ClusterElection::IsVerificationUnsettled(const std::string& hostId, int64_t electionId)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   auto found = verifications_.find(hostId);
   if (found == verifications_.end()) {
      return true;
   }
   const RivalVerifications& rival = found->second;
   // Tried as often as it may be: settled, though a datagram may ask again.
   if (rival.unansweredElectionId == electionId && rival.unansweredCount >= kVerificationAttempts) {
      return false;
   }
   if (rival.current && rival.current->electionId == electionId) {
      return true;
   }
   return FindOutcome(rival, electionId) == nullptr;
}

int32_t ClusterElection::RunningWorkCount()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return RunningVerificationsLocked() + RunningFetchesLocked(Now());
}

void ClusterElection::PostStartVerification(const Ref<MasterVerificationInfo>& info, const std::string& thumbprint)
{
   // The transport's sockets need a pool thread; the election's loop has a thread of its own.
   Ref<ClusterElection> self(this);
   Lattix::Service::GetApp()->GetThreadPool()->GetDefaultLongTaskQueue()->Post(
      [self, info, thumbprint]() { self->StartVerification(info, thumbprint); });
}

void ClusterElection::StartVerification(const Ref<MasterVerificationInfo>& info, const std::string& thumbprint)
{
   // Every member listens on the agents' port: the port a datagram names is
   // anyone's word, so the rival is asked there.
   const uint32_t port = PeerPort();
   std::string prefix;
   if (ShouldLogVerification(info->address, prefix)) {
      Log(LOG_VERBOSE, "%1Starting async verify of master %2 @ %3:%4", prefix, info->masterHostId, info->address,
          port);
   }
   // The callbacks keep the election and the info while they may still come.
   Ref<ClusterElection> self(this);
   Ref<MsgConnection> connection;
   try {
      MsgLib::AsyncConnect(
         info->masterHostId, thumbprint, info->address, port,
         [self, info](MsgConnection* opened, bool connected) { self->OnVerifyConnected(info, opened, connected); },
         [self, info](MsgConnection* dead) { self->OnVerifyConnectionDead(info, dead); }, connection);
   } catch (const Lattix::Exception& failure) {
      if (ShouldLogVerification(info->address, prefix)) {
         Log(LOG_VERBOSE, "%1Async connect to master %2 failed - marking as invalid: %3", prefix,
             info->masterHostId, failure.what());
      }
      VerificationEnd end;
      {
         YoxMutex::ScopedLock hold(lock_.Get());
         if (IsCurrentVerification(info)) {
            end = CompleteVerification(info);
         }
      }
      FinishVerification(end);
      return;
   }
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      if (IsCurrentVerification(info)) {
         info->connection = connection;
         return;
      }
   }
   // Completed or abandoned (the election stopping) meanwhile: nothing waits
   // for the connection, whose callbacks would keep the election.
   if (connection) {
      connection->Close();
   }
}

bool ClusterElection::ShouldLogVerification(const std::string& address, std::string& prefix, bool listed)
{
   return verifyLogThrottle_.ShouldLog(address, prefix, listed);
}

bool ClusterElection::IsCurrentVerification(const Ref<MasterVerificationInfo>& info)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   auto found = verifications_.find(info->masterHostId);
   return found != verifications_.end() && found->second.current == info;
}

void ClusterElection::OnVerifyConnected(const Ref<MasterVerificationInfo>& info, MsgConnection* connection,
                                        bool connected)
{
   Log(LOG_TRIVIA, "Connected %1", connected);
   // Once per claim, and a claim is anyone's datagram: every line here is
   // throttled per address.
   std::string prefix;
   if (!connected) {
      if (ShouldLogVerification(info->address, prefix)) {
         Log(LOG_WARNING, "%1Failed to connect to master %2 at %3", prefix, info->masterHostId, info->address);
      }
      MarkMasterInvalid(info);
      return;
   }
   {
      // Given up or timed out meanwhile: nobody waits for the answer.
      YoxMutex::ScopedLock hold(lock_.Get());
      if (!IsCurrentVerification(info)) {
         hold.Release();
         connection->Close();
         return;
      }
   }
   if (!manager_->VerifyPeer(connection)) {
      if (ShouldLogVerification(info->address, prefix)) {
         Log(LOG_ERROR, "%1Master %2 has invalid credentials - marking as invalid", prefix, info->masterHostId);
      }
      connection->Close();
      MarkMasterInvalid(info);
      return;
   }
   {
      // Before the request goes out, so that its reply finds the connection.
      YoxMutex::ScopedLock hold(lock_.Get());
      if (IsCurrentVerification(info)) {
         info->connection = connection;
         info->peerVerified = true;
         NoteVerifyingConnection(connection, this);
      }
   }
   const uint32_t hostIdLength = static_cast<uint32_t>(info->ownHostId.size());
   Ref<MsgLib::Msg> request(new MsgLib::Msg(hostIdLength + kVerifyMasterMsgFixedLength, kVerifyMasterMsg));
   char* data = request->GetData();
   std::memset(data, 0, hostIdLength + kVerifyMasterMsgFixedLength);
   const int64_t electionId = info->electionId;
   const int32_t length = static_cast<int32_t>(hostIdLength);
   std::memcpy(data, &electionId, 8);
   std::memcpy(data + 8, &length, 4);
   std::memcpy(data + 12, info->ownHostId.data(), hostIdLength);
   try {
      connection->Send(request);
      connection->SetReadTimeout(static_cast<int32_t>(parameters_.verification.verifyTimeout));
      connection->AsyncRead();
   } catch (const Lattix::Exception& failure) {
      if (ShouldLogVerification(info->address, prefix)) {
         Log(LOG_ERROR, "%1Error sending to %2 : %3", prefix, info->masterHostId, failure.what());
      }
      connection->Close();
      MarkMasterInvalid(info);
   }
}

void ClusterElection::OnVerifyConnectionDead(const Ref<MasterVerificationInfo>& info, MsgConnection* connection)
{
   if (connection->IsClosed()) {
      return;
   }
   FUZZ_REACHED("ClusterElection::OnVerifyConnectionDead");
   std::string prefix;
   if (ShouldLogVerification(info->address, prefix)) {
      Log(LOG_WARNING, "%1Connection to master %2 died", prefix, info->masterHostId);
   }
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      // Before the read time-out: the rival ended it.
      info->closedByPeer = Now() - info->startTime < parameters_.verification.verifyTimeout;
   }
   MarkMasterInvalid(info);
}

void ClusterElection::MarkMasterInvalid(const Ref<MasterVerificationInfo>& info)
{
   VerificationEnd end;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      if (!IsCurrentVerification(info)) {
         Log(LOG_TRIVIA, "Master entry for %1 has been replaced", info->masterHostId);
         return;
      }
      Log(LOG_TRIVIA, "Added invalid master %1", info->masterHostId);
      info->valid = false;
      end = CompleteVerification(info);
   }
   FinishVerification(end);
}

void ClusterElection::OnVerifyReply(MsgConnection* connection, const std::string& hostId, bool status,
                                    int64_t electionId)
{
   std::string address;
   int port = 0;
   connection->GetPeerAddress(address, port);
   std::string prefix;
   if (ShouldLogVerification(address, prefix, false)) {
      Log(LOG_VERBOSE, "%1Master %2 is %3", prefix, EscapePeerText(hostId), status ? "valid" : "invalid");
   }
   VerificationEnd end;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      auto found = verifications_.find(hostId);
      Ref<MasterVerificationInfo> current = found == verifications_.end() ? nullptr : found->second.current;
      // Only the connection this verification opened answers for the rival.
      if (!current || current->connection.Get() != connection || current->masterHostId != hostId) {
         if (ShouldLogVerification(address, prefix, false)) {
            Log(LOG_VERBOSE, "%1No match for host %2", prefix, EscapePeerText(hostId));
         }
         return;
      }
      // The reply names the rival's own election; only for the asked one may
      // it say master.
      FUZZ_REACHED("ClusterElection::OnVerifyReply");
      current->answered = true;
      current->answeredElectionId = electionId;
      current->valid = status && electionId == current->electionId;
      end = CompleteVerification(current);
   }
   FinishVerification(end);
}

ClusterElection::VerificationEnd ClusterElection::CompleteVerification(const Ref<MasterVerificationInfo>& info)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   VerificationEnd end;
   const std::string& hostId = info->masterHostId;
   RivalVerifications& rival = verifications_[hostId];
   if (rival.current == info) {
      rival.current = nullptr;
   }
   const MasterVerificationSettings& settings = parameters_.verification;
   VerificationOutcome outcome;
   outcome.electionId = info->electionId;
   outcome.startTime = info->startTime;
   outcome.valid = info->valid;
   std::string prefix;
   const bool answered = info->valid || info->answered || info->peerVerified;
   if (answered && rival.unansweredElectionId == info->electionId) {
      rival.unansweredCount = 0;
   }
   if (info->valid) {
      invalidCounts_.erase(hostId);
      outcome.lifetime = settings.validTimeout;
      CacheOutcome(rival, outcome);
   } else if (info->answered) {
      // The member itself says it is no master of that election: the claim
      // was not its own, or is over. That counts nothing against it.
      if (ShouldLogVerification(info->address, prefix)) {
         Log(LOG_WARNING, "%1Master %2 at %3 denies being master of election %4 (its election is %5) - ignored",
             prefix, hostId, info->address, info->electionId, info->answeredElectionId);
      }
      // A claim of another election than the member's is refused until the
      // invalid time-out. One of its own is its candidacy (or an election it
      // follows): kept for as long as a candidacy lasts, and as a master's
      // claim asked again a message period on (IsUsable), since the
      // candidacy becomes mastership at any moment.
      const bool otherElection = info->answeredElectionId != info->electionId;
      outcome.ownElection = !otherElection;
      outcome.lifetime =
         otherElection ? settings.invalidTimeout
                       : std::min<int64_t>(settings.invalidTimeout,
                                           std::max<int64_t>(parameters_.electionMsgFrequency,
                                                             Seconds(parameters_.electionTimeout)));
      CacheOutcome(rival, outcome);
      // The member named its own election: ask it about that one next, so that
      // claims of made-up elections never keep the slot from the real one.
      const int64_t now = Now();
      const VerificationOutcome* named = FindOutcome(rival, info->answeredElectionId);
      if (otherElection && info->answeredElectionId != 0 && (named == nullptr || !IsUsable(*named, now, false)) &&
          RunningVerificationsLocked() + RunningFetchesLocked(now) < kMaxConcurrentWork) {
         Ref<ClusterHostInfo> host;
         if (hostList_ && hostList_->FindHost(hostId, host)) {
            end.next = NewVerification(hostId, info->masterHostName, info->address, info->answeredElectionId, now);
            end.thumbprint = host->GetHostInfo()->GetSslThumbprint();
         }
      }
   } else if (info->peerVerified && info->closedByPeer) {
      // The member's own agent ended the connection unanswered, as a master
      // does with a peer whose certificate it does not trust: nothing is
      // known of the claim, and it counts nothing.
      if (ShouldLogVerification(info->address, prefix)) {
         Log(LOG_VERBOSE, "%1Master %2 ended the verification unanswered - not counted", prefix, hostId);
      }
      outcome.refused = true;
      outcome.lifetime = settings.invalidTimeout;
      CacheOutcome(rival, outcome);
   } else if (info->peerVerified) {
      // The member's own agent, its certificate verified at its listed
      // address on the agents' port, took the request and never answered.
      const int32_t count = ++invalidCounts_[hostId];
      if (count > 1 && ShouldLogVerification(info->address, prefix)) {
         Log(LOG_WARNING, "%1Host %2 has been declared invalid %3 times", prefix, hostId, count);
      }
      if (count == settings.invalidMasterEventThreshold) {
         end.event = OvoEvent{kInvalidMasterEvent, "warning", {{"remoteHostname", info->masterHostName}}};
      }
      outcome.lifetime = settings.invalidTimeout;
      CacheOutcome(rival, outcome);
   } else {
      // Whoever answered the connection was not shown to be the rival (a
      // refused port, a foreign certificate, a connection held silent):
      // nothing is known of the rival, so nothing is cached or counted.
      if (ShouldLogVerification(info->address, prefix)) {
         Log(LOG_VERBOSE, "%1Verification of master %2 ended before its certificate was verified - not counted",
             prefix, hostId);
      }
      // Tried again once before it is taken as settled (a listener whose
      // queue is full answers late, not never).
      if (rival.unansweredElectionId != info->electionId) {
         rival.unansweredElectionId = info->electionId;
         rival.unansweredCount = 0;
      }
      ++rival.unansweredCount;
   }
   // The cached outcome keeps neither the connection nor the election.
   if (info->connection) {
      NoteVerifyingConnection(info->connection.Get(), nullptr);
   }
   info->connection = nullptr;
   info->election = nullptr;
   return end;
}

void ClusterElection::FinishVerification(const VerificationEnd& end)
{
   PostVerificationEvent(end.event);
   if (end.next) {
      PostStartVerification(end.next, end.thumbprint);
   }
}

bool ClusterElection::IsRefusedBy(const ElectionMsgRecord& claim)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   auto found = verifications_.find(claim.hostId);
   if (found == verifications_.end()) {
      return false;
   }
   const VerificationOutcome* outcome = FindOutcome(found->second, claim.message.electionId);
   return outcome != nullptr && outcome->refused && Now() - outcome->startTime < outcome->lifetime;
}

int32_t ClusterElection::GetInvalidCount(const std::string& hostId)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   auto found = invalidCounts_.find(hostId);
   return found == invalidCounts_.end() ? 0 : found->second;
}

bool ClusterElection::IsVerifying()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return std::any_of(verifications_.begin(), verifications_.end(),
                      [](const auto& rival) { return static_cast<bool>(rival.second.current); });
}

bool ClusterElection::IsVerifying(const std::string& hostId)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   auto found = verifications_.find(hostId);
   return found != verifications_.end() && found->second.current;
}

void ClusterElection::HandleVerifyMasterReply(MsgConnection* connection, MsgLib::Msg* message)
{
   if (message->GetLength() != static_cast<int32_t>(sizeof(MsgLib::MsgHdr) + kVerifyMasterReplyLength)) {
      // Left open: the verification runs into its time-out.
      std::string address;
      int port = 0;
      connection->GetPeerAddress(address, port);
      std::string prefix;
      if (ShouldLogVerification(address, prefix, false)) {
         Log(LOG_ERROR, "%1Message size mismatch (%2 != %3) for OVOVerifyMasterReply", prefix,
             message->GetDataLength(), kVerifyMasterReplyLength);
      }
      return;
   }
   const char* data = message->GetData();
   const bool status = data[0] != 0;
   int64_t electionId = 0;
   std::memcpy(&electionId, data + 8, 8);
   OnVerifyReply(connection, connection->GetPeerName(), status, electionId);
   connection->Close();
}

void ClusterElection::HandleVerifyMasterMsg(MsgConnection* connection, MsgLib::Msg* message)
{
   if (message->GetType() != kVerifyMasterMsg) {
      Log(LOG_ERROR, "Unexpected message of type %1", message->GetType());
      return;
   }
   const uint32_t payloadLength = message->GetDataLength();
   if (payloadLength < kVerifyMasterMsgFixedLength) {
      Log(LOG_ERROR, "Message size mismatch (%1 != %2) for OVOVerifyMasterMsg - dropping message", payloadLength,
          kVerifyMasterMsgFixedLength);
      connection->Close();
      return;
   }
   const char* data = message->GetData();
   int64_t electionId = 0;
   int32_t hostIdLength = 0;
   std::memcpy(&electionId, data, 8);
   std::memcpy(&hostIdLength, data + 8, 4);
   if (hostIdLength < 0 || static_cast<uint32_t>(hostIdLength) != payloadLength - kVerifyMasterMsgFixedLength) {
      Log(LOG_ERROR, "Message size mismatch for (%1 != %2) for OVOVerifyMasterMsg hostid - dropping message",
          payloadLength, static_cast<int64_t>(hostIdLength) + kVerifyMasterMsgFixedLength);
      connection->Close();
      return;
   }
   FUZZ_REACHED("ClusterElection::HandleVerifyMasterMsg");
   Ref<MsgLib::Msg> reply(new MsgLib::Msg(kVerifyMasterReplyLength, kVerifyMasterReply));
   char* replyData = reply->GetData();
   std::memset(replyData, 0, kVerifyMasterReplyLength);
   connection->SetPeerName(std::string(data + 12, static_cast<size_t>(hostIdLength)));
   bool sent = true;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      const bool master = state_.load() == ELECTION_MASTER;
      const bool sameElection = electionId == electionId_;
      const bool status = master && sameElection;
      replyData[0] = status ? 1 : 0;
      std::memcpy(replyData + 8, &electionId_, 8);
      Log(LOG_TRIVIA, "OVO_SM_VERIFY_MASTER_MSG: Sending status %1 (%2 && %3) to %4", status, master, sameElection,
          EscapePeerText(connection->GetPeerName()));
      try {
         connection->Send(reply);
      } catch (const Lattix::Exception&) {
         sent = false;
      }
   }
   if (!sent) {
      Log(LOG_ERROR, "Error sending reply");
      connection->Close();
   }
}

bool ClusterElection::VerifyForcedMaster(const ElectionMsgRecord& received)
{
   // A forced master runs the election its messages name: 0.
   ElectionMsgRecord forced = received;
   forced.message.electionId = 0;
   if (manager_->VerifyMaster(forced)) {
      Log(LOG_VERBOSE, "Master at %1 has been verified", received.hostId);
      return true;
   }
   const bool report = !betterMasterReported_ || Now() - lastBetterMasterReport_ > kBetterMasterReportMicros;
   if (report) {
      lastBetterMasterReport_ = Now();
      betterMasterReported_ = true;
      Log(LOG_VERBOSE, "Master at %1 hasn't been verified", received.hostId);
   }
   return false;
}

} // namespace Cluster
} // namespace Ivex
