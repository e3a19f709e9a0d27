#pragma once

#include <cstdint>
#include <sys/types.h>

// File and directory utilities over UTF-8 paths. String results are new heap strings owned by
// the caller (release with free). Functions returning an int error number return 0 on success.

struct FileIOHandle;

constexpr int FILE_TYPE_REGULAR = 0;
constexpr int FILE_TYPE_DIRECTORY = 1;
constexpr int FILE_TYPE_BLOCKDEVICE = 2;
constexpr int FILE_TYPE_CHARDEVICE = 3;
constexpr int FILE_TYPE_SYMLINK = 4;
constexpr int FILE_TYPE_UNCERTAIN = 7;

struct FileStatInfo {
   int64_t accessTime;
   int64_t statusChangeTime;
   int64_t modificationTime;
   int64_t size;
   int type;
   mode_t mode;
   uid_t owner;
   gid_t group;
};

struct WalkDirContextImpl;
using WalkDirContext = WalkDirContextImpl*;

// Queries.
bool File_Exists(const char* path);
bool File_IsDirectory(const char* path);
bool File_IsSymLink(const char* path);
bool File_IsFullPath(const char* path);
bool File_Permissions(const char* path, mode_t* mode);
int64_t File_GetModificationTime(const char* path);
bool File_HasKernelLocking(const char* path);
int FileStat(const char* path, FileStatInfo* info);

// Creation and removal.
int FileMkdir(const char* path, mode_t mode);
bool File_CreateDirectoryWithMode(const char* path, mode_t mode);
bool File_CreateDirectory(const char* path);
bool File_CreateDirectoryHierarchyEx(const char* path, mode_t mode, char** topmostCreated);
bool File_CreateDirectoryHierarchy(const char* path, char** topmostCreated);
int FileRmdir(const char* path);
bool File_RemoveEmptyDirectory(const char* path);
int FileRenameRaw(const char* oldPath, const char* newPath);
// With throughLink, a symbolic link's target is removed and the link kept.
int FileUnlinkRaw(const char* path, bool throughLink);
// Removes the name itself (a symbolic link, not its target); the result is also left in errno.
int File_Unlink(const char* path);
int File_UnlinkIfExists(const char* path);
bool FileDeleteDirectoryTree(const char* path, bool contentsOnly);
bool File_DeleteDirectoryTree(const char* path);
bool File_SetFilePermissions(const char* path, mode_t mode);

// Copying, moving, replacing; messages go to the calling thread's message list.
bool File_CopyFromFdToFd(FileIOHandle* source, FileIOHandle* destination);
bool File_CopyFromFdToName(FileIOHandle* source, const char* destination, bool overwrite);
bool File_Copy(const char* source, const char* destination, bool overwrite);
bool File_Move(const char* oldPath, const char* newPath, bool* byRename);
bool File_Replace(const char* oldPath, const char* newPath);

// Paths and places.
char* File_Cwd(const char* drive);
char* File_FullPath(const char* path);
int64_t File_GetFreeSpace(const char* path, bool doNotAscend);
int64_t File_GetCapacity(const char* path);
void File_SplitName(const char* path, char** volume, char** directory, char** base);
void File_GetPathName(const char* path, char** directory, char** base);
char* File_TrimTrailingSlashes(const char* path);
char* File_JoinPath(const char* directory, const char* name);

// Directory walks. Names come back once each, in no particular order.
WalkDirContext File_WalkDirectoryOpen(const char* path);
bool File_WalkDirectoryNext(WalkDirContext walk, char** name);
void File_WalkDirectoryClose(WalkDirContext walk);
// The number of names, or -1; the list (when asked for) is null when there are none.
int File_ListDirectory(const char* path, char*** names);
