/*
 * Keeps a versioned set of key-value pairs that is persisted as one object and mirrored in
 * kvFastLookup_ for reads. On the master, SetKey and DeleteKey draw a version, store the merged
 * result locally, send the change to the slaves and block until one acknowledges it or time runs
 * out. A slave takes proposals in version order, stores them through the same SetKvStoreInt and
 * replies. kvStoreLock_ serialises the local writers, clusterLock_ guards the lookup and the
 * watchers, and kvQuorumStoreLock_ guards the version being waited for.
 */
#include <cstring>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/ClusterSerialization.h"
#include "agent/cluster/PeerMessageTypes.h"
#include "agent/cluster/RemoteHost.h"
#include "common/WorkItem.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

// The replicated key-value store: master-only writes proposed to the slaves
// and acknowledged by one of them, the slaves' side of the proposals, the
// fast lookup and its watchers.

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// Store length in bytes 0 to 3, delete flag at 4, update flag at 5, ack at 6, byte 7 zero, version
// in bytes 8 to 15; the serialized store follows. WriteProposalHeader and both readers use these
// offsets, so they must change together.
constexpr uint32_t kProposalHeaderLength = 16;
constexpr int64_t kMicrosPerSecond = 1000000;

constexpr int32_t kKvStoreType = 3;

std::string KvStoreFileName() { return YoxConfig::GetString("ovo.kvstorefilename", "kvstore"); }

uint32_t HighHalf(int64_t version) { return static_cast<uint32_t>(static_cast<uint64_t>(version) >> 32); }

uint32_t LowHalf(int64_t version) { return static_cast<uint32_t>(static_cast<uint64_t>(version)); }

// The high half is the election id and the low half the write sequence: election 2 with sequence 7
// gives 2 * 4294967296 + 7 = 8589934599.
int64_t MakeVersion(uint32_t high, uint32_t low)
{
   return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// The direct successors a slave at current takes, besides current itself: the
// next sequence number, or the first write of the next master.
bool IsInOrder(int64_t current, int64_t proposed)
{
   // With current {2, 7} in high and low halves, {2, 7}, {2, 8} and {3, 8} pass, while {2, 9}, {3,
   // 7} and {4, 8} do not. The sequence carries on across a change of master, so the last test
   // wants both halves one higher.
   if (proposed == current) {
      return true;
   }
   if (static_cast<uint64_t>(proposed) == static_cast<uint64_t>(current) + 1) {
      return true;
   }
   return HighHalf(proposed) == HighHalf(current) + 1 && LowHalf(proposed) == LowHalf(current) + 1;
}

// A null keyValues leaves the pairs unset, which is how a delete is passed on.
Ref<Ivex::KvStore> NewStore(const std::string& faultDomainId, int64_t version,
                            Plexo::DataArray<Ivex::KeyValue>* keyValues)
{
   Ref<Ivex::KvStore> store(Ivex::KvStore::Create());
   store->SetFaultDomainId(faultDomainId);
   store->SetVersion(version);
   if (keyValues != nullptr) {
      store->SetKeyValues(keyValues);
   }
   return store;
}

Ref<Plexo::DataArray<Ivex::KeyValue>> OnePair(const std::string& key, const std::string& value)
{
   Ref<Plexo::DataArray<Ivex::KeyValue>> array(Ivex::KeyValue::CreateArray());
   Ref<Ivex::KeyValue> pair(Ivex::KeyValue::Create());
   pair->SetKey(key);
   pair->SetValue(value);
   pair->SetVersion(0);
   array->Append(pair.Get());
   return array;
}

int32_t PairCount(const Ivex::KvStore& store)
{
   const Plexo::DataArray<Ivex::KeyValue>* pairs = store.GetKeyValues();
   return pairs == nullptr ? 0 : pairs->GetLength();
}

// The fields shared by both messages: the store's length (0 in a reply), the
// flags, the ack and the version.
void WriteProposalHeader(char* data, uint32_t storeLength, bool isDelete, bool isUpdate, bool ack,
                         int64_t version)
{
   std::memset(data, 0, kProposalHeaderLength);
   std::memcpy(data, &storeLength, sizeof storeLength);
   data[4] = isDelete ? 1 : 0;
   data[5] = isUpdate ? 1 : 0;
   data[6] = ack ? 1 : 0;
   std::memcpy(data + 8, &version, sizeof version);
}

} // namespace

