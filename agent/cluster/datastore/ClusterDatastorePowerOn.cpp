#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/common/OvoUtil.h"
#include "lattix/main/Panic.h"

// The power-on lists of partitioned slaves: read here or by a slave for the
// master, and handed to the cluster manager.

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Cluster {

namespace {

std::string ErrorText(int error)
{
   char buffer[128];
   return strerror_r(error, buffer, sizeof(buffer));
}

// Missing and busy files are tried again at the next interval without a word.
bool IsSkipped(int error) { return error == ENOENT || error == EBUSY; }

// Whether the stream has an item left (blanks and line feeds skipped).
bool HasMore(std::istream& stream) { return !(stream >> std::ws).eof(); }

} // namespace

void ClusterDatastore::ReadPowerOnListFile(const std::string& directory, const std::string& hostId,
                                           int64_t knownTime, PowerOnListRead& out)
{
   out = PowerOnListRead();
   std::string path;
   if (!ClusterManagerImpl::MakePowerOnFilePath(directory, hostId, path)) {
      return;
   }
   Ref<ClusterFileIO> io = ClusterFileIO::GetInstance();
   struct stat status;
   int err = io->Stat(path, status);
   if (IsSkipped(err)) {
      return;
   }
   if (err != 0) {
      ClusterLog(LOG_WARNING, "Failed to stat file %1: %2 - will retry later", path, ErrorText(err));
      out.error = err;
      return;
   }
   if (static_cast<int64_t>(status.st_mtime) == knownTime) {
      out.status = 1;
      return;
   }
   Ref<ClusterFileIO::File> file;
   err = io->OpenFile(path, O_RDONLY | ClusterFileIO::kHostLockFlag, 0, file);
   if (IsSkipped(err)) {
      return;
   }
   if (err != 0) {
      ClusterLog(LOG_WARNING, "Failed to open file %1: %2 - will retry later", path, ErrorText(err));
      out.error = err;
      return;
   }
   std::string text;
   err = file->Stat(status);
   if (err != 0) {
      ClusterLog(LOG_WARNING, "Failed to stat file %1: %2 - will retry later", path, ErrorText(err));
   } else if (status.st_size > INT_MAX) {
      err = EFBIG;
      ClusterLog(LOG_WARNING, "Failed to read file %1: %2 - will retry later", path, ErrorText(err));
   } else {
      text.resize(static_cast<size_t>(status.st_size));
      int bytesRead = 0;
      err = file->ReadAt(0, &text[0], static_cast<int>(text.size()), bytesRead);
      if (err != 0) {
         ClusterLog(LOG_WARNING, "Failed to read file %1: %2 - will retry later", path, ErrorText(err));
      } else if (static_cast<size_t>(bytesRead) < text.size()) {
         ClusterLog(LOG_WARNING, "Short read for file %1", path);
         text.clear();
         err = -1;
      }
   }
   file->Close();
   if (err != 0) {
      // A short read is no I/O error.
      out.error = err == -1 ? 0 : err;
      return;
   }
   std::istringstream list(text);
   int64_t version = 0;
   int32_t isolated = 0;
   int64_t count = 0;
   list >> version >> isolated >> count;
   if (list.fail() || (isolated != 0 && isolated != 1)) {
      ClusterLog(LOG_ERROR, "Invalid power-on list file %1", path);
      return;
   }
   ClusterLog(LOG_TRIVIA, "Version %1 isolated %2 numVms %3", version, isolated, count);
   for (int64_t index = 0; index < count && HasMore(list); ++index) {
      std::string vm;
      if (!Ivex::ReadString(list, vm)) {
         ClusterLog(LOG_ERROR, "Error reading vm config path");
         return;
      }
      ClusterLog(LOG_TRIVIA, "VM %1", EscapePeerText(vm));
      out.vms.insert(vm);
   }
   out.isolated = isolated == 1;
   out.version = version;
   out.modTime = static_cast<int64_t>(status.st_mtime);
   out.status = 0;
}

int32_t ClusterDatastore::ReadPowerOnListsForMaster(const std::string& directory, MsgConnection* connection,
                                                    std::istream& request, std::ostream& reply, bool& ok,
                                                    int32_t& error)
{
   int32_t hostCount = 0;
   request >> hostCount;
   if (!CheckStream(request, connection, "powerOnListHostCount")) {
      return -1;
   }
   if (hostCount < 0) {
      ClusterLog(LOG_ERROR, "Invalid value for powerOnListHostCount: %1", hostCount);
      if (connection != nullptr) {
         connection->Close();
      }
      return -1;
   }
   int32_t appended = 0;
   for (int32_t index = 0; index < hostCount && HasMore(request); ++index) {
      std::string hostId;
      int64_t instanceId = 0;
      int64_t knownTime = 0;
      request >> hostId;
      if (!CheckStream(request, connection, "hostId")) {
         return -1;
      }
      request >> instanceId;
      if (!CheckStream(request, connection, "instanceId")) {
         return -1;
      }
      request >> knownTime;
      if (!CheckStream(request, connection, "powerOnListFileModTime")) {
         return -1;
      }
      // An id that names no file of the agent directory counts as missing.
      std::string ignored;
      if (!ClusterManagerImpl::MakePowerOnFilePath(directory, hostId, ignored)) {
         ClusterLog(LOG_VERBOSE, "Missing id for power-ons to read - aborting operation");
         ok = false;
         break;
      }
      PowerOnListRead list;
      ReadPowerOnListFile(directory, hostId, knownTime, list);
      if (list.status == 2) {
         ok = false;
         if (list.error != 0) {
            error = list.error;
            break;
         }
         continue;
      }
      if (list.status == 1) {
         continue;
      }
      if (appended == 0) {
         reply << " 1";
      }
      reply << " " << hostId << " " << instanceId << " " << (list.isolated ? 1 : 0) << " " << list.modTime << " "
            << list.version << " " << list.vms.size();
      for (const std::string& vm : list.vms) {
         reply << " ";
         Ivex::WriteString(vm, reply);
      }
      ++appended;
   }
   return appended;
}

bool ClusterDatastore::ProcessPowerOnLists(std::istream& reply)
{
   bool any = false;
   reply >> any;
   if (!CheckStream(reply, nullptr, "anyPwrOnLists")) {
      return false;
   }
   if (!any) {
      ClusterLog(LOG_TRIVIA, "No powered on VM lists to process for %1", path_);
      return true;
   }
   while (HasMore(reply)) {
      std::string hostId;
      int64_t instanceId = 0;
      bool isolated = false;
      int64_t modTime = 0;
      int64_t version = 0;
      int32_t size = 0;
      reply >> hostId;
      if (!CheckStream(reply, nullptr, "hostId") || hostId.empty()) {
         return false;
      }
      reply >> instanceId;
      if (!CheckStream(reply, nullptr, "instanceId")) {
         return false;
      }
      reply >> isolated;
      if (!CheckStream(reply, nullptr, "isolated")) {
         return false;
      }
      reply >> modTime;
      if (!CheckStream(reply, nullptr, "powerOnListModTime")) {
         return false;
      }
      reply >> version;
      if (!CheckStream(reply, nullptr, "powerOnListVersion")) {
         return false;
      }
      reply >> size;
      if (!CheckStream(reply, nullptr, "powerOnListSize")) {
         return false;
      }
      if (size < 0) {
         ClusterLog(LOG_ERROR, "Invalid value for powerOnListSize: %1", size);
         return false;
      }
      std::set<std::string> vms;
      for (int32_t index = 0; index < size; ++index) {
         std::string vm;
         if (!Ivex::ReadString(reply, vm)) {
            ClusterLog(LOG_VERBOSE, "Missing cfgPath in stream");
            return false;
         }
         vms.insert(vm);
      }
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      auto found = heartbeatSlaves_.find(hostId);
      if (found == heartbeatSlaves_.end()) {
         ClusterLog(LOG_VERBOSE, "Couldn't find slave %1 for %2", EscapePeerText(hostId), path_);
         continue;
      }
      HeartbeatSlave& record = *found->second;
      if (instanceId != record.slave->GetSequence()) {
         ClusterLog(LOG_VERBOSE, "Slave %1 has old instance id for %2", hostId, path_);
         continue;
      }
      record.powerOnListModTime = modTime;
      Manager()->QueueSlavePowerOnListChange(record.slave, isolated, version, vms);
   }
   return true;
}

int32_t ClusterDatastore::ReadSlavePowerOnLists(const std::string& directory)
{
   struct Due {
      Ref<HeartbeatSlave> record;
      Ref<ClusterSlave> slave;
      std::string hostId;
      int64_t knownTime;
   };
   std::vector<Due> due;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      std::vector<Ref<HeartbeatSlave>> records;
      CollectDueHeartbeatSlavesLocked(records);
      for (const Ref<HeartbeatSlave>& record : records) {
         due.push_back({record, record->slave, record->slave->GetHostId(), record->powerOnListModTime});
      }
   }
   for (const Due& host : due) {
      PowerOnListRead list;
      ReadPowerOnListFile(directory, host.hostId, host.knownTime, list);
      if (list.status == 0) {
         Manager()->QueueSlavePowerOnListChange(host.slave, list.isolated, list.version, list.vms);
         YoxMutex::ScopedLock hold(datastoreLock_.Get());
         host.record->powerOnListModTime = list.modTime;
         continue;
      }
      if (list.error != 0) {
         return list.error;
      }
   }
   return 0;
}

} // namespace Cluster
} // namespace Ivex
