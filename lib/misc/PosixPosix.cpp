#include "lib/misc/Posix.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/misc/Assert.h"
#include "lib/misc/HashTable.h"
#include "lib/unicode/Unicode.h"
#include "lib/unicode/UnicodeTypes.h"
#include "lib/user/Util.h"

namespace {

constexpr size_t kRealPathSize = 4096;
constexpr size_t kReadLinkInitialSize = 2048;
constexpr size_t kReadLinkGrowth = 1024;

StringEncoding CurrentEncoding()
{
   return Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT);
}

// A converted argument, freed with errno preserved.
class NativePath {
public:
   explicit NativePath(const char* path) { valid_ = Unicode_ToCurrentOrErange(path, &native_); }
   ~NativePath()
   {
      int savedErrno = errno;
      free(native_);
      errno = savedErrno;
   }
   NativePath(const NativePath&) = delete;
   NativePath& operator=(const NativePath&) = delete;

   bool Valid() const { return valid_; }
   const char* Get() const { return native_; }

private:
   char* native_ = nullptr;
   bool valid_ = false;
};

// Paths the system hands back are imported strictly: a lenient import would stop at the first
// invalid sequence and return a shorter, different path as if it were the real one.
char* ImportSystemPath(const char* bytes, size_t length)
{
   char* result = Unicode_ImportBuffer(bytes, length, CurrentEncoding(), true);
   if (result == nullptr) {
      errno = ERANGE;
   }
   return result;
}

template <typename Call>
int WithPath(const char* path, Call call)
{
   NativePath native(path);
   if (!native.Valid()) {
      return -1;
   }
   return call(native.Get());
}

template <typename Call>
int WithTwoPaths(const char* first, const char* second, Call call)
{
   NativePath nativeFirst(first);
   if (!nativeFirst.Valid()) {
      return -1;
   }
   NativePath nativeSecond(second);
   if (!nativeSecond.Valid()) {
      return -1;
   }
   return call(nativeFirst.Get(), nativeSecond.Get());
}

// The value cache of the environment: the current text and the one it replaced.
struct EnvEntry {
   std::atomic<char*> current{nullptr};
   std::atomic<char*> previous{nullptr};
};

std::atomic<HashTable*> envTable{nullptr};

// A string of the system's record, imported; false when it cannot be.
bool ImportField(const char* field, char** out)
{
   *out = nullptr;
   if (field == nullptr) {
      return true;
   }
   *out = Unicode_ImportBuffer(field, strlen(field), CurrentEncoding(), true);
   return *out != nullptr;
}

struct passwd staticRecord;

void FreeStaticRecordStrings()
{
   free(staticRecord.pw_name);
   free(staticRecord.pw_passwd);
   free(staticRecord.pw_gecos);
   free(staticRecord.pw_dir);
   free(staticRecord.pw_shell);
   memset(&staticRecord, 0, sizeof staticRecord);
}

struct passwd* CopyToStaticRecord(const struct passwd* system)
{
   FreeStaticRecordStrings();
   if (system == nullptr) {
      return nullptr;
   }
   if (!ImportField(system->pw_name, &staticRecord.pw_name) ||
       !ImportField(system->pw_passwd, &staticRecord.pw_passwd) ||
       !ImportField(system->pw_gecos, &staticRecord.pw_gecos) ||
       !ImportField(system->pw_dir, &staticRecord.pw_dir) ||
       !ImportField(system->pw_shell, &staticRecord.pw_shell)) {
      FreeStaticRecordStrings();
      errno = ENOMEM;
      return nullptr;
   }
   staticRecord.pw_uid = system->pw_uid;
   staticRecord.pw_gid = system->pw_gid;
   return &staticRecord;
}

// Packs the strings one after another into the caller's buffer.
class Packer {
public:
   Packer(char* buffer, size_t size) : cursor_(buffer), left_(size) {}

   int Pack(const char* field, char** out)
   {
      char* imported = nullptr;
      if (!ImportField(field, &imported)) {
         return ENOMEM;
      }
      if (imported == nullptr) {
         *out = nullptr;
         return 0;
      }
      size_t length = strlen(imported) + 1;
      if (length > left_) {
         free(imported);
         return ERANGE;
      }
      memcpy(cursor_, imported, length);
      free(imported);
      *out = cursor_;
      cursor_ += length;
      left_ -= length;
      return 0;
   }

private:
   char* cursor_;
   size_t left_;
};

} // namespace

int Posix_Open(const char* path, int flags, mode_t mode)
{
   return WithPath(path, [&](const char* native) {
      return (flags & O_CREAT) != 0 ? open(native, flags, mode) : open(native, flags);
   });
}

FILE* Posix_Fopen(const char* path, const char* mode)
{
   ASSERT(mode != nullptr);
   NativePath native(path);
   if (!native.Valid()) {
      return nullptr;
   }
   return fopen(native.Get(), mode);
}

int Posix_Stat(const char* path, struct stat* buffer)
{
   return WithPath(path, [&](const char* native) { return stat(native, buffer); });
}

int Posix_Lstat(const char* path, struct stat* buffer)
{
   return WithPath(path, [&](const char* native) { return lstat(native, buffer); });
}

int Posix_Chmod(const char* path, mode_t mode)
{
   return WithPath(path, [&](const char* native) { return chmod(native, mode); });
}

int Posix_Rename(const char* oldPath, const char* newPath)
{
   return WithTwoPaths(oldPath, newPath,
                       [](const char* from, const char* to) { return rename(from, to); });
}

