/*
 * Finds or creates the effective user's private temporary directory and holds the permission
 * checks this rests on. FileGetTmpDir answers from a process-wide cache while the cached directory
 * still passes FileEnsurePrivateDir. Otherwise it picks a writable base directory, tries the fixed
 * name there, then existing directories with a random suffix, and last creates a new one. The
 * cache is read and changed only under cacheLock, which stays held during the whole search.
 */
#include "lib/file/FileTemp.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/config/Preference.h"
#include "lib/file/File.h"
#include "lib/file/FileLock.h"
#include "lib/lock/MXUser.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Posix.h"
#include "lib/misc/UtilMisc.h"
#include "lib/user/Util.h"

namespace {

constexpr const char* kProductName = "quandrel";
constexpr int kCreateAttempts = 251;
constexpr long kDefaultPasswordBufferSize = 16384;

struct TmpDirCache {
   bool filled = false;
   // The effective user both paths were found for; a change of user makes them useless.
   uid_t uid = 0;
   std::string shared;      // empty when not yet found
   std::string perProcess;
};

std::atomic<MXUserExclLock*> cacheLock{nullptr};

TmpDirCache& Cache()
{
   // Allocated once and not deleted, so the cache stays usable while static objects are being
   // destroyed at exit.
   static TmpDirCache* cache = new TmpDirCache();
   return *cache;
}

bool IsGroupsMember(gid_t group)
{
   const char* function = "FileIsGroupsMember";
   std::vector<gid_t> groups;
   for (;;) {
      int count = getgroups(0, nullptr);
      if (count == -1) {
         LogFacility_Warning("FILE: %s: Couldn't getgroups\n", function);
         return false;
      }
      groups.resize(static_cast<size_t>(count));
      int filled = getgroups(count, groups.data());
      if (filled != -1) {
         // The list may have shrunk between the two calls. If 5 were announced and 3 filled in,
         // the two leftover zeros would pass for membership in group 0.
         groups.resize(static_cast<size_t>(filled));
         break;
      }
      if (errno != EINVAL) {  // EINVAL: the groups grew in the meantime
         LogFacility_Warning("FILE: %s: Couldn't getgroups\n", function);
         return false;
      }
   }
   for (gid_t member : groups) {
      if (member == group) {
         return true;
      }
   }
   return false;
}

// The expanded candidate when it is a directory the effective user may write and search.
bool AcceptableCandidate(const char* candidate, std::string* base)
{
   // Null is simply not acceptable, so callers can pass an unset variable or preference straight
   // in. The base is written only on success.
   if (candidate == nullptr) {
      return false;
   }
   char* expanded = Util_ExpandString(candidate);
   if (expanded == nullptr) {
      return false;
   }
   bool acceptable = FileDirWritableByUser(expanded);
   if (acceptable) {
      *base = expanded;
   }
   free(expanded);
   return acceptable;
}

bool FindBaseDirectory(bool usePreference, std::string* base)
{
   if (usePreference) {
      char* preferred = Preference_GetString(nullptr, "tmpDirectory");
      bool found = AcceptableCandidate(preferred, base);
      free(preferred);
      if (found) {
         return true;
      }
   }
   // The first acceptable candidate wins, and the short circuit leaves the later ones untested.
   if (AcceptableCandidate(Posix_Getenv("TMPDIR"), base) || AcceptableCandidate("/tmp", base) ||
       AcceptableCandidate("~", base)) {
      return true;
   }
   char* cwd = File_Cwd(nullptr);
   bool found = AcceptableCandidate(cwd, base);
   free(cwd);
   return found || AcceptableCandidate("/", base);
}

std::string UserName()
{
   const char* function = "FileGetUserName";
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   if (size == 0) {
      LogFacility_Warning("%s: sysconf(_SC_GETPW_R_SIZE_MAX) failed.\n", function);
      return std::string();
   }
   // A result of -1 can mean that the system sets no fixed limit, so a default size is used
   // instead of giving up.
   if (size == -1) {
      size = kDefaultPasswordBufferSize;
   }
   std::vector<char> buffer(static_cast<size_t>(size));
   struct passwd record;
   struct passwd* found = nullptr;
   uid_t uid = geteuid();
   if (Posix_Getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) != 0 ||
       found == nullptr || found->pw_name == nullptr) {
      LogFacility_Warning("%s: Unable to retrieve the user name associated with UID %u.\n",
                          function, static_cast<unsigned>(uid));
      return std::string();
   }
   // The name points into the local buffer; returning a std::string copies it before the buffer
   // goes away.
   return found->pw_name;
}

std::string UserIdentifier(bool perProcess)
{
   std::string user = UserName();
   if (user.empty()) {
      LogFacility_Warning("%s: Failed to get user name, using UID.\n", "FileGetUserIdentifier");
      // For user 1000 without a name and process 4242 this gives "uid_1000", or "uid_1000_4242"
      // per process.
      user = "uid_" + std::to_string(geteuid());
   }
   if (perProcess) {
      user += "_" + std::to_string(getpid());
   }
   return user;
}

