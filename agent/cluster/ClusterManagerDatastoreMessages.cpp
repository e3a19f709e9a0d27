/*
 * Carries the datastore messages between master and slaves in both directions.
 * DispatchDatastoreMessage gives a message to an installed handler object or to
 * HandleDatastoreMessage, which picks a Process method by type. That method first takes the
 * datastore path from the payload, then looks the datastore up under clusterLock_ and leaves the
 * real work to the ClusterDatastore. Fixed layouts are read and written at the offsets below; text
 * messages start with the path, followed by items the datastore parses itself. The Make methods
 * build messages with those same offsets and text order, so a layout change has to be made on the
 * reading and the writing side together.
 */
#include <cstring>
#include <sstream>
#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/PeerMessageTypes.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ProtectedList.h"
#include "agent/common/OvoUtil.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lib/misc/FuzzReach.h"

// The datastore messages between master and slaves: the handlers that find
// the datastore by path and hand it the message, and the writers of the
// fixed-layout messages.

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// Payload layouts; types 18 and 23 share theirs: an int32, the path, its length.
constexpr size_t kLockPathOffset = 4;
// The path field is 512 bytes wide: 4 + 512 = 516, and the uint32 length behind it ends the
// payload at 520.
constexpr size_t kLockPathLengthOffset = 516;
constexpr uint32_t kLostLockPayloadLength = 520;
constexpr size_t kAcquirePathOffset = 6;
// An int32 and two flag bytes put the path at 6. It ends at 518, and two padding bytes bring the
// length to the aligned offset 520.
constexpr size_t kAcquirePathLengthOffset = 520;
constexpr uint32_t kAcquirePayloadLength = 524;
// Two int32 codes come before the int64 version, and the path follows at 16. 16 + 512 = 528 holds
// its length and 532 the entry count, so the entries start at 536.
constexpr size_t kReplyVersionOffset = 8;
constexpr size_t kReplyPathOffset = 16;
constexpr size_t kReplyPathLengthOffset = 528;
constexpr size_t kReplyCountOffset = 532;
constexpr uint32_t kReplyHeaderLength = 536;
constexpr uint32_t kEntryLength = 856;
constexpr size_t kEntryPathLengthOffset = 196;
// The least count whose payload would not fit an int32.
constexpr uint32_t kTooManyEntries = 2508742;
// The text of this reply follows a 12-byte binary head, of which ProcessReadHBReply reads byte 0
// and the int32 at 4.
constexpr size_t kReadHbReplyTextOffset = 12;

// Copies the bytes out instead of casting the pointer, since a payload address need not be aligned
// for T. Values are in the byte order of the host. There is no bounds check: the caller answers
// for offset + sizeof(T) lying within the payload.
template <class T>
T ReadAt(const char* payload, size_t offset)
{
   T value;
   std::memcpy(&value, payload + offset, sizeof value);
   return value;
}

template <class T>
void WriteAt(char* payload, size_t offset, const T& value)
{
   std::memcpy(payload + offset, &value, sizeof value);
}

// The path of a fixed layout; false for a length beyond 512.
bool ReadPath(const char* payload, size_t pathOffset, size_t lengthOffset, std::string& path)
{
   const uint32_t length = ReadAt<uint32_t>(payload, lengthOffset);
   // The bound is the width of the path field, so a larger length would make the copy run into the
   // fields behind it. On false the output path is left as it was.
   if (length > kMaxDatastorePathLength) {
      return false;
   }
   path.assign(payload + pathOffset, length);
   return true;
}

// Stores the bytes without a terminator, as a path of exactly 512 bytes fills the field. Readers
// depend on the length alone; the unused tail keeps the zeros from NewMessage.
void WritePath(char* payload, size_t pathOffset, size_t lengthOffset, const std::string& path)
{
   LATTIX_ASSERT(path.size() <= kMaxDatastorePathLength);
   std::memcpy(payload + pathOffset, path.data(), path.size());
   WriteAt(payload, lengthOffset, static_cast<uint32_t>(path.size()));
}

