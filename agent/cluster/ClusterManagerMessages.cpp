/*
 * Sorts each incoming peer message by type, checks its length or sender where the type calls for
 * it, and either handles it here or passes it on to the datastore, election, master role or
 * key-value store code. A slave's first message is matched against the host list, and with SSL
 * against its certificate, before the slave is queued for the master. The reply writers at the end
 * build binary or text payloads by hand, so their offsets must agree with the checks made on the
 * receiving side. State shared with other threads, such as the election id and the clock
 * difference, is touched under clusterLock_.
 */
#include <cstring>
#include <memory>
#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/PeerMessageTypes.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "agent/common/OvoUtil.h"
#include "common/YoxClock.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "lib/misc/FuzzReach.h"

// The dispatch of the peer messages the cluster manager reads, and the replies
// it writes for the datastore messages.

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// Copies the bytes instead of casting the pointer, because a payload offset carries no promise of
// alignment. The bytes are taken in this machine's order. It makes no bounds check: the caller
// must already know that offset plus the size of T lies within the payload.
template <class T>
T ReadAt(const MsgLib::Msg* message, size_t offset)
{
   T value;
   std::memcpy(&value, message->GetData() + offset, sizeof value);
   return value;
}

std::string PayloadText(const MsgLib::Msg* message)
{
   // The length is passed because a payload has no terminator and may hold zero bytes in the
   // middle.
   return std::string(message->GetData(), message->GetDataLength());
}

std::string PeerAddress(MsgConnection* connection)
{
   std::string address;
   int port = 0;
   connection->GetPeerAddress(address, port);
   return address;
}

} // namespace

// Turns a Lattix exception from the send into a false result and leaves the reaction to the
// caller: HandlePing closes the connection, while the heartbeat reply and SendTestPing ignore the
// failure.
bool ClusterManagerImpl::SendQuietly(MsgConnection* connection, const Ref<MsgLib::Msg>& message)
{
   try {
      connection->Send(message);
      return true;
   } catch (const Lattix::Exception&) {
      return false;
   }
}

// payloadLength is the exact length (exact) or the least one; format names
// the payload's length %1 and payloadLength %2.
bool ClusterManagerImpl::CheckLength(MsgLib::Msg* message, bool exact, int32_t payloadLength, const char* format,
                                     bool error)
{
   int32_t length = static_cast<int32_t>(message->GetDataLength());
   if (exact ? length == payloadLength : length >= payloadLength) {
      return true;
   }
   // The error flag only picks the log level. Closing the connection or dropping the message is up
   // to the caller.
   ClusterLog(error ? LOG_ERROR : LOG_VERBOSE, format, length, payloadLength);
   return false;
}

