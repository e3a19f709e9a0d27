/*
 * Wraps the file system calls for single files, directory trees, copies and path names. The
 * recursive delete is built on File_ListDirectory, and that on the directory walk functions;
 * File_Move falls back on File_Copy, which passes through File_CopyFromFdToName to
 * File_CopyFromFdToFd. Errors travel as returned numbers or in errno, so several functions save
 * errno before a clean-up that could overwrite it. The functions that build paths return new heap
 * strings for the caller to free.
 */
#include "lib/file/File.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/err/Err.h"
#include "lib/file/FileIO.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/HashTable.h"
#include "lib/misc/Posix.h"
#include "lib/string/Str.h"
#include "lib/unicode/Unicode.h"
#include "lib/user/Msg.h"
#include "lib/user/Util.h"

// State of one directory walk, made by File_WalkDirectoryOpen and destroyed by
// File_WalkDirectoryClose. It owns its members; seen holds the names already returned so that none
// is returned twice.
struct WalkDirContextImpl {
   char* path;
   DIR* stream;
   HashTable* seen;
};

namespace {

constexpr size_t kCopyPieceSize = 8192;
constexpr uint32_t kWalkBuckets = 2048;
// Three U+FFFD replacement characters stand in for a name that is not valid UTF-8.
constexpr const char* kUnconvertibleName = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";

char* Copy(const std::string& text)
{
   return Util_MustStrdup(text.c_str(), -1, __FILE__, __LINE__);
}

int FileType(mode_t mode)
{
   if (S_ISREG(mode)) {
      return FILE_TYPE_REGULAR;
   }
   if (S_ISDIR(mode)) {
      return FILE_TYPE_DIRECTORY;
   }
   if (S_ISBLK(mode)) {
      return FILE_TYPE_BLOCKDEVICE;
   }
   if (S_ISCHR(mode)) {
      return FILE_TYPE_CHARDEVICE;
   }
   if (S_ISLNK(mode)) {
      return FILE_TYPE_SYMLINK;
   }
   return FILE_TYPE_UNCERTAIN;
}

// Has to be applied directly to the result of the system call, before anything else can change
// errno.
int ErrorOf(int result)
{
   return result == 0 ? 0 : errno;
}

// EEXIST on something that is not a directory becomes ENOTDIR.
int MkdirAllowingDirectory(const char* path, mode_t mode, bool* created)
{
   *created = false;
   int error = FileMkdir(path, mode);
   if (error == 0) {
      *created = true;
      return 0;
   }
   // Trying first and looking afterwards also accepts a directory that another process has just
   // made; created stays false for it.
   if (error == EEXIST) {
      return File_IsDirectory(path) ? 0 : ENOTDIR;
   }
   return error;
}

// The entry, recursing into directories; 0 or the error met.
int DeleteEntry(const std::string& entry)
{
   struct stat info;
   // Lstat describes a symbolic link itself, so a link to a directory is unlinked below and its
   // target is not entered.
   if (Posix_Lstat(entry.c_str(), &info) == -1) {
      int error = errno;
      // An entry that has vanished since the listing is as good as deleted.
      if (error == ENOENT) {
         return 0;
      }
      LogFacility_Log("FILE: %s: Lstat of '%s' failed, errno = %d\n", "FileDeleteDirectoryTree",
                      entry.c_str(), error);
      return error;
   }
   if (S_ISDIR(info.st_mode)) {
      return FileDeleteDirectoryTree(entry.c_str(), false) ? 0 : errno;
   }
   if (Posix_Unlink(entry.c_str()) == -1 && errno != ENOENT) {
      return errno;
   }
   return 0;
}

// ENOTDIR counts as absent, too: with a plain file /a/f, nothing can exist at /a/f/x. Other
// errors, such as a refused access, return false, so the deletion goes on and meets the error
// itself.
bool NothingToDelete(const char* path)
{
   if (Posix_EuidAccess(path, F_OK) == 0) {
      return false;
   }
   int error = errno;
   if (error == ENOSYS) {
      struct stat info;
      error = Posix_Stat(path, &info) == 0 ? 0 : errno;
   }
   return error == ENOENT || error == ENOTDIR;
}

// Closes the destination of a copy and reports a failure.
bool CloseCopyDestination(FileIOHandle* handle, const char* destination)
{
   if (FileIO_Close(handle) == FILEIO_SUCCESS) {
      return true;
   }
   Msg_Append(MSG_MAGIC "(msg.File.CopyFromFdToName.close.failure)"
                        "Unable to close the '%s' file: %s.\n\n",
              destination, Err_ErrnoText(errno));
   return false;
}

} // namespace