// Zeroes the payload because the writers fill only part of it: without this, padding and the tail
// of the path field would send leftover memory to the peer.
Ref<MsgLib::Msg> NewMessage(uint32_t length, int32_t type)
{
   Ref<MsgLib::Msg> message(new MsgLib::Msg(length, type));
   std::memset(message->GetData(), 0, length);
   return message;
}

// The text goes out without a terminator; the receiver rebuilds the string from the message's data
// length.
Ref<MsgLib::Msg> TextMessage(const std::string& text, int32_t type)
{
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(text.size()), type));
   std::memcpy(message->GetData(), text.data(), text.size());
   return message;
}

// The path as a string, the retry flag and the datastore's own items.
std::string LeadingItems(const std::string& path, bool retry, const std::string& body)
{
   std::stringstream text;
   Ivex::WriteString(path, text);
   // The blanks keep neighbouring items apart when the stream is parsed again: with retry set and
   // a body of "7 8", the path is followed by " 1 7 8". Without the second blank the flag and the
   // body would read as 17.
   text << ' ' << (retry ? 1 : 0);
   if (!body.empty()) {
      text << ' ' << body;
   }
   return text.str();
}

// Used for log text only, where an unset value appears as -1, or as the largest value if T is
// unsigned.
template <class T>
T OrUnset(const Lattix::Optional<T>& value)
{
   return value.IsSet() ? value.GetValue() : T(-1);
}

std::string OrEmpty(const Lattix::Optional<std::string>& value)
{
   return value.IsSet() ? value.GetValue() : std::string();
}

} // namespace

// Once another handler object is installed it gets the message instead, and HandleDatastoreMessage
// is not called from here.
void ClusterManagerImpl::DispatchDatastoreMessage(int32_t type, MsgConnection* connection, MsgLib::Msg* message)
{
   if (messageHandlers_ != &nullMessageHandlers_) {
      messageHandlers_->HandlePeerMessage(type, connection, message);
      return;
   }
   HandleDatastoreMessage(type, connection, message);
}

// The released, acquire and lost-lock handlers get no length, so a payload of the full fixed size
// for its type is a precondition: 520, 524 and 520 bytes. Messages that a slave sends pass
// IsFromSlave first; the acquire and heartbeat-read requests are instead compared with the master
// connection in their own handlers. Unknown types are ignored.
void ClusterManagerImpl::HandleDatastoreMessage(int32_t type, MsgConnection* connection, MsgLib::Msg* message)
{
   const char* payload = message->GetData();
   const uint32_t length = message->GetDataLength();
   switch (type) {
   case OVO_DATASTORE_RELEASED_MSG:
      ProcessReleasedDatastoreMsg(connection, payload);
      return;
   case OVO_SM_ACQUIRE_DATASTORE_MSG:
      ProcessAcquireDatastoreMsg(connection, payload);
      return;
   case OVO_SM_ACQUIRE_DATASTORE_REPLY:
      if (IsFromSlave(connection, type)) {
         ProcessAcquireDatastoreReply(connection, payload, length);
      }
      return;
   case OVO_SM_PROTECTION_CHANGE_REPLY:
      if (IsFromSlave(connection, type)) {
         ProcessChangeProtectReply(connection, std::string(payload, length));
      }
      return;
   case OVO_SM_LOST_LOCK_MSG:
      if (IsFromSlave(connection, type)) {
         ProcessLostLockMsg(connection, payload);
      }
      return;
   case OVO_MS_READ_HB_MSG:
      ProcessReadHBMsg(connection, std::string(payload, length));
      return;
   case OVO_SM_READ_HB_REPLY:
      if (IsFromSlave(connection, type)) {
         ProcessReadHBReply(connection, payload, length);
      }
      return;
   default:
      return;
   }
}

// Compares connection identity, not host names, so a connection that has since been replaced no
// longer counts as the master's. Without a master connection the answer is false.
bool ClusterManagerImpl::IsMasterConnectionLocked(MsgConnection* connection)
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   return masterConnection_ && masterConnection_.Get() == connection;
}