bool FindExistingPrivate(const std::string& base, const std::string& user, uid_t uid,
                         std::string* found)
{
   char** names = nullptr;
   int count = File_ListDirectory(base.c_str(), &names);
   if (count <= 0) {
      return false;
   }
   // The closing hyphen keeps user "ann" from matching "quandrel-anna-77". What follows it is the
   // random number added by CreateSafeTmpDir.
   std::string prefix = std::string(kProductName) + "-" + user + "-";
   bool ok = false;
   for (int index = 0; index < count && !ok; index++) {
      if (strncmp(names[index], prefix.c_str(), prefix.size()) != 0) {
         continue;
      }
      std::string path = base + "/" + names[index];
      // FileEnsurePrivateDir creates what is missing, so the entry must first prove to be a
      // directory. The owner and mode check then drops directories that belong to someone else.
      if (File_IsDirectory(path.c_str()) && FileEnsurePrivateDir(path.c_str(), uid)) {
         *found = path;
         ok = true;
      }
   }
   Util_FreeStringList(names, count);
   return ok;
}

bool CreateSafeTmpDir(const std::string& base, const std::string& user, uid_t uid,
                      std::string* created)
{
   std::string path;
   for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
      // A random name that exists with another owner or mode fails the check, and the next round
      // draws a new number.
      path = base + "/" + kProductName + "-" + user + "-" + std::to_string(FileSimpleRandom());
      if (FileEnsurePrivateDir(path.c_str(), uid)) {
         *created = path;
         return true;
      }
   }
   LogFacility_Warning("%s: Failed to create a safe temporary directory, path \"%s\". The "
                       "maximum number of attempts was exceeded.\n",
                       "FileCreateSafeTmpDir", path.c_str());
   return false;
}

std::string FindOrCreate(bool usePreference, bool perProcess, uid_t uid)
{
   std::string base;
   if (!FindBaseDirectory(usePreference, &base)) {
      LogFacility_Warning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
      return std::string();
   }
   std::string user = UserIdentifier(perProcess);
   if (!perProcess) {
      // The fixed name lets all processes of one user meet in the same directory. If it is taken
      // by another owner or has another mode, the search moves on to names with a random suffix.
      // Per-process directories start there.
      std::string shared = base + "/" + kProductName + "-" + user;
      if (FileEnsurePrivateDir(shared.c_str(), uid)) {
         return shared;
      }
   }
   std::string result;
   if (FindExistingPrivate(base, user, uid, &result) ||
       CreateSafeTmpDir(base, user, uid, &result)) {
      return result;
   }
   return std::string();
}

} // namespace

bool FileDirWritableByUser(const char* path)
{
   struct stat info;
   if (Posix_Stat(path, &info) == -1 || !S_ISDIR(info.st_mode)) {
      return false;
   }
   uid_t euid = geteuid();
   if (euid == 0) {
      return true;
   }
   // Just one permission class counts, as in the kernel's own check: an owner without write
   // permission is refused even if the group has it. Write and search are both needed, so mode
   // 0755 is enough for the owner but not for others, who have search only.
   mode_t needed = 0;
   if (info.st_uid == euid) {
      needed = S_IWUSR | S_IXUSR;
   } else if (IsGroupsMember(info.st_gid)) {
      needed = S_IWGRP | S_IXGRP;
   } else {
      needed = S_IWOTH | S_IXOTH;
   }
   return (info.st_mode & needed) == needed;
}

bool FileEnsurePrivateDir(const char* path, uid_t uid)
{
   if (Posix_Mkdir(path, 0700) == 0) {
      return true;
   }
   struct stat info;
   // Lstat does not follow a symbolic link, so a link to a directory is refused. The mask drops
   // only set-group-id, which a directory can inherit from its parent: 02700 passes as 0700, while
   // 0750 and 01700 fail.
   return Posix_Lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
          (info.st_mode & 05777) == 0700;
}

char* FilePrivateSubdir(const char* directory, const char* name)
{
   uid_t uid = geteuid();
   // The parent is checked first, since a private child could still be renamed or removed through
   // an open parent.
   if (!FileEnsurePrivateDir(directory, uid)) {
      return nullptr;
   }
   char* path = File_JoinPath(directory, name);
   if (!FileEnsurePrivateDir(path, uid)) {
      free(path);
      return nullptr;
   }
   return path;
}

char* FileGetTmpDir(bool usePreference, bool perProcess)
{
   MXUserExclLock* lock =
      MXUser_ExclLockOnce(&cacheLock, "getSafeTmpDirLock", RANK_getSafeTmpDirLock);
   MXUser_AcquireExclLock(lock);
   TmpDirCache& cache = Cache();
   uid_t uid = geteuid();
   std::string& cached = perProcess ? cache.perProcess : cache.shared;
   std::string result;
   // The directory is checked on every call, because it may have been removed or changed since; a
   // removed one is created again here. The preference flag matters only when this test fails.
   if (cache.filled && cache.uid == uid && !cached.empty() &&
       FileEnsurePrivateDir(cached.c_str(), uid)) {
      result = cached;
   } else {
      result = FindOrCreate(usePreference, perProcess, uid);
      if (!result.empty()) {
         // A new user drops both paths, not just the one being replaced, or the other slot would
         // hand out the former user's directory. A failed search leaves the cache as it was.
         if (!cache.filled || cache.uid != uid) {
            cache.shared.clear();
            cache.perProcess.clear();
            cache.uid = uid;
            cache.filled = true;
         }
         cached = result;
      }
   }
   MXUser_ReleaseExclLock(lock);
   return result.empty() ? nullptr : Util_MustStrdup(result.c_str(), -1, __FILE__, __LINE__);
}

char* File_SafeTempDir(bool usePreference)
{
   return FileGetTmpDir(usePreference, false);
}
