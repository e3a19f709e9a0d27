/*
 * Reads the files in which slaves list their powered-on VMs and passes changed lists to the
 * cluster manager. ReadPowerOnListFile parses one file and is shared by two routes.
 * ReadSlavePowerOnLists reads the files directly for the slaves that are due, while
 * ReadPowerOnListsForMaster answers a request stream with a reply that ProcessPowerOnLists decodes
 * on the receiving side. Both routes use the file's modification time to skip unchanged lists, and
 * store the new time in the slave's record once a list has been handed on.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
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

// The version, isolated flag and VM count of a list fit here.
constexpr size_t kListHeadBytes = 64;
// One VM of a list at most: its length, a blank, the longest path a
// length-prefixed string holds, and a line end.
constexpr int64_t kMaxListEntryBytes = 4 + 1 + 2048 + 1;

// The version, isolated flag and count at the start of text; false when they
// do not read.
bool ReadListHead(const std::string& text, int64_t& version, int32_t& isolated, int64_t& count)
{
   // The text may end in the middle of the first VM path, which does no harm as only three numbers
   // are read. Once one extraction fails the later ones do nothing, so a single check at the end
   // covers all three.
   std::istringstream head(text);
   head >> version >> isolated >> count;
   return !head.fail() && (isolated == 0 || isolated == 1) && count >= 0;
}

// All of out's bytes from the file at offset; -1, logged, when it ends first.
int ReadWhole(ClusterFileIO::File& file, const std::string& path, uint64_t offset, std::string& out)
{
   // The size of out on entry says how many bytes are wanted. The -1 for a short read cannot be
   // mistaken for an error number, and ReadPowerOnListFile relies on that to tell the two apart.
   int bytesRead = 0;
   int err = file.ReadAt(offset, &out[0], static_cast<int>(out.size()), bytesRead);
   if (err != 0) {
      ClusterLog(LOG_WARNING, "Failed to read file %1: %2 - will retry later", path, ErrorText(err));
      return err;
   }
   if (static_cast<size_t>(bytesRead) < out.size()) {
      ClusterLog(LOG_WARNING, "Short read for file %1", path);
      return -1;
   }
   return 0;
}

} // namespace

// Sets status 0 for a new list and 1 for an unchanged file; any other outcome leaves the status of
// a fresh PowerOnListRead. error is set only for real I/O errors, so a missing, busy, short or
// malformed file leaves it unset and callers go on to the next host.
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
   // Tested for equality, so a file whose time went backwards is read again too.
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
   // Read by its head first: the whole file only as far as its count allows.
   std::string text;
   int64_t version = 0;
   int32_t isolated = 0;
   int64_t count = 0;
   bool invalid = false;
   // Asked again on the open file, which may have been replaced or have grown since the first
   // Stat. The size read and the time stored in modTime then belong to the same file.
   err = file->Stat(status);
   if (err != 0) {
      ClusterLog(LOG_WARNING, "Failed to stat file %1: %2 - will retry later", path, ErrorText(err));
   } else if (status.st_size > INT_MAX) {
      // ReadWhole passes lengths as int, so a larger size could not be asked for.
      err = EFBIG;
      ClusterLog(LOG_WARNING, "Failed to read file %1: %2 - will retry later", path, ErrorText(err));
   } else {
      const size_t size = static_cast<size_t>(status.st_size);
      text.resize(std::min(size, kListHeadBytes));
      err = ReadWhole(*file, path, 0, text);
      // The count limits how much is read. An entry takes at most 4 + 1 + 2048 + 1 = 2054 bytes,
      // so a file claiming 3 VMs may have 64 + 3 * 2054 = 6226 bytes and is refused above that.
      // The min keeps the product from overflowing on a huge count.
      if (err == 0 && !ReadListHead(text, version, isolated, count)) {
         invalid = true;
      } else if (err == 0 && static_cast<int64_t>(size) >
                                static_cast<int64_t>(kListHeadBytes) +
                                   std::min<int64_t>(count, INT_MAX / kMaxListEntryBytes) * kMaxListEntryBytes) {
         ClusterLog(LOG_WARNING, "Power-on list file %1 of %2 bytes is longer than its %3 VMs allow - not read", path,
                    static_cast<int64_t>(size), count);
         invalid = true;
      } else if (err == 0 && size > text.size()) {
         // Only what the head did not cover: a file of 200 bytes gives 64 first, then 136 from
         // offset 64.
         std::string rest(size - text.size(), '\0');
         err = ReadWhole(*file, path, text.size(), rest);
         text += rest;
      }
   }
   file->Close();
   if (err != 0) {
      // A short read is no I/O error.
      out.error = err == -1 ? 0 : err;
      return;
   }
   // Read again from the full text, which leaves the stream just behind the count, ready for the
   // first VM.
   std::istringstream list(text);
   list >> version >> isolated >> count;
   if (invalid || list.fail()) {
      ClusterLog(LOG_ERROR, "Invalid power-on list file %1", path);
      return;
   }
   ClusterLog(LOG_TRIVIA, "Version %1 isolated %2 numVms %3", version, isolated, count);
   // A list cut short, or a path with a zero byte a torn write left, is no
   // list: the master keeps what it knew and reads the file again later.
   std::set<std::string> vms;
   for (int64_t index = 0; index < count; ++index) {
      std::string vm;
      // Also skips the blanks and line ends before each entry, so that ReadString starts at the
      // length.
      if (!HasMore(list)) {
         ClusterLog(LOG_ERROR, "Power-on list file %1 holds %2 of its %3 VMs", path, index, count);
         return;
      }
      if (!Ivex::ReadString(list, vm) || vm.find('\0') != std::string::npos) {
         ClusterLog(LOG_ERROR, "Error reading vm config path");
         return;
      }
      ClusterLog(LOG_TRIVIA, "VM %1", EscapePeerText(vm));
      vms.insert(vm);
   }
   // out gets the list only now that every entry has been read; an early return above must not
   // hand over part of it. The set drops repeated paths, so it can be smaller than count.
   out.vms.swap(vms);
   out.isolated = isolated == 1;
   out.version = version;
   out.modTime = static_cast<int64_t>(status.st_mtime);
   out.status = 0;
}

// Serves a request made of a host count followed by host id, instance id and known modification
// time for each host. Returns the number of lists written to reply, or -1 for a malformed request.
// ok turns false when a list could not be read, and error then carries an I/O error if there was
// one.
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
   // A request that ends before its count is reached is not an error; the hosts it did name are
   // still served.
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
         // An I/O error ends the whole request, while a file that is missing, busy or malformed
         // costs only this host its entry.
         if (list.error != 0) {
            error = list.error;
            break;
         }
         continue;
      }
      if (list.status == 1) {
         continue;
      }
      // The flag that ProcessPowerOnLists reads first, written once before the first list. If no
      // list is new, nothing is written to reply here.
      if (appended == 0) {
         reply << " 1";
      }
      // The order must match the reads in ProcessPowerOnLists. Host h1 with instance 7, not
      // isolated, time 1700, version 3 and two VMs gives " h1 7 0 1700 3 2", then the two paths.
      // The instance id is passed back as it came.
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

// Returns false at the first malformed field. Lists of hosts decoded before that point have
// already been queued and stay so.
bool ClusterDatastore::ProcessPowerOnLists(std::istream& reply)
{
   bool any = false;
   // Without boolalpha a bool is read as 0 or 1, and any other number makes the stream fail, which
   // the check after it looks for. The same goes for isolated below.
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
      // The paths are consumed before the slave is looked up, so that an entry skipped with
      // continue still leaves the stream at the next host.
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
      // The slave may have been replaced since the request was sent. A list asked for under an
      // older sequence must not be credited to the present one.
      if (instanceId != record.slave->GetSequence()) {
         ClusterLog(LOG_VERBOSE, "Slave %1 has old instance id for %2", hostId, path_);
         continue;
      }
      // Stored only for an accepted list. Sent as the known time later, it makes the reader skip
      // the file until it changes.
      record.powerOnListModTime = modTime;
      Manager()->QueueSlavePowerOnListChange(record.slave, isolated, version, vms);
   }
   return true;
}

// Reads the lists of due slaves on this host in two steps: copy what is needed under the lock,
// then do the file I/O without it. Returns 0 or the first I/O error.
int32_t ClusterDatastore::ReadSlavePowerOnLists(const std::string& directory)
{
   // What one read needs, copied out of the record so that the record is not touched while the
   // lock is free. The references keep the record and slave alive until the loop ends.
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
         // Updated only after the list was queued. When a read fails the old time stays, so the
         // file is read again on a later call.
         host.record->powerOnListModTime = list.modTime;
         continue;
      }
      // Stops here, leaving the remaining hosts for a later call. Unchanged, missing or malformed
      // files have no error and the loop goes on.
      if (list.error != 0) {
         return list.error;
      }
   }
   return 0;
}

} // namespace Cluster
} // namespace Ivex
