#pragma once

#include <cstdint>
#include <string>

#include "lib/file/FileIO.h"

// Internals of the lock files, open to tests.

constexpr uint32_t FILELOCK_SIGNATURE = 0x4B434C46;  // "FLCK"

struct FileLockHandle {
   uint32_t signature;
   bool portable;
   char* path;
   char* memberPath;          // portable: the owned member file, or the implicit-read marker
   FileIOHandle kernelHandle;  // kernel: the open path followed by ".lck"
};

// Stands for a shared lock granted without any file; never a real path.
extern char* const FILELOCK_IMPLICIT_READ;

// Replaceable time and chance, so that tests of long waits run at once. Any member may be null.
struct FileLockHooks {
   uint64_t (*nowMs)();               // the monotonic clock in milliseconds
   void (*sleepMs)(uint32_t ms);      // sleeps at least that long
   uint32_t (*random)();              // the next random number
};
// Null restores the system's clock, sleep and generator.
void FileLockSetHooks(const FileLockHooks* hooks);
uint64_t FileLockNowMs();

// The lock directory's location checksum: djb2 of the path, as "%u".
std::string FileLockDirChecksum(const std::string& lockDirectory);
bool FileLockIsMemberName(const char* name);
// "%u-%lu" or a bare "%d" (start time 0); false when neither parses or the pid is negative.
bool FileLockParseExecutionID(const char* executionId, uint32_t* pid, uint64_t* startTime);
// The execution id of a process; empty when it does not exist.
std::string FileLockDescribeProcess(int pid);
// The directory part made absolute and joined with the base name; empty on failure.
std::string FileLockNormalisePath(const char* path);
// The member file of a portable handle (null for a kernel lock or an implicit shared lock).
const char* FileLockMemberPath(const FileLockHandle* handle);

// The portable protocol (as on any kernel other than the hypervisor's); null with the error
// number (0 for a time-out) otherwise.
FileLockHandle* FileLockIntrinsicPortable(const char* normalisedPath, bool exclusive,
                                          uint32_t waitLimitMs, int* error);