void ClusterManagerImpl::ReadComplete(MsgConnection* connection, MsgLib::Msg* message)
{
   FUZZ_REACHED("ClusterManagerImpl::ReadComplete");
   ClusterLog(LOG_TRIVIA, "Received message from %1", EscapePeerText(connection->GetPeerName()));
   const int32_t type = message->GetType();
   switch (type) {
   case OVO_SM_SLAVE_MSG:
      AdmitSlave(connection, message);
      return;
   case OVO_MS_CONFIRM_SLAVE_MSG:
      if (IsFromMaster(connection, type)) {
         ClusterLog(LOG_TRIVIA, "OVO_MS_CONFIRM_SLAVE_MSG");
         // The flag is set before the lock is taken. A thread that tested it under clusterLock_
         // and found it false is therefore already waiting when the broadcast comes, and cannot
         // miss it.
         confirmedByMaster_.store(true);
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         clusterLock_->Broadcast();
      }
      return;
   case OVO_SM_HEARTBEAT_REPLY_MSG:
      ClusterLog(LOG_TRIVIA, "OVO_SM_HEARTBEAT_REPLY_MSG");
      masterRole_->HandleHeartbeatReply(connection);
      return;
   case OVO_MS_HEARTBEAT_MSG:
      if (IsFromMaster(connection, type)) {
         ClusterLog(LOG_TRIVIA, "OVO_MS_HEARTBEAT_MSG");
         election_->MasterHeartbeatSeen();
         // The reply has no payload; its type alone carries the meaning. A failed send is ignored
         // here.
         SendQuietly(connection, Ref<MsgLib::Msg>(new MsgLib::Msg(0, OVO_SM_HEARTBEAT_REPLY_MSG)));
      }
      return;
   case OVO_MS_TIMESTAMP_MSG:
      if (IsFromMaster(connection, type)) {
         HandleTimestamp(connection, message);
      }
      return;
   case OVO_PING_MSG:
      HandlePing(connection, message);
      return;
   case OVO_PING_REPLY_MSG:
      HandlePingReply(connection, message);
      return;
   case OVO_DATASTORE_RELEASED_MSG:
      if (CheckLength(message, true, 520, "Bad length (%1 != %2) for OVO_DATASTORE_RELEASED_MSG message", false)) {
         DispatchDatastoreMessage(type, connection, message);
      }
      return;
   case OVO_SM_ACQUIRE_DATASTORE_MSG:
      if (CheckLength(message, true, 524, "Bad length (%1 != %2) for OVO_SM_ACQUIRE_DATASTORE_MSG message", false)) {
         DispatchDatastoreMessage(type, connection, message);
      }
      return;
   case OVO_SM_ACQUIRE_DATASTORE_REPLY:
      if (CheckLength(message, false, 536, "Bad length (%1 != %2) for OVO_SM_ACQUIRE_DATASTORE_REPLY message",
                      false)) {
         DispatchDatastoreMessage(type, connection, message);
      }
      return;
   case OVO_MS_PROTECTION_CHANGE_MSG: {
      std::string text = PayloadText(message);
      ClusterLog(LOG_VERBOSE, "OVO_MS_PROTECTION_CHANGE_MSG: %1 with length %2", EscapePeerText(text),
                 static_cast<int32_t>(text.size()));
      HandleProtectionChangeRequest(connection, text);
      return;
   }
   case OVO_SM_PROTECTION_CHANGE_REPLY:
      ClusterLog(LOG_VERBOSE, "OVO_SM_PROTECTION_CHANGE_REPLY: %1", EscapePeerText(PayloadText(message)));
      DispatchDatastoreMessage(type, connection, message);
      return;
   case OVO_SM_LOST_LOCK_MSG:
      if (CheckLength(message, true, 520, "Bad length (%1 != %2) for OVO_SM_LOST_LOCK_MSG message", false)) {
         DispatchDatastoreMessage(type, connection, message);
      }
      return;
   case OVO_MS_READ_HB_MSG:
      ClusterLog(LOG_TRIVIA, "OVO_MS_READ_HB_MSG: %1", EscapePeerText(PayloadText(message)));
      DispatchDatastoreMessage(type, connection, message);
      return;
   case OVO_SM_READ_HB_REPLY: {
      // The 12 fixed bytes must be present before the text length at offset 8 can be read. The
      // total must then match exactly: a declared text of 20 bytes needs a payload of 32.
      if (!CheckLength(message, false, 12, "Bad length (%1 < %2) for OVO_SM_READ_HB_REPLY message", false)) {
         return;
      }
      // In 64 bits: a declared length near 2^32 must not wrap to a match.
      int64_t expected = 12 + static_cast<int64_t>(ReadAt<uint32_t>(message, 8));
      if (expected != static_cast<int64_t>(message->GetDataLength())) {
         ClusterLog(LOG_VERBOSE, "Bad length (%1 != %2) for OVO_SM_READ_HB_REPLY message",
                    static_cast<int32_t>(message->GetDataLength()), expected);
         return;
      }
      DispatchDatastoreMessage(type, connection, message);
      return;
   }
   case OVO_MS_KVSTORE_PROPOSAL:
      // The length is checked before the sender, so a short proposal is logged as an error whoever
      // sent it. ProcessKvStoreProposal runs only when both checks pass.
      if (CheckLength(message, false, 16, "Bad length (%1 < %2) for OVO_MS_KVSTORE_PROPOSAL message", true) &&
          IsFromMaster(connection, type)) {
         ProcessKvStoreProposal(connection, message);
      }
      return;
   case OVO_SM_KVSTORE_PROPOSAL_REPLY:
      if (CheckLength(message, true, 16, "Bad length (%1 != %2) for OVO_SM_KVSTORE_PROPOSAL_REPLY", true) &&
          IsFromSlave(connection, type)) {
         ProcessKvStoreProposalReply(connection, message);
      }
      return;
   default:
      // An unknown type is logged and dropped; the connection stays open.
      ClusterLog(LOG_ERROR, "ReadComplete: Expected message of type %1", type);
      return;
   }
}

