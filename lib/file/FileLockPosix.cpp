/*
 * Hands out and takes back file locks, and supplies the identity, time and chance that the
 * portable protocol relies on. A request first has its path normalised, then goes either to a
 * kernel-locked open or to FileLockIntrinsicPortable; both yield the same handle type, whose
 * portable flag tells release how to undo it. Process identity is text made of pid, start time and
 * command, which is parsed back and compared with the live process to tell whether a lock's owner
 * still runs. The hooks pointer, the random state and the machine id are shared by the whole
 * process.
 */
#include "lib/file/FileLock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "lib/err/Err.h"
#include "lib/file/File.h"
#include "lib/file/FileIO.h"
#include "lib/file/FileLockInt.h"
#include "lib/lock/MXUser.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/Base64.h"
#include "lib/misc/Hostinfo.h"
#include "lib/misc/MsgList.h"
#include "lib/misc/Posix.h"
#include "lib/misc/Random.h"
#include "lib/misc/SleepAtLeast.h"
#include "lib/user/Util.h"

namespace {

constexpr size_t kMaxCommandLength = 64;  // with its parentheses

char implicitReadMarker[] = "(implicit read lock)";

// Only the pointer is kept, so the hooks object must outlive its installation.
std::atomic<const FileLockHooks*> activeHooks{nullptr};
std::atomic<MXUserExclLock*> randomLock{nullptr};
// Guarded by randomLock and seeded on first use.
RandomQuickState* randomState = nullptr;
std::atomic<char*> ownMachineId{nullptr};

void ReportFailure(int error, int* errorOut, MsgList** messages)
{
   if (errorOut != nullptr) {
      *errorOut = error;
   }
   if (messages != nullptr) {
      MsgList_Append(messages,
                     MSG_MAGIC "(msg.fileLock.posix)A file locking error (%d) has occurred: %s.",
                     error, Err_ErrnoText(error));
   }
}

FileLockHandle* NewHandle(const char* path, bool portable)
{
   FileLockHandle* handle = new FileLockHandle;
   handle->signature = FILELOCK_SIGNATURE;
   handle->portable = portable;
   handle->path = Util_MustStrdup(path, -1, __FILE__, __LINE__);
   handle->memberPath = nullptr;
   return handle;
}

// Also serves a handle whose open failed, where memberPath is still null. The implicit-read marker
// is a static array, so it must not reach free().
void FreeHandle(FileLockHandle* handle)
{
   handle->signature = 0;
   free(handle->path);
   if (handle->memberPath != FILELOCK_IMPLICIT_READ) {
      free(handle->memberPath);
   }
   delete handle;
}

FileLockHandle* AcquireKernelLock(const char* path, bool exclusive, int* error)
{
   FileLockHandle* handle = NewHandle(path, false);
   std::string lockFile = std::string(path) + ".lck";
   uint32_t access = (exclusive ? FILEIO_OPEN_ACCESS_WRITE : FILEIO_OPEN_ACCESS_READ) |
                     FILEIO_OPEN_LOCK_KERNEL;
   int result = FileIO_OpenWithMode(&handle->kernelHandle, lockFile.c_str(), access,
                                    FILEIO_OPEN_CREATE, 0600);
   if (result != FILEIO_SUCCESS) {
      *error = errno;
      // errno has to be read before this call, since freeing memory may change it.
      FreeHandle(handle);
      return nullptr;
   }
   *error = 0;
   return handle;
}

// Frees the handle whether or not the removal worked, so a caller that gets an error must not
// release it again.
int UnlockIntrinsic(FileLockHandle* handle)
{
   VERIFY(handle->signature == FILELOCK_SIGNATURE);
   int error = 0;
   if (handle->portable) {
      if (handle->memberPath != FILELOCK_IMPLICIT_READ) {
         // The member goes first: rmdir succeeds only on an empty directory, so the last member to
         // leave takes the directory away.
         error = File_UnlinkIfExists(handle->memberPath);
         if (error != 0) {
            LogFacility_Log("FILE: %s failed for '%s': %s\n", "FileUnlockIntrinsic",
                            handle->memberPath, Err_ErrnoText(error));
         }
         std::string lockDirectory = std::string(handle->path) + ".lck";
         Posix_Rmdir(lockDirectory.c_str());  // fails harmlessly while other members remain
      }
   } else {
      int result = FileIO_CloseAndRemove(&handle->kernelHandle);
      // EBUSY and ENOENT do not count as failures: the lock file is in use elsewhere or already
      // gone.
      if (result != FILEIO_SUCCESS && errno != EBUSY && errno != ENOENT) {
         error = errno;
         LogFacility_Log("FILE: %s failed for advisory lock '%s': %s\n", "FileUnlockIntrinsic",
                         handle->path, Err_ErrnoText(error));
      }
   }
   FreeHandle(handle);
   return error;
}

uint32_t SystemRandom()
{
   MXUserExclLock* lock =
      MXUser_ExclLockOnce(&randomLock, "fileSimpleRandomLock", RANK_fileSimpleRandomLock);
   MXUser_AcquireExclLock(lock);
   if (randomState == nullptr) {
      randomState = Random_QuickSeed(static_cast<uint32_t>(getpid()));
   }
   uint32_t value = Random_Quick(randomState);
   MXUser_ReleaseExclLock(lock);
   return value;
}

// The command name in its parentheses, blanks replaced, cut to 64 characters ending in ")".
std::string CommandPart(const std::string& command)
{
   std::string part = "(" + command + ")";
   for (char& character : part) {
      if (character == ' ') {
         character = '_';
      }
   }
   // A command of 70 characters makes 72 with its parentheses; the first 63 are kept and a ")" is
   // added, giving 64.
   if (part.size() > kMaxCommandLength) {
      part = part.substr(0, kMaxCommandLength - 1) + ")";
   }
   return part;
}

} // namespace