bool File_Exists(const char* path)
{
   return FileIO_CheckAccess(path, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

bool File_IsDirectory(const char* path)
{
   FileStatInfo info;
   return FileStat(path, &info) == 0 && info.type == FILE_TYPE_DIRECTORY;
}

bool File_IsSymLink(const char* path)
{
   struct stat info;
   return Posix_Lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

bool File_IsFullPath(const char* path)
{
   return path != nullptr && path[0] == '/';
}

bool File_Permissions(const char* path, mode_t* mode)
{
   ASSERT(mode != nullptr);
   FileStatInfo info;
   if (FileStat(path, &info) != 0) {
      return false;
   }
   *mode = info.mode;
   return true;
}

int64_t File_GetModificationTime(const char* path)
{
   FileStatInfo info;
   return FileStat(path, &info) == 0 ? info.modificationTime : -1;
}

// Returns 0 or the error number, and leaves info untouched on failure. A null info suits a caller
// that needs the result alone.
int FileStat(const char* path, FileStatInfo* info)
{
   struct stat system;
   if (Posix_Stat(path, &system) == -1) {
      return errno;
   }
   if (info != nullptr) {
      info->accessTime = system.st_atime;
      info->statusChangeTime = system.st_ctime;
      info->modificationTime = system.st_mtime;
      info->size = system.st_size;
      info->type = FileType(system.st_mode);
      info->mode = system.st_mode;
      info->owner = system.st_uid;
      info->group = system.st_gid;
   }
   return 0;
}

int FileMkdir(const char* path, mode_t mode)
{
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   return ErrorOf(Posix_Mkdir(path, mode));
}

bool File_CreateDirectoryWithMode(const char* path, mode_t mode)
{
   bool created = false;
   int error = MkdirAllowingDirectory(path, mode, &created);
   if (error != 0) {
      errno = error;
      return false;
   }
   return true;
}

bool File_CreateDirectory(const char* path)
{
   return File_CreateDirectoryWithMode(path, 0777);
}

// Creates the missing directories from the top down: /a/b/c tries /a, /a/b and /a/b/c.
// topmostCreated receives a new string with the first one made here and keeps it when a deeper one
// fails, so the caller can tell where the new part begins. A null or empty path succeeds with
// nothing to do.
bool File_CreateDirectoryHierarchyEx(const char* path, mode_t mode, char** topmostCreated)
{
   if (topmostCreated != nullptr) {
      *topmostCreated = nullptr;
   }
   if (path == nullptr || path[0] == '\0') {
      return true;
   }
   std::string full(path);
   // Starting behind a leading slash avoids an empty first prefix, which mkdir would reject.
   size_t searchFrom = full[0] == '/' ? 1 : 0;
   for (;;) {
      size_t slash = full.find('/', searchFrom);
      std::string prefix = slash == std::string::npos ? full : full.substr(0, slash);
      bool created = false;
      int error = MkdirAllowingDirectory(prefix.c_str(), mode, &created);
      if (error != 0) {
         LogFacility_Log("FILE: %s: Failure on '%s'. Error = %d\n",
                         "File_CreateDirectoryHierarchyEx", prefix.c_str(), error);
         errno = error;
         return false;
      }
      if (created && topmostCreated != nullptr && *topmostCreated == nullptr) {
         *topmostCreated = Copy(prefix);
      }
      if (slash == std::string::npos) {
         return true;
      }
      searchFrom = slash + 1;
   }
}

bool File_CreateDirectoryHierarchy(const char* path, char** topmostCreated)
{
   return File_CreateDirectoryHierarchyEx(path, 0777, topmostCreated);
}

int FileRmdir(const char* path)
{
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   return ErrorOf(Posix_Rmdir(path));
}

bool File_RemoveEmptyDirectory(const char* path)
{
   return FileRmdir(path) == 0;
}

int FileRenameRaw(const char* oldPath, const char* newPath)
{
   if (oldPath == nullptr || newPath == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   return ErrorOf(Posix_Rename(oldPath, newPath));
}

int FileUnlinkRaw(const char* path, bool throughLink)
{
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   if (throughLink) {
      char* target = Posix_ReadLink(path);
      if (target != nullptr) {
         int error = ErrorOf(Posix_Unlink(target));
         free(target);
         if (error != ENOENT) {
            return error;
         }
      } else if (errno != EINVAL) {
         // EINVAL means that the path is no symbolic link, so the path itself is unlinked below;
         // other errors end here.
         return errno;
      }
   }
   return ErrorOf(Posix_Unlink(path));
}

// A link planted where files are deleted must never redirect the deletion to its target.
int File_Unlink(const char* path)
{
   int error = FileUnlinkRaw(path, false);
   // On success this sets errno to 0, so a caller that needs an earlier errno has to save it
   // first.
   errno = error;
   return error;
}

int File_UnlinkIfExists(const char* path)
{
   int error = File_Unlink(path);
   return error == ENOENT ? 0 : error;
}

// Deletes a directory's contents and, unless contentsOnly is set, the directory, reaching
// subdirectories through DeleteEntry. A failed entry does not stop the others; the last error goes
// to errno, and the directory itself is then left alone. A path that does not exist counts as
// success.
bool FileDeleteDirectoryTree(const char* path, bool contentsOnly)
{
   if (NothingToDelete(path)) {
      return true;
   }
   // The names are collected before anything is deleted, so no stream is open on the directory
   // while its entries vanish or during the recursion.
   char** names = nullptr;
   int count = File_ListDirectory(path, &names);
   if (count < 0) {
      return false;
   }
   int lastError = 0;
   for (int index = 0; index < count; index++) {
      char* entry = File_JoinPath(path, names[index]);
      int error = DeleteEntry(entry);
      free(entry);
      if (error != 0) {
         lastError = error;
      }
   }
   Util_FreeStringList(names, count);
   if (!contentsOnly && lastError == 0) {
      lastError = FileRmdir(path);
   }
   errno = lastError;
   return lastError == 0;
}

bool File_DeleteDirectoryTree(const char* path)
{
   return FileDeleteDirectoryTree(path, false);
}

bool File_SetFilePermissions(const char* path, mode_t mode)
{
   if (Posix_Chmod(path, mode) == -1) {
      LogFacility_Log("FILE: %s: failed to change permissions on file \"%s\": %s\n",
                      "File_SetFilePermissions", path, Err_ErrnoText(errno));
      return false;
   }
   return true;
}

bool File_CopyFromFdToFd(FileIOHandle* source, FileIOHandle* destination)
{
   char piece[kCopyPieceSize];
   for (;;) {
      size_t bytesRead = 0;
      int result = FileIO_Read(source, piece, sizeof piece, &bytesRead);
      if (result != FILEIO_SUCCESS && result != FILEIO_READ_ERROR_EOF) {
         Msg_Append(MSG_MAGIC "(msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n",
                    FileIO_MsgError(result));
         return false;
      }
      // The write comes before the test for the end, because the read that reports the end can
      // still have delivered bytes: of 10000 bytes, 8192 come first and 1808 last. An empty source
      // leads to a write of 0 bytes.
      int writeResult = FileIO_Write(destination, piece, bytesRead, nullptr);
      if (writeResult != FILEIO_SUCCESS) {
         Msg_Append(MSG_MAGIC "(msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n",
                    FileIO_MsgError(writeResult));
         return false;
      }
      if (result == FILEIO_READ_ERROR_EOF) {
         return true;
      }
   }
}

// Creates the destination with access for its owner alone, copies into it and unlinks it again if
// copying or closing fails, so that a partial file does not pass for a copy. The source stays open
// for the caller.
bool File_CopyFromFdToName(FileIOHandle* source, const char* destination, bool overwrite)
{
   ASSERT(destination != nullptr);
   FileIOHandle handle;
   int result = FileIO_OpenWithMode(&handle, destination, FILEIO_OPEN_ACCESS_WRITE,
                                    overwrite ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE,
                                    0600);
   // Returning here leaves alone whatever already stands at the destination, such as a file that
   // prevented the creation.
   if (result != FILEIO_SUCCESS) {
      Msg_Append(MSG_MAGIC "(msg.File.CopyFromFdToName.create.failure)"
                           "Unable to create a new '%s' file: %s.\n\n",
                 destination, FileIO_MsgError(result));
      return false;
   }
   bool copied = File_CopyFromFdToFd(source, &handle);
   // Taken now, since closing can change errno and File_Unlink sets it. An error from copying has
   // precedence over one from closing.
   int firstError = copied ? 0 : errno;
   bool closed = CloseCopyDestination(&handle, destination);
   if (copied && !closed) {
      firstError = errno;
   }
   if (copied && closed) {
      return true;
   }
   File_Unlink(destination);
   errno = firstError;
   return false;
}

bool File_Copy(const char* source, const char* destination, bool overwrite)
{
   ASSERT(source != nullptr && destination != nullptr);
   FileIOHandle handle;
   int result = FileIO_Open(&handle, source, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (result != FILEIO_SUCCESS) {
      Msg_Append(MSG_MAGIC "(msg.File.Copy.open.failure)"
                           "Unable to open the '%s' file for read access: %s.\n\n",
                 source, FileIO_MsgError(result));
      return false;
   }
   bool copied = File_CopyFromFdToName(&handle, destination, overwrite);
   // Closing the source may overwrite the errno that explains a failed copy.
   int savedErrno = errno;
   if (FileIO_Close(&handle) != FILEIO_SUCCESS) {
      Msg_Append(MSG_MAGIC "(msg.File.Copy.close.failure)Unable to close the '%s' file: %s.\n\n",
                 source, Err_ErrnoText(errno));
      return false;
   }
   errno = savedErrno;
   return copied;
}

// Renames, or copies and then unlinks the old path when the rename fails, as it does between file
// systems. The copy may overwrite an existing newPath, as a rename would. byRename tells which way
// was taken and is written on success only.
bool File_Move(const char* oldPath, const char* newPath, bool* byRename)
{
   bool renamed = FileRenameRaw(oldPath, newPath) == 0;
   if (!renamed && !File_Copy(oldPath, newPath, true)) {
      return false;
   }
   if (!renamed) {
      File_Unlink(oldPath);
   }
   if (byRename != nullptr) {
      *byRename = renamed;
   }
   errno = 0;
   return true;
}

char* File_Cwd(const char* drive)
{
   if (drive != nullptr && drive[0] != '\0') {
      LogFacility_Warning("FILE: %s: Drive letter %s on Linux?\n", "File_Cwd", drive);
   }
   std::vector<char> buffer(1024);
   // ERANGE means that the buffer is too small, so it grows by 1024 bytes and the call is
   // repeated: a path of 1500 characters fits at 2048.
   while (getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) {
         int error = errno;
         Msg_Append(MSG_MAGIC "(msg.filePosix.getcwd)Unable to retrieve the current working "
                              "directory: %s. Check if the directory has been deleted or "
                              "unmounted.\n",
                    Err_ErrnoText(error));
         LogFacility_Warning("FILE: %s: getcwd() failed: %s\n", "File_Cwd", Err_ErrnoText(error));
         errno = error;
         return nullptr;
      }
      buffer.resize(buffer.size() + 1024);
   }
   // Imported strictly, like every path the system hands back.
   char* result = Unicode_ImportBuffer(buffer.data(), strlen(buffer.data()),
                                       Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT), true);
   if (result == nullptr) {
      errno = ERANGE;
   }
   return result;
}

namespace {

// Strips components from the end until something exists: with only /tmp present, /tmp/a/b is cut
// to /tmp/a and then to /tmp. An absolute path ends at the root at the latest, a relative one at
// the current directory.
std::string NearestExistingAncestor(const std::string& path)
{
   std::string candidate = path;
   for (;;) {
      struct stat info;
      if (Posix_Stat(candidate.c_str(), &info) == 0) {
         return candidate;
      }
      size_t slash = candidate.rfind('/');
      if (slash == std::string::npos) {
         return ".";
      }
      if (slash == 0) {
         return "/";
      }
      candidate.resize(slash);
   }
}

std::string CollapseSlashes(const std::string& path)
{
   std::string result;
   for (char character : path) {
      if (character == '/' && !result.empty() && result.back() == '/') {
         continue;
      }
      result += character;
   }
   return result;
}

} // namespace

// Resolves symbolic links as far as the path exists. If the whole path cannot be resolved, its
// nearest existing ancestor is, and the rest is appended: /link/new with /link pointing to /data
// gives /data/new. A null or empty path gives the working directory. Null is returned when the
// working directory is needed and cannot be found.
char* File_FullPath(const char* path)
{
   if (path == nullptr || path[0] == '\0') {
      return File_Cwd(nullptr);
   }
   std::string full;
   if (path[0] == '/') {
      full = path;
   } else {
      char* cwd = File_Cwd(nullptr);
      if (cwd == nullptr) {
         return nullptr;
      }
      char* joined = File_JoinPath(cwd, path);
      full = joined;
      free(cwd);
      free(joined);
   }
   char* real = Posix_RealPath(full.c_str());
   if (real != nullptr) {
      return real;
   }
   std::string ancestor = NearestExistingAncestor(full);
   char* realAncestor = Posix_RealPath(ancestor.c_str());
   if (realAncestor == nullptr) {
      return Copy(CollapseSlashes(full));
   }
   // When the ancestor is the root, the rest loses its leading slash, which File_JoinPath puts
   // back.
   std::string rest = ancestor == "." ? full : full.substr(ancestor.size());
   char* result = File_JoinPath(realAncestor, rest.c_str());
   free(realAncestor);
   return result;
}

// The directory keeps its last slash, so directory and base put together give the path again: /a/b
// splits into /a/ and b. The volume is an empty string. Outputs passed as null are skipped.
void File_SplitName(const char* path, char** volume, char** directory, char** base)
{
   ASSERT(path != nullptr);
   std::string full(path);
   size_t slash = full.rfind('/');
   size_t split = slash == std::string::npos ? 0 : slash + 1;
   if (volume != nullptr) {
      *volume = Copy("");
   }
   if (directory != nullptr) {
      *directory = Copy(full.substr(0, split));
   }
   if (base != nullptr) {
      *base = Copy(full.substr(split));
   }
}

// Unlike File_SplitName, drops the slashes between the parts: /a//b gives /a and b, and /b gives
// an empty directory. Without a slash the whole path is the base.
void File_GetPathName(const char* path, char** directory, char** base)
{
   ASSERT(path != nullptr);
   std::string full(path);
   size_t slash = full.rfind('/');
   std::string directoryPart;
   std::string basePart = full;
   if (slash != std::string::npos) {
      basePart = full.substr(slash + 1);
      size_t end = slash;
      while (end > 0 && full[end - 1] == '/') {
         end--;
      }
      directoryPart = full.substr(0, end);
   }
   if (directory != nullptr) {
      *directory = Copy(directoryPart);
   }
   if (base != nullptr) {
      *base = Copy(basePart);
   }
}

char* File_TrimTrailingSlashes(const char* path)
{
   ASSERT(path != nullptr);
   size_t length = strlen(path);
   if (length == 0 || path[length - 1] != '/') {
      return Copy(path);
   }
   // The base is empty here, so File_GetPathName puts everything before the final run of slashes
   // into the directory: /a// becomes /a, and / becomes an empty string.
   char* directory = nullptr;
   File_GetPathName(path, &directory, nullptr);
   return directory;
}

// Puts one slash between the parts: /a/ and //b give /a/b. The root works because it is first
// trimmed to an empty string, so / and b give /b; an empty directory gives the same.
char* File_JoinPath(const char* directory, const char* name)
{
   ASSERT(directory != nullptr && name != nullptr);
   while (*name == '/') {
      name++;
   }
   char* trimmed = File_TrimTrailingSlashes(directory);
   char* joined = Str_SafeAsprintf(nullptr, "%s/%s", trimmed, name);
   free(trimmed);
   return joined;
}

WalkDirContext File_WalkDirectoryOpen(const char* path)
{
   ASSERT(path != nullptr);
   DIR* stream = Posix_OpenDir(path);
   if (stream == nullptr) {
      return nullptr;
   }
   WalkDirContext walk = new WalkDirContextImpl;
   walk->path = Copy(path);
   walk->stream = stream;
   // The table copies its keys, so a returned name stays the caller's to free.
   walk->seen = HashTable_Alloc(kWalkBuckets, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr);
   return walk;
}

// Returns true with the next name, or false both at the end and on an error; errno is 0 at the end
// and tells the two apart. The entries . and .. are left out.
bool File_WalkDirectoryNext(WalkDirContext walk, char** name)
{
   ASSERT(walk != nullptr);
   for (;;) {
      // At the end of the directory readdir leaves errno alone, so it has to be cleared before
      // each call.
      errno = 0;
      struct dirent* entry = readdir(walk->stream);
      if (entry == nullptr) {
         return false;
      }
      const char* raw = entry->d_name;
      if (strcmp(raw, ".") == 0 || strcmp(raw, "..") == 0) {
         continue;
      }
      char* converted = Unicode_ImportBuffer(raw, strlen(raw),
                                             Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT),
                                             true);
      if (converted == nullptr) {
         char* escaped = Unicode_EscapeBuffer(raw, -1, STRING_ENCODING_US_ASCII);
         LogFacility_Warning("%s: file '%s' in directory '%s' cannot be converted to UTF8\n",
                             "File_WalkDirectoryNext", escaped != nullptr ? escaped : "",
                             walk->path);
         free(escaped);
         converted = Copy(kUnconvertibleName);
      }
      // A name seen before is skipped. Unconvertible names share one substitute, so several of
      // them in a directory appear as one.
      if (!HashTable_Add(walk->seen, converted, nullptr)) {
         free(converted);
         continue;
      }
      if (name != nullptr) {
         *name = converted;
      } else {
         free(converted);
      }
      errno = 0;
      return true;
   }
}

void File_WalkDirectoryClose(WalkDirContext walk)
{
   if (walk == nullptr) {
      return;
   }
   int savedErrno = errno;
   closedir(walk->stream);
   HashTable_Release(walk->seen);
   free(walk->path);
   delete walk;
   errno = savedErrno;
}

// Returns the number of names, or -1 with errno set. A null names gives the count alone; otherwise
// the caller frees the array and its strings. An empty directory returns 0 and a null array.
int File_ListDirectory(const char* path, char*** names)
{
   if (names != nullptr) {
      *names = nullptr;
   }
   WalkDirContext walk = File_WalkDirectoryOpen(path);
   if (walk == nullptr) {
      return -1;
   }
   std::vector<char*> found;
   char* name = nullptr;
   while (File_WalkDirectoryNext(walk, &name)) {
      found.push_back(name);
   }
   // The loop stops in the same way at the end and on an error, so errno decides; after an error
   // the names read so far are freed and not returned.
   int walkError = errno;
   File_WalkDirectoryClose(walk);
   if (walkError != 0) {
      for (char* each : found) {
         free(each);
      }
      errno = walkError;
      return -1;
   }
   int count = static_cast<int>(found.size());
   if (names != nullptr && count > 0) {
      char** list = static_cast<char**>(
         Util_MustMalloc(found.size() * sizeof(char*), -1, __FILE__, __LINE__));
      for (size_t index = 0; index < found.size(); index++) {
         list[index] = found[index];
      }
      *names = list;
   } else {
      for (char* each : found) {
         free(each);
      }
   }
   errno = walkError;
   return count;
}
