#pragma once

#include <cstdint>

// Locks a file by name across threads, processes and hosts sharing a file system, through a
// lock directory beside it (the path followed by ".lck") in which every holder and waiter owns
// one member file, ordered by ticket numbers. Shared locks conflict only with exclusive ones.
// On the hypervisor kernel the kernel's own file locks are used instead.

struct FileLockHandle;
struct MsgList;

constexpr uint32_t FILELOCK_WAIT_FOREVER = 0xFFFFFFFF;
constexpr uint32_t FILELOCK_NO_WAIT = 0;

// Null on failure, with the error number stored (EAGAIN when not acquired within the wait
// limit) and, with a message list, a message appended.
FileLockHandle* FileLock_Acquire(const char* path, bool readOnly, uint32_t waitLimitMs,
                                 int* error, MsgList** messages);
// Releases and frees the handle.
bool FileLock_Release(FileLockHandle* handle, int* error, MsgList** messages);

bool FileLockValidExecutionID(const char* executionId);
// "pid-starttime(command)"; a new heap string.
char* FileLockOwnExecutionID();
// Base64 of the machine identity with "/" replaced by "-"; computed once, never freed.
const char* FileLockOwnMachineID();

uint32_t FileSimpleRandom();
// Sleeps at least a random number of milliseconds in [minimum, maximum) (exactly minimum when
// they are equal) and returns it.
uint32_t FileRandomSleep(uint32_t minimumMs, uint32_t maximumMs);
