#include <array>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/PeerMessageTypes.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/HBDatastore.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "agent/common/OvoUtil.h"
#include "common/YoxClock.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"

// The master's reading of its slaves' heartbeats on a datastore, itself or
// through a slave that mounts it (messages 24 and 25).

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Cluster {

namespace {

constexpr int32_t kClusterFileSystem = 3;
constexpr int32_t kLodexType = 4;
constexpr int32_t kLodexRemote = 3;

int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

std::string HostOf(const Ref<ClusterSlave>& slave) { return slave ? slave->GetHostId() : std::string(); }

// A key of a request names a file of the agent directory (or is a MAC).
bool IsUsableKey(const std::string& key)
{
   std::string ignored;
   return ClusterManagerImpl::MakeHeartbeatFilePath("", key, ignored);
}

// The volume the cluster file system keeps the heartbeats of: the datastore's name.
std::string VolumeIdOf(const std::string& path)
{
   const size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool ClusterDatastore::IsExcludedFromHeartbeatChecks()
{
   if (IsLodexDatastore()) {
      return true;
   }
   return dsType_ == kLodexType && lodexDsType_.load() == kLodexRemote && Manager()->IsVrekEnabled();
}

int32_t ClusterDatastore::StartSlaveHeartbeatCheck(const Ref<ClusterSlave>& slave)
{
   const std::optional<int32_t> answer = Report("StartSlaveHeartbeatCheck", {HostOf(slave)});
   if (answer) {
      return *answer;
   }
   if (IsExcludedFromHeartbeatChecks()) {
      ClusterLog(LOG_ERROR, "No HB Datastore Checking for Lodex datastore %1", path_);
      LATTIX_ASSERT(false);
      return 0;
   }
   LATTIX_ASSERT(slave);
   const std::string hostId = slave->GetHostId();
   ClusterLog(LOG_VERBOSE, "path %1 slave %2", path_, hostId);

   // The MACs come from the kernel library or the host list, outside the lock.
   std::optional<std::string> uuidMac;
   std::vector<std::string> listedMacs;
   if (dsType_ == kClusterFileSystem) {
      if (slave->GetUuid()) {
         UlmoUtils::HostUuid uuid;
         std::memcpy(uuid, slave->GetUuid()->data(), sizeof uuid);
         std::string mac;
         const int32_t err = UlmoUtils::GetMacAddress(uuid, mac);
         if (err == 0) {
            ClusterLog(LOG_VERBOSE, "slave %1 uuid.mac %2", hostId, mac);
            uuidMac = mac;
         } else {
            ClusterLog(LOG_VERBOSE, "No MAC for slave %1 (error %2): its heartbeats are not read on %3", hostId,
                       err, path_);
         }
      } else if (slave->GetHostInfo() && slave->GetHostInfo()->GetHostInfo()->GetMac() != nullptr) {
         // The heartbeat region's MACs read in lower case, and the keys travel
         // to mount hosts that compare them as they are.
         for (const std::string& mac : slave->GetHostInfo()->GetHostInfo()->GetMac()->GetElements()) {
            listedMacs.push_back(Lattix::ToLower(mac));
         }
      }
   }

   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   Ref<HeartbeatSlave> record(new HeartbeatSlave(slave));
   auto older = heartbeatSlaves_.find(hostId);
   if (older != heartbeatSlaves_.end()) {
      // The replaced record's keys go with it.
      for (const std::string& mac : older->second->macs) {
         heartbeatSlavesByMac_.erase(mac);
      }
   }
   heartbeatSlaves_[hostId] = record;
   // The host list may give two slaves one MAC: the key stays with the slave
   // that has it, so that stopping either leaves the other's keys in place.
   auto enterMac = [&](const std::string& mac, const Ref<HeartbeatSlave>& keyRecord) {
      auto taken = heartbeatSlavesByMac_.find(mac);
      if (taken != heartbeatSlavesByMac_.end()) {
         ClusterLog(LOG_VERBOSE, "MAC %1 of slave %2 is already used by slave %3 on %4 - ignored", mac, hostId,
                    HostOf(taken->second->slave), path_);
         return;
      }
      heartbeatSlavesByMac_[mac] = keyRecord;
      record->macs.insert(mac);
   };
   if (uuidMac) {
      enterMac(*uuidMac, new HeartbeatSlave(slave));
   }
   for (const std::string& mac : listedMacs) {
      ClusterLog(LOG_VERBOSE, "Slave %1 mac %2", hostId, mac);
      enterMac(mac, record->macs.empty() ? record : Ref<HeartbeatSlave>(new HeartbeatSlave(slave)));
   }
   const int64_t connectTime = slave->GetConnectTime();
   if (connectTime == 0 || Now() - connectTime >= times_.forceHbCheckSlaveConnectTime) {
      ClusterLog(LOG_VERBOSE, "Forcing heartbeat check on datastore %1 for slave %2", path_, hostId);
      lastHbCheckTime_ = 0;
   }
   return static_cast<int32_t>(heartbeatSlaves_.size());
}

bool ClusterDatastore::StopSlaveHeartbeatCheck(const Ref<ClusterSlave>& slave)
{
   const std::optional<int32_t> answer = Report("StopSlaveHeartbeatCheck", {HostOf(slave)});
   if (answer) {
      return *answer != 0;
   }
   if (IsExcludedFromHeartbeatChecks()) {
      ClusterLog(LOG_ERROR, "No HB Datastore Checking for Lodex datastore %1", path_);
      LATTIX_ASSERT(false);
      return false;
   }
   LATTIX_ASSERT(slave);
   const std::string hostId = slave->GetHostId();
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   auto found = heartbeatSlaves_.find(hostId);
   LATTIX_ASSERT(found != heartbeatSlaves_.end());
   const Ref<HeartbeatSlave> record = found->second;
   heartbeatSlaves_.erase(found);
   if (dsType_ == kClusterFileSystem) {
      for (const std::string& mac : record->macs) {
         ClusterLog(LOG_VERBOSE, "slave %1 mac %2", hostId, mac);
         const size_t erased = heartbeatSlavesByMac_.erase(mac);
         LATTIX_ASSERT(erased == 1);
      }
   }
   LATTIX_ASSERT(!heartbeatSlaves_.empty() || heartbeatSlavesByMac_.empty());
   return !heartbeatSlaves_.empty();
}

void ClusterDatastore::CheckSlaveHeartbeats(int64_t now)
{
   Report("CheckSlaveHeartbeats");
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (now - lastHbCheckTime_ < times_.heartbeatCheckInterval) {
      return;
   }
   lastHbCheckTime_ = now;
   ClusterLog(LOG_TRIVIA, "path %1 slaves %2 macs %3", path_, static_cast<uint64_t>(heartbeatSlaves_.size()),
              static_cast<uint64_t>(heartbeatSlavesByMac_.size()));
   Ref<RemoteMountHost> host;
   if (!ChooseMountHost(host, true) || !host) {
      ClusterLog(LOG_VERBOSE, "No mount host found");
      return;
   }
   if (host->slave) {
      ClusterLog(LOG_VERBOSE, "Checking heartbeat datastore %1 via slave %2", path_, host->slave->GetHostId());
      SendHeartbeatReadRequest(*host);
      return;
   }
   const int64_t failTime = GetIOFailTime();
   if (localHbCheckInProgress_ || (failTime != 0 && now - failTime < times_.ioRetryTime)) {
      return;
   }
   ClusterLog(LOG_VERBOSE, "Checking heartbeat datastore %1 on localhost", path_);
   localHbCheckInProgress_ = true;
   hold.Release();
   Ref<ClusterDatastore> self(this);
   Manager()->QueueRetryIo(GetIOError() != 0, path_, [self]() { self->DoCheckHeartbeats(); });
}

void ClusterDatastore::SendHeartbeatReadRequest(RemoteMountHost& host)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(host.slave);
   std::stringstream text;
   Ivex::WriteString(path_, text);
   text << " " << (GetIOError() != 0 ? 1 : 0);
   HeartbeatTimestamps timestamps;
   GetHeartbeatTimestamps(timestamps);
   text << " " << timestamps.size();
   for (const auto& key : timestamps) {
      text << " " << key.first << " " << key.second;
   }
   std::vector<Ref<HeartbeatSlave>> due;
   CollectDueHeartbeatSlavesLocked(due);
   text << " " << due.size();
   for (const Ref<HeartbeatSlave>& record : due) {
      text << " " << record->slave->GetHostId() << " " << record->slave->GetSequence() << " "
           << record->powerOnListModTime;
   }
   const std::string body = text.str();
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(body.size()), OVO_MS_READ_HB_MSG));
   std::memcpy(message->GetData(), body.data(), body.size());
   try {
      host.slave->Send(message);
   } catch (const Lattix::Exception& failure) {
      ClusterLog(LOG_VERBOSE, "Error sending message to slave %1: %2", host.slave->GetHostId(), failure.what());
      return;
   }
   host.hbCheckInProgress = true;
}