void ClusterManagerImpl::ProcessReleasedDatastoreMsg(MsgConnection* connection, const char* payload)
{
   std::string path;
   if (!ReadPath(payload, kLockPathOffset, kLockPathLengthOffset, path)) {
      ClusterLog(LOG_VERBOSE, "ProcessReleasedDatastoreMsg: Bad path");
      return;
   }
   ClusterLog(LOG_VERBOSE, "Datastore %1 has been released", EscapePeerText(path));
   Ref<ClusterDatastore> datastore;
   if (!GetDatastore(path, datastore)) {
      ClusterLog(LOG_WARNING, "Couldn't find datastore %1", EscapePeerText(path));
      return;
   }
   // GetDatastore has dropped clusterLock_ by now; the Ref keeps the datastore alive even if the
   // table loses it during this call.
   datastore->ProcessDatastoreReleased(ReadAt<int32_t>(payload, 0), connection);
}

// Checks role, sender and datastore in that order, and answers each refusal with a code: 2 for a
// wrong role or sender, 1 for an unknown datastore, otherwise the non-zero result of
// BeginRemoteAcquire. Result 0 sends nothing from here. An unreadable path gets no answer, as
// there is no path to name in it.
void ClusterManagerImpl::ProcessAcquireDatastoreMsg(MsgConnection* connection, const char* payload)
{
   std::string path;
   if (!ReadPath(payload, kAcquirePathOffset, kAcquirePathLengthOffset, path)) {
      ClusterLog(LOG_VERBOSE, "ProcessAcquireDatastoreMsg: Bad path");
      return;
   }
   ClusterLog(LOG_VERBOSE, "ProcessAcquireDatastoreMsg: Acquiring datastore %1", EscapePeerText(path));
   bool slave = false;
   bool fromMaster = false;
   {
      // Role and master connection are read in one locked section so that they describe the same
      // moment. The failure replies are sent after the lock is released.
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      slave = electionState_ == ELECTION_SLAVE;
      fromMaster = IsMasterConnectionLocked(connection);
   }
   if (!slave) {
      ClusterLog(LOG_ERROR, "ProcessAcquireDatastoreMsg: Non-slave for datastore %1", EscapePeerText(path));
      SendFailedAcquire(connection, path, 2, 0);
      return;
   }
   // The lock would be taken for the sender: only the master may ask.
   if (!fromMaster) {
      ClusterLog(LOG_WARNING, "ProcessAcquireDatastoreMsg: Master cnx mismatch for datastore %1",
                 EscapePeerText(path));
      SendFailedAcquire(connection, path, 2, 0);
      return;
   }
   Ref<ClusterDatastore> datastore;
   if (!GetDatastore(path, datastore)) {
      ClusterLog(LOG_WARNING, "ProcessAcquireDatastoreMsg: Couldn't find datastore %1", EscapePeerText(path));
      SendFailedAcquire(connection, path, 1, 0);
      return;
   }
   const int32_t instanceId = ReadAt<int32_t>(payload, 0);
   const bool onlyIfProtectedList = payload[4] != 0;
   const bool retry = payload[5] != 0;
   const int32_t result = datastore->BeginRemoteAcquire(instanceId, onlyIfProtectedList, retry, connection, path);
   if (result != 0) {
      SendFailedAcquire(connection, path, result, 0);
   }
}

void ClusterManagerImpl::ProcessAcquireDatastoreReply(MsgConnection* connection, const char* payload,
                                                      uint32_t length)
{
   AcquireReply reply;
   // A malformed reply ends the connection, whereas a well-formed one for an unknown datastore is
   // merely logged.
   if (!ReadAcquireDatastoreReply(payload, length, reply)) {
      connection->Close();
      return;
   }
   // FindDatastore returns a bare pointer. Removal from the table needs this lock too, so holding
   // it to the end keeps the pointer valid through the completion call.
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   ClusterDatastore* datastore = FindDatastore(reply.path);
   if (datastore == nullptr) {
      ClusterLog(LOG_ERROR, "Non-existent datastore");
      return;
   }
   datastore->SlaveDatastoreAcquireComplete(connection, reply.resultCode, reply.detailCode, reply.path, reply.list);
}