int32_t ClusterManagerImpl::ReadQuorumTimeout()
{
   return static_cast<int32_t>(YoxConfig::GetLong(10, "ovo.QuorumTimeout"));
}

// Interface

bool ClusterManagerImpl::GetKey(const std::string& key, std::string& value)
{
   // Answers from the local lookup whatever the election state, so a slave may return a value the
   // master has since changed. On a miss, value is left as it was.
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   auto found = kvFastLookup_.find(key);
   if (found == kvFastLookup_.end()) {
      return false;
   }
   value = found->second;
   return true;
}

void ClusterManagerImpl::WatchKey(const std::string& key, const KvWatcher& callback, bool watch)
{
   ClusterLog(LOG_VERBOSE, "%1 key %2", watch ? "Watching" : "Unwatching", key);
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   if (watch) {
      // One callback per key: watching again replaces the earlier one. Nothing fires for the value
      // already held, just for later changes.
      kvWatchers_[key] = callback;
   } else {
      kvWatchers_.erase(key);
   }
}

// Returns null when a write may go ahead, else a literal that the caller can still log after
// releasing the lock.
const char* ClusterManagerImpl::KvWriteRefusal()
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   if (electionState_ != ELECTION_MASTER) {
      return "Not a master";
   }
   if (!HasLiveSlaves()) {
      return "No Quorum";
   }
   return nullptr;
}

bool ClusterManagerImpl::SetKey(const std::string& key, const std::string& value)
{
   ClusterLog(LOG_VERBOSE, "Setting Key = %1 Value = %2", key, value);
   // Held until the function returns, through the quorum wait, so another SetKey or DeleteKey
   // cannot draw the same version or overwrite awaitedKvVersion_ meanwhile. It is taken before
   // clusterLock_, which is not held during the wait, so GetKey can still answer.
   YoxMutex::ScopedLock write(kvStoreLock_.Get());
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   const char* refusal = KvWriteRefusal();
   hold.Release();
   if (refusal != nullptr) {
      ClusterLog(LOG_VERBOSE, "SetKey Write failed. Reason: %1", refusal);
      return false;
   }
   Ref<Plexo::DataArray<Ivex::KeyValue>> pairs = OnePair(key, value);
   Ref<Ivex::KvStore> store;
   {
      YoxMutex::ScopedLock again(clusterLock_.Get());
      const int64_t version = NextKvStoreVersion();
      store = NewStore(kvStore_ ? kvStore_->GetFaultDomainId() : GetFaultDomainId(), version, pairs.Get());
   }
   return SetKvStore(store, std::string(), true);
}

bool ClusterManagerImpl::DeleteKey(const std::string& key)
{
   ClusterLog(LOG_VERBOSE, "Delete key %1", key);
   YoxMutex::ScopedLock write(kvStoreLock_.Get());
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   const char* refusal = KvWriteRefusal();
   hold.Release();
   if (refusal != nullptr) {
      ClusterLog(LOG_VERBOSE, "DeleteKey Write failed. Reason: %1", refusal);
      return false;
   }
   Ref<Ivex::KvStore> store;
   {
      YoxMutex::ScopedLock again(clusterLock_.Get());
      // Refused before a version is drawn; a slave would not ack the delete of a key it does not
      // hold either.
      if (kvFastLookup_.count(key) == 0) {
         again.Release();
         ClusterLog(LOG_VERBOSE, "Cannot delete non-existent key %1", key);
         return false;
      }
      const int64_t version = NextKvStoreVersion();
      store = NewStore(kvStore_ ? kvStore_->GetFaultDomainId() : GetFaultDomainId(), version, nullptr);
   }
   return SetKvStore(store, key, true);
}

