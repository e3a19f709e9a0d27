#include <cstring>
#include <mutex>
#include <string>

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
      Ref<ClusterElection> election = GetVerifier();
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
   Ref<MasterVerificationInfo> abandoned;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      abandoned.Swap(currentVerification_);
   }
   if (abandoned) {
      if (abandoned->connection) {
         abandoned->connection->Close();
      }
      abandoned->connection = nullptr;
      abandoned->election = nullptr;
   }
}

bool ClusterElection::VerifyMaster(const ElectionMsgRecord& master)
{
   Log(LOG_TRIVIA, "Verifying master at %1", master.hostId);
   const MasterVerificationSettings& settings = parameters_.verification;
   std::optional<OvoEvent> event;
   Ref<MasterVerificationInfo> info;
   Ref<ClusterHostInfo> host;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      const int64_t now = Now();
      auto found = verifications_.find(master.hostId);
      if (found != verifications_.end()) {
         const MasterVerificationInfo& entry = *found->second;
         if (entry.electionId == master.message.electionId) {
            if (entry.valid && now - entry.startTime < settings.validTimeout) {
               Log(LOG_TRIVIA, "Master %1 is valid", master.hostId);
               return true;
            }
            if (!entry.valid && now - entry.startTime < settings.invalidTimeout) {
               Log(LOG_TRIVIA, "Master %1 is invalid", master.hostId);
               return false;
            }
         }
         Log(LOG_VERBOSE, "Master verification is stale for %1", master.hostId);
         verifications_.erase(found);
      }
      if (currentVerification_) {
         Ref<MasterVerificationInfo> current = currentVerification_;
         if (now - current->startTime <= settings.verifyTimeout) {
            Log(LOG_TRIVIA, "Still verifying master %1", current->masterHostId);
            return false;
         }
         Log(LOG_VERBOSE, "Timeout verifying master %1", current->masterHostId);
         if (current->connection) {
            current->connection->Close();
         }
         const bool sameRival = current->masterHostId == master.hostId;
         event = CompleteVerification(current);
         if (sameRival) {
            hold.Release();
            PostVerificationEvent(event);
            return false;
         }
      }
      if (!hostList_ || !hostList_->FindHost(master.hostId, host)) {
         Log(LOG_ERROR, "Unknown host %1", master.hostId);
         hold.Release();
         PostVerificationEvent(event);
         return false;
      }
      FUZZ_REACHED("ClusterElection::VerifyMaster");
      info = new MasterVerificationInfo;
      info->election = this;
      info->ownHostId = hostId_;
      info->masterHostId = master.hostId;
      info->masterHostName = host->GetHostInfo()->GetHostName();
      info->electionId = master.message.electionId;
      info->startTime = now;
      currentVerification_ = info;
   }
   PostVerificationEvent(event);
   // The transport's sockets need a pool thread; the election's loop has a thread of its own.
   Ref<ClusterElection> self(this);
   const std::string thumbprint = host->GetHostInfo()->GetSslThumbprint();
   Lattix::Service::GetApp()->GetThreadPool()->GetDefaultLongTaskQueue()->Post(
      [self, master, info, thumbprint]() { self->StartVerification(master, info, thumbprint); });
   return false;
}

void ClusterElection::StartVerification(const ElectionMsgRecord& master, const Ref<MasterVerificationInfo>& info,
                                        const std::string& thumbprint)
{
   Log(LOG_VERBOSE, "Starting async verify of master %1 @ %2:%3", master.hostId, master.address,
       master.message.tcpPort);
   // The callbacks keep the election and the info while they may still come.
   Ref<ClusterElection> self(this);
   Ref<MsgConnection> connection;
   try {
      MsgLib::AsyncConnect(
         master.hostId, thumbprint, master.address, static_cast<uint32_t>(master.message.tcpPort),
         [self, info](MsgConnection* opened, bool connected) { self->OnVerifyConnected(info, opened, connected); },
         [self, info](MsgConnection* dead) { self->OnVerifyConnectionDead(info, dead); }, connection);
   } catch (const Lattix::Exception& failure) {
      Log(LOG_VERBOSE, "Async connect to master %1 failed - marking as invalid: %2", master.hostId, failure.what());
      std::optional<OvoEvent> event;
      {
         YoxMutex::ScopedLock hold(lock_.Get());
         if (currentVerification_ == info) {
            event = CompleteVerification(info);
         }
      }
      PostVerificationEvent(event);
      return;
   }
   YoxMutex::ScopedLock hold(lock_.Get());
   // Completed already, the info keeps no connection.
   if (currentVerification_ == info) {
      info->connection = connection;
   }
}