void ClusterManagerImpl::AdmitSlave(MsgConnection* connection, MsgLib::Msg* message)
{
   const int32_t payloadLength = static_cast<int32_t>(message->GetDataLength());
   // The declared id length at offset 28 is read only if the whole fixed part has arrived. The id
   // must then fill the rest exactly: with 36 bytes after the fixed part, a declared 36 passes and
   // 35 or 37 is refused. As the rest cannot be negative once the fixed part is complete, a
   // negative declared length is refused too, before it is cast to size_t.
   const bool complete = payloadLength >= static_cast<int32_t>(kSlaveMsgFixedLength);
   const int32_t declared = complete ? ReadAt<int32_t>(message, 28) : 0;
   const int32_t available = payloadLength - static_cast<int32_t>(kSlaveMsgFixedLength);
   if (!complete || declared != available) {
      ClusterLog(LOG_ERROR, "OVO_SM_SLAVE_MSG with bad host id length: %1 != %2", declared, available);
      connection->Close();
      return;
   }
   const std::string hostId(message->GetData() + kSlaveMsgFixedLength, static_cast<size_t>(declared));
   Ref<ClusterHostInfo> entry;
   bool ownId = false;
   {
      // hostId_ and hostList_ are read under one hold of hostlistLock_. The Ref in entry keeps the
      // host's record usable after the lock is released.
      YoxMutex::ScopedLock hold(hostlistLock_.Get());
      ownId = hostId == hostId_;
      if (ownId || !hostList_ || !hostList_->FindHost(hostId, entry)) {
         entry = nullptr;
      }
   }
   // No agent is its own slave: a message naming this host is refused as an
   // unlisted one is.
   if (ownId) {
      ClusterLog(LOG_WARNING, "Slave message from %1 names this host %2 - closing connection",
                 PeerAddress(connection), EscapePeerText(hostId));
      connection->Close();
      return;
   }
   if (!entry) {
      ClusterLog(LOG_VERBOSE, "Unknown host %1 - closing connection", EscapePeerText(hostId));
      connection->Close();
      return;
   }
   // Any member's certificate passes the listener's check: the host named here
   // must be the one whose certificate the connection presented.
   if (settings_.useSsl) {
      Ref<Lattix::Ssl::SSLBindingInfoImpl> binding;
      connection->GetSslBindingInfo(binding);
      const std::string presented = binding ? binding->GetThumbprint() : std::string();
      if (presented != entry->GetHostInfo()->GetSslThumbprint()) {
         ClusterLog(LOG_WARNING, "Host %1 (%2) presented the certificate %3 of another host - closing connection",
                    hostId, PeerAddress(connection), presented);
         connection->Close();
         return;
      }
   }
   // The peer name is set only after the id, list and certificate checks, so a refused connection
   // never gets the name it claimed. By now hostId equals a listed id, and it is logged without
   // EscapePeerText.
   connection->SetPeerName(hostId);
   ClusterLog(LOG_VERBOSE, "OVO_SM_SLAVE_MSG with id %1 (%2)", hostId, PeerAddress(connection));
   // Byte 8 says whether a UUID follows at offset 9. A value other than 1 counts as no UUID.
   bool hasUuid = ReadAt<uint8_t>(message, 8) == 1;
   MasterRole::Uuid uuid{};
   if (hasUuid) {
      UlmoUtils::HostUuid hostUuid;
      std::memcpy(hostUuid, message->GetData() + 9, sizeof hostUuid);
      std::memcpy(uuid.data(), hostUuid, uuid.size());
      std::string mac;
      if (UlmoUtils::GetMacAddress(hostUuid, mac) == 0) {
         ClusterLog(LOG_VERBOSE, "mac addr in UUID for host %1 is %2", hostId, mac);
      } else {
         // A UUID without a readable MAC address is treated as absent. The slave is still
         // admitted, and the bytes already copied into uuid are passed along with hasUuid false.
         hasUuid = false;
         ClusterLog(LOG_VERBOSE, "Couldn't get mac addr out of UUID for host %1 - ignoring since not on 5.0+ host",
                    hostId);
      }
   } else {
      ClusterLog(LOG_VERBOSE, "No UUID for host %1", hostId);
   }
   FUZZ_REACHED("ClusterManagerImpl::AdmitSlave");
   // One hold covers reading electionId_, queueing the slave and the broadcast, so the slave is
   // queued under the election that is current at that moment, and threads waiting on the lock
   // wake to find it there.
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   masterRole_->QueueNewSlaveLocked(connection, entry, electionId_, GetYoxClock()->GetMonotonicTimeMicros(),
                                    hasUuid, uuid);
   clusterLock_->Broadcast();
}