// Stores locally, then proposes, then waits. A false from the last two steps does not undo the
// first: the new store stays in place here, so false can mean unacknowledged rather than
// unchanged. An empty deletedKey means that nothing is deleted.
bool ClusterManagerImpl::SetKvStore(const Ref<Ivex::KvStore>& store, const std::string& deletedKey, bool isUpdate)
{
   if (!store) {
      ClusterLog(LOG_ERROR, "SetKvStore without a key-value store");
      return false;
   }
   if (!SetKvStoreInt(store, deletedKey, isUpdate)) {
      return false;
   }
   if (!SendKvStoreProposal(store, deletedKey, isUpdate)) {
      return false;
   }
   if (!AwaitQuorum()) {
      ClusterLog(LOG_ERROR, "No quorum to accept the proposal");
      return false;
   }
   return true;
}

// Versions

int64_t ClusterManagerImpl::NextKvStoreVersion()
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   // With no store yet this is 0, so the first write of a first mastership is {1, 1}, which a
   // slave without a store takes as a successor of {0, 0}.
   const int64_t current = kvStore_ ? kvStore_->GetVersion() : 0;
   const uint32_t sequence = LowHalf(current) + 1;
   // From {2, 7} the same mastership yields {2, 8} and a new one {3, 8}, the two steps IsInOrder
   // allows; the sequence is not reset. An election id mismatch is logged and kvElectionId_ is
   // used all the same.
   if (election_ && election_->TakeNewMastership()) {
      kvElectionId_ = static_cast<int32_t>(HighHalf(current) + 1);
   } else if (static_cast<uint32_t>(kvElectionId_) != HighHalf(current)) {
      ClusterLog(LOG_ERROR, "Election Id mismatch (%1 != %2)", kvElectionId_, static_cast<int32_t>(HighHalf(current)));
   }
   const int64_t version = MakeVersion(static_cast<uint32_t>(kvElectionId_), sequence);
   ClusterLog(LOG_VERBOSE, "New version %1 {%2, %3}", version, sequence, kvElectionId_);
   return version;
}

int64_t ClusterManagerImpl::GetKvStoreVersion()
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   return kvStore_ ? kvStore_->GetVersion() : 0;
}

// Applying a store

Ref<Ivex::KvStore> ClusterManagerImpl::UpdateKvStore(const Ivex::KvStore& update, const std::string& deletedKey,
                                                     KvMap map)
{
   // The map is a private copy, so the live lookup is not touched. From {a: 1, b: 2}, an update of
   // b to 3 gives {a: 1, b: 3}, and a deletedKey of a gives {b: 2}. The result holds the full set
   // under the update's version.
   const Plexo::DataArray<Ivex::KeyValue>* pairs = update.GetKeyValues();
   for (int32_t index = 0; pairs != nullptr && index < pairs->GetLength(); ++index) {
      const Ivex::KeyValue* pair = pairs->GetAt(index);
      map[pair->GetKey()] = pair->GetValue();
      ClusterLog(LOG_TRIVIA, "UpdateKvStore key=%1 value=%2", EscapePeerText(pair->GetKey()),
                 EscapePeerText(pair->GetValue()));
   }
   if (!deletedKey.empty()) {
      map.erase(deletedKey);
   }
   Ref<Plexo::DataArray<Ivex::KeyValue>> full(Ivex::KeyValue::CreateArray());
   for (const auto& entry : map) {
      Ref<Ivex::KeyValue> pair(Ivex::KeyValue::Create());
      pair->SetKey(entry.first);
      pair->SetValue(entry.second);
      pair->SetVersion(0);
      full->Append(pair.Get());
   }
   return NewStore(update.GetFaultDomainId(), update.GetVersion(), full.Get());
}