void ClusterElection::OnVerifyConnected(const Ref<MasterVerificationInfo>& info, MsgConnection* connection,
                                        bool connected)
{
   Log(LOG_TRIVIA, "Connected %1", connected);
   if (!connected) {
      Log(LOG_WARNING, "Failed to connect to master %1", info->masterHostId);
      MarkMasterInvalid(info);
      return;
   }
   if (!manager_->VerifyPeer(connection)) {
      Log(LOG_ERROR, "Master %1 has invalid credentials - marking as invalid", info->masterHostId);
      connection->Close();
      MarkMasterInvalid(info);
      return;
   }
   {
      // Before the request goes out, so that its reply finds the connection.
      YoxMutex::ScopedLock hold(lock_.Get());
      if (currentVerification_ == info) {
         info->connection = connection;
         info->peerVerified = true;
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
      Log(LOG_ERROR, "Error sending to %1 : %2", info->masterHostId, failure.what());
      connection->Close();
      MarkMasterInvalid(info);
   }
}

void ClusterElection::OnVerifyConnectionDead(const Ref<MasterVerificationInfo>& info, MsgConnection* connection)
{
   if (connection->IsClosed()) {
      return;
   }
   Log(LOG_WARNING, "Connection to master %1 died", info->masterHostId);
   MarkMasterInvalid(info);
}

void ClusterElection::MarkMasterInvalid(const Ref<MasterVerificationInfo>& info)
{
   std::optional<OvoEvent> event;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      if (currentVerification_ != info) {
         Log(LOG_VERBOSE, "Master entry for %1 has been replaced", info->masterHostId);
         return;
      }
      Log(LOG_VERBOSE, "Added invalid master %1", info->masterHostId);
      info->valid = false;
      event = CompleteVerification(info);
   }
   PostVerificationEvent(event);
}

void ClusterElection::OnVerifyReply(MsgConnection* connection, const std::string& hostId, bool status,
                                    int64_t electionId)
{
   Log(LOG_VERBOSE, "Master %1 is %2", hostId, status ? "valid" : "invalid");
   std::optional<OvoEvent> event;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      Ref<MasterVerificationInfo> current = currentVerification_;
      // Only the connection this verification opened answers for the rival.
      if (!current || current->connection.Get() != connection || current->masterHostId != hostId ||
          current->electionId != electionId) {
         Log(LOG_VERBOSE, "No match for host %1", hostId);
         return;
      }
      current->valid = status;
      event = CompleteVerification(current);
   }
   PostVerificationEvent(event);
}

std::optional<OvoEvent> ClusterElection::CompleteVerification(const Ref<MasterVerificationInfo>& info)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   std::optional<OvoEvent> event;
   const std::string& hostId = info->masterHostId;
   // Whoever answered the connection was not shown to be the rival (a
   // stranger holding it, a refused or foreign port): nothing is known of the
   // rival, so nothing is cached or counted against it.
   if (!info->valid && !info->peerVerified) {
      Log(LOG_VERBOSE, "Verification of master %1 ended before its certificate was verified - not counted", hostId);
      info->connection = nullptr;
      info->election = nullptr;
      currentVerification_ = nullptr;
      return event;
   }
   if (info->valid) {
      invalidCounts_.erase(hostId);
   } else {
      const int32_t count = ++invalidCounts_[hostId];
      if (count > 1) {
         Log(LOG_WARNING, "Host %1 has been declared invalid %2 times", hostId, count);
      }
      if (count == parameters_.verification.invalidMasterEventThreshold) {
         event = OvoEvent{kInvalidMasterEvent, "warning", {{"remoteHostname", info->masterHostName}}};
      }
   }
   verifications_[hostId] = info;
   // The cached entry keeps neither the connection nor the election.
   info->connection = nullptr;
   info->election = nullptr;
   currentVerification_ = nullptr;
   return event;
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
   return static_cast<bool>(currentVerification_);
}

void ClusterElection::HandleVerifyMasterReply(MsgConnection* connection, MsgLib::Msg* message)
{
   if (message->GetLength() != static_cast<int32_t>(sizeof(MsgLib::MsgHdr) + kVerifyMasterReplyLength)) {
      // Left open: the verification runs into its time-out.
      Log(LOG_ERROR, "Message size mismatch (%1 != %2) for OVOVerifyMasterReply", message->GetDataLength(),
          kVerifyMasterReplyLength);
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