// Decodes the whole reply before the datastore sees any of it. A non-zero result code leaves
// out.list null, yet the size check applies to such a reply as well. On false, out may be partly
// filled and must not be used.
bool ClusterManagerImpl::ReadAcquireDatastoreReply(const char* payload, uint32_t length, AcquireReply& out)
{
   LATTIX_ASSERT(length >= kReplyHeaderLength);
   const uint32_t pathLength = ReadAt<uint32_t>(payload, kReplyPathLengthOffset);
   const uint32_t count = ReadAt<uint32_t>(payload, kReplyCountOffset);
   // 536 + 856 * 2508741 = 2147482832 still fits an int32; one more entry gives 2147483688, above
   // the limit of 2147483647.
   if (pathLength > kMaxDatastorePathLength || count >= kTooManyEntries) {
      ClusterLog(LOG_ERROR, "ProcessAcquireDatastoreReply: Bad hostId, path length or protectedListLength");
      return false;
   }
   out.path.assign(payload + kReplyPathOffset, pathLength);
   ClusterLog(LOG_VERBOSE, "ProcessAcquireDatastoreReply: path %1", EscapePeerText(out.path));
   // Computed in 64 bits and compared for equality: two entries need 536 + 2 * 856 = 2248 bytes,
   // no more and no less. This has to come before the resize and the loop, because it ties the
   // count to bytes that really arrived.
   const int64_t expected = kReplyHeaderLength + static_cast<int64_t>(kEntryLength) * count;
   if (static_cast<int64_t>(length) != expected) {
      ClusterLog(LOG_ERROR, "Size mismatch %1 != %2", length, expected);
      return false;
   }
   FUZZ_REACHED("ClusterManagerImpl::ReadAcquireDatastoreReply");
   out.resultCode = ReadAt<int32_t>(payload, 0);
   out.detailCode = ReadAt<int32_t>(payload, 4);
   out.list = nullptr;
   if (out.resultCode != 0) {
      return true;
   }
   Ref<ClusterDatastore::ProtectedListInfo> list(new ClusterDatastore::ProtectedListInfo());
   list->protectionListVersion = ReadAt<int64_t>(payload, kReplyVersionOffset);
   list->slots.resize(count);
   for (uint32_t slot = 0; slot < count; ++slot) {
      const char* entry = payload + kReplyHeaderLength + static_cast<size_t>(kEntryLength) * slot;
      if (!AddProtectedListEntry(out.path, *list, static_cast<int32_t>(slot), entry)) {
         ClusterLog(LOG_ERROR, "Bad protectedList entry %1", slot);
         return false;
      }
   }
   out.list = list;
   return true;
}