// Turns a change into a full store, persists it and refreshes the lookup. Without isUpdate the
// given pairs are the whole new content and deletedKey is not used. The merge works on a copy of
// the lookup, so this function does not hold clusterLock_ while merging, serializing or
// compressing.
bool ClusterManagerImpl::SetKvStoreInt(const Ref<Ivex::KvStore>& store, const std::string& deletedKey, bool isUpdate)
{
   ClusterLog(LOG_VERBOSE, "SetKvStoreInt version: %1 isUpdate: %2", store->GetVersion(), isUpdate);
   Ref<Ivex::KvStore> full;
   if (isUpdate) {
      KvMap current;
      {
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         current = kvFastLookup_;
      }
      full = UpdateKvStore(*store, deletedKey, std::move(current));
   } else {
      full = NewStore(store->GetFaultDomainId(), store->GetVersion(), store->GetKeyValues());
   }
   Ref<OVOData> data;
   try {
      if (!CompressData(SerializeObject(full.Get()), data)) {
         return false;
      }
   } catch (const std::exception& failure) {
      ClusterLog(LOG_ERROR, "Serialize failed with %1", failure.what());
      return false;
   }
   if (!StoreVersionedObject(KvStoreFileName(), kKvStoreType, full, data, true, kvStore_, kvStoreData_)) {
      ClusterLog(LOG_ERROR, "Persisting key value store failed");
      return false;
   }
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   // The current store, which a concurrent store may already have replaced.
   UpdateKvStoreFastLookup(*kvStore_);
   return true;
}

// Compares the new pairs with the lookup so that watchers hear of real changes alone. With {a: 1,
// b: 2} held and {b: 2, c: 3} new, a is dropped, c is added and b is left, and the watchers of a
// and c are scheduled.
void ClusterManagerImpl::UpdateKvStoreFastLookup(const Ivex::KvStore& store)
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   KvMap next;
   const Plexo::DataArray<Ivex::KeyValue>* pairs = store.GetKeyValues();
   for (int32_t index = 0; pairs != nullptr && index < pairs->GetLength(); ++index) {
      next[pairs->GetAt(index)->GetKey()] = pairs->GetAt(index)->GetValue();
   }
   std::vector<std::string> changed;
   for (auto entry = kvFastLookup_.begin(); entry != kvFastLookup_.end();) {
      if (next.count(entry->first) != 0) {
         ++entry;
         continue;
      }
      ClusterLog(LOG_TRIVIA, "UpdateKvStoreFastLookup Deleted key=%1", EscapePeerText(entry->first));
      changed.push_back(entry->first);
      entry = kvFastLookup_.erase(entry);
   }
   for (const auto& entry : next) {
      auto found = kvFastLookup_.find(entry.first);
      if (found != kvFastLookup_.end() && found->second == entry.second) {
         continue;
      }
      kvFastLookup_[entry.first] = entry.second;
      ClusterLog(LOG_TRIVIA, "UpdateKvStoreFastLookup Updated key=%1 value=%2", EscapePeerText(entry.first),
                 EscapePeerText(entry.second));
      changed.push_back(entry.first);
   }
   for (const std::string& key : changed) {
      auto watcher = kvWatchers_.find(key);
      if (watcher == kvWatchers_.end()) {
         continue;
      }
      // Copied into the work item with the key, so a later WatchKey does not alter or withdraw an
      // item already scheduled. The callback gets just the key; it can read the value with GetKey,
      // where a miss means the key is gone.
      KvWatcher callback = watcher->second;
      ScheduleWorkItem([callback, key]() { callback(key); });
   }
}

// The master's proposal and its quorum

bool ClusterManagerImpl::SendKvStoreProposal(const Ref<Ivex::KvStore>& store, const std::string& deletedKey,
                                             bool isUpdate)
{
   const int64_t version = store->GetVersion();
   {
      // Set before the first send, as a slave may answer while the loop still runs and its ack
      // must find the version it names.
      YoxMutex::ScopedLock hold(kvQuorumStoreLock_.Get());
      awaitedKvVersion_ = version;
   }
   Ref<Ivex::KvStore> proposed = store;
   const bool isDelete = !deletedKey.empty();
   if (isDelete) {
      // The deleted key travels as a single pair with an empty value, and the delete flag in the
      // header tells the slave to read it that way.
      proposed = NewStore(store->GetFaultDomainId(), version, OnePair(deletedKey, std::string()).Get());
   }
   std::string text;
   try {
      text = SerializeObject(proposed.Get());
   } catch (const std::exception& failure) {
      ClusterLog(LOG_ERROR, "Serialize failed with %1", failure.what());
      return false;
   }
   const uint32_t length = static_cast<uint32_t>(text.size());
   Ref<MsgLib::Msg> message(new MsgLib::Msg(kProposalHeaderLength + length, OVO_MS_KVSTORE_PROPOSAL));
   WriteProposalHeader(message->GetData(), length, isDelete, isUpdate, false, version);
   std::memcpy(message->GetData() + kProposalHeaderLength, text.data(), text.size());

   bool sent = false;
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   std::vector<Ref<ClusterSlave>> slaves;
   masterRole_->GetSlavesLocked(slaves);
   // A failed send does not stop the loop: with three slaves and two failures the result is still
   // true, as one ack is enough. With no slaves it is false and SetKvStore does not wait.
   for (const Ref<ClusterSlave>& slave : slaves) {
      try {
         slave->Send(message);
         ClusterLog(LOG_VERBOSE, "Sent proposal to %1 (version %2)", slave->GetHostId(), version);
         sent = true;
      } catch (const Lattix::Exception&) {
         ClusterLog(LOG_VERBOSE, "Failed to send proposal to %1 (version %2)", slave->GetHostId(), version);
      }
   }
   return sent;
}