void ClusterDatastore::GetHeartbeatTimestamps(HeartbeatTimestamps& out)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   const auto& keys = dsType_ == kClusterFileSystem ? heartbeatSlavesByMac_ : heartbeatSlaves_;
   for (const auto& entry : keys) {
      out[entry.first] = entry.second->lastTimestamp;
   }
}

int32_t ClusterDatastore::ReadHeartbeats(const std::string& directory, const HeartbeatTimestamps& keys,
                                         HeartbeatTimestamps& changed)
{
   if (dsType_ == kClusterFileSystem) {
      const std::string volumeId = VolumeIdOf(path_);
      ClusterLog(LOG_TRIVIA, "Reading ULMO heartbeats from %1", volumeId);
      UlmoUtils::HeartbeatMap known;
      for (const auto& key : keys) {
         known[key.first] = static_cast<uint64_t>(key.second);
      }
      UlmoUtils::HeartbeatMap changes;
      const int32_t err = UlmoUtils::GetActiveHostHeartbeats(volumeId, path_, known, changes);
      for (const auto& change : changes) {
         changed[change.first] = static_cast<int64_t>(change.second);
      }
      return err;
   }
   for (const auto& key : keys) {
      std::optional<int64_t> modified;
      const int32_t err = HBDatastore::StatHeartbeatFile(directory, key.first, modified);
      if (err != 0) {
         ClusterLog(LOG_VERBOSE, "Failed to read heartbeat for %1, error %2", key.first, err);
         return err;
      }
      // No file yet: nothing to compare, the other keys are still read.
      if (!modified) {
         ClusterLog(LOG_TRIVIA, "%1 %2: no heartbeat file", path_, key.first);
         continue;
      }
      ClusterLog(LOG_TRIVIA, "%1 %2 (%3 ?!= %4)", path_, key.first, *modified, key.second);
      if (*modified != key.second) {
         changed[key.first] = *modified;
      }
   }
   return 0;
}

