#pragma once

#include <cstddef>
#include <cstdint>

// The compact backtrace: return addresses as module-relative offsets in a small little-endian
// record, written as one base64 line "[context]...[/context]" so that a report can be symbolised
// later, off the machine, against the exact modules.

constexpr size_t BACKTRACE_RECORD_SIZE = 640;
constexpr size_t BACKTRACE_COMPACT_MIN_OUTPUT = 1024;
constexpr int BACKTRACE_MAX_RECORDED_FRAMES = 64;
constexpr int BACKTRACE_MAX_MODULES = 64;
constexpr uint32_t BACKTRACE_RECORD_MAGIC = 0x01BBAACC;
constexpr uint16_t BACKTRACE_RECORD_FORMAT = 673;
// Offset of the frame count in the header.
constexpr size_t BACKTRACE_RECORD_COUNT_OFFSET = 14;

// The record being built and the modules it has named so far.
struct BacktraceRecord {
   uint8_t bytes[BACKTRACE_RECORD_SIZE];
   size_t used;
   int moduleCount;
   uintptr_t moduleLoadAddresses[BACKTRACE_MAX_MODULES];
};

// Maps a code address to its module's load address and file name (and optionally its symbol);
// false when the address is in no known module.
using BacktraceResolver = bool (*)(const void* address, uintptr_t* loadAddress,
                                   const char** fileName, uintptr_t* symbolAddress,
                                   const char** symbolName);

// Null restores the default, Util_AddressInfo.
void Backtrace_SetResolver(BacktraceResolver resolver);

// Appends one frame entry, and the module's base name at its first appearance. False when the
// whole entry did not fit into the record (or a 65th module appears): the parts that fitted
// stay, and the header's frame count is not corrected.
bool SerializeFrame(BacktraceRecord* record, const char* moduleFileName, uintptr_t loadAddress,
                    uint64_t offset);

// "[context]<base64 record>[/context]" with at most 64 frames and the caller's text; false,
// without writing, when the output is smaller than 1024 bytes. Allocates nothing.
bool Backtrace_ToCompactText(int frameCount, const uintptr_t* returnAddresses, char* output,
                             size_t outputSize, const char* text);