bool ClusterManagerImpl::AwaitQuorum()
{
   YoxMutex::ScopedLock hold(kvQuorumStoreLock_.Get());
   int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
   // The timeout is in seconds and the clock in microseconds: 10 gives a deadline 10,000,000 ahead
   // and a first wait of 10,001 milliseconds. The added 1 keeps the wait above zero when less than
   // a millisecond is left.
   const int64_t deadline = now + kvQuorumTimeout_ * kMicrosPerSecond;
   // Tested again after each wake, since waking does not prove that an ack came. If the ack
   // arrived before this lock was taken, the version is already 0 and there is no wait.
   while (now < deadline && awaitedKvVersion_ != 0) {
      kvQuorumStoreLock_->Wait((deadline - now) / 1000 + 1);
      now = GetYoxClock()->GetMonotonicTimeMicros();
   }
   const bool accepted = awaitedKvVersion_ == 0;
   hold.Release();
   if (!accepted) {
      ClusterLog(LOG_VERBOSE, "Timed out awaiting quorum");
   }
   return accepted;
}

bool ClusterManagerImpl::IsFromSlave(MsgConnection* connection, int32_t type)
{
   return IsSlaveConnection(connection, type, false);
}

bool ClusterManagerImpl::IsFromConnectedSlave(MsgConnection* connection, int32_t type)
{
   return IsSlaveConnection(connection, type, true);
}

// Compares connection pointers, not peer names. With includeNew the new slaves count too, which is
// the whole difference between IsFromSlave and IsFromConnectedSlave. The lock is released before
// the peer is queried for the log.
bool ClusterManagerImpl::IsSlaveConnection(MsgConnection* connection, int32_t type, bool includeNew)
{
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      std::vector<Ref<ClusterSlave>> slaves;
      masterRole_->GetSlavesLocked(slaves);
      if (includeNew) {
         masterRole_->GetNewSlavesLocked(slaves);
      }
      for (const Ref<ClusterSlave>& slave : slaves) {
         if (slave->GetConnection() == connection) {
            return true;
         }
      }
   }
   std::string address;
   int port = 0;
   connection->GetPeerAddress(address, port);
   ClusterLog(LOG_WARNING, "Message of type %1 from %2 (%3) not on a slave's connection - dropped", type,
              EscapePeerText(connection->GetPeerName()), address);
   return false;
}

void ClusterManagerImpl::ProcessKvStoreProposalReply(MsgConnection* connection, MsgLib::Msg* message)
{
   const char* data = message->GetData();
   const bool ack = data[6] == 1;
   int64_t version = 0;
   std::memcpy(&version, data + 8, sizeof version);
   YoxMutex::ScopedLock hold(kvQuorumStoreLock_.Get());
   ClusterLog(LOG_VERBOSE, "Received ack=%1 from %2 for kvstore (version %3)", ack ? 1 : 0, connection->GetPeerName(),
              version);
   // Refusals and acks for another version are ignored, so the wait goes on for the next answer.
   // The first match sets the awaited version to 0, after which further acks for it no longer
   // match. As 0 means that nothing is awaited, a reply naming version 0 is not counted.
   if (ack && version == awaitedKvVersion_ && version != 0) {
      awaitedKvVersion_ = 0;
      kvQuorumStoreLock_->Signal();
   }
}

