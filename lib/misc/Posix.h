#pragma once

#include <cstdio>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

// POSIX calls over UTF-8 paths and names. Arguments are converted to the system's encoding; one
// that cannot be converted gives the call's failure value with errno ERANGE. String results are
// UTF-8 heap strings owned by the caller; a system result that is not valid in the system's
// encoding also fails with ERANGE rather than coming back cut short.

int Posix_Open(const char* path, int flags, mode_t mode = 0);
FILE* Posix_Fopen(const char* path, const char* mode);
int Posix_Stat(const char* path, struct stat* buffer);
int Posix_Lstat(const char* path, struct stat* buffer);
int Posix_Chmod(const char* path, mode_t mode);
int Posix_Rename(const char* oldPath, const char* newPath);
// Fails with EEXIST when the new path exists (falls back to a plain rename where the file
// system cannot refuse to replace).
int Posix_RenameNoReplace(const char* oldPath, const char* newPath);
int Posix_Unlink(const char* path);
int Posix_Rmdir(const char* path);
int Posix_Mkdir(const char* path, mode_t mode);
int Posix_Access(const char* path, int mode);
int Posix_EuidAccess(const char* path, int mode);
int Posix_Statfs(const char* path, struct statfs* buffer);
DIR* Posix_OpenDir(const char* path);
char* Posix_RealPath(const char* path);
char* Posix_ReadLink(const char* path);
void* Posix_Dlopen(const char* path, int flags);

// The value of the variable, or null when unset or not convertible. The text belongs to a
// process-wide cache and stays valid until the variable's value has changed twice; repeated
// calls return the same pointer while the value is unchanged.
const char* Posix_Getenv(const char* name);

// One process-wide record, overwritten by the next call (one caller at a time). A conversion
// failure gives null with errno ENOMEM.
struct passwd* Posix_Getpwnam(const char* name);
struct passwd* Posix_Getpwuid(uid_t uid);
// Fills the caller's record; the UTF-8 strings are packed into the buffer. 0, ERANGE when the
// buffer is too small, ENOMEM when a conversion fails, or getpwuid_r's own error.
int Posix_Getpwuid_r(uid_t uid, struct passwd* record, char* buffer, size_t size,
                     struct passwd** result);
void Posix_Endpwent();