void ClusterDatastore::ApplyHeartbeats(const HeartbeatTimestamps& changed)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   const bool ulmo = dsType_ == kClusterFileSystem;
   const auto& keys = ulmo ? heartbeatSlavesByMac_ : heartbeatSlaves_;
   for (const auto& change : changed) {
      auto found = keys.find(change.first);
      if (found == keys.end()) {
         ClusterLog(LOG_VERBOSE, "Didn't find %1", EscapePeerText(change.first));
         continue;
      }
      HeartbeatSlave& record = *found->second;
      const std::string hostId = record.slave->GetHostId();
      ClusterLog(LOG_TRIVIA, "Found %1 with %2", hostId, change.first);
      if (record.lastTimestamp == change.second) {
         continue;
      }
      if (record.lastTimestamp != 0) {
         ClusterLog(LOG_VERBOSE, "(%1) %2 @ %3 is ALIVE", ulmo ? "ULMO" : "NFS", hostId, change.first);
         record.slave->NoteDiskHeartbeat();
      } else {
         record.slave->RestartDiskHeartbeatWait();
      }
      record.lastTimestamp = change.second;
   }
}

bool ClusterDatastore::ParseHeartbeatReply(std::istream& stream)
{
   int32_t count = 0;
   stream >> count;
   if (!CheckStream(stream, nullptr, "idTsCount")) {
      return false;
   }
   HeartbeatTimestamps changed;
   for (int32_t index = 0; index < count; ++index) {
      std::string id;
      stream >> id;
      if (!CheckStream(stream, nullptr, "id")) {
         return false;
      }
      if (id.empty()) {
         ClusterLog(LOG_VERBOSE, "Missing id in stream");
         return false;
      }
      int64_t timestamp = 0;
      stream >> timestamp;
      if (!CheckStream(stream, nullptr, "timestamp")) {
         return false;
      }
      changed[id] = timestamp;
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   ApplyHeartbeats(changed);
   return true;
}

void ClusterDatastore::ProcessSlaveHeartbeatReadReply(MsgConnection* connection, bool success, int32_t code,
                                                      std::istream& stream)
{
   Report("ProcessSlaveHeartbeatReadReply", {success ? "1" : "0", std::to_string(code)});
   const std::string peer = connection != nullptr ? connection->GetPeerName() : std::string();
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      auto found = mountHosts_.find(peer);
      // Only the host asked, on the connection it was asked on.
      if (found == mountHosts_.end() || !found->second->slave ||
          found->second->slave->GetConnection() != connection) {
         ClusterLog(LOG_VERBOSE, "Host %1 not found in mountHosts", EscapePeerText(peer));
         return;
      }
      RemoteMountHost& host = *found->second;
      if (!host.hbCheckInProgress) {
         ClusterLog(LOG_VERBOSE, "No heartbeat read in progress for %1", peer);
         return;
      }
      host.hbCheckInProgress = false;
      RecordIoResult(code, &host);
      if (!success) {
         ClusterLog(LOG_WARNING, "Failure for %1 from slave %2. Retry later.", path_, peer);
      }
   }
   if (success) {
      if (ParseHeartbeatReply(stream)) {
         ProcessPowerOnLists(stream);
      }
      return;
   }
   // A power-on list the slave could not read fails the reply, yet the
   // heartbeats it read before it still tell who is alive; its lists are
   // read again at the next check.
   if (!(stream >> std::ws).eof()) {
      ParseHeartbeatReply(stream);
   }
}

