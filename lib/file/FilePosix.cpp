/*
 * Replaces one file with another and reports the free and total bytes of the file system behind a
 * path. File_Replace checks both names, copies the old file's mode to the new one and then renames
 * it into place. The two size queries share StatfsOfNearest, which can climb to an existing
 * ancestor, and turn its block counts into bytes, or -1 on failure.
 */
#include "lib/file/File.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "lib/err/Err.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Hostinfo.h"
#include "lib/misc/Posix.h"
#include "lib/unicode/Unicode.h"
#include "lib/user/Msg.h"

namespace {

// /a/b becomes /a, /a becomes the root.
std::string StripLastComponent(const std::string& path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos || slash == 0) {
      return "/";
   }
   return path.substr(0, slash);
}

// statfs of the path or, while it does not exist and ascending is allowed, of its ancestors.
bool StatfsOfNearest(const char* path, bool ascend, struct statfs* info)
{
   char* full = File_FullPath(path);
   if (full == nullptr) {
      return false;
   }
   std::string candidate(full);
   free(full);
   for (;;) {
      if (Posix_Statfs(candidate.c_str(), info) == 0) {
         return true;
      }
      // Only a missing path is a reason to climb; another error ends the search. For /data/new/x
      // with only /data present, the loop tries /data/new and then /data. The root is the last
      // candidate, so the loop ends.
      if (errno != ENOENT || !ascend || candidate == "/") {
         return false;
      }
      candidate = StripLastComponent(candidate);
   }
}

bool ConvertReplaceName(const char* name, char** converted)
{
   *converted = nullptr;
   if (name == nullptr) {
      errno = EFAULT;
      return false;
   }
   if (!Unicode_ToCurrentOrErange(name, converted)) {
      Msg_Append(MSG_MAGIC "(msg.filePosix.replaceConversionFailed)"
                           "Failed to convert file path \"%s\" to current encoding\n",
                 name);
      errno = ERANGE;
      return false;
   }
   free(*converted);
   return true;
}

} // namespace

bool File_HasKernelLocking(const char*)
{
   return Hostinfo_IsHypervisorKernel();
}

bool File_Replace(const char* oldPath, const char* newPath)
{
   char* convertedOld = nullptr;
   char* convertedNew = nullptr;
   if (!ConvertReplaceName(oldPath, &convertedOld) || !ConvertReplaceName(newPath, &convertedNew)) {
      return false;
   }
   struct stat info;
   // The mode is copied before the rename, so the file does not appear under oldPath with other
   // permissions. If stat fails on oldPath, say because nothing is there yet, the copy is skipped
   // and the rename still goes ahead.
   if (Posix_Stat(oldPath, &info) == 0 && Posix_Chmod(newPath, info.st_mode) == -1) {
      int error = errno;
      Msg_Append(MSG_MAGIC "(msg.filePosix.replaceChmodFailed)"
                           "Failed to duplicate file permissions from \"%s\" to \"%s\": %s\n",
                 oldPath, newPath, Err_ErrnoText(error));
      errno = error;
      return false;
   }
   if (Posix_Rename(newPath, oldPath) == -1) {
      int error = errno;
      Msg_Append(MSG_MAGIC "(msg.filePosix.replaceRenameFailed)"
                           "Failed to rename \"%s\" to \"%s\": %s\n",
                 newPath, oldPath, Err_ErrnoText(error));
      errno = error;
      return false;
   }
   errno = 0;
   return true;
}

int64_t File_GetFreeSpace(const char* path, bool doNotAscend)
{
   struct statfs info;
   if (!StatfsOfNearest(path, !doNotAscend, &info)) {
      LogFacility_Warning("%s: Couldn't statfs %s\n", "File_GetFreeSpace", path);
      return -1;
   }
   // Both factors are widened before multiplying: 1,000,000 blocks of 4096 bytes make
   // 4,096,000,000, too much for a signed 32-bit product. f_bavail leaves out blocks reserved for
   // privileged users.
   return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_bsize);
}

int64_t File_GetCapacity(const char* path)
{
   struct statfs info;
   if (!StatfsOfNearest(path, true, &info)) {
      LogFacility_Warning("FILE: %s: Couldn't statfs\n", "File_GetCapacity");
      return -1;
   }
   return static_cast<int64_t>(info.f_blocks) * static_cast<int64_t>(info.f_bsize);
}