char* const FILELOCK_IMPLICIT_READ = implicitReadMarker;

void FileLockSetHooks(const FileLockHooks* hooks)
{
   activeHooks.store(hooks);
}

uint64_t FileLockNowMs()
{
   const FileLockHooks* hooks = activeHooks.load();
   if (hooks != nullptr && hooks->nowMs != nullptr) {
      return hooks->nowMs();
   }
   return Hostinfo_MonotonicNanos() / 1000000;
}

uint32_t FileSimpleRandom()
{
   const FileLockHooks* hooks = activeHooks.load();
   if (hooks != nullptr && hooks->random != nullptr) {
      return hooks->random();
   }
   return SystemRandom();
}

uint32_t FileRandomSleep(uint32_t minimumMs, uint32_t maximumMs)
{
   // A maximum below the minimum would wrap the unsigned subtraction below into a huge span.
   VERIFY(maximumMs >= minimumMs);
   uint32_t ms = minimumMs;
   if (maximumMs != minimumMs) {
      // Scales the number to a fraction of the span: 2147483648 gives 0.5, so a range of 50 to 100
      // sleeps 75 ms.
      float fraction = static_cast<float>(FileSimpleRandom()) * (1.0f / 4294967296.0f);
      ms = minimumMs + static_cast<uint32_t>(fraction * static_cast<float>(maximumMs - minimumMs));
   }
   const FileLockHooks* hooks = activeHooks.load();
   if (hooks != nullptr && hooks->sleepMs != nullptr) {
      hooks->sleepMs(ms);
   } else {
      // Takes microseconds; widening before the multiplication keeps waits beyond 4294967 ms from
      // overflowing 32 bits.
      Util_SleepAtLeast(static_cast<uint64_t>(ms) * 1000);
   }
   return ms;
}

std::string FileLockDirChecksum(const std::string& lockDirectory)
{
   uint32_t hash = 5381;
   // Bytes are taken as unsigned so that names beyond ASCII hash alike whatever the signedness of
   // char. The hash wraps modulo 2^32; "a" gives 5381 * 33 + 97 = 177670.
   for (unsigned char byte : lockDirectory) {
      hash = hash * 33 + byte;
   }
   return std::to_string(hash);
}

bool FileLockParseExecutionID(const char* executionId, uint32_t* pid, uint64_t* startTime)
{
   unsigned int parsedPid = 0;
   unsigned long parsedStart = 0;
   // Text after the numbers is ignored, so "1234-500(vi)" gives pid 1234 and start time 500.
   if (sscanf(executionId, "%u-%lu", &parsedPid, &parsedStart) == 2) {
      *pid = parsedPid;
      *startTime = parsedStart;
      return true;
   }
   int barePid = 0;
   if (sscanf(executionId, "%d", &barePid) != 1 || barePid < 0) {
      return false;
   }
   *pid = static_cast<uint32_t>(barePid);
   *startTime = 0;
   return true;
}

std::string FileLockDescribeProcess(int pid)
{
   if (Hostinfo_ProcessState(pid) == HOSTINFO_PROCESS_GONE) {
      return std::string();
   }
   // Used when the process exists but its stat line cannot be read. Start time 0 means unknown,
   // and FileLockValidExecutionID then goes by the pid alone.
   std::string fallback = std::to_string(pid) + "-0";
   std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
   FILE* stream = fopen(statPath.c_str(), "r");
   if (stream == nullptr) {
      return fallback;
   }
   char line[1024];
   bool read = fgets(line, sizeof line, stream) != nullptr;
   fclose(stream);
   if (!read) {
      return fallback;
   }
   char* open = strchr(line, '(');
   // The command may itself hold blanks and parentheses, so it runs from the first "(" to the last
   // ")", and fields are counted only after that.
   char* close = strrchr(line, ')');
   if (open == nullptr || close == nullptr || close < open) {
      return fallback;
   }
   int statPid = 0;
   if (sscanf(line, "%d", &statPid) != 1) {
      return fallback;
   }
   std::string command(open + 1, static_cast<size_t>(close - open - 1));
   // Field 22 is the 20th after the command's closing parenthesis.
   char* cursor = close + 1;
   unsigned long long startTime = 0;
   for (int field = 3; field <= 22; field++) {
      while (*cursor == ' ') {
         cursor++;
      }
      if (*cursor == '\0') {
         return fallback;
      }
      if (field == 22 && sscanf(cursor, "%llu", &startTime) != 1) {
         return fallback;
      }
      cursor = strchrnul(cursor, ' ');
   }
   return std::to_string(statPid) + "-" + std::to_string(startTime) + CommandPart(command);
}

