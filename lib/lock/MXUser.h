#pragma once

#include <atomic>
#include <cstdint>

// The C library's named locks, exclusive or recursive, each with a rank. A thread may take a
// ranked lock only while every ranked lock it holds has a lower rank (rank 0: unranked, exempt).
// Every misuse (rank violation, foreign or unmatched release, destroying a held lock, a damaged
// lock) describes the lock and ends the process through Panic.

struct MXUserExclLock;
struct MXUserRecLock;

// Ranks of the library's own locks.
constexpr uint32_t RANK_logLock = 0xff000002;
constexpr uint32_t RANK_fileSimpleRandomLock = 0xff000000;
constexpr uint32_t RANK_msgLock = 0xfeffffff;
constexpr uint32_t RANK_preferenceLock = 0xf0007100;
constexpr uint32_t RANK_getSafeTmpDirLock = 0xf0007086;
constexpr uint32_t RANK_sslStateLock = 0xf0007085;
constexpr uint32_t RANK_UNRANKED = 0;

// A null name gives "X-<address>".
MXUserExclLock* MXUser_CreateExclLock(const char* name, uint32_t rank);
void MXUser_DestroyExclLock(MXUserExclLock* lock);
void MXUser_AcquireExclLock(MXUserExclLock* lock);
void MXUser_ReleaseExclLock(MXUserExclLock* lock);

// A null name gives "R-<address>". Nests up to 16 levels on the owning thread.
MXUserRecLock* MXUser_CreateRecLock(const char* name, uint32_t rank);
void MXUser_DestroyRecLock(MXUserRecLock* lock);
void MXUser_AcquireRecLock(MXUserRecLock* lock);
void MXUser_ReleaseRecLock(MXUserRecLock* lock);
bool MXUser_RecLockHeldHere(MXUserRecLock* lock);

// The lock in the storage word, created there by the first caller; never destroyed.
MXUserExclLock* MXUser_ExclLockOnce(std::atomic<MXUserExclLock*>* storage, const char* name,
                                    uint32_t rank);
MXUserRecLock* MXUser_RecLockOnce(std::atomic<MXUserRecLock*>* storage, const char* name,
                                  uint32_t rank);

// Set by the panic path (and after repeated lock failures): rank checks stop for good.
void MXUser_SetInPanic();
bool MXUser_Panicking();
