#include <map>
#include <string>

#include "agent/cluster/HostAddrInfo.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/notifications/DumpStateChange.h"
#include "common/YoxConfig.h"
#include "lattix/main/Format.h"

// This datastore's block of the agent's state dump.

using Lattix::FormatAppend;
using Lattix::FormatToWriter;
using Lattix::Ref;

namespace Ivex {
namespace Cluster {

namespace {

constexpr const char* kIndent = "   ";

std::string AddressOf(const ClusterDatastore::RemoteMountHost& host)
{
   if (!host.slave || !host.slave->GetHostInfo() || host.slave->GetHostInfo()->GetAddresses().empty()) {
      return "n/a";
   }
   return host.slave->GetHostInfo()->GetAddresses().front()->address;
}

} // namespace

void ClusterDatastore::Dump(const Notifications::DumpStateChange& record, const std::string& prefix)
{
   Lattix::Writer* writer = record.writer;
   const bool full = record.reason == Notifications::DumpStateChange::USER;
   const std::string p1 = prefix + kIndent;
   const std::string p2 = p1 + kIndent;
   const std::string p3 = p2 + kIndent;

   // The metadata comes from the host agent: read before the lock, shown as read.
   Ref<ProtectedListInfo> lodex;
   if (IsLodexDatastore() && YoxConfig::GetBool(false, "ovo.dumpLodexMetadata")) {
      lodex = new ProtectedListInfo;
      if (ReadLodexProtectionInfo(*lodex)) {
         lodex = nullptr;
      }
   }
   const bool vrek = Manager()->IsVrekEnabled();
   const int32_t ioError = GetIOError();
   const int64_t ioFailTime = GetIOFailTime();
   const int32_t lastIOError = GetLastIOError();
   const int64_t lastIOFailTime = GetLastIOFailTime();

   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   FormatToWriter(writer, "%1Datastore @ path %2\n", prefix, path_);
   if (vrek) {
      FormatToWriter(writer, "%1LodexDsType=%2\n", p1, lodexDsType_.load());
   }
   std::string line = Lattix::FormatToString("%1locked=%2 acquiring=%3 release=%4", p1, !protectedListInfo_.IsNull(),
                                             acquiring_, releasing_);
   if (full || lastAcquireTryTime_ != 0) {
      FormatAppend(line, " lastAcquireTryTime=%1", lastAcquireTryTime_);
   }
   FormatToWriter(writer, "%1\n", line);

   line.clear();
   if (full || ioError != 0) {
      FormatAppend(line, "ioError=%1 ", ioError);
   }
   if (full || ioFailTime != 0) {
      FormatAppend(line, "ioFailTime=%1 ", ioFailTime);
   }
   if (full || lastIOError != 0) {
      FormatAppend(line, "lastIOError=%1 ", lastIOError);
   }
   if (full || lastIOFailTime != 0) {
      FormatAppend(line, "lastIOFailTime=%1 ", lastIOFailTime);
   }
   if (!line.empty()) {
      FormatToWriter(writer, "%1%2\n", p1, line);
   }
   if (!ioFailSlave_.empty() || !ioSuccessSlave_.empty()) {
      FormatToWriter(writer, "%1 _ioFailSlave=%2 _ioSuccessSlave=%3\n", p1, ioFailSlave_, ioSuccessSlave_);
   }

   if (full) {
      FormatToWriter(writer, "%1mountHosts:\n", p1);
      if (mountedLocally_) {
         FormatToWriter(writer, "%1Mounted locally: accessible=%2\n", p2, accessibleLocally_);
      }
      const std::map<std::string, Ref<RemoteMountHost>> hosts(mountHosts_.begin(), mountHosts_.end());
      for (const auto& entry : hosts) {
         const RemoteMountHost& host = *entry.second;
         FormatToWriter(writer, "%1%2(%3): hbCheckInProgress %4 isAccessible %5 ioFailTime %6 ioErr %7\n", p2,
                        entry.first, AddressOf(host), host.hbCheckInProgress, host.accessible, host.ioFailTime,
                        host.ioError);
      }
   }

   if (protectedListInfo_) {
      const ProtectedListInfo& list = *protectedListInfo_;
      FormatToWriter(writer, "%1protected list @ %2:\n", p1, list.path);
      FormatToWriter(writer, "%1ioCount=%2 trackingProtectionChanges=%3\n", p2, list.ioCount, list.reported);
      if (proxySlave_) {
         FormatToWriter(writer, "%1Proxying datastore through slave %2\n", p2, proxySlave_->GetHostId());
      }
      if (remotePeer_) {
         FormatToWriter(writer, "%1Proxying datastore for master %2\n", p2, remotePeer_->GetPeerName());
      }
      if (full) {
         FormatToWriter(writer, "%1protectedList:\n", p2);
         const std::map<std::string, int32_t> entries(list.pathToIndex.begin(), list.pathToIndex.end());
         for (const auto& entry : entries) {
            FormatToWriter(writer, "%1[%2] index=%3\n", p3, entry.first, entry.second);
         }
      }
      if (list.reported) {
         if (!list.protectedChangeSet.empty()) {
            FormatToWriter(writer, "%1protectedChangeSet:\n", p2);
            for (const std::string& vm : list.protectedChangeSet) {
               FormatToWriter(writer, "%1%2\n", p3, vm);
            }
         }
         if (!list.unprotectedChangeSet.empty()) {
            FormatToWriter(writer, "%1unprotectedChangeSet:\n", p2);
            for (const std::string& vm : list.unprotectedChangeSet) {
               FormatToWriter(writer, "%1%2\n", p3, vm);
            }
         }
      }
   }

   if (!pendingChanges_.empty()) {
      FormatToWriter(writer, "%1protectUpdateMap:\n", p1);
      const std::map<std::string, Ref<VmProtectionChange>> changes(pendingChanges_.begin(), pendingChanges_.end());
      for (const auto& entry : changes) {
         const int32_t flags = entry.second->flags;
         FormatToWriter(writer, "%1%2: %3 %4 %5 %6\n", p2, entry.first,
                        (flags & VmProtectionChange::kProtect) != 0 ? "PROTECTED" : "",
                        (flags & VmProtectionChange::kUnprotect) != 0 ? "UNPROTECTED" : "",
                        (flags & VmProtectionChange::kVerify) != 0 ? "VERIFY" : "",
                        (flags & VmProtectionChange::kLodexRetry) != 0 ? "LODEX_RETRY" : "");
      }
   }

   if (lodex) {
      FormatToWriter(writer, "%1Lodex Datastore VM Metadata %2\n", p1, path_);
      const std::map<std::string, int32_t> entries(lodex->pathToIndex.begin(), lodex->pathToIndex.end());
      for (const auto& entry : entries) {
         const int32_t slot = entry.second;
         if (slot < 0 || static_cast<size_t>(slot) >= lodex->slots.size() || !lodex->slots[slot]) {
            continue;
         }
         const VmProtectionState& state = *lodex->slots[slot];
         FormatToWriter(writer, "%1VM %2 version:%3, generation:%4\n", p2, entry.first, state.version,
                        state.generation);
      }
   }
}

} // namespace Cluster
} // namespace Ivex
