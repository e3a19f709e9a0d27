#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// The protected-list file of a datastore: a header block and one record
// block per slot, 1024 bytes each, little-endian, word-sum checksums. A
// record holds one protection entry; message 20 carries the same entries.
//
// The file operations run on the I/O queues only, through ClusterFileIO,
// without a named mutex held; each answers 0 or an errno value.
namespace ProtectedList {

constexpr uint32_t kMagic = 0xBAFD1949;
constexpr uint32_t kFormatVersion = 30;
constexpr size_t kBlockSize = 1024;
constexpr size_t kHeaderUsedSize = 24;
constexpr uint32_t kRecordSize = 872;
constexpr size_t kEntrySize = 856;
constexpr int32_t kMaxPathLength = 512;
constexpr int32_t kMaxIdLength = 128;
constexpr const char* kFileName = "protectedlist";

using VmProtectionState = ClusterDatastore::VmProtectionState;

// Header block offsets.
constexpr size_t kHeaderMagicOffset = 0;
constexpr size_t kHeaderFormatOffset = 4;
constexpr size_t kHeaderVersionOffset = 8;
constexpr size_t kHeaderChecksumOffset = 16;
constexpr size_t kHeaderCountOffset = 20;

// Record block offsets.
constexpr size_t kRecordMagicOffset = 0;
constexpr size_t kRecordSizeOffset = 4;
constexpr size_t kRecordInUseOffset = 8;
constexpr size_t kRecordChecksumOffset = 12;
constexpr size_t kRecordEntryOffset = 16;

// The sum modulo 2^32 of the little-endian words of data[0, length), the
// four bytes at checksumOffset taken as 0; a tail of 1 to 3 bytes is added
// byte by byte.
uint32_t ComputeChecksum(const uint8_t* data, size_t length, size_t checksumOffset);

// Writes the entry of cfgPath and state into data[0, kEntrySize). False, and
// nothing written, when length < kEntrySize or a string is longer than its
// area (512 for the path, 128 for vmFdId and the preferred host).
bool EncodeEntry(const std::string& cfgPath, const VmProtectionState& state, uint8_t* data, size_t length);

// Reads the entry at data[0, kEntrySize). False when length < kEntrySize,
// the path length is outside 0..512, or the vmFdId or preferred-host length
// outside 0..128. An empty cfgPath is a free slot. The strings are set when
// not empty; version and isProtected are the caller's.
bool DecodeEntry(const uint8_t* data, size_t length, std::string& cfgPath, VmProtectionState& state);

// A whole header block of kBlockSize bytes with its checksum.
void EncodeHeader(int64_t version, int32_t count, uint8_t* block);

// A whole record block of kBlockSize bytes with its checksum: in use with the
// entry of cfgPath and state, or, for a null state, a free slot (entry zero).
// False as EncodeEntry.
bool EncodeRecordBlock(const std::string& cfgPath, const VmProtectionState* state, uint8_t* block);

// Creates path + "_" host-locked (mode 0666) with an empty header, synced,
// closes it, renames it to path and syncs the directory. The result is the
// open, write, close, rename or directory sync error.
int CreateProtectedListFile(const std::string& path);

// Nothing when version equals storedVersion (0). Otherwise stores version and
// writes the header with count slots at offset 0. A failure is logged as the
// datastore being released (the caller sets its releasing flag) and returned.
int WriteProtectedListHeader(ClusterFileIO::File& file, int64_t& storedVersion, int64_t version, int32_t count,
                             const std::string& datastorePath);

// The block of slot at (slot + 1) * kBlockSize.
int WriteProtectedListBlock(ClusterFileIO::File& file, int32_t slot, const uint8_t* block,
                            const std::string& datastorePath);

// The in-use record of cfgPath and state in slot. EINVAL, nothing written,
// for a string too long for its area.
int WriteProtectionRecord(ClusterFileIO::File& file, const std::string& cfgPath, const VmProtectionState& state,
                          int32_t slot, const std::string& datastorePath);

// A free-slot record in slot: still a valid record, in-use byte 0.
int ClearProtectionRecord(ClusterFileIO::File& file, int32_t slot, const std::string& datastorePath);

// What a read found: the header version and one entry per slot; a free or
// damaged slot has a null state.
struct Contents {
   struct Slot {
      std::string cfgPath;
      Lattix::Ref<VmProtectionState> state;
   };
   int64_t protectionListVersion = 0;
   std::vector<Slot> slots;
   // The slots whose blocks are damaged, torn or missing, read as free.
   std::set<int32_t> damagedSlots;
};

enum ReadResult : int32_t {
   kReadOk = 0,
   // Header checksum or magic, a count no file can hold, or less than a header.
   kReadCorrupt = 1,
   kReadBadFormatVersion = 2,
   // Stat, read or the repair write; error holds the errno.
   kReadIoError = 3,
};

// Reads and validates the open file from its start. A damaged slot, and one
// whose block is missing or torn at the file's end, is logged and read as
// free; its block is left as it is, so that every reader finds the damage
// until a writer reuses or frees the slot. Every state read is protected
// with the header's version.
int32_t ReadProtectedList(ClusterFileIO::File& file, Contents& out, int& error);

} // namespace ProtectedList
} // namespace Cluster
} // namespace Ivex