// Returns false only when an entry cannot be decoded, which rejects the whole reply. Free, foreign
// and duplicate entries return true and leave their slot null, so a slot's index still equals the
// entry's position in the payload.
bool ClusterManagerImpl::AddProtectedListEntry(const std::string& datastorePath,
                                               ClusterDatastore::ProtectedListInfo& list, int32_t slot,
                                               const char* entry)
{
   // A free slot: nothing else of it is read.
   if (ReadAt<int32_t>(entry, kEntryPathLengthOffset) == 0) {
      return true;
   }
   std::string vmPath;
   Ref<ClusterDatastore::VmProtectionState> state(new ClusterDatastore::VmProtectionState());
   if (!ProtectedList::DecodeEntry(reinterpret_cast<const uint8_t*>(entry), kEntryLength, vmPath, *state)) {
      return false;
   }
   ClusterLog(LOG_VERBOSE, "AddProtectedListEntry: Protected VM %1 in slot %2: %3", EscapePeerText(vmPath), slot,
              Lattix::FormatToString("mem=%1 cpu=%2 overhead=%3 vmFdId=%4 stmVMFailoverPreferredHostId=%5 "
                                     "stmStartTimeUSecs=%6 agentVmType=%7 pmemFailoverEnabled=%8",
                                     OrUnset(state->memReservation), OrUnset(state->cpuReservation),
                                     OrUnset(state->staticMemOverhead), EscapePeerText(OrEmpty(state->vmFdId)),
                                     EscapePeerText(OrEmpty(state->stmVMFailoverPreferredHostId)),
                                     OrUnset(state->stmStartTimeUSecs), OrUnset(state->agentVmType),
                                     static_cast<int32_t>(state->pmemFailoverEnabled)));
   // The master takes the VM's datastore from its path: one elsewhere is
   // not this list's.
   const std::string root = datastorePath + "/";
   // The slash added to the root keeps "/vols/ab/x" from matching datastore "/vols/a", and the
   // size test rejects a path with nothing after the slash.
   if (vmPath.size() <= root.size() || vmPath.compare(0, root.size(), root) != 0) {
      ClusterLog(LOG_ERROR, "Protected VM %1 in slot %2 is not on datastore %3 - skipped", EscapePeerText(vmPath),
                 slot, EscapePeerText(datastorePath));
      return true;
   }
   // The first slot that names a VM wins, so pathToIndex and slots keep pointing at each other.
   if (list.pathToIndex.find(vmPath) != list.pathToIndex.end()) {
      ClusterLog(LOG_ERROR, "Duplicate VM %1 in protected list file", EscapePeerText(vmPath));
      return true;
   }
   state->version = static_cast<uint64_t>(list.protectionListVersion);
   state->isProtected = true;
   list.slots[static_cast<size_t>(slot)] = state;
   list.pathToIndex[vmPath] = slot;
   return true;
}

void ClusterManagerImpl::ProcessChangeProtectReply(MsgConnection* connection, const std::string& text)
{
   Ref<MsgStream> reply(new MsgStream(connection, text));
   std::string path;
   if (!Ivex::ReadString(reply->stream, path)) {
      ClusterLog(LOG_WARNING, "ProcessChangeProtectReply: No datastore path");
      return;
   }
   Ref<ClusterDatastore> datastore;
   if (!GetDatastore(path, datastore)) {
      ClusterLog(LOG_WARNING, "ProcessChangeProtectReply: Couldn't find datastore %1", EscapePeerText(path));
      return;
   }
   // The stream now stands just behind the path; the datastore parses the remainder, so nothing
   // more may be read from it here.
   datastore->ProcessProtectionChangeReply(connection, reply->stream);
}

void ClusterManagerImpl::ProcessLostLockMsg(MsgConnection* connection, const char* payload)
{
   std::string path;
   if (!ReadPath(payload, kLockPathOffset, kLockPathLengthOffset, path)) {
      ClusterLog(LOG_VERBOSE, "ProcessLostLockMsg: Bad path");
      return;
   }
   Ref<ClusterDatastore> datastore;
   if (!GetDatastore(path, datastore)) {
      ClusterLog(LOG_WARNING, "ProcessLostLockMsg: Couldn't find datastore %1", EscapePeerText(path));
      return;
   }
   // The int32 at offset 0 is the I/O error that MakeLostLockMsg stores there.
   datastore->ProcessLostLockMsg(connection, ReadAt<int32_t>(payload, 0));
}