// The slave's side of a proposal

bool ClusterManagerImpl::ReadKvStoreProposal(const char* payload, uint32_t length, KvStoreProposal& out)
{
   if (length < kProposalHeaderLength) {
      ClusterLog(LOG_ERROR, "Key value store proposal has wrong length: %1 != %2", length, kProposalHeaderLength);
      return false;
   }
   std::memcpy(&out.storeLength, payload, sizeof out.storeLength);
   out.isDelete = payload[4] == 1;
   out.isUpdate = payload[5] == 1;
   std::memcpy(&out.version, payload + 8, sizeof out.version);
   ClusterLog(LOG_VERBOSE, "Received proposal for kvstore (version %1)", out.version);
   // In 64 bits: a declared length near 2^32 must not wrap to a match.
   const int64_t expected = static_cast<int64_t>(kProposalHeaderLength) + out.storeLength;
   // A message of 116 bytes must declare a store of exactly 100, so the text read later stays
   // within the payload.
   if (expected != static_cast<int64_t>(length)) {
      ClusterLog(LOG_ERROR, "Key value store proposal has wrong length: %1 != %2", length, expected);
      return false;
   }
   return true;
}

// Unreadable text and a missing store both come back as a null reference, which the caller refuses
// unless it already holds that version.
Ref<Ivex::KvStore> ClusterManagerImpl::DeserializeKvStoreProposal(const char* text, uint32_t length)
{
   Ref<Ivex::KvStore> store;
   try {
      store = DeserializeObject<Ivex::KvStore>(std::string(text, length));
   } catch (const std::exception& failure) {
      ClusterLog(LOG_ERROR, "Couldn't deserialize: %1", EscapePeerText(failure.what()));
      return Ref<Ivex::KvStore>();
   }
   if (!store) {
      ClusterLog(LOG_ERROR, "Couldn't deserialize: %1", "no key-value store in the proposal");
   }
   return store;
}

// A malformed message, one that reaches a host not in slave state, and one out of order get no
// reply. Other proposals are answered with an ack of 1 or 0.
void ClusterManagerImpl::ProcessKvStoreProposal(MsgConnection* connection, MsgLib::Msg* message)
{
   KvStoreProposal proposal;
   if (!ReadKvStoreProposal(message->GetData(), message->GetDataLength(), proposal)) {
      return;
   }
   const int64_t proposed = proposal.version;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      if (electionState_ != ELECTION_SLAVE) {
         hold.Release();
         ClusterLog(LOG_VERBOSE, "Not in slave state. Rejecting the proposal (kvstore version %1)", proposed);
         return;
      }
   }
   Ref<Ivex::KvStore> store =
      DeserializeKvStoreProposal(message->GetData() + kProposalHeaderLength, proposal.storeLength);
   int64_t current = 0;
   bool deletedKeyHeld = false;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      // Version and key presence are read under one hold of the lock, so both describe the same
      // store.
      current = kvStore_ ? kvStore_->GetVersion() : 0;
      if (store && proposal.isDelete && PairCount(*store) == 1) {
         deletedKeyHeld = kvFastLookup_.count(store->GetKeyValues()->GetAt(0)->GetKey()) != 0;
      }
   }
   if (!IsInOrder(current, proposed)) {
      ClusterLog(LOG_INFO,
                 "Reject out of order proposal (Current: %1, New: %2). Instead fetch the full kvstore version",
                 current, proposed);
      return;
   }
   // Stays false on the paths that reject the content, so the master is sent a refusal instead of
   // silence.
   bool ack = false;
   // This version is already held, so a repeated proposal is acked without being applied again,
   // even if its text could not be read.
   if (proposed == current) {
      ack = true;
   } else if (!store) {
      ack = false;
   } else if (store->GetVersion() != proposed) {
      ClusterLog(LOG_ERROR, "Key value store proposal holds version %1, not %2", store->GetVersion(), proposed);
   } else if (proposal.isDelete) {
      const int32_t pairs = PairCount(*store);
      if (pairs != 1) {
         ClusterLog(LOG_ERROR, "Delete proposal holds %1 key-value pairs, not one (version %2)", pairs, proposed);
      } else if (!deletedKeyHeld) {
         ClusterLog(LOG_ERROR, "Delete a non-existent key %1 (version %2)",
                    EscapePeerText(store->GetKeyValues()->GetAt(0)->GetKey()), proposed);
      } else {
         // The received pair names the key to remove and is not content, so the store is passed on
         // without pairs.
         ack = SetKvStoreInt(NewStore(store->GetFaultDomainId(), proposed, nullptr),
                             store->GetKeyValues()->GetAt(0)->GetKey(), proposal.isUpdate);
      }
   } else {
      ack = SetKvStoreInt(NewStore(store->GetFaultDomainId(), proposed, store->GetKeyValues()), std::string(),
                          proposal.isUpdate);
   }

   Ref<MsgLib::Msg> reply(new MsgLib::Msg(kProposalHeaderLength, OVO_SM_KVSTORE_PROPOSAL_REPLY));
   // The length is 0 as no store follows. The version is echoed because the master matches it with
   // the one it awaits.
   WriteProposalHeader(reply->GetData(), 0, proposal.isDelete, proposal.isUpdate, ack, proposed);
   try {
      connection->Send(reply);
      ClusterLog(LOG_VERBOSE, "Sent ack (=%1) to master (version %2)", ack ? 1 : 0, proposed);
   } catch (const Lattix::Exception& failure) {
      ClusterLog(LOG_VERBOSE, "Failed to send ack (=%1) to master (version %2): %3", ack ? 1 : 0, proposed,
                 failure.what());
   }
}