void ClusterManagerImpl::HandleTimestamp(MsgConnection* connection, MsgLib::Msg* message)
{
   if (!CheckLength(message, false, 8, "OVO_TIMESTAMP_MSG with length: %1 != %2", true)) {
      connection->Close();
      return;
   }
   ClusterLog(LOG_TRIVIA, "OVO_MS_TIMESTAMP_MSG");
   // Positive when this host's clock is ahead of the master's: a local time of 5000000 and a
   // received 4999000 give 1000 microseconds. The message's travel time is part of the result.
   int64_t difference = GetYoxClock()->GetUtcTimeMicros() - ReadAt<int64_t>(message, 0);
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   slaveMasterTimeDiff_ = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(difference)));
}

void ClusterManagerImpl::HandlePing(MsgConnection* connection, MsgLib::Msg* message)
{
   if (!CheckLength(message, false, kTestPingHeaderLength, "OVO_PING_MSG with length: %1 != %2", true)) {
      connection->Close();
      return;
   }
   // Only the header is echoed, however much padding the ping carried. It holds the start time,
   // count and sequence that HandlePingReply on the other side needs to go on.
   Ref<MsgLib::Msg> reply(new MsgLib::Msg(kTestPingHeaderLength, OVO_PING_REPLY_MSG));
   std::memcpy(reply->GetData(), message->GetData(), kTestPingHeaderLength);
   if (!SendQuietly(connection, reply)) {
      connection->Close();
   }
}

void ClusterManagerImpl::HandlePingReply(MsgConnection* connection, MsgLib::Msg* message)
{
   if (!CheckLength(message, false, kTestPingHeaderLength, "OVO_PING_REPLY_MSG with length: %1 != %2", true)) {
      connection->Close();
      return;
   }
   const int64_t start = ReadAt<int64_t>(message, 0);
   const int32_t count = ReadAt<int32_t>(message, 8);
   const int32_t sequence = ReadAt<int32_t>(message, 12);
   // The run is driven by its replies, with no state kept here. With a count of 10, a reply with
   // sequence 3 makes SendTestPing send number 4, and the reply with sequence 10 ends the run and
   // logs the time.
   if (count != sequence) {
      SendTestPing(connection, start, sequence);
      return;
   }
   // The start time is this host's own monotonic reading, sent out and echoed back, so the peer's
   // clock does not enter into the result.
   int64_t took = GetYoxClock()->GetMonotonicTimeMicros() - start;
   int32_t pings = settings_.testPingsToSend;
   ClusterLog(LOG_VERBOSE, "%1 %2 byte pings took %3 us avg %4 us", pings, settings_.testPingSize, took,
              pings == 0 ? 0 : took / pings);
}

void ClusterManagerImpl::SendTestPing(MsgConnection* connection, int64_t start, int32_t sequence)
{
   // A negative size setting is taken as zero, leaving a ping of just the header.
   const uint32_t size = static_cast<uint32_t>(settings_.testPingSize > 0 ? settings_.testPingSize : 0);
   Ref<MsgLib::Msg> ping(new MsgLib::Msg(kTestPingHeaderLength + size, OVO_PING_MSG));
   char* data = ping->GetData();
   std::memset(data, 0, kTestPingHeaderLength + size);
   const int32_t count = settings_.testPingsToSend;
   const int32_t next = sequence + 1;
   // The header holds the start time at offset 0, the total count at 8 and this ping's number at
   // 12, which is one above the sequence passed in. HandlePingReply reads the same offsets.
   std::memcpy(data, &start, sizeof start);
   std::memcpy(data + 8, &count, sizeof count);
   std::memcpy(data + 12, &next, sizeof next);
   SendQuietly(connection, ping);
}