char* FileLockOwnExecutionID()
{
   std::string id = FileLockDescribeProcess(getpid());
   VERIFY(!id.empty());
   return Util_MustStrdup(id.c_str(), -1, __FILE__, __LINE__);
}

const char* FileLockOwnMachineID()
{
   char* cached = ownMachineId.load();
   if (cached != nullptr) {
      return cached;
   }
   uint32_t hostNameHash = 0;
   uint64_t hardwareId = 0;
   Hostinfo_MachineID(&hostNameHash, &hardwareId);
   // Packing the 4 and 8 bytes without padding gives 12 bytes, which encode to 16 Base64
   // characters.
   uint8_t raw[12];
   memcpy(raw, &hostNameHash, sizeof hostNameHash);
   memcpy(raw + sizeof hostNameHash, &hardwareId, sizeof hardwareId);
   char encoded[32];
   VERIFY(Base64_Encode(raw, sizeof raw, encoded, sizeof encoded, nullptr));
   for (char* cursor = encoded; *cursor != '\0'; cursor++) {
      if (*cursor == '/') {
         *cursor = '-';
      }
   }
   char* fresh = Util_MustStrdup(encoded, -1, __FILE__, __LINE__);
   char* expected = nullptr;
   // Two threads may both compute the id. The loser frees its copy and returns the winner's, which
   // the failed exchange left in expected, so all callers share one string.
   if (!ownMachineId.compare_exchange_strong(expected, fresh)) {
      free(fresh);
      return expected;
   }
   return fresh;
}

// Doubt counts as valid, because a wrong "invalid" gets a live lock deleted. "1234-500(vi)"
// becomes invalid once pid 1234 is gone or belongs to a process with start time 900.
bool FileLockValidExecutionID(const char* executionId)
{
   uint32_t pid = 0;
   uint64_t storedStart = 0;
   if (!FileLockParseExecutionID(executionId, &pid, &storedStart)) {
      LogFacility_Warning("FILE: %s parse error on '%s'. Assuming valid.\n",
                          "FileLockValidExecutionID", executionId);
      return true;
   }
   std::string current = FileLockDescribeProcess(static_cast<int>(pid));
   if (current.empty()) {
      return false;
   }
   if (storedStart == 0) {
      return true;
   }
   uint32_t currentPid = 0;
   uint64_t currentStart = 0;
   if (!FileLockParseExecutionID(current.c_str(), &currentPid, &currentStart)) {
      return true;
   }
   return currentStart == 0 || currentStart == storedStart;
}

std::string FileLockNormalisePath(const char* path)
{
   char* directory = nullptr;
   char* base = nullptr;
   File_GetPathName(path, &directory, &base);
   std::string result;
   // With an empty directory part, base name "a" becomes "/a" for a path starting with "/" and
   // "./a" otherwise.
   if (directory[0] == '\0') {
      result = std::string(path[0] == '/' ? "/" : "./") + base;
   } else {
      char* full = File_FullPath(directory);
      if (full != nullptr) {
         char* joined = File_JoinPath(full, base);
         result = joined;
         free(joined);
         free(full);
      }
   }
   free(directory);
   free(base);
   return result;
}

const char* FileLockMemberPath(const FileLockHandle* handle)
{
   if (!handle->portable || handle->memberPath == FILELOCK_IMPLICIT_READ) {
      return nullptr;
   }
   return handle->memberPath;
}

FileLockHandle* FileLock_Acquire(const char* path, bool readOnly, uint32_t waitLimitMs,
                                 int* error, MsgList** messages)
{
   ASSERT(path != nullptr);
   std::string normalised = FileLockNormalisePath(path);
   if (normalised.empty()) {
      ReportFailure(EINVAL, error, messages);
      return nullptr;
   }
   int result = 0;
   FileLockHandle* handle =
      Hostinfo_IsHypervisorKernel()
         ? AcquireKernelLock(normalised.c_str(), !readOnly, &result)
         : FileLockIntrinsicPortable(normalised.c_str(), !readOnly, waitLimitMs, &result);
   if (handle != nullptr) {
      if (error != nullptr) {
         *error = 0;
      }
      return handle;
   }
   // A null handle with result 0 is the portable protocol's time-out.
   ReportFailure(result == 0 ? EAGAIN : result, error, messages);
   return nullptr;
}

bool FileLock_Release(FileLockHandle* handle, int* error, MsgList** messages)
{
   ASSERT(handle != nullptr);
   int result = UnlockIntrinsic(handle);
   if (result != 0) {
      ReportFailure(result, error, messages);
      return false;
   }
   if (error != nullptr) {
      *error = 0;
   }
   return true;
}
