#pragma once

#include <cstdint>

#include "lib/lock/MXRecLock.h"

// Internal to lib/lock: the header that comes first in every MXUser lock, and the checks and
// per-thread tracking both lock kinds share.

constexpr uint32_t MXUSER_TYPE_REC = 2;
constexpr uint32_t MXUSER_TYPE_EXCL = 4;

struct MXUserHeader {
   char* name;
   uint32_t signature;   // kind in the top 4 bits, process salt below
   uint32_t rank;        // 0: unranked
   void (*dumpFunc)(MXUserHeader* header);
   void (*statsFunc)(MXUserHeader* header);  // always null: statistics are off
   uint64_t serialNumber;  // 0 marks a damaged lock
   bool badHeader;         // a damage has been reported
};

uint32_t MXUserSignatureFor(uint32_t kind);
uint64_t MXUserAllocSerialNumber();
// The caller's name copied, or the prefix ("X-" or "R-") and the lock's address.
char* MXUserNameFor(const char* name, const char* prefix, const void* lock);

void MXUserValidateHeader(MXUserHeader* header, uint32_t kind);
// Dumps the lock, then panics with the message.
[[noreturn]] void MXUserFailLock(MXUserHeader* header, const char* format, ...)
   __attribute__((format(printf, 2, 3)));

void MXUserAcquisitionTracking(MXUserHeader* header);
void MXUserReleaseTracking(MXUserHeader* header);

// The dump lines shared by both kinds.
void MXUserDumpHeaderLines(const MXUserHeader* header);
void MXUserDumpOwnerLines(const MXRecLock* lock);