void ClusterManagerImpl::HandleProtectionChangeRequest(MsgConnection* connection, const std::string& text)
{
   Ref<MsgStream> request(new MsgStream(connection, text));
   std::string path;
   if (!Ivex::ReadString(request->stream, path)) {
      ClusterLog(LOG_ERROR, "Missing path");
      path.clear();
   }
   bool taken = false;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      ClusterDatastore* datastore = FindDatastore(path);
      if (datastore != nullptr) {
         // The datastore's work item keeps the request alive.
         std::shared_ptr<std::istream> stream(std::make_shared<Ref<MsgStream>>(request), &request->stream);
         taken = datastore->BeginRemoteProtectionChange(connection, stream);
      } else {
         ClusterLog(LOG_WARNING, "Couldn't find datastore %1 so slave rejects the request", EscapePeerText(path));
      }
   }
   // A request no datastore took is refused here, after clusterLock_ has been released, so the
   // send does not hold up other threads. The reply is the path followed by " 0 0 0": failure and
   // two zero codes.
   if (!taken) {
      std::stringstream reply;
      Ivex::WriteString(path, reply);
      SendReply(connection, false, 0, 0, reply);
   }
}

void ClusterManagerImpl::SendFailedAcquire(MsgConnection* connection, const std::string& path, int32_t resultCode,
                                           int32_t detailCode)
{
   ClusterLog(LOG_VERBOSE, "SendFailedAcquire: %1", resultCode);
   // The path is written from offset 16 and must end before its length field at 528. A longer one
   // would overwrite that field, hence the assertion.
   LATTIX_ASSERT(path.size() <= kMaxDatastorePathLength);
   Ref<MsgLib::Msg> reply(new MsgLib::Msg(kFailedAcquirePayloadLength, OVO_SM_ACQUIRE_DATASTORE_REPLY));
   char* data = reply->GetData();
   // Clears the gap after the two codes and the unused tail of the path area, so no stray memory
   // goes out. The reader takes the path's end from the length at 528.
   std::memset(data, 0, kFailedAcquirePayloadLength);
   const uint32_t pathLength = static_cast<uint32_t>(path.size());
   std::memcpy(data, &resultCode, sizeof resultCode);
   std::memcpy(data + 4, &detailCode, sizeof detailCode);
   std::memcpy(data + 16, path.data(), path.size());
   std::memcpy(data + 528, &pathLength, sizeof pathLength);
   try {
      connection->Send(reply);
   } catch (const Lattix::Exception& failure) {
      ClusterLog(LOG_VERBOSE, "SendFailedAcquire: Exception sending to master: %1", failure.what());
   }
}

void ClusterManagerImpl::SendReply(MsgConnection* connection, bool success, int32_t code1, int32_t code2,
                                   std::stringstream& reply)
{
   // The caller has already written the start of the text. Success adds " 1"; failure adds " 0"
   // and the two codes, so codes 3 and 7 give " 0 3 7". On success the codes are not sent.
   reply << " " << (success ? 1 : 0);
   if (!success) {
      reply << " " << code1 << " " << code2;
   }
   const std::string body = reply.str();
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(body.size()), OVO_SM_PROTECTION_CHANGE_REPLY));
   std::memcpy(message->GetData(), body.data(), body.size());
   try {
      connection->Send(message);
   } catch (const Lattix::Exception& failure) {
      ClusterLog(LOG_VERBOSE, "Couldn't send reply: %1", failure.what());
   }
}

void ClusterManagerImpl::SendHbMsgReply(MsgConnection* connection, bool success, int32_t code,
                                        std::stringstream& reply)
{
   const std::string text = reply.str();
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(12 + text.size()), OVO_SM_READ_HB_REPLY));
   char* data = message->GetData();
   // Bytes 1 to 3 stay zero after the success byte; the code follows at 4, the text length at 8
   // and the text at 12. A text of 20 bytes makes a payload of 32, the exact match ReadComplete
   // demands of this type.
   std::memset(data, 0, 12);
   data[0] = success ? 1 : 0;
   const uint32_t length = static_cast<uint32_t>(text.size());
   std::memcpy(data + 4, &code, sizeof code);
   std::memcpy(data + 8, &length, sizeof length);
   std::memcpy(data + 12, text.data(), text.size());
   try {
      connection->Send(message);
   } catch (const Lattix::Exception& failure) {
      ClusterLog(LOG_VERBOSE, "SendHbMsgReply Couldn't send reply: %1", failure.what());
   }
}

} // namespace Cluster
} // namespace Ivex
