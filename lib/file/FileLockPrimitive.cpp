/*
 * Runs the portable lock protocol in a shared lock directory, where each locker shows its state
 * through D, E and M names that share one five-digit number. An acquisition reserves a number by
 * making its D directory, writes its data into the E file, renames that to the M file and then
 * removes D, which tells others that its ticket is final. It scans the directory twice: first for
 * the highest ticket, then to wait for conflicting members ahead. Scans also clear away what dead
 * lockers left. Deleting the M file ends a lock, so the handle carries its path.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/err/Err.h"
#include "lib/file/File.h"
#include "lib/file/FileIO.h"
#include "lib/file/FileLock.h"
#include "lib/file/FileLockInt.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/Posix.h"
#include "lib/user/Util.h"

// The portable lock protocol: members choose a ticket one above every ticket they see (the
// bakery scheme) inside an entry directory, publish it in a member file, and wait for every
// conflicting member ahead of them.

namespace {

constexpr size_t kMemberSize = 512;
constexpr size_t kMaxFields = 16;
constexpr uint64_t kProgressLimitMs = 8000;
constexpr uint32_t kStaleAgeMs = 8000;
constexpr uint32_t kScanSleepMs = 200;
constexpr int kErrorDirectoryUnreadable = 33;

// An entry directory met during the waiting scan. The age grows with each pass, and seen tells
// whether the latest listing still held the name.
struct EntryDirectory {
   std::string name;
   uint32_t age;
   bool seen;
};

// Describes both the caller and a member read from disk. The caller's wait settings and
// entryDirectories also carry state from one scan pass to the next.
struct MemberInfo {
   std::string machineId;
   std::string executionId;
   std::string lockType;
   std::string locationChecksum;  // empty when absent
   std::string memberName;
   uint32_t ticket = 0;
   // The caller only.
   bool exclusive = false;
   uint64_t waitStartMs = 0;
   uint32_t waitLimitMs = 0;
   std::vector<EntryDirectory> entryDirectories;
};

using MemberFunction = int (*)(const std::string& lockDirectory, const std::string& name,
                               MemberInfo* member, MemberInfo* caller);

std::string Join(const std::string& directory, const std::string& name)
{
   return directory + "/" + name;
}

// Number 42 gives "M00042.lck", "D00042.lck" or "E00042.lck", depending on the letter.
std::string NumberedName(char letter, uint32_t number)
{
   char name[32];
   snprintf(name, sizeof name, "%c%05u%s", letter, number, ".lck");
   return name;
}

// errno is meaningful only right after the failed call, so the call itself belongs in the
// argument.
int ErrorOf(int result)
{
   return result == 0 ? 0 : errno;
}

int RemoveLockingFile(const std::string& lockDirectory, const std::string& name)
{
   std::string path = Join(lockDirectory, name);
   // A file that is already gone counts as removed, since several lockers may clean up the same
   // one.
   if (Posix_Unlink(path.c_str()) == 0 || errno == ENOENT) {
      return 0;
   }
   int error = errno;
   LogFacility_Warning("FILE: %s of '%s' failed: %s\n", "FileLockRemoveLockingFile",
                       path.c_str(), Err_ErrnoText(error));
   return error;
}

// Entry directories: nothing is ever created inside them, others only list and remove them
// (which depends on the lock directory's mode), so setting the mode after mkdir is harmless.
int MakeEntryDirectory(const std::string& path)
{
   if (Posix_Mkdir(path.c_str(), 0777) == -1) {
      return errno;
   }
   Posix_Chmod(path.c_str(), 0777);
   return 0;
}

// The lock directory must be open to every user before anybody can see it: a locker that met
// it with a narrower mode would fail (and a shared request would even be granted without a
// file). So it is made under a private name, given its mode explicitly, and renamed into
// place; the process umask is never touched, since other threads may be creating files.
int MakeLockDirectory(const std::string& path)
{
   char suffix[64];
   snprintf(suffix, sizeof suffix, ".%d-%u.tmp", static_cast<int>(getpid()), FileSimpleRandom());
   std::string staging = path + suffix;
   if (Posix_Mkdir(staging.c_str(), 0700) == -1) {
      return errno;
   }
   if (Posix_Chmod(staging.c_str(), 0777) == -1) {
      int error = errno;
      Posix_Rmdir(staging.c_str());
      return error;
   }
   // Must not replace a directory that another locker has just put there. Losing that race shows
   // up as EEXIST or ENOTEMPTY; both are returned as EEXIST, so that the caller has one value to
   // test.
   if (Posix_RenameNoReplace(staging.c_str(), path.c_str()) == 0) {
      return 0;
   }
   int error = errno;
   Posix_Rmdir(staging.c_str());
   return error == ENOTEMPTY ? EEXIST : error;
}

// Stat of the lock directory; creates it when missing and replaces what is not a directory.
int EnsureLockDirectory(const std::string& lockDirectory)
{
   const char* function = "FileLockCreateEntryDirectory";
   // Goes round again only after removing something that was not a directory; the next stat then
   // normally reports ENOENT and the directory is made.
   for (;;) {
      struct stat info;
      if (Posix_Stat(lockDirectory.c_str(), &info) == -1) {
         int error = errno;
         if (error != ENOENT) {
            LogFacility_Warning("FILE: %s stat failure on '%s': %s\n", function,
                                lockDirectory.c_str(), Err_ErrnoText(error));
            return error;
         }
         error = MakeLockDirectory(lockDirectory);
         // EEXIST means that another locker made the directory since the stat, which serves just
         // as well.
         if (error != 0 && error != EEXIST) {
            LogFacility_Warning("FILE: %s creation failure on '%s': %s\n", function,
                                lockDirectory.c_str(), Err_ErrnoText(error));
            return error;
         }
         return 0;
      }
      if (S_ISDIR(info.st_mode)) {
         return 0;
      }
      if (Posix_Unlink(lockDirectory.c_str()) == -1) {
         int error = errno;
         LogFacility_Warning("FILE: %s: an attempt to remove '%s' failed: %s\n", function,
                             lockDirectory.c_str(), Err_ErrnoText(error));
         return error;
      }
      LogFacility_Warning("FILE: %s: '%s' is not a directory. Removed.\n", function,
                          lockDirectory.c_str());
   }
}

// Step 1 of an acquisition: an entry directory of a number whose member file does not exist.
int CreateEntryDirectory(const std::string& lockDirectory, MemberInfo* caller,
                         std::string* entryDirectory, std::string* entryFile,
                         std::string* memberFile)
{
   const char* function = "FileLockCreateEntryDirectory";
   for (;;) {
      int error = EnsureLockDirectory(lockDirectory);
      if (error != 0) {
         return error;
      }
      // Keeps 16 bits, 0 to 65535, which fit the five digits of a name: 0x2A00 gives 42.
      uint32_t number = (FileSimpleRandom() >> 8) & 0xFFFF;
      caller->memberName = NumberedName('M', number);
      *memberFile = Join(lockDirectory, caller->memberName);
      *entryDirectory = Join(lockDirectory, NumberedName('D', number));
      *entryFile = Join(lockDirectory, NumberedName('E', number));

      // mkdir is atomic, so only one of the lockers trying this number gets the directory. ENOENT
      // means that a releasing locker has removed the lock directory since the check above; the
      // next round makes it again.
      error = MakeEntryDirectory(*entryDirectory);
      if (error == 0) {
         struct stat info;
         // Winning the D directory is not enough: a locker that has published no longer has one
         // but still owns the number through its M file. Testing before the mkdir would leave a
         // gap in which that file could appear unnoticed.
         if (Posix_Stat(memberFile->c_str(), &info) == -1) {
            if (errno == ENOENT) {
               return 0;
            }
            LogFacility_Log("FILE: %s stat failure on '%s': %s\n", function, memberFile->c_str(),
                            Err_CurrentErrnoText());
         }
         // Gives the number back before another is tried. A leftover directory would hold up other
         // lockers' waiting scans until it aged out.
         if (Posix_Rmdir(entryDirectory->c_str()) == -1) {
            error = errno;
            LogFacility_Warning("FILE: %s unable to remove '%s': %s\n", function,
                                entryDirectory->c_str(), Err_ErrnoText(error));
            return error;
         }
      } else if (error != EEXIST && error != ENOENT) {
         LogFacility_Warning("FILE: %s creation failure on '%s': %s\n", function,
                             entryDirectory->c_str(), Err_ErrnoText(error));
         return error;
      }
      // Ends the retries after 8 seconds, whatever wait limit the caller gave.
      if (FileLockNowMs() - caller->waitStartMs > kProgressLimitMs) {
         LogFacility_Warning("FILE: %s lack of progress on '%s'\n", function,
                             lockDirectory.c_str());
         return EBUSY;
      }
   }
}

// Splits on runs of blanks, so no field is empty. A seventeenth field sets tooMany and is not
// stored.
std::vector<std::string> SplitFields(const char* text, bool* tooMany)
{
   std::vector<std::string> fields;
   *tooMany = false;
   const char* cursor = text;
   for (;;) {
      while (*cursor == ' ') {
         cursor++;
      }
      if (*cursor == '\0') {
         return fields;
      }
      if (fields.size() == kMaxFields) {
         *tooMany = true;
         return fields;
      }
      const char* end = strchrnul(cursor, ' ');
      fields.emplace_back(cursor, static_cast<size_t>(end - cursor));
      cursor = end;
   }
}

// Fields 6 on must be name=value; "lc" is recorded.
bool ParseFields(const std::vector<std::string>& fields, std::string* checksum)
{
   checksum->clear();
   // Both sides of the "=" need at least one character: "lc=9" passes, "lc=" and "=9" do not.
   // Other names are accepted and ignored.
   for (size_t index = 5; index < fields.size(); index++) {
      size_t equals = fields[index].find('=');
      if (equals == std::string::npos || equals == 0 || equals + 1 == fields[index].size()) {
         return false;
      }
      if (fields[index].compare(0, equals, "lc") == 0) {
         *checksum = fields[index].substr(equals + 1);
      }
   }
   return true;
}

// The text holds machine id, execution id, ticket, lock type and start time, then name=value
// fields. Apart from the checksum, info is filled only once every check has passed.
bool ParseMember(const char* text, std::vector<std::string>* fields, MemberInfo* info)
{
   bool tooMany = false;
   *fields = SplitFields(text, &tooMany);
   if (fields->size() < 5 || tooMany || !ParseFields(*fields, &info->locationChecksum)) {
      return false;
   }
   const std::string& executionId = (*fields)[1];
   if (executionId.find_first_of("-()") == std::string::npos && fields->size() == 6) {
      // The old form: a bare process id, its start time in the fifth field.
      const std::vector<std::string>& f = *fields;
      // "m 1234 7 X 500 lc=9" becomes "m 1234-500 7 X 500 lc=9", so that the owner's start time
      // can be compared later. executionId refers into the old fields and must not be used after
      // the assignment below.
      std::string rewritten = f[0] + " " + f[1] + "-" + f[4] + " " + f[2] + " " + f[3] + " " +
                              f[4] + " " + f[5];
      *fields = SplitFields(rewritten.c_str(), &tooMany);
      if (fields->size() < 5 || tooMany || !ParseFields(*fields, &info->locationChecksum)) {
         return false;
      }
   }
   unsigned int ticket = 0;
   if (sscanf((*fields)[2].c_str(), "%u", &ticket) != 1) {
      return false;
   }
   const std::string& type = (*fields)[3];
   if (type != "S" && type != "X") {
      return false;
   }
   info->machineId = (*fields)[0];
   info->executionId = (*fields)[1];
   info->ticket = ticket;
   info->lockType = type;
   return true;
}

int RemoveProblematicMember(const std::string& lockDirectory, const std::string& name,
                            const std::vector<std::string>& fields)
{
   const char* function = "FileLockMemberValues";
   std::string path = Join(lockDirectory, name);
   LogFacility_Warning("FILE: %s removing problematic lock file '%s'\n", function, path.c_str());
   if (!fields.empty()) {
      LogFacility_Log("FILE: %s '%s' contents are:\n", function, path.c_str());
      for (size_t index = 0; index < fields.size(); index++) {
         LogFacility_Log("FILE: %s %s argv[%u]: '%s'\n", function, name.c_str(),
                         static_cast<unsigned>(index), fields[index].c_str());
      }
   }
   int error = RemoveLockingFile(lockDirectory, name);
   // ENOENT after a successful removal makes the scan carry on as if the member had never been
   // listed.
   return error != 0 ? error : ENOENT;
}

int MemberValues(const std::string& lockDirectory, const std::string& name, MemberInfo* info)
{
   const char* function = "FileLockMemberValues";
   std::string path = Join(lockDirectory, name);
   FileIOHandle handle;
   if (FileIO_OpenWithMode(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0444) !=
       FILEIO_SUCCESS) {
      int error = errno;
      // A holder may release its lock between the listing and this open, so ENOENT is an ordinary
      // outcome and is not logged.
      if (error != ENOENT) {
         LogFacility_Warning("FILE: %s open failure on '%s': %s\n", function, path.c_str(),
                             Err_ErrnoText(error));
      }
      return error;
   }
   struct stat status;
   // Asks the open file rather than the name, which may be unlinked in the meantime.
   if (fstat(handle.descriptor, &status) == -1) {
      int error = errno;
      FileIO_Close(&handle);
      if (error != ENOENT) {
         LogFacility_Warning("FILE: %s file size failure on '%s': %s\n", function, path.c_str(),
                             Err_ErrnoText(error));
      }
      return error;
   }
   // A member gets its M name only after all 512 bytes have been written and the file closed, so
   // another size means a malformed file and not one still being written.
   if (static_cast<size_t>(status.st_size) != kMemberSize) {
      FileIO_Close(&handle);
      LogFacility_Warning("FILE: %s file '%s': size %lu, required size %zd\n", function,
                          path.c_str(), static_cast<unsigned long>(status.st_size),
                          static_cast<ssize_t>(kMemberSize));
      return RemoveProblematicMember(lockDirectory, name, {});
   }
   char buffer[kMemberSize + 1];
   size_t bytesRead = 0;
   int result = FileIO_Read(&handle, buffer, kMemberSize, &bytesRead);
   // Saved here because the close below may change errno.
   int readErrno = errno;
   FileIO_Close(&handle);
   if (result != FILEIO_SUCCESS && result != FILEIO_READ_ERROR_EOF) {
      LogFacility_Warning("FILE: %s read failure on '%s': %s\n", function, path.c_str(),
                          FileIO_MsgError(result));
      return readErrno != 0 ? readErrno : EIO;
   }
   // Also catches the end-of-file result let through above. The size was right a moment ago, so
   // the file is left in place and the attempt ends with an error.
   if (bytesRead != kMemberSize) {
      LogFacility_Warning("FILE: %s read length issue on '%s': %zd and %zd\n", function,
                          path.c_str(), static_cast<ssize_t>(bytesRead),
                          static_cast<ssize_t>(kMemberSize));
      return EIO;
   }
   // Keeps parsing inside the buffer even when the file holds no zero byte.
   buffer[kMemberSize] = '\0';
   std::vector<std::string> fields;
   if (!ParseMember(buffer, &fields, info)) {
      return RemoveProblematicMember(lockDirectory, name, fields);
   }
   info->memberName = name;
   return 0;
}

int MaxNumber(const std::string&, const std::string&, MemberInfo* member, MemberInfo* caller)
{
   // Leaves the highest ticket in the caller. Members with 3 and 7 leave 7, and the caller then
   // takes 8; with no members it takes 1.
   if (member->ticket > caller->ticket) {
      caller->ticket = member->ticket;
   }
   return 0;
}

// Sleeps a time that grows with the wait; EAGAIN once the wait limit has passed.
int BackOff(const MemberInfo* caller)
{
   uint64_t elapsed = FileLockNowMs() - caller->waitStartMs;
   if (caller->waitLimitMs != FILELOCK_WAIT_FOREVER && elapsed >= caller->waitLimitMs) {
      return EAGAIN;
   }
   // The delay is 100 ms for the first 2 seconds, then a tenth of the elapsed time up to 2000 ms.
   // After 5000 ms it is 500, so the sleep is drawn between 250 and 500 ms; the random part keeps
   // waiters from polling in step.
   uint32_t delay = elapsed <= 2000    ? 100
                    : elapsed >= 20000 ? 2000
                                       : static_cast<uint32_t>(elapsed / 10);
   FileRandomSleep(delay / 2, delay);
   return 0;
}

// Lockers that scan at the same time can choose the same ticket, and then the name decides: at
// ticket 8, M00007.lck goes before M00042.lck. Names within a directory differ, so two lockers
// cannot each see the other ahead and wait forever.
bool IsAhead(const MemberInfo* member, const MemberInfo* caller)
{
   if (member->ticket != caller->ticket) {
      return member->ticket < caller->ticket;
   }
   return member->memberName < caller->memberName;
}

int WaitForPossession(const std::string& lockDirectory, const std::string& name,
                      MemberInfo* member, MemberInfo* caller)
{
   const char* function = "FileLockWaitForPossession";
   // Two shared locks let each other pass. The caller's own entry, handed in as both arguments, is
   // not ahead of itself and returns here as well.
   bool conflicts = member->lockType == "X" || caller->lockType == "X";
   if (!IsAhead(member, caller) || !conflicts) {
      return 0;
   }
   bool local = member->machineId == caller->machineId;
   std::string path = Join(lockDirectory, name);
   for (;;) {
      // A limit of 0 gives up at the first conflict, without sleeping or logging.
      if (caller->waitLimitMs == 0 || BackOff(caller) == EAGAIN) {
         if (caller->waitLimitMs != 0) {
            if (local) {
               LogFacility_Log("FILE: %s timeout on '%s' due to a local process '%s'\n", function,
                               path.c_str(), member->executionId.c_str());
            } else {
               LogFacility_Log("FILE: %s timeout on '%s' due to another machine '%s'\n",
                               function, path.c_str(), member->machineId.c_str());
            }
         }
         return EAGAIN;
      }
      struct stat info;
      // The disappearance of the member's file is the signal that its lock was released.
      if (Posix_Stat(path.c_str(), &info) == -1) {
         return errno == ENOENT ? 0 : errno;
      }
      // Process ids can be looked up only on their own machine, so a member of another host is
      // waited for until its file goes or the limit passes. Once a dead owner's file is removed,
      // the result 0 lets the scan move on.
      if (local && !FileLockValidExecutionID(member->executionId.c_str())) {
         LogFacility_Warning("FILE: %s discarding file '%s'; invalid executionID.\n", function,
                         path.c_str());
         return RemoveLockingFile(lockDirectory, name);
      }
   }
}

// The reason to discard a member of this machine, or empty.
std::string DiscardReason(const MemberInfo& member, const MemberInfo& caller)
{
   if (!FileLockValidExecutionID(member.executionId.c_str())) {
      return "invalid executionID " + member.executionId + ".";
   }
   // The id names a process, not a thread. With the same checksum the member is a lock this
   // process really holds, so a second conflicting request for the path waits like anybody else's.
   // A different checksum shows that the file was written under another path.
   if (member.executionId == caller.executionId && !member.locationChecksum.empty() &&
       member.locationChecksum != caller.locationChecksum) {
      return "lock file has been moved.";
   }
   return std::string();
}

void NoteEntryDirectory(MemberInfo* caller, const std::string& name)
{
   // A directory already listed keeps its age. Adding it afresh would restart the age at 0, and it
   // would never count as stale.
   for (EntryDirectory& entry : caller->entryDirectories) {
      if (entry.name == name) {
         entry.seen = true;
         return;
      }
   }
   caller->entryDirectories.push_back({name, 0, true});
}

int ScanDirectory(const std::string& lockDirectory, MemberFunction function, MemberInfo* caller,
                  bool cleanUp)
{
   const char* here = "FileLockScanDirectory";
   char** list = nullptr;
   int count = File_ListDirectory(lockDirectory.c_str(), &list);
   if (count < 0) {
      LogFacility_Warning("FILE: %s: Could not read the directory '%s': %d\n", here,
                          lockDirectory.c_str(), errno);
      return kErrorDirectoryUnreadable;
   }
   // Copied so that the C list can be freed before the early returns below.
   std::vector<std::string> names(list, list + count);
   Util_FreeStringList(list, count);

   std::vector<std::string> members;
   for (const std::string& name : names) {
      if (!FileLockIsMemberName(name.c_str())) {
         LogFacility_Log("FILE: %s discarding %s from %s'; invalid file name.\n", here,
                         name.c_str(), lockDirectory.c_str());
         int error = RemoveLockingFile(lockDirectory, name);
         if (error != 0) {
            return error;
         }
         continue;
      }
      if (name[0] == 'D') {
         // During the ticket scan the caller's own D directory is present, and noting it would
         // make the caller wait for itself. By the waiting scan PublishMember has removed it, so
         // what is found then belongs to others.
         if (cleanUp) {
            NoteEntryDirectory(caller, name);
         }
         continue;
      }
      // E files are passed over, as their lockers are announced by a D directory until they
      // publish.
      if (name[0] == 'M') {
         members.push_back(name);
      }
   }
   // Members are not examined while anybody is still choosing a number.
   if (!caller->entryDirectories.empty()) {
      return 0;
   }
   for (const std::string& name : members) {
      int error = 0;
      // The caller's data is already in memory, so its own file is neither read nor considered for
      // discarding.
      if (name == caller->memberName) {
         error = function(lockDirectory, name, caller, caller);
      } else {
         MemberInfo member;
         error = MemberValues(lockDirectory, name, &member);
         // Released or removed since the listing, so there is nothing left to wait for.
         if (error == ENOENT) {
            continue;
         }
         if (error != 0) {
            return error;
         }
         if (member.machineId == caller->machineId) {
            std::string reason = DiscardReason(member, *caller);
            if (!reason.empty()) {
               LogFacility_Log("FILE: %s discarding %s from %s': %s\n", here, name.c_str(),
                               lockDirectory.c_str(), reason.c_str());
               error = RemoveLockingFile(lockDirectory, name);
               if (error != 0) {
                  return error;
               }
               continue;
            }
         }
         error = function(lockDirectory, name, &member, caller);
      }
      if (error != 0) {
         return error;
      }
   }
   return 0;
}

// Entry directories seen on pass after pass belong to a locker that died choosing its number.
void AgeEntryDirectories(const std::string& lockDirectory, MemberInfo* caller)
{
   std::vector<EntryDirectory> kept;
   for (EntryDirectory& entry : caller->entryDirectories) {
      // Missing from the latest listing: its locker has finished choosing, so the entry is dropped
      // and no file is touched.
      if (!entry.seen) {
         continue;
      }
      // The age starts at 0 and rises by 200 a pass, so a directory is kept for 41 sightings and
      // removed at the 42nd, after at least 8.2 seconds of sleeping.
      if (entry.age <= kStaleAgeMs) {
         entry.age += kScanSleepMs;
         entry.seen = false;
         kept.push_back(entry);
         continue;
      }
      LogFacility_Log("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner",
                      entry.name.c_str(), lockDirectory.c_str());
      // The shared number leads from D00042.lck to M00042.lck and E00042.lck. The D directory goes
      // last, so that the number stays reserved until the two files have been dealt with.
      std::string number = entry.name.substr(1);
      Posix_Unlink(Join(lockDirectory, "M" + number).c_str());
      Posix_Unlink(Join(lockDirectory, "E" + number).c_str());
      Posix_Rmdir(Join(lockDirectory, entry.name).c_str());
   }
   caller->entryDirectories = kept;
}

int Scanner(const std::string& lockDirectory, MemberFunction function, MemberInfo* caller,
            bool cleanUp)
{
   int error = 0;
   for (;;) {
      error = ScanDirectory(lockDirectory, function, caller, cleanUp);
      // A pass that noted entry directories has not looked at any member, so it must be repeated.
      // That holds even when the ageing below empties the list, which is why the test comes before
      // it.
      if (error != 0 || caller->entryDirectories.empty()) {
         break;
      }
      AgeEntryDirectories(lockDirectory, caller);
      FileRandomSleep(kScanSleepMs, kScanSleepMs);
   }
   caller->entryDirectories.clear();
   return error;
}

int WriteMemberFile(FileIOHandle* handle, const std::string& entryFile, const MemberInfo& caller,
                    uint64_t startTime)
{
   const char* function = "FileLockCreateMemberFile";
   char buffer[kMemberSize];
   // The zero padding ends the text for readers and keeps stray stack bytes out of the file.
   memset(buffer, 0, sizeof buffer);
   snprintf(buffer, sizeof buffer, "%s %s %u %s %lu lc=%s", caller.machineId.c_str(),
            caller.executionId.c_str(), caller.ticket, caller.lockType.c_str(),
            static_cast<unsigned long>(startTime), caller.locationChecksum.c_str());
   size_t written = 0;
   int result = FileIO_Write(handle, buffer, sizeof buffer, &written);
   int error = result == FILEIO_SUCCESS ? 0 : errno;
   if (result != FILEIO_SUCCESS) {
      LogFacility_Warning("FILE: %s write of '%s' failed: %s\n", function, entryFile.c_str(),
                          Err_ErrnoText(error));
      // This method closes the handle on success and on failure alike, so its callers must not
      // close it again.
      FileIO_Close(handle);
      return error != 0 ? error : EIO;
   }
   // Some file systems, NFS among them, report a failed write only at close, so the member must
   // not be published before this succeeds.
   if (FileIO_Close(handle) != FILEIO_SUCCESS) {
      error = errno;
      LogFacility_Warning("FILE: %s close of '%s' failed: %s\n", function, entryFile.c_str(),
                          Err_ErrnoText(error));
      return error;
   }
   if (written != sizeof buffer) {
      LogFacility_Warning("FILE: %s write length issue on '%s': %zd and %zd\n", function,
                          entryFile.c_str(), static_cast<ssize_t>(written),
                          static_cast<ssize_t>(sizeof buffer));
      return EIO;
   }
   return 0;
}

std::string FileTypeText(const std::string& path)
{
   struct stat info;
   // Does not follow links, so a symbolic link is reported as "other".
   if (Posix_Lstat(path.c_str(), &info) == -1) {
      return Err_CurrentErrnoText();
   }
   if (S_ISDIR(info.st_mode)) {
      return "directory";
   }
   if (S_ISREG(info.st_mode)) {
      return "file";
   }
   return "other";
}

// Steps 5 to 7: publish the member file and leave the choosing phase.
int PublishMember(FileIOHandle* handle, const std::string& entryDirectory,
                  const std::string& entryFile, const std::string& memberFile,
                  const MemberInfo& caller, uint64_t startTime)
{
   int error = WriteMemberFile(handle, entryFile, caller, startTime);
   if (error != 0) {
      return error;
   }
   // The rename makes the member visible in one step with its full contents, so a scan cannot read
   // a half-written one.
   if (Posix_Rename(entryFile.c_str(), memberFile.c_str()) == -1) {
      error = errno;
      const char* function = "FileLockCreateMemberFile";
      LogFacility_Warning("FILE: %s FileRename of '%s' to '%s' failed: %s\n", function,
                          entryFile.c_str(), memberFile.c_str(), Err_ErrnoText(error));
      LogFacility_Log("FILE: %s FileLockFileType() of '%s': %s\n", function, entryFile.c_str(),
                      FileTypeText(entryFile).c_str());
      LogFacility_Log("FILE: %s FileLockFileType() of '%s': %s\n", function, memberFile.c_str(),
                      FileTypeText(memberFile).c_str());
      return error;
   }
   // Only now may the D directory go. Removed before the rename, it would leave a moment with
   // neither D nor M present, in which another locker would overlook this one and take a
   // conflicting lock.
   return ErrorOf(Posix_Rmdir(entryDirectory.c_str()));
}

// Nothing is written to the lock directory, so other lockers do not see this lock and release has
// no file to remove.
FileLockHandle* ImplicitSharedHandle(const char* path)
{
   LogFacility_Warning("FILE: %s implicit %s lock succeeded on '%s'.\n",
                       "FileLockIntrinsicPortable", "S", path);
   FileLockHandle* handle = new FileLockHandle;
   handle->signature = FILELOCK_SIGNATURE;
   handle->portable = true;
   handle->path = Util_MustStrdup(path, -1, __FILE__, __LINE__);
   handle->memberPath = FILELOCK_IMPLICIT_READ;
   return handle;
}

} // namespace

bool FileLockIsMemberName(const char* name)
{
   // Ten is the length of "M00042.lck", and testing it first keeps the indexing below in bounds.
   // Characters between the digits and the ending are let through, so "M00042x.lck" is accepted.
   size_t length = strlen(name);
   if (length < 10 || (name[0] != 'M' && name[0] != 'D' && name[0] != 'E')) {
      return false;
   }
   for (int index = 1; index <= 5; index++) {
      if (name[index] < '0' || name[index] > '9') {
         return false;
      }
   }
   return strcmp(name + length - 4, ".lck") == 0;
}

FileLockHandle* FileLockIntrinsicPortable(const char* normalisedPath, bool exclusive,
                                          uint32_t waitLimitMs, int* error)
{
   std::string lockDirectory = std::string(normalisedPath) + ".lck";
   MemberInfo caller;
   caller.machineId = FileLockOwnMachineID();
   char* executionId = FileLockOwnExecutionID();
   caller.executionId = executionId;
   free(executionId);
   caller.lockType = exclusive ? "X" : "S";
   caller.exclusive = exclusive;
   caller.locationChecksum = FileLockDirChecksum(lockDirectory);
   // Both the wait limit and the 8-second progress limit count from here, so time spent choosing a
   // number uses up part of the wait.
   caller.waitStartMs = FileLockNowMs();
   caller.waitLimitMs = waitLimitMs;

   std::string entryDirectory;
   std::string entryFile;
   std::string memberFile;
   *error = CreateEntryDirectory(lockDirectory, &caller, &entryDirectory, &entryFile, &memberFile);
   // A shared request that may not write here is still granted. An exclusive one fails, because it
   // has to leave a member file that others can see.
   if ((*error == EACCES || *error == EROFS) && !exclusive) {
      *error = 0;
      return ImplicitSharedHandle(normalisedPath);
   }
   if (*error != 0) {
      return nullptr;
   }

   FileIOHandle handle;
   if (FileIO_OpenWithMode(&handle, entryFile.c_str(),
                           FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_ACCESS_NOFOLLOW,
                           FILEIO_OPEN_CREATE_SAFE, 0644) != FILEIO_SUCCESS) {
      *error = errno;
      Posix_Rmdir(entryDirectory.c_str());
      // Takes the lock directory along if nobody else is using it; otherwise rmdir fails and
      // changes nothing.
      Posix_Rmdir(lockDirectory.c_str());
      return nullptr;
   }

   *error = Scanner(lockDirectory, MaxNumber, &caller, false);
   if (*error != 0) {
      FileIO_Close(&handle);
      Posix_Unlink(entryFile.c_str());
      Posix_Rmdir(entryDirectory.c_str());
      Posix_Rmdir(lockDirectory.c_str());
      return nullptr;
   }
   caller.ticket++;

   uint32_t pid = 0;
   uint64_t startTime = 0;
   // The start time goes into the fifth field as well; it is 0 when the process's stat line could
   // not be read.
   FileLockParseExecutionID(caller.executionId.c_str(), &pid, &startTime);
   *error = PublishMember(&handle, entryDirectory, entryFile, memberFile, caller, startTime);
   if (*error != 0) {
      // The entry directory stays for the stale-entry clean-up of other lockers.
      Posix_Unlink(entryFile.c_str());
      // The member file already exists when it was only the removal of the entry directory that
      // failed.
      Posix_Unlink(memberFile.c_str());
      Posix_Rmdir(lockDirectory.c_str());
      return nullptr;
   }

   *error = Scanner(lockDirectory, WaitForPossession, &caller, true);
   if (*error != 0) {
      // Whatever ended the wait, the member must not stay behind to block others.
      Posix_Unlink(memberFile.c_str());
      Posix_Rmdir(lockDirectory.c_str());
      // 0 is how a time-out is told apart from a real error; FileLock_Acquire turns it back into
      // EAGAIN.
      if (*error == EAGAIN) {
         *error = 0;
      }
      return nullptr;
   }
   // From here on the member file is the lock: later conflicting lockers wait until release
   // unlinks it or they find its owner dead.
   FileLockHandle* lock = new FileLockHandle;
   lock->signature = FILELOCK_SIGNATURE;
   lock->portable = true;
   lock->path = Util_MustStrdup(normalisedPath, -1, __FILE__, __LINE__);
   lock->memberPath = Util_MustStrdup(memberFile.c_str(), -1, __FILE__, __LINE__);
   return lock;
}