void ClusterDatastore::DoCheckHeartbeats()
{
   if (IsExcludedFromHeartbeatChecks()) {
      ClusterLog(LOG_ERROR, "Ignoring HB Datastore Checking for Lodex datastore %1", path_);
      LATTIX_ASSERT(false);
      return;
   }
   std::string directory;
   int32_t err = GetOvoDirectory(true, directory);
   if (err != 0) {
      ClusterLog(LOG_VERBOSE, "Invalid datastore path %1", path_);
   } else {
      HeartbeatTimestamps keys;
      {
         YoxMutex::ScopedLock hold(datastoreLock_.Get());
         GetHeartbeatTimestamps(keys);
      }
      HeartbeatTimestamps changed;
      err = ReadHeartbeats(directory, keys, changed);
      if (err == 0) {
         if (!changed.empty()) {
            YoxMutex::ScopedLock hold(datastoreLock_.Get());
            ApplyHeartbeats(changed);
         }
         err = ReadSlavePowerOnLists(directory);
      } else {
         ClusterLog(LOG_VERBOSE, "Failed to read heartbeats for %1", path_);
      }
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   RecordIoResult(err, nullptr);
   localHbCheckInProgress_ = false;
}

void ClusterDatastore::ProcessHeartbeatRead(MsgConnection* connection, std::istream& stream)
{
   Report("ProcessHeartbeatRead");
   std::stringstream reply;
   Ivex::WriteString(path_, reply);
   int32_t idTsCount = 0;
   stream >> idTsCount;
   if (!CheckStream(stream, connection, "idTsCount")) {
      return;
   }
   if (idTsCount < 0) {
      ClusterLog(LOG_ERROR, "Invalid value for idTsCount: %1", idTsCount);
      if (connection != nullptr) {
         connection->Close();
      }
      return;
   }
   HeartbeatTimestamps keys;
   for (int32_t index = 0; index < idTsCount && !(stream >> std::ws).eof(); ++index) {
      std::string key;
      stream >> key;
      if (!CheckStream(stream, connection, "id")) {
         return;
      }
      int64_t timestamp = 0;
      stream >> timestamp;
      if (!CheckStream(stream, connection, "timestamp")) {
         return;
      }
      // A key that names no file of the agent directory counts as missing.
      if (!IsUsableKey(key)) {
         ClusterLog(LOG_VERBOSE, "Missing id for id-ts map");
         Manager()->SendHbMsgReply(connection, false, 0, reply);
         return;
      }
      keys[key] = timestamp;
   }
   std::string directory;
   if (GetOvoDirectory(true, directory) != 0) {
      ClusterLog(LOG_VERBOSE, "Invalid datastore path %1", path_);
      Manager()->SendHbMsgReply(connection, false, 0, reply);
      return;
   }
   HeartbeatTimestamps changed;
   int32_t err = ReadHeartbeats(directory, keys, changed);
   bool ok = false;
   if (err == 0) {
      ok = true;
      reply << " " << changed.size();
      for (const auto& change : changed) {
         reply << " " << change.first << " " << change.second;
      }
      const int32_t lists = ReadPowerOnListsForMaster(directory, connection, stream, reply, ok, err);
      if (lists < 0) {
         return;
      }
      if (lists == 0) {
         reply << " 0";
      }
   }
   Record(err);
   Manager()->SendHbMsgReply(connection, ok, err, reply);
}

} // namespace Cluster
} // namespace Ivex
