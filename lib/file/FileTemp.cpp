/*
 * Creates a temporary file or directory under a name nobody else is using. File_MakeTempCore makes
 * up a number, has the name maker turn it into a name and lets CreateOne try it, going round again
 * while the name is taken. The other entry points only choose the directory, the prefix and the
 * name maker. On success the caller owns the path string and, for a file, the open descriptor.
 */
#include "lib/file/FileTemp.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "lib/file/File.h"
#include "lib/file/FileLock.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/Posix.h"
#include "lib/string/Str.h"
#include "lib/user/Util.h"

namespace {

constexpr uint32_t kMaxAttempts = 0x3FFFFFFF;

// 0 or -1 for a directory, the descriptor for a file.
int CreateOne(const char* directory, const char* name, bool createFile, bool privateDirectory,
              char** path)
{
   char* joined = File_JoinPath(directory, name);
   int result = -1;
   if (createFile) {
      // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing file is not
      // opened by mistake and the caller can try another number.
      result = Posix_Open(joined, O_CREAT | O_EXCL | O_RDWR, 0600);
   } else if (privateDirectory) {
      // A fresh directory: an existing private one would be shared with whoever made it.
      result = FileEnsurePrivateDir(directory, geteuid()) ? Posix_Mkdir(joined, 0700) : -1;
   } else {
      result = Posix_Mkdir(joined, 0700);
   }
   if (result == -1) {
      // The caller decides by errno whether to retry, so free must not disturb it.
      int savedErrno = errno;
      free(joined);
      errno = savedErrno;
      return -1;
   }
   *path = joined;
   return result;
}

} // namespace

int File_MakeTempCore(const char* directory, bool createFile, bool privateDirectory,
                      FileTempNameMaker nameMaker, void* data, char** path)
{
   ASSERT(path != nullptr);
   *path = nullptr;
   if (directory == nullptr || nameMaker == nullptr) {
      errno = EFAULT;
      return -1;
   }
   const char* kind = createFile ? "file" : "directory";
   uint32_t number = 0;
   for (uint32_t attempt = 0; attempt < kMaxAttempts; attempt++) {
      // Steps forward by a random 0 to 255 and then forces the lowest bit. For a file, 0 plus 6
      // gives 7, and 7 plus 4 gives 11; a directory would get 6 and then 10. A step of 0 repeats
      // the number, which costs one attempt.
      number = ((number + ((FileSimpleRandom() >> 8) & 0xFF)) & ~1u) | (createFile ? 1u : 0u);
      char* name = nameMaker(number, data);
      VERIFY(name != nullptr);
      int result = CreateOne(directory, name, createFile, privateDirectory, path);
      if (result != -1) {
         free(name);
         return result;
      }
      int error = errno;
      // Only a taken name is worth another number; any other error ends the search and reaches the
      // caller in errno.
      if (error != EEXIST) {
         LogFacility_Log("FILE: Failed to create temporary %s; dir \"%s\", objName \"%s\", "
                         "errno %d\n",
                         kind, directory, name, error);
         free(name);
         errno = error;
         return -1;
      }
      free(name);
   }
   LogFacility_Warning("FILE: Failed to create temporary %s: The name space is full.\n", kind);
   errno = EAGAIN;
   return -1;
}

int File_MakeTempWithNamer(const char* directory, bool createFile, FileTempNameMaker nameMaker,
                           void* data, char** path)
{
   return File_MakeTempCore(directory, createFile, false, nameMaker, data, path);
}

char* FileTempNumberedName(uint32_t number, void* prefix)
{
   if (prefix == nullptr) {
      return nullptr;
   }
   return Str_SafeAsprintf(nullptr, "%s%u", static_cast<const char*>(prefix), number);
}

int File_MakeTempInDir(const char* directory, const char* prefix, char** path)
{
   return File_MakeTempCore(directory, true, false, FileTempNumberedName,
                            const_cast<char*>(prefix), path);
}

int File_MakeTempEx(const char* tag, char** path)
{
   ASSERT(path != nullptr);
   *path = nullptr;
   char* directory = nullptr;
   char* prefix = nullptr;
   if (tag != nullptr && File_IsFullPath(tag)) {
      // Both strings are handed over here, as in the other branch, so the frees below serve both
      // cases.
      File_GetPathName(tag, &directory, &prefix);
   } else {
      directory = File_SafeTempDir(true);
      if (directory == nullptr) {
         return -1;
      }
      prefix = Util_MustStrdup(tag != nullptr ? tag : "quandrel", -1, __FILE__, __LINE__);
   }
   int descriptor = File_MakeTempInDir(directory, prefix, path);
   int savedErrno = errno;
   free(directory);
   free(prefix);
   errno = savedErrno;
   return descriptor;
}