// Fetched and loaded stores

void ClusterManagerImpl::NewKvStore(int32_t type, int64_t version, const char* data, uint32_t length,
                                    bool compressed, uint32_t uncompressedLength)
{
   (void)type;
   ClusterLog(LOG_INFO, "NewKvStore version %1", version);
   // The received bytes are handed on for storage as they came, marked compressed, so plain data
   // is refused here.
   if (!compressed) {
      ClusterLog(LOG_ERROR, "Input key-value store is expected to be compressed");
      return;
   }
   Ref<OVOData> stored(new OVOData(data, length, true, uncompressedLength));
   std::string text;
   if (!UncompressData(*stored, text)) {
      ClusterLog(LOG_ERROR, "NewKvStore: Failed to uncompress kv store");
      return;
   }
   Ref<Ivex::KvStore> store;
   try {
      store = DeserializeObject<Ivex::KvStore>(text);
   } catch (const std::exception& failure) {
      ClusterLog(LOG_ERROR, "NewKvStore: Couldn't deserialize: %1", EscapePeerText(failure.what()));
      return;
   }
   if (!store) {
      ClusterLog(LOG_ERROR, "NewKvStore: Couldn't deserialize: %1", "no key-value store in the data");
      return;
   }
   // Takes the decoded object together with the original bytes, so nothing is compressed again. A
   // false leaves the lookup as it was.
   if (!StoreVersionedObject(KvStoreFileName(), kKvStoreType, store, stored, false, kvStore_, kvStoreData_)) {
      return;
   }
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   UpdateKvStoreFastLookup(*kvStore_);
}

// Fills the lookup from a store already held, which schedules watchers for the keys that differ,
// then notifies listeners after clusterLock_ is released. With no store they are given a null
// reference.
void ClusterManagerImpl::StartKvStore()
{
   Ref<Ivex::KvStore> store;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      if (kvStore_) {
         UpdateKvStoreFastLookup(*kvStore_);
      }
      store = kvStore_;
   }
   PublishKvStoreChange(store);
}

void ClusterManagerImpl::PublishKvStoreChange(const Ref<Ivex::KvStore>& store)
{
   Ref<Notifications::KvStoreChange> change(new Notifications::KvStoreChange);
   change->store = store;
   Ref<Notifications::Notification<Notifications::KvStoreChange>> notification(
      new Notifications::Notification<Notifications::KvStoreChange>(change));
   notification->Dispatch();
}

} // namespace Cluster
} // namespace Ivex