// Checks the request under clusterLock_ and queues the read instead of doing it here. A request
// that is not queued is answered with a failure naming the path; one without a readable path gets
// no answer.
void ClusterManagerImpl::ProcessReadHBMsg(MsgConnection* connection, const std::string& text)
{
   Ref<MsgStream> request(new MsgStream(connection, text));
   std::string path;
   if (!Ivex::ReadString(request->stream, path)) {
      ClusterLog(LOG_WARNING, "ProcessReadHBMsg: Missing path");
      return;
   }
   bool queued = false;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      Ref<ClusterDatastore> datastore(FindDatastore(path));
      bool retry = false;
      if (!datastore) {
         ClusterLog(LOG_WARNING, "ProcessReadHBMsg: Couldn't find datastore %1", EscapePeerText(path));
      } else if (!IsMasterConnectionLocked(connection)) {
         ClusterLog(LOG_WARNING, "ProcessReadHBMsg: Master cnx mismatch");
      } else if (!(request->stream >> retry)) {
         ClusterLog(LOG_ERROR, "ProcessReadHBMsg: No retry flag for datastore %1", path);
      } else {
         // The lambda holds Refs to the datastore and to the request, so the table entry, the
         // connection and the half-read stream may outlive this call. The path and flag are
         // already consumed, which leaves the stream at the items ProcessHeartbeatRead expects.
         QueueRetryIo(retry, path, [datastore, request]() {
            datastore->ProcessHeartbeatRead(request->connection.Get(), request->stream);
         });
         queued = true;
      }
   }
   // The failure reply waits until the scope above has released the lock.
   if (!queued) {
      std::stringstream reply;
      Ivex::WriteString(path, reply);
      SendHbMsgReply(connection, false, 0, reply);
   }
}

// The payload must be at least 12 bytes long, because the text length is found by an unsigned
// subtraction.
void ClusterManagerImpl::ProcessReadHBReply(MsgConnection* connection, const char* payload, uint32_t length)
{
   Ref<MsgStream> reply(
      new MsgStream(connection, std::string(payload + kReadHbReplyTextOffset, length - kReadHbReplyTextOffset)));
   std::string path;
   if (!Ivex::ReadString(reply->stream, path)) {
      ClusterLog(LOG_WARNING, "ProcessReadHBReply: No datastore path");
      return;
   }
   Ref<ClusterDatastore> datastore;
   if (!GetDatastore(path, datastore)) {
      ClusterLog(LOG_WARNING, "ProcessReadHBReply: Couldn't find datastore %1", EscapePeerText(path));
      return;
   }
   datastore->ProcessSlaveHeartbeatReadReply(connection, payload[0] != 0, ReadAt<int32_t>(payload, 4), reply->stream);
}

// Mirrors ProcessAcquireDatastoreMsg: the instance id at 0, one byte for each flag at 4 and 5,
// then the path.
Ref<MsgLib::Msg> ClusterManagerImpl::MakeAcquireDatastoreMsg(int32_t instanceId, bool onlyIfProtectedList, bool retry,
                                                             const std::string& path)
{
   Ref<MsgLib::Msg> message = NewMessage(kAcquirePayloadLength, OVO_SM_ACQUIRE_DATASTORE_MSG);
   char* data = message->GetData();
   WriteAt(data, 0, instanceId);
   data[4] = onlyIfProtectedList ? 1 : 0;
   data[5] = retry ? 1 : 0;
   WritePath(data, kAcquirePathOffset, kAcquirePathLengthOffset, path);
   return message;
}

Ref<MsgLib::Msg> ClusterManagerImpl::MakeLostLockMsg(int32_t ioError, const std::string& path)
{
   Ref<MsgLib::Msg> message = NewMessage(kLostLockPayloadLength, OVO_SM_LOST_LOCK_MSG);
   WriteAt(message->GetData(), 0, ioError);
   WritePath(message->GetData(), kLockPathOffset, kLockPathLengthOffset, path);
   return message;
}

// The path leads, because a text message is matched to its datastore before anything else in it is
// parsed.
Ref<MsgLib::Msg> ClusterManagerImpl::MakeProtectionChangeMsg(const std::string& path, bool retry,
                                                             const std::string& records)
{
   return TextMessage(LeadingItems(path, retry, records), OVO_MS_PROTECTION_CHANGE_MSG);
}

// Produces the order ProcessReadHBMsg consumes: path, retry flag, then the request text left for
// the datastore.
Ref<MsgLib::Msg> ClusterManagerImpl::MakeReadHBMsg(const std::string& path, bool retry, const std::string& request)
{
   return TextMessage(LeadingItems(path, retry, request), OVO_MS_READ_HB_MSG);
}

} // namespace Cluster
} // namespace Ivex