int Posix_RenameNoReplace(const char* oldPath, const char* newPath)
{
   return WithTwoPaths(oldPath, newPath, [](const char* from, const char* to) {
      int result = renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
      if (result == 0 || (errno != EINVAL && errno != ENOSYS)) {
         return result;
      }
      // A plain rename still refuses a non-empty directory; it replaces only an empty one.
      return rename(from, to);
   });
}

int Posix_Unlink(const char* path)
{
   return WithPath(path, [](const char* native) { return unlink(native); });
}

int Posix_Rmdir(const char* path)
{
   return WithPath(path, [](const char* native) { return rmdir(native); });
}

int Posix_Mkdir(const char* path, mode_t mode)
{
   return WithPath(path, [&](const char* native) { return mkdir(native, mode); });
}

int Posix_Access(const char* path, int mode)
{
   return WithPath(path, [&](const char* native) { return access(native, mode); });
}

int Posix_EuidAccess(const char* path, int mode)
{
   return WithPath(path, [&](const char* native) { return euidaccess(native, mode); });
}

int Posix_Statfs(const char* path, struct statfs* buffer)
{
   return WithPath(path, [&](const char* native) { return statfs(native, buffer); });
}

DIR* Posix_OpenDir(const char* path)
{
   NativePath native(path);
   if (!native.Valid()) {
      return nullptr;
   }
   return opendir(native.Get());
}

char* Posix_RealPath(const char* path)
{
   NativePath native(path);
   if (!native.Valid()) {
      return nullptr;
   }
   char resolved[kRealPathSize];
   if (realpath(native.Get(), resolved) == nullptr) {
      return nullptr;
   }
   return ImportSystemPath(resolved, strlen(resolved));
}

char* Posix_ReadLink(const char* path)
{
   NativePath native(path);
   if (!native.Valid()) {
      return nullptr;
   }
   for (size_t size = kReadLinkInitialSize;; size += kReadLinkGrowth) {
      char* buffer = static_cast<char*>(Util_MustMalloc(size, -1, __FILE__, __LINE__));
      ssize_t length = readlink(native.Get(), buffer, size);
      if (length == -1) {
         int savedErrno = errno;
         free(buffer);
         errno = savedErrno;
         return nullptr;
      }
      if (static_cast<size_t>(length) < size) {
         char* result = ImportSystemPath(buffer, static_cast<size_t>(length));
         int savedErrno = errno;
         free(buffer);
         errno = savedErrno;
         return result;
      }
      free(buffer);
   }
}

void* Posix_Dlopen(const char* path, int flags)
{
   NativePath native(path);
   if (!native.Valid()) {
      return nullptr;
   }
   return dlopen(native.Get(), flags);
}

const char* Posix_Getenv(const char* name)
{
   NativePath nativeName(name);
   if (!nativeName.Valid()) {
      return nullptr;
   }
   const char* raw = getenv(nativeName.Get());
   if (raw == nullptr) {
      return nullptr;
   }
   char* value = Unicode_ImportBuffer(raw, strlen(raw), CurrentEncoding(), true);
   if (value == nullptr) {
      return nullptr;
   }
   HashTable* table =
      HashTable_CreateShared(&envTable, 128, HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY,
                             nullptr);
   EnvEntry* fresh = new EnvEntry();
   EnvEntry* entry = static_cast<EnvEntry*>(HashTable_FindOrAdd(table, name, fresh));
   if (entry != fresh) {
      delete fresh;
   }
   for (;;) {
      char* current = entry->current.load();
      if (current != nullptr && strcmp(current, value) == 0) {
         free(value);
         return current;
      }
      if (entry->current.compare_exchange_weak(current, value)) {
         free(entry->previous.exchange(current));
         return value;
      }
   }
}

struct passwd* Posix_Getpwnam(const char* name)
{
   NativePath native(name);
   if (!native.Valid()) {
      return nullptr;
   }
   return CopyToStaticRecord(getpwnam(native.Get()));
}

struct passwd* Posix_Getpwuid(uid_t uid)
{
   return CopyToStaticRecord(getpwuid(uid));
}

int Posix_Getpwuid_r(uid_t uid, struct passwd* record, char* buffer, size_t size,
                     struct passwd** result)
{
   ASSERT(record != nullptr && result != nullptr);
   *result = nullptr;
   // The system's strings need a buffer of their own: the caller's receives the converted ones.
   char* scratch = static_cast<char*>(Util_MustMalloc(size > 0 ? size : 1, -1, __FILE__, __LINE__));
   struct passwd system;
   struct passwd* found = nullptr;
   int error = getpwuid_r(uid, &system, scratch, size, &found);
   if (error != 0 || found == nullptr) {
      free(scratch);
      return error;
   }
   Packer packer(buffer, size);
   error = packer.Pack(system.pw_name, &record->pw_name);
   if (error == 0) {
      error = packer.Pack(system.pw_passwd, &record->pw_passwd);
   }
   if (error == 0) {
      error = packer.Pack(system.pw_gecos, &record->pw_gecos);
   }
   if (error == 0) {
      error = packer.Pack(system.pw_dir, &record->pw_dir);
   }
   if (error == 0) {
      error = packer.Pack(system.pw_shell, &record->pw_shell);
   }
   free(scratch);
   if (error != 0) {
      return error;
   }
   record->pw_uid = system.pw_uid;
   record->pw_gid = system.pw_gid;
   *result = record;
   return 0;
}

void Posix_Endpwent()
{
   endpwent();
}
